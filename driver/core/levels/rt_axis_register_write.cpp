// The axis register write of code 14, in two phases: every entry is checked and converted
// first, and only a request whose every entry passes changes anything.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/core/axes/rt_axis_binding.h"
#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_enable.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/levels/rt_axis_registers.h"
#include "driver/core/motion/rt_virtual_pairs.h"
#include "platform/wdm/timer.h"

namespace {

// The top bit of the code byte asks for the value to be kept, the other seven are the code: 0x8F
// is code 15 with persistence.
constexpr uint8_t kPersist = 0x80;
constexpr uint8_t kCodeMask = 0x7F;
constexpr RtRegisterStatus kRefused = RtRegisterStatus::kNotFound;

constexpr uint32_t Bit(int b) { return uint32_t{1} << b; }
// Both ends are included: Bits(7, 9) is 0x380.
constexpr uint32_t Bits(int from, int to) {
  uint32_t m = 0;
  for (int b = from; b <= to; ++b) m |= Bit(b);
  return m;
}

// Option bits codes 0 and 100 accept.
constexpr uint32_t kOptions0 = Bit(2) | Bits(7, 9) | Bits(12, 18);
// The list of code 0 without bit 7, which leaves bit 7 as the one option a virtual axis accepts
// there.
constexpr uint32_t kOptions0NotVirtual = Bit(2) | Bits(8, 9) | Bits(12, 18);
constexpr uint32_t kOptions100 = Bits(0, 12) | Bits(16, 21) | Bit(23) | Bits(25, 27) | Bit(29);
constexpr uint32_t kOptions100NotPulse = Bits(0, 3) | Bit(6) | Bit(7);

// The longest busy wait of code 49, in microseconds: the core lets no other entry in while
// it waits.
constexpr double kLongestWaitUs = 1000.0;
// A wait also ends after this many counter reads without progress (a clock that stands).
constexpr uint32_t kStandingReads = 100000;

constexpr uint16_t kStateSpecial = Bit(8);  // the drive holds: the output is the register's
constexpr uint16_t kMarkerOffsetLock = Bit(0);

enum class Target : uint8_t { kAxis, kSpindle, kSystem };

// Carries one entry from its check to its application. Phase 2 relies on the pointers and ranges
// established here and has no way to refuse, so a condition it needs must be tested in phase 1.
struct Prepared {
  Target target = Target::kAxis;
  RtAxis* axis = nullptr;
  RtSpindle* spindle = nullptr;
  double value = 0;   // converted
  uint32_t bits = 0;  // codes 0 and 100: the option bits
  // Code 61 uses it as well: false cancels the superimposed move.
  bool set = false;   // codes 0 and 100: set (else clear)
};

// A conversion that overflowed to infinity, or became not a number, fails this comparison too and
// is refused.
RtRegisterStatus WithinCounts(double counts) {
  return std::fabs(counts) <= kRtLargestCounts ? RtRegisterStatus::kOk : kRefused;
}

bool IsVirtual(const RtAxis& a) { return Has(a.compositeFlags, kRtCompositeVirtual); }
bool Physical(const RtAxis& a) { return !IsVirtual(a); }
bool PulseDrive(const RtAxis& a) { return Has(a.modeB, kRtModeBPulseOutput); }
bool NoIntegralLag(const RtAxis& a) { return Has(a.modeA, kRtModeANoIntegralLag); }
bool HasCommand(const RtCoreDescriptor& core, const RtAxis& a) {
  return Has(core.config->commandAxesMask, RtAxisBit(a));
}
// At rest means both: no motion bit and no interpolation block. Steps that would make a moving
// axis jump ask this first.
bool Busy(const RtAxis& a) {
  return Has(a.stateFlags, kRtStateMotion) || a.interpolationBlock != nullptr;
}

// Converts request units into counts per cycle: R is counts per unit, P the cycle in milliseconds,
// K the output per volt. With R = 1000 and P = 2, a speed of 600 units a minute gives 600 * 1000 /
// 60000 * 2 = 20 counts a cycle, and an acceleration of 500 gives 0.002 * 0.002 * 500 * 1000 = 2.
struct Units {
  double R, P, K;
  double Position(double v) const { return v * R; }
  double Speed(double v) const { return v * R / 60000.0 * P; }
  double Acc(double v) const { return (P / 1000.0) * (P / 1000.0) * v * R; }
  double Volts(double v) const { return v * K; }
};
// Without an axis K is 0, so such a caller may use the position, speed and acceleration
// conversions but not Volts.
Units UnitsOf(const RtCoreDescriptor& core, const RtAxis* a) {
  return {core.config->resolution.countsPerUnit, core.timing->periodMs,
          a != nullptr ? static_cast<double>(a->outputPerVolt) : 0.0};
}

// The handle whose block the axis follows, or null.
RtMotionHandle* HandleOf(const RtAxis& a) {
  return a.interpolationBlock != nullptr ? a.interpolationBlock->handle : nullptr;
}

// The started blocks of a handle plan their profile again.
void Replan(RtMotionHandle* h) {
  if (h == nullptr) return;
  for (RtMotionBlock* b = h->firstBlock; b != nullptr; b = b->next) {
    // Blocks not yet started are passed over. The walk ends at lastBlock even if that block has a
    // successor.
    if (Has(b->flags[0], kRtBlockStarted)) {
      b->flags[0] = static_cast<uint16_t>(b->flags[0] & ~kRtBlockProfileValid);
    }
    if (b == h->lastBlock) break;
  }
}

// Servo option bits 0 and 1 from the terms in use.
void ServoOptions(RtAxis& a) {
  // Both terms need their partner values: a ki of 0.2 with an integralLimit of 0 counts as no
  // integral term. The function has to run after each change of kd, kd2, ki or the limit, or the
  // option bits would describe the old gains.
  RtAxisPosition* p = a.position;
  if (p == nullptr) return;
  uint16_t o = p->optionFlags;
  const bool derivative = !PulseDrive(a) && (p->kd != 0.0f || p->kd2 != 0.0f);
  const bool integral = p->ki != 0.0f && p->integralLimit != 0.0f;
  o = static_cast<uint16_t>(derivative ? o | Bit(0) : o & ~Bit(0));
  o = static_cast<uint16_t>(integral ? o | Bit(1) : o & ~Bit(1));
  if (!integral) {
    // Without the term the sum is emptied, so that switching it on later starts from zero and not
    // from an old error.
    p->integrator = 0;
    a.crossCouplingOutput = 0;
  }
  p->optionFlags = o;
}

// The word with the mask's bits set or cleared (packed fields take it by value).
template <typename Word>
Word Flagged(Word w, uint32_t mask, bool on) {
  return static_cast<Word>(on ? w | mask : w & ~mask);
}

// ---- phase 1 ------------------------------------------------------------------------------

// The speed word of code 102 for a pulse drive; not finite when the value gives none.
double DriveSpeedWord(const RtCoreDescriptor& core, const RtAxis& a, double v) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  // For type 1002 a value of 99 gives 1000000 / 200 = 5000. For type 1000 a value of 0 divides by
  // zero; the result is not finite, and CheckAxis refuses it by that.
  switch (a.command.type) {
    case 1002:
      return 1000000.0 / ((v + 1.0) * 2.0);
    case 1100: {
      // Only the low 16 bits count, read as signed: 65535 becomes -1, which would make the divisor
      // zero and so yields 0.0 instead.
      const auto w = static_cast<int16_t>(static_cast<uint32_t>(RtRoundToInteger<int32_t>(v)));
      return w == 0 || w == -1 ? 0.0 : 1000000.0 / (2.0 * (w + 1.0));
    }
    case 1000: {
      const double P = core.timing->periodMs;
      return P > 0 ? (1000.0 / P) * core.timers.period * 0.5 / v : kNone;
    }
    default:
      return kNone;
  }
}

