#pragma once
// TimerHWDevice, the cycle source of the root device "TIME_HW": a hardware timer's interrupt
// runs one tick of the core; the deferred routine that follows exchanges the port cards and
// the field bus and wakes the server. Request 0x224CDC instead runs one whole cycle in the
// caller's thread and turns the interrupt ticks off until the device is opened again.
//
//   interrupt  stopped or on request: nothing. Else the core's tick (in CoreRequestLock,
//              with the core flag), then the deferred routine is queued once
//   deferred   port cards (PCI cards first; each its inputs then its outputs), the core's
//              memory requests, the service queue, the motion and service events (never the
//              kind-2 event), the field-bus exchange (card, or the area's output half then
//              its input half)
//   request    the field-bus inputs, port inputs, tick, port outputs, the core's memory
//              requests, the service queue, all three events (kind 2 every request), the
//              field-bus outputs
#include <cstdint>

#include "driver/cycle_devices.h"
#include "platform/wdm/dpc.h"
#include "platform/wdm/interrupt.h"

class TimerHWDevice final : public TimerCycleDevice {
 public:
  TimerHWDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~TimerHWDevice() override;

  bool Stopped() const { return stopped_.load() != 0; }

 protected:
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS CleanUp(wdm::Irp* irp) override;
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  bool ServesCode(TimerRequestCode code) const override;
  NTSTATUS RunCycleOnRequest(wdm::Irp* irp) override;

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  static void DeferredEntry(wdm::KDpc* dpc, void* context, void*, void*);
  bool OnInterrupt();
  void OnDeferred();
  void Release();

  std::atomic<uint16_t> stopped_{1};    // 1 until an open finds the timer window mapped
  std::atomic<uint8_t> dpcPending_{0};  // deferred routine queued and not yet ended
  uint8_t* timerWindow_ = nullptr;      // the timer's first memory resource, never written
  uint32_t timerWindowBytes_ = 0;
  wdm::KInterrupt* interrupt_ = nullptr;
  wdm::KDpc dpc_;
};
