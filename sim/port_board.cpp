/*
 * Simulates the board's twelve registers as plain state behind one mutex. Read and Write take the
 * lock, log the access and hand over to ReadLocked and WriteLocked, which split the offset: 0-7 go
 * to one of two 8255 chips, 8-10 to an 8254 counter and 11 to the timer's control word. Tests set
 * input pins, clock the counters and inspect state through methods that take the same lock. The
 * private helpers do not lock, so their caller must hold the mutex.
 */
#include "sim/port_board.h"

namespace sim {

namespace {
constexpr uint16_t kTimerControl = 11;
constexpr uint16_t kFirstCounter = 8;
}  // namespace

PortBoard::PortBoard() = default;

uint8_t PortBoard::Read(uint16_t offset) {
  std::lock_guard lock(mutex_);
  const uint8_t value = ReadLocked(offset);
  // Logged after the read because the entry needs the value; the lock is still held, so the log
  // keeps the order of access.
  accesses_.push_back({false, offset, value});
  return value;
}

void PortBoard::Write(uint16_t offset, uint8_t value) {
  std::lock_guard lock(mutex_);
  accesses_.push_back({true, offset, value});
  WriteLocked(offset, value);
}

// Turns the mode word into a mask with a 1 for each input bit. A and B switch as a whole, port C
// in halves: control 0x88 makes C's upper half an input and gives 0xF0 for port 2.
uint8_t PortBoard::InputMask(const Chip8255& chip, int port) {
  const uint8_t c = chip.control;
  switch (port) {
    case 0:
      return (c & 0x10) ? 0xFF : 0x00;
    case 1:
      return (c & 0x02) ? 0xFF : 0x00;
    default:
      return static_cast<uint8_t>(((c & 0x08) ? 0xF0 : 0) | ((c & 0x01) ? 0x0F : 0));
  }
}

uint8_t PortBoard::ReadPort(const Chip8255& chip, int port) {
  const uint8_t in = InputMask(chip, port);
  // Mixed bit by bit for port C's sake: with mask 0xF0, pins 0xA5 and latch 0x3C read 0xAC.
  return static_cast<uint8_t>((chip.pins[port] & in) | (chip.latch[port] & ~in));
}

uint8_t PortBoard::ReadLocked(uint16_t offset) {
  if (offset >= kRegisterCount) return 0xFF;
  if (offset < kFirstCounter) {
    const Chip8255& chip = chips_[offset / 4];
    const int port = offset % 4;
    if (port == 3) return 0xFF;  // the control word cannot be read back
    return ReadPort(chip, port);
  }
  if (offset == kTimerControl) return 0xFF;
  return ReadCounter(counters_[offset - kFirstCounter]);
}

void PortBoard::WriteLocked(uint16_t offset, uint8_t value) {
  if (offset >= kRegisterCount) return;
  if (offset < kFirstCounter) {
    Chip8255& chip = chips_[offset / 4];
    const int port = offset % 4;
    if (port != 3) {
      chip.latch[port] = value;
      return;
    }
    if (value & 0x80) {  // mode word: mode 0 only, latches cleared
      chip.control = value;
      chip.latch = {};
    } else {  // bit set/reset of port C
      // Bits 3-1 pick the bit and bit 0 its new level: 0x0D picks bit 6 and sets it, so the latch
      // gains 0x40.
      const uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 7));
      chip.latch[2] = (value & 1) ? static_cast<uint8_t>(chip.latch[2] | bit)
                                  : static_cast<uint8_t>(chip.latch[2] & ~bit);
    }
    return;
  }
  if (offset == kTimerControl) {
    WriteTimerControl(value);
    return;
  }
  WriteCounter(counters_[offset - kFirstCounter], value);
}

void PortBoard::WriteTimerControl(uint8_t value) {
  const int select = value >> 6;
  if (select == 3) return;  // read-back command: not modelled
  Counter8254& c = counters_[select];
  const uint8_t access = (value >> 4) & 3;
  if (access == 0) {  // counter latch command
    // A second latch command before the first is read out changes nothing; the reader gets the
    // first frozen value.
    if (!c.latched) {
      c.latched = true;
      c.latchedValue = c.count;
    }
    return;
  }
  c.access = access;
  c.mode = (value >> 1) & 7;
  if (c.mode > 5) c.mode = static_cast<uint8_t>(c.mode - 4);  // 6 and 7 alias 2 and 3
  // Both byte toggles restart at the low byte and a pending latch is dropped, while count and
  // initial stay until a new load.
  c.writeHigh = false;
  c.readHigh = false;
  c.latched = false;
}

