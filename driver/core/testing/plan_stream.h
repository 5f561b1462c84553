#pragma once
// The block stream of the planning benchmark and its CI agreement test: short straight
// moves of X, Y and Z (0.05 to 0.5 units, turns of 0 to 90 degrees between them, a few
// feeds), from a fixed seed, kept inside a box well within the axes' travel. Also what both
// need around it: the handle with options, the frame of a stream block, and the end of the
// handle's oldest block the way the motion level ends one. Header-only, no gtest.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_completion.h"
#include "driver/core/motion/rt_motion_command.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/motion_frame_builder.h"
#include "driver/core/testing/reference_planner.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace plan_stream {

inline constexpr uint64_t kSeed = 0x5EED0014;
inline constexpr double kShortest = 0.05, kLongest = 0.5;  // units
inline constexpr double kBoxLow = -5.0, kBoxHigh = 45.0;   // units, every axis
inline constexpr double kFeeds[] = {0,    1500,  3000,
                                    6000, 12000, 30000};  // units/min; 0 the handle's
inline constexpr float kJunctionCap = 1e9f;               // J: above every speed of the stream
inline constexpr double kLookAheadDepth = 16;
inline constexpr int kWindow = 15;  // the oldest block is freed when this many are queued
inline const char* const kAxisNames[3] = {"X", "Y", "Z"};

struct StreamBlock {
  uint64_t index = 0;
  int64_t distance[3] = {};  // counts
  double feed = 0;           // units per minute, 0 the handle's
  double turnDegrees = 0;    // against the block before (0 for the first)
};

// splitmix64: the same numbers on every platform and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double Between(double lo, double hi) { return lo + (hi - lo) * Unit(); }

 private:
  uint64_t state_;
};

class LineStream {
 public:
  explicit LineStream(double countsPerUnit, uint64_t seed = kSeed)
      : r_(countsPerUnit), random_(seed) {
    RandomUnit(direction_);
  }

  StreamBlock Next() {
    StreamBlock b;
    b.index = index_++;
    const double length = random_.Between(kShortest, kLongest);
    double turn = 0;
    double chosen[3] = {direction_[0], direction_[1], direction_[2]};
    bool inside = false;
    for (int attempt = 0; attempt < 32 && !inside; ++attempt) {
      turn = b.index == 0 || random_.Next() % 8 == 0 ? 0.0 : random_.Between(0, 90) + 1e-9;
      turn = std::min(turn, 90.0);
      double u[3];
      Perpendicular(u);
      Turn(u, turn, chosen);
      inside = Inside(length, chosen);
    }
    if (!inside) {  // steer toward the box's middle with a right angle
      double u[3];
      const double middle = 0.5 * (kBoxLow + kBoxHigh);
      for (int i = 0; i < 3; ++i) u[i] = middle - position_[i];
      if (!MakePerpendicular(u)) Perpendicular(u);
      turn = 90;
      Turn(u, turn, chosen);
    }
    for (int i = 0; i < 3; ++i) {
      direction_[i] = chosen[i];
      position_[i] += length * chosen[i];
      const int64_t counts = static_cast<int64_t>(std::nearbyint(position_[i] * r_));
      b.distance[i] = counts - counts_[i];
      counts_[i] = counts;
    }
    b.turnDegrees = b.index == 0 ? 0 : turn;
    b.feed = kFeeds[random_.Next() % (sizeof kFeeds / sizeof kFeeds[0])];
    return b;
  }

  const double* Position() const { return position_; }  // units, where the last block ends

 private:
  void RandomUnit(double (&v)[3]) {
    for (;;) {
      double n = 0;
      for (double& x : v) {
        x = random_.Between(-1, 1);
        n += x * x;
      }
      if (n > 1e-4 && n <= 1) {
        for (double& x : v) x /= std::sqrt(n);
        return;
      }
    }
  }
  // u minus its part along the direction, normalised; false when nothing is left.
  bool MakePerpendicular(double (&u)[3]) const {
    const double along = u[0] * direction_[0] + u[1] * direction_[1] + u[2] * direction_[2];
    double n = 0;
    for (int i = 0; i < 3; ++i) {
      u[i] -= along * direction_[i];
      n += u[i] * u[i];
    }
    if (!(n > 1e-12)) return false;
    for (double& x : u) x /= std::sqrt(n);
    return true;
  }
  void Perpendicular(double (&u)[3]) {
    do RandomUnit(u);
    while (!MakePerpendicular(u));
  }
  void Turn(const double (&u)[3], double degrees, double (&out)[3]) const {
    const double a = degrees * std::numbers::pi / 180.0;
    double n = 0;
    for (int i = 0; i < 3; ++i) {
      out[i] = std::cos(a) * direction_[i] + std::sin(a) * u[i];
      n += out[i] * out[i];
    }
    for (double& x : out) x /= std::sqrt(n);
  }
  bool Inside(double length, const double (&d)[3]) const {
    for (int i = 0; i < 3; ++i) {
      const double p = position_[i] + length * d[i];
      if (p < kBoxLow || p > kBoxHigh) return false;
    }
    return true;
  }

