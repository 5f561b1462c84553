/*
 * Builds the 20-byte record of a system operation and passes it to the core's command entry, once
 * or in a loop with ticks between the sends. The loop reuses one buffer, because the answer's
 * pending and status fields are read back from the record itself. The request lock covers the
 * entry call alone, so the caller's tick can take the same lock.
 */
#include "driver/core/testing/system_operations.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "driver/core/entry/rt_command_entry.h"
#include "driver/driver_locks.h"
#include "driver/request_protocol.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

// Copies bytes because an offset such as 12 need not be aligned for a double. The caller keeps
// offset plus the value's size within the record.
template <typename T>
void PutAt(std::vector<uint8_t>& record, size_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> OperationRecord(int16_t code, int16_t identifier) {
  constexpr uint16_t kRecordBytes = 20;
  constexpr double kTimeoutSeconds = 5.0;
  std::vector<uint8_t> record(kRecordBytes, 0);
  PutAt<int16_t>(record, offsetof(CommandRecordHeader, code), code);
  PutAt<int16_t>(record, offsetof(CommandRecordHeader, id), identifier);
  PutAt<uint16_t>(record, offsetof(CommandRecordHeader, length), kRecordBytes);
  PutAt<double>(record, sizeof(CommandRecordHeader), kTimeoutSeconds);
  return record;
}

CoreCommandAnswer Send(std::vector<uint8_t>& record) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  return RtCommandEntry(record.data(), static_cast<uint32_t>(record.size()));
}

}  // namespace

void SendSystemOperation(int16_t code, int16_t identifier) {
  std::vector<uint8_t> record = OperationRecord(code, identifier);
  Send(record);
}

std::string RunSystemOperation(int16_t code, int16_t identifier, const std::function<void()>& tick,
                               int ticks) {
  std::vector<uint8_t> record = OperationRecord(code, identifier);
  CommandRecordHeader header{};
  // The first send comes before a tick, so a limit of 10 allows 11 sends, and a limit of 0 still
  // sends once.
  for (int sent = 0; sent <= ticks; ++sent) {
    if (sent > 0) tick();
    const CoreCommandAnswer answer = Send(record);
    std::memcpy(&header, record.data(), sizeof header);
    // Tested before pending: the record starts zeroed, so a malformed answer could otherwise read
    // as ended with status 0.
    if (answer != CoreCommandAnswer::Answered) return std::to_string(code) + " answered malformed";
    if (header.pending == 0) {
      if (header.status == 0) return {};
      return std::to_string(code) + " answered status " + std::to_string(header.status);
    }
  }
  return std::to_string(code) + " still pending after " + std::to_string(ticks) + " ticks";
}

std::string StartAndSwitchOn(const std::function<void()>& tick, int ticks) {
  // A start that fails skips servo on, and its message begins with the code, which tells the two
  // steps apart.
  if (std::string refused = RunSystemOperation(-1, kStartIdentifier, tick, ticks);
      !refused.empty()) {
    return refused;
  }
  return RunSystemOperation(-2, kOperationIdentifier, tick, ticks);
}

}  // namespace core_testing
