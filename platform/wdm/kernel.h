#pragma once
// The machine a driver runs on: one Kernel at a time per process. It owns the clock, the
// timer queue (fired by a kernel thread on the system clock, by Advance on a manual one),
// the DPC queue, interrupt lines, port space, device memory windows, the object directory
// (device names and links) and the system threads. The kernel calls of this layer (KeSetTimer,
// IoCreateDevice ...) work on the current Kernel; calling one while none exists aborts with a
// message.
//
// Pool accounting, the trace sink and the core mutex are process-wide and outlive a Kernel.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/wdm/kernel_clock.h"

namespace wdm {

// Kernel calls that a test can make fail.
enum class KernelCall {
  CreateDevice,
  CreateSymbolicLink,
  ConnectInterrupt,
  MapIoSpace,
  AllocateMdl,
  MapUserMemory,
  CreateSystemThread,
  GetDmaAdapter,
  AllocateCommonBuffer,
};

struct KernelOptions {
  KernelClock* clock = nullptr;  // null: the system clock
  // A manual clock becomes win32::CurrentClock() while the kernel lives.
  bool installManualClockForWin32 = true;
  uint8_t wdmMajor = 1;  // the WDM version IoIsWdmVersionAvailable answers for
  uint8_t wdmMinor = 0x30;
};

class Kernel {
 public:
  explicit Kernel(KernelOptions options = {});
  ~Kernel();  // stops the timer thread; timers and DPCs still queued are dropped
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  KernelClock& Clock();
  const KernelOptions& Options() const;

  // The next count calls of that kind fail with their documented failure.
  void FailNext(KernelCall call, uint32_t count = 1);
  void ClearFailures();

  // What is still in the queues, for the host's checks after an unload.
  size_t SetTimerCount() const;
  size_t QueuedDpcCount() const;
  // Forgets every set timer and queued DPC without touching them (their memory is the
  // driver's and may be gone) and stops the timer thread; returns how many there were.
  size_t DropTimersAndDpcs();

  uint32_t TimerResolutionRequest() const;  // ExSetTimerResolution's request, 0 when none

  struct State;  // the kernel calls' shared state (kernel_state.h)
  State& Internal() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

Kernel& CurrentKernel();  // aborts when there is none
Kernel* CurrentKernelOrNull();

}  // namespace wdm
