/*
 * Moves slave and drive values between the core's field-bus images and channel records counted
 * from 1. Each table walks its entries in order through its own ForEachSlot, because where a slot
 * starts depends on which earlier entries are in use. The calls before the tick fill the records
 * from the input image, the calls after it fill the output image, and PublishStates also writes
 * latch requests to the output image. Latch states and control-word overrides stay in the tables
 * from tick to tick.
 */
#include "driver/ethercat/ec_module_tables.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/driver_utilities.h"

namespace {

constexpr uint32_t kSlaveSlotBytes = 5;
constexpr uint32_t kDriveSlotBytes = 6;

}  // namespace

// ---- slave table ----

template <class Visit>
void EcatSlaveTable::ForEachSlot(Visit visit) const {
  // The record arrays are indexed by n directly, so the loop runs up to and including count.
  const int count = std::min(record_.highestUsed, kEcatSlaveEntries);
  uint32_t slot = kEcatSlotBase;
  for (int n = 1; n <= count; ++n) {
    const bool used = record_.channelUsed[n] != 0;
    // An entry that does not fit is passed over and the walk goes on. With entries 1 to 63 unused,
    // entry 64 would start at 800 + 63 * 20 = 2060 and gets no visit.
    if (used && slot + kSlaveSlotBytes <= kEcatSlotImageBytes) visit(n, slot);
    // With entries 1 and 3 in use and 2 not, they start at 800, 805 and 825, so a change to one
    // used flag shifts all later slots.
    slot += used ? 5 : 20;
  }
}

void EcatSlaveTable::PublishStates(const uint8_t* in, uint8_t* out) {
  ForEachSlot([&](int n, uint32_t slot) {
    uint8_t* rec = record_.channels + n * kSlaveRecordBytes;
    if (record_.channelSubAddress[n] != 0) {
      // A nonzero sub-address gives input 0 and skips the latch steps, leaving latchState_ as it
      // was.
      StoreRecord<uint32_t>(rec + kSlaveRecordInput, 0);
      return;
    }
    StoreRecord<uint32_t>(rec + kSlaveRecordInput, LoadRecord<uint16_t>(in + slot + 1));
    for (int latch = 0; latch < 2; ++latch) {
      const uint32_t armBit = 1u << latch;
      // Loaded again for each latch, so that storing it for latch 2 does not bring back the arm
      // bit just cleared for latch 1.
      uint32_t command = LoadRecord<uint32_t>(rec + kSlaveRecordCommand);
      uint32_t& state = latchState_[latch][n];
      if ((command & armBit) == 0) {
        state = 0;
      } else if (state == 0) {
        // This pass only places the request; the done bit is first looked at in the next one.
        state = 1;
        out[slot] = static_cast<uint8_t>(latch + 1);
      } else if ((in[slot] & armBit) != 0) {
        StoreRecord<uint32_t>(rec + kSlaveRecordLatchEvent, static_cast<uint32_t>(latch + 1));
        // Clearing the arm bit makes the latch one-shot: the record must set it again for another
        // capture.
        command &= ~armBit;
        StoreRecord<uint32_t>(rec + kSlaveRecordCommand, command);
        StoreRecord<uint32_t>(rec + (latch == 0 ? kSlaveRecordLatch1 : kSlaveRecordLatch2),
                              LoadRecord<uint16_t>(in + slot + 3));
        out[slot] = 0;
        state = 0;
      }
    }
  });
}

void EcatSlaveTable::PublishWords(uint8_t* out) const {
  ForEachSlot([&](int n, uint32_t slot) {
    if (record_.channelSubAddress[n] != 0) return;
    const uint8_t* rec = record_.channels + n * kSlaveRecordBytes;
    // Only the low 16 bits go out: 0x12345 is sent as 0x2345.
    StoreRecord<uint16_t>(out + slot + 3,
                          static_cast<uint16_t>(LoadRecord<uint32_t>(rec + kSlaveRecordOutput)));
  });
}

