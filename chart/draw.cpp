/*
 * Converts between chart values and device pixels, places the net rectangle inside the drawing
 * rectangle, and builds the texts and ranges behind the cursor and the rubber bands. Layout comes
 * first: it sets the resolution factors and the outer edges and derives net_ from the margins, and
 * the conversions then read net_. A value passes through FtoI to a fraction of the net and through
 * ItoP to a pixel; PtoI and ItoF take the way back. Axis texts come from the installed callbacks,
 * with FormatNumber as the fallback. The screen resolution and print factors are static, so every
 * surface shares them.
 */
#include "chart/draw.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <istream>
#include <optional>
#include <ostream>

#include "chart/module.h"
#include "platform/mfc/gdi.h"
#include "platform/mfc/sys_colors.h"

namespace diagrex {

int CDraw::MonochromePrint = 0;
double CDraw::VideoPixelsXmmX = 0;
double CDraw::VideoPixelsXmmY = 0;
double CDraw::PrintFactX = 1;
double CDraw::PrintFactY = 1;
// Integer division, so the tolerance is 10 pixels.
int CDraw::halfCursorWidth = 32 / 3;
int CDraw::halfCursorHeight = 32 / 3;

namespace {

constexpr double kMmPerInch = 0.03937008;
constexpr double kPointsPerInch = 0.013888889;
constexpr double kDeviceLimit = 8192;

// Device coordinates stay where the raster engine draws them exactly.
int ToDevice(double v) {
  // std::clamp would let NaN through, and converting NaN to int is undefined, so it is caught
  // first.
  if (std::isnan(v)) return static_cast<int>(kDeviceLimit);
  v = std::clamp(v, -kDeviceLimit, kDeviceLimit);
  // The cast cuts toward zero, so the half is added with the sign of v: 2.5 gives 3 and -2.5 gives
  // -3.
  return static_cast<int>(v >= 0 ? v + 0.5 : v - 0.5);
}

std::string CallLabel(LabelFunction function, unsigned long user, double value, int decimals,
                      int size) {
  char text[64] = {};
  // Keeps text[size - 1] inside the buffer; a size of 0 becomes 1, which leaves only the
  // terminator.
  size = std::clamp(size, 1, static_cast<int>(sizeof text));
  if (function != nullptr) {
    function(text, size, value, decimals, user);
    text[size - 1] = '\0';
  } else {
    // The plain number gets the whole buffer; size limits callback texts only.
    FormatNumber(text, sizeof text, value, decimals);
  }
  return text;
}

}  // namespace

CDraw::CDraw(CGraph* graph) : graph_(graph), colorOutside_(mfc::GetSysColor(mfc::COLOR_BTNFACE)) {
  // Zero means not yet measured, so the first surface constructed sets the values for all. Without
  // a screen 96 dpi is assumed, about 3.78 pixels per millimetre.
  if (VideoPixelsXmmX == 0) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    VideoPixelsXmmX = (screen ? screen->logicalDotsPerInchX() : 96) * kMmPerInch;
    VideoPixelsXmmY = (screen ? screen->logicalDotsPerInchY() : 96) * kMmPerInch;
  }
}

CDraw::~CDraw() = default;

int CDraw::IsValid(const CPoint& p) const {
  CCoord value;
  // The pixel is turned back into chart values and the subclass's scale decides, not the edges of
  // net_.
  PtoF(p, value);
  return IsInsideScale(value);
}

CPoint CDraw::ClosestPointInGraph(const CPoint& p) const {
  // Margins wider than the drawing rectangle can put right before left, and std::clamp needs
  // ordered limits; std::max then collapses the range to the left or top edge.
  return {std::clamp(p.x, net_.left, std::max(net_.left, net_.right)),
          std::clamp(p.y, net_.top, std::max(net_.top, net_.bottom))};
}

void CDraw::Layout(const mfc::CRect& rect, int logPixelsX, int logPixelsY) {
  pixelsPerPoint_ = logPixelsY * kPointsPerInch;
  pixelsPerMmX_ = logPixelsX * kMmPerInch;
  pixelsPerMmY_ = logPixelsY * kMmPerInch;
  PrintFactX = pixelsPerMmX_ / VideoPixelsXmmX;
  PrintFactY = pixelsPerMmY_ / VideoPixelsXmmY;
  outer_.left = rect.left;
  outer_.top = rect.top;
  // rect excludes its right and bottom edges while outer_ includes them, hence the one pixel less.
  outer_.right = rect.right - 1;
  outer_.bottom = rect.bottom - 1;
  drawRect_ = rect;
  if (isotropic_) {
    CExtent extent;
    GetScaleExtent(extent);
    // SetIsotropic applies the margins itself before it shrinks the net, so both branches leave
    // net_ complete.
    SetIsotropic(extent.dx, extent.dy);
  } else {
    ApplyMargins();
  }
  // ApplyMargins has just cleared this flag; a layout made for printing sets it again, so that
  // geometry is not kept for the next pass.
  marginsChanged_ = printing_;
}

