#include "driver/core/tests/fakes/axis_levels_rig.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <vector>

#include "driver/core/rt_axis_adapters.h"
#include "driver/core/rt_axis_define.h"
#include "driver/core/rt_axis_feedback.h"
#include "driver/core/rt_axis_servo.h"
#include "driver/core/rt_command_entry.h"
#include "driver/core/rt_core_image.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/request_protocol.h"
#include "platform/wdm/locks.h"
#include "sim/axis_model_core.h"

namespace core_testing {

namespace {

AxisLevelsRig* activeRig = nullptr;

constexpr uint16_t kMotionLevel = 11;
constexpr uint16_t kHandshakeBound = 0x1;
constexpr uint16_t kStateMoving = 0x1;
constexpr uint16_t kStateServoOn = 0x8;
constexpr double kDt = kRigPeriodUs * 1e-6;  // s per cycle
constexpr int kOperationTicks = 10;          // the start and the enables end in a few ticks

// What the loop must hold to (units): a moving axis lags its set-point by the drive's
// velocity lag (about 2 ms of its speed, at most 0.14 units per cycle) less what KP takes
// back (0.07 at the fastest swing), a standing one only by the correction its moving input
// brings (a few counts).
constexpr double kMovingErrorBound = 0.2;
constexpr double kStandingErrorBound = 0.01;

// The tables: 100 nodes over +-12000 counts (every axis's swing stays inside), corrections of
// 0.5 to 3.5 counts (a pitch error of a few micrometres).
constexpr double kFirstNode = -12000;                       // counts
constexpr double kNodeSpacing = 24000.0 / (kRigTableNodes - 1);  // counts

// -12 of a plain type-0 axis: the fields of the record a plain axis of the sample machine
// carries (60000 units/min, 1000 and 500 units/s², travel 500/-10, command channel 1, a
// micrometre per count, KP 50/s with full velocity feed-forward, 10 V at the speed limit),
// each at its offset; fields left 0 take the core's defaults, and unused switches say so
// (logic 2).
constexpr uint16_t kAxisRecordBytes = 0x21F;
constexpr int16_t kDefineAxisCode = -12;
constexpr int32_t kDeclaredSpeedLimit = 1000000;  // counts per cycle the core derives
constexpr uint32_t kUnusedSwitchOffsets[] = {0x116, 0x119, 0x11C, 0x13F, 0x14A, 0x14D, 0x150,
                                             0x1CD, 0x1D0, 0x1EB, 0x1EE, 0x1F1, 0x1F4};

template <typename T>
void PutAt(std::vector<uint8_t>& record, uint32_t offset, T value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> PlainAxisRecord(const std::string& name) {
  std::vector<uint8_t> r(kAxisRecordBytes, 0);
  PutAt<int16_t>(r, 0, kDefineAxisCode);
  PutAt<uint16_t>(r, offsetof(CommandRecordHeader, length), kAxisRecordBytes);
  std::memcpy(r.data() + 0x18, name.data(), std::min<size_t>(name.size(), 7));  // 8-byte name
  PutAt<uint16_t>(r, 0x2E, 1);           // command channel
  PutAt<double>(r, 0x36, 50.0);          // KP, 1/s
  PutAt<double>(r, 0x5E, 100.0);         // MOLT_VFF, %
  PutAt<double>(r, 0x76, 10.0);          // VOLT_MAX
  PutAt<double>(r, 0x7E, 10.0);          // VOLT_VEL
  PutAt<double>(r, 0x8E, 3276.8);        // K_DAC_1VOLT
  PutAt<double>(r, 0x96, kRigStep);      // STEP
  PutAt<double>(r, 0xAE, 60000.0);       // VEL_MAX, units/min
  PutAt<double>(r, 0xB6, 1000.0);        // ACC_MAX, units/s²
  PutAt<double>(r, 0xBE, 500.0);         // DEC_MAX, units/s²
  PutAt<double>(r, 0xDE, 0.05);          // CYCLES_POSITIONING
  PutAt<double>(r, 0xF6, 500.0);         // positive travel
  PutAt<double>(r, 0xFE, -10.0);         // negative travel
  for (uint32_t offset : kUnusedSwitchOffsets) PutAt<uint8_t>(r, offset + 2, 2);
  return r;
}

std::string AxisName(int i) { return "A" + std::to_string(i + 1); }

// Declares the axes as the server does, inside the core mutex.
std::string DeclareAxes() {
  for (int i = 0; i < kRigAxes; ++i) {
    std::vector<uint8_t> record = PlainAxisRecord(AxisName(i));
    CoreCommandAnswer answer;
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      answer = RtCommandEntry(record.data(), static_cast<uint32_t>(record.size()));
    }
    CommandRecordHeader header{};
    std::memcpy(&header, record.data(), sizeof header);
    if (answer != CoreCommandAnswer::Answered || header.status != 0) {
      return "-12 of axis " + AxisName(i) + " answered " +
             (answer != CoreCommandAnswer::Answered ? std::string("malformed")
                                                    : "status " + std::to_string(header.status));
    }
  }
  return {};
}

std::string Unbound(const RtAxis* axis, int i) {
  if (axis == nullptr) return "axis " + AxisName(i) + " is missing";
  if ((axis->handshakeFlags & kHandshakeBound) == 0 || axis->position == nullptr) {
    return "axis " + AxisName(i) + " is not bound";
  }
  return {};
}

// A multi-call system operation (-1, -2) as the server sends it on one identifier: the
// first send starts it, later sends poll it after each tick until it is no longer pending.
std::string RunSystemOperation(int16_t code, const std::function<void()>& tick) {
  constexpr uint16_t kRecordBytes = 20;
  constexpr int16_t kIdentifier = 1;
  constexpr double kTimeoutSeconds = 5.0;
  std::vector<uint8_t> record(kRecordBytes, 0);
  PutAt<int16_t>(record, offsetof(CommandRecordHeader, code), code);
  PutAt<int16_t>(record, offsetof(CommandRecordHeader, id), kIdentifier);
  PutAt<uint16_t>(record, offsetof(CommandRecordHeader, length), kRecordBytes);
  PutAt<double>(record, sizeof(CommandRecordHeader), kTimeoutSeconds);
  CommandRecordHeader header{};
  for (int sent = 0; sent <= kOperationTicks; ++sent) {
    if (sent > 0) tick();
    CoreCommandAnswer answer;
    {
      wdm::SpinLockGuard lock(CoreRequestLock);
      answer = RtCommandEntry(record.data(), kRecordBytes);
    }
    std::memcpy(&header, record.data(), sizeof header);
    if (answer != CoreCommandAnswer::Answered) return std::to_string(code) + " answered malformed";
    if (header.pending == 0) {
      if (header.status == 0) return {};
      return std::to_string(code) + " answered status " + std::to_string(header.status);
    }
  }
  return std::to_string(code) + " still pending after " + std::to_string(kOperationTicks) +
         " ticks";
}

std::string BuildTables(RtCoreDescriptor& core) {
  std::vector<CorrectionNode> nodes;
  for (int k = 0; k < kRigTableNodes; ++k) nodes.push_back(AxisLevelsTableNode(k));
  wdm::SpinLockGuard lock(CoreRequestLock);
  for (int i = 0; i < kRigAxes; ++i) {
    RtAxis* corrected = RtAxisByIndex(core, static_cast<uint16_t>(i + 1));
    RtAxis* input = RtAxisByIndex(core, static_cast<uint16_t>(AxisLevelsInputOf(i) + 1));
    const CorrectionBuild built =
        BuildCorrectionTable(core.correction, corrected, input, nullptr, nodes);
    if (built.status != CorrectionStatus::kOk) {
      return "the table of axis " + AxisName(i) + " answered " +
             std::to_string(static_cast<int>(built.status));
    }
    InsertCorrection(*core.state, built.context);
  }
  return {};
}

// The homing's part: each axis's marker step, which on a corrected axis validates the
// position so corrections start.
void HomeAxes(RtCoreDescriptor& core) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  for (int i = 0; i < kRigAxes; ++i) {
    RtAxis* axis = RtAxisByIndex(core, static_cast<uint16_t>(i + 1));
    const RtAxisAdapter* adapter = RtFindAxisAdapter(axis->feedback.type);
    if (adapter != nullptr && adapter->markerStep != nullptr) adapter->markerStep(*axis);
  }
}

// Moving axis i swings at 0.5 Hz + i/64 of 1.5 Hz over 5 to 11.3 units (twice its
// amplitude), from the set-point it stands at: origin + amplitude x (1 - cos), which starts
// at rest and stays inside the tables' nodes.
void InitialiseMovers(RtCoreDescriptor& core, std::array<AxisLevelsRig::Mover, kRigAxes>& movers) {
  for (int i = 0; i < kRigAxes; ++i) {
    AxisLevelsRig::Mover& m = movers[i];
    m = AxisLevelsRig::Mover{};
    m.omega = 2 * std::numbers::pi * (0.5 + 1.5 * i / kRigAxes);
    m.stepCos = std::cos(m.omega * kDt);
    m.stepSin = std::sin(m.omega * kDt);
    m.amplitude = 2.5 + 0.05 * i;
    m.origin = m.lastTarget = RtAxisByIndex(core, static_cast<uint16_t>(i + 1))->position->setPoint;
  }
}

void PostMovers(RtCoreDescriptor& core, RtTaskRoutine routine) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  core.state->levels[kMotionLevel - 1]->routine = routine;
  for (int i = 0; i < kRigAxes; ++i) {
    if (!AxisLevelsMoves(i)) continue;
    RtAxis* axis = RtAxisByIndex(core, static_cast<uint16_t>(i + 1));
    axis->stateFlags |= kStateMoving;
    RtPostTaskInsert(kMotionLevel, axis);
  }
}

