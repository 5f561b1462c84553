/*
 * Uses an RTL8139 network card both as the cycle timer of the core and as the carrier of an
 * EtherCAT master. The card's timer is its one enabled interrupt: each time-out is acknowledged
 * and re-armed, received frames are drained from the ring, and then the core cycle and the module
 * requests run. Received frames go either to the master's queue or, when axis modules are in use,
 * straight to those modules. CoreRequestLock guards what requests and the interrupt share.
 * Starting connects the interrupt, programs the card and arms the timer last; stopping steps the
 * bus down first, then quiets the card and frees its DMA buffers.
 */
#include "driver/boards/rtl8139_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/mailbox.h"
#include "driver/service_queue.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/rtl8139_registers.h"
#include "platform/win32/packet_library.h"

namespace {

using namespace wdm::rtl8139;

constexpr uint8_t kCrEnable = kCrReceive | kCrTransmit;
constexpr uint32_t kTsdEarlyThreshold = 0x00100000;
constexpr uint32_t kTcrSetup = 0x03000700;
constexpr uint32_t kRcrSetup = 0x0000EF0F;
// Counts added to the period for the first start and for a restart after a late routine; at 33
// counts per microsecond it is 4 us.
constexpr uint32_t kLateCompensation = 132;
// The shortest Ethernet frame without its CRC: 64 bytes on the wire less 4.
constexpr uint32_t kPaddedBytes = 60;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Every EtherCAT record slot of DriverState the card registers, in one list.
template <class Visit>
void ForEachBusSlot(DriverState& s, Visit visit) {
  // Slots are visited by reference, so the same list serves to test, fill and clear them. A slot
  // left out here would be neither allocated nor freed.
  visit(s.EcatProcessImage);
  for (BoardRecord*& entry : s.EcatIoModules) visit(entry);
  for (BoardRecord*& entry : s.EcatAxisModules) visit(entry);
  visit(s.DriveTable);
}

// Waits up to us microseconds of kernel time for done().
template <class Done>
bool WaitFor(uint32_t us, Done done) {
  // The condition is tested before the clock, so one that already holds succeeds even with a wait
  // of 0. The unsigned difference stays right if the counter wraps.
  const uint64_t start = ReadMicroseconds();
  while (!done()) {
    if (ReadMicroseconds() - start >= us) return false;
    WaitMicroseconds(1);
  }
  return true;
}

}  // namespace

// Corrects the re-arm value by period band, in timer counts at 33 per microsecond: above 500 us it
// adds 4 us, above 350 us 3 us, while shorter periods are cut by 2 to 5 us. The bounds are
// exclusive: 1000 us (33000) gets 132, but exactly 500 us (16500) gets 99.
int32_t CardTimerCompensation(uint32_t period) {
  if (period > 16500) return 132;
  if (period > 11550) return 99;
  if (period > 8250) return -99;
  if (period > 4125) return -66;
  return -165;
}

RTL8139Device::RTL8139Device(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "RTL8139Device", "RTL8139Device", nullptr) {
  SetOwnsRequestCycle(false);
  SetPlcDivider(20);
  if (!wdm::NT_SUCCESS(ConstructionStatus())) return;
  // Both early returns leave master_ empty, which is why the destructor, StopCard and RunCycle
  // test it. The hooks below need modules_, so the records have to exist first.
  if (!MakeBusRecords()) return;
  carrier_.transmit = &TransmitEntry;
  carrier_.context = this;
  EcatCoreHooks hooks = EcatCarrierHooks(*state);
  hooks.runCoreCycle = [] { RunCoreTick(); };  // the interrupt holds the core mutex
  hooks.modules = modules_;
  master_ = std::make_unique<EcatMasterCore>(win32::PcapPacketLibrary(), std::move(hooks));
  master_->SetCardCarrier(&carrier_);
}

RTL8139Device::~RTL8139Device() {
  if (master_ != nullptr) {
    // The guard's block ends before StopCard, which takes the same lock; a spin lock can't be
    // taken twice. StopCard then finds no master and skips the walk down of the bus.
    wdm::SpinLockGuard core(CoreRequestLock);  // no interrupt works on them meanwhile
    master_.reset();
  }
  StopCard();
  ReleaseBoardResources();
  ReleaseBusRecords();
}

