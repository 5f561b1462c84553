#pragma once
// One chart: a drawing surface, a list of lines, the current scale with its original and
// previous scales, the steps of notches, grid and labels on each axis, colours, fonts, units
// and a style word; the measuring cursor, and the window the chart is shown in.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "chart/cartesian_draw.h"
#include "chart/hook.h"
#include "chart/line_list.h"
#include "chart/runtime.h"
#include "chart/types.h"
#include "platform/mfc/backed_window.h"

namespace diagrex {

class CPointsLine;
class CStraightLine;
class CTimeLine;

// Style bits of a graph.
inline constexpr unsigned long GS_MEMORY_BITMAP = 0x00000001, GS_AUTOSCALE_Y = 0x00000002,
                               GS_AUTOSCALE_ZERO = 0x00000004, GS_ISOTROPIC = 0x00000008,
                               GS_AUTO_INTERVALS = 0x00000010, GS_SUNKEN_FRAME = 0x00000020,
                               GS_RAISED_FRAME = 0x00000040, GS_CURSOR_ONLY = 0x00000080,
                               GS_NO_POPUP = 0x00000100, GS_NO_EXPAND = 0x00000200,
                               GS_AUTO_DECIMALS = 0x00000400, GS_AUTOSCALE_SYMMETRIC = 0x00000800,
                               GS_NO_GRID = 0x00001000, GS_NO_LABELS = 0x00002000,
                               GS_NO_NOTCHES = 0x00004000, GS_AUTOSCALE_MARGIN = 0x00008000,
                               GS_WINDOW_BITMAP = 0x00020000, GS_AUTOSCALE_OUT = 0x00040000,
                               GS_KEEP_CURSOR = 0x00080000, GS_NO_NAME = 0x00100000,
                               GS_POSITIVE_X = 0x00200000, GS_POSITIVE_Y = 0x00400000,
                               GS_AUTOSCALE_SKIP = 0x00800000, GS_INTEGER_X = 0x01000000,
                               GS_INTEGER_Y = 0x02000000, GS_NO_FOCUS_CURSOR = 0x04000000,
                               GS_CURSOR_WRAP = 0x08000000, GS_CURSOR_SCROLL = 0x10000000;

// The library's own hook: the library's dialogs.
class CGraphHookDef : public CGraphHookAbs {
 public:
  // The set-scale and polar-scale dialogs: 1 and the values when confirmed while the window
  // still exists, else 0 and the values untouched.
  int AskScale(CGraph* graph, QWidget* parent, double& xFrom, double& xTo, double& yFrom,
               double& yTo) override;
  int AskPolarScale(CGraph* graph, QWidget* parent, double& minRadius, double& maxRadius) override;
  // The statistics dialog; 1 when it ended with OK.
  int ShowLineStatistics(CGraph* graph, QWidget* parent, double from, double to) override;
  // The print-notes dialog, its heading the graph's name.
  int AskPrintNotes(CGraph* graph, QWidget* parent, mfc::CString& heading, mfc::CString& notes,
                    int& printDate) override;
  // The graph's measure box.
  int ShowMeasure(CGraph* graph, QWidget* window, CExtent measured) override;
  // A graph window's parent hears of it (WM_COMMAND, then message 1457).
  void NotifyParent(CGraph* graph, QWidget* window, int code) override;
  // Writes the default row; answers 0.
  int FormatPointText(CGraph* graph, CLine* line, int point, std::string& text) override;
};

// p2 moved onto the horizontal (the longer or equal side) or the vertical through p1.
void ConstrainToAxis(const CPoint& p1, CPoint& p2);

// What the cursor text band shows.
enum ECursorText : int {
  CursorTextNone = 0,
  CursorTextName = 1,
  CursorTextLine = 2,
  CursorTextX = 3,
  CursorTextHost = 4,
};

class CGraphWnd;

class CGraph {
  // The window's commands fix the scale, show coordinates and clear the band.
  friend class CGraphWnd;
  friend class CGraphChildWnd;

 public:
  virtual const RuntimeClass* GetRuntimeClass() const { return &classes::CGraph; }
  virtual ~CGraph();
  CGraph(const CGraph&) = delete;
  CGraph& operator=(const CGraph&) = delete;
  bool IsKindOf(const RuntimeClass* record) const {
    return GetRuntimeClass()->IsDerivedFrom(record);
  }

