#pragma once
// The simulated boards as the driver host wires them: each tells the host its PCI
// configuration space, memory windows, port range and interrupt (wdm::SimBoard), and keeps
// its register model for the test to drive and inspect.
//
//   PortBoardCard   a port board (sim::PortBoard): PCI vendor 0x6666 with its ports at base
//                   address register 3, or the root-enumerated 8255 board
//   CavrelUnitBoard a Cavrel motion unit: PCI vendor 0x5045, its register window at base
//                   address register 0, an interrupt the test raises
//   BaseBoard       the default device's base board: a PCI board of its own vendor with a
//                   bridge window (register 0) and a board window (register 2); Tick() sets
//                   the status bits of one cycle tick and raises its interrupt
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/cavrel_unit_window.h"
#include "sim/port_board.h"

namespace sim {

// A 64-byte type-0 configuration space with vendor and device IDs.
std::vector<uint8_t> PciConfigSpace(uint16_t vendor, uint16_t device);

class PortBoardCard final : public wdm::SimBoard {
 public:
  explicit PortBoardCard(bool pci) : pci_(pci) {}
  PortBoard& Board() { return board_; }

  std::vector<uint8_t> ConfigSpace() const override;
  uint32_t PortCount() const override { return PortBoard::kRegisterCount; }
  int PortBar() const override { return pci_ ? 3 : -1; }
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;

 private:
  bool pci_;
  PortBoard board_;
};

class InterruptingBoard : public wdm::SimBoard {
 public:
  bool HasInterrupt() const override { return true; }
  void Attach(const wdm::InterruptLine* line) override { line_ = line; }
  void Detach() override { line_ = nullptr; }

 protected:
  bool RaiseLine() const { return line_ != nullptr && line_->Raise(); }

 private:
  const wdm::InterruptLine* line_ = nullptr;
};

class CavrelUnitBoard final : public InterruptingBoard {
 public:
  CavrelUnitWindow& Window() { return window_; }

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x5045, 0x0001); }
  std::vector<MemoryWindow> MemoryWindows() override;
  // Sets the interrupt register's bit 0 and raises the line; true when a routine claimed it.
  bool Interrupt();

 private:
  CavrelUnitWindow window_;
};

class BaseBoard final : public InterruptingBoard {
 public:
  static constexpr uint16_t kVendor = 0x1172;
  static constexpr uint32_t kBridgeBytes = 0x100;
  static constexpr uint32_t kBoardBytes = 0x2000;

  explicit BaseBoard(uint16_t boardNumber = 0x41);

  uint8_t* BridgeWindow() { return bridge_.get(); }
  uint8_t* BoardWindow() { return window_.get(); }
  uint8_t Byte(uint32_t offset) const { return offset < kBoardBytes ? window_[offset] : 0; }

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(kVendor, boardNumber_); }
  std::vector<MemoryWindow> MemoryWindows() override;
  // One cycle tick: the board's interrupt status bits and the tick bit, then the line.
  bool Tick();
  // An interrupt of the line that is not this board's (status bits clear).
  bool ForeignInterrupt();

 private:
  uint16_t boardNumber_;
  std::unique_ptr<uint8_t[]> bridge_;
  std::unique_ptr<uint8_t[]> window_;
};

// Registers the models "PortBoard8255", "PortBoardPci", "CavrelUnit" and "BaseBoard" (its
// setting board=<number> picks the PCI device ID, 0x41 by default).
void RegisterBoardModels(wdm::BoardModels& models);

}  // namespace sim
