#pragma once
// Running a lathe profile cycle's passes: the G80 block stays at its motion step while the
// cycle is open, and each visit of the lathe block step runs one generated element.
//
//   first visit: the continuous-path and inhibit flags set (the first rapid ends the path
//                mode, no path mode starts during the cycle), the head's flags saved
//   each visit:  the element's positions into the head, the element to the drives; the
//                index moves on once its motion went out (not while a restart return or the
//                path end is still pending)
//   list done:   feed flags cleared, the buffer freed, state 0, G80 and the motion word off
//                the block: the block step goes on with the next block
//
// An axis fault (-112, reported with 162) ends the cycle at once: nothing more of it runs.
// A replay run skips the list instead: each visit applies one element's positions and
// replays it (its notices, restart_replay.h).
// Results: -999 (visit again) or -112. Callers hold ExecutiveLock (the lathe block thread).
#include <cstdint>

#include "server/iso/iso_block.h"
#include "server/iso/motion_element.h"

struct CommandRecord;

int16_t RunProfileElementTornio(IsoBlockTornio& g80Block, CommandRecord* command);
int16_t SkipProfileElementTornio(IsoBlockTornio& g80Block, CommandRecord* command);
// The head's last programmed value of each flagged axis takes the element's end, the
// previous value its start.
void ApplyElementPositionsTornio(const MotionElement& element, int16_t head);
// One element on the lathe channel's axis groups (the shared head executor): 0 sent (the
// command may wait for its motion), -999 a restart return or path end still pending (the
// same element again), -112 a refused request.
int16_t ExecuteCycleElementTornio(MotionElement& element, CommandRecord* command);
// Whether the block is a G80 block whose cycle is still open on its head.
bool ProfileCycleRunsTornio(const IsoBlockTornio& block, int16_t head);
