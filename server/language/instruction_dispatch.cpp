/*
 * Routes an instruction to the executor of its family. A family code is turned into a slot by its
 * position in kFamilies, and the slot holds an atomic function pointer that can be exchanged while
 * the server runs. Both dispatch entries end in RunFamily and hand back the executor's result;
 * they differ in that DispatchGpInstruction guards against running a command's instruction twice.
 */
#include "server/language/instruction_dispatch.h"

#include <array>
#include <atomic>

#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/language/channel_instructions.h"
#include "server/language/data_files.h"
#include "server/language/display_instructions.h"
#include "server/language/io_instructions.h"
#include "server/language/logic_instructions.h"
#include "server/language/machine_instructions.h"
#include "server/language/motion_instructions.h"
#include "server/language/timer_instructions.h"
#include "server/language/variable_instructions.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

// The position here is the slot number, so the initial list of g_executors must keep the same
// order: a family inserted in one needs the same place in the other.
constexpr std::array kFamilies = {
    InstructionFamily::PC, InstructionFamily::TC, InstructionFamily::ED, InstructionFamily::FI,
    InstructionFamily::PL, InstructionFamily::LM, InstructionFamily::MM, InstructionFamily::CO,
    InstructionFamily::IO, InstructionFamily::MO,
};

// The slots of the families built, in kFamilies' order.
std::atomic<FamilyExecutor> g_executors[kFamilies.size()] = {
    &ExecProgramControlInstruction,  // PC
    &ExecTimerInstruction,           // TC
    &ExecDisplayInstruction,         // ED
    &ExecFileInstruction,            // FI
    &ExecLogicInstruction,           // PL
    &ExecVariableInstruction,        // LM
    &ExecMachineInstruction,         // MM
    &ExecCommunicationInstruction,   // CO
    &ExecIoInstruction,              // IO
    &ExecMotionInstruction,          // MO
};

int SlotOf(uint32_t family) {
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    if (static_cast<uint32_t>(kFamilies[i]) == family) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// A family without a slot is ignored. Storing null switches a family off: its instructions then
// answer NoExecutor.
void SetFamilyExecutor(InstructionFamily family, FamilyExecutor executor) {
  const int slot = SlotOf(static_cast<uint32_t>(family));
  if (slot >= 0) g_executors[slot].store(executor);
}

void ResetFamilyExecutors() {
  // The slots are cleared first and then filled by family, so the order of the calls below does
  // not matter.
  for (auto& executor : g_executors) executor.store(nullptr);
  SetFamilyExecutor(InstructionFamily::PC, &ExecProgramControlInstruction);
  SetFamilyExecutor(InstructionFamily::TC, &ExecTimerInstruction);
  SetFamilyExecutor(InstructionFamily::LM, &ExecVariableInstruction);
  SetFamilyExecutor(InstructionFamily::IO, &ExecIoInstruction);
  SetFamilyExecutor(InstructionFamily::ED, &ExecDisplayInstruction);
  SetFamilyExecutor(InstructionFamily::FI, &ExecFileInstruction);
  SetFamilyExecutor(InstructionFamily::MM, &ExecMachineInstruction);
  SetFamilyExecutor(InstructionFamily::MO, &ExecMotionInstruction);
  SetFamilyExecutor(InstructionFamily::CO, &ExecCommunicationInstruction);
  SetFamilyExecutor(InstructionFamily::PL, &ExecLogicInstruction);
}

namespace {

// The family table: the instruction to its family's executor.
int16_t RunFamily(CommandRecord& command) {
  uint32_t family = command.instruction->familyCode;
  // Section headers have a family code of their own without a slot; the program control executor
  // runs them.
  if (family == kSectionFamilyCode) family = static_cast<uint32_t>(InstructionFamily::PC);
  const int slot = SlotOf(family);
  // Records of family 0, which the compiler makes of unrecognised lines, end here.
  if (slot < 0) return ResultCode(InstructionResult::NoExecutor);
  // The pointer is loaded once, so the null test and the call use the same executor even if
  // another thread stores a new one in between.
  const FamilyExecutor executor = g_executors[slot].load();
  if (executor == nullptr) return ResultCode(InstructionResult::NoExecutor);
  return executor(command);
}

}  // namespace

int16_t DispatchGpInstruction(CommandRecord* command) {
  if (command == nullptr) return ResultCode(InstructionResult::Done);
  // Without an ownedBlock1 the instruction runs once per command. The flag is set before the
  // executor is called, so a further call answers Done whatever the first run returned. With an
  // ownedBlock1 each call runs the instruction again.
  if (command->ownedBlock1 == nullptr) {
    if (command->instructionExecuted != 0) return ResultCode(InstructionResult::Done);
    command->instructionExecuted = 1;
  }
  if (command->instruction == nullptr) return ResultCode(InstructionResult::Done);
  return RunFamily(*command);
}

// The instructionExecuted flag is neither read nor set here, so two calls run the instruction
// twice.
int16_t DispatchEmbeddedInstruction(CommandRecord& command) {
  if (command.instruction == nullptr) return ResultCode(InstructionResult::Done);
  return RunFamily(command);
}
