/*
 * Brings a Sercos III ring into cyclic operation through the driver's memory window, and takes it
 * down again. Start collects the drives, steps the ring through its phases and, between phases 2
 * and 3, configures the nodes by service requests. Each request is written to the node's entry and
 * its status entry is then polled for the answer. The drive list held by the single ring object
 * decides whether reset, parameter reads and shutdown do anything.
 */
#include "server/devicelink/sercos3_ring.h"

#include <cstring>

#include "platform/win32/clock.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/sercos_parameters.h"

namespace {

constexpr uint32_t kPhaseRequest = 0x20004;
constexpr uint32_t kErrorReset = 0x2000C;
constexpr uint32_t kRingStatus = 0x20020;
constexpr uint32_t kRequests = 0x40000;
constexpr uint32_t kStatuses = 0x44000;
constexpr uint32_t kEntryBytes = 32;
constexpr uint32_t kBuffers = 0x200000;
constexpr uint32_t kBufferStride = 0x10000;
constexpr uint32_t kMostData = 512;
constexpr uint16_t kAnswered = 0x0002;
constexpr uint16_t kBusy = 0x0040;
constexpr uint16_t kFinished = 0x0080;
constexpr uint16_t kFailed = 0x8000;
constexpr uint8_t kOperationData = 7;
constexpr int kPolls = 100;
constexpr uint32_t kPollMs = 100;

bool ReadMemory(uint32_t offset, void* data, uint32_t length) {
  return ReadSercosMemory(DriverDevice().main, offset, data, length);
}

bool WriteMemory(uint32_t offset, const void* data, uint32_t length) {
  return WriteSercosMemory(DriverDevice().main, offset, data, length);
}

struct StatusEntry {
  uint32_t idn;
  uint16_t error;
  uint16_t status;
};

// Of the 32 bytes, only the IDN at 0, the error code at 8 and the status word at 18 are used.
StatusEntry ReadStatusEntry(uint16_t node) {
  uint8_t entry[kEntryBytes];
  ReadMemory(kStatuses + kEntryBytes * node, entry, kEntryBytes);
  StatusEntry e;
  std::memcpy(&e.idn, entry, 4);
  std::memcpy(&e.error, entry + 8, 2);
  std::memcpy(&e.status, entry + 18, 2);
  return e;
}

// The request entry: IDN, length, the data field (8 bytes), control word.
int WriteRequestEntry(uint16_t node, uint32_t idn, uint16_t length, const void* field,
                      uint32_t fieldBytes, uint16_t control) {
  // A node still busy with a request keeps it: nothing is written and 1 tells the caller so.
  if ((ReadStatusEntry(node).status & kBusy) != 0) return 1;
  uint8_t entry[kEntryBytes] = {};
  std::memcpy(entry, &idn, 4);
  std::memcpy(entry + 4, &length, 2);
  if (field != nullptr) std::memcpy(entry + 8, field, fieldBytes);
  std::memcpy(entry + 16, &control, 2);
  WriteMemory(kRequests + kEntryBytes * node, entry, kEntryBytes);
  return 0;
}

using Sender = int (*)(uint16_t, uint32_t, uint8_t, const void*, uint16_t);

// Polls up to 100 times, 100 ms apart, so an unanswered request blocks the caller for about ten
// seconds. Only a finished answer ends the wait early; otherwise the result of the last poll is
// returned.
int SendAndWait(Sender send, uint16_t node, uint32_t idn, const void* data, uint16_t length) {
  if (send(node, idn, kOperationData, data, length) != 0)
    return SercosIIIServiceResult::kNotAnswered;
  int result = SercosIIIServiceResult::kNotAnswered;
  for (int i = 0; i < kPolls; ++i) {
    uint16_t code = 0;
    result = CheckSercosIIIService(node, idn, &code);
    if (result == SercosIIIServiceResult::kFinished) return result;
    win32::SleepOnClock(kPollMs);
  }
  return result;
}

// The address goes in the top byte: address 1 with 0x018672 gives 0x01018672.
uint32_t Idn(uint16_t address, uint32_t low) {
  return (static_cast<uint32_t>(address) << 24) + low;
}

// Copies the words back to back; out must have room for two bytes per word.
void Words(uint8_t* out, std::initializer_list<uint16_t> words) {
  for (uint16_t w : words) {
    std::memcpy(out, &w, 2);
    out += 2;
  }
}

// Returns true on failure, and the first write that fails skips the rest. The first two go as
// short requests, the last two through the node's buffer.
bool ConfigureSteps(uint16_t address, uint16_t first, uint16_t second, uint16_t third,
                    const uint8_t* connection, uint16_t connectionBytes) {
  uint8_t data[8];
  Words(data, {0x8000});
  if (SercosIIIServiceWrite(address, Idn(address, 0x018672), data, 2) != 0) return true;
  Words(data, {first, second});
  if (SercosIIIServiceWrite(address, Idn(address, 0x1E8672), data, 4) != 0) return true;
  Words(data, {first, third});
  if (SercosIIIServiceWriteBuffer(address, Idn(address, 0x1F8672), data, 4) != 0) return true;
  return SercosIIIServiceWriteBuffer(address, Idn(address, 0x01867C), connection,
                                     connectionBytes) != 0;
}

}  // namespace

