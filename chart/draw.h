#pragma once
// The drawing surface of one chart: the mapping from value coordinates through internal ones
// (fractions of the net rectangle) to device pixels, the margins that place the net rectangle
// in the drawing rectangle, and the settings that decide how the chart looks on a device.
// The scale itself is the subclass's (CCartesianDraw).
#include <QImage>
#include <iosfwd>
#include <string>

#include "chart/runtime.h"
#include "chart/types.h"
#include "platform/mfc/mem_dc.h"

namespace diagrex {

class CGraph;

// A cursor read-out composed from a line's cursor format: the words around at most two
// placeholders ('@' and a letter: "@X" is x, another letter y; the second is the other
// value), and the values in their places.
struct CursorReadout {
  std::string words[3];  // before, between and after the placeholders
  std::string values[2];
  int placeholders = 0;
  std::string Whole() const;
};
CursorReadout ComposeCursorReadout(const std::string& format, const std::string& x,
                                   const std::string& y);
// The cursor marker's mask, made once: 9 × 9, black with a white filled diamond through
// (0, 4), (4, 0), (8, 4) and (4, 8).
inline constexpr int kMarkerSize = 9;
const QImage& MarkerMask();

// v rounded to decimals decimals: by 0.499, so away from zero from 0.501 on.
double RoundToDecimals(double v, int decimals);

// Writes the text of value into out, at most outSize characters with the terminating zero.
using LabelFunction = void (*)(char* out, int outSize, double value, int decimals,
                               unsigned long user);

class CDraw : public CObject {
 public:
  explicit CDraw(CGraph* graph);
  ~CDraw() override;
  CDraw(const CDraw&) = delete;
  CDraw& operator=(const CDraw&) = delete;
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CDraw; }

  // Class-wide: colours go black on a printout when set (white always does).
  static int MonochromePrint;
  // Screen pixels per millimetre, and the drawing pass's device against them.
  static double VideoPixelsXmmX, VideoPixelsXmmY, PrintFactX, PrintFactY;
  // Hit tolerance around the cursor line and the marker: a third of the cursor's size.
  static int halfCursorWidth, halfCursorHeight;
  static void SetMonochromaticPrint(int on) { MonochromePrint = on; }
  static int IsMonochromaticPrint() { return MonochromePrint; }

  // The kind and the scale, from the subclass.
  virtual int IsA(EGraphType) const { return 0; }
  virtual EGraphType IsA() const = 0;
  virtual int IsPolar() const = 0;
  virtual void SetScale(double x0, double x1, double y0, double y1, int isotropic) = 0;
  virtual void SetScaleX(double x0, double x1) = 0;
  virtual void SetScaleY(double y0, double y1) = 0;
  virtual int IsScaleValid() const = 0;
  virtual double GetMinX() const = 0;
  virtual double GetMaxX() const = 0;
  virtual double GetMinY() const = 0;
  virtual double GetMaxY() const = 0;
  virtual void GetScaleExtent(CExtent& extent) const = 0;
  virtual void FtoI(const CCoord& value, CCoord& internal) const = 0;
  virtual void ItoF(const CCoord& internal, CCoord& value) const = 0;
  virtual void GetAxesOrigin(CCoord& origin) const = 0;
  virtual int IsInsideScale(const CCoord& c) const = 0;
  virtual int IsInsideX(double x) const = 0;
  virtual int IsInsideY(double y) const = 0;
  virtual CCoord ClosestCoordInGraph(const CCoord& c) const = 0;
  virtual EGraphZone GetPointZone(const CPoint& p) const = 0;
  virtual int GetZoomOutZone(CZone* zone) const = 0;
  // The device point is inside the net rectangle.
  virtual int IsValid(const CPoint& p) const;
  virtual CPoint ClosestPointInGraph(const CPoint& p) const;

  // Lays the net rectangle out in rect (device pixels, right and bottom exclusive) on a
  // device of these dots per inch, as a drawing pass does when the rectangle, the margins or
  // the device changed.
  void Layout(const mfc::CRect& rect, int logPixelsX, int logPixelsY);

  // Conversions. Device coordinates are held to ±8192 (NaN to +8192) and rounded half away
  // from zero.
  void ItoP(const CCoord& internal, CPoint& p) const;
  void PtoI(const CPoint& p, CCoord& internal) const;
  void FtoP(const CCoord& value, CPoint& p) const;
  void PtoF(const CPoint& p, CCoord& value) const;
  EGraphZone GetGraphZone(const CCoord& value) const;
  // left, top, right, bottom of the net rectangle (inclusive).
  void GetNetRectangle(mfc::CRect& r) const;
  void GetMinimumRectSize(int* cx, int* cy) const;

