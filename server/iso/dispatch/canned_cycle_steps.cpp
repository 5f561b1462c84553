/*
 * Steps canned hole cycles for CNC, lathe and drilling heads as a state machine kept in the cycle
 * record. Each entry builds a Step from the command, picks the routine for the cycle word and
 * sends the request of the current phase. A pending request parks the command on a wait list, and
 * the next call carries on from the stored phase; a request answered at once sets again, which
 * makes the loop run the following phase straight away. A refused request ends the cycle, while a
 * hold asked for during the cycle takes effect when it finishes.
 */
#include "server/iso/heads/canned_cycle_steps.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/language_runtime.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_elements.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// Selects which head link and channel record StepOf follows and how errors are reported.
enum class Kind { Cnc, Lathe, Drill };

constexpr int16_t kDwellCode = 11;
constexpr int16_t kHoldCode = 29;
constexpr int16_t kHomingCode = 19;
// The wait codes are stored in commandCode while a command is parked, so they tell which kind of
// request it is waiting for.
constexpr int32_t kMoveWait = 1;
constexpr int32_t kSpindleWait = 14;
constexpr int32_t kHoldWait = 17;
constexpr int32_t kDwellWait = 55;
constexpr int32_t kSyncWait = 58;
constexpr int16_t kOvertravel = 19;
constexpr uint8_t kEnableRegister = 100;
constexpr uint8_t kModeRegister = 0;
constexpr double kEnableBit = 512.0;
constexpr double kPauseMs = 100.0;
constexpr double kSpindleStopPauseMs = 10.0;

#pragma pack(push, 1)
// Dwell (code 11, 20 bytes): seconds at byte 12.
struct DwellRequest {
  VosDrvCommandRecord header;
  double seconds;
};
// Hold at the end of a cycle (code 29, 56 bytes).
struct CycleHoldRequest {
  VosDrvCommandRecord header;
  int16_t kind;        // 17 (1 to the ETEL handler)
  int16_t heldHandle;  // the held command's motion
  double value;        // 10.0
  uint8_t reserved[24];
  char spindle[8];
};
#pragma pack(pop)
// With one-byte packing the header takes 12 bytes: 12 + 8 = 20 for the dwell, and 12 + 2 + 2 + 8 +
// 24 = 48 is where the spindle name starts. A changed header stops the build here.
static_assert(sizeof(DwellRequest) == 20);
static_assert(sizeof(CycleHoldRequest) == 56);
static_assert(offsetof(CycleHoldRequest, spindle) == 48);

// What a step works with.
struct Step {
  CommandRecord* command;
  // May be null until Enter has checked it; the phase routines rely on that check.
  CannedCycleRecord* cycle;
  Kind kind;
  ChannelHeadRecord* node;  // the command's head record, or null
  CommandRecord* channel;   // its channel command, or null
  IsoChannelRecord* record;
  HeadArea* area;
  bool aborting;
  bool ended = false;  // completed: the command and its record may be gone
};

// The result of an action: started (waits or runs on), or refused (reported).
constexpr int16_t kStarted = 0;
constexpr int16_t kRefused = -112;

// Kind 1 is a single axis, kinds 2 and 3 are the two members of a pair. Null means the cycle names
// no such axis, and callers have to handle it.
const char* AxisName(const CycleAxis& a) {
  if (a.kind == 1 && a.axis != nullptr) return a.axis->name;
  if ((a.kind == 2 || a.kind == 3) && a.pair != nullptr) {
    return a.kind == 2 ? a.pair->abscissaName : a.pair->ordinateName;
  }
  return nullptr;
}

// Follows the links from command to head node, channel, channel record and head area. The chain
// stops at the first missing link and leaves the rest null, so a non-null record implies a
// non-null node and channel.
Step StepOf(CommandRecord* command, Kind kind) {
  Step s{command, CycleOf(command), kind,    nullptr,
         nullptr, nullptr,          nullptr, command->resumeMode == kResumeEndsChannel};
  s.node = kind == Kind::Cnc     ? command->cncHeadLink
           : kind == Kind::Lathe ? command->latheHeadLink
                                 : command->drillHeadLink;
  if (s.node != nullptr) s.channel = s.node->channelCommand;
  if (s.channel != nullptr) {
    s.record = kind == Kind::Cnc     ? s.channel->cncChannel
               : kind == Kind::Lathe ? s.channel->latheChannel
                                     : s.channel->drillChannel;
  }
  if (s.record != nullptr) s.area = GetHeadArea(s.record->headNumber);
  return s;
}

void Recycle(ArgumentRecord* argument) {
  if (argument != nullptr) ArgumentPool.RecycleArgument(ArgumentList, argument);
}

// ---- reports ----

// The message and the status (none when 0; 19 is the overtravel text alone), with the
// channel's program and block; the channel's end request becomes -112.
void ReportCycleError(Step& s, MessageId id, int32_t status) {
  // A latched alarm suppresses both the message and the channel's end request; the command's own
  // end request is set separately by Fail.
  if (AlarmLatched.load() != 0) return;
  if (s.channel != nullptr) s.channel->endRequest = kCycleEndFailed;
  if (s.kind == Kind::Cnc && s.channel != nullptr) {
    if (status == 0) {
      ReportHeadMessageCnc(s.channel, id);
    } else {
      ReportHeadErrorCnc(s.channel, id, status);
    }
    return;
  }
  if (s.kind == Kind::Drill && s.channel != nullptr && status != 0) {
    ReportHeadErrorForatrice(s.channel, id, status);
    return;
  }
  std::string text =
      status == kOvertravel ? MessageText(MessageId::AxisOvertravel) : MessageText(id);
  if (status != 0 && status != kOvertravel) text += std::to_string(status);
  LogEvent(text, s.kind == Kind::Lathe   ? int16_t{-4}
                 : s.kind == Kind::Drill ? int16_t{-5}
                                         : int16_t{-3});
}

// ---- endings ----

void CompleteCompanion(CommandRecord* command) {
  // The link is cleared before the companion is completed, so a second call finds null and does
  // nothing.
  CommandRecord* companion = command->cycleCompanion;
  command->cycleCompanion = nullptr;
  if (companion != nullptr) CompleteCommand(companion);
}

// Puts the record back to its first phase so that it can run again. It leaves spindleStarted
// alone, which lets a later NORM hole skip the spindle start.
void Rewind(Step& s) {
  s.cycle->phase = 1;
  s.cycle->peckCounter = 0;
  s.cycle->stage = 0;
  s.cycle->again = 0;
}

// Ends the cycle without an end request. Setting ended makes the step loops stop before they read
// the cycle record again.
void EndQuietly(Step& s) {
  Rewind(s);
  s.ended = true;
  s.command->inCycle = 0;
  s.command->holdRequest = 0;
  CompleteCommand(s.command);
  CompleteCompanion(s.command);
}

// Differs from EndQuietly in the end request, which has to be in place before CompleteCommand
// runs.
void Fail(Step& s) {
  Rewind(s);
  s.ended = true;
  s.command->inCycle = 0;
  s.command->holdRequest = 0;
  s.command->endRequest = kCycleEndFailed;
  CompleteCommand(s.command);
  CompleteCompanion(s.command);
}

