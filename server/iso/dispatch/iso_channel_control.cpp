#include "server/iso/channel/iso_channel_control.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/restart_block_store.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/iso/channel/iso_element_ring.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/drill/drill_m_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/tool_life.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kMotionValue = 100.0;
constexpr double kHoldValue = 10.0;
constexpr int16_t kKillSubCode = 16;
constexpr int16_t kHoldSubCode = 145;
constexpr int16_t kCycleStartSubCode = 18;
constexpr int16_t kStepResumeSubCode = 2;
constexpr int16_t kManyBlocksBit = 0x40;
constexpr int16_t kStepResumeManySubCode = 66;
constexpr int16_t kCaldorHoldSubCode = 1;
constexpr int16_t kCaldorCycleStartSubCode = 2;
constexpr int32_t kPendingStepCode = 17;

enum class Kind { Cnc, Lathe, Drill };

IsoChannelRecord* ChannelRecordOf(const CommandRecord* command, Kind kind) {
  switch (kind) {
    case Kind::Cnc:
      return command->cncChannel;
    case Kind::Lathe:
      return command->latheChannel;
    default:
      return command->drillChannel;
  }
}

bool CaldorTakes() { return EtelModule().loaded && EtelModule().api.HandlerDriveEtel != nullptr; }

// Sends a record to the Caldor module (for command) or the driver.
void Send(CommandRecord* command, VosDrvCommandRecord* record, int type) {
  if (CaldorTakes()) {
    (void)EtelModule().api.HandlerDriveEtel(command != nullptr ? command->moduleToken : 0, record,
                                            type);
  } else {
    SendDriverCommand(record);
  }
}

enum class Motion { Kill, Hold, CycleStart, StepResume };

// A pseudo-command for one request of the channel's, with a handle of its own.
CommandRecord* NewPseudoCommand() {
  if (ProcessStepList == nullptr) return nullptr;
  CommandRecord* pseudo = CommandPool.NewCommand(ProcessStepList);
  if (pseudo != nullptr) pseudo->handle = AllocHandle(HandleKind::AxisGroup);
  return pseudo;
}

// After its send: a request the driver left pending waits on the motion-wait list (served
// channel, when there is one, is told at its end); any other goes back at once. True when
// it waits.
bool ParkPseudoCommand(CommandRecord* pseudo, ArgumentRecord* argument, bool pending,
                       CommandRecord* channel) {
  if (pending && argument != nullptr && MotionWaitList != nullptr) {
    pseudo->commandCode = kPendingStepCode;
    pseudo->requestArgument = argument;
    pseudo->servedCommand = channel;
    CommandPool.MoveCommand(ProcessStepList, MotionWaitList, pseudo);
    return true;
  }
  if (argument != nullptr) ArgumentPool.RecycleArgument(ArgumentList, argument);
  RecycleCommand(CommandPool, ProcessStepList, pseudo);
  return false;
}

// The refusal of a kill, hold or resume is no success: the operator learns that the axes
// were not stopped, held or resumed, and which of the steps it was.
void ReportRefusal(int16_t status, int16_t subCode, const CommandRecord* channel) {
  std::string text = MessageText(MessageId::TkmWaitError) + std::to_string(status);
  if (channel != nullptr) (void)AppendCommandLocation(text, channel);
  LogEvent(text, subCode);
}

