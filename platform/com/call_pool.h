#pragma once
// The threads that serve method calls, as the multithreaded apartment did: a call never
// waits for another, because a new thread starts whenever every thread is busy (up to a
// bound, after which calls queue). Calls that wait for a command's completion therefore
// hold one thread each and leave the others free.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace com::bus {

// No bound on the threads: the callers bound their calls themselves.
inline constexpr size_t kUnboundedThreads = static_cast<size_t>(-1);

class CallPool {
 public:
  explicit CallPool(size_t maxThreads = 64);
  ~CallPool();  // finishes the queued calls, then joins
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void Submit(std::function<void()> call);

 private:
  void Serve();

  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;  // threads waiting for a call
  bool stopping_ = false;
};

}  // namespace com::bus