// Claims the bus records only when every slot is free. A slot already in use returns false without
// a failed construction status: the device exists but carries no bus.
bool RTL8139Device::MakeBusRecords() {
  DriverState& s = State();
  bool taken = s.AxisModules != nullptr;
  ForEachBusSlot(s, [&](BoardRecord*& slot) { taken = taken || slot != nullptr; });
  if (taken) return false;  // another card or a timer device carries the bus
  // Set before the first allocation so that ReleaseBusRecords also clears up after a partial
  // failure.
  ownsBusRecords_ = true;
  bool complete = true;
  // Goes on after a failed allocation, so that each slot ends up holding either its own record or
  // null, and the release can treat them alike.
  ForEachBusSlot(s, [&](BoardRecord*& slot) {
    slot = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
    complete = complete && slot != nullptr;
  });
  modules_ = wdm::PoolNew<AxisModuleFamilies>(kDriverPoolTag);
  // Nonpaged because the interrupt routine copies frames into these records, where a page fault is
  // not allowed.
  rxRecords_ = static_cast<uint8_t*>(wdm::ExAllocatePoolWithTag(
      wdm::PoolType::NonPaged, kCardRxRecords * kCardRxRecordBytes, kDriverPoolTag));
  if (!complete || modules_ == nullptr || rxRecords_ == nullptr) {
    ReleaseBusRecords();
    SetConstructionStatus(wdm::STATUS_INSUFFICIENT_RESOURCES);
    return false;
  }
  s.AxisModules = modules_;
  EcatRxFrame::SetStaticRecords(rxRecords_, kCardRxRecords * kCardRxRecordBytes);
  return true;
}

void RTL8139Device::ReleaseBusRecords() {
  // A device that did not claim the slots must leave them alone: they may belong to another bus
  // carrier. Clearing the flag also makes a second call do nothing.
  if (!ownsBusRecords_) return;
  ownsBusRecords_ = false;
  DriverState& s = State();
  ForEachBusSlot(s, [](BoardRecord*& slot) {
    if (slot != nullptr) wdm::PoolDelete(slot, kDriverPoolTag);
    slot = nullptr;
  });
  s.EcatIoModuleCount = 0;
  s.EcatAxisModuleCount = 0;
  s.DriveTableFlag = 0;
  if (s.AxisModules == modules_) s.AxisModules = nullptr;
  // Both families, all 16 and 10 modules, are one object.
  if (modules_ != nullptr) wdm::PoolDelete(modules_, kDriverPoolTag);
  modules_ = nullptr;
  if (rxRecords_ != nullptr) {
    // The receive code gives up the area before it is freed, so that it holds no pointer into
    // released memory.
    EcatRxFrame::SetStaticRecords(nullptr, 0);
    wdm::ExFreePoolWithTag(rxRecords_, kDriverPoolTag);
    rxRecords_ = nullptr;
  }
}

// ---- registers ----

uint8_t RTL8139Device::Read8(uint32_t offset) const {
  // The register accessors add the offset to the port base without a check: base 0xD000 and offset
  // 0x37 give port 0xD037. Callers must know that ports_ is present.
  return wdm::READ_PORT_UCHAR(static_cast<uint32_t>(ports_.start) + offset);
}
uint16_t RTL8139Device::Read16(uint32_t offset) const {
  return wdm::READ_PORT_USHORT(static_cast<uint32_t>(ports_.start) + offset);
}
uint32_t RTL8139Device::Read32(uint32_t offset) const {
  return wdm::READ_PORT_ULONG(static_cast<uint32_t>(ports_.start) + offset);
}
void RTL8139Device::Write8(uint32_t offset, uint8_t value) const {
  wdm::WRITE_PORT_UCHAR(static_cast<uint32_t>(ports_.start) + offset, value);
}
void RTL8139Device::Write16(uint32_t offset, uint16_t value) const {
  wdm::WRITE_PORT_USHORT(static_cast<uint32_t>(ports_.start) + offset, value);
}
void RTL8139Device::Write32(uint32_t offset, uint32_t value) const {
  wdm::WRITE_PORT_ULONG(static_cast<uint32_t>(ports_.start) + offset, value);
}

// ---- start, stop ----

NTSTATUS RTL8139Device::OnStartDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStartDevice(irp);
  // A device that does not own the card starts successfully without mapping or programming
  // anything.
  if (!OwnsCard()) return wdm::STATUS_SUCCESS;
  pacing_[0] = pacing_[1] = 0;
  StagedInputFresh.store(0);
  master_->Stop();  // the master's state, its tables and both module lists from the start
  timerPeriod_.store(kCardDefaultPeriod);
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &memory_);
  if (wdm::NT_SUCCESS(status)) {
    status = MapResourceRange(resources, wdm::ResourceType::Port, 0, &ports_);
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // Every start of this class renews the exchange area.
  FreeExchangeArea(State());
  AllocateExchangeArea(State());
  // Set before the interrupt is connected: a time-out that arrives early is acknowledged and
  // re-armed but runs no cycle.
  SetStopped(true);
  moduleState_ = 0;
  cycleUs_.store(1000);
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // Comes after the connect because its last step starts the timer, whose time-out needs a routine
  // to acknowledge it.
  status = ProgramCard();
  if (!wdm::NT_SUCCESS(status)) {
    // The card is silenced before its buffers are freed, otherwise it could still write received
    // data into released memory. The ports go last because QuietCard needs them.
    QuietCard();
    FreeDmaBuffers();
    ReleaseBoardResources();
  }
  return status;
}

