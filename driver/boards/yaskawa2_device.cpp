/*
 * Runs a motion bus master board from its interrupt and lets the listed boards share one EtherCAT
 * master. OnStartDevice maps and tests the hardware and connects the interrupt, but cycles wait
 * until Create clears the stopped flag. Each claimed interrupt with an ended cycle goes through
 * RunCycle, which takes the stations' answers, ticks the core and sends the next commands; slower
 * work is left to the deferred routine. JoinBus and LeaveBus count the users of the shared set.
 * CoreRequestLock guards what the interrupt and the requests both touch, such as the cells, the
 * link's records and the module tables.
 */
#include "driver/boards/yaskawa2_device.h"

#include <cstring>
#include <memory>

#include "driver/boards/board_list.h"
#include "driver/boards/board_registers.h"
#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/pool.h"
#include "platform/win32/packet_library.h"

namespace {

// Tested and written back at byte offset 4 of the ASIC range, as its registers are 2 bytes wide.
constexpr uint16_t kCycleEnded = 0x1000;  // ASIC register 2
constexpr uint32_t kAsicBytes = 32;       // registers 0-15
constexpr uint32_t kControlBytes = 8;     // words 0-3
constexpr uint16_t kMemoryPatterns[] = {0x5AA5, 0xA55A, 0x0000};

// The board buffer's words cleared after every cycle (the SERCOS board's mirror offsets).
void ClearMirrorWords(uint8_t* buffer) {
  // The four spans are bytes 128-129, 200-233, 342-343 and 414-447, so the buffer must hold at
  // least 448 bytes.
  std::memset(buffer + 0x80, 0, 2);
  std::memset(buffer + 200, 0, 34);
  std::memset(buffer + 0x156, 0, 2);
  std::memset(buffer + 414, 0, 34);
}

}  // namespace

// The EtherCAT set the boards carry: made with the first board, freed with the last (a set per
// board would leak the first's and split the records the resolvers hand out).
struct YaskawaBus {
  std::unique_ptr<EcatMasterCore> master;
  // Pool memory that LeaveBus frees by hand; DriverState's AxisModules points to the same object.
  AxisModuleFamilies* modules = nullptr;
  // Boards whose bus_ points here; JoinBus raises it and LeaveBus lowers it.
  int users = 0;
};

namespace {

// Null while no board carries the set; the next JoinBus then tries to make one.
YaskawaBus* sharedBus = nullptr;

}  // namespace

void YaskawaIIDevice::JoinBus() {
  DriverState& s = State();
  if (sharedBus == nullptr) {
    // Records that exist without a sharedBus belong to someone else. The board then keeps a null
    // bus_ and still works as a link master, so this is no construction failure.
    if (s.EcatProcessImage != nullptr || s.DriveTable != nullptr || s.AxisModules != nullptr) {
      DriverTrace().Write("YaskawaIIDevice: another carrier holds the EtherCAT records");
      return;
    }
    auto* bus = wdm::PoolNew<YaskawaBus>(kDriverPoolTag);
    auto* modules = wdm::PoolNew<AxisModuleFamilies>(kDriverPoolTag);
    // The records are made only if both allocations succeeded, and whatever was obtained is given
    // back before the failure is reported.
    if (bus == nullptr || modules == nullptr || !MakeEcatRecords(s)) {
      if (bus != nullptr) wdm::PoolDelete(bus, kDriverPoolTag);
      if (modules != nullptr) wdm::PoolDelete(modules, kDriverPoolTag);
      FreeEcatRecords(s);
      SetConstructionStatus(wdm::STATUS_INSUFFICIENT_RESOURCES);
      return;
    }
    s.AxisModules = modules;
    bus->modules = modules;
    EcatCoreHooks hooks = EcatCarrierHooks(s);
    hooks.runCoreCycle = [] { RunCoreTick(); };  // the interrupt holds the core mutex
    hooks.modules = modules;
    hooks.boardCycleFlag = &s.BoardCycleFlag;
    bus->master = std::make_unique<EcatMasterCore>(win32::PcapPacketLibrary(), std::move(hooks));
    sharedBus = bus;
  }
  ++sharedBus->users;
  bus_ = sharedBus;
  s.BoardCycleFlag = 1;
}

