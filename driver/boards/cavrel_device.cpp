/*
 * Drives one motion board through its mapped register window, from device start to release. Start
 * maps the window, connects the interrupt and lists the unit in the shared tables; a configuration
 * block then marks it configured. From there the interrupt of unit 0 walks the table and calls
 * ServiceUnit on each listed unit, which follows the board's phase, takes in the input image, runs
 * the core tick on unit 0 and ends in LinkStep, where packets or the output image go down.
 * Requests work on the same record, window and I/O link under CoreRequestLock. Release undoes the
 * start: out of the tables first, then marker, window and interrupt.
 */
#include "driver/boards/cavrel_device.h"

#include <algorithm>
#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/boards/cavrel_io_link.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/port_boards.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "platform/wdm/board_firmware.h"
#include "platform/wdm/io_memory.h"

namespace {

constexpr uint32_t kBlockWords = 256;
constexpr uint32_t kQuadWords = 4;

// The unit that started last: the block requests go to its window. Set and cleared inside
// the core mutex, so a request that holds the mutex never sees a window going away.
VemoCavrelDevice* LatestUnit = nullptr;

// The image moves of the service: 64-bit moves while at least 8 bytes remain, then bytes.
void CopyBoardMemory(uint8_t* destination, const uint8_t* source, uint32_t bytes) {
  // An image of 624 bytes goes as 78 moves of 8, so the byte loop has nothing left to do for it.
  // memcpy through a local word keeps the access legal for pointers that are not 8-byte aligned.
  uint32_t n = 0;
  for (; n + 8 <= bytes; n += 8) {
    uint64_t word;
    std::memcpy(&word, source + n, 8);
    std::memcpy(destination + n, &word, 8);
  }
  for (; n < bytes; ++n) destination[n] = source[n];
}

// Calibration counts as idle too: in both states ServiceUnit leaves the heartbeat and the input
// image alone at phase 0.
bool IdleLink(uint32_t linkState) {
  return linkState == kCavrelLinkIdle || linkState == kCavrelLinkCalibration;
}

}  // namespace

VemoCavrelDevice::VemoCavrelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "VemoCavrelDevice", "VemoCavrelDevice",
                       nullptr) {
  // The base class is told that this class counts the PLC ticks itself: ServiceUnit calls
  // CountPlcSignalTick after each core tick. boardLock_ has the leaf rank because it is taken
  // last, inside CoreRequestLock.
  SetOwnsRequestCycle(false);
  SetReleasesSharedArea(false);
  SetPlcCountedByInterrupt(true);
  SetPlcDivider(kCavrelPlcDivider);
  wdm::KeInitializeSpinLock(&boardLock_, wdm::SpinLockRank::Leaf, "Cavrel board lock");
}

// Does nothing more when a stop or remove has already released the unit, because
// ReleaseBoardResources acts once per start.
VemoCavrelDevice::~VemoCavrelDevice() { ReleaseBoardResources(); }

uint32_t VemoCavrelDevice::ReadWord(uint32_t offset) const { return ReadRange(window_, offset, 4); }

void VemoCavrelDevice::WriteWord(uint32_t offset, uint32_t value) const {
  WriteRange(window_, offset, 4, value);
}

// The index is tested before the table is read. The comparison with this keeps Unlink from
// clearing a slot that another object has taken over.
bool VemoCavrelDevice::Linked() const {
  return Unit() < std::size(State().CavrelUnits) && State().CavrelUnits[Unit()] == this;
}

// ---- start, stop, open, close ----