  // Kind: the surface's.
  EGraphType IsA() const { return draw_->IsA(); }
  int IsA(EGraphType type) const { return draw_->IsA(type); }
  int IsPolar() const { return draw_->IsPolar(); }
  int IsLog() const { return IsA(GraphLogarithmic); }

  // Style.
  unsigned long GetStyle() const { return style_; }
  // Clearing GS_MEMORY_BITMAP deletes the memory bitmap.
  unsigned long SetStyle(unsigned long style);
  unsigned long AddStyle(unsigned long bits) { return SetStyle(style_ | bits); }
  unsigned long DelStyle(unsigned long bits) { return SetStyle(style_ & ~bits); }
  int HasStyle(unsigned long bits) const { return (style_ & bits) != 0; }
  int HasAllStyle(unsigned long bits) const { return (style_ & bits) == bits; }

  // Texts. The name is also the window's title.
  void SetName(const char* name);
  const std::string& GetName() const { return name_; }
  int HasName() const { return !name_.empty(); }
  void SetUnits(const char* x, const char* y);
  void GetUnits(std::string* x, std::string* y) const;
  const std::string& GetUnitX() const { return unitX_; }
  const std::string& GetUnitY() const { return unitY_; }
  void SetBackgroundText(const char* text, int size, COLORREF colour, const char* face);
  const std::string& GetBackgroundText() const { return backgroundText_; }
  int GetBackgroundTextMaxSize() const { return backgroundTextSize_; }
  COLORREF GetBackgroundTextColor() const { return backgroundTextColour_; }
  const std::string& GetBackgroundTextFontName() const { return backgroundTextFace_; }
  // Reads the graph's colours, interval counts and name from section of the host's
  // application profile; nothing at all (the section not even kept) without one.
  void SetNameINI(const char* section);
  const std::string& GetNameINI() const { return settingsName_; }

  // The graph as text, and back. A stream that is corrupt or out of bounds (more than 1024
  // slots, a line that cannot be built or refuses its block) loads nothing more: 0, no lines
  // and no slots.
  int SaveOntoStream(std::ostream& out) const;
  // The kind of graph first, for a reader that builds one.
  int CreatorSaveOntoStream(std::ostream& out) const;
  int LoadFromStream(std::istream& in);

  // Colours and pens.
  void SetColors(COLORREF axes, COLORREF grid, COLORREF inside, COLORREF outside,
                 COLORREF selection);
  COLORREF GetAxesColor() const { return axesColour_; }
  COLORREF GetGridColor() const { return gridColour_; }
  COLORREF GetInsideColor() const { return insideColour_; }
  COLORREF GetOutsideColor() const { return outsideColour_; }
  COLORREF GetSelectionColor() const { return selectionColour_; }
  void SetLabelColors(COLORREF x, COLORREF y) { draw_->SetLabelColors(x, y); }
  void SetCursorColors(COLORREF text, COLORREF number) { draw_->SetCursorColors(text, number); }
  void SetLineStyles(int axesStyle, int gridStyle);

  // Fonts and decimals.
  void SetLabelFont(int size, const char* face, int bold);
  void SetCursorFont(int size, const char* face, int bold);
  void SetFont(int size, const char* face, int bold) {
    SetLabelFont(size, face, bold);
    SetCursorFont(size, face, bold);
  }
  void SetLabelDecimals(int x, int y);
  void SetCursorDecimals(int x, int y);
  void SetDecimals(int x, int y) {
    SetLabelDecimals(x, y);
    SetCursorDecimals(x, y);
  }
  int GetLabelDecimalsX() const { return labelDecimalsX_; }
  int GetLabelDecimalsY() const { return labelDecimalsY_; }
  int GetCursorDecimalsX() const { return cursorDecimalsX_; }
  int GetCursorDecimalsY() const { return cursorDecimalsY_; }

  // Margins.
  void SetMillimeterMargins(double left, double top, double right, double bottom) {
    draw_->SetMargins(left, top, right, bottom, 0);
  }
  void SetPixelMargins(int left, int top, int right, int bottom) {
    draw_->SetMargins(left, top, right, bottom, 1);
  }
  void GetMargins(double* left, double* top, double* right, double* bottom, int* inPixels) const {
    draw_->GetMargins(left, top, right, bottom, inPixels);
  }