void YaskawaIIDevice::LeaveBus() {
  if (bus_ == nullptr) return;
  YaskawaBus* bus = bus_;
  bus_ = nullptr;
  // Only the board that brings the count to 0 takes the set apart. The master goes before the
  // records and modules it was built on.
  if (--bus->users > 0) return;
  bus->master->Stop();  // its threads end first: their steps take the core mutex
  {
    wdm::SpinLockGuard core(CoreRequestLock);  // no interrupt works on the tables meanwhile
    bus->master.reset();
  }
  DriverState& s = State();
  FreeEcatRecords(s);
  // Cleared only if it still points to this set's modules.
  if (s.AxisModules == bus->modules) s.AxisModules = nullptr;
  wdm::PoolDelete(bus->modules, kDriverPoolTag);
  wdm::PoolDelete(bus, kDriverPoolTag);
  sharedBus = nullptr;
  s.BoardCycleFlag = 0;
}

EcatMasterCore* YaskawaIIDevice::Master() { return bus_ != nullptr ? bus_->master.get() : nullptr; }

void YaskawaIIDevice::StopMaster() {
  if (EcatMasterCore* master = Master()) master->Stop();
}

YaskawaIIDevice::YaskawaIIDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                 DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "YaskawaIIDevice", "YaskawaIIDevice", nullptr) {
  SetOwnsRequestCycle(false);
  SetReleasesSharedArea(false);
  SetPlcDivider(kYaskawaPlcDivider);
  // A frame that failed to construct neither joins the bus nor enters the board list.
  if (!wdm::NT_SUCCESS(ConstructionStatus())) return;
  JoinBus();
  wdm::SpinLockGuard core(CoreRequestLock);
  listIndex_ = ListedBoards(state->YaskawaDevices);
  // Device and cells use the same index in two parallel lists, and the cells are published only if
  // the device got its slot.
  if (EnterBoardList(state->YaskawaDevices, listIndex_, this)) {
    state->YaskawaBoards[listIndex_] = &cells_;
  }
}

YaskawaIIDevice::~YaskawaIIDevice() {
  if (wdm::TraceEnabled())
    DriverTrace().Printf("Entering YaskawaDevice::~YaskawaDevice() (destructor)\n");
  ReleaseBoardResources();
  wdm::SpinLockGuard core(CoreRequestLock);
  DriverState& s = State();
  // The slot is found by looking for this device, so the cells must be withdrawn before
  // LeaveBoardList removes the entry. A board that never got a slot matches nothing.
  for (size_t n = 0; n < std::size(s.YaskawaDevices); ++n) {
    if (s.YaskawaDevices[n] == this) s.YaskawaBoards[n] = nullptr;
  }
  LeaveBoardList(s.YaskawaDevices, this);
  LeaveBus();
}

// Words are 2 bytes wide, so word 1 sits at byte offset 2.
uint16_t YaskawaIIDevice::ControlWord(int word) const {
  return static_cast<uint16_t>(ReadRange(control_, 2u * word, 2));
}

void YaskawaIIDevice::SetControlWord(int word, uint16_t value) const {
  WriteRange(control_, 2u * word, 2, value);
}

void YaskawaIIDevice::ClearCells() {
  wdm::SpinLockGuard core(CoreRequestLock);
  // Assigned in place, because link_ was built on this object and YaskawaBoards holds its address.
  cells_ = Mlink2BoardCells{};
  link_.ClearLatches();
}

void YaskawaIIDevice::StopBoard() {
  if (control_.present) SetControlWord(0, 5);
}

// ---- start, stop ----

