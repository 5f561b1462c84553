/*
 * Reads and writes one register of an axis, virtual axis or spindle, and samples up to four
 * registers of one element into a buffer. A register kind from the client is first turned into a
 * driver code; some kinds are then answered from the configuration or the Sercos service, and the
 * others are offered to the drive modules and go to the driver only if no module takes them.
 * Sampling is a start, buffer reads and a stop, and its flag and name are shared by the whole
 * process under one mutex. Element lookups for single registers run under ExecutiveLock.
 */
#include "server/com/axis_register_methods.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "server/com/system_status_methods.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/manual_axis_commands.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kNoDevice = 1;
constexpr int kRefused = 2;   // no element, a refusal, sampling not active
constexpr int kBadKind = 3;   // sampled register kind unknown, or the array failed
constexpr int kSampling = 4;  // sampling already active
constexpr int kBadChannels = 5;

constexpr size_t kRecordNameBytes = 8;
// Far above 255, so it has to be handled before ReadRegisterCodeOf, which would refuse it.
constexpr int kAxisNumberKind = 3333;
constexpr int kModuleReadType = 13;
constexpr int kModuleWriteType = 14;
constexpr uint8_t kSpindleSpeedRegister = 17;
// Replaces code 17 when a spindle is read; the request then also carries kReadSpindleRegisterCode.
constexpr uint8_t kSpindleSpeedSent = 3;
constexpr uint8_t kWriteModeBit = 0x80;

AxisRegisterServices g_defaultServices;
// Atomic so that the services can be exchanged while other threads read registers. The pointer
// does not own its object: whoever installs one keeps it alive while it is in use.
std::atomic<AxisRegisterServices*> g_services{&g_defaultServices};

int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

void SetValue(double* out, double value) {
  if (out != nullptr) *out = value;
}

// ---- the element (found by FindMethodElement) ----

std::string_view Field(const char* text, size_t size) {
  // strnlen bounds the view, so an array filled to its last byte without a terminator is still
  // read within its size.
  return std::string_view(text, strnlen(text, size));
}

bool Named(int iKindName) { return iKindName == 1 || iKindName == 2; }

// The element's three maxima as the register kinds 25, 26, 27 read and write them.
double* Maximum(const ManualElement& e, int kind) {
  // The kind must be 25, 26 or 27, since the index is not checked: kind 26 gives 1, the
  // acceleration. The pointer leads into the live definition, so a write through it changes the
  // configuration in memory. Null comes back only for an element that is neither axis, pair nor
  // spindle, which callers exclude before they dereference it.
  const int i = kind - 25;
  if (AxisDefinition* axis = ManualElementAxis(e)) {
    double* fields[] = {&axis->velMax, &axis->accMax, &axis->decMax};
    return fields[i];
  }
  if (VirtualAxisDefinition* pair = ManualElementPair(e)) {
    // A pair holds two sets of maxima; pairAxis 2 selects the O fields and any other value the A
    // fields.
    if (e.pairAxis == 2) {
      double* fields[] = {&pair->velMaxAxisO, &pair->accMaxAxisO, &pair->decMaxAxisO};
      return fields[i];
    }
    double* fields[] = {&pair->velMaxAxisA, &pair->accMaxAxisA, &pair->decMaxAxisA};
    return fields[i];
  }
  if (SpindleDefinition* spindle = ManualElementSpindle(e)) {
    double* fields[] = {&spindle->turnMax, &spindle->accMax, &spindle->decMax};
    return fields[i];
  }
  return nullptr;
}

bool IsMaximumKind(int kind) { return kind >= 25 && kind <= 27; }

// The element's name into entry 0; false when it does not fit the 8-byte field with room for
// its terminator (never sent, never cut to another element's name).
bool PutName(AxisRegisterRecord& record, int entry, std::string_view name) {
  // Seven characters fit, eight are refused.
  if (name.size() >= kRecordNameBytes) return false;
  std::memcpy(record.entries[entry].name, name.data(), name.size());
  return true;
}

AxisRegisterRecord NewRecord(int16_t code, uint16_t length) {
  // count and parameter keep the record's own defaults; callers that send a single entry rely on
  // that for count.
  AxisRegisterRecord record;
  record.header.code = code;
  record.header.id = -1;
  record.header.length = length;
  return record;
}

bool IsSercosKind(int kind) { return kind >= 91 && kind <= 95; }
bool IsSercosAxis(const AxisDefinition* axis) {
  // A null axis answers false, so an element without an axis definition never takes the Sercos
  // path.
  return axis != nullptr && axis->kindBoardDac >= 200 && axis->kindBoardDac <= 202;
}

