/*
 * Brings a SERCOS ring up by editing a local image of the board's window, sending the changed
 * ranges and triggering them through the command register. Start fixes the order: drives, phase 0,
 * ring parameters, phase 2, operation modes, telegram entries, phases 3 and 4, cycle start; a
 * phase that is not reached ends it with 1. One shared ring object holds the image and the drive
 * list, which stays filled after a failed start. The drive reader is installed only once Start
 * succeeded with at least one drive.
 */
#include "server/devicelink/sercos_ring.h"

#include <cctype>
#include <cstring>

#include "platform/win32/clock.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/sercos3_ring.h"
#include "server/devicelink/sercos_parameters.h"

namespace {

constexpr uint32_t kBlockBytes = 104;
constexpr uint32_t kRequestedPhase = 14;
constexpr uint32_t kPhaseStatus = 24;
constexpr uint16_t kPhaseReached = 0xE001;
constexpr uint32_t kStride = 214;
constexpr uint32_t kCommandValueEntry = 0x082;
constexpr uint32_t kFeedbackEntry = 0x094;
constexpr uint32_t kTelegramEntryBytes = 18;
constexpr uint32_t kServiceEntry = 0x14C;
constexpr uint32_t kServiceEntryBytes = 10;
constexpr uint32_t kCommandRegister = 0xFFE;
constexpr uint8_t kParametersLoaded = 0x08;
constexpr uint8_t kChangePhase = 0x20;
constexpr uint8_t kServiceTransfer = 0x04;
constexpr uint8_t kResetErrors = 0x40;
constexpr uint8_t kWriteControl = 0x3F;
constexpr uint8_t kAnswerDone = 0x04;
constexpr uint8_t kAnswerFailed = 0x80;
constexpr uint32_t kTransferDone = 0x403;
constexpr int kPhasePolls = 100;
constexpr uint32_t kPhasePollMs = 100;
constexpr int kTransferPolls = 50;
constexpr uint32_t kTransferPollMs = 10;

// Requests go to the SERCOS board only: with another device (or none) open nothing is sent
// and every read answers zeros.
win32::HANDLE RingDevice() { return DeviceFlags().sercos ? DriverDevice().main : kNoHandle; }

// Slot 2's service entry is at 332 + 2 * 214 = 760. Slot 7's ends at 332 + 1498 + 10 = 1840,
// exactly the image's 0x730 bytes, so a slot outside 0-7 would leave the image.
uint32_t SlotAt(int slot, uint32_t offset) {
  return offset + kStride * static_cast<uint32_t>(slot);
}

bool IsSlot(int32_t address) { return address >= 1 && address <= CSercosRing::kSlots; }

}  // namespace

// "P-1-0005" gives 5 | 1 << 12 | 0x8000 = 0x9005. A third character that is no digit counts as set
// 0, and the 12-bit mask turns a number of 4097 into 1.
uint16_t ParseIdn(const char* text) {
  if (text == nullptr || std::strlen(text) < 5) return 0;
  uint32_t number = 0;
  const char* c = text + 4;
  for (int n = 0; n < 9 && std::isdigit(static_cast<unsigned char>(*c)) != 0; ++n, ++c) {
    number = number * 10 + static_cast<uint32_t>(*c - '0');
  }
  number &= 0xFFF;
  const uint32_t set =
      std::isdigit(static_cast<unsigned char>(text[2])) != 0 ? (text[2] - '0') & 7u : 0u;
  const uint32_t product = text[0] == 'P' || text[0] == 'p' ? 0x8000u : 0u;
  return static_cast<uint16_t>(number | set << 12 | product);
}

void CSercosRing::SetWord(uint32_t offset, uint16_t value) {
  std::memcpy(image_ + offset, &value, 2);
}

uint16_t CSercosRing::Word(uint32_t offset) const {
  uint16_t value;
  std::memcpy(&value, image_ + offset, 2);
  return value;
}

void CSercosRing::WriteImage(uint32_t offset, uint32_t length) {
  WriteSercosMemory(RingDevice(), offset, image_ + offset, length);
}

void CSercosRing::Command(uint8_t mask, uint8_t command) {
  const uint8_t bytes[2] = {mask, command};
  WriteSercosMemory(RingDevice(), kCommandRegister, bytes, sizeof bytes);
}

