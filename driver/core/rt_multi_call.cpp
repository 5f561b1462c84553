/*
 * Carries a command over several calls: the first starts the work, later ones poll two status
 * words in the command's handle slot until one reads -1.
 */
#include "driver/core/rt_multi_call.h"

#include "driver/core/rt_axis_handles.h"

namespace {

constexpr int16_t kTaskReported = -1;

void Start(RtCommand& command, RtMultiCallStarter start) {
  RtAxisHandleSlot& slot = *command.slot;
  command.header.flags |= kRtCommandStarted;
  command.header.pending = kRtNotFinished;
  // Reset before the starter gets the addresses, so a -1 left by earlier work can't end this
  // command.
  slot.firstStatus = 1;
  slot.secondStatus = 1;
  switch (start(command, RtMultiCallWords{&slot.firstStatus, &slot.secondStatus})) {
    case RtMultiCallStart::kRunning:
      break;
    case RtMultiCallStart::kFinished:
      command.header.pending = kRtFinished;
      break;
    case RtMultiCallStart::kRestart:
      // Without the started bit, the next call goes through Start again instead of Poll.
      command.header.flags &= static_cast<uint16_t>(~kRtCommandStarted);
      command.header.flags |= kRtCommandRestart;
      command.header.pending = kRtNotFinished;
      command.SetStatus(RtCommandStatus::kDone);
      break;
  }
}

void Poll(RtCommand& command) {
  const RtAxisHandleSlot& slot = *command.slot;
  command.header.pending = kRtNotFinished;
  // Tested first: if both words hold -1, the command finishes without kTaskFailed.
  if (slot.secondStatus == kTaskReported) {
    command.header.pending = kRtFinished;
  } else if (slot.firstStatus == kTaskReported) {
    command.SetStatus(RtCommandStatus::kTaskFailed);
    command.header.pending = kRtFinished;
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
