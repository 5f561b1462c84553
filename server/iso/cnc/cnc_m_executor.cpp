/*
 * Carries out the M codes of a block for any machine kind that fills in an MCodeKind with its
 * callbacks. ExecuteMCodesA and ExecuteMCodesB let Begin collect the working state in an MPass,
 * send the block's motion, offer most codes to a macro first and otherwise act on the nodes of the
 * channel's head list. SendToDriver parks a node whose request is still running, and Finish then
 * parks the channel on the child wait list. What has to outlast one run, such as the M19 phase,
 * stays in g_spindle. The CNC kind's callbacks and table stand at the end.
 */
#include "server/iso/cnc/cnc_m_executor.h"

#include <array>
#include <cmath>
#include <cstddef>

#include "platform/win32/clock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/io_points.h"
#include "server/executive/channel_records.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/cnc/iso_stream_events.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_state.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"

namespace {

#pragma pack(push, 1)
// Sent to the driver as raw bytes, hence the packing: 12 bytes of header and 8 of name put speed
// at offset 20, and 8 + 16 more make 44.
struct SpindleSpeedRequest {
  VosDrvCommandRecord header;
  char name[8];
  double speed;  // signed: negative counter-clockwise
  double reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(SpindleSpeedRequest) == 44);
static_assert(offsetof(SpindleSpeedRequest, speed) == 20);

std::array<CncSpindleWords, kHeadAreaCount> g_spindle{};

constexpr int kSecondCoolantGroup = kMGroupExecutor;  // 7 or 0
constexpr int kClampGroup = kMGroupSixth;
constexpr uint8_t kClampRegister = 100;
constexpr int32_t kClampWaitCode = 8;
constexpr uint32_t kClampPauseMs = 40;
constexpr uint32_t kSpindleReleaseMs = 100;
constexpr int64_t kSpindleAxisBit = 512;
constexpr uint8_t kPositionRegister = 2;
constexpr uint8_t kOrientationRegister = 0;
constexpr int16_t kAxisRegisterReadCode = 13;
constexpr int16_t kOrientationMoveCode = 6;
constexpr int32_t kOrientationWaitCode = 1;
constexpr int16_t kOrientationHomeCode = 19;
// Phases of M19, kept in the head's spindle words because an orientation can take several runs of
// the same block.
constexpr int16_t kOrientStart = 0;
constexpr int16_t kOrientReleased = 1;  // the released nodes waited
constexpr int16_t kOrientHomed = 2;     // the homed nodes were asked

// Working state of one call. It is built anew each time a code runs, so nothing here reaches the
// next run except through the pointers.
struct MPass {
  const MCodeKind* kind;
  CommandRecord* channel;
  IsoChannelRecord* record;
  HeadArea* area;
  CncSpindleWords* spindle;
  MBlockWords block;
  int16_t head;
  // Nodes parked in this call. Finish must see the count, or the channel would go on without
  // waiting for them.
  int pending = 0;
};

// A result of 0 or more means a macro has taken the code over, and the built-in actions on the
// nodes are then skipped.
bool Macro(MPass& m, int32_t code) { return m.kind->macro(m.channel, kMacroM, code) >= 0; }

void Refuse(MPass& m, int16_t status) { m.kind->refuse(m.channel, status); }

// The coolant point (0 first, 1 second) of the node's head, written and its task started.
void WriteCoolant(const MPass& m, const ChannelHeadRecord& node, int which, uint8_t value) {
  const IoTriple* coolant = m.kind->coolant(node, which);
  if (coolant == nullptr) return;
  const IoTriple& point = *coolant;
  // The slot indexes either table, so it is checked before the lookup; a point that is unassigned,
  // out of range or not digital is left alone without an error.
  if (point.assigned == 0 || point.slot < 0 || point.slot >= kDigitalPointSlots) return;
  const bool output = point.kind == static_cast<int16_t>(HeadPointKind::DigitalOutput);
  const bool input = point.kind == static_cast<int16_t>(HeadPointKind::DigitalInput);
  if (!output && !input) return;
  IoPointDefinition* definition =
      output ? DigitalOutputTable[point.slot] : DigitalInputTable[point.slot];
  if (definition == nullptr) return;
  if (output) {
    (void)WriteOutputBit(definition->number, value, point.slot);
  } else {
    (void)WriteInputBit(definition->number, value, point.slot);
  }
  (void)RunIoPointTask(definition, value);
}

const SpindleDefinition* NodeSpindle(const ChannelHeadRecord& node) {
  if (node.spindleBound == 0 || node.spindleIndex < 0 || node.spindleIndex >= kSpindleTableSlots) {
    return nullptr;
  }
  return SpindleTable[node.spindleIndex];
}

void ParkOn(MPass& m, const ChannelHeadRecord& node, ArgumentRecord* argument, int32_t code,
            CommandList* list) {
  ParkHeadNode(*m.record, node, argument, code, list);
  ++m.pending;
}

// Done: finished within the call. Pending: the node is parked and the channel has to wait.
// Refused: the error is already reported, so callers just stop with kStepError.
enum class Sent { Done, Pending, Refused };

// A request of one node to the driver: one still running parks the node with waitCode on
// the motion-wait list; a refusal is reported.
Sent SendToDriver(MPass& m, const ChannelHeadRecord& node, const void* bytes, size_t size,
                  int32_t waitCode) {
  // The request is copied into an argument record because the caller's copy is a local that is
  // gone when the driver answers later.
  ArgumentRecord* argument = NewArgumentWith(bytes, size);
  if (argument == nullptr) {
    Refuse(m, static_cast<int16_t>(DriverStatus::CallFailed));
    return Sent::Refused;
  }
  auto* sent = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
  SendDriverCommand(sent);
  // A request that is both pending and refused counts as refused and is recycled instead of
  // parked.
  if (sent->pending != 0 && !IsRefused(*sent)) {
    ParkOn(m, node, argument, waitCode, MotionWaitList);
    return Sent::Pending;
  }
  const int16_t status = sent->status;
  const bool refused = IsRefused(*sent);
  ArgumentPool.RecycleArgument(ArgumentList, argument);
  if (refused) {
    Refuse(m, status);
    return Sent::Refused;
  }
  return Sent::Done;
}

// A spindle-speed request to the driver; one still running parks the node.
Sent SendSpindleSpeed(MPass& m, const ChannelHeadRecord& node, SpindleDefinition& spindle,
                      double speed) {
  CommandRecord* process = node.headCommand;
  SpindleSpeedRequest request{};
  request.header.code = kSpindleSpeedCode;
  request.header.id = process->handle;
  request.header.length = sizeof request;
  win32::CopyText(request.name, sizeof request.name, spindle.name);
  request.speed = speed;
  const Sent sent = SendToDriver(m, node, &request, sizeof request, kSpindleWaitCode);
  if (sent == Sent::Pending) {
    spindle.turning = 1;
    spindle.commandedSpeed = speed;
  }
  return sent;
}

// The name a clamp entry gives a node's slot: the axis, or the pair's first or second
// further axis; null for a slot without one.
const char* ClampName(const HeadSlot& slot) {
  if (slot.present == 0) return nullptr;
  if (slot.kind == 1) {
    if (slot.index < 0 || slot.index >= kAxisTableSlots || AxisTable[slot.index] == nullptr) {
      return nullptr;
    }
    return AxisTable[slot.index]->name;
  }
  if ((slot.kind == 2 || slot.kind == 3) && slot.index >= 0 &&
      slot.index < kVirtualAxesTableSlots && VirtualAxesTable[slot.index] != nullptr) {
    // Kind 2 takes axisName[0] and kind 3 takes axisName[1] of the same entry.
    return VirtualAxesTable[slot.index]->axisName[slot.kind - 2];
  }
  return nullptr;
}

// M10 (256.0) and M11 (-256.0): register 100 of every axis of each node with a spindle. A
// write the driver finishes at once is followed, for M11, by a 40 ms timed wait.
int16_t WriteClamps(MPass& m, double value, bool pause) {
  // Cleared before the first node is parked, so that bits of an earlier wait do not count for this
  // one.
  m.record->allChildrenBits = 0;
  m.record->doneChildrenBits = 0;
  for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr || NodeSpindle(*node) == nullptr) continue;
    AxisRegisterWrite request{};
    request.header.code = kAxisRegisterWriteCode;
    request.header.id = node->headCommand->handle;
    request.header.length = sizeof request;
    request.parameter = kClampRegister;
    request.count = 0;
    for (int slot = 0; slot < 8; ++slot) {
      // Slots without a name are skipped and the entries close up: names in slots 0 and 3 fill
      // entries 0 and 1 and give a count of 2.
      const char* name = ClampName(node->slots[slot]);
      if (name == nullptr) continue;
      AxisRegisterWrite::Entry& entry = request.entries[request.count++];
      win32::CopyText(entry.name, sizeof entry.name, name);
      entry.value = value;
    }
    const Sent sent = SendToDriver(m, *node, &request, sizeof request, kClampWaitCode);
    // Nodes parked before the refusal stay counted in pending; the caller passes the error through
    // Finish, which still parks the channel for them.
    if (sent == Sent::Refused) return kStepError;
    if (sent == Sent::Pending) continue;
    if (!pause) continue;
    ArgumentRecord* wait = ArgumentPool.NewArgument(ArgumentList);
    if (wait == nullptr) continue;
    wait->startTick = win32::CurrentClock().TickCount();
    wait->endTick = wait->startTick + kClampPauseMs;
    ParkOn(m, *node, wait, kDwellWaitCode, TimedWaitList);
  }
  return kStepDone;
}

