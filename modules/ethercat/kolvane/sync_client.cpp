/*
 * Turns asynchronous answers into blocking calls through one mutex and one condition variable. The
 * CoE, SoE and write-read calls check their buffers, then Request fills a record allocated by the
 * mailbox and SubmitAndWait submits it; FrameRequest hands a frame to the device instead. Both
 * paths note what they expect under the mutex, send with it released, then block in Wait.
 * OnMailboxAnswer and OnFrameAnswer match an answer by identifier, copy its data into the caller's
 * buffer and wake the waiter. A submit or send that fails skips the wait and returns its own code.
 */
#include "modules/ethercat/kolvane/sync_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/main_loop.h"

namespace kolvane {
namespace {

using namespace ecatmaster;

// Copied bytewise because a field in a record need not be aligned; the value is in the host's byte
// order.
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

constexpr int kNoMemory = 1802;

}  // namespace

// Registers this object with both interfaces, so it must stay alive for as long as either can call
// back. Either pointer may be null; requests that need the absent one then return
// kSyncNoInterface.
CEcSyncClient::CEcSyncClient(IEcMailbox* mailbox, IEcDevice* device, bool pump)
    : mailbox_(mailbox), device_(device), pump_(pump) {
  if (device_) device_->SetDeviceCallback(this);
  if (mailbox_) mailbox_->RegisterClient(this);
}

// A wait already running keeps its deadline, which Wait computes once on entry.
void CEcSyncClient::SetTimeout(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  timeout_ = ms;
}

std::uint32_t CEcSyncClient::GetTimeout() const { return timeout_; }

void CEcSyncClient::Wait(std::unique_lock<std::mutex>& lock, bool (CEcSyncClient::*done)() const) {
  win32::Clock& clock = win32::CurrentClock();
  const std::uint64_t deadline = clock.MonotonicMs() + timeout_;
  const auto finished = [this, done] { return (this->*done)(); };
  if (!pump_) {
    clock.WaitUntil(answered_, lock, deadline, finished);
    return;
  }
  // Short waits with the thread's own due timer ticks between them: an answer that the
  // calling thread's timer delivers comes in.
  for (;;) {
    if (finished()) return;
    if (win32::MainLoop* loop = win32::MainLoop::OfCallingThread()) {
      // The tick may deliver the answer on this very thread, and the answer handlers take mutex_,
      // which is not recursive: holding it here would deadlock.
      lock.unlock();
      loop->RunOneTick(nullptr);
      lock.lock();
      if (finished()) return;
    }
    const std::uint64_t now = clock.MonotonicMs();
    // Tested after the tick, so even a time-out of 0 gives the thread's timers one chance to bring
    // the answer.
    if (now >= deadline) return;
    clock.WaitUntil(answered_, lock, std::min(now + 1, deadline), finished);
  }
}

int CEcSyncClient::SubmitAndWait(std::uint8_t* record, std::uint32_t room,
                                 std::uint8_t* destination, std::uint32_t* received) {
  if (!mailbox_ || !record) return kSyncNoInterface;
  {
    // The expectation is set before Submit because the answer may arrive before Submit returns;
    // Wait then finds mailboxDone_ already true and returns at once. The lock is dropped before
    // submitting so that the handler can take it.
    std::lock_guard lock(mutex_);
    mailboxPending_ = true;
    mailboxId_ = U32(record + kCmdIdentifier);
    mailboxRoom_ = room;
    mailboxResult_ = 0;
    mailboxDone_ = false;
    mailboxDestination_ = destination;
  }
  const int submitted = mailbox_->Submit(record);
  std::unique_lock lock(mutex_);
  int result = submitted;
  if (submitted == 0) {
    Wait(lock, &CEcSyncClient::MailboxDone);
    if (mailboxDone_) {
      if (received) *received = mailboxRoom_;
      result = mailboxResult_;
    } else {
      result = kSyncTimeout;
    }
  }
  // A late answer finds nothing pending and changes nothing.
  mailboxPending_ = false;
  mailboxId_ = 0;
  mailboxRoom_ = 0;
  mailboxDestination_ = nullptr;
  mailboxDone_ = true;
  return result;
}

// Accepts only the first answer carrying the pending identifier. With room 8, an answer of 4 bytes
// is copied and mailboxRoom_ becomes 4, which SubmitAndWait reports as received; one of 12 bytes
// copies nothing and yields 2048. An error result from the answer is passed on without copying.
void CEcSyncClient::OnMailboxAnswer(const std::uint8_t* answer) {
  if (!answer) return;
  std::lock_guard lock(mutex_);
  if (!mailboxPending_ || mailboxDone_ || U32(answer + kCmdIdentifier) != mailboxId_) return;
  int result = static_cast<int>(U32(answer + kCmdResult));
  const std::uint32_t n = U32(answer + kCmdLength);
  if (result == 0 && n != 0) {
    if (mailboxDestination_ && mailboxRoom_ >= n) {
      std::memcpy(mailboxDestination_, answer + kCmdData, n);
      mailboxRoom_ = n;
    } else {
      result = kSyncNoInterface;  // it does not fit: nothing is copied
    }
  }
  mailboxResult_ = result;
  mailboxDone_ = true;
  answered_.notify_all();
}

// The destination doubles as the pending mark: non-null while waiting, set to null by the answer.
// That is why a null destination is refused.
int CEcSyncClient::FrameRequest(std::uint32_t id, std::uint32_t expected,
                                const TETYPE_EC_HEADER* header, std::uint8_t* destination) {
  if (!header || !destination) return kSyncBadArgument;
  if (!device_) return kSyncNoInterface;
  {
    std::lock_guard lock(mutex_);
    frameId_ = id;
    frameExpected_ = expected;
    frameResult_ = 0;
    frameDestination_ = destination;
  }
  const int sent = device_->SendEcFrame(id, expected, header);
  std::unique_lock lock(mutex_);
  int result = sent;
  if (sent == 0) {
    Wait(lock, &CEcSyncClient::FrameDone);
    // Still non-null after the wait means no answer came before the deadline.
    result = frameDestination_ == nullptr ? frameResult_ : kSyncTimeout;
  }
  frameDestination_ = nullptr;
  frameId_ = 0;
  return result;
}

void CEcSyncClient::OnFrameAnswer(int result, std::uint32_t id, std::uint32_t length,
                                  const std::uint8_t* data) {
  std::lock_guard lock(mutex_);
  if (!frameDestination_ || id != frameId_) return;
  if (result == 0) {
    // Unlike a mailbox answer, a frame must have exactly the expected length; a shorter one is
    // refused too.
    if (data && length == frameExpected_) {
      std::memcpy(frameDestination_, data, length);
    } else {
      result = kSyncNoInterface;
    }
  }
  frameResult_ = result;
  // This ends the wait, since FrameDone tests it; the result is stored under the same lock, so the
  // waiter sees both.
  frameDestination_ = nullptr;
  answered_.notify_all();
}

void CEcSyncClient::OnLog(int /*level*/, const char* format, std::va_list args) {
  if (!format) return;
  char text[1000];
  std::vsnprintf(text, sizeof text, format, args);  // at most 999 characters, kept nowhere
}

int CEcSyncClient::Request(const RequestRecord& r) {
  if (!mailbox_) return kSyncNoInterface;
  const bool writeRead = r.kind == kKindWriteRead;
  // A write-read record carries the written length in a word ahead of its data. For 6 bytes,
  // kCmdData + 10 are allocated, the 6 is stored at kCmdData and the bytes start at kCmdData + 4.
  const std::uint32_t dataAt = writeRead ? kCmdData + 4 : kCmdData;
  std::uint8_t* record = mailbox_->AllocCommand(dataAt + r.length);
  if (!record) return kNoMemory;
  std::memcpy(record + kCmdSlave, &r.slave, 2);
  Put32(record + kCmdIdentifier, r.id);
  // A download states the bytes it sends here; the other kinds state the room for the answer.
  Put32(record + kCmdLength, r.kind == kKindDownload ? r.length : r.room);
  Put32(record + kCmdCommand, r.command);
  Put32(record + kCmdKind, r.kind);
  Put32(record + kCmdSelector, r.selector);
  if (writeRead) Put32(record + kCmdData, r.length);
  if (r.length) std::memcpy(record + dataAt, r.data, r.length);
  return SubmitAndWait(record, r.room, r.destination, r.received);
}

namespace {
// The CoE selector word: the subindex at 24, the index at 26.
std::uint32_t CoeSelector(std::uint16_t index, std::uint8_t subIndex) {
  // Index 0x1C12 with subindex 1 gives 0x1C120001.
  return subIndex | std::uint32_t{index} << 16;
}
}  // namespace

int CEcSyncClient::CoeUpload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                             std::uint16_t index, std::uint8_t subIndex, std::uint32_t room,
                             std::uint8_t* destination, std::uint32_t* received) {
  // A null destination is accepted with room 0, but an answer that then carries data ends in
  // kSyncNoInterface.
  if (room && !destination) return kSyncBadArgument;
  return Request({kKindUpload, slave, id, command, CoeSelector(index, subIndex), room, destination,
                  received, 0, nullptr});
}

