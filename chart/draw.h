#pragma once
// The drawing surface of one chart: the mapping from value coordinates through internal ones
// (fractions of the net rectangle) to device pixels, the margins that place the net rectangle
// in the drawing rectangle, and the settings that decide how the chart looks on a device.
// The scale itself is the subclass's (CCartesianDraw).
#include <QImage>
#include <QPoint>
#include <iosfwd>
#include <string>
#include <vector>

#include "chart/runtime.h"
#include "chart/types.h"
#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"

namespace diagrex {

class CGraph;
class CLine;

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

  // Drawing passes. A pass opens on a device context for rect (its logical units) and lays
  // the net rectangle out when the rectangle, the margins or the device changed; 0 when a pass
  // is open or dc is null. The attribute DC, when given, answers the device's resolution.
  int StartDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect,
                   mfc::DeviceContext* attributeDC = nullptr);
  // A complete repaint: the cursor, the rubber band and the label row are forgotten and the
  // marker's background put back.
  int StartReDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect,
                     mfc::DeviceContext* attributeDC = nullptr);
  int StartPrinting(mfc::DeviceContext* dc, const mfc::CRect* rect,
                    mfc::DeviceContext* attributeDC = nullptr);
  void StopDrawing();
  mfc::DeviceContext* GetDC() const { return dc_; }

  // Drawing tools of the pass; COLOR_NONE selects the null pen or brush, a negative hatch a
  // solid brush. Colours go through ColorOrBlack.
  void SelPen(COLORREF color, int style, int width);
  void SelBrush(COLORREF color, int hatch);
  // The label font: size in points, face (at most 31 characters), bold.
  void SelFont(int size, const char* face, int bold);

  // Background, frame and clearing.
  virtual void DrawBackground(COLORREF frame, COLORREF fill);
  virtual void DrawSelectedArea(COLORREF color, double from, double to);
  virtual void DrawShadow(int raised);
  void DrawBackgroundText(const std::string& text, int size, COLORREF color, const char* face);
  virtual int ClipToGraph();
  virtual void ClearYAxisLabels();
  virtual void ClearXAxisLabels();
  virtual void DrawXUnit(const char* text);
  virtual void DrawYUnit(const char* text);

  // Drawing in value coordinates.
  virtual void MoveTo(const CCoord& c);
  virtual void LineTo(const CCoord& c);
  virtual void Line(double x1, double y1, double x2, double y2);
  virtual void Line(const CCoord& c1, const CCoord& c2);
  // Fills between the pen position, c and the value 0, and moves there.
  virtual void FillTo(const CCoord& c);
  virtual void CharTo(const CCoord& c, char ch);
  void Rectangle(const CCoord& c1, const CCoord& c2);
  void Ellipse(const CCoord& c1, const CCoord& c2);
  void StartPoint(double x0, double dx);
  void PutPoint(double y);
  virtual void FillArea(const CPoint& p1, const CPoint& p2);
  // The scale's drawing (the subclass's).
  virtual void DrawHorizontalLine(double y, double x1, double x2) = 0;
  virtual void FillHorizontalLine(double y, double x1, double x2) = 0;
  virtual void DrawAxes() = 0;
  virtual void DrawNotchesX(double step) = 0;
  virtual void DrawNotchesY(double step) = 0;
  virtual void DrawGridX(double step) = 0;
  virtual void DrawGridY(double step) = 0;
  virtual void DrawLabelsX(double step) = 0;
  virtual void DrawLabelsY(double step) = 0;
  // The Y labels in a line's units; 0 for a zero step (and where the scale has none).
  virtual int DrawLabelsYOfLine(double, const CLine&) { return 0; }
  virtual void DrawCursorX(double x) = 0;
  virtual void DrawCursorY(const CCoord& c) = 0;

  // Data lines from device points prepared once per line (no allocation once the scratch
  // has grown to the batch).
  virtual void DrawLineQuickly(const CPoint* points, int count);
  virtual void FillLineQuickly(const CPoint* points, int count);
  virtual void CharLineQuickly(const CPoint* points, const char* chars, int count, COLORREF color);
  virtual void FillLineJumping(const CPoint* points, int count, int width);
  virtual void DrawLineJumping(const CPoint* points, int count, int width, int hollow);

  // The cursor (lines inverted, so shown and hidden on the same picture) and its marker.
  void ShowCursor(double x);
  void ShowCursor(const CCoord& c);
  void HideCursor();
  void HideCursorY();
  void ResetCursor() { cursorOnX_ = cursorOnY_ = 0; }
  void ResetCursorY() { cursorOnY_ = markerShown_ = 0; }
  int IsCursorOnX() const { return cursorOnX_; }
  int IsCursorOnY() const { return cursorOnY_; }
  CCoord GetCursorPos() const { return cursorPos_; }
  double GetCursorPosX() const { return cursorPos_.x; }
  double GetCursorPosY() const { return cursorPos_.y; }
  // The marker's fill when the graph has no cursor line (or the surface no graph).
  void SetMarkerColor(COLORREF color) { markerColor_ = color; }
  // The read-out band.
  void ShowCursorText(const std::string& text) { ShowCursorText(text, cursorTextColor_); }
  void ShowCursorText(const std::string& text, COLORREF color);
  void ShowCursorText(double x);
  // The line's reading at x by its cursor format: the words in the cursor text colour, the
  // two values in the number colour (one colour when they are the same or there are no
  // placeholders); y by the line's label function, else the Y labels', with the line's
  // decimals (the cursor's when negative). Not written when wider than the band.
  void ShowCursorText(double x, const CLine& line);
  void HideCursorText();
  void ShowCoordinates(const CPoint& p);
  // Rubber bands: shown between the points, or ended (erased, its values given) with a record.
  void DrawZoom(CZone* zone, const CPoint& p1, const CPoint& p2, int zoomOut);
  void DrawPan(CExtent* extent, const CPoint& p1, const CPoint& p2);
  void DrawMeasure(CExtent* extent, const CPoint& p1, const CPoint& p2);
  void DrawInterval(CInterval* interval, const CPoint& p1, const CPoint& p2);
  virtual void DrawZoomArea(CZone* zone, const CPoint& p1, const CPoint& p2, int zoomOut, int show);
  virtual void DrawPanLine(CExtent* extent, const CPoint& p1, const CPoint& p2, int show);
  virtual void DrawMeasureTriangle(CExtent* extent, const CPoint& p1, const CPoint& p2, int show);
  virtual void DrawIntervalRange(CInterval* interval, const CPoint& p1, const CPoint& p2, int show);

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
  void NotchX(double x, double y);
  void NotchY(double x, double y);
  void NotchCursorY(double x, double y);
  void LabelX(const CCoord& c, double value, int decimals);
  void LabelY(const CCoord& c, double value, int decimals);
  void FillRect(int left, int top, int right, int bottom, COLORREF color);
  // A font of size points for a single use (angle in degrees, counter-clockwise).
  mfc::LogFont TemporaryFont(int size, const char* face, int bold, int angle = 0,
                             bool fixedPitch = false) const;
  // The device y of the value 0, taken no lower than the net bottom.
  int BaseY() const;
  // Tools a band or the cursor selects, put back when it goes out of scope.
  struct Inverting {
    explicit Inverting(mfc::DeviceContext& dc, const mfc::LogPen& pen);
    ~Inverting();
    mfc::DeviceContext& dc;
    mfc::LogPen pen;
    int rop2;
  };
  template <class Drawer>
  void Band(const CPoint& p1, const CPoint& p2, int penStyle, bool ending, Drawer&& draw);
  void ShowMarker(const CCoord& c);
  void RemoveMarker();
  void DeviceLine(int x1, int y1, int x2, int y2);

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
  int inPass_ = 0;  // a drawing pass is open
  mfc::DeviceContext* dc_ = nullptr;
  int savedDC_ = 0;
  int separateAttributeDC_ = 0;
  int fontMade_ = 0;
  CPoint penPosition_;
  int pointCount_ = 0;
  double pointStep_ = 0, pointStart_ = 0;
  QImage markerBackground_;
  COLORREF markerColor_ = 0;
  CPoint rubberStart_, rubberEnd_;
  std::vector<QPoint> scratch_;
};

}  // namespace diagrex
