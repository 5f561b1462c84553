/*
 * Turns the driver's all-axes status into machine state words, error programs, channel aborts and
 * log entries. WatchAxisAndSystemErrors sends the request and hands a non-zero status to
 * ApplyNonZeroStatus, which treats system errors first, then servo state and hold bits. Both
 * examinations read each axis's own status, let MatchAxisErrorReason pick a reason and pass its
 * code on to the error program and AbortChannelsOnAxisError. lastSystemErrorBits, MachineRunning
 * and AlarmLatched remember between ticks what was handled, so a standing error is not handled
 * again. ExecutiveLock is held for short stretches, not for the whole step.
 */
#include "server/executive/axis_error_watch.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/config/expression_evaluator.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/iso_stand_in.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/real_time_timer.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int32_t kDsteb3Board = 220;
// A bit of one axis's status word; kStatusSystemError has the same value but belongs to the
// all-axes status.
constexpr uint32_t kOvertravelEnabled = 0x400;
constexpr int16_t kChannelEndedOnAxisError = -112;  // as a head error's report marks it

uint32_t AsBits(double value) { return static_cast<uint32_t>(DoubleToInt32(value)); }

std::string Hex(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

AxisErrorReason Reason(int16_t code, int16_t severity, std::string text) {
  return AxisErrorReason{true, code, severity, std::move(text)};
}

// Runs under ExecutiveLock: the error program of an axis, on copies of its fields.
void StartAxisErrorProgram(const AxisDefinition& axis, int16_t code, double third) {
  char program[sizeof axis.taskErrorPp];
  std::memcpy(program, axis.taskErrorPp, sizeof program);
  program[sizeof program - 1] = '\0';
  // One byte longer than the field and zero-filled, so a name that fills the field still ends in a
  // terminator. The program copy above gives up its last byte instead.
  char section[sizeof axis.taskErrorName + 1] = {};
  std::memcpy(section, axis.taskErrorName, sizeof axis.taskErrorName);
  win32::Guard guard(ExecutiveLock());
  (void)StartGpTask(program, section, axis.taskErrorModeRun, code, axis.number, third);
}

bool HasErrorProgram(const AxisDefinition& axis) { return axis.taskErrorPp[0] != '\0'; }

// ---- system errors (bit 10) ----

void ExamineSystemErrors() {
  RealTimeTimerState& s = RealTimeState();
  uint32_t bits = 0;
  {
    win32::Guard guard(ExecutiveLock());
    bits = AsBits(ReadAxisParameter(kSystemAxisName, AxisParameter::SystemErrors));
  }
  if (bits == 0) {
    // Forgetting the old bits makes the same bits count as a change when they come back.
    s.lastSystemErrorBits = 0;
    return;
  }
  if (bits == s.lastSystemErrorBits) return;
  // Keeps the bits that differ from the last examination: 0x1 followed by 0x3 gives 0x2. The new
  // word is stored before the loop, so a change is examined once even if no axis yields a reason.
  const uint32_t changed = bits ^ s.lastSystemErrorBits;
  s.lastSystemErrorBits = bits;
  bool programStarted = false;
  bool channelsAborted = false;
  for (AxisDefinition* axis : AxisTable) {
    if (axis == nullptr || (axis->machineGroupMask & changed) == 0) continue;
    uint32_t status = 0;
    {
      win32::Guard guard(ExecutiveLock());
      status = AsBits(ReadAxisParameter(axis->name, AxisParameter::Status));
    }
    if ((status & kAxisErrorBits) == 0) continue;
    const AxisErrorReason reason = MatchAxisErrorReason(*axis, status, false);
    if (!reason.found) continue;
    // Program and abort have separate flags: an axis without a program can cause the abort while a
    // later one starts the program. At most one program starts per change.
    if (HasErrorProgram(*axis) && !programStarted) {
      StartAxisErrorProgram(*axis, reason.code, axis->machineGroup);
      programStarted = true;
    }
    if (!channelsAborted) {
      win32::Guard guard(ExecutiveLock());
      // Passes all the bits now set, not just the changed ones, so channels of groups already in
      // error are ended too.
      AbortChannelsOnAxisError(bits, reason.code);
      channelsAborted = true;
    }
    if (Settings().NoDisplayMachineGroupError == 0)
      LogEvent(AxisErrorText(*axis, reason), reason.severity);
  }
}

// ---- servo off (bit 1 clear) ----

void ExamineAxesAfterServoOff() {
  // Limits the abort, the log entry and the latch to the first axis with a reason. Error programs
  // are outside it: each such axis that has one starts it.
  bool reported = false;
  for (AxisDefinition* axis : AxisTable) {
    if (axis == nullptr) continue;
    uint32_t status = 0;
    {
      win32::Guard guard(ExecutiveLock());
      status = AsBits(ReadAxisParameter(axis->name, AxisParameter::Status));
    }
    if ((status & kAxisErrorBits) == 0) continue;
    const AxisErrorReason reason = MatchAxisErrorReason(*axis, status, true);
    if (!reason.found) continue;
    if (HasErrorProgram(*axis)) StartAxisErrorProgram(*axis, reason.code, 0.0);
    if (!reported) {
      {
        win32::Guard guard(ExecutiveLock());
        AbortChannelsOnAxisError(0, reason.code);
      }
      LogEvent(AxisErrorText(*axis, reason), reason.severity);
      AlarmLatched = 1;
      reported = true;
    }
  }
}

// ---- the state words ----

void ApplyHoldBits(uint16_t status) {
  MachineStateWords& w = MachineState();
  const int16_t bit3 = (status & kStatusBit3) != 0 ? 1 : 0;
  const bool bit4 = (status & kStatusBit4) != 0;
  // exchange stores the new value and returns the old one in one step, so the flag is raised on a
  // real change, the first one from -1 included.
  if (w.bit3StateWord.exchange(bit3) != bit3) w.stateWordChanged1 = 1;
  const int16_t hold = bit4 ? 1 : 0;
  const bool holdChanged = SystemRunStateWords.holdState.exchange(hold) != hold;
  if (bit3 == 1 && !bit4) {
    SystemRunStateWords.holdCommand = 0;
    w.stateWordChanged2 = 1;  // on every such tick
  } else if (holdChanged) {
    w.stateWordChanged2 = 1;
  }
}

void ApplyNonZeroStatus(uint16_t status) {
  if ((status & kStatusSystemError) != 0) {
    ExamineSystemErrors();
  } else {
    RealTimeState().lastSystemErrorBits = 0;
  }
  if ((status & kStatusServoOn) != 0) {
    // Treating the servo bit as servo on here would set MachineRunning back to 1 during a
    // switch-off. WatchAxisAndSystemErrors clears the request once the bit is gone.
    if (MachineState().servoOffRequested != 0) {
      // The core has not taken the switch-off yet: the machine stays off.
    } else if (MachineRunning != 1) {
      MachineRunning = 1;
      MachineRunningChanged = 1;
      MachineState().servoOnRequested = 1;
      AlarmLatched = 0;
    }
  } else if (MachineRunning != 0) {
    // Reached from 1 and from the unknown -1, so a first non-zero status with servo off examines
    // the axes as well. Later ticks find MachineRunning at 0 and skip this.
    RealTimeNeighbourServices().PauseBeforeServoOffCheck();
    MachineRunningChanged = 1;
    MachineRunning = 0;
    if (AlarmLatched == 0) ExamineAxesAfterServoOff();
  }
  ApplyHoldBits(status);
}

void SettleUnknownWords() {
  MachineStateWords& w = MachineState();
  if (MachineRunning == -1) {
    MachineRunning = 0;
    MachineRunningChanged = 1;
  }
  int16_t unknown = -1;
  if (SystemRunStateWords.holdState.compare_exchange_strong(unknown, 0)) w.stateWordChanged2 = 1;
  // A failed compare_exchange_strong overwrites its expected value with the one it found, so -1
  // must be set again.
  unknown = -1;
  if (w.bit3StateWord.compare_exchange_strong(unknown, 0)) w.stateWordChanged1 = 1;
}

// ---- the channel abort ----

struct ChannelKind {
  int16_t owner;
  std::vector<CommandList**> lists;
};

ChannelHeadRecord* HeadLinkOf(const CommandRecord& command, int16_t owner) {
  switch (owner) {
    case kOwnerCncHead:
      return command.cncHeadLink;
    case kOwnerLatheHead:
      return command.latheHeadLink;
    default:
      return command.drillHeadLink;
  }
}

bool Concerned(CommandRecord& command, int16_t owner, const CommandList* list, uint32_t mask) {
  if (command.ownerKind != owner) return false;
  // A held command that is still linked to a head of this kind is left alone.
  if (list == HeldCommandList && HeadLinkOf(command, owner) != nullptr) return false;
  const IsoChannelRecord* channel = ChannelRecordOf(&command);
  // Refusing a command without a channel record lets AbortChannelsOfKind dereference the record
  // with no further test.
  return channel != nullptr && (mask == 0 || (channel->machineGroupMask & mask) != 0);
}

void StartChannelErrorProgram(const IsoChannelRecord& channel, int16_t code, int k) {
  if (channel.errorProgram.program[0] == '\0') return;
  char program[sizeof channel.errorProgram.program];
  std::memcpy(program, channel.errorProgram.program, sizeof program);
  program[sizeof program - 1] = '\0';
  char section[sizeof channel.errorProgram.section + 1] = {};
  std::memcpy(section, channel.errorProgram.section, sizeof channel.errorProgram.section);
  (void)StartGpTask(program, section, channel.errorProgram.mode, code, 0.0, k);
}

// Ends the channel's ISO process; true when the command is to be recycled.
bool EndChannelProcess(CommandRecord* command, int16_t owner) {
  ExecutiveServices& executive = Executive();
  switch (owner) {
    case kOwnerCncHead:
      executive.EndIsoProcessCnc(command, 0);
      return true;
    case kOwnerLatheHead:
      executive.EndIsoProcessTornio(command, 0);
      return true;
    default:
      // A drilling end can return 0, and then the command must not be recycled; the other two
      // kinds are recycled in every case.
      return executive.EndIsoProcessForatrice(command, 0, 0) != 0;
  }
}

// Walks each list by 1-based position. When a command leaves, the next one moves into its place,
// so the position advances past commands that stay; advancing after a removal would skip one.
void AbortChannelsOfKind(const ChannelKind& kind, uint32_t mask, int16_t code, int k) {
  for (CommandList** listRef : kind.lists) {
    CommandList* list = *listRef;
    int32_t position = 1;
    while (CommandRecord* command = CommandPool.ListGetAt(list, position)) {
      if (!Concerned(*command, kind.owner, list, mask)) {
        ++position;
        continue;
      }
      StartChannelErrorProgram(*ChannelRecordOf(command), code, k);
      // Its client's completion tells the program failed.
      if (command->errorWord == 0) command->errorWord = kChannelEndedOnAxisError;
      if (EndChannelProcess(command, kind.owner)) {
        RecycleCommand(CommandPool, list, command);
      }
      // A drilling channel that is not to be recycled stays: go past it.
      if (command->owner == list && CommandPool.ListGetAt(list, position) == command) ++position;
    }
  }
}

}  // namespace

