#pragma once
// A drilling head's reference holes: the list its settings file gives (section "MisuraFori"),
// the holes the channel measures, and the placement and scale fitted from them, which the
// drilling block preparation then applies to every target.
//
//   ReadHoleMeasurementForatrice ─► switches, hole source, the listed holes (at most 64)
//   StoreMeasuredHoleForatrice   ─► entry n measured; the 128th finishes the measurement
//   FitHolePlacement             ─► FlagTraslorota: 2 holes the two-hole fit (Mode 1 or 2),
//                                   3 or more the least squares; FlagScalatura: then the
//                                   scale fit (after the placement when there is one)
//
// Callers hold ExecutiveLock (the drilling block thread, the channel start).
#include <cstdint>

#include "server/config/head_settings.h"
#include "server/iso/block/iso_block.h"

struct CommandRecord;
struct IsoChannelRecord;

inline constexpr int kDrillHoleEntries = 128;
inline constexpr int kDrillListedHolesMax = 64;
inline constexpr int kDrillPendingBlocks = 16;
inline constexpr const char* kHoleMeasurementSection = "MisuraFori";

struct DrillHoleEntry {
  double theoreticalX;
  double theoreticalY;
  double diameter;
  int32_t type;
  double measuredX;
  double measuredY;
};

// What a drilling channel keeps besides its channel record.
struct DrillChannelPart {
  char settingsFile[kHeadProgramSize];  // the head row's File_DB (a Windows path)
  int32_t measurementFinished;
  int32_t holeSource;  // MisuraDaPartProgram: non-zero the listed holes, 0 the library's
  int32_t nextHole;    // into the listed holes
  int32_t listedHoles;
  DrillHoleEntry holes[kDrillHoleEntries];
  int16_t mode;  // 1, or 2
  int32_t flagTraslorota;
  int32_t flagScalatura;
  int32_t measuredHoles;
  // The head row's event programs (1 start, 2 and 3 the ends of kinds 1 and 2, 4) and whether
  // an end already armed one.
  int32_t eventEnabled[4];
  char eventProgram[4][kHeadProgramSize];
  int32_t endEventArmed;
  // Library mode: the opening block made, and the blocks waiting to run before the next
  // instruction, the first in slot 0.
  int32_t openingMade;
  int16_t pendingCount;
  IsoBlockForatrice pending[kDrillPendingBlocks];
};

// The channel's part, made zeroed (under AllocatorLock) when it has none; null without a
// drilling channel record.
DrillChannelPart* DrillPartOf(CommandRecord* command);

void ReadHoleMeasurementForatrice(CommandRecord* command);
// The measured centre of the next hole; false when the table is full (the hole is dropped).
bool StoreMeasuredHoleForatrice(CommandRecord* command, double x, double y);
void FitHolePlacement(int16_t head, CommandRecord* command);
