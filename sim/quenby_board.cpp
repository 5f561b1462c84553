/*
 * Models the motion board as register windows with side effects. Driver writes to INTCSR reach the
 * callback set in the constructor, which keeps the interrupt latch and starts the timer; ReadPort8
 * and WritePort8 route port accesses into window A or B. Timer ticks and tests call Interrupt,
 * which latches and then raises the line. mutex_ guards the port windows' bytes and the latch,
 * while the counters and the period are atomic and can be read without it.
 */
#include "sim/quenby_board.h"

#include <algorithm>

#include "platform/wdm/kernel.h"

namespace sim {

namespace {

constexpr uint16_t kLatched = 0x0004;
constexpr uint16_t kClearLatch = 0x0400;
constexpr uint16_t kEnable = 0x0043;
constexpr uint16_t kDefaultPeriodUs = 500;

}  // namespace

QuenbyBoard::QuenbyBoard(bool digitalIO, bool withWindowB, bool periodic)
    : digitalIO_(digitalIO),
      withWindowB_(withWindowB),
      periodic_(periodic),
      bridge_(0, kBridgeBytes, &log_),
      memory_(2, kMemoryBytes, &log_),
      timer_([this] { Interrupt(); },
             [this] {
               // Read at each call rather than captured, so a period the driver writes later is
               // used; 0, the value before any write, becomes 500.
               const uint16_t period = period_.load();
               return PeriodOfMicroseconds(period != 0 ? period : kDefaultPeriodUs);
             }) {
  bridge_.OnWrite([this](uint32_t offset, unsigned width, uint32_t value) {
    if (offset != kIntCsr || width != 2) return;
    // The latch is the board's; a write of the clear bit ends it, the rest is stored.
    uint16_t csr = static_cast<uint16_t>(value & ~(kClearLatch | kLatched));
    {
      std::lock_guard<std::mutex> lk(mutex_);
      // Writing 0x0443 ends the latch and stores 0x0043; writing 0x0043 while latched stores
      // 0x0047, so the driver can neither lose the bit by accident nor set it.
      const bool latched = (value & kClearLatch) == 0 && latchedByBoard_;
      latchedByBoard_ = latched;
      if (latched) csr |= kLatched;
    }
    bridge_.SetWord16(kIntCsr, csr);
    // 0x0443 contains the enable bits as well, so clearing the latch also restarts the timer of a
    // periodic board.
    if ((value & kEnable) == kEnable && periodic_) timer_.Restart();
  });
}

QuenbyBoard::~QuenbyBoard() { Detach(); }

std::vector<uint8_t> QuenbyBoard::ConfigSpace() const {
  return PciConfigSpace(0x10B5, digitalIO_ ? 0x9850 : 0x9950);
}

std::vector<wdm::SimBoard::MemoryWindow> QuenbyBoard::MemoryWindows() {
  return {bridge_.Describe(), memory_.Describe()};
}

uint32_t QuenbyBoard::PortCount() const {
  return kWindowAPorts + (withWindowB_ ? kWindowBPorts : 0);
}

std::vector<wdm::SimBoard::PortWindow> QuenbyBoard::PortWindows() const {
  if (!withWindowB_) return {{1, kWindowAPorts}};
  return {{1, kWindowAPorts}, {3, kWindowBPorts}};
}

uint8_t QuenbyBoard::ReadPort8(uint32_t offset) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (offset < kWindowAPorts) return windowA_[offset];
  offset -= kWindowAPorts;
  if (offset >= kWindowBPorts) return 0xFF;
  // Only the low byte counts, so a word read as two bytes is one acknowledge. The latch stays set;
  // INTCSR's clear bit ends it.
  if (offset == kInterruptRegister) acknowledges_.fetch_add(1);
  return windowB_[offset];
}

void QuenbyBoard::WritePort8(uint32_t offset, uint8_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (offset < kWindowAPorts) {
    windowA_[offset] = value;
    return;
  }
  offset -= kWindowAPorts;
  if (offset >= kWindowBPorts) return;
  OnWindowBWrite(offset, value);
}

// Word writes come as two byte writes, low first: a word is complete at its high byte.
void QuenbyBoard::OnWindowBWrite(uint32_t offset, uint8_t value) {
  windowB_[offset] = value;
  if ((offset & 1) == 0) return;
  // Bytes 0xF4 to 0x68 and then 0x01 to 0x69 form 0x01F4, a period of 500.
  const uint32_t word = offset - 1;
  const auto written = static_cast<uint16_t>(windowB_[word] | (windowB_[offset] << 8));
  windowBWrites_.emplace_back(word, written);
  if (word == kPeriod) {
    periodWrites_.fetch_add(1);
    period_.store(written);
  } else if (word == kInterruptRegister) {
    interruptWrites_.fetch_add(1);
  }
}

void QuenbyBoard::Detach() {
  // The timer stops first so that its ticks do not raise a line that is being detached.
  timer_.Stop();
  InterruptingBoard::Detach();
}

bool QuenbyBoard::Interrupt() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // Set before the line is raised, so that the interrupt routine finds the latch bit in INTCSR.
    latchedByBoard_ = true;
  }
  bridge_.SetWord16(kIntCsr, static_cast<uint16_t>(bridge_.Word16(kIntCsr) | kLatched));
  return RaiseLine();
}

bool QuenbyBoard::RaiseUnlatched() { return RaiseLine(); }

uint8_t QuenbyBoard::WindowA(uint32_t offset) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return offset < kWindowAPorts ? windowA_[offset] : 0xFF;
}

uint16_t QuenbyBoard::IntCsrWrites(uint16_t value) const {
  const std::vector<RegisterWrite> writes = log_.Writes();
  return static_cast<uint16_t>(std::count_if(writes.begin(), writes.end(), [&](const auto& w) {
    return w.bar == 0 && w.offset == kIntCsr && w.value == value;
  }));
}

bool QuenbyBoard::Latched() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return latchedByBoard_;
}

std::vector<std::pair<uint32_t, uint16_t>> QuenbyBoard::WindowBWrites() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return windowBWrites_;
}

void QuenbyBoard::ClearLogs() {
  // Only the write lists are emptied; registers, counters and the latch keep their values.
  log_.Clear();
  std::lock_guard<std::mutex> lk(mutex_);
  windowBWrites_.clear();
}

}  // namespace sim
