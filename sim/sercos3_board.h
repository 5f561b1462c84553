#pragma once
// The SERCOS III master board (PCI 104A:4000): one memory window at base address register 0
// holding the board memory, and an interrupt once per ring cycle. Up to 32 drives, drive
// address s = record i + 1, each on an axis model:
//
//   0x80 + 128i    the host's connection word, control word and 32-bit command value
//   0x1082 + 128i  the drive's status word (bits 14 and 15: ready), values 1 and 2 (value 1
//                  the encoder count), telegram word, value 3 (value 1 less the last command)
//   0x20010        host cycle counter   0x20014 interrupt register   0x20038 interrupt status
//   0x20500 + 16s  command status table: entry 0 names the last command (7 running, then 3)
//   0x40000 + 32s  service request: the control word at byte 16 (0x0701 read, 0x0702 write,
//                  0x2712 command) makes the board answer at once
//   0x44000 + 32s  service answer: IDN, value at byte 8, status word at byte 18 (0x81 read,
//                  0x82 write, 0x80 command accepted; 0x40 while the test holds it busy)
//
// Cycle() steps the drives' models with their command values (signed, cut to 16 bits),
// writes their telegrams, moves running commands on, sets status 0x100 and raises the line.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sim/axis_model.h"
#include "sim/boards.h"
#include "sim/watched_window.h"

namespace sim {

class SercosIIIBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kMemoryBytes = 0x300000;
  static constexpr int kDrives = 32;

  SercosIIIBoard();

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x104A, 0x4000); }
  std::vector<MemoryWindow> MemoryWindows() override { return {memory_.Describe()}; }
  WatchedWindow& Memory() { return memory_; }

  // One ring cycle; true when an interrupt routine claimed the interrupt.
  bool Cycle();
  // An interrupt with another status than a cycle's.
  bool OtherInterrupt(uint16_t status);

  AxisModel& Model(int record) { return models_.at(record); }
  // The drive at address s (1-32).
  void SetParameter(int slave, uint32_t idn, uint32_t value);
  uint32_t Parameter(int slave, uint32_t idn) const;
  void SetBusy(int slave, bool busy);
  void SetAnswerIdn(int slave, std::optional<uint32_t> idn);  // answers name this IDN instead
  void SetCommandsRun(bool run);                              // false: commands stay at 7 (running)
  void SetReady(int record, bool ready);
  uint32_t Requests(int slave) const;  // service requests taken
  uint16_t ConnectionWord(int record) const { return memory_.Word16(0x80 + 128u * record); }
  uint16_t ControlWord(int record) const { return memory_.Word16(0x82 + 128u * record); }
  int32_t CommandValue(int record) const;

 private:
  void OnWrite(uint32_t offset, unsigned width);
  void Answer(int slave);  // caller holds mutex_

  WatchedWindow memory_;
  mutable std::mutex mutex_;
  std::array<AxisModel, kDrives> models_;
  std::array<std::map<uint32_t, uint32_t>, kDrives + 1> parameters_;
  std::array<bool, kDrives + 1> busy_{};
  std::array<std::optional<uint32_t>, kDrives + 1> answerIdn_{};
  std::array<bool, kDrives> notReady_{};
  std::array<uint32_t, kDrives + 1> requests_{};
  bool commandsRun_ = true;
};

}  // namespace sim
