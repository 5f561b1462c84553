/*
 * Serves the requests of the timer devices and supplies the steps their machine cycle is built
 * from. Requests arrive in DeviceControl, which passes them to a handler that checks the buffer
 * lengths, works on a copy of the record or on the bytes themselves, and answers in the same
 * buffer. State common to the devices is created by the first one, counted, and released by the
 * last. The EtherCAT master is part of that state: it is made when a request first needs it, calls
 * back into the device that made it to run a core cycle, and must end before that device does.
 */
#include "driver/cycle_devices.h"

#include <algorithm>
#include <cstring>

#include "driver/board_devices.h"
#include "driver/board_frame.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/real_time_core.h"
#include "driver/service_queue.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/timer.h"

namespace {

ProtocolDevice::Variations TimerVariations() {
  return {.servesHec = true,
          .coreEntryUsesGlobalLock = true,
          .serviceTakesRequestLock = false,
          .deviceNumberBytes = 2};
}

// The timer devices' shared state and how many devices hold it.
TimerCycleShared* shared = nullptr;
// Counts only devices that completed the shared setup. One that failed to get the memory has a
// null shared_, and its destructor returns before the count is lowered.
int sharedUsers = 0;

// Timer resolution below the default 1 ms: 1% of the period, in 100-ns units.
constexpr int64_t kDefaultResolutionUnits = 10000;

void SetEventOf(UserEventSlots& slots, int index) {
  // A slot with no holder is skipped, so a signal for an event nobody registered has no effect.
  if (UserEventHolder* holder = slots.holders[index]) wdm::KeSetEvent(&holder->event, 0, false);
}

}  // namespace

uint32_t MapBufferToUser(wdm::Mdl* mdl) {
  if (mdl == nullptr) return 0;
  // The descriptor remembers that it was built, so mapping the same buffer again does not build it
  // a second time.
  if (!mdl->builtForNonPaged) wdm::MmBuildMdlForNonPagedPool(mdl);
  return wdm::MmMapLockedPagesUser(mdl, wdm::KProcessorMode::UserMode);
}

