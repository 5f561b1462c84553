#include "driver/timer_hw_device.h"

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/real_time_core.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/resources.h"

namespace {

// The deferred routine's card order: the PCI cards first.
constexpr PortSlot kDeferredOrder[4] = {PortSlot::A, PortSlot::C, PortSlot::B, PortSlot::D};
// The request's orders: inputs PCI cards first, outputs in the slot order.
constexpr PortSlot kRequestInputOrder[4] = {PortSlot::A, PortSlot::C, PortSlot::B, PortSlot::D};
constexpr PortSlot kRequestOutputOrder[4] = {PortSlot::A, PortSlot::B, PortSlot::C, PortSlot::D};

}  // namespace

TimerHWDevice::TimerHWDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : TimerCycleDevice(physicalDevice, unit, state, "TimerHWDevice") {
  wdm::KeInitializeDpc(&dpc_, &DeferredEntry, this);
}

TimerHWDevice::~TimerHWDevice() { Release(); }

bool TimerHWDevice::ServesCode(TimerRequestCode code) const {
  switch (code) {
    case TimerRequestCode::SetCyclePeriod:
    case TimerRequestCode::MapEcatExchangeArea:
    case TimerRequestCode::ReadDriverValue:
    case TimerRequestCode::MapSharedArea:
    case TimerRequestCode::EcatBusInit:
    case TimerRequestCode::EcatProbe:
    case TimerRequestCode::EcatReset:
    case TimerRequestCode::EcatOpen:
    case TimerRequestCode::EcatAdapterNames:
    case TimerRequestCode::EcatClose:
    case TimerRequestCode::RunCycleNow:
      return true;
    default:
      return false;
  }
}

NTSTATUS TimerHWDevice::OnStartDevice(wdm::Irp* irp) {
  // A timer without its window or line (a root device with no hardware behind it) starts
  // and stays stopped: its cycles then come only on request.
  const wdm::ResourceList* resources = StartResources(irp);
  const wdm::Resource* memory =
      resources != nullptr ? wdm::FindResource(*resources, wdm::ResourceType::Memory) : nullptr;
  if (memory != nullptr) {
    timerWindow_ = static_cast<uint8_t*>(
        wdm::MmMapIoSpace(memory->start, memory->length, wdm::MemoryCaching::NonCached));
    timerWindowBytes_ = memory->length;
  }
  stopped_.store(1);
  const wdm::Resource* line =
      resources != nullptr ? wdm::FindResource(*resources, wdm::ResourceType::Interrupt) : nullptr;
  if (line != nullptr) {
    const NTSTATUS connected =
        wdm::IoConnectInterrupt(&interrupt_, &InterruptEntry, this, line->vector);
    if (!wdm::NT_SUCCESS(connected)) {
      interrupt_ = nullptr;
      Release();
      return connected;
    }
  } else if (timerWindow_ != nullptr) {
    wdm::MmUnmapIoSpace(timerWindow_, timerWindowBytes_);  // no interrupt: never ticks
    timerWindow_ = nullptr;
  }
  TakeServiceQueue();
  ReleaseUserEvents(EventSlots());
  AllocateExchangeArea();
  Cycle().cycleValue.store(kDefaultCycleUs);
  return wdm::STATUS_SUCCESS;
}

NTSTATUS TimerHWDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  RequestCycleMode.store(0);
  ClearAuxiliaryCards();
  Cycle().pacing[0] = 0;
  Cycle().pacing[1] = 0;
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  Cycle().cycleValue.store(kDefaultCycleUs);
  if (timerWindow_ != nullptr) stopped_.store(0);
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS TimerHWDevice::CleanUp(wdm::Irp* irp) {
  ResetUserEvents(EventSlots());
  return Complete(irp, wdm::STATUS_SUCCESS);
}

NTSTATUS TimerHWDevice::OnStopDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS TimerHWDevice::OnRemoveDevice(wdm::Irp*) {
  Release();
  return wdm::STATUS_SUCCESS;
}

void TimerHWDevice::Release() {
  if (Shared() != nullptr && Shared()->ecat != nullptr) Shared()->ecat->Stop();
  stopped_.store(1);
  if (interrupt_ != nullptr) {
    wdm::IoDisconnectInterrupt(interrupt_);
    interrupt_ = nullptr;
  }
  wdm::KeRemoveQueueDpc(&dpc_);
  wdm::KeFlushQueuedDpcs();
  dpcPending_.store(0);
  WithdrawTimerResolution();
  ResetUserEvents(EventSlots());
  ReleaseSharedArea();
  UnmapExchangeArea();
  if (timerWindow_ != nullptr) {
    wdm::MmUnmapIoSpace(timerWindow_, timerWindowBytes_);
    timerWindow_ = nullptr;
  }
  GiveBackServiceQueue();
}

bool TimerHWDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  return static_cast<TimerHWDevice*>(context)->OnInterrupt();
}

void TimerHWDevice::DeferredEntry(wdm::KDpc*, void* context, void*, void*) {
  static_cast<TimerHWDevice*>(context)->OnDeferred();
}

// Every interrupt of the line is the timer's; the routine reads no register. It runs in the
// core mutex already (interrupts off); CoreRequestLock is that mutex, taken again.
bool TimerHWDevice::OnInterrupt() {
  if (stopped_.load() != 0 || RequestCycleMode.load() != 0) return true;
  // The kernel EtherCAT master runs the cycle in its worker: its tick goes through the DPC.
  if (PacingMaster() != nullptr) {
    if (dpcPending_.exchange(1) == 0) wdm::KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    return true;
  }
  {
    wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
    RunCoreTick();
    wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
  }
  if (dpcPending_.exchange(1) == 0) wdm::KeInsertQueueDpc(&dpc_, nullptr, nullptr);
  return true;
}

void TimerHWDevice::OnDeferred() {
  if (EcatMasterCore* master = PacingMaster()) {
    master->Tick(Cycle().cycleValue.load());
    dpcPending_.store(0);
    return;
  }
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    for (PortSlot slot : kDeferredOrder) {
      ServiceCardInputs(State(), slot, true);
      ServiceCardOutputs(State(), slot);
    }
    ServiceCoreMemoryRequest();
    PumpServiceQueue();
    SignalCycleEvents(false);  // the kind-2 event never comes from the interrupt path
    FieldBusExchange();
  }
  dpcPending_.store(0);
}

NTSTATUS TimerHWDevice::RunCycleOnRequest(wdm::Irp* irp) {
  RequestCycleMode.store(1);  // the interrupt ticks stop until the next open
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    FieldBusInputExchange();
    for (PortSlot slot : kRequestInputOrder) ServiceCardInputs(State(), slot, true);
    CallCoreTick();
    for (PortSlot slot : kRequestOutputOrder) ServiceCardOutputs(State(), slot);
    ServiceCoreMemoryRequest();
    PumpServiceQueue();
    SignalCycleEvents(true);
    FieldBusOutputExchange();
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}
