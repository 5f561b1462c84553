#include "server/executive/timed_wait_timer.h"

#include "platform/win32/clock.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

void TimedWaitTimerProc() {
  win32::Guard guard(ExecutiveLock());
  // The tick is read under the lock that parks the waits: read before it, a wait parked while
  // this tick stood at the lock would start after "now" and look long past its end.
  const uint32_t now = win32::CurrentClock().TickCount();
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(TimedWaitList, position)) {
    const ArgumentRecord* window = command->requestArgument;
    if (window != nullptr && !InsideWindow(*window, now)) CompleteCommand(command);
    if (command->owner == TimedWaitList) ++position;
  }
}
