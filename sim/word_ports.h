#pragma once
// 32-bit registers in port space, which reaches a board a byte at a time, low byte first: a
// read of a register's low byte takes the whole word from the board (its side effects then
// happen once) and the other bytes come from that word; a write is whole at its last byte,
// the register's width telling which (4, or 2 for a register written as a 16-bit word).
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class WordPorts {
 public:
  using ReadWord = std::function<uint32_t(uint32_t offset)>;  // offset: the register's
  using WriteWord = std::function<void(uint32_t offset, uint32_t value)>;
  using WriteWidth = std::function<unsigned(uint32_t offset)>;  // 2 or 4

  WordPorts(uint32_t count, ReadWord read, WriteWord write, WriteWidth width = nullptr);

  uint8_t Read8(uint32_t offset);
  void Write8(uint32_t offset, uint8_t value);

 private:
  uint32_t count_;
  ReadWord read_;
  WriteWord write_;
  WriteWidth width_;
  std::vector<uint32_t> latched_;  // by register: the word its low byte's read took
  std::vector<uint32_t> staged_;   // by register: the bytes written so far
};

}  // namespace sim
