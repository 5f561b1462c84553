#include "driver/core/axes/rt_axis_feedback.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_binding.h"
#include "driver/core/axes/rt_kinematic_group_axes.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_records.h"

namespace {

constexpr double kMinimumLimitUnits = 0.06;

// Unit-image fields: status word and warning word of the status block, state request and
// request flags of the request block.
constexpr size_t kStatusWord = 20;
constexpr size_t kWarningWord = 44;
constexpr size_t kStateRequest = 1;
constexpr size_t kRequestFlags = 20;
constexpr uint8_t kStateStop = 0;
constexpr uint8_t kStateFaultReset = 2;
constexpr uint8_t kStateRun = 7;
constexpr uint16_t kWarningCyclesTolerated = 10;

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// ---- level 3 ----

struct DriveBlocks {
  uint8_t* status = nullptr;
  uint8_t* request = nullptr;
};

// The unit-image blocks whose fault bits level 3 watches; none for other drives. The
// feedback side is bound status first, the command side request first.
bool WatchedDrive(RtAxis& axis, DriveBlocks* blocks) {
  if (axis.command.type == 102) {
    *blocks = {axis.command.block2, axis.command.block1};
  } else if (axis.feedback.type == 102) {
    *blocks = {axis.feedback.block1, axis.feedback.block2};
  } else if (axis.command.type == 100) {
    *blocks = {axis.command.block2, axis.command.block1};
    if (blocks->request != nullptr && blocks->request[kStateRequest] == kStateRun &&
        (axis.stateFlags & kRtStateDriveHeld) == 0) {
      blocks->request[kStateRequest] = kStateStop;
    }
  } else {
    return false;
  }
  return true;
}

void WatchDriveFaults(RtAxis& axis, RtAxisPosition& p) {
  DriveBlocks drive;
  if (!WatchedDrive(axis, &drive)) return;
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeDriveFault);
  if (drive.status == nullptr) return;  // nothing found at binding: nothing to watch
  bool fault = false;
  if ((Get32(drive.status + kStatusWord) & 0x6u) != 0) {
    fault = true;
  } else if ((Get32(drive.status + kWarningWord) & 0x2u) != 0) {
    ++p.faultCounter;
    fault = p.faultCounter > kWarningCyclesTolerated;
  } else {
    p.faultCounter = 0;
  }
  if (fault) {
    axis.handshakeFlags |= kRtHandshakeDriveFault;
    p.faultCounter = 0;
  }
  if ((axis.handshakeFlags & kRtHandshakePowerRequest) == 0 || drive.request == nullptr) return;
  if (fault) {
    drive.request[kStateRequest] = kStateFaultReset;  // the request stays pending
  } else {
    drive.request[kStateRequest] = kStateRun;
    Put32(drive.request + kRequestFlags, Get32(drive.request + kRequestFlags) & ~1u);
    axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakePowerRequest);
  }
}

// No feedback interface: the count follows the set-point (mode flags A bit 14) or is 0.
void ReadWithoutInterface(RtAxis& axis, RtAxisPosition& p) {
  if ((axis.modeA & kRtModeAFollowsSetPoint) != 0 && axis.scale != 0.0) {
    p.count = RtRoundToInteger<int64_t>(static_cast<double>(p.setPoint) / axis.scale);
  } else {
    p.count = 0;
  }
}

// While the interface's preset has not run: one cycle more; at the limit the count starts
// from 0 through the type's preset.
void StartUpWait(RtAxis& axis, RtAxisPosition& p, const RtAxisAdapter& adapter, uint16_t limit) {
  if ((axis.startFlags & kRtStartPresetDone) != 0) return;
  // The wait may outlast the servo on (which reloads this counter with the phase delay, and
  // type 220's hand-over counts in it too): an axis the loop already drives keeps its count,
  // a zero now would jump its position by its whole travel.
  if ((axis.stateFlags & kRtStateServoOn) != 0) {
    axis.startFlags |= kRtStartPresetDone;
    return;
  }
  ++p.startUpCounter;
  if (p.startUpCounter < limit) return;
  p.count = 0;
  if (adapter.preset != nullptr) adapter.preset(axis);
  axis.startFlags |= kRtStartPresetDone;
  p.startUpCounter = 0;
}

enum class ReadKind { kPlain, kStartUp, kMechatrolink, kEtherCat, kNone };

ReadKind ReadKindOf(uint16_t type) {
  switch (type) {
    case 0:
    case 1:
    case 2:
    case 10:
    case 11:
    case 20:
    case 30:
    case 40:
    case 50:
    case 60:
    case 61:
    case 103:
    case 1000:
    case 1002:
    case 1100:
      return ReadKind::kPlain;
    case 100:
    case 101:
    case 102:
    case 200:
    case 201:
    case 220:
      return ReadKind::kStartUp;
    case 210:
      return ReadKind::kMechatrolink;
    case 300:
      return ReadKind::kEtherCat;
    default:
      return ReadKind::kNone;
  }
}

