// Benchmark kinematics: one active kinematic group's cycle against the bare formula.
//
// Measured: the cycle of one group of five axes (X, Y, Z linear, A, B rotary) as the levels
// run it: the reported masks cleared (level 3), five actual reports (level 5; the fifth runs
// mode 3 for the actual tool tip) and five set-point reports from a block of the five axes
// (level 11's distribution; the fifth runs mode 5 and the five commits). The positions move
// every cycle, so every transform turns by new angles.
//
// Reference, in the same run: the bare formula, two 3 x 3 rotations built from sin and cos
// and applied to the same doubles (one for the tool tip, one for the axes).
//
// Printed before it: a virtual pair's joints from the core's inverse kinematics against a
// bare two-link inverse over a grid of points, and the allocations per cycle (target 0). The
// last line: kinematics: <ns per group cycle> vs <ns per bare cycle> = ratio <r> (target at
// most 2). Each figure is the best of several rounds, which keeps the machine's other load
// out of it as far as one run can.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>

#include "driver/core/axes/rt_kinematic_group_axes.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_kinematic_groups.h"
#include "driver/core/frame/rt_kinematics.h"
#include "driver/core/motion/rt_group_motion.h"
#include "platform/bench/allocation_counter.h"

namespace {

constexpr double R = 1e6;
constexpr int kCycles = 200000;
constexpr int kRounds = 7;
using Clock = std::chrono::steady_clock;

// A core of one group, its five axes with position records and one block of the five.
struct GroupRig {
  RtConfigRecord config{};
  RtCoreDescriptor core{};
  RtKinematicGroup groups[kRtGroupCount]{};
  RtAxis axes[kRtGroupAxes]{};
  RtAxisPosition positions[kRtGroupAxes]{};
  RtMotionBlock block{};
  RtBlockAxisChunk chunks[2]{};

  GroupRig() {
    config.resolution.countsPerUnit = R;
    config.resolution.radiansPerCount = std::numbers::pi / (180.0 * R);
    core.config = &config;
    core.kinematicGroups = groups;
    RtKinematicGroup& g = groups[0];
    g.flags = kRtGroupDefined | kRtGroupActive | kRtGroupCommandedTaken | kRtGroupTipComputed;
    g.parameters[7] = 100 * R;  // tool vector (0, 0, 100)
    g.parameters[0] = 5 * R;
    RtUpdateGroupFrame(g, config.resolution);
    chunks[0].next = &chunks[1];
    chunks[1].previous = &chunks[0];
    chunks[0].used = 3;
    chunks[1].used = 2;
    block.firstChunk = &chunks[0];
    block.lastChunk = &chunks[1];
    block.chunkCount = 2;
    block.entryCount = kRtGroupAxes;
    block.cycleStep = 1000;
    block.pathAcceleration = 20;
    block.pathDeceleration = 20;
    for (int k = 0; k < kRtGroupAxes; ++k) {
      RtAxis& a = axes[k];
      a.header = RtObjectHeader{4, static_cast<uint16_t>(k + 1)};
      a.position = &positions[k];
      a.kinematicGroup = &g;
      a.kinematicIndex = static_cast<uint8_t>(k);  // as the activation sets it
      a.limits[0] = 100000;
      a.limits[1] = 100;
      a.limits[2] = 100;
      g.axes[k] = &a;
      chunks[k / 3].entries[k % 3].axis = &a;
      actualBase[k] = static_cast<int64_t>(10.0 * k * R);
      setPointBase[k] = static_cast<int64_t>((k < 3 ? 10.0 * k : 20.0 + 10.0 * k) * R);
    }
  }
  // The entries in block order, as the level's walk hands them over.
  RtBlockAxisEntry* entries[kRtGroupAxes] = {&chunks[0].entries[0], &chunks[0].entries[1],
                                             &chunks[0].entries[2], &chunks[1].entries[0],
                                             &chunks[1].entries[1]};

  // Where the positions start: actual 10 k, set-points 10 k (x, y, z) and 20 + 10 k (a, b).
  int64_t actualBase[kRtGroupAxes], setPointBase[kRtGroupAxes];

