#include "server/executive/motion_signal_rows.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/lock.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/handle_release.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// ---- texts ----

constexpr int16_t kLabelReportCode = -1;
// Where a row's error report takes its name from; kNoName: none.
constexpr size_t kNoName = 0;
constexpr size_t kNameAt12 = 12;
constexpr size_t kNameAt14 = 14;
constexpr size_t kNameAt15 = 15;
constexpr size_t kNameAt16 = 16;
constexpr size_t kNameAt82 = 82;
constexpr size_t kNameBytes = 8;
// Request codes that choose between the ABC and TMM texts and endings.
constexpr int16_t kAbcRequestCode = 12;
constexpr int16_t kAbcCycleRequestCode = 11;

// ---- the request and result records ----

VosDrvCommandRecord* RequestOf(CommandRecord* command) {
  if (command->requestArgument == nullptr) return nullptr;
  return reinterpret_cast<VosDrvCommandRecord*>(command->requestArgument->data);
}

const uint8_t* RequestBytes(const CommandRecord* command) { return command->requestArgument->data; }

// The 8-byte name field at offset of the request, never read beyond its 8 bytes.
std::string NameAt(const CommandRecord* command, size_t offset) {
  const char* field = reinterpret_cast<const char*>(RequestBytes(command) + offset);
  return std::string(field, strnlen(field, kNameBytes));
}

MotionResultArgument* ResultOf(CommandRecord* command) {
  if (command->resultArgument == nullptr) return nullptr;
  return reinterpret_cast<MotionResultArgument*>(command->resultArgument->data);
}

// A count word from outside, as entries to use: 0 to 8.
int ClampedCount(int32_t count) {
  if (count < 0) return 0;
  return count > kMaxResultEntries ? kMaxResultEntries : count;
}

int ResultCount(const MotionResultArgument& result) { return ClampedCount(result.count); }

std::string LabelOf(const MotionResultArgument& result) {
  return std::string(result.label, strnlen(result.label, sizeof result.label));
}

// ---- reports ----

// The task ends when it completes: nobody waits for it any more.
void EndWaitingTask(CommandRecord* command) {
  command->returnList = nullptr;
  ReleaseCommandHandle(command);
}

// number: what the message carries to the clients (the status unless told).
void ErrorReport(CommandRecord* command, MessageId message, size_t nameAt, int16_t number) {
  const int16_t status = RequestOf(command)->status;
  std::string text = MessageText(message) + std::to_string(status);
  if (nameAt != kNoName) {
    text += '\r';
    text += MessageText(MessageId::AxisNameLabel);
    text += NameAt(command, nameAt);
  }
  (void)AppendCommandLocation(text, command);
  EndWaitingTask(command);
  LogEvent(text, number);
}
void ErrorReport(CommandRecord* command, MessageId message, size_t nameAt) {
  ErrorReport(command, message, nameAt, RequestOf(command)->status);
}

void LabelReport(CommandRecord* command, MessageId message, const std::string& label,
                 int16_t code) {
  std::string text = MessageText(message) + "\r" + label;
  (void)AppendTaskLocation(text, command->programContext);
  LogEvent(text, code);
}

// ---- label jump and stores ----

void LabelJump(CommandRecord* command, MessageId notFoundMessage, int16_t reportCode) {
  const MotionResultArgument* result = ResultOf(command);
  if (result == nullptr || command->programContext == nullptr) return;
  const std::string label = LabelOf(*result);
  if (label.empty()) return;
  switch (Language().JumpToLabel(command->programContext, label.c_str())) {
    case kLabelJumped:
      return;
    case kLabelDuplicated:  // already reported
      EndWaitingTask(command);
      return;
    default:
      LabelReport(command, notFoundMessage, label, reportCode);
      EndWaitingTask(command);
      return;
  }
}

// Stores into a command's result variables; a variable out of range stores nothing and is
// logged once for the command.
class ResultStore {
 public:
  ResultStore(CommandRecord* command, const MotionResultArgument& result)
      : command_(command), result_(result) {}

  void Store(int i, double value) {
    if (i < 0 || i >= ResultCount(result_)) return;
    const ResultVariableRef& variable = result_.variables[i];
    if (variable.kind == 'L') {
      ExecutionContext* context = command_->programContext;
      if (context == nullptr) return;
      if (variable.number < 1 || variable.number > context->localCount ||
          context->locals == nullptr) {
        return Refuse(variable);
      }
      context->locals[variable.number - 1] = value;
      return;
    }
    if (variable.number < 1 || variable.number > kHighestGlobalVariable) return Refuse(variable);
    GlobalVariables[variable.number] = value;
  }

