/*
 * Drives the global pseudo-commands to completion from motion events. HandleMotionEvent walks the
 * motion-wait list under ExecutiveLock and offers each record to HandleGlobalPseudoCommand, which
 * polls the driver by sending the command's own request again and reads the answer from that same
 * record. An answer still pending leaves the command in the list for the next event; otherwise its
 * code decides between a second request and completion.
 */
#include "server/motion_signal_rows.h"

#include "server/command_lifecycle.h"
#include "server/command_lists.h"
#include "server/device_services.h"
#include "server/driver_link.h"
#include "server/global_operations.h"
#include "server/record_pools.h"
#include "server/server_globals.h"

namespace {

// The stop flag falls before CompleteCommand, so whatever runs on completion already sees the stop
// as over.
void Complete(CommandRecord* command, bool clearsStop) {
  if (clearsStop) StopInProgress = 0;
  CompleteCommand(command);
}

void Refused(CommandRecord* command, const VosDrvCommandRecord& answer, bool clearsStop) {
  LogRefusedGlobalRequest(answer);
  Complete(command, clearsStop);
}

// Rows 91 and 93: a request still reading its first code is re-sent as the second.
void HandleTwoStep(CommandRecord* command, GlobalRequestRecord& request, GlobalRequestCode first,
                   GlobalRequestCode second, int16_t secondId, bool clearsStop) {
  if (IsRefused(request.header)) return Refused(command, request.header, clearsStop);
  if (request.header.pending != 0) return;
  if (request.header.code != static_cast<int16_t>(first)) return Complete(command, clearsStop);
  // The same record is reused, and its code remembers the step: at a later poll it no longer
  // equals first, so the answer completes the command. Flags, pending and status are reset so that
  // the first answer cannot be taken for the second.
  request.header.code = static_cast<int16_t>(second);
  request.header.id = secondId;
  request.header.flags = 0;
  request.header.pending = 0;
  request.header.status = 0;
  SendDriverCommand(&request.header);
  // Status 0 right after sending means the second request is under way; the command stays parked
  // until a later motion event.
  if (request.header.status == 0) return;
  Refused(command, request.header, clearsStop);
}

}  // namespace

bool HandleGlobalPseudoCommand(CommandRecord* command) {
  if (command == nullptr) return false;
  const auto code = static_cast<PseudoCommandCode>(command->commandCode);
  switch (code) {
    case PseudoCommandCode::CycleStart:
    case PseudoCommandCode::Hold:
    case PseudoCommandCode::Stop:
    case PseudoCommandCode::ServoOn:
    case PseudoCommandCode::EmergencyOrShutdown:
      break;
    default:
      return false;
  }
  // Also used when there is no device, so a stop that nothing can answer still clears
  // StopInProgress.
  const bool clearsStop = code == PseudoCommandCode::Stop;
  // No device at all (the real link with no handle open): nothing will ever answer.
  if (&CurrentDriverLink() == static_cast<DriverLink*>(&DeviceLink()) && NoDriverDevice()) {
    Complete(command, clearsStop);
    return true;
  }
  GlobalRequestRecord* request = GlobalRequestOf(command);
  if (request == nullptr) return true;  // no request: left waiting, as the table says
  SendDriverCommand(&request->header);  // the poll
  if (request->header.pending != 0) return true;
  switch (code) {
    case PseudoCommandCode::CycleStart:
      HandleTwoStep(command, *request, GlobalRequestCode::CycleStart,
                    GlobalRequestCode::CycleStartSecond, kCycleStartSecondHandleId, false);
      break;
    case PseudoCommandCode::Stop:
      HandleTwoStep(command, *request, GlobalRequestCode::Hold, GlobalRequestCode::Stop,
                    kGlobalHandleId, true);
      break;
    case PseudoCommandCode::Hold:
    case PseudoCommandCode::ServoOn:
      if (IsRefused(request->header)) Refused(command, request->header, false);
      else if (request->header.pending == 0) Complete(command, false);
      break;
    default:  // 99: the status is not examined for the ending, only logged
      if (request->header.pending != 0) break;
      if (IsRefused(request->header)) LogRefusedGlobalRequest(request->header);
      Complete(command, false);
      break;
  }
  return true;
}

void HandleMotionEvent() {
  win32::Guard guard(ExecutiveLock());
  if (MotionWaitList == nullptr) return;
  // Positions count from 1. With A and B waiting, completing A moves B to position 1, so position
  // must stay or B would be skipped.
  for (int32_t position = 1;;) {
    CommandRecord* command = CommandPool.ListGetAt(MotionWaitList, position);
    if (command == nullptr) return;
    (void)HandleGlobalPseudoCommand(command);
    if (CommandPool.ListGetAt(MotionWaitList, position) == command) ++position;
  }
}