void PortBoard::WriteCounter(Counter8254& c, uint8_t value) {
  auto load = [&c](uint16_t v) {
    c.initial = v;
    c.count = v;
  };
  switch (c.access) {
    case 1:
      load(value);
      break;
    case 2:
      load(static_cast<uint16_t>(value << 8));
      break;
    // Low then high: the first byte only waits in pendingLow, so the count does not hold half a
    // load. 0x34 then 0x12 loads 0x1234.
    default:
      if (!c.writeHigh) {
        c.pendingLow = value;
        c.writeHigh = true;
      } else {
        load(static_cast<uint16_t>(c.pendingLow | (value << 8)));
        c.writeHigh = false;
      }
      break;
  }
}

uint8_t PortBoard::ReadCounter(Counter8254& c) {
  const uint16_t value = c.latched ? c.latchedValue : c.count;
  uint8_t byte = 0;
  switch (c.access) {
    case 1:
      byte = static_cast<uint8_t>(value);
      c.latched = false;
      break;
    case 2:
      byte = static_cast<uint8_t>(value >> 8);
      c.latched = false;
      break;
    default:
      byte = c.readHigh ? static_cast<uint8_t>(value >> 8) : static_cast<uint8_t>(value);
      // A latched value must last for both bytes, so only the high read releases it.
      if (c.readHigh) c.latched = false;
      c.readHigh = !c.readHigh;
      break;
  }
  return byte;
}

void PortBoard::SetInputPins(int port, uint8_t value) {
  if (port < 0 || port > 5) return;
  std::lock_guard lock(mutex_);
  chips_[port / 3].pins[port % 3] = value;
}

uint8_t PortBoard::OutputPins(int port) const {
  if (port < 0 || port > 5) return 0;
  std::lock_guard lock(mutex_);
  const Chip8255& chip = chips_[port / 3];
  return static_cast<uint8_t>(chip.latch[port % 3] & ~InputMask(chip, port % 3));
}

uint8_t PortBoard::ControlWord(int chip) const {
  std::lock_guard lock(mutex_);
  return chips_[chip & 1].control;
}

void PortBoard::Pulse(int counter, uint32_t pulses) {
  if (counter < 0 || counter > 2) return;
  std::lock_guard lock(mutex_);
  Counter8254& c = counters_[counter];
  // A loaded 0 stands for 65536, the largest count of a 16-bit counter.
  const uint32_t period = c.initial == 0 ? 0x10000u : c.initial;
  const bool periodic = (c.mode == 2 || c.mode == 3) && c.count >= 1 && c.count <= period;
  if (!periodic) {  // free-running: wraps through 0xFFFF
    c.count = static_cast<uint16_t>(c.count - pulses);
    return;
  }
  // Counts period, period-1, ..., 1, then reloads: position 1..period.
  const uint32_t step = pulses % period;
  // Adding period before subtracting step keeps the unsigned value from going below zero. With
  // period 5, count 5 and 7 pulses, step is 2 and (4 + 5 - 2) % 5 + 1 = 3.
  const uint32_t position = (c.count - 1 + period - step) % period + 1;
  // Position 65536 does not fit 16 bits; storing initial gives 0, the counter's own form of it.
  c.count = static_cast<uint16_t>(position == period ? c.initial : position);
}

uint16_t PortBoard::Count(int counter) const {
  std::lock_guard lock(mutex_);
  return counters_[counter % 3].count;
}

uint16_t PortBoard::InitialCount(int counter) const {
  std::lock_guard lock(mutex_);
  return counters_[counter % 3].initial;
}

uint8_t PortBoard::CounterMode(int counter) const {
  std::lock_guard lock(mutex_);
  return counters_[counter % 3].mode;
}

std::vector<PortAccess> PortBoard::Accesses() const {
  std::lock_guard lock(mutex_);
  return accesses_;
}

void PortBoard::ClearAccesses() {
  std::lock_guard lock(mutex_);
  accesses_.clear();
}

}  // namespace sim
