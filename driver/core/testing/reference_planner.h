#pragma once
// The classic two-pass junction-speed planner, as a yardstick for the core's look-ahead:
// per corner a junction limit from the axes' accelerations (the same rule as
// RtAxisCornerSpeed), then over the window a backward pass (ve^2 = ve(next)^2 + 2 d L(next))
// and a forward pass (v^2 = vs^2 + 2 a L). Straight blocks of up to kReferenceAxes axes;
// everything in counts and cycles, in doubles. Header-only and allocation-free: the CI
// agreement test and the plan benchmark share it.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace plan_reference {

inline constexpr int kReferenceAxes = 3;
inline constexpr int kReferenceWindow = 64;  // room of the ring; the caller's window is less

struct AxisLimits {
  double speed = 0;         // counts per cycle
  double acceleration = 0;  // counts per cycle squared (the jerk term when the axis has one)
  double deceleration = 0;
  bool pulse = false;  // a pulse axis never limits a junction
};

struct Limits {
  AxisLimits axes[kReferenceAxes];
  double junctionCap = 1e30;  // J: the handle's first blend parameter
  double requestCap = 1e30;   // the handle's speed limit
  double lowestSpeed = 2.0;   // a corner limit below it is 0; a block's speed is at least it
  double deltaFloor = 0.001;  // a cosine change up to this limits nothing
};

struct Block {
  // In.
  double length = 0;                   // L, counts
  double cosine[kReferenceAxes] = {};  // direction cosines
  double speed = 0;                    // v, counts per cycle
  double acceleration = 0, deceleration = 0;
  // Out.
  double junction = 0;      // vj toward the next block (0 while none follows)
  double backwardExit = 0;  // ve after the backward pass
  double exit = 0;          // ve after the forward pass as well
  uint64_t id = 0;          // the caller's number of the block
};

// A straight block over distance (counts per axis) at a requested speed (counts per cycle,
// 0 none): L, cosines, and speed, acceleration and deceleration from each moving axis's
// limits over its cosine; the speed at least lowestSpeed and at most L.
inline Block MakeLine(const Limits& limits, const double (&distance)[kReferenceAxes],
                      double requestSpeed, uint64_t id = 0) {
  Block b;
  b.id = id;
  double sum = 0;
  for (double d : distance) sum += d * d;
  b.length = std::sqrt(sum);
  double v = std::min(limits.requestCap, requestSpeed > 0 ? requestSpeed : 1e30);
  double a = 1e30, d = 1e30;
  for (int i = 0; i < kReferenceAxes; ++i) {
    b.cosine[i] = b.length > 0 ? distance[i] / b.length : distance[i];
    const double c = std::fabs(b.cosine[i]);
    if (!(c > 0)) continue;
    v = std::min(v, limits.axes[i].speed / c);
    a = std::min(a, limits.axes[i].acceleration / c);
    d = std::min(d, limits.axes[i].deceleration / c);
  }
  b.speed = std::max(std::min(std::max(v, limits.lowestSpeed), b.length), 0.0);
  b.acceleration = a;
  b.deceleration = d;
  return b;
}

// The highest speed through the corner from p into b.
inline double JunctionLimit(const Limits& limits, const Block& p, const Block& b) {
  double v = std::min(std::min(p.speed, b.speed), limits.junctionCap);
  for (int i = 0; i < kReferenceAxes; ++i) {
    const double delta = std::fabs(p.cosine[i] - b.cosine[i]);
    if (limits.axes[i].pulse || !(delta > limits.deltaFloor)) continue;
    double corner = limits.axes[i].acceleration / delta;
    if (corner < limits.lowestSpeed) corner = 0;
    v = std::min(v, corner);
  }
  return v;
}

// A window of the newest blocks. Push plans the new block against the ones before it;
// PopOldest hands the oldest block out with its final values.
class Planner {
 public:
  explicit Planner(const Limits& limits) : limits_(limits) {}

  int Size() const { return size_; }
  const Block& At(int i) const { return ring_[(head_ + i) % kReferenceWindow]; }  // 0 oldest

  // False when the ring is full (the caller pops first).
  bool Push(const Block& block) {
    if (size_ >= kReferenceWindow) return false;
    Block& b = ring_[(head_ + size_) % kReferenceWindow];
    b = block;
    b.junction = 0;
    b.backwardExit = 0;
    b.exit = 0;
    ++size_;
    if (size_ > 1) Slot(size_ - 2).junction = JunctionLimit(limits_, Slot(size_ - 2), b);
    Backward();
    Forward();
    return true;
  }

  Block PopOldest() {
    Block oldest = Slot(0);
    entrySpeed_ = oldest.exit;
    head_ = (head_ + 1) % kReferenceWindow;
    --size_;
    return oldest;
  }

 private:
  Block& Slot(int i) { return ring_[(head_ + i) % kReferenceWindow]; }

  // The newest block ends at rest; each earlier one leaves no faster than its corner allows
  // and than the next can still stop from.
  void Backward() {
    Block* next = &Slot(size_ - 1);
    next->backwardExit = 0;
    for (int i = size_ - 2; i >= 0; --i) {
      Block& e = Slot(i);
      const double reach = std::sqrt(2.0 * next->deceleration * next->length +
                                     next->backwardExit * next->backwardExit);
      e.backwardExit = std::min(e.junction, reach);
      next = &e;
    }
  }

  // From the speed the window is entered with, each block leaves no faster than it can
  // reach over its length.
  void Forward() {
    double vs = entrySpeed_;
    for (int i = 0; i < size_; ++i) {
      Block& b = Slot(i);
      const double reach = std::sqrt(vs * vs + 2.0 * b.acceleration * b.length);
      b.exit = std::min(b.backwardExit, reach);
      vs = b.exit;
    }
  }

  Limits limits_;
  Block ring_[kReferenceWindow];
  int head_ = 0;
  int size_ = 0;
  double entrySpeed_ = 0;  // the exit of the last block that left the window
};

}  // namespace plan_reference
