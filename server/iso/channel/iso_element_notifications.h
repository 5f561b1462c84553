#pragma once
// What a stream-fed ISO channel tells its client, as OnCompleteCommand events to every sink:
//   "ElementISOGet"        an element was taken (second parameter 0), the request distance
//                          was reached (1), a completed motion asks for more (2);
//   "ElementISOCompleted"  an element's motion completed (number, step, count, the path
//                          travelled since the last), or the whole stream did (end number, 1);
//   "ElementISOFail"       a block of the stream failed (1) or the channel did (-1);
//   "SequenceGet"          a head event program returned its first 16 locals.
//
// Callers hold ExecutiveLock. A request for an element that is not a motion (a setting, the
// end, an unknown code) sleeps 20 ms on the clock first, so that the client does not outrun
// the block thread with settings.
#include <cstdint>

struct CommandRecord;

void PostElementRequest(int32_t code, int32_t elementNumber);
void PostElementRequestByDistance(int32_t number);
void PostElementRequestAfterMotion(int32_t number);
// The stream's completion, once: when the end element was taken (the flag is cleared), or,
// for a stream ended before that, when the client's end element waits on the ring.
void PostElementCompleted(CommandRecord* channel);
// A command of the channel finished: its pending element completion, and the follow-up
// request when the notification number moved on.
void PostElementDone(CommandRecord* channel);
// The pending element completion without conditions.
void PostElementCompletion(CommandRecord* channel);
// "ElementISOFail" for the channel's current block (number 0 without one).
void PostElementFailed(CommandRecord* channel);
void PostChannelFailed(CommandRecord* channel);
void PostSequenceRequest(CommandRecord* command);
