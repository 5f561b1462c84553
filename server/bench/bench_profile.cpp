// The roughing passes of a lathe profile cycle (G80), which the lathe block thread computes
// holding ExecutiveLock: ComputeRoughingPasses on a profile of 50 elements (a face, then 24
// steps of a straight and a convex quarter arc) under a bar of 32 stock points, at a depth that
// generates close to the 2000-element cap. The reference, in the same run and interleaved with
// it round by round (a loaded machine weighs on both alike): a plain loop that intersects the
// same pass lines with the same profile and stock segments held in plain arrays. Also counts
// heap allocations per cycle.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/bench/allocation_counter.h"
#include "server/iso/lathe/lathe_profile_passes.h"
#include "server/iso/testing/profile_pieces.h"

namespace {

constexpr int kZ = 2;  // G18: Z the first plane axis, X the second (as a radius)
constexpr int kX = 0;
constexpr int kSteps = 24;
constexpr double kTop = 30.0;  // the bar's radius
constexpr double kFace = 2.0;
constexpr double kEnd = -50.0;

using profile_testing::Piece;

// Element 0 leads in to the face; then the face, and steps of a line along -Z and a convex
// quarter arc of radius 1 up by 1.
int ProfilePieces(Piece* out) {
  int n = 0;
  out[n++] = {0, 5.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  out[n++] = {1, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0};
  double z = 0.0;
  double x = 2.0;
  for (int i = 0; i < kSteps; ++i) {
    const double length = i == 0 ? 3.0 : 1.0;
    out[n++] = {1, z, x, z - length, x, 0.0, 0.0};
    z -= length;
    out[n++] = {3, z, x, z - 1.0, x + 1.0, z - 1.0, x};
    z -= 1.0;
    x += 1.0;
  }
  return n;
}

// From the far end along the top (30 points) to the face corner, then down the face.
int StockPoints(PlanePoint* out) {
  int n = 0;
  for (int i = 0; i < kProfileStockPoints - 2; ++i) {
    out[n++] = {kEnd + (kFace - kEnd) * i / (kProfileStockPoints - 2), kTop, 0.0};
  }
  out[n++] = {kFace, kTop, 0.0};
  out[n++] = {kFace, 0.0, 0.0};
  return n;
}

void Fill(ProfileCycleBuffer& b, double depth) {
  b = ProfileCycleBuffer{};
  b.snapshot.planeAxis[0] = kZ;
  b.snapshot.planeAxis[1] = kX;
  b.snapshot.planeAxis[2] = 1;
  b.firstDirection = 1;
  b.secondDirection = 1;
  b.mode = static_cast<int16_t>(ProfileMode::P);
  b.depthP = b.depthR = depth;
  Piece pieces[kProfileElements];
  const int count = ProfilePieces(pieces);
  for (int i = 0; i < count; ++i) profile_testing::AppendPiece(b, pieces[i]);
  b.stockCount = static_cast<int16_t>(StockPoints(b.stock));
  for (int i = 0; i < b.stockCount; ++i) {
    b.pointDepthP[i] = depth;
    b.pointDepthR[i] = depth;
  }
}

const PlanePoint kStart{10.0, 35.0, 0.0};

// One cycle: the list from the start, as G80 computes it.
int Cycle(ProfileCycleBuffer& b) {
  b.generatedCount = 0;
  b.generatedIndex = 0;
  return ComputeRoughingPasses(b, kStart) == PassResult::Done ? b.generatedCount : -1;
}

// The reference on plain arrays: each pass line X = level against every profile segment
// (a line, or a quarter circle by its centre and radius) and every stock segment, the
// crossing nearest the face kept.
struct Plain {
  double z0[kProfileElements + kProfileStockPoints];
  double x0[kProfileElements + kProfileStockPoints];
  double z1[kProfileElements + kProfileStockPoints];
  double x1[kProfileElements + kProfileStockPoints];
  double cz[kProfileElements + kProfileStockPoints];
  double cx[kProfileElements + kProfileStockPoints];
  bool arc[kProfileElements + kProfileStockPoints];
  int count = 0;
  double levels[kProfileGeneratedElements];
  int levelCount = 0;
};

void FillPlain(Plain& p, double depth) {
  Piece pieces[kProfileElements];
  const int count = ProfilePieces(pieces);
  for (int i = 1; i < count; ++i) {
    const Piece& s = pieces[i];
    p.z0[p.count] = s.z0;
    p.x0[p.count] = s.x0;
    p.z1[p.count] = s.z1;
    p.x1[p.count] = s.x1;
    p.cz[p.count] = s.cz;
    p.cx[p.count] = s.cx;
    p.arc[p.count] = s.kind >= 2;
    ++p.count;
  }
  PlanePoint stock[kProfileStockPoints];
  const int points = StockPoints(stock);
  for (int i = 0; i + 1 < points; ++i) {
    p.z0[p.count] = stock[i].p;
    p.x0[p.count] = stock[i].q;
    p.z1[p.count] = stock[i + 1].p;
    p.x1[p.count] = stock[i + 1].q;
    p.arc[p.count] = false;
    ++p.count;
  }
  for (double level = kTop - depth; level > -1e-9 && p.levelCount < kProfileGeneratedElements;
       level -= depth) {
    p.levels[p.levelCount++] = level;
  }
}

double PlainRound(const Plain& p) {
  double sum = 0.0;
  for (int l = 0; l < p.levelCount; ++l) {
    const double level = p.levels[l];
    double nearest = -1e300;
    for (int i = 0; i < p.count; ++i) {
      if (p.arc[i]) {
        const double r = std::hypot(p.z0[i] - p.cz[i], p.x0[i] - p.cx[i]);
        const double dx = level - p.cx[i];
        if (std::fabs(dx) > r) continue;
        const double dz = std::sqrt(r * r - dx * dx);
        for (const double z : {p.cz[i] + dz, p.cz[i] - dz}) {
          // Within the quarter: between its start and end along both axes.
          if (z <= std::max(p.z0[i], p.z1[i]) && z >= std::min(p.z0[i], p.z1[i]) &&
              level <= std::max(p.x0[i], p.x1[i]) && level >= std::min(p.x0[i], p.x1[i])) {
            nearest = std::max(nearest, z);
          }
        }
      } else {
        const double ex = p.x1[i] - p.x0[i];
        if (std::fabs(ex) < 1e-12) continue;  // along the pass
        const double t = (level - p.x0[i]) / ex;
        if (t < 0.0 || t > 1.0) continue;
        nearest = std::max(nearest, p.z0[i] + t * (p.z1[i] - p.z0[i]));
      }
    }
    sum += nearest;
  }
  return sum;
}

using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
  auto buffer = std::make_unique<ProfileCycleBuffer>();
  // The smallest depth in steps of 0.005 whose list fits under the cap.
  double depth = 0.05;
  int elements = -1;
  for (; depth < 2.0; depth += 0.005) {
    Fill(*buffer, depth);
    elements = Cycle(*buffer);
    if (elements > 0) break;
  }
  if (elements <= 0) {
    std::fprintf(stderr, "profile: no depth gives a list the cap holds\n");
    return 1;
  }
  auto plain = std::make_unique<Plain>();
  FillPlain(*plain, depth);

  const uint64_t allocationsBefore = bench_support::AllocationCount();
  for (int i = 0; i < 100; ++i) (void)Cycle(*buffer);
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - allocationsBefore) / 100.0;

