#include "server/testing/fake_language_mov.h"

#include <cstring>
#include <sstream>
#include <string>

#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/devicelink/device_services.h"
#include "server/executive/language_runtime.h"
#include "server/executive/motion_signal_rows.h"
#include "server/language/instruction_arguments.h"
#include "server/language/instruction_dispatch.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/testing/fake_language.h"

namespace server_testing {

namespace {

int16_t SendMove(CommandRecord& command, const std::string& axis, double target) {
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return -5;
  uint8_t* bytes = argument->data;
  std::memset(bytes, 0, kMoveRequestBytes);
  VosDrvCommandRecord header{};
  header.code = kMoveRequestCode;
  header.id = command.handle;
  header.length = kMoveRequestBytes;
  std::memcpy(bytes, &header, sizeof header);
  StoreField<int16_t>(bytes, 12, kMoveModeWord);
  StoreField<int16_t>(bytes, 14, 1);
  std::memcpy(bytes + kMoveEntriesAt, axis.data(), axis.size());
  StoreField<double>(bytes, kMoveEntriesAt + 8, target);
  argument->length = kMoveRequestBytes;

  ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
  command.requestArgument = argument;
  SendDriverCommand(reinterpret_cast<VosDrvCommandRecord*>(bytes));
  command.motionOpen = command.handle;  // as every motion sender marks its open handle
  command.commandCode = static_cast<int32_t>(MotionCode::Mov);
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, MotionWaitList, &command);
  return 0;
}

int16_t RunMov(CommandRecord& command) {
  if (command.instruction == nullptr) return -5;
  std::istringstream words(command.instruction->sourceText);
  std::string keyword, axis;
  double target = 0.0;
  if (!(words >> keyword >> axis >> target) || axis.size() > 7) return -5;
  return SendMove(command, axis, target);
}

// "MOV axis, target" of the real language: both read with GetNextArgument.
int16_t ExecMov(CommandRecord& command) {
  static const uint32_t kMov = PackInstructionCode("MOV");
  if (command.instruction->code != kMov) return ResultCode(InstructionResult::NoExecutor);
  const char* text = command.instruction->argumentText;
  InstructionArgument axis{};
  int16_t stop = 0;
  if (GetNextArgument(text, &stop, &axis, &command) == 0) {
    return ResultCode(InstructionResult::BadArgument);
  }
  text += stop;
  InstructionArgument target{};
  if (GetNextArgument(text, &stop, &target, &command) != 0) {
    return ResultCode(InstructionResult::BadArgument);  // one axis, one target
  }
  const size_t axisChars = std::strlen(axis.compactText);
  if (axisChars == 0 || axisChars > 7) return ResultCode(InstructionResult::BadArgument);
  double value = target.value;
  if (target.kind != static_cast<int16_t>(ArgumentKind::Number) &&
      target.kind != static_cast<int16_t>(ArgumentKind::Variable)) {
    if (EvaluateExpression(command.programContext, target.compactText, value) !=
        ExpressionResult::Ok) {
      return ResultCode(InstructionResult::ExpressionError);
    }
  }
  return SendMove(command, axis.compactText, value);
}

}  // namespace

void InstallMovInstruction(FakeLanguage& language) {
  language.SetInstructionHandler("MOV", RunMov);
}

void InstallMovExecutor() { SetFamilyExecutor(InstructionFamily::MO, &ExecMov); }

}  // namespace server_testing
