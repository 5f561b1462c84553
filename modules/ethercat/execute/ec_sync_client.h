#pragma once
// The synchronous mailbox client: one request built, submitted to a slave's mailbox, and
// waited for on the caller's thread while the tick delivers answers on its own. In pump mode
// the caller runs its thread's due timer ticks between short waits; in event mode it only
// waits.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "modules/ethercat/execute/ec_mailbox.h"

namespace ethercat {

inline constexpr int kSyncNotAttached = 2048;  // also: the answer does not fit the buffer
inline constexpr int kSyncTimeout = 2049;
inline constexpr int kSyncNullBuffer = 2050;

class EcSyncClient {
 public:
  // Routes a request to the master's mailboxes; 0 when they took it.
  using Submit = std::function<int(EcMailboxRequest* request)>;

  EcSyncClient(bool pump, std::uint32_t timeoutMs) : pump_(pump), timeoutMs_(timeoutMs) {}

  void Attach(Submit submit) {
    std::lock_guard lock(waitMutex_);
    submit_ = std::move(submit);
  }
  // The client is going: it submits nothing more, and a caller waiting on it ends at once
  // with kSyncNotAttached (its late answer finds no waiter).
  void Detach();
  void SetTimeout(std::uint32_t ms) { timeoutMs_ = ms; }
  std::uint32_t Timeout() const { return timeoutMs_; }

  // Direction 1 upload, 2 download, 3 both (the data then go as their u32 length and the
  // bytes). selector: CoE subindex, complete access and index; SoE IDN word; FoE handle.
  int Request(std::uint32_t invokeId, std::uint32_t slave, std::uint32_t command,
              std::uint16_t direction, std::uint32_t selector, std::uint32_t bufferSize,
              std::uint8_t* buffer, std::uint32_t dataLength, const std::uint8_t* data,
              std::uint32_t* answerLength);

  // From the tick thread, for every delivered answer.
  void Answer(const EcMailboxRequest& answer);

  // Waits for the raw mailbox request of this tag, which push() hands to the device (0 when
  // it took it): its result, and its answered datagrams, exactly size bytes, into buffer.
  int RawRequest(std::uint32_t tag, std::uint32_t size, std::uint8_t* buffer,
                 const std::function<int()>& push);
  // From the tick thread, for a completed raw mailbox request (data only with result 0).
  void RawAnswer(int result, std::uint32_t tag, const std::uint8_t* data, std::uint16_t length);

 private:
  struct WaitBlock {
    bool active = false;
    bool done = false;
    std::uint32_t invokeId = 0;  // of the raw wait: the request's tag
    std::uint32_t size = 0;
    std::uint32_t length = 0;
    int result = 0;
    std::uint8_t* buffer = nullptr;
  };
  int Wait(EcMailboxRequest* request, std::uint32_t* answerLength);
  // Until the block is done or the time-out has passed, the lock held on return.
  void AwaitDone(std::unique_lock<std::mutex>& lock, const WaitBlock& block);

  const bool pump_;
  std::uint32_t timeoutMs_;
  std::timed_mutex requestMutex_;  // one request waits at a time
  std::mutex waitMutex_;
  std::condition_variable answered_;
  Submit submit_;
  WaitBlock wait_;
  WaitBlock raw_;
};

}  // namespace ethercat