// The first matching test wins, so the order is the priority: status 0x18 has bits 0x8 and 0x10
// and gives code 1, not 2. The tested bits together make up kAxisErrorBits, by which both
// examinations filter first, so a new test needs its bit there too.
AxisErrorReason MatchAxisErrorReason(const AxisDefinition& axis, uint32_t status,
                                     bool servoOffCheck) {
  const bool overtravelEnabled = (status & kOvertravelEnabled) != 0;
  if ((status & 0x8) != 0) return Reason(1, 101, MessageText(MessageId::ServoErrorAtRest));
  if ((status & 0x4000000) != 0) {
    // Without the enable bit an overtravel ends the search, whatever later bits say: 0x4000010
    // gives no reason, 0x4000410 gives code 6.
    if (!overtravelEnabled) return {};
    return Reason(6, 107, MessageText(MessageId::PositiveOvertravel));
  }
  if ((status & 0x8000000) != 0) {
    if (!overtravelEnabled) return {};
    return Reason(7, 108, MessageText(MessageId::NegativeOvertravel));
  }
  if ((status & 0x10000000) != 0) {
    return Reason(servoOffCheck ? 9 : 8, 109, MessageText(MessageId::EncoderCountLost));
  }
  if ((status & 0x10) != 0) return Reason(2, 102, MessageText(MessageId::ServoErrorInMotion));
  if ((status & 0x20) != 0) return Reason(3, 103, MessageText(MessageId::ServoErrorAtMotionEnd));
  if ((status & 0x40) != 0) return Reason(4, 104, MessageText(MessageId::PositionCounterStuck));
  if ((status & 0x800) != 0) {
    std::string text = MessageText(MessageId::DriveError);
    // This board kind adds a drive register to the text in decimal and hex: 26 appears as 26, a
    // carriage return and 0x1A.
    if (axis.kindBoardDac == kDsteb3Board) {
      int32_t value = 0;
      {
        win32::Guard guard(ExecutiveLock());
        value = RealTimeNeighbourServices().ReadDriveRegister64(axis);
      }
      text += "  " + std::to_string(value) + "\r0x" + Hex(value);
    }
    return Reason(5, 105, std::move(text));
  }
  if ((status & 0x2000000) != 0) {
    int32_t value = 0;
    {
      win32::Guard guard(ExecutiveLock());
      value = DoubleToInt32(ReadAxisParameter(axis.name, AxisParameter::DriveValue));
    }
    return Reason(5, 106, MessageText(MessageId::DriveError) + "  " + Hex(value));
  }
  return {};
}

