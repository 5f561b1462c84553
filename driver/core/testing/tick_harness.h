#pragma once
// A real-time core on a manual kernel clock, ticked the way a cycle source ticks it: advance
// the clock one tick interval (the period over its N sub-cycles), then run RtTick inside the
// core mutex (CoreRequestLock) with the core flag taken, then serve the core's memory request.
// Level probes log each call of a level's routine; a probed level without live contexts is given
// one.
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/tests/fakes/kernel_scope.h"

namespace core_testing {

struct TickCoreOptions {
  int32_t periodUs = 1000;
  int32_t subCycles = 1;
  uint32_t creationFlags = 0;
  double tscMhz = 2000;  // the manual clock's own rate, so intervals measure as nominal
  int32_t softwareTimers = 16;
};

class TickHarness {
 public:
  explicit TickHarness(const TickCoreOptions& options = {});
  ~TickHarness();
  TickHarness(const TickHarness&) = delete;
  TickHarness& operator=(const TickHarness&) = delete;

  // Each: one tick interval on the clock, then one tick.
  void TickN(int n = 1);
  // One tick at the clock's current time.
  void TickNow();
  // Moves the clock by a number of tick intervals (fractions allowed) without ticking.
  void AdvanceIntervals(double intervals);
  // Off: the core's memory requests stay with the driver, as while it is busy elsewhere.
  void ServeMemoryRequests(bool serve) { serveMemory_ = serve; }

  bool HasCore() const { return RtCoreRoot() != nullptr; }
  RtCoreDescriptor& Core() { return *RtCoreRoot(); }
  RtStateBlock& State() { return *Core().state; }
  RtConfigRecord& Config() { return *Core().config; }
  wdm::ManualKernelClock& Clock() { return kernel_.Clock(); }
  int64_t IntervalUnits() const { return intervalUnits_; }  // 100 ns units per tick

 private:
  driver_testing::KernelScope kernel_;
  int64_t intervalUnits_ = 0;
  bool serveMemory_ = true;
};

struct ProbeCall {
  RtLevel level = RtLevel::kRemoval;
  uint64_t cycle = 0;          // the core's cycle count at the call
  uint16_t subCycleIndex = 0;  // the timing record's index at the call
  const void* context = nullptr;
};

// Probe routines on levels of the running core. One set of probes at a time.
class LevelProbes {
 public:
  explicit LevelProbes(RtCoreDescriptor& core);
  ~LevelProbes();  // gives the probed levels their routines back
  LevelProbes(const LevelProbes&) = delete;
  LevelProbes& operator=(const LevelProbes&) = delete;

  // Logs each call of level's routine, then runs the routine the level had (if any).
  void Probe(RtLevel level);
  // Runs inside each logged call.
  void OnCall(std::function<void(const ProbeCall&)> action) { action_ = std::move(action); }

  const std::vector<ProbeCall>& Calls() const { return calls_; }
  // The levels called while the cycle count was cycle, in call order.
  std::vector<RtLevel> LevelsOfCycle(uint64_t cycle) const;
  void ClearCalls() { calls_.clear(); }

 private:
  static void Routine(void* context, RtTaskRecord* task);

  RtCoreDescriptor& core_;
  RtTaskRoutine original_[kRtLevelCount + 1] = {};
  bool probed_[kRtLevelCount + 1] = {};
  uint8_t dummyContext_ = 0;
  std::vector<ProbeCall> calls_;
  std::function<void(const ProbeCall&)> action_;
};

}  // namespace core_testing
