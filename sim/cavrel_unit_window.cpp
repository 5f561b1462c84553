#include "sim/cavrel_unit_window.h"

#include <atomic>
#include <cstring>

namespace sim {

CavrelUnitWindow::CavrelUnitWindow() : memory_(new uint8_t[kSize]()) {}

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

}  // namespace sim
