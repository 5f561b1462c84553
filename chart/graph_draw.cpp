// How a graph puts itself on its window: invalidation, the update and paint paths with the
// incremental line drawing, the framework's order, the memory and window bitmaps, the rubber
// bands, and the window binding.
#include <algorithm>
#include <cstdlib>

#include "chart/graph.h"
#include "chart/scale.h"

namespace diagrex {

// Runs the callback between StartDrawing and StopDrawing on a DC fetched from the window. With no
// window, no DC or a pass that does not start, the callback is skipped, a full redraw is requested
// and 0 comes back.
int CGraph::InPass(const std::function<void()>& draw) {
  std::unique_ptr<mfc::DeviceContext> dc = window_ ? window_->GetDC() : nullptr;
  if (dc == nullptr || draw_->StartDrawing(dc.get(), &rect_) == 0) {
    Invalidate(1, 0);
    return 0;
  }
  draw();
  draw_->StopDrawing();
  window_->ReleaseDC(rect_);
  return 1;
}

// The flag is kept even with no window bound, so a later paint still redraws fully. With redraw 0
// the flag is untouched and OnDraw may take the cheaper DoOnDraw path.
void CGraph::Invalidate(int redraw, int erase) {
  if (redraw) redrawNeeded_ = 1;
  if (window_ != nullptr) window_->InvalidateRect(nullptr, erase != 0);
}

void CGraph::ReDraw(int erase) {
  redrawNeeded_ = 1;
  if (window_ == nullptr) return;
  window_->InvalidateRect(nullptr, erase != 0);
  window_->UpdateWindow();
}

// DriveDrawing stores in drawStateSeen the state each line had when drawn. A difference means that
// what is already on screen may be stale, so appending new points would not be enough.
int CGraph::ShouldRedrawLines() {
  for (int i = 0; i < numLines_; ++i) {
    const CLineHistory* history = lines_.GetLineHistory(i);
    if (HasLine(i) && history->drawStateSeen != GetLine(i).GetDrawState()) return 1;
  }
  return 0;
}

void CGraph::Update(int now) {
  // A pending update region already leads to a paint, which draws the new points too.
  if (window_ == nullptr || window_->GetUpdateRect(nullptr)) return;
  // The order matters: autoscaling runs only when the cheaper tests pass. If it changes the scale,
  // ReDraw or Invalidate sets redrawNeeded_, so OnDraw redraws fully even when its own autoscaling
  // then finds nothing to change.
  const bool incremental =
      !redrawNeeded_ && !ShouldRedrawLines() &&
      (!HasStyle(GS_AUTOSCALE_Y) || DoAutoScaling(HasStyle(GS_AUTOSCALE_OUT)) == 0);
  if (!incremental) {
    if (now)
      ReDraw(0);
    else
      Invalidate(1, 0);
    return;
  }
  // The cursor is taken off before lines are drawn and put back on both branches; the two calls
  // must stay paired with the same argument.
  BracketHideCursor(1);
  if (std::unique_ptr<mfc::DeviceContext> dc = window_->GetDC();
      dc != nullptr && dc->RectVisible(rect_)) {
    DoUpdate(dc.get(), &rect_);
    window_->ReleaseDC(rect_);
  } else {
    redrawNeeded_ = 1;
  }
  BracketShowCursor(1);
}

void CGraph::OnDraw(mfc::DeviceContext* paintDC) {
  if (window_ == nullptr) return;
  BracketHideCursor(0);
  // Fitted before the flag is tested, so a redraw that is due anyway also gets the current scale.
  const bool scaled = HasStyle(GS_AUTOSCALE_Y) && DoAutoScaling(HasStyle(GS_AUTOSCALE_OUT)) != 0;
  if (scaled || redrawNeeded_) {
    // A full redraw uses the window's DC, because the paint DC may be clipped to the exposed part
    // while a new scale changes the whole rectangle.
    std::unique_ptr<mfc::DeviceContext> dc = window_->GetDC();
    if (dc != nullptr && dc->RectVisible(rect_)) DoReDraw(dc.get(), &rect_);
  } else if (paintDC != nullptr && paintDC->RectVisible(rect_)) {
    DoOnDraw(paintDC, &rect_);
  }
  BracketShowCursor(0);
}

// Tries the kept bitmap, then a temporary one, then the window itself. Each helper returns 0 on
// failure, which lets the next way take over.
void CGraph::DoReDraw(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  if (HasStyle(GS_MEMORY_BITMAP) && DoMemoryDrawing(dc, rect, 1)) return;
  if (HasStyle(GS_WINDOW_BITMAP) && WinMemReDraw(dc, rect)) return;
  DriveDrawing(dc, rect, DrawWindow, nullptr);
}

// Differs from DoReDraw in passing full as 0: a kept bitmap that still fits only gets its missing
// points before it is copied.
void CGraph::DoOnDraw(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  if (HasStyle(GS_MEMORY_BITMAP) && DoMemoryDrawing(dc, rect, 0)) return;
  if (HasStyle(GS_WINDOW_BITMAP) && WinMemReDraw(dc, rect)) return;
  DriveDrawing(dc, rect, DrawWindow, nullptr);
}

// Draws past the memory bitmap. Its memoryPoint stays behind, and the next DrawBitmapLines pass
// catches up from there.
void CGraph::DoUpdate(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  DriveDrawing(dc, rect, DrawWindowLines, nullptr);
}

// One pass for all targets: the type picks how draw_ starts, whether the framework is drawn and
// where each line begins. A pass that fails to start leaves redrawNeeded_ set and returns 0.
int CGraph::DriveDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect, EDrawType type,
                         mfc::DeviceContext* attributeDC) {
  int started = 0;
  switch (type) {
    case DrawWindow:
    case DrawBitmap:
      started = draw_->StartReDrawing(dc, rect, attributeDC);
      break;
    case DrawPrint:
      // A device with 2 colours counts as monochrome, one with 3 or more does not.
      if (dc != nullptr) CDraw::MonochromePrint = dc->GetDeviceCaps(mfc::NUMCOLORS) < 3 ? 1 : 0;
      started = draw_->StartPrinting(dc, rect, attributeDC);
      break;
    case DrawWindowLines:
    case DrawBitmapLines:
      started = draw_->StartDrawing(dc, rect, attributeDC);
      break;
  }
  if (!started) {
    redrawNeeded_ = 1;
    return 0;
  }
  if (type == DrawWindow || type == DrawBitmap || type == DrawPrint) DrawFramework(type);
  if (draw_->ClipToGraph()) {
    for (int i = 0; i < numLines_; ++i) {
      if (!HasLine(i)) continue;
      lineBeingDrawn_ = i;
      CLineHistory& history = *lines_.GetLineHistory(i);
      // With windowPoint 120 and memoryPoint 80, a window update starts at 120 and a bitmap update
      // at 80; full passes and printing start at 0.
      int from = type == DrawWindowLines   ? history.windowPoint
                 : type == DrawBitmapLines ? history.memoryPoint
                                           : 0;
      CLine& line = GetLine(i);
      line.DrawLine(this, current_.xFrom, current_.xTo, current_.yFrom, current_.yTo, from,
                    history.colourHere);
      // Printing must not move the screen's progress, or the next update would skip points that
      // the window never showed.
      if (type != DrawPrint) history.windowPoint = from;
      if (type == DrawBitmap || type == DrawBitmapLines) history.memoryPoint = from;
      history.drawStateSeen = line.GetDrawState();
    }
  }
  lineBeingDrawn_ = -1;
  // Paper says nothing about the window, so a print leaves a pending redraw pending.
  if (type != DrawPrint) redrawNeeded_ = modified_ = 0;
  draw_->StopDrawing();
  return 1;
}

