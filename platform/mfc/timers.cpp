#include "platform/mfc/timers.h"

#include <QTimer>

namespace mfc {
namespace {
bool g_testMode = false;
}

void SetTimerTestMode(bool on) { g_testMode = on; }
bool TimerTestMode() { return g_testMode; }

TimerHost::~TimerHost() = default;

int TimerHost::SetTimer(int id, int periodMs) {
  if (id == 0) return 0;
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

bool TimerHost::KillTimer(int id) { return timers_.erase(id) != 0; }

int TimerHost::Period(int id) const {
  auto it = timers_.find(id);
  return it == timers_.end() ? 0 : it->second.periodMs;
}

bool TimerHost::Fire(int id) {
  if (!IsRunning(id)) return false;
  onTimer_(id);
  // The handler may have killed or restarted the timer.
  auto it = timers_.find(id);
  if (it != timers_.end() && it->second.timer) it->second.timer->start(it->second.periodMs);
  return true;
}

}  // namespace mfc
