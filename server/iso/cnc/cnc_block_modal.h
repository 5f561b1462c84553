#pragma once
// The modal update of a CNC block: the G codes a parsed block carries act on its head
// (plane and axis map, tool radius, compensation start with the look-ahead ring's set-up,
// rotation and translation, presets, mirrors, scales, arc-centre, unit, distance and polar
// modes). Words that only serve a G code are consumed in the block. Callers hold
// ExecutiveLock.
#include <cstddef>
#include <cstdint>

#include "server/iso/block/iso_block.h"

struct CommandRecord;
struct PreparedBlockRing;

// Whether the block names a code the modal update acts on: G201 or the slots gPlane ..
// g53to59, one run of 19 words read as five overlapping ones. Most blocks name none.
inline bool NamesModalCodeCnc(const IsoBlock& b) {
  static_assert(offsetof(IsoBlock, g53to59) + sizeof b.g53to59 - offsetof(IsoBlock, gPlane) ==
                19 * sizeof b.gPlane);
  return AnyFlagSet<19>(&b.gPlane) || b.g201Mark != 0;
}

// UpdateBlockModalStateCnc of a block that names a modal code.
int16_t UpdateNamedModalStateCnc(IsoBlock& block, int16_t head, CommandRecord* command);

// 1 normally; 0 when a G62 block names a mode other than 1 or 2 (nothing is reported). Inline,
// so that a block without modal codes costs the preparation no call.
inline int16_t UpdateBlockModalStateCnc(IsoBlock& block, int16_t head, CommandRecord* command) {
  return NamesModalCodeCnc(block) ? UpdateNamedModalStateCnc(block, head, command) : int16_t{1};
}

// Every entry of the head's axis map equal to axis becomes replacement.
void SwapPlaneAxisCnc(int16_t axis, int16_t replacement, int16_t head);

// The ring's capacity, threshold and loop-check switch for a compensation start: depth 0
// takes the head setting; 1 or 2 become 3 (the look-ahead keeps two entries free); below 0
// 128 without the loop check; above 2048, 2048. directJoin: the setting, no loop check.
void SetUpPreparedRingCnc(PreparedBlockRing& ring, int32_t depth, bool directJoin);
