#pragma once
// The executive's side of the drive modules' callbacks (module_callbacks.h): a reported
// command is completed, and so is one with a canned cycle until the process layer installs
// the cycle step (process/layer_hooks.h); the axis's error task starts with StartGpTask
// (process_step_thread.h) on copies of the axis's fields.

// Installs them, over whatever a test put in their place (the start-up through
// InstallLayerHooks, process/layer_hooks.h).
void RestoreDefaultModuleCallbackHooks();
