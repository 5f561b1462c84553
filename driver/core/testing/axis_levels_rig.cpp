#include "driver/core/testing/axis_levels_rig.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "driver/core/axes/rt_axis_adapters.h"
#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_feedback.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/axes/rt_axis_servo.h"
#include "driver/core/axes/rt_spindles.h"
#include "driver/core/entry/rt_command_entry.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/motion/rt_motion_dispatch.h"
#include "driver/core/motion/rt_motion_handles.h"
#include "driver/core/points/rt_plc_entry.h"
#include "driver/core/points/rt_points.h"
#include "driver/core/testing/system_operations.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/entry/axis_model_core.h"
#include "driver/request_protocol.h"
#include "platform/wdm/locks.h"

namespace core_testing {

namespace {

constexpr uint16_t kHandshakeBound = 0x1;
constexpr uint16_t kStateServoOn = 0x8;
constexpr int kOperationTicks = 10;  // the start and the enables end in a few ticks

// What the loop must hold to (units): a moving axis lags its set-point by the drive's
// velocity lag (about 2 ms of its speed, at most 0.07 units per cycle at the fastest feed)
// less what KP takes back, a standing one only by the correction its moving input brings
// (a few counts).
constexpr double kMovingErrorBound = 0.2;
constexpr double kStandingErrorBound = 0.01;
constexpr double kStillTravel = 0.01;  // units an axis at rest may wander
constexpr double kLeastTravel = 0.5;   // units every moving axis covers at least

// The polygons: centred at (5, 5) units, radii 3 to 3.75, so every corner lies inside the
// tables' nodes and the travel (-10 to 500); feeds of 1200 to 1975 units/min (20 to 33
// units/s) and 16 corners make blocks of 1.2 to 1.5 units, about 50 cycles each.
constexpr double kPathCentre = 5.0;
constexpr double kHandleSpeed = 6000.0;         // code 3: units/min
constexpr double kHandleAcceleration = 1000.0;  // code 3: units/s², both ways
constexpr int16_t kBlendKind = 0;               // code 1's option: blend kind 0
constexpr double kBlendValue = 100.0;           // and its first value

// The condition moves: the odd handles, taking codes 21 and 22 in turn; each code's handles
// watch inputs of their own (points 1, 2, ...). Code 21 waits for a software input that
// stays low to go high; code 22 for an analog input on the field-bus image, which stays 0, to
// reach at least 65036 (the threshold -500 read as the unsigned 16-bit value it is compared
// as; a negative value is no stop distance, so the block joins its neighbours as code 21's
// do). Option 0x8000 queues each behind the handle's options, as code 5 is.
constexpr int16_t kConditionCodes[2] = {21, 22};
constexpr int kDigitalInputs = (kRigConditionHandles + 1) / 2;  // code 21's handles
constexpr int kAnalogInputs = kRigConditionHandles / 2;         // code 22's handles
constexpr uint16_t kQueueBehindOptions = 0x8000;
constexpr uint32_t kConditionValueOffset = 40;
constexpr uint32_t kConditionPointOffset = 56;
constexpr uint32_t kConditionLevelOffset = 58;
constexpr double kAnalogThreshold = -500.0;
constexpr uint16_t kConditionMetMark = 0x1;  // the handle's option mark: a condition was met

// The spindles: S1..S3 on analog outputs 1..3 (field-bus output image), the values of the
// spindle tests' S1 (10 V at 6000 rpm, no offset, no dead speed, digital points unused) with
// 200 rev/s² up and 400 down, so a reversal from S to -S ramps down and up again for 125 to
// 250 cycles, never standing.
constexpr double kSpindleRpm[kRigSpindles] = {1000.0, 1500.0, 2000.0};
constexpr double kSpindleAcceleration = 200.0;
constexpr double kSpindleDeceleration = 400.0;
constexpr uint32_t kSpindleRecordBytes = 0x81;
constexpr int16_t kDefineSpindleCode = -17;
constexpr int16_t kSpindleCode = 24;
static_assert(kRigSpindleCommandBytes == kRtSpindleCommandBytes);

// The tables: 100 nodes over +-12000 counts (every axis's swing stays inside), corrections of
// 0.5 to 3.5 counts (a pitch error of a few micrometres).
constexpr double kFirstNode = -12000;                            // counts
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
  PutAt<uint16_t>(r, 0x2E, 1);                                                  // command channel
  PutAt<double>(r, 0x36, 50.0);                                                 // KP, 1/s
  PutAt<double>(r, 0x5E, 100.0);                                                // MOLT_VFF, %
  PutAt<double>(r, 0x76, 10.0);                                                 // VOLT_MAX
  PutAt<double>(r, 0x7E, 10.0);                                                 // VOLT_VEL
  PutAt<double>(r, 0x8E, 3276.8);                                               // K_DAC_1VOLT
  PutAt<double>(r, 0x96, kRigStep);                                             // STEP
  PutAt<double>(r, 0xAE, 60000.0);  // VEL_MAX, units/min
  PutAt<double>(r, 0xB6, 1000.0);   // ACC_MAX, units/s²
  PutAt<double>(r, 0xBE, 500.0);    // DEC_MAX, units/s²
  PutAt<double>(r, 0xDE, 0.05);     // CYCLES_POSITIONING
  PutAt<double>(r, 0xF6, 500.0);    // positive travel
  PutAt<double>(r, 0xFE, -10.0);    // negative travel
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

std::string BuildTables(RtCoreDescriptor& core) {
  std::vector<CorrectionNode> nodes;
  for (int k = 0; k < kRigTableNodes; ++k) nodes.push_back(AxisLevelsTableNode(k));
  wdm::SpinLockGuard lock(CoreRequestLock);
  for (int i = 0; i < kRigAxes; ++i) {
    RtAxis* corrected = RtAxisByIndex(core, static_cast<uint16_t>(i + 1));
    RtAxis* input = RtAxisByIndex(core, static_cast<uint16_t>(AxisLevelsInputOf(i) + 1));
    const RtCorrectionBuild built =
        BuildCorrectionTable(core.correction, corrected, input, nullptr, nodes);
    if (built.status != RtCorrectionStatus::kOk) {
      return "the table of axis " + AxisName(i) + " answered " +
             std::to_string(static_cast<int>(built.status));
    }
    RtPostTaskInsert(*core.state, RtLevel::kCorrection, built.context);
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

std::string LevelHolds(const RtCoreDescriptor& core, RtLevel level, int expected) {
  const int count = core.state->levels[LevelSlot(level)]->count;
  if (count == expected) return {};
  return "level " + std::to_string(LevelNumber(level)) + " holds " + std::to_string(count) +
         ", not " + std::to_string(expected);
}

std::string NotServoing(const RtAxis& axis, int i) {
  if ((axis.stateFlags & kStateServoOn) == 0) return "axis " + AxisName(i) + " is not servoing";
  if (axis.errorCode != 0) {
    return "axis " + AxisName(i) + " stopped with error " + std::to_string(axis.errorCode);
  }
  return {};
}

// Sends a record as a request handler does, inside the core mutex; why it failed, or empty.
std::string Send(uint8_t* record, uint32_t length, const char* what) {
  CoreCommandAnswer answer;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    answer = RtCommandEntry(record, length);
  }
  CommandRecordHeader header{};
  std::memcpy(&header, record, sizeof header);
  if (answer != CoreCommandAnswer::Answered) return std::string(what) + " answered malformed";
  if (header.status != 0 || header.pending != 0) {
    return std::string(what) + " answered status " + std::to_string(header.status) + ", pending " +
           std::to_string(header.pending);
  }
  return {};
}

void PutHeader(uint8_t* record, int16_t code, int16_t identifier, uint16_t length) {
  std::memcpy(record + offsetof(CommandRecordHeader, code), &code, sizeof code);
  std::memcpy(record + offsetof(CommandRecordHeader, id), &identifier, sizeof identifier);
  std::memcpy(record + offsetof(CommandRecordHeader, length), &length, sizeof length);
}

template <typename T>
void PutAt(uint8_t* record, uint32_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

int16_t IdentifierOf(int k) { return static_cast<int16_t>(k + 1); }

// The core handle behind a server identifier, or null.
RtMotionHandle* HandleOf(int16_t identifier) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return nullptr;
  for (const RtAxisHandleSlot& slot : RtAxisHandles().slots) {
    if (slot.identifier != identifier) continue;
    if (slot.coreHandle <= 0) return nullptr;
    return RtFindMotionHandle(*core, static_cast<uint16_t>(slot.coreHandle));
  }
  return nullptr;
}

// Code 1 with blending on (the option at 60: blend kind 0, its first value at 62), then
// code 3 with the handle's speed, acceleration and deceleration at 12, 20 and 28.
std::string DefineHandle(int16_t identifier) {
  uint8_t define[94] = {};
  PutHeader(define, 1, identifier, sizeof define);
  PutAt<int16_t>(define, 60, kBlendKind);
  PutAt<double>(define, 62, kBlendValue);
  if (std::string why = Send(define, sizeof define, "code 1"); !why.empty()) return why;
  uint8_t limits[36] = {};
  PutHeader(limits, 3, identifier, sizeof limits);
  PutAt<double>(limits, 12, kHandleSpeed);
  PutAt<double>(limits, 20, kHandleAcceleration);
  PutAt<double>(limits, 28, kHandleAcceleration);
  return Send(limits, sizeof limits, "code 3");
}

// One point declared through the PLC entry (sub-code 1 digital, 2 analog), as the server
// declares its points; why it failed, or empty.
std::string DeclarePoint(uint16_t sub, int16_t kind, uint16_t direction, int16_t bit,
                         uint16_t point) {
  uint8_t record[kRtPlcDeclarationBytes] = {};
  const RtPlcHeader header{static_cast<int16_t>(RtPlcCode::kDeclare), 0, 0, -1, sub};
  const RtPlcDeclaration declaration{kind, 0, 0, direction, bit, point};
  std::memcpy(record, &header, sizeof header);
  std::memcpy(record + sizeof header, &declaration, sizeof declaration);
  RtPlcAnswer answer;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    answer = RtPlcEntry(record, sizeof record, sizeof record);
  }
  RtPlcHeader answered{};
  std::memcpy(&answered, record, sizeof answered);
  if (answer != RtPlcAnswer::kAnswered || answered.status != 0) {
    return std::string(sub == 1 ? "digital" : "analog") + " point " + std::to_string(point) +
           " answered status " + std::to_string(answered.status);
  }
  return {};
}

// Software inputs (kind 0, word 0) for code 21, analog inputs and the spindles' outputs on
// the field-bus images (kind 26, word 0) for code 22 and the spindles.
std::string DeclarePoints() {
  constexpr int16_t kSoftwareInputs = 0, kFieldBusAnalog = 26;
  for (int n = 1; n <= kDigitalInputs; ++n) {
    if (std::string why = DeclarePoint(1, kSoftwareInputs, kRtDirectionInput,
                                       static_cast<int16_t>(n), static_cast<uint16_t>(n));
        !why.empty()) {
      return why;
    }
  }
  for (int n = 1; n <= kAnalogInputs; ++n) {
    if (std::string why = DeclarePoint(2, kFieldBusAnalog, kRtDirectionInput,
                                       static_cast<int16_t>(n), static_cast<uint16_t>(n));
        !why.empty()) {
      return why;
    }
  }
  for (int n = 1; n <= kRigSpindles; ++n) {
    if (std::string why = DeclarePoint(2, kFieldBusAnalog, kRtDirectionOutput,
                                       static_cast<int16_t>(n), static_cast<uint16_t>(n));
        !why.empty()) {
      return why;
    }
  }
  return {};
}

std::string SpindleName(int j) { return "S" + std::to_string(j + 1); }

// -17 of each spindle, at the offsets of its record: kc 0 (the speed gain from the volts),
// name, analog input 0, analog output j + 1, no axis, then VOLT_MAX, VOLT_TURN, VOLT_OFFSET,
// K_DAC, TURN_MAX, ACC_MAX, DEC_MAX, TURN_MIN, the five digital points unused (logic 2),
// kind 0, no end delay, machine group 0.
std::string DefineSpindles() {
  for (int j = 0; j < kRigSpindles; ++j) {
    uint8_t record[kSpindleRecordBytes] = {};
    PutHeader(record, kDefineSpindleCode, 0, kSpindleRecordBytes);
    const std::string name = SpindleName(j);
    std::memcpy(record + 0x10, name.data(), name.size());
    PutAt<uint16_t>(record, 0x1A, static_cast<uint16_t>(j + 1));
    const double values[8] = {
        10.0, 10.0, 0.0, 3276.8, 6000.0, kSpindleAcceleration, kSpindleDeceleration, 0.0};
    for (uint32_t i = 0; i < 8; ++i) PutAt<double>(record, 0x24 + 8 * i, values[i]);
    for (uint32_t i = 0; i < 5; ++i) PutAt<uint8_t>(record, 0x64 + 3 * i + 2, 2);
    if (std::string why = Send(record, kSpindleRecordBytes, "-17"); !why.empty()) {
      return "spindle " + name + ": " + why;
    }
  }
  return {};
}

bool OnLevel(const RtCoreDescriptor& core, RtLevel level, const void* context) {
  const RtTaskRecord& task = *core.state->levels[LevelSlot(level)];
  return std::find(task.contexts, task.contexts + task.count, context) !=
         task.contexts + task.count;
}

}  // namespace

RtCreateParams AxisLevelsCoreParams(double tscMhz) {
  RtCreateParams params;
  params.imageSize = 1;  // a creation, not a size query
  params.periodUs = kRigPeriodUs;
  params.subCycles = 1;
  params.axes = kRigAxes;
  params.motionBlocks = kRigMotionBlocks;
  params.axisChunks = kRigMotionBlocks;  // one chunk holds a block's two entries
  // The tables need more than the static area holds beside 64 axes: the image comes from
  // the pool, as a core with correction tables is created.
  params.creationFlags = kRtCreatePoolMemory;
  params.correctionEntries = kRigCorrectionEntries;
  // The condition moves' inputs and the spindles: one module of software inputs, one of
  // field-bus analog inputs and one of outputs.
  params.digitalModules = 1;
  params.digitalInputs = kDigitalInputs;
  params.analogModules = 2;
  params.analogInputs = kAnalogInputs;
  params.analogOutputs = kRigSpindles;
  params.spindles = kRigSpindles;
  params.resolutionRequest = kRigCountsPerUnit;
  params.tscMhz = tscMhz;
  return params;
}

CorrectionNode AxisLevelsTableNode(int k) {
  return {kFirstNode + kNodeSpacing * k, 2.0 + 1.5 * std::sin(0.25 * k)};
}

int AxisLevelsInputOf(int i) { return (i + 1) % kRigAxes; }

AxisLevelsRig::AxisLevelsRig() = default;
AxisLevelsRig::~AxisLevelsRig() = default;

std::string AxisLevelsRig::SetUp(const std::function<void()>& tick) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "no core";
  if (std::string refused = DeclareAxes(); !refused.empty()) return refused;
  if (std::string refused = RunSystemOperation(-1, kStartIdentifier, tick, kOperationTicks);
      !refused.empty()) {
    return refused;
  }
  for (int i = 0; i < kRigAxes; ++i) {
    if (std::string why = Unbound(RtAxisByIndex(*core, static_cast<uint16_t>(i + 1)), i);
        !why.empty()) {
      return why + " after the axis start";
    }
  }
  if (std::string refused = BuildTables(*core); !refused.empty()) return refused;
  if (std::string refused = DeclarePoints(); !refused.empty()) return refused;
  if (std::string refused = DefineSpindles(); !refused.empty()) return refused;
  HomeAxes(*core);
  // The models count in device counts; their motor unit is the position unit, as the
  // records' speed gain is (position units per cycle per output unit).
  sim::AxisModelParameters model;
  model.resolution = 1.0 / (kRigStep * kRigCountsPerUnit);
  models_ = std::make_unique<sim::AxisModelBoard>(1, kRigAxes, model, 1.0);
  StepModels();  // attaches each model where its axis's count stands
  // Servo on ends once every axis has completed its enable.
  if (std::string refused = RunSystemOperation(
          -2, kOperationIdentifier,
          [&] {
            tick();
            StepModels();
          },
          kOperationTicks);
      !refused.empty()) {
    return refused;
  }
  ResetTracking();
  tracking_ = true;
  return {};
}