// A path that may have parked nodes has to leave through here. The result goes back unchanged, so
// an error or a program end is seen even while nodes are parked.
int16_t Finish(MPass& m, int16_t result) {
  if (m.pending != 0) ParkChannelOn(m.channel, *m.kind->childWaitList);
  return result;
}

// The physical axis that drives the node's spindle, null when it is not driven as an axis.
const AxisDefinition* SpindleAxis(const MPass& m, const ChannelHeadRecord& node) {
  if (NodeSpindle(node) == nullptr) return nullptr;
  return m.kind->spindleAxis(node);
}

// One register of one axis (code 13 read, 14 write); the answers are not examined.
double AxisRegister(CommandRecord* process, const AxisDefinition& axis, uint8_t number,
                    int16_t code, double value = 0.0) {
  // The request lives on the stack and is read back straight after the call. A read goes out with
  // 0.0, and that is what comes back if the driver writes nothing into the entry.
  AxisRegisterWrite request{};
  request.header.code = code;
  request.header.id = process->handle;
  request.header.length = sizeof request;
  request.parameter = number;
  request.count = 1;
  win32::CopyText(request.entries[0].name, sizeof request.entries[0].name, axis.name);
  request.entries[0].value = value;
  SendDriverCommand(&request.header);
  return request.entries[0].value;
}

