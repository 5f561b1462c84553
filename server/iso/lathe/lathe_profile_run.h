#pragma once
// Running a lathe profile cycle's passes: the G80 block stays at its motion step while the
// cycle is open, and each visit of the lathe block step runs one generated element.
//
//   first visit: the continuous-path and inhibit flags set (the first rapid ends the path
//                mode, no path mode starts during the cycle), the head's flags saved
//   each visit:  the element's positions into the head, the element to the drives; the
//                index moves on once its motion went out (not while a restart return or the
//                path end is still pending); the element's own motion record, posted to the
//                clients at once
//   list done:   feed flags cleared, the path flags back as the program left them, the
//                buffer freed, state 0, G80 and the motion word off the block: the block
//                step goes on with the next block
//
// The inhibit flag is the program's G8 / G9 / G30 choice, so it goes back to its saved value;
// the continuous-path flag is 0 once a rapid of the cycle ended the path, else back to its
// saved value (the driver's path mode was never touched). Left at 1, the blocks after the
// cycle would run without path mode until a G9 or G30.
//
// An element's record takes the place of the channel's motion ring (emptied unannounced): the
// G80 block's ring mark makes it once per move round, not once per axis group.
//
// An axis fault (-112, reported with 162) ends the cycle at once: nothing more of it runs.
// A replay run skips the list instead: each visit applies one element's positions and
// replays it (its notices, restart_replay.h).
// Results: -999 (visit again) or -112. Callers hold ExecutiveLock (the lathe block thread).
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"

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
// A cycle the end of the head's run cuts short: the path flags back as at the cycle's own
// end, the buffer freed, state 0.
void EndProfileCycleTornio(int16_t head);
// Whether the block is a G80 block whose cycle is still open on its head.
bool ProfileCycleRunsTornio(const IsoBlockTornio& block, int16_t head);
// The channel's record of a cycle element (block: the channel's current block): the
// channel's count + 1, the ring dropped, the head's last M and G, the block's line, the last
// element length and the program name; with an element its type, feed flag, head, tool and
// points, posted at once under GraficaCNC. The element's kind (-1 without one or a channel).
int16_t SetCycleElementRecordTornio(CommandRecord* channel, const IsoBlockTornio& block,
                                    const MotionElement* element);
// The lathe executor's queueing of an element while block's cycle runs: the element's record,
// once while the block's ring mark is clear (the mark then set). False when no cycle runs:
// the block is queued as usual.
bool QueueCycleElementTornio(CommandRecord* channel, IsoBlockTornio& block,
                             const MotionElement* element);
