#pragma once
// The resolvers that turn an encoded I/O address into the memory cell of a board's channel
// or PLC point, for the core while it binds axes and points.
//
//   bits 24-31 kind (for PLC points: bits 24-30 kind, bit 31 the direction, 1 = output)
//   bits 16-23 unit, bits 8-15 sub-address, bits 0-7 index
//
// Each kind names one board table, a unit range and a point range. A resolved point marks
// its board record (used flags, highest channel in use) and gives the cell's address at the
// kind's stride; the port-board kinds give the board's I/O port base, a number. Anything
// absent or out of range gives DummyCell (0xDA00 for the port-base kinds) and marks nothing.
// The result is an address or a port number, so it is pointer-wide.
#include <cstdint>

inline constexpr uintptr_t kAbsentPortBase = 0xDA00;

struct EncodedAddress {
  uint8_t kind;
  bool output;  // PLC points only
  uint8_t unit;
  uint8_t sub;
  uint8_t index;
};

EncodedAddress DecodeIoAddress(uint32_t address);
EncodedAddress DecodePlcAddress(uint32_t address);

uintptr_t ResolveIoPoint(uint32_t address);
uintptr_t ResolvePlcPoint(uint32_t address);
