#pragma once
// The SERCOS interface board (PCI 122C:4010): a PCI bridge (memory window at base address
// register 0: interrupt control and status at 0x4C, control lines at 0x50) and the 4 KB
// dual-port window (register 2). Up to 8 drives, drive address a 0-7 with a 214-byte stride,
// each on an axis model. The driver's view of the window:
//
//   166 + 214a  control word (0xE001: enabled), 168 command value (32-bit)
//   200 + 214a  status word (0xC000 ready unless a test says not), 202 value 1 (the encoder
//               count), 206 value 2 (the last command), 210 telegram word, 212 value 3
//   302 + 214a  command block: IDN, value, answer code (7 running, then 3 done)
//   332 + 214a  read/write block: length, control (61 read, 63 write), IDN, value; the
//               answer status takes the control word's place: 0x04 done, 0x80 failed
//   0xFF6       0xAA55 from the host ends a cycle interrupt
//   0xFFC       service status (the host's read acknowledges the service interrupt)
//   0xFFE       service command: a drive mask | 0x200 (command blocks) or | 0x400
//               (read/write blocks); the board answers them and raises the service
//               interrupt with the next cycle (0x04 and 0x20 together)
//
// The server's view of the same window (the ring it brings up):
//
//   0           ring parameter block, 104 bytes: requested phase at 14, phase status at 24
//               (0xE001 + the phase once reached), the ring settings at 4-12 and 26
//   0x082 + 214a  command-value entry: flag, IDN of the command value
//   0x094 + 214a  feedback entry: five IDNs
//   0x14C + 214a  service entry: the read/write block above (length, control 0x3F, IDN,
//               value; the answer in the control byte: 0x04 done, 0x80 failed)
//   0xFFE       the command word's high byte: 0x08 parameters loaded, 0x20 change phase (the
//               requested phase is reached at once, up to the highest phase the board is let
//               reach), 0x04 service transfer (the driver's 0x400), 0x40 reset errors
//
// At a request for phase 3 the board takes the telegram entries: a drive whose command value
// is IDN 47 follows it as a position from then on.
//
// Each drive keeps an IDN store: reads answer from it (0 for an unknown IDN), writes store
// into it; every request is logged. A drive follows its command value as a velocity, or, in
// position mode, as the position itself. With a period the board cycles on its own on the
// kernel clock while the host has its interrupts enabled (0x49 at 0x4C), as a ring's cycle
// runs in every phase.
//
// With VELOMARCH_SERCOS_STATE naming a file, the board writes its state there every 20 ms
// (through a rename, for a test in another process): "phase <reached>", "control <the
// drives' control words, hexadecimal>", "following <the drives' value 3>", "resets <count>",
// "command <the last command word, hexadecimal>", a line each.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"

namespace sim {

class SercosBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kBridgeBytes = 0x80;
  static constexpr uint32_t kWindowBytes = 4096;
  static constexpr int kDrives = 8;

  struct ServiceRequest {
    int drive;
    uint16_t idn;
    bool write;  // else a read
    uint32_t value;
    bool command;  // a command block (IDN and value)
  };

  static constexpr uint32_t kDefaultPeriodUs = 1000;

  struct Telegrams {  // the server's telegram entries of one drive
    uint16_t commandFlag;
    uint16_t commandIdn;
    std::array<uint16_t, 5> feedbackIdns;
  };

  // periodUs 0: only the test cycles the board.
  explicit SercosBoard(uint32_t periodUs = 0);
  ~SercosBoard() override;
  void Detach() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x122C, 0x4010); }
  std::vector<MemoryWindow> MemoryWindows() override {
    return {bridge_.Describe(), window_.Describe()};
  }
  WatchedWindow& Bridge() { return bridge_; }
  WatchedWindow& Window() { return window_; }

  // One SERCOS cycle: the drives step, the cycle interrupt is raised (with the service
  // interrupt when the board answered since the last one); true when a routine claimed it.
  bool Cycle();
  // The service interrupt alone, with this status word at 0xFFC.
  bool ServiceInterrupt(uint16_t status);
  // An interrupt with neither bridge bit: another board's on the shared line.
  bool OtherInterrupt();

  AxisModel& Model(int drive) { return models_.at(drive); }
  void SetParameter(int drive, uint16_t idn, uint32_t value);
  uint32_t Parameter(int drive, uint16_t idn) const;
  void SetFailing(int drive, uint16_t idn, bool fail);  // its reads and writes fail
  // A drive off the ring: its read/write block is left as written and never answered.
  void SetSilent(int drive, bool silent);
  void SetCommandsRun(bool run);  // false: commands stay at 7 (running)
  void FinishCommands();          // running commands done, answered with the next cycle
  void SetReady(int drive, bool ready);
  void SetPositionMode(int drive, bool position);
  std::vector<ServiceRequest> ServiceRequests() const;
  std::vector<uint16_t> CommandWords() const;  // the service command words, in order (4096)
  uint16_t LastCommandWord() const;
  uint32_t CycleAcknowledges() const { return acknowledges_.load(); }
  uint32_t InterruptControlWrites() const { return controlWrites_.load(); }
  uint16_t ControlWord(int drive) const;
  int32_t CommandValue(int drive) const;

  // The ring's side.
  void SetPhaseLimit(uint32_t phase);
  void SetPhasesHeld(bool held);  // no phase request is reached
  uint32_t Phase() const;         // the phase reached (0 before any)
  std::vector<uint32_t> PhasesRequested() const;
  uint32_t ParameterLoads() const;  // command 0x08s
  uint32_t ErrorResets() const;     // command 0x40s
  uint16_t RingWord(uint32_t offset) const { return window_.Word16(offset); }
  Telegrams TelegramsOf(int drive) const;
  bool PositionMode(int drive) const;

 private:
  void OnBridgeWrite(uint32_t offset);
  void OnWindowWrite(uint32_t offset, unsigned width);
  void Answer(uint16_t command);  // caller holds mutex_
  void SetStatusBits(uint32_t bits);
  void ChangePhase();  // caller holds mutex_
  void WriteState(const std::string& file) const;

  WatchedWindow bridge_;
  WatchedWindow window_;
  mutable std::mutex mutex_;
  std::array<AxisModel, kDrives> models_;
  std::array<std::map<uint16_t, uint32_t>, kDrives> parameters_;
  std::array<std::set<uint16_t>, kDrives> failing_;
  uint16_t silent_ = 0;  // drive bits
  std::array<bool, kDrives> notReady_{};
  std::array<bool, kDrives> positionMode_{};
  bool commandsRun_ = true;
  uint16_t answered_ = 0;  // the service status to report with the next cycle
  std::vector<ServiceRequest> requests_;
  std::vector<uint16_t> commandWords_;
  std::atomic<uint32_t> statusBits_{0};  // the bridge's interrupt bits, the board's own
  std::atomic<uint32_t> acknowledges_{0};
  std::atomic<uint32_t> controlWrites_{0};
  uint32_t phaseLimit_ = 4;
  bool phasesHeld_ = false;
  std::vector<uint32_t> phases_;
  uint32_t parameterLoads_ = 0;
  uint32_t errorResets_ = 0;
  uint16_t lastCommand_ = 0;
  std::atomic<bool> enabled_{false};  // the host's interrupt enable (0x49 at 0x4C)
  PeriodicTimer cycle_;
  std::atomic<bool> stopState_{false};
  std::thread state_;
};

}  // namespace sim
