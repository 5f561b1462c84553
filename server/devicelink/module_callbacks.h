#pragma once
// The functions each drive module receives in its Open call, one pair per bus, called from
// the module's own threads at any time after Open.
//
//   done(token):    under ExecutiveLock, the command offered with that token is found on its
//                   bus's wait list and finished there (canned cycle stepped, task groups
//                   released, the controller's touch probe read back, or completed); a token
//                   no command on the list holds (0, one already reported, one of a recycled
//                   command), or a report after the module's Close, changes nothing.
//   error(axis, code): the first report while AlarmLatched is clear is logged (and starts the
//                   axis's error task); TwinCAT and ETEL also stop the machine every time.
//
// AlarmLatched is tested and set as one atomic exchange, so reports arriving together from
// several module threads are logged once.
#include <cstdint>
#include <functional>
#include <string>

#include "server/devicelink/drive_buses.h"

struct AxisDefinition;

// What the callbacks call on the executive. Until the executive installs its own at start-up
// (RestoreDefaultModuleCallbackHooks, executive/module_callback_hooks.h) each does nothing:
// a report then finishes no command and starts no task.
struct ModuleCallbackHooks {
  std::function<void(CommandRecord*)> CompleteCommand = [](CommandRecord*) {};
  std::function<void(CommandRecord*)> StepCannedCycle = [](CommandRecord*) {};
  std::function<bool()> TaskGroupsInUse = [] { return false; };
  std::function<void(CommandRecord*)> ReleaseCommandGroups = [](CommandRecord*) {};
  std::function<void(const AxisDefinition& axis, int code, int axisNumber)> StartAxisErrorTask =
      [](const AxisDefinition&, int, int) {};
  // The controller's touch probe (code 12) that is neither a cycle nor under task groups: its
  // positions read back through the controller, stored, the jump, the completion. Null: it
  // completes as any other command.
  std::function<void(CommandRecord*)> FinishTouchProbe;
};
ModuleCallbackHooks& ModuleCallbackNeighbours();

// The token a module's IfDrive or HandlerDrive is given for command: the command's own while
// it is unspent (its offers are one group at the module), a new one once its done report
// spent it; never 0, kept in the command's moduleToken. Null (a read) gives 0.
int IssueModuleToken(CommandRecord* command);

void DriveDoneCallbackTwinCat(int token);
void DriveDoneCallbackCanOpen(int token);
void DriveDoneCallbackPellor(int token);
void DriveDoneCallbackController(int token);
void DriveDoneCallbackEtel(int token);

void DriveErrorCallbackTwinCat(const char* axisName, int code);
void DriveErrorCallbackCanOpen(const char* axisName, int code);
void DriveErrorCallbackPellor(const char* axisName, int code);
void DriveErrorCallbackController(const char* axisName, int code);
void DriveErrorCallbackEtel(const char* axisName, int code);

// The pair handed to the module of a bus.
DriveDoneCallback DoneCallbackOf(DriveBus bus);
DriveErrorCallback ErrorCallbackOf(DriveBus bus);
