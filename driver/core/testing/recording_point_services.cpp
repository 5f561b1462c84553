/*
 * Replaces the installed point services for the object's lifetime and logs each call in order,
 * driving no output. Checks are answered from the declared outputs alone, so a test declares a
 * point before the tested code checks it. Destruction reinstalls the previous services.
 */
#include "driver/core/testing/recording_point_services.h"

namespace core_testing {

RecordingPointServices::RecordingPointServices() : replaced_(RtInstallPointServices(this)) {}

RecordingPointServices::~RecordingPointServices() { RtInstallPointServices(replaced_); }

RtPointCheck RecordingPointServices::CheckDigitalPoint(uint16_t direction, uint16_t point) {
  calls_.push_back(PointCall{PointCall::kCheck, 0, 0, point});
  // Point 0 passes whatever is declared, and comes back without the marker.
  if (point == 0) return RtPointCheck{RtPointStatus::kOk, 0};
  const auto number = static_cast<uint16_t>(point & ~kRtPointOutputMarker);
  // Direction or marker alone makes it an output: with 5 declared, 0x8005 passes under any
  // direction, while plain 5 needs kRtPointOutput; both return 0x8005.
  const bool asOutput = (direction & kRtPointOutput) || (point & kRtPointOutputMarker);
  if (!asOutput || outputs_.count(number) == 0) {
    return RtPointCheck{RtPointStatus::kPointNotDeclared, point};
  }
  return RtPointCheck{RtPointStatus::kOk, static_cast<uint16_t>(number | kRtPointOutputMarker)};
}

void RecordingPointServices::SetBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  calls_.push_back(PointCall{PointCall::kSet, polarity, mask, target});
}

void RecordingPointServices::ClearBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  calls_.push_back(PointCall{PointCall::kClear, polarity, mask, target});
}

void RecordingPointServices::ResetOutputs() { calls_.push_back(PointCall{PointCall::kReset}); }

std::vector<PointCall> RecordingPointServices::BitCalls() const {
  std::vector<PointCall> bits;
  for (const PointCall& call : calls_) {
    if (call.kind == PointCall::kSet || call.kind == PointCall::kClear) bits.push_back(call);
  }
  return bits;
}

}  // namespace core_testing
