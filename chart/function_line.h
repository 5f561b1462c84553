#pragma once
// Lines whose values are computed on demand: CFunctionLine from f(x), CFunctionLineEx from a
// callback given the line, the point and a user word (values between points interpolated).
// Nothing is stored: SetValue changes nothing, and writing in place writes a scratch value.
#include "chart/points_line.h"

namespace diagrex {

class CFunctionLineBase : public CIntervalLine {
 public:
  int SetNumIntervals(int n) override;
  void SetPosition(double x0) override;
  void SetPosition(double x0, double x1) override;
  void ShiftPosition(double dx) override;
  double GetYFromPoint(int point) const override { return GetValue(point); }
  // 0 for a point outside 0 … N or without a function.
  double GetValue(int point) const override { return IsPoint(point) ? RawValue(point) : 0; }
  int IsFull() const override { return intervals_ != 0 && !IsEmpty(); }
  void SetValue(int, double) override {}
  int HasValueAtX(double x) const override { return IsValidX(x); }
  int HasValueAtPoint(int point) const override { return IsPoint(point); }
  void RecalculateMinMax() override;
  CCoord GetCoord(int point) const override { return {GetXFromPoint(point), GetValue(point)}; }
  int GetScaledDrawCoord(int point, CCoord& c) const override;
};

class CFunctionLine : public CFunctionLineBase {
 public:
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CFunctionLine; }
  int IsA(ELineType type) const override { return type == LineFunction; }
  ELineType IsA() const override { return LineFunction; }
  int IsEmpty() const override { return intervals_ == 0 || function_ == nullptr; }
  double GetYFromX(double x) const override { return function_ ? function_(x) : 0; }
  // Stores f and recalculates the maximum and minimum; the drawing stays valid.
  void SetFunction(double (*f)(double)) override;

 protected:
  double RawValue(int point) const override;

 private:
  double (*function_)(double) = nullptr;
};

class CFunctionLineEx : public CFunctionLineBase {
 public:
  using Callback = double (*)(CFunctionLineEx* line, int point, unsigned long user);
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CFunctionLineEx; }
  int IsA(ELineType type) const override { return type == LineFunctionEx; }
  ELineType IsA() const override { return LineFunctionEx; }
  int IsEmpty() const override { return intervals_ == 0 || callback_ == nullptr; }
  double GetYFromX(double x) const override;
  // The callback and the user word passed to every call; recalculates maximum and minimum.
  void SetCallback(Callback callback, unsigned long user);

 protected:
  double RawValue(int point) const override;

 private:
  Callback callback_ = nullptr;
  unsigned long user_ = 0;
};

}  // namespace diagrex
