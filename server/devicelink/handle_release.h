#pragma once
// The release of a command's handle where it may still name motion in the driver or a drive
// module (the handle pools themselves are records/handle_pools.h).
#include <cstdint>

struct CommandRecord;

// Frees the command's handle. A motion handle (above 150) also has its motion aborted:
// the 12-byte abort request (code 0, the handle as id) goes to the HandlerDrive of each
// loaded ETEL, TwinCAT, CANopen and controller module (not Pellor) and then to the driver,
// its service requests are dropped (service operation 5), and the motion-open flag is
// cleared. A borrowed handle (handleBorrowed) is left to its owner. The command's handle
// becomes 0 in every case; a null command is ignored.
void ReleaseCommandHandle(CommandRecord* command);

// The 12-byte abort of a handle id: offered to the drive modules first, then sent to the driver.
void AbortHandleMotion(CommandRecord* command, int16_t id);
