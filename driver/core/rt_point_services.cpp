/*
 * Routes point calls through one atomically held pointer, with a built-in object standing in while
 * it is null. Each call loads the pointer anew, so a swap takes effect from the next call. The
 * installed object is not owned here and must outlive any call already using it.
 */
#include "driver/core/rt_point_services.h"

#include <atomic>

namespace {

// Knows no point: until a point table is built, nothing can be declared.
class NoPoints final : public RtPointServices {
 public:
  RtPointCheck CheckDigitalPoint(uint16_t, uint16_t point) override {
    if (point == 0) return RtPointCheck{RtPointStatus::kOk, 0};
    return RtPointCheck{RtPointStatus::kPointOutOfRange, point};
  }
  void SetBit(uint8_t, uint8_t, uint32_t) override {}
  void ClearBit(uint8_t, uint8_t, uint32_t) override {}
  void ResetOutputs() override {}
};

NoPoints noPoints;
std::atomic<RtPointServices*> installed{nullptr};

RtPointServices& Current() {
  // One load serves both the null test and the dereference, so an install in between can't turn
  // the tested pointer null.
  RtPointServices* services = installed.load();
  return services != nullptr ? *services : noPoints;
}

}  // namespace

RtPointServices* RtInstallPointServices(RtPointServices* services) {
  return installed.exchange(services);
}

RtPointCheck RtCheckDigitalPoint(uint16_t direction, uint16_t point) {
  return Current().CheckDigitalPoint(direction, point);
}

void RtSetBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  Current().SetBit(polarity, mask, target);
}

void RtClearBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  Current().ClearBit(polarity, mask, target);
}

void RtResetOutputs() { Current().ResetOutputs(); }