// Taken for a phase outside the known range. Clearing spindleStarted makes the next NORM hole send
// its spindle request again.
void Reset(Step& s) {
  s.cycle->synchronous = 0;
  s.cycle->spindleStarted = 0;
  EndQuietly(s);
}

void RequestCycleHold(Step& s);

void Finish(Step& s) {
  Rewind(s);
  s.ended = true;
  // With a hold requested, the command is moved to the held list instead of being completed, and
  // the request becomes its resume mode. RequestCycleHold may then set holdRequest to kCycleHeld,
  // which makes Enter complete the command the next time it is stepped.
  if (s.command->holdRequest != 0) {
    s.command->resumeMode = s.command->holdRequest;
    s.command->inCycle = 0;
    if (s.command->owner != HeldCommandList && s.command->owner != nullptr) {
      // The owner is saved before the move, because afterwards the command belongs to the held
      // list.
      s.command->savedList = s.command->owner;
      CommandPool.MoveCommand(s.command->owner, HeldCommandList, s.command);
      RequestCycleHold(s);
    }
    CompleteCompanion(s.command);
    return;
  }
  EndQuietly(s);
}

// A nonzero FlagHoldG8183 leaves the flag at 0. Tapping and NORM cycles do not use this setting:
// they set inCycle to 1 themselves.
void StartFlag(Step& s) { s.command->inCycle = Settings().FlagHoldG8183 == 0 ? 1 : 0; }

// ---- sending ----

// The command waits on list with the request it carries.
void Park(Step& s, ArgumentRecord* argument, int32_t code, CommandList* list) {
  CommandRecord* c = s.command;
  // The command owns one request at a time, so the previous one goes back to the pool before the
  // new one replaces it. From here on the argument belongs to the command.
  Recycle(c->requestArgument);
  c->requestArgument = argument;
  c->commandCode = code;
  // For a drilling head, the head's bit is added to the channel's set as soon as it has a request
  // to wait for.
  if (s.kind == Kind::Drill && s.record != nullptr && s.node != nullptr) {
    s.record->allChildrenBits |= s.node->doneBit;
  }
  // A command already on the target list is not moved, and its returnList keeps the earlier value.
  if (c->owner != nullptr && c->owner != list) {
    c->returnList = c->owner;
    CommandPool.MoveCommand(c->owner, list, c);
  }
}

// Offers the request to the modules of order (when any), else the driver (with the length
// the driver counts, when given). Answered at once: again, or the refusal reported.
int16_t Send(Step& s, const void* bytes, size_t size, int type, int32_t waitCode,
             std::span<const DriveModule> order, uint16_t driverLength = 0) {
  // The request is copied into a pooled argument because an answer may come after this call has
  // returned and the caller's buffer is gone.
  ArgumentRecord* argument = NewArgumentWith(bytes, size);
  if (argument == nullptr) {
    ReportCycleError(s, MessageId::MotionRequestError,
                     static_cast<int16_t>(DriverStatus::CallFailed));
    return kRefused;
  }
  // Points into the pooled copy, so pending and status are read from there and not from the
  // caller's bytes.
  auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
  if (!order.empty()) {
    const ModuleTake take = OfferToAxisModules(order, request, type, 0, s.command);
    if (take.taken) {
      // Answer 0 with result 1 means the module will finish later, so the command waits on that
      // module's own list and not on the driver's.
      if (take.answer == 0 && take.result == 1) {
        Park(s, argument, waitCode, ModuleWaitListOf(take.module));
        return kStarted;
      }
      // The status is copied first, since recycling the argument gives up the memory that request
      // points to.
      const int16_t status = request->status;
      Recycle(argument);
      if (take.answer == 0) return kStarted;  // taken, nothing more to wait for
      if (status != 0) {
        ReportCycleError(s, MessageId::MotionRequestError, status);
        return kRefused;
      }
      // Taken and already finished: again makes the step loop run the next phase, as no later
      // answer will do it.
      s.cycle->again = 1;
      return kStarted;
    }
  }
  // Changed only after the modules have declined, so they see the full structure length and the
  // driver sees its own count.
  if (driverLength != 0) request->length = driverLength;
  SendDriverCommand(request);
  // Pending is tested before status: while the request is open the command just waits, and the
  // status counts only for one answered at once.
  if (request->pending != 0) {
    Park(s, argument, waitCode, MotionWaitList);
    return kStarted;
  }
  const int16_t status = request->status;
  Recycle(argument);
  if (status != 0) {
    ReportCycleError(s, MessageId::MotionRequestError, status);
    return kRefused;
  }
  s.cycle->again = 1;
  return kStarted;
}

// Sends one move with the given number of filled entries. The modules are offered it first; the
// driver's length covers just the used entries, so two entries add 32 bytes to the base length.
int16_t SendMove(Step& s, AxisMotionRequest& move, int entries) {
  move.header.id = s.command->handle;
  move.header.length = sizeof move;
  move.entryCount = static_cast<int16_t>(entries);
  // Remembers the motion's handle, which RequestCycleHold needs to name the motion to be held.
  s.command->motionOpen = s.command->handle;
  return Send(s, &move, sizeof move, kMoveRequestType, kMoveWait, kEveryModule,
              static_cast<uint16_t>(kMoveRequestBaseLength + 16 * entries));
}

// The index is not checked. Callers in these cycles fill entry 0 and at most entry 1, and
// entryCount has to match what was filled.
void AddEntry(AxisMotionRequest& move, int index, const char* name, double target) {
  win32::CopyText(move.entries[index].name, sizeof move.entries[index].name, name);
  move.entries[index].target = target;
}

bool HasMotionProgram(const Step& s) {
  return s.record != nullptr && s.record->motionProgramMode != 0 &&
         s.record->motionProgramName[0] != '\0';
}

// A CNC or lathe channel with a motion program moves the cycle axis by it: the program's end
// steps the cycle on (the head resumption). One that does not start fails the cycle, which
// would otherwise go on as if the axis had moved.
int16_t RunCycleMoveProgram(Step& s, const AxisMotionRequest& move, double target, double feed) {
  // The channel is non-null here, because HasMotionProgram requires a record and StepOf reaches a
  // record only through the channel.
  const int16_t handle = s.command->handle;
  const int16_t result = s.record->motionProgramMode == 1
                             ? RunMotionProgramCmdMode1Cnc(s.channel, move, target, feed, handle)
                             : RunMotionProgramCmdMode2Cnc(s.channel, move, target, feed, handle);
  // Any result other than kMacroQueued is reported as the status and refused. When the program is
  // queued, again stays 0, so the cycle waits.
  if (result == kMacroQueued) return kStarted;
  ReportCycleError(s, MessageId::MotionRequestError, result);
  return kRefused;
}

// A move of the cycle axis; nothing is sent (again) when the cycle names no axis.
int16_t MoveCycleAxis(Step& s, double target, double feed) {
  const char* name = AxisName(s.cycle->cycleAxis);
  AxisMotionRequest move{};
  // A feed of exactly 0.0 selects the rapid code. The phases pass 0.0 for approach and retract
  // moves, and a computed feed for cutting.
  move.header.code = feed == 0.0 ? kRapidMoveCode : kFeedMoveCode;
  move.velocity = feed;
  if (name != nullptr) AddEntry(move, 0, name, target);
  // Tested before the missing name, so a CNC or lathe motion program runs even when the cycle
  // names no axis; the move then carries no entry.
  if (s.kind != Kind::Drill && HasMotionProgram(s)) {
    return RunCycleMoveProgram(s, move, target, feed);
  }
  if (name == nullptr) {
    s.cycle->again = 1;
    return kStarted;
  }
  return SendMove(s, move, 1);
}

