/*
 * Runs the instructions that make a task wait, put holds off or take them, and change the
 * machine's state. Those with arguments check them before acting. The waiting ones then park the
 * command on a wait list, with what the wait needs stored first in the command or in an argument
 * record. The hold pair works through holdInhibit and holdRequest in the command. Cycle start,
 * drives on and emergency read an operator message first, and touch the machine when that message
 * can be shown.
 */
#include "server/language/lock_instructions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"  // DoubleToInt32
#include "server/executive/acknowledge_waits.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/language_runtime.h"
#include "server/executive/worker_threads.h"
#include "server/language/hold_instruction.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_request.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using motion_family::ParkWithRecord;

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int32_t kLockCommandCode = 0;
constexpr int32_t kIoWaitKind = 5;
constexpr int16_t kNamedEventKind = 1;
constexpr int16_t kCameraEventKind = 3;

bool IsNumeric(const InstructionArgument& a) {
  return a.kind == static_cast<int16_t>(ArgumentKind::Number);
}

// The message text of LCK's position 0: a value formatted as the settings say, else the text.
bool LockText(InstructionArgument& a, CommandRecord& command, std::string& text) {
  if (!IsValueKind(a)) {
    text = a.rawText;
    return true;
  }
  double value = 0.0;
  if (!ArgumentValue(a, &command, value)) return false;
  text = FormatNumberField(Settings().NumeriCifre, Settings().NumeriDecimali, value);
  return true;
}

// The text CAMERA, compared with its case, selects the camera kind and is sent as CNC_POS; other
// texts go out unchanged. Value and target slot are set the same way for both.
void PostLockMessage(const std::string& text, double value, int32_t slot) {
  EventMessage* message = AllocEventMessage();
  const bool camera = text == "CAMERA";
  message->kind = camera ? kCameraEventKind : kNamedEventKind;
  SetEventText(*message, camera ? std::string_view("CNC_POS") : std::string_view(text));
  message->value = value;
  message->targetSlot = slot;
  PostEventMessage(EventMessageNumber::Evento, message);
}

enum class MessageRead { Show, NoLine, Failed };

// CYC's, PWO's and EMC's message: a line outside 0-16 (and not -1) without a column ends the
// instruction with 0 where the message would be shown; any other reading error gives -105.
MessageRead ReadMachineMessage(CommandRecord& command, OperatorMessage& message) {
  bool slotOutside = false;
  if (ReadOperatorMessage(command, message, &slotOutside)) return MessageRead::Show;
  return slotOutside && message.column <= 0 ? MessageRead::NoLine : MessageRead::Failed;
}

}  // namespace

// Arguments that fail a check return before the park, so the task goes on without waiting and no
// message is posted. A valid message is posted first, then the task parks.
int16_t ExecLock(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  // A single argument is not read: the task locks without a message.
  if (count >= 2) {
    int i = 0;
    double slot = kAllSinks;
    // Leading arguments closed by a colon set the client, the last one winning. The loop stops
    // before the final argument: with two arguments and a colon after the first, i ends at 1, no
    // text and value are left to read, and the task locks without a message.
    for (; i < count - 1 && a[i].separator == ':'; ++i) {
      if (!ArgumentValue(a[i], &command, slot)) return kDone;
    }
    const int32_t client = DoubleToInt32(slot);
    if (client < kAllSinks || client >= kSinkSlots) return kDone;  // no such client: no lock
    if (i < count - 1) {
      std::string text;
      if (!LockText(a[i++], command, text)) return kDone;
      double value = 0.0;
      if (!ArgumentValue(a[i++], &command, value)) return kDone;
      // Checked before the post, so a surplus argument gives neither message nor lock.
      if (i < count) return kDone;  // a third argument
      PostLockMessage(text, value, client);
    }
  }
  ParkWithRecord(command, nullptr, WinWaitList, kLockCommandCode);
  return kDone;
}

int16_t ExecUnlock(CommandRecord& /*command*/) {
  ReleaseParkedCommands();
  return kDone;
}

int16_t ExecWaitKey(CommandRecord& command) {
  InstructionArgument a[2];
  double key = 0.0;
  if (ReadArguments(command, a, 2) != 1 || !ArgumentValue(a[0], &command, key)) {
    return kBadArgument;
  }
  command.awaitedKey = DoubleToInt32(key);
  ParkWithRecord(command, nullptr, TransmitList, kKeyWaitCommandCode);
  return kDone;
}

