#pragma once
// The simulated boards as the driver host wires them: each tells the host its PCI
// configuration space, memory windows, port range and interrupt (wdm::SimBoard), and keeps
// its register model for the test to drive and inspect.
//
//   PortBoardCard   a port board (sim::PortBoard): PCI vendor 0x6666 with its ports at base
//                   address register 3, or the root-enumerated 8255 board
//   CavrelUnitBoard a Cavrel motion unit: PCI vendor 0x5045, its register window at base
//                   address register 0, an interrupt the test raises; with a period, one
//                   phase per period on the kernel clock from the host's wiring of its
//                   interrupt, its drive units following the running images
//   BaseBoard       the default device's base board (board 0x41): a PCI board of its own
//                   vendor with a bridge window (register 0) and a board window (register
//                   2); Tick() sets the status bits of one cycle tick and raises its
//                   interrupt; the driver acknowledges by writing back byte 0x103A, which
//                   clears the bits written as 1 (bit 0 clears the status bits too); every
//                   register write of both windows is logged in order (the start's sequence)
//
// The other boards: board_windows.h (boards 0x42-0x48 and the analog board 0x76),
// cif_card.h (the field-bus card), hardware_timer.h (the hardware timer).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/board_base.h"
#include "sim/cavrel_unit_window.h"
#include "sim/periodic_timer.h"
#include "sim/port_board.h"
#include "sim/watched_window.h"

namespace sim {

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

// A Cavrel board installed as a root-enumerated device: its 64 KB memory window and a port
// range whose byte at offset 4 is the control byte; bit 0 of it can be made to stick (the
// board then reports a fault after the host cleared it).
class VisaCavrelBoard final : public wdm::SimBoard {
 public:
  static constexpr uint32_t kWindowBytes = 0x10000;
  static constexpr uint32_t kControlPort = 4;

  VisaCavrelBoard() : window_(new uint8_t[kWindowBytes]()) {}
  uint8_t* Window() { return window_.get(); }
  uint8_t Control() const { return control_.load(); }
  void StickControlBit(bool stick) { stick_.store(stick); }

  std::vector<MemoryWindow> MemoryWindows() override { return {{-1, window_.get(), kWindowBytes}}; }
  uint32_t PortCount() const override { return 8; }
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;

 private:
  std::unique_ptr<uint8_t[]> window_;
  std::atomic<uint8_t> control_{0};
  std::atomic<bool> stick_{false};
};

class CavrelUnitBoard final : public InterruptingBoard {
 public:
  // periodUs: one phase per period on the kernel clock once wired (0: only the test cycles).
  explicit CavrelUnitBoard(uint32_t periodUs = 0);
  ~CavrelUnitBoard() override;
  void Attach(const wdm::InterruptLine* line) override;
  void Detach() override;

  CavrelUnitWindow& Window() { return window_; }

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x5045, 0x0001); }
  std::vector<MemoryWindow> MemoryWindows() override;
  // Sets the interrupt register's bit 0 and raises the line; true when a routine claimed it.
  bool Interrupt();
  // One phase of the board's cycle (CavrelUnitWindow::Cycle), then its interrupt.
  bool Cycle();

 private:
  CavrelUnitWindow window_;
  PeriodicTimer cycle_;
};

class BaseBoard final : public InterruptingBoard {
 public:
  static constexpr uint16_t kVendor = 0x1172;
  static constexpr uint32_t kBridgeBytes = 0x100;
  static constexpr uint32_t kBoardBytes = 0x2000;
  static constexpr uint32_t kStatusA = 0x700;       // bit 7: the board interrupts
  static constexpr uint32_t kStatusB = 0x600;       // bit 0: the board interrupts
  static constexpr uint32_t kAcknowledge = 0x103A;  // bit 0: a cycle tick; write 1 to clear

  explicit BaseBoard(uint16_t boardNumber = 0x41);

  uint8_t* BridgeWindow() { return bridge_.Bytes(); }
  uint8_t* BoardWindow() { return window_.Bytes(); }
  uint8_t Byte(uint32_t offset) const { return window_.Byte(offset); }

  std::vector<uint8_t> ConfigSpace() const override {
    return PciConfigSpace(kVendor, boardNumber_);
  }
  std::vector<MemoryWindow> MemoryWindows() override;
  // One cycle tick: the board's interrupt status bits and the tick bit, then the line.
  bool Tick();
  // An interrupt of the line that is not this board's (status bits clear).
  bool ForeignInterrupt();

  // The driver's register writes to both windows, in order (bar 0 bridge, 2 board).
  std::vector<RegisterWrite> Writes() const { return log_.Writes(); }
  void ClearWrites() { log_.Clear(); }
  uint64_t Acknowledgements() const;  // writes of byte 0x103A

 private:
  void OnBoardWrite(uint32_t offset, unsigned width, uint32_t value);

  uint16_t boardNumber_;
  RegisterWriteLog log_;
  WatchedWindow bridge_;
  WatchedWindow window_;
  mutable std::mutex mutex_;
  uint8_t tickStatus_ = 0;  // the board's own 0x103A, which a write-back clears bit by bit
  uint64_t acknowledgements_ = 0;
};

// Registers the models "PortBoard8255", "PortBoardPci", "CavrelUnit", "VisaCavrel", "BaseBoard"
// (its setting board=<number> picks the PCI device ID, 0x41 by default), "BoardWindow"
// (board=<0x42-0x48>, 0x42 by default), "AnalogBoard" (board 0x76; ready=<polls until a
// conversion is ready>, 0 never, 1 by default), "CifCard" (running=<0 or 1>, 1 by default)
// "HardwareTimer" (period_us=<n>: a sim thread raises its interrupt every n us), "MLinkBoard"
// (mlink_board.h) and "YaskawaIIBoard" (yaskawa2_board.h).
void RegisterBoardModels(wdm::BoardModels& models);

}  // namespace sim
