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
#include "driver/core/rt_command_entry.h"
#include "driver/core/rt_core_image.h"
#include "driver/core/tests/fakes/axis_start_stand_ins.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/request_protocol.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

AxisLevelsRig* activeRig = nullptr;

constexpr uint16_t kServoLevel = 9;
constexpr uint16_t kHandshakeBound = 0x1;
constexpr double kDt = kRigPeriodUs * 1e-6;  // s per cycle

// The stand-in servo's loop.
constexpr double kDriveStep = 0.2;     // the cycle over the drive's 5 ms speed-loop lag
constexpr double kPositionGain = 50;   // 1/s
constexpr double kIntegralGain = 5;    // 1/s^2
constexpr double kIntegralLimit = 50;  // units/s
constexpr double kSpeedLimit = 500;    // units/s

// The tables: 100 nodes over +-12000 counts (every axis's sine stays inside), corrections of
// 0.5 to 3.5 counts (a pitch error of a few micrometres).
constexpr double kFirstNode = -12000;                       // counts
constexpr double kNodeSpacing = 24000.0 / (kRigTableNodes - 1);  // counts

// -12 of a plain type-0 axis: the fields of the record a plain axis of the sample machine
// carries (60000 units/min, 1000 and 500 units/s², travel 500/-10, command channel 1, a
// micrometre per count), each at its offset; fields left 0 take the core's defaults, and
// unused switches say so (logic 2).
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
  PutAt<double>(r, 0x36, 1.0);           // KP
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
  if ((axis->handshakeFlags & kHandshakeBound) == 0 || axis->position == nullptr ||
      axis->endCode != 1) {
    return "axis " + AxisName(i) + " is not bound";
  }
  return {};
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

// Axis i turns at 0.5 Hz + i/64 of 1.5 Hz, with its own amplitude (5 to 11.3 units).
void InitialiseServos(std::array<AxisLevelsRig::Servo, kRigAxes>& servos) {
  for (int i = 0; i < kRigAxes; ++i) {
    AxisLevelsRig::Servo& s = servos[i];
    s = AxisLevelsRig::Servo{};
    s.omega = 2 * std::numbers::pi * (0.5 + 1.5 * i / kRigAxes);
    s.stepCos = std::cos(s.omega * kDt);
    s.stepSin = std::sin(s.omega * kDt);
    s.amplitude = 5 + 0.1 * i;
  }
}

void PostServos(RtCoreDescriptor& core, RtTaskRoutine routine) {
  wdm::SpinLockGuard lock(CoreRequestLock);
  core.state->levels[kServoLevel - 1]->routine = routine;
  for (int i = 0; i < kRigAxes; ++i) {
    RtPostTaskInsert(kServoLevel, RtAxisByIndex(core, static_cast<uint16_t>(i + 1)));
  }
}

std::string LevelHolds(const RtCoreDescriptor& core, uint16_t level) {
  const int count = core.state->levels[level - 1]->count;
  if (count == kRigAxes) return {};
  return "level " + std::to_string(level) + " holds " + std::to_string(count) + ", not " +
         std::to_string(kRigAxes);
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
  StartAxesAsAxisStartWill(*core);
  tick();
  for (int i = 0; i < kRigAxes; ++i) {
    if (std::string why = Unbound(RtAxisByIndex(*core, static_cast<uint16_t>(i + 1)), i);
        !why.empty()) {
      return why + " after its first tick";
    }
  }
  if (std::string refused = BuildTables(*core); !refused.empty()) return refused;
  HomeAxes(*core);
  InitialiseServos(servos_);
  PostServos(*core, &AxisLevelsRig::ServoRoutine);
  return {};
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
    if (std::string why = Unbound(&core->axes[i], i); !why.empty()) return why;
  }
  for (uint16_t level : {kRtFeedbackLevel, kRtCorrectionLevel, kRtActualPositionLevel,
                         kServoLevel}) {
    if (std::string why = LevelHolds(*core, level); !why.empty()) return why;
  }
  for (int i = 0; i < kRigAxes; ++i) {
    const Servo& s = servos_[i];
    if (s.calls != static_cast<uint64_t>(ticks)) {
      return "the servo stand-in of " + AxisName(i) + " ran " + std::to_string(s.calls) +
             " times in " + std::to_string(ticks) + " ticks";
    }
    // A diverging loop would time other arithmetic (infinities, NaNs) than the shape intended.
    if (!(s.largestError < s.amplitude)) return "the servo loop of " + AxisName(i) + " diverged";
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

// Level 9, context: the axis. Reads the actual position levels 3-5 made of the drive's
// count, closes the loop on the drive and hands it its new position as the next count.
void AxisLevelsRig::ServoRoutine(void* context, RtTaskRecord*) {
  if (activeRig == nullptr || context == nullptr) return;
  auto& axis = *static_cast<RtAxis*>(context);
  if (axis.position == nullptr || axis.header.index < 1 || axis.header.index > kRigAxes) return;
  Servo& s = activeRig->servos_[axis.header.index - 1];
  const double actual = static_cast<double>(axis.actualPosition) / kRigCountsPerUnit;
  // Turn the phasor and pull its length back to 1, so rounding never grows it.
  const double c = s.phaseCos * s.stepCos - s.phaseSin * s.stepSin;
  const double n = s.phaseSin * s.stepCos + s.phaseCos * s.stepSin;
  const double norm = 1.5 - 0.5 * (c * c + n * n);
  s.phaseCos = c * norm;
  s.phaseSin = n * norm;
  s.setPoint = s.amplitude * s.phaseSin;
  const double setSpeed = s.amplitude * s.omega * s.phaseCos;
  // Position loop: set-speed feed-forward, proportional and limited integral parts.
  const double error = s.setPoint - actual;
  s.largestError = std::max(s.largestError, std::fabs(error));
  s.integral = std::clamp(s.integral + kIntegralGain * error * kDt, -kIntegralLimit,
                          kIntegralLimit);
  s.speedCommand = std::clamp(setSpeed + kPositionGain * error + s.integral, -kSpeedLimit,
                              kSpeedLimit);
  s.driveSpeed += kDriveStep * (s.speedCommand - s.driveSpeed);
  s.drivePosition += s.driveSpeed * kDt;
  axis.position->simulatedCount = static_cast<int32_t>(std::lround(s.drivePosition / kRigStep));
  ++s.calls;
}

}  // namespace core_testing
