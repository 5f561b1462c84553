#pragma once
// Point services that record every call and know the outputs a test declares. Installs
// itself for its lifetime.
#include <cstdint>
#include <set>
#include <vector>

#include "driver/core/points/rt_point_services.h"

namespace core_testing {

struct PointCall {
  enum Kind { kCheck, kSet, kClear, kReset } kind;
  uint8_t polarity = 0;
  uint8_t mask = 0;
  uint32_t target = 0;  // the point of a check
  bool operator==(const PointCall&) const = default;
};

class RecordingPointServices final : public RtPointServices {
 public:
  RecordingPointServices();
  ~RecordingPointServices() override;
  RecordingPointServices(const RecordingPointServices&) = delete;
  RecordingPointServices& operator=(const RecordingPointServices&) = delete;

  // A declared digital output: checks of it as an output pass, with bit 15 marking it.
  void DeclareOutput(uint16_t point) { outputs_.insert(point); }

  RtPointCheck CheckDigitalPoint(uint16_t direction, uint16_t point) override;
  void SetBit(uint8_t polarity, uint8_t mask, uint32_t target) override;
  void ClearBit(uint8_t polarity, uint8_t mask, uint32_t target) override;
  void ResetOutputs() override;

  const std::vector<PointCall>& Calls() const { return calls_; }
  // Only the set and clear calls, in order.
  std::vector<PointCall> BitCalls() const;
  void ClearCalls() { calls_.clear(); }

 private:
  RtPointServices* replaced_ = nullptr;
  std::set<uint16_t> outputs_;
  std::vector<PointCall> calls_;
};

}  // namespace core_testing