// Replaces the block in the image, so words set there but not yet sent are lost. A failed read
// leaves zeros, which match no phase status.
void CSercosRing::ReadRingParameters() { ReadSercosMemory(RingDevice(), 0, image_, kBlockBytes); }

void CSercosRing::WriteRingParameters() {
  WriteImage(0, kBlockBytes);
  Command(0, kParametersLoaded);
}

bool CSercosRing::SetRingPhase(uint16_t phase) {
  // The change command carries no phase of its own, so the block with the requested phase has to
  // go out first. It goes out whole, so the image must already hold the ring parameters.
  SetWord(kRequestedPhase, phase);
  WriteImage(0, kBlockBytes);
  Command(0, kChangePhase);
  // Phase 3 is reached when the status reads 0xE001 + 3 = 0xE004.
  const auto expected = static_cast<uint16_t>(kPhaseReached + phase);
  for (int i = 0; i < kPhasePolls; ++i) {
    ReadRingParameters();
    if (Word(kPhaseStatus) == expected) return true;
    win32::SleepOnClock(kPhasePollMs);
  }
  ReportSercosPhaseFailure(phase);
  return false;
}

// Fills the service entry of each slot in the mask, starts them all with one command, then judges
// each answer by itself. values is indexed by slot, not by the drive's place in the list. Mask 0
// still sends the command and returns true.
bool CSercosRing::WriteDriveParameter(const char* idnText, const int32_t (&values)[kSlots],
                                      uint8_t mask, uint16_t length) {
  const uint16_t idn = ParseIdn(idnText);
  for (int d = 0; d < kSlots; ++d) {
    if ((mask & (1u << d)) == 0) continue;
    uint8_t* entry = image_ + SlotAt(d, kServiceEntry);
    std::memset(entry, 0, kServiceEntryBytes);
    std::memcpy(entry, &length, 2);
    entry[2] = kWriteControl;
    std::memcpy(entry + 4, &idn, 2);
    // Four bytes are copied whatever length says; a two-byte mode sits in the low half, which
    // comes first on little-endian Windows.
    std::memcpy(entry + 6, &values[d], 4);
    WriteImage(SlotAt(d, kServiceEntry), kServiceEntryBytes);
  }
  Command(mask, kServiceTransfer);
  for (int i = 0; i < kTransferPolls; ++i) {
    uint32_t words[2] = {0, 0};
    if (SetupRequest(RingDevice(), DriverIoControl::ReadServiceStatus, words, sizeof words, words,
                     sizeof words) &&
        (words[1] & kTransferDone) == kTransferDone) {
      break;
    }
    win32::SleepOnClock(kTransferPollMs);  // after the last poll the answers are read anyway
  }
  bool acknowledged = true;
  for (int d = 0; d < kSlots; ++d) {
    if ((mask & (1u << d)) == 0) continue;
    const uint32_t at = SlotAt(d, kServiceEntry);
    ReadSercosMemory(RingDevice(), at, image_ + at, kServiceEntryBytes);
    // The request's own control byte carries the done bit too: an entry that still holds
    // it was never answered, so it acknowledges nothing.
    const uint8_t control = image_[at + 2];
    // 0x04 acknowledges and 0x84 does not; neither does 0, which is what a failed read leaves.
    if (control == kWriteControl || (control & kAnswerFailed) != 0 ||
        (control & kAnswerDone) == 0) {
      acknowledged = false;
    }
  }
  return acknowledged;
}

void CSercosRing::SetCommandValueIdn(int slot, uint16_t flag, uint16_t idn) {
  const uint32_t at = SlotAt(slot, kCommandValueEntry);
  std::memset(image_ + at, 0, kTelegramEntryBytes);
  SetWord(at, flag);
  SetWord(at + 2, idn);
  WriteImage(at, kTelegramEntryBytes);
}

void CSercosRing::SetFeedbackIdns(int slot, const uint16_t (&idns)[5]) {
  const uint32_t at = SlotAt(slot, kFeedbackEntry);
  std::memset(image_ + at, 0, kTelegramEntryBytes);
  for (uint32_t i = 0; i < 5; ++i) SetWord(at + 2 * i, idns[i]);
  WriteImage(at, kTelegramEntryBytes);
}

