#include "driver/core/motion/rt_block_curves.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_block_flags.h"
#include "driver/core/frame/rt_block_walks.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/motion/rt_block_planner.h"
#include "driver/core/motion/rt_curve_step.h"

namespace {

// Handle options.
constexpr uint16_t kLookAheadActive = 0x1;
constexpr uint16_t kCurveGroupStarted = 0x2;
constexpr uint8_t kPathLinear = 11;

constexpr int16_t kCannotForm = 5;
constexpr int16_t kBadBlendKind = 45;

constexpr int kMaxAxes = 64;
constexpr double kSettled = 0.0001;
// The tangents are floats: a straight block's factor comes out within this of 1.
constexpr double kStraightFactor = 1.0 + 1e-6;

using Vector = std::array<double, kMaxAxes>;

// The group's axes in the order of the group's first block; each block of a group moves
// exactly these (the formability rule), so vectors are indexed the same in every block.
struct Axes {
  const RtAxis* axis[kMaxAxes];
  int count = 0;
};

bool WantsCurve(const RtMotionBlock& b) { return (b.flags[2] & kRtBlock3CurveWanted) != 0; }

bool Fail(RtCoreDescriptor& core, int16_t error) {
  core.config->errorWord = error;
  return false;
}

// A curve needs a linear block with the group's entry count that moves only the group's
// axes, none of them a pulse axis.
bool Formable(RtMotionBlock& block, const RtMotionHandle& handle) {
  if (block.pathKind != kPathLinear || block.entryCount != handle.blendGroupSize) return false;
  if (block.entryCount == 0 || block.entryCount > kMaxAxes) return false;
  bool ok = true;
  int entries = 0;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) {
    ++entries;
    if (e.axis == nullptr || (e.axis->modeB & kRtModeBDriveLoop) != 0 ||
        (RtAxisBit(*e.axis) & ~handle.blendGroupMask) != 0) {
      ok = false;
    }
  });
  return ok && entries == block.entryCount;
}

bool Normalise(Vector& v, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += v[i] * v[i];
  const double norm = std::sqrt(sum);
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
  for (int i = 0; i < n; ++i) v[i] /= norm;
  return true;
}

Vector Cosines(RtMotionBlock& block, const Axes& axes) {
  Vector c{};
  for (int i = 0; i < axes.count; ++i) {
    const RtBlockAxisEntry* e = RtFindBlockAxisEntry(block, axes.axis[i]);
    c[i] = e != nullptr ? e->cosine : 0.0;
  }
  return c;
}

Vector Tangent(RtMotionBlock& block, const Axes& axes, int which) {
  Vector t{};
  for (int i = 0; i < axes.count; ++i) {
    const RtBlockAxisEntry* e = RtFindBlockAxisEntry(block, axes.axis[i]);
    t[i] = e != nullptr ? e->tangents[which] : 0.0;
  }
  return t;
}

void StoreTangent(RtMotionBlock& block, const Axes& axes, int which, const Vector& t) {
  for (int i = 0; i < axes.count; ++i) {
    if (RtBlockAxisEntry* e = RtFindBlockAxisEntry(block, axes.axis[i])) {
      e->tangents[which] = static_cast<float>(t[i]);
    }
  }
}

// The direction through the junction of two blocks, each chord weighted by the other's length.
bool Junction(const Vector& c0, double l0, const Vector& c1, double l1, int n, Vector& out) {
  for (int i = 0; i < n; ++i) out[i] = c0[i] * l1 + c1[i] * l0;
  return Normalise(out, n);
}

// The natural end of a group: the tangent that keeps the curvature at the end at zero.
bool NaturalEnd(const Vector& c, const Vector& other, int n, Vector& out) {
  for (int i = 0; i < n; ++i) out[i] = 3.0 * c[i] - other[i];
  return Normalise(out, n);
}

struct Window {
  RtMotionBlock* block[kRtCurveWindowBlocks];
  Vector c[kRtCurveWindowBlocks];
  double length[kRtCurveWindowBlocks];
  // tangent[j] is the start tangent of block j; tangent[count] the end tangent of the last.
  Vector tangent[kRtCurveWindowBlocks + 1];
  int count = 0;
};

