// What the cartesian scale draws on the surface's device context.
#include <algorithm>
#include <cstdlib>

#include "chart/cartesian_draw.h"
#include "chart/line.h"

namespace diagrex {

// The axes cross at 0 where the scale contains it and otherwise at xmin_ or ymin_: an x scale of 5
// to 10 has its y axis along the edge at 5.
void CCartesianDraw::DrawAxes() {
  CCoord o;
  GetAxesOrigin(o);
  Line(xmin_, o.y, xmax_, o.y);
  Line(o.x, ymin_, o.x, ymax_);
}

void CCartesianDraw::DrawNotchesX(double step) {
  if (dc_ == nullptr) return;
  CCoord o;
  GetAxesOrigin(o);
  ForEachStep(o.x, xmin_, xmax_, step, StepReach::ToLimits, net_.width, [&](double x) {
    NotchX(x, o.y);
    // With the axis inside the chart the lower edge gets notches too; with the axis on that edge
    // they would be the same ones drawn twice.
    if (o.y != ymin_) NotchX(x, ymin_);
  });
}

void CCartesianDraw::DrawNotchesY(double step) {
  if (dc_ == nullptr) return;
  CCoord o;
  GetAxesOrigin(o);
  ForEachStep(o.y, ymin_, ymax_, step, StepReach::ToLimits, net_.height, [&](double y) {
    NotchY(o.x, y);
    if (o.x != xmin_) NotchY(xmin_, y);
  });
}

void CCartesianDraw::DrawGridX(double step) {
  if (dc_ == nullptr) return;
  CCoord o;
  GetAxesOrigin(o);
  ForEachStep(o.x, xmin_, xmax_, step, StepReach::InsideLimits, net_.width,
              [&](double x) { Line(x, ymin_, x, ymax_); });
}

void CCartesianDraw::DrawGridY(double step) {
  if (dc_ == nullptr) return;
  CCoord o;
  GetAxesOrigin(o);
  ForEachStep(o.y, ymin_, ymax_, step, StepReach::InsideLimits, net_.height,
              [&](double y) { Line(xmin_, y, xmax_, y); });
}

void CCartesianDraw::DrawLabelsX(double step) {
  if (dc_ == nullptr) return;
  CCoord o;
  GetAxesOrigin(o);
  const int widest =
      std::max(dc_->GetTextExtent(CallLabelFunctionX(xmin_, labelDecimalsX_)).width(),
               dc_->GetTextExtent(CallLabelFunctionX(xmax_, labelDecimalsX_)).width());
  const int k = FindLabelSizeFactorX(step, xrange_, widest);
  const COLORREF kept = dc_->SetTextColor(ColorOrBlack(labelColorX_));
  const unsigned keptAlign = dc_->SetTextAlign(mfc::TA_TOP | mfc::TA_CENTER);
  const bool keptMode = dc_->SetBkTransparent(true);
  // k thins the labels out and, being whole, keeps them on the notches: step 10 with k = 2 labels
  // 0, 20, 40.
  ForEachStep(o.x, xmin_, xmax_, step * k, StepReach::ToLimits, net_.width, [&](double x) {
    LabelX({x, ymin_}, x, labelDecimalsX_);
  });
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextAlign(keptAlign);
  dc_->SetTextColor(kept);
}

// Labels stand at y but read shown(y), so one loop serves the axis's own values and a line's
// stored ones. Text colour, alignment and background mode are put back at the end for later
// drawing on the same device context.
template <class Shown>
void CCartesianDraw::LabelsY(double step, int decimals, Shown&& shown) {
  if (dc_ == nullptr) return;
  CCoord o;
  GetAxesOrigin(o);
  const int k = FindLabelSizeFactorY(step, yrange_);
  const COLORREF kept = dc_->SetTextColor(ColorOrBlack(labelColorY_));
  const unsigned keptAlign = dc_->SetTextAlign(mfc::TA_BASELINE | mfc::TA_RIGHT);
  const bool keptMode = dc_->SetBkTransparent(true);
  ForEachStep(o.y, ymin_, ymax_, step * k, StepReach::ToLimits, net_.height, [&](double y) {
    LabelY({xmin_, y}, shown(y), decimals);
  });
  dc_->SetBkTransparent(keptMode);
  dc_->SetTextAlign(keptAlign);
  dc_->SetTextColor(kept);
}

void CCartesianDraw::DrawLabelsY(double step) {
  LabelsY(step, labelDecimalsY_, [](double y) { return y; });
}

int CCartesianDraw::DrawLabelsYOfLine(double step, const CLine& line) {
  if (step == 0) return 0;
  const double factor = line.GetScaleFactor(), offset = line.GetScaleOffset();
  // A factor of 0 shows every value as the offset: nothing to take back.
  if (factor == 0) return 0;
  const int decimals = line.GetDecimals() < 0 ? labelDecimalsY_ : line.GetDecimals();
  unsigned long user = 0;
  const LabelFunction own = line.GetLabelFunction(&user);
  const LabelFunction keptFunction = labelFunctionY_;
  const unsigned long keptUser = labelUserY_;
  // The line's function and its user value replace the axis's for this one pass and go back
  // afterwards, so later labels of the axis are not written by this line's function.
  if (own != nullptr) labelFunctionY_ = own, labelUserY_ = user;
  // With factor 2 and offset 10, the label at y = 30 reads (30 - 10) / 2 = 10.
  LabelsY(step, decimals, [&](double y) { return (y - offset) / factor; });
  labelFunctionY_ = keptFunction;
  labelUserY_ = keptUser;
  return 1;
}

void CCartesianDraw::DrawHorizontalLine(double y, double x1, double x2) {
  if (x1 == 0 && x2 == 0) x1 = xmin_, x2 = xmax_;
  MoveTo({x1, y});
  LineTo({x2, y});
}

void CCartesianDraw::FillHorizontalLine(double y, double x1, double x2) {
  if (x1 == 0 && x2 == 0) x1 = xmin_, x2 = xmax_;
  MoveTo({x1, y});
  FillTo({x2, y});
}

// Uses the pen and raster mode already selected. The cursor code calls it twice under inversion,
// to show and to remove, so the same x must give the same pixels both times.
void CCartesianDraw::DrawCursorX(double x) { Line(x, ymin_, x, ymax_); }

void CCartesianDraw::DrawCursorY(const CCoord& c) { Line(xmin_, c.y, xmax_, c.y); }

void CCartesianDraw::DrawArrowHead(const CCoord& tip, COLORREF color) {
  if (dc_ == nullptr) return;
  constexpr int kHeight = 6, kHalfWidth = 3;
  CPoint p;
  FtoP(tip, p);
  // Device y grows downwards: a tip at (50, 100) has its base at y = 106 from x = 47 to 53, so a
  // bottom of 105 leaves it undrawn.
  if (p.y + kHeight > net_.bottom) return;  // no room above the bottom of the scale
  const COLORREF shown = ColorOrBlack(color);
  const mfc::LogPen pen = dc_->SelectPen(mfc::LogPen{mfc::PS_SOLID, 1, shown});
  const mfc::LogBrush brush = dc_->SelectBrush({mfc::LogBrush::Solid, shown, 0});
  const QPoint triangle[] = {
      {p.x, p.y}, {p.x + kHalfWidth, p.y + kHeight}, {p.x - kHalfWidth, p.y + kHeight}};
  dc_->Polygon(triangle, 3);
  dc_->SelectBrush(brush);
  dc_->SelectPen(pen);
}

}  // namespace diagrex