// One channel motion command to target's handle, with a pseudo-command of its own. True when
// the driver left it pending (the pseudo-command then waits on the motion-wait list).
bool SendChannelMotion(Motion motion, CommandRecord* target, int16_t driverHandle,
                       const ChannelHeadRecord* node, int16_t subCode, CommandRecord* channel) {
  CommandRecord* pseudo = NewPseudoCommand();
  if (pseudo == nullptr) return false;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  ChannelMotionRecord local;
  ChannelMotionRecord* record = &local;
  if (argument != nullptr) {
    std::memset(argument->data, 0, sizeof(ChannelMotionRecord));
    record = new (argument->data) ChannelMotionRecord;
    argument->length = sizeof(ChannelMotionRecord);
  }
  const bool caldor = CaldorTakes();
  if (caldor && motion == Motion::Hold) subCode = kCaldorHoldSubCode;
  if (caldor && motion == Motion::CycleStart) subCode = kCaldorCycleStartSubCode;
  record->header.code = kChannelMotionCode;
  record->header.id = pseudo->handle;
  record->header.length = sizeof(ChannelMotionRecord);
  record->subCode = subCode;
  record->targetHandle = driverHandle;
  record->value = motion == Motion::Hold ? kHoldValue : kMotionValue;
  if (node != nullptr && node->spindleBound != 0 && node->spindleIndex >= 0 &&
      node->spindleIndex < kSpindleTableSlots && SpindleTable[node->spindleIndex] != nullptr) {
    // The record's 8 bytes, unterminated when the name fills them (the field starts zeroed).
    const char* name = SpindleTable[node->spindleIndex]->name;
    std::memcpy(record->spindleName, name, strnlen(name, sizeof record->spindleName));
  }
  Send(target, &record->header, kChannelMotionCode);
  const bool pending = record->header.pending != 0;
  if (!pending && IsRefused(record->header)) ReportRefusal(record->header.status, subCode, channel);
  return ParkPseudoCommand(pseudo, argument, pending, channel);
}

SpindleDefinition* BoundSpindle(const ChannelHeadRecord& node) {
  if (node.spindleBound == 0 || node.spindleIndex < 0 || node.spindleIndex >= kSpindleTableSlots) {
    return nullptr;
  }
  return SpindleTable[node.spindleIndex];
}

// The spindle of a node that no kill motion reaches (the channel between two blocks, a node
// without a motion handle): speed 0 on a pseudo-command of its own, which waits until the
// spindle stands and serves no channel. The kill leaves no block to switch it off.
void StopNodeSpindle(const ChannelHeadRecord& node) {
  SpindleDefinition* spindle = BoundSpindle(node);
  if (spindle == nullptr) return;
  CommandRecord* pseudo = NewPseudoCommand();
  if (pseudo == nullptr) return;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  SpindleRequest local{};
  SpindleRequest* request = &local;
  if (argument != nullptr) {
    std::memset(argument->data, 0, sizeof(SpindleRequest));
    request = new (argument->data) SpindleRequest{};
    argument->length = sizeof(SpindleRequest);
  }
  request->header.code = kSpindleSpeedCode;
  request->header.id = pseudo->handle;
  request->header.length = sizeof(SpindleRequest);
  std::memcpy(request->name, spindle->name, strnlen(spindle->name, sizeof request->name));
  request->speed = 0.0;
  SendDriverCommand(&request->header);
  // A spindle axis without its servo does not turn: nothing to stop, nothing to report.
  constexpr int16_t kNoServo = 32;
  if (request->header.status != 0 && request->header.status != kNoServo &&
      request->header.pending == 0) {
    LogEvent(std::string("Arresto del mandrino ") + spindle->name +
                 " alla kill rifiutato: " + std::to_string(request->header.status),
             -1);
  }
  spindle->turning = 0;
  spindle->commandedSpeed = 0.0;
  (void)ParkPseudoCommand(pseudo, argument, request->header.pending != 0, nullptr);
}

void SendPlainStop(CommandRecord* target, int16_t driverHandle) {
  PlainStopRecord record;
  record.header.code = kPlainStopCode;
  record.header.id = driverHandle;
  record.header.length = sizeof record;
  Send(target, &record.header, kPlainStopCode);
}

struct QueueStatus {
  bool valid = false;
  int32_t queued = 0;
  int32_t inProgress = 0;
};
QueueStatusRecord SendQueueQuery(CommandRecord* node) {
  QueueStatusRecord record;
  record.header.code = kQueueStatusCode;
  record.header.id = node->handle;
  record.header.length = sizeof record;
  Send(node, &record.header, kQueueStatusCode);
  return record;
}

