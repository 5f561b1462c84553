/*
 * Turns manual jogs, stops, homing and moves of axes, pair sides and spindles into request records
 * and hands each to a drive module or to the driver. The jog, stop, homing and move entry points
 * take ExecutiveLock, resolve the name to a ManualElement and call a helper that checks for
 * refusals, queues a pseudo-command on the motion-wait list and sends it. A command the driver
 * keeps pending stays queued, while one answered at once is completed here. Axes and pair sides
 * are guarded by a busy flag; g_marks remembers who started each jog so that StopJogsOwnedBy can
 * end it.
 */
#include "server/executive/manual_axis_commands.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int32_t kManualCode = static_cast<int32_t>(MotionCode::Manuale);  // 4
constexpr int32_t kStopCode = static_cast<int32_t>(MotionCode::AxisStop);   // 6
constexpr int16_t kDescriptorPhysical = 1;
constexpr int16_t kDescriptorPair = 2;
constexpr int16_t kSeverityError = -99;

// Owners of running jogs and the once-per-element "name too long" marks. ExecutiveLock.
struct ElementMarks {
  // Slots are indexed like the element tables; for pairs the second index is 0 for the abscissa
  // and 1 for the ordinate. An owner is only compared, never dereferenced, and null means nobody
  // holds the element.
  std::array<const void*, kAxisTableSlots> axisOwner{};
  std::array<std::array<const void*, 2>, kVirtualAxesTableSlots> pairOwner{};
  std::array<const void*, kSpindleTableSlots> spindleOwner{};
  std::array<bool, kAxisTableSlots> axisLogged{};
  std::array<std::array<bool, 2>, kVirtualAxesTableSlots> pairLogged{};
  std::array<bool, kSpindleTableSlots> spindleLogged{};
};
ElementMarks g_marks;

// ---- elements ----

VirtualAxisRunState* PairSideOf(const ManualElement& e) {
  // A pairAxis of 2 selects the ordinate; any other value falls to the abscissa.
  VirtualAxisDefinition* pair = ManualElementPair(e);
  if (pair == nullptr) return nullptr;
  return e.pairAxis == 2 ? &pair->ordinateState : &pair->abscissaState;
}

// Gives null for a spindle, which has no busy flag, and for an element that was not found. Code
// that dereferences the result must have ruled both out first; ClearBusy accepts the null.
uint8_t* BusyFlagOf(const ManualElement& e) {
  if (AxisDefinition* axis = ManualElementAxis(e)) return &axis->busyFlag;
  if (VirtualAxisRunState* side = PairSideOf(e)) return &side->busyFlag;
  return nullptr;
}

void ClearBusy(uint8_t* busy) {
  if (busy != nullptr) *busy = 0;
}

// The index is used as it stands, so the element must come from a lookup or from a loop bounded by
// the table size. Only kind None gives null.
const void** OwnerSlotOf(const ManualElement& e) {
  switch (e.kind) {
    case ManualElementKind::PhysicalAxis:
      return &g_marks.axisOwner[e.index];
    case ManualElementKind::VirtualAxis:
      return &g_marks.pairOwner[e.index][e.pairAxis == 2 ? 1 : 0];
    case ManualElementKind::Spindle:
      return &g_marks.spindleOwner[e.index];
    case ManualElementKind::None:
      break;
  }
  return nullptr;
}

bool* LoggedMarkOf(const ManualElement& e) {
  switch (e.kind) {
    case ManualElementKind::PhysicalAxis:
      return &g_marks.axisLogged[e.index];
    case ManualElementKind::VirtualAxis:
      return &g_marks.pairLogged[e.index][e.pairAxis == 2 ? 1 : 0];
    case ManualElementKind::Spindle:
      return &g_marks.spindleLogged[e.index];
    case ManualElementKind::None:
      break;
  }
  return nullptr;
}

void SetOwner(const ManualElement& e, const void* owner) {
  if (const void** slot = OwnerSlotOf(e)) *slot = owner;
}

// A name that fills the 8-byte entry would lose its terminator to the target: such an
// element is never commanded, and says so once.
bool NameFits(const ManualElement& e) {
  const char* name = ManualElementName(e);
  // The terminator needs a byte of its own: a 7-character name passes and an 8-character one is
  // refused.
  if (std::strlen(name) < kManualNameBytes) return true;
  bool* logged = LoggedMarkOf(e);
  // The mark belongs to the table slot and stays set until ResetManualAxisState, so a held jog
  // button cannot fill the log with the same line.
  if (logged != nullptr && !*logged) {
    *logged = true;
    LogEvent(std::string("Nome troppo lungo per i comandi manuali (massimo 7 caratteri): ") + name,
             kSeverityError);
  }
  return false;
}

void CopyName(char (&field)[8], const char* name) {
  // Clearing the whole field and copying at most 7 bytes leaves the last byte zero, so the entry
  // is terminated whatever the length of the name.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name, strnlen(name, sizeof field - 1));
}

// ---- reports ----

// The operation's text and the element line around what went wrong, as the device link's
// reporters write them.
void LogManualFailure(MessageId message, const std::string& what, const char* name, bool spindle) {
  // The reason is appended directly to the message text, so callers passing words start them with
  // a space. The carriage return puts the element's label and name on a second line.
  std::string text = MessageText(message);
  text += what;
  text += '\r';
  text += MessageText(spindle ? MessageId::SpindleLabel : MessageId::AxisLabel);
  text += name;
  LogEvent(text, kSeverityError);
}

