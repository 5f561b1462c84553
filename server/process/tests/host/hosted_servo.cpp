/*
 * Watches and moves the axes of a running core. The constructor fetches the core's root and hooks
 * its levels: a replacement routine records end codes as axes complete, and an optional probe
 * takes over motion. The reading methods copy fields out under the core mutex into plain structs,
 * so a result stays valid after the next tick. Without a core the queries give empty or default
 * answers. The object keeps a raw pointer to the core, so it must be created after the core and
 * destroyed before it.
 */
#include "server/process/tests/host/hosted_servo.h"

#include <algorithm>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/frame/rt_core_image.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/testing/level_probes.h"
#include "driver/core/testing/planner_probe.h"
#include "driver/driver_locks.h"
#include "platform/wdm/locks.h"

namespace server_host_testing {

namespace {

constexpr uint16_t kStateServoOn = 1u << 3;
constexpr uint16_t kHandshakeEnableOn = 1u << 8;
constexpr uint16_t kFlag2GeneralEmergency = 1u << 0;
constexpr uint16_t kFlag2SomeAxisInError = 1u << 5;
constexpr uint8_t kAxisKind = 4;
constexpr int64_t kWindowUnit = 1024;  // windows are kept in units of 1024 position units

// The core's 8-byte name field of an axis name.
RtAxis* FindAxis(RtCoreDescriptor& core, const std::string& name) {
  // Short names are padded with zeros and long ones cut to 8 bytes without a terminator: "X"
  // becomes one letter and seven zeros, and names alike in their first 8 bytes look the same.
  char name8[8] = {};
  std::memcpy(name8, name.data(), std::min<size_t>(name.size(), sizeof name8));
  return RtFindAxisByName(core, name8);
}

bool InLevel(const RtCoreDescriptor& core, RtLevel level, const void* context) {
  const RtTaskRecord& task = *core.state->levels[LevelSlot(level)];
  // Only the first count contexts are searched; an end pointer from find means the context is not
  // in the level.
  return std::find(task.contexts, task.contexts + task.count, context) !=
         task.contexts + task.count;
}

}  // namespace

// The axis is remembered by address, which EndCodes() compares. The code is copied at once,
// because the axis's own field may change with its next move.
struct Completion {
  const RtAxis* axis;
  uint16_t endCode;
};

struct HostedServo::State {
  RtCoreDescriptor* core = nullptr;
  std::vector<Completion> completions;  // read and written in the core mutex
  std::unique_ptr<core_testing::LevelReplacement> completionWatch;
  std::unique_ptr<core_testing::PlannerProbe> probe;
};

HostedServo::HostedServo(HostedMotionLevels levels) : state_(std::make_unique<State>()) {
  {
    wdm::SpinLockGuard lock(CoreRequestLock);
    state_->core = RtCoreRoot();
  }
  if (state_->core == nullptr) return;
  // Level 18 notes each axis's end code, then dispatches it as it would have.
  State* state = state_.get();
  // The routine reaches everything through the State's address, which stays fixed on the heap. It
  // also reads completionWatch itself, so no tick may run before this assignment is done.
  state_->completionWatch = std::make_unique<core_testing::LevelReplacement>(
      *state_->core, RtLevel::kCompletion, [state](void* context, RtTaskRecord* task) {
        // Contexts are untyped and their first byte tells the kind, so the cast to an axis must
        // stay behind this test.
        if (context != nullptr && *static_cast<const uint8_t*>(context) == kAxisKind) {
          const auto* axis = static_cast<const RtAxis*>(context);
          state->completions.push_back(Completion{axis, axis->endCode});
        }
        // The original routine gets every context, recorded or not; otherwise the core would not
        // finish its completions.
        if (RtTaskRoutine dispatch = state->completionWatch->Original()) dispatch(context, task);
      });
  if (levels == HostedMotionLevels::Probe) {
    state_->probe = std::make_unique<core_testing::PlannerProbe>(*state_->core);
  }
}

HostedServo::~HostedServo() {
  // Hooks come off in the reverse order of their making, while the State that the completion
  // routine uses is still alive.
  state_->probe.reset();
  state_->completionWatch.reset();
}

bool HostedServo::Ready() const { return state_->core != nullptr; }

double HostedServo::CyclePeriodMs() const {
  if (!Ready()) return 0;
  wdm::SpinLockGuard lock(CoreRequestLock);
  return state_->core->timing->periodMs;
}

std::string HostedServo::MoveBy(const std::string& name, double distanceMm, double feedMmPerMin) {
  if (!Ready()) return "no core";
  if (!state_->probe) return "level 11 is the core's own";
  core_testing::ProbeMove move;
  move.target = distanceMm;
  move.relative = true;
  move.feed = feedMmPerMin;
  return state_->probe->Start(name, move);
}

bool HostedServo::MoveDone(const std::string& name) const {
  return Ready() && state_->probe && state_->probe->Status(name).Done();
}

bool HostedServo::MoveInPosition(const std::string& name) const {
  return Ready() && state_->probe && state_->probe->Status(name).InPosition();
}

int64_t HostedServo::MoveTarget(const std::string& name) const {
  // A 0 can also mean that there is no core or no probe, so it does not prove a target at zero.
  return Ready() && state_->probe ? state_->probe->Status(name).targetCounts : 0;
}

HostedAxisReading HostedServo::Read(const std::string& name) const {
  HostedAxisReading r;
  if (!Ready()) return r;
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtCoreDescriptor& core = *state_->core;
  const RtAxis* axis = FindAxis(*state_->core, name);
  if (axis == nullptr) return r;
  r.found = true;
  r.bound = axis->position != nullptr;
  r.index = axis->header.index;
  r.feedbackType = axis->feedback.type;
  r.countsPerUnit = core.config->resolution.countsPerUnit;
  r.actual = axis->actualPosition;
  r.errorCode = axis->errorCode;
  r.endCode = axis->endCode;
  r.servoOn = (axis->stateFlags & kStateServoOn) != 0;
  r.enableOn = (axis->handshakeFlags & kHandshakeEnableOn) != 0;
  r.referenced = (axis->stateFlags & kRtStateReferenced) != 0;
  r.homing = (axis->stateFlags & kRtStateHoming) != 0;
  r.inServoLevel = InLevel(core, RtLevel::kServo, axis);
  // An axis that has not been bound has no position record; the fields below then keep their
  // zeros.
  if (const RtAxisPosition* p = axis->position) {
    r.setPoint = p->setPoint;
    r.counted = static_cast<double>(p->count) * axis->scale;
    r.output = p->simulatedCommand;
    // A stored window of 3 reads as 3072 position units, which can be compared directly with the
    // positions above.
    r.standstillWindow = p->errorWindows[0] * kWindowUnit;
    r.motionWindow = p->errorWindows[1] * kWindowUnit;
    r.positioningWindow = p->errorWindows[2] * kWindowUnit;
  }
  return r;
}

HostedCoreErrors HostedServo::Errors() const {
  HostedCoreErrors e;
  if (!Ready()) return e;
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtConfigRecord& config = *state_->core->config;
  // Both flags share one word: a value of 0x21 has bits 5 and 0 set, so both answers are true.
  e.someAxisInError = (config.flags2 & kFlag2SomeAxisInError) != 0;
  e.generalEmergency = (config.flags2 & kFlag2GeneralEmergency) != 0;
  e.partialEmergencyMask = config.partialEmergencyMask;
  e.generalErrorCode = config.generalErrorCode;
  return e;
}

std::vector<uint16_t> HostedServo::EndCodes(const std::string& name) const {
  std::vector<uint16_t> codes;
  if (!Ready()) return codes;
  wdm::SpinLockGuard lock(CoreRequestLock);
  const RtAxis* axis = FindAxis(*state_->core, name);
  for (const Completion& completion : state_->completions) {
    // An unknown name gives an empty list, just like an axis that has completed nothing.
    if (axis != nullptr && completion.axis == axis) codes.push_back(completion.endCode);
  }
  return codes;
}

}  // namespace server_host_testing
