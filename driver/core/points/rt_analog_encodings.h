#pragma once
// How each analog board kind codes a value in its image, and the reads and writes of an
// analog point's cells. v is the signed 16-bit value of the server.
//
//   kind 2       16-bit v at +8 (channel 2: +40); read: start a conversion (clear +10),
//                poll bit 0 of +10 until ready, sample = word at +12 >> 4 (channel 2: +42, +44)
//   kind 3       13 bits (4096 + v or 4095 - |v|, each clamped to 4095) at 2 (ch - 1),
//                framed by +34 := 0, +32 := 1 and +34 := 15, every write made twice
//   kind 4       big-endian 32-bit v at +40 + 4 (ch - 1)
//   kinds 5/25/26  12-bit offset binary / v << 4 / v at 2 (ch - 1), little endian
//   kinds 6/11   (v - 2048) & 0xFFF big-endian at 2 (ch - 1) / with (ch - 1) in bits 12-15
//   kind 7       v + 32767 as a 32-bit word at +16
//   kinds 12/13  floats of the drive unit image (14-bit offset binary / 16-bit signed)
//   kinds 15/17/28/30, 16  32-bit v at +16, at +0;  kind 29: 12 bits offset binary
//   kind 20      14-bit offset binary to an I/O port; read: 12 bits, sign-extended
//
// The board-window kinds (2, 3, 4) are reached through the register accessors, so a board
// sees each access. A kind-2 conversion is waited for at most kRtConversionWaitUnits of
// driver time, and never more than kRtConversionPollLimit polls (a clock that stands still,
// as a test's does, ends the wait by the count).
#include <cstdint>

#include "driver/core/points/rt_points.h"

inline constexpr int64_t kRtConversionWaitUnits = 1000;  // 100 ns units: 100 us
inline constexpr uint32_t kRtConversionPollLimit = 20000;

// The codes of the kinds whose value is a number on its own.
uint16_t RtEncodeKind3(int16_t v);  // 13 bits
uint16_t RtEncodeKind5(int16_t v);  // 12 bits offset binary
uint16_t RtEncodeKind6(int16_t v);  // (v - 2048) & 0xFFF
uint16_t RtEncodeKind11(int16_t v, int channel);
uint16_t RtEncodeOffset14(int16_t v);    // kinds 12 and 20: clamped to -8192..8191, + 8192
uint16_t RtEncodeKind29(int16_t v);      // clamped to -2047..2047, + 2047
int16_t RtDecodeSigned12(uint16_t raw);  // kind 20

// The writes a declaration makes to the image of a new point.
void RtInitAnalogImage(int boardKind, uintptr_t image, bool output);

// Writes v to the point's cells; image is the module's image (an I/O port for kind 20).
void RtWriteAnalogImage(int boardKind, uintptr_t image, int channel, bool inverted, int16_t v);

// Reads the point's input cells; 42 for a kind that has no analog input.
RtPlcStatus RtReadAnalogImage(int boardKind, uintptr_t image, int channel, int16_t* value);
