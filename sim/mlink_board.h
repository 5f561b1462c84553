#pragma once
// The MECHATROLINK board (PCI 10B5:30C1): a bridge window at base address register 0 (0x4C
// interrupt control and status, bit 0x20 the cycle interrupt; 0x50 control), a spare range at
// register 1 and the DSP's host port at register 2: control (+0), address (+4), data read
// (+8; a write there writes too, the data-memory path), data write (+12), over a sparse DSP
// memory of 32-bit words. Every word the host writes is logged (address, value) in order.
//
// Once the host started the DSP (control 0x30003, until a reset), Cycle() steps axis i's model
// with the output word at 0x2000 + 0x100i (32767 is no motion) and puts the encoder count into
// feedback word 1 (0xA0000000 + 0x100i); then it raises the cycle interrupt. A host write of
// 0x4C clears the cycle bit. With a period, the board cycles once per period on the kernel
// clock from the host's first start of its interrupt (0x258 to 0x4C); the models' gain is in
// counts per cycle per command unit. A one-shot word (0xA0000008 + 0x100i) other than 0 presets
// axis i's counter to its command word (0xA0000004 + 0x100i).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"

namespace sim {

class MLinkBoard final : public InterruptingBoard {
 public:
  static constexpr int kAxes = 32;
  static constexpr size_t kMostLogged = 65536;

  explicit MLinkBoard(uint32_t periodUs = 0, double gain = 1.0);
  ~MLinkBoard() override;
  void Detach() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x10B5, 0x30C1); }
  std::vector<MemoryWindow> MemoryWindows() override {
    return {bridge_.Describe(), spare_.Describe(), port_.Describe()};
  }

  // One DSP cycle (axis models stepped while running), then the interrupt; true when an
  // interrupt routine claimed it.
  bool Cycle();
  // The cycle interrupt alone; the line without the cycle bit.
  bool Interrupt();
  bool ForeignInterrupt();

  // The board I/O word (0xA0000400): inputs the host reads (0x0101 by default: the drives of
  // axes 1 and 2 ready), outputs it wrote.
  void SetBoardInputs(uint16_t inputs);
  uint16_t BoardOutputs() const;
  uint32_t Word(uint32_t address) const;
  void SetWord(uint32_t address, uint32_t value);
  std::vector<std::pair<uint32_t, uint32_t>> Writes() const;  // in order
  void ClearWrites();
  uint32_t PortControl() const { return port_.Word32(0); }
  bool Running() const;
  uint16_t InterruptControl() const { return bridge_.Word16(0x4C); }
  uint32_t BridgeControl() const { return bridge_.Word32(0x50); }
  // The next reads of axis i's handshake word alternate bits 0 and 1 (a DSP in mid-update).
  void FlickerHandshake(int axis, int reads);
  uint32_t HandshakeReads(int axis) const;
  AxisModel& Model(int axis) { return models_.at(axis); }

 private:
  void OnPortWrite(uint32_t offset, uint32_t value);
  void OnPortRead(uint32_t offset);

  WatchedWindow bridge_;
  WatchedWindow spare_;
  WatchedWindow port_;
  mutable std::mutex mutex_;
  std::map<uint32_t, uint32_t> memory_;
  std::vector<std::pair<uint32_t, uint32_t>> writes_;
  uint32_t address_ = 0;
  bool running_ = false;
  uint16_t inputs_ = 0x0101;
  uint16_t outputs_ = 0;  // from a run control until a reset
  std::array<int, kAxes> flicker_{};
  std::array<uint32_t, kAxes> handshakeReads_{};
  std::array<AxisModel, kAxes> models_;
  PeriodicTimer cycle_;
};

// A board for the axis interface type 11 (MLinkBoard) or 210 (YaskawaIIBoard, yaskawa2_board.h),
// null for any other.
std::unique_ptr<wdm::SimBoard> MakeMechatrolinkCarrier(uint16_t type);

}  // namespace sim