// Register 100 with bit value 512 clear: set to -256.0 before the spindle turns by position.
bool ReleaseSpindleAxis(CommandRecord* process, const AxisDefinition& axis) {
  const double word = AxisRegister(process, axis, kClampRegister, kAxisRegisterReadCode);
  // Converting a NaN or an infinity to an integer is undefined, so such a word counts as 0 and the
  // register is written.
  const auto bits = std::isfinite(word) ? static_cast<int64_t>(word) : int64_t{0};
  if ((bits & kSpindleAxisBit) != 0) return false;
  (void)AxisRegister(process, axis, kClampRegister, kAxisRegisterWriteCode, -256.0);
  return true;
}

// Register 100 of the axis := value when its bit value 512 is clear.
void SetSpindleRegister(const ChannelHeadRecord& node, const AxisDefinition& axis, double value) {
  const double word = AxisRegister(node.headCommand, axis, kClampRegister, kAxisRegisterReadCode);
  const auto bits = std::isfinite(word) ? static_cast<int64_t>(word) : int64_t{0};
  if ((bits & kSpindleAxisBit) != 0) return;
  (void)AxisRegister(node.headCommand, axis, kClampRegister, kAxisRegisterWriteCode, value);
}

// A spindle whose drive word is set gets register 100 := value (-256.0 before it turns,
// 256.0 before it stops) when its bit value 512 is clear.
void PrepareSpindleDrive(const MPass& m, const ChannelHeadRecord& node, double value) {
  if (m.kind->spindleDriveWord == nullptr || !m.kind->spindleDriveWord(node)) return;
  const AxisDefinition* axis = m.kind->spindleAxis(node);
  if (axis != nullptr) SetSpindleRegister(node, *axis, value);
}

// The relative turn to angle from p, in the spindle's sense of rotation.
double OrientationTurn(double angle, double p, int16_t direction) {
  double d = angle - p;
  if (direction == 1 && d < 0.0) d += 360.0;
  if (direction == 0 && d > 0.0) d -= 360.0;
  return d;
}

