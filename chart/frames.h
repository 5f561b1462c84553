#pragma once
// The frames the chart's windows paint around themselves.
#include "chart/types.h"
#include "platform/mfc/device_context.h"

namespace diagrex {

// thickness nested one-pixel edges inside (left, top, right, bottom), right and bottom
// excluded: upper-left in a when raised (else b), lower-right in the other; nothing when the
// box is too small for them.
void Draw3DFrame(mfc::DeviceContext* dc, int left, int top, int right, int bottom, int raised,
                 int thickness, COLORREF a, COLORREF b);
// The sunken border of a graph window: gray on the top and left rows and one pixel inside the
// bottom and right, white one pixel inside the top and left, black on the last row and column.
void DrawPopupBorder(mfc::DeviceContext* dc, const mfc::CRect& r);

}  // namespace diagrex