  // Scales: each answers whether the scale changed.
  int SetScale(double x0, double x1, double y0, double y1, int round);
  int SetScaleX(double x0, double x1, int round);
  int SetScaleY(double y0, double y1, int round);
  int ZoomScale(double x0, double x1, double y0, double y1, int round);
  double GetInitialX() const { return current_.xFrom; }
  double GetFinalX() const { return current_.xTo; }
  double GetInitialY() const { return current_.yFrom; }
  double GetFinalY() const { return current_.yTo; }
  double GetOriginalInitialX() const { return original_.xFrom; }
  double GetOriginalFinalX() const { return original_.xTo; }
  double GetOriginalInitialY() const { return original_.yFrom; }
  double GetOriginalFinalY() const { return original_.yTo; }
  int RestoreOriginalScale();
  int RestorePreviousScale();
  int IsZoomed() const { return zoomCount_; }

  // Intervals.
  void SetIntervalsX(double notchStep, double gridStep, double labelStep);
  void SetIntervalsY(double notchStep, double gridStep, double labelStep);
  void SetNumbersX(int notches, int grid, int labels);
  void SetNumbersY(int notches, int grid, int labels);
  void SetMaximumIntervals(int x, int y) { maxIntervalsX_ = x, maxIntervalsY_ = y; }
  // The steps in use: labels, notches, grid.
  double GetLabelStepX() const { return stepsX_.labels; }
  double GetNotchStepX() const { return stepsX_.notches; }
  double GetGridStepX() const { return stepsX_.grid; }
  double GetLabelStepY() const { return stepsY_.labels; }
  double GetNotchStepY() const { return stepsY_.notches; }
  double GetGridStepY() const { return stepsY_.grid; }

  // Automatic scaling.
  int GetAutoScale(double& y0, double& y1, int scaleOut);
  int DoAutoScaling(int scaleOut);
  void ResetScaleOut();

  // Shifting.
  virtual int ShiftHorizontally(int n);
  virtual int ShiftVertically(int n);
  virtual void GetDefaultYScale(double& from, double& to) { from = 0, to = 10; }
  virtual int RoundIntervalX(double& lo, double& hi);
  virtual int RoundIntervalY(double& lo, double& hi);
  virtual int FixLinesMinMax(double& min, double& max);
  virtual int FollowCursor(CLine& line, double x);
  virtual double FindShiftX(double x);
  virtual double FindShiftY(double y);
  virtual void FindShiftedIntervalX(double shift, double& from, double& to, double& width);
  virtual void FindShiftedIntervalY(double shift, double& from, double& to, double& height);
  virtual int ShiftScale(double a, double b, double c, double d, int round);
  virtual int ShiftRoundedScale(double dx, double dy);
  virtual int ShiftRoundedFactor(double fx, double fy);
  virtual void RecalculateOriginalStepsX();
  virtual void RecalculateOriginalStepsY();
  virtual void CalculateCurrentStepsX();
  virtual void CalculateCurrentStepsY();
  // The measured distances in an information box; the text is passed whole.
  virtual void ShowMeasureBox(const CExtent& extent);

  // Time charts. A shift of 0 or above the total is refused (0, extents unchanged);
  // (0, 0) ends time charting.
  int SetTimeExtent(long total, long shift);
  void GetTimeExtent(long& total, long& shift) const { total = timeTotal_, shift = timeShift_; }
  long TimeTick(long delta);
  void TimeSet(long tick);
  long GetCurrTimeTick() const { return timeTick_; }
  double GetCurrTimeShift() const { return GetTimeShiftExtentX() * timeShiftsDone_; }
  int IsTimeGraph() const { return timeTotal_ != 0; }

