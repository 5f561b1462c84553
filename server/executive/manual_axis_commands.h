#pragma once
// Manual axis commands: jog, pair jog, stop, homing and move to position of one named element
// (physical axis, one side of a virtual pair, spindle) outside any program.
//
//   request ─► drive modules in their order (IfDrive; the first that takes it answers)
//           └► none took it: the driver (send rule)
//   pending: the pseudo-command waits on the motion-wait list (the motion-signal row
//            "MANUALE" of code 4 clears the busy flag through the descriptor) or on the
//            wait list of the module that took it (its done callback completes it).
//
// The blocking test, the busy test and the busy set run under ExecutiveLock as one step, so
// two callers never start one axis. Names of 8 characters or more do not fit the request's
// 8-byte entry: such an element is logged once and never commanded.
//
// A jog may name its owner (the client object): any stop clears it, and StopJogsOwnedBy
// stops what an owner still holds when it goes away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/driver_protocol.h"
#include "server/records/command_record.h"

struct ArgumentRecord;
struct AxisDefinition;
struct CommandRecord;
struct SpindleDefinition;
struct VirtualAxisDefinition;

#pragma pack(push, 1)
// One axis of a motion request.
struct ManualAxisEntry {
  char name[8];  // zero-terminated
  double target;
};

// Axis motion request: jog (-8), homing (19), move to position (6), and the axis lists of
// the motion instructions (moves, arcs, homing, probing), which name the fields from 40 on.
struct AxisMotionRequest {
  VosDrvCommandRecord header;  // length 338
  int16_t modeWord;            // 0x4000 for a move, the homing mode, else 0
  int16_t entryCount;          // 1, or 2 for a pair jog; arcs: entries less two
  double velocity;             // |jog velocity|, the move velocity; instructions: the modifier
  double jogFactor1;           // 100.0 for a jog, else 0
  double jogFactor2;           // 100.0 for a jog, else 0
  double extraValue;           // MOR, TMS, TCH
  double secondExtraValue;     // TMT
  int16_t signalNumber;        // DCS, TMS: the signal; TMT: the analog input
  uint8_t signalLevel;         // DCS, TMS: the level; TMT: the direction
  int16_t outputNumber;        // MOV, LIN, TRQ, MOR: the digital output (unaligned)
  uint8_t outputLevel;
  uint8_t reserved[20];
  ManualAxisEntry entries[16];
};

// Axis stop request (code 12, length 20). Offered to a drive module, the same record also
// carries the entry count at 14 and the name at 82, as a motion request would.
struct AxisStopRequest {
  VosDrvCommandRecord header;
  double value;  // 10.0
};

// Spindle request (code 24, length 44): jog speed or stop (0.0).
struct SpindleRequest {
  VosDrvCommandRecord header;
  char name[8];
  double speed;
  uint8_t reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(ManualAxisEntry) == 16);
static_assert(offsetof(AxisMotionRequest, modeWord) == 12);
static_assert(offsetof(AxisMotionRequest, entryCount) == 14);
static_assert(offsetof(AxisMotionRequest, velocity) == 16);
static_assert(offsetof(AxisMotionRequest, jogFactor1) == 24);
static_assert(offsetof(AxisMotionRequest, jogFactor2) == 32);
static_assert(offsetof(AxisMotionRequest, extraValue) == 40);
static_assert(offsetof(AxisMotionRequest, secondExtraValue) == 48);
static_assert(offsetof(AxisMotionRequest, signalNumber) == 56);
static_assert(offsetof(AxisMotionRequest, signalLevel) == 58);
static_assert(offsetof(AxisMotionRequest, outputNumber) == 59);
static_assert(offsetof(AxisMotionRequest, outputLevel) == 61);
static_assert(offsetof(AxisMotionRequest, entries) == 82);
static_assert(sizeof(AxisMotionRequest) == 338);
static_assert(offsetof(AxisStopRequest, value) == 12);
static_assert(sizeof(AxisStopRequest) == 20);
static_assert(offsetof(SpindleRequest, name) == 12);
static_assert(offsetof(SpindleRequest, speed) == 20);
static_assert(sizeof(SpindleRequest) == 44);

enum class ManualRequestCode : int16_t {
  Jog = -8,
  Move = 6,
  Stop = 12,
  Homing = 19,
  Spindle = 24,
};

constexpr double kJogTarget = 1000000.0;
constexpr double kJogFactor = 100.0;
constexpr double kStopValue = 10.0;
constexpr int16_t kMoveModeWord = 0x4000;
constexpr size_t kManualNameBytes = 8;   // a name must be shorter than this
constexpr size_t kMethodNameChars = 64;  // the object methods' name buffer, terminator included