void ReadCount(RtAxis& axis, RtAxisPosition& p) {
  ReadKind kind = ReadKindOf(axis.feedback.type);
  const RtAxisAdapter* adapter = RtFindAxisAdapter(axis.feedback.type);
  if (adapter == nullptr || adapter->read == nullptr) kind = ReadKind::kNone;
  if (kind == ReadKind::kEtherCat && axis.feedback.block1 == nullptr) kind = ReadKind::kNone;
  switch (kind) {
    case ReadKind::kNone:
      ReadWithoutInterface(axis, p);
      return;
    case ReadKind::kPlain:
      adapter->read(axis);
      return;
    case ReadKind::kStartUp:
      adapter->read(axis);
      StartUpWait(axis, p, *adapter, kRtDriveStartUpCycles);
      return;
    case ReadKind::kMechatrolink:
      adapter->read(axis);
      if ((axis.modeB & kRtModeBNoStartUpWait) != 0) {
        axis.startFlags |= kRtStartPresetDone;
      } else {
        StartUpWait(axis, p, *adapter, kRtLongStartUpCycles);
      }
      return;
    case ReadKind::kEtherCat:
      adapter->read(axis);
      StartUpWait(axis, p, *adapter, kRtLongStartUpCycles);
      return;
  }
}

// The pair transform of each virtual axis that uses this axis may run again this cycle.
void ReleasePairTransforms(RtAxis& axis) {
  if (axis.owner == nullptr) return;
  for (int slot = 0; slot < 2; ++slot) {
    RtAxis* physical = axis.owner->physical[slot];
    if (physical != nullptr && physical->owner != nullptr) {
      physical->owner->markerFlags &=
          static_cast<uint16_t>(~(kRtMarkerPairTransformRan | kRtMarkerPairStepped));
    }
  }
}

// ---- level 5 ----

// The tick's timing ratio for the count step, or 0 when it leaves the count unscaled.
double TimingRatio(const RtCoreDescriptor& core) {
  const RtStateBlock& state = *core.state;
  if (state.lateness == 0) return 0.0;
  const double r =
      static_cast<double>(state.expectedInterval) / static_cast<double>(state.lateness);
  return r >= 0.5 && r <= 1.5 ? r : 0.0;
}

}  // namespace

bool RtUnitImageDriveIdle(const RtAxis& axis) {
  const uint16_t type = axis.feedback.type;
  if (type < 100 || type > 102) return false;
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || core->config->tickSourceFlags == nullptr) return true;
  return core->config->tickSourceFlags[0].load(std::memory_order_relaxed) != 1;
}

void RtAxisFeedbackTask(RtAxis& axis) {
  if (RtUnitImageDriveIdle(axis)) return;
  ReleasePairTransforms(axis);
  // Every axis of a group clears its masks: the lead axis may be in no group, and levels 5
  // and 11 report after this level.
  RtClearGroupReports(axis);
  axis.handshakeFlags &= static_cast<uint16_t>(~kRtHandshakeDriveStateWritten);
  if ((axis.handshakeFlags & kRtHandshakeBound) == 0 || axis.position == nullptr) {
    AttachAxisInterfaces(axis);
    return;
  }
  RtAxisPosition& p = *axis.position;
  p.previousCount = p.count;
  p.previousCorrection = p.correction;
  p.correction = 0.0;
  WatchDriveFaults(axis, p);
  ReadCount(axis, p);
}

double RtLimitStep(double step, uint32_t mode, const RtAxis& axis) {
  if ((mode & kRtLimitPassThrough) != 0) return step;
  const RtCoreDescriptor* core = RtCoreRoot();
  const double s = step > 0 ? 1.0 : (step < 0 ? -1.0 : 0.0);
  int64_t v = 0;
  if (axis.position != nullptr) {
    v = RtRoundToInteger<int64_t>(static_cast<double>(axis.position->actualCopy) -
                                  static_cast<double>(axis.position->history2));
  }
  const int32_t* limits = (mode & kRtLimitAlternative) != 0 ? axis.alternativeLimits : axis.limits;
  const bool against = (v > 0 && step < 0) || (v < 0 && step > 0) || (v < 0 && step == 0);
  double limit = against ? limits[2] : limits[1];
  const double R = core != nullptr ? core->config->resolution.countsPerUnit : 0.0;
  if (limit < kMinimumLimitUnits * R) limit = kMinimumLimitUnits * R;
  return s * std::fmin(std::fabs(step), limit);
}