// Kind 3: the junction tangents of blocks [0, w) solved for a smooth spline through the
// junctions (Gauss-Seidel on the tangent equations, each tangent kept of unit length).
// The outer tangents are fixed unless the window starts or ends its group.
bool SolveSpline(RtCoreDescriptor& core, Window& win, int w, bool naturalStart, bool naturalEnd,
                 int n) {
  for (int round = 0; round < kRtCurveSplineRounds; ++round) {
    double change = 0.0;
    auto update = [&](int j, Vector& next) {
      for (int i = 0; i < n; ++i) change = std::max(change, std::fabs(next[i] - win.tangent[j][i]));
      win.tangent[j] = next;
    };
    Vector next{};
    if (naturalStart) {
      if (!NaturalEnd(win.c[0], win.tangent[1], n, next)) return Fail(core, kCannotForm);
      update(0, next);
    }
    for (int j = 1; j < w; ++j) {
      const double h0 = win.length[j - 1];
      const double h1 = win.length[j];
      for (int i = 0; i < n; ++i) {
        next[i] = 3.0 * (h1 * win.c[j - 1][i] + h0 * win.c[j][i]) - h1 * win.tangent[j - 1][i] -
                  h0 * win.tangent[j + 1][i];
      }
      if (!Normalise(next, n)) return Fail(core, kCannotForm);
      update(j, next);
    }
    if (naturalEnd) {
      if (!NaturalEnd(win.c[w - 1], win.tangent[w - 1], n, next)) {
        return Fail(core, kCannotForm);
      }
      update(w, next);
    }
    // A NaN tangent never compares as settled.
    if (change <= kSettled) return true;
  }
  return Fail(core, kCannotForm);
}

double MaxAbs3(double a, double b, double c) {
  return std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
}

bool BuildCurve(RtCoreDescriptor& core, RtMotionBlock& block);

}  // namespace