  // Lines.
  void SetNumOfLines(int n);
  int GetNumOfLines() const { return numLines_; }
  CLine* CreateLine(int index, ELineType type, int intervals, double x0, double x1,
                    unsigned long penColour, unsigned long style,
                    double (*function)(double) = nullptr, const char* nameINI = nullptr);
  void CreateRemainingLines(ELineType type, int n, double x0, double x1, COLORREF pen,
                            COLORREF style, double (*function)(double) = nullptr,
                            const char* nameINI = nullptr);
  void CreateAllLines(ELineType type, int n, double x0, double x1, COLORREF pen, COLORREF style,
                      double (*function)(double) = nullptr, const char* nameINI = nullptr);
  void SetAllLines(int n, double x0, double x1);
  int InsertLine(int index, CLine* line);
  int InsertLine(CLine* line);
  int DeleteLine(int index);
  int DeleteLine(CLine* line);
  void DeleteLines();
  void ResetLines();
  void Clear();
  int HasLine(int index) const { return lines_.HasLine(index); }
  int HasLine(const CLine* line, int* index = nullptr) const {
    return line != nullptr && lines_.HasLine(line, index);
  }
  int IsLineType(int index, ELineType type) const;
  int GetBusyLines() const { return lines_.GetBusyLines(); }
  int GetFreeLines() const { return lines_.GetFreeLines(); }
  // The slot must hold a line of the class asked for.
  CLine& GetLine(int index) const { return *lines_.GetLine(index); }
  CLine& operator[](int index) const { return GetLine(index); }
  CPointsLine& GetPointsLine(int index) const;
  CStraightLine& GetStraightLine(int index) const;
  CTimeLine& GetTimeLine(int index) const;
  void SetLineColorHere(int index, long colour);
  long GetLineColorHere(int index) const;
  void SetAutomaticLineColors();
  void SetLabelFunctionX(LabelFunction f, unsigned long user) { draw_->SetLabelFunctionX(f, user); }
  void SetLabelFunctionY(LabelFunction f, unsigned long user) { draw_->SetLabelFunctionY(f, user); }
  LabelFunction GetLabelFunctionX(unsigned long* user) const {
    return draw_->GetLabelFunctionX(user);
  }
  LabelFunction GetLabelFunctionY(unsigned long* user) const {
    return draw_->GetLabelFunctionY(user);
  }

  // Selection of an X interval.
  int SetSelectedArea(double from, double to);
  int GetSelectedArea(double* from, double* to) const;

  // Host data, stored only.
  void SetSpecialMenu(const char* text) { specialMenu_ = text ? text : ""; }
  const std::string& GetSpecialMenu() const { return specialMenu_; }
  void SetMenuID(unsigned id) { menuId_ = id; }
  unsigned GetMenuID() const { return menuId_; }
  void SetCmdTarget(QObject* target) { commandTarget_ = target; }
  QObject* GetCmdTarget() const { return commandTarget_; }
  void SetUserID(unsigned id) { userId_ = id; }
  unsigned GetUserID() const { return userId_; }
  void SetHook(CGraphHookAbs* hook) { hook_ = hook; }
  CGraphHookAbs* GetHook() const { return hook_ ? hook_ : m_pGlobalHook; }
  // Null restores the library's own hook.
  static void SetDefaultHook(CGraphHookAbs* hook) { m_pGlobalHook = hook ? hook : &m_PrivateHook; }
  static CGraphHookAbs* GetDefaultHook() { return m_pGlobalHook; }
  static CGraphHookAbs* m_pGlobalHook;
  static CGraphHookDef m_PrivateHook;