void AxisLevelsRig::ResetTracking() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return;
  for (int i = 0; i < kRigAxes; ++i) {
    const double actual = static_cast<double>(core->axes[i].actualPosition) / kRigCountsPerUnit;
    largestError_[i] = 0;
    lowest_[i] = highest_[i] = actual;
  }
  steps_ = 0;
}

std::string AxisLevelsRig::StartMotion() {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "no core";
  if (moving_) return "the motion has started already";
  for (int k = 0; k < kRigHandles; ++k) {
    if (std::string why = DefineHandle(IdentifierOf(k)); !why.empty()) {
      return "handle " + std::to_string(IdentifierOf(k)) + ": " + why;
    }
    const RtMotionHandle* h = HandleOf(IdentifierOf(k));
    if (h == nullptr) return "handle " + std::to_string(IdentifierOf(k)) + " was not defined";
    Path& p = paths_[k];
    p = Path{};
    p.centre[0] = p.centre[1] = kPathCentre;
    p.radius = 3.0 + 0.75 * k / (kRigHandles - 1);
    p.feed = 1200.0 + 25.0 * k;
    // Spread the corners over the cycles: each handle starts at another corner, every
    // other one goes round the other way.
    p.corner = k % kRigPathSides;
    p.direction = k % 2 == 0 ? 1 : -1;
    if (k % 2 == 1) {
      const int j = k / 2;
      p.code = kConditionCodes[j % 2];
      p.point = static_cast<uint16_t>(j / 2 + 1);
    }
    p.depth = h->lookAheadDepth;
    if (p.depth < 2) return "handle " + std::to_string(IdentifierOf(k)) + " looks ahead too little";
    for (int a = 0; a < 2; ++a) p.lastCommanded[a] = core->axes[2 * k + a].commandedPosition;
  }
  ResetTracking();
  moving_ = true;
  for (Path& p : paths_) p.fewestQueued = p.fewestToppedUp = 0xFFFF;
  for (int j = 0; j < kRigSpindles; ++j) {
    spindles_[j] = SpindleRun{};
    spindles_[j].rpm = kSpindleRpm[j];
    spindles_[j].sign = -1;  // the first speed sent is +S
    if (std::string why = SendSpindleSpeed(j); !why.empty()) return why;
  }
  return TopUpQueues();
}