RtRegisterStatus CheckOptions(const RtCoreDescriptor& core, const RtAxis& a, uint8_t code, double v,
                              Prepared& out) {
  // The sign tells set from clear, the magnitude names the bits: 512 sets bit 9, -512 clears it,
  // and 0 names none. The negation is done in 64 bits because the lowest int32 has no positive
  // counterpart; its bit 31 is then refused by either mask.
  const int32_t word = RtRoundToInteger<int32_t>(v);
  const uint32_t bits = static_cast<uint32_t>(word < 0 ? -int64_t{word} : word);
  out.bits = bits;
  out.set = word > 0;
  if (code == 0) {
    if ((bits & ~kOptions0) != 0) return kRefused;
    if (IsVirtual(a) && (bits & kOptions0NotVirtual) != 0) return kRefused;
    if (Has(bits, Bit(8)) && PulseDrive(a)) return kRefused;
    // The feed hold's refusal: its flag cannot change between the phases.
    if (Has(bits, Bit(9)) && Has(core.config->flags3, kRtFlag3Create40)) return kRefused;
    return RtRegisterStatus::kOk;
  }
  if ((bits & ~kOptions100) != 0) return kRefused;
  // On a virtual axis only bit 16 passes; ApplyOptions later hands it to a physical axis.
  if (IsVirtual(a) && (bits & ~Bit(16)) != 0) return kRefused;
  if (PulseDrive(a) && (bits & kOptions100NotPulse) != 0) return kRefused;
  return RtRegisterStatus::kOk;
}