std::string LevelHolds(const RtCoreDescriptor& core, uint16_t level, int expected) {
  const int count = core.state->levels[level - 1]->count;
  if (count == expected) return {};
  return "level " + std::to_string(level) + " holds " + std::to_string(count) + ", not " +
         std::to_string(expected);
}

std::string NotServoing(const RtAxis& axis, int i) {
  if ((axis.stateFlags & kStateServoOn) == 0) return "axis " + AxisName(i) + " is not servoing";
  if (axis.errorCode != 0) {
    return "axis " + AxisName(i) + " stopped with error " + std::to_string(axis.errorCode);
  }
  return {};
}

}  // namespace
RtCreateParams AxisLevelsCoreParams(double tscMhz) {
  RtCreateParams params;
  params.imageSize = 1;  // a creation, not a size query
  params.periodUs = kRigPeriodUs;
  params.subCycles = 1;
  params.axes = kRigAxes;
  // The tables need more than the static area holds beside 64 axes: the image comes from
  // the pool, as a core with correction tables is created.
  params.creationFlags = kRtCreatePoolMemory;
  params.correctionEntries = kRigCorrectionEntries;
  params.resolutionRequest = kRigCountsPerUnit;
  params.tscMhz = tscMhz;
  return params;
}

CorrectionNode AxisLevelsTableNode(int k) {
  return {kFirstNode + kNodeSpacing * k, 2.0 + 1.5 * std::sin(0.25 * k)};
}