// A spindle axis with a homing position for M19 (code 19) is homed before it orients.
Sent HomeSpindleAxis(MPass& m, const ChannelHeadRecord& node, const AxisDefinition& axis) {
  AxisMotionRequest request{};
  request.header.code = kOrientationHomeCode;
  request.header.id = node.headCommand->handle;
  request.header.length = sizeof request;
  request.modeWord = axis.kindHomM19;
  request.entryCount = 1;
  win32::CopyText(request.entries[0].name, sizeof request.entries[0].name, axis.name);
  return SendToDriver(m, node, &request, sizeof request, kOrientationWaitCode);
}

// M19. A first pass that changes register 100 parks each such node 100 ms and asks to be run
// again; the pass after it (or a first pass that changed nothing) orients. A kind that homes
// its spindle axes first sends the homing instead to each axis with a homing position and
// asks to be run again; that pass orients every spindle.
int16_t OrientSpindles(MPass& m, int16_t result) {
  MBlockWords& b = m.block;
  m.record->allChildrenBits = 0;
  m.record->doneChildrenBits = 0;
  // Only a run in the start phase touches register 100; a repeated run goes straight on, so the
  // release is not waited for twice.
  if (m.spindle->orientPhase == kOrientStart) {
    for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
      const AxisDefinition* axis = SpindleAxis(m, *node);
      if (node->headCommand == nullptr || axis == nullptr) continue;
      if (m.kind->spindleDriveWord != nullptr && !m.kind->spindleDriveWord(*node)) continue;
      // The 100 ms wait is for axes whose register was changed just now; one whose bit was already
      // set needs none.
      if (!ReleaseSpindleAxis(node->headCommand, *axis)) continue;
      ArgumentRecord* wait = ArgumentPool.NewArgument(ArgumentList);
      if (wait == nullptr) continue;
      wait->startTick = win32::CurrentClock().TickCount();
      wait->endTick = wait->startTick + kSpindleReleaseMs;
      ParkOn(m, *node, wait, kDwellWaitCode, TimedWaitList);
    }
    if (m.pending != 0) {
      m.spindle->orientPhase = kOrientReleased;
      return Finish(m, kStepWait);
    }
  }
  // The phase is read and reset before the requests below can fail, so a refused orientation
  // leaves the next M19 to begin from the start.
  const bool homed = m.spindle->orientPhase == kOrientHomed;
  m.spindle->orientPhase = kOrientStart;
  // The block's free value wins over K, and K over the default of 0.0. With a free value of 90 and
  // K 45 the angle is 90, and K keeps its flag because useK is false.
  const bool useK = *b.freeValueFlag == 0 && b.words->kFlag != 0;
  const double angle = *b.freeValueFlag != 0 ? *b.freeValue : useK ? b.words->kValue : 0.0;
  const double speed = b.words->iFlag != 0 ? b.words->iValue : 0.0;
  // Checked before the loop, so no homing and no move is sent for an angle or speed that is NaN or
  // infinite.
  if (!std::isfinite(angle) || !std::isfinite(speed)) {
    Refuse(m, static_cast<int16_t>(DriverStatus::CallFailed));
    return kStepError;
  }
  bool homing = false;
  bool oriented = false;
  for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
    const AxisDefinition* axis = SpindleAxis(m, *node);
    CommandRecord* process = node->headCommand;
    if (process == nullptr || axis == nullptr) continue;
    // -1 marks an axis without a homing position. After the homing run homed is true, so these
    // axes are not homed again and pass on to the move.
    if (m.kind->homesSpindleAxes && !homed && axis->kindHomM19 != -1) {
      homing = true;
      if (HomeSpindleAxis(m, *node, *axis) == Sent::Refused) return Finish(m, kStepError);
      continue;
    }
    oriented = true;
    // The move is relative, so the present position is read first; a position that is not finite
    // counts as 0.0.
    const double p = AxisRegister(process, *axis, kPositionRegister, kAxisRegisterReadCode);
    (void)AxisRegister(process, *axis, kOrientationRegister, kAxisRegisterWriteCode, 128.0);
    AxisMotionRequest move{};
    move.header.code = kOrientationMoveCode;
    move.header.id = process->handle;
    move.header.length = sizeof move;
    move.entryCount = 1;
    move.velocity = speed;
    win32::CopyText(move.entries[0].name, sizeof move.entries[0].name, axis->name);
    move.entries[0].target =
        OrientationTurn(angle, std::isfinite(p) ? p : 0.0, m.area->spindleDirection);
    if (SendToDriver(m, *node, &move, sizeof move, kOrientationWaitCode) == Sent::Refused) {
      return Finish(m, kStepError);
    }
  }
  // The words an orientation used are spent; a pass that only homed keeps them for the next.
  if (oriented || !homing) {
    if (useK) b.words->kFlag = 0;
    b.words->iFlag = 0;
  }
  if (homing) {
    m.spindle->orientPhase = kOrientHomed;
    return Finish(m, kStepWait);
  }
  return Finish(m, result);
}