void EcatSlaveTable::Reset() { std::memset(latchState_, 0, sizeof latchState_); }

// ---- drive table ----

template <class Visit>
void DriveTable::ForEachSlot(Visit visit) const {
  const int count = std::min(record_.highestUsed, kEcatDriveEntries);
  uint32_t slot = kEcatSlotBase;
  for (int n = 1; n <= count; ++n) {
    const bool used = record_.channelUsed[n] != 0;
    if (used && slot + kDriveSlotBytes <= kEcatSlotImageBytes) visit(n, slot);
    // The steps are the reverse of the slave table's. With all 63 entries in use, the last starts
    // at 800 + 62 * 20 = 2040 and ends at 2046, within the image.
    slot += used ? 20 : 5;
  }
}

void DriveTable::CopyStatus(const uint8_t* in) {
  if (inUse_ == 0) return;
  ForEachSlot([&](int n, uint32_t slot) {
    uint8_t* rec = record_.channels + n * kDriveRecordBytes;
    StoreRecord<int32_t>(rec + kDriveRecordActual, LoadRecord<int32_t>(in + slot));
    std::memset(rec + 4, 0, 8);
    std::memset(rec + 20, 0, 4);
    StoreRecord<uint16_t>(rec + kDriveRecordStatus, LoadRecord<uint16_t>(in + slot + 4));
  });
}

void DriveTable::CopyCommands(uint8_t* out) const {
  if (inUse_ == 0) return;
  ForEachSlot([&](int n, uint32_t slot) {
    const uint8_t* rec = record_.channels + n * kDriveRecordBytes;
    const uint16_t mode = LoadRecord<uint16_t>(rec + kDriveRecordPositionMode);
    // In other modes the target bytes of the slot keep what they held.
    if (mode == 1 || mode == 2)
      StoreRecord<int32_t>(out + slot, LoadRecord<int32_t>(rec + kDriveRecordTarget));
    uint16_t control =
        (rec[kDriveRecordFlags] & 1) != 0 ? kDriveEnabledControlWord : kDriveDisabledControlWord;
    // An override replaces the whole control word, whatever the enabled flag says.
    if (overrideActive_[n]) control = overrideValue_[n];
    StoreRecord<uint16_t>(out + slot + 4, control);
  });
}

bool DriveTable::EntryUsable(bool dataValid, int entry) const {
  // The range checks must come before the array access: entry 62 reads channelUsed[63], the last
  // one the table uses.
  return dataValid && inUse_ != 0 && entry >= 0 && entry < kEcatDriveEntries &&
         entry + 1 <= record_.highestUsed && record_.channelUsed[entry + 1] != 0;
}

bool DriveTable::ReadParameter(bool dataValid, int entry, uint16_t index, const uint8_t* in,
                               uint16_t& out) const {
  if (!EntryUsable(dataValid, entry) || index != kDriveStatusIndex) return false;
  bool answered = false;
  // The offset depends on the entries before it, so the walk has to find it; a slot outside the
  // image leaves answered false.
  ForEachSlot([&](int n, uint32_t slot) {
    if (n != entry + 1) return;
    out = LoadRecord<uint16_t>(in + slot + 4);
    answered = true;
  });
  return answered;
}

bool DriveTable::WriteParameter(bool dataValid, int entry, int32_t request, uint16_t value) {
  if (!EntryUsable(dataValid, entry)) return false;
  if (request == kOverrideOff) {
    overrideActive_[entry + 1] = false;
  } else if (request == kOverrideOn) {
    overrideActive_[entry + 1] = true;
    overrideValue_[entry + 1] = value;
  } else {
    return false;
  }
  return true;
}

void DriveTable::Reset() {
  // A reference to the driver's word, so this stops both copies and the parameter requests until
  // it is set again.
  inUse_ = 0;
  std::fill(std::begin(overrideActive_), std::end(overrideActive_), false);
  std::fill(std::begin(overrideValue_), std::end(overrideValue_), uint16_t{0});
}
