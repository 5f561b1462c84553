#include "server/executive/timed_wait_timer.h"

#include "platform/win32/clock.h"
#include "server/executive/command_lifecycle.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

void TimedWaitTimerProc() {
  const uint32_t now = win32::CurrentClock().TickCount();
  win32::Guard guard(ExecutiveLock());
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(TimedWaitList, position)) {
    const ArgumentRecord* window = command->requestArgument;
    if (window != nullptr && !InsideWindow(*window, now)) CompleteCommand(command);
    if (command->owner == TimedWaitList) ++position;
  }
}
