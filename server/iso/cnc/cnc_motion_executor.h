#pragma once
// The CNC motion executor: one block's motion element becomes motion requests for every
// process node of its channel.
//
//   element ─► registers 99 and 9 (once) ─► restart move ─► path mode (start or end)
//           └► lines and rapids (codes 5, 6) or arcs (7, 8) per node
//   each request ─► the first drive module that takes it (ETEL, TwinCAT, CANopen, Pellor,
//                   controller) ─► else the driver
//   pending ─► the node's command waits on the receiver's wait list with its request; the
//              channel command waits on CncChildWaitList until every node is done.
//
// The executor never waits: it returns 0 (step done, possibly parked), -999 (call again when
// woken) or -112 (a refused request, already reported). Requests that name no axis are not
// sent. A NaN or infinite target, centre or speed is refused before any request is built.
//
// Run-ahead: the core refuses a move once a handle's queue holds its look-ahead depth, and
// once more than its smoothing window follows the first block wanting a corner curve. After
// a feed move finished at once the node asks the queue (-21); at kRunAheadBlocks queued it
// waits with that query on the motion-wait list until the next motion event.
//
// Caller holds ExecutiveLock (the head's block thread).
#include <cstddef>
#include <cstdint>

#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/manual_axis_commands.h"
#include "server/iso/cnc/cnc_motion_words.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/records/command_record.h"

struct ChannelHeadRecord;
struct CommandRecord;
struct HeadSlot;
struct HeadArea;
struct IsoBlock;
struct IsoBlockForatrice;
struct MotionElement;

#pragma pack(push, 1)
// Path mode parameters (code 1, 94 bytes).
struct PathModeRequest {
  VosDrvCommandRecord header;  // code 1, id the process command's handle, length 94
  uint8_t reserved12[48] = {};
  int16_t value = 0;
  double values[3] = {};
  uint8_t reserved86[8] = {};
};
#pragma pack(pop)
static_assert(sizeof(PathModeRequest) == 94);
static_assert(offsetof(PathModeRequest, value) == 60);
static_assert(offsetof(PathModeRequest, values) == 62);

inline constexpr int16_t kPathModeCode = 1;
inline constexpr int16_t kPathModeEndCode = 4;
inline constexpr int16_t kRapidMoveCode = 5;
inline constexpr int16_t kFeedMoveCode = 6;
inline constexpr int16_t kClockwiseArcCode = 7;
inline constexpr int16_t kCounterClockwiseArcCode = 8;
inline constexpr int kMoveRequestType = 30;
inline constexpr int kRegisterRequestType = 14;
inline constexpr uint16_t kMoveRequestBaseLength =
    114;                                            // the length word counts 16 per entry on it
inline constexpr uint16_t kMoveEntriesOffset = 82;  // the first entry of an axis request
inline constexpr int16_t kMotionStateRapid = 8;
inline constexpr int16_t kMotionStatePath = 9;
// The core's smoothing window (its look-ahead depth, 64, is larger).
inline constexpr int32_t kRunAheadBlocks = 20;
inline constexpr double kPathLookAheadDepth = 64.0;
inline constexpr double kDegreesPerRadian = 57.29577951308232;

// One executor step's view of a channel command: its record, head area, motion words and
// current block (IsoBlock or IsoBlockForatrice); a member is null when the channel has none.
template <class Block>
struct IsoStepPass {
  CommandRecord* channel;
  IsoChannelRecord* record;
  HeadArea* area;
  CncMotionWords* words;
  Block* block;
  int16_t head;
};
// A process node's command waits on list (none: where it is) with its request, the channel
// counting the node among its children. Caller holds ExecutiveLock.
void ParkHeadNode(IsoChannelRecord& channel, const ChannelHeadRecord& node,
                  ArgumentRecord* argument, int32_t waitCode, CommandList* list);
// A channel whose process nodes wait: step word 0, on list (CncChildWaitList for a CNC
// channel) until they complete.
void ParkChannelOn(CommandRecord* channel, CommandList* list);
void ParkCncChannel(CommandRecord* channel);
// Of a CNC or drilling channel record (not null).
IsoStepPass<IsoBlock> CncStepPass(CommandRecord* channel, IsoChannelRecord* record);
IsoStepPass<IsoBlockForatrice> DrillStepPass(CommandRecord* channel, IsoChannelRecord* record);

// ---- toolpath observer (a test hook; null by default) ----

struct ToolpathElement {
  int16_t kind;           // 0 rapid, 1 line, 2 clockwise, 3 counter-clockwise
  int32_t line;           // program line of the block
  double end[9];          // every axis of the head, mm
  int16_t centreAxis[2];  // axis numbers 1-9 of the plane axes
  double centre[2];       // arc centre on them, mm
  double speed;           // mm/min
};
struct ToolpathOffsets {
  int16_t head;
  double value[9];  // what register 9 received per axis, mm
};
class ToolpathRecorder {
 public:
  virtual ~ToolpathRecorder() = default;
  virtual void OnElement(const ToolpathElement& element) = 0;
  virtual void OnOffsets(const ToolpathOffsets& offsets) = 0;
};
void SetToolpathRecorder(ToolpathRecorder* recorder);

// Offers a head's request to the loaded drive modules in order (ETEL, TwinCAT, CANopen, Pellor,
// controller), else to the driver: the wait list of the receiver when the request runs on
// (the module's, or the motion-wait list), null when it finished at once.
// byModule, when given, tells whether a module took the request.
CommandList* OfferHeadRequest(VosDrvCommandRecord* request, int type, CommandRecord* process,
                              bool* byModule = nullptr);

