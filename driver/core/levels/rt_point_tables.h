#pragma once
// Point tables: buffers of points that level 8 runs, each point one double per table axis
// (the first axis leads, the others follow). Code 31 creates, fills, closes, starts, stops and
// frees them; code 32 reads a table's state. A table's buffer comes from the pool through the
// driver's deferred request (a call answers 69 until the driver has served it) and holds the
// record, its three rows (residuals, origins, the approach row directly before the points)
// and the points.
//
// The registry (root entry 23) holds 50 ten-byte entries {table number, pool slot + 1, bytes};
// a table number of 0 is a free entry. No pointer crosses to the server: code 32 answers the
// entry's token (its index + 1).
//
// Code 31 record (42 bytes and more; the automation language's HEC sends it):
//   12 width n (int16, the count of entries), 14 kind (int16), 16 options (int32; the table's
//   run flags are copied back here on 0 and 69), 20 table number (int16), 22 points (int32),
//   26 n entries {axis name (8 bytes), double}. The start value of kinds 4 and 6 is the double
//   at 34 (the first entry's value).
//   Kind 8: 26 offset of the block in the driver's shared area (uint32, its token), 30 bytes
//   (uint32); the block holds whole points of n doubles.
// Code 32 record (32 bytes): 12 table number (int32); answers at 16 the state bits, 20 the
//   points done, 24 the points stored, 28 the token.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"

inline constexpr uint16_t kRtTableAxesMax = 8;
inline constexpr uint32_t kRtTableSpecialsMax = 8;

// Run flags (RtPointTable::runFlags).
enum RtTableRun : uint32_t {
  kRtRunLeadActual = 1u << 1,   // lead with the actual position
  kRtRunExtrapolate = 1u << 2,  // lead one step ahead
  kRtRunCyclic = 1u << 4,
  kRtRunCoast = 1u << 5,  // followers coast out at the end
  kRtRunStreamed = 1u << 6,
  kRtRunOriginShift = 1u << 8,
  kRtRunReverse = 1u << 16,
  kRtRunStopping = 1u << 17,
  kRtRunFollowerMoving = 1u << 18,
  kRtRunFinished = 1u << 19,
  kRtRunSuspended = 1u << 22,
  kRtRunClosed = 1u << 23,
  kRtRunRunning = 1u << 24,
  kRtRunBit25 = 1u << 25,
  kRtRunBit26 = 1u << 26,
  kRtRunStopRequest = 1u << 27,
  kRtRunBoundToBlock = 1u << 28,
  kRtRunWrapped = 1u << 29,
  kRtRunBeforeFirst = 1u << 30,
};

// State flags (RtPointTable::stateFlags).
enum RtTableState : uint32_t {
  kRtTableStartCheck = 1u << 0,
  kRtTableStartPhase = 1u << 1,
  kRtTableStartMatched = 1u << 2,
  kRtTableOriginsTaken = 1u << 3,
  kRtTableSegmentFound = 1u << 4,
  kRtTableRunUp = 1u << 5,
  kRtTableApproach = 1u << 6,
  kRtTableRunUpPoints = 1u << 7,
  kRtTableShorterWay = 1u << 8,
};

// Follow flags of a table axis.
enum RtTableFollow : uint32_t {
  kRtFollowUnlimited = 1u << 1,
  kRtFollowLimitsPath = 1u << 2,
  kRtFollowShiftFrame = 1u << 3,
  kRtFollowShiftOffset = 1u << 4,
};
inline constexpr uint32_t kRtColumnIncremental = 1u << 0;

struct RtTableAxis {
  RtAxis* axis;
  uint32_t followFlags;  // the entry's rounded value at creation
};

// A special point's description (a spiral): the point's first slot holds the marker words,
// its second the description's index in the table's list.
struct RtSpecialPoint {
  uint16_t kind;       // 1: spiral
  uint16_t direction;  // 1 or 2
  uint32_t wrapFlags;  // bit 0 wrap direction, bit 1 wrap mode, bit 2 armed
  double c1, unused1, h, angleOffset, c2, a1, a2;
  double values[8];  // angle, start radius, -, radius change, threshold step, wrap shift,
                     // first and second wrap threshold
  double heldRadius;
  struct RtPointTable* table;
};
inline constexpr uint32_t kRtSpecialMarker0 = 0xF0CACC1A, kRtSpecialMarker1 = 0xBECCACCE;