// The request is built in a local record and copied into a pooled argument record once the
// arguments have passed, so the early returns have nothing to give back.
int16_t ExecWaitDriveFault(CommandRecord& command) {
  InstructionArgument a[6];
  const int count = ReadArguments(command, a, 6);
  if (count < 3 || count > 5) return kDone;
  if (Worker(WorkerId::IoWait).state.load() == -1) return kDone;  // nothing would end it
  IoWaitRecord wait{};
  wait.code = WaitCode("WND ");
  // A variable here is kept by index and letter and the mask stays 0; any other argument is
  // evaluated as the mask.
  if (IsVariable(a[0])) {
    wait.resultVariables[0] = a[0].index;
    wait.resultKinds[0] = a[0].variableLetter;
  } else {
    double mask = 0.0;
    if (!ArgumentValue(a[0], &command, mask)) return kDone;
    wait.lowLimit = static_cast<int32_t>(static_cast<uint32_t>(DoubleToInt32(mask)));
  }
  for (int r = 1; r <= 2; ++r) {
    if (!IsVariable(a[r])) return kDone;
    wait.resultVariables[r] = a[r].index;
    wait.resultKinds[r] = a[r].variableLetter;
  }
  if (count >= 4) {
    double ms = 0.0;
    if (!ArgumentValue(a[3], &command, ms)) return kDone;
    if (count == 5 && a[4].kind == static_cast<int16_t>(ArgumentKind::Malformed)) return kDone;
    const int32_t timeout = DoubleToInt32(ms);
    if (timeout > 0) {
      wait.startTick = std::max(win32::CurrentClock().TickCount(), 1u);  // 0: no time-out
      // Unsigned arithmetic wraps: a start of 0xFFFFFF00 and 512 ms give 0x100, an end below the
      // start.
      wait.endTick = wait.startTick + static_cast<uint32_t>(timeout);
      wait.timeoutMs = timeout;
      // A label is kept together with a positive time-out; without one the field stays empty. The
      // copy leaves the last byte of the zeroed record as terminator.
      if (count == 5) {
        std::memcpy(wait.label, a[4].rawText,
                    std::min(std::strlen(a[4].rawText), sizeof wait.label - 1));
      }
    }
  }
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  std::memcpy(record->data, &wait, sizeof wait);
  record->length = sizeof wait;
  ParkWithRecord(command, record, IoWaitList, kIoWaitKind);
  // Set after the park, so the worker finds the command on its list when it wakes.
  WorkerEvent(WorkerId::IoWait).Set();
  return kDone;
}

int16_t ExecNoHold(CommandRecord& command) {
  InstructionArgument a[2];
  const int count = ReadArguments(command, a, 2);
  if (count > 1) return kBadArgument;
  if (count == 1 && !IsNumeric(a[0])) {
    double ignored = 0.0;
    (void)ArgumentValue(a[0], &command, ignored);  // read, as written; its value is not used
  }
  command.holdInhibit = 1;
  return kDone;
}

int16_t ExecYieldHold(CommandRecord& command) {
  InstructionArgument a[2];
  const int count = ReadArguments(command, a, 2);
  if (count > 1) return kBadArgument;
  double mode = 0.0;
  if (count == 1 && !ArgumentValue(a[0], &command, mode)) mode = 0.0;
  const int32_t m = DoubleToInt32(mode);
  if (m != 0 && m != 1) return kDone;
  // Read before the flags are cleared, since the decision below depends on it. Mode 0 takes a
  // waiting hold, mode 1 drops it; both end the inhibition.
  const bool holdArrived = command.holdRequest != 0;
  command.holdInhibit = 0;
  command.holdRequest = 0;
  // A command already on the held list stays put; otherwise savedList would be overwritten with
  // the held list itself. The owner is saved before the move, while it still names the list the
  // task comes from.
  if (m == 0 && holdArrived && command.owner != HeldCommandList) {
    command.resumeMode = kResumeHeld;
    command.savedList = command.owner;
    CommandPool.MoveCommand(command.owner, HeldCommandList, &command);
  }
  return kDone;
}

int16_t ExecCycleStart(CommandRecord& command) {
  OperatorMessage message;
  const MessageRead read = ReadMachineMessage(command, message);
  if (read == MessageRead::Failed) return kBadArgument;
  // The message is read before this test, so a faulty argument gives -105 even when no hold is
  // active.
  if (HoldActive.load() == 0) return kDone;
  // No line to show it on: nothing is done, the hold flag included, so that the server does
  // not read a machine as released that the core still holds.
  if (read == MessageRead::NoLine) return kDone;
  HoldActive = 0;
  ShowOperatorMessage(message);
  // The state a system cycle start leaves, its request sent by this task.
  AlarmLatched = 0;
  SystemRunStateWords.holdCommand = 0;
  MarkSubSystemOneUnread();
  MachineState().cycleActive = 1;
  WorkerEvent(WorkerId::ProcessStep).Set();
  WorkerEvent(WorkerId::CncMachine).Set();
  (void)SendTaskGlobalRequest(command, GlobalRequestCode::CycleStart, kCycleStartHandleId,
                              kCycleStartValue, PseudoCommandCode::CycleStart);
  return kDone;
}

int16_t ExecPowerOn(CommandRecord& command) {
  OperatorMessage message;
  const MessageRead read = ReadMachineMessage(command, message);
  // With no line to show the message on, the drives are left alone and the instruction ends with
  // 0.
  if (read != MessageRead::Show) return read == MessageRead::Failed ? kBadArgument : kDone;
  ShowOperatorMessage(message);
  SendToModuleAxes("PWR", 1, 1.0);
  (void)SendTaskGlobalRequest(command, GlobalRequestCode::ServoOn, command.handle,
                              kGlobalCommandValue, PseudoCommandCode::ServoOn);
  return kDone;
}

int16_t ExecEmergency(CommandRecord& command) {
  OperatorMessage message;
  const MessageRead read = ReadMachineMessage(command, message);
  if (read != MessageRead::Show) return read == MessageRead::Failed ? kBadArgument : kDone;
  ShowOperatorMessage(message);
  StopInProgress = 0;
  SwitchMachineOff();
  return kDone;
}
