/*
 * Finds the handler for a machine-management instruction by its packed code and runs it. The
 * constant table pairs each code with a function of one shared signature, and the executor walks
 * it from the top until a code matches. The handler receives the whole command, and its answer
 * goes back to the caller unchanged. Nothing is kept between calls.
 */
#include "server/language/machine_instructions.h"

#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/language/canned_cycle_instructions.h"
#include "server/language/etel_instructions.h"
#include "server/language/iso_instructions.h"
#include "server/language/launch_instructions.h"
#include "server/language/lock_instructions.h"
#include "server/language/machine_variable_instructions.h"
#include "server/language/reset_instructions.h"
#include "server/language/table_record_instructions.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

// One row of the dispatch table. The code must be packed the same way as the instruction's own
// code, since the two are compared as plain integers.
struct MachineOperation {
  uint32_t code;
  int16_t (*run)(CommandRecord& command);
};

// Several codes may share a handler: G81 to G84 and G89 all reach ExecCycleDefine. The command
// passed along still carries the code, so a shared handler can tell them apart. A new instruction
// needs only a row here.
const MachineOperation kOperations[] = {
    {PackInstructionCode("LCK"), &ExecLock},
    {PackInstructionCode("ULK"), &ExecUnlock},
    {PackInstructionCode("CYC"), &ExecCycleStart},
    {PackInstructionCode("PWO"), &ExecPowerOn},
    {PackInstructionCode("EMC"), &ExecEmergency},
    {PackInstructionCode("WKY"), &ExecWaitKey},
    {PackInstructionCode("WND"), &ExecWaitDriveFault},
    {PackInstructionCode("NHL"), &ExecNoHold},
    {PackInstructionCode("YHL"), &ExecYieldHold},
    {PackInstructionCode("G80"), &ExecCycleReset},
    {PackInstructionCode("G81"), &ExecCycleDefine},
    {PackInstructionCode("G82"), &ExecCycleDefine},
    {PackInstructionCode("G83"), &ExecCycleDefine},
    {PackInstructionCode("G84"), &ExecCycleDefine},
    {PackInstructionCode("G89"), &ExecCycleDefine},
    {PackInstructionCode("ISO"), &ExecIsoProgram},
    {PackInstructionCode("MDI"), &ExecMdiBlock},
    {PackInstructionCode("GTK"), &ExecTaskState},
    {PackInstructionCode("SHL"), &ExecShell},
    {PackInstructionCode("ROP"), &ExecReadTableRecord},
    {PackInstructionCode("OTC"), &ExecWriteTableRecord},
    {PackInstructionCode("RST"), &ExecReset},
    {PackInstructionCode("SDW"), &ExecShutdown},
    {PackInstructionCode("SGL"), &ExecSaveGlobals},
    {PackInstructionCode("GDT"), &ExecGetDate},
    {PackInstructionCode("GAT"), &ExecDateToSeconds},
    {PackInstructionCode("SOR"), &ExecSortVariables},
    {PackInstructionCode("GLN"), &ExecLocalCount},
    {PackInstructionCode("RTC"), &ExecReadTimerCounter},
    {PackInstructionCode("ESE"), &ExecEtelInstruction},
    {PackInstructionCode("CLM"), &ExecEtelInstruction},
    {PackInstructionCode("ECM"), &ExecEtelInstruction},
    {PackInstructionCode("EWS"), &ExecEtelInstruction},
    {PackInstructionCode("EWR"), &ExecEtelInstruction},
    {PackInstructionCode("ERR"), &ExecEtelInstruction},
};

}  // namespace

int16_t ExecMachineInstruction(CommandRecord& command) {
  // The command must already have its instruction set, as the pointer is followed unchecked.
  const uint32_t code = command.instruction->code;
  for (const MachineOperation& operation : kOperations) {
    // The first match ends the search, so a second row with the same code would never run.
    if (operation.code != code) continue;
    return operation.run(command);
  }
  return ResultCode(InstructionResult::UnknownCode);
}