int16_t DwellCycle(Step& s, double ms) {
  DwellRequest dwell{};
  dwell.header.code = kDwellCode;
  dwell.header.id = s.command->handle;
  dwell.header.length = sizeof dwell;
  // Callers pass milliseconds: 100 becomes 0.1 seconds.
  dwell.seconds = ms * 0.001;
  // The empty module order sends a dwell straight to the driver.
  return Send(s, &dwell, sizeof dwell, 0, kDwellWait, {});
}

// The cycle's spindle as the spindle table holds it (its run-time words are written).
SpindleDefinition* CycleSpindle(const Step& s) {
  // Only spindle kind 4 counts. The table is searched for the same pointer, and null comes back
  // when the spindle is absent, so callers must test the result.
  if (s.cycle->spindleKind != 4 || s.cycle->spindle == nullptr) return nullptr;
  for (SpindleDefinition* spindle : SpindleTable) {
    if (spindle == s.cycle->spindle) return spindle;
  }
  return nullptr;
}

SpindleRequest SpindleSpeedRequest(const Step& s, const SpindleDefinition& spindle, double speed) {
  SpindleRequest request{};
  request.header.code = static_cast<int16_t>(ManualRequestCode::Spindle);
  request.header.id = s.command->handle;
  request.header.length = sizeof request;
  win32::CopyText(request.name, sizeof request.name, spindle.name);
  // The sign is kept: G84 reverses the spindle by passing the negated speed.
  request.speed = speed;
  return request;
}

// Sends the speed on the cycle's own command, so the next phase waits for the answer.
// StartCycleSpindleCommand is the variant that lets the cycle go on meanwhile.
int16_t SetCycleSpindleSpeed(Step& s, double speed) {
  if (s.area != nullptr) s.area->speed = speed;
  SpindleDefinition* spindle = CycleSpindle(s);
  if (spindle == nullptr) {
    ReportCycleError(s, MessageId::CycleSpindleNameError, 0);
    return kRefused;
  }
  const SpindleRequest request = SpindleSpeedRequest(s, *spindle, speed);
  const int16_t result = Send(s, &request, sizeof request, 0, kSpindleWait, {});
  // The change is marked pending only when an answer is still to come; again set to 1 means the
  // request has already been settled.
  if (result == kStarted && s.cycle->again == 0) {
    spindle->speedChangePending = 1;
    spindle->targetSpeed = speed;
  }
  return result;
}

// The spindle request on a sub-command of its own; the cycle goes on while it runs.
int16_t StartCycleSpindleCommand(Step& s, double speed) {
  // Like SetCycleSpindleSpeed, this records the speed in the head area before anything can fail.
  // It does not set again itself; the G84 phases that call it do so to move on at once.
  if (s.area != nullptr) s.area->speed = speed;
  SpindleDefinition* spindle = CycleSpindle(s);
  if (spindle == nullptr) {
    ReportCycleError(s, MessageId::CycleSpindleNameError, 0);
    return kRefused;
  }
  CommandRecord* sub = CommandPool.NewCommand(MotionWaitList);
  if (sub == nullptr) {
    ReportCycleError(s, MessageId::MotionRequestError,
                     static_cast<int16_t>(DriverStatus::CallFailed));
    return kRefused;
  }
  {
    // Handles are taken under the allocator lock, which is released before the request is sent.
    win32::Guard guard(AllocatorLock());
    sub->handle = AllocHandle(HandleKind::Task);
  }
  sub->ownerKind = s.command->ownerKind;
  SpindleRequest request = SpindleSpeedRequest(s, *spindle, speed);
  // The builder filled in the cycle's handle. It is replaced by the sub-command's, so that the
  // answer belongs to the sub-command.
  request.header.id = sub->handle;
  SendDriverCommand(&request.header);
  if (request.header.pending != 0) {
    sub->requestArgument = NewArgumentWith(&request, sizeof request);
    sub->commandCode = kSpindleWait;
    // The two commands point at each other. While the cycle's spindleSubCommand is set, Parked
    // keeps the cycle from going beyond a phase that has been waited for.
    sub->spindleOwner = s.command;
    s.command->spindleSubCommand = sub;
    spindle->speedChangePending = 1;
    spindle->targetSpeed = speed;
    return kStarted;
  }
  // Answered at once, so the sub-command is not needed. The status is still readable afterwards
  // because the request is a local copy.
  CompleteCommand(sub);
  if (request.header.status != 0) {
    ReportCycleError(s, MessageId::MotionRequestError, request.header.status);
    return kRefused;
  }
  return kStarted;
}

// ---- spindle-axis registers (G84 synchronous, G86) ----

AxisRegisterWrite Register(const Step& s, int16_t code, uint8_t selector) {
  // Prepares a register request without entries; callers add one per axis with
  // AddHeadRegisterEntry before sending it.
  AxisRegisterWrite r{};
  r.header.code = code;
  r.header.id = s.command->handle;
  r.header.length = sizeof r;
  r.count = 0;
  r.parameter = selector;
  return r;
}

// The value is taken from the request right after sending. A missing name and a refused read both
// give 0.0, so the result alone does not tell them from a true zero.
double ReadRegister(const Step& s, const char* name, uint8_t selector) {
  if (name == nullptr) return 0.0;
  AxisRegisterRead r = Register(s, kAxisParameterCode, selector);
  AddHeadRegisterEntry(r, name, 0.0);
  SendDriverCommand(&r.header);
  return IsRefused(r.header) ? 0.0 : r.entries[0].value;
}

// Does nothing without a name. The send result is not used and the cycle does not wait, unlike
// SetCycleSync, whose write is a phase of its own.
void WriteRegister(const Step& s, const char* name, uint8_t selector, double value) {
  if (name == nullptr) return;
  AxisRegisterWrite r = Register(s, kAxisRegisterWriteCode, selector);
  AddHeadRegisterEntry(r, name, value);
  (void)SendHeadRegister(s.command, r);
}

// A non-null result also serves as the test that the spindle has an axis of its own, which decides
// between the two G84 forms and enables the orientation in G86.
const char* SpindleAxisName(const Step& s) {
  return s.cycle->spindleHasAxis != 0 && s.cycle->spindleAxis != nullptr
             ? s.cycle->spindleAxis->name
             : nullptr;
}