// An axis whose configuration cannot move it (AxisMotionProblem) is refused with that
// reason before anything is sent: the driver would take the command and never end it.
bool ConfigurationMoves(const ManualElement& e, MessageId message) {
  const AxisDefinition* axis = ManualElementAxis(e);
  // Only physical axes are checked. A pair side, a spindle or a partner name that matched nothing
  // passes here.
  if (axis == nullptr) return true;
  const std::string problem = AxisMotionProblem(*axis);
  if (problem.empty()) return true;
  LogManualFailure(message, " " + problem, axis->name, false);
  return false;
}

struct TravelLimits {
  double lower = 0.0;
  double upper = 0.0;
};

TravelLimits TravelLimitsOf(const ManualElement& e) {
  double a = 0.0, b = 0.0;
  if (const AxisDefinition* axis = ManualElementAxis(e)) {
    a = axis->positiveOverTravel;
    b = axis->negativeOverTravel;
  } else if (const VirtualAxisDefinition* pair = ManualElementPair(e)) {
    a = e.pairAxis == 2 ? pair->positiveOverTravelO : pair->positiveOverTravelA;
    b = e.pairAxis == 2 ? pair->negativeOverTravelO : pair->negativeOverTravelA;
  }
  // The two configured values may come in either order, so they are sorted: a positive limit of
  // -100 with a negative one of 500 gives the range -100 to 500.
  return {std::fmin(a, b), std::fmax(a, b)};
}

// Both limits on the offset: the core takes the axis as having no travel limits.
bool TravelConfigured(const TravelLimits& limits) {
  constexpr double kSameLimit = 1e-4;
  // Limits 0 and 0 count as not configured. Limits 0 and 500 count by their distance, and 50 and
  // 50 count because the upper one is away from zero although the range is empty.
  return limits.upper - limits.lower > kSameLimit || std::fabs(limits.upper) > kSameLimit;
}

// A referenced axis's move toward a target beyond its travel limits ends at the limit, and
// the driver answers it done: such a move is refused here, naming the limit. An axis not
// yet referenced has no travel limits in the core, and a status nobody can read leaves
// the judgement to the driver.
bool WithinTravel(const ManualElement& e, double target, const char* name) {
  const TravelLimits limits = TravelLimitsOf(e);
  if (!TravelConfigured(limits)) return true;
  // The slack grows with the limits so that rounding in base plus position does not refuse a
  // target lying exactly on one. For -100 to 500 it is 1e-9 * 500 = 5e-7.
  const double slack = 1e-9 * std::fmax(1.0, std::fmax(std::fabs(limits.lower), limits.upper));
  if (target <= limits.upper + slack && target >= limits.lower - slack) return true;
  // The status is read only once the target is known to be outside, so a move within the limits
  // costs no extra exchange. A pair side is never driven by a module and asks the driver directly.
  const AxisParameterReading status = TryReadAxisParameter(name, AxisParameter::Status,
                                                           e.kind == ManualElementKind::PhysicalAxis
                                                               ? AxisReadRoute::ModulesThenDriver
                                                               : AxisReadRoute::DriverOnly);
  constexpr int64_t kReferenced = 0x4;
  // The finite and range tests come before the cast because converting a double that does not fit
  // an int64_t is undefined. A status of 5 has bit 0x4 set and leads to the refusal; a status of 3
  // has not, and the move goes on to the driver.
  if (!status.read || !std::isfinite(status.value) || std::fabs(status.value) > 4294967295.0 ||
      (static_cast<int64_t>(status.value) & kReferenced) == 0) {
    return true;
  }
  char what[160];
  std::snprintf(what, sizeof what, " quota %g oltre il limite di corsa (%g ... %g)", target,
                limits.lower, limits.upper);
  LogManualFailure(MessageId::AxisPositioningError, what, name, false);
  return false;
}

// A refusal with its code (the driver's status or a module's answer).
void Report(MessageId message, int code, const char* name, bool spindle) {
  LogManualFailure(message, std::to_string(code), name, spindle);
}

// A command the pools could not hold (they are not there, or no record is left) was never
// sent: nothing moves, so the caller must not hear it as started.
int16_t NotQueued(MessageId message, const char* name, bool spindle) {
  LogManualFailure(message, " comando non accodato, nessun record libero", name, spindle);
  return kManualRefused;
}

// ---- modules ----

void MoveToModuleList(CommandRecord* command, DriveModule module) {
  CommandList* target = ModuleWaitListOf(module);
  // The command leaves whatever list it is on now. A module without a wait list leaves it where it
  // was.
  if (target != nullptr) CommandPool.MoveCommand(command->owner, target, command);
}

// ---- records ----

template <class Request>
Request* RequestIn(ArgumentRecord* argument) {
  // The pointer refers to the record's own bytes, so edits made through it are what the module or
  // the driver receives. It must not be used once the argument has been recycled.
  return reinterpret_cast<Request*>(argument->data);
}

void Recycle(ArgumentRecord* argument) {
  // Null is accepted so that a failure path can give back both records without knowing which of
  // them was obtained.
  if (argument != nullptr) ArgumentPool.RecycleArgument(ArgumentList, argument);
}

