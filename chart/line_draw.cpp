// A line drawn on its graph's surface: the one step of a line that reaches into its graph.
#include <algorithm>

#include "chart/cartesian_draw.h"
#include "chart/geometric_line.h"
#include "chart/graph.h"
#include "chart/line.h"

namespace diagrex {

int CLine::DrawLine(CGraph* graph, double x0, double x1, double y0, double y1, int& from,
                    long colour) {
  CDraw* surface = graph ? graph->GetDrawElement() : nullptr;
  if (surface == nullptr) return 0;
  const bool filled = HasStyle(LS_FILLED) && initialX_ != finalX_;
  if (HasStyle(LS_HIDDEN) || IsEmpty() || x0 > finalX_ || x1 < initialX_ || intervals_ == 0)
    return 0;
  // A filled line reaches to the value 0, so it shows while 0 is in view.
  if (GetScaledMinimum() > y1 && !(filled && y1 >= 0)) return 0;
  if (GetScaledMaximum() < y0 && !(filled && y0 <= 0)) return 0;
  CSpan span;
  if (GetPieceToDraw(span, x0, x1) == 0) return 0;
  span.first = std::max(span.first, from);
  if (span.first >= span.last) return 0;
  if (CorrectPieceToDraw(span) == 0) return 0;
  // Narrowed to the one point the last pass ended on: nothing new to join on.
  if (from > 0 && span.last <= from) return 0;
  const COLORREF pen = colour == -1 ? penColour_ : static_cast<COLORREF>(colour);
  if (filled) {
    surface->SelPen(pen, mfc::PS_SOLID, 1);
    surface->SelBrush(brushOn_ ? brushColour_ : penColour_, brushHatch_);
  } else {
    surface->SelPen(pen, penStyle_, penWidth_);
    surface->SelBrush(COLOR_NONE, -1);
  }
  DrawLineQuickly(surface, span);
  from = span.last;
  return 1;
}

int CVerticalLine::DrawLine(CGraph* graph, double x0, double x1, double y0, double y1, int& from,
                            long colour) {
  const int drawn = CStraightLine::DrawLine(graph, x0, x1, y0, y1, from, colour);
  auto* cartesian = drawn ? dynamic_cast<CCartesianDraw*>(graph->GetDrawElement()) : nullptr;
  if (drawn && HasStyle(LS_ARROW) && cartesian != nullptr) {
    CCoord tip;
    GetScaledDrawCoord(intervals_, tip);
    cartesian->DrawArrowHead(tip, colour == -1 ? penColour_ : static_cast<COLORREF>(colour));
  }
  return drawn;
}

}  // namespace diagrex
