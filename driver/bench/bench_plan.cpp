// Benchmark plan: what the motion command costs per block with the look-ahead at work,
// against the classic two-pass junction-speed planner in the same run on the same blocks.
//
// The set-up is the agreement test's (plan_reference_test): a core of 1 ms and R = 10^6 on
// a manual kernel clock, type-0 axes X, Y and Z brought up by -1 and -2, and one motion
// handle with options (blend kind 0, J above every speed, look-ahead depth 16). 100 000
// short straight blocks of the seeded stream (plan_stream.h: 0.05 to 0.5 units, turns of
// 0 to 90 degrees, a few feeds) go one by one through RtMotionCommandEntry inside the core
// mutex, as the interpreter hands them over; whenever 15 are queued the oldest is ended the
// way the motion level ends one (end code 3, level 18, the completion dispatcher frees it).
// Right after each command the reference (reference_planner.h) takes the same block: its
// geometry, the junction limit of the corner, a backward and a forward pass over the same
// window. Each side is timed per block with a pair of steady-clock readings, the pair's own
// cost taken off; the ends of blocks, the ticks and the frames are not timed. Heap
// allocations are counted over the commands alone. A block that leaves the core with a
// junction limit or exit speed other than the reference's backward-pass values counts as a
// disagreement. The last line is
//   plan: <core blocks/s> vs <reference blocks/s> = ratio <r>
// and the target is a ratio of at least 0.5.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/testing/definition_records.h"
#include "driver/core/testing/plan_stream.h"
#include "driver/core/testing/reference_planner.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/tests/fakes/kernel_scope.h"
#include "platform/bench/allocation_counter.h"

namespace {

using core_testing::CommandRecord;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 100000;
constexpr double kTarget = 0.5;
constexpr int64_t kIntervalUnits = 10000;  // 1 ms in 100 ns units

driver_testing::KernelScope* gKernel = nullptr;

void Tick() {
  gKernel->Clock().Advance(kIntervalUnits);
  wdm::SpinLockGuard core(CoreRequestLock);
  AcquireCoreFlag();
  RtTick();
  ReleaseCoreFlag();
}

// What a pair of steady-clock readings costs by itself: the least of many, in ns.
double ClockPairNs() {
  double least = 1e9;
  for (int i = 0; i < 10000; ++i) {
    const auto a = Clock::now();
    const auto b = Clock::now();
    least = std::min(least, std::chrono::duration<double, std::nano>(b - a).count());
  }
  return least;
}

double Ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// Sends r and ticks while it stays pending; empty when it ended with status 0.
std::string RunToEnd(CommandRecord& r, const char* what) {
  r.Send();
  for (int n = 0; r.Pending() != 0 && n < 200; ++n) {
    Tick();
    r.Send();
  }
  if (r.Pending() != 0) return std::string(what) + " did not end";
  if (r.Status() != 0) return std::string(what) + " answered " + std::to_string(r.Status());
  return {};
}

std::string SetUp() {
  RtCreateParams params;
  params.imageSize = 1;  // a creation, not a size query
  params.periodUs = 1000;
  params.subCycles = 1;
  params.tscMhz = 2000;  // the manual clock's own rate
  params.softwareTimers = 16;
  if (RtCreateCoreWithRoutines(params, [] { gKernel->Clock().AdvanceMs(2); }).status !=
      RtCreateStatus::kOk) {
    return "no core";
  }
  EnableInterrupts();
  core_testing::CoreShape shape;
  shape.axes = shape.positionRecords = 3;
  CommandRecord create = core_testing::CreationRecord(shape);
  if (create.Send() != CoreCommandAnswer::Answered || create.Status() != 0) {
    return "-11 answered " + std::to_string(create.Status());
  }
  TickSourceFlags[0] = 1;
  for (uint16_t i = 0; i < 3; ++i) {
    core_testing::AxisValues v;
    v.name = plan_stream::kAxisNames[i];
    v.commandChannel = static_cast<uint16_t>(i + 1);
    CommandRecord r = core_testing::AxisRecord(v);
    if (r.Send() != CoreCommandAnswer::Answered || r.Status() != 0) {
      return "-12 of " + v.name + " answered " + std::to_string(r.Status());
    }
  }
  CommandRecord start(-1, -33, 20);
  start.Set<double>(12, 5.0);
  if (std::string why = RunToEnd(start, "-1"); !why.empty()) return why;
  CommandRecord servo(-2, -31, 20);
  servo.Set<double>(12, 5.0);
  if (std::string why = RunToEnd(servo, "-2"); !why.empty()) return why;
  Tick();
  return {};
}

struct Result {
  std::string why;                     // empty when it ran
  double coreNs = 0, referenceNs = 0;  // summed over the blocks, clock pairs taken off
  double batchReferenceNs = 0;         // the reference alone in a tight loop
  uint64_t allocations = 0;
  uint64_t compared = 0, disagreements = 0;
  std::string firstDisagreement;
};

bool Near(double a, double b) {
  return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b)) + 1e-6;
}