NTSTATUS YaskawaIIDevice::OnStartDevice(wdm::Irp* irp) {
  // Sampled before the frame's start, so that an area appearing only during that start does not
  // count as another device's.
  const bool areaBefore = State().ExchangeArea != nullptr;
  BoardFrameDevice::OnStartDevice(irp);
  StopMaster();  // readiness and pacing 0, the tables and family A's list from the start
  if (bus_ != nullptr) State().BoardCycleFlag = 1;
  ClearCells();
  ClearAuxiliaryCards();
  StagedInputFresh.store(0);
  SetFieldBusSizes(0, 0);
  ResetUserEvents(EventSlots());
  const wdm::ResourceList* resources = StartResources(irp);
  // The three mappings are chained: the first failure skips the rest and its status is the one
  // returned.
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 2, &asic_);
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 3, &control_);
  }
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &bridge_);
  }
  // Mapping alone does not prove the size: the bridge range, for one, must reach 0x4C + 4 = 0x50
  // bytes.
  if (wdm::NT_SUCCESS(status) &&
      (!RangeHolds(asic_, 0, kAsicBytes) || !RangeHolds(control_, 0, kControlBytes) ||
       !RangeHolds(bridge_, kYaskawaBridgeInterrupt, 4))) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // Must come before the memory test, which works through the link.
  link_.Attach(asic_.memory, control_.memory);
  // The first two patterns are bitwise complements, so each bit is tried as 0 and as 1.
  for (uint16_t pattern : kMemoryPatterns) {
    if (link_.CheckAsicMemory(pattern) != 0) {
      ReleaseBoardResources();
      return kYaskawaAsicFault;
    }
  }
  // Nonpaged because the deferred routine writes to it, where a page fault cannot be served.
  boardBuffer_ = static_cast<uint8_t*>(wdm::ExAllocatePoolWithTag(
      wdm::PoolType::NonPaged, kYaskawaBoardBufferBytes, kDriverPoolTag));
  if (boardBuffer_ == nullptr) {
    ReleaseBoardResources();
    return wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(boardBuffer_, 0, kYaskawaBoardBufferBytes);
  if (areaBefore && listIndex_ == 0) {
    // The first board starts the images anew: an area another device made goes.
    FreeExchangeArea(State());
    AllocateExchangeArea(State());
  }
  // The board is quiet before its handler is connected: the stopped flag holds back cycles, word 1
  // without bit 0 makes OnInterrupt decline, and the bridge register is 0. The bridge is switched
  // on only after the connection succeeded.
  SetStopped(true);
  SetControlWord(1, 0);
  WriteRange(bridge_, kYaskawaBridgeInterrupt, 4, 0);
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  WriteRange(bridge_, kYaskawaBridgeInterrupt, 4, 0x51);
  // A failed start-up is only traced: the link then never enables its interrupt.
  startResult_ = link_.SequentInit(kMlink2Parameters, kMlink2StationTable);
  return status;
}

void YaskawaIIDevice::ReleaseBoard() {
  // The board's stop word needs the control block, so it is written before the ranges are
  // unmapped.
  StopMaster();
  StopBoard();
  ReleaseBoardResources();
}

void YaskawaIIDevice::ReleaseBoardResources() {
  // Comes first and outside the lock: disconnecting waits for a running handler and is not allowed
  // at the raised IRQL of a spin lock.
  DisconnectBoardInterrupt();
  // The caller's views go before the memory behind them is freed or unmapped.
  registerView_.Release();
  bufferView_.Release();
  wdm::SpinLockGuard core(CoreRequestLock);  // no cycle is on the ranges meanwhile
  link_.Attach(nullptr, nullptr);
  if (boardBuffer_ != nullptr) wdm::ExFreePoolWithTag(boardBuffer_, kDriverPoolTag);
  boardBuffer_ = nullptr;
  UnmapResourceRange(asic_);
  UnmapResourceRange(control_);
  UnmapResourceRange(bridge_);
}

// ---- open, close ----

NTSTATUS YaskawaIIDevice::Create(wdm::Irp* irp) {
  // Read before the end of this method clears the flag; InitStationBuffers needs to know whether
  // cycles were still held back.
  const bool firstOpen = Stopped();
  StopMaster();
  FlushServiceQueue();
  if (asic_.present && !registerView_.Map(asic_.memory, kYaskawaRegisterMapBytes)) {
    ReleaseBoardResources();
    return Complete(irp, wdm::STATUS_INSUFFICIENT_RESOURCES);
  }
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    // Axis records are cleared on every listed board, whereas the cells and latches below are
    // reset on this one only.
    ForEachListedBoard(State().YaskawaDevices,
                       [](YaskawaIIDevice& b) { b.link_.ClearAxisRecords(); });
    cells_ = Mlink2BoardCells{};
    link_.ClearLatches();
  }
  ClearAuxiliaryCards();
  StagedInputFresh.store(0);
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    link_.InitStationBuffers(firstOpen);
    ForEachListedBoard(State().YaskawaDevices,
                       [](YaskawaIIDevice& b) { b.link_.ClearAxisCommands(); });
  }
  // Last: the cycles run only once the records are set up.
  ForEachListedBoard(State().YaskawaDevices, [](YaskawaIIDevice& b) { b.SetStopped(false); });
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