const RtMotionHandle* AxisLevelsRig::HandleOfPath(int k) const {
  wdm::SpinLockGuard lock(CoreRequestLock);
  return HandleOf(IdentifierOf(k));
}

uint16_t AxisLevelsRig::QueuedBlocks(int k) const {
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtMotionHandle* h = HandleOf(IdentifierOf(k));
  return h != nullptr ? h->queuedBlocks : 0;
}

uint64_t AxisLevelsRig::CompletedBlocks() const {
  uint64_t done = 0;
  for (int k = 0; k < kRigHandles; ++k) done += paths_[k].sent - QueuedBlocks(k);
  return done;
}

std::string AxisLevelsRig::SendCorner(int k) {
  Path& p = paths_[k];
  constexpr uint32_t kEntries = 2;
  constexpr uint16_t kLength = kRtMotionEntriesOffset + kEntries * kRtMotionEntryBytes;
  uint8_t record[kLength] = {};
  PutHeader(record, p.code, IdentifierOf(k), kLength);
  PutAt<uint16_t>(record, kRtMotionCountOffset, kEntries);
  PutAt<double>(record, kRtMotionFeedOffset, p.feed);
  if (p.code != 5) {
    PutAt<uint16_t>(record, kRtMotionOptionsOffset, kQueueBehindOptions);
    if (p.code == 22) PutAt<double>(record, kConditionValueOffset, kAnalogThreshold);
    PutAt<uint16_t>(record, kConditionPointOffset, p.point);
    PutAt<uint8_t>(record, kConditionLevelOffset, 1);  // active high; code 22: at least
  }
  const double angle = 2 * std::numbers::pi * p.corner / kRigPathSides;
  const double to[2] = {p.centre[0] + p.radius * std::cos(angle),
                        p.centre[1] + p.radius * std::sin(angle)};
  for (uint32_t a = 0; a < kEntries; ++a) {
    const uint32_t at = kRtMotionEntriesOffset + a * kRtMotionEntryBytes;
    const std::string name = AxisName(2 * k + static_cast<int>(a));
    std::memcpy(record + at, name.data(), std::min<size_t>(name.size(), 7));
    PutAt<double>(record, at + 8, to[a]);
  }
  const std::string what = "code " + std::to_string(p.code);
  if (std::string why = Send(record, kLength, what.c_str()); !why.empty()) {
    return "handle " + std::to_string(IdentifierOf(k)) + ": " + why;
  }
  p.corner = (p.corner + p.direction + kRigPathSides) % kRigPathSides;
  ++p.sent;
  return {};
}