  // Settings, effective at the next drawing.
  void SetColors(COLORREF inside, COLORREF outside);
  COLORREF GetColorBackground() const { return colorInside_; }
  void SetLabelDecimals(int x, int y);
  void SetLabelColors(COLORREF x, COLORREF y);
  void SetCursorDecimals(int x, int y);
  void SetCursorColors(COLORREF text, COLORREF number);
  // A negative margin keeps the stored one; inPixels applies to all four.
  void SetMargins(double left, double top, double right, double bottom, int inPixels);
  void GetMargins(double* left, double* top, double* right, double* bottom, int* inPixels) const;
  void SetIsotropic(double xRange, double yRange);
  // A null function also clears the user word; without one, FormatNumber writes the labels.
  void SetLabelFunctionX(LabelFunction function, unsigned long user);
  void SetLabelFunctionY(LabelFunction function, unsigned long user);
  LabelFunction GetLabelFunctionX(unsigned long* user) const;
  LabelFunction GetLabelFunctionY(unsigned long* user) const;

  // While printing, black for white, and for every colour under MonochromePrint.
  COLORREF ColorOrBlack(COLORREF color) const;
  int IsPrintingNow() const { return printing_; }

  // The stream section "DrawStart" ... "DrawEnd": margins and the label and cursor colours.
  int SaveOntoStream(std::ostream& out) const;
  int LoadFromStream(std::istream& in);

  // Label texts: the installed callback gets a zeroed buffer of size characters (at most 64)
  // and the text is terminated after it.
  std::string CallLabelFunctionX(double value, int decimals, int size = 32) const;
  std::string CallLabelFunctionY(double value, int decimals, int size = 32) const;
  // Every how many steps the labels go so that they do not overlap: on X from the width of the
  // wider of the labels of the limits, on Y from the label character's height.
  int FindLabelSizeFactorX(double step, double range, int labelWidth) const;
  int FindLabelSizeFactorY(double step, double range) const;

  // Places of the read-out band above the net rectangle and of the unit texts (empty when
  // there is no room).
  void GetCursorTextRect(mfc::CRect& r) const;
  void GetXUnitRect(mfc::CRect& r) const;
  void GetYUnitRect(mfc::CRect& r) const;

  // What the rubber bands stand for, from their device end points.
  // p1 becomes the bottom-left and p2 the top-right corner inside the net rectangle; a side
  // over 0.85 of the net's covers it whole.
  void AdjustZoomRect(CPoint& p1, CPoint& p2) const;
  virtual void GetZoomZone(CZone& zone, const CPoint& p1, const CPoint& p2) const;
  virtual void GetPanExtent(CExtent& extent, const CPoint& p1, const CPoint& p2) const;
  virtual void GetMeasureDim(CExtent& extent, const CPoint& p1, const CPoint& p2) const;
  // From the smaller to the larger x, rounded to the cursor decimals.
  virtual void GetIntervalRange(CInterval& interval, const CPoint& p1, const CPoint& p2) const;
  // The read-outs of the bands.
  std::string ZoomReadout(const CZone& zone) const;
  std::string PanReadout(const CExtent& extent) const;
  std::string MeasureReadout(const CExtent& extent) const;
  std::string IntervalReadout(const CInterval& interval) const;

 protected:
  // The net rectangle (device pixels, inclusive): bottom is below top, so height < 0.
  struct Net {
    int left = 0, bottom = 0, right = 0, top = 0, width = 0, height = 0;
  };
  void ApplyMargins();

  CGraph* graph_;
  COLORREF colorInside_ = 0;
  COLORREF colorOutside_;
  int labelCharHeight_ = 0;
  int labelCharWidth_ = 0;
  double pixelsPerPoint_ = 0;
  int labelRowHeight_ = 2;
  Net net_;
  Net outer_;  // left, bottom, right, top of the drawing rectangle, inclusive
  int frameGap_ = 0;
  int frameWidth_ = 0;
  int isotropic_ = 0;
  int marginsChanged_ = 0;
  int labelDecimalsX_ = 0, labelDecimalsY_ = 2;
  COLORREF labelColorX_ = 0, labelColorY_ = 0;
  int cursorDecimalsX_ = 0, cursorDecimalsY_ = 2;
  COLORREF cursorTextColor_ = 0, cursorNumberColor_ = 0xFF0000;
  double pixelsPerMmX_ = 0, pixelsPerMmY_ = 0;
  int printing_ = 0;
  std::string fontName_ = "Arial";
  int fontSize_ = 8;
  int fontBold_ = 0;
  LabelFunction labelFunctionX_ = nullptr;
  unsigned long labelUserX_ = 0;
  LabelFunction labelFunctionY_ = nullptr;
  unsigned long labelUserY_ = 0;
  double marginLeft_ = 5.0, marginTop_ = 2.0, marginBottom_ = 4.0, marginRight_ = 3.0;
  int marginsInPixels_ = 0;
  CCoord cursorPos_;
  CPoint markerPos_;
  int cursorOnX_ = 0, cursorOnY_ = 0;
  int markerShown_ = 0;
  mfc::CRect drawRect_;
  int inPass_ = 0;  // a drawing pass is open (the DC comes with the passes)
};

}  // namespace diagrex
