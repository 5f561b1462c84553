#include "server/executive/acknowledge_waits.h"

#include <cstring>
#include <string_view>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int32_t kAcknowledgeWaitCode = 5;  // the I/O-wait command code

bool IsAcknowledgeWait(const CommandRecord& c) {
  if (c.commandCode != kAcknowledgeWaitCode || c.requestArgument == nullptr) return false;
  IoWaitRecord wait;
  std::memcpy(&wait, c.requestArgument->data, sizeof wait);
  return wait.code == WaitCode("WIN ");
}

// Posts the acknowledge text, opens a new window of the wait's time-out from now and
// returns the task to the I/O-wait list.
void ReleaseAcknowledgeWait(CommandRecord* c) {
  ArgumentRecord& argument = *c->requestArgument;
  IoWaitRecord wait;
  std::memcpy(&wait, argument.data, sizeof wait);
  const size_t textLength = strnlen(wait.acknowledgeText, sizeof wait.acknowledgeText);
  if (textLength > 0) {
    (void)PostEvento(1, std::string_view(wait.acknowledgeText, textLength), wait.eventValue);
  }
  const uint32_t now = win32::CurrentClock().TickCount();
  // A negative time-out is no window at all: over at the next pass, as a time-out of 0.
  const uint32_t length = wait.timeoutMs > 0 ? static_cast<uint32_t>(wait.timeoutMs) : 0;
  wait.startTick = now;
  wait.endTick = now + length;
  std::memcpy(argument.data, &wait, sizeof wait);
  argument.startTick = wait.startTick;
  argument.endTick = wait.endTick;
  (void)CommandPool.MoveCommand(WinWaitList, IoWaitList, c);
  WorkerEvent(WorkerId::IoWait).Set();
}

}  // namespace

void ReleaseParkedCommands() {
  win32::Guard guard(ExecutiveLock());
  if (WinWaitList == nullptr) return;
  for (int guardCount = 0; guardCount < 1000000; ++guardCount) {
    CommandRecord* c = CommandPool.ListGetAt(WinWaitList, 1);
    if (c == nullptr) return;
    if (IsAcknowledgeWait(*c))
      ReleaseAcknowledgeWait(c);
    else
      CompleteCommand(c);
    if (CommandPool.ListGetAt(WinWaitList, 1) == c) return;  // stuck: never spin
  }
}