void CDraw::ApplyMargins() {
  const double perMmX = marginsInPixels_ ? 1 : pixelsPerMmX_;
  const double perMmY = marginsInPixels_ ? 1 : pixelsPerMmY_;
  // The cast drops the fraction: 5 mm at 96 dpi is 18.9, so the net starts 18 pixels in.
  net_.left = outer_.left + static_cast<int>(marginLeft_ * perMmX);
  net_.bottom = outer_.bottom - static_cast<int>(marginBottom_ * perMmY);
  net_.right = outer_.right - static_cast<int>(marginRight_ * perMmX);
  net_.top = outer_.top + static_cast<int>(marginTop_ * perMmY);
  net_.width = net_.right - net_.left;
  // Negative in a normal layout, since device y grows downward. This lets ItoP add height times
  // the fraction to the bottom and move up.
  net_.height = net_.top - net_.bottom;
  marginsChanged_ = 0;
}

void CDraw::SetIsotropic(double xRange, double yRange) {
  // Starting from the full margins keeps repeated calls from shrinking the net further each time.
  ApplyMargins();
  const double gx = net_.width / xRange;
  const double gy = net_.height / yRange;
  // An empty range or net rectangle has no scale to equalise.
  if (!std::isfinite(gx) || !std::isfinite(gy) || gx == 0 || gy == 0) return;
  const double m = std::min(std::fabs(gx * pixelsPerMmX_), std::fabs(gy * pixelsPerMmY_));
  // m is a magnitude, so the sign is put back; gy is normally negative because the net height is.
  const double tx = std::copysign(m / pixelsPerMmX_, gx);
  const double ty = std::copysign(m / pixelsPerMmY_, gy);
  // The surplus width is split over both sides: a width of 400 with gx 4 and tx 3 gives 50,
  // leaving 300 pixels in the middle.
  const int dx = static_cast<int>((gx - tx) * net_.width / gx * 0.5);
  // With a negative height dy is negative too, so adding it raises the bottom edge and subtracting
  // it lowers the top one.
  const int dy = static_cast<int>((gy - ty) * net_.height / gy * 0.5);
  net_.left += dx;
  net_.right -= dx;
  net_.bottom += dy;
  net_.top -= dy;
  net_.width = net_.right - net_.left;
  net_.height = net_.top - net_.bottom;
}

void CDraw::ItoP(const CCoord& internal, CPoint& p) const {
  p.x = ToDevice(net_.width * internal.x + net_.left);
  // Fraction 0 is the bottom and 1 the top: with bottom 400 and height -300, 0.5 lands on 250.
  p.y = ToDevice(net_.height * internal.y + net_.bottom);
}

void CDraw::PtoI(const CPoint& p, CCoord& internal) const {
  // The cast makes this a floating division; in integers a point inside the net would nearly
  // always give 0.
  internal.x = static_cast<double>(p.x - net_.left) / net_.width;
  internal.y = static_cast<double>(p.y - net_.bottom) / net_.height;
}

void CDraw::FtoP(const CCoord& value, CPoint& p) const {
  CCoord internal;
  FtoI(value, internal);
  ItoP(internal, p);
}

void CDraw::PtoF(const CPoint& p, CCoord& value) const {
  CCoord internal;
  PtoI(p, internal);
  ItoF(internal, value);
}

EGraphZone CDraw::GetGraphZone(const CCoord& value) const {
  CPoint p;
  // Going through the rounded pixel makes the zone of a value the same as that of the point where
  // it is drawn.
  FtoP(value, p);
  return GetPointZone(p);
}

void CDraw::GetNetRectangle(mfc::CRect& r) const {
  r = {net_.left, net_.top, net_.right, net_.bottom};
}

void CDraw::GetMinimumRectSize(int* cx, int* cy) const {
  // Uses the screen's resolution, not that of the last layout, so the result does not change after
  // printing. The 40 added below is what remains for the net between the margins.
  const double perMmX = marginsInPixels_ ? 1 : VideoPixelsXmmX;
  const double perMmY = marginsInPixels_ ? 1 : VideoPixelsXmmY;
  if (cx) *cx = static_cast<int>((marginLeft_ + marginRight_) * perMmX) + 40;
  if (cy) *cy = static_cast<int>((marginTop_ + marginBottom_) * perMmY) + 40;
}