 private:
  void Refuse(const ResultVariableRef& variable) {
    if (logged_) return;
    logged_ = true;
    std::string text = "Variabile fuori campo: ";
    text += variable.kind == 'L' ? 'L' : 'G';
    text += std::to_string(variable.number);
    (void)AppendCommandLocation(text, command_);
    LogEvent(text, 0);
  }

  CommandRecord* command_;
  const MotionResultArgument& result_;
  bool logged_ = false;
};

// ---- endings ----

void Complete(CommandRecord* command) { CompleteCommand(command); }

void Cycle(CommandRecord* command) {
  if (command->cannedCycle != nullptr) {
    ModuleCallbackNeighbours().StepCannedCycle(command);
  } else {
    CompleteCommand(command);
  }
}

void CycleOrGroups(CommandRecord* command) {
  ModuleCallbackHooks& hooks = ModuleCallbackNeighbours();
  if (command->cannedCycle != nullptr) {
    hooks.StepCannedCycle(command);
  } else if (hooks.TaskGroupsInUse()) {
    hooks.ReleaseCommandGroups(command);
  } else {
    CompleteCommand(command);
  }
}

// ---- the rows ----

bool Failed(const VosDrvCommandRecord& request) { return request.status != 0; }

// ABC and TMM share their rows; the request code tells which of them failed.
MessageId AbcOrTmmError(int16_t code) {
  return code == kAbcRequestCode ? MessageId::AbcWaitError : MessageId::TmmWaitError;
}

// Rows that report a failure with one message and complete.
void ReportAndComplete(CommandRecord* command, MessageId message, size_t nameAt) {
  if (Failed(*RequestOf(command))) ErrorReport(command, message, nameAt);
  Complete(command);
}

void StartAxisErrorTask(CommandRecord* command, int16_t status) {
  const int index = FindAxisIndex(NameAt(command, kNameAt82));
  if (index < 0 || index >= kAxisTableSlots || AxisTable[index] == nullptr) return;
  const AxisDefinition& axis = *AxisTable[index];
  if (axis.errorTaskSet == 0) return;
  // Copies: StartGpTask upper-cases in place and other threads read the axis table.
  char program[sizeof axis.taskErrorPp + 1] = {};
  char section[sizeof axis.taskErrorName + 1] = {};
  std::memcpy(program, axis.taskErrorPp, sizeof axis.taskErrorPp);
  std::memcpy(section, axis.taskErrorName, sizeof axis.taskErrorName);
  (void)StartGpTask(program, section, axis.taskErrorModeRun, status, axis.number,
                    axis.machineGroup);
}

void RowMov(CommandRecord* command) {
  const int16_t status = RequestOf(command)->status;
  if (status != 0) {
    ErrorReport(command, MessageId::MovWaitError, kNameAt82);
    StartAxisErrorTask(command, status);
  }
  CycleOrGroups(command);
}

void RowHlc(CommandRecord* command) {
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::HlcWaitError, kNoName);
  MotionRingHooks& rings = MotionRingNeighbours();
  if (command->queuedMotion != 0 && rings.FlushMotionRingCnc) rings.FlushMotionRingCnc(command);
  if (command->latheQueuedMotion != 0 && rings.FlushMotionRingTornio) {
    rings.FlushMotionRingTornio(command);
  }
  if (command->drillQueuedMotion != 0 && rings.FlushMotionRingForatrice) {
    rings.FlushMotionRingForatrice(command);
  }
  Complete(command);
}

void ClearManualBusyFlag(const ManualDescriptor& descriptor) {
  if (descriptor.elementKind == 1) {
    if (descriptor.index < 0 || descriptor.index >= kAxisTableSlots) return;
    AxisDefinition* axis = AxisTable[descriptor.index];
    if (axis == nullptr) return;
    axis->busyFlag = 0;
    if (axis->stateBytes[0] != 0) {  // homing pending: it has ended
      axis->stateBytes[0] = 0;
      axis->completionFlag = 1;
    }
    return;
  }
  if (descriptor.index < 0 || descriptor.index >= kVirtualAxesTableSlots) return;
  VirtualAxisDefinition* pair = VirtualAxesTable[descriptor.index];
  if (pair == nullptr) return;
  if (descriptor.pairAxis == 1) pair->abscissaState.busyFlag = 0;
  if (descriptor.pairAxis == 2) pair->ordinateState.busyFlag = 0;
}