// The converted value of an axis entry, or a refusal.
RtRegisterStatus CheckAxis(const RtCoreDescriptor& core, RtAxis& a, uint8_t code, double v,
                           Prepared& out) {
  const Units u = UnitsOf(core, &a);
  const bool phys = Physical(a);
  const bool b9 = PulseDrive(a);
  const bool a1 = NoIntegralLag(a);
  const bool special = Has(a.stateFlags, kStateSpecial);
  double& x = out.value;
  // Each case first tests whether this kind of axis has the register, then writes the converted
  // value through x. No case assigns to the axis, so a refusal of a later entry has nothing to
  // undo.
  switch (code) {
    case 0:
    case 100:
      return CheckOptions(core, a, code, v, out);
    case 4:
      // The gain is a divisor in the next line, hence the refusal of zero.
      if (!phys || !special || a.speedGain == 0) return kRefused;
      x = u.Speed(v) / a.speedGain;
      return RtRegisterStatus::kOk;
    case 102:
      if (!b9 || !special) return kRefused;
      x = DriveSpeedWord(core, a, v);
      return std::isfinite(x) ? RtRegisterStatus::kOk : kRefused;
    case 103:
      // Both the gain and the cycle time end up as divisors, so neither may be zero.
      if (!b9 || !special || a.speedGain == 0 || u.P == 0) return kRefused;
      x = v * a.km / (1000.0 / u.P) / a.speedGain;
      return RtRegisterStatus::kOk;
    case 9:
    case 10:
    case 11:
    case 70:
      x = u.Position(v);
      return WithinCounts(x);
    case 12:
    case 13:
    case 32:
    case 63:
    case 110:
    case 46:
      if (!phys) return kRefused;
      x = u.Position(v);
      return WithinCounts(x);
    case 61:
    case 64:
      if (!phys || Has(a.markerFlags, kMarkerOffsetLock)) return kRefused;
      out.set = code == 64 || v < 1000000.0;  // 61: a million or more cancels
      x = out.set ? u.Position(v) : 0.0;
      return WithinCounts(x);
    case 15:
      if (!phys) return kRefused;
      // A gain per second becomes one per cycle: 50 at a 2 ms cycle gives 0.1. An axis with
      // kRtModeANoIntegralLag takes the cycle time once more, which makes it 0.2.
      x = v * u.P / 1000.0 * (a1 ? u.P : 1.0);
      return RtRegisterStatus::kOk;
    case 16:
    case 38:
      if (!phys || b9) return kRefused;
      x = v / 100.0;
      return RtRegisterStatus::kOk;
    case 24:
      if (!phys || b9) return kRefused;
      x = a1 ? v / 100.0 : -v / 40.0 / u.P;
      return RtRegisterStatus::kOk;
    case 17:
    case 18:
      if (!phys || !special) return kRefused;
      // Code 17 gives the raw output. Code 18 takes off outputOffset, so an offset of 30 turns 500
      // into 470.
      x = u.Volts(v) - (code == 18 ? a.outputOffset : 0);
      return RtRegisterStatus::kOk;
    case 19:
    case 23:
      if (!phys) return kRefused;
      // With this command type and address the value is stored as it comes; elsewhere code 23 is
      // converted like code 19.
      if (code == 23 && a.command.type == 300 && a.command.address1 == 1) {
        x = v;
      } else {
        x = v / 1000.0 * (b9 ? a.km * u.P : 1.0) * (a1 ? u.P : 1.0);
      }
      return RtRegisterStatus::kOk;
    case 20:
      if (!phys || b9) return kRefused;
      x = v * u.P / 1000.0 * u.P / 1000.0 * (a1 ? u.P : 1.0);
      return RtRegisterStatus::kOk;
    case 21:
    case 22:
    case 30:
    case 65:
      if (!phys || b9) return kRefused;
      x = u.Volts(v);
      return RtRegisterStatus::kOk;
    case 25:
    case 26:
    case 27:
      if (!phys) return kRefused;
      // The windows are kept in steps of 1024 counts: 5 units at 1000 counts each give 4.88, which
      // ApplyAxis rounds to 5.
      x = u.Position(v) / 1024.0;
      return RtRegisterStatus::kOk;
    case 28:
      if (!phys) return kRefused;
      if (b9) {
        x = RtPulseDivider(core, a, v);
        // Zero stands for no usable divider here and is refused.
        if (x == 0) return kRefused;
      } else {
        x = u.Volts(v);
      }
      return RtRegisterStatus::kOk;
    case 29:
      if (!phys || b9) return kRefused;
      // Seconds become cycles: 0.5 s at a 2 ms cycle is 250.
      x = v / u.P * 1000.0;
      return RtRegisterStatus::kOk;
    case 31:
      if (!phys || b9) return kRefused;
      x = u.Speed(v);
      return RtRegisterStatus::kOk;
    case 33:
    case 34:
    case 35:
    case 36:
      if (!phys || Has(a.modeB, kRtModeBDriveLoop) || !HasCommand(core, a)) return kRefused;
      // Codes 33 and 34 bring a ramp term, scaled by the square of the cycle in seconds. Codes 35
      // and 36 bring a time, so 0.1 s at a 2 ms cycle becomes 50 cycles.
      x = code <= 34 ? u.Position(v) * (u.P / 1000.0) * (u.P / 1000.0) : v * 1000.0 / u.P;
      return RtRegisterStatus::kOk;
    case 39:
    case 40:
    case 41: {
      if (!HasCommand(core, a)) return kRefused;
      const int i = code - 39;
      const double configured = a.configuredLimits[i];
      // Zero restores the configured limit. Other values lose their sign, are raised to at least 1
      // (speed) or 2 (acceleration) and are then capped. With a configured limit of 500, a
      // converted speed of 0.3 becomes 1 and one of 800 becomes 500. The cap comes last, so a
      // configured limit below the floor still holds.
      if (v == 0) {
        x = configured;
      } else {
        const double c = i == 0 ? u.Speed(std::fabs(v)) : u.Acc(std::fabs(v));
        x = std::min(std::max(c, i == 0 ? 1.0 : 2.0), configured);
      }
      return RtRegisterStatus::kOk;
    }
    case 42:
    case 43:
      // Only feedback type 0 takes a written count. The position block and the scale are used in
      // the next lines, so both must exist and the scale must not be zero.
      if (!phys || a.feedback.type != 0 || a.position == nullptr || a.scale == 0) return kRefused;
      x = code == 42 ? u.Position(v) / a.scale
                     : (u.Position(v) + a.offsets[0]) / a.scale -
                           static_cast<double>(a.position->deviceOffset);
      return RtRegisterStatus::kOk;
    case 55:
      // ApplyAxis follows physical[0] of a virtual axis without another test, so a missing one has
      // to be caught here.
      if (!phys && a.physical[0] == nullptr) return kRefused;
      // A percentage becomes a factor between 0 and 1: 50 gives 0.5, and 150 gives 1.
      x = std::clamp(v, 0.0, 100.0) / 100.0;
      return RtRegisterStatus::kOk;
    case 66:
      if (!phys || b9) return kRefused;
      x = v > 0 ? v : 0.0;
      return RtRegisterStatus::kOk;
    case 111:
    case 112:
    case 113:
      if (phys) return kRefused;
      x = u.Position(v);
      return WithinCounts(x);
    default:
      return kRefused;
  }
}

RtRegisterStatus CheckSpindle(RtCoreDescriptor& core, const char (&name)[8], uint8_t code, double v,
                              Prepared& out) {
  out.spindle = RtFindSpindleByName(core, name);
  if (out.spindle == nullptr) return kRefused;
  out.target = Target::kSpindle;
  const double P = core.timing->periodMs;
  // Code 57 turns 0 into a scale of 1. The default is code 58, since the caller lets through only
  // 56 to 58: a value per minute becomes one per cycle, 3000 at 2 ms giving 0.1, and zero or less
  // selects the spindle's maximum.
  switch (code) {
    case 56:
      out.value = v / 100.0;
      break;
    case 57:
      out.value = v == 0 ? 1.0 : v;
      break;
    default:
      out.value = v > 0 ? v * P / 60000.0 : out.spindle->maximumSpeed;
      break;
  }
  return RtRegisterStatus::kOk;
}