// The record at the start of a table's buffer.
struct RtPointTable {
  uint32_t runFlags;  // first: the stop level reaches it as a context of level 8
  uint32_t stateFlags;
  uint16_t identifier;  // the table number
  uint16_t registryIndex;
  uint16_t axisCount;  // n, 1 to 8
  double* firstPoint;
  double* currentPoint;
  double* lastWritten;  // null while empty
  double* storageEnd;
  uint32_t segmentCounter;  // index of the current point in the window
  uint32_t pointsStored;    // points in the window
  uint32_t pointCount;      // capacity
  uint32_t pointStride;     // bytes of one point
  uint32_t halfWindow;      // points
  uint32_t pointsDone;      // points passed since the start (the window's slides included)
  double runUp;             // s0, position units
  double* shiftOriginPoint;
  uint32_t shiftOriginCounter;
  double* wrapPoint;
  float pathLimit;
  float tableSpeedLimit;
  RtTableAxis axes[kRtTableAxesMax];
  uint32_t columnFlags[kRtTableAxesMax];
  double* residuals;
  double* origins;
  double* approachRow;
  uint64_t axisMask, requiredMask, matchedMask;
  uint16_t approachFlags;
  bool shiftedWhileWaiting;         // the forward span shift ran once for this wait
  bool stopAtOnce;                  // kind 6 with a negative value: the followers stop at once
  float pathRatio;                  // of this pass, 0 none
  double targets[kRtTableAxesMax];  // the followers' targets of the last pass (absolute)
  uint32_t specials;
  RtSpecialPoint special[kRtTableSpecialsMax];
};

#pragma pack(push, 1)
struct RtPointTableEntry {
  uint16_t table;     // 0 free
  uint32_t poolSlot;  // 1-based pool-buffer slot of the buffer, 0 while it is requested
  uint32_t bytes;
};
#pragma pack(pop)
static_assert(sizeof(RtPointTableEntry) == 10);

enum class RtTableStatus : int16_t {
  kOk = 0,
  kNotAnAxis = 2,
  kBadWidth = 16,
  kOtherTable = 18,
  kNotReady = 27,
  kNotServo = 32,
  kBadKind = 43,
  kUnknownTable = 66,
  kNoRoom = 67,
  kReversing = 68,
  kPending = 69,
  kClosed = 70,
  kBadPoints = 71,
  kRunning = 74,
};

// Motion-event bit (host signal bit 8): a table asks for points, started or ended, or a
// memory request waits for the driver.
inline constexpr uint32_t kRtTableEvent = 0x100;

RtPointTableEntry* RtPointTableRegistry(RtCoreDescriptor& core);  // null without a core image
RtPointTable* RtTableOfEntry(RtCoreDescriptor& core, const RtPointTableEntry& entry);

// Coordinate k of a point, the wrap point in place of the current one while wrapped.
double RtTablePoint(const RtPointTable& table, const double* point, uint16_t k);
// The same for a plain point of a table that has not wrapped, read in place (the segment
// search's common case).
inline double RtTableCoordinate(const RtPointTable& table, const double* point, uint16_t k) {
  constexpr uint64_t kMarker = uint64_t{kRtSpecialMarker0} | uint64_t{kRtSpecialMarker1} << 32;
  if ((table.runFlags & kRtRunWrapped) != 0) return RtTablePoint(table, point, k);
  if (table.specials == 0) return point[k];
  uint64_t first;
  std::memcpy(&first, point, sizeof first);
  if (first != kMarker) return point[k];
  return RtTablePoint(table, point, k);
}
// The targets of the segment from point p at lead L; false asks the pass to end at once.
bool RtSegmentTargets(RtCoreDescriptor& core, RtPointTable& table, double* p, double lead,
                      double* targets);
// The spiral's (angle, radius, height) at angle theta; may move the table's leading origin.
void RtSpiralPoint(RtSpecialPoint& d, double theta, double* out);

// The stop's part: each table of level 8 gets its stop request.
void RtRequestTableStops(RtCoreDescriptor& core);
// The stop's walk: empty entries cleared, each table's axes out of the axis mask, each
// buffer released. False while a release waits for the driver.
bool RtReleasePointTables(RtCoreDescriptor& core);

void RtCommandPointTable(RtCommand& command);  // 31
void RtCommandTableState(RtCommand& command);  // 32

// One pass of level 8 over a table of the core.
void RtPointTablePass(RtCoreDescriptor& core, RtPointTable& table);
void RtPointTableTask(void* context, RtTaskRecord* task);  // level 8
void RtInstallPointTableLevel(RtStateBlock& state);