int CGraph::OwnLabels(const CLine& line) {
  unsigned long user = 0;
  return line.IsScaled() || line.GetLabelFunction(&user) != nullptr || !line.GetUnits().empty();
}

void CGraph::DrawFramework(EDrawType type) {
  int dx = FindStepDecimals(stepsX_.labels, 3), dy = FindStepDecimals(stepsY_.labels, 3);
  // Without the style the set decimals act as a minimum: steps needing 1 and a setting of 2 give
  // 2, steps needing 3 give 3.
  if (!HasStyle(GS_AUTO_DECIMALS)) {
    dx = std::max(dx, labelDecimalsX_);
    dy = std::max(dy, labelDecimalsY_);
  }
  draw_->SetLabelDecimals(dx, dy);
  // The cursor's line may have been removed since the last pass; both indexes are dropped before
  // anything reads the line.
  if (!HasLine(cursorLine_)) {
    cursorLine_ = labelLine_ = -1;
  } else {
    const CLine& line = GetLine(cursorLine_);
    labelLine_ = OwnLabels(line) && line.CanTakeCursorAtX(cursorPos_) ? cursorLine_ : -1;
  }
  draw_->SelFont(labelFontSize_, labelFontFace_.c_str(), labelFontBold_);
  draw_->ClearYAxisLabels();
  draw_->ClearXAxisLabels();
  draw_->HideCursorText();
  // Later calls paint over earlier ones, so the background comes first, then the selection, the
  // grid and the axes.
  draw_->DrawBackground(axesColour_, insideColour_);
  if (selected_.from != selected_.to)
    draw_->DrawSelectedArea(selectionColour_, selected_.from, selected_.to);
  if (!HasStyle(GS_NO_GRID)) {
    draw_->SelPen(gridColour_, gridPenStyle_, 1);
    draw_->DrawGridX(stepsX_.grid);
    draw_->DrawGridY(stepsY_.grid);
  }
  draw_->SelPen(axesColour_, axesPenStyle_, 1);
  draw_->DrawAxes();
  if (!HasStyle(GS_NO_NOTCHES)) {
    draw_->DrawNotchesX(stepsX_.notches);
    draw_->DrawNotchesY(stepsY_.notches);
  }
  if (HasStyle(GS_SUNKEN_FRAME))
    draw_->DrawShadow(0);
  else if (HasStyle(GS_RAISED_FRAME))
    draw_->DrawShadow(1);
  // Only a cartesian graph takes its Y labels from the line; the unit text below follows
  // labelLine_ on other graphs as well.
  const bool lineLabels = labelLine_ >= 0 && IsA(GraphCartesian);
  if (!HasStyle(GS_NO_LABELS)) {
    draw_->DrawLabelsX(stepsX_.labels);
    if (lineLabels)
      draw_->DrawLabelsYOfLine(stepsY_.labels, GetLine(labelLine_));
    else
      draw_->DrawLabelsY(stepsY_.labels);
  }
  draw_->SelFont(cursorFontSize_, cursorFontFace_.c_str(), cursorFontBold_);
  if (!HasStyle(GS_NO_LABELS)) {
    draw_->DrawXUnit(unitX_.c_str());
    draw_->DrawYUnit(labelLine_ >= 0 ? GetLine(labelLine_).GetUnits().c_str() : unitY_.c_str());
  }
  // On screen the name gives way to a visible cursor's text. A print shows it regardless and
  // leaves cursorText_, which describes the window, alone.
  if (!HasStyle(GS_NO_NAME) && (type == DrawPrint || !cursorOn_)) {
    draw_->ShowCursorText(name_);
    if (type != DrawPrint) cursorText_ = CursorTextName;
  }
  if (!backgroundText_.empty())
    draw_->DrawBackgroundText(backgroundText_, backgroundTextSize_, backgroundTextColour_,
                              backgroundTextFace_.c_str());
}

