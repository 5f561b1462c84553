/*
 * Carries out raw request records on a module's axes: targets and speeds become drive units, and
 * work starts by storing a job number in the axis. IfDrive first checks that a request names an
 * axis of this module, then passes it to Moves or Registers, while HandlerDrive serves whole
 * groups and the overrides. Axes commanded under one token share a CommandGroup in the active_
 * list, guarded by groupLock_, and the token is reported done once when all members are idle.
 * Groups can be attached after Open and until Close.
 */
#include "modules/support/axis_requests.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "modules/support/module_records.h"
#include "platform/win32/clock.h"

namespace modules {
namespace {

// Groups live in raw pool storage that is merely cast to this type, with no constructor or
// destructor run, so the type must stay trivially copyable.
static_assert(std::is_trivially_copyable_v<CommandGroup>);

// An entry is eight name bytes followed by an eight-byte double. Entry 1 of list A thus has its
// name at 82 + 16 = 98 and its value at 106.
constexpr size_t kEntryBytes = 16;
constexpr size_t kEntryNameBytes = 8;

// Layouts of the request types.
constexpr size_t kListACount = 14;
// Offsets such as 15 and 59 are not multiples of their field's size, so these fields go through
// FieldAt and StoreFieldAt instead of a cast pointer.
constexpr size_t kListAEntries = 82;
constexpr size_t kListBCount = 12;
constexpr size_t kListBRegister = 14;
constexpr size_t kListBEntries = 15;
constexpr size_t kFeed = 16;
constexpr size_t kTolerance = 40;
constexpr size_t kWindowTime = 59;
constexpr size_t kWindowFlag = 61;
constexpr size_t kSubCode = 12;
constexpr size_t kDirection = 12;
constexpr size_t kPowerName = 14;

enum class EntryList { None, A, B };

// The type alone decides where the count and the entries lie. A new type must be added here as
// well, or IfDrive declines it as having no list.
EntryList ListOf(int type) {
  switch (type) {
    case 5:
    case 6:
    case 12:
    case 19:
    case 20:
    case 28:
    case 40:
    case 101:
      return EntryList::A;
    case 9:
    case 10:
    case 13:
    case 14:
      return EntryList::B;
    default:
      return EntryList::None;
  }
}

// Types that a driver-interpolated axis leaves to the server.
bool DriverAxisDeclines(int type) {
  // Types 19, 20 and 40 also carry list A but are absent here, so the module still takes them for
  // such an axis.
  switch (type) {
    case 5:
    case 6:
    case 28:
    case 101:
    case 12:
    case 13:
    case 14:
    case 9:
    case 10:
      return true;
    default:
      return false;
  }
}

constexpr int32_t kDriverInterpolated = 1;

// A request's entries, no more than its length holds.
struct Entries {
  // Points into the caller's record and owns nothing. The accessors do not check i, which must
  // stay below count.
  uint8_t* record = nullptr;
  size_t first = 0;
  int count = 0;

