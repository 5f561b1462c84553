#pragma once
// The machine-management family (MM): one executor that selects the operation by the
// instruction code: the locks and waits (lock_instructions.h), canned cycles
// (canned_cycle_instructions.h), ISO, MDI and GTK (iso_instructions.h), SHL
// (launch_instructions.h), RST, SGL and SDW (reset_instructions.h), the ETEL drives
// (etel_instructions.h), the variable, date and timer operations and the table records. A
// code outside the table answers -9999.
#include <cstdint>

struct CommandRecord;

// Runs an MM instruction; the caller holds ExecutiveLock.
int16_t ExecMachineInstruction(CommandRecord& command);

// The request that reads a value of the driver: {number, 0} in, {?, value} out.
constexpr uint32_t kReadDriverValueIoControl = 0x224C98u;