void YaskawaIIDevice::OnClose() {
  // The stopped flag is left alone, so interrupts go on running cycles, and these carry the reset
  // station commands out.
  StopMaster();
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    ForEachListedBoard(State().YaskawaDevices,
                       [](YaskawaIIDevice& b) { b.link_.ResetStationCommands(); });
  }
  registerView_.Unmap();
  bufferView_.Unmap();
}

// ---- the cycle ----

bool YaskawaIIDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context is taken as a BoardFrameDevice pointer first and then cast down, so the address
  // stays right even if the base does not sit at the start of the object.
  return static_cast<YaskawaIIDevice*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

// The order lets one interrupt close the loop: the core ticks on the feedback just published, and
// its requests shape the commands sent at the end.
void YaskawaIIDevice::RunCycle() {
  link_.ReceiveResponses();  // a cycle without answers keeps the last ones
  link_.ProcessResponses();
  link_.PublishAxisFeedback();
  if (EcatMasterCore* master = Master()) {
    // BoardCycle runs the core's tick through the runCoreCycle hook, which relies on the lock
    // taken here. The AtDpcLevel form leaves the IRQL alone, as the interrupt already runs above
    // DISPATCH_LEVEL.
    wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
    // Only noted here, since an event cannot be set at interrupt level; SignalBoardEvents picks it
    // up.
    if (master->BoardCycle() != 0) moduleInterrupts_.store(1);
    wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
  } else {
    TickCoreInMutex();
  }
  link_.TakeCoreRequests();
  link_.SelectCommands();
  link_.AdvanceCommands();
  link_.BuildCommands();
  link_.SendCommands();
}

bool YaskawaIIDevice::OnInterrupt() {
  if (!bridge_.present || !asic_.present || !control_.present) return false;
  InterruptsOff off;
  const uint32_t status = ReadRange(bridge_, kYaskawaBridgeInterrupt, 2);
  // All bits of the mask must be set. The 0x51 written at start gives just 0x41 under mask 0x45,
  // so bit 0x04 must be set too. Returning false leaves a shared interrupt line to other devices.
  if ((status & kYaskawaClaimMask) != kYaskawaClaimMask || (ControlWord(1) & 1) == 0) return false;
  if (!Stopped()) {
    if ((ReadRange(asic_, 4, 2) & kCycleEnded) != 0) {
      RunCycle();
      WriteRange(asic_, 4, 2, kCycleEnded);
    }
    // Queued for every claimed interrupt of a running board, even when no cycle had ended.
    QueueDeferredOnce();
  }
  // Ends with bit 0 set, because the claim test above declines any interrupt while it is clear.
  SetControlWord(1, 0);
  SetControlWord(1, 1);
  return true;
}

void YaskawaIIDevice::DeferredBoardWork() {
  HandOverStagedInputs(FieldBusReadSize());
  StageFieldBusOutputs(FieldBusWriteSize());
  // The buffer exists only between a successful allocation in the start and ReleaseBoardResources.
  if (boardBuffer_ != nullptr) ClearMirrorWords(boardBuffer_);
}

void YaskawaIIDevice::SignalBoardEvents() {
  // Read and cleared in one step, so a mark set by an interrupt meanwhile is kept for the next
  // call; several marks before a call give one signal.
  if (moduleInterrupts_.exchange(0) != 0) SignalUserEvent(EventSlots(), 3);
}

