/*
 * Fills the hooks through which lower layers reach command release, canned cycles and ISO channel
 * stops.
 */
#include "server/process/layer_hooks.h"

#include "server/devicelink/module_callbacks.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/module_callback_hooks.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/heads/canned_cycle_steps.h"
#include "server/records/record_pools.h"

void InstallLayerHooks() {
  CommandPool.SetOwnedRelease(ReleaseCommandOwned);
  // Must come before the assignment below: the defaults include a canned-cycle step, and restoring
  // them later would put it back over the ISO one.
  RestoreDefaultModuleCallbackHooks();
  // The canned cycles live above the executive: their step replaces the default completion.
  ModuleCallbackNeighbours().StepCannedCycle = [](CommandRecord* command) {
    StepCannedCycle(command);
  };
  SetIsoChannelStops(
      {.cnc = StopIsoCncChannel, .lathe = StopIsoLatheChannel, .drill = StopIsoDrillChannel});
}