NTSTATUS VemoCavrelDevice::OnStartDevice(wdm::Irp* irp) {
  TraceEntry("OnStartDevice");
  BoardFrameDevice::OnStartDevice(irp);
  heartbeatCount_ = heartbeatBit_ = divider_ = 0;
  transferToggle_ = 0;
  // Leaving the released state here re-enables ReleaseBoardResources, which returns at once for a
  // released unit. Without this store a restarted unit would skip its cleanup, also on the failure
  // paths below.
  unitState_.store(kCavrelNotConfigured);
  ResetUserEvents(EventSlots());
  SetFieldBusSizes(0, 0);

  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Memory, 0, &window_);
  // The smallest accepted window ends with the output image: 0x3010 + 624 bytes = 0x3280. The
  // fixed offsets used below therefore need no check of their own; only request offsets do.
  if (wdm::NT_SUCCESS(status) && window_.length < kCavrelWindowMinimum) {
    status = wdm::STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }
  // 1111 lies outside the phases 0-3, so it can never pass for the phase 3 that ServiceUnit looks
  // for as the end of a cycle.
  phaseNow_ = phaseBefore_ = 1111;
  cycleStarted_ = 0;
  record_ = CavrelUnitRecord{};
  record_.linkState = kCavrelLinkOpened;
  // The unit is not yet in the table here. An interrupt arriving now is acknowledged, but only
  // units already listed are serviced.
  status = ConnectBoardInterrupt(resources, &InterruptEntry);
  if (!wdm::NT_SUCCESS(status)) {
    ReleaseBoardResources();
    return status;
  }

  {
    wdm::SpinLockGuard core(CoreRequestLock);
    LatestUnit = this;
    WriteWord(kCavrelInterruptWord, 0);
    if (Unit() < std::size(State().CavrelUnits)) State().CavrelUnits[Unit()] = this;
    images_ = CavrelUnitImages{};
    // The auxiliary cards, the staged input, the last-image pointers and the I/O link exist once
    // for all units, so only unit 0 resets them. The link gets no window when the mapping is too
    // short for its area.
    if (Unit() == 0) {
      ClearAuxiliaryCards();
      StagedInputFresh.store(0);
      LastCavrelFeedbackImage = images_.input;
      LastCavrelCommandImage = images_.output;
      CavrelIoLinkReset(window_.length >= kCavrelIoWindowBytes ? window_.memory : nullptr);
    }
    if (Unit() < std::size(CavrelFeedbackImages)) {
      CavrelFeedbackImages[Unit()] = images_.input;
      CavrelCommandImages[Unit()] = images_.output;
    }
  }
  // The freshly reset output image is written before ArmBoard sets the host-present marker, so the
  // marker does not announce a host whose output area still holds old contents.
  std::memcpy(window_.memory + kCavrelOutputImage, images_.output, kCavrelImageBytes);
  ArmBoard();
  return wdm::STATUS_SUCCESS;
}

// A released unit leaves the tables inside the core mutex before its window goes, so that
// unit 0's interrupt, which services every unit, never writes a window that is unmapped.
void VemoCavrelDevice::Unlink() {
  // Each pointer is compared with this unit's own before it is cleared, so a late release cannot
  // remove what another unit has published since.
  wdm::SpinLockGuard core(CoreRequestLock);
  if (Linked()) State().CavrelUnits[Unit()] = nullptr;
  for (size_t n = 0; n < std::size(CavrelFeedbackImages); ++n) {
    if (CavrelFeedbackImages[n] == images_.input) CavrelFeedbackImages[n] = nullptr;
    if (CavrelCommandImages[n] == images_.output) CavrelCommandImages[n] = nullptr;
  }
  if (LastCavrelFeedbackImage == images_.input) LastCavrelFeedbackImage = nullptr;
  if (LastCavrelCommandImage == images_.output) LastCavrelCommandImage = nullptr;
  if (LatestUnit == this) LatestUnit = nullptr;
  if (Unit() == 0 && CavrelIoLink().window == window_.memory) CavrelIoLinkReset(nullptr);
}

void VemoCavrelDevice::ReleaseBoardResources() {
  // Stop, remove, the destructor and a failed start all come here. The atomic exchange lets the
  // first caller through and turns the others back, so nothing is unmapped or disconnected twice.
  if (unitState_.exchange(kCavrelReleased) == kCavrelReleased) return;
  Unlink();
  if (window_.present) {
    WriteWord(kCavrelMarker, 0);  // the board: the host has let it go
    // The pause has to come before the unmapping: it gives the board time to see the cleared
    // marker while the window still exists.
    WaitMoreThanMs(4);
  }
  UnmapResourceRange(window_);
  DisconnectBoardInterrupt();
}