NTSTATUS RTL8139Device::ProgramCard() {
  // Marks that nothing has been sent yet. Transmit doesn't wait for a descriptor above 3, and
  // (0xFFFF + 1) & 3 = 0 makes descriptor 0 the first one used, where the card also begins after a
  // reset.
  txDescriptor_ = 0xFFFF;
  Write8(kCr, kCrReset);
  // The card clears the reset bit itself when it is done; programming it earlier would be lost in
  // the reset.
  if (!WaitFor(kCardResetWaitUs, [this] { return (Read8(kCr) & kCrReset) == 0; })) {
    DriverTrace().Write("RTL8139Device: the card's reset did not end within 10 ms");
    return kCardResetTimedOut;
  }
  Write8(k9346Cr, kEepromLoad);
  if (!WaitFor(kCardResetWaitUs, [this] { return (Read8(k9346Cr) & kEepromLoad) == 0; })) {
    DriverTrace().Write("RTL8139Device: the card's EEPROM load did not end within 10 ms");
    return kCardResetTimedOut;
  }
  // All 64 bits of the multicast hash filter are set, so no multicast frame is turned away by it.
  Write32(kMar, 0xFFFFFFFF);
  Write32(kMar + 4, 0xFFFFFFFF);
  // The receiver and transmitter are enabled before their configuration registers are written,
  // because the chip takes those settings only while the units are on.
  Write8(kCr, kCrEnable);
  Write32(kTcr, kTcrSetup);
  Write32(kRcr, kRcrSetup);
  wdm::DeviceDescription description;
  description.version = 0;
  description.master = true;
  description.scatterGather = false;
  description.dma32BitAddresses = true;
  description.maximumLength = kCardTxBytes;
  uint32_t mapRegisters = 0;
  adapter_ = wdm::IoGetDmaAdapter(LowerDevice(), description, &mapRegisters);
  if (adapter_ == nullptr) return kCardNoDma;
  dma_ = &wdm::DmaOperationsOf(adapter_);
  txBuffer_ =
      static_cast<uint8_t*>(dma_->allocateCommonBuffer(adapter_, kCardTxBytes, &txLogical_, false));
  // The early returns from here on leave the adapter and any buffer already allocated in place;
  // OnStartDevice frees them through FreeDmaBuffers.
  if (txBuffer_ == nullptr) return kCardNoDma;
  // All four descriptors point at the one transmit buffer, so a single frame can be under way at a
  // time. That is why Transmit waits for the previous descriptor.
  for (uint32_t d = 0; d < 4; ++d) Write32(kTsad + 4 * d, static_cast<uint32_t>(txLogical_));
  rxOffset_ = 0;
  rxBuffer_ =
      static_cast<uint8_t*>(dma_->allocateCommonBuffer(adapter_, kCardRxBytes, &rxLogical_, false));
  if (rxBuffer_ == nullptr) return kCardNoDma;
  Write32(kRbStart, static_cast<uint32_t>(rxLogical_));
  // Causes cleared and the time-out let through before the timer runs: a clear after it
  // would erase a first time-out that came meanwhile, and the timer would never interrupt.
  Write16(kIsr, 0xFFFF);
  // Receive and transmit causes stay masked: arriving frames wait in the ring until the next
  // time-out drains it.
  Write16(kImr, kIsrTimeOut);
  RearmTimer(timerPeriod_.load(), static_cast<int32_t>(kLateCompensation));
  return wdm::STATUS_SUCCESS;
}

// The receiver, the transmitter and the timer's interrupt off: nothing reaches the DMA
// buffers any more.
void RTL8139Device::QuietCard() {
  // A start that failed early or an earlier release leaves no ports to write to.
  if (!ports_.present) return;
  Write8(kCr, 0);
  Write16(kImr, 0);
  Write32(kTimerInt, 0);
  Write16(kIsr, 0xFFFF);
}

