#pragma once
// A line: one thing drawn inside a graph's net area. CLine owns what every line has (an X
// range cut into N intervals, the scaling of its values, the style word, pen and brush, the
// texts) and the batched drawing that turns its points into device points for the surface.
// The values come from the subclasses.
#include <iosfwd>
#include <string>

#include "chart/draw.h"
#include "chart/hook.h"
#include "chart/runtime.h"
#include "chart/types.h"

namespace diagrex {

// The piece of a line to draw: first and last point index, both inclusive.
struct CSpan {
  int first = 0, last = 0;
};

// Style bits.
inline constexpr unsigned long LS_NO_CURSOR = 0x0001, LS_HOLD_PREVIOUS = 0x0002,
                               LS_HOLD_NEXT = 0x0004, LS_INTERPOLATE = 0x0008, LS_FILLED = 0x0010,
                               LS_CHARS = 0x0020, LS_STEPS = 0x0080, LS_NO_AUTOSCALE = 0x0100,
                               LS_HIDDEN = 0x0200, LS_ARROW = 0x0400, LS_GAPS = 0x0800,
                               LS_NO_MENU = 0x1000, LS_HOLLOW_STEPS = 0x2000, LS_NO_RECALC = 0x4000;

// The most intervals a line takes: a larger count is refused, the line unchanged.
inline constexpr int kMaxIntervals = 10'000'000;
// Device points per batch handed to the surface; the buffer keeps two more for a filled
// polygon's base.
inline constexpr int kBatchPoints = 1000;
inline constexpr int kPointsBufferSize = kBatchPoints + 2;

class CLine : public CObject {
 public:
  CLine();
  ~CLine() override;
  CLine(const CLine&) = delete;
  CLine& operator=(const CLine&) = delete;
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CLine; }

  // Lines alive.
  static int CountLines;

  virtual int IsA(ELineType) const { return 0; }
  virtual ELineType IsA() const = 0;
  virtual void Reset() { ++drawState_; }
  // Refused (0, line unchanged) for a negative count or one above kMaxIntervals.
  virtual int SetNumIntervals(int n);
  virtual int GetNumIntervals() const { return intervals_; }
  virtual void SetPosition(double x0);
  virtual void SetPosition(double x0, double x1);
  virtual void ShiftPosition(double dx);

  virtual double GetYFromX(double x) const = 0;
  virtual double GetYFromPoint(int point) const = 0;
  virtual double GetXFromPoint(int point) const = 0;
  virtual int GetPointNearX(double x) const = 0;
  virtual int GetPointOnOrBeforeX(double x) const = 0;
  virtual int GetPointOnOrAfterX(double x) const = 0;
  virtual int IsEmpty() const = 0;
  virtual int IsFull() const = 0;
  virtual int IsValidX(double x) const { return initialX_ <= x && x <= finalX_; }
  virtual int IsAnyBetween(double a, double b) const { return a <= finalX_ && b >= initialX_; }
  virtual int IsAllBetween(double a, double b) const { return a >= initialX_ && b <= finalX_; }
  // Writes nothing for a point outside 0 … N.
  virtual void SetValue(int point, double value) = 0;
  // 0 for a point outside 0 … N.
  virtual double GetValue(int point) const = 0;
  virtual int HasValueAtX(double x) const = 0;
  virtual int HasValueAtPoint(int point) const = 0;
  virtual double GetMaximum() = 0;
  virtual double GetMinimum() = 0;
  virtual void RecalculateMinMax() {}
  // Values from f at each point's X, where the line has values to give.
  virtual void SetFunction(double (*)(double)) {}
  virtual unsigned long SetStyle(unsigned long style);
  virtual int GetActualInterval(double& x0, double& x1) const;
  virtual int GetActualPoints(int& first, int& last) const;
  // Statistics over x0 … x1 (cut to the line's actual interval) of the stored values: 1 and
  // the result, or 0 and a result of 0 when refused.
  virtual int CalculateMinMax(double x0, double x1, double& min, double& max) const;
  virtual int CalculateAverage(double x0, double x1, double& average) const;
  // √Σv² / n, as the users of this figure read it (not the root mean square).
  virtual int CalculateQuadraticAverage(double x0, double x1, double& q) const;
  virtual int CalculateSumPoints(double x0, double x1, double& sum, int& count) const;
  virtual int CalculateDeviation(double x0, double x1, double& deviation) const;
  // Trapezoids between the points, times the integral factor; reversed limits negate it.
  virtual int CalculateIntegral(double x0, double x1, double& integral) const;
  // The points block after the line block: nothing for a line without stored values.
  virtual int SavePointsOntoStream(std::ostream&) const { return 1; }
  virtual int LoadPointsFromStream(std::istream&) { return 1; }
  virtual CCoord GetCoord(int point) const = 0;
  virtual CCoord GetScaledCoord(int point) const;
  // 0 where the point has no value to draw.
  virtual int GetScaledDrawCoord(int point, CCoord& c) const = 0;
  // Converts the points from first on into device points; lowers count by the points
  // consumed (drawn and skipped gaps) and answers the points written.
  virtual int FillPointsBuffer(const CDraw* surface, CPoint* buffer, int& first,
                               int& count) const = 0;
  virtual int CorrectPieceToDraw(CSpan&) const { return 1; }
  // Draws the points from `from` on that lie in the visible ranges on the graph's surface;
  // `from` becomes the last point drawn, so the next pass joins on. colour -1 is the pen
  // colour. 0 when nothing drawn.
  virtual int DrawLine(CGraph* graph, double x0, double x1, double y0, double y1, int& from,
                       long colour);
  virtual void DrawLineQuickly(CDraw* surface, const CSpan& span);
  virtual int CanTakeCursor() const { return !IsEmpty() && !HasAnyStyle(LS_NO_CURSOR | LS_HIDDEN); }
  virtual int CanTakeCursorAtX(double x) const {
    return HasValueAtX(x) && !HasAnyStyle(LS_NO_CURSOR | LS_HIDDEN);
  }
  virtual int CanTakeCursorAtPoint(int point) const {
    return HasValueAtPoint(point) && !HasAnyStyle(LS_NO_CURSOR | LS_HIDDEN);
  }
  // The marker characters of the points from point on (null without markers).
  virtual const char* GetCharPtr(int) const { return nullptr; }