void CDraw::SetColors(COLORREF inside, COLORREF outside) {
  colorInside_ = inside;
  colorOutside_ = outside;
}

void CDraw::SetLabelDecimals(int x, int y) {
  labelDecimalsX_ = x;
  labelDecimalsY_ = y;
}

void CDraw::SetLabelColors(COLORREF x, COLORREF y) {
  labelColorX_ = x;
  labelColorY_ = y;
}

void CDraw::SetCursorDecimals(int x, int y) {
  cursorDecimalsX_ = x;
  cursorDecimalsY_ = y;
}

void CDraw::SetCursorColors(COLORREF text, COLORREF number) {
  cursorTextColor_ = text;
  cursorNumberColor_ = number;
}

void CDraw::SetMargins(double left, double top, double right, double bottom, int inPixels) {
  if (left >= 0) marginLeft_ = left;
  if (top >= 0) marginTop_ = top;
  if (right >= 0) marginRight_ = right;
  if (bottom >= 0) marginBottom_ = bottom;
  marginsInPixels_ = inPixels;
  marginsChanged_ = 1;
  // In an open pass the net is laid out again at once; otherwise the flag set above marks the
  // change for the next drawing.
  if (inPass_) ApplyMargins();
}

void CDraw::GetMargins(double* left, double* top, double* right, double* bottom,
                       int* inPixels) const {
  if (left) *left = marginLeft_;
  if (top) *top = marginTop_;
  if (right) *right = marginRight_;
  if (bottom) *bottom = marginBottom_;
  if (inPixels) *inPixels = marginsInPixels_;
}

void CDraw::SetLabelFunctionX(LabelFunction function, unsigned long user) {
  labelFunctionX_ = function;
  labelUserX_ = function ? user : 0;
}

void CDraw::SetLabelFunctionY(LabelFunction function, unsigned long user) {
  labelFunctionY_ = function;
  labelUserY_ = function ? user : 0;
}

LabelFunction CDraw::GetLabelFunctionX(unsigned long* user) const {
  if (user) *user = labelUserX_;
  return labelFunctionX_;
}

LabelFunction CDraw::GetLabelFunctionY(unsigned long* user) const {
  if (user) *user = labelUserY_;
  return labelFunctionY_;
}

COLORREF CDraw::ColorOrBlack(COLORREF color) const {
  return printing_ && (MonochromePrint || color == 0xFFFFFF) ? 0 : color;
}

int CDraw::SaveOntoStream(std::ostream& out) const {
  // Bottom is written before right, unlike the argument order of SetMargins. LoadFromStream reads
  // by position, so both must change together.
  out << "DrawStart\r\n"
      << marginLeft_ << "\r\n"
      << marginTop_ << "\r\n"
      << marginBottom_ << "\r\n"
      << marginRight_ << "\r\n"
      << marginsInPixels_ << "\r\n"
      << labelColorX_ << "\r\n"
      << labelColorY_ << "\r\n"
      << cursorTextColor_ << "\r\n"
      << cursorNumberColor_ << "\r\n"
      << "DrawEnd\r\n";
  return 1;
}

int CDraw::LoadFromStream(std::istream& in) {
  // Extraction skips whitespace, so the line ends need no handling, and the two words frame the
  // section.
  std::string start, end;
  in >> start >> marginLeft_ >> marginTop_ >> marginBottom_ >> marginRight_ >> marginsInPixels_ >>
      labelColorX_ >> labelColorY_ >> cursorTextColor_ >> cursorNumberColor_ >> end;
  marginsChanged_ = 1;
  // The fields have gone straight into the members by now; 1 means that all were read and both
  // markers matched.
  return !in.fail() && start == "DrawStart" && end == "DrawEnd" ? 1 : 0;
}

std::string CDraw::CallLabelFunctionX(double value, int decimals, int size) const {
  return CallLabel(labelFunctionX_, labelUserX_, value, decimals, size);
}

std::string CDraw::CallLabelFunctionY(double value, int decimals, int size) const {
  return CallLabel(labelFunctionY_, labelUserY_, value, decimals, size);
}

