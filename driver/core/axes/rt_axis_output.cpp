#include "driver/core/axes/rt_axis_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/points/rt_point_services.h"
#include "platform/wdm/port_space.h"

namespace {

// ---- register access (images are byte arrays: no alignment is assumed) ----

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void PutFloat(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

int32_t Clamp(int32_t v, int32_t low, int32_t high) { return std::min(std::max(v, low), high); }

// The 14-bit offset form of types 101 and 40: -8192..8191 onto 0..16383.
uint32_t Offset14(int32_t value) {
  return static_cast<uint32_t>(Clamp(value, -8192, 8191) + 8192) & 16383u;
}

// The 16-bit form of the DAC channels: -32768..32767 as its bit pattern.
uint32_t Word16(int32_t value) {
  return static_cast<uint32_t>(Clamp(value, -32768, 32767)) & 65535u;
}

// ---- analog and register outputs ----

constexpr uint8_t kUnitStateStopped = 8;  // state byte of a unit image that takes a value
constexpr int kRegisterBoardOutputs = 6;  // type 2: outputs at 40 + 4(c - 1) inside 64 bytes
constexpr uint16_t kEtherCatVelocityForm = 2;

void WriteAnalog(RtAxis& axis, int32_t value) {
  const RtAxisInterface& c = axis.command;
  if (c.channel == 0) return;
  if (c.type == 40) {
    if (c.port1 != 0) wdm::WRITE_PORT_USHORT(c.port1, static_cast<uint16_t>(Offset14(value)));
    return;
  }
  uint8_t* b = c.block1;
  if (b == nullptr) return;
  switch (c.type) {
    case 0:
      // The record is the device: a simulated drive takes the value before the next read.
      if (axis.position != nullptr) axis.position->simulatedCommand = value;
      break;
    case 1:
      Put16(b + 8, static_cast<uint16_t>(value));
      break;
    case 2:
      if (c.channel > kRegisterBoardOutputs) break;
      Put32(b + 40 + 4 * (c.channel - 1), uint32_t{Swap16(static_cast<uint16_t>(value))} << 16);
      break;
    case 10:
      Put16(b, static_cast<uint16_t>(static_cast<uint32_t>(value) + 32767u));
      break;
    case 11:
      Put32(b + 16, (static_cast<uint32_t>(value) + 32767u) & 65535u);
      break;
    case 101:
      PutFloat(b + 8, static_cast<float>(Offset14(value)));
      b[1] = kUnitStateStopped;
      break;
    case 100:
    case 102:
      PutFloat(b + 16, static_cast<float>(Clamp(value, -32768, 32767)));
      b[1] = kUnitStateStopped;
      break;
    case 20:
    case 30:
    case 50:
    case 60:
      Put32(b + 16, Word16(value));
      break;
    case 61:
    case 201:
      Put32(b + 16, static_cast<uint32_t>(value));
      break;
    case 300:
      if (Get16(b + 36) == kEtherCatVelocityForm) Put32(b + 26, static_cast<uint32_t>(value));
      break;
    default:
      break;
  }
}

// ---- pulse outputs ----

// W, the pulse generator's control word (RtSoftTimerFlag bits).
constexpr uint16_t kPulseRunning = kRtTimerRunning;
constexpr uint16_t kPulseCountDown = kRtTimerCountDown;
constexpr uint16_t kPulseStop = kRtTimerStopAfterOff;
constexpr uint16_t kPositionHeldFlags =
    kRtPositionPulseDone | kRtPositionAtTarget;  // set-point not advanced

struct PulseWork {
  uint16_t control = 0;  // W
  uint32_t firstPeriod = 0;
  uint32_t secondPeriod = 0;
  uint16_t startFlags = 0;  // as they were on entry: the direction of past pulses
  bool stopping = false;
};

void Switch(const RtSwitch& s, bool on) {
  if (on) {
    RtSetBit(s.logic, s.bit, s.point);
  } else {
    RtClearBit(s.logic, s.bit, s.point);
  }
}

void PulseEnableOff(RtAxis& axis) {
  if (axis.groupFlags & kRtGroupPulseEnableOff) return;
  Switch(axis.boostSwitch, false);
  axis.groupFlags |= kRtGroupPulseEnableOff;
}

void PulseEnableOn(RtAxis& axis) {
  if (!(axis.groupFlags & kRtGroupPulseEnableOff)) return;
  Switch(axis.boostSwitch, true);
  axis.groupFlags &= static_cast<uint16_t>(~kRtGroupPulseEnableOff);
}

// The enable output follows the motion: off while a velocity-mode axis slows down or while
// its block does not ask for it; on otherwise.
void FollowPulseEnable(RtAxis& axis) {
  const RtAxisPosition& p = *axis.position;
  bool off = false;
  if (axis.modeB & kRtModeBPulseEnableFollows) {
    const bool slowing = (axis.startFlags & kRtStartVelocityMode) &&
                         std::llabs(int64_t{p.lastStep}) > std::llabs(int64_t{p.step});
    const RtMotionBlock* block = axis.interpolationBlock;
    off = slowing || (block != nullptr && !(block->flags[4] & kRtBlockFlag5PulseEnable));
  }
  if (off) {
    PulseEnableOff(axis);
  } else {
    PulseEnableOn(axis);
  }
}

// Sets the direction output for the sign of value; true when it changed.
bool FollowDirection(RtAxis& axis, bool negative) {
  const bool set = (axis.startFlags & kRtStartDirectionSet) != 0;
  if (negative == !set) return false;  // already the right way
  Switch(axis.directionSwitch, !negative);
  if (negative) {
    axis.startFlags &= static_cast<uint16_t>(~kRtStartDirectionSet);
  } else {
    axis.startFlags |= kRtStartDirectionSet;
  }
  return true;
}

// Period and direction of a non-zero value; the axis's output becomes the signed period,
// then the output value of the pulses produced.
void RunPulses(RtAxis& axis, int32_t value, PulseWork& w) {
  RtAxisPosition& p = *axis.position;
  const bool negative = value < 0;
  if (negative) w.control |= kPulseCountDown;
  const uint32_t period = RtPulsePeriod(axis.outputStepFactor, axis.km, value);
  if (period == 0) {
    w.stopping = true;
    w.control |= kPulseStop;
    axis.integerOutput = 0;
    return;
  }
  const bool changed = FollowDirection(axis, negative);
  w.firstPeriod = w.secondPeriod = period;
  w.control |= kPulseRunning;
  // A reversal lets the direction output settle: no pulses in this cycle.
  if (changed && !(axis.stateFlags & kRtStateDriveHeld)) {
    w.stopping = true;
    w.control |= kPulseStop;
    axis.integerOutput = 0;
    return;
  }
  // Running and stopping at once would zero the new periods at the end of the off phase.
  w.control &= static_cast<uint16_t>(~kPulseStop);
  const int32_t signedPeriod =
      negative ? -static_cast<int32_t>(period) : static_cast<int32_t>(period);
  axis.integerOutput = signedPeriod;
  const double t = static_cast<double>(axis.outputStepFactor) / signedPeriod;
  const bool follows =
      (axis.modeB & kRtModeBSetPointFollowsPulses) && !(p.positionFlags & kPositionHeldFlags) &&
      ((axis.startFlags & kRtStartVelocityMode) || axis.interpolationBlock != nullptr);
  if (follows) {
    const int64_t advance = RtRoundToInteger<int64_t>(p.outputScale < 0 ? -t : t);
    p.setPoint =
        static_cast<int64_t>(static_cast<uint64_t>(p.setPoint) + static_cast<uint64_t>(advance));
  }
  axis.integerOutput = RtRoundToInteger<int32_t>(std::fabs(p.outputScale) * t);
}

// Type 1002: the pulse channel of a port board (its record is the unit board image).
constexpr uint32_t kChannelCounterPorts = 96;

RtPortRecord* PulseChannelRecord(const RtAxis& axis) {
  const uint32_t channel = axis.command.address2;
  if (channel < 1 || channel > 3 || axis.commandCell == nullptr) return nullptr;
  const RtImageView board = RtUnitBoardImage(axis.command.board);
  if (!board.Holds(axis.commandCell, sizeof(RtPortRecord))) return nullptr;
  return reinterpret_cast<RtPortRecord*>(axis.commandCell);
}

// The pulses counted since the last read, in the direction they were produced.
void AccumulateChannel(RtPortRecord& r, int i, const PulseWork& w) {
  const uint16_t counter =
      wdm::READ_PORT_USHORT(r.basePort + kChannelCounterPorts + 2 * static_cast<uint32_t>(i));
  // The feedback read of the board runs in the same tick, so a plain exchange suffices.
  const uint16_t stored = r.storedCounters[i];
  r.storedCounters[i] = counter;
  uint32_t difference = static_cast<uint16_t>(counter - stored);
  if (difference > 32768) difference = 65536 - difference;
  const bool forward = (w.startFlags & kRtStartDirectionSet) != 0;
  const uint16_t delta = static_cast<uint16_t>(forward ? difference : 0u - difference);
  r.channelPositions[i] = static_cast<uint16_t>(r.channelPositions[i] + delta);
}

void WritePulseChannel(RtAxis& axis, PulseWork& w) {
  RtPortRecord* record = PulseChannelRecord(axis);
  if (record == nullptr) return;
  RtPortRecord& r = *record;
  const int i = static_cast<int>(axis.command.address2) - 1;
  uint16_t status = r.output66;
  if (axis.feedback.type == 1002) {
    AccumulateChannel(r, i, w);
    status = static_cast<uint16_t>(status & ~(1u << i));
  }
  const uint16_t runBits = static_cast<uint16_t>((1u << (i + 4)) | (1u << (i + 8)));
  if (!w.stopping) {
    status |= runBits;
    w.secondPeriod =
        std::max<uint32_t>(w.secondPeriod, uint32_t{axis.position->minimumPulsePeriod} + 1);
  } else {
    // Set and cleared again within the cycle: the tick writes the word once, bits clear.
    w.secondPeriod = 1;
    status = static_cast<uint16_t>(status & ~runBits);
  }
  r.output66 = status;
  r.output6x[i] = static_cast<uint16_t>(std::min<uint32_t>(w.secondPeriod - 1, 65535));
}

// Type 1100: the drive's period word, big-endian.
void WriteDrivePeriod(RtAxis& axis, const PulseWork& w) {
  if (axis.commandCell == nullptr) return;
  uint32_t word = 0;
  if (!w.stopping) {
    word = std::max<uint32_t>(w.secondPeriod - 1, axis.position->minimumPulsePeriod);
  }
  Put16(axis.commandCell, Swap16(static_cast<uint16_t>(std::min<uint32_t>(word, 65535))));
}

// Type 1000: the software pulse timer.
void WriteTimer(RtAxis& axis, const PulseWork& w) {
  RtSoftTimer* timer = axis.pulseTimer;
  if (timer == nullptr) return;
  timer->flags = w.control;
  const uint32_t period = std::max<uint32_t>(w.firstPeriod, axis.position->minimumPulsePeriod);
  timer->onCycles = timer->offCycles = period;
}

// Out of line: the analog write of every other axis keeps a short call.
[[gnu::noinline]] void WritePulses(RtAxis& axis, int32_t value) {
  RtAxisPosition& p = *axis.position;
  PulseWork w;
  w.startFlags = axis.startFlags;
  if (axis.command.type == 1000 && axis.pulseTimer != nullptr) {
    w.control = axis.pulseTimer->flags;
    w.firstPeriod = axis.pulseTimer->onCycles;
    w.secondPeriod = axis.pulseTimer->offCycles;
  }
  p.lastStep = axis.integerOutput;
  w.control &= static_cast<uint16_t>(~kPulseCountDown);
  if (value == 0) {
    PulseEnableOff(axis);
    w.control |= kPulseStop;
    w.stopping = true;
    axis.integerOutput = 0;
  } else {
    FollowPulseEnable(axis);
    RunPulses(axis, value, w);
  }
  switch (axis.command.type) {
    case 1002:
      WritePulseChannel(axis, w);
      break;
    case 1100:
      WriteDrivePeriod(axis, w);
      break;
    case 1000:
      WriteTimer(axis, w);
      break;
    default:
      break;
  }
}

}  // namespace

uint32_t RtPulsePeriod(float pulseClock, double pulseScale, int32_t value) {
  if (value == 0 || !(pulseClock > 0.0f) || !std::isfinite(pulseClock) || pulseScale == 0.0 ||
      !std::isfinite(pulseScale)) {
    return 0;
  }
  const double pulses = std::fabs(static_cast<double>(value) / pulseScale);
  const int64_t period = RtRoundToInteger<int64_t>(static_cast<double>(pulseClock) / pulses);
  return static_cast<uint32_t>(
      std::clamp<int64_t>(period, kRtShortestPulsePeriod, kRtLongestPulsePeriod));
}

void rt_axis_output_internal::WriteTheFullWay(const RtStateBlock& state, RtAxis& axis,
                                              int32_t value) {
  if (!(state.flags & kRtFullCycle)) return;
  if (axis.command.type == 100 && !(axis.stateFlags & kRtStateDriveHeld)) return;
  if (axis.modeB & kRtModeBPulseOutput) {
    if (axis.position != nullptr) WritePulses(axis, value);
    return;
  }
  WriteAnalog(axis, value);
}

void RtWriteAxisOutput(RtAxis& axis, int32_t value) {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->state == nullptr) return;
  RtWriteAxisOutput(*core->state, axis, value);
}