QueueStatus AskQueueStatus(CommandRecord* node) {
  const QueueStatusRecord record = SendQueueQuery(node);
  return {record.header.status == 0, record.writeCount, record.readCount};
}

void Park(CommandRecord* command) {
  if (command == nullptr || command->owner == nullptr || HeldCommandList == nullptr) return;
  command->channelState = kChannelHeld;
  command->savedList = command->owner;
  CommandPool.MoveCommand(command->owner, HeldCommandList, command);
}

// Back from the held list to its saved list; true when it moved. A node a cycle held at its
// end carries the hold in its resume mode: running again, its completion must deliver it,
// not hold it once more.
bool Unpark(CommandRecord* command) {
  command->channelState = kChannelRunning;
  if (command->resumeMode > 0) command->resumeMode = kResumeNormal;
  CommandList* saved = command->savedList;
  command->savedList = nullptr;
  if (saved == nullptr || command->owner != HeldCommandList) return false;
  CommandPool.MoveCommand(HeldCommandList, saved, command);
  return true;
}

// A held command the kill takes back to its saved list, still killed: there its stop's end is
// seen (a node's motion) and the channel's walk ends it.
void ReturnKilled(CommandRecord* command) {
  if (command == nullptr || command->owner != HeldCommandList || command->savedList == nullptr)
    return;
  CommandList* saved = command->savedList;
  command->savedList = nullptr;
  CommandPool.MoveCommand(HeldCommandList, saved, command);
}

CommandRecord* LastNodeCommand(const IsoChannelRecord* record) {
  CommandRecord* last = nullptr;
  for (const ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    last = node->headCommand;
  }
  return last;
}

void EndChannel(CommandRecord* channel, Kind kind, CommandRecord* lastNode) {
  channel->channelState = kChannelRunning;
  switch (kind) {
    case Kind::Cnc:
      Executive().EndIsoProcessCnc(channel, 0);
      break;
    case Kind::Lathe:
      Executive().EndIsoProcessTornio(channel, 0);
      break;
    case Kind::Drill:
      if (lastNode != nullptr) lastNode->channelState = kChannelRunning;
      if (Executive().EndIsoProcessForatrice(channel, 0, 3) == 0) {
        if (channel->drillChannel != nullptr) channel->drillChannel->finishing = 1;
        if (channel->owner != nullptr && DrillChannelList != nullptr &&
            channel->owner != DrillChannelList) {
          CommandPool.MoveCommand(channel->owner, DrillChannelList, channel);
        }
        WorkerEvent(WorkerId::DrillMachine).Set();
        return;
      }
      break;
  }
  // The records go back to their pools with the command: nothing kept beside them may
  // outlive them (a new record at the same address would inherit it).
  ForgetIsoFields(channel);
  if (channel->owner != nullptr) RecycleCommand(CommandPool, channel->owner, channel);
}

CommandList* ExecListOf(Kind kind) {
  switch (kind) {
    case Kind::Cnc:
      return CncChildWaitList;
    case Kind::Lathe:
      return LatheChildWaitList;
    default:
      return DrillChildWaitList;
  }
}

// A CNC channel parked on its exec list for the automation program one of its blocks started
// (a macro, a header's PLC with WAIT, a motion program). Its nodes owe it no motion, so no
// stop completion would bring it back: the kill ends it as between blocks, and its end ends
// the task with it.
bool WaitsForItsTask(const CommandRecord* channel, Kind kind) {
  const CommandRecord* task = channel->linkedSubCommand;
  return kind == Kind::Cnc && channel->owner == ExecListOf(kind) && task != nullptr &&
         task->ownerKind == kOwnerGpTask && task->servedCommand == channel;
}

bool OnWalkList(const CommandRecord* channel, Kind kind) {
  const CommandList* owner = channel->owner;
  if (owner == nullptr) return false;
  if (owner == ExecListOf(kind) || owner == HeldCommandList) return true;
  return kind == Kind::Cnc && owner == LookAheadList;
}

