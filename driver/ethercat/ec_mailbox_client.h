#pragma once
// The driver's mailbox client: the request handlers hand a mailbox request to the master and
// answer at once; the master's answer later lands here, matched by invoke id. One request is
// waited for at a time: preparing a new one rearms the record, and an answer to an older invoke
// id is ignored. A read answer longer than the buffer completes with 2048 and no data.
//
// The record is written from the cycle and read by the request handlers, both under the
// master's cycle lock; done is written last.
#include <atomic>
#include <cstdint>

#include "driver/ethercat/ec_mailbox.h"
#include "driver/mailbox.h"

inline constexpr uint32_t kEcatClientNoMaster = 2048;  // also: an answer longer than the buffer
inline constexpr uint32_t kEcatClientNoBuffer = 2050;

class EcatMailboxClient {
 public:
  EcatMailboxClient() = default;
  EcatMailboxClient(const EcatMailboxClient&) = delete;
  EcatMailboxClient& operator=(const EcatMailboxClient&) = delete;
  ~EcatMailboxClient() { Link(nullptr); }

  // The master's mailboxes (null: none); answers are delivered here from then on.
  void Link(EcatMailboxHub* hub);

  // A read of up to size bytes into buffer.
  uint32_t QueueMailboxUpload(uint32_t invokeId, uint16_t slave, uint32_t service, uint16_t index,
                              uint8_t subindex, uint32_t size, uint8_t* buffer);
  // A write of length bytes.
  uint32_t QueueMailboxDownload(uint32_t invokeId, uint16_t slave, uint32_t service, uint16_t index,
                                uint8_t subindex, uint32_t length, const uint8_t* data);
  void Complete(const EcatMailboxRequest& answer);
  // Clears the waiting part (nothing waited for).
  void Clear();

  bool Done() const { return done_.load(std::memory_order_acquire) != 0; }
  uint32_t Result() const { return result_; }
  uint32_t Size() const { return size_; }
  uint32_t InvokeId() const { return invokeId_; }

 private:
  uint32_t Prepare(EcatRequestPtr request, uint32_t size, uint8_t* buffer);

  EcatMailboxHub* hub_ = nullptr;
  uint32_t invokeId_ = 0;
  uint32_t size_ = 0;
  uint32_t result_ = 0;
  std::atomic<uint16_t> done_{0};
  uint8_t* buffer_ = nullptr;
  bool waiting_ = false;
};

// The timer devices' CoE requests (0x224CA4, non-negative indexes): SDO access through the
// client, each under a new invoke id, in 64-byte transfer buffers.
class EcatSdoRequests final : public MailboxSdoPort {
 public:
  explicit EcatSdoRequests(EcatMailboxClient& client) : client_(client) {}
  bool StartDownload(uint16_t slave, uint16_t index, uint8_t subindex, const uint8_t* data,
                     uint32_t length) override;
  bool StartUpload(uint16_t slave, uint16_t index, uint8_t subindex, uint32_t length) override;
  bool TakeAnswer(uint32_t& result, const uint8_t*& data, uint32_t& length) override;

 private:
  EcatMailboxClient& client_;
  uint32_t invokeId_ = 0;
  uint8_t download_[kBufferBytes] = {};
  uint8_t upload_[kBufferBytes] = {};
};
