#include "server/executive/module_callback_hooks.h"

#include <cstring>
#include <utility>

#include "server/config/axis_definition.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/task_groups.h"

void RestoreDefaultModuleCallbackHooks() {
  ModuleCallbackHooks hooks;
  // A probe or search parked at a module ends as the driver's completion ends it.
  // A manual command frees its axis, as the driver's completion of it does.
  hooks.CompleteCommand = [](CommandRecord* command) {
    ReleaseManualElement(command);
    if (!FinishBoundWait(command)) CompleteCommand(command);
  };
  hooks.StepCannedCycle = [](CommandRecord* command) { CompleteCommand(command); };
  hooks.TaskGroupsInUse = [] { return TaskGroupsInUse(); };
  // Only moves meet in the groups; a probe or search still ends with its results.
  hooks.ReleaseCommandGroups = [](CommandRecord* command) {
    const auto code = static_cast<MotionCode>(command->commandCode);
    if (code == MotionCode::Mov || code == MotionCode::Mor) {
      ReleaseCommandGroups(command);
      return;
    }
    ReleaseManualElement(command);
    if (!FinishBoundWait(command)) CompleteCommand(command);
  };
  hooks.FinishTouchProbe = [](CommandRecord* command) { FinishControllerTouch(command); };
  hooks.StartAxisErrorTask = [](const AxisDefinition& axis, int code, int axisNumber) {
    // Copies: StartGpTask upper-cases in place and other threads read the axis table.
    char program[sizeof axis.taskErrorPp + 1] = {};
    char section[sizeof axis.taskErrorName + 1] = {};
    std::memcpy(program, axis.taskErrorPp, sizeof axis.taskErrorPp);
    std::memcpy(section, axis.taskErrorName, sizeof axis.taskErrorName);
    (void)StartGpTask(program, section, axis.taskErrorModeRun, code, axisNumber, 0.0);
  };
  ModuleCallbackNeighbours() = std::move(hooks);
}