int16_t StartSpindle(MPass& m, int32_t code, int16_t result) {
  const bool reverse = code == 4 || code == 14;
  const bool withCoolant = code == 13 || code == 14;
  // S is stored before the macro is tried, so the head area holds the new speed whichever of the
  // two paths runs.
  if (m.block.words->sFlag != 0) {
    m.area->speed = m.block.words->sValue;
    m.area->speed2 = m.block.words->sValue;
  }
  if (Macro(m, code)) {
    // A start by macro counts too: EndProgram decides by this flag whether to stop the spindles.
    m.spindle->spindleStarted = 1;
    return result;
  }
  m.record->allChildrenBits = 0;
  m.record->doneChildrenBits = 0;
  for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    if (withCoolant) {
      WriteCoolant(m, *node, 0, 1);
      m.spindle->coolantOn[0] = 1;
    }
    SpindleDefinition* spindle = const_cast<SpindleDefinition*>(NodeSpindle(*node));
    if (spindle == nullptr) continue;
    // A spindle driven as an axis is freed to turn by speed first.
    if (m.kind->freesSpindleAxes) {
      if (const AxisDefinition* axis = SpindleAxis(m, *node)) {
        (void)ReleaseSpindleAxis(node->headCommand, *axis);
      }
    }
    // The sense of rotation travels in the sign: a speed of 3000 is sent as 3000 for M3 and as
    // -3000 for M4.
    const double speed = reverse ? -m.area->speed : m.area->speed;
    PrepareSpindleDrive(m, *node, -256.0);
    const Sent sent = SendSpindleSpeed(m, *node, *spindle, speed);
    if (sent == Sent::Refused) return Finish(m, kStepError);
    if (sent == Sent::Pending) m.spindle->spindleStarted = 1;
  }
  return Finish(m, result);
}

// Every node with a spindle gets speed 0.0.
int16_t StopSpindles(MPass& m) {
  for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    SpindleDefinition* spindle = const_cast<SpindleDefinition*>(NodeSpindle(*node));
    if (spindle == nullptr) continue;
    PrepareSpindleDrive(m, *node, 256.0);
    if (m.kind->stopChecksSpindleAxis) {
      if (const AxisDefinition* axis = SpindleAxis(m, *node))
        SetSpindleRegister(*node, *axis, 256.0);
    }
    if (SendSpindleSpeed(m, *node, *spindle, 0.0) == Sent::Refused) return kStepError;
  }
  return kStepDone;
}

// Writes both points without looking at coolantOn, so coolant switched on by other means is turned
// off too. The modal coolant groups are not touched here.
void CoolantOff(MPass& m) {
  for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
    WriteCoolant(m, *node, 1, 0);
    WriteCoolant(m, *node, 0, 0);
  }
  m.spindle->coolantOn[0] = 0;
  m.spindle->coolantOn[1] = 0;
}

void ResetActiveCycle(MPass& m) {
  const HeadCycleWords* cycle = GetHeadCycleWords(m.head);
  if (cycle != nullptr && cycle->cycleActive != 0) m.kind->resetCycle(m.channel);
}

}  // namespace

// Expects 3, 4, 13 or 14. For 14 the direction becomes 1, the spindle group 4 and the coolant
// group 8; for 3 the direction is 0, the spindle group 3, and the coolant group stays. The
// direction set here later decides which way OrientationTurn goes.
void SetSpindleStartState(HeadArea& a, int32_t code) {
  const bool reverse = code == 4 || code == 14;
  a.lastMCode = static_cast<int16_t>(code);
  a.spindleDirection = reverse ? int16_t{1} : int16_t{0};
  a.mGroups[kMGroupSpindle] = reverse ? int16_t{4} : int16_t{3};
  if (code >= 13) a.mGroups[kMGroupCoolant] = 8;
}