WorkerId ThreadOf(Kind kind);

void StopChannel(CommandRecord* channel, Kind kind) {
  if (channel == nullptr) return;
  IsoChannelRecord* record = ChannelRecordOf(channel, kind);
  if (record == nullptr) return;
  if (channel->pendingMarker != 0) {
    // The core refuses a stop while a hold or resume is attached to the handle: the kill
    // goes once it has ended, whatever the operator presses meanwhile.
    channel->awaitedRequest = kAwaitedKill;
    return;
  }
  channel->awaitedRequest = kAwaitedNone;
  // The kill stops the spindles with the axes; the coolant goes off with them, as no block
  // will switch it off now.
  switch (kind) {
    case Kind::Cnc:
      SwitchCoolantOffCnc(channel);
      break;
    case Kind::Lathe:
      SwitchCoolantOffTornio(channel);
      break;
    case Kind::Drill:
      SwitchCoolantOffForatrice(channel);
      break;
  }
  CommandRecord* lastNode = LastNodeCommand(record);
  // Lathe and drilling channels on their exec list with a linked command: the kill goes to
  // the linked command and the channel ends.
  if (kind != Kind::Cnc && channel->owner == ExecListOf(kind) &&
      channel->linkedSubCommand != nullptr) {
    CommandRecord* linked = channel->linkedSubCommand;
    channel->linkedSubCommand = nullptr;
    const int16_t handle = linked->motionHandle;
    // The channel ends here: its kill serves no command (the record goes back to the pool).
    if (handle != 0)
      SendChannelMotion(Motion::Kill, linked, handle, nullptr, kKillSubCode, nullptr);
    for (const ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
      StopNodeSpindle(*node);
    }
    EndChannel(channel, kind, lastNode);
    return;
  }
  if (!OnWalkList(channel, kind) || WaitsForItsTask(channel, kind)) {
    if (channel->motionHandle != 0) {
      SendChannelMotion(Motion::Kill, channel, channel->motionHandle, nullptr, kKillSubCode,
                        nullptr);
    }
    for (const ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
      StopNodeSpindle(*node);
    }
    EndChannel(channel, kind, lastNode);
    return;
  }
  channel->channelState = kChannelKilled;
  const bool wasHeld = channel->owner == HeldCommandList;
  ReturnKilled(channel);  // its linked command stays held: the channel's end ends it
  bool plainStops = false;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* r = node->headCommand;
    if (r == nullptr || r->handle == 0) {
      StopNodeSpindle(*node);
      if (r == nullptr) continue;
    }
    ReturnKilled(r);
    if (CannedCycleRecord* tap = TappingCycleOf(r)) {
      // A tapping cycle may only be stopped in its stopping phase.
      if (tap->synchronous == 0 && r->channelState == kChannelKilled) tap->phase = 4;
      const bool stopping = tap->phase == (tap->synchronous != 0 ? 5 : 4);
      r->channelState = kChannelKilled;
      if (!stopping) continue;
      plainStops = true;
    } else {
      r->channelState = kChannelKilled;
    }
    if (plainStops) {
      if (r->handle != 0) SendPlainStop(r, r->handle);
      continue;
    }
    if (r->handle != 0) SendChannelMotion(Motion::Kill, r, r->handle, node, kKillSubCode, channel);
    if (kind != Kind::Drill && r->endsWith != nullptr) {
      CommandRecord* ending = r->endsWith;
      r->endsWith = nullptr;
      EndChannel(ending, kind, nullptr);
      break;
    }
  }
  if (wasHeld) WorkerEvent(ThreadOf(kind)).Set();  // its walk ends the channel
}

// The hold charges the life of the head's tool in the spindle while the tool-life switch is
// on; the cycle start restarts its clock, so the time held does not count.
void ChargeHeldToolLife(HeadArea& area, Kind kind) {
  if (area.toolLifeSwitch == 0) return;
  ChargeToolLife(area, win32::CurrentClock().TickCount(),
                 kind == Kind::Drill ? ToolLifeKind::DrillingTime : ToolLifeKind::Time);
}

