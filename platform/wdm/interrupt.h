#pragma once
// Interrupts. A driver connects a service routine to the vector of its interrupt resource; a
// simulated board raises the vector. The kernel then runs the routines connected to it, in
// connection order, each under the core mutex at DEVICE_LEVEL, until one claims the
// interrupt (returns true); the DPCs the routine queued run after it, out of the mutex.
//
// A board that raises its vector on a thread that holds the core mutex (interrupts are off
// there: a register write made inside a request) leaves the interrupt pending; it is
// delivered when that thread leaves the core mutex, as a processor takes a held interrupt at
// sti. One pending interrupt per vector; more raises meanwhile are one.
#include <cstddef>
#include <cstdint>

#include "platform/wdm/ntstatus.h"

namespace wdm {

struct KInterrupt;  // the kernel's
using PKSERVICE_ROUTINE = bool (*)(KInterrupt* interrupt, void* serviceContext);
using PKSYNCHRONIZE_ROUTINE = bool (*)(void* synchronizeContext);

// STATUS_INVALID_PARAMETER for a null routine or out; STATUS_INSUFFICIENT_RESOURCES for an
// injected failure (Kernel::FailNext). Lines may be shared.
NTSTATUS IoConnectInterrupt(KInterrupt** interrupt, PKSERVICE_ROUTINE routine, void* serviceContext,
                            uint32_t vector);
// Returns once a running routine has ended; null does nothing.
void IoDisconnectInterrupt(KInterrupt* interrupt);
// Runs routine under the core mutex, as the interrupt routine would; returns its result.
bool KeSynchronizeExecution(KInterrupt* interrupt, PKSYNCHRONIZE_ROUTINE routine,
                            void* synchronizeContext);

// The board's side. true when a routine claimed the interrupt now; false when none did or it
// was left pending (above).
bool RaiseInterrupt(uint32_t vector);
size_t ConnectedInterruptCount();
uint64_t UnclaimedInterruptCount();  // raised, delivered, and no routine claimed them

// A board's interrupt line, as the host hands it over.
class InterruptLine {
 public:
  explicit InterruptLine(uint32_t vector) : vector_(vector) {}
  uint32_t Vector() const { return vector_; }
  bool Raise() const { return RaiseInterrupt(vector_); }

 private:
  uint32_t vector_;
};

}  // namespace wdm
