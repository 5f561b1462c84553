#pragma once
// Code 29 (attach a hold request to a slot's handle, or set the target slot's limits,
// overrides or percentage) and code 30 (stop, release, servo-on, emergency or stop of
// machine groups). Both hand level 17 a hold request (rt_hold_request_level.h) or finish at
// once; a refused request is given back. A hold (mode 2) while the target's own request runs
// another mode switches that request to the hold instead of taking a new one.
//
// Code 29 record: 12 option word (mode = low nibble + 1, with bits 0x10, 0x20, 0x40 kept and
// 0x80 asking for a hold memory), 14 the target's identifier (0: this slot), 16 the wait in
// seconds, 24/32/40 three doubles (modes 6, 7; mode 8 the first), 48 a spindle name (records
// longer than 48 bytes).
// Code 30 record: 12 mode, 14 the wait in seconds, 22 the 64-bit machine-group mask (two
// 32-bit words, low first).
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

enum class RtAttachStatus : int16_t {
  kOk = 0,
  kBadOptions = 16,
  kBadMode = 43,
  kNoRequest = 60,
  kAlreadyAttached = 64,
  kMaskRefused = 65,
  kNoTarget = 1001,
};

RtMultiCallStart RtCommandAttach(RtCommand& command, RtMultiCallWords words);         // 29
RtMultiCallStart RtCommandMachineGroups(RtCommand& command, RtMultiCallWords words);  // 30