  // The cursor: position, step and snapping.
  void SetCursorStep(double step) { cursorStep_ = step; }
  double GetCursorStep() const { return cursorStep_; }
  void SetCursorSnapOrigin(double origin) { snapOrigin_ = origin; }
  double GetCursorSnapOrigin() const { return snapOrigin_; }
  void SnapCursor(double x) { ShowCursor(SnapX(x)); }
  int SetCursorPos(double x);
  double GetCursorPos() const { return cursorOn_ ? cursorPos_ : 0; }
  void CursorHome() { ShowCursor(current_.xFrom); }
  void CursorEnd() { ShowCursor(current_.xTo); }
  void ShiftCursor(int steps);
  int IsCursorOn() const { return cursorOn_; }
  int IsCursorOnX() const { return cursorOn_; }
  int IsCursorOnY() const { return cursorOnLine_; }
  int GetCursorLine() const { return cursorLine_; }
  long GetCursorLineColor() const { return GetLineColorHere(cursorLine_); }
  int IsCursorOnLine() const { return cursorOn_ && cursorLine_ >= 0; }
  int IsCursorOnLine(int index) const { return IsCursorOnLine() && index == cursorLine_; }
  int GetCursorTextState() const { return cursorText_; }
  int GetLabelLine() const { return labelLine_; }
  // Readings.
  int CanShowCursor(double x) const { return current_.xFrom <= x && x <= current_.xTo; }
  int CanShowCursor(double x, int index) const {
    return CanShowCursor(x) && CanCursorRead(index, x);
  }
  int CanCursorRead(int index, double x) const;
  int IsCursorReading() const { return cursorLine_ >= 0 && IsCursorReading(cursorLine_); }
  int IsCursorReading(int index) const { return cursorOn_ && CanCursorRead(index, cursorPos_); }
  double CursorReading(int index) const;
  double CursorReading() const { return CursorReading(cursorLine_); }
  // Showing.
  void ShowCursor() { ShowCursor(cursorPos_); }
  void ShowCursor(double x);
  void ShowCursor(double x, int index);
  void HideCursor();
  void HideCursorY();
  void ShowCursorX() {
    cursorLine_ = -1;
    ShowCursor();
  }
  void ShowCursorY();
  void ShowCursorOnLine(int index);
  // Lines.
  void SetCursorLine(int index);
  void ResetCursorLine();
  void CursorToLineAbove();
  void CursorToLineBelow();
  void CursorToNextLine();
  void CursorToPrevLine();
  int GetNearestLine(const CCoord& c) const;
  void CursorToNearestLine(const CCoord& c);
  void CursorToNearestLine(const CPoint& p);
  void CursorToNearestX(const CPoint& p);
  void GetClosestPointOnLine(CPoint& p) const;
  // Other graphs.
  void SynchronizeCursorX(CGraph* other);
  void SynchronizeCursorXL(CGraph* other);

  // Drawing.
  void Update(int now);
  void ReDraw(int erase);
  void Invalidate(int redraw, int erase);
  // The window's paint: dc draws into its backing image.
  void OnDraw(mfc::DeviceContext* paintDC);
  // Re-dimensions the surface for the screen.
  void SetVideoMode();

  // Printing. OnPrint prints the chart into rect of dc (and draws it into bitmap when given);
  // restoreOriginal prints a zoomed graph at its original scale and shows the zoom again
  // afterwards; margins (left, top, right, bottom) replace the surface's for the print.
  void OnPrint(mfc::DeviceContext* dc, const mfc::CRect* rect, int restoreOriginal,
               const mfc::CRect* margins, int marginsInPixels, QImage* bitmap);
  // The legend under the chart, inside rect; a printer of two colours prints without it.
  void OnPrintWithLegend(mfc::DeviceContext* dc, const mfc::CRect* rect, int restoreOriginal,
                         const mfc::CRect* margins, int marginsInPixels);
  // The net rectangle the chart would have in rect of dc; 0 when no pass opens.
  int GetNetRectangle(mfc::DeviceContext* dc, const mfc::CRect& rect, mfc::CRect& net);
  // The legend's grid for the named lines in rect (its bottom, or right, fitted to it); 0 when
  // no line is named or rect has no room for one entry.
  int GetLegendDimensions(mfc::DeviceContext* dc, mfc::CRect& rect, QSize& cell, int& rows,
                          int& columns, int horizontal);
  int DrawLegend(mfc::DeviceContext* dc, const mfc::CRect& rect, const QSize& cell, int rows,
                 int columns, int horizontal);
  // The printing pass drawn into a white bitmap and combined with dc by SRCAND.
  int PrinterMemoryDraw(mfc::DeviceContext* dc, const mfc::CRect* rect);

  // Rubber bands and points on the window.
  void DrawZoom(CZone* zone, const CPoint& p1, const CPoint& p2, int zoomOut);
  void DrawPan(CExtent* extent, const CPoint& p1, const CPoint& p2, int constrain);
  void DrawMeasure(CExtent* extent, const CPoint& p1, const CPoint& p2, int constrain);
  void DrawInterval(CInterval* interval, const CPoint& p1, const CPoint& p2, int constrain);
  EGraphZone GetGraphZone(const CPoint& p) const { return draw_->GetPointZone(p); }
  CCoord PtoF(const CPoint& p) const;
  CPoint FtoP(const CCoord& c) const;

