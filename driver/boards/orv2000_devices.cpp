/*
 * Runs two PCI boards through one base class that maps the bridge, memory and port windows and
 * serves the requests that touch them. Unit 0 connects the interrupt and starts its board's timer;
 * from then on a latched interrupt runs one core tick and is acknowledged at the board, then at
 * the bridge. The derived classes decide where the cycle period is kept, how the timer is started
 * and how field-bus data moves around the tick. The motion board can also run a whole cycle inside
 * a request, under the core lock and with the interrupt ticks switched off.
 */
#include "driver/boards/orv2000_devices.h"

#include <algorithm>
#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/boards/teb_channel.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/real_time_core.h"
#include "driver/service_queue.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/port_space.h"

namespace {

constexpr uint32_t kIntCsr = 0x4C;
constexpr uint16_t kLatched = 0x0004;
constexpr uint16_t kBridgeEnable = 0x0043;
// The enable value plus bit 0x0400 (0x0043 | 0x0400 = 0x0443), so clearing the latch leaves the
// bridge's interrupt enabled for the next cycle.
constexpr uint16_t kBridgeClear = 0x0443;
constexpr uint32_t kPeriodRegister = 0x68;
constexpr uint32_t kInterruptRegister = 0x6A;
constexpr uint32_t kRunLine = 0x6C;
constexpr uint32_t kWordsBytes = 8;
constexpr int32_t kPlcSignalUs = 10000;  // the PLC signal about every 10 ms

}  // namespace

// ---- Orv2000Device ----

Orv2000Device::Orv2000Device(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                             const char* className, TableSlot slot, bool digitalIO)
    : BoardFrameDevice(physicalDevice, unit, state, className, "ORV2000Device", slot),
      digitalIO_(digitalIO) {
  SetOwnsRequestCycle(!digitalIO);
}

Orv2000Device::~Orv2000Device() { ReleaseBoardResources(); }

NTSTATUS Orv2000Device::OnStartDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStartDevice(irp);
  ClearAuxiliaryCards();  // every auxiliary port disabled until the core declares it
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &bridge_);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // The results for the memory window and port window A are dropped on purpose: both are optional,
  // and later code asks the range's present flag instead.
  MapResourceRange(resources, wdm::ResourceType::Memory, 2, &memory_);
  MapResourceRange(resources, wdm::ResourceType::Port, 0, &windowA_);
  status = MapResourceRange(resources, wdm::ResourceType::Port, 3, &windowB_);
  if (digitalIO_ && !wdm::NT_SUCCESS(status)) {
    // The timer and its acknowledge live in window B: without it the board cannot run.
    ReleaseBoardResources();
    return status;
  }
  // The core's I/O points of the digital I/O board are the ports of window B.
  if (digitalIO_ && Record() != nullptr) {
    Record()->portBase = windowB_.present ? static_cast<uint32_t>(windowB_.start) : 0;
  }
  // A missing window B was tolerated for the motion board, so its mapping error must not leak into
  // the result of the start.
  status = wdm::STATUS_SUCCESS;
  if (!digitalIO_ && windowB_.present) {
    // The line is held at 0 for more than 20 ms before it goes back to 1. The digital I/O board
    // gets no such pulse.
    WriteRunLine(0);  // the reset pulse
    WaitMoreThanMs(20);
    WriteRunLine(1);
  }
  // Further units are complete once their windows are mapped. They serve register requests but
  // have no interrupt and no running timer.
  if (Unit() != 0) return status;
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) return status;
  // Comes after the connect because it ends in ArmBoardInterrupt: an interrupt let through earlier
  // would find no routine to acknowledge it.
  StartBoardTimer();
  return status;
}

