#pragma once
// The tool-radius compensation of a CNC head: while G41/G42 is active each prepared plane
// block becomes an element of the tool-centre path, joined to the element before it at the
// crossing of the two offsets or by an inserted corner arc, with loops of the offset path
// cut out of the look-ahead ring. The picture of the ring, the marks and the corners opens
// cnc_compensation.cpp. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/iso_block.h"
#include "server/iso/plane_geometry.h"

struct CommandRecord;
struct PreparedBlockRing;

// 1 compensated (or nothing more to do), 0 not compensated: the block is then marked dropped
// where it could not be offset or joined, and the caller clears its plane-axis word flags.
int16_t CompensateToolRadiusCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                                CommandRecord* command);

// The loop check of element (ring index end - 1 with excludeSelf 1, or a block about to be
// appended with excludeSelf 0) against the ring entries before it. Returns the entry it was
// joined to (null: no loop cut); the entries from *nextIndex up to *lastIndex (exclusive)
// lie inside the loop.
IsoBlock* CheckCompensationLoopCnc(int32_t end, IsoBlock& element, int32_t* lastIndex,
                                   int32_t* nextIndex, int16_t excludeSelf, int16_t head,
                                   PreparedBlockRing* ring);
// Marks the ring entries from first up to last (exclusive) dropped.
void DropRingEntriesCnc(PreparedBlockRing* ring, int32_t first, int32_t last);

// 1 joined at the corner point, 2 the offsets need a corner arc. given: a crossing the loop
// check found, or null.
int16_t TrimCornerCnc(IsoBlock& current, IsoBlock& previous, int16_t head, const PlanePoint* given);
// 1 joined, 0 two arcs that neither cross nor touch.
int16_t JoinCornerCnc(IsoBlock& current, IsoBlock& previous, int16_t head);
void BuildCornerArcCnc(IsoBlock& current, IsoBlock& previous, IsoBlock& arc, int16_t head);
bool BuildApproachElementCnc(IsoBlock& element, IsoBlock& approach, int16_t head);
bool BuildRapidApproachCnc(const IsoBlock& arc, IsoBlock& approach, int16_t head);
// mode 2: the element ends on its programmed end; 4: on its plain offset end.
void CloseCompensationCnc(IsoBlock& element, int16_t head, int16_t mode);
// The head's compensation starts (G41/G42 with compensation off).
void StartCompensationCnc(int16_t head);