std::string AxisLevelsRig::TopUpQueues() {
  if (!moving_) return "no motion started";
  for (int k = 0; k < kRigHandles; ++k) {
    Path& p = paths_[k];
    uint16_t queued = QueuedBlocks(k);
    if (p.sent > 0) p.fewestQueued = std::min(p.fewestQueued, queued);
    // Each send adds one block: a queue that does not grow would loop here for ever.
    for (uint16_t room = p.depth; queued < p.depth && room > 0; --room) {
      if (std::string why = SendCorner(k); !why.empty()) return why;
      const uint16_t now = QueuedBlocks(k);
      if (now != queued + 1) {
        return "handle " + std::to_string(IdentifierOf(k)) + " holds " + std::to_string(now) +
               " blocks after a send, not " + std::to_string(queued + 1);
      }
      queued = now;
    }
    p.fewestToppedUp = std::min(p.fewestToppedUp, queued);
  }
  return PollSpindles();
}

std::string AxisLevelsRig::SendSpindleSpeed(int j) {
  SpindleRun& r = spindles_[j];
  std::array<uint8_t, kRigSpindleCommandBytes>& record = spindleRecords_[j];
  record.fill(0);
  PutHeader(record.data(), kSpindleCode, static_cast<int16_t>(kRigSpindleIdentifier + j),
            kRigSpindleCommandBytes);
  const std::string name = SpindleName(j);
  std::memcpy(record.data() + 12, name.data(), name.size());
  r.sign = -r.sign;
  PutAt<double>(record.data(), 20, r.sign * r.rpm);
  r.pending = true;
  return PollSpindle(j);
}

