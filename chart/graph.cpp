// The graph: construction, style, texts, colours, fonts, the line list and the host's data.
#include "chart/graph.h"

#include "chart/geometric_line.h"
#include "chart/module.h"
#include "chart/points_line.h"
#include "platform/mfc/cstring.h"
#include "platform/mfc/sys_colors.h"

namespace diagrex {

// Builds a chart and stores what it is drawn with: style, texts, colours, fonts, the line slots
// and the selected X interval. Most setters only store a value, while colours and decimals are
// also passed to the surface in draw_, and the name and outside colour to the window when there is
// one. The slot count is held in numLines_ and again in lines_, so the two must change together,
// with cursorLine_ kept below them. Colour and decimal setters and the coordinate conversions need
// draw_ to exist.
CGraphHookDef CGraph::m_PrivateHook;
CGraphHookAbs* CGraph::m_pGlobalHook = &CGraph::m_PrivateHook;

int CGraphHookDef::ShowMeasure(CGraph* graph, QWidget*, CExtent measured) {
  if (graph != nullptr) graph->ShowMeasureBox(measured);
  return 1;
}

// With no line the text is left as it was. With a line but no graph, the line formats its point
// with a null surface.
int CGraphHookDef::FormatPointText(CGraph* graph, CLine* line, int point, std::string& text) {
  if (line != nullptr)
    text = line->FormatPointText(point, graph ? graph->GetDrawElement() : nullptr);
  return 0;
}

CGraph::CGraph(std::unique_ptr<CDraw> surface, unsigned long style, int numLines, ELineType type,
               const char* settingsName)
    : draw_(std::move(surface)),
      outsideColour_(mfc::GetSysColor(mfc::COLOR_BTNFACE)),
      style_(style) {
  // A surface given here can take the profile's colours at once; the cartesian graph reads
  // them once it has made its own.
  if (settingsName != nullptr && draw_ != nullptr) SetNameINI(settingsName);
  if (numLines != 0) {
    SetNumOfLines(numLines);
    // An interval count of 0 makes CreateRemainingLines leave the cursor step at its initial 1.0.
    if (type != LineNone) CreateAllLines(type, 0, 0, 0, 0, 0);
  }
}

// The base constructor runs with a null surface, so any lines asked for here are created before
// draw_ and the scale are set up.
CCartesianGraph::CCartesianGraph(unsigned long style, int numLines, ELineType type,
                                 const char* settingsName)
    : CGraph(nullptr, style, numLines, type, settingsName) {
  // This must come before Initialize, whose margins are written straight into draw_.
  draw_ = std::make_unique<CCartesianDraw>(this);
  Initialize();
  // The profile's settings need the surface.
  if (settingsName != nullptr) SetNameINI(settingsName);
}

void CCartesianGraph::Initialize() {
  SetScale(0, 10, 0, 10, 0);
  SetNumbersX(10, 5, 5);
  SetNumbersY(10, 5, 5);
  SetMillimeterMargins(10, 5, 4, 5);
}

unsigned long CGraph::SetStyle(unsigned long style) {
  const unsigned long old = style_;
  style_ = style;
  if ((style & GS_MEMORY_BITMAP) == 0) memoryBitmap_.reset();
  return old;
}

// A null name clears the stored one, whereas SetUnits treats null as "leave unchanged" and needs
// an empty string to clear a unit.
void CGraph::SetName(const char* name) {
  name_ = name ? name : "";
  if (window_ != nullptr) window_->setWindowTitle(QString::fromStdString(name_));
}

void CGraph::SetUnits(const char* x, const char* y) {
  if (x != nullptr) unitX_ = x;
  if (y != nullptr) unitY_ = y;
}

void CGraph::GetUnits(std::string* x, std::string* y) const {
  if (x != nullptr) *x = unitX_;
  if (y != nullptr) *y = unitY_;
}

void CGraph::SetBackgroundText(const char* text, int size, COLORREF colour, const char* face) {
  backgroundText_ = text ? text : "";
  backgroundTextSize_ = size;
  backgroundTextColour_ = colour;
  backgroundTextFace_ = face ? face : "";
}

void CGraph::SetColors(COLORREF axes, COLORREF grid, COLORREF inside, COLORREF outside,
                       COLORREF selection) {
  axesColour_ = axes, gridColour_ = grid, insideColour_ = inside, outsideColour_ = outside;
  selectionColour_ = selection;
  draw_->SetColors(inside, outside);
  if (window_ != nullptr) window_->SetBackground(outside);
}

void CGraph::SetLineStyles(int axesStyle, int gridStyle) {
  axesPenStyle_ = axesStyle;
  gridPenStyle_ = gridStyle;
}

// The font is only stored here; unlike the decimals, it is not passed on to draw_.
void CGraph::SetLabelFont(int size, const char* face, int bold) {
  labelFontSize_ = size;
  labelFontFace_ = face ? face : "";
  labelFontBold_ = bold;
}

void CGraph::SetCursorFont(int size, const char* face, int bold) {
  cursorFontSize_ = size;
  cursorFontFace_ = face ? face : "";
  cursorFontBold_ = bold;
}

void CGraph::SetLabelDecimals(int x, int y) {
  labelDecimalsX_ = x, labelDecimalsY_ = y;
  draw_->SetLabelDecimals(x, y);
}

void CGraph::SetCursorDecimals(int x, int y) {
  cursorDecimalsX_ = x, cursorDecimalsY_ = y;
  draw_->SetCursorDecimals(x, y);
}

void CGraph::SetNumOfLines(int n) {
  if (n < 0) return;
  numLines_ = n;
  lines_.SetNumLines(n);
  if (cursorLine_ >= n) cursorLine_ = -1;
}

CLine* CGraph::CreateLine(int index, ELineType type, int intervals, double x0, double x1,
                          unsigned long penColour, unsigned long style, double (*function)(double),
                          const char* nameINI) {
  return lines_.CreateLine(index, type, intervals, x0, x1, penColour, style, function, nameINI);
}

void CGraph::CreateRemainingLines(ELineType type, int n, double x0, double x1, COLORREF pen,
                                  COLORREF style, double (*function)(double), const char* nameINI) {
  // Counted before the loop, since the loop itself fills the empty slots.
  const int heldBefore = lines_.GetBusyLines();
  for (int i = 0; i < numLines_; ++i)
    if (!HasLine(i)) CreateLine(i, type, n, x0, x1, pen, style, function, nameINI);
  // The first lines set the cursor step to one interval, so 50 intervals over 0 to 10 give 0.2.
  // Lines added beside existing ones keep a step that is already nonzero.
  if (n != 0 && (cursorStep_ == 0 || heldBefore == 0)) cursorStep_ = (x1 - x0) / n;
}

void CGraph::CreateAllLines(ELineType type, int n, double x0, double x1, COLORREF pen,
                            COLORREF style, double (*function)(double), const char* nameINI) {
  if (numLines_ == 0) return;
  redrawNeeded_ = 1;
  lines_.DeleteLines();
  lines_.SetNumLines(numLines_);
  CreateRemainingLines(type, n, x0, x1, pen, style, function, nameINI);
}

void CGraph::SetAllLines(int n, double x0, double x1) {
  for (int i = 0; i < numLines_; ++i)
    if (HasLine(i)) GetLine(i).SetLine(n, x0, x1, 0, 0);
  // Zero intervals fall back to a step of 1 instead of dividing by zero.
  cursorStep_ = n == 0 ? 1.0 : (x1 - x0) / n;
}

int CGraph::InsertLine(int index, CLine* line) { return lines_.InsertLine(index, line); }
int CGraph::InsertLine(CLine* line) { return lines_.InsertLine(line); }
int CGraph::DeleteLine(int index) { return lines_.DeleteLine(index); }
int CGraph::DeleteLine(CLine* line) { return lines_.RemoveLine(line); }

// The slots go as well as the lines, so SetNumOfLines has to make new ones before the graph can be
// filled by CreateAllLines, which does nothing at a count of 0.
void CGraph::DeleteLines() {
  lines_.DeleteLines();
  lines_.SetNumLines(0);
  numLines_ = 0;
  cursorLine_ = -1;
}

void CGraph::ResetLines() {
  for (int i = 0; i < numLines_; ++i)
    if (HasLine(i)) GetLine(i).Reset();
}

void CGraph::Clear() {
  ResetLines();
  ReDraw(0);
}

// An empty slot answers 0 without being dereferenced. The match includes broader kinds: a
// horizontal line also answers to LineStraight, so this can be asked before GetStraightLine.
int CGraph::IsLineType(int index, ELineType type) const {
  return HasLine(index) && GetLine(index).IsA(type);
}

CPointsLine& CGraph::GetPointsLine(int index) const {
  return static_cast<CPointsLine&>(GetLine(index));
}
CStraightLine& CGraph::GetStraightLine(int index) const {
  return static_cast<CStraightLine&>(GetLine(index));
}
CTimeLine& CGraph::GetTimeLine(int index) const { return static_cast<CTimeLine&>(GetLine(index)); }

// The colour is kept in the slot's history and the line's own pen is untouched. Setting -1 removes
// the override, because GetLineColorHere then falls back to the pen.
void CGraph::SetLineColorHere(int index, long colour) {
  if (CLineHistory* history = lines_.GetLineHistory(index)) history->colourHere = colour;
}

long CGraph::GetLineColorHere(int index) const {
  if (!HasLine(index)) return -1;
  const CLineHistory* history = const_cast<CLinePointer&>(lines_).GetLineHistory(index);
  if (history->colourHere != -1) return history->colourHere;
  return static_cast<long>(GetLine(index).GetPenColor());
}

void CGraph::SetAutomaticLineColors() {
  const COLORREF excluded[] = {insideColour_, axesColour_, gridColour_, outsideColour_, 0xFFFFFF};
  auto isExcluded = [&](COLORREF c) {
    for (COLORREF e : excluded)
      if (c == e) return true;
    return false;
  };
  int p = 0;
  for (int i = 0; i < numLines_; ++i) {
    // Twenty colours against five exclusions: a free one is always found.
    while (isExcluded(GetPaletteColor(p))) p = (p + 1) % kPaletteColors;
    // Empty slots use up no colour, as p advances only after a line has taken one. If entries 0
    // and 1 are excluded, the first line gets 2 and the next search starts at 3; past the last
    // entry colours repeat.
    if (!HasLine(i)) continue;
    GetLine(i).SetPen(GetPaletteColor(p), mfc::PS_SOLID, 1);
    p = (p + 1) % kPaletteColors;
  }
}

// Returns 1 only when the selection changes. Selecting (2, 5) gives 1 and repeating it gives 0;
// (3, 3) then clears it and gives 1, and a second (3, 3) gives 0. A reversed interval is refused.
int CGraph::SetSelectedArea(double from, double to) {
  if (from > to) return 0;
  const bool selected = selected_.from != selected_.to;
  if (from == to && !selected) return 0;
  if (from == selected_.from && to == selected_.to) return 0;
  // Any empty interval is stored as 0, 0, so equal ends mean "nothing selected", which is the test
  // GetSelectedArea makes.
  selected_ = from == to ? CInterval{0, 0} : CInterval{from, to};
  return 1;
}

int CGraph::GetSelectedArea(double* from, double* to) const {
  if (from != nullptr) *from = selected_.from;
  if (to != nullptr) *to = selected_.to;
  return selected_.from != selected_.to;
}

CCoord CGraph::PtoF(const CPoint& p) const {
  CCoord c;
  draw_->PtoF(p, c);
  return c;
}

CPoint CGraph::FtoP(const CCoord& c) const {
  CPoint p;
  draw_->FtoP(c, p);
  return p;
}

}  // namespace diagrex
