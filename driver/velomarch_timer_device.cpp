#include "driver/velomarch_timer_device.h"

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/real_time_core.h"
#include "driver/service_queue.h"
#include "platform/wdm/locks.h"

namespace {

// Ports in the cycle's order: first PCI card, first 8255 card, second PCI, second 8255.
constexpr PortSlot kCycleOrder[4] = {PortSlot::A, PortSlot::B, PortSlot::C, PortSlot::D};

// The timer's due time for a period in us: relative, in 100-ns units.
int64_t DueTimeOf(int32_t periodUs) { return -static_cast<int64_t>(periodUs) * 10; }

}  // namespace

VelomarchTimerDevice::VelomarchTimerDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                           DriverState* state)
    : TimerCycleDevice(physicalDevice, unit, state, "VelomarchTimerDevice"),
      timer_("VelomarchTimerDevice cycle") {}

VelomarchTimerDevice::~VelomarchTimerDevice() {
  EndForStop();
  timer_.Cancel();  // its destruction then waits for a routine that runs
  ResetUserEvents(EventSlots());
  ReleaseSharedArea();
}

bool VelomarchTimerDevice::ServesCode(TimerRequestCode code) const {
  switch (code) {
    case TimerRequestCode::ReadEcatModuleStates:
    case TimerRequestCode::SetCyclePeriod:
    case TimerRequestCode::MapEcatExchangeArea:
    case TimerRequestCode::EcatModuleRequestA:
    case TimerRequestCode::EcatModuleRequestB:
    case TimerRequestCode::ReadDriverValue:
    case TimerRequestCode::MapSharedArea:
    case TimerRequestCode::EcatMailboxRequest:
    case TimerRequestCode::EcatBusInit:
    case TimerRequestCode::EcatProbe:
    case TimerRequestCode::EcatReset:
    case TimerRequestCode::EcatOpen:
    case TimerRequestCode::EcatAdapterNames:
    case TimerRequestCode::EcatClose:
    case TimerRequestCode::RunCycleNow:
    case TimerRequestCode::ReadCycleStatusWord:
      return true;
    default:
      return false;
  }
}

void VelomarchTimerDevice::StoreCycleValue(int32_t microseconds) {
  Cycle().cyclePeriodUs.store(microseconds);  // applies from the next re-arm
  Cycle().cycleValue.store(microseconds);
}