std::string AxisErrorText(const AxisDefinition& axis, const AxisErrorReason& reason) {
  std::string text = MessageText(MessageId::MotionFault);
  text += '\r';
  text += MessageText(MessageId::AxisNameLabel);
  text.append(axis.name, strnlen(axis.name, sizeof axis.name));
  text += '\r';
  text += reason.text;
  return text;
}

void WatchAxisAndSystemErrors() {
  AllAxesStatusRequest request;
  request.header.code = kAllAxesStatusCode;
  request.header.id = -1;
  request.header.length = sizeof request;
  SendDriverCommand(&request.header);
  if (request.header.status == static_cast<int16_t>(DriverStatus::CallFailed)) return;
  uint16_t status = request.status;
  // The switch-off is confirmed, so the next servo bit counts as a real switch-on again.
  if ((status & kStatusServoOn) == 0) MachineState().servoOffRequested = 0;
  MachineState().sampleOverrun = (status & kStatusBit9) != 0 ? 1 : 0;
  // Bit 9 is removed once recorded, so a status of 0x200 alone counts as 0 and takes the settling
  // path.
  status &= static_cast<uint16_t>(~kStatusBit9);
  if (status != 0) {
    ApplyNonZeroStatus(status);
  } else {
    SettleUnknownWords();
  }
  // These two flags are lowered again before the step returns; stateWordChanged2 is not, so it
  // outlasts the step.
  MachineRunningChanged = 0;
  MachineState().stateWordChanged1 = 0;
}

