#pragma once
// The system's PCI motion board behind a PLX bridge (device 0x9950), and the digital I/O
// board with the same interface (device 0x9850):
//
//   base address register 0  memory: the bridge's registers; INTCSR at 0x4C (16-bit): bit 2
//                            reads 1 while the board's interrupt is latched; the driver
//                            writes 0x0043 to enable it and 0x0443 to clear the latch
//   base address register 1  ports: window A, plain registers
//   base address register 2  memory: the memory window, plain registers
//   base address register 3  ports: window B: 0x68 the period (16-bit writes counted),
//                            0x6A the interrupt register (a read acknowledges), 0x6C the
//                            run line
//
// The board interrupts once a period on the kernel clock once the driver enabled it and ran
// the line, or when the test calls Interrupt. A board without window B (withWindowB false)
// describes only window A.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"

namespace sim {

class QuenbyBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kBridgeBytes = 0x80;
  static constexpr uint32_t kMemoryBytes = 0x100;
  static constexpr uint32_t kWindowAPorts = 0x80;
  static constexpr uint32_t kWindowBPorts = 0x80;
  static constexpr uint32_t kIntCsr = 0x4C;
  static constexpr uint32_t kPeriod = 0x68;
  static constexpr uint32_t kInterruptRegister = 0x6A;
  static constexpr uint32_t kRunLine = 0x6C;

  // digitalIO: the 0x9850 board. periodic: interrupts on the kernel clock at the period.
  explicit QuenbyBoard(bool digitalIO = false, bool withWindowB = true, bool periodic = false);
  ~QuenbyBoard() override;

  std::vector<uint8_t> ConfigSpace() const override;
  std::vector<MemoryWindow> MemoryWindows() override;
  uint32_t PortCount() const override;
  std::vector<PortWindow> PortWindows() const override;
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;
  void Detach() override;

  // Latches the interrupt and raises the line: true when a routine claimed it.
  bool Interrupt();
  // Raises the line without latching (another board's interrupt on a shared line).
  bool RaiseUnlatched();

  WatchedWindow& Bridge() { return bridge_; }
  WatchedWindow& Memory() { return memory_; }
  uint8_t WindowA(uint32_t offset) const;
  uint16_t IntCsrWrites(uint16_t value) const;  // how often the driver wrote that value
  bool Latched() const;
  uint32_t PeriodWrites() const { return periodWrites_.load(); }
  uint16_t Period() const { return period_.load(); }
  uint32_t Acknowledges() const { return acknowledges_.load(); }
  uint32_t InterruptRegisterWrites() const { return interruptWrites_.load(); }
  // Window B's 16-bit writes in order: offset and value.
  std::vector<std::pair<uint32_t, uint16_t>> WindowBWrites() const;
  void ClearLogs();

 private:
  void OnWindowBWrite(uint32_t offset, uint8_t value);

  bool digitalIO_;
  bool withWindowB_;
  bool periodic_;
  RegisterWriteLog log_;
  WatchedWindow bridge_;
  WatchedWindow memory_;
  mutable std::mutex mutex_;
  uint8_t windowA_[kWindowAPorts] = {};
  uint8_t windowB_[kWindowBPorts] = {};
  std::vector<std::pair<uint32_t, uint16_t>> windowBWrites_;
  bool latchedByBoard_ = false;
  std::atomic<uint32_t> periodWrites_{0};
  std::atomic<uint16_t> period_{0};
  std::atomic<uint32_t> acknowledges_{0};
  std::atomic<uint32_t> interruptWrites_{0};
  PeriodicTimer timer_;  // last: it stops before the rest goes
};

}  // namespace sim
