#pragma once
// The cartesian surface: a linear scale on each axis, axes through the origin, and the
// positions of notches, grid lines and labels counted from the origin outwards.
#include <functional>

#include "chart/draw.h"

namespace diagrex {

// Where the loops over an axis stop: notches and labels reach the limits (within step /
// 512), grid lines stop short of them and skip the origin.
enum class StepReach { ToLimits, InsideLimits };

// Calls visit for each position origin ± i × step between lo and hi, the origin's side first.
// Nothing for a step that is not a finite positive number, nor when the steps would be more
// than twice the axis's pixels (a step too small to draw). Answers the positions visited.
int ForEachStep(double origin, double lo, double hi, double step, StepReach reach, int pixels,
                const std::function<void(double)>& visit);

class CCartesianDraw : public CDraw {
 public:
  explicit CCartesianDraw(CGraph* graph) : CDraw(graph) {}
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CCartesianDraw; }

  int IsA(EGraphType type) const override { return type == GraphCartesian; }
  EGraphType IsA() const override { return GraphCartesian; }
  int IsPolar() const override { return 0; }
  void SetScale(double x0, double x1, double y0, double y1, int isotropic) override;
  void SetScaleX(double x0, double x1) override;
  void SetScaleY(double y0, double y1) override;
  int IsScaleValid() const override { return xrange_ != 0 && yrange_ != 0; }
  double GetMinX() const override { return xmin_; }
  double GetMaxX() const override { return xmax_; }
  double GetMinY() const override { return ymin_; }
  double GetMaxY() const override { return ymax_; }
  void GetScaleExtent(CExtent& extent) const override { extent = {xrange_, yrange_}; }
  void FtoI(const CCoord& value, CCoord& internal) const override;
  void ItoF(const CCoord& internal, CCoord& value) const override;
  void GetAxesOrigin(CCoord& origin) const override;
  int IsInsideScale(const CCoord& c) const override { return IsInsideX(c.x) && IsInsideY(c.y); }
  int IsInsideX(double x) const override { return xmin_ <= x && x <= xmax_; }
  int IsInsideY(double y) const override { return ymin_ <= y && y <= ymax_; }
  CCoord ClosestCoordInGraph(const CCoord& c) const override;
  int IsValid(const CPoint& p) const override;
  EGraphZone GetPointZone(const CPoint& p) const override;
  // The zone the user drew becomes where the present scale will appear; 0 (zone unchanged)
  // for an empty or reversed zone. At most 100 times the scale per axis.
  int GetZoomOutZone(CZone* zone) const override;

  // The scale's drawing: the axes through the origin, notches, grid and labels on the steps
  // counted from it, lines of constant value, the cursor lines.
  void DrawAxes() override;
  void DrawNotchesX(double step) override;
  void DrawNotchesY(double step) override;
  void DrawGridX(double step) override;
  void DrawGridY(double step) override;
  void DrawLabelsX(double step) override;
  void DrawLabelsY(double step) override;
  // The value shown at y is the line's stored one, (y - offset) / factor, with the line's
  // decimals (the labels' when negative) and its own label function when it has one.
  int DrawLabelsYOfLine(double step, const CLine& line) override;
  void DrawHorizontalLine(double y, double x1, double x2) override;
  void FillHorizontalLine(double y, double x1, double x2) override;
  void DrawCursorX(double x) override;
  void DrawCursorY(const CCoord& c) override;
  // A small filled triangle pointing up at tip, when there is room above the scale's bottom.
  void DrawArrowHead(const CCoord& tip, COLORREF color);

 protected:
  int IsPointOnBitmap(const CPoint& p) const;
  // The Y labels on the steps, each showing shown(y).
  template <class Shown>
  void LabelsY(double step, int decimals, Shown&& shown);

  double xmin_ = 0, ymin_ = 0, xmax_ = 0, ymax_ = 0, xrange_ = 0, yrange_ = 0;
};

}  // namespace diagrex