  // Interleaved rounds of both, about two seconds in all.
  constexpr int kPerRound = 20;
  Clock::duration cycleTime{};
  Clock::duration plainTime{};
  long cycles = 0;
  long rounds = 0;
  double sink = 0.0;
  bool failed = false;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    const Clock::time_point a = Clock::now();
    for (int i = 0; i < kPerRound; ++i) failed |= Cycle(*buffer) != elements;
    const Clock::time_point b = Clock::now();
    for (int i = 0; i < kPerRound; ++i) sink += PlainRound(*plain);
    const Clock::time_point c = Clock::now();
    cycleTime += b - a;
    plainTime += c - b;
    cycles += kPerRound;
    rounds += kPerRound;
  }
  if (failed || !std::isfinite(sink)) {
    std::fprintf(stderr, "profile: a cycle did not give its list again\n");
    return 1;
  }
  const double cycleSeconds = std::chrono::duration<double>(cycleTime).count();
  const double plainSeconds = std::chrono::duration<double>(plainTime).count();
  const double cyclesPerSecond = cycleSeconds > 0.0 ? cycles / cycleSeconds : 0.0;
  const double roundsPerSecond = plainSeconds > 0.0 ? rounds / plainSeconds : 0.0;
  std::printf(
      "depth %.3f: %d elements over %d pass levels, one cycle %.1f us (under ExecutiveLock), "
      "allocations per cycle: %.2f\n",
      depth, elements, plain->levelCount, cyclesPerSecond > 0.0 ? 1e6 / cyclesPerSecond : 0.0,
      allocations);
  std::printf("profile: %.0f vs %.0f = ratio %.2f\n", cyclesPerSecond, roundsPerSecond,
              cyclesPerSecond > 0.0 ? roundsPerSecond / cyclesPerSecond : 0.0);
  return 0;
}
