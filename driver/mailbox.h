#pragma once
// The EtherCAT mailbox request (0x224CA4) of the timer cycle devices. The request is served
// in place and always answers its 520 bytes; the result byte tells the client what happened.
//
// Indexes -10 and -11 are local operations on the master's local blocks: -10 writes the
// local switch word, -11 writes the 16-byte write block or reads the 32-byte read block at
// the sub-index. Other negative indexes are the drive table's parameters of drive node - 1:
// a read of index -1 answers the drive's status word in the first 2 data bytes (0x02); a
// write of index -1 overrides its control word with the first 2 data bytes and one of -999
// ends the override (0x01); a drive table that does not answer (bus not valid, drive not
// declared, another index) leaves the data and answers 0xF2 / 0xF1. Without a drive table
// the no-drive-table results: 0 for the read-back and write-back operations (17, 18), 0xF2 for
// a read, 0xF1 for a write.
//
// The non-negative indexes are CoE SDOs of slave node - 1 (node 0: slave 0) when a master
// runs: 1 and 2 queue a download or an upload (0x01 / 0x02 accepted, 0xF1 / 0xF2 refused) and
// answer at once; 17 and 18 poll them: 0 while no answer has come, else 0x31 with the 32-bit
// result in the data (17), 0x32 with the object's bytes (18), or, for an upload that failed,
// 0xF2 with its 32-bit result in the data. A length above 64 bytes (the transfer buffers) or a
// node below 0 or above 64 is refused. Without a master, the no-drive-table results.
//
// Bounds: nothing is copied when sub-index + length runs past the block it names; a refused
// local write answers 0xF1 and a refused local read 0xF2.
#include <cstddef>
#include <cstdint>

#include "platform/wdm/locks.h"

#pragma pack(push, 1)
struct EcatMailboxRecord {
  int16_t node;  // the slave's number from 1 (0 stays 0)
  uint8_t notRead[6];
  uint8_t operation;  // in: 1 write, 2 read, 17 local write, 18 local read; out: result
  int16_t index;      // negative: local parameters
  uint16_t subIndex;
  uint16_t length;  // data bytes
  uint8_t data[505];
};
#pragma pack(pop)

static_assert(sizeof(EcatMailboxRecord) == 520);
static_assert(offsetof(EcatMailboxRecord, operation) == 8);
static_assert(offsetof(EcatMailboxRecord, index) == 9);
static_assert(offsetof(EcatMailboxRecord, subIndex) == 11);
static_assert(offsetof(EcatMailboxRecord, length) == 13);
static_assert(offsetof(EcatMailboxRecord, data) == 15);

inline constexpr uint32_t kMailboxRecordBytes = sizeof(EcatMailboxRecord);

enum class MailboxOperation : uint8_t { Write = 1, Read = 2, WriteBack = 17, ReadBack = 18 };

enum class MailboxResult : uint8_t {
  Pending = 0,  // no drive table, or the slave has not answered yet
  Written = 0x01,
  Read = 0x02,
  WriteBackDone = 0x31,
  ReadBackDone = 0x32,
  WriteRefused = 0xF1,
  ReadRefused = 0xF2,
};

inline constexpr int16_t kLocalSwitchIndex = -10;
inline constexpr int16_t kLocalBlockIndex = -11;

// The master's local state that indexes -10 and -11 reach. It lives as long as the timer
// cycle devices; the master (when there is one) reads the write block and fills the read block.
struct MailboxLocalBlocks {
  static constexpr uint32_t kWriteBlockBytes = 16;
  static constexpr uint32_t kReadBlockBytes = 32;

  MailboxLocalBlocks() {
    wdm::KeInitializeSpinLock(&lock, wdm::SpinLockRank::Leaf, "mailbox blocks");
  }

  wdm::KSpinLock lock;      // the blocks change under it
  uint16_t switchWord = 0;  // index -10: 1 on, 0 off
  uint8_t writeBlock[kWriteBlockBytes] = {};
  uint8_t readBlock[kReadBlockBytes] = {};
};

// The drive table's side of the parameter requests (entry from 0); true when answered.
class DriveParameterPort {
 public:
  virtual ~DriveParameterPort() = default;
  virtual bool ReadParameter(int entry, uint16_t index, uint16_t& out) = 0;
  virtual bool WriteParameter(int entry, int32_t request, uint16_t value) = 0;
};

// The master's CoE side of the non-negative indexes.
class MailboxSdoPort {
 public:
  static constexpr uint32_t kBufferBytes = 64;
  virtual ~MailboxSdoPort() = default;
  // True when queued.
  virtual bool StartDownload(uint16_t slave, uint16_t index, uint8_t subindex, const uint8_t* data,
                             uint32_t length) = 0;
  virtual bool StartUpload(uint16_t slave, uint16_t index, uint8_t subindex, uint32_t length) = 0;
  // False while no answer has come; then the result, and for an upload its bytes (at most
  // kBufferBytes). Taking an answer ends the wait.
  virtual bool TakeAnswer(uint32_t& result, const uint8_t*& data, uint32_t& length) = 0;
};

// Serves one request in place; local is the master's local state, drives its drive table
// (null: none), sdo the master's CoE requests (null: none).
void ServeMailboxRequest(EcatMailboxRecord& record, MailboxLocalBlocks& local,
                         DriveParameterPort* drives = nullptr, MailboxSdoPort* sdo = nullptr);
