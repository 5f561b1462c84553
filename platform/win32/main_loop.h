#pragma once
// The main thread's message queue: thread messages posted from any thread, thread timers
// whose procedures run on the loop's thread, quit. As on Windows a timer tick is taken only
// when no posted message waits, and a timer has at most one pending tick however late the
// loop is.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/win32/clock.h"

namespace win32 {

struct ThreadMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmTimer = 0x0113;  // a tick of a timer set without a procedure
constexpr uint32_t kWmUser = 0x0400;
constexpr size_t kMaxPostedMessages = 10000;         // the Windows limit of a thread's queue
constexpr uint32_t kMinTimerPeriodMs = 10;           // shorter periods are raised to this
constexpr uint32_t kMaxTimerPeriodMs = 0x7FFFFFFFu;  // longer periods are cut to this

class MainLoop {
 public:
  using Dispatch = std::function<void(const ThreadMessage&)>;
  using TimerProc = std::function<void(uint32_t timerId)>;

  explicit MainLoop(Clock& clock = CurrentClock());
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Any thread. false when the loop has quit or kMaxPostedMessages wait: the caller still
  // owns whatever lParam points to.
  bool Post(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Any thread: the loop ends after the messages posted before the quit; later posts fail.
  // No timer ticks once the quit is posted. A second quit is ignored.
  void PostQuit(int exitCode);

  // Sets or replaces timer id (a re-set restarts its period); ticks come every periodMs
  // after the set, on the clock's grid, and a late loop gets one tick, not a burst. Without
  // a proc a tick is dispatched as kWmTimer with wParam = id. Killed timers never tick
  // again, a pending tick included; from another thread than the loop's, a tick that has
  // already begun still completes. Both may be called from a timer proc, on its own timer.
  void SetTimer(uint32_t id, uint32_t periodMs, TimerProc proc);
  bool KillTimer(uint32_t id);

  // Runs on the calling thread until quit; returns the exit code. Waits on the clock, so a
  // ManualClock's Advance drives it.
  int Run(const Dispatch& dispatch);
  // Handles every message and due tick available now, without blocking, messages posted
  // meanwhile included; each timer ticks at most once per call. false after quit.
  bool RunPending(const Dispatch& dispatch);
  // Runs one due tick, the earliest, and nothing else: messages stay queued. false when no
  // tick was due.
  bool RunOneTick(const Dispatch& dispatch);
  // The loop running on the calling thread (inside Run or RunPending), or null.
  static MainLoop* OfCallingThread();

  // Messages still queued when the loop ends or is destroyed (posts refused are the
  // poster's): the loop hands them here so their records are freed.
  void SetDropHandler(Dispatch drop);

  bool HasQuit() const;  // the quit has been posted: posts fail from now on

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace win32