// Request types handed to the modules' IfDrive (a relative move's position read is the
// axis read's, type 13). Stops, homing and moves are offered to kEveryModule, jogs and the
// position read to kModulesWithoutPellor (OfferToAxisModules).
enum class ManualRequestType : int {
  Move = 6,
  Stop = 12,
  Homing = 19,
  Jog = 101,
};

// Results of the operations. 0 also when there is no such element, or (stop) nothing to do;
// a jog, homing or move of a busy axis answers kJogBusy and one while manual motion is
// blocked kJogBlocked; a driver refusal, a module's for a move, a command the pools cannot
// hold, an axis whose configuration cannot move it, or a move beyond a travel limit of a
// referenced axis, is logged and answers kManualRefused, so a client never reads it as done.
constexpr int16_t kManualAccepted = 0;
constexpr int16_t kJogAccepted = 0;
constexpr int16_t kJogBusy = 1;
constexpr int16_t kJogBlocked = 2;
constexpr int16_t kManualRefused = 3;

// Result of StopAxisCommandMo when the driver refused the stop, or it could not be sent.
constexpr int16_t kStopRefused = -113;

// MoveAxisTo: a relative move whose position nobody could read is refused, nothing sent.
constexpr int16_t kMoveAccepted = 0;  // also: no such axis
constexpr int16_t kMovePositionUnreadable = 4;

// The element a manual command names, found by exact name: physical axes, then virtual
// pairs (abscissa, then ordinate, pair by pair), then spindles.
enum class ManualElementKind : int16_t { None = 0, PhysicalAxis = 1, VirtualAxis = 2, Spindle = 3 };
struct ManualElement {
  ManualElementKind kind = ManualElementKind::None;
  int index = -1;        // in AxisTable, VirtualAxesTable or SpindleTable
  int16_t pairAxis = 0;  // 1 abscissa, 2 ordinate
};
// Which tables a look-up searches.
enum class ManualSearch { AxesAndSpindles, AxesOnly, PhysicalOnly };
ManualElement FindManualElement(std::string_view name, ManualSearch search);
// The element a method's iKindName / name / number triple addresses: by name (1, as
// AxesAndSpindles; a name of 64 characters or more, beyond the method's buffer, names
// nothing) or by number (2: axes, then virtual pairs, the abscissa's number and the next for
// the ordinate, then spindles); None for another iKindName.
ManualElement FindMethodElement(int iKindName, std::string_view name, int number);
// The element's record, null when the element is of another kind.
AxisDefinition* ManualElementAxis(const ManualElement& element);
VirtualAxisDefinition* ManualElementPair(const ManualElement& element);  // either side
SpindleDefinition* ManualElementSpindle(const ManualElement& element);
// The element's name as stored, "" for None.
const char* ManualElementName(const ManualElement& element);
// The handle id of its requests: -1 - axis number, -1 - pair number (abscissa), -2 - pair
// number (ordinate), spindle number + SpindleCount + 1.
int16_t ManualRequestId(const ManualElement& element);

// A record of ArgumentList holding a copy of the request's size bytes (the rest zero); null
// when the pool has none or the request does not fit.
ArgumentRecord* NewArgumentWith(const void* bytes, size_t size);

// The wait list of a drive module: where a command it took waits for its done callback.
CommandList* ModuleWaitListOf(DriveModule module);

// Manual motion is blocked: MachineRunning 0, or the global GlobaleBloccoMovimentazione
// names is not 0.
bool ManualMotionBlocked();

// The six operations. Each takes ExecutiveLock itself.
int16_t JogAxis(std::string_view name, double velocity, const void* owner = nullptr);
int16_t JogAxisPair(std::string_view firstName, std::string_view secondName, double velocity,
                    const void* owner = nullptr);
int16_t StopAxisCommand(std::string_view name);
int16_t StopAxisCommandMo(std::string_view name, CommandRecord* caller);
int16_t StartAxisCommand19(std::string_view name);
// mode 0: position relative to the current one; else absolute.
int16_t MoveAxisTo(std::string_view name, double position, double velocity, int mode);

// Stops every element whose jog the owner started and still holds (a client object that
// was released or whose connection left the bus). Null is ignored.
void StopJogsOwnedBy(const void* owner);
// The owner of an element's running jog, null when none.
const void* JogOwnerOf(const ManualElement& element);

// Owners and the once-per-element name logs forgotten (tests, a reload of the tables).
void ResetManualAxisState();
