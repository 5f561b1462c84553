// Simple Print: one page with the title, the date, the notes, the chart and its legend.
#include <QApplication>
#include <QPointer>
#include <QPrinter>
#include <sstream>
#include <string>
#include <vector>

#include "chart/graph_wnd.h"
#include "chart/module.h"
#include "platform/mfc/device_context.h"
#include "platform/mfc/print_dialog.h"

namespace diagrex {
namespace {

mfc::LogFont PrintFont(const mfc::DeviceContext& dc, int points, bool underline = false) {
  mfc::LogFont font;
  // The height follows the printer's resolution: 13 points at 600 dots per inch give -108.
  font.height = -mfc::MulDiv(points, dc.GetDeviceCaps(mfc::LOGPIXELSY), 72);
  font.face = "Arial";
  font.underline = underline;
  return font;
}

// The notes cut into lines no wider than width, at blanks where one fits.
std::vector<std::string> Wrapped(const mfc::DeviceContext& dc, const std::string& notes,
                                 int width) {
  std::vector<std::string> lines;
  std::istringstream paragraphs(notes);
  std::string paragraph;
  while (std::getline(paragraphs, paragraph)) {
    // Notes with CR LF line ends leave the CR behind after getline().
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
    std::istringstream words(paragraph);
    std::string word, line;
    while (words >> word) {
      const std::string longer = line.empty() ? word : line + " " + word;
      // A word is moved to the next line only if the current one holds something, so a word wider
      // than the page gets a line of its own and is not broken.
      if (!line.empty() && dc.GetTextExtent(longer).width() > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = longer;
      }
    }
    // Runs for a blank paragraph too, which keeps the empty lines between the notes.
    lines.push_back(line);
  }
  return lines;
}

bool printingNow = false;

}  // namespace

void CGraphWnd::SimplePrint() {
  if (graph_ == nullptr) return;
  mfc::CString heading(graph_->GetName());
  mfc::CString notes;
  int printDate = 1;
  // The hook may cancel the printing; it also receives the heading, the notes and the date choice
  // to fill in.
  if (!graph_->GetHook()->AskPrintNotes(graph_, this, heading, notes, printDate)) return;
  QPrinter printer(QPrinter::HighResolution);
  // Events are handled while the dialog is up, so this window may be deleted or lose its graph.
  // alive is tested before graph_, which can be read only while the window exists.
  QPointer<CGraphWnd> alive(this);
  if (!mfc::RunPrintDialog(this, printer) || alive == nullptr || graph_ == nullptr) return;
  // Only a call that finds no other printing under way sets the wait cursor, and the same call
  // restores it.
  const bool waiting = !printingNow;
  if (waiting) QApplication::setOverrideCursor(Qt::WaitCursor);
  printingNow = true;
  mfc::PrinterDC doc;
  if (!doc.StartDoc(printer)) {
    ErrorBoxF("Error creating printer DC");
  } else {
    mfc::DeviceContext& dc = *doc.Dc();
    const int w = dc.GetDeviceCaps(mfc::HORZRES), h = dc.GetDeviceCaps(mfc::VERTRES);
    // A twentieth is left free on each side: a width of 4000 prints from 200 to 3800.
    mfc::CRect page{w / 20, h / 20, w - w / 20, h - h / 20};
    const mfc::LogFont kept = dc.SelectFont(PrintFont(dc, 13, true));
    const bool keptMode = dc.SetBkTransparent(true);
    const COLORREF keptColour = dc.SetTextColor(0);
    // Prints one centred line and moves page.top down by two letter heights. page is therefore the
    // part still free, and the order of the calls is the order on the paper.
    auto line = [&](const std::string& text, int points, bool underline) {
      dc.SelectFont(PrintFont(dc, points, underline));
      const int letter = dc.GetTextExtent("X").height();
      dc.DrawText(text, {page.left, page.top, page.right, page.top + letter},
                  mfc::DT_SINGLELINE | mfc::DT_CENTER);
      page.top += 2 * letter;
    };
    line(heading.Str(), 13, true);
    if (printDate) line(FormatTimeText(3, nullptr), 8, false);
    if (!notes.IsEmpty()) {
      mfc::CRect net;
      // The notes line up with the chart's net area; if that cannot be found, they take the full
      // width. The font is selected afterwards, since this call opens a drawing on the same
      // context.
      if (!graph_->GetNetRectangle(&dc, page, net)) net = page;
      dc.SelectFont(PrintFont(dc, 9));
      const int letter = dc.GetTextExtent("X").height();
      dc.SetTextAlign(mfc::TA_LEFT | mfc::TA_TOP);
      for (const std::string& text : Wrapped(dc, notes.Str(), net.right - net.left)) {
        dc.TextOut(net.left, page.top, text);
        page.top += letter;
      }
      page.top += 2 * letter;
    }
    dc.SetTextColor(keptColour);
    dc.SetBkTransparent(keptMode);
    dc.SelectFont(kept);
    // The chart and its legend get whatever height is left. The 0 keeps a zoomed view as it is,
    // and the null margins keep the graph's own.
    graph_->OnPrintWithLegend(&dc, &page, 0, nullptr, 0);
    doc.EndDoc();
  }
  printingNow = false;
  if (waiting) QApplication::restoreOverrideCursor();
}

}  // namespace diagrex
