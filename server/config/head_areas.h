#pragma once
// The 32 head areas: the whole run state of each head that runs ISO programs (CNC, drilling
// and lathe heads share the array; the head settings decide which numbers a kind uses).
//
// Lifecycle: the array is static (zero at process start); the global set-up clears every
// area (PrepareHeadAreas), the executive's stop clears them again keeping what a head thread
// relies on (ClearHeadArea); the program loaders give an area its kind's modal defaults and
// reset it at each program start (head_state.h and head_reset.h of the ISO folder). An area
// is never freed; its run-time buffers (the profile buffer, the tool rows' corrector tables)
// are blocks of AllocateBlock, freed under AllocatorLock.
//
// Every access is made under ExecutiveLock. Units: positions, feeds and radii in the head's
// program units (mm, or inch while inchMode is set); feeds per minute; ticks in ms.
//
// Arrays of nine follow the position slots 1-9 (index 0 = slot 1, letters X Y Z A B C U V W).
#include <cstdint>
#include <span>
#include <type_traits>

#include "server/config/head_preparation_state.h"

inline constexpr int kHeadAreaCount = 32;
inline constexpr int kHeadAreaAxes = 9;         // axis slots X Y Z A B C U V W
inline constexpr int kHeadAreaParameters = 32;  // ParameterCount after a clear
inline constexpr int kHeadParameterMax = 8000;  // E1..E8000
inline constexpr int kHeadTableText = 64;       // 63 characters and the NUL
inline constexpr int kHeadTablePath = 260;
inline constexpr int kHeadToolRowCount = 100;
inline constexpr int kHeadCorrectorRowCount = 100;
inline constexpr int kHeadDataToolRowCount = 100;
inline constexpr int kHeadOriginRowCount = 33;
inline constexpr int kHeadMacroSlotCount = 32;
inline constexpr int kMacroSlotEntries = 32;
inline constexpr int kHeadPendingMessage = 66;  // 65 characters and the NUL, as text2
inline constexpr int kHeadMGroups = 8;
inline constexpr int kHeadGGroups = 10;

// ---- the rows of the per-head tables (read and written by the table readers) ----

// Each row begins with its number: row index + 1 once loaded, 0 while not.
struct ToolRow {
  int16_t number;
  char Descrizione[kHeadTableText];
  double Diametro;
  double Passo;
  int16_t FlagMMInchPasso;
  double RT, LC, NM, PM, PD, Spec, Size;
  double MaxLife, MinLife, RealLife;  // minutes
  double CP, SC;
  char PartProgramGAL[kHeadTableText];
  double Free1, Free2, Free3, Free4;
  void* correctorTable;  // run-time corrector table, AllocateBlock; not in the file
  double taskSetValue;   // what a drilling tool-change task measured (L17, L36); not in the file
};

struct DataToolRow {
  int16_t number;
  char Descrizione[kHeadTableText];
  double V[kHeadAreaAxes];
  double V_O[kHeadAreaAxes];
  double D[kHeadAreaAxes];  // only DX, DY, DZ are read
  double R, C, H, Raggio;
  double V_L[3];
  double V_O_L[3];
  double V_shift[4];
};

struct CorrectorRow {
  int16_t number;
  char Descrizione[kHeadTableText];
  double RT, LC, Free1, Free2, Free3, Free4;
};

struct OriginRow {
  int16_t number;
  char Descrizione[kHeadTableText];
  double axis[kHeadAreaAxes];  // X Y Z A B C U V W
};

struct MacroSlot {
  int16_t kind;  // 0 none, 1 M, 2 G
  int16_t code;  // iD, or the catch-all threshold
  char Descrizione[kHeadTableText];
  char PartProgramGAL[kHeadTableText];
  int16_t inputCount;
  int16_t inputLocal[kMacroSlotEntries];
  char inputName[kMacroSlotEntries][32];
  int16_t outputCount;
  int16_t outputParameter[kMacroSlotEntries];
  char outputExpression[kMacroSlotEntries][32];
};

// The offsets of one tool in effect: RT, LC, Free1-Free4.
struct ToolOffsets {
  double value[6];
};

// M groups, in record order.
enum HeadMGroup : int {
  kMGroupToolChange = 0,  // 6
  kMGroupSpindle = 1,     // 3, 4, 5
  kMGroupExecutor = 2,
  kMGroupCoolant = 3,  // 7, 8, 9
  kMGroupFifth = 4,
  kMGroupSixth = 5,
  kMGroupEndState = 6,  // 30 after an M30
  kMGroupEighth = 7,
};

