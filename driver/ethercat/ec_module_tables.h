#pragma once
// The EtherCAT slave table and drive table: per-slave slots from byte 800 of the core's
// field-bus images, moved to and from the records the core binds (point kinds 13 and 30)
// around each tick while the bus's process data is valid.
//
//   slave slot (5 bytes)  in: latch-done bits, value, latched value; out: latch request at 0,
//                         output value at 3. The pointer moves 5 after an entry in use, 20
//                         after one that is not.
//   drive slot (6 bytes)  in: actual position, status word; out: target position, control
//                         word. The pointer moves 20 after an entry in use, 5 after one that
//                         is not.
//
// The records are the resolvers' (driver/io_resolvers.cpp): entry n is channel n of the
// table's BoardRecord, in use by its used flag, its mode the sub-address (flag byte) the
// point was declared with. A slot that would pass the 2048-byte images is not exchanged.
#include <cstdint>

#include "driver/board_records.h"
#include "driver/mailbox.h"

inline constexpr uint32_t kEcatSlotBase = 800;
inline constexpr uint32_t kEcatSlotImageBytes = 2048;
inline constexpr int kEcatSlaveEntries = 64;
inline constexpr int kEcatDriveEntries = 63;

// Fields of the slave entry's 40-byte channel record.
inline constexpr int kSlaveRecordCommand = 12;  // bit 0 arm latch 1, bit 1 arm latch 2
inline constexpr int kSlaveRecordOutput = 16;
inline constexpr int kSlaveRecordInput = 20;
inline constexpr int kSlaveRecordLatch1 = 24;
inline constexpr int kSlaveRecordLatch2 = 28;
inline constexpr int kSlaveRecordLatchEvent = 32;
inline constexpr int kSlaveRecordBytes = 40;

// Fields of the drive entry's 48-byte record.
inline constexpr int kDriveRecordActual = 0;
inline constexpr int kDriveRecordStatus = 12;
inline constexpr int kDriveRecordTarget = 26;
inline constexpr int kDriveRecordPositionMode = 36;  // 1 or 2: send the target
inline constexpr int kDriveRecordFlags = 38;         // bit 0: drive enabled
inline constexpr int kDriveRecordBytes = 48;

inline constexpr uint16_t kDriveEnabledControlWord = 0x1F;
inline constexpr uint16_t kDriveDisabledControlWord = 0x06;
// Parameter requests of the mailbox request (negative indexes).
inline constexpr uint16_t kDriveStatusIndex = 0xFFFF;
inline constexpr int32_t kOverrideOn = -1;
inline constexpr int32_t kOverrideOff = -999;

class EcatSlaveTable {
 public:
  explicit EcatSlaveTable(BoardRecord& record) : record_(record) {}

  // Before the tick: values and latches from the input slots into the records.
  void PublishStates(const uint8_t* coreInputs, uint8_t* coreOutputs);
  // After the tick: the records' output values into the output slots.
  void PublishWords(uint8_t* coreOutputs) const;
  // Latch states back to idle (a new declaration, a stop).
  void Reset();

 private:
  template <class Visit>
  void ForEachSlot(Visit visit) const;

  BoardRecord& record_;
  uint32_t latchState_[2][kEcatSlaveEntries + 1] = {};
};

class DriveTable {
 public:
  // inUse: the driver's drive-table-in-use word (set by the first kind-30 declaration).
  DriveTable(BoardRecord& record, uint32_t& inUse) : record_(record), inUse_(inUse) {}

  // Before the tick: positions and status words into the records.
  void CopyStatus(const uint8_t* coreInputs);
  // After the tick: targets (position modes 1 and 2) and control words into the slots.
  void CopyCommands(uint8_t* coreOutputs) const;

  // The mailbox's parameter requests (entry from 0). Answered only while the table is in
  // use, the bus's data valid and the entry declared: then true.
  bool ReadParameter(bool dataValid, int entry, uint16_t index, const uint8_t* coreInputs,
                     uint16_t& out) const;
  bool WriteParameter(bool dataValid, int entry, int32_t request, uint16_t value);

  // In use 0 and every override off (the module lists cleared).
  void Reset();

 private:
  template <class Visit>
  void ForEachSlot(Visit visit) const;
  bool EntryUsable(bool dataValid, int entry) const;

  BoardRecord& record_;
  uint32_t& inUse_;
  bool overrideActive_[kEcatDriveEntries + 1] = {};
  uint16_t overrideValue_[kEcatDriveEntries + 1] = {};
};

// The drive table as the mailbox request reaches it: valid is the master's
// process-data-valid flag, coreInputs the core's field-bus input image.
class DriveTablePort final : public DriveParameterPort {
 public:
  DriveTablePort(DriveTable& table, const uint32_t& valid, const uint8_t* coreInputs)
      : table_(table), valid_(valid), coreInputs_(coreInputs) {}
  bool ReadParameter(int entry, uint16_t index, uint16_t& out) override {
    return table_.ReadParameter(valid_ != 0, entry, index, coreInputs_, out);
  }
  bool WriteParameter(int entry, int32_t request, uint16_t value) override {
    return table_.WriteParameter(valid_ != 0, entry, request, value);
  }

 private:
  DriveTable& table_;
  const uint32_t& valid_;
  const uint8_t* coreInputs_;
};