// Describes the axis or pair side that a jog, homing or move is for; it travels as the command's
// result argument. Spindle commands and stops carry none, which is why two element kinds are
// enough.
ArgumentRecord* NewDescriptor(const ManualElement& e) {
  ManualDescriptor descriptor{};
  descriptor.elementKind =
      e.kind == ManualElementKind::PhysicalAxis ? kDescriptorPhysical : kDescriptorPair;
  descriptor.index = static_cast<int16_t>(e.index);
  descriptor.pairAxis = e.kind == ManualElementKind::VirtualAxis ? e.pairAxis : 0;
  win32::CopyText(descriptor.name, sizeof descriptor.name, ManualElementName(e));
  return NewArgumentWith(&descriptor, sizeof descriptor);
}

// A pseudo-command on the motion-wait list owning request (and descriptor); null, with both
// records given back, when the pools are not there.
CommandRecord* QueuePseudoCommand(int32_t code, ArgumentRecord* request,
                                  ArgumentRecord* descriptor) {
  // A missing request stops the queueing, but a missing descriptor does not, because stops and
  // spindle commands are queued without one. On success the command owns both records, and on
  // failure neither may be used again by the caller.
  CommandRecord* command = (MotionWaitList != nullptr && request != nullptr)
                               ? CommandPool.NewCommand(MotionWaitList)
                               : nullptr;
  if (command == nullptr) {
    Recycle(request);
    Recycle(descriptor);
    return nullptr;
  }
  command->commandCode = code;
  command->requestArgument = request;
  command->resultArgument = descriptor;
  return command;
}

AxisMotionRequest MotionRequest(ManualRequestCode code, int16_t id) {
  // Zero initialisation matters to the callers: unused entries stay empty, and a name copied
  // without its terminator is still terminated.
  AxisMotionRequest request{};
  request.header.code = static_cast<int16_t>(code);
  request.header.id = id;
  request.header.length = sizeof request;
  return request;
}

// The speed is passed on with its sign. StopLocked and StopForCaller build a spindle stop from the
// same request with speed 0.
SpindleRequest SpindleRequestFor(const ManualElement& e, double speed) {
  SpindleRequest request{};
  request.header.code = static_cast<int16_t>(ManualRequestCode::Spindle);
  request.header.id = ManualRequestId(e);
  request.header.length = sizeof request;
  CopyName(request.name, ManualElementName(e));
  request.speed = speed;
  return request;
}

// The entry count overlaps the stop value: the driver gets the value back whole, and the
// stop's own length.
void RestoreStopValue(AxisMotionRequest* request) {
  const double value = kStopValue;
  // The value is copied as bytes to the place AxisStopRequest gives it, because the record is
  // typed as a motion request and has other fields there.
  std::memcpy(reinterpret_cast<uint8_t*>(request) + offsetof(AxisStopRequest, value), &value,
              sizeof value);
  request->header.length = sizeof(AxisStopRequest);
}

// The stop in a record as long as a motion request, so a module sees its entry.
AxisMotionRequest StopRequestFor(const ManualElement& e) {
  AxisMotionRequest request = MotionRequest(ManualRequestCode::Stop, ManualRequestId(e));
  request.header.length = sizeof(AxisStopRequest);
  RestoreStopValue(&request);
  return request;
}

// A module reads a request no further than its length: its view is a whole motion request.
void AddModuleView(AxisMotionRequest* request, const char* name) {
  request->header.length = sizeof(AxisMotionRequest);
  // This overwrites part of the stop value, so RestoreStopValue must run before the same record
  // goes to the driver.
  request->entryCount = 1;
  CopyName(request->entries[0].name, name);
}

// ---- the send rule ----

enum class SendOutcome { Waiting, Done, Refused };

// Sends to the driver. Not pending: the command completes at once, the busy flag cleared,
// a refusal reported.
SendOutcome SendRule(CommandRecord* command, MessageId message, const char* name, bool spindle,
                     uint8_t* busy) {
  VosDrvCommandRecord* request = RequestIn<VosDrvCommandRecord>(command->requestArgument);
  SendDriverCommand(request);
  // A pending request leaves the command on the motion-wait list and the busy flag set; both are
  // settled later, when the driver finishes.
  if (request->pending != 0) return SendOutcome::Waiting;
  // The request belongs to the command, so the refusal and its status are taken out before
  // CompleteCommand ends the command.
  const bool refused = IsRefused(*request);
  if (refused) Report(message, request->status, name, spindle);
  ClearBusy(busy);
  CompleteCommand(command);
  return refused ? SendOutcome::Refused : SendOutcome::Done;
}

int16_t ResultOf(SendOutcome outcome) {
  // A command still waiting counts as accepted: only a refusal given at once reaches the caller as
  // one.
  return outcome == SendOutcome::Refused ? kManualRefused : kManualAccepted;
}

void EndHoming(AxisDefinition* axis) {
  // The completion flag is raised only if a homing was marked as running, so stopping an axis that
  // was merely jogging leaves it untouched.
  if (axis != nullptr && axis->stateBytes[0] != 0) {
    axis->stateBytes[0] = 0;
    axis->completionFlag = 1;
  }
}

// ---- the jogs ----

// A partner that fills the entry is refused as the first name would be.
bool PartnerFits(std::string_view partner) {
  if (partner.size() < kManualNameBytes) return true;
  // The lookup serves only to log the long name once for its element. A long name that matches no
  // axis is refused without a log line.
  const ManualElement e = FindManualElement(partner, ManualSearch::AxesOnly);
  if (e.kind != ManualElementKind::None) NameFits(e);
  return false;
}

