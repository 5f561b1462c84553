#pragma once
// The axis interface adapters. Every feedback interface type has one adapter: a board
// lookup and four routines over the axis (read, preset, marker step, probe step). The
// level-3 feedback task reads through it, the binding looks boards up and starts the
// interface with its preset, the homing runs its marker step, the PLC point declaration
// uses the lookups of the same boards.
//
//   RtFindAxisAdapter(type) -> the board-family adapters of this file's table
//                              (0, 1, 2, 10, 11, 20, 30/50, 40, 60/61, 1000, 1002),
//                              else RtDriveAdapterFor(type) (drive images: 100-103,
//                              200/201, 210, 220, 300, 1100), else none.
//
// Most adapters share the frames below: a type fills an RtReadDevice / RtMarkerDevice /
// RtProbeDevice with the hooks that touch its registers and calls the common frame; the
// flags, extension rules, presets and the reference-mark check are kept here once.
//
// Missing hardware: a lookup that finds nothing (DummyCell, 0xDA00, a board, address or
// channel beyond the type, a cell outside its window) answers an empty RtBoardCell; the
// interface then stays null and every role of the adapter reads 0 and writes nothing.
// All routines run inside the tick or a core command; none of them locks.
#include <cstdint>

#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/points/rt_adapter_images.h"

struct RtAxis;
struct RtAxisPosition;
struct RtCoreDescriptor;
struct RtPortRecord;

// The axis flag bits the adapters use are in rt_axis_flags.h.

// ---- board lookups ----

// type is the interface type (the command type for a command-side lookup); board, address
// byte and channel as configured. Registers counter and port boards in the core's lists.
using RtBoardLookupFn = RtBoardCell (*)(RtCoreDescriptor& core, uint16_t type, int board,
                                        int address, int channel);

// The lookup of any interface type that has one (feedback or command side); nothing for a
// type bound directly by the binding or without an adapter.
RtBoardCell RtAxisBoardLookup(RtCoreDescriptor& core, uint16_t type, int board, int address,
                              int channel);

// The second port kind (point kind 0x14): the board's I/O base, registered as kind 2 in
// the port-board list without touching the board.
RtBoardCell RtSecondPortLookup(RtCoreDescriptor& core, int board);

// The counter boards started in this core (one list of 128 and its end): kNew the first
// time window is seen (the caller starts the board), kListed after, kFull when the list has
// no room (the lookup then answers nothing).
enum class RtBoardListing : uint8_t { kNew, kListed, kFull };
RtBoardListing RtListCounterBoard(RtCoreDescriptor& core, uint8_t* window);

// The port board at base of kind (1 or 2) in the board-port block: its record, registered
// when new (*isNew true; the caller initialises it); null when 16 boards are listed.
RtPortRecord* RtListPortBoard(RtCoreDescriptor& core, uint32_t base, uint16_t kind, bool* isNew);

// ---- the roles ----

using RtAdapterReadFn = void (*)(RtAxis& axis);
using RtAdapterPresetFn = void (*)(RtAxis& axis);
using RtAdapterMarkerFn = void (*)(RtAxis& axis);
using RtAdapterProbeFn = int (*)(RtAxis& axis);  // 1 in the cycle the latch fired, else 0

struct RtAxisAdapter {
  uint16_t type;
  RtBoardLookupFn lookup;        // null: bound by the binding directly
  RtAdapterReadFn read;          // brings the count up to date; clears handshake bit 7
  RtAdapterPresetFn preset;      // the device agrees with the count; the start routine
  RtAdapterMarkerFn markerStep;  // arm / poll / disarm, one step per call
  RtAdapterProbeFn probeStep;    // null: probe requests are not served
};

// The adapter of a feedback interface type, or null (no adapter).
const RtAxisAdapter* RtFindAxisAdapter(uint16_t type);

// The board-family adapters (0, 1, 2, 10, 11, 20, 30/50, 40, 60/61, 1000, 1002); null for
// any other type.
const RtAxisAdapter* RtBoardAdapterFor(uint16_t type);

// The drive-image adapters (defined beside the drive adapters); null for a type that is
// not theirs.
const RtAxisAdapter* RtDriveAdapterFor(uint16_t type);

// ---- extension rules: the raw reading into the 64-bit count ----
// saved is the count before the reading (the extended device reading of the last read).

