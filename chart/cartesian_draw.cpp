/*
 * Maps chart values to fractions of a linear scale and back, and answers questions about points
 * and zones against that scale. SetScale stores the limits with their ranges, which FtoI, ItoF and
 * GetPointZone read, so a limit must not change without its range. GetPointZone tests a device
 * point against the scale first and then against the marker and the cursor line. ForEachStep keeps
 * no state: it walks out from an origin and hands the positions to a callback.
 */
#include "chart/cartesian_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace diagrex {
namespace {

constexpr double kLargest = static_cast<double>(1e30f);

}  // namespace

int ForEachStep(double origin, double lo, double hi, double step, StepReach reach, int pixels,
                const std::function<void(double)>& visit) {
  if (!std::isfinite(step) || !(step > 0)) return 0;
  // More positions than twice the pixels would draw nothing readable and take ages.
  const double positions = std::fabs(hi - lo) / step;
  // The negated test also turns away a NaN count. For 0 to 100 in steps of 0.1 on 400 pixels, 1000
  // positions exceed 800 and nothing is visited.
  if (!(positions <= 2.0 * std::abs(pixels))) return 0;
  // Slack for rounding: 3 * 0.1 comes out just above 0.3 and would otherwise miss a limit of 0.3.
  const double eps = step / 512;
  int visited = 0;
  const bool toLimits = reach == StepReach::ToLimits;
  for (int i = toLimits ? 0 : 1;; ++i) {
    const double x = origin + i * step;
    if (toLimits ? !(x <= hi + eps) : !(x < hi - eps)) break;
    visit(x);
    ++visited;
  }
  for (int i = 1;; ++i) {
    const double x = origin - i * step;
    if (toLimits ? !(x >= lo - eps) : !(x > lo + eps)) break;
    visit(x);
    ++visited;
  }
  return visited;
}

void CCartesianDraw::SetScale(double x0, double x1, double y0, double y1, int isotropic) {
  SetScaleX(x0, x1);
  SetScaleY(y0, y1);
  isotropic_ = isotropic;
}

void CCartesianDraw::SetScaleX(double x0, double x1) {
  xmin_ = x0;
  xmax_ = x1;
  xrange_ = x1 - x0;
}

void CCartesianDraw::SetScaleY(double y0, double y1) {
  ymin_ = y0;
  ymax_ = y1;
  yrange_ = y1 - y0;
}

void CCartesianDraw::FtoI(const CCoord& value, CCoord& internal) const {
  internal.x = (value.x - xmin_) / xrange_;
  internal.y = (value.y - ymin_) / yrange_;
}

void CCartesianDraw::ItoF(const CCoord& internal, CCoord& value) const {
  value.x = xrange_ * internal.x + xmin_;
  value.y = yrange_ * internal.y + ymin_;
}

void CCartesianDraw::GetAxesOrigin(CCoord& origin) const {
  origin.x = xmin_ <= 0 && 0 <= xmax_ ? 0 : xmin_;
  origin.y = ymin_ <= 0 && 0 <= ymax_ ? 0 : ymin_;
}

CCoord CCartesianDraw::ClosestCoordInGraph(const CCoord& c) const {
  // Not std::clamp: a reversed scale has no interval to clamp into.
  return {std::max(xmin_, std::min(c.x, xmax_)), std::max(ymin_, std::min(c.y, ymax_))};
}

int CCartesianDraw::IsValid(const CPoint& p) const {
  return net_.left <= p.x && p.x <= net_.right && net_.top <= p.y && p.y <= net_.bottom;
}

int CCartesianDraw::IsPointOnBitmap(const CPoint& p) const {
  return markerShown_ && std::abs(p.x - markerPos_.x) <= halfCursorWidth &&
         std::abs(p.y - markerPos_.y) <= halfCursorHeight;
}

EGraphZone CCartesianDraw::GetPointZone(const CPoint& p) const {
  if (xrange_ == 0 || yrange_ == 0 || net_.left >= net_.right || net_.top >= net_.bottom)
    return ZoneOutside;
  CCoord value;
  PtoF(p, value);
  if (!IsInsideScale(value)) return ZoneOutside;
  if (!cursorOnX_) return ZoneGraph;
  // Tested before the cursor line, which runs through the marker and would otherwise claim the
  // marker's points.
  if (IsPointOnBitmap(p)) return ZoneMarker;
  CPoint cursor;
  FtoP({cursorPos_.x, ymin_}, cursor);
  return std::abs(p.x - cursor.x) <= halfCursorWidth ? ZoneCursor : ZoneGraph;
}

int CCartesianDraw::GetZoomOutZone(CZone* zone) const {
  if (zone == nullptr || !(zone->xTo > zone->xFrom) || !(zone->yTo > zone->yFrom)) return 0;
  // Scale 0 to 100 with a zone of 25 to 75 gives a factor of 100 / 50 = 2 and a new scale of -50
  // to 150, in which the old one fills the middle half, where the zone was drawn.
  const double fx = std::min((xmax_ - xmin_) / (zone->xTo - zone->xFrom), 100.0);
  const double fy = std::min((ymax_ - ymin_) / (zone->yTo - zone->yFrom), 100.0);
  const auto limit = [](double v) { return std::clamp(v, -kLargest, kLargest); };
  // A copy, because xFrom is overwritten before xTo is worked out from its old value.
  const CZone old = *zone;
  zone->xFrom = limit(xmin_ + (xmin_ - old.xFrom) * fx);
  zone->xTo = limit(xmin_ + (xmax_ - old.xFrom) * fx);
  zone->yFrom = limit(ymin_ + (ymin_ - old.yFrom) * fy);
  zone->yTo = limit(ymin_ + (ymax_ - old.yFrom) * fy);
  return 1;
}

}  // namespace diagrex
