#pragma once
// The point services the tick and the command entry use to check and drive digital outputs:
// the alive output, the outputs of the software timers and the output reset of start and
// shutdown. They sit behind one interface so the core runs against whichever point table is
// installed; the default knows no point (every point but 0 is out of range, and driving a
// point does nothing).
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
};

// Installs services (null: the default); returns the ones replaced (null for the default).
RtPointServices* RtInstallPointServices(RtPointServices* services);

RtPointCheck RtCheckDigitalPoint(uint16_t direction, uint16_t point);
void RtSetBit(uint8_t polarity, uint8_t mask, uint32_t target);
void RtClearBit(uint8_t polarity, uint8_t mask, uint32_t target);
void RtResetOutputs();