NTSTATUS Orv2000Device::OnStopDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnStopDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS Orv2000Device::OnRemoveDevice(wdm::Irp* irp) {
  BoardFrameDevice::OnRemoveDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// Reached from a failed start, stop, remove and the destructor, often several times for one
// device, so each step must accept a range that is already released. The interrupt goes first
// because OnInterrupt reads bridge_ and windowB_.
void Orv2000Device::ReleaseBoardResources() {
  DisconnectBoardInterrupt();
  UnmapResourceRange(bridge_);
  UnmapResourceRange(memory_);
  UnmapResourceRange(windowA_);
  UnmapResourceRange(windowB_);
}

// Clears the alive marker and gives the interrupt 10 ms to set it again; at the starting period of
// 500 us about 20 interrupts fall into that time. If none came, the interrupt register is read,
// which acknowledges the board, and read once more if another 10 ms stay silent. A stopped device
// doesn't set the marker either, so it simply gets the extra reads.
void Orv2000Device::OnOpen() {
  ClearAuxiliaryCards();
  if (Unit() != 0 || windowB_.present == false) return;
  // A board whose interrupt got stuck is acknowledged; a silent one is not reported.
  alive_.store(0);
  WaitMoreThanMs(10);
  if (alive_.load() == kInterruptAlive) return;
  ReadInterruptRegister();
  WaitMoreThanMs(10);
  if (alive_.load() != kInterruptAlive) ReadInterruptRegister();
}

void Orv2000Device::WritePeriod(uint16_t value) {
  if (windowB_.present) WriteRange(windowB_, kPeriodRegister, 2, value);
}

void Orv2000Device::WriteInterruptRegister(uint16_t value) {
  if (windowB_.present) WriteRange(windowB_, kInterruptRegister, 2, value);
}

// The read itself has an effect on the board, so callers that ignore the value still need the
// call. Without window B it touches nothing and returns 0.
uint16_t Orv2000Device::ReadInterruptRegister() {
  return windowB_.present ? static_cast<uint16_t>(ReadRange(windowB_, kInterruptRegister, 2)) : 0;
}

void Orv2000Device::WriteRunLine(uint16_t value) {
  if (windowB_.present) WriteRange(windowB_, kRunLine, 2, value);
}

void Orv2000Device::WriteIntCsr(uint16_t value) {
  if (RangeHolds(bridge_, kIntCsr, 2)) WriteRange(bridge_, kIntCsr, 2, value);
}

// Opens the bridge last. The two spaced reads first acknowledge what the board may still hold
// pending, so that an old cause is not passed on the moment the bridge is enabled.
void Orv2000Device::ArmBoardInterrupt() {
  WriteInterruptRegister(1);
  WriteInterruptRegister(1);
  WaitMoreThanUs(10);
  ReadInterruptRegister();
  WaitMoreThanUs(10);
  ReadInterruptRegister();
  WriteIntCsr(kBridgeEnable);
}

bool Orv2000Device::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The context is taken as a BoardFrameDevice pointer before the downcast. A direct cast from
  // void* to the derived class would be right only if both objects shared one address.
  return static_cast<Orv2000Device*>(static_cast<BoardFrameDevice*>(context))->OnInterrupt();
}

// Returns false without touching the board when the latch bit is clear, so that other devices on a
// shared line get their turn.
bool Orv2000Device::OnInterrupt() {
  InterruptsOff off;
  if (!RangeHolds(bridge_, kIntCsr, 2)) return false;
  if ((ReadRange(bridge_, kIntCsr, 2) & kLatched) == 0) return false;  // not this board's
  // While stopped, the tick and the alive marker are skipped but the acknowledges below still run;
  // a claimed interrupt left uncleared would keep the line raised.
  if (!Stopped()) {
    alive_.store(kInterruptAlive);
    TickFromInterrupt(&teb::RunTebPreTickHooks, &teb::RunTebPostTickHooks);
  }
  ReadInterruptRegister();
  WriteIntCsr(kBridgeClear);
  return true;
}

bool Orv2000Device::ServesCode(uint32_t code) const {
  RegisterCode reg{};
  switch (static_cast<Orv2000Code>(code)) {
    case Orv2000Code::ReadCounterWord:
    case Orv2000Code::SetCyclePeriod:
    case Orv2000Code::ReadCyclePeriod:
    case Orv2000Code::ReadResources:
      return true;
    default:
      // The decoded register description is thrown away here; HandleRegister decodes the code
      // again when it serves the request.
      return DecodeRegisterCode(code, &reg);
  }
}

NTSTATUS Orv2000Device::HandleClassCode(wdm::Irp* irp, uint32_t code, const Buffers& b) {
  switch (static_cast<Orv2000Code>(code)) {
    case Orv2000Code::ReadCounterWord:
      // There is no counter behind this code: the reply's value is a constant 0.
      return HandleWordReply(irp, b, 0);
    case Orv2000Code::SetCyclePeriod:
      return HandleSetPeriod(irp, b);
    case Orv2000Code::ReadCyclePeriod:
      return HandleWordReply(irp, b, static_cast<uint32_t>(CyclePeriod()));
    case Orv2000Code::ReadResources:
      return HandleResources(irp, b);
    default:
      return HandleRegister(irp, code, b);
  }
}

NTSTATUS Orv2000Device::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  // ServesCode is virtual, so a derived class's additional codes pass here too. Whatever it
  // declines goes to the frame's common requests.
  if (!ServesCode(code)) return BoardFrameDevice::DeviceControl(irp);
  const Buffers b = BuffersOf(irp);
  return HandleClassCode(irp, code, b);
}

