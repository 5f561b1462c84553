#pragma once
// ServerModule: the process's count of live objects and the shutdown monitor.
//
// Every CVelomarch counts while it exists. When the count falls to zero, Unlock raises the
// activity flag and signals the shutdown event; the monitor thread then waits until a
// whole idle period (5000 ms) passes with no further signal, checks that the count is
// still zero, suspends the class object (no new activations), checks once more and asks
// the main loop to quit. Activity seen after the suspension resumes the class object and
// the monitor waits again, so a client that arrives while the server ends is served.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/win32/event.h"

class ServerModule {
 public:
  static constexpr uint32_t kIdleBeforeShutdownMs = 5000;

  explicit ServerModule(uint32_t idleMs = kIdleBeforeShutdownMs);
  ~ServerModule();  // stops the monitor
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  int32_t Lock();    // the new count
  int32_t Unlock();  // the new count; zero signals the shutdown event
  int32_t LockCount() const { return lockCount_.load(); }

  // What the monitor does to the class object, and how it ends the server (on the monitor
  // thread). true when the monitor thread started.
  struct Actions {
    std::function<void()> suspendClassObjects;
    std::function<void()> resumeClassObjects;
    std::function<void()> quit;
  };
  bool StartMonitor(Actions actions);
  // Ends the monitor without quitting (shutdown by another path); joins its thread.
  void StopMonitor();

  bool ClassObjectsSuspended() const { return suspended_.load(); }

 private:
  void MonitorShutdown();
  bool IdleAndUnlocked() const { return !activity_.load() && lockCount_.load() == 0; }

  const uint32_t idleMs_;
  std::atomic<int32_t> lockCount_{0};
  std::atomic<bool> activity_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<bool> stopping_{false};
  win32::Event shutdownEvent_{false, false};  // auto-reset
  Actions actions_;
  std::thread monitor_;
};

// The process's module (idle time 5000 ms).
ServerModule& TheServerModule();
