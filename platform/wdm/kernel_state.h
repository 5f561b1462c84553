#pragma once
// The kernel's shared state, for the kernel calls' own files only (drivers include wdm.h).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/wdm/irql.h"
#include "platform/wdm/kernel.h"

namespace wdm {

// The objects the state keeps by pointer; each file that works on one includes its header.
struct DeviceObject;
struct KDpc;
struct KInterrupt;
struct KTimer;
struct PortRange;
class LinkEndpoint;  // device_object.cpp: a device as win32::Devices() reaches it

struct Kernel::State : TimerSource {
  explicit State(const KernelOptions& o);

  // TimerSource (timer.cpp)
  int64_t NextDue() override;
  void FireDue(int64_t now) override;

  bool ShouldFail(KernelCall call);  // consumes one injected failure

  KernelOptions options;
  SystemKernelClock systemClock;
  KernelClock* clock = nullptr;

  std::mutex failMutex;
  std::map<KernelCall, uint32_t> failNext;

  // Timers, ordered by (due, sequence); fired by timerThread on the system clock.
  std::mutex timerMutex;
  std::condition_variable timerCv;
  std::map<std::pair<int64_t, uint64_t>, KTimer*> timers;
  uint64_t timerSequence = 0;
  std::thread timerThread;
  bool timerThreadStop = false;
  uint32_t timerResolution = 0;  // the driver's request, 0 when none

  // DPCs in queue order; one thread drains at a time.
  std::mutex dpcMutex;
  std::condition_variable dpcCv;
  std::deque<KDpc*> dpcQueue;
  bool draining = false;
  std::thread::id drainer;

  // Interrupt lines: changed and read under the core mutex (and interruptMutex).
  std::mutex interruptMutex;
  std::map<uint32_t, std::vector<KInterrupt*>> lines;  // by vector, connection order
  std::set<uint32_t> pendingInterrupts;
  uint64_t unclaimedInterrupts = 0;

  std::mutex portMutex;
  std::map<uint32_t, std::shared_ptr<PortRange>> ports;  // by base
  uint64_t unclaimedPortAccesses = 0;

  struct Window {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
  };
  std::mutex ioMutex;
  std::map<uint64_t, Window> windows;     // by physical address
  std::multiset<const void*> ioMappings;  // bases handed out by MmMapIoSpace

  // The object directory: device names and links, by upper-case name.
  std::mutex objectMutex;
  std::map<std::string, DeviceObject*> devices;
  struct Link {
    std::string deviceName;  // upper case
    std::string win32Name;   // "\\.\Name"
    std::shared_ptr<LinkEndpoint> endpoint;
  };
  std::map<std::string, Link> links;  // by upper-case bare name ("NAME")
  std::map<const DeviceObject*, std::shared_ptr<LinkEndpoint>> endpoints;  // one per linked device
};

namespace detail {
Kernel::State& K();  // the current kernel's state; aborts when there is none
Kernel::State* KOrNull();

// Hooks of the level tracking (locks.cpp) into the DPC queue and interrupt lines.
void RunQueuedDpcs();             // dpc.cpp: the calling thread is back below DISPATCH_LEVEL
void DeliverPendingInterrupts();  // interrupt.cpp: the core mutex was left for good
bool HoldsAnyKernelLock();        // the core mutex or an ordinary spin lock
void SetIrql(KIRQL irql);         // without the side effects of KeLowerIrql

// An interrupt routine's frame: DEVICE_LEVEL under the core mutex; leaving it restores the
// interrupt flag as the return from an interrupt does.
struct InterruptFrame {
  KIRQL savedIrql;
  bool interruptsWereDisabled;
};
InterruptFrame EnterInterruptFrame();
void LeaveInterruptFrame(const InterruptFrame& frame);

// Runs a driver routine at DISPATCH_LEVEL (a DPC); restores interrupts left disabled, traced.
// The routine comes with its argument bound by the caller, so that a run allocates nothing.
void RunAtDispatch(const char* what, void (*routine)(void* argument), void* argument);

// interrupt.cpp: disconnects whatever is left; returns how many.
size_t DisconnectAllInterrupts();
// io_memory.cpp: forgets mappings still held; returns how many.
size_t ForgetIoMappings();
// mdl.cpp: frees descriptors still live; returns how many.
size_t FreeAllMdls();
// device_object.cpp: takes a device's links out of win32::Devices(), waits for requests in
// flight and closes the files still open on it (cleanup, then close).
void RetireUserAccess(DeviceObject* device);
// cycle_timer.cpp: the cycle timers on real threads (registered while they live).
size_t SetCycleTimerCount();
size_t DisarmCycleTimers();  // returns how many were set
}  // namespace detail

}  // namespace wdm