// ---- sampling ----

struct Sampling {
  // Also guards name, so the stop sends the name its start stored.
  std::mutex mutex;  // from the test of the flag to the send of the record
  bool active = false;
  char name[kMethodNameChars] = {};
};
Sampling g_sampling;

bool SampledCodeOf(int kind, uint8_t* code) {
  // Indexed by kind, so only 0 to 6 can be sampled: kind 3 gives code 6. The codes equal the first
  // seven of ReadRegisterCodeOf.
  static constexpr uint8_t kCodes[] = {2, 1, 14, 6, 7, 9, 17};
  if (kind < 0 || kind >= static_cast<int>(sizeof kCodes)) return false;
  *code = kCodes[kind];
  return true;
}

void SetSampledName(std::string_view name) {
  // Cuts a long name to leave room for the terminator, which the memset supplies. The caller holds
  // g_sampling.mutex.
  const size_t n = name.size() < kMethodNameChars - 1 ? name.size() : kMethodNameChars - 1;
  std::memset(g_sampling.name, 0, sizeof g_sampling.name);
  std::memcpy(g_sampling.name, name.data(), n);
}

}  // namespace

bool ReadRegisterCodeOf(int kind, uint8_t* code) {
  // Kinds 0 to 24 go through the table, 31 and 32 have codes of their own, and the rest up to 255
  // pass unchanged: 6 gives 17, 31 gives 44, 40 gives 40. Kinds 25 to 28 give 0 because a named
  // element answers them from its definition before a code is sent. Outside 0 to 255 the answer is
  // false and *code is untouched.
  static constexpr uint8_t kLow[] = {2,  1,  14, 6,  7, 9, 17, 15, 20, 19, 16, 21, 0,
                                     23, 24, 22, 18, 3, 4, 5,  8,  10, 11, 12, 13};
  if (kind >= 0 && kind <= 24) {
    *code = kLow[kind];
  } else if (kind >= 25 && kind <= 28) {
    *code = 0;
  } else if (kind == 31) {
    *code = 44;
  } else if (kind == 32) {
    *code = 45;
  } else if (kind >= 0 && kind <= 255) {
    *code = static_cast<uint8_t>(kind);
  } else {
    return false;
  }
  return true;
}

bool WriteRegisterCodeOf(int kind, uint8_t* code) {
  // Shares the read table up to 27 only. Above that the kind is the code, so 31 is written as 31
  // although it is read as 44.
  if (kind >= 0 && kind <= 27) return ReadRegisterCodeOf(kind, code);
  if (kind < 0 || kind > 255) return false;
  *code = static_cast<uint8_t>(kind);
  return true;
}

void SetAxisRegisterServices(AxisRegisterServices* services) {
  // Null puts the default services back.
  g_services.store(services != nullptr ? services : &g_defaultServices);
}