void RtSmoothCorners(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtMotionHandle* handle = block.handle;
  if (handle == nullptr) return;

  const bool lookAhead = (handle->optionFlags & kLookAheadActive) != 0;
  RtMotionBlock* first = nullptr;
  int walked = 0;
  for (RtMotionBlock* b = handle->firstBlock; b != nullptr && walked < kRtQueueWalkLimit;
       b = b->next, ++walked) {
    if (!lookAhead) b->flags[2] &= static_cast<uint16_t>(~kRtBlock3WaitLookAhead);
    if (first == nullptr && !RtBlockMovesNothing(*b) && WantsCurve(*b)) first = b;
  }
  if (first == nullptr) return;

  if ((handle->optionFlags & kCurveGroupStarted) == 0) {
    handle->blendGroupMask = 0;
    handle->optionFlags |= kCurveGroupStarted;
    first->flags[2] |= kRtBlock3FirstOfGroup;
    handle->blendGroupSize = first->entryCount;
    RtForEachBlockEntry(*first, [&](RtBlockAxisEntry& e) {
      if (e.axis != nullptr) handle->blendGroupMask |= RtAxisBit(*e.axis);
    });
  }

  // The run of curve blocks from the first one, and the block that ends it.
  Window win;
  RtMotionBlock* follower = nullptr;
  for (RtMotionBlock* b = first; b != nullptr; b = RtNextMovingBlock(*b)) {
    if (!WantsCurve(*b)) {
      follower = b;
      break;
    }
    if (win.count == kRtCurveWindowBlocks) {
      Fail(core, kCannotForm);
      return;
    }
    win.block[win.count++] = b;
  }

  for (int j = 0; j < win.count; ++j) {
    RtMotionBlock& b = *win.block[j];
    if (b.blendKind < 1 || b.blendKind > 3) {
      Fail(core, kBadBlendKind);
      return;
    }
    if (!Formable(b, *handle)) {
      Fail(core, kCannotForm);
      return;
    }
  }

  Axes axes;
  RtForEachBlockEntry(*first, [&](RtBlockAxisEntry& e) {
    if (axes.count < kMaxAxes) axes.axis[axes.count++] = e.axis;
  });
  const int n = axes.count;
  for (int j = 0; j < win.count; ++j) {
    win.c[j] = Cosines(*win.block[j], axes);
    win.length[j] = win.block[j]->plannedLength;
  }
  const int last = win.count - 1;
  const bool ended =
      follower != nullptr || (win.block[last]->flags[2] & kRtBlock3WaitLookAhead) == 0;
  const bool groupFirst = (first->flags[2] & kRtBlock3FirstOfGroup) != 0;

  // Start tangents carried from the junction before, junction tangents inside the run.
  win.tangent[0] = groupFirst ? win.c[0] : Tangent(*first, axes, 0);
  for (int j = 1; j <= last; ++j) {
    if (!Junction(win.c[j - 1], win.length[j - 1], win.c[j], win.length[j], n, win.tangent[j])) {
      Fail(core, kCannotForm);
      return;
    }
  }
  // The run's end: the natural end of the group, or for kind 1 the next chord.
  if (win.block[last]->blendKind == 1) {
    win.tangent[win.count] = follower != nullptr ? Cosines(*follower, axes) : win.c[last];
  } else if (!NaturalEnd(win.c[last], win.tangent[last], n, win.tangent[win.count])) {
    Fail(core, kCannotForm);
    return;
  }
  if (groupFirst && win.block[0]->blendKind != 1) {
    if (win.count == 1) {
      // A group of one block: both ends natural, which is its own chord.
      win.tangent[0] = win.c[0];
      win.tangent[1] = win.c[0];
    } else if (!NaturalEnd(win.c[0], win.tangent[1], n, win.tangent[0])) {
      Fail(core, kCannotForm);
      return;
    }
  }

  if (win.block[0]->blendKind == 3) {
    int w = 1;
    while (w < win.count && w < 5 && win.block[w]->blendKind == 3) ++w;
    const bool naturalEnd = w == win.count && win.block[last]->blendKind == 3;
    if (!SolveSpline(core, win, w, groupFirst, naturalEnd, n)) return;
  }

  // Kind 1 follows the chords: each block starts along its own chord and ends along the
  // next block's (its own when nothing follows yet).
  for (int j = 0; j < win.count; ++j) {
    RtMotionBlock& b = *win.block[j];
    if (b.blendKind == 1) {
      const Vector end = j < last              ? win.c[j + 1]
                         : follower != nullptr ? Cosines(*follower, axes)
                                               : win.c[j];
      StoreTangent(b, axes, 0, win.c[j]);
      StoreTangent(b, axes, 1, end);
    } else {
      StoreTangent(b, axes, 0, win.tangent[j]);
      StoreTangent(b, axes, 1, win.tangent[j + 1]);
    }
  }

  // Blocks whose end tangent is settled get their cubic and may start.
  for (int j = 0; j < win.count; ++j) {
    RtMotionBlock& b = *win.block[j];
    const int following = last - j;
    const bool settled = ended || (b.blendKind == 3 ? following >= 4 : following >= 1);
    if (!settled) break;
    if (!BuildCurve(core, b)) return;
    b.flags[2] &= static_cast<uint16_t>(~(kRtBlock3CurveWanted | kRtBlock3WaitLookAhead));
  }
  if (ended) handle->optionFlags &= static_cast<uint16_t>(~kCurveGroupStarted);
}

void RtBuildCurve(RtCoreDescriptor& core, RtMotionBlock& block) { BuildCurve(core, block); }