// second: the partner's name of a pair jog, null for a single jog.
int16_t JogLocked(const ManualElement& first, const std::string_view* second, double velocity,
                  const void* owner) {
  if (ManualMotionBlocked()) return kJogBlocked;
  // An unknown name is answered as accepted although nothing is sent. The same answer is given
  // below for a name that does not fit.
  if (first.kind == ManualElementKind::None) return kJogAccepted;
  if (!NameFits(first) || (second != nullptr && !PartnerFits(*second))) return kJogAccepted;

  if (first.kind == ManualElementKind::Spindle) {
    const SpindleDefinition* spindle = ManualElementSpindle(first);
    // For a spindle the velocity is a percentage of turnMax: 50 with a turnMax of 3000 gives 50 *
    // 3000 * 0.01 = 1500, and a negative velocity keeps its sign.
    const SpindleRequest request = SpindleRequestFor(first, velocity * spindle->turnMax * 0.01);
    CommandRecord* command =
        QueuePseudoCommand(kStopCode, NewArgumentWith(&request, sizeof request), nullptr);
    if (command == nullptr)
      return NotQueued(MessageId::ManualSpindleError, ManualElementName(first), true);
    command->handle = request.header.id;
    command->motionOpen = request.header.id;
    // The owner is recorded only once the command exists, so a jog that was never queued leaves no
    // owner behind.
    SetOwner(first, owner);
    return ResultOf(
        SendRule(command, MessageId::ManualSpindleError, ManualElementName(first), true, nullptr));
  }

  uint8_t* busy = BusyFlagOf(first);
  // Here the element is an axis or a pair side, so the flag exists. A spindle has returned already
  // and can be jogged again without a stop in between.
  if (*busy != 0) return kJogBusy;
  if (!ConfigurationMoves(first, MessageId::ManualAxisError)) return kManualRefused;
  // The partner is looked up again by name. All configuration checks come before the busy flag is
  // raised, so a refusal has nothing to undo.
  if (second != nullptr && !ConfigurationMoves(FindManualElement(*second, ManualSearch::AxesOnly),
                                               MessageId::ManualAxisError)) {
    return kManualRefused;
  }
  *busy = 1;
  // A jog is a move toward a fixed target whose side follows the sign of the velocity, while the
  // speed is sent without it. A velocity of -20 gives the target -kJogTarget and the speed 20;
  // zero also takes the negative side.
  const double target = velocity > 0.0 ? kJogTarget : -kJogTarget;
  // A pair jog is tracked under its first axis: the request id, descriptor, busy flag and owner
  // are all that axis's, and the partner appears only as the second entry.
  AxisMotionRequest request = MotionRequest(ManualRequestCode::Jog, ManualRequestId(first));
  request.entryCount = second != nullptr ? 2 : 1;
  request.velocity = std::fabs(velocity);
  request.jogFactor1 = kJogFactor;
  request.jogFactor2 = kJogFactor;
  CopyName(request.entries[0].name, ManualElementName(first));
  request.entries[0].target = target;
  if (second != nullptr) {
    // No terminator is copied. PartnerFits has limited the length and the request started zeroed,
    // so the byte after the name is already 0.
    std::memcpy(request.entries[1].name, second->data(), second->size());
    request.entries[1].target = target;
  }
  CommandRecord* command = QueuePseudoCommand(
      kManualCode, NewArgumentWith(&request, sizeof request), NewDescriptor(first));
  // The flag was raised before queueing, so it is lowered again here; otherwise later jogs of this
  // axis would be answered as busy with nothing moving.
  if (command == nullptr) {
    *busy = 0;
    return NotQueued(MessageId::ManualAxisError, ManualElementName(first), false);
  }
  SetOwner(first, owner);
  if (first.kind == ManualElementKind::PhysicalAxis) {
    AxisMotionRequest* sent = RequestIn<AxisMotionRequest>(command->requestArgument);
    // The modules are asked first, and only for a physical axis. Once one has taken the request,
    // it must not go to the driver as well.
    const ModuleTake take = OfferToAxisModules(
        kModulesWithoutPellor, &sent->header, static_cast<int>(ManualRequestType::Jog), 0, command);
    if (take.taken) {
      // The busy flag stays until a stop.
      if (take.answer == 0) CompleteCommand(command);
      return kJogAccepted;
    }
  }
  return ResultOf(
      SendRule(command, MessageId::ManualAxisError, ManualElementName(first), false, busy));
}

// ---- the stops ----

