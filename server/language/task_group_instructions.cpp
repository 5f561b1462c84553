/*
 * Decodes the three task-group instructions and passes their checked arguments to the group
 * functions of the executive. ExecTaskGroupInstruction picks the routine by the packed instruction
 * code; Join and LeaveOrRelease read the arguments and bound them before they touch a group, so an
 * argument out of bounds leaves the groups as they were. The results are the motion family's
 * codes.
 */
#include "server/language/task_group_instructions.h"

#include <cmath>
#include <string_view>

#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/executive/task_groups.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_request.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

const uint32_t kJoin = PackInstructionCode("CSA");
const uint32_t kLeave = PackInstructionCode("DSA");
const uint32_t kRelease = PackInstructionCode("WSA");

constexpr int kMostMembers = 64;

using motion_family::kBadArgument;
using motion_family::kDone;
using motion_family::kExpressionError;
using motion_family::kUnknownCode;

// An integer within [low, high] from the argument's value, in *out; its error otherwise.
int16_t Bounded(InstructionArgument& argument, const CommandRecord& command, int low, int high,
                int& out) {
  double value = 0.0;
  if (!ArgumentValue(argument, &command, value)) return kExpressionError;
  // NaN and the infinities have no integer to compare with the bounds, so they are refused before
  // the conversion.
  if (!std::isfinite(value)) return kBadArgument;
  out = DoubleToInt32(value);
  return out >= low && out <= high ? kDone : kBadArgument;
}

int16_t Join(CommandRecord& command) {
  InstructionArgument arguments[4];
  // Three arguments are required; the array has room for a fourth, which nothing here reads.
  if (ReadArguments(command, arguments, 4) < 3) return kBadArgument;
  int slot = 0;
  int count = 0;
  int16_t result = Bounded(arguments[0], command, 1, kTaskGroupSlots, slot);
  if (result != kDone) return result;
  result = Bounded(arguments[2], command, 0, kMostMembers, count);
  if (result != kDone) return result;
  if (count == 0) count = 1;
  const std::string_view axis = motion_family::ConfiguredAxisName(arguments[1], command);
  if (axis.empty()) return kBadArgument;
  // The join may move the command to a wait list, so it is the last step and the record is not
  // touched afterwards.
  return JoinTaskGroup(&command, slot, axis, count) == 1 ? kDone : kBadArgument;
}

int16_t LeaveOrRelease(CommandRecord& command, bool leave) {
  InstructionArgument arguments[1];
  if (ReadArguments(command, arguments, 1) < 1) return kBadArgument;
  int slot = 0;
  const int16_t result = Bounded(arguments[0], command, 1, kTaskGroupSlots, slot);
  if (result != kDone) return result;
  if (leave) {
    LeaveTaskGroup(&command, slot);
  } else {
    ReleaseTaskGroupMember(&command, slot);
  }
  return kDone;
}

}  // namespace

bool IsTaskGroupInstruction(uint32_t code) {
  return code == kJoin || code == kLeave || code == kRelease;
}

int16_t ExecTaskGroupInstruction(CommandRecord& command) {
  // A command without an instruction has no code to compare and gets the same answer as a foreign
  // code.
  if (command.instruction == nullptr) return kUnknownCode;
  const uint32_t code = command.instruction->code;
  if (code == kJoin) return Join(command);
  if (code == kLeave) return LeaveOrRelease(command, true);
  if (code == kRelease) return LeaveOrRelease(command, false);
  return kUnknownCode;
}
