#pragma once
// Timed waits: a kind-5 timer context that level 14 counts down and that, at 0, writes -1
// to its word through the completion dispatcher. Until the timer level lands the default
// starts no wait; tests install hooks.
#include <cstdint>

struct RtTimedWaitHooks {
  // Starts a wait of seconds that writes -1 to word when it expires; returns 0 or 23.
  int16_t (*start)(double seconds, int16_t* word, void** context) = nullptr;
  void (*cancel)(void* context) = nullptr;
};
// Installs hooks (null members: the default, no wait); returns the ones replaced.
RtTimedWaitHooks RtInstallTimedWaitHooks(const RtTimedWaitHooks& hooks);
int16_t RtStartTimedWait(double seconds, int16_t* word, void** context);
void RtCancelTimedWait(void* context);
