#pragma once
// The lathe head's modal update: the G codes of a parsed lathe block applied to the head
// before its coordinates are worked out (plane, keyed replay G6 and drop G49 NC of the second
// dialect, the first dialect's G49 radius, G40/G41/G42, G52/G92, units, G78/G79, scale, G62,
// distance mode per axis, polar mode, mirroring, G50/G51, and the profile-cycle triggers G64
// and G80). Words that only serve a G code are consumed (cleared in the block). Callers hold
// ExecutiveLock.
//
// Distance mode: an axis written under G90 is absolute, one under G91 incremental, the
// others follow the block's last code. G41 writes the negative and G42 the positive tool
// radius (GetToolRadius's sense), from a pending G49 radius, else from the head's radius; a
// side change while compensating takes the new side.
#include <cstdint>

#include "server/iso/block/iso_block.h"

struct CommandRecord;

// 1 normally; 0 when G62 names a mode other than 1 or 2 (nothing reported).
int16_t UpdateModalStateTornio(IsoBlockTornio& block, int16_t head, CommandRecord* command);