// One send of the spindle's record: the start or a poll. Why it failed, or empty.
std::string AxisLevelsRig::PollSpindle(int j) {
  SpindleRun& r = spindles_[j];
  uint8_t* record = spindleRecords_[j].data();
  CoreCommandAnswer answer;
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    answer = RtCommandEntry(record, kRigSpindleCommandBytes);
  }
  CommandRecordHeader header{};
  std::memcpy(&header, record, sizeof header);
  if (answer != CoreCommandAnswer::Answered) {
    return "code 24 of " + SpindleName(j) + " answered malformed";
  }
  if (header.pending != 0) return {};
  r.pending = false;
  if (header.status != 0) {
    if (r.refusal == 0) r.refusal = header.status;
    return "code 24 of " + SpindleName(j) + " answered status " + std::to_string(header.status);
  }
  ++r.answered;
  return {};
}

// Each spindle's record is sent again until it is answered; then the next speed goes out.
std::string AxisLevelsRig::PollSpindles() {
  for (int j = 0; j < kRigSpindles; ++j) {
    if (spindles_[j].pending) {
      if (std::string why = PollSpindle(j); !why.empty()) return why;
    }
    if (!spindles_[j].pending) {
      if (std::string why = SendSpindleSpeed(j); !why.empty()) return why;
    }
  }
  return {};
}