int16_t CSercosRing::Start() {
  drives_ = CollectSercosDrives();
  // Leaves before the settings read, which writes missing defaults back to the file, and before
  // any board request.
  if (drives_.empty()) return 0;
  const SercosRingSettings settings = ReadSercosRingSettings("Sercos", "SercosCycleTime");
  // SetRingPhase sends the whole block, so without this read the first phase request would
  // overwrite the board's parameters with the image's old contents.
  ReadRingParameters();
  if (!SetRingPhase(0)) return 1;

  const auto word = [](int32_t value) { return static_cast<uint16_t>(value); };
  // Set after phase 0, because the phase polls read the block back over the image.
  for (uint32_t at : {0u, 2u, 30u, 32u, 34u, 86u}) SetWord(at, 0);
  SetWord(4, word(settings.dataRate));
  SetWord(6, word(settings.cycleTime));
  SetWord(8, word(settings.cycleTime));
  SetWord(12, word(settings.dwellTime));
  SetWord(26, word(settings.opticalTransmitPower));
  SetWord(28, 2);
  SetWord(38, 150);
  SetWord(66, 1);
  for (uint32_t i = 0; i < 8; ++i) {
    SetWord(70 + 2 * i, 7);
    SetWord(88 + 2 * i, 0);
  }
  WriteRingParameters();
  if (!SetRingPhase(2)) return 1;

  int32_t modes[kSlots] = {};
  uint8_t mask = 0;
  for (const SercosDrive& d : drives_) {
    if (!IsSlot(d.physicalDac)) continue;
    const int slot = d.physicalDac - 1;
    // Collected drives have kinds 200-202 only, so the last case is 201. Two drives with one
    // address share a slot, and the later one's mode stands.
    modes[slot] = d.kindDac == 200 ? settings.positionCode : d.kindDac == 202 ? 1 : 2;
    mask = static_cast<uint8_t>(mask | 1u << slot);
  }
  WriteDriveParameter("S-0-0032", modes, mask, 2);  // a drive that refuses is not reported

  for (const SercosDrive& d : drives_) {
    if (!IsSlot(d.physicalDac)) continue;
    if (d.kindDac == 200) {
      SetCommandValueIdn(d.physicalDac - 1, 1, 47);  // position command value
    } else if (d.kindDac == 202) {
      SetCommandValueIdn(d.physicalDac - 1, 0, 80);  // torque command value
    } else {
      SetCommandValueIdn(d.physicalDac - 1, 1, 36);  // velocity command value
    }
  }
  // Diagnostic, position feedback, following distance, torque and velocity feedback.
  static constexpr uint16_t kFeedback[5] = {11, 51, 189, 84, 40};
  // Feedback goes by the transducer's address, which can name another slot than the command
  // address of the same axis.
  for (const SercosDrive& d : drives_) {
    if (IsSlot(d.physicalTransducer)) SetFeedbackIdns(d.physicalTransducer - 1, kFeedback);
  }
  // When phase 3 fails, phase 4 is not requested and no second message appears.
  if (!SetRingPhase(3) || !SetRingPhase(4)) return 1;
  const uint32_t start[2] = {0, static_cast<uint32_t>(settings.dwellTime)};
  SetupRequest(RingDevice(), DriverIoControl::EnableSercosCycle, start, sizeof start, nullptr, 0);
  return 0;
}

bool CSercosRing::ReadDriveParameter(int axisNumber, int kind, double* value) const {
  if (drives_.empty()) return false;
  return ReadSercosDriveValue(RingDevice(), axisNumber, kind, value);
}

void CSercosRing::ResetSercosErrors() { Command(0, kResetErrors); }

CSercosRing& SercosRing() {
  static CSercosRing ring;
  return ring;
}

void StartSercosRingAtStartup() {
  // Has to come before the reader is cleared, or that would take out the reader the SERCOS III
  // ring installed.
  if (DeviceFlags().sercosIIIWanted) return;  // the SERCOS III ring started at discovery
  SetSercosParameterReader(nullptr);          // a ring of an earlier start-up
  // Start also returns 0 without drives, hence the second test.
  if (SercosRing().Start() != 0 || SercosRing().Drives().empty()) return;
  SetSercosParameterReader([](int axisNumber, int parameter, double* value) {
    return SercosRing().ReadDriveParameter(axisNumber, parameter, value);
  });
}

void ResetSercosRingErrors() {
  // The drive list survives a failed start, so a ring stuck in a lower phase gets its reset too.
  if (!SercosRing().Drives().empty()) SercosRing().ResetSercosErrors();
  ResetSercosIIIRingErrors();
}
