/*
 * Carries out the operator hold and supplies the parts it is built from: reading and showing an
 * operator message, and sending a driver request on behalf of a task. A hold reads its arguments
 * first and only then sets HoldActive, shows the message, sends the request and marks the machine
 * held, so a bad argument starts no hold. The request record hangs on the command and stays there
 * while the driver has it pending; otherwise it is recycled at once.
 */
#include "server/language/hold_instruction.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "server/config/expression_evaluator.h"
#include "server/devicelink/device_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/real_time_items.h"
#include "server/language/display_lines.h"
#include "server/language/instruction_arguments.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kMessageLineSlot = -1;

// Variable and Parameter lie above Number in ArgumentKind, so one comparison accepts all three and
// leaves out Malformed and Other.
bool IsNumeric(const InstructionArgument& a) {
  return a.kind >= static_cast<int16_t>(ArgumentKind::Number);
}

}  // namespace

bool ReadOperatorMessage(CommandRecord& command, OperatorMessage& hold, bool* slotOutside) {
  InstructionArgument a[kMostArguments];
  // Empty arguments are kept because the position gives the meaning: in "3,,5" the slot is 3, the
  // message is empty and 5 is the value.
  const int count = ReadArguments(command, a, kMostArguments, true);
  int i = 0;
  bool messageRead = false;
  if (i < count) {
    if (IsNumeric(a[i])) {
      hold.slot = DoubleToInt32(a[i].value);
    } else {
      hold.message = a[i].rawText;
      messageRead = true;  // the next argument is the value
    }
    ++i;
  }
  if (!messageRead) {
    // The ':' behind an argument is what makes it the column: "3,5:Hello" gives slot 3, column 5
    // and the message Hello. It has to be a literal number, and a second column fails.
    for (; i < count && a[i].separator == ':'; ++i) {
      if (hold.column >= 0 || a[i].kind != static_cast<int16_t>(ArgumentKind::Number)) return false;
      hold.column = DoubleToInt32(a[i].value);
      if (hold.column < 0) return false;
    }
    if (i < count) hold.message = a[i++].rawText;
  }
  if (i < count) {
    // The value may be an expression such as G1+2, while width and decimals must be numeric kinds.
    // An empty place here fails, as it cannot be evaluated.
    if (!ArgumentValue(a[i++], &command, hold.value)) return false;
    hold.hasValue = true;
  }
  if (i < count) {
    if (!IsNumeric(a[i])) return false;
    hold.width = DoubleToInt32(a[i++].value);
  }
  for (; i < count; ++i) {  // the last decimals count
    if (!IsNumeric(a[i])) return false;
    hold.decimals = DoubleToInt32(a[i].value);
  }
  const bool inRange = hold.slot >= kMessageLineSlot && hold.slot < kDisplayLineCount;
  if (!inRange && slotOutside != nullptr) *slotOutside = true;
  return inRange;
}

void ShowOperatorMessage(const OperatorMessage& hold) {
  std::string text = hold.message;
  if (hold.hasValue) text += DisplayValueText(hold.value, hold.width, hold.decimals);
  if (hold.slot == kMessageLineSlot) {
    if (hold.column < 0) PostEvento(kMessageLineEventKind, text, 0.0);
    return;
  }
  WriteDisplayLine(hold.slot, hold.column, text);
}

bool SendTaskGlobalRequest(CommandRecord& command, GlobalRequestCode code, int16_t id, double value,
                           PseudoCommandCode waitCode, int16_t quietStatus) {
  ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
  command.requestArgument = ArgumentPool.NewArgument(ArgumentList);
  if (command.requestArgument == nullptr) return true;
  FillGlobalRequest(*command.requestArgument, code, id, value);
  GlobalRequestRecord& request = *GlobalRequestOf(&command);
  SendDriverCommand(&request.header);
  // A core that refuses says so in the log, as the system's own requests do.
  const bool refused = IsRefused(request.header);
  if (refused && request.header.status != quietStatus) LogRefusedGlobalRequest(request.header);
  if (request.header.pending == 0) {
    ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
    command.requestArgument = nullptr;
    return !refused;
  }
  command.commandCode = static_cast<int32_t>(waitCode);
  // The owner is noted as the return list before the move, while it still names the list the
  // command is taken from.
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, MotionWaitList, &command);
  return !refused;
}

int16_t ExecHoldInstruction(CommandRecord& command) {
  OperatorMessage hold;
  if (!ReadOperatorMessage(command, hold)) return ResultCode(InstructionResult::BadArgument);
  // The arguments are read before this test, so a malformed HLD answers BadArgument even while a
  // hold is on.
  if (HoldActive.load() != 0) return ResultCode(InstructionResult::Done);
  HoldActive = 1;
  ShowOperatorMessage(hold);
  // The tasks are held whether or not the core holds anything: on a machine where nothing
  // moves it answers that it has nothing to hold, which is no fault. Any other refusal is
  // logged; the tasks still wait for the cycle start.
  if (!SendTaskGlobalRequest(command, GlobalRequestCode::Hold, kHoldHandleId, kHoldRequestValue,
                             PseudoCommandCode::Hold, kCoreHoldRefused)) {
    NoteHoldWithoutCore();
  }
  MarkMachineHeld();
  return ResultCode(InstructionResult::Done);
}