// Takes the head back to its modal start values, among them compensation off (G40), the first
// plane (G17), absolute positions (G90) and metric units (G71).
void ResetModalStateCnc(HeadArea& a, int16_t head) {
  a.lookAheadWait = 0;
  // With this at 0 the look-ahead queues nothing; LoadLookAheadSettingsCnc takes the enable from
  // the settings again at the next load.
  a.lookAheadEnable = 0;
  a.executorWord = 0;
  a.executorWordDefault = 0;
  a.executorWord16 = 0;
  a.executorWord32 = 0;
  a.gGroups[kGGroupCompensation] = 40;
  // The map counts from 1 and becomes the identity: entry 0 holds 1, entry 1 holds 2, and so on.
  for (int i = 0; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
  a.gGroups[kGGroupPlane] = 17;
  a.tangentialAxisEnabled = 0;
  a.gGroups[kGGroup78] = 79;
  a.defaultsWords[1] = 0;
  a.gGroups[kGGroup75] = 75;
  if (CncMotionWords* w = GetCncMotionWords(head)) w->planeCoupling = 0;
  for (double& d : a.executorDoubles) d = 0.0;
  a.feedOverride = 1.0;
  a.secondFactor = 0.0;
  a.gGroups[kGGroupScaling] = 50;
  a.defaultsWords[0] = 0;
  a.gGroups[kGGroupDistance] = 90;
  a.inchMode = 0;
  a.gGroups[kGGroupUnits] = 71;
  for (int16_t& mirror : a.mirror) mirror = 0;
  for (auto& set : a.cncDefaultsSets) {
    for (double& d : set) d = 0.0;
  }
}

namespace {

// M30, and M2 where the kind ends its program with it too.
int16_t EndProgram(MPass& m, int32_t code) {
  HeadArea& a = *m.area;
  // Read first, as the flag is cleared further down before the stop is decided.
  const bool spindleStarted = m.spindle->spindleStarted != 0;
  a.lastMCode = static_cast<int16_t>(code);
  a.mGroups[kMGroupSpindle] = 5;
  a.mGroups[kMGroupCoolant] = 9;
  if (m.kind->endSpindleFollowing != nullptr) m.kind->endSpindleFollowing(m.channel);
  ResetActiveCycle(m);
  a.inchMode = a.configuredUnit;
  a.unitWordCopy = a.unitWord;
  SetHeadStateEnded(m.head);
  m.record->allChildrenBits = 0;
  m.record->doneChildrenBits = 0;
  // The macro runs before resetModal and so finds the modal values that the callback is about to
  // reset.
  const bool macro = Macro(m, code);
  m.kind->resetModal(m.channel, a, m.head);
  // A macro end skips the coolant and spindle requests, so the flags are cleared by hand; clearing
  // the B flags marks both B codes of the block as used up.
  if (macro) {
    m.spindle->coolantOn[0] = 0;
    m.spindle->coolantOn[1] = 0;
    m.spindle->spindleStarted = 0;
    m.block.words->mB1Flag = 0;
    m.block.words->mB2Flag = 0;
    return kProgramEnd;
  }
  CoolantOff(m);
  m.spindle->spindleStarted = 0;
  // Every spindle stops when one was started, not only the first node's.
  if (spindleStarted && StopSpindles(m) == kStepError) return Finish(m, kStepError);
  return Finish(m, kProgramEnd);
}

struct Slot {
  int16_t flag;
  int32_t code;
};
Slot SlotOf(const IsoAddressWords& w, bool groupA, int16_t slot) {
  if (groupA) return slot == 2 ? Slot{w.mA2Flag, w.mA2} : Slot{w.mA1Flag, w.mA1};
  return slot == 2 ? Slot{w.mB2Flag, w.mB2} : Slot{w.mB1Flag, w.mB1};
}

bool Begin(const MCodeKind& kind, CommandRecord* channel, MPass& m) {
  // The member pointer picks this kind's record from the channel.
  IsoChannelRecord* record = channel != nullptr ? channel->*kind.channel : nullptr;
  if (record == nullptr || record->currentBlock == nullptr) return false;
  m = MPass{&kind,
            channel,
            record,
            GetHeadArea(record->headNumber),
            GetCncSpindleWords(record->headNumber),
            kind.blockWords(*record->currentBlock),
            record->headNumber};
  return m.area != nullptr && m.spindle != nullptr && m.block.words != nullptr;
}

}  // namespace

CncSpindleWords* GetCncSpindleWords(int16_t head) {
  return head >= 0 && head < kHeadAreaCount ? &g_spindle[static_cast<size_t>(head)] : nullptr;
}

void ClearCncSpindleWords(int16_t head) {
  if (CncSpindleWords* w = GetCncSpindleWords(head)) *w = CncSpindleWords{};
}

void SwitchCoolantOff(const MCodeKind& kind, CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->*kind.channel : nullptr;
  if (record == nullptr) return;
  // Built without Begin because it has to work without a current block; the block words stay
  // empty, and nothing called from here may read them.
  MPass m{&kind,
          channel,
          record,
          GetHeadArea(record->headNumber),
          GetCncSpindleWords(record->headNumber),
          {},
          record->headNumber};
  if (m.area == nullptr || m.spindle == nullptr) return;
  m.area->mGroups[kMGroupCoolant] = 9;
  m.area->mGroups[kSecondCoolantGroup] = 0;
  CoolantOff(m);
}

int16_t ExecuteMCodesA(const MCodeKind& kind, CommandRecord* channel, int16_t slot) {
  MPass m{};
  if (!Begin(kind, channel, m)) return kStepError;
  // The block's motion goes out before the code acts. While it waits nothing of the code has been
  // done, so the run can be repeated from the top.
  const int16_t sent = kind.sendBlockMotion(channel);
  if (sent == kStepWait || sent == kStepError) return sent;
  const int32_t code = SlotOf(*m.block.words, true, slot).code;
  if (kind.ownCode != nullptr && kind.ownCode(channel, code)) return sent;
  HeadArea& a = *m.area;
  switch (code) {
    case 3:
    case 13:
    case 4:
    case 14:
      SetSpindleStartState(a, code);
      return StartSpindle(m, code, sent);
    case 7:
    case 8: {
      const int which = code == 8 ? 0 : 1;
      a.lastMCode = static_cast<int16_t>(code);
      a.mGroups[code == 8 ? kMGroupCoolant : kSecondCoolantGroup] = static_cast<int16_t>(code);
      if (Macro(m, code)) return sent;
      for (ChannelHeadRecord* node = m.record->headList; node != nullptr; node = node->next) {
        WriteCoolant(m, *node, which, 1);
      }
      m.spindle->coolantOn[which] = 1;
      return sent;
    }
    case 10:
    case 11: {
      a.lastMCode = static_cast<int16_t>(code);
      a.mGroups[kClampGroup] = static_cast<int16_t>(code);
      if (Macro(m, code)) return sent;
      const int16_t written = WriteClamps(m, code == 10 ? 256.0 : -256.0, code == 11);
      return Finish(m, written == kStepError ? kStepError : sent);
    }
    case 19:
      a.lastMCode = 19;
      if (Macro(m, code)) return sent;
      // When M19 asks for another run, that run passes the motion and the macro again before it
      // gets here.
      return OrientSpindles(m, sent);
    default:
      // lastMCode records an unlisted code only when a macro accepted it; otherwise the code
      // passes without effect or error.
      if (Macro(m, code)) a.lastMCode = static_cast<int16_t>(code);
      return sent;
  }
}

// Unlike the A group, a code that ends normally gives kStepDone or kProgramEnd here and not the
// motion's own result.
int16_t ExecuteMCodesB(const MCodeKind& kind, CommandRecord* channel, int16_t slot) {
  MPass m{};
  if (!Begin(kind, channel, m)) return kStepError;
  const int16_t sent = kind.sendBlockMotion(channel);
  if (sent == kStepWait || sent == kStepError) return sent;
  const int32_t code = SlotOf(*m.block.words, false, slot).code;
  HeadArea& a = *m.area;
  switch (code) {
    case 0: {
      a.lastMCode = 0;
      ResetActiveCycle(m);
      const bool macro = Macro(m, 0);
      // A macro that takes over M0 still holds.
      if (kind.settings().FlagM00 != 0) kind.hold(channel);
      if (macro || !kind.m0StopsSpindles) return kStepDone;
      m.record->allChildrenBits = 0;
      m.record->doneChildrenBits = 0;
      CoolantOff(m);
      m.spindle->spindleStarted = 0;
      return Finish(m, StopSpindles(m));
    }
    case 5: {
      a.lastMCode = 5;
      a.mGroups[kMGroupSpindle] = 5;
      if (kind.endSpindleFollowing != nullptr) kind.endSpindleFollowing(channel);
      m.spindle->spindleStarted = 0;
      if (Macro(m, 5)) return kStepDone;
      m.record->allChildrenBits = 0;
      m.record->doneChildrenBits = 0;
      return Finish(m, StopSpindles(m));
    }
    case 6:
      kind.toolChange(channel);
      return kStepDone;
    case 9:
      a.lastMCode = 9;
      a.mGroups[kMGroupCoolant] = 9;
      a.mGroups[kSecondCoolantGroup] = 0;
      // CoolantOff is not run after a macro, so its flags are cleared here.
      if (Macro(m, 9)) {
        m.spindle->coolantOn[0] = 0;
        m.spindle->coolantOn[1] = 0;
        return kStepDone;
      }
      CoolantOff(m);
      return kStepDone;
    case 30:
      return EndProgram(m, 30);
    case 2:
      // Where M2 does not end the program, it goes on to the macro below like an unlisted code.
      if (kind.m2EndsProgram) return EndProgram(m, 2);
      break;
    case -1:
    case -2:
      if (kind.negativeBCodesAreMacros) break;
      // A stream's head event programs (the CNC kind's own codes).
      if (m.kind->ownCode != nullptr) (void)m.kind->ownCode(channel, code);
      return kStepDone;
    default:
      break;
  }
  if (Macro(m, code)) a.lastMCode = static_cast<int16_t>(code);
  return kStepDone;
}

namespace {

// Hands out pointers into the buffered block itself, so the flags that OrientSpindles and
// EndProgram clear stay cleared in the block for a later run.
MBlockWords CncBlockWords(IsoBlockBuffer& buffer) {
  IsoBlock& b = buffer.cnc;
  return {&b.words, &b.freeValueFlag, &b.freeValue};
}
const IoTriple* CncCoolant(const ChannelHeadRecord& node, int which) {
  const HeadSettings* head = FindCncHead(node.headNumber);
  if (head == nullptr) return nullptr;
  return which == 0 ? &head->primaryCoolant : &head->secondaryCoolant;
}
const AxisDefinition* CncSpindleAxis(const ChannelHeadRecord& node) {
  const HeadSettings* head = FindCncHead(node.headNumber);
  // Null tells the callers that the spindle is not driven as an axis; M19 then skips the node.
  if (head == nullptr || head->spindleServoAxis.assigned == 0) return nullptr;
  const int16_t index = head->spindleServoAxis.slot;
  return index >= 0 && index < kAxisTableSlots ? AxisTable[index] : nullptr;
}
void RefuseCnc(CommandRecord* channel, int16_t status) {
  ReportHeadErrorCnc(channel, MessageId::MotionRequestError, status);
}
void ResetCncModal(CommandRecord*, HeadArea& area, int16_t head) { ResetModalStateCnc(area, head); }
// M-6: the next element starts the stream's block tracking.
bool CncOwnCode(CommandRecord* channel, int32_t code) {
  switch (code) {
    case -1:
    case -2:
    case -3:
    case -4:
    case -5:
    case -7:
      // The stream's head event programs.
      if (channel->cncChannel->currentBlock != nullptr) {
        ExecuteStreamMCode(channel, channel->cncChannel->currentBlock->cnc, code);
      }
      return true;
    case -6:
      // The next element starts the stream's block tracking.
      if (CncStreamTracking* tracking = GetCncStreamTracking(channel->cncChannel->headNumber)) {
        tracking->requested = 1;
      }
      return true;
    default:
      return false;
  }
}

// Filled by position: the entries must stay in the order in which MCodeKind declares its members,
// since two neighbours of the same type could be swapped unnoticed.
const MCodeKind kCncMCodes{&CommandRecord::cncChannel,
                           &CncChildWaitList,
                           CncBlockWords,
                           RunBlockMacroCnc,
                           SendCncBlockMotion,
                           ResetCncCycleBuffers,
                           RefuseCnc,
                           CncCoolant,
                           CncSpindleAxis,
                           nullptr,
                           CncChannelSettings,
                           HoldCncChannel,
                           ExecuteToolChangeCnc,
                           ResetCncModal,
                           CncOwnCode,
                           false,
                           false,
                           true};

}  // namespace

int16_t ExecuteMCodesACnc(CommandRecord* channel, int16_t slot) {
  return ExecuteMCodesA(kCncMCodes, channel, slot);
}
int16_t ExecuteMCodesBCnc(CommandRecord* channel, int16_t slot) {
  return ExecuteMCodesB(kCncMCodes, channel, slot);
}

void SwitchCoolantOffCnc(CommandRecord* channel) { SwitchCoolantOff(kCncMCodes, channel); }