void HoldChannelOf(CommandRecord* channel, Kind kind) {
  if (channel == nullptr) return;
  win32::Guard guard(ExecutiveLock());  // the fields below are the executive's too
  IsoChannelRecord* record = ChannelRecordOf(channel, kind);
  if (record == nullptr) return;
  if (channel->pendingMarker != 0) {
    // Running, its resume still pending: the hold goes once the resume has ended. Held, its
    // hold pending: a Start that waits for it is dropped, the channel stays held.
    if (channel->awaitedRequest != kAwaitedKill) {
      channel->awaitedRequest =
          channel->channelState == kChannelRunning ? kAwaitedHold : kAwaitedNone;
    }
    return;
  }
  if (channel->channelState != kChannelRunning) return;
  channel->awaitedRequest = kAwaitedNone;
  if (HeadArea* area = GetHeadArea(record->headNumber)) {
    area->runState[1] = area->runState[0];
    area->runState[0] = kRunStateHeld;
    ChargeHeldToolLife(*area, kind);
  }
  if (channel->owner != HeldCommandList) {
    Park(channel);
    if (channel->linkedSubCommand != nullptr) Park(channel->linkedSubCommand);
  }
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* r = node->headCommand;
    if (r == nullptr) continue;
    if (HoldDeferred(*r)) {
      r->holdRequest = 2;
      continue;
    }
    if (kind == Kind::Cnc && record->modeWord == kModeWordNoNodeHold) continue;
    if (r->owner == HeldCommandList) continue;
    Park(r);
    if (r->handle != 0 &&
        SendChannelMotion(Motion::Hold, r, r->handle, node, kHoldSubCode, channel)) {
      channel->pendingMarker = kPendingMarker;
    }
  }
}

WorkerId ThreadOf(Kind kind) {
  switch (kind) {
    case Kind::Cnc:
      return WorkerId::CncMachine;
    case Kind::Lathe:
      return WorkerId::LatheMachine;
    default:
      return WorkerId::DrillMachine;
  }
}

void CycleStartChannelOf(CommandRecord* channel, Kind kind) {
  if (channel == nullptr) return;
  win32::Guard guard(ExecutiveLock());
  IsoChannelRecord* record = ChannelRecordOf(channel, kind);
  if (record == nullptr) return;
  if (channel->pendingMarker != 0) {
    // Held, its hold still pending at the driver (which refuses a resume meanwhile): the
    // Start is taken when the hold has ended. Running, a start is already on its way and a
    // Hold that waits for it is dropped. An awaited kill stands.
    if (channel->awaitedRequest != kAwaitedKill) {
      channel->awaitedRequest =
          channel->channelState == kChannelHeld ? kAwaitedStart : kAwaitedNone;
    }
    return;
  }
  channel->awaitedRequest = kAwaitedNone;
  if (HeadArea* area = GetHeadArea(record->headNumber)) {
    area->runState[0] = area->runState[1];
    if (area->toolLifeSwitch != 0) RestartToolLifeClock(*area, win32::CurrentClock().TickCount());
  }
  if (channel->owner == HeldCommandList) {
    if (Unpark(channel)) WorkerEvent(ThreadOf(kind)).Set();
    CommandRecord* linked = channel->linkedSubCommand;
    if (linked != nullptr && linked->owner == HeldCommandList) {
      if (Unpark(linked)) WorkerEvent(WorkerId::ProcessStep).Set();
    }
  }
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* r = node->headCommand;
    if (r == nullptr || r->owner != HeldCommandList) continue;
    if (!Unpark(r) || r->handle == 0) continue;
    int16_t subCode = kCycleStartSubCode;
    if (channel->stepMode == 1) {
      const QueueStatus status = AskQueueStatus(r);
      if (status.valid && status.queued > status.inProgress + 1) subCode |= kManyBlocksBit;
    }
    if (SendChannelMotion(Motion::CycleStart, r, r->handle, node, subCode, channel)) {
      channel->pendingMarker = kPendingMarker;
    }
  }
}

