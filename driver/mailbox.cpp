/*
 * Answers one mailbox record by overwriting it: the operation byte that carried the request
 * becomes the result code, and read data replaces the data field. ServeMailboxRequest picks one
 * handler from the index and from which ports are present; a handler reads the operation before it
 * stores a result over it. The local blocks outlive the request and are touched under their spin
 * lock. SDO traffic takes two requests: one queues the transfer, a later one polls for its answer.
 */
#include "driver/mailbox.h"

#include <algorithm>
#include <cstring>

namespace {

uint8_t Result(MailboxResult result) { return static_cast<uint8_t>(result); }

// True when [offset, offset + length) lies inside a block of blockBytes and inside the
// record's data field.
bool FitsBlock(uint32_t offset, uint32_t length, uint32_t blockBytes) {
  // The offset is tested first so that blockBytes - offset cannot wrap below zero. In a 16-byte
  // block, offset 12 with length 4 fits (4 <= 4), length 5 does not, and offset 16 passes only
  // with length 0, which copies nothing.
  return offset <= blockBytes && length <= blockBytes - offset &&
         length <= sizeof(EcatMailboxRecord::data);
}

void ServeLocal(EcatMailboxRecord& record, MailboxLocalBlocks& local) {
  const auto operation = static_cast<MailboxOperation>(record.operation);
  const uint32_t offset = record.subIndex;
  const uint32_t length = record.length;
  // Held until return, so no other holder of the lock sees a half-copied block.
  wdm::SpinLockGuard guard(local.lock);
  if (operation == MailboxOperation::Write) {
    if (record.index == kLocalSwitchIndex) {
      // Only the first data byte counts here; sub-index and length are not looked at, so no bounds
      // test is needed.
      local.switchWord = record.data[0] != 0 ? 1 : 0;
    } else {
      if (!FitsBlock(offset, length, MailboxLocalBlocks::kWriteBlockBytes)) {
        record.operation = Result(MailboxResult::WriteRefused);
        return;
      }
      std::memcpy(local.writeBlock + offset, record.data, length);
    }
    record.operation = Result(MailboxResult::Written);
  } else if (operation == MailboxOperation::Read) {
    if (record.index == kLocalBlockIndex) {
      if (!FitsBlock(offset, length, MailboxLocalBlocks::kReadBlockBytes)) {
        record.operation = Result(MailboxResult::ReadRefused);
        return;
      }
      std::memcpy(record.data, local.readBlock + offset, length);
    }
    record.operation = Result(MailboxResult::Read);
  }
  // Any other operation: the result keeps the operation code.
}

// Without a master there is no drive table: the no-drive-table results.
void ServeWithoutDriveTable(EcatMailboxRecord& record) {
  switch (static_cast<MailboxOperation>(record.operation)) {
    case MailboxOperation::ReadBack:
    case MailboxOperation::WriteBack:
      record.operation = Result(MailboxResult::Pending);
      break;
    case MailboxOperation::Read:
      record.operation = Result(MailboxResult::ReadRefused);
      break;
    case MailboxOperation::Write:
      record.operation = Result(MailboxResult::WriteRefused);
      break;
    default:
      break;  // the result keeps the operation code
  }
}

void ServeDriveParameter(EcatMailboxRecord& record, DriveParameterPort& drives) {
  // Nodes count from 1 and entries from 0: node 3 is entry 2, and node 0 or below falls on entry
  // 0.
  const int entry = record.node > 0 ? record.node - 1 : 0;
  // The read port takes the index as 16 unsigned bits, so -1 arrives as 0xFFFF; the write below
  // passes the signed value, so -999 arrives as -999.
  const auto index = static_cast<uint16_t>(record.index);
  switch (static_cast<MailboxOperation>(record.operation)) {
    case MailboxOperation::Read: {
      uint16_t word = 0;
      if (!drives.ReadParameter(entry, index, word)) {
        record.operation = Result(MailboxResult::ReadRefused);
        return;
      }
      std::memcpy(record.data, &word, sizeof word);
      record.operation = Result(MailboxResult::Read);
      return;
    }
    case MailboxOperation::Write: {
      uint16_t value;
      std::memcpy(&value, record.data, sizeof value);
      record.operation =
          Result(drives.WriteParameter(entry, record.index, value) ? MailboxResult::Written
                                                                   : MailboxResult::WriteRefused);
      return;
    }
    default:
      // Read and Write never get here, so this yields Pending for the two poll operations and
      // leaves an unknown code as it is.
      ServeWithoutDriveTable(record);
  }
}

void ServeSdo(EcatMailboxRecord& record, MailboxSdoPort& sdo) {
  const auto operation = static_cast<MailboxOperation>(record.operation);
  const bool write = operation == MailboxOperation::Write;
  if (write || operation == MailboxOperation::Read) {
    const MailboxResult refused = write ? MailboxResult::WriteRefused : MailboxResult::ReadRefused;
    // The transfer buffers hold 64 bytes; the slaves are numbered 1 to 64.
    if (record.length > MailboxSdoPort::kBufferBytes || record.node < 0 || record.node > 64) {
      record.operation = Result(refused);
      return;
    }
    const auto slave = static_cast<uint16_t>(record.node > 0 ? record.node - 1 : 0);
    const auto index = static_cast<uint16_t>(record.index);
    const auto sub = static_cast<uint8_t>(record.subIndex);
    const bool queued = write ? sdo.StartDownload(slave, index, sub, record.data, record.length)
                              : sdo.StartUpload(slave, index, sub, record.length);
    record.operation =
        Result(queued ? (write ? MailboxResult::Written : MailboxResult::Read) : refused);
    return;
  }
  if (operation != MailboxOperation::WriteBack && operation != MailboxOperation::ReadBack) return;
  uint32_t result = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!sdo.TakeAnswer(result, data, length)) {
    record.operation = Result(MailboxResult::Pending);
    return;
  }
  if (operation == MailboxOperation::WriteBack || result != 0) {
    // A write poll copies no more than the client's length: length 2 gets the first 2 bytes of the
    // result. A failed read poll gets all 4 whatever its length.
    const size_t bytes = operation == MailboxOperation::WriteBack
                             ? std::min<size_t>(record.length, sizeof result)
                             : sizeof result;
    std::memcpy(record.data, &result, bytes);
    record.operation =
        Result(operation == MailboxOperation::WriteBack ? MailboxResult::WriteBackDone
                                                        : MailboxResult::ReadRefused);
    return;
  }
  // record.length plays no part here: the answer's own length decides, capped at the 505-byte data
  // field.
  std::memcpy(record.data, data, std::min<size_t>(length, sizeof record.data));
  record.operation = Result(MailboxResult::ReadBackDone);
}

}  // namespace

void ServeMailboxRequest(EcatMailboxRecord& record, MailboxLocalBlocks& local,
                         DriveParameterPort* drives, MailboxSdoPort* sdo) {
  // These two indexes are negative too, so they must be tested before the drive table branch can
  // claim them.
  if (record.index == kLocalSwitchIndex || record.index == kLocalBlockIndex) {
    ServeLocal(record, local);
    return;
  }
  if (record.index >= 0 && sdo != nullptr) {
    ServeSdo(record, *sdo);
    return;
  }
  if (record.index < 0 && drives != nullptr) {
    ServeDriveParameter(record, *drives);
    return;
  }
  ServeWithoutDriveTable(record);
}
