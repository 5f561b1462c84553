#pragma once
// The core image: one block holding every table of the real-time core, reached through the
// core root. The block is reserved once at creation and never grown: the driver's static
// arena (an image the server sizes within 300000 bytes) or one pool block.
//
// Layout, in order: the descriptor, configuration, timing, motion handles, axes, axis-name
// directory, motion blocks, axis chunks, block extras, last-finished block, timed waits,
// digital and analog I/O, gears, coordination records, spindle-name directory, spindles,
// software timers, hold requests, hold memories, state block, path scratch, position
// records, board-port block, correction area, point-table registry, kinematic groups, and
// the spare (trace) area from what is left. Tables whose records have no native type yet
// keep their wire bytes.
#include <cstdint>
#include <functional>

#include "driver/core/frame/rt_completion_records.h"
#include "driver/core/frame/rt_create_params.h"
#include "driver/core/frame/rt_image_size.h"
#include "driver/core/frame/rt_kinematic_groups.h"
#include "driver/core/frame/rt_levels.h"
#include "driver/core/frame/rt_records.h"
#include "driver/core/frame/rt_tsc.h"

// A byte table of the image (records whose native layout belongs to their owners).
struct RtByteTable {
  uint32_t count;  // records
  uint8_t* data;   // count x the wire record size
};

struct RtCoreDescriptor {
  RtCoreCounts counts;
  RtConfigRecord* config;
  RtTimingRecord* timing;
  RtMotionHandle* motionHandles;  // counts.motionHandles
  uint64_t motionHandleUseMask;
  RtAxis* axes;           // counts.axes
  RtByteTable axisNames;  // 12-byte entries
  RtRecordList<RtMotionBlock> motionBlocks;
  RtRecordList<RtBlockAxisChunk> axisChunks;
  RtRecordList<RtBlockExtra> blockExtras;
  RtFinishedHeader* lastFinished;  // the header level 18 hands to the dispatcher
  RtRecordList<RtTimedWait> timedWaits;
  RtByteTable digitalIo;  // header, modules and points
  RtByteTable analogIo;
  RtRecordList<RtGearRecord> gears;
  RtRecordList<RtCoordinationRecord> coordination;
  RtByteTable spindleNames;
  RtByteTable spindles;
  RtSoftTimerTable timers;
  RtRecordList<RtHoldRequest> holdRequests;  // the 48-byte contexts
  RtByteTable holdMemories;
  RtStateBlock* state;
  uint8_t* pathScratch;
  RtInterpolationScratch interpolation;  // level 11's scratch of one pass
  RtByteTable positions;
  uint8_t* boardPorts;
  RtCounterBoardList counterBoards;  // started counter boards; empty at creation
  RtCorrectionArea correction;
  RtByteTable pointTables;
  RtKinematicGroup* kinematicGroups;  // kRtGroupCount
  RtSpareArea spare;
};

struct RtCreateResult {
  RtCreateStatus status = RtCreateStatus::kOk;
  uint32_t imageBytes = 0;  // needed (size query) or used
};

// The core root: null while no core exists. Inline: every level routine and switch test of
// every axis asks for it each cycle.
namespace rt_core_image_internal {
extern RtCoreDescriptor* gRoot;  // set and nulled by RtCreateCore and RtDestroyCore only
}  // namespace rt_core_image_internal
inline RtCoreDescriptor* RtCoreRoot() { return rt_core_image_internal::gRoot; }

// ORs bits into the driver's motion-event word; nothing when the driver gave none.
inline void RtRaiseMotionEvent(const RtConfigRecord& config, uint32_t bits) {
  if (config.motionEventFlag != nullptr) config.motionEventFlag->fetch_or(bits);
}

// Bytes of the native static arena: any image the server sizes within the static area fits.
uint64_t RtStaticArenaBytes();

// Creates the core from the -11 parameters. A size query (size 0) answers the needed size
// and touches nothing (a bad query answers 10 and still touches nothing); otherwise any
// existing core is torn down first, also when the new one fails. wait is the
// calibration wait of a TSC measurement. The new core's levels have no routines but the
// two queue levels': the entry binds them (RtCreateCoreWithRoutines, -11).
RtCreateResult RtCreateCore(const RtCreateParams& params,
                            const std::function<void()>& wait = RtCalibrationSpin);

// Nulls the root with interrupts disabled and frees a pool image; nothing without a core.
void RtDestroyCore();

// Posting through the core root; dropped while no core exists.
void RtPostTaskInsert(RtLevel level, void* context);
void RtPostTaskRemove(RtLevel level, void* context);