NTSTATUS VemoCavrelDevice::OnStopDevice(wdm::Irp* irp) {
  TraceEntry("OnStopDevice");
  BoardFrameDevice::OnStopDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VemoCavrelDevice::OnRemoveDevice(wdm::Irp* irp) {
  TraceEntry("OnRemoveDevice");
  BoardFrameDevice::OnRemoveDevice(irp);
  ReleaseBoardResources();
  return wdm::STATUS_SUCCESS;
}

// Written at start, at open and again on every service pass, so the marker comes back even if
// something has cleared it in between.
void VemoCavrelDevice::ArmBoard() { WriteWord(kCavrelMarker, wdm::kCavrelHostPresentMarker); }

NTSTATUS VemoCavrelDevice::Create(wdm::Irp* irp) {
  TraceEntry("Create");
  // Queue, cards and staged input are shared, so opening another unit must not flush them under
  // unit 0.
  if (Unit() == 0) {
    FlushServiceQueue();
    ClearAuxiliaryCards();
    StagedInputFresh.store(0);
  }
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  wdm::SpinLockGuard core(CoreRequestLock);
  // Any transfer under way is dropped, but unitState_ stays as it was: a unit configured earlier
  // is still serviced after a new open.
  InitCavrelTransfer(kCavrelTransferIdle, record_.transfer, record_.packet);
  record_.linkState = kCavrelLinkOpened;
  for (VemoCavrelDevice* unit : State().CavrelUnits) {
    if (unit != nullptr) unit->ArmBoard();
  }
  return Complete(irp, wdm::STATUS_SUCCESS);
}

// The unit keeps its state: the core goes on ticking after the closing sequence.
NTSTATUS VemoCavrelDevice::Close(wdm::Irp* irp) {
  TraceEntry("Close");
  ResetUserEvents(EventSlots());
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    // Only the start of the closing sequence is set here. LinkStep sends its packets on later
    // board cycles and goes to idle once the transfer code reads idle, so Close returns before the
    // board has received them.
    InitCavrelTransfer(kCavrelTransferClosing, record_.transfer, record_.packet);
    record_.linkState = kCavrelLinkClosing;
  }
  return CompleteWithStatusTrace(irp, "Close", wdm::STATUS_SUCCESS);
}

// ---- the cycle ----

bool VemoCavrelDevice::InterruptEntry(wdm::KInterrupt*, void* context) {
  // The cast goes by way of BoardFrameDevice because the context is a pointer to that base. A void
  // pointer must be cast back to the type it came from before it can be taken down to the derived
  // class.
  return static_cast<VemoCavrelDevice*>(static_cast<BoardFrameDevice*>(context))
      ->OnBoardInterrupt();
}

bool VemoCavrelDevice::OnBoardInterrupt() {
  InterruptsOff off;
  // False tells the system that another device on the line raised the interrupt; with no window
  // there is no register to ask.
  if (!window_.present || (ReadWord(kCavrelInterruptWord) & 1u) == 0) return false;
  // Acknowledged before the service, so that an interrupt raised while the units are being
  // serviced is not wiped out afterwards. Units other than 0 stop after this step.
  WriteWord(kCavrelInterruptWord, 0);
  if (unitState_.load() == kCavrelReleased || Unit() != 0) return true;
  // An M_LINK board paces the cycle when there is one.
  if (State().MLinkUnits > 0) return true;
  // Going downwards, unit 1 is finished before unit 0 starts. It therefore sees the divider_ unit
  // 0 left on the previous pass, and its output image goes down before this pass's core tick. The
  // post-decrement in the test ends the unsigned loop after index 0.
  for (size_t n = std::size(State().CavrelUnits); n-- > 0;) {
    if (VemoCavrelDevice* unit = State().CavrelUnits[n]) unit->ServiceUnit();
  }
  return true;
}