  // One cycle at step n; a value out of it keeps the work from being optimised away. The
  // positions move by n x 1e-4 units, one conversion for all ten.
  double Cycle(int n) {
    const auto moved = static_cast<int64_t>(n * 1e-4 * R);
    for (int k = 0; k < kRtGroupAxes; ++k) RtClearGroupReports(axes[k]);
    for (int k = 0; k < kRtGroupAxes; ++k) {
      axes[k].actualPosition = actualBase[k] + moved;
      RtGroupActualReport(core, axes[k]);
    }
    for (int k = 0; k < kRtGroupAxes; ++k) {
      RtGroupSetPointReport(core, block, *entries[k], setPointBase[k] + moved);
    }
    return groups[0].values[kRtGroupActualTip][0] + static_cast<double>(axes[1].commandedPosition);
  }
};

struct Rotation {
  double m[3][3];
};
Rotation Bare(double a, double b) {
  const double k = std::numbers::pi / (180.0 * R);
  const double sa = std::sin(a * k), ca = std::cos(a * k), sb = std::sin(b * k),
               cb = std::cos(b * k);
  return Rotation{{{cb, sb, 0.0}, {-sb * ca, cb * ca, sa}, {sb * sa, -cb * sa, ca}}};
}
void Apply(const Rotation& r, const double (&p)[3], double (&out)[3]) {
  for (int i = 0; i < 3; ++i) out[i] = r.m[i][0] * p[0] + r.m[i][1] * p[1] + r.m[i][2] * p[2];
}

// The bare cycle: the same doubles through two rotations.
double BareCycle(int n) {
  const double t = n * 1e-4;
  const double actual[3] = {t * R, (10 + t) * R, (20 + t) * R};
  const double tip[3] = {t * R, (10 + t) * R, (20 + t) * R};
  double out1[3], out2[3];
  Apply(Bare((30 + t) * R, (40 + t) * R), actual, out1);
  Apply(Bare((50 + t) * R, (60 + t) * R), tip, out2);
  // Every output is used, or the compiler would drop the rotations' unused rows.
  return out1[0] + out1[1] + out1[2] + out2[0] + out2[1] + out2[2];
}

template <typename F>
double Nanoseconds(F&& cycle, double& sink) {
  const auto start = Clock::now();
  for (int n = 0; n < kCycles; ++n) sink += cycle(n);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCycles;
}

// The two-link inverse written out, elbow as the core's default.
void BareInverse(double l1, double l2, double x, double y, double& j1, double& j2) {
  const double d = std::hypot(x, y);
  const double c = (d * d + l1 * l1 - l2 * l2) / (2 * d);
  const double h = std::sqrt(std::max(l1 * l1 - c * c, 0.0));
  const double ex = (c * x - h * y) / d, ey = (c * y + h * x) / d;
  j1 = std::atan2(ey, ex);
  j2 = std::remainder(std::atan2(y - ey, x - ex) - j1, 2 * std::numbers::pi);
}

void ComparePairJoints() {
  const RtPairArms arms{100 * R, 100 * R, RtArmKind::kTwoRotary, R};
  const double toCounts = 180.0 * R / std::numbers::pi;
  double worst = 0;
  int points = 0;
  for (int ix = -19; ix <= 19; ++ix) {
    for (int iy = -19; iy <= 19; ++iy) {
      const double x = ix * 10.0 * R, y = iy * 10.0 * R;
      const double d = std::hypot(x, y);
      if (d < 1 * R || d > 199 * R) continue;
      RtPairInverseRequest rq{{x, y}, 0, true, 0.0};
      const RtPairInverseResult core = RtPairInverse(arms, rq);
      double j1 = 0, j2 = 0;
      BareInverse(arms.l1, arms.l2, x, y, j1, j2);
      worst =
          std::max({worst, std::fabs(core.j1 - j1 * toCounts), std::fabs(core.j2 - j2 * toCounts)});
      ++points;
    }
  }
  std::printf("kinematics: pair joints at %d points against the bare inverse: worst %.3g counts\n",
              points, worst);
}

}  // namespace

int main() {
  ComparePairJoints();
  GroupRig rig;
  double sink = 0;
  rig.Cycle(0);
  // The rounds alternate, so both see the same load of the machine.
  double group = 1e300, bare = 1e300;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t before = bench_support::AllocationCount();
    group = std::min(group, Nanoseconds([&](int n) { return rig.Cycle(n); }, sink));
    allocations += bench_support::AllocationCount() - before;
    bare = std::min(bare, Nanoseconds(BareCycle, sink));
  }
  std::printf("kinematics: %.3f allocations per group cycle\n",
              static_cast<double>(allocations) / (static_cast<double>(kCycles) * kRounds));
  std::printf(
      "kinematics: group cycle %.1f ns, bare rotations %.1f ns (target: ratio at most 2)%s\n",
      group, bare, sink == 1.2345 ? " " : "");
  std::printf("kinematics: %.1f vs %.1f = ratio %.2f\n", group, bare, group / bare);
  return 0;
}