void RowManuale(CommandRecord* command) {
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::ManualeWaitError, kNameAt82);
  if (command->resultArgument != nullptr) {
    ManualDescriptor descriptor{};
    std::memcpy(&descriptor, command->resultArgument->data, sizeof descriptor);
    ClearManualBusyFlag(descriptor);
  }
  AbortHandleMotion(command, RequestOf(command)->id);
  Complete(command);
}

void RowAbcOrTmm(CommandRecord* command) {
  const VosDrvCommandRecord& request = *RequestOf(command);
  ReportAndComplete(command, AbcOrTmmError(request.code), kNoName);
}

void RowAxisStop(CommandRecord* command) {
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::AxisStopWaitError, kNoName);
  const int16_t id = RequestOf(command)->id;
  if (id != 0) AbortHandleMotion(command, id);
  Complete(command);
}

void RowRav(CommandRecord* command) {
  if (command->instruction != nullptr) {
    if (Failed(*RequestOf(command))) {
      ErrorReport(command, MessageId::RavWaitError, kNameAt15);
    } else if (const MotionResultArgument* result = ResultOf(command)) {
      // RAV's request is the axis read's record: the driver answered count and values.
      AxisParameterRequest answer;
      std::memcpy(&answer, RequestBytes(command), sizeof answer);
      ResultStore store(command, *result);
      const int count = ClampedCount(answer.count);
      for (int i = 0; i < count; ++i) store.Store(i, answer.entries[i].value);
    }
  }
  Complete(command);
}

// Where the captured positions of the TOUCH axes are read back: the driver (kind 5) or, for
// the controller's own probes, the controller module (kind 1).
enum class ReadBackRoute { Driver, Controller };

// The positions read back in the axis read's record, and stored.
void ReadBackPositions(CommandRecord* command, const MotionResultArgument& result,
                       ReadBackRoute route = ReadBackRoute::Driver) {
  AxisParameterRequest request;
  request.header.code = kAxisParameterCode;
  request.header.id = -1;
  request.header.length = sizeof request;
  const int count = ResultCount(result);
  request.count = static_cast<int16_t>(count);
  request.parameter =
      route == ReadBackRoute::Driver ? kTouchReadBackKind : kControllerTouchReadBackKind;
  for (int i = 0; i < count; ++i) {
    std::memcpy(request.entries[i].name, result.axisNames[i], sizeof request.entries[i].name);
  }
  if (route == ReadBackRoute::Driver) {
    SendDriverCommand(&request.header);
  } else {
    const DriveModule controller[] = {DriveModule::Controller};
    (void)OfferToAxisModules(controller, &request.header, kAxisParameterType);
  }
  ResultStore store(command, result);
  for (int i = 0; i < count; ++i) store.Store(i, request.entries[i].value);
}

void RowTouch(CommandRecord* command) {
  const int16_t status = RequestOf(command)->status;
  if (status == 0) {
    const MotionResultArgument* result = ResultOf(command);
    if (command->instruction != nullptr && result != nullptr) {
      ReadBackPositions(command, *result);
    }
    LabelJump(command, MessageId::TouchLabelNotFound, kLabelReportCode);
  } else if (status != kStatusNoTouch) {
    ErrorReport(command, MessageId::TouchWaitError, kNameAt82);
  }
  Complete(command);
}

// The speed change the request named is over, whatever its status; no speed request runs
// for the spindle any more (a change waiting on the I/O-wait list may go now).
void ClearSpindleSpeedChange(const std::string& name) {
  for (SpindleDefinition* spindle : SpindleTable) {
    if (spindle == nullptr || name != spindle->name) continue;
    spindle->speedChangePending = 0;
    spindle->targetSpeed = 0.0;
    if (spindle->turning == 1) spindle->turning = 0;
  }
}

