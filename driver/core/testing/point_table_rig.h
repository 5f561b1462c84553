#pragma once
// The point-table benchmark's rig: a cyclic table of 8 axes (a lead and 7 followers with
// follow bit 2) and 1000 points a millimetre apart, run by level 8's pass on a core of its
// own, the steps taken after each pass as the servo level takes them; and the bare loop
// that does the same segment search, interpolation and limit arithmetic on plain arrays.
// Everything is allocated at set-up: a cycle allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/levels/rt_point_tables.h"

namespace core_testing {

inline constexpr int kRigAxes = 8;
inline constexpr int kRigPoints = 1000;
inline constexpr double kRigUnit = 1000;      // counts a millimetre
inline constexpr int32_t kRigLeadStep = 700;  // counts a cycle
inline constexpr int32_t kRigLimits[3] = {5000, 400, 400};

// Coordinate k of point i (counts); the last point repeats the first's followers, so that
// the cyclic table closes.
inline double RigPoint(int i, int k) {
  if (k == 0) return i * kRigUnit;
  const int j = i == kRigPoints - 1 ? 0 : i;
  return std::round(3 * kRigUnit * std::sin(j * 0.05 * k));
}

struct PointTableRig {
  RtConfigRecord config{};
  RtCoreDescriptor core{};
  RtAxis axes[kRigAxes]{};
  RtAxisPosition positions[kRigAxes]{};
  std::vector<double> buffer;
  RtPointTable* table = nullptr;

  PointTableRig() {
    config.resolution.countsPerUnit = kRigUnit;
    core.config = &config;
    const size_t rows = size_t{3 + kRigPoints} * kRigAxes;
    buffer.assign(sizeof(RtPointTable) / sizeof(double) + 1 + rows, 0.0);
    table = new (buffer.data()) RtPointTable{};
    RtPointTable& t = *table;
    double* row = buffer.data() + sizeof(RtPointTable) / sizeof(double) + 1;
    t.runFlags = kRtRunCyclic | kRtRunClosed | kRtRunRunning;
    t.identifier = 1;
    t.axisCount = kRigAxes;
    t.residuals = row;
    t.origins = row + kRigAxes;
    t.approachRow = row + 2 * kRigAxes;
    t.firstPoint = row + 3 * kRigAxes;
    t.currentPoint = t.firstPoint;
    t.pointCount = kRigPoints;
    t.pointsStored = kRigPoints;
    t.pointStride = kRigAxes * sizeof(double);
    t.halfWindow = kRigPoints / 2;
    t.lastWritten = t.firstPoint + size_t{kRigPoints - 1} * kRigAxes;
    t.storageEnd = t.lastWritten + kRigAxes;
    t.pathLimit = t.tableSpeedLimit = 1e30f;
    for (int k = 0; k < kRigAxes; ++k) {
      RtAxis& a = axes[k];
      a.header = RtObjectHeader{4, static_cast<uint16_t>(k + 1)};
      a.position = &positions[k];
      a.stateFlags = kRtStateServoOn;
      a.tableStartThreshold = 1e30;
      for (int i = 0; i < 3; ++i) a.limits[i] = kRigLimits[i];
      t.axes[k] = RtTableAxis{&a, k == 0 ? 0u : uint32_t{kRtFollowLimitsPath}};
      for (int i = 0; i < kRigPoints; ++i)
        t.firstPoint[static_cast<size_t>(i) * kRigAxes + k] = RigPoint(i, k);
    }
  }
  PointTableRig(const PointTableRig&) = delete;
  PointTableRig& operator=(const PointTableRig&) = delete;

  // One cycle: the level-8 pass, then every axis takes its step; the lead moves on.
  void Cycle() {
    RtPointTablePass(core, *table);
    for (int k = 0; k < kRigAxes; ++k) {
      RtAxisPosition& p = positions[k];
      if (k == 0) p.step = kRigLeadStep;
      p.setPoint += p.step;
      p.lastStep = p.step;
      p.step = 0;
    }
  }
  int64_t SetPoint(int k) const { return positions[k].setPoint; }
};

// The same work on arrays: the lead's segment in a cyclic table, the followers' targets, the
// path ratio of follow bit 2 and its smoothed path limit, the speed, acceleration and 32-bit
// limits, the residuals.
struct BareTableLoop {
  std::vector<double> points;  // kRigPoints x kRigAxes
  double origins[kRigAxes] = {};
  double residuals[kRigAxes] = {};
  int64_t setPoints[kRigAxes] = {};
  int32_t lastSteps[kRigAxes] = {};
  uint32_t segment = 0;
  double ratio = 0;
  double pathLimit = 1e30;  // the ratio smoothed by the lead's acceleration and deceleration

  BareTableLoop() : points(size_t{kRigPoints} * kRigAxes) {
    for (int i = 0; i < kRigPoints; ++i) {
      for (int k = 0; k < kRigAxes; ++k)
        points[static_cast<size_t>(i) * kRigAxes + k] = RigPoint(i, k);
    }
  }
  double At(uint32_t i, int k) const { return points[static_cast<size_t>(i) * kRigAxes + k]; }

  void Cycle() {
    double lead = static_cast<double>(setPoints[0]) - origins[0];
    for (int guard = 0; guard < 2 * kRigPoints + 4; ++guard) {
      if (lead > At(segment + 1, 0)) {
        if (segment + 2 < kRigPoints) {
          ++segment;
          continue;
        }
        for (int k = 0; k < kRigAxes; ++k) origins[k] += At(kRigPoints - 1, k) - At(0, k);
        lead -= At(kRigPoints - 1, 0) - At(0, 0);
        segment = 0;
        continue;
      }
      break;
    }
    const double p0 = At(segment, 0), q0 = At(segment + 1, 0);
    const double f = q0 != p0 ? (lead - p0) / (q0 - p0) : 0.0;
    ratio = 0;
    for (int k = 1; k < kRigAxes; ++k) {
      const double pk = At(segment, k), qk = At(segment + 1, k);
      const double d = pk + (qk - pk) * f + origins[k] - static_cast<double>(setPoints[k]);
      if (d != 0) {
        const double r =
            kRigLimits[0] * std::fabs(static_cast<double>(lastSteps[0])) / std::fabs(d);
        if (r > 0 && (ratio == 0 || r < ratio)) ratio = r;
      }
      double v = std::clamp(d, -double{kRigLimits[0]}, double{kRigLimits[0]});
      const double last = lastSteps[k];
      const bool raises = std::fabs(v) > std::fabs(last) && (v >= 0) == (last >= 0);
      const double limit = raises ? kRigLimits[1] : kRigLimits[2];
      v = last + std::clamp(v - last, -limit, limit);
      v = std::clamp(v, -2147483647.0, 2147483647.0);
      residuals[k] = d - v;
      const int32_t step = RtRoundToInteger<int32_t>(v);
      setPoints[k] += step;
      lastSteps[k] = step;
    }
    if (ratio > 0) {
      const double current =
          pathLimit < 1e29 ? pathLimit : std::fabs(static_cast<double>(lastSteps[0]));
      const double next =
          std::clamp(ratio, current - 0.25 * kRigLimits[2], current + 0.25 * kRigLimits[1]);
      pathLimit = std::round(std::max(next, 0.0));
    } else {
      pathLimit = 1e30;
    }
    setPoints[0] += kRigLeadStep;
    lastSteps[0] = kRigLeadStep;
  }
};

}  // namespace core_testing