void YaskawaIIDevice::FieldBusStep() {
  EcatMasterCore* master = Master();
  // With a ready master the staged images are not exchanged here; without one, or while its
  // readiness is 0, they are.
  if (master != nullptr && master->Readiness() != 0) {
    master->Tick(0);  // the master's images: its worker walks the bus
    return;
  }
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- requests ----

NTSTATUS YaskawaIIDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  auto word = [&](uint32_t value) {
    const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, value);
    return Complete(irp, answer.status, answer.bytes);
  };
  // The board's own codes come first, then the master's, and what is left goes to the frame.
  switch (static_cast<YaskawaCode>(code)) {
    case YaskawaCode::ReadZeroA:
    case YaskawaCode::ReadZeroB:
    case YaskawaCode::ReadValue:
      return word(0);
    case YaskawaCode::GetCycleSetting:
      return word(cycleSetting_);
    case YaskawaCode::RegisterMapping:
      return word(registerView_.UserAddress());
    case YaskawaCode::Nothing:
    case YaskawaCode::NothingB:
    case YaskawaCode::ModuleRequest:
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case YaskawaCode::ModuleWord:
      return HandleModuleWord(irp, b);
    case YaskawaCode::SetCycleSetting:
      // The word lies at offset 4, hence 4 + 2 = 6 bytes; a shorter request leaves the stored
      // setting unchanged.
      if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      std::memcpy(&cycleSetting_, b.data + 4, sizeof cycleSetting_);
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case YaskawaCode::ReadModuleEvents:
      return HandleModuleEvents(irp, b);
    case YaskawaCode::ClearAxisCommands: {
      wdm::SpinLockGuard core(CoreRequestLock);
      ForEachListedBoard(State().YaskawaDevices,
                         [](YaskawaIIDevice& d) { d.link_.ClearAxisCommands(); });
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    case YaskawaCode::MapBoardBuffer: {
      // Checked before mapping, so a request with no room for the address does not disturb an
      // existing view.
      if (b.data == nullptr || b.outLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      bufferView_.Map(boardBuffer_, kYaskawaBoardBufferBytes);
      return word(bufferView_.UserAddress());
    }
    default:
      break;
  }
  // The test for a master is what lets HandleMasterRequest dereference it; without one the code
  // falls through to the switch below.
  if (IsEcatRequestCode(code) && Master() != nullptr) {
    return HandleMasterRequest(static_cast<EcatRequestCode>(code), irp, b);
  }
  switch (code) {
    case static_cast<uint32_t>(DriverRequestCode::EventClear):
      TraceEntry("VOSDRV_EVENT_CLEAR_Handler, ");
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    // Refused here, before the frame's handler can see it.
    case kMapSharedAreaCode:
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
    default:
      return BoardFrameDevice::DeviceControl(irp);
  }
}

NTSTATUS YaskawaIIDevice::HandleModuleEvents(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.outLength < kYaskawaModuleEventBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  if (bus_ != nullptr) {
    wdm::SpinLockGuard core(CoreRequestLock);  // the interrupt counts them inside it
    bus_->modules->ReportEventsA(b.data);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, kYaskawaModuleEventBytes);
}

NTSTATUS YaskawaIIDevice::HandleModuleWord(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  uint16_t word;
  std::memcpy(&word, b.data + 4, sizeof word);
  if (bus_ != nullptr) {
    wdm::SpinLockGuard core(CoreRequestLock);
    AxisModuleFamilies& m = *bus_->modules;
    // Bounded by the array size as well as the count, so a count above kModulesA cannot write past
    // the array. Modules beyond the count keep their old word.
    for (int i = 0; i < m.moduleCountA && i < kModulesA; ++i) m.a[i].configWord = word;
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS YaskawaIIDevice::HandleMasterRequest(EcatRequestCode code, wdm::Irp* irp,
                                              const Buffers& b) {
  EcatMasterCore& master = *Master();
  // Puts a one-byte result at the start of the buffer. The master's call has already run by then,
  // so a caller without output room still gets success, with 0 bytes.
  const auto result = [&](uint8_t value, uint32_t bytes) {
    if (b.data == nullptr || b.outLength == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
    b.data[0] = value;
    return Complete(irp, wdm::STATUS_SUCCESS, bytes);
  };
  switch (code) {
    case EcatRequestCode::BusStart:
      // A start request without input passes 0.
      return result(master.BusStart(b.data != nullptr && b.inLength >= 1 ? b.data[0] : 0),
                    b.outLength);
    case EcatRequestCode::LoadRemapTables:
      if (b.data == nullptr || b.inLength < kRemapRequestBytes) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      return result(master.LoadRemapTables(b.data), 1);
    case EcatRequestCode::LoadConfiguration: {
      if (b.data == nullptr) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      // Loaded outside the lock; only the frame reset is done inside it, and it follows whatever
      // result the load gave.
      const uint8_t loaded = master.LoadConfiguration(b.data, b.inLength);
      {
        wdm::SpinLockGuard core(CoreRequestLock);  // the interrupt reads family A's tables
        bus_->modules->ResetFrames();
      }
      return result(loaded, b.outLength);
    }
    case EcatRequestCode::LoadAdapterNames: {
      uint8_t loaded = 0;
      // The return value says whether the request was acceptable, while loaded carries the answer
      // for the caller.
      if (!master.LoadAdapterNames(b.data, b.inLength, loaded)) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      return result(loaded, b.outLength);
    }
    case EcatRequestCode::BusStop:
      master.Stop();
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    default:  // the probe
      return result(1, 1);
  }
}
