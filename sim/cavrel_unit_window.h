#pragma once
// The register window of one Cavrel motion unit, as mapped memory. The driver reads and
// writes it directly; the board side of the simulation raises the interrupt by setting bit 0
// of the 32-bit interrupt register at offset 8, which the driver acknowledges by writing 0.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim {

class CavrelUnitWindow {
 public:
  static constexpr size_t kSize = 0x10000;         // bytes mapped by the driver
  static constexpr size_t kInterruptRegister = 8;  // 32-bit, bit 0 = interrupt pending

  CavrelUnitWindow();

  uint8_t* Base() { return memory_.get(); }
  size_t Size() const { return kSize; }

  void RaiseInterrupt();
  bool InterruptPending() const;
  uint32_t InterruptRegister() const;

  uint32_t ReadWord(size_t offset) const;  // 32-bit, little endian; 0 past the window
  void WriteWord(size_t offset, uint32_t value);

 private:
  std::unique_ptr<uint8_t[]> memory_;  // zero-filled
};

}  // namespace sim