int16_t StopLocked(const ManualElement& e) {
  // Only the running state is checked, not ManualMotionBlocked: the global variable that blocks
  // new motion must not keep a moving axis from being stopped.
  if (MachineRunning == 0) return kManualAccepted;
  if (e.kind == ManualElementKind::None || !NameFits(e)) return kManualAccepted;
  // Ownership ends before anything is sent, so it is gone even when the stop cannot be queued or
  // is refused.
  SetOwner(e, nullptr);
  const char* name = ManualElementName(e);

  if (e.kind == ManualElementKind::Spindle) {
    const SpindleRequest request = SpindleRequestFor(e, 0.0);
    CommandRecord* command =
        QueuePseudoCommand(kStopCode, NewArgumentWith(&request, sizeof request), nullptr);
    if (command == nullptr) return NotQueued(MessageId::ManualSpindleStopError, name, true);
    command->handle = request.header.id;
    command->motionOpen = request.header.id;
    return ResultOf(SendRule(command, MessageId::ManualSpindleStopError, name, true, nullptr));
  }

  const AxisMotionRequest request = StopRequestFor(e);
  CommandRecord* command =
      QueuePseudoCommand(kStopCode, NewArgumentWith(&request, sizeof request), nullptr);
  uint8_t* busy = BusyFlagOf(e);
  // No stop was sent, so the busy flag is left as it is and the axis goes on counting as moving.
  if (command == nullptr) return NotQueued(MessageId::ManualAxisStopError, name, false);
  AxisMotionRequest* sent = RequestIn<AxisMotionRequest>(command->requestArgument);

  if (e.kind == ManualElementKind::VirtualAxis) {
    ClearBusy(busy);  // before the answer: a pending stop still frees the side
    return ResultOf(SendRule(command, MessageId::ManualAxisStopError, name, false, nullptr));
  }

  // The modules need an entry with the axis name, which takes the place of the stop value for as
  // long as they are being asked.
  AddModuleView(sent, name);
  const ModuleTake take = OfferToAxisModules(kEveryModule, &sent->header,
                                             static_cast<int>(ManualRequestType::Stop), 0, command);
  if (take.taken) {
    if (take.answer == 0) {
      // The module has accepted the stop but may not have finished it, so the command waits on
      // that module's list instead of being completed. The axis is free for a new command at once.
      MoveToModuleList(command, take.module);
      ClearBusy(busy);
    }
    return kManualAccepted;
  }
  // No module took the stop. The driver needs the stop value and the shorter length back, so this
  // must come before SendRule.
  RestoreStopValue(sent);
  const SendOutcome outcome = SendRule(command, MessageId::ManualAxisStopError, name, false, busy);
  // While the driver keeps the stop pending, the homing mark stays; it is cleared here only when
  // the answer is already known.
  if (outcome != SendOutcome::Waiting) EndHoming(ManualElementAxis(e));
  return ResultOf(outcome);
}

// Tells whether the driver itself stops the axis, so that a task can wait on its request. A
// CanOpenDS axis counts as the driver's only with transducer type 1; the other listed boards
// belong to modules, and any board not listed is the driver's.
bool DrivenByDriver(const AxisDefinition& axis) {
  switch (axis.kindBoardTransducerPosition) {
    case KindNumber(BoardKind::Etel):
    case KindNumber(BoardKind::TwinCat):
    case KindNumber(BoardKind::Controller):
    case KindNumber(BoardKind::Pellor):
      return false;
    case KindNumber(BoardKind::CanOpenDS):
      return axis.kindTypeTransducerPosition == 1;
    default:
      return true;
  }
}

// The caller's task waits for the stop the driver keeps pending.
int16_t StopForCaller(const ManualElement& e, CommandRecord* caller) {
  const bool spindle = e.kind == ManualElementKind::Spindle;
  const char* name = ManualElementName(e);
  // Only an argument record is made, without a pseudo-command: if the driver keeps the stop
  // pending, the caller's own command does the waiting.
  ArgumentRecord* argument = nullptr;
  if (spindle) {
    const SpindleRequest request = SpindleRequestFor(e, 0.0);
    argument = NewArgumentWith(&request, sizeof request);
  } else {
    const AxisMotionRequest request = StopRequestFor(e);
    argument = NewArgumentWith(&request, sizeof request);
  }
  if (argument == nullptr) {
    (void)NotQueued(spindle ? MessageId::ManualSpindleStopError : MessageId::ManualAxisStopError,
                    name, spindle);
    return kStopRefused;
  }
  // The busy flag and the homing mark are cleared whatever the answer is, unlike in StopLocked,
  // where a pending stop of a physical axis keeps them.
  ClearBusy(BusyFlagOf(e));
  VosDrvCommandRecord* request = RequestIn<VosDrvCommandRecord>(argument);
  SendDriverCommand(request);
  EndHoming(ManualElementAxis(e));
  if (request->pending != 0 && MotionWaitList != nullptr) {
    // The caller's own request record, if it had one, goes back: it waits on this one now.
    Recycle(caller->requestArgument);
    caller->requestArgument = argument;
    caller->commandCode = kStopCode;
    // The list to return to must be noted before the move, while owner still names the list the
    // caller came from.
    caller->returnList = caller->owner;
    CommandPool.MoveCommand(caller->owner, MotionWaitList, caller);
    return 0;
  }
  // This is reached when the driver answered at once, or when there is no wait list to park the
  // caller on. In the second case the request is still pending and does not count as refused.
  const bool refused = request->pending == 0 && IsRefused(*request);
  // The status is copied out because the request lies inside the argument that is recycled next.
  const int16_t status = request->status;
  Recycle(argument);
  if (!refused) return 0;
  Report(spindle ? MessageId::ManualSpindleStopError : MessageId::ManualAxisStopError, status, name,
         spindle);
  return kStopRefused;
}

// ---- homing and moves ----

