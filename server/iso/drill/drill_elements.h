#pragma once
// A drilling element done: the notice to every client (OnCompleteElement, code 221151, the
// channel's 32 element values) and the head's hole counters. Callers hold ExecutiveLock (the
// drilling cycle, the drilling block step's restart search).
#include <cstdint>

struct CommandRecord;
struct HeadArea;

inline constexpr int32_t kDrillElementDoneCode = 221151;

// iParam1 is the channel command's caller code; nothing without a drilling channel record.
void PostDrillElementCompleted(CommandRecord* channel);
// One more hole on every counter of the head: the holes since the tool change (which a
// hole-count tool's life is charged by), the second hole counter and the four cycle counters.
void CountDrilledHole(HeadArea& area);
// Both: the notice, then the counters of the channel's head.
void CompleteDrillElement(CommandRecord* channel);