Result Measure(double clockPair) {
  Result result;
  if (std::string why = SetUp(); !why.empty()) {
    result.why = why;
    return result;
  }
  RtCoreDescriptor& core = *RtCoreRoot();
  const double r = core.config->resolution.countsPerUnit;
  const double ts = core.timing->periodMs / 1000.0;
  const uint16_t number = plan_stream::DefineStreamHandle(core);
  RtMotionHandle* handle = number != 0 ? RtFindMotionHandle(core, number) : nullptr;
  if (handle == nullptr) {
    result.why = "no handle with options";
    return result;
  }
  const RtAxis* axes[3];
  for (int i = 0; i < 3; ++i) {
    char name[8] = {};
    name[0] = plan_stream::kAxisNames[i][0];
    axes[i] = RtFindAxisByName(core, name);
    if (axes[i] == nullptr) {
      result.why = "no axis " + std::string(name);
      return result;
    }
  }
  const plan_reference::Limits limits = plan_stream::ReferenceLimits(axes, *handle);
  static plan_reference::Planner reference(limits);  // static: the ring is large
  plan_stream::LineStream stream(r);
  static RtMotionFrame frame;
  for (int k = 0; k < kBlocks; ++k) {
    const plan_stream::StreamBlock sb = stream.Next();
    plan_stream::FillFrame(frame, sb, number, r);

    const uint64_t before = bench_support::AllocationCount();
    const auto c0 = Clock::now();
    const int16_t status = plan_stream::SendBlock(core, frame);
    const auto c1 = Clock::now();
    result.allocations += bench_support::AllocationCount() - before;
    if (status != 0) {
      result.why = "block " + std::to_string(k) + " answered " + std::to_string(status);
      return result;
    }

    const auto r0 = Clock::now();
    reference.Push(plan_stream::ReferenceBlock(limits, sb, r, ts));
    plan_reference::Block left;
    const bool leaves = reference.Size() == plan_stream::kWindow;
    if (leaves) left = reference.PopOldest();
    const auto r1 = Clock::now();

    result.coreNs += std::max(0.0, Ns(c0, c1) - clockPair);
    result.referenceNs += std::max(0.0, Ns(r0, r1) - clockPair);
    if (leaves != (handle->queuedBlocks == plan_stream::kWindow)) {
      result.why = "the windows differ at block " + std::to_string(k);
      return result;
    }
    if (!leaves) continue;
    const RtMotionBlock& oldest = *handle->firstBlock;
    ++result.compared;
    if (!Near(oldest.junctionLimit, left.junction) || !Near(oldest.exitSpeed, left.backwardExit)) {
      if (result.disagreements++ == 0) {
        char text[200];
        std::snprintf(text, sizeof text, "block %llu: vj %.9g ve %.9g, the reference %.9g %.9g",
                      static_cast<unsigned long long>(left.id), oldest.junctionLimit,
                      oldest.exitSpeed, left.junction, left.backwardExit);
        result.firstDisagreement = text;
      }
    }
    if (!plan_stream::EndOldestBlock(core, *handle, Tick)) {
      result.why = "no block to end at block " + std::to_string(k);
      return result;
    }
  }

  // The reference alone, the same blocks in a tight loop.
  static plan_reference::Planner alone(limits);
  plan_stream::LineStream again(r);
  static plan_stream::StreamBlock blocks[kBlocks];
  for (auto& b : blocks) b = again.Next();
  double sink = 0;
  const auto b0 = Clock::now();
  for (const auto& b : blocks) {
    alone.Push(plan_stream::ReferenceBlock(limits, b, r, ts));
    if (alone.Size() == plan_stream::kWindow) sink += alone.PopOldest().backwardExit;
  }
  const auto b1 = Clock::now();
  result.batchReferenceNs = Ns(b0, b1);
  if (sink < 0) std::printf("plan: impossible sum\n");
  return result;
}

}  // namespace

int main() {
  driver_testing::KernelScope kernel;  // a manual clock: the core's time is the ticks'
  gKernel = &kernel;
  std::printf(
      "plan: %d short line blocks (X, Y, Z; 0.05 to 0.5 units, turns of 0-90 degrees, "
      "fixed seed) through RtMotionCommandEntry on one handle with options (blend "
      "kind 0, J above every speed, look-ahead depth 16), the oldest ended at 15 "
      "queued; the classic two-pass planner on the same blocks in the same run\n",
      kBlocks);
  const double clockPair = ClockPairNs();
  const Result m = Measure(clockPair);
  RtDestroyCore();
  EnableInterrupts();
  if (!m.why.empty()) {
    std::printf("plan: did not run: %s\n", m.why.c_str());
    return 1;
  }
  const double coreRate = m.coreNs > 0 ? kBlocks / (m.coreNs * 1e-9) : 0;
  const double referenceRate = m.referenceNs > 0 ? kBlocks / (m.referenceNs * 1e-9) : 0;
  const double batchRate = m.batchReferenceNs > 0 ? kBlocks / (m.batchReferenceNs * 1e-9) : 0;
  std::printf(
      "plan: core %.0f ns, reference %.0f ns per block (clock pair %.1f ns taken off "
      "each); the reference alone in a tight loop %.0f ns per block (%.0f blocks/s)\n",
      m.coreNs / kBlocks, m.referenceNs / kBlocks, clockPair, m.batchReferenceNs / kBlocks,
      batchRate);
  std::printf("plan: %llu blocks compared as they left the window, %llu disagreed%s%s\n",
              static_cast<unsigned long long>(m.compared),
              static_cast<unsigned long long>(m.disagreements),
              m.disagreements != 0 ? "; first: " : "", m.firstDisagreement.c_str());
  std::printf("plan: %.3f allocations per block (commands only)\n",
              static_cast<double>(m.allocations) / kBlocks);
  std::printf("plan: core %.0f blocks/s, reference %.0f blocks/s (target: ratio at least %.1f)\n",
              coreRate, referenceRate, kTarget);
  std::printf("plan: %.0f vs %.0f = ratio %.2f\n", coreRate, referenceRate,
              referenceRate > 0 ? coreRate / referenceRate : 0.0);
  return 0;
}
