#include "platform/wdm/system_thread.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/trace.h"

namespace wdm {

struct KThread {
  std::thread thread;
  bool ended = false;         // the routine has returned; guarded by the registry's mutex
  bool dereferenced = false;  // the creator let go; guarded likewise
};

namespace {

// Every thread object until it has both ended and been dereferenced; then it is joined and
// freed by whichever of the two comes last on a thread that is not it.
struct ThreadRegistry {
  std::mutex mutex;
  std::condition_variable_any cv;  // notified when a routine returns
  std::set<KThread*> threads;
  size_t live = 0;  // routines that have not returned
};

ThreadRegistry& Registry() {
  static ThreadRegistry* registry = new ThreadRegistry;  // threads may end during exit
  return *registry;
}

void NameThread(const char* name) {
  if (name == nullptr || *name == '\0') return;
  char shortName[16] = {};
  std::strncpy(shortName, name, sizeof shortName - 1);
  pthread_setname_np(pthread_self(), shortName);
}

// Joins and frees the ended, dereferenced threads other than the caller. Caller holds mutex.
void ReapEnded(ThreadRegistry& registry) {
  for (auto it = registry.threads.begin(); it != registry.threads.end();) {
    KThread* t = *it;
    if (t->ended && t->dereferenced && t->thread.get_id() != std::this_thread::get_id()) {
      t->thread.join();  // the routine has returned: only the exit is left
      delete t;
      it = registry.threads.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

NTSTATUS PsCreateSystemThread(KThread** thread, PKSTART_ROUTINE routine, void* startContext,
                              const char* name) {
  if (thread == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
  *thread = nullptr;
  if (detail::K().ShouldFail(KernelCall::CreateSystemThread)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ThreadRegistry& registry = Registry();
  auto* object = new KThread;
  std::string threadName = name ? name : "";
  std::lock_guard<std::mutex> lk(registry.mutex);
  try {
    object->thread = std::thread([object, routine, startContext, threadName, &registry] {
      NameThread(threadName.c_str());
      routine(startContext);
      if (ProcessorInterruptsDisabled()) {  // else the core mutex would stay with a dead thread
        HostTrace().Printf("system thread %s ended with processor interrupts disabled",
                           threadName.c_str());
        EnableProcessorInterrupts();
      }
      std::lock_guard<std::mutex> done(registry.mutex);
      object->ended = true;
      --registry.live;
      registry.cv.notify_all();
    });
  } catch (const std::system_error&) {
    delete object;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  registry.threads.insert(object);
  ++registry.live;
  *thread = object;
  return STATUS_SUCCESS;
}

NTSTATUS KeWaitForThread(KThread* thread, const int64_t* timeout) {
  if (thread == nullptr || PsIsCurrentThread(thread)) return STATUS_INVALID_PARAMETER;
  ThreadRegistry& registry = Registry();
  std::unique_lock<std::mutex> lk(registry.mutex);
  auto ended = [thread] { return thread->ended; };
  if (timeout == nullptr) {
    registry.cv.wait(lk, ended);
    return STATUS_SUCCESS;
  }
  KernelClock& clock = *detail::K().clock;
  const int64_t now = clock.InterruptTime();
  const int64_t deadline = *timeout < 0 ? now - *timeout : now;
  return clock.WaitUntilInterruptTime(registry.cv, lk, deadline, ended) ? STATUS_SUCCESS
                                                                        : STATUS_TIMEOUT;
}

void KeSetPriorityThread(KThread* thread, int32_t priority) {
  if (thread == nullptr) return;
  sched_param param{};
  int policy = SCHED_OTHER;
  if (priority >= 16) {
    policy = SCHED_FIFO;
    param.sched_priority = 40;  // as win32's highest thread priority
  }
  std::lock_guard<std::mutex> lk(Registry().mutex);
  if (thread->ended) return;
  // A refusal (no real-time rights) leaves the normal priority.
  if (pthread_setschedparam(thread->thread.native_handle(), policy, &param) != 0 &&
      policy == SCHED_FIFO) {
    const sched_param normal{};
    pthread_setschedparam(thread->thread.native_handle(), SCHED_OTHER, &normal);
  }
}

void ObDereferenceThread(KThread* thread) {
  if (thread == nullptr) return;
  ThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  thread->dereferenced = true;
  ReapEnded(registry);
}

bool PsIsCurrentThread(const KThread* thread) {
  return thread != nullptr && thread->thread.get_id() == std::this_thread::get_id();
}

size_t LiveSystemThreadCount() {
  ThreadRegistry& registry = Registry();
  std::lock_guard<std::mutex> lk(registry.mutex);
  return registry.live;
}

bool WaitForSystemThreads(uint32_t timeoutMs) {
  ThreadRegistry& registry = Registry();
  std::unique_lock<std::mutex> lk(registry.mutex);
  const bool none = registry.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                         [&registry] { return registry.live == 0; });
  ReapEnded(registry);
  return none;
}

}  // namespace wdm
