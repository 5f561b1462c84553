#pragma once
// The sequences by which the servo level switches an axis's drive on and off. Each runs one
// step per call and keeps its progress in the axis's flag words and counters, so the servo
// level simply calls it again next cycle until it has finished:
//
//   enable:        enable output (type 220: until the drive reports ready) -> drive-ready
//                  armed -> servo on (state flag 3) -> end code 2, reported once
//   brake engage:  brake output on, brake delay counted -> engaged (group flag 6) -> drive off
//   brake release: enable output on -> enable delay -> brake output off -> release delay
//                  -> (power-down mode) planned return to the hold position -> released
//   drive reset:   the set-point follows the actual position again, loop memories cleared
//   phasing:       phase output while the drive is not ready -> phase level ramped over the
//                  first half of the phase cycles, held, then 0 -> phase output off
//                  -> end code 8 (error code 34 when the axis drifts beyond its window)
//
// Outputs and inputs go through RtSetBit, RtClearBit and RtTestBit; command values through
// the output writer; completions are posted to level 18.
#include <cstdint>

#include "driver/core/frame/rt_records.h"

inline constexpr uint16_t kRtEndEnableDone = 2;
inline constexpr uint16_t kRtEndPhaseDone = 8;
inline constexpr uint8_t kRtErrorPhasingFailed = 34;

// Bits of the type-220 drive status dword (the first dword of the drive's image).
inline constexpr uint32_t kRtTebStatusResetBits = 0x7C;      // bits 2..6
inline constexpr uint32_t kRtTebStatusHandedOver = 1u << 6;  // the drive is ready
inline constexpr uint32_t kRtTebStatusDriveReady = 1u << 16;
inline constexpr uint32_t kRtTebStatusFollowing = 1u << 4;  // also: no position command now
inline constexpr uint32_t kRtTebStatusMoving = 1u << 5;     // written: the set-point moves
inline constexpr uint32_t kRtTebStatusBrakeDone = 1u << 30;

void RtAxisEnableSequence(RtAxis& axis);
void RtAxisBrakeEngage(RtAxis& axis);
void RtAxisBrakeRelease(RtAxis& axis);
void RtAxisDriveReset(RtAxis& axis);
void RtAxisPhasing(RtAxis& axis);

// The enable output as the sequences keep it (handshake flag 8).
bool RtAxisEnableOutputOn(const RtAxis& axis);
// The type-220 drive's status dword, or 0 for another type or a drive without an image.
uint32_t RtTebDriveStatus(const RtAxis& axis);
// Type 220: the drive has taken over (status bit 16 set, bit 4 clear); true for other types.
bool RtDriveTookOver(const RtAxis& axis);