// "SYSTEM" 39-41, one entry, applied at once: the speed or acceleration of the system,
// never above the root of the sum of the axes' squared limits.
RtRegisterStatus WriteSystem(RtCoreDescriptor& core, uint8_t code, double v, uint16_t count) {
  // Exactly one entry is allowed because the limit is written during phase 1: next to other
  // entries, a later refusal would come too late to stop it.
  if (count != 1 || code < 39 || code > 41) return kRefused;
  const Units u = UnitsOf(core, nullptr);
  const int i = code - 39;
  // The config already holds the sum of the squares: two axes with limits 3 and 4 give 25, and so
  // a root of 5.
  const double root = std::sqrt(core.config->axisLimitSquares[i]);
  double x = root;
  if (v != 0) {
    x = i == 0 ? std::max(u.Speed(std::fabs(v)), 1.0) : std::max(u.Acc(std::fabs(v)), 2.0);
    // Capped after the floor, so a root below 1 or 2 still wins.
    x = std::min(x, root);
  }
  core.config->limits[i] = static_cast<float>(x);
  return RtRegisterStatus::kOk;
}

// ---- phase 2 ------------------------------------------------------------------------------

// The gantry roles change places: the coupling record goes from the master to the slave,
// which becomes the master; both drives are reset so that neither takes a step from the swap.
void SwapGantryRoles(RtAxis& master, RtAxis& slave) {
  // The callers have checked that the master holds the record; it is followed here without a test.
  RtGearRecord& gear = *master.gantryGear;
  RtAxisDriveReset(master);
  RtAxisDriveReset(slave);
  master.gantryGear = nullptr;
  slave.gantryGear = &gear;
  gear.masterAxis = &slave;
  gear.slaveAxis = &master;
  // The old master keeps its master bit if it still has an ordinary gear, since that coupling does
  // not move with the gantry record.
  if (master.gear == nullptr)
    master.stateFlags = Flagged(master.stateFlags, kRtStateGearMaster, false);
  slave.stateFlags |= kRtStateGearMaster;
}

// Code 0 bit 18: set on the axis that holds the coupling record, cleared on the one that
// does not; the axis whose record moves must be at rest.
void GantrySwap(RtAxis& a, bool set) {
  RtAxis* partner = a.gantryPartner;
  if (partner == nullptr) return;
  if (set) {
    // Possession of the record tells which state holds already, so asking twice for the same one
    // swaps nothing back.
    if (Has(a.modeA, kRtModeASlaveGantry) && a.gantryGear != nullptr && !Busy(a)) {
      SwapGantryRoles(a, *partner);
    }
  } else if (a.gantryGear == nullptr && partner->gantryGear != nullptr && !Busy(*partner)) {
    SwapGantryRoles(*partner, a);
  }
}

// Code 100 bit 11: marker bit 5 on both axes of a gantry pair at rest, which the loops read
// as the pair running apart; a pair whose drives are on is reset so neither jumps.
void GantryApart(RtAxis& a, bool set, bool persist) {
  RtAxis* partner = a.gantryPartner;
  if (!Has(a.modeA, kRtModeASlaveGantry) || partner == nullptr || Busy(a) || Busy(*partner)) return;
  // Both axes get the same marker, so whichever of the two is looked at shows the pair in the same
  // state.
  for (RtAxis* axis : {&a, partner}) {
    axis->markerFlags = Flagged(axis->markerFlags, kRtMarkerPartnerDecoupled, set);
    if (persist) axis->modeA = Flagged(axis->modeA, kRtModeABit22, set);
  }
  if (Has(partner->stateFlags, kRtStateServoOn)) {
    RtAxisDriveReset(a);
    RtAxisDriveReset(*partner);
  }
}

// Code 0, one option bit.
void ApplyOption0(RtAxis& a, int bit, bool set, bool persist) {
  RtAxisPosition* p = a.position;
  switch (bit) {
    case 2:
      a.stateFlags = Flagged(a.stateFlags, kRtStateReferenced, set);
      if (persist) a.startFlags = Flagged(a.startFlags, kRtStartMarkFound, set);
      break;
    case 7:
      (IsVirtual(a) ? a.virtualState : a.inWindow) = set ? 1 : 0;
      break;
    case 8:
      if (p != nullptr) p->optionFlags = Flagged(p->optionFlags, Bit(2), set);
      if (persist) a.modeA = Flagged(a.modeA, Bit(23), set);
      break;
    case 9:
      // Only a real change makes the blocks plan again; a repeated request leaves valid profiles
      // alone.
      if (Has(a.startFlags, kRtStartFeedHold) != set) {
        a.startFlags = Flagged(a.startFlags, kRtStartFeedHold, set);
        Replan(HandleOf(a));
      }
      break;
    case 12: {
      if (Busy(a)) break;
      const bool valid = Has(a.startFlags, kRtStartMarkAfterZero);
      // Both bits are needed, hence the comparison with the whole mask: the axis must want the
      // mark and must have found it.
      constexpr uint16_t kValidFromMark = kRtStartWantMarkAfterZero | kRtStartMarkFound;
      if (set && !valid && (a.startFlags & kValidFromMark) == kValidFromMark) {
        a.startFlags |= kRtStartMarkAfterZero;
        a.groupFlags |= kRtGroupResetRequested;
      } else if (!set && valid) {
        a.startFlags = static_cast<uint16_t>(a.startFlags & ~kRtStartMarkAfterZero);
        a.groupFlags |= kRtGroupResetRequested;
      }
      break;
    }
    case 13:
    case 14:
    case 15:
    case 16:
      // Bits 13 to 16 land in bits 5 to 8 of modeWord and, when kept, in bits 0 to 3 of modeB and
      // 5 to 8 of optionWord. Bit 14, for example, goes to bit 6, 1 and 6.
      if (p != nullptr) p->modeWord = Flagged(p->modeWord, Bit(bit - 8), set);
      if (persist) {
        a.modeB = Flagged(a.modeB, Bit(bit - 13), set);
        a.optionWord = Flagged(a.optionWord, Bit(bit - 8), set);
      }
      break;
    case 17:
      if (p != nullptr) {
        p->modeWord = Flagged(p->modeWord, Bit(4), set);
        // The debounce count starts again with either setting, so counts gathered before the
        // change play no part after it.
        p->faultDebounce = 0;
      }
      if (persist) a.modeB = Flagged(a.modeB, Bit(4), set);
      break;
    case 18:
      GantrySwap(a, set);
      break;
    default:
      break;
  }
}