  // A name may fill all eight bytes without a terminator, hence the ninth byte in the buffer. The
  // view ends at the first zero and is valid as long as the caller's buffer.
  std::string_view Name(int i, char (&buffer)[kEntryNameBytes + 1]) const {
    std::memcpy(buffer, record + first + i * kEntryBytes, kEntryNameBytes);
    buffer[kEntryNameBytes] = '\0';
    return buffer;
  }
  double Value(int i) const {
    return FieldAt<double>(record, first + i * kEntryBytes + kEntryNameBytes);
  }
  void SetValue(int i, double v) const {
    StoreFieldAt(record, first + i * kEntryBytes + kEntryNameBytes, v);
  }
};

// Read without a check, because every other check rests on it: a request must at least hold its
// length field.
size_t LengthOf(const void* record) { return FieldAt<uint16_t>(record, request_record::kLength); }

// A field of size bytes at offset lies inside the record.
bool Holds(const void* record, size_t offset, size_t size) {
  // A field may end exactly at the length: the one-byte flag at 61 needs a length of 62 or more.
  return offset + size <= LengthOf(record);
}

Entries EntriesOf(void* request, EntryList list) {
  Entries e;
  e.record = static_cast<uint8_t*>(request);
  const size_t countAt = list == EntryList::A ? kListACount : kListBCount;
  e.first = list == EntryList::A ? kListAEntries : kListBEntries;
  // Without room for the count field the count stays 0, and the loops over the entries do nothing.
  if (!Holds(request, countAt, 2)) return e;
  const int declared = FieldAt<int16_t>(request, countAt);
  const size_t length = LengthOf(request);
  // The comparison comes first because the unsigned subtraction would wrap for a short record. A
  // list A record of 120 bytes holds (120 - 82) / 16 = 2 whole entries, so a declared 3 becomes 2;
  // a negative count becomes 0.
  const int held = length > e.first ? static_cast<int>((length - e.first) / kEntryBytes) : 0;
  e.count = std::clamp(declared, 0, held);
  return e;
}

// Returns 1 because a refused request still counts as taken; the reason travels in the status
// field and, where given, in answer.
int Fail(void* request, int16_t* answer, int16_t code) {
  StoreFieldAt<int16_t>(request, request_record::kStatus, code);
  if (answer != nullptr) *answer = code;
  return 1;
}

// Linear between neighbouring points, which may run upwards or downwards; outside the table the
// correction is 0. With points (0, 0) and (100, 0.4), x = 25 gives 0.1. Two points at the same x
// yield the first one's value, which avoids a division by zero.
double Interpolate(const AxisCorrectionTable& t, double x) {
  for (int i = 0; i + 1 < t.pointCount; ++i) {
    const double x0 = t.points[i][0];
    const double x1 = t.points[i + 1][0];
    if (x < std::min(x0, x1) || x > std::max(x0, x1)) continue;
    if (x0 == x1) return t.points[i][1];
    return t.points[i][1] + (x - x0) * (t.points[i + 1][1] - t.points[i][1]) / (x1 - x0);
  }
  return 0.0;
}

// Distance-dependent acceleration or deceleration.
double ByDistance(double value, double minimum, double deltaMax, double deltaMin, double distance) {
  // Short moves keep the full value, long ones get the minimum, and between them it falls
  // linearly. With value 1000, minimum 200, deltaMax 100 and deltaMin 500, a distance of 300 gives
  // 1000 - 200 * 800 / 400 = 600. A minimum of 0 or less switches the reduction off.
  if (minimum <= 0.0 || distance <= deltaMax) return value;
  if (distance >= deltaMin) return minimum;
  const double span = std::fabs(deltaMax - deltaMin);
  if (span == 0.0) return value;
  return value - std::fabs(distance - deltaMax) * std::fabs(value - minimum) / span;
}

// Asked before a value goes to the drive as a 32-bit integer; NaN and the infinities fail it.
bool FitsInt32(double v) { return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0; }

void ClearInUse(ModuleAxisRecord& axis) {
  axis.speed = axis.acceleration = axis.deceleration = 0;
  axis.positionTolerance = axis.waitCycles = 0;
  axis.relativeTargetMode = 0;
}

// Drops whatever WriteRegister or others changed in the limits and rebuilds them from the keys.
void RestoreLimits(ModuleAxisRecord& axis) { axis.limits = LimitsOf(axis.keys); }

}  // namespace

// Saturates instead of overflowing, since casting an out-of-range double is undefined. NaN and
// both infinities give 0, so an infinite value does not end at the limit.
int32_t TruncatedInt32(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Relative moves add to lastRequestedTarget. Without this, the next one after a stopped move would
// start from the old target instead of where the axis stands.
void SyncTargetToActual(ModuleAxisRecord& axis) {
  axis.lastRequestedTarget = axis.actualPosition.load() * axis.keys.step;
}

// The signed difference survives the wrap of the 32-bit tick counter. With end = 0x10, now =
// 0xFFFFFFF0 gives -32, not reached, and now = 0x14 gives 4, reached. The two ticks must lie less
// than 2^31 apart.
bool TickReached(uint32_t now, uint32_t end) { return static_cast<int32_t>(now - end) >= 0; }

// Leaves zeroOffset alone, so callers that want it cleared do so themselves. The group's member
// entry also stays, which is why ReleaseGroupLocked compares the pointers. Call it with the group
// lock held.
void ReleaseAxisFromGroup(ModuleAxisRecord& axis) {
  RestoreLimits(axis);
  ClearInUse(axis);
  axis.windowEnd = 0;
  axis.windowStart = 0;
  axis.group = nullptr;
  axis.groupIndex = -1;
}

// An unknown or unhomed axis counts as standing at 0 when it is the input of another axis's
// correction.
double CorrectedTargetOf(const ModuleFrame& frame, const char* name) {
  const ModuleAxisRecord* axis = frame.AxisNamed(name != nullptr ? name : "");
  return axis != nullptr && axis->homed ? axis->lastCorrectedTarget : 0.0;
}

// Forwards goes from a requested position to the corrected one, backwards the other way. With a
// self correction of 0.2 around x = 100 and a cross correction of 0.1, forwards gives 99.7;
// backwards, z = 99.8 and the result is 100.0. The way back reads the table at z, so it is exact
// only where the table is flat.
double ApplyAxisCorrection(const ModuleFrame& frame, bool forwards, double x,
                           const ModuleAxisRecord& axis) {
  if (!axis.homed) return x;
  const AxisCorrectionTable* self = nullptr;
  double cross = 0.0;
  for (const auto& table : axis.corrections) {
    // The first empty slot ends the list; tables behind a gap are not used.
    if (table == nullptr) break;
    if (table->input[0] == '\0') {
      // A table without an input name corrects the axis by its own position. The first such table
      // counts, while cross corrections add up.
      if (self == nullptr) self = table.get();
    } else {
      // Takes the other axis's last corrected target, not its measured position, so the result
      // depends on which axis was prepared first.
      cross += Interpolate(*table, CorrectedTargetOf(frame, table->input));
    }
  }
  const auto selfAt = [&](double v) { return self != nullptr ? Interpolate(*self, v) : 0.0; };
  if (forwards) return x - selfAt(x) - cross;
  const double z = x + cross;
  return z + selfAt(z);
}

double UserPositionFromCounts(const ModuleFrame& frame, const ModuleAxisRecord& axis,
                              double counts) {
  return ApplyAxisCorrection(frame, false, counts * axis.keys.step, axis) - axis.keys.offsetAxis -
         axis.zeroOffset - axis.homeOffset;
}

// Differs from the user position in keeping the zero and home offsets in. Homing at the current
// position stores this value as the new homeOffset.
double MachinePositionFromCounts(const ModuleFrame& frame, const ModuleAxisRecord& axis,
                                 double counts) {
  return ApplyAxisCorrection(frame, false, counts * axis.keys.step, axis) - axis.keys.offsetAxis;
}

double UserPositionFromTarget(const ModuleFrame& frame, const ModuleAxisRecord& axis) {
  return ApplyAxisCorrection(frame, false, axis.lastRequestedTarget, axis) - axis.keys.offsetAxis -
         axis.zeroOffset - axis.homeOffset;
}

double RawUserPositionFromCounts(const ModuleAxisRecord& axis, double counts) {
  return counts * axis.keys.step - axis.keys.offsetAxis - axis.zeroOffset - axis.homeOffset;
}

// More than a calculation: it moves the last requested, corrected and machine targets on, even
// when it returns a refusal. A second call for the same move would see a distance of 0 and, in
// relative mode, add the target again.
int PrepareAxisMove(ModuleFrame& frame, ModuleAxisRecord& axis, const CommandGroup* group,
                    double target, double speed, PreparedMove& out, bool driveUnitsByKs) {
  const AxisKeys& k = axis.keys;
  const double d = target + (axis.relativeTargetMode != 0 ? axis.lastRequestedTarget : 0.0);
  axis.lastCorrectedTarget = ApplyAxisCorrection(frame, true, d, axis);
  const double machine = d + k.offsetAxis + axis.zeroOffset + axis.homeOffset;
  // Measured from the previous machine target, so it must come before that is overwritten on the
  // next line. The distance chooses acceleration and deceleration.
  const double distance = std::fabs(machine - axis.lastMachineTarget);
  axis.lastMachineTarget = machine;
  double acceleration =
      ByDistance(axis.limits.accMax, k.accMin, k.deltaPosAccMax, k.deltaPosAccMin, distance);
  double deceleration =
      ByDistance(axis.limits.decMax, k.decMin, k.deltaPosDecMax, k.deltaPosDecMin, distance);
  axis.lastRequestedTarget = d;
  if (group != nullptr) {
    // Group limits count when above 0 and no higher than the axis's own value. A valid speed limit
    // then takes the place of the requested speed.
    if (group->speedLimit > 0 && group->speedLimit <= axis.limits.velMax) speed = group->speedLimit;
    if (group->accelerationLimit > 0 && group->accelerationLimit <= acceleration) {
      acceleration = group->accelerationLimit;
    }
    if (group->decelerationLimit > 0 && group->decelerationLimit <= deceleration) {
      deceleration = group->decelerationLimit;
    }
  }
  // Overrides are percentages: 50 halves the value. Without a speed override, an axis in step
  // units is slowed to a hundred-thousandth, so 6000 becomes 0.06. Accelerations without an
  // override stay as they are.
  if (frame.speedOverride > 0) {
    speed *= frame.speedOverride / 100;
  } else if (!driveUnitsByKs) {
    speed *= 0.00001;
  }
  if (frame.accelerationOverride > 0) acceleration *= frame.accelerationOverride / 100;
  if (frame.decelerationOverride > 0) deceleration *= frame.decelerationOverride / 100;

  int result = 0;
  double p = d + k.offsetAxis;
  if (axis.homed) {
    // The limits exclude offsetAxis while p includes it, so it is added for the comparison. With
    // limit 500, offset 20 and d = 510, p = 530 is cut to 520 and the move is marked kBeyondLimit.
    // A limit of 0 means none, and an unhomed axis is not checked.
    if (axis.limits.positiveOverTravel != 0 && p > axis.limits.positiveOverTravel + k.offsetAxis) {
      p = axis.limits.positiveOverTravel + k.offsetAxis;
      result = kBeyondLimit;
    }
    if (axis.limits.negativeOverTravel != 0 && p < axis.limits.negativeOverTravel + k.offsetAxis) {
      p = axis.limits.negativeOverTravel + k.offsetAxis;
      result = kBeyondLimit;
    }
  } else if ((k.kindAxis0 & kHomeBeforeMoves) != 0) {
    // An unhomed axis is refused only where its key asks for homing first.
    result = kHomingRequired;
  }
  // A zero unit makes the target infinite or NaN, which the range check at the end turns into a
  // refusal.
  const double unit = driveUnitsByKs ? k.ks : k.step;
  out.target = ApplyAxisCorrection(frame, true, p + axis.zeroOffset + axis.homeOffset, axis) / unit;
  // The step may be negative for an axis that counts backwards, so the speed uses its magnitude. A
  // speed of 6000 with a step of 0.01 gives 6000 / 0.01 / 60 = 10000.
  out.speed = driveUnitsByKs ? speed / (k.ks * 60) : speed / std::fabs(k.step) / 60;
  out.acceleration = driveUnitsByKs ? acceleration / k.ks : acceleration;
  out.deceleration = driveUnitsByKs ? deceleration / k.ks : deceleration;
  // A value the drive cannot be sent is no move.
  if (result == 0 && (!FitsInt32(out.target) || !FitsInt32(out.speed))) result = kBeyondLimit;
  return result;
}

AxisRequests::AxisRequests(ModuleFrame& frame, BusPolicy policy)
    : frame_(frame), policy_(policy), pool_(sizeof(CommandGroup), nodes_) {}

AxisRequests::~AxisRequests() { Close(); }

// Closing first makes a second Open start from an empty list. The lock is recursive, so Close may
// take it again.
void AxisRequests::Open() {
  std::lock_guard<std::recursive_mutex> hold(groupLock_);
  Close();
  // The pool is built on nodes_, so the nodes come first here and go last in Close.
  nodes_.Init();
  pool_.Init();
  active_ = pool_.NewRecordList();
}

void AxisRequests::Close() {
  std::lock_guard<std::recursive_mutex> hold(groupLock_);
  // A null list means not open, so Close may be called repeatedly, as the destructor does after an
  // explicit Close.
  if (active_ == nullptr) return;
  for (int i = 1;; ++i) {
    auto* group = static_cast<CommandGroup*>(pool_.RecordAt(active_, i));
    if (group == nullptr) break;
    // The records are about to go, so no axis may keep a pointer to one. Limits, offsets and
    // running jobs stay as they are.
    for (int m = 0; m < group->axisCount; ++m) group->members[m].axis->group = nullptr;
  }
  pool_.Destroy();
  nodes_.Destroy();
  active_ = nullptr;
}

// Token 0 stands for no command and has no group. RecordAt counts from 1 and gives null past the
// end, which is also the answer for an unknown token.
CommandGroup* AxisRequests::FindLocked(int token) {
  if (token == 0 || active_ == nullptr) return nullptr;
  for (int i = 1;; ++i) {
    auto* group = static_cast<CommandGroup*>(pool_.RecordAt(active_, i));
    if (group == nullptr || group->token == token) return group;
  }
}

CommandGroup* AxisRequests::FindCommandGroup(int token) {
  std::lock_guard<std::recursive_mutex> hold(groupLock_);
  return FindLocked(token);
}

void AxisRequests::ReleaseGroupLocked(CommandGroup* group) {
  if (group == nullptr) return;
  for (int m = 0; m < group->axisCount; ++m) {
    ModuleAxisRecord* axis = group->members[m].axis;
    // A member may have been released on its own by "RST" and may by now belong to another group,
    // whose settings must not be undone here.
    if (axis != nullptr && axis->group == group) ReleaseAxisFromGroup(*axis);
  }
  // Comes last, because the loop above still reads the members from this record.
  pool_.RecycleRecord(active_, group);
}

// Finds or creates the token's group and enters the axis in it; a null axis just makes sure the
// group exists. The group is returned even when the axis could not join, so callers must compare
// axis->group before using groupIndex.
CommandGroup* AxisRequests::AttachLocked(ModuleAxisRecord* axis, int token) {
  if (token == 0 || active_ == nullptr) return nullptr;
  // A group already handed back is stale for any other command: its axes are free again.
  if (axis != nullptr && axis->group != nullptr && axis->group->token != token &&
      axis->group->doneReported != 0) {
    if (policy_.twinCat) {
      // Has to happen before the release, while the member list is still valid; the release itself
      // keeps zeroOffset.
      for (int m = 0; m < axis->group->axisCount; ++m) axis->group->members[m].axis->zeroOffset = 0;
    }
    ReleaseGroupLocked(axis->group);
  }
  CommandGroup* group = FindLocked(token);
  if (group == nullptr) {
    // Only the token is written below, so this relies on a new record coming with axisCount,
    // doneReported and the limits at zero.
    group = static_cast<CommandGroup*>(pool_.NewRecord(active_));
    if (group == nullptr) return nullptr;
    group->token = token;
  }
  for (int m = 0; m < group->axisCount; ++m) group->members[m].pending = 0;
  // An axis still held by another group stays there; the start of its job then refuses the command
  // with kOtherGroup.
  if (axis == nullptr || (axis->group != nullptr && axis->group != group)) return group;
  int index = 0;
  while (index < group->axisCount && group->members[index].axis != axis) ++index;
  // An axis already in the group keeps its place, so repeated commands under one token do not list
  // it twice.
  if (index == group->axisCount) {
    if (group->axisCount == kGroupAxes) return group;  // a seventeenth is not added
    group->members[group->axisCount++] = CommandGroup::Member{axis, 0.0, 0};
  }
  axis->group = group;
  axis->groupIndex = index;
  return group;
}

CommandGroup* AxisRequests::AttachCommandGroup(ModuleAxisRecord* axis, int token) {
  std::lock_guard<std::recursive_mutex> hold(groupLock_);
  return AttachLocked(axis, token);
}

// The group's token once all its axes are idle and it was not yet handed back, marked handed
// back; 0 otherwise. Caller holds the group lock.
int AxisRequests::TakeGroupDoneLocked(ModuleAxisRecord& axis) {
  CommandGroup* group = axis.group;
  if (group == nullptr || group->doneReported != 0) return 0;
  for (int m = 0; m < group->axisCount; ++m) {
    // One busy member holds the report back; the last one to finish brings it.
    if (group->members[m].axis->job.load() != kJobIdle) return 0;
  }
  // Set under the lock, so that of two axes ending together just one gets the token and the server
  // hears of it once.
  group->doneReported = 1;
  return group->token;
}

void AxisRequests::CompleteCommandGroup(ModuleAxisRecord& axis) {
  int token = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(groupLock_);
    token = TakeGroupDoneLocked(axis);
  }
  if (token != 0) frame_.ReportDone(token);  // the server takes its own lock: not under ours
}

void AxisRequests::FinishAxisJob(ModuleAxisRecord& axis, bool endJob) {
  int token = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(groupLock_);
    // The job must be idle before the group is asked, or this very axis would hold the report
    // back. Under the lock, Moves cannot start a new job between the two steps.
    if (endJob) axis.job = kJobIdle;
    CommandGroup* group = axis.group;
    // groupIndex can be -1 after a power command or stale after a release, so both the range and
    // the back pointer are checked before the write.
    if (group != nullptr && axis.groupIndex >= 0 && axis.groupIndex < group->axisCount &&
        group->members[axis.groupIndex].axis == &axis) {
      group->members[axis.groupIndex].pending = 0;
    }
    SyncTargetToActual(axis);
    token = TakeGroupDoneLocked(axis);
  }
  if (token != 0) frame_.ReportDone(token);
}