void RowSpd(CommandRecord* command) {
  ClearSpindleSpeedChange(NameAt(command, kNameAt12));
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::SpdWaitError, kNameAt12);
  if (CommandRecord* owner = command->spindleOwner) {
    command->spindleOwner = nullptr;
    EndWaitingTask(command);
    Complete(command);
    owner->spindleSubCommand = nullptr;
    if (owner->commandCode == static_cast<int32_t>(MotionCode::CycleParked)) {
      ModuleCallbackNeighbours().StepCannedCycle(owner);
    }
    return;
  }
  if (command->cannedCycle != nullptr) {
    command->commandCode = 0;
    ModuleCallbackNeighbours().StepCannedCycle(command);
    return;
  }
  // Completed first, then the I/O-wait thread woken: it waits for ExecutiveLock anyway.
  const bool toIoWait = command->returnList != nullptr && command->returnList == IoWaitList;
  Complete(command);
  if (toIoWait) WorkerEvent(WorkerId::IoWait).Set();
}

// TMS and TMT.
void RowTimedMove(CommandRecord* command, MessageId labelMessage, MessageId errorMessage) {
  const int16_t status = RequestOf(command)->status;
  if (status == 0) {
    LabelJump(command, labelMessage, kLabelReportCode);
  } else if (status != kStatusNoTouch) {
    ErrorReport(command, errorMessage, kNameAt82);
  }
  Complete(command);
}

// A channel's stop, hold or resume (code 29): its sub-code at 12 tells which step it was.
constexpr int16_t kChannelMotionRequest = 29;
constexpr size_t kChannelSubCodeAt = 12;

// Whether another stop, hold or resume of channel than command waits on the motion-wait list.
bool OtherChannelRequestWaits(const CommandRecord* channel, const CommandRecord* command) {
  for (int32_t position = 1;; ++position) {
    const CommandRecord* other = CommandPool.ListGetAt(MotionWaitList, position);
    if (other == nullptr) return false;
    if (other != command && other->ownerKind == 0 && other->servedCommand == channel &&
        other->commandCode == static_cast<int32_t>(MotionCode::Tkm)) {
      return true;
    }
  }
}

void RowTkm(CommandRecord* command) {
  const VosDrvCommandRecord& request = *RequestOf(command);
  const bool ofChannel = command->ownerKind == 0 && command->servedCommand != nullptr;
  if (Failed(request)) {
    // A channel's failed step has its sub-code as the number: a hold and a resume read apart.
    int16_t number = request.status;
    if (ofChannel && request.code == kChannelMotionRequest &&
        request.length > kChannelSubCodeAt + 1) {
      std::memcpy(&number, RequestBytes(command) + kChannelSubCodeAt, sizeof number);
    }
    ErrorReport(command, MessageId::TkmWaitError, kNoName, number);
  }
  // A channel's stop, hold or resume (the channel's pseudo-command, owner kind 0) has ended:
  // once the last of them has, its channel takes the next one again, and a kill, Hold or
  // Start that waited for them goes.
  CommandRecord* freed = nullptr;
  if (ofChannel) {
    CommandRecord* channel = command->servedCommand;
    if (!OtherChannelRequestWaits(channel, command)) {
      channel->pendingMarker = 0;
      if (channel->awaitedRequest != 0) freed = channel;
    }
  }
  if (CommandRecord* starter = command->starterTask) starter->waitingChildCode = 0;
  command->starterTask = nullptr;
  Complete(command);
  if (freed != nullptr) Executive().ChannelRequestsEnded(freed);
}

void RowTkmHeadResume(CommandRecord* command) {
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::TkmWaitError, kNoName);
  CommandRecord* starter = command->starterTask;
  command->starterTask = nullptr;
  if (starter != nullptr) {
    starter->waitingChildCode = 0;
    if (CommandList* back = starter->returnList) {
      starter->returnList = nullptr;
      CommandPool.MoveCommand(starter->owner, back, starter);
      if (win32::Event* event = WorkerThreadEvents().HeadEvent(starter->ownerKind)) event->Set();
    }
  }
  Complete(command);
}

void RowMor(CommandRecord* command) {
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::MorWaitError, kNameAt82);
  CycleOrGroups(command);
}

