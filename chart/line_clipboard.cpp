// A line's points copied to the clipboard as text rows.
#include <cstdio>

#include "chart/graph.h"
#include "chart/line.h"
#include "chart/module.h"
#include "platform/mfc/clipboard.h"

namespace diagrex {

// A point without a value still gets its index, X and trailing tab, so the columns stay aligned.
std::string CLine::FormatPointText(int point, const CDraw* surface) const {
  const double x = GetXFromPoint(point);
  // The X label may be long (a host's label function writes up to 128 characters).
  char label[129] = {};
  unsigned long user = 0;
  const LabelFunction function = surface ? surface->GetLabelFunctionX(&user) : nullptr;
  if (function != nullptr)
    function(label, sizeof label, x, decimals_, user);
  else
    FormatNumber(label, sizeof label, x, decimals_);
  // Ends the text within the buffer whatever the label function wrote, because the row is built
  // from it as a C string.
  label[sizeof label - 1] = '\0';
  std::string row = std::to_string(point) + "\t" + label + "\t";
  if (HasValueAtPoint(point)) {
    char value[64];
    // %G keeps six significant digits: 1234567 becomes 1.23457E+06, and the separator is swapped
    // afterwards.
    std::snprintf(value, sizeof value, "%G", GetValue(point));
    std::string text = value;
    const char separator = GetDecimalSeparator();
    const size_t dot = text.find('.');
    if (separator != '.' && dot != std::string::npos) text[dot] = separator;
    row += text;
  }
  return row + "\r\n";
}

// Without a graph, the default hook is asked and receives a null graph.
int CLine::CopyToClipboard(double x0, double x1, CGraph* graph) {
  const CDraw* surface = graph ? graph->GetDrawElement() : nullptr;
  CGraphHookAbs* hook = graph ? graph->GetHook() : CGraph::GetDefaultHook();
  if (RestrictInterval(x0, x1) == 0) return 0;
  const int i0 = GetPointOnOrAfterX(x0), i1 = GetPointOnOrBeforeX(x1);
  if (i1 < i0) return 0;
  std::string text = "P\tX\t" + (name_.empty() ? std::string("Y") : name_) + "\r\n";
  for (int i = i0; i <= i1; ++i) {
    std::string row;
    // A hook that answers 0 declines the row, and the line formats it itself.
    if (hook == nullptr || hook->FormatPointText(graph, this, i, row) == 0)
      row = FormatPointText(i, surface);
    text += row;
  }
  // The rows go to the clipboard in one call; a failure there also answers 0.
  return mfc::SetClipboardText(text) ? 1 : 0;
}

}  // namespace diagrex
