#include "platform/mfc/timers.h"

#include <QTimer>
#include <utility>

namespace mfc {
namespace {
bool g_testMode = false;
}

void SetTimerTestMode(bool on) { g_testMode = on; }
bool TimerTestMode() { return g_testMode; }

TimerHost::~TimerHost() {
  while (!timers_.empty()) KillTimer(timers_.begin()->first);
}

int TimerHost::SetTimer(int id, int periodMs) {
  if (id == 0) return 0;
  KillTimer(id);
  Entry entry;
  entry.periodMs = periodMs;
  if (!g_testMode) {
    entry.timer = std::make_unique<QTimer>();
    entry.timer->setSingleShot(true);
    QTimer* timer = entry.timer.get();
    QObject::connect(timer, &QTimer::timeout, timer, [this, id] { Fire(id); });
    timer->start(periodMs);
  }
  timers_[id] = std::move(entry);
  return id;
}

bool TimerHost::KillTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // A handler may kill or restart its own timer while the timer's signal runs: that one
  // goes once the signal is over.
  if (it->second.timer && id == firing_) {
    it->second.timer->stop();
    it->second.timer.release()->deleteLater();
  }
  timers_.erase(it);
  return true;
}

int TimerHost::Period(int id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.periodMs;
}

bool TimerHost::Fire(int id) {
  if (!IsRunning(id)) return false;
  const int before = std::exchange(firing_, id);
  onTimer_(id);
  firing_ = before;
  // The handler may have killed or restarted the timer.
  auto it = timers_.find(id);
  if (it != timers_.end() && it->second.timer) it->second.timer->start(it->second.periodMs);
  return true;
}

}  // namespace mfc
