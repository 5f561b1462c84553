/*
 * Takes a state block from whatever it held to a running core: record cells first, then a cleared
 * and stopped block, its table, its rate, and finally the run state.
 */
#include "driver/core/frame/rt_setup_tasks.h"

#include <cstring>
#include <type_traits>

#include "driver/core/frame/rt_task_table.h"
#include "driver/core_services.h"
#include "platform/wdm/locks.h"

static_assert(std::is_trivially_copyable_v<RtStateBlock>, "cleared with memset");

void RtSetupTasks(RtStateBlock& state, RtConfigRecord& config, const std::function<void()>& wait) {
  config.motionEventFlag = GetMotionSignalFlag();
  config.tickSourceFlags = GetTickSourceFlags();
  config.coreMemoryRequest = GetCoreMemoryRequest();

  // The given rate lives in the block the memset clears, so it is saved first.
  const uint64_t givenRate = state.tscTicksPerSecond;
  const bool wasDisabled = wdm::ProcessorInterruptsDisabled();
  DisableInterrupts();
  std::memset(&state, 0, sizeof state);
  state.flags = kRtStop;
  if (!wasDisabled) EnableInterrupts();

  RtBuildTaskTable(state);
  RtCalibrateTsc(state, givenRate, wait);

  state.overrunCount = 0;
  state.cycleCount = 0;
  state.flags |= kRtRun;
  state.enabledLevelMask = kRtAllLevelsMask;
  // The stop flag drops last, once counters and levels are set.
  state.flags &= static_cast<uint16_t>(~kRtStop);
}
