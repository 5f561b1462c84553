#pragma once
// VelomarchTimerDevice, the cycle source of the root device "TIME_MS10000": no board and no
// interrupt; a one-shot kernel timer (wdm::CycleTimer) makes the machine cycle.
//
//   Create ──arms──► timer DPC ──re-arms (period x 10, 100-ns units)──► timer DPC ...
//                      │ stop flag set: returns, the chain ends
//                      │ on-request mode set: runs this cycle, does not re-arm
//                      ▼
//   one cycle, in the core mutex: field-bus inputs (card or exchange area), port inputs
//   with the timer-PCI counters, the core's tick, port outputs, the core's memory requests,
//   the service queue, the events (kind 2 every cycle), field-bus outputs
//
// Request 0x224CDC runs the same cycle in the caller's thread and sets on-request mode: the
// expiry already armed still runs, later cycles come only from requests until the next
// Create. The period is held in us (the server's cycle value); the timer is armed at
// period x 10 in 100-ns units. With no EtherCAT master the pacing steps are skipped.
// The requested cycle always copies the drive table around the tick (the master's, or the
// driver's records when no master was made): a module whose axes the driver interpolates
// hands their positions over in the drive slots of the exchange area, with no bus valid.
#include <atomic>
#include <cstdint>

#include "driver/cycle_devices.h"
#include "driver/ethercat/ec_module_tables.h"
#include "platform/wdm/cycle_timer.h"

class VelomarchTimerDevice final : public TimerCycleDevice {
 public:
  VelomarchTimerDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~VelomarchTimerDevice() override;

  bool Stopped() const { return stopFlag_.load() != 0; }
  wdm::CycleTimer& Timer() { return timer_; }

  // What the timed cycles saw: their count, how many started a whole period or more after
  // their deadline, and the worst lateness (real thread only; 0 on a manual clock).
  struct CycleStatistics {
    uint64_t timedCycles = 0;
    uint64_t lateCycles = 0;
    int64_t worstLatenessNs = 0;
  };
  CycleStatistics Statistics() const;

 protected:
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS CleanUp(wdm::Irp* irp) override;
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  bool ServesCode(TimerRequestCode code) const override;
  NTSTATUS RunCycleOnRequest(wdm::Irp* irp) override;
  void StoreCycleValue(int32_t microseconds) override;

 private:
  static void TimerDpc(wdm::KDpc* dpc, void* context, void*, void*);
  void OnTimer();
  void ArmTimer();
  void RunCycle(DriveTable* drives);
  void NoteLateness();
  void EndForStop();

  std::atomic<uint16_t> stopFlag_{1};  // 1 until Create, and after stop or removal
  wdm::CycleTimer timer_;
  std::atomic<uint64_t> timedCycles_{0};
  std::atomic<uint64_t> lateCycles_{0};
  std::atomic<int64_t> worstLatenessNs_{0};
};