// G groups, in record order.
enum HeadGGroup : int {
  kGGroupUnits = 0,         // 70, 71
  kGGroupPlane = 1,         // 17, 18, 19
  kGGroupCannedCycle = 2,   // 80 and the cycle codes
  kGGroupCompensation = 3,  // 40, 41, 42
  kGGroupDistance = 4,      // 90, 91
  kGGroupScaling = 5,       // 50, 51
  kGGroupMotionState = 6,   // 0, 8, 9
  kGGroupOriginShift = 7,   // 0, 92
  kGGroup75 = 8,            // 75, 76
  kGGroup78 = 9,            // 78, 79
};

// What the drilling record of GetSubSystemProcessRecord reads and keeps of a drilling head.
// The production rate is sampled over two windows of ten entries; between samples the last
// time entry holds the tick of the previous sample (the rate stamp) and the last counter
// entry the piece counter then.
inline constexpr int kDrillRateWindow = 10;
struct DrillHeadCounters {
  int32_t counters[3];    // drilling record elements 0-2
  uint32_t runStartTick;  // 0 not set
  uint32_t runStopTick;   // 0 not set
  int32_t pieceCounter;
  uint32_t timeWindow[kDrillRateWindow];    // ms between samples; last: the rate stamp
  int32_t counterWindow[kDrillRateWindow];  // pieces between samples; last: the counter then
  double rate;                              // pieces per minute, as last sampled
  double values[2];                         // drilling record elements 6-7
  int32_t further[5];                       // drilling record elements 8-12
};
// The drilling head's PARAMETERS block: 20 values, copied whole.
inline constexpr int kDrillParameterValues = 20;
struct DrillHeadParameters {
  double value[kDrillParameterValues];
};

// Run-state values.
inline constexpr int32_t kRunStateIdle = 0;
inline constexpr int32_t kRunStateRunning = 1;
inline constexpr int32_t kRunStateOneLine = 3;
inline constexpr int32_t kRunStateHeld = 5;
// The area a configured head row works on: the area of the row's head number, or the row's
// own index when the number names no area.
inline int16_t RowHeadArea(int row, int16_t headNumber) {
  return headNumber >= 0 && headNumber < kHeadAreaCount ? headNumber : static_cast<int16_t>(row);
}
// HeadArea::restartState: a restart's return moved the plane axes; the tool axis goes next.
inline constexpr int16_t kRestartReturnDone = 2;
inline constexpr int16_t kRestartToolAxisNext = 4;
inline constexpr int16_t kEndStateEnded = 30;