int16_t HomingLocked(const ManualElement& e) {
  if (ManualMotionBlocked()) return kJogBlocked;
  AxisDefinition* axis = ManualElementAxis(e);
  // Only a physical axis can be homed. A name that matches none is answered as accepted with
  // nothing sent.
  if (axis == nullptr || !NameFits(e)) return kManualAccepted;
  if (axis->busyFlag != 0) return kJogBusy;
  if (!ConfigurationMoves(e, MessageId::ManualHomingError)) return kManualRefused;
  axis->busyFlag = 1;
  // These two fields mark the homing as running, and EndHoming reverses them. They are set before
  // the request goes out because the answer may come within the same call.
  axis->completionFlag = 0;
  axis->stateBytes[0] = 1;
  AxisMotionRequest request = MotionRequest(ManualRequestCode::Homing, ManualRequestId(e));
  request.entryCount = 1;
  CopyName(request.entries[0].name, axis->name);
  CommandRecord* command =
      QueuePseudoCommand(kManualCode, NewArgumentWith(&request, sizeof request), NewDescriptor(e));
  // All three marks are undone: the busy flag here, and the homing mark and completion flag
  // through EndHoming.
  if (command == nullptr) {
    axis->busyFlag = 0;
    EndHoming(axis);
    return NotQueued(MessageId::ManualHomingError, axis->name, false);
  }
  AxisMotionRequest* sent = RequestIn<AxisMotionRequest>(command->requestArgument);
  const ModuleTake take = OfferToAxisModules(
      kEveryModule, &sent->header, static_cast<int>(ManualRequestType::Homing), 0, command);
  if (take.taken) {
    // The command now waits on the module's list with the busy flag and homing mark still set,
    // since the axis has only begun its search.
    if (take.answer == 0) MoveToModuleList(command, take.module);
    return kManualAccepted;
  }
  const SendOutcome outcome =
      SendRule(command, MessageId::ManualHomingError, axis->name, false, &axis->busyFlag);
  // An immediate answer ends the homing state whether the driver finished or refused; only a
  // pending command leaves it running.
  if (outcome != SendOutcome::Waiting) EndHoming(axis);
  return ResultOf(outcome);
}

int16_t MoveLocked(const ManualElement& e, double position, double velocity, int mode) {
  if (ManualMotionBlocked()) return kJogBlocked;
  if (e.kind != ManualElementKind::PhysicalAxis && e.kind != ManualElementKind::VirtualAxis)
    return kMoveAccepted;
  if (!NameFits(e)) return kMoveAccepted;
  uint8_t* busy = BusyFlagOf(e);
  if (*busy != 0) return kJogBusy;
  if (!ConfigurationMoves(e, MessageId::AxisPositioningError)) return kManualRefused;
  const char* name = ManualElementName(e);
  double base = 0.0;
  // Mode 0 is a relative move: with the axis at 120.5 and a position of -20 the target becomes
  // 100.5. Any other mode keeps the base at 0 and takes the position as absolute.
  if (mode == 0) {
    // Only a physical axis may be driven by a module.
    const AxisParameterReading reading = TryReadAxisParameter(
        name, AxisParameter::Position,
        e.kind == ManualElementKind::PhysicalAxis ? AxisReadRoute::ModulesThenDriver
                                                  : AxisReadRoute::DriverOnly);
    if (!reading.read) {
      // Moving by the relative value as an absolute target would go somewhere else.
      Report(MessageId::AxisPositioningError, reading.code, name, false);
      return kMovePositionUnreadable;
    }
    base = reading.value;
  }
  // The travel check needs the final target, so it follows the position read, and it precedes the
  // busy flag so that a refusal leaves the axis free.
  if (!WithinTravel(e, base + position, name)) return kManualRefused;
  *busy = 1;
  AxisMotionRequest request = MotionRequest(ManualRequestCode::Move, ManualRequestId(e));
  request.modeWord = kMoveModeWord;
  request.entryCount = 1;
  request.velocity = velocity;
  CopyName(request.entries[0].name, name);
  request.entries[0].target = base + position;
  CommandRecord* command =
      QueuePseudoCommand(kManualCode, NewArgumentWith(&request, sizeof request), NewDescriptor(e));
  // Without a queued command nothing would ever free the axis, so the flag raised just before is
  // lowered here.
  if (command == nullptr) {
    *busy = 0;
    return NotQueued(MessageId::AxisPositioningError, name, false);
  }
  if (e.kind == ManualElementKind::PhysicalAxis) {
    AxisMotionRequest* sent = RequestIn<AxisMotionRequest>(command->requestArgument);
    const ModuleTake take =
        OfferToAxisModules(kEveryModule, &sent->header, static_cast<int>(ManualRequestType::Move),
                           static_cast<int16_t>(ManualRequestCode::Move), command);
    if (take.taken) {
      if (take.answer == 0) {
        // The axis stays busy while the module moves it: its done report frees it.
        MoveToModuleList(command, take.module);
        return kMoveAccepted;
      }
      *busy = 0;
      // For a module other than Etel a non-zero answer is handled as a refusal: it is logged with
      // its code and the command is completed here.
      if (take.module != DriveModule::Etel) {
        Report(MessageId::AxisPositioningError, take.answer, name, false);
        CompleteCommand(command);
        return kManualRefused;
      }
      return kMoveAccepted;
    }
  }
  return ResultOf(SendRule(command, MessageId::AxisPositioningError, name, false, busy));
}

}  // namespace