int ReadAxisRegisterMethod(int iKindName, std::string_view sAxisName, int iNumberAxis,
                           int iKindRegister, double* pdValue, int* piError) {
  if (piError != nullptr) *piError = 0;
  // Set before the first test, so a refused read leaves 0 and not the client's old value.
  SetValue(pdValue, 0.0);
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  if (iKindRegister == kAxisNumberKind) {
    // Answered by name only. A number, an unknown name or an element that is not an axis gives
    // value 0 with result 0, not an error.
    if (iKindName == 1) {
      win32::Guard guard(ExecutiveLock());
      if (const AxisDefinition* axis = ManualElementAxis(FindMethodElement(1, sAxisName, 0))) {
        SetValue(pdValue, axis->number);
      }
    }
    return 0;
  }
  uint8_t code = 0;
  if (!ReadRegisterCodeOf(iKindRegister, &code)) return Refuse(piError, kRefused);
  AxisRegisterRecord record = NewRecord(kReadRegisterCode, sizeof(AxisRegisterRecord));
  bool spindle = false;
  int sercosAxis = -1;  // the axis number for a Sercos read, -1 none
  {
    // The element tables and the modules' IfDrive are used under ExecutiveLock; the Sercos
    // service and the driver call are made after it.
    win32::Guard guard(ExecutiveLock());
    const ManualElement e = FindMethodElement(iKindName, sAxisName, iNumberAxis);
    const AxisDefinition* axis = ManualElementAxis(e);
    spindle = e.kind == ManualElementKind::Spindle;
    if (Named(iKindName)) {
      if (e.kind == ManualElementKind::None) return Refuse(piError, kRefused);
      if (IsMaximumKind(iKindRegister)) {
        // The element is known to exist and the kind to be in range, so Maximum cannot answer null
        // here.
        SetValue(pdValue, *Maximum(e, iKindRegister));
        return 0;
      }
      // Only an axis has this flag; another element with kind 28 continues with code 0.
      if (iKindRegister == 28 && axis != nullptr) {
        SetValue(pdValue, axis->busyFlag != 0 ? 1.0 : 0.0);
        return 0;
      }
      if (spindle) {
        record.header.code = kReadSpindleRegisterCode;
        // Kind 6 became 17 above and leaves as 3 for a spindle.
        if (code == kSpindleSpeedRegister) code = kSpindleSpeedSent;
      }
      if (!PutName(record, 0, ManualElementName(e))) return Refuse(piError, kRefused);
    }
    // Set after the spindle's exchange, so the modules and the driver see the same code. When no
    // element is named, the entry's name stays unfilled.
    record.parameter = code;

    const ModuleTake take =
        OfferToAxisModules(kModulesWithoutPellor, &record.header, kModuleReadType);
    // A module that takes the request writes its value into the same record, and the driver is
    // then not asked, even if the module refuses.
    if (take.taken) {
      if (take.answer != 0) return Refuse(piError, kRefused);
      SetValue(pdValue, record.entries[0].value);
      return 0;
    }
    // The number is copied while the lock is held, so the definition is not touched after its
    // release.
    if (IsSercosKind(iKindRegister) && IsSercosAxis(axis)) sercosAxis = axis->number;
  }
  // These kinds end here and never reach the driver. The service counts from 1: kind 91 asks for
  // parameter 1, kind 95 for 5. An axis on another board is refused.
  if (IsSercosKind(iKindRegister)) {
    double value = 0.0;
    if (sercosAxis < 0 ||
        !g_services.load()->ReadSercosParameter(sercosAxis, iKindRegister - 90, &value)) {
      return Refuse(piError, kRefused);
    }
    SetValue(pdValue, value);
    return 0;
  }
  SendDriverCommand(&record.header);
  if (record.header.status != 0) return Refuse(piError, kRefused);
  double value = record.entries[0].value;
  if (spindle) {
    AxisRegisterServices& services = *g_services.load();
    const double last = services.LastSpindleSpeed();
    // Caps a spindle's reading at the last speed when a factor is in force: with last 1000, a
    // reading of 1012 becomes 1000 and 990 stays.
    if (services.SpindleSpeedFactor() != 0.0 && value != 0.0 && value > last) value = last;
  }
  SetValue(pdValue, value);
  return 0;
}

int WriteAxisRegisterMethod(int iKindName, std::string_view sAxisName, int iNumberAxis,
                            int iKindRegister, int iMode, double dValue, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  uint8_t code = 0;
  if (!WriteRegisterCodeOf(iKindRegister, &code)) return Refuse(piError, kRefused);
  AxisRegisterRecord record = NewRecord(kWriteRegisterCode, sizeof(AxisRegisterRecord));
  // Unlike the read, this holds the lock to the end, driver call included, so ExecutiveLock has to
  // come before any lock that call takes.
  win32::Guard guard(ExecutiveLock());  // the element tables and the modules' IfDrive
  if (Named(iKindName)) {
    const ManualElement e = FindMethodElement(iKindName, sAxisName, iNumberAxis);
    if (e.kind == ManualElementKind::None) return Refuse(piError, kRefused);
    // Maxima are changed in the definition only; no record is sent and iMode plays no part.
    if (IsMaximumKind(iKindRegister)) {
      *Maximum(e, iKindRegister) = dValue;
      return 0;
    }
    if (!PutName(record, 0, ManualElementName(e))) return Refuse(piError, kRefused);
  }
  // A non-zero iMode sets the top bit: kind 0 has code 2 and goes out as 0x82.
  record.parameter = iMode != 0 ? static_cast<uint8_t>(code | kWriteModeBit) : code;
  record.entries[0].value = dValue;
  const ModuleTake take =
      OfferToAxisModules(kModulesWithoutPellor, &record.header, kModuleWriteType);
  if (!take.taken) SendDriverCommand(&record.header);
  // Exactly one side handled the request, and its answer alone decides the result.
  const int16_t status = take.taken ? take.answer : record.header.status;
  return status == 0 ? 0 : Refuse(piError, kRefused);
}