// DCS and DCT: the status becomes the result value; a non-zero value jumps.
void RowDetect(CommandRecord* command, MessageId errorMessage, MessageId labelMessage,
               bool statusAsReportCode) {
  const int16_t status = RequestOf(command)->status;
  const bool known = status == 0 || status == kStatusNoTouch || status == kStatusDcsMinusOne ||
                     status == kStatusDcsMinusTwo;
  if (!known) ErrorReport(command, errorMessage, kNameAt82);
  if (const MotionResultArgument* result = ResultOf(command)) {
    double value = status;
    if (status == kStatusNoTouch) value = 1;
    if (status == kStatusDcsMinusOne) value = -1;
    if (status == kStatusDcsMinusTwo) value = -2;
    ResultStore store(command, *result);
    store.Store(0, value);
    // A task that the error report has ended does not jump (nor report a missing label).
    if (value != 0 && known) {
      LabelJump(command, labelMessage, statusAsReportCode ? status : kLabelReportCode);
    }
  }
  Cycle(command);
}

void RowRavCycle(CommandRecord* command) {
  if (Failed(*RequestOf(command))) ErrorReport(command, MessageId::RavWaitError, kNameAt15);
  Cycle(command);
}

void RowAbcOrTmmCycle(CommandRecord* command) {
  const VosDrvCommandRecord& request = *RequestOf(command);
  const int16_t code = request.code;
  if (Failed(request)) ErrorReport(command, AbcOrTmmError(code), kNoName);
  if (code == kAbcCycleRequestCode) {
    Cycle(command);
  } else {
    Complete(command);
  }
}

// The rule of a finished request; false when the code has no row.
bool RunRow(CommandRecord* command, MotionCode code) {
  switch (code) {
    case MotionCode::Mov:
      RowMov(command);
      return true;
    case MotionCode::Stc:
      ReportAndComplete(command, MessageId::StcWaitError, kNoName);
      return true;
    case MotionCode::Hlc:
      RowHlc(command);
      return true;
    case MotionCode::Manuale:
      RowManuale(command);
      return true;
    case MotionCode::AbcOrTmm:
      RowAbcOrTmm(command);
      return true;
    case MotionCode::AxisStop:
      RowAxisStop(command);
      return true;
    case MotionCode::Cpl:
    case MotionCode::Cpl2:
      ReportAndComplete(command, MessageId::CplWaitError, kNameAt14);
      return true;
    case MotionCode::Cap:
      ReportAndComplete(command, MessageId::CapWaitError, kNameAt15);
      return true;
    case MotionCode::Rav:
      RowRav(command);
      return true;
    case MotionCode::Sfp:
      ReportAndComplete(command, MessageId::SfpWaitError, kNoName);
      return true;
    case MotionCode::Sbo:
      ReportAndComplete(command, MessageId::SboWaitError, kNoName);
      return true;
    case MotionCode::Touch:
      return FinishBoundWait(command);
    case MotionCode::Spd:
      RowSpd(command);
      return true;
    case MotionCode::Tms:
      RowTimedMove(command, MessageId::TmsLabelNotFound, MessageId::TmsWaitError);
      return true;
    case MotionCode::Tmt:
      RowTimedMove(command, MessageId::TmtLabelNotFound, MessageId::TmtWaitError);
      return true;
    case MotionCode::Tkm:
      RowTkm(command);
      return true;
    case MotionCode::Hms:
      ReportAndComplete(command, MessageId::HmsWaitError, kNameAt16);
      return true;
    case MotionCode::TkmHeadResume:
      RowTkmHeadResume(command);
      return true;
    case MotionCode::Mor:
      RowMor(command);
      return true;
    case MotionCode::Dcs:
    case MotionCode::Dct:
      return FinishBoundWait(command);
    case MotionCode::RavCycle:
      RowRavCycle(command);
      return true;
    case MotionCode::AbcOrTmmCycle:
      RowAbcOrTmmCycle(command);
      return true;
    case MotionCode::SpindleSyncCycle:
      Cycle(command);
      return true;
    case MotionCode::Grm:
      ReportAndComplete(command, MessageId::GrmWaitError, kNoName);
      return true;
    case MotionCode::Hec:
      ReportAndComplete(command, MessageId::HecWaitError, kNoName);
      return true;
    default:
      return false;
  }
}

