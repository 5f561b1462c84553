/*
 * Counts locks and runs a thread that asks for shutdown after a quiet spell. Callers and monitor
 * share only atomics and one event; each flag is set before the event is signalled, so the woken
 * thread sees it.
 */
#include "server/com/server_module.h"

ServerModule::ServerModule(uint32_t idleMs) : idleMs_(idleMs) {}

ServerModule::~ServerModule() { StopMonitor(); }

int32_t ServerModule::Lock() { return ++lockCount_; }

int32_t ServerModule::Unlock() {
  const int32_t count = --lockCount_;
  if (count == 0) {
    activity_.store(true);
    shutdownEvent_.Set();
  }
  return count;
}

bool ServerModule::StartMonitor(Actions actions) {
  if (monitor_.joinable()) return false;
  actions_ = std::move(actions);
  stopping_.store(false);
  try {
    monitor_ = std::thread([this] { MonitorShutdown(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ServerModule::StopMonitor() {
  if (!monitor_.joinable()) return;
  stopping_.store(true);
  shutdownEvent_.Set();
  // A thread cannot join itself, so a stop requested from inside an action lets the monitor go
  // instead.
  if (monitor_.get_id() == std::this_thread::get_id()) {
    monitor_.detach();
  } else {
    monitor_.join();
  }
}

void ServerModule::MonitorShutdown() {
  for (;;) {
    shutdownEvent_.Wait();
    if (stopping_.load()) return;
    // Until one whole idle period passes without a new signal.
    do {
      activity_.store(false);
    } while (shutdownEvent_.Wait(idleMs_) && !stopping_.load());
    if (stopping_.load()) return;
    // Going back to the wait cannot lose a shutdown: the next fall of the count to zero signals
    // again.
    if (!IdleAndUnlocked()) continue;
    suspended_.store(true);
    if (actions_.suspendClassObjects) actions_.suspendClassObjects();
    if (IdleAndUnlocked()) break;
    suspended_.store(false);
    if (actions_.resumeClassObjects) actions_.resumeClassObjects();
  }
  if (actions_.quit) actions_.quit();
}

ServerModule& TheServerModule() {
  static ServerModule module;
  return module;
}
