/*
 * Hands set event signals to the commands waiting for them and keeps the ISO wait words. A wake
 * pass walks the event-wait list first and the timed waits on the I/O-wait list second, so when
 * both want the same signal the event-wait list gets it. Both stores are static words with no lock
 * of their own.
 */
#include "server/executive/event_signals.h"

#include <algorithm>
#include <cstring>

#include "server/executive/command_lifecycle.h"
#include "server/executive/io_wait_threads.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"

namespace {

bool AllClear(const uint32_t (&words)[kEventSignalWords]) {
  return std::all_of(std::begin(words), std::end(words), [](uint32_t w) { return w == 0; });
}

}  // namespace

std::array<uint32_t, 2>& IsoWaitWords() {
  static std::array<uint32_t, 2> words{};
  return words;
}

EventSignalWords& EventSignals() {
  static EventSignalWords signals{};
  return signals;
}

void SetEventSignalsForStop() { EventSignals() = {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}; }

namespace {

// A timed EVW waits on the I/O-wait list with its record in its request argument.
bool IsTimedEventWait(const CommandRecord& command) {
  const ArgumentRecord* record = command.requestArgument;
  if (record == nullptr || record->length < static_cast<int32_t>(sizeof(uint32_t))) return false;
  uint32_t code = 0;
  std::memcpy(&code, record->data, sizeof code);
  return code == WaitCode("EVW ");
}

void WakeWaitersOf(CommandList* list, bool timedOnly) {
  if (list == nullptr) return;
  EventSignalWords& signals = EventSignals();
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(list, position)) {
    uint32_t(&wait)[kEventSignalWords] = command->eventWaitWords;
    if (command->ownerKind == kOwnerCncHead || AllClear(wait) ||
        (timedOnly && !IsTimedEventWait(*command))) {
      ++position;
      continue;
    }
    // A signal taken here leaves the store too, so it serves one command, the first in the list
    // that wants it. With wait 0110 and signals 0010 in binary, taken is 0010: the signal is used
    // up and the command still waits for 0100.
    for (size_t w = 0; w < kEventSignalWords; ++w) {
      const uint32_t taken = wait[w] & signals[w];
      wait[w] &= ~taken;
      signals[w] &= ~taken;
    }
    if (!AllClear(wait)) {
      ++position;
      continue;
    }
    CompleteCommand(command);
    if (CommandPool.ListGetAt(list, position) == command) ++position;  // it stayed
  }
}

}  // namespace

void WakeEventWaiters() {
  WakeWaitersOf(EventWaitList, false);
  WakeWaitersOf(IoWaitList, true);
}