constexpr bool HasRow(int32_t code) {
  switch (static_cast<MotionCode>(code)) {
    case MotionCode::Mov:
    case MotionCode::Stc:
    case MotionCode::Hlc:
    case MotionCode::Manuale:
    case MotionCode::AbcOrTmm:
    case MotionCode::AxisStop:
    case MotionCode::Cpl:
    case MotionCode::Cap:
    case MotionCode::Rav:
    case MotionCode::Sfp:
    case MotionCode::Sbo:
    case MotionCode::Touch:
    case MotionCode::Cpl2:
    case MotionCode::Spd:
    case MotionCode::Tms:
    case MotionCode::Tmt:
    case MotionCode::Tkm:
    case MotionCode::Hms:
    case MotionCode::TkmHeadResume:
    case MotionCode::Mor:
    case MotionCode::Dcs:
    case MotionCode::Dct:
    case MotionCode::RavCycle:
    case MotionCode::AbcOrTmmCycle:
    case MotionCode::SpindleSyncCycle:
    case MotionCode::Grm:
    case MotionCode::Hec:
      return true;
    default:
      return false;
  }
}

// No driver handle at all: nothing will ever answer, so waiting commands complete.
bool NoDeviceToAsk() {
  return &CurrentDriverLink() == static_cast<DriverLink*>(&DeviceLink()) && NoDriverDevice();
}

MotionRingHooks g_rings;

// ---- the global pseudo-commands ----

// What a visit of the walk did: Stayed when no list changed (the request is still pending,
// or the record waits without one), so the walk's next record is the one after it.
enum class Visit { NotPseudo, Stayed, Ran };

void CompletePseudo(CommandRecord* command, bool clearsStop) {
  if (clearsStop) StopInProgress = 0;
  if (command->commandCode == static_cast<int32_t>(PseudoCommandCode::ServoOn)) {
    ServoOnPending = 0;
  }
  CompleteCommand(command);
}

void Refused(CommandRecord* command, const VosDrvCommandRecord& answer, bool clearsStop) {
  LogRefusedGlobalRequest(answer);
  if (command->commandCode == static_cast<int32_t>(PseudoCommandCode::Hold)) {
    // The hold marked while the core kept it pending never came: the machine is not held.
    HoldActive = 0;
    SystemRunStateWords.holdCommand = 0;
    MarkSubSystemOneUnread();
  }
  CompletePseudo(command, clearsStop);
}

// Rows 91 and 93 once the first request is no longer pending: a request still reading its
// first code is re-sent as the second, which waits on status 0; any other answer ends it.
void SecondStep(CommandRecord* command, GlobalRequestRecord& request, GlobalRequestCode first,
                GlobalRequestCode second, int16_t secondId, bool clearsStop) {
  if (request.header.code == static_cast<int16_t>(first) &&
      SendSecondGlobalRequest(request, second, secondId)) {
    return;
  }
  CompletePseudo(command, clearsStop);
}

// 99: pending waits; otherwise it completes whatever the status (a refusal is logged).
Visit VisitEmergencyOrShutdown(CommandRecord* command, const VosDrvCommandRecord& answer) {
  if (answer.pending != 0) return Visit::Stayed;
  if (IsRefused(answer)) LogRefusedGlobalRequest(answer);
  CompletePseudo(command, false);
  return Visit::Ran;
}

Visit VisitGlobalPseudoCommand(CommandRecord* command) {
  if (command == nullptr) return Visit::NotPseudo;
  const auto code = static_cast<PseudoCommandCode>(command->commandCode);
  switch (code) {
    case PseudoCommandCode::CycleStart:
    case PseudoCommandCode::Hold:
    case PseudoCommandCode::Stop:
    case PseudoCommandCode::ServoOn:
    case PseudoCommandCode::EmergencyOrShutdown:
      break;
    default:
      return Visit::NotPseudo;
  }
  const bool clearsStop = code == PseudoCommandCode::Stop;
  if (NoDeviceToAsk()) {
    CompletePseudo(command, clearsStop);
    return Visit::Ran;
  }
  GlobalRequestRecord* request = GlobalRequestOf(command);
  if (request == nullptr) return Visit::Stayed;  // no request: left waiting, as the table says
  // The poll: only a request still running is sent again. One the driver has finished would
  // reach it as a new request (a second resume, which the core refuses with 25).
  if (request->header.pending != 0) SendDriverCommand(&request->header);
  if (code == PseudoCommandCode::EmergencyOrShutdown) {
    return VisitEmergencyOrShutdown(command, request->header);
  }
  // 91-94 look at the status first: a refusal ends the command even while it is pending.
  if (IsRefused(request->header)) {
    Refused(command, request->header, clearsStop);
    return Visit::Ran;
  }
  if (request->header.pending != 0) return Visit::Stayed;
  switch (code) {
    case PseudoCommandCode::CycleStart:
      SecondStep(command, *request, GlobalRequestCode::CycleStart,
                 GlobalRequestCode::CycleStartSecond, kCycleStartSecondHandleId, false);
      break;
    case PseudoCommandCode::Stop:
      SecondStep(command, *request, GlobalRequestCode::Hold, GlobalRequestCode::Stop,
                 kGlobalHandleId, true);
      break;
    default:  // 92, 94
      CompletePseudo(command, false);
      break;
  }
  return Visit::Ran;
}

}  // namespace