int AxisLevelsInputOf(int i) { return (i + 1) % kRigAxes; }

AxisLevelsRig::AxisLevelsRig() { activeRig = this; }

AxisLevelsRig::~AxisLevelsRig() {
  if (activeRig == this) activeRig = nullptr;
}

std::string AxisLevelsRig::SetUp(const std::function<void()>& tick) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "no core";
  if (std::string refused = DeclareAxes(); !refused.empty()) return refused;
  if (std::string refused = RunSystemOperation(-1, tick); !refused.empty()) return refused;
  for (int i = 0; i < kRigAxes; ++i) {
    if (std::string why = Unbound(RtAxisByIndex(*core, static_cast<uint16_t>(i + 1)), i);
        !why.empty()) {
      return why + " after the axis start";
    }
  }
  if (std::string refused = BuildTables(*core); !refused.empty()) return refused;
  HomeAxes(*core);
  // The models count in device counts; their motor unit is the position unit, as the
  // records' speed gain is (position units per cycle per output unit).
  sim::AxisModelParameters model;
  model.resolution = 1.0 / (kRigStep * kRigCountsPerUnit);
  models_ = std::make_unique<sim::AxisModelBoard>(1, kRigAxes, model, 1.0);
  StepModels();  // attaches each model where its axis's count stands
  // Servo on ends once every axis has completed its enable.
  if (std::string refused = RunSystemOperation(-2, [&] {
        tick();
        StepModels();
      });
      !refused.empty()) {
    return refused;
  }
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    InitialiseMovers(*core, movers_);
    for (int i = 0; i < kRigAxes; ++i) {
      const double actual = static_cast<double>(core->axes[i].actualPosition) / kRigCountsPerUnit;
      largestError_[i] = 0;
      lowest_[i] = highest_[i] = actual;
    }
  }
  tracking_ = true;
  PostMovers(*core, &AxisLevelsRig::MoverRoutine);
  return {};
}

