/*
 * Defines the storage behind the shared accessors and state words. The two locks and the settings
 * record are function-local statics, built on first use, so a call from another file's static
 * initialiser still finds them constructed. Each atomic is consistent only by itself: a reader
 * that loads two of them can see one new and one old value.
 */
#include "server/records/server_globals.h"

#include <atomic>

#include "server/records/general_parameters.h"

win32::CriticalSection& AllocatorLock() {
  static win32::CriticalSection lock("AllocatorLock", win32::LockRank::Allocator);
  return lock;
}

win32::CriticalSection& ExecutiveLock() {
  static win32::CriticalSection lock("ExecutiveLock", win32::LockRank::Executive);
  return lock;
}

namespace {
std::atomic<win32::MainLoop*> g_mainLoop{nullptr};
std::atomic<uint64_t> g_startMs{0};
std::atomic<uint32_t> g_startTick{0};
}  // namespace

win32::MainLoop* ServerMainLoop() { return g_mainLoop.load(); }
void SetServerMainLoop(win32::MainLoop* loop) { g_mainLoop.store(loop); }

uint64_t StartMonotonicMs() { return g_startMs.load(); }
void SetStartMonotonicMs(uint64_t ms) { g_startMs.store(ms); }

uint32_t StartTickCount() { return g_startTick.load(); }
void SetStartTickCount(uint32_t tick) { g_startTick.store(tick); }

int16_t MachineRunning = 0;
int16_t MachineRunningChanged = 0;

std::atomic<int16_t> HoldActive{0};
std::atomic<int16_t> StopInProgress{0};
std::atomic<int16_t> AlarmLatched{0};
std::atomic<double> EtelSpecialValue{0.0};
std::atomic<int16_t> ServoOnPending{0};
std::atomic<double> SpindleSpeedOverride{0.0};
std::atomic<double> LastSpindleSpeed{0.0};

std::atomic<GeneralParameters*> settings_detail::instance{nullptr};

// The local static is built once even when threads race here; the release store then lets an
// acquire load of the pointer see finished settings.
GeneralParameters& settings_detail::MakeSettings() {
  static GeneralParameters settings;
  instance.store(&settings, std::memory_order_release);
  return settings;
}