namespace {

// The label steps on an axis of range; none to space out when they cannot be counted.
std::optional<long long> LabelSteps(double step, double range) {
  // A quarter step of tolerance counts a last step that falls slightly short: range 9.6 with step
  // 2 gives 5 steps, not 4.
  const double steps = std::trunc((step * 0.25 + range) / step);
  // A zero step divides to infinity or NaN and ends here, before the integer cast.
  if (!std::isfinite(steps)) return std::nullopt;
  // The limit keeps the cast defined and leaves room in 64 bits for the callers' products with the
  // label size.
  return static_cast<long long>(std::clamp(steps, -1e9, 1e9));
}

}  // namespace

int CDraw::FindLabelSizeFactorX(double step, double range, int labelWidth) const {
  const std::optional<long long> n = LabelSteps(step, range);
  if (!n || net_.width == 0) return 1;
  // Each label takes two extra pixels as a gap. Ten steps with labels 48 wide on a net of 400 give
  // 500 / 400 + 1 = 2, so every second step is labelled.
  return static_cast<int>((2LL + labelWidth) * *n / net_.width + 1);
}

int CDraw::FindLabelSizeFactorY(double step, double range) const {
  const std::optional<long long> n = LabelSteps(step, range);
  if (!n || net_.height == 0) return 1;
  // The height is negative, so subtracting the quotient adds to 1: 20 steps of height 12 on -200
  // give 1 - (-1) = 2.
  return static_cast<int>(1 - (*n * labelCharHeight_) / net_.height);
}

}  // namespace diagrex