  // A pen colour or style of 0 keeps the line's pen or style.
  void SetLine(int intervals, double initialX, double finalX, unsigned long penColour,
               unsigned long style, double (*function)(double) = nullptr,
               const char* nameINI = nullptr);
  void SetPen(COLORREF colour, int style, int width);
  COLORREF GetPenColor() const { return penColour_; }
  int GetPenStyle() const { return penStyle_; }
  int GetPenWidth() const { return penWidth_; }
  void SetBrush(COLORREF colour, int hatch);
  void SetBrushOff() { brushOn_ = 0; }
  unsigned long GetStyle() const { return style_; }
  unsigned long AddStyle(unsigned long bits) { return SetStyle(style_ | bits); }
  unsigned long DelStyle(unsigned long bits) { return SetStyle(style_ & ~bits); }
  int HasStyle(unsigned long bits) const { return (style_ & bits) != 0; }
  int HasAnyStyle(unsigned long bits) const { return (style_ & bits) != 0; }
  int HasAllStyle(unsigned long bits) const { return (style_ & bits) == bits; }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& GetName() const { return name_; }
  int HasName() const { return !name_.empty(); }
  // The name, and the cursor text "<name> (@X, @Y)".
  void SetNameEx(const std::string& name);
  void SetUnits(const std::string& units) { units_ = units; }
  const std::string& GetUnits() const { return units_; }
  // The first "@x" and "@y" become "@X" and "@Y", the placeholders the cursor knows.
  void SetCursorFormatText(const std::string& text);
  const std::string& GetCursorFormatText() const { return cursorFormat_; }
  void SetDecimals(int decimals) { decimals_ = decimals; }
  // How the line's values are written (labels and cursor); null: the graph's way.
  void SetLabelFunction(LabelFunction function, unsigned long user) {
    labelFunction_ = function;
    labelUser_ = user;
  }
  LabelFunction GetLabelFunction(unsigned long* user) const {
    if (labelFunction_ != nullptr && user != nullptr) *user = labelUser_;
    return labelFunction_;
  }
  int GetDecimals() const { return decimals_; }
  void SetScaling(double factor, double offset) { factor_ = factor, offset_ = offset; }
  // Stored low shows as shown low, stored high as shown high; 0 (unchanged) for equal stored
  // bounds or a factor that is not a finite non-zero number.
  int SetScaling(double shownLow, double shownHigh, double storedLow, double storedHigh);
  double GetScaleFactor() const { return factor_; }
  double GetScaleOffset() const { return offset_; }
  void SetIntegralFactor(double f) { integralFactor_ = f; }
  // The unit the integral is shown in.
  void SetIntegralUnit(const std::string& unit) { integralUnit_ = unit; }
  const std::string& GetIntegralUnit() const { return integralUnit_; }
  double GetIntegralFactor() const { return integralFactor_; }