  // The window the graph is shown in (not owned), with the rectangle it draws in.
  void SetWindow(mfc::BackedWindow* window, int id, const mfc::CRect* rect);
  void SetRect(const mfc::CRect* rect);
  mfc::BackedWindow* GetWindow() const { return window_; }
  const mfc::CRect& GetRect() const { return rect_; }
  int IDofAttachedControl() const { return controlId_; }
  int IsAttachedToControl() const { return window_ != nullptr && controlId_ != 0; }

  // Binding to a chart control (CGraphChildWnd) of a form: 0 unless it is one.
  int AttachControl(QWidget* control);
  int AttachControl(QWidget* parent, int id);
  // A new chart control at rect of parent, titled with the graph's name, holding the graph.
  QWidget* CreateControl(QWidget* parent, int id, const QRect& rect);
  // The form's item id replaced by a chart control at its place and stacking; 0 (nothing
  // changed) for no parent, an id of 0 or below, or an id the form lacks.
  int ReplaceControl(QWidget* parent, int id);
  // A popup window of its own for the graph (null when it cannot be made).
  QWidget* CreatePopup(QWidget* parent, int id, const QRect& rect, int maximized);
  void DetachControl();
  void DestroyControl();
  void DestroyPopup();
  void PopItUp();
  void PopItDown();
  int IsPopped() const;
  int IsExpanded() const;
  int RestoreWindow();
  void MoveControl(const QRect& rect);
  void ResizeControl(const QSize& size);
  void ShowControl(int show);
  void EnableControl(int enable);
  int IsAttachedToControl(QWidget* parent, int id) const;
  int IsGraphWndCtrl() const;
  CGraphWnd* GetGraphWndPtr() const;
  QWidget* GetControl() const { return control_; }

  CDraw* GetDrawElement() const { return draw_.get(); }
  int IsRedrawNeeded() const { return redrawNeeded_; }
  int IsModified() const { return modified_; }

 protected:
  CGraph(std::unique_ptr<CDraw> surface, unsigned long style, int numLines, ELineType type,
         const char* settingsName);

  int ChangeScale(double x0, double x1, double y0, double y1, int round);
  void GetCurrentZone(CZone& zone) const { zone = current_; }
  int HasPreviousScale() const;
  void FixScale(int fixed) { scaleFixed_ = fixed; }
  int IsScaleFixed() const { return scaleFixed_; }
  int GetLinesMinMax(double& min, double& max);
  int RoundScaleParameters(double& x0, double& x1, double& y0, double& y1);
  long GetNumberOfShiftsFromTimeTicks(long tick) const;
  double GetTimeShiftExtentX() const;
  void TimeCheck();
  CLine* GetLineUnderCursor() const { return lines_.GetLine(cursorLine_); }
  CLine* GetLineBeingDrawn() const { return lines_.GetLine(lineBeingDrawn_); }
  void SetModified() { modified_ = 1; }
  void SetRedrawFlag(int redraw) { redrawNeeded_ = redraw; }

  // The cursor.
  double SnapX(double x) const;
  double RelativeReading(int index) const;
  double RelativeReading() const { return RelativeReading(cursorLine_); }
  int CanCursorShow(double x, const CLine& line) const;
  void ShowCursor(const CLine& line, int point);
  void ShowCursor(double x, CLine& line);
  void DisplayCursor(double x);
  void DisplayCursor(double x, CLine& line);
  void BracketHideCursor(int update);
  void BracketShowCursor(int update);
  void ShowGraphLabelsY();
  void ShowLineLabelsY(int index);
  void ShowCursorText(const char* text);
  void HideCursorText();
  void ShowCoordinates(const CPoint& p);
  // Runs draw in a drawing pass on the window's client DC over the graph's rectangle; when
  // the pass cannot start, a full redraw is made due and the window invalidated.
  int InPass(const std::function<void()>& draw);
  static int OwnLabels(const CLine& line);
  void Synchronize(CGraph* other, bool withLine);