MotionRingHooks& MotionRingNeighbours() { return g_rings; }
void RestoreDefaultMotionRingHooks() { g_rings = MotionRingHooks{}; }

bool HandleGlobalPseudoCommand(CommandRecord* command) {
  return VisitGlobalPseudoCommand(command) != Visit::NotPseudo;
}

void ReadBackTouchPositions(CommandRecord* command, const MotionResultArgument& result) {
  ReadBackPositions(command, result);
}

void FinishControllerTouch(CommandRecord* command) {
  if (command == nullptr) return;
  const MotionResultArgument* result = ResultOf(command);
  if (command->instruction != nullptr && result != nullptr) {
    ReadBackPositions(command, *result, ReadBackRoute::Controller);
  }
  LabelJump(command, MessageId::TouchLabelNotFound, kLabelReportCode);
  Complete(command);
}

bool FinishBoundWait(CommandRecord* command) {
  if (command == nullptr || command->requestArgument == nullptr) return false;
  switch (static_cast<MotionCode>(command->commandCode)) {
    case MotionCode::Touch:
      RowTouch(command);
      return true;
    case MotionCode::Dcs:
      RowDetect(command, MessageId::DcsWaitError, MessageId::DcsLabelNotFound, false);
      return true;
    case MotionCode::Dct:
      RowDetect(command, MessageId::DctWaitError, MessageId::DctLabelNotFound, true);
      return true;
    default:
      return false;
  }
}

namespace {

// Besides 0, the pending word that ends the wait of a command code (MOR's 2), or 0.
int16_t FinishedPendingOf(int32_t commandCode) {
  return static_cast<MotionCode>(commandCode) == MotionCode::Mor ? kMorFinishedPending : 0;
}

bool PollFinished(const VosDrvCommandRecord& request, int32_t commandCode) {
  const int16_t endsToo = FinishedPendingOf(commandCode);
  return request.pending == 0 || (endsToo != 0 && request.pending == endsToo);
}

// One visit: the poll and, once the request has finished, the row of its code.
Visit VisitMotionCommand(CommandRecord* command) {
  const Visit pseudo = VisitGlobalPseudoCommand(command);
  if (pseudo != Visit::NotPseudo) return pseudo;
  if (NoDeviceToAsk()) {
    CompleteCommand(command);
    return Visit::Ran;
  }
  VosDrvCommandRecord* request = RequestOf(command);
  if (request == nullptr || !HasRow(command->commandCode)) return Visit::Stayed;  // waits as it is
  SendDriverCommand(request);  // the poll: the driver writes pending and status
  if (!PollFinished(*request, command->commandCode)) return Visit::Stayed;
  (void)RunRow(command, static_cast<MotionCode>(command->commandCode));
  return Visit::Ran;
}

// Records fetched per hold of the pool lock. The polls among them share at most one hold of
// DriverLock, so a long list keeps the other senders waiting for no more than 16 polls.
constexpr int32_t kWalkRun = 16;

// The hooks first: without them (no head sends queued motion) the record's flags, on lines
// of their own, are not read at all.
bool HasQueuedSend(const CommandRecord* command, MotionWalk walk) {
  return walk == MotionWalk::WithQueuedSends &&
         ((g_rings.SendMotionBlocksCnc && command->queuedMotion != 0) ||
          (g_rings.SendMotionBlocksTornio && command->latheQueuedMotion != 0) ||
          (g_rings.SendMotionBlocksForatrice && command->drillQueuedMotion != 0));
}

static_assert(!HasRow(static_cast<int32_t>(PseudoCommandCode::CycleStart)) &&
                  !HasRow(static_cast<int32_t>(PseudoCommandCode::Hold)) &&
                  !HasRow(static_cast<int32_t>(PseudoCommandCode::Stop)) &&
                  !HasRow(static_cast<int32_t>(PseudoCommandCode::ServoOn)) &&
                  !HasRow(static_cast<int32_t>(PseudoCommandCode::EmergencyOrShutdown)),
              "a pseudo-command is visited by its own rules, never as a lone poll");

// A visit that is only the poll of its request until it finishes: a request, a row for its
// code (so not a pseudo-command: those have none), no queued-motion send.
bool IsPollOnly(const CommandRecord* command, MotionWalk walk) {
  return command->requestArgument != nullptr && HasRow(command->commandCode) &&
         !HasQueuedSend(command, walk);
}

// The poll-only records from run[0] on, polled on the real link under one hold of DriverLock
// up to the first that finishes. Answers the records polled, 0 when none was (no main
// handle); every one before the last is still pending.
int32_t PollRun(CommandRecord* const* run, int32_t found, MotionWalk walk) {
  VosDrvCommandRecord* requests[kWalkRun];
  int16_t finishedPending[kWalkRun];
  int32_t n = 0;
  while (n < found && n < kWalkRun && IsPollOnly(run[n], walk)) {
    requests[n] = RequestOf(run[n]);
    finishedPending[n] = FinishedPendingOf(run[n]->commandCode);
    ++n;
  }
  return PollDriverCommands(requests, finishedPending, n);
}

}  // namespace

