#pragma once
// The table words of a CNC block at run time: T (tool), D (corrector), O (origin). Each
// change of the tool state ends with register 9 resent to every process node.
//
//   T, no preselection, no M6 ─► the tool's life charged, macro (kind 4), tool current now:
//                                length LC, radius RT (of its corrector when D names one)
//   T with ToolPreparatorio
//     or M6 in the block      ─► programmed tool, change pending (macro kind 4 / -4); M6 changes
//   D without T               ─► the corrector's LC and RT (on the current tool's offsets)
//   D0                        ─► the tool's own LC and RT again
//   O0 / O1-O32               ─► origin offsets cleared / loaded from the origin table
//   D as a value (1-99)       ─► the data tool's axis offsets, radius and arm lengths; 0 clears
//
// A number that names no row (beyond the table's count) changes the state as above and loads
// nothing; a row is never read past its table. Caller holds ExecutiveLock (the block thread).
#include <cstdint>

struct CommandRecord;

// A tool row's run-time corrector table (ToolRow::correctorTable, AllocateBlock): a block
// with tool data fills entry n (1-99) and selects it; the selected entry's radius and length
// add to the tool's while it is in use.
inline constexpr int kToolCorrectorEntries = 100;
struct ToolCorrectorTable {
  int16_t selector;  // 0 none
  struct Entry {
    double radius;
    double length;
    double i;
  } entries[kToolCorrectorEntries];
};

// The data tool of a head that takes D as a plain value.
struct CncDataToolWords {
  int16_t number;
  int16_t row;
  double radius;   // R
  int16_t corner;  // the integer part of C
  double height;   // H
};
CncDataToolWords* GetCncDataToolWords(int16_t head);  // null outside 0-31
void ClearCncDataToolWords(int16_t head);

struct CorrectorRow;
struct HeadArea;
struct ToolOffsets;
struct ToolRow;
// The row of number n in a table of count rows (and capacity rows held), -1 none; the tool,
// corrector and origin rows of a head by number.
int RowOf(int n, int count, int capacity);
int ToolRowOf(const HeadArea& area, int n);
int CorrectorRowOf(const HeadArea& area, int n);
int OriginRowOf(const HeadArea& area, int n);
// A tool's or corrector's RT, LC, Free1-Free4 as a tool's offset record.
ToolOffsets OffsetsOf(const ToolRow& row);
ToolOffsets OffsetsOf(const CorrectorRow& row);

// The data tool of every head kind: its number, row, axis offsets, R, C, H cleared (the arm
// lengths back to the pair's own while a pair is set), or loaded from row (the arm lengths of
// the pair lengthened by the row's, the pair then set). Radius and corrector stay.
struct ChannelHeadRecord;
struct CncMotionWords;
struct VirtualAxisDefinition;
const VirtualAxisDefinition* FirstVirtualPair(const ChannelHeadRecord* node);
void ClearDataTool(CncMotionWords& words, int16_t head, const VirtualAxisDefinition* pair);
// reread: the row is read again even when loaded (a replay takes a loaded row as it stands).
void LoadDataTool(HeadArea& area, CncMotionWords& words, int16_t head,
                  const VirtualAxisDefinition* pair, int row, bool reread = true);
// D as a plain value: the data tool d (1-99) loaded with its corrector and radius, 0 clearing
// them. false: d names no data tool (nothing changed or, for a missing row, only cleared),
// so the offsets are not sent.
bool SelectDataTool(HeadArea& area, CncMotionWords& words, int16_t head,
                    const VirtualAxisDefinition* pair, double d, bool reread = true);
// The active origin's row read again into the origin offsets (a tool change).
void ReloadActiveOrigin(HeadArea& area, CncMotionWords& words, int16_t head);
void ReloadActiveOrigin(HeadArea& area, double* originOffset, int16_t head);

// 0 done, -999 pending motion still being sent (run again), -112 a refused motion end.
int16_t ExecuteTableBlockCnc(CommandRecord* channel);

// M6: a pending change charges the outgoing tool's life and reloads the current origin; the
// tool-change macro (kind 3) or else the change itself (the programmed tool current, its
// corrector's values when one is current), register 9, then the M6 macro (kind 1).
void ExecuteToolChangeCnc(CommandRecord* channel);