void AxisLevelsRig::StepModels() {
  wdm::SpinLockGuard lock(CoreRequestLock);
  if (models_) sim::StepAxisModels({models_.get()});
  RtCoreDescriptor* core = RtCoreRoot();
  if (!tracking_ || core == nullptr) return;
  ++steps_;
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
  if (!moving_) return;
  for (int k = 0; k < kRigHandles; ++k) {
    Path& p = paths_[k];
    bool moved = false;
    for (int a = 0; a < 2; ++a) {
      const int64_t commanded = core->axes[2 * k + a].commandedPosition;
      moved = moved || commanded != p.lastCommanded[a];
      p.lastCommanded[a] = commanded;
    }
    if (moved)
      p.started = true;
    else if (p.started)
      ++p.stalls;
    if (p.code != 5 && p.started) {
      const RtMotionHandle* h = HandleOf(IdentifierOf(k));
      const RtTaskRecord& task = *core->state->levels[LevelSlot(RtLevel::kCondition)];
      bool watched = false;
      for (uint16_t i = 0; i < task.count && !watched; ++i) {
        watched = h != nullptr && static_cast<const RtMotionBlock*>(task.contexts[i])->handle == h;
      }
      if (!watched) ++p.offConditionLevel;
    }
  }
  for (int j = 0; j < kRigSpindles; ++j) {
    SpindleRun& r = spindles_[j];
    const RtSpindle* s = RtSpindleByIndex(*core, static_cast<uint32_t>(j + 1));
    if (s == nullptr) continue;
    if (!OnLevel(*core, RtLevel::kSpindle, s)) ++r.offLevel;
    if (s->currentSpeed != r.lastSpeed) {
      r.still = 0;
    } else {
      r.longestStill = std::max(r.longestStill, ++r.still);
    }
    r.lastSpeed = s->currentSpeed;
    const bool reversed = (s->stateFlags & kRtSpindleRunningReversed) != 0;
    if (reversed != r.reversed) ++r.reversals;
    r.reversed = reversed;
    r.largestOutput = std::max(r.largestOutput, std::abs(s->lastOutput));
  }
}