// Leaves the job number as the caller set it; unless that is idle already, the group is not
// reported.
void AxisRequests::CompleteAxisJob(ModuleAxisRecord& axis) { FinishAxisJob(axis, false); }
void AxisRequests::EndAxisJob(ModuleAxisRecord& axis) { FinishAxisJob(axis, true); }

bool AxisRequests::OtherGroup(const ModuleAxisRecord& axis, int token) const {
  return axis.group != nullptr && axis.group->token != token;
}

// The checks run in a fixed order, so a busy axis that is also without power answers kAxisBusy.
// Storing job comes last: whoever sees the new number finds speeds and subStep ready.
int AxisRequests::StartHomingJob(ModuleAxisRecord& axis, int token) {
  if (axis.job.load() != kJobIdle) return kAxisBusy;
  if (axis.poweredOff) return kPoweredOff;
  if (axis.motion.load()) return kMotionActive;
  if (OtherGroup(axis, token)) return kOtherGroup;
  axis.homingInProgress = 1;
  axis.homingSpeed = axis.keys.velOmo;
  axis.markerSpeed = axis.keys.velMarker;
  axis.subStep = 0;
  axis.job = kJobStartHoming;
  return 0;
}

// The target is already in drive units. A return of 0 does not prove a start: a busy axis with
// token 0 also gives 0, and its job runs on.
int AxisRequests::StartPositioningJob(ModuleAxisRecord& axis, int token, double target, int index) {
  // Only a command that waits for results hears of a busy axis.
  if (axis.job.load() != kJobIdle) return token != 0 ? kAxisBusy : 0;
  if (policy_.twinCat && !axis.homed) return kHomingRequired;
  if (axis.poweredOff) {
    frame_.ReportDriveError(&axis, kPoweredOff);
    return kPoweredOff;
  }
  if (axis.motion.load()) return kMotionActive;
  if (OtherGroup(axis, token)) {
    frame_.ReportDriveError(&axis, kOtherGroup);
    return kOtherGroup;
  }
  axis.jobTarget = target;
  axis.groupIndex = index;
  axis.subStep = 0;
  axis.job = kJobStartPositioning;
  return 0;
}

