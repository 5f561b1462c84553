#pragma once
// The preparation of a CNC block, once, before it is run or read ahead: its modal words act,
// its axis words become head coordinates (scale, absolute or incremental, polar, rotation
// and translation), an R arc finds its centre, its start and end in the working plane are
// fixed, the path and marker notifications go out, the restart block is saved and the
// compensation step runs. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"

struct CommandRecord;
struct PreparedBlockRing;

// Always 1. ring is null when the block is prepared outside the look-ahead.
int16_t PrepareBlockCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                        CommandRecord* command);

// The axis step of PrepareBlockCnc on a block whose modal words have acted: its axis words
// become head coordinates, an arc finds its centre, then the compensation kind, the G51
// transform and the plane ends. A plain line takes a shortcut to the same result unless
// shortcut is false (the shortcut's test compares the two).
void PrepareBlockAxesCnc(IsoBlock& block, int16_t head, bool shortcut);

// Axes 1-3 times their scale factor while their scale is on; otherwise the value.
double ScaleAxisValueCnc(double value, int16_t head, int16_t axis);
// A word in head coordinates: word 1-9 the axes X..W, 10-12 I J K, 13 R; incrementalMark is
// the word's own incremental mark.
double ToMachineValueCnc(double value, int16_t head, int16_t word, int16_t incrementalMark);

// Forgets the remembered X..W words of a head (an O word).
void ForgetAxisWordsCnc(int16_t head);
// The per-run state of the preparation at a program load: cosine 1, the rest 0 but the
// tool radius (the tool stays in the spindle), the once-per-run logs armed again.
void ResetPreparationCnc(int16_t head);