// The enable check before an orientation or a homing: a disabled axis is enabled and the
// action goes on after a 100 ms dwell (stage 1); true when the action may go on now.
bool EnableSpindleAxis(Step& s, int16_t& result) {
  // Second pass: the dwell is over, so the stage is cleared and the action goes on without reading
  // the register again.
  if (s.cycle->stage != 0) {
    s.cycle->stage = 0;
    return true;
  }
  const char* name = SpindleAxisName(s);
  const double bits = ReadRegister(s, name, kEnableRegister);
  // Tests the single bit of value 512 in the register. A failed read gives 0.0, so it counts as
  // not enabled and takes the enabling path.
  if ((static_cast<int64_t>(bits) & static_cast<int64_t>(kEnableBit)) != 0) return true;
  WriteRegister(s, name, kEnableRegister, -256.0);
  // Stage 1 tells the caller to stay in its phase, so that the same action is entered again after
  // the dwell. A refused dwell reaches the caller through result.
  s.cycle->stage = 1;
  result = DwellCycle(s, kPauseMs);
  return false;
}

int16_t OrientCycleSpindle(Step& s, double angle, bool direction) {
  int16_t result = kStarted;
  if (!EnableSpindleAxis(s, result)) return result;
  const char* name = SpindleAxisName(s);
  const double position = ReadRegister(s, name, static_cast<uint8_t>(AxisParameter::Position));
  WriteRegister(s, name, kModeRegister, 128.0);
  // The move carries the distance to turn, not the angle. From 350 to 90 the difference is -260:
  // with direction true it stays -260, otherwise adding 360 gives 100. From 30 to 90 with
  // direction true, 60 becomes -300.
  double delta = angle - position;
  if (direction && delta > 0.0) delta -= 360.0;
  if (!direction && delta < 0.0) delta += 360.0;
  AxisMotionRequest move{};
  move.header.code = kRapidMoveCode;
  AddEntry(move, 0, name, delta);
  return SendMove(s, move, 1);
}

int16_t HomeCycleSpindleAxis(Step& s) {
  int16_t result = kStarted;
  if (!EnableSpindleAxis(s, result)) return result;
  AxisMotionRequest move{};
  move.header.code = kHomingCode;
  // The axis pointer is valid because G86 calls this only when SpindleAxisName found an axis and
  // its homing kind is not -1.
  move.modeWord = s.cycle->spindleAxis->kindHomM19;
  AddEntry(move, 0, SpindleAxisName(s), 0.0);
  return SendMove(s, move, 1);
}

// Moves one or both plane axes by an offset from their current positions, in a single rapid
// request. G86 calls it again with negated offsets to undo the shift.
int16_t ShiftCyclePlaneAxes(Step& s, double dx, double dy) {
  const char* second = AxisName(s.cycle->secondAxis);
  const char* third = AxisName(s.cycle->thirdAxis);
  AxisMotionRequest move{};
  move.header.code = kRapidMoveCode;
  int entries = 0;
  if (second != nullptr) {
    AddEntry(move, entries++, second,
             ReadRegister(s, second, static_cast<uint8_t>(AxisParameter::Position)) + dx);
  }
  if (third != nullptr) {
    AddEntry(move, entries++, third,
             ReadRegister(s, third, static_cast<uint8_t>(AxisParameter::Position)) + dy);
  }
  // Neither axis has a name, so there is nothing to wait for and the loop continues.
  if (entries == 0) {
    s.cycle->again = 1;
    return kStarted;
  }
  return SendMove(s, move, entries);
}

// Switches both axes in one request and waits for the answer, so the coupled move never starts on
// a half-made switch. The same register value with the opposite sign ends the coupling.
int16_t SetCycleSync(Step& s, bool on) {
  AxisRegisterWrite r = Register(s, kAxisRegisterWriteCode, kModeRegister);
  AddHeadRegisterEntry(r, AxisName(s.cycle->cycleAxis), on ? 128.0 : -128.0);
  AddHeadRegisterEntry(r, SpindleAxisName(s), on ? 128.0 : -128.0);
  return Send(s, &r, sizeof r, kRegisterRequestType, kSyncWait, kModulesWithoutPellor);
}

// The coupled move of a synchronous tap; a zero or non-finite factor fails, nothing sent.
int16_t MoveCycleSynchronous(Step& s, double distance, double turns, double speed, double pitch) {
  const SpindleDefinition* spindle = CycleSpindle(s);
  const AxisDefinition* axis = s.cycle->spindleAxis;
  const char* name = AxisName(s.cycle->cycleAxis);
  // These tests come before the divisions below, so a zero scale or pitch is reported and not
  // turned into an infinite target.
  if (spindle == nullptr || axis == nullptr || name == nullptr || spindle->turnMax == 0.0 ||
      axis->kDac1Volt == 0.0 || pitch == 0.0) {
    ReportCycleError(s, MessageId::MotionRequestError, 0);
    return kRefused;
  }
  // Converts spindle turns into units of the spindle's axis. With velMax 3000, spindle kDac1Volt
  // 300, turnMax 2000 and axis kDac1Volt 600, g is 0.75. One turn moves the cycle axis by the
  // pitch and the spindle axis by g, so with pitch 1 the path is 1.25 long and speed 100 gives a
  // feed of 125.
  const double g = axis->velMax * spindle->kDac1Volt / spindle->turnMax / axis->kDac1Volt;
  const double feed = speed * std::sqrt(g * g + pitch * pitch);
  if (!std::isfinite(g) || !std::isfinite(turns) || !std::isfinite(feed) ||
      !std::isfinite(distance)) {
    ReportCycleError(s, MessageId::MotionRequestError, 0);
    return kRefused;
  }
  AxisMotionRequest move{};
  // A speed of zero gives no feed, so the rapid code is used instead.
  move.header.code = speed != 0.0 ? kFeedMoveCode : kRapidMoveCode;
  move.velocity = feed;
  AddEntry(move, 0, name, distance);
  AddEntry(move, 1, axis->name, g * turns);
  return SendMove(s, move, 2);
}

void RequestCycleHold(Step& s) {
  if (s.kind != Kind::Cnc && s.kind != Kind::Drill) return;
  if (s.node == nullptr) return;
  CommandRecord* c = s.command;
  // Set before the next test, so a cycle that never opened a motion still completes at its next
  // step, only without a hold request being sent.
  c->holdRequest = kCycleHeld;
  if (c->motionOpen == 0) return;
  // The hold travels on a command of its own, with its own handle, while the cycle command rests
  // on the held list.
  CommandRecord* hold = CommandPool.NewCommand(ProcessStepList);
  if (hold == nullptr) return;
  {
    win32::Guard guard(AllocatorLock());
    hold->handle = AllocHandle(HandleKind::AxisGroup);
  }
  hold->motionOpen = hold->handle;
  CycleHoldRequest request{};
  request.header.code = kHoldCode;
  request.header.id = hold->handle;
  request.header.length = sizeof request;
  request.kind = 17;
  request.heldHandle = c->motionOpen;
  request.value = 10.0;
  if (const SpindleDefinition* spindle = CycleSpindle(s)) {
    win32::CopyText(request.spindle, sizeof request.spindle, spindle->name);
  }
  DriveModules& modules = CurrentDriveModules();
  // When the Etel handler is present it gets the request in place of the driver, with kind 1.
  if (modules.HasHandlerDrive(DriveModule::Etel)) {
    request.kind = 1;
    (void)modules.HandlerDrive(DriveModule::Etel, hold, &request.header, kHoldCode);
  } else {
    SendDriverCommand(&request.header);
  }
  // A pending hold waits for its answer and is to return to the process step list; one that was
  // settled at once is recycled right away.
  if (request.header.pending != 0) {
    hold->requestArgument = NewArgumentWith(&request, sizeof request);
    hold->commandCode = kHoldWait;
    hold->returnList = ProcessStepList;
    CommandPool.MoveCommand(ProcessStepList, MotionWaitList, hold);
    return;
  }
  (void)RecycleCommand(CommandPool, ProcessStepList, hold);
}