// Code 100 bit 16: the stored set-point, kept and given back (also on the gantry partner).
void StoredSetPoint(RtAxis& a, bool set) {
  RtAxisPosition* p = a.position;
  if (p == nullptr || Busy(a)) return;
  // Giving back needs the marker that keeping has set, and removes it, so a second clear cannot
  // load an old set-point again. The commanded, held and servo set-points all get the stored
  // value; if one were left out, they would disagree.
  if (set) {
    a.markerFlags |= kRtMarkerStoredSetPoint;
    p->storedSetPoint = a.commandedPosition;
  } else if (Has(a.markerFlags, kRtMarkerStoredSetPoint)) {
    a.commandedPosition = p->storedSetPoint;
    a.heldCommandPosition = p->storedSetPoint;
    p->setPoint = p->storedSetPoint;
    a.markerFlags = static_cast<uint16_t>(a.markerFlags & ~kRtMarkerStoredSetPoint);
  }
}

// Code 100 bit 19: the count restarts (set) or the axis is referenced where it stands (clear).
void Reference(RtAxis& a, bool set) {
  RtAxisPosition* p = a.position;
  const uint16_t t = a.feedback.type;
  // Needs a physical axis at rest with a position block, and leaves feedback types 1, 2, 10 and 11
  // alone. In those cases the request passes without a change.
  if (p == nullptr || !Physical(a) || Busy(a) || t == 1 || t == 2 || t == 10 || t == 11) return;
  if (set) {
    a.startFlags = static_cast<uint16_t>(a.startFlags & ~kRtStartHomingMarks);
    a.groupFlags |= kRtGroupResetRequested;
    p->count = 0;
    p->previousCount = 0;
    return;
  }
  // Taken over before the next line may zero lastMark for type 220; in the other order the offset
  // would be lost.
  p->deviceOffset = p->lastMark;
  if (t == 220) p->lastMark = 0;
  p->count = 0;
  a.stateFlags |= kRtStateReferenced;
  a.startFlags |= kRtStartMarkFound;
  if (Has(a.startFlags, kRtStartWantMarkAfterZero)) {
    a.startFlags |= kRtStartMarkAfterZero;
    a.groupFlags |= kRtGroupResetRequested;
  }
}

void ApplyOption100(RtAxis& a, int bit, bool set, bool persist) {
  RtAxisPosition* p = a.position;
  switch (bit) {
    case 0:
    case 1:
    case 2:
    case 3:
      // Bits 0 to 3 move up by five: bit 2 ends up as bit 7 in both words.
      if (p != nullptr) p->positionFlags = Flagged(p->positionFlags, Bit(bit + 5), set);
      if (persist) a.modeB = Flagged(a.modeB, Bit(bit + 5), set);
      break;
    case 4:
      a.stateFlags = Flagged(a.stateFlags, Bit(2), set);
      break;
    case 5:
      if (Has(a.modeB, Bit(11))) a.latchFlags = Flagged(a.latchFlags, Bit(12), set);
      break;
    case 6:
    case 7: {
      const int i = bit - 6;
      // Setting configures the ramp again from the time stored for this side, index 0 for
      // acceleration and 1 for deceleration. Clearing only drops the side's bit, 8 or 9 of
      // startFlags, so the stored time stays for the next set.
      if (set) {
        (i == 0 ? RtConfigureAccelerationRamp : RtConfigureDecelerationRamp)(a, a.rampTimes[i]);
      } else {
        a.startFlags = Flagged(a.startFlags, Bit(8 + i), false);
        if (persist) a.modeB = Flagged(a.modeB, Bit(14 + i), false);
      }
      break;
    }
    case 8:
      a.modeB = Flagged(a.modeB, Bit(16), set);
      break;
    case 9:
      a.markerFlags = Flagged(a.markerFlags, Bit(2), set);
      if (persist) a.modeA = Flagged(a.modeA, Bit(28), set);
      break;
    case 10:
      if (Has(a.modeA, kRtModeASlaveGantry) && Has(a.modeA, kRtModeASlaveGradual) &&
          a.gantryGear != nullptr) {
        // Inverted: setting the option clears bit 3 of the gear's state.
        a.gantryGear->state = Flagged(a.gantryGear->state, Bit(3), !set);
      }
      break;
    case 11:
      GantryApart(a, set, persist);
      break;
    case 12:
      a.markerFlags = Flagged(a.markerFlags, Bit(6), set);
      break;
    case 16:
      StoredSetPoint(a, set);
      // The partner is treated the same way, so that both axes of a gantry pair return to the
      // set-points stored together.
      if (a.gantryPartner != nullptr) StoredSetPoint(*a.gantryPartner, set);
      break;
    case 17:
      if (Has(a.stateFlags, kRtStateReferenced))
        a.startFlags = Flagged(a.startFlags, kRtStartMarkFound, set);
      break;
    case 18:
      if (Physical(a)) a.markerFlags = Flagged(a.markerFlags, Bit(8), set);
      break;
    case 19:
      Reference(a, set);
      break;
    case 20:
      if (Has(a.modeB, Bit(11))) a.markerFlags = Flagged(a.markerFlags, Bit(14), set);
      break;
    case 21: {
      const uint16_t t = a.command.type;
      const bool kind =
          t != 100 && t != 220 && t != 210 && t != 200 && !(t == 300 && a.command.address1 == 1);
      if (a.spindle != nullptr && kind) a.markerFlags = Flagged(a.markerFlags, Bit(15), set);
      break;
    }
    case 23:
      // Has an effect only when set, and only if no condition speaks against it: marker bit 2 must
      // be on, and a busy axis passes only with state bit 12.
      if (set && Has(a.markerFlags, Bit(2)) && (!Busy(a) || Has(a.stateFlags, Bit(12))) &&
          !Has(a.latchFlags, Bit(7)) && !Has(a.startFlags, Bit(15)) &&
          !Has(a.stateFlags, Bit(13))) {
        a.groupFlags |= Bit(8);
      }
      break;
    case 25:
      // Clearing always works; setting needs marker bit 2 and a brake switch that is bound to a
      // point.
      if (!set) {
        a.groupFlags = Flagged(a.groupFlags, Bit(9), false);
      } else if (Has(a.markerFlags, Bit(2)) && a.brakeSwitch.point != 0) {
        a.groupFlags |= Bit(9);
      }
      break;
    case 26:
      // Inverted as well: setting the option clears bit 13 of modeB.
      if (PulseDrive(a)) a.modeB = Flagged(a.modeB, Bit(13), !set);
      break;
    case 27:
      if (NoIntegralLag(a)) a.groupFlags = Flagged(a.groupFlags, Bit(14), set);
      break;
    case 29:
      a.latchFlags = Flagged(a.latchFlags, Bit(8), set);
      break;
    default:
      break;
  }
}

