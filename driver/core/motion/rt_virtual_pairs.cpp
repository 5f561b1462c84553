/*
 * Answers a query for the joint positions of a two-axis arm. It looks up the two axes named in the
 * command record, checks that they form one abscissa and ordinate pair on the same first joint,
 * then reads that pair's joints in counts. The pair's coordinate is computed first, and the
 * remaining points are worked out from it, back to the base and forward to the tool tip. Points go
 * into the same record, and are written only when the status is 0.
 */
#include "driver/core/motion/rt_virtual_pairs.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_bit_words.h"

namespace {

constexpr int16_t kOk = 0;
constexpr int16_t kNotAPair = 2;
// -23 record.
constexpr uint32_t kAbscissaName = 12, kOrdinateName = 20, kFlags = 28, kTool = 30, kPoints = 38;
constexpr uint16_t kUseSetPoints = 0x1;        // the joints' set-point copies
constexpr uint16_t kUsePositionOffsets = 0x2;  // the composites' position offsets

bool IsVirtual(const RtAxis& a) { return Has(a.compositeFlags, kRtCompositeVirtual); }
bool IsCoordinate(const RtAxis& a) {
  return Has(a.compositeFlags, kRtCompositeAbscissa | kRtCompositeOrdinate);
}

// The offset in effect: the level-5 phasing value while an offset change phases in.
double EffectiveOffset(const RtAxis& a) {
  return Has(a.offsetFlags, uint16_t{1u << 2}) ? a.effectiveOffset : a.offset;
}

struct Point {
  double x, y;
};
Point Dir(double a) { return {std::cos(a), std::sin(a)}; }
Point operator+(Point p, Point q) { return {p.x + q.x, p.y + q.y}; }
Point operator-(Point p, Point q) { return {p.x - q.x, p.y - q.y}; }
Point operator*(double s, Point p) { return {s * p.x, s * p.y}; }

RtAxis* NamedAxis(RtCoreDescriptor& core, const RtCommand& command, uint32_t offset) {
  char name[8];
  std::memcpy(name, command.record + offset, sizeof name);
  // A name needs its terminator within the 8 bytes, so at most 7 characters; otherwise the lookup
  // could read past the buffer.
  if (std::memchr(name, 0, sizeof name) == nullptr) return nullptr;
  return RtFindAxisByName(core, name);
}

}  // namespace

void RtCommandVirtualAxesPositions(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  const RtAxis* first = NamedAxis(core, command, kAbscissaName);
  const RtAxis* second = NamedAxis(core, command, kOrdinateName);
  const uint16_t flags = command.Read<uint16_t>(kFlags);
  const double tool = command.Read<double>(kTool);
  if (first == nullptr || second == nullptr || !IsVirtual(*first) || !IsVirtual(*second) ||
      !IsCoordinate(*first) || !IsCoordinate(*second) || first->physical[0] == nullptr ||
      first->physical[0] != second->physical[0] || !std::isfinite(tool)) {
    command.SetStatus(kNotAPair);
    return;
  }
  // One abscissa and one ordinate.
  const bool firstIsAbscissa = Has(first->compositeFlags, kRtCompositeAbscissa);
  const RtAxis& abscissa = firstIsAbscissa ? *first : *second;
  const RtAxis& ordinate = firstIsAbscissa ? *second : *first;
  // Refuses two abscissas, two ordinates, and one axis named twice.
  if (!Has(abscissa.compositeFlags, kRtCompositeAbscissa) ||
      !Has(ordinate.compositeFlags, kRtCompositeOrdinate) || &abscissa == &ordinate) {
    command.SetStatus(kNotAPair);
    return;
  }
  const RtAxis& v = *first;
  const double R = core.config->resolution.countsPerUnit;
  const double k = core.config->resolution.radiansPerCount;
  int64_t raw[4] = {};
  double j[4] = {};
  for (int i = 0; i < 4; ++i) {
    const RtAxis* p = v.physical[i];
    if (p == nullptr) continue;
    raw[i] = Has(flags, kUseSetPoints) ? p->setPointCopy : p->actualPosition;
    // A missing joint keeps 0 in both arrays. raw still contains the offset, j does not.
    j[i] = static_cast<double>(raw[i]) - EffectiveOffset(*p);
  }
  const RtPairPosition pair = RtVirtualAxisPosition(core, v, raw);
  const bool positionOffsets = Has(flags, kUsePositionOffsets);
  // The flag matters only while an offset change phases in; otherwise both choices give the same
  // offset.
  const Point p4{pair.x - (positionOffsets ? abscissa.offset : EffectiveOffset(abscissa)),
                 pair.y - (positionOffsets ? ordinate.offset : EffectiveOffset(ordinate))};
  // Points a branch does not set coincide with point 4, as point 5 does without a third joint.
  Point p[5] = {p4, p4, p4, p4, p4};  // points 1 to 5
  const bool third = v.physical[2] != nullptr;
  const double t = tool * R;
  const double j1 = j[0] * k, j2 = j[1] * k, j3 = j[2] * k;
  const double ratio = v.kinematicSign;
  const double l1 = v.arms[0], l2 = v.arms[1], l3 = v.arms[2];
  if (Has(v.kindWord, kRtPairRotaryLinear | kRtPairOnCarriage)) {
    if (third) p[4] = p[3] + t * Dir(j3 + j1);
    // j[1] is a length in counts here, not an angle: l2 = 300 and j[1] = 50 give 350.
    const double l = Has(v.kindWord, kRtPairOnCarriage) ? l2 : l2 + j[1];
    p[1] = p[2] - l * Dir(j1);
    p[0] = p[1] + l1 * Point{std::sin(j1), -std::cos(j1)};
  } else if (Has(v.kindWord, kRtPairCrank)) {
    if (third) p[4] = p[3] + t * Dir(j1 * ratio + j3);
    p[2] = p[3] - l3 * Dir(j1);
    const double d = (l1 - l2) / 2.0;
    // The sine's sign is flipped, so point 4 lies at (l1 cos j1, l2 sin j1) from point 1. With l1
    // = 500, l2 = 300, l3 = 100: d = 100, e = 300, giving 500 along x at 0 degrees and 300 along y
    // at 90.
    p[1] = Point{p[2].x - d * std::cos(j1), p[2].y + d * std::sin(j1)};
    const double e = (l1 + l2 - 2.0 * l3) / 2.0;
    p[0] = p[1] - e * Dir(j1);
  } else {
    if (third) p[4] = p[3] + t * Dir(j1 * (1.0 + ratio) + j2 + j3);
    // With a ratio of -1 the second link's direction depends on j2 alone; with 0 it is j1 + j2.
    p[1] = p[2] - l2 * Dir(j1 * (1.0 + ratio) + j2);
    p[0] = p[1] - l1 * Dir(j1);
  }
  for (int i = 0; i < 5; ++i) {
    const double x = p[i].x / R, y = p[i].y / R;
    // Coordinates follow the order in which the axes were named, so naming the ordinate first
    // yields y before x.
    command.Write(kPoints + 16 * i, firstIsAbscissa ? x : y);
    command.Write(kPoints + 16 * i + 8, firstIsAbscissa ? y : x);
  }
  command.SetStatus(kOk);
}
