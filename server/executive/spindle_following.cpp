/*
 * Keeps a lathe spindle's turning speed matched to the diameter at which the tool stands. A pass
 * reads the axis position into the command's argument, derives a speed from a product latched on
 * the first good read, and sends it to the driver. A pending send parks the command on the
 * motion-wait list with its request attached. State between passes lives in that argument and in
 * the spindle record, not in this code.
 */
#include "server/executive/spindle_following.h"

#include <cmath>
#include <numbers>
#include <string>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/manual_axis_commands.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"

namespace {

// Serves twice: as the distance from the reference within which no speed is sent, and as the
// distance from zero within which the division is avoided.
constexpr double kReferenceWindow = 0.01;
constexpr int32_t kSpindleWaitCode = 14;
constexpr int16_t kLatheSeverity = -4;

const char* DiameterAxisName(const SurfaceSpeedArgument& a) {
  if (a.axisKind == 1) {
    if (a.axisIndex < 0 || a.axisIndex >= kAxisTableSlots) return nullptr;
    const AxisDefinition* axis = AxisTable[a.axisIndex];
    return axis != nullptr ? axis->name : nullptr;
  }
  if ((a.axisKind == 2 || a.axisKind == 3) && a.axisIndex >= 0 &&
      a.axisIndex < kVirtualAxesTableSlots && VirtualAxesTable[a.axisIndex] != nullptr) {
    const VirtualAxisDefinition& pair = *VirtualAxesTable[a.axisIndex];
    return a.axisKind == 2 ? pair.abscissaName : pair.ordinateName;
  }
  return nullptr;
}

SpindleDefinition* SpindleOf(const SurfaceSpeedArgument& a) {
  if (a.spindleIndex < 0 || a.spindleIndex >= kSpindleTableSlots) return nullptr;
  return SpindleTable[a.spindleIndex];
}

// A command whose channel has gone: its argument back, its motion cancelled, ended.
void EndOrphan(CommandRecord* command) {
  ArgumentPool.RecycleArgument(ArgumentList, command->surfaceSpeed);
  // Cleared at once, so that SurfaceSpeedOf answers null instead of pointing into a recycled
  // record.
  command->surfaceSpeed = nullptr;
  // Without a return list the completion ends the command instead of sending it back to a list.
  command->returnList = nullptr;
  Executive().CancelCommandMotion(command);
  CompleteCommand(command);
}

// The speed as code 24 for the spindle: pending, the command waits for it on the motion-wait
// list; finished, the spindle is inactive.
void SendSpeed(CommandRecord* command, SpindleDefinition& spindle, double speed) {
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return;
  auto* request = reinterpret_cast<SpindleRequest*>(argument->data);
  *request = SpindleRequest{};
  request->header.code = kSpindleSpeedCode;
  request->header.id = command->handle;
  request->header.length = sizeof *request;
  win32::CopyText(request->name, sizeof request->name, spindle.name);
  request->speed = speed;
  argument->length = sizeof *request;
  SendDriverCommand(&request->header);
  if (request->header.pending == 0) {
    spindle.turning = 0;
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    return;
  }
  spindle.turning = 1;
  spindle.commandedSpeed = speed;
  // The record of the previous send is given back only now that the new one is pending and takes
  // its place.
  ArgumentPool.RecycleArgument(ArgumentList, command->requestArgument);
  command->requestArgument = argument;
  command->commandCode = kSpindleWaitCode;
  if (command->owner != nullptr && command->owner != MotionWaitList) {
    // Stored before the move, while owner still names the list the command must come back to.
    command->returnList = command->owner;
    CommandPool.MoveCommand(command->owner, MotionWaitList, command);
  }
}

}  // namespace

SurfaceSpeedArgument* SurfaceSpeedOf(CommandRecord* command) {
  if (command == nullptr || command->surfaceSpeed == nullptr) return nullptr;
  static_assert(sizeof(SurfaceSpeedArgument) <= sizeof(ArgumentRecord{}.data));
  return reinterpret_cast<SurfaceSpeedArgument*>(command->surfaceSpeed->data);
}

// A speed of 1000 at reference 50 gives the product 50000 x pi; position 25 then yields 2000, or
// 1500 if turnMax is 1500. Position -30 lies across the centre and yields turnMax.
double FollowingSpeed(const SurfaceSpeedArgument& a, double position, double turnMax) {
  const bool sameSide =
      a.referencePosition >= 0.0 ? position > kReferenceWindow : position < -kReferenceWindow;
  const double speed = sameSide ? a.product / (position * std::numbers::pi) : turnMax;
  const double magnitude = std::fabs(speed);
  // The finite test catches NaN, which the greater-than comparison alone would let through.
  if (!std::isfinite(magnitude) || magnitude > turnMax) return turnMax;
  return magnitude;
}

void RunSpindleFollowing(CommandRecord* command) {
  SurfaceSpeedArgument* a = SurfaceSpeedOf(command);
  if (a == nullptr) return;
  if (command->spindleFollowing == nullptr) {
    EndOrphan(command);
    return;
  }
  SpindleDefinition* spindle = SpindleOf(*a);
  const char* name = DiameterAxisName(*a);
  if (spindle == nullptr || name == nullptr) return;
  const AxisParameterReading reading = TryReadAxisParameter(name, AxisParameter::Position);
  if (!reading.read) {
    // Nothing here clears the flag, so an axis that keeps refusing logs one event, not one per
    // pass.
    if (a->readFailureLogged == 0.0) {
      a->readFailureLogged = 1.0;
      LogEvent(MessageText(MessageId::MotionRequestError) + std::to_string(reading.code) + '\r' +
                   MessageText(MessageId::AxisNameLabel) + name,
               kLatheSeverity);
    }
    return;
  }
  a->position = reading.value;
  if (a->phase != kSurfaceSpeedFollowing) {
    // Later passes reuse the product made here; it is worked out again only if the phase is no
    // longer 2.
    a->phase = kSurfaceSpeedFollowing;
    a->workingSpeed = a->speed;
    a->product = a->speed * a->referencePosition * std::numbers::pi;
  }
  // Written as a negated greater-than so that a NaN position also ends the pass.
  if (!(std::fabs(a->position - a->referencePosition) > kReferenceWindow)) return;
  // Without a TURN_MAX there is no speed the rule may command: the spindle keeps its own.
  if (!(spindle->turnMax > 0.0) || !std::isfinite(spindle->turnMax)) return;
  const double turnMax = spindle->turnMax;
  // FollowingSpeed returns a magnitude, so the sign goes on last; a direction of 0 counts as
  // positive.
  const double speed = FollowingSpeed(*a, a->position, turnMax) * (a->direction < 0.0 ? -1.0 : 1.0);
  a->workingSpeed = speed;
  SendSpeed(command, *spindle, speed);
}