TimerCycleDevice::TimerCycleDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state, const char* className)
    : ProtocolDevice(physicalDevice, unit, state, className, className, wdm::DO_DIRECT_IO,
                     TimerVariations()) {
  if (shared == nullptr) shared = wdm::PoolNew<TimerCycleShared>(kDriverPoolTag);
  if (shared == nullptr) {
    SetConstructionStatus(wdm::STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  if (shared->modules == nullptr) {
    // The shared state owns the modules; the pointer in the driver state merely refers to them.
    // The destructor therefore compares the two and clears the pointer only if it is this one.
    shared->modules = std::make_unique<AxisModuleFamilies>();
    // A network card that carries the modules keeps them for the resolvers.
    if (State().AxisModules == nullptr) State().AxisModules = shared->modules.get();
  }
  ++sharedUsers;
  shared_ = shared;
  // The slave and drive records the resolvers hand out, made with the device (unless a board
  // made them): the server declares its axes and points before it starts the bus.
  DriverState& s = State();
  if (s.EcatProcessImage == nullptr && s.DriveTable == nullptr) {
    s.EcatProcessImage = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
    s.DriveTable = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
    // Records who made the two records, so that the last timer device frees them only when they
    // did not come from a board.
    shared_->ownsBusRecords = true;
  }
}

TimerCycleDevice::~TimerCycleDevice() {
  // Comes first because the master's callback uses this device. It runs even when other timer
  // devices remain, since they do not own this master.
  EndMaster();
  GiveBackServiceQueue();
  if (shared_ == nullptr) return;
  // With two devices, the first to go lowers the count from 2 to 1 and returns; the second reaches
  // 0 and releases everything below.
  if (--sharedUsers > 0) return;
  // The last timer device: nothing maps or reads the areas any more.
  if (shared_->ownsBusRecords) {
    FreeEcatRecords(State());
    shared_->ownsBusRecords = false;
  }
  if (State().AxisModules == shared_->modules.get()) State().AxisModules = nullptr;
  ReleaseSharedArea();
  FreeExchangeArea(State());
  // Must come before the shared state is deleted, because the flag that tells whether a resolution
  // is in force is stored there.
  WithdrawTimerResolution();
  wdm::PoolDelete(shared_, kDriverPoolTag);
  shared = nullptr;
}

TimerCycleShared* TimerCycleDevice::Shared() { return shared; }

UserEventSlots& TimerCycleDevice::EventSlots() { return State().TimerEvents; }

void TimerCycleDevice::StoreCycleValue(int32_t microseconds) {
  Cycle().cycleValue.store(microseconds);
}

void TimerCycleDevice::TakeServiceQueue() {
  // Only the device that actually created the queues becomes their owner. A device that finds them
  // in place keeps its flag false, and its GiveBackServiceQueue then frees nothing.
  if (!ServiceQueueExists()) ownsServiceQueue_ = InitRequestQueues();
}

void TimerCycleDevice::GiveBackServiceQueue() {
  if (!ownsServiceQueue_) return;
  FreeRequestQueues();
  ownsServiceQueue_ = false;
}

// ---- requests ----

NTSTATUS TimerCycleDevice::DeviceControl(wdm::Irp* irp) {
  const auto code = static_cast<TimerRequestCode>(CodeOf(irp));
  if (!ServesCode(code)) return CommonDeviceControl(irp);
  const Buffers b = BuffersOf(irp);
  // This code and the close request need no data, so they are handled before the empty-buffer
  // check, which would otherwise report success without doing them.
  if (code == TimerRequestCode::RunCycleNow) return RunCycleOnRequest(irp);
  if (code == TimerRequestCode::EcatClose) {
    // Stops the master but keeps the object, so a later request goes on with the same one and its
    // owner stays the same.
    if (shared_->ecat != nullptr) shared_->ecat->Stop();
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  if (b.data == nullptr || (b.inLength == 0 && b.outLength == 0)) {
    return Complete(irp, wdm::STATUS_SUCCESS, 0);  // no buffer: nothing to do
  }
  switch (code) {
    case TimerRequestCode::SetCyclePeriod:
      return HandleCyclePeriod(irp, b);
    case TimerRequestCode::MapEcatExchangeArea:
      return HandleMapExchangeArea(irp, b);
    case TimerRequestCode::ReadDriverValue:
      return HandleReadDriverValue(irp, b);
    case TimerRequestCode::MapSharedArea:
      return HandleMapSharedArea(irp, b);
    case TimerRequestCode::ReadEcatModuleStates:
      return HandleModuleStates(irp, b);
    case TimerRequestCode::EcatMailboxRequest:
      return HandleMailbox(irp, b);
    case TimerRequestCode::EcatBusInit:
      return HandleBusInit(irp, b);
    case TimerRequestCode::EcatProbe:
    case TimerRequestCode::EcatReset:
    case TimerRequestCode::EcatOpen:
    case TimerRequestCode::EcatAdapterNames:
      return HandleMasterRequest(code, irp, b);
    case TimerRequestCode::ReadCycleStatusWord:
      return HandleCycleStatusWord(irp, b);
    default:
      // The raw-Ethernet module requests: no module families here yet.
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
}

NTSTATUS TimerCycleDevice::HandleCyclePeriod(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kSetupWordsBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const auto value = static_cast<int32_t>(LoadRecord<TimerSetupWords>(b.data).word1);
  // A period of no time would re-arm the timer at once for ever.
  if (value <= 0) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  StoreCycleValue(value);
  // Drops the resolution of the previous period first, so a change from a short period to a long
  // one does not leave the finer resolution in force.
  WithdrawTimerResolution();
  // Microseconds to 100-ns units, widened first so that a large period cannot overflow. For
  // example, 500 us gives 5000 units, below the 10000 of 1 ms, and asks for a resolution of 50
  // units (5 us); 1000 us gives exactly 10000 and asks for none.
  const int64_t units = static_cast<int64_t>(value) * 10;
  if (units < kDefaultResolutionUnits) {
    wdm::ExSetTimerResolution(static_cast<uint32_t>(units / 100), true);
    Cycle().resolutionRequested = true;
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS TimerCycleDevice::HandleMapExchangeArea(wdm::Irp* irp, const Buffers& b) {
  if (b.outLength < kSetupWordsBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  TimerSetupWords reply = LoadRecord<TimerSetupWords>(b.data);
  // Only the second word is replaced; the first goes back as the caller sent it.
  reply.word1 = MapExchangeAreaToCaller(State());
  StoreRecord(b.data, reply);
  return Complete(irp, wdm::STATUS_SUCCESS, kSetupWordsBytes);
}

NTSTATUS TimerCycleDevice::HandleReadDriverValue(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kSetupWordsBytes || b.outLength < kSetupWordsBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  TimerSetupWords words = LoadRecord<TimerSetupWords>(b.data);
  // Selectors outside 1 to 6 have no counter: the request still succeeds and both words return
  // unchanged.
  if (words.word0 >= 1 && words.word0 <= 6) {
    words.word1 = TimerPciTotal(words.word0)->load();
  }
  StoreRecord(b.data, words);
  return Complete(irp, wdm::STATUS_SUCCESS, kSetupWordsBytes);
}

NTSTATUS TimerCycleDevice::HandleMapSharedArea(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kSetupWordsBytes || b.outLength < kSetupWordsBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  TimerSetupWords words = LoadRecord<TimerSetupWords>(b.data);
  // The second word is passed by address because it works both ways: the size goes in and the
  // mapped address comes out.
  ServeSharedAreaRequest(State(), words.word0, &words.word1);
  StoreRecord(b.data, words);
  return Complete(irp, wdm::STATUS_SUCCESS, kSetupWordsBytes);
}

void TimerCycleDevice::ReleaseSharedArea() { ::ReleaseSharedArea(State()); }

NTSTATUS TimerCycleDevice::HandleModuleStates(wdm::Irp* irp, const Buffers& b) {
  if (b.outLength < kModuleStatesBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  if (AxisModuleFamilies* modules = Cycle().modules.get()) {
    wdm::SpinLockGuard core(CoreRequestLock);  // the master's step counts them inside it
    modules->ReportEvents(b.data);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, kModuleStatesBytes);
}

// Needs no null check: the constructor makes the modules before it sets shared_, and they live as
// long as the shared state.
MailboxLocalBlocks& TimerCycleDevice::LocalBlocks() { return Cycle().modules->service; }

NTSTATUS TimerCycleDevice::HandleMailbox(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kMailboxRecordBytes || b.outLength < kMailboxRecordBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  EcatMailboxRecord record = LoadRecord<EcatMailboxRecord>(b.data);
  // With a master, the request can also reach its drive parameters and SDO requests, under the
  // master's cycle lock. Without one, only the local blocks answer; no master is created for a
  // mailbox request.
  if (EcatMasterCore* master = shared_->ecat.get()) {
    wdm::SpinLockGuard cycle(master->CycleLock());  // the parameters change between steps only
    ServeMailboxRequest(record, LocalBlocks(), master->DriveParameters(), master->SdoRequests());
  } else {
    ServeMailboxRequest(record, LocalBlocks());
  }
  StoreRecord(b.data, record);
  return Complete(irp, wdm::STATUS_SUCCESS, kMailboxRecordBytes);
}

NTSTATUS TimerCycleDevice::HandleBusInit(wdm::Irp* irp, const Buffers& b) {
  // The pacing byte is optional. A request without input starts the bus with the byte stored by an
  // earlier request, or with 0 if there was none.
  if (b.inLength >= 1) {
    Cycle().pacing[0] = b.data[0];
    Cycle().pacing[1] = 0;
  }
  const uint8_t result = Master().BusStart(Cycle().pacing[0]);
  if (b.outLength == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
  b.data[0] = result;
  return Complete(irp, wdm::STATUS_SUCCESS, b.outLength);
}

NTSTATUS TimerCycleDevice::HandleMasterRequest(TimerRequestCode code, wdm::Irp* irp,
                                               const Buffers& b) {
  // The probe calls nothing and answers this 1, so it does not bring a master into being.
  uint8_t result = 1;
  switch (code) {
    // Going by what the codes do here, EcatReset loads the remap tables and EcatOpen loads the
    // configuration. EcatOpen passes its length on for the master to judge, while the tables have
    // a minimum size checked here.
    case TimerRequestCode::EcatReset:
      if (b.inLength < kRemapRequestBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      result = Master().LoadRemapTables(b.data);
      break;
    case TimerRequestCode::EcatOpen:
      result = Master().LoadConfiguration(b.data, b.inLength);
      break;
    case TimerRequestCode::EcatAdapterNames:
      // The result byte is filled in through the reference; a false return means the input was
      // refused, and the request then fails without an answer byte.
      if (!Master().LoadAdapterNames(b.data, b.inLength, result)) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      break;
    default:  // the probe
      break;
  }
  if (b.outLength == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
  b.data[0] = result;
  return Complete(irp, wdm::STATUS_SUCCESS, 1);
}

EcatMasterCore& TimerCycleDevice::Master() {
  TimerCycleShared& c = Cycle();
  if (c.ecat != nullptr) return *c.ecat;
  DriverState& s = State();
  EcatCoreHooks hooks = EcatCarrierHooks(s);
  // The callback captures this device, so the master must not outlive it; ecatOwner below records
  // whose destructor has to end it.
  hooks.runCoreCycle = [this] { RunCoreCycleForMaster(); };
  hooks.modules = c.modules.get();
  c.ecat = std::make_unique<EcatMasterCore>(win32::PcapPacketLibrary(), std::move(hooks));
  c.ecatOwner = this;
  return *c.ecat;
}

void TimerCycleDevice::EndMaster() {
  // Devices that did not make the master leave it alone. Once its owner has ended it, the next
  // request that needs a master makes a new one on the device serving that request.
  if (shared_ == nullptr || shared_->ecatOwner != this) return;
  shared_->ecat.reset();  // stops its threads first
  shared_->ecatOwner = nullptr;
}

EcatMasterCore* TimerCycleDevice::PacingMaster() {
  EcatMasterCore* master = shared_ != nullptr ? shared_->ecat.get() : nullptr;
  return master != nullptr && master->PacesTheCycle() ? master : nullptr;
}

void TimerCycleDevice::RunCoreCycleForMaster() {
  // The lock covers the whole cycle, so requests that take the same lock cannot touch the core
  // between the tick and the steps that follow it.
  wdm::SpinLockGuard core(CoreRequestLock);
  CallCoreTick();
  // Follows the tick directly, so a pool request posted during this tick is answered before the
  // next one runs.
  ServiceCoreMemoryRequest();
  PumpServiceQueue();
  SignalCycleEvents(true);
}

NTSTATUS TimerCycleDevice::HandleCycleStatusWord(wdm::Irp* irp, const Buffers& b) {
  if (b.outLength < kSetupWordsBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  TimerSetupWords words = LoadRecord<TimerSetupWords>(b.data);
  // Widened through a signed type, so the sign is kept: a status word of -1 reaches the caller as
  // 0xFFFFFFFF, not 0x0000FFFF.
  words.word1 = static_cast<uint32_t>(static_cast<int32_t>(Cycle().driveStatusWord));
  StoreRecord(b.data, words);
  return Complete(irp, wdm::STATUS_SUCCESS, kSetupWordsBytes);
}

// ---- lifecycle steps ----

void TimerCycleDevice::AllocateExchangeArea() { ::AllocateExchangeArea(State()); }

void TimerCycleDevice::UnmapExchangeArea() { ::UnmapExchangeArea(State()); }

void TimerCycleDevice::WithdrawTimerResolution() {
  // The flag pairs each withdrawal with an earlier request, so calling this twice, or with no
  // resolution in force, does nothing.
  if (shared_ == nullptr || !shared_->resolutionRequested) return;
  wdm::ExSetTimerResolution(0, false);
  shared_->resolutionRequested = false;
}

// ---- cycle steps ----

void TimerCycleDevice::FieldBusInputExchange() {
  // The card exchange is given both sizes even in this input step; the area's inputs are copied
  // only when it reports that it did not do the exchange.
  if (!ExchangeWithCard(State(), FieldBusReadSize(), FieldBusWriteSize())) {
    ExchangeAreaInputs(State(), FieldBusReadSize());
  }
}

void TimerCycleDevice::FieldBusOutputExchange() {
  if (!ExchangeWithCard(State(), FieldBusReadSize(), FieldBusWriteSize())) {
    ExchangeAreaOutputs(State(), FieldBusWriteSize());
  }
}

void TimerCycleDevice::FieldBusExchange() {
  ExchangeFieldBusImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

void TimerCycleDevice::SignalCycleEvents(bool plcEveryCycle) {
  UserEventSlots& slots = EventSlots();
  wdm::SpinLockGuard lock(slots.eventLock);
  // Reading and clearing in one step uses up the signal: several raised since the last cycle set
  // the event once, and one raised after this point waits for the next cycle. The flag is cleared
  // even if the slot has no holder.
  if (MotionSignalFlag.exchange(0) != 0) SetEventOf(slots, 0);
  if (ServiceSignalFlag.exchange(0) != 0) SetEventOf(slots, 3);
  if (plcEveryCycle) {
    // Clears the tick count along with the signal, so counting starts afresh after a cycle that
    // sets the event anyway.
    slots.plcSignalTicks.store(0);
    SetEventOf(slots, 1);
  }
}