// Takes no token, so neither a busy axis nor one in another group is refused here; the busy one
// simply keeps its job.
int AxisRequests::StartSpeedMoveJob(ModuleAxisRecord& axis, double target, double speed,
                                    int index) {
  if (axis.job.load() != kJobIdle) return 0;
  if (axis.poweredOff) {
    frame_.ReportDriveError(&axis, kPoweredOff);
    return kPoweredOff;
  }
  if (policy_.twinCat && !axis.homed) return kHomingRequired;
  if (axis.motion.load()) return kMotionActive;
  axis.jobTarget = target;
  axis.speed = speed;
  axis.groupIndex = index;
  axis.subStep = 0;
  axis.job = kJobStartPositioningAtSpeed;
  return 0;
}

int AxisRequests::StartTorqueJob(ModuleAxisRecord& axis, int token, double value, int index) {
  if (axis.job.load() != kJobIdle) return token != 0 ? kAxisBusy : 0;
  if (axis.motion.load()) {
    frame_.ReportDriveError(&axis, kMotionActive);
    return kMotionActive;
  }
  if (OtherGroup(axis, token)) {
    frame_.ReportDriveError(&axis, kOtherGroup);
    return kOtherGroup;
  }
  // The value is handed on as the request gave it, without travel limits or unit conversion.
  axis.torqueValue = value;
  axis.groupIndex = index;
  axis.subStep = 0;
  axis.job = kJobStartTorqueMove;
  return 0;
}