  double r_;
  Random random_;
  uint64_t index_ = 0;
  double position_[3] = {};
  int64_t counts_[3] = {};
  double direction_[3] = {};
};

// The frame of a stream block: distances of X, Y and Z queued behind the handle's options.
inline RtMotionFrame& FillFrame(RtMotionFrame& frame, const StreamBlock& b, uint16_t handle,
                                double countsPerUnit) {
  frame = RtMotionFrame{};
  core_testing::FrameBuilder builder;
  builder.Kind(kRtMotionDistances | kRtMotionQueued).Handle(handle).Speed(b.feed);
  for (int i = 0; i < 3; ++i) {
    builder.Axis(kAxisNames[i], static_cast<double>(b.distance[i]) / countsPerUnit);
  }
  frame = builder.Frame();
  return frame;
}

// A handle with options: blend kind 0 with J above every speed, look-ahead depth 16. The
// handle number, 0 when a definition was refused. Inside the core mutex.
inline uint16_t DefineStreamHandle(RtCoreDescriptor& core) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  RtHandleDefinition d;
  for (double& v : d.limits) v = -1;
  for (double& v : d.overrides) v = -1;
  d.optionCode = 0;
  d.optionValues[0] = kJunctionCap;
  d.optionValues[1] = d.optionValues[2] = d.optionValues[3] = 1e30;
  RtDefineMotionHandle(core, d);
  if (d.status != RtHandleStatus::kOk) return 0;
  d.optionCode = 5;
  d.optionValues[0] = d.optionValues[1] = d.optionValues[3] = -1;
  d.optionValues[2] = kLookAheadDepth;
  RtDefineMotionHandle(core, d);
  return d.status == RtHandleStatus::kOk ? d.handle : 0;
}

// Hands the stream block to the interpreter's entry, inside the core mutex.
inline int16_t SendBlock(RtCoreDescriptor& core, RtMotionFrame& frame) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  return RtMotionCommandEntry(core, frame);
}

// The limits the reference plans with: the axes' limits in use and the handle's J and speed
// limit, all in counts and cycles.
inline plan_reference::Limits ReferenceLimits(const RtAxis* const (&axes)[3],
                                              const RtMotionHandle& handle) {
  plan_reference::Limits limits;
  for (int i = 0; i < 3; ++i) {
    const RtAxis& a = *axes[i];
    plan_reference::AxisLimits& l = limits.axes[i];
    l.speed = a.limits[0];
    l.acceleration = a.rampJerk[0] > 0 ? a.rampJerk[0] : a.limits[1];
    l.deceleration = a.limits[2];
    l.pulse = (a.modeB & kRtModeBDriveLoop) != 0;
  }
  limits.junctionCap = handle.blendParameters[0];
  limits.requestCap = handle.speedLimit;
  return limits;
}

// The stream block as the reference sees it.
inline plan_reference::Block ReferenceBlock(const plan_reference::Limits& limits,
                                            const StreamBlock& b, double countsPerUnit,
                                            double periodSeconds) {
  const double distance[3] = {static_cast<double>(b.distance[0]),
                              static_cast<double>(b.distance[1]),
                              static_cast<double>(b.distance[2])};
  const double request = b.feed * countsPerUnit * periodSeconds / 60.0;
  return plan_reference::MakeLine(limits, distance, request, b.index);
}

// Ends the handle's first block as the motion level ends a finished one: end code 3, off
// the levels it runs on (the started count lowered when it had started), posted to level 18;
// the tick after that runs the completion dispatcher, which frees it. tick() runs one tick
// and is called first as well, so that every post made since the last tick has landed.
template <typename Tick>
bool EndOldestBlock(RtCoreDescriptor& core, RtMotionHandle& handle, Tick tick) {
  tick();
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    RtMotionBlock* b = handle.firstBlock;
    if (b == nullptr) return false;
    RtStateBlock& state = *core.state;
    if ((b->flags[0] & kRtBlockStarted) != 0) {
      if ((b->flags[3] & kRtBlock4NoOutput) == 0)
        RtPostTaskRemove(state, RtLevel::kInterpolation, b);
      if (handle.startedBlocks > 0) --handle.startedBlocks;
    }
    if (b->taskLevel != 0) RtPostTaskRemove(state, static_cast<RtLevel>(b->taskLevel), b);
    b->endCode = static_cast<uint16_t>(RtEndCode::kBlockDone);
    RtPostTaskInsert(state, RtLevel::kCompletion, b);
  }
  tick();
  return true;
}

}  // namespace plan_stream
