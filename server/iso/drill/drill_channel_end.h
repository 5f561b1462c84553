#pragma once
// The end of a drilling channel (EndIsoProcessForatrice). An end of kind 1 or 2 first runs the
// head's end-event program once (the second or third event program, when enabled): the block
// buffer becomes M-2000 or M-3000 and the channel goes on (0). Any other end, or the next one,
// tears the channel down as the CNC end does (contexts, tool life by time, registers, the
// head, the process commands, the client's completion once, the record and its drilling
// part): 1. Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

inline constexpr int16_t kDrillEndNow = 0;
inline constexpr int16_t kDrillEndNoBlock = 1;
inline constexpr int16_t kDrillEndRequested = 2;

int16_t EndIsoProcessForatrice(CommandRecord* command, int16_t keep, int16_t kind);
