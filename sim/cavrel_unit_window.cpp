#include "sim/cavrel_unit_window.h"

#include <atomic>
#include <cstring>

#include "platform/wdm/board_firmware.h"

namespace sim {

CavrelUnitWindow::CavrelUnitWindow() : memory_(new uint8_t[kSize]()) {
  WriteWord(kPhase, 3);  // the first Cycle starts a board cycle at phase 0
}

uint32_t CavrelUnitWindow::ReadWord(size_t offset) const {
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
    Packet taken{phases_ / 4, {}};
    std::memcpy(taken.bytes.data(), packet, kImageBytes);
    packets_.push_back(taken);
    packet[kPhaseByte] = 0;
    busyLeft_ = busyPhases_;
  } else if (busyLeft_ > 0) {
    --busyLeft_;
  }
  InputImage()[kPhaseByte] = busyLeft_ > 0 ? 1 : 0;
  WriteWord(kPhase, (ReadWord(kPhase) + 1) % 4);
  ++phases_;
}

void CavrelUnitWindow::SetPhase(uint32_t phase) {
  WriteWord(kPhase, (phase + 3) % 4);
  phases_ = 0;
}

bool CavrelUnitWindow::HostPresent() const {
  return ReadWord(kMarker) == wdm::kCavrelHostPresentMarker;
}

}  // namespace sim