// Copies a request into a fresh argument record, or gives null when the list is missing, the
// request is larger than the record's data or the pool has no record. The caller owns the result
// and must attach it to a command or recycle it.
ArgumentRecord* NewArgumentWith(const void* bytes, size_t size) {
  if (ArgumentList == nullptr || size > sizeof(ArgumentRecord::data)) return nullptr;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return nullptr;
  // NewArgument hands the record out zeroed: only the request is copied in.
  std::memcpy(argument->data, bytes, size);
  argument->length = static_cast<int32_t>(size);
  return argument;
}

// An unknown module gives null, and a known one gives its list pointer as it stands, so callers
// test the result before moving a command.
CommandList* ModuleWaitListOf(DriveModule module) {
  switch (module) {
    case DriveModule::Etel:
      return EtelWaitList;
    case DriveModule::TwinCat:
      return TwinCatWaitList;
    case DriveModule::CanOpen:
      return CanOpenWaitList;
    case DriveModule::Pellor:
      return PellorWaitList;
    case DriveModule::Controller:
      return ControllerWaitList;
  }
  return nullptr;
}

// ---- elements ----

AxisDefinition* ManualElementAxis(const ManualElement& element) {
  // This and the next two accessors give null for an element of another kind, so callers can try
  // them in turn. They read the table afresh at each call, so a slot emptied by a reload also
  // gives null.
  return element.kind == ManualElementKind::PhysicalAxis ? AxisTable[element.index] : nullptr;
}
VirtualAxisDefinition* ManualElementPair(const ManualElement& element) {
  return element.kind == ManualElementKind::VirtualAxis ? VirtualAxesTable[element.index] : nullptr;
}
SpindleDefinition* ManualElementSpindle(const ManualElement& element) {
  return element.kind == ManualElementKind::Spindle ? SpindleTable[element.index] : nullptr;
}

ManualElement FindManualElement(std::string_view name, ManualSearch search) {
  if (search == ManualSearch::PhysicalOnly) {
    const int axis = FindAxisIndex(name);
    return axis >= 0 ? ManualElement{ManualElementKind::PhysicalAxis, axis, 0} : ManualElement{};
  }
  // Axis names come before spindle names, so a name used by both means the axis. In the result
  // pairAxis is 1 for the abscissa, 2 for the ordinate and 0 for anything outside a pair.
  const AxisNameMatch match = FindAxisName(name);
  switch (match.kind) {
    case AxisNameKind::PhysicalAxis:
      return {ManualElementKind::PhysicalAxis, match.index, 0};
    case AxisNameKind::Abscissa:
      return {ManualElementKind::VirtualAxis, match.index, 1};
    case AxisNameKind::Ordinate:
      return {ManualElementKind::VirtualAxis, match.index, 2};
    case AxisNameKind::None:
      break;
  }
  if (search == ManualSearch::AxesAndSpindles) {
    const int spindle = FindSpindleIndex(name);
    if (spindle >= 0) return {ManualElementKind::Spindle, spindle, 0};
  }
  return {};
}

// Kind 1 looks the element up by name and kind 2 by number; any other kind finds nothing. Numbers
// are searched through axes, then pairs, then spindles, and the first match wins.
ManualElement FindMethodElement(int iKindName, std::string_view name, int number) {
  if (iKindName == 1) {
    // A text the method's buffer cannot hold names nothing.
    if (name.size() >= kMethodNameChars) return {};
    return FindManualElement(name, ManualSearch::AxesAndSpindles);
  }
  if (iKindName != 2) return {};
  for (int i = 0; i < AxisCount; ++i) {
    if (AxisTable[i] != nullptr && AxisTable[i]->number == number) {
      return {ManualElementKind::PhysicalAxis, i, 0};
    }
  }
  for (int i = 0; i < VirtualAxesCount; ++i) {
    const VirtualAxisDefinition* pair = VirtualAxesTable[i];
    if (pair == nullptr) continue;
    // A pair takes two consecutive numbers: with number 10 the abscissa answers to 10 and the
    // ordinate to 11.
    if (pair->number == number) return {ManualElementKind::VirtualAxis, i, 1};
    if (pair->number + 1 == number) return {ManualElementKind::VirtualAxis, i, 2};
  }
  for (int i = 0; i < SpindleCount; ++i) {
    if (SpindleTable[i] != nullptr && SpindleTable[i]->number == number) {
      return {ManualElementKind::Spindle, i, 0};
    }
  }
  return {};
}

// The pointer leads into the table's own record, so it is good only as long as that record is. An
// element that is absent or no longer in its table gives an empty text, never null.
const char* ManualElementName(const ManualElement& element) {
  if (const AxisDefinition* axis = ManualElementAxis(element)) return axis->name;
  if (const VirtualAxisDefinition* pair = ManualElementPair(element)) {
    return element.pairAxis == 2 ? pair->ordinateName : pair->abscissaName;
  }
  if (const SpindleDefinition* spindle = ManualElementSpindle(element)) return spindle->name;
  return "";
}

// Axes and pair sides get negative ids and spindles positive ones, given numbers from 0 up. Axis 3
// gives -4, the pair numbered 10 gives -11 and -12, and spindle 2 out of 4 gives 2 + 4 + 1 = 7.
// Zero means no element.
int16_t ManualRequestId(const ManualElement& element) {
  if (const AxisDefinition* axis = ManualElementAxis(element))
    return static_cast<int16_t>(-1 - axis->number);
  if (const VirtualAxisDefinition* pair = ManualElementPair(element)) {
    return static_cast<int16_t>((element.pairAxis == 2 ? -2 : -1) - pair->number);
  }
  if (const SpindleDefinition* spindle = ManualElementSpindle(element)) {
    return static_cast<int16_t>(spindle->number + SpindleCount + 1);
  }
  return 0;
}