void VemoCavrelDevice::ServiceUnit() {
  VemoCavrelDevice* const unit0 = State().CavrelUnits[0];
  const uint32_t status = ReadWord(kCavrelStatus);
  phaseNow_ = ReadWord(kCavrelPhase);
  ArmBoard();
  // An unconfigured unit still answers the phase, but its cycle and transfer are held at their
  // start, so nothing half done is left when the configuration arrives.
  if (unitState_.load() != kCavrelConfigured) {
    WriteWord(kCavrelPhaseEcho, phaseNow_);
    cycleStarted_ = 0;
    phaseBefore_ = phaseNow_;
    InitCavrelTransfer(kCavrelTransferIdle, record_.transfer, record_.packet);
    record_.linkState = kCavrelLinkOpened;
    return;
  }

  WriteWord(kCavrelStatusEcho, status);
  if (Unit() != 0) {
    if (unit0 != nullptr) {
      // The unit's own phase is replaced by unit 0's, so that all units go through the steps below
      // in the same cycle.
      phaseNow_ = unit0->ReadWord(kCavrelPhase);
      WriteWord(kCavrelPhaseEcho, phaseNow_);
      unit0->WriteWord(kCavrelPhaseEcho, phaseNow_);
    }
  } else {
    // Unit 1 writes unit 0's phase to both boards, but only once it is configured itself.
    const VemoCavrelDevice* unit1 = State().CavrelUnits[1];
    if (unit1 == nullptr || unit1->UnitState() != kCavrelConfigured) {
      WriteWord(kCavrelPhaseEcho, phaseNow_);
    }
  }
  const uint32_t phase = phaseNow_;
  const bool idle = IdleLink(record_.linkState);

  // A falling phase also ends the cycle, which covers a phase 0 that was missed: on 3 to 1 the
  // flag is cleared although no 0 was seen.
  if (phase == 0 || phase < phaseBefore_) cycleStarted_ = 0;
  if (phase == 0 && !idle) {
    if (Unit() == 0) {
      TickSourceFlags[0].store(0);
      divider_ += 1;
      // With a limit of 1 the counter goes from 0 to 1 and straight back to 0, so every board
      // cycle counts as a tick cycle. The tests for divider_ being 0 elsewhere rely on this reset.
      if (divider_ >= 1) {
        // The bit flips on the 200th pass through here, so a full on-and-off period takes 400.
        if (++heartbeatCount_ >= kCavrelHeartbeatCycles) {
          heartbeatCount_ = 0;
          heartbeatBit_ ^= 1;
          WriteWord(kCavrelHeartbeat, heartbeatBit_);
        }
        divider_ = 0;
      }
      // The inputs are taken at phase 0, ahead of the tick at phase 1, so the core works on one
      // unchanging image during its run.
      CopyBoardMemory(images_.input, window_.memory + kCavrelInputImage, kCavrelImageBytes);
    } else if (unit0 != nullptr && unit0->divider_ == 0) {
      CopyBoardMemory(images_.input, window_.memory + kCavrelInputImage, kCavrelImageBytes);
    }
  }
  // A phase back at 0 right after 3 starts the board cycle; the core runs at phase 1.
  if (cycleStarted_ == 0 && phaseBefore_ == 3) {
    phaseBefore_ = phaseNow_;
    return;
  }
  phaseBefore_ = phaseNow_;
  if (cycleStarted_ == 1) {
    if (Unit() == 0 && !idle) TickSourceFlags[0].store(0);
    return;
  }
  cycleStarted_ = 1;
  if (Unit() == 0) {
    CavrelIoLinkService(CavrelIoLink(), CavrelIoLinkPoints);
    if (divider_ != 0) {
      TickSourceFlags[0].store(0);
    } else {
      // The order matters: the staged inputs are handed over and the source flag is raised before
      // the tick, and the PLC count follows it.
      HandOverStagedInputs(FieldBusReadSize());
      TickSourceFlags[0].store(1);
      TickCoreInMutex();
      CountPlcSignalTick(EventSlots());
      // While the previous deferred run is pending, nothing new is staged or queued; the tick
      // itself does not wait for it.
      if (!DeferredPending()) {
        if (State().FieldBusCard != nullptr) StageFieldBusOutputs(FieldBusWriteSize());
        QueueDeferredOnce();
      }
    }
  }
  // Comes after the tick, so on unit 0 the output image is sent after the core has run in the same
  // pass.
  LinkStep();
}

