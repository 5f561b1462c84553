/*
 * Plays the driver, the PLC and the emergency stop for tests of the tick. Construction makes the
 * object current for both links, so requests sent through them land here and are answered from the
 * public fields the test fills. Codes, axis reads, forced inputs and emergency commands pile up in
 * logs until ClearLog, which leaves the scripted answers alone.
 */
#include "server/testing/real_time_driver.h"

#include <algorithm>
#include <cstring>

#include "server/devicelink/axis_value_read.h"
#include "server/executive/axis_error_watch.h"

namespace server_testing {

RealTimeDriver::RealTimeDriver() {
  SetCurrentDriverLink(this);
  SetCurrentEmergencyStop(this);
}

RealTimeDriver::~RealTimeDriver() {
  SetCurrentEmergencyStop(nullptr);
  SetCurrentDriverLink(nullptr);
}

void RealTimeDriver::SendDriverCommand(VosDrvCommandRecord* record) {
  codes_.push_back(record->code);
  // The length is checked before the cast, so a record too short for its request type is logged by
  // code but gets no answer.
  if (record->code == kAllAxesStatusCode && record->length >= sizeof(AllAxesStatusRequest)) {
    auto* request = reinterpret_cast<AllAxesStatusRequest*>(record);
    if (allAxesFails) {
      record->status = static_cast<int16_t>(DriverStatus::CallFailed);
      return;
    }
    request->status = allAxesStatus;
  } else if (record->code == kAxisParameterCode && record->length >= sizeof(AxisParameterRequest)) {
    auto* request = reinterpret_cast<AxisParameterRequest*>(record);
    // A name that fills all 8 bytes has no terminator, hence the bounded length.
    const std::string name(request->entries[0].name, strnlen(request->entries[0].name, 8));
    axisReads_.push_back(name + "/" + std::to_string(request->parameter));
    // Only the first entry is answered; a pair the test never set reads 0.0.
    const auto it = axisValues.find({name, request->parameter});
    request->entries[0].value = it != axisValues.end() ? it->second : 0.0;
  }
}

void RealTimeDriver::SendServiceCommand(VosDrvServiceRecord*) {}

int16_t RealTimeDriver::SendPlcRequest(VosDrvPlcRecord* record) {
  // A negative count handles no entries, and a large one stops at the batch maximum.
  const int count = std::clamp<int>(record->count, 0, kPlcBatchMaxEntries);
  for (int i = 0; i < count; ++i) {
    VosDrvPlcEntry& entry = record->entries[i];
    if (record->code == static_cast<int16_t>(PlcCode::ReadDigitalInputs)) {
      const auto it = inputs.find(entry.point);
      entry.value = it != inputs.end() ? it->second : 0;
    } else if (record->code == static_cast<int16_t>(PlcCode::ForceDigitalInputs)) {
      forced_.emplace_back(entry.point, entry.value);
    }
  }
  record->status = 0;
  return 0;
}

void RealTimeDriver::SendEmergencyCommand(double) { ++emergencies_; }

int RealTimeDriver::Count(int16_t code) const {
  return static_cast<int>(std::count(codes_.begin(), codes_.end(), code));
}

void RealTimeDriver::ClearLog() {
  codes_.clear();
  axisReads_.clear();
  forced_.clear();
  emergencies_ = 0;
}

}  // namespace server_testing