bool ManualMotionBlocked() {
  if (MachineRunning == 0) return true;
  const int16_t global = Settings().GlobaleBloccoMovimentazione;
  // A setting below 1 means no blocking variable is configured. With the setting at 12, motion is
  // blocked while GlobalVariables[12] is anything but 0.
  return global >= 1 && GlobalVariables[global] != 0.0;
}

// ---- the operations ----

int16_t JogAxis(std::string_view name, double velocity, const void* owner) {
  win32::Guard guard(ExecutiveLock());
  return JogLocked(FindManualElement(name, ManualSearch::AxesAndSpindles), nullptr, velocity,
                   owner);
}

int16_t JogAxisPair(std::string_view firstName, std::string_view secondName, double velocity,
                    const void* owner) {
  win32::Guard guard(ExecutiveLock());
  // Only axes are searched, so a spindle name given first matches nothing and no jog starts.
  const ManualElement first = FindManualElement(firstName, ManualSearch::AxesOnly);
  return JogLocked(first, &secondName, velocity, owner);
}

int16_t StopAxisCommand(std::string_view name) {
  win32::Guard guard(ExecutiveLock());
  return StopLocked(FindManualElement(name, ManualSearch::AxesAndSpindles));
}

int16_t StopAxisCommandMo(std::string_view name, CommandRecord* caller) {
  win32::Guard guard(ExecutiveLock());
  // With the machine not running there is nothing to wait for, so the caller's command stays on
  // its list.
  if (MachineRunning == 0) return 0;
  const ManualElement e = FindManualElement(name, ManualSearch::AxesAndSpindles);
  if (e.kind == ManualElementKind::None || !NameFits(e)) return 0;
  const AxisDefinition* axis = ManualElementAxis(e);
  // For a pair side or a spindle axis is null, so these take the driver path below. Without a
  // caller there is nobody to park, and the ordinary stop is enough.
  if (caller == nullptr || (axis != nullptr && !DrivenByDriver(*axis))) {
    // A module's axis: the module finishes the stop, the caller goes on.
    StopLocked(e);
    return 0;
  }
  // StopForCaller does not touch the owner slot, so the jog's ownership has to be dropped here.
  SetOwner(e, nullptr);
  return StopForCaller(e, caller);
}

// Starts the homing of a physical axis. Pair sides and spindles are not searched.
int16_t StartAxisCommand19(std::string_view name) {
  win32::Guard guard(ExecutiveLock());
  return HomingLocked(FindManualElement(name, ManualSearch::PhysicalOnly));
}

int16_t MoveAxisTo(std::string_view name, double position, double velocity, int mode) {
  // The lock is held through the position read of a relative move, so other users of ExecutiveLock
  // wait until that read has returned.
  win32::Guard guard(ExecutiveLock());
  return MoveLocked(FindManualElement(name, ManualSearch::AxesOnly), position, velocity, mode);
}

void StopJogsOwnedBy(const void* owner) {
  // Free slots hold null, so a null owner would match every element nobody is jogging and send a
  // stop to each.
  if (owner == nullptr) return;
  win32::Guard guard(ExecutiveLock());
  // A stop changes only its own element's owner slot, so each is stopped as it is found.
  auto stop = [](const ManualElement& e) {
    // The slot is cleared even if no stop follows, so an element that has left its table does not
    // keep an owner.
    SetOwner(e, nullptr);
    // The table may have been reloaded since: only what is still there is stopped.
    if (ManualElementName(e)[0] != '\0') StopLocked(e);
  };
  // All slots are walked, not just the current element count, because a reload may have shortened
  // the table after the jog began.
  for (int i = 0; i < kAxisTableSlots; ++i) {
    if (g_marks.axisOwner[i] == owner) stop({ManualElementKind::PhysicalAxis, i, 0});
  }
  for (int i = 0; i < kVirtualAxesTableSlots; ++i) {
    // Sides run from 1 to 2 as in pairAxis, while the owner array counts them from 0.
    for (int16_t side = 1; side <= 2; ++side) {
      if (g_marks.pairOwner[i][side - 1] == owner) stop({ManualElementKind::VirtualAxis, i, side});
    }
  }
  for (int i = 0; i < kSpindleTableSlots; ++i) {
    if (g_marks.spindleOwner[i] == owner) stop({ManualElementKind::Spindle, i, 0});
  }
}

// Tells who last started a jog of the element. The answer stays until a stop, another jog or a
// reset, even if the motion has ended by itself, and is null for an element of kind None.
const void* JogOwnerOf(const ManualElement& element) {
  win32::Guard guard(ExecutiveLock());
  const void** slot = OwnerSlotOf(element);
  return slot != nullptr ? *slot : nullptr;
}

void ResetManualAxisState() {
  win32::Guard guard(ExecutiveLock());
  // Forgets the owners and the logged-name marks without stopping anything or touching busy flags.
  // Jogs still running are no longer found by StopJogsOwnedBy, and a name that is too long is
  // logged once more.
  g_marks = ElementMarks{};
}
