#pragma once
// Kernel timers and time services. A due time is in 100 ns units: negative is relative to
// now, positive an absolute system time (KeQuerySystemTime), 0 now. A timer that expires is
// signalled and queues its DPC (arguments: the low and high 32 bits of the system time); a
// periodic one is set again one period after its due time. On the system clock a kernel
// thread fires the timers; on a manual clock the test's Advance does (kernel_clock.h).
#include <cstdint>

#include "platform/wdm/dpc.h"
#include "platform/wdm/ntstatus.h"

namespace wdm {

struct KTimer {
  // The kernel's fields.
  int64_t due = 0;      // interrupt time of the next expiry
  int64_t period = 0;   // 100 ns units; 0 for a one-shot timer
  KDpc* dpc = nullptr;  // queued at expiry, or none
  bool set = false;     // in the kernel's timer queue
  bool signalled = false;
  uint64_t sequence = 0;  // orders timers due at the same time by when they were set
};

void KeInitializeTimer(KTimer* timer);
// Sets (or resets) the timer; true when it was set already. periodMs 0: one shot.
bool KeSetTimer(KTimer* timer, int64_t dueTime, KDpc* dpc);
bool KeSetTimerEx(KTimer* timer, int64_t dueTime, int32_t periodMs, KDpc* dpc);
// true when the timer was set (its DPC, if already queued, is not removed).
bool KeCancelTimer(KTimer* timer);
bool KeReadStateTimer(KTimer* timer);

int64_t KeQueryInterruptTime();
void KeQuerySystemTime(int64_t* systemTime);
// The counter; frequency (may be null) gets its rate per second.
int64_t KeQueryPerformanceCounter(int64_t* frequency);
// rdtsc: the processor's time stamp counter (its rate is the manual clock's when one runs).
uint64_t ReadTimeStampCounter();
// Busy wait; on a manual clock it returns at once (time moves only when the test says).
void KeStallExecutionProcessor(uint32_t microseconds);

enum class KProcessorMode { KernelMode, UserMode };
// Sleeps the calling thread for interval (negative relative, positive absolute) on the kernel
// clock; STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KProcessorMode mode, bool alertable, const int64_t* interval);

// The driver's request for a finer system timer (100 ns units). setResolution false
// withdraws it. Returns the resolution that then holds: 10000 (1 ms) when no request is in
// force, else the request, at least 5000 (0.5 ms, the finest the machine offers).
uint32_t ExSetTimerResolution(uint32_t desiredTime, bool setResolution);

}  // namespace wdm