// Keeps the bitmap while the rectangle is the same, position included. memoryRect_ is set even
// when creation fails, so callers must test the pointer too.
int CGraph::CreateMemBmp(const mfc::CRect* rect) {
  if (memoryBitmap_ != nullptr && memoryRect_ == *rect) return 1;
  memoryRect_ = *rect;
  memoryBitmap_.reset();
  if (rect->Width() <= 0 || rect->Height() <= 0) return 0;
  auto bitmap = std::make_unique<QImage>(rect->Width(), rect->Height(), QImage::Format_RGB32);
  if (bitmap->isNull()) return 0;
  bitmap->fill(mfc::ToQColor(outsideColour_));
  memoryBitmap_ = std::move(bitmap);
  return 1;
}

int CGraph::DrawMemBmp(mfc::DeviceContext* dc, const mfc::CRect* rect, int full) {
  if (memoryBitmap_ == nullptr) return 0;
  mfc::DeviceContext memory(*memoryBitmap_);
  // The bitmap has its own origin: a rectangle from (10,20) to (110,70) is drawn as (0,0) to
  // (100,50).
  const mfc::CRect whole{0, 0, rect->Width(), rect->Height()};
  DriveDrawing(&memory, &whole, full ? DrawBitmap : DrawBitmapLines, dc);
  return 1;
}

int CGraph::ShowMemBmp(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  if (memoryBitmap_ == nullptr) return 0;
  // Nothing to copy counts as success, otherwise the caller would fall back to another drawing
  // path.
  if (!dc->RectVisible(*rect)) return 1;
  // The DC's clip keeps the copy inside what the paint may touch.
  dc->BitBlt(rect->left, rect->top, rect->Width(), rect->Height(), *memoryBitmap_, 0, 0,
             mfc::SRCCOPY);
  return 1;
}

int CGraph::DoMemoryDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect, int full) {
  if (memoryBitmap_ == nullptr || !(memoryRect_ == *rect)) {
    if (CreateMemBmp(rect) == 0) return 0;
    // A new bitmap holds only the outside colour, so adding the latest points would leave the rest
    // blank.
    full = 1;
  }
  return DrawMemBmp(dc, rect, full) && ShowMemBmp(dc, rect);
}

int CGraph::WinMemReDraw(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  QImage bitmap;
  return WinMemReDraw(&bitmap, dc, rect);
}

