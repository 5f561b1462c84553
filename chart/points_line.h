#pragma once
// The data lines: values sampled at N + 1 equally spaced X positions. CIntervalLine adds the
// sampling arithmetic, the cached maximum and minimum and the marker characters; CPointsLine
// stores one double per point and remembers the inserted range; CTimeLine is a points line
// over a window of time ticks that slides forward as values arrive.
//
// Every index is checked: a point outside 0 … N, a sequential write past N or a tick before a
// time line's window writes nothing, and reads of such points answer 0.
#include <vector>

#include "chart/line.h"

namespace diagrex {

// With LS_GAPS a point holding exactly this value has no value.
inline constexpr double kGapMarker = static_cast<double>(3.2109877e-38f);
// The cached maximum and minimum of a line that holds no value.
inline constexpr double kEmptyMaximum = static_cast<double>(-1.234567e37f);
inline constexpr double kEmptyMinimum = static_cast<double>(1.234567e37f);

class CIntervalLine : public CLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CIntervalLine; }

  void Reset() override;
  int SetNumIntervals(int n) override;
  unsigned long SetStyle(unsigned long style) override;
  double GetXFromPoint(int point) const override { return point * step_ + initialX_; }
  int GetPointNearX(double x) const override;
  int GetPointOnOrBeforeX(double x) const override;
  int GetPointOnOrAfterX(double x) const override;
  double GetMaximum() override { return maximum_; }
  double GetMinimum() override { return minimum_; }
  // Turns LS_CHARS on when it is off; nothing for a point outside 0 … N.
  virtual void SetChar(int point, char c);
  virtual char GetChar(int point) const;
  const char* GetCharPtr(int point) const override;
  // Runs of valued points from first on; a gap (LS_GAPS) ends a run and is passed over.
  int FillPointsBuffer(const CDraw* surface, CPoint* buffer, int& first, int& count) const override;

 protected:
  // The value stored or computed at a point of 0 … N, gap markers as they are.
  virtual double RawValue(int point) const = 0;
  int IsGap(double v) const { return HasStyle(LS_GAPS) && v == kGapMarker; }
  // Not-a-number and infinite values stay out of maximum and minimum.
  void UpdateMinMax(double v);
  int IsPoint(int point) const { return point >= 0 && point <= intervals_; }
  void ResetMinMax() { maximum_ = kEmptyMaximum, minimum_ = kEmptyMinimum; }
  void InvertCharsHorizontally();
  // A count of points as a size, for the arrays of N + 1.
  static size_t Points(int intervals) { return static_cast<size_t>(intervals) + 1; }

  double maximum_ = kEmptyMaximum;
  double minimum_ = kEmptyMinimum;
  std::vector<char> markers_;
};

class CPointsLine : public CIntervalLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CPointsLine; }
  int IsA(ELineType type) const override { return type == LinePoints; }
  ELineType IsA() const override { return LinePoints; }

  void Reset() override;
  int SetNumIntervals(int n) override;
  double GetYFromX(double x) const override;
  double GetYFromPoint(int point) const override { return GetValue(point); }
  int IsEmpty() const override;
  int IsFull() const override;
  int IsAnyBetween(double a, double b) const override;
  int IsAllBetween(double a, double b) const override;
  void SetValue(int point, double value) override;
  double GetValue(int point) const override;
  int HasValueAtX(double x) const override;
  int HasValueAtPoint(int point) const override;
  double GetMaximum() override;
  double GetMinimum() override;
  void RecalculateMinMax() override;
  int GetActualInterval(double& x0, double& x1) const override;
  int GetActualPoints(int& first, int& last) const override;
  CCoord GetCoord(int point) const override;
  int GetScaledDrawCoord(int point, CCoord& c) const override;
  int CorrectPieceToDraw(CSpan& span) const override;
  // "PointsStart", first and last inserted and their values ("PointsEnd"); a gap is 0.
  int SavePointsOntoStream(std::ostream& out) const override;
  int LoadPointsFromStream(std::istream& in) override;
  // Fills every point with f at its X.
  void SetFunction(double (*f)(double)) override;
  // Writing in place; the value written counts for maximum and minimum at the next query.
  // A point outside 0 … N gets a scratch value that nothing reads.
  double& operator[](int point);
  double operator[](int point) const { return GetValue(point); }

  virtual void StartSettingValues(int point) { setCursor_ = point - 1; }
  // Nothing while CanSetNextValue is 0.
  virtual void SetNextValue(double value);
  virtual int CanSetNextValue() const;
  virtual void SetNextValueEqual();
  virtual void GapNextValue();
  virtual void StartGettingValues(int point) { getCursor_ = point - 1; }
  // 0 while CanGetNextValue is 0.
  virtual double GetNextValue();
  virtual int CanGetNextValue() const;
  virtual void SkipNextValue() { GetNextValue(); }
  // Moves the values shift points towards 0 into n intervals (-1: N); 0 when refused.
  virtual int ScrollLine(int shift, int intervals);
  virtual int InvertLine(int horizontally, int vertically);

  int GetFirstInsertedPoint() const { return firstInserted_; }
  int GetLastInsertedPoint() const { return lastInserted_; }
  int GetNumInsertedPoints() const {
    return firstInserted_ < 0 ? 0 : lastInserted_ - firstInserted_ + 1;
  }
  double GetFirstInsertedX() const;
  double GetLastInsertedX() const;

 protected:
  double RawValue(int point) const override {
    return values_.empty() ? 0 : values_[static_cast<size_t>(point)];
  }
  void UpdatePosition(int point);
  void FillPointsBefore(int point);
  void FillPointsAfter(int point);
  // The points strictly between a and b, from their values, by the filling style.
  void FillBetween(int a, int b);
  void FoldPending();
  // The filling value of point k between a (value l) and b (value r).
  double FillValue(int k, int a, double l, int b, double r) const;

  std::vector<double> values_;
  int setCursor_ = -1;
  int getCursor_ = -1;
  int lastInserted_ = -1;
  int firstInserted_ = -1;
  int pending_ = -1;
};

class CTimeLine : public CPointsLine {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CTimeLine; }
  int IsA(ELineType type) const override { return type == LineTime || type == LinePoints; }
  ELineType IsA() const override { return LineTime; }

  void Reset() override;
  int SetNumIntervals(int n) override;
  void StartSettingValues(int) override {}
  void SetNextValue(double value) override;
  void GapNextValue() override;
  int CanSetNextValue() const override;
  int CanGetNextValue() const override { return 0; }
  int ScrollLine(int shift, int intervals) override;

  // Negative counts are taken as 0.
  void SetPointsToCut(int points) { pointsToCut_ = points < 0 ? 0 : points; }
  int GetPointsToCut() const { return pointsToCut_; }
  long GetTimeOffset() const { return timeOffset_; }
  void CutHead(long points);
  // Brings tick t into the window, cutting whole multiples of the points to cut; 0 for a tick
  // before the window, or beyond it without points to cut.
  int ShiftToTime(long t);
  int SetNextTime(long t);
  // The point written, or -1 when the tick cannot be brought into the window.
  int SetValueAtTime(long t, double value);
  double GetValueAtTime(long t) const;
  int HasValueAtTime(long t) const;
  int GetPointAtTime(long t) const;
  int HasPointAtTime(long t) const;
  long GetLastInsertedTime() const { return timeOffset_ + lastInserted_; }

 private:
  int pointsToCut_ = 0;
  long timeOffset_ = 0;
};

}  // namespace diagrex
