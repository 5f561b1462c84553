/*
 * Forwards each point service call to the installed implementation, or to the core's point tables
 * when none is installed.
 */
#include "driver/core/points/rt_point_services.h"

#include <atomic>

std::atomic<RtPointServices*> rt_point_services_internal::gInstalled{nullptr};

namespace {

RtPointServices& Current() {
  // Looked up on every call, so an installation takes effect with the next one.
  RtPointServices* services = rt_point_services_internal::gInstalled.load();
  return services != nullptr ? *services : RtTablePointServices();
}

}  // namespace

int RtPointServices::TestBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  // Goes to the tables directly, not through Current, which could lead back to this same object
  // and recurse.
  return RtTablePointServices().TestBit(polarity, mask, target);
}

RtPointServices* RtInstallPointServices(RtPointServices* services) {
  return rt_point_services_internal::gInstalled.exchange(services);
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

int RtTestBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  return Current().TestBit(polarity, mask, target);
}
