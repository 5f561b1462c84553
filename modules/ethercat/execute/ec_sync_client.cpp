/*
 * Runs blocking requests on top of answers that arrive asynchronously. A caller fills a wait
 * block, hands its request over and sleeps in AwaitDone, while Answer, RawAnswer or Detach fills
 * in the result and wakes it. waitMutex_ guards both wait blocks and submit_; requestMutex_ is
 * held for a whole request, so mailbox and raw requests take turns. The block is filled before the
 * request goes out, so an answer that beats the caller to its wait is kept in the done flag.
 */
#include "modules/ethercat/execute/ec_sync_client.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/win32/main_loop.h"

namespace ethercat {

int EcSyncClient::Request(std::uint32_t invokeId, std::uint32_t slave, std::uint32_t command,
                          std::uint16_t direction, std::uint32_t selector, std::uint32_t bufferSize,
                          std::uint8_t* buffer, std::uint32_t dataLength, const std::uint8_t* data,
                          std::uint32_t* answerLength) {
  if ((bufferSize && !buffer) || (dataLength && !data)) return kSyncNullBuffer;
  {
    std::lock_guard lock(waitMutex_);
    if (!submit_) return kSyncNotAttached;
  }
  if (slave > 0xFFFF) return kMbxBadSlave;
  const bool both = direction == 3;
  // An upload carries no data. With direction 3, 10 bytes of data make n 14: the 4-byte length,
  // then the bytes.
  const std::size_t n = direction == kDirectionUpload ? 0u : dataLength + (both ? 4u : 0u);
  EcMailboxRequest* r = NewMailboxRequest(n);
  if (!r) return kMbxNoMemory;
  r->slave = static_cast<std::uint16_t>(slave);
  r->invokeId = invokeId;
  r->command = command;
  r->direction = direction;
  // Offset 22 is not a multiple of four, so the selector is copied as bytes.
  std::memcpy(reinterpret_cast<std::uint8_t*>(r) + 22, &selector, 4);
  // An upload's length is the requester's buffer: the engine checks the slave's size by it.
  r->length = direction == kDirectionUpload ? bufferSize : static_cast<std::uint32_t>(n);
  std::uint8_t* out = RequestData(r);
  if (both) {
    std::memcpy(out, &dataLength, 4);
    out += 4;
  }
  if (direction != kDirectionUpload && dataLength) std::memcpy(out, data, dataLength);

  // Held until Wait returns, so no other request can overwrite wait_. The turn and the answer each
  // get the full time-out: with 5000 ms a call can last about 10 s.
  std::unique_lock serial(requestMutex_, std::defer_lock);
  if (!serial.try_lock_for(std::chrono::milliseconds(timeoutMs_))) {
    std::free(r);
    return kSyncTimeout;
  }
  {
    std::lock_guard lock(waitMutex_);
    wait_ = {true, false, invokeId, bufferSize, 0, 0, buffer};
  }
  return Wait(r, answerLength);
}

void EcSyncClient::Detach() {
  std::lock_guard lock(waitMutex_);
  submit_ = {};
  for (WaitBlock* block : {&wait_, &raw_}) {
    // A block already done keeps its real result.
    if (!block->active || block->done) continue;
    block->result = kSyncNotAttached;
    block->done = true;
  }
  answered_.notify_all();
}

int EcSyncClient::Wait(EcMailboxRequest* request, std::uint32_t* answerLength) {
  Submit submit;
  {
    std::lock_guard lock(waitMutex_);
    // Submitting from a copy leaves waitMutex_ free, so Answer and Detach can take it meanwhile.
    submit = submit_;
  }
  const int refused = submit ? submit(request) : kSyncNotAttached;
  std::unique_lock lock(waitMutex_);
  if (refused != 0) {
    // A refused request still belongs to this method; an accepted one must not be touched again.
    std::free(request);
    wait_ = {};
    return refused;
  }
  AwaitDone(lock, wait_);
  int result = kSyncTimeout;
  // An answer that came in just at the deadline still counts. On a time-out answerLength is left
  // unwritten.
  if (wait_.done) {
    result = wait_.result;
    if (answerLength) *answerLength = wait_.length;
  }
  wait_ = {};  // a late answer finds no waiter and changes nothing
  return result;
}

void EcSyncClient::AwaitDone(std::unique_lock<std::mutex>& lock, const WaitBlock& block) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  const auto done = [&block] { return block.done; };
  if (!pump_) {
    answered_.wait_until(lock, deadline, done);
    return;
  }
  // Short waits with the thread's due timer ticks between them: a tick driven from the
  // caller's own loop goes on.
  for (;;) {
    if (block.done) return;
    if (win32::MainLoop* loop = win32::MainLoop::OfCallingThread()) {
      // The tick may deliver the answer on this very thread, and Answer locks waitMutex_, which is
      // not recursive.
      lock.unlock();
      loop->RunOneTick(nullptr);
      lock.lock();
      if (block.done) return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // Sleeps 1 ms at most, or less near the deadline: with 0.4 ms left it waits 0.4 ms.
    answered_.wait_for(
        lock,
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1), deadline - now),
        done);
  }
}

int EcSyncClient::RawRequest(std::uint32_t tag, std::uint32_t size, std::uint8_t* buffer,
                             const std::function<int()>& push) {
  if (size && !buffer) return kSyncNullBuffer;
  std::unique_lock serial(requestMutex_, std::defer_lock);
  if (!serial.try_lock_for(std::chrono::milliseconds(timeoutMs_))) return kSyncTimeout;
  {
    std::lock_guard lock(waitMutex_);
    // The tag takes the invokeId place, which RawAnswer compares.
    raw_ = {true, false, tag, size, 0, 0, buffer};
  }
  const int refused = push();
  std::unique_lock lock(waitMutex_);
  if (refused != 0) {
    raw_ = {};
    return refused;
  }
  AwaitDone(lock, raw_);
  const int result = raw_.done ? raw_.result : kSyncTimeout;
  raw_ = {};
  return result;
}

void EcSyncClient::RawAnswer(int result, std::uint32_t tag, const std::uint8_t* data,
                             std::uint16_t length) {
  std::lock_guard lock(waitMutex_);
  // Late, repeated or foreign answers are dropped here, before the caller's buffer is touched.
  if (!raw_.active || raw_.done || tag != raw_.invokeId) return;
  if (result == 0 && data) {
    // The datagrams come back as long as they went: another length is not this answer's.
    if (raw_.buffer && length == raw_.size) {
      std::memcpy(raw_.buffer, data, length);
      raw_.length = length;
    } else {
      result = kSyncNotAttached;
    }
  }
  raw_.result = result;
  raw_.done = true;
  answered_.notify_all();
}

void EcSyncClient::Answer(const EcMailboxRequest& answer) {
  std::lock_guard lock(waitMutex_);
  if (!wait_.active || wait_.done || answer.invokeId != wait_.invokeId) return;
  int result = static_cast<int>(answer.result);
  if (result == 0 && answer.length) {
    // A shorter answer is accepted, unlike in RawAnswer: 4 bytes into a buffer of 8 give length 4.
    if (wait_.buffer && wait_.size >= answer.length) {
      std::memcpy(wait_.buffer,
                  reinterpret_cast<const std::uint8_t*>(&answer) + kMailboxRequestHead,
                  answer.length);
      wait_.length = answer.length;
    } else {
      result = kSyncNotAttached;  // the answer does not fit: the buffer is left as it was
    }
  }
  wait_.result = result;
  wait_.done = true;
  answered_.notify_all();
}

}  // namespace ethercat
