#include "platform/com/call_pool.h"

namespace com::bus {

CallPool::CallPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

CallPool::~CallPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void CallPool::Submit(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
    if (idle_ < queue_.size() && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { Serve(); });
    }
  }
  ready_.notify_one();
}

void CallPool::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto call = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    call();
    // What the call holds (its bus message) goes before the lock is taken again: releasing a
    // message takes the connection's lock, which the bus thread holds while it submits.
    call = nullptr;
    lock.lock();
  }
}

}  // namespace com::bus