// A running job passes through idle first, because a reset job counts as busy and would keep the
// group from being reported. If the axis was released beforehand, there is no group and nothing is
// reported.
void AxisRequests::ResetAxisJob(ModuleAxisRecord& axis) {
  const int32_t job = axis.job.load();
  if (job == kJobHomingRunning || job == kJobPositioningRunning) {
    SyncTargetToActual(axis);
    axis.job = kJobIdle;  // so that the group can complete
    CompleteCommandGroup(axis);
  }
  if (policy_.axisReset != nullptr) policy_.axisReset(policy_.context, axis);
  axis.subStep = 0;
  axis.job = kJobReset;
}

// Works through the entries in order and stops at the first refusal. Jobs started for earlier
// entries keep running, and the result is 1 either way.
int AxisRequests::Moves(int token, void* request, int type, int16_t* answer) {
  // The group's attachment and the job's start as one step against a job's end (EndAxisJob).
  std::lock_guard<std::recursive_mutex> hold(groupLock_);
  const Entries entries = EntriesOf(request, EntryList::A);
  const bool withCommand = token != 0;
  const double feed = Holds(request, kFeed, 8) ? FieldAt<double>(request, kFeed) : 0.0;
  const bool timed =
      type != 28 && Holds(request, kWindowFlag, 1) && FieldAt<uint8_t>(request, kWindowFlag) == 1;
  const uint16_t windowTime =
      Holds(request, kWindowTime, 2) ? FieldAt<uint16_t>(request, kWindowTime) : 0;
  for (int i = 0; i < entries.count; ++i) {
    char name[kEntryNameBytes + 1];
    ModuleAxisRecord* axis = frame_.AxisNamed(entries.Name(i, name));
    // Names of axes outside this module are passed over; IfDrive has made sure that at least one
    // is known.
    if (axis == nullptr) continue;
    CommandGroup* group = AttachCommandGroup(axis, token);
    const int index = axis->groupIndex;
    // Null for token 0, for an axis held by another group and for one that found the group full.
    // Otherwise index is valid, since attaching has just set it.
    CommandGroup::Member* member =
        (group != nullptr && axis->group == group) ? &group->members[index] : nullptr;
    if (type == 12) {
      axis->stopRequest = kStopRequested;
      continue;
    }
    if (type == 19) {
      axis->lastCorrectedTarget = 0;
      axis->speed = axis->acceleration = axis->deceleration = 0;
      axis->positionTolerance = axis->waitCycles = 0;
      // Sub-code 3 makes the present position the home position without moving. At machine
      // position 125.5 with no corrections or zero offset, homeOffset becomes 125.5 and the user
      // position 0. No job will report later, so the request is answered here, and entries after
      // this axis are not looked at.
      if (!policy_.twinCat && Holds(request, kSubCode, 2) &&
          FieldAt<int16_t>(request, kSubCode) == 3) {
        axis->homeOffset = MachinePositionFromCounts(frame_, *axis, axis->actualPosition.load());
        axis->homed = 1;
        StoreFieldAt<int16_t>(request, request_record::kStatus, 0);
        StoreFieldAt<int16_t>(request, request_record::kPending, 0);
        if (answer != nullptr) *answer = 1;
        return 1;
      }
      if (const int e = StartHomingJob(*axis, token))
        return Fail(request, answer, static_cast<int16_t>(e));
      continue;
    }
    if (type == 5 || type == 6 || type == 20 || type == 40) {
      if (timed && !policy_.twinCat) {
        const uint32_t now = win32::CurrentTickCount();
        axis->windowStart = now;
        // The sum may wrap past 32 bits, so it must be compared through TickReached and not with a
        // plain greater-than.
        axis->windowEnd = now + windowTime;
      } else {
        axis->windowStart = 0;
        axis->windowEnd = 0;
      }
    }
    if (type == 40) {
      if (member != nullptr) *member = CommandGroup::Member{axis, entries.Value(i), 1};
      if (withCommand) {
        if (const int e = StartTorqueJob(*axis, token, entries.Value(i), index)) {
          return Fail(request, answer, static_cast<int16_t>(e));
        }
      }
      continue;
    }
    PreparedMove move;
    if (type == 101) {
      // For type 101 feed is a percentage of velMax: 25 with a velMax of 12000 gives 3000.
      // Direction comes from the sign of the entry's value.
      const double speed = std::fabs(feed) * axis->limits.velMax / 100;
      double target = policy_.twinCat ? entries.Value(i) : entries.Value(i) * axis->keys.step;
      // On a homed axis the value serves only as a direction, and the axis heads for the travel
      // limit on that side if one is set. Unhomed, the limits have no reference, so the value
      // itself is the target.
      if (axis->homed) {
        if (target > 0 && axis->limits.positiveOverTravel != 0)
          target = axis->limits.positiveOverTravel;
        if (target < 0 && axis->limits.negativeOverTravel != 0)
          target = axis->limits.negativeOverTravel;
      }
      // The result is dropped on purpose of this type: a target cut to its limit or a missing
      // homing does not refuse it. The range is therefore tested again below. The null group
      // leaves the group's limits out.
      PrepareAxisMove(frame_, *axis, nullptr, target, speed, move, policy_.twinCat);
      if (!FitsInt32(move.target) || !FitsInt32(move.speed)) {
        return Fail(request, answer, kBeyondLimit);
      }
    } else {
      // A feed of 0, which is also what a request too short for the field reads as, means the
      // axis's own maximum.
      const double speed = feed != 0 ? feed : axis->limits.velMax;
      if (const int e = PrepareAxisMove(frame_, *axis, group, entries.Value(i), speed, move,
                                        policy_.twinCat)) {
        return Fail(request, answer, static_cast<int16_t>(e));
      }
    }
    // Runs before the prepared values are copied to the axis and before the job starts.
    if (policy_.movePrepared != nullptr) policy_.movePrepared(policy_.context, move);
    axis->speed = move.speed;
    axis->acceleration = move.acceleration;
    axis->deceleration = move.deceleration;
    if (type != 101) {
      // The tolerance is stored in drive units: a positionError of 0.05 with a step of 0.001 gives
      // 50. Type 28 brings its own tolerance, scaled by ks, if the record is long enough.
      const double tolerance = type == 28 && Holds(request, kTolerance, 8)
                                   ? FieldAt<double>(request, kTolerance) / std::fabs(axis->keys.ks)
                                   : axis->limits.positionError / std::fabs(axis->keys.step);
      axis->positionTolerance = tolerance;
      axis->waitCycles = axis->limits.cyclesWait;
    }
    if (member != nullptr) *member = CommandGroup::Member{axis, move.target, 1};
    // With token 0 the axis is left prepared, with its speeds and last targets updated, but no job
    // starts.
    if (!withCommand) continue;
    if (type == 20 && policy_.probeMoveStarts != nullptr) policy_.probeMoveStarts(policy_.context);
    const int e = type == 101 ? StartSpeedMoveJob(*axis, move.target, move.speed, index)
                              : StartPositioningJob(*axis, token, move.target, index);
    if (e != 0) return Fail(request, answer, static_cast<int16_t>(e));
  }
  return 1;
}