namespace diagrex {
namespace {

std::string Number(double value, int decimals) {
  char text[32];
  FormatNumber(text, sizeof text, value, decimals);
  return text;
}

}  // namespace

std::string CursorReadout::Whole() const {
  // Parts without a placeholder stay empty strings, so the same sum serves none, one or two.
  return words[0] + values[0] + words[1] + values[1] + words[2];
}

CursorReadout ComposeCursorReadout(const std::string& format, const std::string& x,
                                   const std::string& y) {
  CursorReadout readout;
  size_t from = 0;
  bool xFirst = true;
  // Written as i + 1 < size so that an empty format does not wrap around and format[i + 1] stays
  // in range.
  for (size_t i = 0; i + 1 < format.size() && readout.placeholders < 2; ++i) {
    // An '@' without a letter after it stays in the text as it is.
    if (format[i] != '@' || !std::isalpha(static_cast<unsigned char>(format[i + 1]))) continue;
    if (readout.placeholders == 0) xFirst = format[i + 1] == 'X';
    readout.words[readout.placeholders] = format.substr(from, i - from);
    // The first placeholder's letter decides both values. For "@Y at @X" xFirst is false, so the
    // first gets y and the second x; the second letter itself is not looked at, and a lower-case
    // "@x" counts as y.
    readout.values[readout.placeholders] = (readout.placeholders == 0) == xFirst ? x : y;
    ++readout.placeholders;
    from = i + 2;
    // Together with the loop's own step this jumps over the letter.
    ++i;
  }
  // The rest goes after the last placeholder, at index 2 at most; a format without placeholders
  // lands whole in words[0].
  readout.words[readout.placeholders] = format.substr(from);
  return readout;
}

const QImage& MarkerMask() {
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid.
  static const QImage mask = [] {
    QImage image(kMarkerSize, kMarkerSize, QImage::Format_RGB32);
    image.fill(Qt::black);
    const int c = kMarkerSize / 2;
    const QPoint corners[] = {{0, c}, {c, 0}, {2 * c, c}, {c, 2 * c}};
    // The modulo joins the last corner to the first. The outline has to be closed before the fill
    // from the centre, which takes white as its border.
    for (int i = 0; i < 4; ++i) mfc::DrawLine(image, corners[i], corners[(i + 1) % 4], 0xFFFFFF);
    mfc::FloodFillBorder(image, {c, c}, 0xFFFFFF, 0xFFFFFF);
    return image;
  }();
  return mask;
}

double RoundToDecimals(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double scaled = v * scale;
  // With 0 decimals, 2.5 becomes floor(2.999) = 2 and 2.6 becomes 3; the negative branch mirrors
  // this, so -2.5 becomes -2.
  return (v >= 0 ? std::floor(scaled + 0.499) : std::ceil(scaled - 0.499)) / scale;
}

void CDraw::GetCursorTextRect(mfc::CRect& r) const {
  r = {net_.left, outer_.top + frameWidth_, net_.right, net_.top - frameGap_};
}

void CDraw::GetXUnitRect(mfc::CRect& r) const {
  const int top = net_.bottom + labelRowHeight_;
  const int limit = outer_.bottom - frameWidth_;
  // The added ones turn inclusive edges into the exclusive right and bottom of a CRect.
  r = top < limit ? mfc::CRect{net_.left, top, net_.right + 1, limit + 1} : mfc::CRect{};
}

void CDraw::GetYUnitRect(mfc::CRect& r) const {
  const int left = net_.right + frameGap_ + 1;
  const int right = outer_.right - frameWidth_;
  r = left < right ? mfc::CRect{left, net_.top, right, net_.bottom} : mfc::CRect{};
}

void CDraw::AdjustZoomRect(CPoint& p1, CPoint& p2) const {
  // The band may be dragged in any direction and beyond the net, so the corners are sorted and
  // then held to its edges.
  const int left = std::clamp(std::min(p1.x, p2.x), net_.left, net_.right);
  const int right = std::clamp(std::max(p1.x, p2.x), net_.left, net_.right);
  const int top = std::clamp(std::min(p1.y, p2.y), net_.top, net_.bottom);
  const int bottom = std::clamp(std::max(p1.y, p2.y), net_.top, net_.bottom);
  // Device y grows downward, so the larger y is the bottom.
  p1 = {left, bottom};
  p2 = {right, top};
  // On a net 400 wide, a band of more than 340 pixels snaps to both sides; width and height are
  // judged separately.
  if (right - left > 0.85 * net_.width) {
    p1.x = net_.left;
    p2.x = net_.right;
  }
  // Negated because the net height is negative while bottom - top is not.
  if (bottom - top > 0.85 * -net_.height) {
    p1.y = net_.bottom;
    p2.y = net_.top;
  }
}

void CDraw::GetZoomZone(CZone& zone, const CPoint& p1, const CPoint& p2) const {
  CCoord a, b;
  PtoF(p1, a);
  PtoF(p2, b);
  // The sorted values are cut to the scale's limits, so the zone does not reach beyond the present
  // scale.
  zone.xFrom = std::max(std::min(a.x, b.x), GetMinX());
  zone.xTo = std::min(std::max(a.x, b.x), GetMaxX());
  zone.yFrom = std::max(std::min(a.y, b.y), GetMinY());
  zone.yTo = std::min(std::max(a.y, b.y), GetMaxY());
}

void CDraw::GetPanExtent(CExtent& extent, const CPoint& p1, const CPoint& p2) const {
  CCoord a, b;
  PtoF(p1, a);
  PtoF(p2, b);
  // Start minus end: a drag from x 2 to x 5 gives -3, the shift of the scale that keeps the
  // grabbed value under the pointer. GetMeasureDim takes the opposite sign.
  extent = {a.x - b.x, a.y - b.y};
}

void CDraw::GetMeasureDim(CExtent& extent, const CPoint& p1, const CPoint& p2) const {
  CCoord a, b;
  PtoF(p1, a);
  PtoF(p2, b);
  extent = {b.x - a.x, b.y - a.y};
}

void CDraw::GetIntervalRange(CInterval& interval, const CPoint& p1, const CPoint& p2) const {
  CCoord a, b;
  PtoF(p1, a);
  PtoF(p2, b);
  // Rounded to the decimals IntervalReadout prints, so the interval returned matches the one
  // displayed.
  interval.from = RoundToDecimals(std::min(a.x, b.x), cursorDecimalsX_);
  interval.to = RoundToDecimals(std::max(a.x, b.x), cursorDecimalsX_);
}

std::string CDraw::ZoomReadout(const CZone& zone) const {
  // These are positions on the axes, so they go through the label callbacks and read like the axis
  // labels, each cut to 23 characters when a callback writes it.
  return CallLabelFunctionX(zone.xFrom, labelDecimalsX_, 24) + " -> " +
         CallLabelFunctionX(zone.xTo, labelDecimalsX_, 24) + " ; " +
         CallLabelFunctionY(zone.yFrom, labelDecimalsY_, 24) + " -> " +
         CallLabelFunctionY(zone.yTo, labelDecimalsY_, 24);
}

std::string CDraw::PanReadout(const CExtent& extent) const {
  // Extents are differences, not positions, so they are written as plain numbers without the label
  // callbacks.
  return "h " + Number(extent.dx, labelDecimalsX_) + "  v " + Number(extent.dy, labelDecimalsY_);
}

std::string CDraw::MeasureReadout(const CExtent& extent) const {
  return "x : " + Number(extent.dx, cursorDecimalsX_) +
         " ; y : " + Number(extent.dy, cursorDecimalsY_);
}

std::string CDraw::IntervalReadout(const CInterval& interval) const {
  return Number(interval.from, cursorDecimalsX_) + " <---> " +
         Number(interval.to, cursorDecimalsX_);
}

}  // namespace diagrex