void AxisLevelsRig::StepModels() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (models_) sim::StepAxisModels({models_.get()});
  const RtCoreDescriptor* core = RtCoreRoot();
  if (!tracking_ || core == nullptr) return;
  for (int i = 0; i < kRigAxes; ++i) {
    const RtAxis& axis = core->axes[i];
    if (axis.position == nullptr) continue;
    const double actual = static_cast<double>(axis.actualPosition) / kRigCountsPerUnit;
    const double error =
        std::fabs(static_cast<double>(axis.position->setPoint - axis.actualPosition)) /
        kRigCountsPerUnit;
    largestError_[i] = std::max(largestError_[i], error);
    lowest_[i] = std::min(lowest_[i], actual);
    highest_[i] = std::max(highest_[i], actual);
  }
}

std::string AxisLevelsRig::Check(int ticks) const {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "the core ended during the run";
  if (core->config->axesHandedOut != kRigAxes || core->config->physicalAxesMask != ~uint64_t{0}) {
    return std::to_string(core->config->axesHandedOut) + " axes declared, not " +
           std::to_string(kRigAxes);
  }
  // 60000 units/min at 10^6 counts per unit and 1 ms: 10^6 counts per cycle.
  for (int i = 0; i < kRigAxes; ++i) {
    if (core->axes[i].limits[0] != kDeclaredSpeedLimit) {
      return "axis " + AxisName(i) + " holds speed limit " +
             std::to_string(core->axes[i].limits[0]) + ", not " +
             std::to_string(kDeclaredSpeedLimit);
    }
    if (std::string why = Unbound(&core->axes[i], i); !why.empty()) {
      return why;
    }
    if (std::string why = NotServoing(core->axes[i], i); !why.empty()) return why;
  }
  for (uint16_t level : {kRtFeedbackLevel, kRtCorrectionLevel, kRtActualPositionLevel,
                         kRtServoLevel}) {
    if (std::string why = LevelHolds(*core, level, kRigAxes); !why.empty()) return why;
  }
  if (std::string why = LevelHolds(*core, kMotionLevel, kRigAxes / 2); !why.empty()) return why;
  for (int i = 0; i < kRigAxes; ++i) {
    const bool moves = AxisLevelsMoves(i);
    if (moves && movers_[i].calls != static_cast<uint64_t>(ticks)) {
      return "the mover of " + AxisName(i) + " ran " + std::to_string(movers_[i].calls) +
             " times in " + std::to_string(ticks) + " ticks";
    }
    // A loop that does not follow would time other arithmetic than the shape intended.
    const double bound = moves ? kMovingErrorBound : kStandingErrorBound;
    if (!(largestError_[i] <= bound)) {
      return "the loop of " + AxisName(i) + " strayed " + std::to_string(largestError_[i]) +
             " units from its set-point (bound " + std::to_string(bound) + ")";
    }
    // Every table gives at least 0.5 counts wherever its input stands.
    if (!(core->axes[i].position->correction >= 0.5)) {
      return "axis " + AxisName(i) + " was not corrected (correction " +
             std::to_string(core->axes[i].position->correction) + ")";
    }
  }
  for (size_t i = 0; i < kDummyCellBytes; ++i) {
    if (DummyCell[i] != 0) return "DummyCell written at +" + std::to_string(i);
  }
  return {};
}

// Level 11, context: a moving axis. Turns its phasor one cycle on and hands the servo level
// the step to the swing's next set-point, as the motion levels hand theirs.
void AxisLevelsRig::MoverRoutine(void* context, RtTaskRecord*) {
  if (activeRig == nullptr || context == nullptr) return;
  auto& axis = *static_cast<RtAxis*>(context);
  if (axis.position == nullptr || axis.header.index < 1 || axis.header.index > kRigAxes) return;
  Mover& m = activeRig->movers_[axis.header.index - 1];
  // Turn the phasor and pull its length back to 1, so rounding never grows it.
  const double c = m.phaseCos * m.stepCos - m.phaseSin * m.stepSin;
  const double n = m.phaseSin * m.stepCos + m.phaseCos * m.stepSin;
  const double norm = 1.5 - 0.5 * (c * c + n * n);
  m.phaseCos = c * norm;
  m.phaseSin = n * norm;
  const int64_t target =
      m.origin + std::llround(m.amplitude * (1 - m.phaseCos) * kRigCountsPerUnit);
  axis.position->step = static_cast<int32_t>(target - m.lastTarget);
  m.lastTarget = target;
  ++m.calls;
}

}  // namespace core_testing