void ApplyOptions(RtAxis& a, uint8_t code, const Prepared& e, bool persist) {
  // Options of code 100 on a virtual axis act on the physical axis behind it, index 1 for the
  // ordinate and 0 otherwise. If that axis is missing, the entry ends without a change.
  RtAxis* target = &a;
  if (code == 100 && IsVirtual(a)) {
    // Bit 16 of a virtual axis: the physical axis of its role.
    target = a.physical[Has(a.compositeFlags, kRtCompositeOrdinate) ? 1 : 0];
    if (target == nullptr) return;
  }
  // The rising order matters: bit 9 of code 100 sets marker bit 2, which bits 23 and 25 require.
  // The value 33554944 (bits 9 and 25) can therefore arm both in one request.
  for (int bit = 0; bit < 32; ++bit) {
    if (!Has(e.bits, Bit(bit))) continue;
    if (code == 0) {
      ApplyOption0(*target, bit, e.set, persist);
    } else {
      ApplyOption100(*target, bit, e.set, persist);
    }
  }
  if (code == 100) ServoOptions(*target);
}

// The ramp of code 33-36: from a ramp term (33, 34) or a ramp time (35, 36).
void ApplyRamp(RtAxis& a, uint8_t code, double x, bool persist) {
  // Odd codes give 0 for acceleration, even ones 1 for deceleration. The matching limit is at i +
  // 1, because index 0 of the limits is the speed.
  const int i = (code - 33) % 2;
  const uint16_t autoBit = i == 0 ? kRtMarkerAutoAcceleration : kRtMarkerAutoDeceleration;
  double time = x;
  if (code <= 34) {
    // A term given by hand ends the automatic choice for this side. The term and the configured
    // limit then yield the time that the configure call expects.
    a.markerFlags = static_cast<uint16_t>(a.markerFlags & ~autoBit);
    time = RtRampCorrection(a, x, a.configuredLimits[i + 1], i == 1);
  }
  (i == 0 ? RtConfigureAccelerationRamp : RtConfigureDecelerationRamp)(a, time);
  if (persist) {
    a.rampTimes[i] = RtRampCorrection(a, a.rampJerk[i], a.configuredLimits[i + 1], i == 1);
  }
}

// The other virtual axis of the pair a belongs to.
RtAxis* PairPartner(RtCoreDescriptor& core, const RtAxis& v) {
  for (uint32_t i = 0; i < core.counts.axes; ++i) {
    RtAxis& other = core.axes[i];
    // The test for null keeps two virtual axes without a physical one from passing as a pair, as
    // their null pointers would compare equal.
    if (&other != &v && IsVirtual(other) && other.physical[0] != nullptr &&
        other.physical[0] == v.physical[0]) {
      return &other;
    }
  }
  return nullptr;
}

void BusyWait(const RtCoreDescriptor& core, double microseconds) {
  const uint64_t rate = core.state->tscTicksPerSecond;
  // 1000 microseconds at 2.4 GHz are 2,400,000 ticks. A wait of 0 gives 0 ticks and returns at the
  // first read.
  const uint64_t ticks = static_cast<uint64_t>(microseconds * static_cast<double>(rate) / 1e6);
  const uint64_t start = wdm::ReadTimeStampCounter();
  uint64_t last = start;
  uint32_t standing = 0;
  while (true) {
    const uint64_t now = wdm::ReadTimeStampCounter();
    // The unsigned difference stays right even if the counter wraps during the wait.
    if (now - start >= ticks) return;
    // Counts equal reads in a row; a single step forward starts the count again, so a slow clock
    // does not end the wait early.
    standing = now == last ? standing + 1 : 0;
    if (standing >= kStandingReads) return;
    last = now;
  }
}

void ApplySpindle(uint8_t code, const Prepared& e) {
  RtSpindle& s = *e.spindle;
  if (code == 57) {
    s.speedScale = static_cast<float>(e.value);
    return;
  }
  if (code == 58) {
    s.commandSpeedLimit = static_cast<float>(e.value);
    return;
  }
  const float percentage = static_cast<float>(e.value);
  // The override is stored in any case, but a command to the drive follows only if the value
  // differs and the spindle is started and not stopping.
  const bool changed = percentage != s.override;
  s.override = percentage;
  if (!changed || !Has(s.stateFlags, kRtSpindleStarted) || Has(s.stateFlags, kRtSpindleStopping)) {
    return;
  }
  s.commandedSpeed = s.targetSpeed * s.override;
  // A ramp or a command under way is not posted a second time; the new commandedSpeed has already
  // been stored.
  if ((s.stateFlags & (kRtSpindleRamping | kRtSpindleCommandPending)) != 0) return;
  s.stateFlags |= kRtSpindleCommandPending;
  // End code and counter are reset before the post, so the spindle level finds them fresh when it
  // runs.
  s.endCode = 0;
  s.counter = 2000;
  RtPostTaskInsert(RtLevel::kSpindle, &s);
}

