#pragma once
// Window timers by id (SetTimer/KillTimer) on single-shot QTimers, armed again after each
// run so that a slow handler never piles up ticks. In test mode no timer runs on its own:
// the test fires them (FireTimer), so that no test waits on wall time.
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

namespace mfc {

class TimerHost {
 public:
  explicit TimerHost(std::function<void(int id)> onTimer) : onTimer_(std::move(onTimer)) {}
  ~TimerHost();
  TimerHost(const TimerHost&) = delete;
  TimerHost& operator=(const TimerHost&) = delete;

  // Starts (or restarts) timer id; returns id (0 is refused and returns 0).
  int SetTimer(int id, int periodMs);
  bool KillTimer(int id);  // false when it was not running
  bool IsRunning(int id) const { return timers_.count(id) != 0; }
  int Period(int id) const;

  // Runs timer id's handler once, as its tick would; false when it is not running.
  bool Fire(int id);

 private:
  struct Entry {
    int periodMs = 0;
    std::unique_ptr<QTimer> timer;  // null in test mode
  };
  std::function<void(int)> onTimer_;
  std::map<int, Entry> timers_;
  int firing_ = 0;  // the timer whose handler runs now
};

// Test mode: timers started from now on do not run by themselves.
void SetTimerTestMode(bool on);
bool TimerTestMode();

}  // namespace mfc