  // Drawing.
  void DoReDraw(mfc::DeviceContext* dc, const mfc::CRect* rect);
  void DoOnDraw(mfc::DeviceContext* dc, const mfc::CRect* rect);
  void DoUpdate(mfc::DeviceContext* dc, const mfc::CRect* rect);
  void DoPrinting(mfc::DeviceContext* dc, const mfc::CRect* rect);
  int DriveDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect, EDrawType type,
                   mfc::DeviceContext* attributeDC);
  void DrawFramework(EDrawType type);
  int ShouldRedrawLines();
  int CreateMemBmp(const mfc::CRect* rect);
  int ShowMemBmp(mfc::DeviceContext* dc, const mfc::CRect* rect);
  int DrawMemBmp(mfc::DeviceContext* dc, const mfc::CRect* rect, int full);
  int DoMemoryDrawing(mfc::DeviceContext* dc, const mfc::CRect* rect, int full);
  int WinMemReDraw(mfc::DeviceContext* dc, const mfc::CRect* rect);
  int WinMemReDraw(QImage* bitmap, mfc::DeviceContext* dc, const mfc::CRect* rect);
  CPoint Constrained(const CPoint& p1, const CPoint& p2, int constrain) const;

  struct Steps {
    double labels = 0, notches = 0, grid = 0;
  };
  struct Counts {
    int notches = 0, grid = 0, labels = 0;
  };

  std::unique_ptr<CDraw> draw_;
  mfc::BackedWindow* window_ = nullptr;
  mfc::CRect rect_;
  QWidget* control_ = nullptr;
  int numLines_ = 0;
  CLinePointer lines_{this};
  int labelFontSize_ = 8;
  std::string labelFontFace_ = "Arial";
  int labelFontBold_ = 0;
  int cursorFontSize_ = 8;
  std::string cursorFontFace_ = "Arial";
  int cursorFontBold_ = 0;
  int labelDecimalsX_ = 0, labelDecimalsY_ = 2;
  int cursorDecimalsX_ = 0, cursorDecimalsY_ = 2;
  CZone current_, original_, previous_;
  COLORREF gridColour_ = 0xFF0000, axesColour_ = 0x00FF00, insideColour_ = 0;
  COLORREF outsideColour_;
  COLORREF selectionColour_ = 0x800080;
  int gridPenStyle_ = 2, axesPenStyle_ = 0;
  Counts countsX_, countsY_;
  Steps originalX_, originalY_, stepsX_, stepsY_;
  int maxIntervalsX_ = 7, maxIntervalsY_ = 7;
  std::string unitX_, unitY_, name_, settingsName_;
  std::string backgroundText_;
  int backgroundTextSize_ = 64;
  COLORREF backgroundTextColour_ = 0x404040;
  std::string backgroundTextFace_ = "Arial";
  CGraphHookAbs* hook_ = nullptr;
  // The cursor.
  double cursorStep_ = 1.0;
  double cursorPos_ = 0;
  int cursorLine_ = -1;
  int lastReadingLine_ = -1;
  int cursorOn_ = 0;
  int cursorOnLine_ = 0;
  double snapOrigin_ = 0;
  // Time charts.
  long timeTick_ = 0;
  long timeShiftsDone_ = 0;
  long timeTotal_ = 0;
  long timeShift_ = 0;
  // The memory bitmap and the rectangle it was made for.
  std::unique_ptr<QImage> memoryBitmap_;
  mfc::CRect memoryRect_;
  int zoomCount_ = 0;
  int scaleFixed_ = 0;
  double shiftWidth_ = 0, shiftHeight_ = 0;
  int modified_ = 1;
  int redrawNeeded_ = 0;
  int controlId_ = 0;
  int lineBeingDrawn_ = -1;
  int scaleOutActive_ = 0;
  int labelLine_ = -1;
  unsigned long style_ = 0;
  int cursorText_ = CursorTextNone;
  std::string specialMenu_;
  unsigned userId_ = 0;
  unsigned menuId_ = 0;
  QObject* commandTarget_ = nullptr;
  CInterval selected_;
};

// Joins graph to the form's control id once: a graph that has a control keeps it.
void DDX_Graph(QWidget* form, int id, CGraph& graph);

class CCartesianGraph : public CGraph {
 public:
  explicit CCartesianGraph(unsigned long style = 0, int numLines = 0, ELineType type = LineNone,
                           const char* settingsName = nullptr);
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CCartesianGraph; }
  ~CCartesianGraph() override = default;

 protected:
  // For a subclass that brings its own surface; no Initialize.
  CCartesianGraph(std::unique_ptr<CDraw> surface, unsigned long style, int numLines, ELineType type,
                  const char* settingsName)
      : CGraph(std::move(surface), style, numLines, type, settingsName) {}
  void Initialize();
};

}  // namespace diagrex
