#pragma once
// Software pulse timers. Each allocated timer alternates an off phase and an on phase of
// given lengths in cycles, driving its output (a digital point, or a bit of a byte) on at the
// end of each off phase and off at the end of each on phase, and counting its pulses.
//
//   allocated, running:  off (offCycles) --SetBit, pulse--> on (onCycles) --ClearBit--> off ...
//   stop request (0x10): honoured only when an off phase ends; the timer stops with its
//                        counters and phase lengths zeroed, its output left off.
//
// The allocated timers form one chain in table order, started from the table header; the
// tick walks it once per call (RtRunTimers), a nested tick included.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

enum class RtTimerStatus : int16_t {
  kOk = 0,
  kNoFreeTimer = 55,
};

// The allocation request of the timer commands.
struct RtTimerAllocation {
  RtTimerStatus status = RtTimerStatus::kOk;  // out
  uint16_t number = 0;                        // out: 1-based
  uint16_t outputPoint = 0;                   // in: the digital output to drive
  uint8_t polarity = 1;                       // in: 1 active high, 0 active low
  RtSoftTimer* timer = nullptr;               // out
};

// The table's records (capacity of them).
RtSoftTimer* RtSoftTimerRecords(RtSoftTimerTable& table);

// Takes the first timer not allocated: counters cleared, linked into the chain behind the
// allocated timer before it, output point checked as an output (an invalid point leaves
// target 0, which disables the output). No free timer: status 55.
void RtAllocateSoftTimer(RtCoreDescriptor& core, RtTimerAllocation* request);

// One timer pass over the chain (called by the tick only).
void RtRunTimers(RtCoreDescriptor& core);
