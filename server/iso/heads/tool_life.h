#pragma once
// Tool life: the minutes a head's tool spends in the spindle, charged against its RealLife,
// and the writer that puts RealLife back into the head's tool file.
//
// The life of the tool in the spindle (HeadArea toolInSpindle and toolInSpindleRow) counts
// while its row is loaded and its MaxLife is not 0 (on a drilling head only for a time
// tool, a row whose Spec is not 0). The head's toolLifeStamp is the tick of the last
// accounting, 0 none; elapsed time is the unsigned difference of 32-bit ticks, so it holds
// across the tick's wrap.
//
// Callers hold ExecutiveLock (the channel control, the block threads, the table executor,
// the end of an ISO process).
#include <cstdint>
#include <optional>

struct CommandRecord;
struct HeadArea;
struct ToolRow;

enum class ToolLifeKind {
  Time,         // CNC and lathe heads
  DrillingTime  // drilling heads: only a row with Spec not 0 counts time
};

// The row of the tool in the spindle when its life counts, else null.
ToolRow* ToolWithLife(HeadArea& area, ToolLifeKind kind = ToolLifeKind::Time);

// A drilling head's tool in the spindle whose life counts holes (MaxLife set, Spec 0), else
// null; its holes are the head's drillHolesSinceChange.
ToolRow* HoleToolInSpindle(HeadArea& area);

// RealLife of the tool in the spindle after the time since the stamp, nullopt when its life
// does not count, there is no stamp or no time has passed. Changes nothing (the executive's
// check keeps the value only when it falls below MinLife).
std::optional<double> ToolLifeAt(HeadArea& area, uint32_t now,
                                 ToolLifeKind kind = ToolLifeKind::Time);

// Charges that time: RealLife := ToolLifeAt and a new stamp. false when nothing was charged.
bool ChargeToolLife(HeadArea& area, uint32_t now, ToolLifeKind kind = ToolLifeKind::Time);

// A new stamp, taken when the tool in the spindle has a life (a cycle start: the time held
// does not count). A tick of 0 is stamped as 1, since 0 means no stamp.
void RestartToolLifeClock(HeadArea& area, uint32_t now);
void StampToolLife(HeadArea& area, uint32_t now);

// Writes RealLife of the tool's row into section T<row+1> of the head's tool file, in the
// shortest text that reads back as the same number; nothing else of the row is written, so
// what the station edited since the row was read stays. Nothing for tool 0, a tool whose
// row is not loaded, a non-finite value, or a command without CNC channel record.
void WriteToolLifeCnc(CommandRecord* channel, int16_t toolNumber);
// The same for a drilling channel's head.
void WriteToolLifeForatrice(CommandRecord* channel, int16_t toolNumber);
// The same for a lathe channel's head.
void WriteToolLifeTornio(CommandRecord* channel, int16_t toolNumber);
