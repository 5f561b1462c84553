/*
 * Joins byte-wide port accesses into whole register reads and writes, keeping one latched and one
 * staged word per register. Byte 0 must come first, since it fetches or resets that word.
 */
#include "sim/word_ports.h"

namespace sim {

WordPorts::WordPorts(uint32_t count, ReadWord read, WriteWord write, WriteWidth width)
    : count_(count),
      read_(std::move(read)),
      write_(std::move(write)),
      width_(std::move(width)),
      latched_(count / 4 + 1, 0),
      staged_(count / 4 + 1, 0) {}

uint8_t WordPorts::Read8(uint32_t offset) {
  if (offset >= count_) return 0xFF;
  const uint32_t index = offset / 4;
  const uint32_t byte = offset % 4;
  if (byte == 0) latched_[index] = read_(offset);
  return static_cast<uint8_t>(latched_[index] >> (8 * byte));
}

void WordPorts::Write8(uint32_t offset, uint8_t value) {
  if (offset >= count_) return;
  const uint32_t index = offset / 4;
  const uint32_t byte = offset % 4;
  uint32_t& word = staged_[index];
  if (byte == 0) word = 0;
  word = (word & ~(0xFFu << (8 * byte))) | (uint32_t{value} << (8 * byte));
  const unsigned width = width_ ? width_(index * 4) : 4;
  // With width 2, bytes 0x34 and 0x12 at offsets 4 and 5 deliver 0x1234 for offset 4.
  if (byte + 1 == width) write_(index * 4, width == 2 ? word & 0xFFFF : word);
}

}  // namespace sim