int CGraph::WinMemReDraw(QImage* bitmap, mfc::DeviceContext* dc, const mfc::CRect* rect) {
  const mfc::CRect r = rect ? *rect : rect_;
  if (dc == nullptr || bitmap == nullptr || r.Width() <= 0 || r.Height() <= 0) return 0;
  *bitmap = QImage(r.Width(), r.Height(), QImage::Format_RGB32);
  if (bitmap->isNull()) return 0;
  bitmap->fill(mfc::ToQColor(outsideColour_));
  mfc::DeviceContext memory(*bitmap);
  const mfc::CRect whole{0, 0, r.Width(), r.Height()};
  // DrawWindow rather than DrawBitmap, so memoryPoint keeps describing the kept bitmap and not
  // this one.
  if (DriveDrawing(&memory, &whole, DrawWindow, dc) == 0) return 0;
  dc->BitBlt(r.left, r.top, r.Width(), r.Height(), *bitmap, 0, 0, mfc::SRCCOPY);
  return 1;
}

void CGraph::SetVideoMode() {
  // Only the device's resolution matters for the layout.
  QImage probe(1, 1, QImage::Format_RGB32);
  mfc::DeviceContext dc(probe);
  // The empty pass lets draw_ see the device and rect_ without a window; it must be closed again
  // once started.
  if (draw_->StartDrawing(&dc, &rect_) == 0) {
    Invalidate(1, 0);
    return;
  }
  draw_->StopDrawing();
}

// Keeps the longer direction, and a tie goes horizontal: from (10,10) to (50,30) the end becomes
// (50,10).
void ConstrainToAxis(const CPoint& p1, CPoint& p2) {
  if (std::abs(p2.x - p1.x) >= std::abs(p2.y - p1.y))
    p2.y = p1.y;
  else
    p2.x = p1.x;
}

// Works on a copy, so the caller's point stays. Polar graphs ignore the constraint.
CPoint CGraph::Constrained(const CPoint& p1, const CPoint& p2, int constrain) const {
  CPoint end = p2;
  if (constrain && !IsPolar()) ConstrainToAxis(p1, end);
  return end;
}

void CGraph::DrawZoom(CZone* zone, const CPoint& p1, const CPoint& p2, int zoomOut) {
  InPass([&] { draw_->DrawZoom(zone, p1, p2, zoomOut); });
}

void CGraph::DrawPan(CExtent* extent, const CPoint& p1, const CPoint& p2, int constrain) {
  const CPoint end = Constrained(p1, p2, constrain);
  InPass([&] { draw_->DrawPan(extent, p1, end); });
}

void CGraph::DrawMeasure(CExtent* extent, const CPoint& p1, const CPoint& p2, int constrain) {
  const CPoint end = Constrained(p1, p2, constrain);
  InPass([&] { draw_->DrawMeasure(extent, p1, end); });
}

void CGraph::DrawInterval(CInterval* interval, const CPoint& p1, const CPoint& p2, int constrain) {
  const CPoint end = Constrained(p1, p2, constrain);
  InPass([&] { draw_->DrawInterval(interval, p1, end); });
}

void CGraph::SetWindow(mfc::BackedWindow* window, int id, const mfc::CRect* rect) {
  // The old window's handler captured this graph and would go on painting it there.
  if (window_ != nullptr && window_ != window) window_->SetPaintHandler(nullptr);
  window_ = window;
  controlId_ = window ? id : 0;
  // A given rectangle wins, then one already set with a real size; the client area is the last
  // resort.
  if (rect != nullptr)
    rect_ = *rect;
  else if (window != nullptr && (rect_.Width() <= 0 || rect_.Height() <= 0))
    rect_ = window->GetClientRect();
  if (window != nullptr) {
    window->SetBackground(outsideColour_);
    // The handler holds a bare pointer to the graph, so the window must be unbound before the
    // graph is destroyed.
    window->SetPaintHandler([this](mfc::DeviceContext& dc, const mfc::CRect&) { OnDraw(&dc); });
  }
}

// Null gives an empty rectangle, which then grows to the minimum. Only right and bottom move: left
// 10, right 50 and a minimum width of 80 give right 90.
void CGraph::SetRect(const mfc::CRect* rect) {
  const mfc::CRect next = rect ? *rect : mfc::CRect{};
  if (!(next == rect_)) draw_->ResetCursor();
  rect_ = next;
  int cx = 0, cy = 0;
  draw_->GetMinimumRectSize(&cx, &cy);
  if (rect_.Width() < cx) rect_.right = rect_.left + cx;
  if (rect_.Height() < cy) rect_.bottom = rect_.top + cy;
}

}  // namespace diagrex