void RtAxisPositionTask(RtAxis& axis) {
  if (RtUnitImageDriveIdle(axis) || axis.position == nullptr) return;
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return;
  RtAxisPosition& p = *axis.position;
  // 2. history
  const int64_t a1 = p.actualCopy;
  const int64_t a3 = p.history2;
  axis.previousActual = axis.actualPosition;
  p.history2 = p.history1;
  p.history1 = axis.actualPosition;
  // 3. probe position
  if ((axis.latchFlags & kRtLatchProbeTaken) != 0) {
    axis.latchedPosition = RtRoundToInteger<int64_t>(
        (static_cast<double>(p.latchedCount) + p.correction) * axis.scale);
    axis.latchFlags =
        static_cast<uint16_t>((axis.latchFlags & ~kRtLatchProbeTaken) | kRtLatchProbeConverted);
  }
  // 4. the count, scaled to the cycle's timing
  long double c = static_cast<long double>(p.count);
  if ((p.optionFlags & kRtLoopTimingScaled) != 0) {
    const double r = TimingRatio(*core);
    if (r != 0.0) {
      c = static_cast<long double>(p.filteredCount) +
          r * (static_cast<long double>(p.count) - static_cast<long double>(p.previousCount));
    }
  }
  p.filteredCount = RtRoundToInteger<int64_t>(static_cast<double>(c));
  // 5. the position. The offset stays out of it: the set-point, the motion targets and the
  // position registers all hold positions with the offset in, so a position less the offset
  // here would make the loop drive an axis at rest by every offset change.
  long double t1 = static_cast<long double>(p.correction) * axis.scale;
  const long double t2 = c * axis.scale;
  long double P = t2 + t1;
  if ((p.positionFlags & kRtPositionReversal) != 0) {
    t1 += axis.backlash;
    P += axis.backlash;
  }
  const bool limited = (core->config->flags2 & kRtConfig2GeneralEmergency) == 0;
  // 6.-7. a change of the correction term moves at most one limited step per cycle
  const long double d = t1 - axis.appliedCorrection;
  if (limited && std::fabs(static_cast<double>(d)) >= 1.0) {
    const long double deferred = d - RtLimitStep(static_cast<double>(d), 0, axis);
    if (std::fabs(static_cast<double>(deferred - t1)) >= 1.0) P -= deferred;
  }
  // 8. an offset change phases into the effective offset, the offset its readers use, by the
  // same limited steps
  if ((axis.offsetFlags & kRtOffsetPhasing) != 0) {
    const double e = axis.offset - axis.effectiveOffset;
    bool finish = !limited || std::fabs(e) < 1.0;
    if (!finish) {
      axis.effectiveOffset += RtLimitStep(e, 0, axis);
      const bool grows = (axis.offsetFlags & kRtOffsetGrows) != 0;
      finish = grows ? axis.effectiveOffset >= axis.offset : axis.effectiveOffset <= axis.offset;
    }
    if (finish) {
      axis.effectiveOffset = axis.offset;
      axis.offsetFlags &= static_cast<uint16_t>(~kRtOffsetPhasing);
    }
  }
  // 9. publish
  axis.appliedCorrection = static_cast<double>(P - t2);
  axis.actualPosition = RtRoundToInteger<int64_t>(static_cast<double>(P));
  p.actualCopy = axis.actualPosition;
  // 10. stop-counter flag
  if (std::fabs(static_cast<double>(static_cast<long double>(a1) - P)) <= p.stopCounterSpeed) {
    p.positionFlags |= kRtPositionSlow;
  } else {
    p.positionFlags &= static_cast<uint16_t>(~kRtPositionSlow);
  }
  // 11. the kinematic groups' actual report: nothing outside an active group.
  RtGroupActualReport(*core, axis);
  // 12.-14.
  const auto step = static_cast<int32_t>(static_cast<uint32_t>(
      static_cast<uint64_t>(axis.actualPosition) - static_cast<uint64_t>(axis.previousActual)));
  if (step != 0) axis.lastStep = step;
  axis.setPointCopy = p.setPoint;
  axis.latchFlags &= static_cast<uint16_t>(~kRtLatchCommitted);
  axis.speed = RtRoundToInteger<int32_t>(
      (static_cast<double>(axis.actualPosition) - static_cast<double>(a3)) / 3.0);
  p.meanStep = static_cast<float>(axis.speed);
}

void RtAxisFeedbackLevel(void* context, RtTaskRecord* /*task*/) {
  if (context != nullptr) RtAxisFeedbackTask(*static_cast<RtAxis*>(context));
}

void RtAxisPositionLevel(void* context, RtTaskRecord* /*task*/) {
  if (context != nullptr) RtAxisPositionTask(*static_cast<RtAxis*>(context));
}

void RtInstallAxisFeedbackLevels(RtStateBlock& state) {
  state.levels[LevelSlot(RtLevel::kFeedback)]->routine = RtAxisFeedbackLevel;
  state.levels[LevelSlot(RtLevel::kActualPosition)]->routine = RtAxisPositionLevel;
}
