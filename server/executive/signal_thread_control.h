#pragma once
// The record of a worker that waits on a driver event it makes (or opens) and holds itself:
// the motion- and service-signal threads.
#include <atomic>
#include <cstdint>

#include "platform/win32/win32_api.h"

constexpr int16_t kSignalThreadStopState = -1;

struct SignalThreadControl {
  std::atomic<uint8_t> runFlag{0};  // loops while non-zero
  std::atomic<int16_t> state{0};    // 0 running, -1 stop asked (the motion thread: 1 no event)
  std::atomic<bool> threadHandle{false};  // the worker's thread handle field is set
  std::atomic<win32::HANDLE> event{0};    // the thread's event while it holds one
  std::atomic<int> passes{0};             // walks run (tests)
};

// Asks the thread to stop and wakes it through the event it holds.
inline void RequestSignalThreadStop(SignalThreadControl& control) {
  control.runFlag = 0;
  control.state = kSignalThreadStopState;
  const win32::HANDLE event = control.event.load();
  if (event != 0) (void)win32::SetEvent(event);
}
