#pragma once
// The Cavrel I/O link: up to 31 modules on unit 0's board, one 16-bit output and one 16-bit
// input word each per exchange, through the window's link registers and slot areas:
//   0x4000 control (bit 0 run, bit 1 bank select, bits 2-3 mode code)
//   0x4004 status (bit 16: the board finished an exchange; the host writes 0)
//   0x6000 input slots (16 bytes, module k's word at 16k + 12)
//   0x7000 output slots (16 bytes, two banks by the bank-select bit; the word at 16k + 4)
// One link record serves the driver; unit 0's start resets it onto its window and its
// release takes it off again, so no request or service reaches a window that is gone.
#include <cstdint>

#include "driver/board_records.h"

inline constexpr uint32_t kCavrelIoControl = 0x4000;
inline constexpr uint32_t kCavrelIoStatus = 0x4004;
inline constexpr uint32_t kCavrelIoInputs = 0x6000;
inline constexpr uint32_t kCavrelIoOutputs = 0x7000;
inline constexpr uint32_t kCavrelIoWindowBytes = 0x8000;
inline constexpr uint32_t kCavrelIoDone = 1u << 16;
inline constexpr uint32_t kCavrelSelectionBytes = 260;

struct CavrelIoLinkConfig {
  uint8_t* window = nullptr;  // unit 0's window; none: the link does nothing
  uint32_t moduleCount = 0;   // at most 31
  uint32_t descriptors[32] = {};
  uint32_t mode = 2;
  uint16_t outputWords[32] = {};
  uint16_t inputWords[32] = {};
  uint32_t phase = 0;  // 0 not started; 2 and 1 alternate while running
};

// The driver's one link record.
CavrelIoLinkConfig& CavrelIoLink();

// Onto a window (at least kCavrelIoWindowBytes), or off it with null.
void CavrelIoLinkReset(uint8_t* window);
void CavrelIoLinkInit(CavrelIoLinkConfig& link);
int32_t CavrelIoLinkStart(CavrelIoLinkConfig& link);
// kCavrelIoDone after an exchange, 0 while the board has not finished the last, -1 unstarted.
int32_t CavrelIoLinkCycle(CavrelIoLinkConfig& link);
// Unit 0's step before the tick: starts the link when the core asks, else one exchange with
// the core's cells.
void CavrelIoLinkService(CavrelIoLinkConfig& link, CavrelIoLinkCells& cells);
