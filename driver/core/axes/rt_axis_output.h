#pragma once
// The command output writer of an axis: every path that changes a drive's command (the
// position loop, the enable, brake, test and stop paths) ends here with one signed 32-bit
// value (the output plus the output offset). The writer puts it into the form of the axis's
// command interface:
//
//   analog / register interfaces (mode flags B bit 9 clear): one branch per type, into the
//     board's registers, the drive's unit image, an I/O port or (type 0) the axis's own
//     position record, where a simulated drive takes it;
//   pulse interfaces (mode flags B bit 9): the value becomes a pulse period and a direction;
//     the pulse-enable output follows the motion; the period goes to the pulse channel of a
//     port board (1002), a drive's period word (1100) or the software pulse timer (1000).
//
// Nothing is written in a catch-up pass of the tick (state-block flag kRtFullCycle clear),
// nor for a type-100 drive that is not held (state flag 8 clear: it takes a position).
// Runs in the tick; takes no lock.
#include <cstdint>
#include <cstring>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_records.h"

// Bounds of a pulse period (cycles of the pulse clock).
inline constexpr uint32_t kRtShortestPulsePeriod = 1;
inline constexpr uint32_t kRtLongestPulsePeriod = 65535;

// Writes value to the axis's command interface (see above).
void RtWriteAxisOutput(RtAxis& axis, int32_t value);

namespace rt_axis_output_internal {
// Every interface but the 16-bit DAC channels, and every case the inline part leaves.
void WriteTheFullWay(const RtStateBlock& state, RtAxis& axis, int32_t value);
}  // namespace rt_axis_output_internal

// The same with the state block given and the value still in 64 bits (as the final clamp
// has it): held to 32 bits for every interface, which for the DAC channels the word's own
// bounds already are. Inline for the DAC channels of types 20, 30, 50 and 60 (the word at 16,
// -32768..32767 as its bit pattern), which nearly every analog axis has.
// noPulses: the caller has found mode flags B bit 9 (pulse output) clear in this pass.
inline void RtWriteAxisOutputWide(const RtStateBlock& state, RtAxis& axis, int64_t value,
                                  bool noPulses = false) {
  if (!(state.flags & kRtFullCycle)) return;
  const RtAxisInterface& c = axis.command;
  // Types 20, 30, 50 and 60 as bits of one word.
  constexpr uint64_t kDacTypes = (1ull << 0) | (1ull << 10) | (1ull << 30) | (1ull << 40);
  const uint32_t fromTwenty = static_cast<uint32_t>(c.type) - 20u;
  const bool dac = fromTwenty <= 40u && ((kDacTypes >> fromTwenty) & 1u) != 0;
  if (dac && (noPulses || !(axis.modeB & kRtModeBPulseOutput)) && c.channel != 0 &&
      c.block1 != nullptr) {
    const int64_t clamped = value < -32768 ? -32768 : (value > 32767 ? 32767 : value);
    const uint32_t word = static_cast<uint32_t>(clamped) & 65535u;
    std::memcpy(c.block1 + 16, &word, sizeof word);
    return;
  }
  const int64_t held = value < INT32_MIN ? INT32_MIN : (value > INT32_MAX ? INT32_MAX : value);
  rt_axis_output_internal::WriteTheFullWay(state, axis, static_cast<int32_t>(held));
}

// The same for a 32-bit value.
inline void RtWriteAxisOutput(const RtStateBlock& state, RtAxis& axis, int32_t value) {
  RtWriteAxisOutputWide(state, axis, value);
}

// The period of a non-zero pulse value: round(clock / |value / pulseScale|), held to
// 1..65535. 0 (no pulses) when the clock is not a positive number or the pulse scale is
// zero or not finite: a broken scale must not run the axis at the fastest rate.
uint32_t RtPulsePeriod(float pulseClock, double pulseScale, int32_t value);
