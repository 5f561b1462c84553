#pragma once
// The tool-radius compensation of a lathe head: the compensation of cnc_compensation.h on
// the lathe's blocks and ring, with the lathe's rules (LatheCompensationRules): the head's
// signed tool radius (G42 positive, G41 negative, GetToolRadius) in the Z-X plane, arcs
// offset about the circle fitted through their ends, end points of counter-clockwise arcs
// off the arc, zero sweeps never inverted, crossings chosen by the programmed start and by
// distance alone, no direct join and no stamping, the loop check from the ring's first entry
// unless ParametriTORNIO's loop check is off. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"

struct CommandRecord;

// CompensateToolRadiusTornio is declared with the lathe preparation (lathe_block_preparation.h).

// The loop check of element against the ring entries before end (cnc_compensation.h's
// CheckCompensationLoopCnc); the entry joined to, or null.
IsoBlockTornio* CheckCompensationLoopTornio(int32_t end, IsoBlockTornio& element,
                                            int32_t* lastIndex, int32_t* nextIndex,
                                            int16_t excludeSelf, int16_t head,
                                            LathePreparedBlockRing* ring);
// mode 2: the element ends on its programmed end; 4: on its plain offset end.
void CloseCompensationTornio(IsoBlockTornio& element, int16_t head, int16_t mode);
