#pragma once
// The synchronous mailbox client: the master library's asynchronous answers turned into
// blocking calls with a time-out. In pump mode the waiting thread runs its own due timer
// ticks between waits of at most 1 ms; otherwise it only waits. One frame request and one
// mailbox request may be pending at a time; callers serialise them.
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"

namespace kolvane {

inline constexpr int kSyncNoInterface = 2048;  // also: an answer that does not fit
inline constexpr int kSyncTimeout = 2049;
inline constexpr int kSyncBadArgument = 2050;
inline constexpr std::uint32_t kSyncDefaultTimeout = 5000;

class CEcSyncClient final : public ecatmaster::IEcMailboxClient,
                            public ecatmaster::IEcDeviceCallback {
 public:
  CEcSyncClient(ecatmaster::IEcMailbox* mailbox, ecatmaster::IEcDevice* device, bool pump);
  ~CEcSyncClient() override = default;
  CEcSyncClient(const CEcSyncClient&) = delete;
  CEcSyncClient& operator=(const CEcSyncClient&) = delete;

  void OnMailboxAnswer(const std::uint8_t* answer) override;
  int FrameRequest(std::uint32_t id, std::uint32_t expected,
                   const ecatmaster::TETYPE_EC_HEADER* header, std::uint8_t* destination) override;
  void SetTimeout(std::uint32_t ms) override;
  std::uint32_t GetTimeout() const override;
  int CoeUpload(std::uint32_t id, std::uint16_t slave, std::uint32_t command, std::uint16_t index,
                std::uint8_t subIndex, std::uint32_t room, std::uint8_t* destination,
                std::uint32_t* received) override;
  int SoeUpload(std::uint32_t id, std::uint16_t slave, std::uint32_t command, std::uint32_t idnWord,
                std::uint32_t room, std::uint8_t* destination, std::uint32_t* received) override;
  int CoeDownload(std::uint32_t id, std::uint16_t slave, std::uint32_t command, std::uint16_t index,
                  std::uint8_t subIndex, std::uint32_t length, const std::uint8_t* data) override;
  int SoeDownload(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                  std::uint32_t idnWord, std::uint32_t length, const std::uint8_t* data) override;
  int WriteAndRead(std::uint32_t id, std::uint16_t slave, std::uint32_t command,
                   std::uint32_t selector, std::uint32_t room, std::uint8_t* destination,
                   std::uint32_t length, const std::uint8_t* data,
                   std::uint32_t* received) override;
  int SubmitAndWait(std::uint8_t* record, std::uint32_t room, std::uint8_t* destination,
                    std::uint32_t* received) override;

  void OnFrameAnswer(int result, std::uint32_t id, std::uint32_t length,
                     const std::uint8_t* data) override;
  void OnLog(int level, const char* format, std::va_list args) override;

 private:
  struct RequestRecord {
    std::uint32_t kind;
    std::uint16_t slave;
    std::uint32_t id, command, selector, room;
    std::uint8_t* destination;
    std::uint32_t* received;
    std::uint32_t length;  // of the data written
    const std::uint8_t* data;
  };
  // The record built as the mailbox's format lays it out, submitted and waited for.
  int Request(const RequestRecord& request);
  // Until done() or the time-out; the lock held on return.
  void Wait(std::unique_lock<std::mutex>& lock, bool (CEcSyncClient::*done)() const);
  bool MailboxDone() const { return mailboxDone_; }
  bool FrameDone() const { return frameDestination_ == nullptr; }

  ecatmaster::IEcMailbox* mailbox_;
  ecatmaster::IEcDevice* device_;
  std::uint32_t timeout_ = kSyncDefaultTimeout;
  // The pending frame request: none while the destination is null.
  std::uint32_t frameId_ = 0;
  int frameResult_ = 0;
  std::uint32_t frameExpected_ = 0;
  std::uint8_t* frameDestination_ = nullptr;
  // The pending mailbox request.
  bool mailboxPending_ = false;
  std::uint32_t mailboxId_ = 0;
  std::uint32_t mailboxRoom_ = 0;
  int mailboxResult_ = 0;
  bool mailboxDone_ = false;
  std::uint8_t* mailboxDestination_ = nullptr;
  const bool pump_;
  std::mutex mutex_;
  std::condition_variable_any answered_;
};

}  // namespace kolvane
