// Printing a graph, with or without its legend.
#include <algorithm>
#include <string>

#include "chart/graph.h"

namespace diagrex {

void CGraph::DoPrinting(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  // Draws straight onto dc. PrinterMemoryDraw() uses the same mode but draws into a bitmap and
  // passes the printer's context as the last argument.
  DriveDrawing(dc, rect, DrawPrint, nullptr);
}

// Opens a drawing only to have the surface work out its layout, reads the net rectangle and closes
// it again without drawing a graph. On 0, net keeps what it held.
int CGraph::GetNetRectangle(mfc::DeviceContext* dc, const mfc::CRect& rect, mfc::CRect& net) {
  if (dc == nullptr) return 0;
  const int started =
      dc->IsPrinter() ? draw_->StartPrinting(dc, &rect) : draw_->StartDrawing(dc, &rect);
  if (!started) return 0;
  draw_->GetNetRectangle(net);
  // Converted to device units while the drawing is still open, because callers place legends and
  // notes with it outside that drawing.
  dc->LPtoDP(net);
  draw_->StopDrawing();
  SetVideoMode();
  return 1;
}

void CGraph::OnPrint(mfc::DeviceContext* dc, const mfc::CRect* rect, int restoreOriginal,
                     const mfc::CRect* margins, int marginsInPixels, QImage* bitmap) {
  if (rect == nullptr) return;
  const bool visible = dc != nullptr && dc->RectVisible(*rect);
  // An invisible rectangle ends the call only when there is no bitmap to fill; a bitmap is drawn
  // even without a context.
  if (bitmap == nullptr && dc != nullptr && !visible) return;
  // Taken before the scale is touched, so that the zoom seen on the screen can be put back after
  // printing.
  const CZone remembered = current_;
  bool undone = false;
  if (restoreOriginal && zoomCount_ != 0 && RestoreOriginalScale()) {
    redrawNeeded_ = 1;
    undone = true;
  }
  // Runs after the restore above, which sets zoomCount_ to 0, so a graph that was zoomed a moment
  // ago can be scaled automatically too.
  if (HasStyle(GS_AUTOSCALE_Y) && zoomCount_ == 0 && DoAutoScaling(HasStyle(GS_AUTOSCALE_OUT)))
    redrawNeeded_ = 1;
  double left = 0, top = 0, right = 0, bottom = 0;
  int inPixels = 0;
  // The unit is saved with the four margins, as the numbers mean nothing without it when they are
  // put back.
  draw_->GetMargins(&left, &top, &right, &bottom, &inPixels);
  if (margins != nullptr)
    draw_->SetMargins(margins->left, margins->top, margins->right, margins->bottom,
                      marginsInPixels ? 1 : 0);
  if (bitmap != nullptr) {
    // The picture stays in the bitmap; the display context only answers the resolution.
    QImage display(1, 1, QImage::Format_RGB32);
    mfc::DeviceContext ic(display);
    WinMemReDraw(bitmap, &ic, rect);
  }
  if (visible) DoPrinting(dc, rect);
  if (margins != nullptr) draw_->SetMargins(left, top, right, bottom, inPixels);
  if (undone) {
    // The zoom returns as a single step: ChangeScale() gives 1 on success, so a count of 3 becomes
    // 1. With previous_ empty, the next step back leads to the original scale.
    zoomCount_ = ChangeScale(remembered.xFrom, remembered.xTo, remembered.yFrom, remembered.yTo, 0);
    previous_ = CZone{};
  }
  if (redrawNeeded_)
    ReDraw(0);
  else
    SetVideoMode();
}

void CGraph::OnPrintWithLegend(mfc::DeviceContext* dc, const mfc::CRect* rect, int restoreOriginal,
                               const mfc::CRect* margins, int marginsInPixels) {
  if (dc == nullptr || rect == nullptr || !dc->RectVisible(*rect)) return;
  mfc::CRect chart = *rect;
  mfc::CRect net;
  QSize cell;
  int rows = 0, columns = 0;
  // The legend tells lines apart by colour, so a device with two colours gets none. If any of
  // these tests fails, chart stays the whole rectangle.
  if (dc->GetDeviceCaps(mfc::NUMCOLORS) > 2 && GetNetRectangle(dc, chart, net) &&
      GetLegendDimensions(dc, net, cell, rows, columns, 1)) {
    // The legend's rows and a gap of one row come off the chart's bottom, so the legend
    // ends where the rectangle does.
    const int height = rows * cell.height();
    // With a bottom of 1000, two rows and cells 20 high, the chart ends at 940 and the legend runs
    // from 960 to 1000.
    chart.bottom -= height + cell.height();
    const mfc::CRect band{net.left, chart.bottom + cell.height(), net.right,
                          chart.bottom + cell.height() + height};
    DrawLegend(dc, band, cell, rows, columns, 1);
  }
  OnPrint(dc, &chart, restoreOriginal, margins, marginsInPixels, nullptr);
}

// Lays the named lines out in a grid. Horizontally the width is given and rows are added;
// otherwise the height is given and columns are added. rect is cut to the rows or columns used. On
// 0 the outputs are left unset.
int CGraph::GetLegendDimensions(mfc::DeviceContext* dc, mfc::CRect& rect, QSize& cell, int& rows,
                                int& columns, int horizontal) {
  if (dc == nullptr || numLines_ == 0) return 0;
  const QSize x = dc->GetTextExtent("X"), xxx = dc->GetTextExtent("XXX");
  int widest = 0, named = 0;
  for (int i = 0; i < numLines_; ++i) {
    // DrawLegend() skips lines by the same test; the two must agree, or the grid would not match
    // the entries drawn.
    if (!HasLine(i) || !GetLine(i).HasName()) continue;
    widest = std::max(widest, dc->GetTextExtent(GetLine(i).GetName()).width());
    ++named;
  }
  if (named == 0 || widest == 0) return 0;
  // One item is a colour box as wide as XXX, a gap of one X, the name and another gap of one X.
  const int itemWidth = widest + xxx.width() + 2 * x.width();
  const int itemHeight = x.height() + x.height() / 3;
  if (horizontal) {
    if (rect.Width() < itemWidth) return 0;
    columns = rect.Width() / itemWidth;
    // Division rounded up: 7 names in 3 columns give 6 / 3 + 1 = 3 rows.
    rows = (named - 1) / columns + 1;
    // Spare width is spread over the cells: 500 wide with items of 150 gives 3 columns of 166.
    cell = QSize(rect.Width() / columns, itemHeight);
    rect.bottom = rect.top + rows * itemHeight;
  } else {
    if (rect.Height() < itemHeight || itemHeight == 0) return 0;
    rows = rect.Height() / itemHeight;
    columns = (named - 1) / rows + 1;
    cell = QSize(itemWidth, rect.Height() / rows);
    rect.right = rect.left + columns * itemWidth;
  }
  return 1;
}

int CGraph::DrawLegend(mfc::DeviceContext* dc, const mfc::CRect& rect, const QSize& cell, int rows,
                       int columns, int horizontal) {
  if (dc == nullptr || numLines_ == 0 || rows <= 0 || columns <= 0 || rect.Width() <= 0 ||
      rect.Height() <= 0 || cell.width() <= 0 || cell.height() <= 0)
    return 0;
  mfc::LogFont font;
  // A negative height asks for the character height without the leading; 8 points at 600 dots per
  // inch give -67.
  font.height = -mfc::MulDiv(8, dc->GetDeviceCaps(mfc::LOGPIXELSY), 72);
  font.face = "Arial";
  const mfc::LogFont keptFont = dc->SelectFont(font);
  const unsigned keptAlign = dc->SetTextAlign(mfc::TA_LEFT | mfc::TA_TOP);
  const bool keptMode = dc->SetBkTransparent(true);
  const COLORREF keptText = dc->SetTextColor(0);
  const QSize x = dc->GetTextExtent("X"), xxx = dc->GetTextExtent("XXX");
  int drawn = 0;
  for (int i = 0; i < numLines_; ++i) {
    if (!HasLine(i) || !GetLine(i).HasName()) continue;
    COLORREF colour = static_cast<COLORREF>(GetLineColorHere(i));
    // A white entry would vanish on paper, so it is printed black.
    if (colour == 0xFFFFFF && dc->IsPrinter()) colour = 0;
    // drawn counts only the named lines, so skipped ones leave no holes. With drawn = 5, three
    // columns filled across give column 2, row 1; three rows filled downwards give column 1, row
    // 2.
    const int column = horizontal ? drawn % columns : drawn / rows;
    const int row = horizontal ? drawn / columns : drawn % rows;
    if (row >= rows || column >= columns) break;
    const int left = rect.left + column * cell.width(), top = rect.top + row * cell.height();
    dc->FillRect({left, top, left + xxx.width(), top + xxx.height()}, colour);
    mfc::LogFont entry = font;
    // The line that carries the cursor is underlined; the plain font is selected again after each
    // entry.
    entry.underline = i == cursorLine_;
    dc->SelectFont(entry);
    dc->TextOut(left + xxx.width() + x.width(), top, GetLine(i).GetName());
    dc->SelectFont(font);
    ++drawn;
  }
  dc->SetTextColor(keptText);
  dc->SetBkTransparent(keptMode);
  dc->SetTextAlign(keptAlign);
  dc->SelectFont(keptFont);
  return 1;
}

int CGraph::PrinterMemoryDraw(mfc::DeviceContext* dc, const mfc::CRect* rect) {
  if (dc == nullptr || rect == nullptr || rect->Width() <= 0 || rect->Height() <= 0) return 0;
  QImage bitmap(rect->Width(), rect->Height(), QImage::Format_RGB32);
  if (bitmap.isNull()) return 0;
  // White matters for the SRCAND below: it leaves the destination as it is, so the page shows
  // through wherever the graph draws nothing.
  bitmap.fill(Qt::white);
  mfc::DeviceContext memory(bitmap);
  // The bitmap takes over the printer's resolution and colour count, so that sizes given in points
  // come out as they would on the printer.
  memory.SetResolution(dc->GetDeviceCaps(mfc::LOGPIXELSX), dc->GetDeviceCaps(mfc::LOGPIXELSY));
  memory.SetColourCount(dc->GetDeviceCaps(mfc::NUMCOLORS));
  const mfc::CRect whole{0, 0, rect->Width(), rect->Height()};
  if (DriveDrawing(&memory, &whole, DrawPrint, dc) == 0) return 0;
  dc->BitBlt(rect->left, rect->top, rect->Width(), rect->Height(), bitmap, 0, 0, mfc::SRCAND);
  return 1;
}

}  // namespace diagrex