// One step per board cycle. With no transfer loaded the state swings between idle and calibration
// and sends nothing. A loaded transfer holds its state until its code reads idle again.
void VemoCavrelDevice::LinkStep() {
  const bool idleCode = record_.transfer.code == kCavrelTransferIdle;
  switch (record_.linkState) {
    case kCavrelLinkOpened:
      record_.linkState = kCavrelLinkIdle;
      return;
    case kCavrelLinkIdle:
      record_.linkState = kCavrelLinkCalibration;
      return;
    case kCavrelLinkCalibration:
      if (idleCode) {
        record_.linkState = kCavrelLinkIdle;
      } else {
        PacketStep(kCavrelTransferCalibration);
      }
      return;
    case kCavrelLinkConfiguration:
      if (idleCode) {
        record_.linkState = kCavrelLinkIdle;
      } else {
        PacketStep(kCavrelTransferConfiguration);
      }
      return;
    case kCavrelLinkRunning:
      SendOutputImage();
      return;
    case kCavrelLinkClosing:
      if (idleCode) {
        record_.linkState = kCavrelLinkIdle;
      } else {
        PacketStep(kCavrelTransferClosing);
      }
      return;
    default:
      return;
  }
}

// At most one packet every second board cycle, and none while the board is busy.
void VemoCavrelDevice::PacketStep(uint32_t code) {
  // The toggle is set before the busy test, so an attempt that finds the board busy uses up its
  // turn: the next cycle is skipped and the one after tries again.
  if (transferToggle_ != 0) {
    transferToggle_ = 0;
    return;
  }
  transferToggle_ = 1;
  if (images_.input[kCavrelPhaseByte] != 0) return;
  if (StepCavrelTransfer(code, record_) == kCavrelNothingToSend) return;
  // Packets and the output image share the same place in the window, so each one sent overwrites
  // the other.
  std::memcpy(window_.memory + kCavrelOutputImage, record_.packet, kCavrelImageBytes);
}

void VemoCavrelDevice::SendOutputImage() {
  const VemoCavrelDevice* unit0 = State().CavrelUnits[0];
  if (images_.input[kCavrelPhaseByte] != 0 || unit0 == nullptr || unit0->divider_ != 0) return;
  // Both bytes are stamped just before the copy, so whatever else was written to them in the image
  // never reaches the board.
  images_.output[kCavrelCommandByte] = 250;
  images_.output[kCavrelPhaseByte] = 203;
  CopyBoardMemory(window_.memory + kCavrelOutputImage, images_.output, kCavrelImageBytes);
}

// The class serves the staged field-bus exchange with a published card only.
void VemoCavrelDevice::FieldBusStep() {
  ExchangeStagedWithCardOnly(State(), FieldBusReadSize(), FieldBusWriteSize());
}

// ---- requests ----

NTSTATUS VemoCavrelDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  const Buffers b = BuffersOf(irp);
  switch (code) {
    case static_cast<uint32_t>(CavrelCode::ConfigureAndCalibrate):
      return HandleConfiguration(irp, b);
    case static_cast<uint32_t>(CavrelCode::ReadByte):
    case static_cast<uint32_t>(CavrelCode::WriteByte):
    case static_cast<uint32_t>(CavrelCode::ReadBlock):
    case static_cast<uint32_t>(CavrelCode::WriteBlock):
    case static_cast<uint32_t>(CavrelCode::ReadQuad):
    case static_cast<uint32_t>(CavrelCode::WriteQuad):
      return HandleWindowRequest(irp, static_cast<CavrelCode>(code), b);
    case static_cast<uint32_t>(CavrelCode::IoLinkMode):
    case static_cast<uint32_t>(CavrelCode::IoLinkModuleCount):
    case static_cast<uint32_t>(CavrelCode::IoLinkDescriptors):
    case static_cast<uint32_t>(CavrelCode::IoLinkStart):
    case static_cast<uint32_t>(CavrelCode::IoLinkCycle):
    case static_cast<uint32_t>(CavrelCode::IoLinkReadInputs):
    case static_cast<uint32_t>(CavrelCode::IoLinkWriteOutputs):
      return HandleIoLinkRequest(irp, static_cast<CavrelCode>(code), b);
    // These codes are answered here so that they do not fall through to the base class.
    case static_cast<uint32_t>(DriverRequestCode::HandlingHec):
    case kMapExchangeAreaCode:
    case kMapSharedAreaCode:
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
    case static_cast<uint32_t>(DriverRequestCode::ReadNumberDevice):
      TraceEntry("VOSDRV_READ_NUMBER_DEVICE_Handler, ");
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    default:
      return BoardFrameDevice::DeviceControl(irp);
  }
}