NTSTATUS VelomarchTimerDevice::OnStartDevice(wdm::Irp*) {
  Cycle().pacing[0] = 0;
  Cycle().pacing[1] = 0;
  TakeServiceQueue();
  ReleaseUserEvents(EventSlots());
  SetFieldBusSizes(0, 0);
  EventSlots().plcSignalTicks.store(0);
  AllocateExchangeArea();
  Cycle().cyclePeriodUs.store(kDefaultCycleUs);
  Cycle().cycleValue.store(kDefaultCycleUs);
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VelomarchTimerDevice::Create(wdm::Irp* irp) {
  Cycle().pacing[0] = 0;
  Cycle().pacing[1] = 0;
  FlushServiceQueue();
  RequestCycleMode.store(0);
  ClearAuxiliaryCards();
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  stopFlag_.store(0);
  WithdrawTimerResolution();
  Cycle().cyclePeriodUs.store(kDefaultCycleUs);
  Cycle().cycleValue.store(kDefaultCycleUs);
  ArmTimer();  // a pending expiry is replaced
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS VelomarchTimerDevice::Close(wdm::Irp* irp) {
  ReleaseSharedArea();
  UnmapExchangeArea();
  RequestCycleMode.store(0);
  WithdrawTimerResolution();
  return Complete(irp, wdm::STATUS_SUCCESS);  // the chain goes on running
}

NTSTATUS VelomarchTimerDevice::CleanUp(wdm::Irp* irp) {
  ResetUserEvents(EventSlots());
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS VelomarchTimerDevice::OnStopDevice(wdm::Irp*) {
  EndForStop();
  ReleaseSharedArea();
  UnmapExchangeArea();
  ResetUserEvents(EventSlots());
  GiveBackServiceQueue();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VelomarchTimerDevice::OnRemoveDevice(wdm::Irp*) {
  EndForStop();
  ResetUserEvents(EventSlots());
  return wdm::STATUS_SUCCESS;
}

// The chain ends at its next expiry; the kernel's timer is disarmed at once as well.
void VelomarchTimerDevice::EndForStop() {
  if (Shared() != nullptr && Shared()->ecat != nullptr) Shared()->ecat->Stop();
  stopFlag_.store(1);
  RequestCycleMode.store(0);
  timer_.Cancel();
  WithdrawTimerResolution();
}

void VelomarchTimerDevice::ArmTimer() {
  timer_.Set(DueTimeOf(Cycle().cyclePeriodUs.load()), &TimerDpc, this);
}

void VelomarchTimerDevice::TimerDpc(wdm::KDpc*, void* context, void*, void*) {
  static_cast<VelomarchTimerDevice*>(context)->OnTimer();
}

void VelomarchTimerDevice::OnTimer() {
  if (stopFlag_.load() != 0) return;
  // Re-armed first: the next cycle starts one period after this one was due.
  if (RequestCycleMode.load() == 0) ArmTimer();
  NoteLateness();
  // The kernel EtherCAT master runs the cycle in its worker: the tick only wakes it.
  if (EcatMasterCore* master = PacingMaster()) {
    master->Tick(Cycle().cyclePeriodUs.load());
    return;
  }
  wdm::KIRQL old = wdm::PASSIVE_LEVEL;
  wdm::KeRaiseIrql(wdm::PROFILE_LEVEL, &old);
  RunCycle(nullptr);
  wdm::KeLowerIrql(old);
}

void VelomarchTimerDevice::NoteLateness() {
  timedCycles_.fetch_add(1);
  if (!timer_.OnRealThread()) return;
  const int64_t lateness = timer_.LastWakeNs() - timer_.LastDeadlineNs();
  if (lateness > worstLatenessNs_.load()) worstLatenessNs_.store(lateness);
  if (lateness >= static_cast<int64_t>(Cycle().cyclePeriodUs.load()) * 1000)
    lateCycles_.fetch_add(1);
}

VelomarchTimerDevice::CycleStatistics VelomarchTimerDevice::Statistics() const {
  return {timedCycles_.load(), lateCycles_.load(), worstLatenessNs_.load()};
}

// One machine cycle, with the drive table's copies around the tick when drives is set. With
// no EtherCAT master the pacing and module steps are skipped.
void VelomarchTimerDevice::RunCycle(DriveTable* drives) {
  wdm::SpinLockGuard core(CoreRequestLock);
  FieldBusInputExchange();
  for (PortSlot slot : kCycleOrder) ServiceCardInputs(State(), slot, true);
  if (drives != nullptr) drives->CopyStatus(FieldBusInputImage);
  CallCoreTick();
  if (drives != nullptr) drives->CopyCommands(FieldBusOutputImage);
  for (PortSlot slot : kCycleOrder) ServiceCardOutputs(State(), slot);
  ServiceCoreMemoryRequest();
  PumpServiceQueue();
  SignalCycleEvents(true);  // kind 2 after every cycle of this device
  FieldBusOutputExchange();
}

NTSTATUS VelomarchTimerDevice::RunCycleOnRequest(wdm::Irp* irp) {
  RequestCycleMode.store(1);  // the expiry already armed runs, then the chain ends
  EcatMasterCore* master = Cycle().ecat.get();
  if (master != nullptr && master->Drives() != nullptr) {
    // The master's own order: the core's lock (recursive), then its cycle lock.
    wdm::SpinLockGuard core(CoreRequestLock);
    wdm::SpinLockGuard cycle(master->CycleLock());
    RunCycle(master->Drives());
  } else if (DriverState& s = State(); s.DriveTable != nullptr) {
    DriveTable drives(*s.DriveTable, s.DriveTableFlag);  // no master: no overrides either
    RunCycle(&drives);
  } else {
    RunCycle(nullptr);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}
