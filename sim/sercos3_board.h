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
// The ring's side, as the server configures it:
//   0x20004        phase request: the phase written is reached at once (status block word
//                  0x20024), up to the highest phase the board is let reach
//   0x2000C        error reset: a 3 written is counted
//   requests of nodes 0-64 are answered (the feedback connections of drive a are node a + 32);
//   the buffer form (control (element << 8) | 10) takes its data from buffer b (its number
//   at byte 8) at 0x200000 + 0x10000b: byte length, three bytes 0, the data; every write is
//   logged with its bytes
// Settings of the device-list model: phase_limit=<highest phase reached> (4),
// other_idn_node=<node whose answers name another IDN> (0: none), period_us=<cycle> (1000;
// 0: only a test's Cycle()).
//
// Cycle() steps the drives' models with their command values (signed, cut to 16 bits; a
// drive whose command connection names IDN 47 follows its command as a position), writes
// their telegrams, moves running commands on, sets status 0x100 and raises the line.
// With a period the board cycles on its own on the kernel clock while the ring is in phase 4
// (from the request that reaches it until a lower phase is requested), as a master in
// operation does.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/wdm/dpc.h"
#include "platform/wdm/timer.h"
#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/watched_window.h"

namespace sim {

class SercosIIIBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kMemoryBytes = 0x620000;  // data buffers of nodes 0-64 included
  static constexpr int kDrives = 32;
  static constexpr int kNodes = 65;  // node 0 the master, 1-64

  struct ServiceWrite {
    int node;
    uint32_t idn;
    uint16_t control;
    std::vector<uint8_t> data;
  };

  static constexpr uint32_t kDefaultPeriodUs = 1000;

  // periodUs 0: only the test cycles the board.
  explicit SercosIIIBoard(uint32_t periodUs = 0);
  ~SercosIIIBoard() override;
  void Detach() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x104A, 0x4000); }
  std::vector<MemoryWindow> MemoryWindows() override { return {memory_.Describe()}; }
  WatchedWindow& Memory() { return memory_; }

  // One ring cycle; true when an interrupt routine claimed the interrupt.
  bool Cycle();
  // An interrupt with another status than a cycle's.
  bool OtherInterrupt(uint16_t status);

  AxisModel& Model(int record) { return models_.at(record); }
  void SetPhaseLimit(uint32_t phase);
  void SetPhasesHeld(bool held);  // no phase request is reached
  uint32_t Phase() const { return memory_.Word32(0x20024); }
  std::vector<uint32_t> PhasesRequested() const;
  uint32_t ErrorResets() const;
  std::vector<ServiceWrite> ServiceWrites() const;
  // The drive at address s (1-32).
  void SetParameter(int slave, uint32_t idn, uint32_t value);
  uint32_t Parameter(int slave, uint32_t idn) const;
  void SetBusy(int slave, bool busy);
  void SetAnswerIdn(int slave, std::optional<uint32_t> idn);  // answers name this IDN instead
  void SetCommandsRun(bool run);                              // false: commands stay at 7 (running)
  void SetReady(int record, bool ready);
  // True once the command connection of the drive names IDN 47 (a position command).
  bool PositionMode(int record) const;
  uint32_t Requests(int slave) const;  // service requests taken
  uint16_t ConnectionWord(int record) const { return memory_.Word16(0x80 + 128u * record); }
  uint16_t ControlWord(int record) const { return memory_.Word16(0x82 + 128u * record); }
  int32_t CommandValue(int record) const;

 private:
  void OnWrite(uint32_t offset, unsigned width);
  void Answer(int slave);  // caller holds mutex_
  void ArmTimer();
  static void TimerEntry(wdm::KDpc* dpc, void* context, void*, void*);

  WatchedWindow memory_;
  mutable std::mutex mutex_;
  std::array<AxisModel, kDrives> models_;
  std::array<std::map<uint32_t, uint32_t>, kNodes> parameters_;
  std::array<bool, kNodes> busy_{};
  std::array<std::optional<uint32_t>, kNodes> answerIdn_{};
  std::array<bool, kDrives> notReady_{};
  std::array<bool, kDrives> positionMode_{};
  std::array<uint32_t, kNodes> requests_{};
  bool commandsRun_ = true;
  uint32_t phaseLimit_ = 4;
  bool phasesHeld_ = false;
  std::vector<uint32_t> phases_;
  uint32_t errorResets_ = 0;
  std::vector<ServiceWrite> writes_;
  uint32_t periodUs_;
  wdm::KTimer timer_;
  wdm::KDpc dpc_;
  std::atomic<bool> timerArmed_{false};
};

}  // namespace sim
