#pragma once
// The machine-management family (MM): one executor that selects the operation by the
// instruction code. Built: the variable, date and timer operations GDT, GAT, SOR, GLN and
// RTC. The other operations of the family's table answer -9000 until they are built; a code
// outside the table answers -9999.
#include <cstdint>
#include <string_view>

struct CommandRecord;

// Runs an MM instruction; the caller holds ExecutiveLock.
int16_t ExecMachineInstruction(CommandRecord& command);

// A timer or counter operand as the PLC logic names them: 4 for T1-T128, 3 for C1-C32 (index
// n - 1), 5 for '#' and an expression (index 1 when it is not 0, else 0), 0 otherwise. The
// letter may be of either case; the expression is evaluated in the command's context.
int ParseTimerCounterOperand(const CommandRecord* command, std::string_view text, int16_t* index);

// The request that reads a value of the driver: {number, 0} in, {?, value} out.
constexpr uint32_t kReadDriverValueIoControl = 0x224C98u;
