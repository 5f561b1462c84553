#include "driver/core/frame/rt_kinematic_groups.h"

#include <cmath>

#include "driver/core/frame/rt_core_image.h"

namespace {

// The three columns of T(A, B). Each has length 1 by construction (cos^2 + sin^2 in every
// term), so no normalising is needed.
struct Rotation {
  double c[3][3];
};

Rotation RotationOf(double a, double b, double k) {
  const double sa = std::sin(a * k), ca = std::cos(a * k);
  const double sb = std::sin(b * k), cb = std::cos(b * k);
  return Rotation{{{cb, -sb * ca, sb * sa}, {sb, cb * ca, -cb * sa}, {0.0, sa, ca}}};
}

Rotation FrameOf(const RtKinematicGroup& g) {
  Rotation r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.c[i][j] = g.frame[3 * i + j];
  }
  return r;
}

// R p.
void Apply(const Rotation& r, const double p[3], double out[3]) {
  double v[3];
  for (int j = 0; j < 3; ++j) v[j] = r.c[0][j] * p[0] + r.c[1][j] * p[1] + r.c[2][j] * p[2];
  for (int j = 0; j < 3; ++j) out[j] = v[j];
}

// The group's frame applied to p, read in place.
void ApplyFrame(const RtKinematicGroup& g, const double p[3], double out[3]) {
  double v[3];
  for (int j = 0; j < 3; ++j) {
    v[j] = g.frame[j] * p[0] + g.frame[3 + j] * p[1] + g.frame[6 + j] * p[2];
  }
  for (int j = 0; j < 3; ++j) out[j] = v[j];
}

// R^T p.
void ApplyInverse(const Rotation& r, const double p[3], double out[3]) {
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = r.c[i][0] * p[0] + r.c[i][1] * p[1] + r.c[i][2] * p[2];
  for (int i = 0; i < 3; ++i) out[i] = v[i];
}

// Parameter m (1-based).
double P(const RtKinematicGroup& g, int m) { return g.parameters[m - 1]; }

}  // namespace

RtKinematicGroup* RtKinematicGroupOf(RtCoreDescriptor& core, int number) {
  if (number < 1 || number > kRtGroupCount || core.kinematicGroups == nullptr) return nullptr;
  return &core.kinematicGroups[number - 1];
}

void RtUpdateGroupFrame(RtKinematicGroup& group, double radiansPerCount) {
  const Rotation r = RotationOf(P(group, 9), P(group, 10), radiansPerCount);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) group.frame[3 * i + j] = r.c[i][j];
  }
  for (int j = 9; j < 12; ++j) group.frame[j] = 0.0;
  const double tool[3] = {P(group, 6), P(group, 7), P(group, 8)};
  Apply(r, tool, group.toolInFrame);
}

// Mode 5.
void RtGroupToAxes(const RtKinematicGroup& g, const double in[5], double out[5], double k) {
  const double a = in[3], b = in[4];
  const double tip[3] = {in[0] + P(g, 6), in[1] + P(g, 7), in[2] + P(g, 8)};
  double xyz[3];
  ApplyFrame(g, tip, xyz);
  ApplyInverse(RotationOf(a + P(g, 9), b + P(g, 10), k), xyz, xyz);
  for (int i = 0; i < 3; ++i) out[i] = xyz[i] + (P(g, 1 + i) + P(g, 11 + i) - P(g, 16 + i));
  out[3] = a + P(g, 4) + P(g, 14) - P(g, 19);
  out[4] = b + P(g, 5) + P(g, 15) - P(g, 20);
}

// Mode 3.
void RtGroupToTip(const RtKinematicGroup& g, const double in[5], double out[5], double k) {
  const double a = in[3], b = in[4];
  const double a1 = a - P(g, 4) - P(g, 14) + P(g, 19);
  const double b1 = b - P(g, 5) - P(g, 15) + P(g, 20);
  const Rotation r = RotationOf(a1, b1, k);
  double u[3];
  ApplyInverse(r, g.toolInFrame, u);
  double q[3];
  for (int i = 0; i < 3; ++i) q[i] = in[i] - P(g, 11 + i) - P(g, 1 + i) + P(g, 16 + i) - u[i];
  Apply(r, q, out);
  out[3] = a - P(g, 4);
  out[4] = b - P(g, 5);
}

void RtGroupTransform(const RtKinematicGroup& g, RtGroupMode mode, const double in[5],
                      double out[5], double k) {
  if (mode == RtGroupMode::kToAxes) {
    RtGroupToAxes(g, in, out, k);
    return;
  }
  if (mode != RtGroupMode::kToFrame && mode != RtGroupMode::kFromFrame) {
    RtGroupToTip(g, in, out, k);
    return;
  }
  const double p[3] = {in[0], in[1], in[2]};
  const double a = in[3], b = in[4];
  double xyz[3];
  if (mode == RtGroupMode::kToFrame) {
    ApplyInverse(RotationOf(a, b, k), p, xyz);
    Apply(FrameOf(g), xyz, xyz);
  } else {
    ApplyInverse(FrameOf(g), p, xyz);
    Apply(RotationOf(a, b, k), xyz, xyz);
  }
  out[0] = xyz[0];
  out[1] = xyz[1];
  out[2] = xyz[2];
  out[3] = a;
  out[4] = b;
}