struct HeadArea {
  int16_t headNumber;          // 0..31, the area's own index
  int16_t interpolatedMotion;  // 1 while the element being built moves at feed
  double rapidFeed;
  double feed;    // programmed feed (F)
  double speed;   // programmed spindle speed (S)
  double speed2;  // spindle speed copy (PARAMETERS 5)
  // Spindle and program switches.
  int16_t spindleDirection;  // 0 after M3, 1 after M4
  int16_t restartState;      // 0 normal, 1 reposition, 2 pre-move queued, 3 after a wait,
                             // 4 the tool axis's return next
  int16_t OptionalBlocksOn;  // the parsers read on past a '/'
  int16_t lookAheadWait;     // look-ahead-wait flag
  int16_t lookAheadEnable;
  // Executor words.
  int16_t executorWord;         // cleared by the reset and the defaults
  int16_t executorWordDefault;  // cleared by the defaults
  double feedOverride;          // 1.0 after the defaults
  double secondFactor;
  double executorDoubles[6];
  int16_t executorWord16;
  int32_t executorWord32;
  double preparedPlanePoint[2];  // end of the last prepared block in the plane
  // Position slot of the logical axes 1-9: plane abscissa, ordinate, normal, then the rest.
  int16_t axisIndexMap[kHeadAreaAxes];
  double newestPreparedPosition[kHeadAreaAxes];  // end of the last prepared block
  double preparedPosition[kHeadAreaAxes];        // its start
  double compensationWords[8];
  int16_t inchMode;  // 1 inches (G70), 0 mm (G71)
  int16_t defaultsWords[2];
  double cncDefaultsSets[2][kHeadAreaAxes];
  int16_t axisIndexMap2[kHeadAreaAxes];      // the second map, 1..9 at set-up
  double programmedPosition[kHeadAreaAxes];  // end of the last executed element
  double previousPosition[kHeadAreaAxes];    // its start
  double executorDoubles9[kHeadAreaAxes];    // cleared by the CNC defaults
  double lastLongMoveStart[kHeadAreaAxes];   // start of the last move longer than 1
  // E parameters: parameter n at index n - 1.
  int32_t ParameterCount;
  double Parameters[kHeadParameterMax];
  // Table region.
  char originFile[kHeadTablePath];
  char toolFile[kHeadTablePath];
  char correctorFile[kHeadTablePath];
  char slotParamFile[kHeadTablePath];
  char slotGmFile[kHeadTablePath];
  int16_t originCount;
  int16_t toolCount;
  int16_t correctorCount;
  int16_t macroSlotCount;
  OriginRow origins[kHeadOriginRowCount];
  ToolRow tools[kHeadToolRowCount];
  CorrectorRow correctors[kHeadCorrectorRowCount];
  MacroSlot macroSlots[kHeadMacroSlotCount];
  ToolOffsets toolOffsets[kHeadToolRowCount];
  // Compensation state and macro bookkeeping.
  int16_t compensationState;
  int16_t macroKind;
  int16_t macroSlot;
  int16_t toolChangePending;
  // Active origin, tool and corrector.
  int16_t activeOrigin;
  int16_t activeOriginRow;
  int16_t toolInSpindle;
  int16_t toolInSpindleRow;  // -1 none
  int16_t programmedTool;    // T
  int16_t activeCorrector;   // D
  uint32_t toolLifeStamp;    // tick of the last tool-life accounting
  int16_t lastGCode;
  int16_t lastMCode;
  // The last head event codes a replay met instead of running their programs: first -1
  // or -2 (end, start of a cut), second -3 to -5.
  int32_t eventCode[2];
  int16_t modalFeedMotion;  // 0 while G0 is modal, 1 while G1, G2 or G3
  int16_t feedCommand;      // 1 the current block moves at feed
  int16_t preparedFeed;     // 1 the last prepared block moves at feed
  int16_t configuredUnit;   // 1 the configuration is in inches
  int16_t unitWord;         // copied by the defaults into unitWordCopy
  int16_t unitWordCopy;
  int16_t mirror[3];              // slots 1, 2, 3
  uint32_t programStartTick;      // 0 not set
  uint32_t programEndTick;        // 0 not set
  int16_t mGroups[kHeadMGroups];  // HeadMGroup
  int16_t activeMotionCode;       // 0/1 line, 2, 3 arcs, 78 marker
  int16_t gGroups[kHeadGGroups];  // HeadGGroup
  int16_t latheResetWord;
  int16_t tangentialAxisEnabled;
  int16_t CommentOpen;  // a /* comment runs on into the next line
  int16_t resetWord;
  int16_t InterpreterMode;
  // Run state and its second word (a hold keeps the state there): 0 after the reset, 1
  // running, 2 or 4 at the end, 5 held, 11 while a head event program runs.
  int32_t runState[2];
  int16_t PendingMessageFlag;
  char PendingMessage[kHeadPendingMessage];
  int16_t profileCycleState;
  void* profileBuffer;  // lathe profile cycle, AllocateBlock
  int16_t dataToolCount;
  int16_t TipoTool;
  DataToolRow dataTools[kHeadDataToolRowCount];
  char dataToolFile[kHeadTablePath];
  int16_t toolOrientation;  // 0..8, lathe tool
  int16_t MachineType;
  int16_t toolNoseState;  // -1, 0, 1, 2
  int16_t latheWord2;
  int16_t latheResetWords[2];
  double latheDefaultsSets[2][kHeadAreaAxes];
  DrillHeadCounters drillCounters;  // the drilling reset clears the counters and windows
  DrillHeadParameters drillParameters;
  int16_t drillLibraryMode;  // 2 while the head runs library instructions (P counts from 0)
  double drillDefaultsSets[2][kHeadAreaAxes];
  int16_t drillDefaultsWords[kHeadAreaAxes];
  double drillDefaultsDoubles[kHeadAreaAxes];
  int16_t cncWordBeforeArc;
  int16_t LastArcCode;  // G2 / G3 remembered
  double LastArcRadius;
  // What the set-up and the COM methods keep beside the interpretation.
  int16_t isoChannelInUse;  // an ISO channel runs on this head
  int16_t initialised;      // 1 once cleared and set up for a program
  int16_t toolLifeSwitch;
  int16_t offsetsSent;  // 0 until the head's axis offsets went out with a motion block
  // Lathe program load.
  double latheFactor;
  double manualShift[kHeadAreaAxes][2];
  int16_t afterG6Word;
  HeadPreparationState preparation;
  // CNC program load: the kind the area was set up for (kHeadKindCnc), and whether a
  // configured process keeps it between programs.
  int16_t headKind;
  int16_t keptForProcess;
  // A tool change's outgoing and incoming tools (number 0: none; rows -1: none).
  int16_t outgoingTool;
  int16_t outgoingToolRow;
  int16_t incomingTool;
  int16_t incomingToolRow;
  // The drilling cycle words of a drilling head's nodes (the last node's): H, Z, Q, K with
  // their flags, the drilling type code and the head's offsets.
  int16_t drillHFlag, drillZFlag, drillQFlag, drillKFlag;
  double drillH, drillZ, drillQ, drillK;
  int32_t drillTypeCode;
  double drillHeadOffset[2];
  // A drilling head in library mode: the running program's instruction file (0 none), the
  // current and preselected tools, the last tool change's value and allowance, the holes
  // drilled since (and a second counter), the last instruction and the file's information.
  int16_t drillInstructionFile;
  int32_t drillCurrentTool;
  int32_t drillPreselectedTool;
  double drillToolValue;
  int32_t drillToolAllowance;
  int32_t drillHolesSinceChange;
  int32_t drillSecondHoleCounter;
  int32_t drillLastIdentifier;
  int32_t drillFileInformation;
  // What a drilling G53 put aside for G54: origin and tool-data rows as index + 1, 0 none.
  int16_t rememberedOrigin;
  int16_t rememberedDataTool;
  // A worn-out tool's change that had to wait for the head's motion: the block thread runs
  // the change at its next visit.
  int16_t toolChangeRetry;
  // A drilling head's canned cycle: holes counted by each NORM step, and the drilling time
  // (seconds) between the start of the depth move and its end.
  int32_t holeCounters[4];
  uint32_t drillStartTick;  // 0 not set
  double drillTime;
  // A lathe head's keyed text lists (iso/lathe_keyed_texts.h): the replay-run, recording and
  // replay flags and the key of the list its keyed operations work on (1 or more).
  int16_t keyedReplayRun;
  int16_t keyedRecording;
  int16_t keyedReplay;
  int16_t keyedTextKey;
  // A lathe head's executors (iso/lathe_motion_executor.h): the tool-nose compensation request
  // (G41/G42 with an orientation 1-8; toolNoseState follows it), the thread lead (program
  // units per turn) and the thread cycle's state (0 idle; 1, 2, 4, 5, 6 between its phases),
  // the repeat-element word (the next target copy builds the last element again), and the G96
  // word (96 while constant surface speed is on).
  int16_t toolNoseRequest;
  double threadLead;
  int16_t threadCycleState;
  int16_t repeatElement;
  int16_t g96Word;
  // Elements a drilling restart search reported done in place of drilling them.
  int32_t drillReplayCount;
};
inline constexpr int16_t kHeadKindCnc = 3;
inline constexpr int16_t kHeadKindDrill = 5;
static_assert(std::is_trivially_copyable_v<HeadArea>, "an area is cleared with memset");