int CEcSyncClient::SoeUpload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                             std::uint32_t idnWord, std::uint32_t room, std::uint8_t* destination,
                             std::uint32_t* received) {
  // The IDN word goes into the selector as the caller gives it, with no packing as for CoE.
  if (room && !destination) return kSyncBadArgument;
  return Request(
      {kKindUpload, slave, id, command, idnWord, room, destination, received, 0, nullptr});
}

int CEcSyncClient::CoeDownload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                               std::uint16_t index, std::uint8_t subIndex, std::uint32_t length,
                               const std::uint8_t* data) {
  if (length && !data) return kSyncBadArgument;
  return Request({kKindDownload, slave, id, command, CoeSelector(index, subIndex), 0, nullptr,
                  nullptr, length, data});
}

int CEcSyncClient::SoeDownload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                               std::uint32_t idnWord, std::uint32_t length,
                               const std::uint8_t* data) {
  if (length && !data) return kSyncBadArgument;
  return Request({kKindDownload, slave, id, command, idnWord, 0, nullptr, nullptr, length, data});
}

int CEcSyncClient::WriteAndRead(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                                std::uint32_t selector, std::uint32_t room,
                                std::uint8_t* destination, std::uint32_t length,
                                const std::uint8_t* data, std::uint32_t* received) {
  // Both directions are checked separately, so either may be empty with a null pointer.
  if ((room && !destination) || (length && !data)) return kSyncBadArgument;
  return Request(
      {kKindWriteRead, slave, id, command, selector, room, destination, received, length, data});
}

}  // namespace kolvane
