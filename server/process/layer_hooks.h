#pragma once
// Where a lower folder calls on an upper one, the lower folder owns a small hook that does
// nothing until it is installed; the upper folders' own are installed here. The start-up
// installs them first (RunExecutiveStartup, before the workers, the modules and the boot
// programs), and the tests' environments do the same; they stay for the life of the process.
//
//   hook (owned by)                                      installed from
//   CommandPool's release of what a command owns         executive: ReleaseCommandOwned
//     (records/record_pools.h)
//   the drive modules' callbacks: completion, error      executive: module_callback_hooks.h
//     tasks (devicelink/module_callbacks.h)
//   the canned-cycle step of the module callbacks and    iso: StepCannedCycle
//     the motion-signal rows (devicelink)
//   the kill of an ISO channel                           iso: StopIso*Channel
//     (executive/com_object_state.h)
void InstallLayerHooks();
