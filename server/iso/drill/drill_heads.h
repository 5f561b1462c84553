#pragma once
// The drilling heads of a drilling channel: each process node's section of the head's
// settings file (named by the node's process name) gives its enabled processes, offsets,
// speeds, cycle words and drilling type; the head area keeps the cycle words of the last node
// and, when it has offsets, those as the head's G92 shift of X and Y.
//
// Callers hold ExecutiveLock (the drilling channel start).
#include <cstdint>
#include <string_view>

struct CommandRecord;

// "NORM", "QUICK", "PECK", "DEPTH" as the four-letter code (NORM, QUIK, PECK, DEPT), the first
// letter in the lowest byte; 0 for any other text.
int32_t DrillTypeCode(std::string_view text);

void ReadDrillHeadsForatrice(CommandRecord* command, int16_t head);