void RTL8139Device::FreeDmaBuffers() {
  // Without an adapter nothing was allocated. The buffers are tested one by one because
  // ProgramCard can fail between them, and the adapter goes last since both are freed through it.
  if (adapter_ == nullptr) return;
  if (txBuffer_ != nullptr)
    dma_->freeCommonBuffer(adapter_, kCardTxBytes, txLogical_, txBuffer_, false);
  if (rxBuffer_ != nullptr)
    dma_->freeCommonBuffer(adapter_, kCardRxBytes, rxLogical_, rxBuffer_, false);
  txBuffer_ = rxBuffer_ = nullptr;
  txLogical_ = rxLogical_ = 0;
  dma_->putDmaAdapter(adapter_);
  adapter_ = nullptr;
  dma_ = nullptr;
}

void RTL8139Device::ReleaseBoardResources() {
  // First, because OnInterrupt reads the ports that are unmapped next.
  DisconnectBoardInterrupt();
  UnmapResourceRange(memory_);
  UnmapResourceRange(ports_);
}

// Stop and remove: the bus stepped down while the cycle still runs, then the card quieted
// before its buffers are freed.
void RTL8139Device::StopCard() {
  // Called without the core lock: the walk down depends on frames and cycles from the interrupt
  // routine, and RunCycle needs that lock.
  if (master_ != nullptr) master_->CloseOnCard();
  receiveProcessing_.store(0);
  MotionSignalFlag.store(0);
  ServiceSignalFlag.store(0);
  // Inside the core mutex: no interrupt routine is in the ring or the transmit buffer.
  wdm::SpinLockGuard core(CoreRequestLock);
  SetStopped(true);
  moduleState_ = 0;
  QuietCard();
  FreeDmaBuffers();
}

