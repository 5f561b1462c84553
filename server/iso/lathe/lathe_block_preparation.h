#pragma once
// The preparation of a lathe block, once, before it is run or read ahead: the lathe modal
// update and the lathe's own preparation (geometric aids), its axis words in head
// coordinates (X and I as diameters), the arc centre (I/K, R, or a G23 arc through three
// points), its start and end in the working plane, the path notification, the restart block
// and the compensation step. Callers hold ExecutiveLock.
//
// G23: the arc through the previous point, the intermediate point (the arc-centre
// reference, from I and K) and the end; its sense follows the three points' orientation in
// the plane (counter-clockwise G3, clockwise G2), so that the arc passes through its middle
// point. Points on one line cannot make an arc: message 180 and the run ends.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/lathe/lathe_modal_hooks.h"

struct CommandRecord;

inline constexpr const char* kRestartSectionTornio = "UltimoBloccoTORNIO";

// 1 done; 0 or 2 from the lathe's own preparation; -1 a block without geometry that is
// neither G40 nor G41/G42 (kind and mark 99). A G23 block whose points lie on one line is
// reported (180) and ends the run (LatheReaderState::failed). ring is null when the block is
// prepared outside the look-ahead.
int16_t PrepareBlockTornio(IsoBlockTornio& block, int16_t head, LathePreparedBlockRing* ring,
                           CommandRecord* command);

// The block's axis words in head coordinates and its arc centre (I/K, an R word, or the G23
// arc), before the G51 transform: targets, centre and compensation kind in the block. The
// head's positions move to the block's end (a caller that computes on a copy restores them).
// false for a G23 whose points lie on one line.
bool PrepareCoordinatesTornio(IsoBlockTornio& block, int16_t head);

// A block that cannot be prepared: reported (180 and its line), the run ends at the reader's
// return (LatheReaderState::failed), and nothing of it moves (a compensation mark of 1 stays).
void FailBlockTornio(IsoBlockTornio& block, CommandRecord* command, int16_t head);

// A word in head coordinates: word 1-9 the axes X..W, 10-12 I J K, 13 R. Absolute X and I
// are diameters (halved); incremental words add to the current position (I: to the
// arc-centre reference, as the arc-centre mode says); toolOffset non-zero takes the tool
// offsets (on the tool axis also the tool length) off axes 1-3, 7-9 and I J K.
double ToMachineValueTornio(double value, int16_t head, int16_t word, int16_t incrementalMark,
                            int16_t toolOffset);

// The lathe tool-radius compensation as the preparation calls it (lathe_compensation.h): 1
// compensated or nothing more to do, 0 not compensated (the caller clears the plane words).
int16_t CompensateToolRadiusTornio(IsoBlockTornio& block, int16_t head,
                                   LathePreparedBlockRing* ring, CommandRecord* command);

// The per-run state of the preparation at a program load: cosine 1, the once-per-run logs
// armed again, every axis absolute; the tool's radius, offsets and length stay.
void ResetPreparationTornio(int16_t head);