NTSTATUS Orv2000Device::HandleRegister(wdm::Irp* irp, uint32_t code, const Buffers& b) {
  RegisterCode reg{};
  if (!DecodeRegisterCode(code, &reg)) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  // Any window that is neither A nor B is the memory window, so a new RegisterWindow value would
  // end up there unless it is added here.
  const MappedRange& range = reg.window == RegisterWindow::A   ? windowA_
                             : reg.window == RegisterWindow::B ? windowB_
                                                               : memory_;
  const RegisterAnswer answer = ServeRegisterRequest(reg, range, b.data, b.inLength, b.outLength);
  return Complete(irp, answer.status, answer.bytes);
}

NTSTATUS Orv2000Device::HandleSetPeriod(wdm::Irp* irp, const Buffers& b) {
  if (b.data == nullptr || b.inLength < kWordsBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // The digital I/O board takes a 16-bit period, the motion board a signed 32-bit one.
  uint16_t shortPeriod = 0;
  // Takes the low half of the second word. A word of 0x000101F4 is 500 for the digital I/O board,
  // while the motion board reads all 32 bits as 66036.
  std::memcpy(&shortPeriod, b.data + 4, sizeof shortPeriod);
  const int32_t period =
      digitalIO_ ? int32_t{shortPeriod} : static_cast<int32_t>(RequestWord(b.data, 1));
  // No period would divide the PLC signal by zero and stop the board's timer.
  if (period <= 0) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  StoreCyclePeriod(period);
  // Integer division: a period of 500 gives 20, 3000 gives 3, and one above 10000 gives 0. The
  // period was checked to be at least 1, so the quotient is at most 10000 and fits 16 bits.
  SetPlcDivider(static_cast<uint16_t>(std::min(kPlcSignalUs / period, int32_t{0xFFFF})));
  for (int n = 0; n < 4; ++n) WritePeriod(static_cast<uint16_t>(period));
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS Orv2000Device::HandleWordReply(wdm::Irp* irp, const Buffers& b, uint32_t value) {
  const RegisterAnswer answer = ServeWordReply(b.data, b.inLength, b.outLength, value);
  return Complete(irp, answer.status, answer.bytes);
}

NTSTATUS Orv2000Device::HandleResources(wdm::Irp* irp, const Buffers& b) {
  // Input length is not checked because the request carries no arguments; the output must hold all
  // 16 bytes or nothing is written.
  if (b.data == nullptr || b.outLength < sizeof(Orv2000Resources)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  Orv2000Resources reply{};
  reply.windowA = windowA_.present ? static_cast<uint32_t>(windowA_.start) : 0;
  reply.windowB = windowB_.present ? static_cast<uint32_t>(windowB_.start) : 0;
  reply.memory = memory_.present ? 1 : 0;
  if (BoardInterruptConnected()) reply.interrupt = digitalIO_ ? BoardInterruptLevel() : 1;
  std::memcpy(b.data, &reply, sizeof reply);
  return Complete(irp, wdm::STATUS_SUCCESS, sizeof reply);
}

// ---- QuenbyDevice ----

QuenbyDevice::QuenbyDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : Orv2000Device(
          physicalDevice, unit, state, "QuenbyDevice",
          [](DriverState& s, uint32_t u) { return BoardTableSlot(s.QuenbyBoardRecords, u); },
          false) {}

// The period lives in DriverState, so all units of this class share one value, unlike the digital
// I/O board's, which is a member of the device.
int32_t QuenbyDevice::CyclePeriod() const { return State().QuenbyCyclePeriod; }

void QuenbyDevice::StoreCyclePeriod(int32_t microseconds) {
  State().QuenbyCyclePeriod = microseconds;
}

// Each start returns to 500 us with a divider of 20, which puts the PLC signal at 20 x 500 us = 10
// ms. A period set by an earlier request does not survive it.
void QuenbyDevice::StartBoardTimer() {
  StoreCyclePeriod(kStartCyclePeriodUs);
  SetPlcDivider(kStartPlcDivider);
  for (int n = 0; n < 4; ++n) WritePeriod(kStartCyclePeriodUs);
  ArmBoardInterrupt();
}

void QuenbyDevice::OnOpen() {
  Orv2000Device::OnOpen();
  // Adds at least 20 ms per counted board to each open, so three boards cost 60 ms or more.
  for (uint32_t n = 0; n < State().QuenbyBoards; ++n) WaitMoreThanMs(20);
}

// Must list the same codes as HandleClassCode: DeviceControl asks here first, so a case added only
// there would never be reached.
bool QuenbyDevice::ServesCode(uint32_t code) const {
  switch (static_cast<Orv2000Code>(code)) {
    case Orv2000Code::BoardLine:
    case Orv2000Code::EcatBusInit:
    case Orv2000Code::EcatProbe:
    case Orv2000Code::EcatRemap:
    case Orv2000Code::EcatConfiguration:
    case Orv2000Code::EcatAdapterNames:
    case Orv2000Code::EcatClose:
    case Orv2000Code::RunCycleNow:
    case Orv2000Code::ReadDriverValue:
    case Orv2000Code::MapSharedArea:
      return true;
    default:
      return Orv2000Device::ServesCode(code);
  }
}

NTSTATUS QuenbyDevice::HandleClassCode(wdm::Irp* irp, uint32_t code, const Buffers& b) {
  switch (static_cast<Orv2000Code>(code)) {
    case Orv2000Code::BoardLine:
    case Orv2000Code::EcatClose:
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case Orv2000Code::EcatBusInit:
    case Orv2000Code::EcatProbe:
    case Orv2000Code::EcatRemap:
    case Orv2000Code::EcatConfiguration:
    case Orv2000Code::EcatAdapterNames:
      // No kernel EtherCAT master here: nothing to start, nothing failed.
      if (b.data == nullptr || b.outLength == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
      b.data[0] = 0;
      return Complete(irp, wdm::STATUS_SUCCESS, b.outLength);
    case Orv2000Code::RunCycleNow:
      return RunCycleOnRequest(irp);
    case Orv2000Code::ReadDriverValue: {
      if (b.data == nullptr || b.inLength < kWordsBytes || b.outLength < kWordsBytes) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      // Another selector leaves the second word as it came.
      if (const std::atomic<uint32_t>* total = TimerPciTotal(RequestWord(b.data, 0))) {
        StoreRequestWord(b.data, 1, total->load());
      }
      return Complete(irp, wdm::STATUS_SUCCESS, kWordsBytes);
    }
    case Orv2000Code::MapSharedArea:
      return ServeMapSharedArea(irp);
    default:
      return Orv2000Device::HandleClassCode(irp, code, b);
  }
}

void QuenbyDevice::DeferredBoardWork() {
  ServiceAuxiliaryCards(State(), AuxiliaryForm::InterleavedWithCounters);
}

NTSTATUS QuenbyDevice::RunCycleOnRequest(wdm::Irp* irp) {
  RequestCycleMode.store(1);  // the interrupts tick no more until the next open or close
  {
    // Held for the whole cycle, so that no other holder of the core lock can work between the
    // input exchange, the tick and the output exchange.
    wdm::SpinLockGuard core(CoreRequestLock);
    // The exchange area stands in when ExchangeWithCard reports no exchange. Both sides of the
    // tick make the same choice, inputs here and outputs at the end.
    if (!ExchangeWithCard(State(), FieldBusReadSize(), FieldBusWriteSize())) {
      ExchangeAreaInputs(State(), FieldBusReadSize());
    }
    // Split form: auxiliary inputs are read before the tick so that it works on fresh values, and
    // outputs are written after it so that its results leave in the same cycle.
    ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitWithCounters, AuxiliaryHalf::Inputs);
    CallCoreTick();
    ServiceAuxiliaryCards(State(), AuxiliaryForm::SplitWithCounters, AuxiliaryHalf::Outputs);
    CountPlcSignalTick(EventSlots());
    ServiceCoreMemoryRequest();
    PumpServiceQueue();
    SignalUserEvents();
    if (!ExchangeWithCard(State(), FieldBusReadSize(), FieldBusWriteSize())) {
      ExchangeAreaOutputs(State(), FieldBusWriteSize());
    }
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

// ---- DigitalIODevice ----

DigitalIODevice::DigitalIODevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                 DriverState* state)
    : Orv2000Device(
          physicalDevice, unit, state, "DigitalIODevice",
          [](DriverState& s, uint32_t u) { return BoardTableSlot(s.DigitalIOBoardRecords, u); },
          true) {}

// The deferred routine stages: last cycle's inputs to the core, this cycle's outputs out.
void DigitalIODevice::DeferredBoardWork() {
  HandOverStagedInputs(FieldBusReadSize());
  ServiceAuxiliaryCards(State(), AuxiliaryForm::InterleavedWithCounters);
  StageFieldBusOutputs(FieldBusWriteSize());
}

void DigitalIODevice::FieldBusStep() {
  // Moves only images that are already staged. The staging happens in DeferredBoardWork, so
  // outputs leave one step after they were computed.
  ExchangeStagedImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

void DigitalIODevice::StartBoardTimer() {
  // Set before the loop below, which writes the member and not the constant. CyclePeriod then
  // reports the same 500 us that the board was given.
  samplePeriod_ = kStartCyclePeriodUs;
  SetPlcDivider(kStartPlcDivider);
  WritePeriod(kStartCyclePeriodUs);
  for (int n = 0; n < 4; ++n) WritePeriod(samplePeriod_);
  ArmBoardInterrupt();
}