// One axis entry, checked in phase 1.
void ApplyAxis(RtCoreDescriptor& core, uint8_t code, bool persist, const Prepared& e) {
  RtAxis& a = *e.axis;
  RtAxisPosition* p = a.position;
  const double x = e.value;
  const auto F = [](double v) { return static_cast<float>(v); };
  const auto I = [](double v) { return RtRoundToInteger<int32_t>(v); };
  // Most gains exist twice: the working copy in the position block and the kept one in the axis.
  // Without persist only the working copy changes; an axis with no position block can take just
  // the kept one.
  switch (code) {
    case 0:
    case 100:
      ApplyOptions(a, code, e, persist);
      break;
    case 4:
    case 17:
    case 18:
    case 102:
    case 103:
      // The five output codes share this word, and phase 1 has let them through only while the
      // axis is in its special state.
      a.integerOutput = I(x);
      break;
    case 9: {
      // A value of 1000 with offsets[0] = 200 and a step of 50 gives 1250; a virtual axis leaves
      // the step out.
      a.offset = x + a.offsets[0] + (Physical(a) ? a.offsetStep : 0.0);
      RtAxis* partner = a.gantryPartner;
      // The gantry partner follows only while the pair runs coupled and neither side carries a
      // stop mark.
      if (partner != nullptr && partner->gantryGear == nullptr &&
          !Has(a.markerFlags, kRtMarkerPartnerDecoupled) &&
          !Has(a.handshakeFlags, kRtHandshakeStopMark) &&
          !Has(partner->handshakeFlags, kRtHandshakeStopMark)) {
        partner->offset = a.offset;
      }
      break;
    }
    case 10:
    case 11:
    case 12:
    case 13: {
      // Codes 10 and 11 count from the offset now in force, 12 and 13 from offsets[0]. Even codes
      // set the upper limit, odd ones the lower.
      const double base = code <= 11 ? a.offset : static_cast<double>(a.offsets[0]);
      (code % 2 == 0 ? a.upperLimit : a.lowerLimit) = F(x + base);
      RtUpdateTravelFlag(core, a);
      break;
    }
    case 15:
      if (p != nullptr) p->proportionalGain = F(x);
      if (persist) a.kp = F(x);
      break;
    case 16:
      if (p != nullptr) p->velocityFeedForward = F(x);
      if (persist) a.velocityFeedForward = F(x);
      break;
    case 19:
      if (p != nullptr) p->kd = F(x);
      if (persist) a.kd = F(x);
      ServoOptions(a);
      break;
    case 23:
      if (p != nullptr) p->kd2 = F(x);
      if (persist) a.kd2 = F(x);
      ServoOptions(a);
      break;
    case 20:
      if (p != nullptr) p->ki = F(x);
      if (persist) a.ki = F(x);
      ServoOptions(a);
      break;
    case 21:
      if (p != nullptr) p->integralLimit = F(x);
      if (persist) a.integralLimit = F(x);
      ServoOptions(a);
      break;
    case 22:
      a.outputOffset = I(x);
      break;
    case 24:
      if (p != nullptr) p->accelerationFeedForward = F(x);
      if (persist) a.accelerationFeedForward = F(x);
      break;
    case 25:
    case 26:
    case 27: {
      // The order in the array differs from that of the codes: 25 goes to index 1, 26 to 0 and 27
      // to 2.
      const int i = code == 25 ? 1 : code == 26 ? 0 : 2;
      if (p != nullptr) p->errorWindows[i] = I(x);
      if (persist) a.errorWindows[i] = I(x);
      break;
    }
    case 28:
      if (PulseDrive(a)) {
        // Clamped before the narrowing: 70000 becomes 65535, where a bare cast would wrap it to
        // 4464. The lower end keeps the divider from being zero.
        const uint16_t divider = static_cast<uint16_t>(std::clamp(x, 1.0, 65535.0));
        if (p != nullptr) p->outputLimit = divider;
        if (persist) a.saturationLevel = divider;
      } else {
        if (p != nullptr) p->maximumOutput = I(x);
        if (persist) a.maximumOutput = I(x);
      }
      break;
    case 29: {
      const uint16_t cycles = RtRoundToInteger<uint16_t>(x);
      if (p != nullptr) p->stopCounterDelay = cycles;
      if (persist) a.stopCounterDelay = cycles;
      break;
    }
    case 30:
      if (p != nullptr) p->stopCounterOutput = I(x);
      if (persist) a.stopCounterOutput = I(x);
      break;
    case 31:
      if (p != nullptr) p->stopCounterSpeed = I(x);
      if (persist) a.stopCounterSpeed = I(x);
      break;
    case 32:
      if (p != nullptr) p->ks = F(x);
      if (persist) a.ks = F(x);
      break;
    case 38:
      if (p != nullptr) p->kt = F(x);
      if (persist) a.kt = F(x);
      break;
    case 33:
    case 34:
    case 35:
    case 36:
      ApplyRamp(a, code, x, persist);
      break;
    case 39:
    case 40:
    case 41:
      // Both sets of limits get the value, so it holds whichever of them is in use. The pulse
      // profile is set after that, from the new limits.
      a.limits[code - 39] = a.alternativeLimits[code - 39] = I(x);
      RtSetPulseProfile(a);
      break;
    case 42:
      if (p != nullptr) p->simulatedCount = static_cast<int32_t>(RtRoundToInteger<int64_t>(x));
      break;
    case 43:
      if (p != nullptr) {
        p->count = RtRoundToInteger<int64_t>(x);
        p->simulatedCount = static_cast<int32_t>(static_cast<uint32_t>(p->count));
      }
      break;
    case 46:
      a.speedLimitRegister = x > 0 ? F(x) : 0.0f;
      // Zero or less switches the register off. The factors return to 1 in the handle and in the
      // axis, or the last reduction would stay in force.
      if (!(x > 0)) {
        if (RtMotionHandle* h = HandleOf(a)) {
          h->cycleSpeedFactor = 1.0f;
          h->flagsA = static_cast<uint16_t>(h->flagsA & ~kRtHandleFactorFresh);
        }
        a.handleSpeedFactor = 1.0f;
      }
      break;
    case 55: {
      RtAxis& owner = Physical(a) ? a : *a.physical[0];
      owner.factorRegister = F(x);
      RtMotionHandle* h = HandleOf(owner);
      // Compared as float, the type it is stored in: a repeated 0.1 then counts as equal and
      // triggers no new planning.
      if (h != nullptr && h->speedOverride != F(x)) {
        h->speedOverride = F(x);
        // The flag decides how the change takes effect: the handle is marked to plan again at
        // speed, or its started blocks lose their profiles at once.
        if (Has(core.config->flags3, kRtFlag3NoCreate200)) {
          h->flagsA |= kRtHandleReplanAtSpeed;
        } else {
          Replan(h);
        }
      }
      break;
    }
    case 61:
      if (e.set) {
        a.superimposedTarget = x;
        a.superimposedFlags |= 0x1;
        if (Has(a.groupFlags, kRtGroupPowerDownMode)) a.stateFlags |= kRtStateMotion;
      } else {
        // Cancelling empties both target and progress, so the next superimposed move starts from
        // zero.
        a.superimposedTarget = a.superimposedProgress = 0;
        a.superimposedFlags = static_cast<uint8_t>(a.superimposedFlags & ~0x1);
      }
      break;
    case 63:
      // The old step comes off before the new one goes on, so repeated writes do not add up: an
      // offset of 150 with a step of 50 becomes 170 for a new step of 70.
      a.offset -= a.offsetStep;
      a.offsetStep = x;
      a.offset += a.offsetStep;
      break;
    case 64:
      a.offset = x;
      // Sets bits 2 and 3, then drops bit 3 if the target lies below the effective offset, so bit
      // 3 tells the direction of the change.
      a.offsetFlags |= 0xC;
      if (x < a.effectiveOffset) a.offsetFlags = static_cast<uint16_t>(a.offsetFlags & ~0x8);
      break;
    case 65: {
      // The term takes the sign of speedGain, so it acts in the same direction as the drive
      // output.
      const float kf = a.speedGain < 0 ? -F(x) : F(x);
      if (p != nullptr) p->kfTerm = kf;
      if (persist) a.kfTerm = kf;
      break;
    }
    case 66:
      a.floatRegister = F(x);
      a.floatRegisterCount = 0;
      break;
    case 70:
      a.offsets[0] = F(x + a.offsets[1]);
      a.offset = a.offsets[0];
      break;
    case 110:
      a.offsets[2] = F(x + a.offsets[0]);
      break;
    case 111:
    case 112:
    case 113:
      a.arms[code - 111] = F(x);
      // Both virtual axes of a pair hold the arms, and the partner is updated too so that they
      // agree.
      if (RtAxis* partner = PairPartner(core, a)) partner->arms[code - 111] = F(x);
      break;
    default:
      break;
  }
  // Runs after each code, whether or not it touched a gain, so the switch above needs no call of
  // its own.
  RtLagFactor(a);
}

