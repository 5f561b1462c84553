/*
 * Keeps one record of the mailbox request being waited for and builds the requests handed to the
 * hub. A queue call fills the record and posts the request; the hub later calls Complete through
 * the sink set by Link, which copies the answer and raises done_. The SDO part drives this with
 * its own buffers: start a transfer, poll TakeAnswer until it returns true, then start the next.
 */
#include "driver/ethercat/ec_mailbox_client.h"

#include <cstring>

void EcatMailboxClient::Link(EcatMailboxHub* hub) {
  // The old hub's sink captures this object, so it is removed before the pointer changes; the
  // destructor relies on that through Link(nullptr).
  if (hub_ != nullptr) hub_->SetAnswerSink(nullptr);
  hub_ = hub;
  if (hub_ != nullptr) {
    hub_->SetAnswerSink([this](const EcatMailboxRequest& answer) { Complete(answer); });
  }
}

void EcatMailboxClient::Clear() {
  waiting_ = false;
  invokeId_ = 0;
  size_ = 0;
  result_ = 0;
  buffer_ = nullptr;
  done_.store(0, std::memory_order_release);
}

// Arms the record before posting, so an answer delivered during the post would already match. On
// an error the record stays armed until the caller clears it.
uint32_t EcatMailboxClient::Prepare(EcatRequestPtr request, uint32_t size, uint8_t* buffer) {
  result_ = 0;
  done_.store(0, std::memory_order_release);
  invokeId_ = request->invokeId;
  size_ = size;
  buffer_ = buffer;
  waiting_ = true;
  if (hub_ == nullptr) return kEcatNoProtocol;
  // The request is freed here unless the slave's mailbox took it.
  return hub_->PostToSlaveQueue(request);
}

namespace {

EcatRequestPtr NewRequest(uint32_t invokeId, uint16_t slave, uint32_t service, uint16_t index,
                          uint8_t subindex, uint32_t length, uint16_t direction) {
  auto request = std::make_unique<EcatMailboxRequest>();
  request->slave = slave;
  request->invokeId = invokeId;
  request->length = length;
  request->service = service;
  request->direction = direction;
  request->subindex = subindex;
  request->index = index;
  return request;
}

}  // namespace

uint32_t EcatMailboxClient::QueueMailboxUpload(uint32_t invokeId, uint16_t slave, uint32_t service,
                                               uint16_t index, uint8_t subindex, uint32_t size,
                                               uint8_t* buffer) {
  if (size > 0 && buffer == nullptr) return kEcatClientNoBuffer;
  if (hub_ == nullptr) return kEcatClientNoMaster;
  return Prepare(NewRequest(invokeId, slave, service, index, subindex, size, 1), size, buffer);
}

uint32_t EcatMailboxClient::QueueMailboxDownload(uint32_t invokeId, uint16_t slave,
                                                 uint32_t service, uint16_t index, uint8_t subindex,
                                                 uint32_t length, const uint8_t* data) {
  if (length > 0 && data == nullptr) return kEcatClientNoBuffer;
  if (hub_ == nullptr) return kEcatClientNoMaster;
  EcatRequestPtr request = NewRequest(invokeId, slave, service, index, subindex, length, 2);
  if (length > 0) request->data.assign(data, data + length);
  return Prepare(std::move(request), 0, nullptr);
}

void EcatMailboxClient::Complete(const EcatMailboxRequest& answer) {
  // waiting_ stays set after completion, so the Done() test keeps a second answer with the same id
  // from overwriting the first.
  if (!waiting_ || Done() || answer.invokeId != invokeId_) return;
  result_ = answer.result;
  if (result_ == 0 && answer.length > 0) {
    // With size_ 4, an answer of 2 bytes is copied and size_ becomes 2; one of 8 bytes copies
    // nothing and ends with 2048.
    if (buffer_ != nullptr && size_ >= answer.length && answer.data.size() >= answer.length) {
      size_ = answer.length;
      std::memcpy(buffer_, answer.data.data(), answer.length);
    } else {
      result_ = kEcatClientNoMaster;
    }
  }
  done_.store(1, std::memory_order_release);
}

bool EcatSdoRequests::StartDownload(uint16_t slave, uint16_t index, uint8_t subindex,
                                    const uint8_t* data, uint32_t length) {
  if (length > kBufferBytes) return false;
  client_.Clear();
  std::memset(download_, 0, sizeof download_);
  if (length > 0) std::memcpy(download_, data, length);
  if (client_.QueueMailboxDownload(++invokeId_, slave, kEcatSdoAccess, index, subindex, length,
                                   download_) == 0) {
    return true;
  }
  client_.Clear();
  return false;
}

bool EcatSdoRequests::StartUpload(uint16_t slave, uint16_t index, uint8_t subindex,
                                  uint32_t length) {
  if (length > kBufferBytes) return false;
  // Disarmed first, so a late answer to the previous read no longer has upload_ as its target.
  client_.Clear();
  std::memset(upload_, 0, sizeof upload_);
  if (client_.QueueMailboxUpload(++invokeId_, slave, kEcatSdoAccess, index, subindex, length,
                                 upload_) == 0) {
    return true;
  }
  client_.Clear();
  return false;
}

// Hands an answer out once, since the clear resets Done(). data points into upload_ and holds only
// until the next StartUpload zeroes it.
bool EcatSdoRequests::TakeAnswer(uint32_t& result, const uint8_t*& data, uint32_t& length) {
  if (!client_.Done()) return false;
  result = client_.Result();
  data = upload_;
  // After a failed read the client's size is still the requested one, so 0 is reported instead.
  length = result == 0 ? client_.Size() : 0;
  client_.Clear();
  return true;
}
