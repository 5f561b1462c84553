#pragma once
// Threads as the server starts them: a function on its own thread, a priority that may be
// set before or after the start, a join with a time-out, the thread's id.
//
// The highest priority is SCHED_FIFO where the system allows it; where it does not, the
// thread keeps the normal priority and the refusal is logged once per process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/clock.h"

namespace win32 {

enum class ThreadPriority {
  Idle,  // runs only when nothing else wants the processor (SCHED_IDLE)
  Normal,
  Highest,  // SCHED_FIFO where allowed
};

// One owner drives a Thread object (Start, SetPriority, Join); the body runs on its own.
class Thread {
 public:
  Thread();
  // A thread still running is left to end by itself; its body must not need this object.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body on a new thread (name: up to 15 characters show in debuggers). false when
  // this object already has a thread or the system refuses one. Returns once the thread
  // runs, so Id() is known.
  bool Start(std::function<void()> body, const std::string& name = {});

  // Before Start the priority is remembered and the thread applies it as it starts (a
  // refusal is then only logged). After Start: true when applied; false when the system
  // refused it (the thread keeps the normal priority) or the thread has been joined.
  bool SetPriority(ThreadPriority priority);

  // true when the thread has ended (or was never started); false on time-out, or at once
  // when called from the thread itself. kInfinite waits for ever; timed on CurrentClock().
  bool Join(uint32_t timeoutMs);

  bool IsRunning() const;  // started and its body has not returned
  bool IsCurrent() const;  // called from this object's thread
  uint32_t Id() const;     // the kernel's thread id; 0 before Start

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
  ThreadPriority priority_ = ThreadPriority::Normal;  // asked for before Start
};

uint32_t CurrentThreadId();

// Applies a priority to the calling thread (as Thread::SetPriority does to its thread).
bool SetCurrentThreadPriority(ThreadPriority priority);

}  // namespace win32
