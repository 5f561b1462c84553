#pragma once
// The replay of a block while a channel runs in a replay mode: a replay run (start bit 8), a
// motion-only run (bit 9) or a restart search (bit 16). The routines bring the head to the
// state the block's executors would leave - modal words, tool, corrector, tool data, origin,
// feed, speed, spindle and coolant - without moving an axis, switching an output, waiting or
// running a macro, and report the block's path to the clients. The step machine that calls
// them is ScanRestartState* (head_block_step.h).
//
// One implementation serves the three head kinds; where they differ:
//   table words   CNC: T= / D= measure and write their rows, the RQP wear entry, the change
//                 at T unless ToolPreparatorio defers it to M6; drilling and lathe: no writes,
//                 the change always at T, the leaving tool's life charged
//   G codes       CNC: G0, G4 and G81-G89 drain the look-ahead first, G78/G79 switch the
//                 tangential axis, on a direct-join channel a G1's Z is the engage depth
//                 (second-list values 4 and 23); drilling and lathe: G78/G79 change nothing
//   M codes       CNC: the head's queued motion goes out first (-999 while it waits), M6
//                 applies a pending tool; M30 resets the kind's modal state (9999); the
//                 negative codes (a stream's head events) store their E and $ and are kept
//                 as the head's event codes, their programs never run; drilling and lathe
//                 keep -1 and -2 of the first group only
//   notices       CNC: once per block, only when the element moves a plane axis, not posted
//                 during a restart search, with the label the block defines; drilling:
//                 filled, never posted; lathe: the tool-nose centre path, posted whatever
//                 the restart flag
//
// Rows are read through the row readers' loaded flag: a search over a long program reads a
// row once, and again only after a T= / D= wrote it.
//
// Results: 0 done, -999 the command waits (it has left its list), 9999 program end (M30),
// -18 no motion element could be built. Callers hold ExecutiveLock (the head's block thread).
#include <cstdint>

struct CommandRecord;
struct IsoBlock;
struct IsoBlockForatrice;
struct IsoBlockTornio;
struct MotionElement;

inline constexpr int16_t kReplayElementFailed = -18;
inline constexpr int16_t kReplayEnd = 9999;
// Event codes of the replay's block notices.
inline constexpr int32_t kReplayEventCodeCnc = 195122;
inline constexpr int32_t kReplayEventCodeDrillLathe = 195124;
// Tool-request kinds: a T word, and an M6.
inline constexpr int16_t kToolRequestSelect = 4;
inline constexpr int16_t kToolRequestChange = 3;

// The last tool request of a head, kept for the operator pages. Index = head 0-31.
struct ToolRequestRecord {
  int16_t kind;     // 3 after M6, 4 after T
  int16_t pending;  // 1: a T word waits for no M6 (the head changes at T)
  int16_t previousRow, previousTool;
  int16_t newRow, newTool;
};
ToolRequestRecord* GetToolRequestRecord(int16_t head);  // null outside 0-31
void ClearToolRequestRecord(int16_t head);

// Kind 4 reads the rows of the tool in the spindle and of toolNumber (the first 100 rows) and
// stamps the head's tool-life clock; kind 3 only stores the kind. 0.
int16_t RecordToolRequestCnc(CommandRecord* channel, int16_t kind, int16_t toolNumber);
int16_t RecordToolRequestForatrice(CommandRecord* channel, int16_t kind, int16_t toolNumber);
int16_t RecordToolRequestTornio(CommandRecord* channel, int16_t kind, int16_t toolNumber);

// T, D, O and tool-data D of the block in execution.
int16_t ReplayTableWordsCnc(CommandRecord* channel);
int16_t ReplayTableWordsForatrice(CommandRecord* channel);
int16_t ReplayTableWordsTornio(CommandRecord* channel);
// The block's G53 (origin and tool data put aside) and G54 (both read back). 0.
int16_t ReplayOriginSelectForatrice(CommandRecord* channel);
int16_t ReplayOriginSelectTornio(CommandRecord* channel);
// F to the programmed feed, S to both speeds; no feed flag changes. 0.
int16_t ReplayFeedSpeedForatrice(CommandRecord* channel);

// M group A (slot 1 or 2): spindle, coolant, clamp and orientation states.
int16_t ReplayMCodesACnc(CommandRecord* channel, int16_t slot);
int16_t ReplayMCodesAForatrice(CommandRecord* channel, int16_t slot);
int16_t ReplayMCodesATornio(CommandRecord* channel, int16_t slot);
// M group B: M0, M5, M6, M9, M30 (9999).
int16_t ReplayMCodesBCnc(CommandRecord* channel, int16_t slot);
int16_t ReplayMCodesBForatrice(CommandRecord* channel, int16_t slot);
int16_t ReplayMCodesBTornio(CommandRecord* channel, int16_t slot);

// The block's G code and its element: 0, -18 without an element; G78 on a CNC head 1 when
// axis words remain.
int16_t ReplayGCodeCnc(CommandRecord* channel);
int16_t ReplayGCodeForatrice(CommandRecord* channel);
int16_t ReplayGCodeTornio(CommandRecord* channel);

// An element of a replayed block: the head's path-mode word, then a notice for each process
// node whose axes it moves (a CNC element the look-ahead keeps is reported when it leaves).
int16_t ReplayElementCnc(const MotionElement* element, CommandRecord* channel);
int16_t ReplayElementForatrice(const MotionElement* element, CommandRecord* channel);
int16_t ReplayElementTornio(const MotionElement* element, CommandRecord* channel);

// The channel's block notice for a replayed block; element null: the block without one. The
// process command is not used. 0.
int16_t BuildRestartMoveCnc(CommandRecord* channel, CommandRecord* process, IsoBlock* block,
                            const MotionElement* element);
int16_t BuildRestartMoveForatrice(CommandRecord* channel, CommandRecord* process,
                                  IsoBlockForatrice* block, const MotionElement* element);
int16_t BuildRestartMoveTornio(CommandRecord* channel, CommandRecord* process,
                               IsoBlockTornio* block, const MotionElement* element);

// A '>' line's directive during a replay: the kind's header-directive executor, whose result
// is returned (the drilling and lathe heads have none yet: 0).
int16_t ReplayHeaderDirectiveCnc(CommandRecord* channel);
int16_t ReplayHeaderDirectiveForatrice(CommandRecord* channel);
int16_t ReplayHeaderDirectiveTornio(CommandRecord* channel);

// The block macro's step: no macro runs in a replay.
int16_t DoNothing();

// G53 / G54 of a drilling (and, replayed, a lathe) head on the given origin offsets: G53 puts
// the active origin and data tool aside (rows as index + 1) and clears them, G54 reads them
// back (reread: even when loaded, as the drilling origin phase does; the replay takes loaded
// rows as they stand).
struct CncMotionWords;
struct HeadArea;
struct VirtualAxisDefinition;
void SelectOriginForatrice(HeadArea& area, CncMotionWords& words, double* originOffset,
                           int16_t head, const VirtualAxisDefinition* pair, int16_t code,
                           bool reread);