void AbortChannelsOnAxisError(uint32_t mask, int16_t code) {
  // Mask 0 is handled apart because countr_zero(0) is 32 and would give 33. Mask 0x14 has its
  // lowest set bit at 2 and gives 3.
  const int k = mask == 0 ? 0 : std::countr_zero(mask) + 1;
  // Several lists appear under more than one kind; the owner test in Concerned keeps each pass to
  // its own commands. Channels waiting on a list not named for their kind are not reached by the
  // abort.
  const ChannelKind kinds[] = {
      {kOwnerCncHead,
       {&TimedWaitList, &EventWaitList, &CncChildWaitList, &LookAheadList, &HeldCommandList,
        &CncChannelList, &WinWaitList, &ServiceRequestWaitList, &ElementWaitList}},
      {kOwnerLatheHead,
       {&TimedWaitList, &EventWaitList, &LatheChildWaitList, &HeldCommandList, &LatheChannelList,
        &WinWaitList, &ServiceRequestWaitList, &LatheMacroWaitList}},
      {kOwnerDrillHead,
       {&TimedWaitList, &EventWaitList, &DrillChildWaitList, &HeldCommandList, &DrillChannelList,
        &WinWaitList, &ServiceRequestWaitList, &DrillMacroWaitList}},
  };
  for (const ChannelKind& kind : kinds) AbortChannelsOfKind(kind, mask, code, k);
}