// ---- the cycles ----

double Row(const Step& s, int k) { return CycleRowValue(s.command, *s.cycle, k); }
// Rows 1 to 3 are positions along the cycle axis and need the base offset. The other rows are
// feeds, times, percentages or distances and are read with Row.
double Position(const Step& s, int k) { return Row(s, k) + s.cycle->baseOffset; }

// Runs an action; a refusal fails the cycle. True when the step goes on to the next phase.
bool Run(Step& s, int16_t result, int16_t next) {
  // The action has already run when Run is called, as it is evaluated as an argument. The phase
  // therefore advances while the request may still be pending: the stored number names what to do
  // after the answer, not what is in progress.
  if (result != kStarted) {
    Fail(s);
    return false;
  }
  s.cycle->phase = next;
  return true;
}

// Compares exactly four characters, including the trailing blank, so the word needs no terminator.
bool IsWord(const CannedCycleRecord& c, const char* word) {
  return std::memcmp(c.cycleWord, word, 4) == 0;
}

// Moves an aborted cycle forward to the given phase and never back, so later phases are not
// repeated. The stage is cleared because it belongs to the phase being skipped.
void AbortPhase(Step& s, int16_t finalPhase) {
  if (s.aborting && s.cycle->phase < finalPhase) {
    s.cycle->phase = finalPhase;
    s.cycle->stage = 0;
  }
}

// Rapid to row 1, feed to row 2 at row 4, then rapid to row 3. With dwell, a pause of row 5
// milliseconds is put in at the bottom, which shifts the retract and the finish by one phase. An
// abort goes directly to the finish, without a retract.
void StepG81(Step& s, bool dwell) {
  CannedCycleRecord& c = *s.cycle;
  AbortPhase(s, dwell ? 5 : 4);
  switch (c.phase) {
    case 1:
      StartFlag(s);
      (void)Run(s, MoveCycleAxis(s, Position(s, 1), 0.0), 2);
      return;
    case 2:
      (void)Run(s, MoveCycleAxis(s, Position(s, 2), Row(s, 4)), 3);
      return;
    case 3:
      if (dwell) {
        (void)Run(s, DwellCycle(s, Row(s, 5)), 4);
      } else {
        (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 4);
      }
      return;
    case 4:
      if (dwell) {
        (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 5);
      } else {
        Finish(s);
      }
      return;
    // Phase 5 exists only with a dwell; without one it is an unknown phase and leads to Reset.
    case 5:
      if (dwell) {
        Finish(s);
        return;
      }
      break;
    default:
      break;
  }
  Reset(s);
}