// A refused motion request of a lathe (-4) or drilling (-5) head in the event log: message 162
// and the status, until their head error reports exist. CNC heads report through
// ReportHeadErrorCnc (cnc_head_error_report.h), with the program and the block.
void ReportMotionRefusal(int16_t status, int16_t severity);

// ---- the same requests for a head kind without look-ahead (the drilling executor) ----

struct ChannelSettings;
struct IsoBlockBuffer;
struct IsoChannelRecord;

// What differs between the head kinds on these requests.
struct HeadMotionKind {
  IsoChannelRecord* CommandRecord::*channel;  // the kind's channel record
  CommandList** childWaitList;                // where its channel command waits on its nodes
  int16_t (*queue)(CommandRecord* channel, CommandRecord* waiting, IsoBlockBuffer* block,
                   const MotionElement* element, int16_t tag);
  int16_t* (*ringMark)(IsoBlockBuffer* block);
  int32_t (*lineOf)(const IsoBlockBuffer* block);
  void (*refuse)(CommandRecord* channel, int16_t status);  // a refused request, reported
  ChannelSettings& (*settings)();                          // STC
  void (*flushRing)(CommandRecord* node);                  // after a path-mode end; null: no flush
  int16_t CommandRecord::*ringHeld;                        // the node command holds queued motion
  // The channel's motion program for an element (mode 1 or 2); null: the kind has none.
  int16_t (*motionProgram)(CommandRecord* channel, int16_t mode, MotionElement* element,
                           int16_t firstGroup);
  bool armLengthsAsOffsets;  // a virtual pair's arm lengths go as register 9
  bool moduleKeepsRingMark;  // a module that took a return or pre-rotation queues the block
  // What a lathe adds (null or false: the kind has none of it).
  // Register 9 from the kind's own offset words, in place of the executor words'.
  void (*writeOffsets)(CommandRecord* channel, int16_t head) = nullptr;
  // A step between the registers and the restart return (the tool-nose registers).
  void (*afterRegisters)(CommandRecord* channel, int16_t head) = nullptr;
  // The synchronised thread (kind 32): it ends the path mode as a rapid does, then runs here.
  int16_t (*thread)(CommandRecord* channel, MotionElement* element) = nullptr;
  // The second path-mode start record of a node, before the modules get it.
  void (*beforeSecondPathMode)(PathModeRequest& second, int16_t head) = nullptr;
  // A path-mode end that parks the channel has the next target copy build the element again.
  bool repeatsParkedElement = false;
  // A module that finishes a tangential pre-rotation at once has its status examined.
  bool moduleStatusExamined = false;
  // A motion program that refuses the element (-1, it moves no axis of the head) ends the
  // step with no motion block queued.
  bool motionProgramRefusalEnds = false;
};

// One element of a channel of that kind: registers 99 and 9 once, the restart return, the
// path mode, the tangential pre-rotation, the motion program when the channel names one
// (lines and rapids; arcs in mode 2), then one move per node. Results as ExecuteMotionBlockCnc.
int16_t ExecuteHeadMotionBlock(const HeadMotionKind& kind, MotionElement* element,
                               CommandRecord* channel);

// The element as a kind's channel sends it, to the toolpath recorder when one is set (a move
// the kind builds itself, such as the lathe's thread).
void RecordHeadElement(const HeadMotionKind& kind, CommandRecord* channel, MotionElement* element);

// Register 9 again for every node of the kind's channel (offsets-sent word := 1); with
// armLengths each node's virtual pair follows.
void ResendHeadAxisOffsets(const HeadMotionKind& kind, CommandRecord* channel, bool armLengths);
// A path-mode end (code 4) on every node; nodes still ending it wait (code 3) and the channel
// with them; one finished at once has its queued motion flushed. 0, or -112 on a refusal.
int16_t EndHeadPathMode(const HeadMotionKind& kind, CommandRecord* channel);

// ---- operations ----

int16_t ExecuteMotionBlockCnc(MotionElement* element, CommandRecord* channel);

// One move of the look-ahead queue (block and element copied out of its node) for every
// process node, as the executor builds it; a line's length word is the whole request's, an
// arc's the bytes its entries use. 1 out without waiting (or nothing to send), 0 node
// commands wait (the channel is on LookAheadList with the head's look-ahead-wait flag 0),
// -112 a refusal (reported with 162, the channel's end request set, later nodes get nothing).
int16_t SendLookAheadNode(MotionElement* element, CommandRecord* channel, IsoBlockBuffer* block);
// The restart scan's counterpart: a restart move for each node the move concerns.
void BuildLookAheadRestartMoves(MotionElement* element, CommandRecord* channel,
                                IsoBlockBuffer* block);
// One register write of a node's command (code 14, 143 bytes) to the first module that takes
// it, else the driver: the status of a refusal, 0 when it went out or had no entry.
int16_t SendHeadRegister(CommandRecord* process, AxisRegisterWrite& request);
// An entry (name cut to 8 bytes); none past the eighth or without a name.
void AddHeadRegisterEntry(AxisRegisterWrite& request, const char* name, double value);
// What register 9 received, to the toolpath recorder when one is set.
void RecordAxisOffsets(const ToolpathOffsets& offsets);
// Registers 111-113 (arm lengths) and 110 (tool shift of the pair's parameters) for one node.
void WriteVirtualAxisRegistersCnc(AxisRegisterWrite* buffer, CommandRecord* process,
                                  const ChannelHeadRecord* node, int16_t head);
// The three arm lengths as register 9 for an axis group (its nine slots).
void SendVirtualArmLengths(AxisRegisterWrite* buffer, CommandRecord* group, const HeadSlot* slots,
                           int16_t head);
// The path length of an element in the plane of the head's first two slot-map axes, program
// units: lines straight, arcs along their sweep (a full circle 2 pi r), rapids 0.
double ElementPathLength(const MotionElement& element, int16_t head);
