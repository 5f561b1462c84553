#pragma once
// Digital inputs a test sets by hand: points from kFirst up pass the check and read from
// inputs; every other point goes to the core's own tables. Installed for its lifetime.
#include <cstdint>
#include <map>

#include "driver/core/points/rt_point_services.h"

namespace core_testing {

class TestInputs final : public RtPointServices {
 public:
  TestInputs() { replaced_ = RtInstallPointServices(this); }
  ~TestInputs() override { RtInstallPointServices(replaced_); }
  TestInputs(const TestInputs&) = delete;
  TestInputs& operator=(const TestInputs&) = delete;

  RtPointCheck CheckDigitalPoint(uint16_t direction, uint16_t point) override {
    if (point >= kFirst) return RtPointCheck{RtPointStatus::kOk, point};
    return RtTablePointServices().CheckDigitalPoint(direction, point);
  }
  void SetBit(uint8_t p, uint8_t m, uint32_t t) override { RtTablePointServices().SetBit(p, m, t); }
  void ClearBit(uint8_t p, uint8_t m, uint32_t t) override {
    RtTablePointServices().ClearBit(p, m, t);
  }
  void ResetOutputs() override { RtTablePointServices().ResetOutputs(); }
  int TestBit(uint8_t polarity, uint8_t mask, uint32_t target) override {
    if (target >= kFirst) return (inputs[target] ? 1 : 0) == polarity ? 1 : 0;
    return RtTablePointServices().TestBit(polarity, mask, target);
  }

  static constexpr uint32_t kFirst = 900;
  std::map<uint32_t, bool> inputs;

 private:
  RtPointServices* replaced_ = nullptr;
};

}  // namespace core_testing