// Pecks in phases 2 to 5 and repeats them until the remaining depth fits into one last feed: peck,
// rapid out to row 1, dwell, rapid back to just above the last depth. Phase 6 retracts.
void StepG83(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  AbortPhase(s, 7);
  const double r1 = Position(s, 1);
  switch (c.phase) {
    case 1:
      StartFlag(s);
      // A first or later peck not above 0 never reaches the bottom.
      if (Row(s, 6) <= 0.0 || Row(s, 7) <= 0.0) {
        ReportCycleError(s, MessageId::MotionRequestError, 0);
        Fail(s);
        return;
      }
      c.peckCounter = 0;
      (void)Run(s, MoveCycleAxis(s, r1, 0.0), 2);
      return;
    case 2: {
      // With row 1 at 0, first peck 10, later pecks 5, clearance 1 and bottom -22, the pecks end
      // at -10, -15 and -20. The next would end at -25, so the tool feeds straight to -22. A peck
      // that would leave no more than the clearance is also replaced by the final feed.
      const double bottom = r1 - Row(s, 6) - c.peckCounter * Row(s, 7);
      if (bottom - Row(s, 8) > Position(s, 2)) {
        if (MoveCycleAxis(s, bottom, Row(s, 4)) != kStarted) {
          EndQuietly(s);
          return;
        }
        c.phase = 3;
      } else {
        c.peckCounter = 0;
        (void)Run(s, MoveCycleAxis(s, Position(s, 2), Row(s, 4)), 6);
      }
      return;
    }
    case 3:
      if (MoveCycleAxis(s, r1, 0.0) != kStarted) {
        EndQuietly(s);
        return;
      }
      c.phase = 4;
      return;
    case 4:
      (void)Run(s, DwellCycle(s, Row(s, 5)), 5);
      return;
    case 5: {
      // Stops the rapid return short of the depth already drilled: after the peck to -10 with
      // clearance 1 it ends at -9.
      const double above = r1 - Row(s, 6) - c.peckCounter * Row(s, 7) + Row(s, 8);
      // Counted only after the move was accepted, because the target above still needs the number
      // of the peck just made.
      if (Run(s, MoveCycleAxis(s, above, 0.0), 2)) ++c.peckCounter;
      return;
    }
    case 6:
      (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 7);
      return;
    case 7:
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

void StepG84Floating(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  c.synchronous = 0;
  // An abort skips only the plunge. The reversal, the feed out and the spindle stop still run, so
  // the tool leaves at the tapping feed.
  if (s.aborting && c.phase == 3) c.phase = 4;
  const double r6 = Row(s, 6);
  switch (c.phase) {
    case 1:
      s.command->inCycle = 1;
      // The spindle runs up on its sub-command while the approach starts at once. The plunge has
      // to wait for both, because Parked holds the next entry as long as the sub-command is
      // linked.
      if (Run(s, StartCycleSpindleCommand(s, r6), 2)) c.again = 1;
      return;
    case 2:
      (void)Run(s, MoveCycleAxis(s, Position(s, 1), 0.0), 3);
      return;
    case 3: {
      // The percentage slows the plunge only: with 10 percent, speed 500 and row 4 at 1.25, the
      // feed is 90 * 500 * 1.25 * 0.01 = 562.5.
      const double k = Row(s, 5);
      if (k < 0.0 || k > 100.0) {
        // The hole is not tapped: the program ends with the error rather than as done.
        ReportCycleError(s, MessageId::CycleTapPercentError, 0);
        Fail(s);
        return;
      }
      (void)Run(s, MoveCycleAxis(s, Position(s, 2), (100.0 - k) * r6 * Row(s, 4) * 0.01), 4);
      return;
    }
    // The reversal is sent on the cycle's own command, so the way out does not start before it is
    // answered.
    case 4:
      (void)Run(s, SetCycleSpindleSpeed(s, -r6), 5);
      return;
    // The way out uses the full product, 500 * 1.25 = 625 in the same example.
    case 5:
      (void)Run(s, MoveCycleAxis(s, Position(s, 1), r6 * Row(s, 4)), 6);
      return;
    case 6:
      // The spindle stop runs beside the retract, again on a sub-command.
      if (Run(s, StartCycleSpindleCommand(s, 0.0), 7)) c.again = 1;
      return;
    case 7:
      (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 8);
      return;
    case 8:
      if (s.area != nullptr) s.area->speed = 0.0;
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

void StepG84Synchronous(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  c.synchronous = 1;
  // An abort skips the tapping move but not the coupled way out, which must run before the axes
  // are uncoupled.
  if (s.aborting && c.phase == 4) c.phase = 5;
  const double r1 = Position(s, 1);
  const double r4 = Row(s, 4);
  // The sign of row 6 is not used for the move. The turning direction comes from the signed number
  // of turns.
  const double speed = std::fabs(Row(s, 6));
  switch (c.phase) {
    case 1:
      s.command->inCycle = 1;
      // The spindle speed is set to zero while the axis approaches. The coupling in phase 3 waits
      // until that sub-command is done.
      if (Run(s, StartCycleSpindleCommand(s, 0.0), 2)) c.again = 1;
      return;
    case 2:
      (void)Run(s, MoveCycleAxis(s, r1, 0.0), 3);
      return;
    case 3:
      (void)Run(s, SetCycleSync(s, true), 4);
      return;
    case 4: {
      if (s.area != nullptr) s.area->speed = Row(s, 6);
      // From 2 down to -18 with pitch 1.25, the distance is -20 and the spindle makes -16 turns.
      const double d = Position(s, 2) - r1;
      (void)Run(s, MoveCycleSynchronous(s, d, d / r4, speed, r4), 5);
      return;
    }
    case 5: {
      double p = Position(s, 2);
      // After an abort the tap may have stopped on the way, so the way out starts from the
      // position read. Stopped at -8 in the example, it goes back 10 with 8 turns, keeping the
      // thread's pitch.
      if (s.aborting) ReadAxisPosition(s.command, s.cycle, &p);
      const double d = p - r1;
      (void)Run(s, MoveCycleSynchronous(s, -d, -d / r4, speed, r4), 6);
      return;
    }
    // The coupling is removed before the rapid retract, which moves the cycle axis alone.
    case 6:
      (void)Run(s, SetCycleSync(s, false), 7);
      return;
    case 7:
      if (s.area != nullptr) s.area->speed = 0.0;
      (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 8);
      return;
    case 8:
      if (s.area != nullptr) s.area->speed = 0.0;
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

// Feeds in to row 2 and, after the dwell, feeds back out to row 1 at the same row 4 before the
// rapid retract. The spindle request is waited for, so the approach starts only after its answer.
void StepG85(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  AbortPhase(s, 7);
  switch (c.phase) {
    case 1:
      StartFlag(s);
      (void)Run(s, SetCycleSpindleSpeed(s, c.spindleSpeed), 2);
      return;
    case 2:
      StartFlag(s);
      (void)Run(s, MoveCycleAxis(s, Position(s, 1), 0.0), 3);
      return;
    case 3:
      (void)Run(s, MoveCycleAxis(s, Position(s, 2), Row(s, 4)), 4);
      return;
    case 4:
      (void)Run(s, DwellCycle(s, Row(s, 5)), 5);
      return;
    case 5:
      (void)Run(s, MoveCycleAxis(s, Position(s, 1), Row(s, 4)), 6);
      return;
    case 6:
      (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 7);
      return;
    case 7:
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

void StepG86(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  // An abort goes to the spindle stop in phase 5 and then on through the orientation, the shift
  // and the retract.
  AbortPhase(s, 5);
  const bool motorAxis = SpindleAxisName(s) != nullptr;
  // The plane shift needs an orientable spindle as well as at least one plane axis; otherwise
  // phases 9 and 11 pass straight through.
  const bool plane = motorAxis && (c.secondAxis.kind != 0 || c.thirdAxis.kind != 0);
  switch (c.phase) {
    case 1:
      StartFlag(s);
      (void)Run(s, SetCycleSpindleSpeed(s, c.spindleSpeed), 2);
      return;
    case 2:
      (void)Run(s, MoveCycleAxis(s, Position(s, 1), 0.0), 3);
      return;
    case 3:
      (void)Run(s, MoveCycleAxis(s, Position(s, 2), Row(s, 4)), 4);
      return;
    case 4:
      (void)Run(s, DwellCycle(s, Row(s, 5)), 5);
      return;
    case 5:
      // The spindle stops, then a 10 ms pause before the orientation.
      if (c.stage == 0) {
        c.stage = 1;
        if (SetCycleSpindleSpeed(s, 0.0) != kStarted) Fail(s);
      } else {
        c.stage = 0;
        (void)Run(s, DwellCycle(s, kSpindleStopPauseMs), 6);
      }
      return;
    case 6:
      // A homing kind of -1 means no homing: the phase is passed over with again set, since no
      // answer will arrive.
      if (motorAxis && c.spindleAxis->kindHomM19 != -1) {
        const int16_t result = HomeCycleSpindleAxis(s);
        // A nonzero stage means that only the enabling dwell was started. The phase is kept so
        // that the homing itself follows, but a refusal still fails the cycle.
        if (c.stage == 0)
          (void)Run(s, result, 7);
        else if (result != kStarted)
          Fail(s);
      } else {
        c.phase = 7;
        c.again = 1;
      }
      return;
    case 7:
      if (motorAxis) {
        // Row 8 is the angle. A speed of zero or above makes the spindle turn in the negative
        // sense to reach it, a negative speed in the positive sense.
        const int16_t result = OrientCycleSpindle(s, Row(s, 8), c.spindleSpeed >= 0.0);
        if (c.stage == 0)
          (void)Run(s, result, 8);
        else if (result != kStarted)
          Fail(s);
      } else {
        c.phase = 8;
        c.again = 1;
      }
      return;
    case 8:
      // Takes back the register setting that the orientation made; the row 6 pause follows.
      WriteRegister(s, SpindleAxisName(s), kModeRegister, -128.0);
      (void)Run(s, DwellCycle(s, Row(s, 6)), 9);
      return;
    case 9:
      // The tool is shifted sideways by rows 9 and 10 before it is pulled out, and shifted back in
      // phase 11 after the retract.
      if (plane) {
        (void)Run(s, ShiftCyclePlaneAxes(s, Row(s, 9), Row(s, 10)), 10);
      } else {
        c.phase = 10;
        c.again = 1;
      }
      return;
    case 10:
      (void)Run(s, MoveCycleAxis(s, Position(s, 3), 0.0), 11);
      return;
    case 11:
      if (plane) {
        (void)Run(s, ShiftCyclePlaneAxes(s, -Row(s, 9), -Row(s, 10)), 12);
      } else {
        c.phase = 12;
        c.again = 1;
      }
      return;
    // Restores the cycle speed, as the spindle has been standing since phase 5.
    case 12:
      (void)Run(s, SetCycleSpindleSpeed(s, c.spindleSpeed), 13);
      return;
    case 13:
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

// The G89 program as a task serving the cycle command: L1 cycle axis, L2 spindle, L3 its
// motor axis, L4 option word, L5 speed, L6-L8 rows 1-3 plus the base offset, L9-L13 rows
// 4-8. False when no program is set or none opens.
bool StartG89Program(Step& s) {
  GeneralParameters& settings = Settings();
  if (settings.PartProgramG89.empty()) return false;
  // The upper-case name is written back to the settings, not just used for this call.
  settings.PartProgramG89 = win32::ToUpperAscii(settings.PartProgramG89);
  ExecutionContext* context =
      OpenAutomationProgram(Paths().PathPartProgramGP, settings.PartProgramG89);
  if (context == nullptr) return false;
  const CannedCycleRecord& c = *s.cycle;
  // A single axis gives its own number. A pair with number 4 gives 4 for its first member and 5
  // for its second, and a missing axis gives 0.
  const auto numberOf = [](const CycleAxis& a) -> double {
    if (a.kind == 1 && a.axis != nullptr) return a.axis->number;
    if (a.pair != nullptr) return a.pair->number + (a.kind == 3 ? 1 : 0);
    return 0.0;
  };
  const double locals[13] = {
      numberOf(c.cycleAxis),
      c.spindle != nullptr ? static_cast<double>(c.spindle->number) : 0.0,
      c.spindleAxis != nullptr ? static_cast<double>(c.spindleAxis->number) : 0.0,
      static_cast<double>(c.optionWord),
      c.spindleSpeed,
      Position(s, 1),
      Position(s, 2),
      Position(s, 3),
      Row(s, 4),
      Row(s, 5),
      Row(s, 6),
      Row(s, 7),
      Row(s, 8)};
  if (context->localCount >= 13 || Language().GrowLocals(context, 13)) {
    for (int i = 0; i < 13 && i < context->localCount; ++i) context->locals[i] = locals[i];
  }
  CommandRecord* task = QueueGpTask(context);
  if (task == nullptr) return false;
  // Links the task to the cycle it serves, so the cycle command can wait while the program runs.
  task->servedCommand = s.command;
  CommandRecord* c2 = s.command;
  // Stored before the move, since the move changes the owner.
  c2->returnList = c2->owner;
  if (c2->owner != nullptr && CncChildWaitList != nullptr && c2->owner != CncChildWaitList) {
    CommandPool.MoveCommand(c2->owner, CncChildWaitList, c2);
  }
  return true;
}

void StepG89(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  switch (c.phase) {
    case 1:
      StartFlag(s);
      if (StartG89Program(s)) {
        // The next time the command is stepped, phase 2 finishes the cycle.
        c.phase = 2;
        return;
      }
      // Same order as in Fail, but with its own end request, so that a program that did not start
      // can be told from a refused motion.
      Rewind(s);
      s.ended = true;
      s.command->inCycle = 0;
      s.command->holdRequest = 0;
      s.command->endRequest = kCycleEndNoProgram;
      CompleteCommand(s.command);
      CompleteCompanion(s.command);
      return;
    case 2:
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

// The common entry: hold 23 completes, the spindle sub-command parks, the loop of phases.
bool Enter(Step& s) {
  if (s.cycle == nullptr) return false;
  // Set by RequestCycleHold when the cycle finished under a hold. All phases are done by then, so
  // the command is only completed.
  if (s.command->holdRequest == kCycleHeld) {
    s.command->holdRequest = 0;
    CompleteCommand(s.command);
    return false;
  }
  // Clears what an earlier entry may have left, so that only this entry's actions can make the
  // loop continue.
  s.cycle->again = 0;
  return true;
}

bool Parked(Step& s) {
  // When again is set the loop goes on even though a spindle sub-command is running, which lets
  // the G84 approach start beside the spindle. On the entry after that approach again is 0, so the
  // command parks here until the sub-command is gone.
  if (s.cycle->again != 0) {
    s.cycle->again = 0;
    return false;
  }
  if (s.command->spindleSubCommand != nullptr) {
    s.command->commandCode = kCycleSpindleParked;
    return true;
  }
  return false;
}

// A hole whose rows a later block changed is checked again before it moves: without a feed,
// or with its approach below its bottom, the cycle fails with the reason.
bool RefusedAtStart(Step& s) {
  const CannedCycleRecord& c = *s.cycle;
  // Checked only before the first move, as a hole already begun must be able to finish or retract.
  // An abort skips the check.
  if (c.phase != 1 || s.aborting || c.cycleWord[0] != 'G') return false;
  // Reads the two digits of the word: "G83 " gives 8 * 10 + 3 = 83.
  const auto code = static_cast<int16_t>((c.cycleWord[1] - '0') * 10 + (c.cycleWord[2] - '0'));
  const MessageId refusal = CycleRowsRefusal(code, Position(s, 1), Position(s, 2), Row(s, 4));
  // The zero message id means that nothing speaks against the rows.
  if (refusal == MessageId{}) return false;
  ReportCycleError(s, refusal, 0);
  Fail(s);
  return true;
}

void Dispatch(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  if (RefusedAtStart(s)) return;
  if (IsWord(c, "G81 ")) return StepG81(s, false);
  if (IsWord(c, "G82 ")) return StepG81(s, true);
  if (IsWord(c, "G83 ")) return StepG83(s);
  if (IsWord(c, "G84 ")) {
    // Tapping is synchronous when the spindle has its own axis and row 5 is 0. The choice is made
    // anew at each phase, and the two forms number their phases differently, so row 5 has to keep
    // its value during a hole.
    const bool synchronous = SpindleAxisName(s) != nullptr && Row(s, 5) == 0.0;
    return synchronous ? StepG84Synchronous(s) : StepG84Floating(s);
  }
  if (IsWord(c, "G85 ")) return StepG85(s);
  if (IsWord(c, "G86 ")) return StepG86(s);
  if (IsWord(c, "G89 ")) return StepG89(s);
  // These two words end without any motion and without an end request.
  if (IsWord(c, "G87 ") || IsWord(c, "G88 ")) {
    c.again = 0;
    EndQuietly(s);
    return;
  }
  c.again = 0;
  s.ended = true;
  CompleteCommand(s.command);
}

// ---- drilling ----

void StepOne(CommandRecord* command);

// A drilling unit's move by the channel's motion program, when it names one: the move counts
// as made and the program's end steps the cycle on (the head resumption). A program that
// does not start makes nothing: the cycle goes on at once rather than wait for it.
int16_t UnitMove(Step& s, double target, double feed) {
  const IsoChannelRecord* r = s.record;
  if (r == nullptr || r->motionProgramMode == 0 || r->motionProgramName[0] == '\0') {
    return MoveCycleAxis(s, target, feed);
  }
  int32_t code = 0;
  // Passes the four letters of the word as one 32-bit value; memcpy avoids an unaligned or aliased
  // read.
  std::memcpy(&code, s.cycle->cycleWord, sizeof code);
  const CycleAxis& a = s.cycle->cycleAxis;
  // Carries the phase being executed, since Run stores the next one only after this call. Axis
  // pairs are passed as null.
  const DrillUnitMotion unit{code, s.cycle->phase, a.kind == 1 ? a.axis : nullptr};
  const int16_t handle = s.command->handle;
  const int16_t result =
      r->motionProgramMode == 1
          ? RunMotionProgramCmdMode1Foratrice(s.command, unit, target, feed, handle)
          : RunMotionProgramCmdMode2Foratrice(s.command, unit, target, feed, handle);
  if (result != 0) s.cycle->again = 1;
  return kStarted;
}

// Phase 1 of one head command of the channel: the spindle, or the approach when it turns.
// False when its request was refused (the command has ended).
bool StartNorm(Step& t) {
  CannedCycleRecord& c = *t.cycle;
  // An aborted head goes straight to the finishing phase, which its next step carries out.
  if (t.aborting) c.phase = 5;
  if (c.phase != 1) return true;
  t.command->inCycle = 1;
  // The first hole sends the spindle speed and approaches in phase 2. Later holes find the spindle
  // turning and approach right here, which leads to phase 3.
  if (c.spindleStarted == 0) {
    const int16_t result = SetCycleSpindleSpeed(t, c.drillSpeed);
    if (result == kStarted) {
      c.spindleStarted = 1;
      c.phase = 2;
      return true;
    }
  } else if (UnitMove(t, c.drillPositions[0], 0.0) == kStarted) {
    c.phase = 3;
    return true;
  }
  Fail(t);
  return false;
}

void StartDrillNorm(Step& s) {
  CompleteDrillElement(s.channel);
  if (!StartNorm(s)) return;
  if (s.node == nullptr) return;
  // Starts the heads that follow this one in the channel's list, so they drill together. Heads
  // already past phase 1 are left as they are, and a refused head does not stop the others. If the
  // first head is refused, none of them is started.
  for (ChannelHeadRecord* next = s.node->next; next != nullptr; next = next->next) {
    CommandRecord* other = next->headCommand;
    if (other == nullptr || CycleOf(other) == nullptr) continue;
    other->returnList = s.command->returnList;
    Step t = StepOf(other, Kind::Drill);
    if (!StartNorm(t)) continue;
    // Answered at once: it goes on with its next phase now.
    if (t.cycle->again != 0) StepOne(other);
  }
}

// Only the head at the front of the list measures time, so parallel heads do not add the same
// stretch several times.
bool IsFirstHead(const Step& s) {
  return s.record != nullptr && s.node != nullptr && s.record->headList == s.node;
}

void StepNorm(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  // An abort goes to the finish, with no move back.
  if (s.aborting && c.phase < 5) c.phase = 5;
  switch (c.phase) {
    case 1:
      StartDrillNorm(s);
      if (s.cycle->phase == 1 && s.command->endRequest == kCycleEndFailed) s.ended = true;
      return;
    case 2:
      (void)Run(s, UnitMove(s, c.drillPositions[0], 0.0), 3);
      return;
    case 3:
      if (IsFirstHead(s) && s.area != nullptr) {
        // Taken just before the drilling feed is requested; phase 4, entered after that feed,
        // reads the difference.
        s.area->drillStartTick = win32::CurrentClock().TickCount();
      }
      (void)Run(s, UnitMove(s, c.drillPositions[1], c.drillFeed), 4);
      return;
    case 4:
      if (IsFirstHead(s) && s.area != nullptr && s.area->drillStartTick != 0) {
        // Converts ticks to seconds: 2500 ticks add 2.5 to the running total.
        s.area->drillTime +=
            static_cast<double>(win32::CurrentClock().TickCount() - s.area->drillStartTick) * 0.001;
      }
      (void)Run(s, UnitMove(s, c.drillPositions[0], c.drillBackFeed), 5);
      return;
    case 5:
      Finish(s);
      return;
    default:
      Reset(s);
  }
}

void DispatchDrill(Step& s) {
  CannedCycleRecord& c = *s.cycle;
  if (IsWord(c, "NORM")) return StepNorm(s);
  if (IsWord(c, "PECK") || IsWord(c, "QUIK") || IsWord(c, "DEPT")) {
    // No steps: reported and failed rather than left where it stands, which stalls the
    // drilling channel.
    const std::string word(c.cycleWord, 4);
    if (AlarmLatched.load() == 0) {
      LogEvent(MessageText(MessageId::MotionRequestError) + word, -5);
    }
    Fail(s);
    return;
  }
  // An unknown word completes the command without motion; the cycle record is not rewound.
  c.again = 0;
  s.ended = true;
  CompleteCommand(s.command);
}

void StepOne(CommandRecord* command) {
  Step s = StepOf(command, Kind::Drill);
  if (!Enter(s)) return;
  // Runs phases for as long as requests are answered at once. The condition tests ended first,
  // because the cycle record may no longer exist after completion.
  do {
    if (Parked(s)) return;
    DispatchDrill(s);
  } while (!s.ended && s.cycle->again != 0);
}

}  // namespace

void StepDrillCycle(CommandRecord* command) {
  if (command != nullptr) StepOne(command);
}

// Resolves a row at the moment of the call, so a variable changed between two phases takes effect
// in the next one. Rows count from 1, and anything out of range gives 0.0.
double CycleRowValue(const CommandRecord* command, const CannedCycleRecord& cycle, int row) {
  if (row < 1 || row > cycle.rowCount || row > kCycleRows) return 0.0;
  const int i = row - 1;
  const int32_t n = cycle.rowVariable[i];
  switch (cycle.rowKind[i]) {
    case 0:
      return cycle.rows[i];
    case 'G':
      // Global variables are indexed by their own number, and slot 0 is not accepted.
      return n >= 1 && n < kGlobalVariableSlots ? GlobalVariables[n] : 0.0;
    case 'L': {
      const ExecutionContext* context = command != nullptr ? command->programContext : nullptr;
      if (context == nullptr || context->locals == nullptr || n < 1 || n > context->localCount) {
        return 0.0;
      }
      // Locals count from 1, so number 3 reads element 2.
      return context->locals[n - 1];
    }
    case 'P': {
      // The first link that is set wins, in the order CNC, lathe, drill. The channel record below
      // is chosen in the same order.
      const ChannelHeadRecord* node = command == nullptr                  ? nullptr
                                      : command->cncHeadLink != nullptr   ? command->cncHeadLink
                                      : command->latheHeadLink != nullptr ? command->latheHeadLink
                                                                          : command->drillHeadLink;
      const CommandRecord* channel = node != nullptr ? node->channelCommand : nullptr;
      const IsoChannelRecord* record = channel == nullptr                 ? nullptr
                                       : channel->cncChannel != nullptr   ? channel->cncChannel
                                       : channel->latheChannel != nullptr ? channel->latheChannel
                                                                          : channel->drillChannel;
      if (record == nullptr) return 0.0;
      const auto parameters = HeadParameters(record->headNumber);
      // Parameters count from 1 as well; a number beyond the head's list gives 0.0.
      return n >= 1 && static_cast<size_t>(n) <= parameters.size() ? parameters[n - 1] : 0.0;
    }
    default:
      return 0.0;
  }
}

void StepCannedCycle(CommandRecord* command) {
  if (command == nullptr) return;
  // Drilling heads have their own set of words, so they leave here before a CNC or lathe step is
  // built.
  if (command->ownerKind == kOwnerDrillHead) {
    StepDrillCycle(command);
    return;
  }
  Step s = StepOf(command, command->latheHeadLink != nullptr ? Kind::Lathe : Kind::Cnc);
  if (!Enter(s)) return;
  // Same loop as for drilling: a phase that is waiting leaves it, and one answered at once goes
  // round again.
  do {
    if (Parked(s)) return;
    Dispatch(s);
  } while (!s.ended && s.cycle->again != 0);
}
