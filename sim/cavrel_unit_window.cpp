/*
 * The window is one block of plain memory that the host writes directly, and Cycle plays the board
 * on it one phase at a time: it takes a waiting packet, updates the busy byte and the I/O status,
 * then advances the phase. Writes to the I/O range are also reported to AfterWrite, which copies
 * output slots into the bank selected at that moment, so that both banks can be read back later.
 */
#include "sim/cavrel_unit_window.h"

#include <atomic>
#include <cstring>

#include "platform/wdm/board_firmware.h"

namespace sim {

namespace {

constexpr size_t kCommandByte = 576;
constexpr uint8_t kRunningImage = 250;
// In a drive unit's request and status blocks.
constexpr size_t kUnitTarget = 8;     // float, counts
constexpr size_t kUnitControl = 20;   // bit 0: enable
constexpr size_t kUnitPosition = 24;  // float, counts
constexpr size_t kUnitReady = 44;     // bit 0: ready

}  // namespace

CavrelUnitWindow::CavrelUnitWindow() : memory_(new uint8_t[kSize]()) {
  WriteWord(kPhase, 3);  // the first Cycle starts a board cycle at phase 0
  // Watches 0x4000 bytes from kIoControl, up to 0x7FFF; AfterWrite's offsets count from
  // kIoControl.
  wdm::WatchRegisters(memory_.get() + kIoControl, kIoOutputs + 0x1000 - kIoControl, this);
}

// The watch ends before memory_ is freed, since members are destroyed after this body.
CavrelUnitWindow::~CavrelUnitWindow() { wdm::UnwatchRegisters(memory_.get() + kIoControl); }

void CavrelUnitWindow::AfterWrite(uint32_t offset, unsigned width, uint32_t value) {
  const size_t at = kIoControl + offset;
  if (at < kIoOutputs || at + width > kIoOutputs + 32 * kIoSlotBytes) return;
  const int bank = (ReadWord(kIoControl) >> 1) & 1;
  const size_t slotOffset = at - kIoOutputs;
  std::memcpy(banks_[bank].slots.data() + slotOffset, memory_.get() + at, width);
  // Counts whole 32-bit writes to a slot's word at 4: for module 2 that is 0x7024.
  if (slotOffset % kIoSlotBytes == 4 && width == 4 && (value & 0x10000u) != 0) {
    ++banks_[bank].outputWrites;
  }
  lastBank_ = bank;
}

// The module must be 0 to 31; it is not checked.
uint16_t CavrelUnitWindow::ModuleOutput(int module) const {
  const uint8_t* slot = banks_[lastBank_].slots.data() + kIoSlotBytes * module;
  return static_cast<uint16_t>(slot[4] | slot[5] << 8);
}

void CavrelUnitWindow::SetModuleInput(int module, uint16_t word) {
  WriteWord(kIoInputs + kIoSlotBytes * module + 12, word);
}

uint32_t CavrelUnitWindow::ReadWord(size_t offset) const {
  // Written this way round because offset + 4 could wrap for a huge offset.
  if (offset > kSize - 4) return 0;
  uint32_t value;
  std::memcpy(&value, memory_.get() + offset, 4);
  return value;
}

void CavrelUnitWindow::WriteWord(size_t offset, uint32_t value) {
  if (offset > kSize - 4) return;
  std::memcpy(memory_.get() + offset, &value, 4);
}

void CavrelUnitWindow::RaiseInterrupt() {
  // Atomic, so that an acknowledgement from the driver's thread is not lost between the read and
  // the write.
  std::atomic_ref<uint32_t> reg(*reinterpret_cast<uint32_t*>(memory_.get() + kInterruptRegister));
  reg.fetch_or(1u);
}

uint32_t CavrelUnitWindow::InterruptRegister() const {
  std::atomic_ref<uint32_t> reg(*reinterpret_cast<uint32_t*>(memory_.get() + kInterruptRegister));
  return reg.load();
}

bool CavrelUnitWindow::InterruptPending() const { return (InterruptRegister() & 1u) != 0; }

void CavrelUnitWindow::Cycle() {
  uint8_t* packet = OutputImage();
  if (packet[kPhaseByte] != 0) {
    if (followDrives_ && packet[kCommandByte] == kRunningImage) StepDriveUnits(packet);
    // A full log stops recording, but packets are still taken.
    if (packets_.size() < kMostLogged) {
      Packet taken{phases_ / 4, {}};
      std::memcpy(taken.bytes.data(), packet, kImageBytes);
      packets_.push_back(taken);
    }
    // Cleared after the copy, so the logged packet still shows its phase byte set.
    packet[kPhaseByte] = 0;
    // With 2 busy phases the busy byte is set in this Cycle and the next, and clear in the third.
    busyLeft_ = busyPhases_;
  } else if (busyLeft_ > 0) {
    --busyLeft_;
  }
  InputImage()[kPhaseByte] = busyLeft_ > 0 ? 1 : 0;
  if ((ReadWord(kIoControl) & 1u) != 0 && !holdExchange_) {
    WriteWord(kIoStatus, ReadWord(kIoStatus) | 0x10000u);
  }
  WriteWord(kPhase, (ReadWord(kPhase) + 1) % 4);
  ++phases_;
}

void CavrelUnitWindow::StepDriveUnits(const uint8_t* packet) {
  for (size_t k = 0; k < kDriveUnits; ++k) {
    const uint8_t* request = packet + kDriveUnitBytes * k;
    uint8_t* status = InputImage() + kDriveUnitBytes * k;
    uint32_t control, ready;
    std::memcpy(&control, request + kUnitControl, 4);
    std::memcpy(&ready, status + kUnitReady, 4);
    const bool enabled = (control & 1u) != 0;
    // Changes bit 0 alone and keeps the rest of the status word.
    ready = enabled ? (ready | 1u) : (ready & ~1u);
    std::memcpy(status + kUnitReady, &ready, 4);
    if (enabled) std::memcpy(status + kUnitPosition, request + kUnitTarget, 4);
  }
}

void CavrelUnitWindow::SetPhase(uint32_t phase) {
  // One phase behind, as Cycle adds one: 0 stores 3. Packet cycle numbers restart from 0 too.
  WriteWord(kPhase, (phase + 3) % 4);
  phases_ = 0;
}

bool CavrelUnitWindow::HostPresent() const {
  return ReadWord(kMarker) == wdm::kCavrelHostPresentMarker;
}

}  // namespace sim
