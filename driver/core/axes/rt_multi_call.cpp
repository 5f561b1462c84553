#include "driver/core/axes/rt_multi_call.h"

#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_start.h"

namespace {

constexpr int16_t kTaskReported = -1;
constexpr int16_t kReturnMoveEnded = -2;  // the return move of cycle start
constexpr int16_t kCodeStop = -7;
constexpr int16_t kCodeCycleStart = -5;
constexpr int16_t kCodeServoOn = -2;

// The end of a stop leaves no handle behind: every slot but the persistent one is freed,
// a core handle it still names is marked as left behind.
void FreeSlotsAfterStop(RtConfigRecord& config) {
  RtAxisHandleTable& table = RtAxisHandles();
  for (RtAxisHandleSlot& slot : table.slots) {
    if (slot.identifier == 0 || slot.identifier == kRtPersistentIdentifier) continue;
    if (slot.coreHandle > 0) slot.coreHandle = static_cast<int16_t>(-slot.coreHandle);
    slot.identifier = 0;
  }
  table.openCount = 0;
  config.flags1 &= static_cast<uint16_t>(~kRtAxisHandleOpen);
}

// What an operation's end does beyond pending 0.
void Ended(RtCommand& command) {
  RtConfigRecord& config = *command.core->config;
  const int16_t code = command.header.code;
  if (code == kCodeStop && command.header.status == 0) FreeSlotsAfterStop(config);
  if (code == kCodeServoOn && command.Status() == RtCommandStatus::kTaskFailed) {
    config.systemState = kRtSystemStateEmergency;
    config.flags2 |= kRtGeneralEmergency;
  }
}

// A start refused with a status ran nothing, except one that found no timer for its wait.
bool RefusedAtStart(const RtCommand& command) {
  return command.header.status != 0 &&
         command.header.status != static_cast<int16_t>(RtSystemOperationStatus::kNoTimer);
}

void Start(RtCommand& command, RtMultiCallStarter start) {
  RtAxisHandleSlot& slot = *command.slot;
  command.header.flags |= kRtCommandStarted;
  command.header.pending = kRtNotFinished;
  const int16_t firstBefore = slot.firstStatus;
  const int16_t secondBefore = slot.secondStatus;
  slot.firstStatus = 1;
  slot.secondStatus = 1;
  switch (start(command, RtMultiCallWords{&slot.firstStatus, &slot.secondStatus})) {
    case RtMultiCallStart::kRunning:
      break;
    case RtMultiCallStart::kFinished:
      command.header.pending = kRtFinished;
      // The words may still carry the end of an earlier operation of the same identifier
      // that its sender has yet to read (the server sends servo on, emergency and stop on
      // one): a refusal leaves them as they were.
      if (RefusedAtStart(command)) {
        slot.firstStatus = firstBefore;
        slot.secondStatus = secondBefore;
      }
      Ended(command);
      break;
    case RtMultiCallStart::kRestart:
      command.header.flags &= static_cast<uint16_t>(~kRtCommandStarted);
      command.header.flags |= kRtCommandRestart;
      command.header.pending = kRtNotFinished;
      command.SetStatus(RtCommandStatus::kDone);
      break;
  }
}

bool DoneWordEnds(const RtCommand& command, int16_t word) {
  return word == kTaskReported ||
         (command.header.code == kCodeCycleStart && word == kReturnMoveEnded);
}

void Poll(RtCommand& command) {
  const RtAxisHandleSlot& slot = *command.slot;
  command.header.pending = kRtNotFinished;
  if (DoneWordEnds(command, slot.secondStatus)) {
    command.header.pending = kRtFinished;
    Ended(command);
  } else if (slot.firstStatus == kTaskReported) {
    command.SetStatus(RtCommandStatus::kTaskFailed);
    command.header.pending = kRtFinished;
    Ended(command);
  }
}

}  // namespace

void RtRunMultiCall(RtCommand& command, RtMultiCallStarter start) {
  if ((command.header.flags & kRtCommandStarted) == 0) {
    Start(command, start);
  } else {
    Poll(command);
  }
}
