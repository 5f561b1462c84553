#include "server/process/layer_hooks.h"

#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/module_callback_hooks.h"
#include "server/iso/iso_channel_control.h"
#include "server/records/record_pools.h"

void InstallLayerHooks() {
  CommandPool.SetOwnedRelease(ReleaseCommandOwned);
  RestoreDefaultModuleCallbackHooks();
  SetIsoChannelStops(
      {.cnc = StopIsoCncChannel, .lathe = StopIsoLatheChannel, .drill = StopIsoDrillChannel});
}
