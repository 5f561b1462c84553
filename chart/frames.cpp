/*
 * Paints raised or sunken borders straight onto a device context from the box and colours passed
 * in, keeping nothing between calls.
 */
#include "chart/frames.h"

namespace diagrex {

void Draw3DFrame(mfc::DeviceContext* dc, int left, int top, int right, int bottom, int raised,
                 int thickness, COLORREF a, COLORREF b) {
  if (dc == nullptr || thickness < 1 || right - left < 2 * thickness ||
      bottom - top < 2 * thickness)
    return;
  // A default pen is selected just to get hold of the caller's pen, since the loop replaces the
  // pen twice per ring.
  const mfc::LogPen kept = dc->SelectPen(mfc::LogPen{});
  for (int i = 0; i < thickness; ++i) {
    const int l = left + i, t = top + i, r = right - 1 - i, btm = bottom - 1 - i;
    dc->SelectPen(mfc::LogPen{mfc::PS_SOLID, 1, raised ? a : b});
    dc->MoveTo(l, btm);
    dc->LineTo(l, t);
    dc->LineTo(r, t);
    dc->SelectPen(mfc::LogPen{mfc::PS_SOLID, 1, raised ? b : a});
    // Continues from the upper right corner where the last LineTo ended; changing the pen does not
    // move the position.
    dc->LineTo(r, btm);
    dc->LineTo(l - 1, btm);  // the last pixel of the bottom edge is its corner
  }
  dc->SelectPen(kept);
}

void DrawPopupBorder(mfc::DeviceContext* dc, const mfc::CRect& r) {
  // Each side takes two pixels, so 4 is the smallest size that holds the border.
  if (dc == nullptr || r.Width() < 4 || r.Height() < 4) return;
  constexpr COLORREF kGray = 0x808080, kWhite = 0xFFFFFF, kBlack = 0;
  dc->FillRect({r.left, r.top, r.right - 1, r.top + 1}, kGray);
  dc->FillRect({r.left, r.top, r.left + 1, r.bottom - 1}, kGray);
  dc->FillRect({r.left + 1, r.bottom - 2, r.right - 1, r.bottom - 1}, kGray);
  dc->FillRect({r.right - 2, r.top + 1, r.right - 1, r.bottom - 1}, kGray);
  dc->FillRect({r.left + 1, r.top + 1, r.right - 2, r.top + 2}, kWhite);
  dc->FillRect({r.left + 1, r.top + 1, r.left + 2, r.bottom - 2}, kWhite);
  dc->FillRect({r.left, r.bottom - 1, r.right, r.bottom}, kBlack);
  dc->FillRect({r.right - 1, r.top, r.right, r.bottom}, kBlack);
}

}  // namespace diagrex