int StartAxisBufferMethod(int iKindName, std::string_view sAxisName, int iNumberAxis,
                          int iNumberRegister, int iKindRegister1, int iKindRegister2,
                          int iKindRegister3, int iKindRegister4, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  // Held through the send, so a second start waits and then finds the flag set, and a stop cannot
  // overtake the start.
  std::lock_guard<std::mutex> lock(g_sampling.mutex);
  if (g_sampling.active) return Refuse(piError, kSampling);
  if (iKindName == 1) SetSampledName(sAxisName);  // named before the lookup, found or not
  const ManualElement e = FindMethodElement(iKindName, sAxisName, iNumberAxis);
  if (e.kind == ManualElementKind::None) return Refuse(piError, kRefused);
  if (iKindName == 2) SetSampledName(ManualElementName(e));
  const std::string_view name = Field(g_sampling.name, sizeof g_sampling.name);
  if (iNumberRegister < 1 || iNumberRegister > 4) return Refuse(piError, kBadChannels);
  const int n = iNumberRegister;
  // Each channel adds 16 bytes: one gives 33, four give 81. Only the entries in use travel.
  AxisRegisterRecord record = NewRecord(kWriteRegisterCode, static_cast<uint16_t>(16 * n + 17));
  record.count = static_cast<int16_t>(n);
  record.parameter = kSamplingStartRegister;
  const int kinds[4] = {iKindRegister1, iKindRegister2, iKindRegister3, iKindRegister4};
  // Every entry repeats the element's name and carries its register code in the value field. Kinds
  // beyond n are not looked at. A refusal inside the loop comes before the flag is set, so another
  // start can follow at once.
  for (int i = 0; i < n; ++i) {
    uint8_t code = 0;
    if (!SampledCodeOf(kinds[i], &code)) return Refuse(piError, kBadKind);
    if (!PutName(record, i, name)) return Refuse(piError, kRefused);
    record.entries[i].value = code;
  }
  g_sampling.active = true;  // stays set when the driver refuses, until the stop
  SendDriverCommand(&record.header);
  return record.header.status == 0 ? 0 : Refuse(piError, kRefused);
}

int StopAxisBufferMethod(int* piError) {
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  std::lock_guard<std::mutex> lock(g_sampling.mutex);
  if (!g_sampling.active) return Refuse(piError, kRefused);
  // Cleared before the send, so a driver that refuses the stop does not block the next start; a
  // second stop is refused with 2.
  g_sampling.active = false;
  // 33 is the start's length formula for one channel, 16 * 1 + 17.
  AxisRegisterRecord record = NewRecord(kWriteRegisterCode, 33);
  record.parameter = kSamplingStopRegister;
  // The start accepted only names that fit the field.
  PutName(record, 0, Field(g_sampling.name, sizeof g_sampling.name));
  SendDriverCommand(&record.header);
  return record.header.status == 0 ? 0 : Refuse(piError, kRefused);
}

int ReadAxesBufferMethod(Variant* pVar, int* piNumberElements, int* piError) {
  if (piNumberElements != nullptr) *piNumberElements = 0;
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return Refuse(piError, kNoDevice);
  auto record = std::make_unique<AxisBufferRecord>();
  record->header.code = kReadBufferCode;
  record->header.id = -1;
  record->header.length = sizeof(AxisBufferRecord);
  SendDriverCommand(&record->header);  // its status is not looked at: a refusal reads nothing
  // Multiplied in 64 bits so that a large product is capped below instead of wrapping. Two
  // channels of 500 samples give 1000 values; a zero or negative field gives an empty array with
  // result 0.
  int64_t count = 0;
  if (record->channelCount > 0 && record->samplesWanted > 0) {
    count = int64_t{record->channelCount} * record->samplesWanted;
  }
  if (count > kMaxBufferValues) count = kMaxBufferValues;
  try {
    std::vector<double> values(static_cast<size_t>(count));
    // Copied flat, in the order the driver left them; the client separates the channels.
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = record->values[i];
    if (pVar != nullptr) *pVar = Variant::Doubles(values);
  } catch (const std::bad_alloc&) {
    // The client still gets a defined variant, and the element count stays at the 0 set on entry.
    if (pVar != nullptr) *pVar = Variant::Int16(0);
    return Refuse(piError, kBadKind);
  }
  if (piNumberElements != nullptr) *piNumberElements = static_cast<int>(count);
  return 0;
}

bool AxisSamplingActive() {
  // Waits for a start or stop in progress, so the answer is never taken between the flag change
  // and its send.
  std::lock_guard<std::mutex> lock(g_sampling.mutex);
  return g_sampling.active;
}

void ResetAxisSamplingForTest() {
  std::lock_guard<std::mutex> lock(g_sampling.mutex);
  // Clears the process's own state only; the driver is told nothing.
  g_sampling.active = false;
  std::memset(g_sampling.name, 0, sizeof g_sampling.name);
}
