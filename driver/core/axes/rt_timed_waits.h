#pragma once
// Timed waits: a kind-5 timer context on level 14 that counts its cycles down and, at 0,
// ends with end code 9 on level 18, where the completion dispatcher writes -1 to its word.
// Level 14 also counts down the dwell of an axis-handle slot (code 11); a dwell's end sets
// motion-event bit 5.
#include <cstdint>

#include "driver/core/frame/rt_core_image.h"

inline constexpr uint8_t kRtTimedWaitKind = 5;
inline constexpr uint16_t kRtTimedWaitEndCode = 9;
inline constexpr int16_t kRtNoTimerContext = 23;

// Starts a wait of seconds that writes -1 to word when it expires. Seconds <= 0 or NaN:
// no wait, 0. Cycles = seconds x 1000 / period (rounded, saturated at 2^31-1, at least 1).
// Returns 0, or 23 when no timer context is free; *context (when given) gets the context
// or null, and is held by the wait: level 14 nulls it at expiry, so it must be a field that
// outlives the wait (a core record's), never a local. The root form works on the current
// core (none: 0, no wait).
int16_t RtStartTimedWait(RtCoreDescriptor& core, double seconds, int16_t* word, void** context);
int16_t RtStartTimedWait(double seconds, int16_t* word, void** context);

// Stops a wait without signalling: a live timer context of level 14 loses its word and
// count and level 14 gives it back in its next pass (no completion, no event); a dwelling
// axis-handle slot without its persistent-dwell flag loses its count. Null, a context not
// on level 14, or anything else: nothing.
void RtCancelTimedWait(RtCoreDescriptor& core, void* context);
void RtCancelTimedWait(void* context);
// Cancels the wait a record's field holds, then clears the field (cancel before clear: an old
// wait must not fail what uses the field next).
void RtCancelAndClearTimedWait(RtCoreDescriptor& core, void*& field);

// Level 14, once per live context: a timer context or a dwelling axis-handle slot.
void RtDwellTask(void* context, RtTaskRecord* task);
void RtInstallDwellLevel(RtStateBlock& state);
