/*
 * Creates, refreshes and ends the spindle command that accompanies a lathe channel. The two
 * commands point at each other, and the link counts only when both directions agree. The command's
 * argument carries the axis, spindle, speed and direction to the I/O wait thread, which is woken
 * once everything is filled.
 */
#include "server/iso/lathe/lathe_spindle_command.h"

#include <cstring>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/spindle_following.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"

namespace {

constexpr int16_t kG96On = 96;

// The channel's spindle command, when the link holds both ways.
CommandRecord* SpindleCommandOf(CommandRecord* channel) {
  CommandRecord* spindle = channel->spindleFollowing;
  return spindle != nullptr && spindle->spindleFollowing == channel ? spindle : nullptr;
}

// The argument from the head and the channel's first process node; the serving thread's four
// doubles stay.
void Fill(SurfaceSpeedArgument& a, const HeadArea& area, const ChannelHeadRecord& node) {
  a.code = kSurfaceSpeedCode;
  a.phase = 0;
  // The map counts axes from 1, so a value of 1 means slot 0. A value of 0 gives -1: no axis is
  // held, the index becomes -1 and the reference position 0.
  const int slot = area.axisIndexMap[1] - 1;  // the second plane axis: X on a lathe
  const bool held = slot >= 0 && slot < kHeadNodeSlots && node.slots[slot].present != 0;
  a.axisIndex = held ? node.slots[slot].index : int16_t{-1};
  a.axisKind = held ? node.slots[slot].kind : int16_t{0};
  a.spindleIndex = node.spindleIndex;
  a.referencePosition = slot >= 0 && slot < kHeadAreaAxes ? area.newestPreparedPosition[slot] : 0.0;
  a.speed = area.speed;
  a.direction = area.spindleDirection == 1 ? -1.0 : 1.0;
}

}  // namespace

void StartSpindleCommandTornio(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr) return;
  const ChannelHeadRecord* node = record->headList;
  const HeadArea* area = GetHeadArea(record->headNumber);
  if (node == nullptr || node->spindleBound == 0 || area == nullptr) return;
  // A repeated start makes no second command: the running one gets the new speed, direction and
  // position, and its phase returns to 0.
  if (CommandRecord* spindle = SpindleCommandOf(channel)) {
    if (SurfaceSpeedArgument* a = SurfaceSpeedOf(spindle)) Fill(*a, *area, *node);
    return;
  }
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return;
  CommandRecord* spindle = CommandPool.NewCommand(IoWaitList);
  if (spindle == nullptr) {
    // Without a command nothing would own the argument, so it goes back to its list.
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    return;
  }
  spindle->handle = AllocHandle(HandleKind::Task);
  spindle->ownerKind = kOwnerGpTask;
  spindle->stepCounter = 0;
  spindle->commandCode = 0;
  spindle->returnList = nullptr;
  spindle->requestArgument = nullptr;
  spindle->resultArgument = nullptr;
  // Fill leaves some fields alone, so a reused record must be cleared before its first use.
  std::memset(argument->data, 0, sizeof(SurfaceSpeedArgument));
  argument->code = kSurfaceSpeedCode;
  argument->length = sizeof(SurfaceSpeedArgument);
  spindle->surfaceSpeed = argument;
  Fill(*SurfaceSpeedOf(spindle), *area, *node);
  spindle->spindleFollowing = channel;
  channel->spindleFollowing = spindle;
  WorkerEvent(WorkerId::IoWait).Set();
}

void EndSpindleCommandTornio(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  HeadArea* area = record != nullptr ? GetHeadArea(record->headNumber) : nullptr;
  if (area == nullptr || area->g96Word != kG96On) return;
  // Cleared before the link is tested, so a second call returns at once even if no spindle command
  // was found.
  area->g96Word = 0;
  CommandRecord* spindle = SpindleCommandOf(channel);
  if (spindle == nullptr) return;
  spindle->returnList = nullptr;
  // Both directions are cut before the command completes, so neither side can follow a pointer to
  // a finished command.
  spindle->spindleFollowing = nullptr;
  channel->spindleFollowing = nullptr;
  ArgumentPool.RecycleArgument(ArgumentList, spindle->surfaceSpeed);
  // The record may be reused as soon as it is recycled, so the cancel and completion below must
  // not reach it through this command.
  spindle->surfaceSpeed = nullptr;
  Executive().CancelCommandMotion(spindle);
  CompleteCommand(spindle);
}
