#pragma once
// The machine-management family (MM): one executor that selects the operation by the
// instruction code. Built: the variable, date and timer operations GDT, GAT, SOR, GLN and
// RTC, and the table records ROP and OTC. The other operations of the family's table answer -9000
// until they are built; a code outside the table answers -9999.
#include <cstdint>

struct CommandRecord;

// Runs an MM instruction; the caller holds ExecutiveLock.
int16_t ExecMachineInstruction(CommandRecord& command);

// The request that reads a value of the driver: {number, 0} in, {?, value} out.
constexpr uint32_t kReadDriverValueIoControl = 0x224C98u;