std::string AxisLevelsRig::Check(int ticks) const {
  const RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return "the core ended during the run";
  if (steps_ != static_cast<uint64_t>(ticks)) {
    return "the models were stepped " + std::to_string(steps_) + " times in " +
           std::to_string(ticks) + " ticks";
  }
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
  for (RtLevel level :
       {RtLevel::kFeedback, RtLevel::kCorrection, RtLevel::kActualPosition, RtLevel::kServo}) {
    if (std::string why = LevelHolds(*core, level, kRigAxes); !why.empty()) return why;
  }
  const int running = core->state->levels[LevelSlot(RtLevel::kInterpolation)]->count;
  if (!moving_ && running != 0) {
    return "level 11 holds " + std::to_string(running) + " blocks with the axes at rest";
  }
  // Every handle runs one block, two in a hand-over.
  if (moving_ && (running < kRigHandles || running > 2 * kRigHandles)) {
    return "level 11 holds " + std::to_string(running) + " blocks for " +
           std::to_string(kRigHandles) + " handles";
  }
  for (int i = 0; i < kRigAxes; ++i) {
    // A loop that does not follow would time other arithmetic than the shape intended.
    const double bound = moving_ ? kMovingErrorBound : kStandingErrorBound;
    if (!(largestError_[i] <= bound)) {
      return "the loop of " + AxisName(i) + " strayed " + std::to_string(largestError_[i]) +
             " units from its set-point (bound " + std::to_string(bound) + ")";
    }
    const double travel = highest_[i] - lowest_[i];
    if (!moving_ && !(travel < kStillTravel)) {
      return "axis " + AxisName(i) + " moved " + std::to_string(travel) + " units at rest";
    }
    if (moving_ && !(travel > kLeastTravel)) {
      return "axis " + AxisName(i) + " moved only " + std::to_string(travel) + " units";
    }
    // Every table gives at least 0.5 counts wherever its input stands.
    if (!(core->axes[i].position->correction >= 0.5)) {
      return "axis " + AxisName(i) + " was not corrected (correction " +
             std::to_string(core->axes[i].position->correction) + ")";
    }
  }
  for (int k = 0; moving_ && k < kRigHandles; ++k) {
    const Path& p = paths_[k];
    const std::string handle = "handle " + std::to_string(IdentifierOf(k));
    if (p.fewestToppedUp != p.depth) {
      return handle + " was topped up to " + std::to_string(p.fewestToppedUp) + " blocks, not " +
             std::to_string(p.depth);
    }
    // The blocks last tens of cycles: no tick ends more than one of a handle.
    if (ticks > 0 && p.fewestQueued + 1 < p.depth) {
      return handle + " fell to " + std::to_string(p.fewestQueued) + " blocks in a tick";
    }
    const uint64_t completed = p.sent - QueuedBlocks(k);
    // A condition move joins its neighbours without the corner overlap: it comes to rest at
    // each corner, where a cycle may pass without a step.
    if (p.stalls > (p.code == 5 ? 0 : completed)) {
      return handle + " stood " + std::to_string(p.stalls) + " cycles between " +
             std::to_string(completed) + " blocks";
    }
    if (completed == 0) return handle + " completed no block";
    if (p.code == 5) continue;
    if (p.offConditionLevel != 0) {
      return handle + " (code " + std::to_string(p.code) + ") had no block in level 10 for " +
             std::to_string(p.offConditionLevel) + " ticks";
    }
    const RtMotionHandle* h = HandleOf(IdentifierOf(k));
    if (h != nullptr && (h->optionMark & kConditionMetMark) != 0) {
      return handle + " (code " + std::to_string(p.code) + ") met its condition";
    }
  }
  // Level 10 holds the condition handles' running blocks, two in a hand-over.
  const int watching = core->state->levels[LevelSlot(RtLevel::kCondition)]->count;
  if (moving_ && (watching < kRigConditionHandles || watching > 2 * kRigConditionHandles)) {
    return "level 10 holds " + std::to_string(watching) + " blocks for " +
           std::to_string(kRigConditionHandles) + " condition handles";
  }
  for (int j = 0; moving_ && j < kRigSpindles; ++j) {
    const SpindleRun& r = spindles_[j];
    const std::string spindle = "spindle " + SpindleName(j);
    if (r.refusal != 0) return spindle + " was refused with " + std::to_string(r.refusal);
    if (r.answered == 0) return spindle + " finished no ramp";
    if (r.reversals == 0) return spindle + " never went through zero";
    // The pass that finishes a ramp keeps its speed; the next command's ramp starts in the
    // next tick.
    if (r.longestStill > 2) {
      return spindle + " stood at one speed for " + std::to_string(r.longestStill) + " ticks";
    }
    if (r.offLevel > r.answered) {
      return spindle + " was out of level 15 for " + std::to_string(r.offLevel) + " ticks in " +
             std::to_string(r.answered) + " ramps";
    }
    if (r.largestOutput == 0) return spindle + " wrote no output";
  }
  for (size_t i = 0; i < kDummyCellBytes; ++i) {
    if (DummyCell[i] != 0) return "DummyCell written at +" + std::to_string(i);
  }
  return {};
}

}  // namespace core_testing
