#pragma once
// The geometric lines: two end points, point 0 at initial X and point 1 at final X, each with
// a value, a marker character and whether it was given. A straight line is the segment
// between them (drawn through its N + 1 points), a horizontal line the level of end 0, a
// vertical line a stroke at initial X, the closed figures the rectangle or ellipse they span.
// Point indexes other than 0 and 1 write nothing and read 0.
#include "chart/line.h"

namespace diagrex {

class CStraightLine : public CLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CStraightLine; }
  int IsA(ELineType type) const override { return type == LineStraight; }
  ELineType IsA() const override { return LineStraight; }

  void Reset() override;
  int GetNumIntervals() const override { return 1; }
  double GetYFromX(double x) const override;
  double GetYFromPoint(int point) const override { return GetValue(point); }
  double GetXFromPoint(int point) const override { return point == 0 ? initialX_ : finalX_; }
  int GetPointNearX(double x) const override;
  int GetPointOnOrBeforeX(double x) const override { return x >= finalX_ ? 1 : 0; }
  int GetPointOnOrAfterX(double x) const override { return x > initialX_ ? 1 : 0; }
  int IsEmpty() const override { return intervals_ == 0 || (!set_[0] && !set_[1]); }
  int IsFull() const override { return set_[0] && set_[1]; }
  void SetValue(int point, double value) override;
  double GetValue(int point) const override { return IsEnd(point) ? values_[point] : 0; }
  int HasValueAtX(double x) const override;
  int HasValueAtPoint(int point) const override { return IsEnd(point) && set_[point]; }
  double GetMaximum() override;
  double GetMinimum() override;
  int GetActualInterval(double& x0, double& x1) const override;
  int GetActualPoints(int& first, int& last) const override;
  CCoord GetCoord(int point) const override { return {GetXFromPoint(point), GetValue(point)}; }
  int GetScaledDrawCoord(int point, CCoord& c) const override;
  int FillPointsBuffer(const CDraw* surface, CPoint* buffer, int& first, int& count) const override;
  int CorrectPieceToDraw(CSpan& span) const override;
  using CLine::CalculateIntegral;
  int CalculateIntegral(double x0, double x1, double& integral) const override;
  int SavePointsOntoStream(std::ostream& out) const override;
  int LoadPointsFromStream(std::istream& in) override;
  // The markers exist for the two ends only, so a batch reads them only on one interval.
  const char* GetCharPtr(int point) const override {
    return IsEnd(point) && intervals_ == 1 ? chars_ + point : nullptr;
  }
  void SetChar(int point, char c);
  char GetChar(int point) const { return IsEnd(point) ? chars_[point] : '\0'; }
  virtual int InvertLine(int horizontally, int vertically);

 protected:
  static int IsEnd(int point) { return point == 0 || point == 1; }

  double values_[2] = {0, 0};
  char chars_[2] = {0, 0};
  int set_[2] = {0, 0};
};

class CHorizontalLine : public CStraightLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CHorizontalLine; }
  int IsA(ELineType type) const override { return type == LineHorizontal || type == LineStraight; }
  ELineType IsA() const override { return LineHorizontal; }
  // It reports no intervals while it draws with one.
  int SetNumIntervals(int) override { return CLine::SetNumIntervals(1); }
  int GetNumIntervals() const override { return 0; }
  double GetYFromX(double) const override { return values_[0]; }
  double GetValue(int point) const override { return IsEnd(point) ? values_[0] : 0; }
  void SetValue(int point, double value) override;
  int HasValueAtX(double x) const override;
  double GetMaximum() override { return values_[0]; }
  double GetMinimum() override { return values_[0]; }
  int GetScaledDrawCoord(int point, CCoord& c) const override;
  void DrawLineQuickly(CDraw* surface, const CSpan& span) override;
};

class CVerticalLine : public CStraightLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CVerticalLine; }
  int IsA(ELineType type) const override { return type == LineVertical || type == LineStraight; }
  ELineType IsA() const override { return LineVertical; }
  int SetNumIntervals(int) override { return CLine::SetNumIntervals(1); }
  // Both ends stay at x0.
  void SetPosition(double x0, double) override { CLine::SetPosition(x0, x0); }
  void SetPosition(double x0) override { CLine::SetPosition(x0); }
  double GetYFromX(double x) const override;
  int GetPointNearX(double) const override { return 0; }
  int GetPointOnOrBeforeX(double) const override { return 0; }
  int GetPointOnOrAfterX(double) const override { return 1; }
  int HasValueAtX(double x) const override;
  // With LS_ARROW an arrow head at end 1.
  int DrawLine(CGraph* graph, double x0, double x1, double y0, double y1, int& from,
               long colour) override;
};

class CClosedLine : public CStraightLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CClosedLine; }
  int SetNumIntervals(int) override { return CLine::SetNumIntervals(1); }
  void DrawLineQuickly(CDraw* surface, const CSpan& span) override;
  virtual void DrawShape(CDraw* surface, const CCoord& c1, const CCoord& c2) = 0;
};

class CRectangularLine : public CClosedLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CRectangularLine; }
  int IsA(ELineType t) const override {
    return t == LineRectangular || t == LineClosed || t == LineStraight;
  }
  ELineType IsA() const override { return LineRectangular; }
  void DrawShape(CDraw* surface, const CCoord& c1, const CCoord& c2) override {
    surface->Rectangle(c1, c2);
  }
};

class CEllipticalLine : public CClosedLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CEllipticalLine; }
  int IsA(ELineType t) const override {
    return t == LineElliptical || t == LineClosed || t == LineStraight;
  }
  ELineType IsA() const override { return LineElliptical; }
  void DrawShape(CDraw* surface, const CCoord& c1, const CCoord& c2) override {
    surface->Ellipse(c1, c2);
  }
};

}  // namespace diagrex
