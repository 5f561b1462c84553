// The text blocks of a line and of its points.
#include <istream>
#include <locale>
#include <ostream>
#include <vector>

#include "chart/line.h"
#include "chart/module.h"
#include "chart/points_line.h"

namespace diagrex {
namespace {

constexpr const char* kEol = "\r\n";

}  // namespace

// Each item stands on its own line, in the order LoadFromStream reads them; a new item must be
// added to both. The points follow in a block of their own after "LineEnd".
int CLine::SaveOntoStream(std::ostream& out) const {
  const ClassicLocale classic(out);
  out << "LineStart" << kEol << 1 << kEol;
  WriteTextItem(out, name_.c_str());
  out << kEol;
  WriteTextItem(out, units_.c_str());
  out << kEol << intervals_ << kEol << initialX_ << kEol << finalX_ << kEol << factor_ << kEol
      << offset_ << kEol << style_ << kEol << penColour_ << kEol << penWidth_ << kEol << penStyle_
      << kEol << brushColour_ << kEol << brushHatch_ << kEol << brushOn_ << kEol;
  WriteTextItem(out, cursorFormat_.c_str());
  out << kEol << decimals_ << kEol << "LineEnd" << kEol;
  if (out.fail()) return 0;
  return SavePointsOntoStream(out);
}

// The old contents go first, so a failed load leaves a reset line, not the former one. The header
// is read whole and checked before it is applied; the version is read but not compared.
int CLine::LoadFromStream(std::istream& in) {
  const ClassicLocale classic(in);
  Reset();
  int version = 0, intervals = 0, penWidth = 0, penStyle = 0, brushHatch = -1, brushOn = 0;
  int decimals = -1;
  double x0 = 0, x1 = 0, factor = 1, offset = 0;
  unsigned long style = 0, penColour = 0, brushColour = 0;
  const std::string start = ReadText(in);
  in >> version;
  const std::string name = ReadText(in);
  const std::string units = ReadText(in);
  in >> intervals >> x0 >> x1 >> factor >> offset >> style >> penColour >> penWidth >> penStyle >>
      brushColour >> brushHatch >> brushOn;
  const std::string format = ReadText(in);
  in >> decimals;
  const std::string end = ReadText(in);
  if (in.fail() || start != "LineStart" || end != "LineEnd" || intervals < 0 ||
      intervals > kMaxIntervals)
    return 0;
  // Pen and style are 0 for now and follow below, once the points they apply to exist.
  SetLine(intervals, x0, x1, 0, 0);
  // No room for the points. The stored count: a straight line reports one interval for any.
  if (intervals_ != intervals) return 0;
  // Must come before the points are loaded, because SetValue looks at the style.
  SetStyle(style);
  SetName(name);
  SetUnits(units);
  SetCursorFormatText(format);
  SetPen(static_cast<COLORREF>(penColour), penStyle, penWidth);
  SetDecimals(decimals);
  SetScaling(factor, offset);
  if (brushOn != 0) SetBrush(static_cast<COLORREF>(brushColour), brushHatch);
  if (LoadPointsFromStream(in) == 0 || in.fail()) {
    Reset();
    return 0;
  }
  return 1;
}

// A line without points writes -1 for both indices and no values.
int CPointsLine::SavePointsOntoStream(std::ostream& out) const {
  out << "PointsStart" << kEol << 1 << kEol << firstInserted_ << kEol << lastInserted_ << kEol;
  if (firstInserted_ >= 0)
    for (int i = firstInserted_; i <= lastInserted_; ++i) out << GetValue(i) << kEol;
  out << "PointsEnd" << kEol;
  return out.fail() ? 0 : 1;
}

// Values are collected first and stored only after "PointsEnd" is found, so a broken block stores
// none of them. Indices 2 and 5 announce 5 - 2 + 1 = 4 values.
int CPointsLine::LoadPointsFromStream(std::istream& in) {
  int version = 0, first = -1, last = -1;
  const std::string start = ReadText(in);
  in >> version >> first >> last;
  if (in.fail() || start != "PointsStart") return 0;
  // Indices beyond the line would be written past its values.
  if (first < -1 || last > intervals_ || (first >= 0 && first > last)) return 0;
  std::vector<double> values;
  if (first >= 0 && last >= 0) {
    values.resize(static_cast<size_t>(last - first) + 1);
    for (double& v : values) in >> v;
  }
  const std::string end = ReadText(in);
  if (in.fail() || end != "PointsEnd") return 0;
  // Going upwards one point at a time leaves no distance between writes, so SetValue does not fill
  // anything in.
  for (size_t k = 0; k < values.size(); ++k) SetValue(first + static_cast<int>(k), values[k]);
  return 1;
}

}  // namespace diagrex