NTSTATUS RTL8139Device::OnStopDevice(wdm::Irp* irp) {
  // The board's resources are released at the very end because QuietCard in StopCard still writes
  // to the ports.
  if (OwnsCard()) StopCard();
  BoardFrameDevice::OnStopDevice(irp);
  if (OwnsCard()) ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS RTL8139Device::OnRemoveDevice(wdm::Irp* irp) {
  // After a preceding stop this finds no ports and no adapter, so quieting and freeing do nothing
  // the second time.
  if (OwnsCard()) StopCard();
  BoardFrameDevice::OnRemoveDevice(irp);
  if (OwnsCard()) ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// ---- open, close ----

NTSTATUS RTL8139Device::Create(wdm::Irp* irp) {
  if (OwnsCard()) {
    {
      // The tick count and the cycle time are reset together, since RunCycle multiplies them to
      // get the elapsed milliseconds.
      wdm::SpinLockGuard core(CoreRequestLock);
      ticks_ = 0;
      cycleUs_.store(1000);
      timerPeriod_.store(kCardDefaultPeriod);
      pacing_[0] = pacing_[1] = 0;
    }
    master_->Stop();  // readiness 0, the module lists and the drive table reset
    master_->ResetForCard();
    if (ports_.present) {
      // The card's own address is read back from its ID registers, after the reset in the start
      // has loaded them from the EEPROM.
      for (uint32_t i = 0; i < 6; ++i) carrier_.mac[i] = Read8(kIdr + i);
    }
  }
  const NTSTATUS status = BoardFrameDevice::Create(irp);
  if (OwnsCard()) {
    wdm::SpinLockGuard core(CoreRequestLock);
    receiveProcessing_.store(1);
    moduleState_ = 1;  // the first module requests go out in the first cycle
  }
  return status;
}

NTSTATUS RTL8139Device::Close(wdm::Irp* irp) {
  if (OwnsCard()) {
    {
      wdm::SpinLockGuard core(CoreRequestLock);
      // 0 matches neither state of ModuleWatchdog, so it sends no requests. The lock is dropped
      // before the walk down, which needs the cycle to go on.
      moduleState_ = 0;
    }
    // The walk down waits for a received frame: frames are taken until the bus is down.
    master_->CloseOnCard();
    receiveProcessing_.store(0);
  }
  return BoardFrameDevice::Close(irp);
}

// ---- the cycle ----

bool RTL8139Device::InterruptEntry(wdm::KInterrupt*, void* context) {
  return static_cast<RTL8139Device*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

// Restarts the count at 0 and sets the value at which the time-out comes. The sum is signed
// because a compensation may be negative: 1000 us gives 33000 + 132 = 33132, 100 us gives 3300 -
// 165 = 3135.
void RTL8139Device::RearmTimer(uint32_t period, int32_t compensation) {
  Write32(kTctr, 0);
  Write32(kTimerInt, static_cast<uint32_t>(static_cast<int64_t>(period) + compensation));
}

bool RTL8139Device::OnInterrupt() {
  InterruptsOff off;
  if (!ports_.present) return false;
  const uint16_t isr = Read16(kIsr);
  // Returning false hands a shared interrupt line on to the other devices.
  if ((isr & kIsrTimeOut) == 0) return false;
  // Acknowledged before the re-arm: a time-out that comes while the routine runs stays
  // pending. Acknowledged at the end, it would be erased with the timer spent, and the card
  // would never interrupt again.
  Write16(kIsr, isr);
  const uint32_t period = timerPeriod_.load();
  RearmTimer(period, CardTimerCompensation(period));
  // The ring is drained even while stopped, so that it can't fill up. A bad entry skips the cycle,
  // the watchdog and the deferred work for this time-out.
  if (DrainReceiveRing() && !Stopped()) {
    RunCycle();
    ModuleWatchdog();
    QueueDeferredOnce();
  }
  // The counter has run since the re-arm above, so it measures this routine. With a period of
  // 33000 counts, more than 16500 (500 us) counts as late.
  if (Read32(kTctr) > period / 2) {
    // Late: the time-out this routine overran is dropped before the timer starts again, so
    // that only a time-out of the new start can be pending.
    Write16(kIsr, kIsrTimeOut);
    RearmTimer(period, static_cast<int32_t>(kLateCompensation));
  }
  return true;
}

bool RTL8139Device::DrainReceiveRing() {
  // Without a ring there is nothing to drain, and true lets the cycle run all the same.
  if (rxBuffer_ == nullptr) return true;
  for (uint32_t entries = 0; (Read8(kCr) & kCrBufferEmpty) == 0;) {
    const uint8_t* entry = rxBuffer_ + rxOffset_;
    // An entry starts with two little-endian 16-bit words, status and length, and the frame
    // follows. Entries begin at multiples of 4, so this header is never split by the ring's end.
    const uint16_t status = Le16(entry);
    const uint32_t length = Le16(entry + 2);  // the frame with its CRC
    // Steps over the 4-byte header and the frame, rounds up to a multiple of 4 and wraps at 16 KB.
    // From offset 16372 with length 68 the sum is 16447, and masking gives 60.
    const auto next = static_cast<uint16_t>((rxOffset_ + length + 4 + 3) & 0x3FFC);
    // Bit 0 says the frame was received whole, bits 1 to 4 are receive errors. The lower length
    // bound also keeps length - 4 from going below zero.
    const bool good =
        (status & 0x0001) != 0 && (status & 0x001E) == 0 && length >= 12 && length <= kCardMaxEntry;
    if (!good) {
      badEntries_.fetch_add(1);
      rxOffset_ = next;
      // The chip expects its read pointer 16 bytes behind the real position, so a position of 0 is
      // written as 0xFFF0.
      Write16(kCapr, static_cast<uint16_t>(next - 16));
      return false;
    }
    // The header's 4 bytes and the CRC's 4 cancel out. In a 16384-byte ring, offset 16372 and
    // length 68 end at 16440, so 56 bytes are copied from the ring's start to make the frame
    // contiguous.
    const uint32_t end = rxOffset_ + 4 + length - 4;  // the frame without its CRC
    if (end > kCardRingBytes) {
      // The part past the ring's end continues at its start: copied behind it.
      std::memcpy(rxBuffer_ + kCardRingBytes, rxBuffer_, end - kCardRingBytes);
    }
    // With processing off, the entry is still consumed, so the ring keeps moving and holds no old
    // frames when processing resumes.
    if (receiveProcessing_.load() != 0) TakeFrame(entry + 4, length - 4);
    rxOffset_ = next;
    Write16(kCapr, static_cast<uint16_t>(next - 16));
    // Bounds the time spent in the interrupt under heavy traffic. The remaining frames stay in the
    // ring for the next time-out.
    if (++entries > kCardDrainLimit) break;
  }
  return true;
}

void RTL8139Device::TakeFrame(const uint8_t* frame, uint32_t length) {
  auto* staged = new (staging_) EcatRxFrame{length, 0};
  std::memcpy(staged->Data(), frame, std::min<uint32_t>(length, sizeof staging_ - sizeof *staged));
  // Frames that arrive before the master is ready or has a device are dropped here.
  if (master_->Readiness() != kEcatReady || master_->Device() == nullptr) return;
  if (!modules_->AnyInUse()) {
    // A queued frame needs memory of its own, because staging_ is overwritten by the next frame of
    // the same drain.
    uint8_t* record = rxRecords_ + uint32_t{rxRecord_} * kCardRxRecordBytes;
    std::memcpy(record, staging_, sizeof(EcatRxFrame) + staged->capturedLength);
    // A frame the full ring drops keeps no record: the next frame takes it, so the 128
    // records always outnumber the ring's 100 and no queued frame is written over.
    if (master_->QueueReceived(reinterpret_cast<EcatRxFrame*>(record))) {
      rxRecord_ = static_cast<uint16_t>((rxRecord_ + 1) % kCardRxRecords);
    }
    return;
  }
  // An answer ends the wait: ModuleWatchdog runs later in the same interrupt, finds state 1 and
  // sends the next requests.
  moduleState_ = 1;
  const uint8_t* bytes = staged->Data();
  if (modules_->AnyInUseA()) modules_->ReceiveFrameA(bytes, staged->capturedLength);
  if (modules_->AnyInUseB()) modules_->ReceiveFrameB(bytes, staged->capturedLength);
}

void RTL8139Device::RunCycle() {
  // The DPC-level form leaves the interrupt level as it is, which suits a caller that already runs
  // above dispatch level.
  wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
  if (master_ == nullptr) {
    RunCoreTick();
  } else if (modules_->AnyInUse()) {
    master_->CardCycle(true, 0);
    for (int i = 0; i < modules_->moduleCountA; ++i) {
      // No early exit: TakeInterruptCount has to be called on each module of this family. The flag
      // is turned into a user event by SignalBoardEvents.
      if (modules_->a[i].TakeInterruptCount() != 0) moduleInterrupts_.store(1);
    }
  } else {
    ++ticks_;
    // Counts in tenths of a millisecond so that half-millisecond cycles are not lost: 500 us gives
    // 5, and after 7 ticks 5 x 7 / 10 = 3 ms. The check for a negative result keeps it from
    // becoming a huge unsigned time.
    const int64_t tenths = int64_t{cycleUs_.load()} * 10 / 1000;
    const auto cycleMs = static_cast<int32_t>(tenths * static_cast<int64_t>(ticks_) / 10);
    master_->CardCycle(false, static_cast<uint64_t>(cycleMs < 0 ? 0 : cycleMs));
  }
  wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
}

// Sends the module requests in state 1 and waits for an answer in state 2, counting down once per
// interrupt. With a limit of N, a wait begun in one cycle expires N cycles later, and the requests
// are repeated in the cycle after that.
void RTL8139Device::ModuleWatchdog() {
  if (master_ == nullptr || receiveProcessing_.load() == 0 || master_->Device() == nullptr ||
      !modules_->AnyInUse()) {
    return;
  }
  if (moduleState_ == 1) {
    moduleWatchdog_ = kModuleWatchdogCycles;
    moduleState_ = 2;
    if (modules_->AnyInUseA()) CardTransmit(modules_->FrameA(), modules_->BuildFrameA());
    if (modules_->AnyInUseB()) CardTransmit(modules_->FrameB(), modules_->BuildFrameB());
  } else if (moduleState_ == 2 && --moduleWatchdog_ <= 0) {
    moduleState_ = 1;  // the requests go out again in the next cycle
    // A missed answer is booked on the first module of family B, on behalf of the whole bus; with
    // no such module it is not counted.
    if (modules_->moduleCountB > 0) {
      ++modules_->b[0].lostAnswers;
      ++modules_->b[0].lostAnswerByte;
    }
  }
}

void RTL8139Device::DeferredBoardWork() { HandOverStagedInputs(FieldBusReadSize()); }

void RTL8139Device::SignalBoardEvents() {
  // Reading and clearing in one atomic step loses no interrupt that comes in between. Several
  // module interrupts before this point give a single event.
  if (moduleInterrupts_.exchange(0) != 0) SignalUserEvent(EventSlots(), 3);
}

void RTL8139Device::FieldBusStep() {
  // The outputs are staged directly before the exchange, so they leave in this same step.
  StageFieldBusOutputs(FieldBusWriteSize());
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- transmits ----

void RTL8139Device::TransmitEntry(void* context, const uint8_t* frame, uint32_t length) {
  // The master's frames take this padded way, while the module requests go out at their own length
  // through CardTransmit.
  static_cast<RTL8139Device*>(context)->CardTransmitPadded(frame, length);
}

void RTL8139Device::CardTransmit(const uint8_t* frame, uint32_t length) {
  Transmit(frame, length, false);
}

void RTL8139Device::CardTransmitPadded(const uint8_t* frame, uint32_t length) {
  Transmit(frame, length, true);
}

void RTL8139Device::Transmit(const uint8_t* frame, uint32_t length, bool padded) {
  // Frames are dropped and counted, not reported, so a caller can't tell from the call that
  // nothing was sent.
  if (txBuffer_ == nullptr || !ports_.present || length == 0) {
    droppedTransmits_.fetch_add(1);
    return;
  }
  const uint16_t d = txDescriptor_;
  // The one buffer is the previous frame's until its descriptor is done: never overwritten.
  if (d <= 3 &&
      !WaitFor(kCardTransmitWaitUs, [&] { return (Read32(kTsd + 4u * d) & kTsdOwn) != 0; })) {
    droppedTransmits_.fetch_add(1);
    return;
  }
  uint32_t n = std::min(length, kCardTxBytes);
  if (padded && n < kPaddedBytes) {
    // The filler goes in first and the frame over it: a 42-byte frame keeps its bytes, 42 to 59
    // become 0xFF, and 60 bytes are sent.
    std::memset(txBuffer_, 0xFF, kPaddedBytes);
    std::memcpy(txBuffer_, frame, n);
    n = kPaddedBytes;
  } else {
    std::memcpy(txBuffer_, frame, n);
  }
  // The card works through its descriptors in turn, so the driver has to follow the same order: 0,
  // 1, 2, 3 and back to 0.
  const auto next = static_cast<uint16_t>((d + 1) & 3);
  txDescriptor_ = next;
  // Writing the size with the own bit clear hands the buffer to the card and starts the
  // transmission, so the buffer has to be complete by now.
  Write32(kTsd + 4u * next, kTsdEarlyThreshold | n);
}

// ---- requests ----

NTSTATUS RTL8139Device::DeviceControl(wdm::Irp* irp) {
  const auto code = static_cast<Rtl8139Code>(CodeOf(irp));
  const Buffers b = BuffersOf(irp);
  if (!OwnsCard()) return BoardFrameDevice::DeviceControl(irp);
  if (IsEcatRequestCode(CodeOf(irp))) {
    return HandleMasterRequest(static_cast<EcatRequestCode>(CodeOf(irp)), irp, b);
  }
  switch (code) {
    case Rtl8139Code::ReadModuleEvents:
      return HandleModuleEvents(irp, b);
    case Rtl8139Code::SetCycleTime:
      return HandleCycleTime(irp, b, true);
    case Rtl8139Code::GetCycleTime:
      return HandleCycleTime(irp, b, false);
    case Rtl8139Code::ModuleOperation:
      // Accepted so that callers succeed, but nothing is done on this card.
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case Rtl8139Code::SetModuleWord:
      return HandleModuleWord(irp, b);
    case Rtl8139Code::MapSharedArea:
      return ServeMapSharedArea(irp);
    case Rtl8139Code::SlaveParameter:
      return HandleSlaveParameter(irp, b);
    case Rtl8139Code::CycleStatusWord: {
      if (b.data == nullptr || b.outLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      std::memset(b.data + 4, 0, 4);  // no drive status word on this carrier
      return Complete(irp, wdm::STATUS_SUCCESS, 8);
    }
    default:
      return BoardFrameDevice::DeviceControl(irp);
  }
}

// Puts the result in the first byte of the output. A caller without an output buffer gets success
// with a count of 0 and does not learn the result.
NTSTATUS RTL8139Device::CompleteResult(wdm::Irp* irp, const Buffers& b, uint8_t result) {
  if (b.data == nullptr || b.outLength == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
  b.data[0] = result;
  return Complete(irp, wdm::STATUS_SUCCESS, b.outLength);
}

NTSTATUS RTL8139Device::HandleMasterRequest(EcatRequestCode code, wdm::Irp* irp, const Buffers& b) {
  switch (code) {
    case EcatRequestCode::BusStart: {
      // A missing or empty input counts as 0.
      pacing_[0] = b.data != nullptr && b.inLength >= 1 ? b.data[0] : 0;
      pacing_[1] = 0;
      {
        wdm::SpinLockGuard core(CoreRequestLock);
        // The interrupt builds and sends these frames, so they are reset under the lock.
        // AttachCard is called after it is released.
        modules_->ResetFrames();
      }
      return CompleteResult(irp, b, master_->AttachCard(pacing_[0]));
    }
    case EcatRequestCode::LoadRemapTables:
      if (b.data == nullptr || b.inLength < kRemapRequestBytes) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      return CompleteResult(irp, b, master_->LoadRemapTables(b.data));
    case EcatRequestCode::LoadConfiguration: {
      if (b.data == nullptr) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      uint8_t result = 0;
      {
        wdm::SpinLockGuard core(CoreRequestLock);  // the interrupt reads the line
        result = master_->LoadConfiguration(b.data, b.inLength);
        // Under the same lock as the load, so no cycle can combine the new configuration with
        // frames built for the old one.
        modules_->ResetFrames();
      }
      return CompleteResult(irp, b, result);
    }
    case EcatRequestCode::BusStop:
      master_->CloseOnCard();
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    default:  // the probe, and the adapter names this card has no use for
      return CompleteResult(irp, b, 1);
  }
}

NTSTATUS RTL8139Device::HandleCycleTime(wdm::Irp* irp, const Buffers& b, bool set) {
  // Setting needs 8 input bytes and reading 8 output bytes; both use the second word for the
  // microseconds, and a read leaves the first word as it came.
  if (b.data == nullptr || (set ? b.inLength : b.outLength) < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  if (!set) {
    const uint32_t us = timerPeriod_.load() / kCardCountsPerUs;
    std::memcpy(b.data + 4, &us, sizeof us);
    return Complete(irp, wdm::STATUS_SUCCESS, 8);
  }
  uint32_t us;
  std::memcpy(&us, b.data + 4, sizeof us);
  // 0 would interrupt back to back, large values overflow x 33: the boards' 16-bit range.
  if (us < kCardCycleUsMin || us > kCardCycleUsMax) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // One value feeds the elapsed-time sum in RunCycle, the other the timer: 500 us is stored as 500
  // and as 16500 counts. The running count is not touched, so the new period starts at the next
  // re-arm.
  cycleUs_.store(static_cast<int32_t>(us));
  timerPeriod_.store(us * kCardCountsPerUs);
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS RTL8139Device::HandleModuleEvents(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.outLength < kModuleEventBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    modules_->ReportEvents(b.data);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, kModuleEventBytes);
}

NTSTATUS RTL8139Device::HandleModuleWord(wdm::Irp* irp, const Buffers& b) {
  // Six bytes are enough: the 16-bit value sits behind the first 32-bit word.
  if (b.data == nullptr || b.inLength < 6) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  uint16_t word;
  std::memcpy(&word, b.data + 4, sizeof word);
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    modules_->SetConfigWords(word);
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS RTL8139Device::HandleSlaveParameter(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < kMailboxRecordBytes || b.outLength < kMailboxRecordBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  EcatMailboxRecord record;
  std::memcpy(&record, b.data, sizeof record);
  // These two indexes are answered from the module service data alone, so neither the master's
  // tables nor the locks are needed.
  if (record.index == kLocalSwitchIndex || record.index == kLocalBlockIndex) {
    ServeMailboxRequest(record, modules_->service);
  } else {
    // The core lock is taken first and the master's cycle lock second. Code that takes both must
    // keep this order, or two holders could wait for each other forever.
    wdm::SpinLockGuard core(CoreRequestLock);
    wdm::SpinLockGuard cycle(master_->CycleLock());
    const auto op = static_cast<MailboxOperation>(record.operation);
    // Non-negative indexes and all writes go to the drive parameters and the SDO requests. The
    // branches below deal with negative indexes, which are answered at once from values held here.
    if (record.index >= 0 || op == MailboxOperation::Write) {
      ServeMailboxRequest(record, modules_->service, master_->DriveParameters(),
                          master_->SdoRequests());
    } else if (master_->DriveParameters() == nullptr) {
      ServeMailboxRequest(record, modules_->service);  // the no-drive-table statuses
    } else if (op == MailboxOperation::Read) {
      record.operation = static_cast<uint8_t>(MailboxResult::Read);  // nothing is queued
    } else if (op == MailboxOperation::WriteBack) {
      record.operation = static_cast<uint8_t>(MailboxResult::WriteBackDone);
    } else if (op == MailboxOperation::ReadBack) {
      uint32_t word = 0;
      // Index -100 asks for the state of the line: 1 while the count of lost frames is within the
      // allowed silence, otherwise 0.
      if (record.index == -100) {
        word = master_->LostFrames() <= kSilentCyclesAllowed ? 1 : 0;
      } else {
        uint16_t value = 0;
        // Nodes are counted from 1 and entries from 0, so node 3 is entry 2; a node of 0 or less
        // falls back to entry 0.
        const int entry = record.node > 0 ? record.node - 1 : 0;
        // The negative index is passed on as its 16-bit pattern, -1 as 0xFFFF. If the read fails,
        // the word stays 0 and the operation is still reported as done.
        if (master_->DriveParameters()->ReadParameter(entry, static_cast<uint16_t>(record.index),
                                                      value)) {
          word = value;
        }
      }
      std::memcpy(record.data, &word, sizeof word);
      record.operation = static_cast<uint8_t>(MailboxResult::ReadBackDone);
    }
  }
  // The work was done on a local copy, so the caller's buffer changes once, after the locks are
  // released. An operation no branch handles comes back as it was sent.
  std::memcpy(b.data, &record, sizeof record);
  return Complete(irp, wdm::STATUS_SUCCESS, kMailboxRecordBytes);
}