namespace {

// The cubic of one block; false with the error word set when it cannot be built.
bool BuildCurve(RtCoreDescriptor& core, RtMotionBlock& block) {
  RtMotionHandle* handle = block.handle;
  if (handle == nullptr || !Formable(block, *handle)) return Fail(core, kCannotForm);
  const double length = block.plannedLength;
  const double p1 = block.blendParameters[0];
  const double p2 = block.blendParameters[1];
  if (!(length > 0.0) || !std::isfinite(length) || !std::isfinite(p1) || !std::isfinite(p2) ||
      !(1.0 + p2 > 0.0)) {
    return Fail(core, kCannotForm);
  }
  const double a = 2.0 * p1 * length / (1.0 + p2);
  const double b = a * p2;

  // Control polygon: S, S + A Ts, P - B Te, P; its middle leg against the chord.
  double middle = 0.0;
  bool finite = true;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) {
    const double d = static_cast<double>(e.target - e.start);
    const double leg = d - b * e.tangents[1] - a * e.tangents[0];
    middle += leg * leg;
    finite = finite && std::isfinite(e.tangents[0]) && std::isfinite(e.tangents[1]);
  });
  const double factor = std::pow((std::sqrt(middle) + a + b) / length, 2);
  if (!finite || !std::isfinite(factor)) return Fail(core, kCannotForm);
  block.curveLengthFactor = static_cast<float>(factor);
  if (factor <= kStraightFactor) {
    block.blendKind = 0;
    return true;
  }

  const double margin = -core.config->resolution.minimumStep;
  double largest = 0.0;
  bool failed = false;
  RtForEachBlockEntry(block, [&](RtBlockAxisEntry& e) {
    if (failed || (e.axis->compositeFlags & kRtCompositeVirtual) != 0) return;
    const RtAxis& axis = *e.axis;
    const double ts = e.tangents[0];
    const double te = e.tangents[1];
    const double s0 = static_cast<double>(e.start);
    const double d = static_cast<double>(e.target - e.start);
    // The Bezier in powers of t = s / L.
    const double c1 = 3.0 * a * ts;
    const double c2 = 3.0 * d - 6.0 * a * ts - 3.0 * b * te;
    const double c3 = -2.0 * d + 3.0 * a * ts + 3.0 * b * te;
    e.curve[0] = static_cast<float>(c1 / length);
    e.curve[1] = static_cast<float>(c2 / (length * length));
    e.curve[2] = static_cast<float>(c3 / (length * length * length));

    // Turning points inside the block: roots of c1 + 2 c2 t + 3 c3 t^2 in (0, 1).
    double roots[2];
    int rootCount = 0;
    const double qa = 3.0 * c3, qb = 2.0 * c2, qc = c1;
    if (std::fabs(qa) <= 1e-12 * (std::fabs(qb) + std::fabs(qc) + 1.0)) {
      if (qb != 0.0) roots[rootCount++] = -qc / qb;
    } else {
      const double disc = qb * qb - 4.0 * qa * qc;
      if (disc >= 0.0) {
        const double root = std::sqrt(disc);
        roots[rootCount++] = (-qb + root) / (2.0 * qa);
        roots[rootCount++] = (-qb - root) / (2.0 * qa);
      }
    }
    for (int r = 0; r < rootCount; ++r) {
      const double t = roots[r];
      if (!(t > 0.0 && t < 1.0)) continue;
      const double x = s0 + ((c3 * t + c2) * t + c1) * t;
      const RtTravelCheck check = RtClampTravel(core, axis, x - axis.offsets[0], margin);
      if (check.result != 0) {
        core.config->errorWord = static_cast<int16_t>(check.result & 0xFF);
        failed = true;
        return;
      }
    }

    // Curvature: the speed at which the axis's acceleration carries the bend.
    const double k = std::max(std::fabs(2.0 * c2) / (length * length),
                              std::fabs(2.0 * c2 + 6.0 * c3) / (length * length) / factor);
    const double acceleration = axis.limits[1];
    if (k > 0.0 && acceleration > 0.0) {
      const float bound = static_cast<float>(std::sqrt(acceleration / k));
      block.speed = std::min(block.speed, bound);
      block.exitSpeed = std::min(block.exitSpeed, bound);
      block.junctionLimit = std::min(block.junctionLimit, bound);
    }
    const double scale = MaxAbs3(ts, te, e.cosine);
    largest = std::max(largest, scale);
    RtApplyAxisLimits(block, axis, scale);
  });
  if (failed) return false;

  if (block.blendExitSpeed != 0.0f) {
    const double vj = block.junctionLimit;
    const double bound = vj + (block.exitSpeed - vj) * largest / (0.4 * length);
    block.blendExitSpeed = static_cast<float>(std::min<double>(block.blendExitSpeed, bound));
  }

  // One evaluation over the whole block prepares the chord factor of its first cycle.
  block.parameterFactor = 0.5f;
  RtCurveBlock step{};
  step.pathLength = length;
  step.remaining = RtRoundToInteger<int64_t>(length);
  step.pathSpeed = block.speed;
  step.targetSpeed = block.speed;
  step.factor = block.parameterFactor;
  RtBlockCurveStep(block, nullptr, step, RtRoundToInteger<int32_t>(length),
                   static_cast<float>(length), kRtCurveEvaluateOnly);
  block.parameterFactor = step.factor;
  return true;
}

}  // namespace