int WriteSercosIIIShortRequest(uint16_t node, uint32_t idn, uint8_t element, const void* data,
                               uint16_t length) {
  // The data field of the entry holds eight bytes; copying more would run into the control word at
  // 16.
  const uint16_t bytes = length > 8 ? 8 : length;
  return WriteRequestEntry(node, idn, length, data, bytes,
                           static_cast<uint16_t>(((element & 7) << 8) | 2));
}

int WriteSercosIIIServiceWord(uint16_t node, uint32_t idn, uint8_t element, const void* data,
                              uint16_t length) {
  if ((ReadStatusEntry(node).status & kBusy) != 0) return 1;
  // The buffer starts with a four-byte header holding the length, which leaves 508 bytes for data.
  const uint16_t bytes = length > kMostData - 4 ? kMostData - 4 : length;
  uint8_t buffer[kMostData] = {};
  std::memcpy(buffer, &bytes, 2);
  if (data != nullptr) std::memcpy(buffer + 4, data, bytes);
  // The data must be in the node's buffer before the request entry announces it. Node 2 uses
  // 0x200000 + 2 * 0x10000 = 0x220000.
  WriteMemory(kBuffers + kBufferStride * node, buffer, 4u + bytes);
  // The entry's data field carries only the node number; element 7 gives the control word 0x070A.
  return WriteRequestEntry(node, idn, bytes, &node, 2,
                           static_cast<uint16_t>(((element & 7) << 8) | 10));
}

// The IDN is compared first, because the entry may still show another request's answer. Failure is
// tested before busy and finished, so it wins when several bits are set. code is written only for
// a failed or finished request.
int CheckSercosIIIService(uint16_t node, uint32_t idn, uint16_t* code) {
  const StatusEntry e = ReadStatusEntry(node);
  if (e.idn != idn) return SercosIIIServiceResult::kOtherIdn;
  if ((e.status & kAnswered) == 0) return SercosIIIServiceResult::kNotAnswered;
  if ((e.status & kFailed) != 0) {
    *code = e.error;
    return SercosIIIServiceResult::kFailed;
  }
  if ((e.status & kBusy) != 0) return SercosIIIServiceResult::kBusy;
  if ((e.status & kFinished) != 0) {
    *code = 0;
    return SercosIIIServiceResult::kFinished;
  }
  return SercosIIIServiceResult::kOtherIdn;
}

int SercosIIIServiceWrite(uint16_t node, uint32_t idn, const void* data, uint16_t length) {
  return SendAndWait(&WriteSercosIIIShortRequest, node, idn, data, length);
}

int SercosIIIServiceWriteBuffer(uint16_t node, uint32_t idn, const void* data, uint16_t length) {
  return SendAndWait(&WriteSercosIIIServiceWord, node, idn, data, length);
}

// True means a write failed, as in ConfigureSteps.
bool SercosIIIConfigureNode(uint16_t a, uint16_t commandIdn) {
  uint8_t connection[8];
  Words(connection, {0x86, 0, commandIdn, 0});
  return ConfigureSteps(a, a, 0, a, connection, sizeof connection);
}

