/*
 * Keeps a drilling channel's reference holes and turns them into a placement correction for the
 * head. The settings reader fills the switches and the theoretical positions,
 * StoreMeasuredHoleForatrice adds measured centres in order, and FitHolePlacement compares the two
 * by index. All three share the channel part that DrillPartOf creates on first use. The result
 * goes to the head area's preparation state, so it is held per head and not in the channel part.
 */
#include "server/iso/drill/drill_hole_measurement.h"

#include <string>

#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/config/settings_convention.h"
#include "server/executive/channel_records.h"
#include "server/iso/drill/placement_fits.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

int32_t ReadInt(const DrillChannelPart& part, const std::string& key, const char* value) {
  // The file name comes from the part itself, so settingsFile must be filled before the
  // measurement settings are read.
  return ReadSettingInt32(part.settingsFile, kHoleMeasurementSection, key, value);
}
double ReadDouble(const DrillChannelPart& part, const std::string& key) {
  return ReadSettingDouble(part.settingsFile, kHoleMeasurementSection, key, "0");
}

}  // namespace

DrillChannelPart* DrillPartOf(CommandRecord* command) {
  IsoChannelRecord* record = command != nullptr ? command->drillChannel : nullptr;
  if (record == nullptr) return nullptr;
  // Made on first use and kept in the record, so later calls return the same part with its holes
  // and counters.
  if (record->drillPart == nullptr) {
    win32::Guard guard(AllocatorLock());
    record->drillPart = static_cast<DrillChannelPart*>(AllocateBlock(sizeof(DrillChannelPart)));
  }
  return record->drillPart;
}

void ReadHoleMeasurementForatrice(CommandRecord* command) {
  DrillChannelPart* part = DrillPartOf(command);
  if (part == nullptr) return;
  part->flagTraslorota = 0;
  part->flagScalatura = 0;
  part->measurementFinished = 0;
  part->nextHole = 0;
  part->holeSource = 0;
  part->listedHoles = 0;
  part->flagTraslorota = ReadInt(*part, "FlagTraslorota", "1");
  part->flagScalatura = ReadInt(*part, "FlagScalatura", "1");
  // Any value other than 1 counts as mode 2.
  part->mode = ReadInt(*part, "Mode", "1") == 1 ? int16_t{1} : int16_t{2};
  part->holeSource = ReadInt(*part, "MisuraDaPartProgram", "0");
  const int32_t listed = ReadInt(*part, "NumeroMAXMisuraDaFile", "0");
  // Clamped to the listed range: -3 becomes 0 and 100 becomes 64, which keeps the loop below
  // inside the table.
  part->listedHoles = listed < 0                      ? 0
                      : listed > kDrillListedHolesMax ? kDrillListedHolesMax
                                                      : listed;
  for (int32_t i = 0; i < part->listedHoles; ++i) {
    DrillHoleEntry& hole = part->holes[i];
    // Clears the whole entry, so no measured centre of an earlier run stays behind the new
    // theoretical one.
    hole = DrillHoleEntry{};
    const std::string n = std::to_string(i + 1);
    hole.theoreticalX = ReadDouble(*part, "XTeorico_" + n);
    hole.theoreticalY = ReadDouble(*part, "YTeorico_" + n);
    hole.diameter = ReadDouble(*part, "Diametro_" + n);
    hole.type = ReadInt(*part, "Tipo_" + n, "0");
  }
}

bool StoreMeasuredHoleForatrice(CommandRecord* command, double x, double y) {
  DrillChannelPart* part = DrillPartOf(command);
  // The index is checked at both ends before it is used; a full table refuses the hole and leaves
  // the count at 128.
  if (part == nullptr || part->measuredHoles < 0 || part->measuredHoles >= kDrillHoleEntries) {
    return false;
  }
  // The count is also the next free index, so the order of measuring must match the order of the
  // theoretical holes.
  DrillHoleEntry& hole = part->holes[part->measuredHoles++];
  hole.measuredX = x;
  hole.measuredY = y;
  // A full table ends the measurement: the holes so far are all there is to fit.
  if (part->measuredHoles == kDrillHoleEntries && part->measurementFinished == 0) {
    part->measurementFinished = 1;
    FitHolePlacement(command->drillChannel->headNumber, command);
  }
  return true;
}

void FitHolePlacement(int16_t head, CommandRecord* command) {
  HeadArea* area = GetHeadArea(head);
  DrillChannelPart* part = DrillPartOf(command);
  if (area == nullptr || part == nullptr) return;
  HeadPreparationState& s = area->preparation;
  // Both switches go off first, so every early return below leaves the head without an old
  // correction.
  s.placementRotation = 0;
  s.placementScaling = 0;
  const int n = part->measuredHoles;
  if (n < 1 || n > kDrillHoleEntries) return;
  double nx[kDrillHoleEntries];
  double ny[kDrillHoleEntries];
  double mx[kDrillHoleEntries];
  double my[kDrillHoleEntries];
  for (int i = 0; i < n; ++i) {
    nx[i] = part->holes[i].theoreticalX;
    ny[i] = part->holes[i].theoreticalY;
    // Entry i pairs the i-th measured centre with the i-th theoretical one; nothing here searches
    // for the nearest hole.
    mx[i] = part->holes[i].measuredX;
    my[i] = part->holes[i].measuredY;
  }
  // Each switch gates its own correction: FlagTraslorota the rotation and translation,
  // FlagScalatura the scale, fitted after the placement (about no placement without it).
  const bool place = part->flagTraslorota != 0;
  const bool scale = part->flagScalatura != 0;
  // One hole is not fitted at all, so it leaves both corrections off.
  if (n == 1 || (!place && !scale)) return;
  // Holds the angle, the translation in X and Y, and the centre in X and Y. It stays zero when
  // placement is off, so the scale fit then starts from angle 0 and no shift.
  double r[5] = {};
  if (place) {
    const int fitted =
        n == 2 ? FitPlacementTwoPoints(part->mode, nx[0], ny[0], nx[1], ny[1], mx[0], my[0], mx[1],
                                       my[1], &r[0], &r[1], &r[2], &r[3], &r[4])
               : FitPlacementLeastSquares(static_cast<int16_t>(n), nx, ny, mx, my, &r[0], &r[1],
                                          &r[2], &r[3], &r[4]);
    // The scale fit works on the placement found: none, no scale.
    if (fitted == 0) return;
    // Switched on only after a successful fit, together with the values it makes valid.
    s.placementRotation = 1;
    s.placementAngle = r[0];
    s.placementTranslation[0] = r[1];
    s.placementTranslation[1] = r[2];
    s.placementCentre[0] = r[3];
    s.placementCentre[1] = r[4];
  }
  if (!scale) return;
  double q[6] = {};
  // If this fit fails, the placement stored above stays in force and scaling stays off.
  if (FitPlacementRefined(r[0], r[1], r[2], static_cast<int16_t>(n), nx, ny, mx, my, &q[0], &q[1],
                          &q[2], &q[3], &q[4], &q[5]) == 0) {
    return;
  }
  s.placementScaling = 1;
  // The results are not stored in array order: q[0] and q[1] are the percentages, q[2] and q[3]
  // the reference, q[4] and q[5] the scale centre.
  s.placementReference[0] = q[2];
  s.placementReference[1] = q[3];
  s.placementPercent[0] = q[0];
  s.placementPercent[1] = q[1];
  s.placementScaleCentre[0] = q[4];
  s.placementScaleCentre[1] = q[5];
}