void HandleMotionSignal(CommandRecord* command) {
  if (command == nullptr) return;
  (void)VisitMotionCommand(command);
}

// Records leave the motion-wait list only under ExecutiveLock, which the walk holds, and
// arrive only at its end. So while visits only poll, the records fetched in one run are
// still the ones at the next positions, and the pool lock is taken once per run instead of
// twice per record. After a visit that ran a row or a queued-motion send, which may have
// moved records, the position is looked up again.
//
// On the real link, consecutive visits that only poll share one hold of DriverLock
// (PollDriverCommands): the polls are the same requests in the same order, and the lock is
// released before the row of a finished one runs, so no row runs under it.
void WalkMotionWaitList(MotionWalk walk) {
  if (MotionWaitList == nullptr) return;
  CommandRecord* run[kWalkRun];
  for (int32_t position = 1;;) {
    const int32_t found = CommandPool.ListGetRun(MotionWaitList, position, run, kWalkRun);
    if (found == 0) return;
    const bool sharedHold = &CurrentDriverLink() == static_cast<DriverLink*>(&DeviceLink());
    int32_t visited = 0;
    bool moved = false;
    while (visited < found) {
      CommandRecord* command = run[visited];
      bool sent = false;
      Visit visit = Visit::Stayed;
      const int32_t polled = sharedHold ? PollRun(run + visited, found - visited, walk) : 0;
      if (polled > 0) {
        visited += polled - 1;
        command = run[visited];
        if (PollFinished(*RequestOf(command), command->commandCode)) {
          (void)RunRow(command, static_cast<MotionCode>(command->commandCode));
          visit = Visit::Ran;
        }
      } else {
        if (HasQueuedSend(command, walk)) {
          if (g_rings.SendMotionBlocksCnc && command->queuedMotion != 0) {
            g_rings.SendMotionBlocksCnc(command);
          }
          if (g_rings.SendMotionBlocksTornio && command->latheQueuedMotion != 0) {
            g_rings.SendMotionBlocksTornio(command);
          }
          if (g_rings.SendMotionBlocksForatrice && command->drillQueuedMotion != 0) {
            g_rings.SendMotionBlocksForatrice(command);
          }
          sent = true;
        }
        visit = VisitMotionCommand(command);
      }
      if (visit == Visit::Stayed && !sent) {
        ++visited;
        continue;
      }
      position += visited;
      if (CommandPool.ListGetAt(MotionWaitList, position) == command) ++position;
      moved = true;
      break;
    }
    if (!moved) position += found;
  }
}

void HandleMotionEvent() {
  win32::Guard guard(ExecutiveLock());
  WalkMotionWaitList(MotionWalk::WithQueuedSends);
}

void ReleaseManualElement(const CommandRecord* command) {
  if (command == nullptr || command->resultArgument == nullptr ||
      command->commandCode != static_cast<int32_t>(MotionCode::Manuale)) {
    return;
  }
  ManualDescriptor descriptor{};
  std::memcpy(&descriptor, command->resultArgument->data, sizeof descriptor);
  ClearManualBusyFlag(descriptor);
}