// Feedback connections are numbered 32 above the transducer, apart from the drive connections 1 to
// 32: transducer 3 gives 35, and 259 as the second word.
bool SercosIIIConfigureNodeFeedback(uint16_t a, uint16_t i1, uint16_t i2, uint16_t i3,
                                    uint16_t i4) {
  const auto c = static_cast<uint16_t>(a + 32);
  uint8_t connection[20];
  Words(connection, {0x87, 0, i1, 0, i2, 0, i3, 0, i4, 0});
  return ConfigureSteps(c, c, static_cast<uint16_t>(a + 256), 0, connection, sizeof connection);
}

void ResetSercosIIIErrors() {
  const uint32_t reset = 3;
  WriteMemory(kErrorReset, &reset, 4);
  // The pause follows a reset only when a device is open; without one there is nothing to wait
  // for.
  if (DriverDevice().main != kNoHandle) win32::SleepOnClock(500);
}

// The phase reached is the second 32-bit word of the ring status. After about ten seconds without
// a match the failure is reported and false returned.
bool CSercosIIIRing::SetPhase(uint32_t phase) {
  WriteMemory(kPhaseRequest, &phase, 4);
  for (int i = 0; i < kPolls; ++i) {
    ReadMemory(kRingStatus, status_, sizeof status_);
    uint32_t reached;
    std::memcpy(&reached, status_ + 4, 4);
    if (reached == phase) return true;
    win32::SleepOnClock(kPollMs);
  }
  ReportSercosPhaseFailure(phase);
  return false;
}

// Returns 0 on success or with no drives, 1 on failure. After a failure the drive list stays
// filled, so shutdown still returns the ring to phase 0.
int16_t CSercosIIIRing::Start() {
  drives_ = CollectSercosDrives();
  if (drives_.empty()) return 0;
  ReadSercosRingSettings("SercosIII", "SercosIIICycleTime");  // none used further
  ReadMemory(kRingStatus, status_, sizeof status_);
  ResetSercosIIIErrors();
  if (!SetPhase(0) || !SetPhase(2)) return 1;
  uint8_t data[2];
  Words(data, {0x0100});
  if (SercosIIIServiceWrite(0, 0x138654, data, 2) != 0) return 1;
  for (const Drive& d : drives_) {
    if (d.physicalDac < 1 || d.physicalDac > 32) continue;
    // Kind 200 selects 47, kind 202 selects 80, and the others 36.
    const uint16_t idn = d.kindDac == 200 ? 47 : d.kindDac == 202 ? 80 : 36;
    SercosIIIConfigureNode(static_cast<uint16_t>(d.physicalDac), idn);  // not examined
  }
  for (const Drive& d : drives_) {
    if (d.physicalTransducer < 1 || d.physicalTransducer > 32) continue;
    SercosIIIConfigureNodeFeedback(static_cast<uint16_t>(d.physicalTransducer), 51, 189, 84, 40);
  }
  // Phase 4 is requested only once phase 3 is reached, and the cycle is enabled only after both.
  if (!SetPhase(3) || !SetPhase(4)) return 1;
  const uint8_t reserved[8] = {};
  SetupRequest(DriverDevice().main, DriverIoControl::EnableSercosCycle, reserved, sizeof reserved,
               nullptr, 0);
  return 0;
}

// Returns true when phase 0 was not reached; the drives are forgotten either way, so later
// parameter reads return false.
bool CSercosIIIRing::Stop() {
  const bool failed = !SetPhase(0);
  drives_.clear();
  return failed;
}

bool CSercosIIIRing::ReadDriveParameter(int axisNumber, int kind, double* value) const {
  if (drives_.empty()) return false;
  return ReadSercosDriveValue(DriverDevice().main, axisNumber, kind, value);
}

CSercosIIIRing& SercosIIIRing() {
  static CSercosIIIRing ring;
  return ring;
}

// With no drives Start also returns 0, so the reader is installed then too and answers false.
void StartSercosIIIRingAtDiscovery() {
  if (SercosIIIRing().Start() != 0) return;
  SetSercosParameterReader([](int axisNumber, int parameter, double* value) {
    return SercosIIIRing().ReadDriveParameter(axisNumber, parameter, value);
  });
}

void ResetSercosIIIRingErrors() {
  if (SercosIIIRing().Drives().empty()) return;
  ResetSercosIIIErrors();
}

void StopSercosIIIRingAtShutdown() {
  if (SercosIIIRing().Drives().empty()) return;
  // The reader is removed before the ring goes down, so parameter reads no longer reach it.
  SetSercosParameterReader(nullptr);
  SercosIIIRing().Stop();
}
