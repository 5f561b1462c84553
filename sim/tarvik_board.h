#pragma once
// The Tarvik counter and I/O board (PCI 10E8:5920, an S5920 target controller):
//
//   base address register 0  ports: operation registers; INTCSR at 0x38 (bit 23: the board
//                            interrupts, bit 22: its cycle timer did; a driver write
//                            stores the enable bits, bit 13 among them, and ends the
//                            interrupt), 0x60 the pass-thru configuration
//   base address register 1  ports: board registers; channel k at 0x00 + 16k (a write of 0
//                            latches bits 0-15 count, bits 20-31 status), capture 0x04 + 16k
//                            (a write clears it), set-up 0x08 / 0x0C + 16k, command 0x40 + 4k,
//                            input words 0x50-0x5C, I/O words 0x60-0x68 (read: the inputs,
//                            write: the outputs), 0x6C acknowledges an I/O error, 0x70 the
//                            channel enables, 0x7C the timer (16-bit write, counts of 32/33
//                            us) and the status (32-bit read: bit 0 I/O error, bits 20-21
//                            cycle not ready, bit 22 I/O words not valid; the read ends the
//                            cycle's interrupt)
//   base address register 2  memory: a plain window
//
// Each channel's counter follows an axis model driven by its command value (the low 16 bits,
// signed; countsPerMs counts per millisecond per unit); a capture position the test sets latches
// into the capture register when the counter passes it. Once the driver enabled the interrupt (bit
// 13), a periodic board interrupts once a timer period on the kernel clock: the models step, then
// the line rises. Cycle() does the same at once. All registers are 32-bit port accesses.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"
#include "sim/word_ports.h"

namespace sim {

class TarvikBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kOperationPorts = 0x80;
  static constexpr uint32_t kBoardPorts = 0x80;
  static constexpr uint32_t kMemoryBytes = 0x100;
  static constexpr int kChannels = 4;
  static constexpr uint32_t kAsserted = 1u << 23;
  static constexpr uint32_t kTimerSource = 1u << 22;

  // periodic: interrupts on the kernel clock once enabled. countsPerMs: each drive's speed,
  // counts per millisecond per command unit.
  explicit TarvikBoard(bool periodic = false, double countsPerMs = 1.0);
  ~TarvikBoard() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x10E8, 0x5920); }
  std::vector<MemoryWindow> MemoryWindows() override { return {memory_.Describe()}; }
  uint32_t PortCount() const override { return kOperationPorts + kBoardPorts; }
  std::vector<PortWindow> PortWindows() const override {
    return {{0, kOperationPorts}, {1, kBoardPorts}};
  }
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;
  void Detach() override;

  // One timer cycle: the models step, INTCSR bits 23 and 22, the line; true when claimed.
  bool Cycle();
  // Bit 23 alone (an interrupt not of the timer), then the line.
  bool InterruptNotTimer();
  // The line without bit 23 (another board's interrupt on a shared line).
  bool RaiseUnasserted();

  AxisModel& Model(int channel) { return models_[channel]; }
  // The counter passing position (counts) latches it into the capture register.
  void SetCapturePosition(int channel, std::optional<int32_t> position);
  void SetCaptureRegister(int channel, uint16_t value);
  void SetChannelStatus(int channel, uint16_t status12);  // bits 20-31 of the channel register
  void SetInputWord(int n, uint16_t value);
  void SetIoInput(int n, uint16_t value);
  void SetIoError(bool error);
  void SetStatusBits(uint32_t bits);  // bits 20-22 of the status register

  uint16_t Counter(int channel) const;
  uint32_t Command(int channel) const;
  uint32_t EnableMask() const;
  uint16_t IoOutput(int n) const;
  uint32_t IoOutputWrites() const;
  uint32_t ErrorAcknowledges() const;
  uint32_t IntCsr() const;
  uint32_t PassThru() const;
  uint16_t TimerCounts() const;
  uint32_t TimerWrites() const;
  // The board-register writes in order: offset and value.
  std::vector<std::pair<uint32_t, uint32_t>> BoardWrites() const;
  void ClearLogs();

 private:
  struct Channel {
    uint32_t latched = 0;
    uint16_t capture = 0;
    uint16_t status12 = 0;
    uint32_t command = 0;
    std::optional<int32_t> capturePosition;
  };

  uint32_t ReadOperation(uint32_t offset);
  void WriteOperation(uint32_t offset, uint32_t value);
  uint32_t ReadBoard(uint32_t offset);
  void WriteBoard(uint32_t offset, uint32_t value);
  void StepModels();  // caller holds mutex_
  void SetModelPeriod(double seconds);
  bool Assert(uint32_t bits);

  bool periodic_;
  double countsPerMs_;
  WatchedWindow memory_;
  WordPorts operationPorts_;
  WordPorts boardPorts_;
  mutable std::mutex mutex_;
  std::array<AxisModel, kChannels> models_;
  std::array<Channel, kChannels> channels_;
  uint16_t inputWords_[4] = {};
  uint16_t ioInputs_[3] = {};
  uint16_t ioOutputs_[3] = {};
  uint32_t ioOutputWrites_ = 0;
  bool ioError_ = false;
  uint32_t statusBits_ = 0;
  uint32_t errorAcknowledges_ = 0;
  uint32_t enableMask_ = 0;
  uint32_t intCsr_ = 0;
  uint32_t passThru_ = 0;
  uint16_t timerCounts_ = 0;
  uint32_t timerWrites_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> boardWrites_;
  PeriodicTimer timer_;  // last: it stops before the rest goes
};

}  // namespace sim