Kind KindOfOwner(int16_t owner, bool* channel) {
  *channel = true;
  switch (owner) {
    case kOwnerCncHead:
      return Kind::Cnc;
    case kOwnerLatheHead:
      return Kind::Lathe;
    case kOwnerDrillHead:
      return Kind::Drill;
    default:
      *channel = false;
      return Kind::Cnc;
  }
}

// The step resumes of a channel's nodes waiting on the motion-wait list.
void ResumeWaitingNodes(CommandRecord* command, int type) {
  bool isChannel = false;
  const Kind kind = KindOfOwner(command->ownerKind, &isChannel);
  if (!isChannel) return;
  IsoChannelRecord* record = ChannelRecordOf(command, kind);
  if (record == nullptr) return;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* r = node->headCommand;
    if (r == nullptr || r->owner != MotionWaitList) continue;
    const QueueStatus status = AskQueueStatus(r);
    if (!status.valid || status.inProgress >= status.queued) continue;
    int16_t subCode = kStepResumeSubCode;
    if (type == 99) {
      command->stepArmed = 1;
      if (status.queued > status.inProgress + 1) subCode = kStepResumeManySubCode;
    }
    if (command->pendingMarker != 0) continue;
    if (SendChannelMotion(Motion::StepResume, r, r->handle, node, subCode, command)) {
      command->pendingMarker = kPendingMarker;
    }
  }
}

}  // namespace

int ResumeChannelHeads(CommandRecord* channel, IsoChannelRecord* record, int16_t flagWord) {
  if (channel == nullptr || record == nullptr) return 0;
  int pending = 0;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* r = node->headCommand;
    if (r == nullptr || r->handle == 0) continue;
    const QueueStatus status = AskQueueStatus(r);
    if (!status.valid ||
        static_cast<uint32_t>(status.queued) <= static_cast<uint32_t>(status.inProgress)) {
      continue;
    }
    if (SendChannelMotion(Motion::StepResume, r, r->handle, node, flagWord, channel)) ++pending;
  }
  return pending;
}

void StopIsoCncChannel(CommandRecord* channel) { StopChannel(channel, Kind::Cnc); }
void StopIsoLatheChannel(CommandRecord* channel) { StopChannel(channel, Kind::Lathe); }
void StopIsoDrillChannel(CommandRecord* channel) { StopChannel(channel, Kind::Drill); }
void HoldCncChannel(CommandRecord* channel) {
  FlushRestartBlocks();  // a held channel's restart block is on disk
  HoldChannelOf(channel, Kind::Cnc);
}
void HoldLatheChannel(CommandRecord* channel) { HoldChannelOf(channel, Kind::Lathe); }
void HoldDrillChannel(CommandRecord* channel) { HoldChannelOf(channel, Kind::Drill); }
void CycleStartCncChannel(CommandRecord* channel) { CycleStartChannelOf(channel, Kind::Cnc); }
void CycleStartLatheChannel(CommandRecord* channel) { CycleStartChannelOf(channel, Kind::Lathe); }
void CycleStartDrillChannel(CommandRecord* channel) { CycleStartChannelOf(channel, Kind::Drill); }

void TakeAwaitedRequest(CommandRecord* channel) {
  if (channel == nullptr || channel->pendingMarker != 0) return;
  const int16_t awaited = channel->awaitedRequest;
  channel->awaitedRequest = kAwaitedNone;
  bool isChannel = false;
  const Kind kind = KindOfOwner(channel->ownerKind, &isChannel);
  if (!isChannel) return;
  switch (awaited) {
    case kAwaitedKill:
      StopChannel(channel, kind);
      break;
    case kAwaitedHold:
      if (kind == Kind::Cnc) FlushRestartBlocks();  // as the operator's hold does
      HoldChannelOf(channel, kind);
      break;
    case kAwaitedStart:
      if (channel->channelState == kChannelHeld) CycleStartChannelOf(channel, kind);
      break;
    default:
      break;
  }
}