namespace head_areas_detail {
extern HeadArea g_headAreas[kHeadAreaCount];
}  // namespace head_areas_detail

// Area 0..31; null out of range. Inline: a block's preparation asks for its head's area some
// twenty times.
inline HeadArea* GetHeadArea(int head) {
  return head >= 0 && head < kHeadAreaCount ? &head_areas_detail::g_headAreas[head] : nullptr;
}
// E1..E(ParameterCount) of a head (the count held within 0..8000); empty out of range.
std::span<double> HeadParameters(int head);

// Clears every area (run-state words too) and sets what the set-up gives it; rapid, feed and
// speeds come from the CNC channel settings as held (their defaults until ParametriCNC is
// read, when LoadCncHeadSettings refreshes them).
void PrepareHeadAreas();
// The same for one area after freeing its buffers. keepRunState (the executive's stop) also
// keeps the tool in spindle and its row, which the head threads go on with.
void ClearHeadArea(HeadArea& area, int headNumber, bool keepRunState);
// Rapid, feed and both speeds of every area (the CNC channel load refreshes them).
void SetHeadAreaFeeds(double rapidFeed, double feed, double speed);

// The one unit conversion of all head kinds: value * 25.4 when the head works in inches and
// the axis number is 0 (speeds), 1-3 or 7-9; unchanged for 4-6 (A, B, C), other numbers, a
// head in mm and a head outside 0-31.
double InchToMm(double value, int16_t head, int16_t axisNumber);

// Values 1, 2 and 5-30 of a head's status, as the process records and GTK report them (places
// 0, 3 and 4 are the caller's): 1 active origin, 2 tool in the spindle, 5 second speed, 6 feed,
// 7-10 the tool row's corrections 2-5, 11-19 the newest prepared positions, 20 the tool's
// radius, 21 the speed, 22-30 the prepared positions. out holds kHeadValueCount values.
inline constexpr int kHeadValueCount = 31;
void ReadHeadValues(const HeadArea& a, double* out);
// The radius of the head's tool in the spindle: its row's RT, 0 with no tool.
double ActiveToolRadius(const HeadArea& a);