// value is what the entry holds now. It comes back for an unknown code, so writing the result into
// the record changes nothing.
double AxisRequests::ReadRegister(const ModuleAxisRecord& axis, int code, double value) const {
  const AxisKeys& k = axis.keys;
  const double counts = axis.actualPosition.load();
  switch (code) {
    case 0:
      return policy_.twinCat ? 1.0 : axis.poweredOff.load();
    case 1:
      return UserPositionFromCounts(frame_, axis, counts);
    case 2:
      return UserPositionFromTarget(frame_, axis);
    case 6:
      return MachinePositionFromCounts(frame_, axis, counts);
    case 9:
      return axis.zeroOffset;
    case 10:
      return axis.limits.positiveOverTravel;
    case 11:
      return axis.limits.negativeOverTravel;
    case 14:
      // Target minus measured position; the offsets are in both terms and cancel out.
      return UserPositionFromTarget(frame_, axis) - UserPositionFromCounts(frame_, axis, counts);
    case 25:
      return k.step;
    case 26:
      return k.offsetAxis;
    case 27:
      return k.positionError;
    // Codes 27 and 39 to 42 answer from the keys, which WriteRegister does not touch, while 10 and
    // 11 answer with the limits in force.
    case 39:
      return k.velMax;
    case 40:
      return k.accMax;
    case 41:
      return k.decMax;
    case 42:
      return k.cyclesWait;
    case 52:
      return RawUserPositionFromCounts(axis, counts);
    default:
      break;
  }
  if ((code == 4 || (code >= 59 && code <= 63)) && policy_.readBusRegister != nullptr) {
    // The callback works on a copy, so a failed read leaves the entry's value intact.
    double bus = value;
    if (policy_.readBusRegister(axis, code, bus)) return bus;
  }
  return value;  // not a register: left as it was
}