  double GetInitialX() const { return initialX_; }
  double GetFinalX() const { return finalX_; }
  double GetStep() const { return step_; }
  double operator()(double x) const { return GetYFromX(x); }
  int GetDrawState() const { return drawState_; }
  void SetParentGraph(CGraph* graph) { parentGraph_ = graph; }
  CGraph* GetParentGraph() const { return parentGraph_; }
  // Line lists: a private line belongs to its list, another one only counts its lists.
  void SetPrivate() { private_ = 1; }
  int IsPrivate() const { return private_; }
  void AddGraph() { ++graphReferences_; }
  void RemGraph() { --graphReferences_; }
  int GetGraphReferences() const { return graphReferences_; }
  double ToScale(double v) const { return v * factor_ + offset_; }
  int IsScaled() const { return factor_ != 1.0 || offset_ != 0.0; }
  double GetScaledMaximum() { return ToScale(GetMaximum()); }
  double GetScaledMinimum() { return ToScale(GetMinimum()); }
  // The line block "LineStart" … "LineEnd" and the points block after it, in the C locale.
  // A block that is corrupt or out of bounds (more than 10^7 intervals, points beyond N)
  // loads nothing: 0, and the line stays reset.
  int SaveOntoStream(std::ostream& out) const;
  int LoadFromStream(std::istream& in);
  // The points of x0 … x1 as text rows on the clipboard: "P\tX\t<name or Y>\r\n", then per
  // point its index, its X (the graph's X label function, else the library's numbers) and,
  // when it has a value, the value ("%G", the user's decimal separator); each row through
  // the graph's hook (the library's default without a graph). Every row whole whatever its
  // length; 0 when the interval holds no point.
  int CopyToClipboard(double x0, double x1, CGraph* graph = nullptr);
  // The default row of a point, as CopyToClipboard writes it.
  std::string FormatPointText(int point, const CDraw* surface) const;
  // The statistics over the whole line.
  int CalculateMinMax(double& min, double& max) const {
    return CalculateMinMax(initialX_, finalX_, min, max);
  }
  int CalculateAverage(double& a) const { return CalculateAverage(initialX_, finalX_, a); }
  int CalculateQuadraticAverage(double& q) const {
    return CalculateQuadraticAverage(initialX_, finalX_, q);
  }
  int CalculateSumPoints(double& sum, int& count) const {
    return CalculateSumPoints(initialX_, finalX_, sum, count);
  }
  int CalculateDeviation(double& d) const { return CalculateDeviation(initialX_, finalX_, d); }
  int CalculateIntegral(double& i) const { return CalculateIntegral(initialX_, finalX_, i); }
  // The visible piece of x0 … x1: 0 when the line lies outside it.
  int GetPieceToDraw(CSpan& span, double x0, double x1) const;

 protected:
  void CalculateStep() { step_ = intervals_ == 0 ? 0 : (finalX_ - initialX_) / intervals_; }
  // The device point of a value through the surface's mapping.
  static CPoint ToDevice(const CDraw* surface, const CCoord& value);
  static CPoint* PointsBuffer();
  // The X of the actual points.
  int IntervalOfActualPoints(double& x0, double& x1) const;
  // x0 … x1 cut to the actual interval; 0 when nothing of it is left.
  int RestrictInterval(double& x0, double& x1) const;
  // The points i0 … i1 inside x0 … x1 (two different X); 0 when there are none.
  int PointsInside(double x0, double x1, int& i0, int& i1) const;
  // Calls visit(v) for each point of i0 … i1 that has a value; answers their number.
  template <class Visit>
  int ForEachValued(int i0, int i1, Visit&& visit) const;

  int intervals_ = 0;
  double step_ = 0;
  double initialX_ = 0, finalX_ = 0;
  double factor_ = 1.0, offset_ = 0.0;
  unsigned long style_ = 0;
  int drawState_ = 0;
  COLORREF penColour_ = 0;
  int penWidth_ = 0;
  int penStyle_ = 0;
  COLORREF brushColour_ = 0;
  int brushHatch_ = -1;
  int brushOn_ = 0;
  std::string name_, units_;
  std::string cursorFormat_ = "( @X , @Y )";
  int decimals_ = -1;
  double integralFactor_ = 1.0;
  std::string integralUnit_;
  LabelFunction labelFunction_ = nullptr;
  unsigned long labelUser_ = 0;
  CGraph* parentGraph_ = nullptr;
  int private_ = 0;
  int graphReferences_ = 0;
};

}  // namespace diagrex
