// Benchmark pointtable: one level-8 pass per cycle of a point table of 8 axes.
//
// Measured: the pass over a cyclic table of 1000 points with a lead and 7 followers, every
// follower with follow bit 2 (it limits the path), linear segments, the steps taken after
// each pass as the servo level takes them (driver/core/testing/point_table_rig.h).
//
// Reference, in the same run: the bare loop doing the same segment search, interpolation and
// limit arithmetic on arrays (the rig's BareTableLoop, which commands the same steps; the CI
// test driver/tests/point_table_bench_setup_test.cpp checks that).
//
// Printed before it: the allocations per pass (target 0). The last line: pointtable: <ns per
// pass> vs <ns per bare cycle> = ratio <r> (target at most 2). Each figure is the best of
// several rounds, which keeps the machine's other load out of it as far as one run can.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "driver/core/testing/point_table_rig.h"
#include "platform/bench/allocation_counter.h"

namespace {

constexpr int kCycles = 200000;
constexpr int kRounds = 7;
using Clock = std::chrono::steady_clock;

template <typename F>
double Nanoseconds(F&& cycle) {
  const auto start = Clock::now();
  for (int n = 0; n < kCycles; ++n) cycle();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCycles;
}

}  // namespace

int main() {
  core_testing::PointTableRig rig;
  core_testing::BareTableLoop loop;
  // The rounds alternate, so both see the same load of the machine.
  double pass = 1e300, bare = 1e300;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t before = bench_support::AllocationCount();
    pass = std::min(pass, Nanoseconds([&] { rig.Cycle(); }));
    allocations += bench_support::AllocationCount() - before;
    bare = std::min(bare, Nanoseconds([&] { loop.Cycle(); }));
  }
  // The two ran the same cycles: their followers stand at the same set-points.
  const bool same = rig.SetPoint(7) == loop.setPoints[7];
  std::printf("pointtable: %.3f allocations per pass\n",
              static_cast<double>(allocations) / (static_cast<double>(kCycles) * kRounds));
  std::printf("pointtable: level-8 pass %.1f ns, bare loop %.1f ns (target: ratio at most 2)%s\n",
              pass, bare, same ? "" : "; the two disagree");
  std::printf("pointtable: %.1f vs %.1f = ratio %.2f\n", pass, bare, pass / bare);
  return 0;
}