// A block shorter than the whole would be read past its end: refused, nothing copied.
NTSTATUS VemoCavrelDevice::HandleConfiguration(wdm::Irp* irp, const Buffers& b) {
  if (wdm::TraceEnabled()) {
    DriverTrace().Printf("Entering VosDrvDevice::INVIA_CONF_CALIB_CAVREL_Handler, ");
  }
  if (b.data == nullptr || b.inLength < kCavrelBlockBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  {
    // The core mutex keeps the interrupt's packet steps off the copies while they change.
    wdm::SpinLockGuard core(CoreRequestLock);
    // The lock order is core, then board. Taking them the other way round elsewhere could
    // deadlock.
    wdm::SpinLockGuard board(boardLock_);
    // This is the one place that makes a unit configured. A restart or a release takes the state
    // away again.
    unitState_.store(kCavrelConfigured);
    // The block holds the configuration first and the calibration right behind it; the transfer
    // begins with the calibration.
    std::memcpy(record_.configuration, b.data, kCavrelConfigurationBytes);
    std::memcpy(record_.calibration, b.data + kCavrelConfigurationBytes, kCavrelCalibrationBytes);
    InitCavrelTransfer(kCavrelTransferCalibration, record_.transfer, record_.packet);
    record_.linkState = kCavrelLinkCalibration;
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS VemoCavrelDevice::HandleWindowRequest(wdm::Irp* irp, CavrelCode code, const Buffers& b) {
  const bool byte = code == CavrelCode::ReadByte || code == CavrelCode::WriteByte;
  const bool block = code == CavrelCode::ReadBlock || code == CavrelCode::WriteBlock;
  const bool write = code == CavrelCode::WriteByte || code == CavrelCode::WriteBlock ||
                     code == CavrelCode::WriteQuad;
  // Data widths are 1 byte, 16 bytes (4 words) or 1024 bytes (256 words). Every record starts with
  // the 4-byte offset, giving 8, 20 and 1028 bytes. A byte write needs only 5 bytes of input, and
  // a read needs just the offset as input but room for the whole record as output.
  const uint32_t width = byte ? 1 : 4 * (block ? kBlockWords : kQuadWords);
  const uint32_t record = 4 + (byte ? 4 : width);
  const uint32_t needIn = write ? (byte ? 5 : record) : 4;
  if (b.data == nullptr || b.inLength < needIn || (!write && b.outLength < record)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const uint32_t offset = RequestWord(b.data, 0);
  wdm::SpinLockGuard core(CoreRequestLock);
  // LatestUnit is read and used under the core mutex. It is null when the unit that started last
  // has been released, and block requests are then refused even if another unit is still running.
  const VemoCavrelDevice* unit = byte ? this : LatestUnit;
  if (unit == nullptr || !RangeHolds(unit->window_, offset, width)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  uint8_t* at = unit->window_.memory + offset;
  if (byte) {
    if (write) {
      wdm::WRITE_REGISTER_UCHAR(at, b.data[4]);
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    }
    StoreRequestWord(b.data, 1, wdm::READ_REGISTER_UCHAR(at));
    return Complete(irp, wdm::STATUS_SUCCESS, record);
  }
  // Word 0 of the record is the offset, so register n pairs with record word n + 1: a quad uses
  // words 1 to 4. Each word goes through a register access of its own, which memcpy would not
  // guarantee.
  for (uint32_t n = 0; n < width / 4; ++n) {
    auto* reg = reinterpret_cast<volatile uint32_t*>(at + 4 * n);
    if (write) {
      wdm::WRITE_REGISTER_ULONG(reg, RequestWord(b.data, 1 + static_cast<int>(n)));
    } else {
      StoreRequestWord(b.data, 1 + static_cast<int>(n), wdm::READ_REGISTER_ULONG(reg));
    }
  }
  return Complete(irp, wdm::STATUS_SUCCESS, write ? 0 : record);
}

// The link's requests act on the one link record, inside the core mutex so that they never
// interleave with the service's own exchange.
NTSTATUS VemoCavrelDevice::HandleIoLinkRequest(wdm::Irp* irp, CavrelCode code, const Buffers& b) {
  const bool selection = code == CavrelCode::IoLinkDescriptors ||
                         code == CavrelCode::IoLinkReadInputs ||
                         code == CavrelCode::IoLinkWriteOutputs;
  const bool answers = code == CavrelCode::IoLinkStart || code == CavrelCode::IoLinkCycle;
  // Start and cycle take no input and answer 8 bytes, mode and module count take 8 bytes and
  // answer none, and the selection requests take the full record. Reading inputs also needs that
  // much room for output, because the record is returned in place.
  const uint32_t needIn = selection ? kCavrelSelectionBytes : answers ? 0 : 8;
  const uint32_t needOut = code == CavrelCode::IoLinkReadInputs ? kCavrelSelectionBytes
                           : answers                            ? 8
                                                                : 0;
  if (b.data == nullptr || b.inLength < needIn || b.outLength < needOut) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  wdm::SpinLockGuard core(CoreRequestLock);
  CavrelIoLinkConfig& link = CavrelIoLink();
  if (answers) {
    const int32_t result =
        code == CavrelCode::IoLinkStart ? CavrelIoLinkStart(link) : CavrelIoLinkCycle(link);
    // The link's own result travels in the second word. The request completes with success
    // whatever that result is, so a caller has to look at the word.
    StoreRequestWord(b.data, 1, static_cast<uint32_t>(result));
    return Complete(irp, wdm::STATUS_SUCCESS, 8);
  }
  if (!selection) {
    const uint32_t value = RequestWord(b.data, 1);
    if (code == CavrelCode::IoLinkMode) {
      link.mode = value;
    } else {
      // Cut to the module limit, so a larger count from the caller is never stored.
      link.moduleCount = std::min(value, kCavrelIoLinkModules);
    }
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  // Count, 32 flags, 32 values; entry i is module i + 1, and the link has 31 modules.
  const uint32_t count = std::min(RequestWord(b.data, 0), kCavrelIoLinkModules);
  // A count of 32 is cut to 31, so i ends at 30, which is module 31 with its flag in word 31 and
  // its value in word 63. Entry 0 of the link arrays is never touched here.
  for (uint32_t i = 0; i < count; ++i) {
    // A zero flag skips the module: its link entry stays as it was, and on a read the caller's own
    // value remains in the record.
    if (RequestWord(b.data, 1 + static_cast<int>(i)) == 0) continue;
    const int value = 33 + static_cast<int>(i);
    switch (code) {
      case CavrelCode::IoLinkDescriptors:
        link.descriptors[i + 1] = RequestWord(b.data, value);
        break;
      case CavrelCode::IoLinkReadInputs:
        StoreRequestWord(b.data, value, link.inputWords[i + 1]);
        break;
      default:
        // Only the low 16 bits are kept: 0x12345 is stored as 0x2345.
        link.outputWords[i + 1] = static_cast<uint16_t>(RequestWord(b.data, value));
        break;
    }
  }
  return Complete(irp, wdm::STATUS_SUCCESS,
                  code == CavrelCode::IoLinkReadInputs ? kCavrelSelectionBytes : 0);
}
