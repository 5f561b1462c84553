/*
 * Measures from the positions of two axes to the point of the output action that kind selects in
 * the channel's record. A line takes the hypotenuse of the two differences; any other element type
 * goes through ArcDistance. The line case leaves the record alone, but the arc case writes
 * lastAngle and angleKnown into it, so each arc reading affects how the next is judged.
 */
#include "server/executive/remaining_distance.h"

#include <cmath>
#include <numbers>

#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/records/command_record.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kZeroAngle = 1e-7;      // rad: closer to 0 counts as 0
constexpr double kFullTurnBelow = 0.01;  // rad: a difference not above this is a full turn

// Position of one measured axis; 0 when the record names no axis of the tables.
double MeasuredPosition(const MeasuredAxis& axis) {
  const char* name = nullptr;
  switch (axis.kind) {
    case MeasuredAxisKind::Physical:
      if (axis.index >= 0 && axis.index < kAxisTableSlots && AxisTable[axis.index] != nullptr) {
        name = AxisTable[axis.index]->name;
      }
      break;
    case MeasuredAxisKind::Abscissa:
    case MeasuredAxisKind::Ordinate:
      if (axis.index >= 0 && axis.index < kVirtualAxesTableSlots &&
          VirtualAxesTable[axis.index] != nullptr) {
        const VirtualAxisDefinition& pair = *VirtualAxesTable[axis.index];
        name = axis.kind == MeasuredAxisKind::Abscissa ? pair.abscissaName : pair.ordinateName;
      }
      break;
    default:
      break;
  }
  return name != nullptr ? ReadAxisParameter(name, AxisParameter::Position) : 0.0;
}

double NormalisedAngle(double y, double x) {
  double angle = std::atan2(y, x);
  // Rounding can put a point on the zero ray at -1e-9; without this snap the next line would make
  // that nearly 2 pi.
  if (angle > -kZeroAngle && angle < kZeroAngle) angle = 0.0;
  if (angle < 0.0) angle += kTwoPi;
  return angle;
}

double ArcDistance(ActionGeometry& g, double p1, double p2) {
  const double current = NormalisedAngle(p2 - g.centre[1], p1 - g.centre[0]);
  const double target = NormalisedAngle(g.point[1] - g.centre[1], g.point[0] - g.centre[0]);
  double difference = g.elementType == static_cast<int16_t>(ActionElement::ClockwiseArc)
                          ? current - target
                          : target - current;
  // This also wraps a path across angle 0: clockwise from 0.5 to 6.0 gives -5.5, then about 0.78
  // rad.
  if (difference <= kFullTurnBelow) difference += kTwoPi;
  // Returns before lastAngle is updated, so the readings that follow still give 0: after 0.05, a
  // jump to 6.28 exceeds 3.19. Storing 6.28 would make the next reading report almost a full
  // circle.
  if (g.angleKnown != 0 && difference > g.lastAngle + std::numbers::pi) return 0.0;
  g.lastAngle = difference;
  g.angleKnown = 1;
  const double radius = std::hypot(g.point[0] - g.centre[0], g.point[1] - g.centre[1]);
  return difference * radius;
}

ActionGeometry* GeometryOf(CncOutputActions& actions, int16_t kind) {
  switch (static_cast<ActionKind>(kind)) {
    case ActionKind::Distance2:
      return &actions.kind2.geometry;
    case ActionKind::Approach:
      return &actions.approach.geometry;
    case ActionKind::Distance4:
      return &actions.kind4.geometry;
  }
  return nullptr;
}

}  // namespace

void RemainingDistance(CommandRecord* channelCommand, int16_t kind, double* result) {
  if (result == nullptr) return;
  *result = 0.0;
  if (channelCommand == nullptr) return;
  IsoChannelRecord* channel = channelCommand->cncChannel;
  if (channel == nullptr || channel->headList == nullptr) return;
  ActionGeometry* geometry = GeometryOf(channel->outputActions, kind);
  if (geometry == nullptr) return;
  const double p1 = MeasuredPosition(geometry->axes[0]);
  const double p2 = MeasuredPosition(geometry->axes[1]);
  if (geometry->elementType == static_cast<int16_t>(ActionElement::Line)) {
    *result = std::hypot(geometry->point[0] - p1, geometry->point[1] - p2);
  } else {
    *result = ArcDistance(*geometry, p1, p2);
  }
}
