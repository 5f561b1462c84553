#pragma once
// The communication family (CO): TCP channels 1-9 (LSO listens, CSO connects, DSO closes,
// GSO reads the state, FSO flushes, TSO sends, RSO receives) and serial channels 1-9 (OSL,
// CSL, FSL, TXL, RXL). Sends and receives are handed to the transmit thread on the transmit
// list (transmit_threads.h), which completes them.
//
// Bad arguments end the instruction before anything is opened, with -105; a local data
// range past the context's locals gives -117 (-8888 without a context). A result variable
// that names a local without a context gives -8888 and is not written.
#include <cstdint>

struct CommandRecord;

// A data range of locals that does not fit the context.
constexpr int16_t kLocalsExceeded = -117;

// Runs a CO instruction; the caller holds ExecutiveLock.
int16_t ExecCommunicationInstruction(CommandRecord& command);
