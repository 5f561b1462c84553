#include "driver/core/frame/rt_kinematic_groups.h"

#include <cmath>

#include "driver/core/frame/rt_angles.h"
#include "driver/core/frame/rt_core_image.h"

namespace {

// The three columns of T(A, B), column i = (ci0, ci1, ci2). Each has length 1 by construction
// (cos^2 + sin^2 in every term), so no normalising is needed. Named values, no array: the
// compiler keeps them in registers, where an array went through memory in pieces wider than
// its stores, which do not forward into such loads.
struct Rotation {
  double c00, c01, c02, c10, c11, c12, c20, c21, c22;
};

// Inline: a cycle's reports build two rotations, and one handed back through memory waits for
// its stores. The angles stay two scalars: a load of both at once would wait for the reports'
// two stores of them to reach the cache.
[[gnu::always_inline]] inline Rotation RotationOf(double a, double b,
                                                  const RtResolution& resolution) {
#if defined(__x86_64__)
  asm("" : "+x"(a), "+x"(b));
#endif
  const double quarter = 90.0 * resolution.countsPerUnit, k = resolution.radiansPerCount;
  const auto [ta, tb] = RtSinCosOfCounts(a, b, quarter, k);
  const auto [sa, ca] = ta;
  const auto [sb, cb] = tb;
  return Rotation{cb, -sb * ca, sb * sa, sb, cb * ca, -cb * sa, 0.0, sa, ca};
}

Rotation FrameOf(const RtKinematicGroup& g) {
  const double* f = g.frame;
  return Rotation{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
}

// Three values by name, for the same reason as the rotation's.
struct Vector3 {
  double x, y, z;
};
Vector3 Of(const double p[3]) { return {p[0], p[1], p[2]}; }
void Store(const Vector3& v, double out[3]) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

// R p.
Vector3 Apply(const Rotation& r, const Vector3& p) {
  return {r.c00 * p.x + r.c10 * p.y + r.c20 * p.z, r.c01 * p.x + r.c11 * p.y + r.c21 * p.z,
          r.c02 * p.x + r.c12 * p.y + r.c22 * p.z};
}

// R^T p.
Vector3 ApplyInverse(const Rotation& r, const Vector3& p) {
  return {r.c00 * p.x + r.c01 * p.y + r.c02 * p.z, r.c10 * p.x + r.c11 * p.y + r.c12 * p.z,
          r.c20 * p.x + r.c21 * p.y + r.c22 * p.z};
}

// The group's frame applied to p, read in place.
Vector3 ApplyFrame(const RtKinematicGroup& g, const Vector3& p) { return Apply(FrameOf(g), p); }

// Parameter m (1-based).
double P(const RtKinematicGroup& g, int m) { return g.parameters[m - 1]; }

}  // namespace

RtKinematicGroup* RtKinematicGroupOf(RtCoreDescriptor& core, int number) {
  if (number < 1 || number > kRtGroupCount || core.kinematicGroups == nullptr) return nullptr;
  return &core.kinematicGroups[number - 1];
}

void RtUpdateGroupFrame(RtKinematicGroup& group, const RtResolution& resolution) {
  const Rotation r = RotationOf(P(group, 9), P(group, 10), resolution);
  const double columns[9] = {r.c00, r.c01, r.c02, r.c10, r.c11, r.c12, r.c20, r.c21, r.c22};
  for (int j = 0; j < 9; ++j) group.frame[j] = columns[j];
  for (int j = 9; j < 12; ++j) group.frame[j] = 0.0;
  Store(Apply(r, {P(group, 6), P(group, 7), P(group, 8)}), group.toolInFrame);
}

// Mode 5.
void RtGroupToAxes(const RtKinematicGroup& g, const double in[5], double out[5],
                   const RtResolution& resolution) {
  const double a = in[3], b = in[4];
  const Vector3 tip = {in[0] + P(g, 6), in[1] + P(g, 7), in[2] + P(g, 8)};
  const Vector3 xyz =
      ApplyInverse(RotationOf(a + P(g, 9), b + P(g, 10), resolution), ApplyFrame(g, tip));
  out[0] = xyz.x + (P(g, 1) + P(g, 11) - P(g, 16));
  out[1] = xyz.y + (P(g, 2) + P(g, 12) - P(g, 17));
  out[2] = xyz.z + (P(g, 3) + P(g, 13) - P(g, 18));
  out[3] = a + P(g, 4) + P(g, 14) - P(g, 19);
  out[4] = b + P(g, 5) + P(g, 15) - P(g, 20);
}

// Mode 3.
void RtGroupToTip(const RtKinematicGroup& g, const double in[5], double out[5],
                  const RtResolution& resolution) {
  const double a = in[3], b = in[4];
  const double a1 = a - P(g, 4) - P(g, 14) + P(g, 19);
  const double b1 = b - P(g, 5) - P(g, 15) + P(g, 20);
  const Rotation r = RotationOf(a1, b1, resolution);
  const Vector3 u = ApplyInverse(r, Of(g.toolInFrame));
  const Vector3 q = {in[0] - P(g, 11) - P(g, 1) + P(g, 16) - u.x,
                     in[1] - P(g, 12) - P(g, 2) + P(g, 17) - u.y,
                     in[2] - P(g, 13) - P(g, 3) + P(g, 18) - u.z};
  Store(Apply(r, q), out);
  out[3] = a - P(g, 4);
  out[4] = b - P(g, 5);
}

void RtGroupTransform(const RtKinematicGroup& g, RtGroupMode mode, const double in[5],
                      double out[5], const RtResolution& resolution) {
  if (mode == RtGroupMode::kToAxes) {
    RtGroupToAxes(g, in, out, resolution);
    return;
  }
  if (mode != RtGroupMode::kToFrame && mode != RtGroupMode::kFromFrame) {
    RtGroupToTip(g, in, out, resolution);
    return;
  }
  const Vector3 p = Of(in);
  const double a = in[3], b = in[4];
  const Vector3 xyz = mode == RtGroupMode::kToFrame
                          ? Apply(FrameOf(g), ApplyInverse(RotationOf(a, b, resolution), p))
                          : Apply(RotationOf(a, b, resolution), ApplyInverse(FrameOf(g), p));
  Store(xyz, out);
  out[3] = a;
  out[4] = b;
}