// Types 0, 1, 10, 20, 30/50, 40, 60/61, 102, 201: low 16 bits replaced, a jump of half the
// range or more is a wrap by bit 15 of the old reading.
int64_t RtExtendDifference16(int64_t saved, uint16_t reading);
// Types 11, 1000: low 32 bits replaced, top byte 0xFF -> 0x00 adds 2^32, 0x00 -> 0xFF
// subtracts it; any other change is no wrap.
int64_t RtExtendTopByte32(int64_t saved, uint32_t reading);
// Types 103, 1002, 1100: low 16 bits replaced, high byte 0xFF -> 0x00 adds 65536,
// 0x00 -> 0xFF subtracts it.
int64_t RtExtendHighByte16(int64_t saved, uint16_t reading);
// Types 200, 210, 220, 300: saved + the signed 32-bit value of (reading - low 32 of saved).
int64_t RtExtendDifference32(int64_t saved, int64_t reading);
// Sign extension without tracking: type 2 (32 bits), type 101 (24 bits), type 100 (a float
// rounded by the core's one conversion: NaN 0, saturated).
int64_t RtSignExtend32(uint32_t reading);
int64_t RtSignExtend24(uint32_t reading);
int64_t RtRoundFloatReading(double reading);

// Extrapolation of types 200, 210, 220, 300: r + (r - s) x factor with s the position
// record's simulated count, rounded; then s := r.
int64_t RtExtrapolateReading(RtAxisPosition& position, int32_t raw, float factor);

// ---- common frames ----

enum class RtExtensionRule : uint8_t {
  kDifference16,
  kTopByte32,
  kHighByte16,
  kDifference32,
};

// When the read runs the reference-mark check.
enum class RtReferenceCheck : uint8_t {
  kNone,
  kCounterChannel,  // 30/50, 40, 60/61: flag 13, or flag 10 with referenced and not armed
  kDriveImage,      // 200, 210, 300: flag 10 or 13, not armed, mode B bit 20 clear
};

// The hooks of a type's read (common frame, steps 1-10). Raw readings are what the
// extension rule takes (the low 16 or 32 bits; the rounded reading for kDifference32).
struct RtReadDevice {
  RtExtensionRule rule;
  bool deviceOffset;  // the count is the extended reading minus the offset
  RtReferenceCheck referenceCheck;
  bool latchMarker;                  // the mark latch becomes the new zero; false: the
                                     // counter is zeroed at the mark (saved reading 0)
  bool recordReference;              // latch-based marker records the reference (not 220)
  int64_t (*counter)(RtAxis& axis);  // reads the counter (extrapolated where the type does)
  // Reference check: arms the mark latch when needed; true, with the latch, when a latched
  // mark was taken (the latch is then disarmed). Null without the check.
  bool (*referenceMark)(RtAxis& axis, int64_t* raw);
  RtAdapterProbeFn probeStep;           // null: no probe
  int64_t (*probeLatch)(RtAxis& axis);  // the latch of the selected input
  RtAdapterMarkerFn markerStep;
  int64_t (*markLatch)(RtAxis& axis);  // latch-based markers: the mark latch
  void (*endOfRead)(RtAxis& axis);     // the control bit the image clears; may be null
  void (*onWrap)(RtAxis& axis);        // a counter reading wrapped (type 11); may be null
};
void RtCommonRead(RtAxis& axis, const RtReadDevice& device);

// Software preset: the read then returns the count current before it. The read runs with
// handshake bits 2, 6 and 7 clear, so no marker or probe step runs.
void RtSoftwarePreset(RtAxis& axis, RtAdapterReadFn read);

struct RtMarkerDevice {
  // Arms the capture; false when the device still reports an old mark (the arming is
  // repeated at the next call, handshake bit 2 stays clear).
  bool (*arm)(RtAxis& axis);
  bool (*markReported)(RtAxis& axis);
  void (*zeroAtMark)(RtAxis& axis);  // types zeroing at the mark (count, offset, word); may be null
  void (*disarm)(RtAxis& axis);
};
void RtCommonMarkerStep(RtAxis& axis, const RtMarkerDevice& device);

struct RtProbeDevice {
  // Arms input 1 or 2; false when the input already reported a latch (repeat next cycle).
  bool (*arm)(RtAxis& axis, int input);
  bool (*latched)(RtAxis& axis, int input);
  void (*disarm)(RtAxis& axis);  // both inputs, their latched bits cleared
};
int RtCommonProbeStep(RtAxis& axis, const RtProbeDevice& device);

// 1 with start flag bit 6 (the input the marker also uses), else 2.
int RtProbeInput(const RtAxis& axis);

// A probe event: latched count := count, latch flag bit 14, and with start flag bit 6 the
// user-unit value (count x scale) and start flag bit 6 cleared.
void RtTakeProbeLatch(RtAxis& axis);

// ---- reference marks ----

// Records mark (extended device units) as the reference mark; after a latch-based marker
// capture the mark is the device offset.
void RtRecordReferenceMark(RtAxis& axis, int64_t mark);
// At a later mark m (extended device units): the spacing correction E, already applied to
// the device offset and the reference; 0 with a spacing error (marker flag bit 12 set).
int64_t RtCheckReferenceMark(RtAxis& axis, int64_t mark);
