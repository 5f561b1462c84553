/*
 * Reads and writes device fields byte by byte, so the result does not depend on the host's byte
 * order or alignment, and keeps the position of an axis image. The 64-bit position is the master
 * value: setting it calls the derived image's WriteCounter, which stores the truncated count in
 * device memory.
 */
#include "sim/axis_image_base.h"

#include <cstring>

namespace sim {

// ---- field access ----

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before the shift; p[3] << 24 as a signed int could overflow.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void SetLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
void SetLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
void SetBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
void SetBe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
float LeFloat(const uint8_t* p) {
  const uint32_t bits = Le32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
void SetLeFloat(uint8_t* p, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  SetLe32(p, bits);
}

// ---- AxisImage ----

AxisImage::AxisImage(uint16_t type, uint8_t* cell, int counterBits)
    : type_(type), cell_(cell), bits_(counterBits) {}

void AxisImage::SetPosition(int64_t counts) {
  position_ = counts;
  WriteCounter();
}

// Negative positions wrap as a hardware counter does: with 24 bits, -1 gives 0xFFFFFF and
// 0x1000000 gives 0.
uint32_t AxisImage::Counter() const {
  const uint64_t v = static_cast<uint64_t>(position_);
  return static_cast<uint32_t>(bits_ >= 32 ? v : v & ((uint64_t{1} << bits_) - 1));
}

}  // namespace sim
