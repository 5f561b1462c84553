#pragma once
// The two timer cycle sources, as far as the driver frame needs them today: each creates
// its named device object, serves the common request codes with the timer devices'
// variations (HEC as MOV; the core entries under CoreRequestLock; the service request under
// ServiceQueueLock alone; the user events kept in DriverState; the device number answered
// as 0), creates the service queue when it starts and frees it again when it stops. Their
// timers, interrupts, exchange areas and EtherCAT hosting are added with the cycle issue.
#include "driver/protocol_device.h"

class TimerCycleDevice : public ProtocolDevice {
 public:
  ~TimerCycleDevice() override;

 protected:
  TimerCycleDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                   const char* className);

  UserEventSlots& EventSlots() override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS CleanUp(wdm::Irp* irp) override;
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;

 private:
  void Release();
  bool ownsServiceQueue_ = false;
};

class VelomarchTimerDevice final : public TimerCycleDevice {
 public:
  VelomarchTimerDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
};

class TimerHWDevice final : public TimerCycleDevice {
 public:
  TimerHWDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
};
