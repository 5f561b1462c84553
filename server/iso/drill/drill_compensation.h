#pragma once
// The tool-radius compensation of a drilling head: the compensation of cnc_compensation.h on
// the drilling blocks and ring, with the drilling rules (DrillCompensationRules): the head's
// signed tool radius (G42 positive, so the tool runs left of travel; G41 negative;
// GetToolRadius), arcs offset about the circle fitted through their ends, both arc ends off
// the arc, crossings chosen by distance alone (a corner's tie to the second crossing), no
// direct join and no stamping, the loop check from the ring's first entry unless the drilling
// channel's NumMaxBlocchiG42G41 turns it off. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"

// CompensateToolRadius is declared with the drilling preparation (drill_block_preparation.h).

// The loop check of element against the ring entries before end (cnc_compensation.h's
// CheckCompensationLoopCnc); the entry joined to, or null.
IsoBlockForatrice* CheckCompensationLoop(int32_t end, IsoBlockForatrice& element,
                                         int32_t* lastIndex, int32_t* nextIndex,
                                         int16_t excludeSelf, int16_t head,
                                         DrillPreparedBlockRing* ring);
// mode 2: the element ends on its programmed end; 4: on its plain offset end.
void CloseCompensation(IsoBlockForatrice& element, int16_t head, int16_t mode);

// Why a compensated element (mark 0, kind 1-3) of the head cannot run, or null: its targets
// are no number because the tool radius is none, or it is an arc the tool runs inside that is
// smaller than the tool (its offset radius below 0) and that no loop cut removed.
const char* CompensationFault(const IsoBlockForatrice& element, int16_t head);