// Written limits hold until the axis is released from its group, when they are rebuilt from the
// keys. Unknown codes are ignored.
void AxisRequests::WriteRegister(ModuleAxisRecord& axis, int code, double value) {
  switch (code) {
    case 0:
      // Just the exact values 128 and -128 switch relative targets on and off; anything else
      // leaves the mode alone.
      if (value == 128.0) axis.relativeTargetMode = 1;
      if (value == -128.0) axis.relativeTargetMode = 0;
      break;
    case 9:
      axis.zeroOffset = value;
      break;
    case 10:
      axis.limits.positiveOverTravel = value;
      break;
    case 11:
      axis.limits.negativeOverTravel = value;
      break;
    case 27:
      axis.limits.positionError = value;
      break;
    case 39:
      axis.limits.velMax = value;
      break;
    case 40:
      axis.limits.accMax = value;
      break;
    case 41:
      axis.limits.decMax = value;
      break;
    case 42:
      axis.limits.cyclesWait = value;
      break;
    default:
      break;
  }
}

int AxisRequests::Registers(void* request, int type) {
  const Entries entries = EntriesOf(request, EntryList::B);
  // A record too short for the code gives -1, which matches no register, so reads keep their
  // values and writes do nothing.
  const int code =
      Holds(request, kListBRegister, 1) ? FieldAt<uint8_t>(request, kListBRegister) : -1;
  bool named = false;
  for (int i = 0; i < entries.count; ++i) {
    char name[kEntryNameBytes + 1];
    ModuleAxisRecord* axis = frame_.AxisNamed(entries.Name(i, name));
    if (axis == nullptr) continue;
    named = true;
    if (type == 13) entries.SetValue(i, ReadRegister(*axis, code, entries.Value(i)));
    if (type == 14) WriteRegister(*axis, code, entries.Value(i));
  }
  return named ? 1 : 0;
}

// Returns 1 when the module has taken the request, refusals included, and 0 when it leaves it to
// others.
int AxisRequests::IfDrive(int token, void* request, int type, int16_t* answer) {
  if (request == nullptr) return 0;
  type = static_cast<int16_t>(type & 0xFFFF);
  if (type == 4) {
    // Creates the group before any axis joins it, so later requests with this token find it.
    AttachCommandGroup(nullptr, token);
    if (answer != nullptr) *answer = 1;
    if (policy_.twinCat) return FindCommandGroup(token) != nullptr ? 1 : 0;
    return 0;
  }
  if (type == 15) {
    if (!Holds(request, kPowerName, kEntryNameBytes)) return 0;
    char name[kEntryNameBytes + 1] = {};
    std::memcpy(name, static_cast<uint8_t*>(request) + kPowerName, kEntryNameBytes);
    ModuleAxisRecord* axis = frame_.AxisNamed(name);
    if (axis == nullptr) return 0;
    const int16_t direction = FieldAt<int16_t>(request, kDirection);
    // A busy axis is refused on TwinCAT; elsewhere the power request is passed over and the
    // running job goes on.
    if (policy_.twinCat && axis->job.load() != kJobIdle) return Fail(request, answer, kAxisBusy);
    if (axis->job.load() == kJobIdle && (direction == 1 || direction == -1)) {
      axis->subStep = 0;
      // A power job belongs to no group member, and -1 keeps FinishAxisJob from clearing another
      // job's entry.
      axis->groupIndex = -1;
      axis->job = direction == 1 ? kJobPowerOn : kJobPowerOff;
    }
    // For a driver-interpolated axis the job may have started, yet 0 lets the request go on to the
    // server as well.
    return policy_.driverAxes && axis->keys.kindType == kDriverInterpolated ? 0 : 1;
  }
  const EntryList list = ListOf(type);
  if (list == EntryList::None || (type == 40 && !policy_.torqueMoves) ||
      (type == 20 && !policy_.probeMoves)) {
    return 0;
  }
  // Taken only when an entry names one of the module's axes, none of them left to the driver.
  const Entries entries = EntriesOf(request, list);
  // The whole list is searched before anything starts. If the second entry is left to the driver,
  // the first must not be moving already when the request is declined.
  bool named = false;
  for (int i = 0; i < entries.count; ++i) {
    char name[kEntryNameBytes + 1];
    const ModuleAxisRecord* axis = frame_.AxisNamed(entries.Name(i, name));
    if (axis == nullptr) continue;
    if (policy_.driverAxes && axis->keys.kindType == kDriverInterpolated &&
        DriverAxisDeclines(type)) {
      return 0;
    }
    named = true;
  }
  if (!named) return 0;
  // Types 9 and 10 are accepted without any action.
  if (list == EntryList::B) return type == 13 || type == 14 ? Registers(request, type) : 1;
  return Moves(token, request, type, answer);
}