int SetTaskStepMode(CommandRecord* command, int type, double value) {
  if (command == nullptr) return 0;
  switch (type) {
    case 1:
      command->stepMode = 1;
      command->stepArmed = 1;
      command->stepDelayMs = 0.0;
      return 1;
    case 2:
      command->stepMode = 2;
      command->stepArmed = 0;
      command->stepDelayMs = value;
      return 1;
    case 0:
      command->stepMode = 3;
      command->stepDelayMs = 0.0;
      command->stepArmed = 0;
      ResumeWaitingNodes(command, 0);
      return 1;
    case 99:
      if (command->stepArmed != 1) return 0;
      command->stepArmed = 0;
      ResumeWaitingNodes(command, 99);
      return 1;
    default:
      return 0;
  }
}

void SetSubSystemStepMode(int type, double value, StepSelector selector) {
  int16_t owner = kOwnerCncHead;
  WorkerId wake = WorkerId::CncMachine;
  std::vector<TaskList> own = {TaskList::CncChannel, TaskList::CncChildWait, TaskList::LookAhead,
                               TaskList::ElementWait};
  if (selector == StepSelector::GpTasks) {
    owner = kOwnerGpTask;
    wake = WorkerId::ProcessStep;
    own = {TaskList::ProcessStep};
  } else if (selector == StepSelector::LatheChannels) {
    owner = kOwnerLatheHead;
    wake = WorkerId::LatheMachine;
    own = {TaskList::LatheChannel, TaskList::LatheChildWait};
  }
  static constexpr TaskList kShared[] = {TaskList::MotionWait,
                                         TaskList::ServiceWait,
                                         TaskList::EventWait,
                                         TaskList::TimedWait,
                                         TaskList::ServiceRequestWait,
                                         TaskList::HeldCommand,
                                         TaskList::IoWait,
                                         TaskList::WinWait,
                                         TaskList::Transmit,
                                         TaskList::Sound,
                                         TaskList::ProgramControlB,
                                         TaskList::Gsm,
                                         TaskList::Telephony,
                                         TaskList::X10};
  {
    win32::Guard guard(ExecutiveLock());
    std::vector<CommandList*> lists;
    for (TaskList which : kShared) lists.push_back(CommandListOf(which));
    lists.push_back(ParkedHandleList);
    for (TaskList which : own) lists.push_back(CommandListOf(which));
    for (CommandList* list : lists) {
      if (list == nullptr) continue;
      for (int32_t position = 1;; ++position) {
        CommandRecord* command = CommandPool.ListGetAt(list, position);
        if (command == nullptr) break;
        if (command->ownerKind == owner) (void)SetTaskStepMode(command, type, value);
      }
    }
  }
  WorkerEvent(wake).Set();
}

int GetSubSystemStatusMethod(int iNumberSubSystem, int* piStatus, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (piStatus != nullptr) *piStatus = 0;
  if (iNumberSubSystem == 3) return 0;
  if (iNumberSubSystem != 1 && iNumberSubSystem != 2 && iNumberSubSystem != 4) {
    if (piError != nullptr) *piError = 1;
    return 1;
  }
  int status = MachineRunning != 0 ? 1 : 0;
  const int16_t first = SubSystemStateWord(iNumberSubSystem, 0);
  const int16_t second = SubSystemStateWord(iNumberSubSystem, 1);
  // A negative word (not read yet) contributes nothing; any other non-zero word sets its bit.
  if (first > 0) status |= 1 << 1;
  if (second > 0) status |= 1 << 2;
  if (piStatus != nullptr) *piStatus = status;
  return 0;
}

double QueryHandleSpeed(CommandRecord* node) {
  if (node == nullptr) return 0.0;
  const QueueStatusRecord record = SendQueueQuery(node);
  // A stale or garbled answer must not reach the feed display as a wild number.
  return std::isfinite(record.speed) ? static_cast<double>(record.speed) : 0.0;
}
