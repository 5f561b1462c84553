#pragma once
// The point services the tick and the command entry use to check and drive digital outputs:
// the alive output, the outputs of the software timers and the output reset of start and
// shutdown. They sit behind one interface so that a test can install a recording stand-in;
// the default is the core's own point tables (rt_points.h).
#include <atomic>
#include <cstdint>

enum class RtPointStatus : int16_t {
  kOk = 0,
  kPointOutOfRange = 36,
  kPointNotDeclared = 37,  // not declared in the asked direction
};

// Direction bits of a check.
inline constexpr uint16_t kRtPointInput = 0x1;
inline constexpr uint16_t kRtPointOutput = 0x2;
inline constexpr uint16_t kRtPointOutputMarker = 0x8000;  // bit 15 of a point number

struct RtPointCheck {
  RtPointStatus status = RtPointStatus::kOk;
  uint16_t point = 0;  // the checked point, bit 15 marking an output
};

class RtPointServices {
 public:
  virtual ~RtPointServices() = default;
  // Point 0 always passes.
  virtual RtPointCheck CheckDigitalPoint(uint16_t direction, uint16_t point) = 0;
  // Mask 0: target is a digital output point, written with the polarity (set) or its
  // complement (clear). Otherwise target names a byte whose masked bits follow the polarity.
  // A polarity above 1 or a target 0 does nothing.
  virtual void SetBit(uint8_t polarity, uint8_t mask, uint32_t target) = 0;
  virtual void ClearBit(uint8_t polarity, uint8_t mask, uint32_t target) = 0;
  // 0 to every digital output but the alive output, then to every analog output.
  virtual void ResetOutputs() = 0;
  // 1 when the input point (mask 0) or the masked bits of the byte are at the polarity,
  // else 0; -1 for a polarity above 1, a target 0 or a point that cannot be read. Unless
  // replaced, the core's point tables answer.
  virtual int TestBit(uint8_t polarity, uint8_t mask, uint32_t target);
};

// The core's point tables as point services: the default.
RtPointServices& RtTablePointServices();

// Installs services (null: the default); returns the ones replaced (null for the default).
RtPointServices* RtInstallPointServices(RtPointServices* services);

namespace rt_point_services_internal {
extern std::atomic<RtPointServices*> gInstalled;  // null: the core's point tables
}  // namespace rt_point_services_internal

// True while installed services stand in for the core's point tables: a caller that reads the
// tables itself (the axes' switch test) must then go through RtTestBit.
inline bool RtPointServicesReplaced() {
  return rt_point_services_internal::gInstalled.load(std::memory_order_acquire) != nullptr;
}

RtPointCheck RtCheckDigitalPoint(uint16_t direction, uint16_t point);
void RtSetBit(uint8_t polarity, uint8_t mask, uint32_t target);
void RtClearBit(uint8_t polarity, uint8_t mask, uint32_t target);
void RtResetOutputs();
int RtTestBit(uint8_t polarity, uint8_t mask, uint32_t target);
