#pragma once
// A head's share of a program start, as the program loaders run it once the channel record
// and its process nodes exist: the kind's modal defaults (for an area cleared for this start;
// the lathe load gives them at every start), then the program-start reset with its axis
// reads (head_reset.h), then the run bookkeeping of the start.
//
//   program load   defaults?  reset  run state 1, start tick now, end tick 0, optional blocks
//   one line       cleared:   defaults, reset          run state 3
//   element stream defaults   reset  offsets-sent word 1
//
// Both starts mark the area set up for a program (initialised := 1), which the head record of
// the status queries needs.
//
// Caller holds ExecutiveLock (the loaders hold it for their whole work). A head outside 0-31
// changes nothing; a null channel resets the area without reading positions.
#include <cstdint>

#include "server/iso/block/iso_lathe_words.h"  // kLatheFactorGlobal

struct IsoChannelRecord;

// Start-flag bit that executes the optional blocks (lines marked '/').
inline constexpr uint32_t kStartOptionalBlocksBit = 1u << 17;

void StartHeadProgramCnc(int16_t head, IsoChannelRecord* channel, uint32_t startFlags,
                         bool areaCleared);
void StartHeadProgramForatrice(int16_t head, IsoChannelRecord* channel, uint32_t startFlags,
                               bool areaCleared);
// Also: lathe factor and global variable 1105 := 1.0, the manual-shift table and the
// after-G6 word cleared, the channel's element-stream flag cleared.
void StartHeadProgramTornio(int16_t head, IsoChannelRecord* channel, uint32_t startFlags);

// One ISO line on a head (the reloads): run state 3; the defaults and the reset only when the
// area was cleared for it (the reset's run state 0 becomes 3 again).
void StartHeadLineCnc(int16_t head, IsoChannelRecord* channel, bool areaCleared);
void StartHeadLineForatrice(int16_t head, IsoChannelRecord* channel, bool areaCleared);
void StartHeadLineTornio(int16_t head, IsoChannelRecord* channel);

// An element-stream channel (ExecIsoProgram): defaults, reset, offsets-sent word := 1, so
// that the stream's first motion block does not write the offsets.
void StartHeadElementStream(int16_t head, IsoChannelRecord* channel);
