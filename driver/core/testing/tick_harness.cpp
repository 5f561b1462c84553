/*
 * Plays the cycle source for a core on a manual clock: it moves the clock, runs the tick under the
 * core mutex and flag, then serves the memory request. Level probes replace a task record's
 * routine with one shared static routine, which logs the call, runs the test's action and passes
 * on to the saved routine. That routine finds its probes through a single file-wide pointer, so
 * two sets cannot live at once.
 */
#include "driver/core/testing/tick_harness.h"

#include <gtest/gtest.h>

#include <cassert>

#include "driver/core/entry/rt_level_binding.h"
#include "driver/core/entry/rt_tick.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

LevelProbes* activeProbes = nullptr;

RtCreateParams ParamsOf(const TickCoreOptions& options) {
  RtCreateParams params;
  params.imageSize = 1;  // a creation, not a size query
  params.periodUs = options.periodUs;
  params.subCycles = options.subCycles;
  params.creationFlags = options.creationFlags;
  params.tscMhz = options.tscMhz;
  params.softwareTimers = options.softwareTimers;
  return params;
}

}  // namespace

TickHarness::TickHarness(const TickCoreOptions& options) {
  const RtCreateParams params = ParamsOf(options);
  // A manual clock stands still unless moved, so the routine handed to the creation advances it 2
  // ms per call.
  const RtCreateResult result = RtCreateCoreWithRoutines(params, [this] { Clock().AdvanceMs(2); });
  if (result.status != RtCreateStatus::kOk) ADD_FAILURE() << "the tick harness made no core";
  const int32_t period = options.periodUs > 0 ? options.periodUs : kRtDefaultPeriodUs;
  const int32_t n =
      options.subCycles == 0 ? 1 : (options.subCycles < 0 ? -options.subCycles : options.subCycles);
  // In 100 ns units: 1000 us over 4 sub-cycles gives 1000 * 10 / 4 = 2500. A count of -4 gives the
  // same, and 0 counts as one sub-cycle.
  intervalUnits_ = int64_t{period} * 10 / n;
  EnableInterrupts();
}

TickHarness::~TickHarness() {
  RtDestroyCore();
  EnableInterrupts();
}

void TickHarness::TickN(int n) {
  for (int i = 0; i < n; ++i) {
    Clock().Advance(intervalUnits_);
    TickNow();
  }
}

void TickHarness::TickNow() {
  {
    // The inner scope releases the mutex before the memory request is served.
    wdm::SpinLockGuard core(CoreRequestLock);
    AcquireCoreFlag();
    RtTick();
    ReleaseCoreFlag();
  }
  if (serveMemory_) ServiceCoreMemoryRequest();  // as the cycle source does after its tick
}

void TickHarness::AdvanceIntervals(double intervals) {
  Clock().Advance(static_cast<int64_t>(intervals * static_cast<double>(intervalUnits_)));
}

LevelProbes::LevelProbes(RtCoreDescriptor& core) : core_(core) {
  assert(activeProbes == nullptr && "one set of level probes at a time");
  activeProbes = this;
}

LevelProbes::~LevelProbes() {
  // Routines go back just while the same core is still the root; after its end the task records
  // must not be touched.
  if (RtCoreRoot() == &core_) {
    for (int level = 1; level <= kRtLevelCount; ++level) {
      // The probe arrays are indexed by level number, with entry 0 unused, while the core's level
      // table starts at 0.
      if (probed_[level]) core_.state->levels[level - 1]->routine = original_[level];
    }
  }
  activeProbes = nullptr;
}

void LevelProbes::Probe(RtLevel level) {
  const int number = LevelNumber(level);
  assert(number >= 1 && number <= kRtLevelCount);
  RtTaskRecord* task = core_.state->levels[LevelSlot(level)];
  // The routine is saved on the first probe alone. Saving again would store the probe routine as
  // its own original, and a call would then recurse without end.
  if (!probed_[number]) {
    original_[number] = task->routine;
    probed_[number] = true;
  }
  task->routine = &LevelProbes::Routine;
  // Levels 1 and 2 run on their queues once something is posted; the others need a context.
  if (level > RtLevel::kInsertion && task->count == 0) {
    task->contexts[task->count++] = &dummyContext_;
  }
}

std::vector<RtLevel> LevelProbes::LevelsOfCycle(uint64_t cycle) const {
  std::vector<RtLevel> levels;
  for (const ProbeCall& call : calls_) {
    if (call.cycle == cycle) levels.push_back(call.level);
  }
  return levels;
}

void LevelProbes::Routine(void* context, RtTaskRecord* task) {
  LevelProbes* probes = activeProbes;
  if (probes == nullptr) return;
  const ProbeCall call{static_cast<RtLevel>(task->level), probes->core_.state->cycleCount,
                       probes->core_.timing->subCycleIndex, context};
  probes->calls_.push_back(call);
  if (probes->action_) probes->action_(call);
  // A level may have had no routine. The dummy context is no real object, so it is logged but kept
  // from the original routine.
  if (RtTaskRoutine original = probes->original_[task->level]) {
    if (context != &probes->dummyContext_) original(context, task);
  }
}

}  // namespace core_testing
