#pragma once
// A digital I/O board in port space: two 8255 peripheral interfaces and one 8254 interval
// timer, twelve byte registers from the board's base:
//
//   0 1 2 3   first 8255: ports A, B, C, control word
//   4 5 6 7   second 8255: ports A, B, C, control word
//   8 9 10 11 8254: counters 0, 1, 2, control word
//
// 8255: only mode 0 (simple I/O) is modelled. A mode word (bit 7 set) makes each port, or
// each half of port C, an input or an output and clears the output latches; a word with
// bit 7 clear sets or resets one bit of port C. An input reads the pins the test drives, an
// output reads back its latch; a write always goes to the latch and reaches the pins only of
// an output.
//
// 8254: three 16-bit down-counters. A control word selects a counter, its access (latch,
// low only, high only, low then high) and its mode; reads and writes in "low then high"
// access alternate between the two bytes. Each pulse on a counter's clock input counts it
// down by one; in modes 2 and 3 it reloads its count at terminal count, in the others it
// wraps through 0xFFFF. A latch command freezes the count for the next read pair.
//
// Every register access is logged in order so that tests can check the sequence a driver
// writes.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

struct PortAccess {
  bool write = false;
  uint16_t offset = 0;  // from the board's base, 0-11
  uint8_t value = 0;    // written, or read back
  bool operator==(const PortAccess&) const = default;
};

class PortBoard {
 public:
  static constexpr uint16_t kRegisterCount = 12;

  PortBoard();

  // Register access as the port space routes it (offset from the board's base; an offset
  // past the last register reads 0xFF and ignores writes).
  uint8_t Read(uint16_t offset);
  void Write(uint16_t offset, uint8_t value);

  // The outside of the board.
  void SetInputPins(int port, uint8_t value);    // port 0-5 as the driver numbers them
  uint8_t OutputPins(int port) const;            // bits driven by the board (0 where input)
  uint8_t ControlWord(int chip) const;           // last mode word of 8255 chip 0 or 1
  void Pulse(int counter, uint32_t pulses = 1);  // clock input of an 8254 counter
  uint16_t Count(int counter) const;             // the counter's current count
  uint16_t InitialCount(int counter) const;      // the last count loaded
  uint8_t CounterMode(int counter) const;        // 0-5 from the last control word

  std::vector<PortAccess> Accesses() const;
  void ClearAccesses();

 private:
  struct Chip8255 {
    uint8_t control = 0x9B;          // power-on: every port an input
    std::array<uint8_t, 3> latch{};  // output latches A, B, C
    std::array<uint8_t, 3> pins{};   // external levels A, B, C
  };
  struct Counter8254 {
    uint16_t count = 0;
    uint16_t initial = 0;
    uint8_t access = 3;  // 1 low, 2 high, 3 low then high
    uint8_t mode = 0;
    bool writeHigh = false;  // next write of a low-then-high load is the high byte
    bool readHigh = false;   // next read is the high byte
    bool latched = false;
    uint16_t latchedValue = 0;
    uint8_t pendingLow = 0;
  };

  uint8_t ReadLocked(uint16_t offset);
  void WriteLocked(uint16_t offset, uint8_t value);
  static uint8_t InputMask(const Chip8255& chip, int port);  // bits of the port that are inputs
  static uint8_t ReadPort(const Chip8255& chip, int port);
  void WriteTimerControl(uint8_t value);
  void WriteCounter(Counter8254& c, uint8_t value);
  uint8_t ReadCounter(Counter8254& c);

  mutable std::mutex mutex_;
  std::array<Chip8255, 2> chips_{};
  std::array<Counter8254, 3> counters_{};
  std::vector<PortAccess> accesses_;
};

}  // namespace sim
