#pragma once
// The preparation of a drilling block, once, before it is run or read ahead: its modal words
// act on the head (the drilling dialect: per-axis G90/G91, a signed tool radius, G80), its
// axis words become head coordinates (scale, per-axis absolute or incremental, tool offsets,
// polar, rotation and translation, then the measured workpiece placement), an R arc finds
// its centre, its start and end in the working plane are fixed, the restart block is saved
// and the compensation step runs. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"

struct CommandRecord;

inline constexpr const char* kRestartSectionForatrice = "UltimoBloccoFORATRICE";

// 1 normally; 0 when a G62 block names a mode other than 1 or 2.
int16_t UpdateBlockModalStateForatrice(IsoBlockForatrice& block, int16_t head,
                                       CommandRecord* command);

// Always 1. ring is null when the block is prepared outside the look-ahead.
int16_t PrepareBlockForatrice(IsoBlockForatrice& block, int16_t head, DrillPreparedBlockRing* ring,
                              CommandRecord* command);

// Axes 1-3 times their scale factor while their scale is on; otherwise the value.
double ScaleAxisValue(double value, int16_t head, int16_t axis);
// A word in head coordinates: word 1-9 the axes X..W, 10-12 I J K, 13 R. incrementalMark is
// the word's own mark; toolOffset non-zero takes the tool offsets (and on the tool axis the
// tool length) off axes 1-3, 7-9 and I J K.
double ToMachineValue(double value, int16_t head, int16_t word, int16_t incrementalMark,
                      int16_t toolOffset);

// The drilling tool-radius compensation (drill_compensation.cpp) as the preparation calls it:
// 1 compensated (or nothing more to do), 0 not compensated (the block is marked dropped where
// it could not be offset or joined; the caller clears its plane-axis word flags).
int16_t CompensateToolRadius(IsoBlockForatrice& block, int16_t head, DrillPreparedBlockRing* ring,
                             CommandRecord* command);

// The per-run state of the preparation at a program load: cosine 1, the once-per-run logs
// armed again, every axis absolute; the tool (radius, offsets, length) and the measured
// placement stay.
void ResetPreparationForatrice(int16_t head);