int AxisRequests::HandlerDrive(int token, void* request, int type) {
  std::lock_guard<std::recursive_mutex> hold(groupLock_);
  // Negative types may arrive as unsigned 16-bit numbers: 65515 becomes -21 and 65516 becomes -20.
  type = static_cast<int16_t>(type & 0xFFFF);
  if (type == -21) {
    if (request == nullptr) return token == 0 ? 1 : 0;
    if (token == 0) {
      if (Holds(request, 0, 2))
        StoreFieldAt<int16_t>(request, request_record::kCode, kNoCommandCode);
      return 1;
    }
    AttachLocked(nullptr, token);
    // The five fields below fill bytes 12 to 29, so one check of 18 bytes covers them all.
    if (Holds(request, 12, 18)) {
      StoreFieldAt<int16_t>(request, 12, 0);
      StoreFieldAt<int32_t>(request, 14, 0);
      StoreFieldAt<int32_t>(request, 18, 0);
      StoreFieldAt<int32_t>(request, 22, 0);
      StoreFieldAt<float>(request, 26, 0.0f);
    }
    return 0;
  }
  if (type == 2 || type == -20) {
    // The last of three doubles ends at 60, so this check covers those at 36 and 44 too. The
    // overrides belong to the whole frame and affect moves prepared from now on.
    if (request != nullptr && Holds(request, 52, 8)) {
      frame_.speedOverride = FieldAt<double>(request, 36);
      frame_.accelerationOverride = FieldAt<double>(request, 44);
      frame_.decelerationOverride = FieldAt<double>(request, 52);
    }
    return 0;
  }
  if (type == 4) {
    AttachLocked(nullptr, token);
    return policy_.twinCat && token == 0 ? 1 : 0;
  }
  if (type == 29 && policy_.twinCat) return 0;  // stops no axis
  // Unknown types leave here with 0, so the 1 below means a known type whose token has no group.
  if (type != 0 && type != 3 && type != 12 && type != 29) return 0;
  CommandGroup* group = FindLocked(token);
  if (group == nullptr) return 1;
  switch (type) {
    case 0:
      if (policy_.twinCat) {
        ModuleAxisRecord* members[kGroupAxes];
        const int count = group->axisCount;
        // The axis pointers are copied out because the release recycles the group's record. It
        // comes before the resets, so an axis freed by it has no group left to report as done.
        for (int m = 0; m < count; ++m) members[m] = group->members[m].axis;
        ReleaseGroupLocked(group);
        // An axis at rest is not reset: its reset job would refuse the next command as busy.
        for (int m = 0; m < count; ++m) {
          members[m]->zeroOffset = 0;
          if (members[m]->job.load() != kJobIdle) ResetAxisJob(*members[m]);
        }
        break;
      }
      ReleaseGroupLocked(group);
      break;
    case 3:
      // Covers all three limits, the last ending at 36. They are stored on the group and take
      // effect when PrepareAxisMove is next called with it.
      if (request != nullptr && Holds(request, 28, 8)) {
        group->speedLimit = FieldAt<double>(request, 12);
        group->accelerationLimit = FieldAt<double>(request, 20);
        group->decelerationLimit = FieldAt<double>(request, 28);
      }
      break;
    case 12:
    case 29: {
      // Type 29 acts when the field at 12 is present and 0, and then stops members marked pending;
      // type 12 stops every member. Both just set a request flag and leave the job number alone.
      if (type == 29 &&
          (request == nullptr || !Holds(request, 12, 2) || FieldAt<int16_t>(request, 12) != 0)) {
        break;
      }
      for (int m = 0; m < group->axisCount; ++m) {
        if (type == 12 || group->members[m].pending != 0)
          group->members[m].axis->stopRequest = kStopRequested;
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int AxisRequests::SendCommand(const char* axisName, const char* command, int count,
                              const double* parameters) {
  if (axisName == nullptr || command == nullptr) return 0;
  ModuleAxisRecord* axis = frame_.AxisNamed(axisName);
  if (axis == nullptr) return 0;
  const std::string_view text = command;
  // The axis name only shows that the command is meant for this module; power is switched for all
  // of its axes.
  if (text == "PWR" && count == 1 && parameters != nullptr) {
    const bool on = parameters[0] != 0.0;
    if (policy_.twinCat) return PowerTwinCat(on);
    for (int slot = 0; slot < kModuleAxisSlots; ++slot) {
      ModuleAxisRecord* each = frame_.AxisAt(slot);
      if (each == nullptr) continue;
      if (on) {
        each->subStep = 0;
        each->groupIndex = -1;
        each->job = kJobPowerOn;
      } else if (each->job.load() == kJobIdle) {
        each->job = kJobPowerOff;
      } else if (policy_.powerOffCompletesRunning && (each->job.load() == kJobHomingRunning ||
                                                      each->job.load() == kJobPositioningRunning)) {
        SyncTargetToActual(*each);
        CompleteCommandGroup(*each);
      }
    }
  } else if (text == "RST" && count == 0) {
    {
      // The group pointer is shared with job ends, so it is changed under the lock. Releasing
      // first also means that the reset below reports no group as done.
      std::lock_guard<std::recursive_mutex> hold(groupLock_);
      ReleaseAxisFromGroup(*axis);
    }
    if (policy_.twinCat) axis->zeroOffset = 0;
    ResetAxisJob(*axis);
  }
  return 0;
}

// "PWR" on the TwinCAT module: on, a busy axis (a job other than 0 and 99) is reported with
// 18 and nothing starts; off, axes go off in slot order until the first busy one.
int AxisRequests::PowerTwinCat(bool on) {
  const auto busy = [](const ModuleAxisRecord& a) {
    const int32_t job = a.job.load();
    // An axis still in its start-up job may be powered on, so it does not count as busy here.
    return job != kJobIdle && job != kJobStartUp;
  };
  if (on) {
    // All axes are checked before the first one is switched, so a busy axis in a late slot keeps
    // every axis from starting.
    for (int slot = 0; slot < kModuleAxisSlots; ++slot) {
      const ModuleAxisRecord* each = frame_.AxisAt(slot);
      if (each != nullptr && busy(*each)) {
        frame_.ReportDriveError(each, kAxisBusy);
        return 0;
      }
    }
  }
  for (int slot = 0; slot < kModuleAxisSlots; ++slot) {
    ModuleAxisRecord* each = frame_.AxisAt(slot);
    if (each == nullptr) continue;
    // Compared with idle alone, so an axis in its start-up job also ends the switching off. Axes
    // in lower slots have their power-off job by then and keep it.
    if (!on && each->job.load() != kJobIdle) return 0;
    each->subStep = 0;
    each->groupIndex = -1;
    each->job = on ? kJobPowerOn : kJobPowerOff;
  }
  return 0;
}

}  // namespace modules
