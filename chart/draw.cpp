#include "chart/draw.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <climits>
#include <cmath>
#include <istream>
#include <ostream>

#include "chart/module.h"
#include "platform/mfc/sys_colors.h"

namespace diagrex {

int CDraw::MonochromePrint = 0;
double CDraw::VideoPixelsXmmX = 0;
double CDraw::VideoPixelsXmmY = 0;
double CDraw::PrintFactX = 1;
double CDraw::PrintFactY = 1;
int CDraw::halfCursorWidth = 32 / 3;
int CDraw::halfCursorHeight = 32 / 3;

namespace {

constexpr double kMmPerInch = 0.03937008;
constexpr double kPointsPerInch = 0.013888889;
constexpr double kDeviceLimit = 8192;

// Device coordinates stay where the raster engine draws them exactly.
int ToDevice(double v) {
  if (std::isnan(v)) return static_cast<int>(kDeviceLimit);
  v = std::clamp(v, -kDeviceLimit, kDeviceLimit);
  return static_cast<int>(v >= 0 ? v + 0.5 : v - 0.5);
}

std::string CallLabel(LabelFunction function, unsigned long user, double value, int decimals) {
  char text[32] = {};
  if (function != nullptr) {
    function(text, sizeof text, value, decimals, user);
    text[sizeof text - 1] = '\0';
  } else {
    FormatNumber(text, sizeof text, value, decimals);
  }
  return text;
}

}  // namespace

CDraw::CDraw(CGraph* graph) : graph_(graph), colorOutside_(mfc::GetSysColor(mfc::COLOR_BTNFACE)) {
  if (VideoPixelsXmmX == 0) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    VideoPixelsXmmX = (screen ? screen->logicalDotsPerInchX() : 96) * kMmPerInch;
    VideoPixelsXmmY = (screen ? screen->logicalDotsPerInchY() : 96) * kMmPerInch;
  }
}

CDraw::~CDraw() = default;

int CDraw::IsValid(const CPoint& p) const {
  CCoord value;
  PtoF(p, value);
  return IsInsideScale(value);
}

CPoint CDraw::ClosestPointInGraph(const CPoint& p) const {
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
  outer_.right = rect.right - 1;
  outer_.bottom = rect.bottom - 1;
  drawRect_ = rect;
  if (isotropic_) {
    CExtent extent;
    GetScaleExtent(extent);
    SetIsotropic(extent.dx, extent.dy);
  } else {
    ApplyMargins();
  }
  marginsChanged_ = printing_;
}

void CDraw::ApplyMargins() {
  const double perMmX = marginsInPixels_ ? 1 : pixelsPerMmX_;
  const double perMmY = marginsInPixels_ ? 1 : pixelsPerMmY_;
  net_.left = outer_.left + static_cast<int>(marginLeft_ * perMmX);
  net_.bottom = outer_.bottom - static_cast<int>(marginBottom_ * perMmY);
  net_.right = outer_.right - static_cast<int>(marginRight_ * perMmX);
  net_.top = outer_.top + static_cast<int>(marginTop_ * perMmY);
  net_.width = net_.right - net_.left;
  net_.height = net_.top - net_.bottom;
  marginsChanged_ = 0;
}

void CDraw::SetIsotropic(double xRange, double yRange) {
  ApplyMargins();
  const double gx = net_.width / xRange;
  const double gy = net_.height / yRange;
  // An empty range or net rectangle has no scale to equalise.
  if (!std::isfinite(gx) || !std::isfinite(gy) || gx == 0 || gy == 0) return;
  const double m = std::min(std::fabs(gx * pixelsPerMmX_), std::fabs(gy * pixelsPerMmY_));
  const double tx = std::copysign(m / pixelsPerMmX_, gx);
  const double ty = std::copysign(m / pixelsPerMmY_, gy);
  const int dx = static_cast<int>((gx - tx) * net_.width / gx * 0.5);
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
  p.y = ToDevice(net_.height * internal.y + net_.bottom);
}

void CDraw::PtoI(const CPoint& p, CCoord& internal) const {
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
  FtoP(value, p);
  return GetPointZone(p);
}

void CDraw::GetNetRectangle(mfc::CRect& r) const {
  r = {net_.left, net_.top, net_.right, net_.bottom};
}

void CDraw::GetMinimumRectSize(int* cx, int* cy) const {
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
  std::string start, end;
  in >> start >> marginLeft_ >> marginTop_ >> marginBottom_ >> marginRight_ >> marginsInPixels_ >>
      labelColorX_ >> labelColorY_ >> cursorTextColor_ >> cursorNumberColor_ >> end;
  marginsChanged_ = 1;
  return !in.fail() && start == "DrawStart" && end == "DrawEnd" ? 1 : 0;
}

std::string CDraw::CallLabelFunctionX(double value, int decimals) const {
  return CallLabel(labelFunctionX_, labelUserX_, value, decimals);
}

std::string CDraw::CallLabelFunctionY(double value, int decimals) const {
  return CallLabel(labelFunctionY_, labelUserY_, value, decimals);
}

int CDraw::FindLabelSizeFactorY(double step, double range) const {
  const double steps = std::trunc((step * 0.25 + range) / step);
  // No steps to space out, or no net height to space them in.
  if (!std::isfinite(steps) || net_.height == 0) return 1;
  const long long n = static_cast<long long>(std::clamp(steps, -1e9, 1e9));
  return static_cast<int>(1 - (n * labelCharHeight_) / net_.height);
}

}  // namespace diagrex
