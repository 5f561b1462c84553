#pragma once
// The look-ahead words of a drilling head, which its reader, block preparation, compensation
// and program load share (cnc_look_ahead_words.h). Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"

using DrillLookAheadWords = IsoLookAheadWords<IsoBlockForatrice>;
// Head 0-31; null outside.
DrillLookAheadWords* DrillLookAhead(int16_t head);