bool IsSpindleCode(uint8_t code) { return code >= 56 && code <= 58; }

}  // namespace

// Answers through frame.status. The first loop checks and converts the entries into prepared and
// leaves at the first refusal; the second applies them in order, so of two entries for one axis
// the later one wins. A count of 0 passes with nothing done.
void RtWriteAxisRegisters(RtCoreDescriptor& core, RtRegisterFrame& frame) {
  frame.status = 0;
  const uint8_t code = frame.code & kCodeMask;
  const bool persist = (frame.code & kPersist) != 0;
  // Tested before the loops, because prepared has room for exactly kRtRegisterEntries.
  if (frame.count > kRtRegisterEntries) {
    frame.status = static_cast<int16_t>(kRefused);
    return;
  }
  Prepared prepared[kRtRegisterEntries];
  for (uint16_t i = 0; i < frame.count; ++i) {
    char name[8];
    std::memcpy(name, frame.entries[i].name, sizeof name);
    const double v = frame.entries[i].value;
    Prepared& e = prepared[i];
    RtRegisterStatus status = kRefused;
    // Refused ahead of the range tests in the checks, since those are written for finite numbers.
    if (!std::isfinite(v)) {
      status = kRefused;
    } else if (code == 49) {
      // The busy wait, whatever the name: alone in its request and bounded.
      e.target = Target::kSystem;
      e.value = v;
      if (frame.count == 1 && v >= 0 && v <= kLongestWaitUs) status = RtRegisterStatus::kOk;
    } else if (IsSpindleCode(code)) {
      // Decided by the code before the axis lookup, so a spindle is found even when an axis has
      // the same name.
      status = CheckSpindle(core, name, code, v, e);
    } else if (RtAxis* axis = RtFindAxisByName(core, name); axis != nullptr) {
      e.axis = axis;
      status = CheckAxis(core, *axis, code, v, e);
    } else if (std::strncmp(name, "SYSTEM", sizeof name) == 0) {
      // Reached only if no axis has this name. The comparison covers up to eight characters, so a
      // longer name that merely begins with SYSTEM does not match.
      e.target = Target::kSystem;
      status = WriteSystem(core, code, v, frame.count);
    }
    if (status != RtRegisterStatus::kOk) {
      // Leaves before the second loop, so the entries that did pass are not applied either.
      frame.status = static_cast<int16_t>(status);
      return;
    }
  }
  for (uint16_t i = 0; i < frame.count; ++i) {
    const Prepared& e = prepared[i];
    if (e.target == Target::kSpindle) {
      ApplySpindle(code, e);
    } else if (e.target == Target::kAxis) {
      // A system entry with codes 39 to 41 matches no branch here, as WriteSystem has already
      // applied it.
      ApplyAxis(core, code, persist, e);
    } else if (code == 49) {
      BusyWait(core, e.value);
    }
  }
}
