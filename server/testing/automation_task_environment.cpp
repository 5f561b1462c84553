/*
 * Puts in place the process-wide state that automation tasks run against, then drives the
 * executive by hand on the calling thread. Pass runs the process steps and Tick moves time, while
 * posted events wait in loop until Events dispatches them to firing. The destructor withdraws the
 * pointers to clock and loop in its body, before those members are destroyed.
 */
#include "server/testing/automation_task_environment.h"

#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/executive/com_object_state.h"
#include "server/executive/executive_services.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/timed_wait_timer.h"
#include "server/executive/worker_threads.h"
#include "server/records/event_dispatch.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/server_globals.h"

namespace server_testing {

AutomationTaskEnvironment::AutomationTaskEnvironment() : savedPaths_(Paths()) {
  // The clock is installed first, so the set-up calls below already run on manual time.
  win32::SetCurrentClock(&clock);
  InitHandlePools();
  Paths().PathPartProgramGP = kFolder;
  // The settings member puts these two values back after the destructor's body.
  Settings().NoMessageBox = 1;
  Settings().EmergencyOnError = 0;
  // Expressions read the global variables, as the server's start sets them up.
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  SystemRunStateWords.Reset();
  InstallEventDropHandler(loop);
  SetServerMainLoop(&loop);
  WorkerThreadEvents().ResetAll();
  ProcessStepThreadStarting();
}

// Drains the queue first, while loop is still installed and firing can still take the events.
AutomationTaskEnvironment::~AutomationTaskEnvironment() {
  (void)Events();
  SetServerMainLoop(nullptr);
  SystemRunStateWords.Reset();
  BreakPointSwitch.store(0);
  SetExpressionGlobals(nullptr, 0);
  Paths() = savedPaths_;
  InitHandlePools();
  win32::SetCurrentClock(nullptr);
}

void AutomationTaskEnvironment::Pass() { RunProcessStepPass(); }

void AutomationTaskEnvironment::Tick(uint32_t ms) {
  // The order matters: the timer procedure must see the advanced time, so a wait of 50 ms can be
  // found due by Tick(50).
  clock.Advance(ms);
  TimedWaitTimerProc();
}

void AutomationTaskEnvironment::Locked(const std::function<void()>& call) {
  win32::Guard guard(ExecutiveLock());
  call();
}

std::vector<FiredEvent> AutomationTaskEnvironment::Events() {
  loop.RunPending([](const win32::ThreadMessage& m) { DispatchEventMessage(m); });
  return firing.Events();
}

std::string AutomationTaskEnvironment::Log() const {
  // A log that has not been written yet reads as empty text.
  const std::string path = EventLogPath();
  return FileExists(path) ? ReadWholeFile(path) : std::string();
}

}  // namespace server_testing
