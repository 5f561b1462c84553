#pragma once
// Runs work on a thread of its own and waits for it within a generous bound: a parser that
// loops or goes quadratic on its input fails the test instead of holding it until the suite's
// time-out. On a time-out the thread is left running on what it owns (work must capture by
// value), and the test ends as failed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

inline bool FinishesWithin(std::chrono::seconds bound, std::function<void()> work) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  std::thread worker([state, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->done.wait_for(lock, bound, [&] { return state->finished; })) {
    lock.unlock();
    worker.detach();
    return false;
  }
  lock.unlock();
  worker.join();
  return true;
}
