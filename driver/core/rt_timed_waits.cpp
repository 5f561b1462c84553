/*
 * Forwards timed waits to one shared pair of hooks that an install swaps whole.
 */
#include "driver/core/rt_timed_waits.h"

namespace {
RtTimedWaitHooks gWaitHooks;
}  // namespace

RtTimedWaitHooks RtInstallTimedWaitHooks(const RtTimedWaitHooks& hooks) {
  const RtTimedWaitHooks replaced = gWaitHooks;
  gWaitHooks = hooks;
  return replaced;
}

// Clears context first, so without a start hook the caller gets 0 and a null that cancel ignores.
int16_t RtStartTimedWait(double seconds, int16_t* word, void** context) {
  if (context != nullptr) *context = nullptr;
  if (gWaitHooks.start == nullptr) return 0;
  return gWaitHooks.start(seconds, word, context);
}

void RtCancelTimedWait(void* context) {
  if (context != nullptr && gWaitHooks.cancel != nullptr) gWaitHooks.cancel(context);
}
