/*
 * Turns one motion element of a channel into requests for the drive modules or the driver, one per
 * head node, and decides whether the channel goes on or waits. An entry point gathers the
 * channel's records in a Pass, opens the element (value check, registers, return after a restart),
 * sets the path mode and then sends a line, an arc or the channel's motion program. A request not
 * answered at once parks the node's command on a wait list and counts in Pass::pending, after
 * which the channel itself is parked. A step that answers kStepWait is entered again, and
 * restartState, endApproachPhase and tangentialArmed tell the repeated call where to go on. Head
 * kinds differ through the callbacks and flags of HeadMotionKind; the CNC kind has its own entry
 * with streams and the look-ahead queue.
 */
#include "server/iso/cnc/cnc_motion_executor.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/iso_stream_events.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/heads/restart_replay.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"

namespace {

// Null while nobody records, so each use tests it first. The pointer is borrowed: nothing here
// deletes it, and the recorder must outlive its registration.
ToolpathRecorder* g_recorder = nullptr;

// Given as a marker to Offer, it keeps Queue from queueing the block; the path-mode end uses it
// because it is not a move of the block.
constexpr int16_t kNoQueue = -1;
// These two take the place of kQueueTag and kQueueImmediate for a move the block did not program:
// the first when the request is answered at once, the second when the node has to wait.
constexpr int16_t kReturnDoneMarker = kQueueTagZeroCode + 78;
constexpr int16_t kReturnPendingMarker = kQueueTagZeroCode + 79;
// The wait codes end up in commandCode of the parked node command (ParkHeadNode) and tell a move's
// wait from that of a path-mode end.
constexpr int32_t kMoveWaitCode = 1;
constexpr int32_t kPathEndWaitCode = 3;
constexpr int16_t kPathModeStartValue = 5;
constexpr int16_t kEndApproachParked = 1;  // the second phase parked: the step is done
constexpr int kStreamZ = 2;                // the block's Z entry carries the stream's Z mark

int16_t QueueCnc(CommandRecord* channel, CommandRecord* waiting, IsoBlockBuffer* block,
                 const MotionElement* element, int16_t tag) {
  return QueueMotionBlockCnc(channel, waiting, &block->cnc, element, tag);
}
int16_t* CncRingMark(IsoBlockBuffer* block) { return &block->cnc.motionRingMark; }
int32_t CncLine(const IsoBlockBuffer* block) { return block->cnc.lineNumber; }
void RefuseCnc(CommandRecord* channel, int16_t status) {
  ReportHeadErrorCnc(channel, MessageId::MotionRequestError, status);
}
// The channel waits for the program's task (not the look-ahead list).
int16_t RunCncMotionProgram(CommandRecord* channel, int16_t mode, MotionElement* element,
                            int16_t firstGroup) {
  // A mode other than 1 takes the mode 2 program; the callers have already ruled out mode 0.
  return mode == 1 ? RunMotionProgramMode1Cnc(channel, *element, firstGroup, 0)
                   : RunMotionProgramMode2Cnc(channel, *element, firstGroup, 0);
}

// The values are positional and must follow the member order of HeadMotionKind; a member added
// there shifts everything after it. The null callbacks are tested before use and leave out their
// step. WriteRegisters and OpenElement compare the address of this object to recognise a CNC head,
// so it must be passed on by reference and not copied.
const HeadMotionKind kCncKind{&CommandRecord::cncChannel,
                              &CncChildWaitList,
                              QueueCnc,
                              CncRingMark,
                              CncLine,
                              RefuseCnc,
                              CncChannelSettings,
                              EndMotionRingCnc,
                              &CommandRecord::queuedMotion,
                              RunCncMotionProgram,
                              false,
                              false,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              false,
                              false,
                              true};

// What one pass over a channel works with.
struct Pass {
  // A reference on purpose: the address is compared with that of kCncKind.
  const HeadMotionKind& kind;
  CommandRecord* channel;
  IsoChannelRecord* record;
  HeadArea* area;
  CncMotionWords* words;
  // Null in a pass without an element, in which case Queue does nothing. SendLookAheadNode
  // replaces it with the queued element's own block.
  IsoBlockBuffer* block;
  // Null for passes that send just the offsets or the path-mode end.
  MotionElement* element;
  int16_t head;
  // Nodes parked during this pass. Zero after the loop over the nodes means that the channel has
  // nothing to wait for and must not be parked.
  int pending = 0;
  bool takenByModule = false;  // the last request offered went to a drive module
  bool queued = false;         // a move of the look-ahead queue: its own lengths and report
  // The element was built from the saved positions (restart states 2 and 3), which the
  // building left as they were.
  bool builtFromSaved = false;
};

// Slot index 0-8 of the logical axis 0-8 (plane abscissa, ordinate, tool axis, the rest); -1
// when the map names no slot.
int SlotOf(const HeadArea& area, int logical) {
  // The map counts slots from 1 and the arrays from 0: an entry of 3 gives index 2, while 0 or a
  // number above kMotionElementAxes gives -1.
  const int slot = area.axisIndexMap[logical];
  return slot >= 1 && slot <= kMotionElementAxes ? slot - 1 : -1;
}

// Accepts the -1 of SlotOf and answers null for it, as for an absent slot. MoveBuilder::Add and
// AddRegisterEntry pass over null names, so the loops can offer every slot without a test of their
// own.
const char* NodeAxis(const ChannelHeadRecord& node, int slot) {
  if (slot < 0 || slot >= kHeadNodeSlots || node.slots[slot].present == 0) return nullptr;
  return SlotAxisName(node.slots[slot]);
}

bool NodeHasAxes(const ChannelHeadRecord& node) {
  for (const HeadSlot& slot : node.slots) {
    if (slot.present != 0) return true;
  }
  return false;
}

// InchToMm numbers the axes from 1, hence the + 1. A slot of -1 becomes axis 0, the number that
// the feeds are converted with.
double Mm(const Pass& p, double value, int slot) {
  return InchToMm(value, p.head, static_cast<int16_t>(slot + 1));
}

// ---- requests ----

class MoveBuilder {
 public:
  MoveBuilder(int16_t code, int16_t id, double speed) : MoveBuilder(nullptr, code, id, speed) {}
  // Into target, a zeroed request (an argument record's, so that the request is not built
  // twice), or into a request of its own for null.
  MoveBuilder(AxisMotionRequest* target, int16_t code, int16_t id, double speed)
      : request_(target != nullptr ? *target : own_.emplace()) {
    // The target must come zeroed: only the code, identifier and speed are set here, and Add
    // counts entryCount up from what it finds.
    request_.header.code = code;
    request_.header.id = id;
    request_.velocity = speed;
  }
  // A copy's request_ would still refer to the own_ of the object it was copied from.
  MoveBuilder(const MoveBuilder&) = delete;
  MoveBuilder& operator=(const MoveBuilder&) = delete;
  // An entry; a new name counts once as an axis. Names are a few letters: compared and
  // copied here, not by calls per entry (a move has one entry per axis).
  void Add(const char* name, double value) {
    // A null name stands for an axis the node does not have and is passed over; an entry beyond
    // the sixteenth is dropped without notice.
    if (name == nullptr || written_ >= 16) return;
    bool known = false;
    // An arc names each plane axis twice, for its end and its centre. With X, X, Y, Y this leaves
    // written_ at 4 and entryCount at 2.
    for (int i = 0; i < written_ && !known; ++i) known = SameName(request_.entries[i].name, name);
    ManualAxisEntry& entry = request_.entries[written_++];
    // As CopyText: at most the field less its terminator.
    size_t n = 0;
    // Stops one byte short of the field so that the terminator below fits even after a name that
    // had to be cut.
    for (; n + 1 < sizeof entry.name && name[n] != '\0'; ++n) entry.name[n] = name[n];
    entry.name[n] = '\0';
    entry.target = value;
    if (!known) ++request_.entryCount;
  }
  bool Empty() const { return written_ == 0; }
  int Written() const { return written_; }
  AxisMotionRequest& Finish() {
    // Counted by entries written, not by entryCount: the four entries of a plane arc add 64 bytes
    // although they name two axes. SendLines and SendArcs put their own length over this one for
    // queued moves.
    request_.header.length = static_cast<uint16_t>(kMoveRequestBaseLength + 16 * written_);
    return request_;
  }

 private:
  // strncmp (stored, name, kManualNameBytes) == 0.
  static bool SameName(const char* stored, const char* name) {
    // Names that agree in their first kManualNameBytes bytes count as the same axis, even if they
    // differ after that.
    for (size_t i = 0; i < kManualNameBytes; ++i) {
      if (stored[i] != name[i]) return false;
      if (stored[i] == '\0') return true;
    }
    return true;
  }
  // Must stay declared before request_: members are initialised in declaration order, and the
  // constructor binds request_ to the object that own_.emplace() creates. The other way round,
  // own_ would be initialised after it had been filled.
  std::optional<AxisMotionRequest> own_;
  AxisMotionRequest& request_;
  int written_ = 0;
};

void Recycle(ArgumentRecord* argument) {
  if (argument != nullptr) ArgumentPool.RecycleArgument(ArgumentList, argument);
}

void Queue(Pass& p, CommandRecord* process, int16_t marker) {
  if (marker == kNoQueue || p.block == nullptr) return;
  (void)p.kind.queue(p.channel, process, p.block, p.element, marker);
}

// The node's command waits on list with the request; the channel counts it.
void ParkNode(Pass& p, const ChannelHeadRecord& node, ArgumentRecord* argument, int32_t waitCode,
              CommandList* list) {
  // Nodes of a pass are to be parked through here and not by ParkHeadNode directly: without the
  // count in pending the channel would go on while its node still waits.
  ParkHeadNode(*p.record, node, argument, waitCode, list);
  ++p.pending;
}

void ParkChannel(Pass& p) { ParkChannelOn(p.channel, *p.kind.childWaitList); }

// Pending means that the node's command is parked and the channel has to follow. Refused has
// already been reported through the kind's refuse callback, so callers just return kStepError.
enum class Outcome { Done, Pending, Refused };

// A move went out: the block's motion end has something to wait for.
void MarkMotionQueued(const Pass& p) {
  if (p.element == nullptr) return;
  if (HeadCycleWords* words = GetHeadCycleWords(p.head)) words->motionQueued = 1;
}

// The queue of a node's handle (code -21): the ETEL module's when it is loaded, else the
// driver's.
QueueStatusRecord AskQueue(CommandRecord* process) {
  // The answer is written into the query itself. The module's return value is not used, so callers
  // must test header.status before they trust the counters.
  QueueStatusRecord query{};
  query.header.code = kQueueStatusCode;
  query.header.id = process->handle;
  query.header.length = sizeof query;
  DriveModules& modules = CurrentDriveModules();
  if (modules.HasHandlerDrive(DriveModule::Etel)) {
    (void)modules.HandlerDrive(DriveModule::Etel, process, &query.header, kQueueStatusCode);
  } else {
    SendDriverCommand(&query.header);
  }
  return query;
}

// A finished feed move: when the handle's queue holds the core's window the node waits for
// the next motion event with the query.
void HoldForRunAhead(Pass& p, const ChannelHeadRecord& node) {
  // The difference of the two counters is what the queue still holds: 40 written and 25 read leave
  // 15. From kRunAheadBlocks on, the node is parked, which keeps the channel from filling the
  // queue further. A failed query or a missing argument record leaves the node unparked and the
  // channel goes on.
  const QueueStatusRecord query = AskQueue(node.headCommand);
  if (query.header.status != 0 || query.writeCount - query.readCount < kRunAheadBlocks) return;
  ArgumentRecord* argument = NewArgumentWith(&query, sizeof query);
  if (argument == nullptr) return;
  ParkNode(p, node, argument, kMoveWaitCode, MotionWaitList);
}

// A zeroed argument record for a move request built in place; null without the pools.
ArgumentRecord* NewMoveArgument() {
  // MoveBuilder relies on the zeroed data. When this gives null, the builder falls back on a
  // request of its own, and Offer then refuses the null argument, so callers need no test in
  // between.
  if (ArgumentList == nullptr) return nullptr;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument != nullptr) argument->length = sizeof(AxisMotionRequest);
  return argument;
}

AxisMotionRequest* MoveRequestIn(ArgumentRecord* argument) {
  return argument != nullptr ? reinterpret_cast<AxisMotionRequest*>(argument->data) : nullptr;
}

// Offers the request of one node, held by argument: the first module that takes it, else the
// driver.
Outcome Offer(Pass& p, const ChannelHeadRecord& node, ArgumentRecord* argument, int type,
              int16_t doneMarker, int16_t pendingMarker, int32_t waitCode,
              bool moduleAnswerIsDone = false) {
  // Takes over the argument: it either passes to the parked node command or goes back to the pool
  // here, so the caller must not touch it afterwards. The block is queued with pendingMarker or
  // doneMarker according to whether the answer is still to come. A refusal queues nothing.
  CommandRecord* process = node.headCommand;
  // No record could be had, so nothing was sent; this is reported as a failed call.
  if (argument == nullptr) {
    p.kind.refuse(p.channel, static_cast<int16_t>(DriverStatus::CallFailed));
    return Outcome::Refused;
  }
  auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
  bool byModule = false;
  CommandList* list = OfferHeadRequest(request, type, process, &byModule);
  p.takenByModule = byModule;
  if (list != nullptr) {
    Queue(p, process, pendingMarker);
    MarkMotionQueued(p);
    ParkNode(p, node, argument, waitCode, list);
    return Outcome::Pending;
  }
  // Copied out first, because Recycle gives the record that holds them back to the pool.
  const int16_t status = request->status;
  const int16_t code = request->code;
  // With moduleAnswerIsDone a request taken by a module counts as done whatever its status says; a
  // refusal by the driver still counts.
  const bool refused = IsRefused(*request) && !(byModule && moduleAnswerIsDone);
  Recycle(argument);
  if (refused) {
    p.kind.refuse(p.channel, status);
    return Outcome::Refused;
  }
  Queue(p, process, doneMarker);
  MarkMotionQueued(p);
  // Feed lines and arcs can run ahead of the machine, so their queue is measured after an
  // immediate answer. Rapids are not held back here.
  if (code == kFeedMoveCode || code == kClockwiseArcCode || code == kCounterClockwiseArcCode) {
    HoldForRunAhead(p, node);
  }
  // Also returned when HoldForRunAhead has just parked the node; callers learn of that through
  // pending and not through the outcome.
  return Outcome::Done;
}

Outcome Offer(Pass& p, const ChannelHeadRecord& node, const void* bytes, size_t size, int type,
              int16_t doneMarker, int16_t pendingMarker, int32_t waitCode,
              bool moduleAnswerIsDone = false) {
  return Offer(p, node, NewArgumentWith(bytes, size), type, doneMarker, pendingMarker, waitCode,
               moduleAnswerIsDone);
}

// After a move the block did not program (a return, an approach, a pre-rotation) the block's
// own move is queued again; a kind whose modules queue the block themselves keeps the mark
// when a module took the move.
void RequeueBlockMove(const Pass& p) {
  if (p.block == nullptr || (p.kind.moduleKeepsRingMark && p.takenByModule)) return;
  *p.kind.ringMark(p.block) = 0;
}

// A move to or towards a point of the element (the return to its start, the end approach):
// unannounced, and the block's next move is queued again. A move without entries is not sent.
Outcome OfferApproachMove(Pass& p, const ChannelHeadRecord& node, MoveBuilder& move) {
  // A node without an axis for this move counts as done, so the loops over the nodes simply go on.
  if (move.Empty()) return Outcome::Done;
  const AxisMotionRequest& request = move.Finish();
  const Outcome outcome = Offer(p, node, &request, sizeof request, kMoveRequestType,
                                kReturnDoneMarker, kReturnPendingMarker, kMoveWaitCode);
  // Has to follow Offer, which sets takenByModule for this request; before it the flag would still
  // describe an earlier one.
  RequeueBlockMove(p);
  return outcome;
}

// Register writes go to the first module that takes them, else to the driver. The status of a
// refusal is returned (0 when it went out); only the axis offsets read it.
int16_t SendRegister(CommandRecord* process, AxisRegisterWrite& request) {
  // A request without entries is not sent and counts as accepted. That lets WriteNodeRegister
  // build one for a node that has none of the axes concerned.
  if (request.count <= 0) return 0;
  request.header.code = kAxisRegisterWriteCode;
  request.header.id = process != nullptr ? process->handle : int16_t{0};
  request.header.length = sizeof request;
  const ModuleTake take =
      OfferToAxisModules(kModulesWithoutPellor, &request.header, kRegisterRequestType, 0, process);
  // Once a module has taken the write the driver does not get it. An answer of 0 passes as
  // accepted, and the status is read for other answers.
  if (take.taken) return take.answer != 0 && IsRefused(request.header) ? request.header.status : 0;
  SendDriverCommand(&request.header);
  return IsRefused(request.header) ? request.header.status : int16_t{0};
}

void AddRegisterEntry(AxisRegisterWrite& request, const char* name, double value) {
  // A request holds eight entries; a ninth would be dropped, which is why WriteNodeRegister splits
  // the nine slots over two requests.
  if (name == nullptr || request.count < 0 || request.count >= 8) return;
  AxisRegisterWrite::Entry& entry = request.entries[request.count++];
  win32::CopyText(entry.name, sizeof entry.name, name);
  entry.value = value;
}

AxisRegisterWrite EmptyRegister(uint8_t number) {
  AxisRegisterWrite request{};
  request.count = 0;
  request.parameter = number;
  return request;
}

// Slots 1-8 in one request, slot 9 in a second, each value by valueOf(slot).
template <class ValueOf>
void WriteNodeRegister(const ChannelHeadRecord& node, uint8_t number, ValueOf valueOf,
                       int slots = 9) {
  // The slots argument is compared with the start of each range: 9 sends slot indexes 0-7 and then
  // 8, while 8 ends the loop before the second request.
  const int ranges[2][2] = {{0, 8}, {8, 9}};
  for (const auto& range : ranges) {
    if (range[0] >= slots) break;
    AxisRegisterWrite request = EmptyRegister(number);
    for (int slot = range[0]; slot < range[1]; ++slot) {
      // valueOf is called for absent axes too, whose null name then drops the entry, so it must
      // cope with every index of the range.
      AddRegisterEntry(request, NodeAxis(node, slot), valueOf(slot));
    }
    SendRegister(node.headCommand, request);
  }
}

// Plain stops after register 9; the other two go on to the virtual pair's registers, and
// VirtualOnly leaves the ninth slot out of register 9.
enum class OffsetResend { Plain, WithVirtual, VirtualOnly };

// Register 9 of every node of a drilling channel (a CNC head sends through
// SendAxisOffsetsCnc): origin and shift, axis offsets, the tool length on the tool axis; with
// the virtual registers the pair's arm lengths or registers follow.
void WriteOffsets(Pass& p, OffsetResend mode) {
  // Set before sending, so WriteRegisters does not send the offsets again until something clears
  // the flag.
  p.area->offsetsSent = 1;
  const int toolSlot = SlotOf(*p.area, 2);
  ToolpathOffsets offsets{};
  offsets.head = p.head;
  for (int slot = 0; slot < kMotionElementAxes; ++slot) {
    const CncMotionWords& w = *p.words;
    // Example with converted figures: origin 100, shift 5 and axis offset -2 give 103; on the tool
    // axis, a compensated tool length of 50 makes it 153.
    double value =
        Mm(p, w.originOffset[slot] + w.originShift[slot], slot) + Mm(p, w.axisOffset[slot], slot);
    if (slot == toolSlot && w.lengthCompensation != 0) value += Mm(p, w.toolLength, slot);
    offsets.value[slot] = value;
  }
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    WriteNodeRegister(
        *node, kAxisOffsetRegister, [&](int slot) { return offsets.value[slot]; },
        mode == OffsetResend::VirtualOnly ? 8 : 9);
    if (mode == OffsetResend::Plain) continue;
    AxisRegisterWrite buffer{};
    // The kinds differ in the registers they use: either the arm lengths go out through the offset
    // register, or they have registers of their own, followed by the pair's shifts.
    if (p.kind.armLengthsAsOffsets) {
      SendVirtualArmLengths(&buffer, node->headCommand, node->slots, p.head);
    } else {
      WriteVirtualAxisRegistersCnc(&buffer, node->headCommand, node, p.head);
    }
  }
  // The recorder gets all nine values once, whatever axes the nodes have.
  if (g_recorder != nullptr) g_recorder->OnOffsets(offsets);
}

void WriteRegisters(Pass& p) {
  // Sent once until the flag is cleared: register 99 gets a 1 for every axis the node has. It goes
  // out before the offsets.
  if (p.words->registersSent == 0) {
    p.words->registersSent = 1;
    for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
      WriteNodeRegister(*node, kAxisPresentRegister, [](int) { return 1.0; });
    }
  }
  // Runs for every element, but sends only after the offsets were marked as out of date. A kind's
  // own writer comes before the CNC one and the general one.
  if (p.area->offsetsSent != 0) return;
  if (p.kind.writeOffsets != nullptr) {
    p.kind.writeOffsets(p.channel, p.head);
  } else if (&p.kind == &kCncKind) {
    SendAxisOffsetsCnc(p.head, p.channel, AxisOffsetRegisters::WithVirtual);
  } else {
    WriteOffsets(p, OffsetResend::WithVirtual);
  }
}

// Looks at all nine axes and the centre, also when the element does not program them or is a line.
// One NaN or infinite value therefore refuses the element before anything is sent.
bool Finite(const MotionElement& e, double speed) {
  if (!std::isfinite(speed)) return false;
  for (int i = 0; i < kMotionElementAxes; ++i) {
    if (!std::isfinite(e.end[i]) || !std::isfinite(e.start[i])) return false;
  }
  return std::isfinite(e.centre[0]) && std::isfinite(e.centre[1]);
}

// A stream-fed channel's feed after the client's percentage and cap.
double StreamAdjusted(const Pass& p, double speed) {
  // The percentage comes first and the cap limits the result: 2000 at 50 percent is 1000, and a
  // cap of 800 brings it to 800. Zero means not set for both, and a non-zero capInhibit leaves the
  // cap out.
  if (p.record->streamFlag == 0) return speed;
  const CncMotionWords& w = *p.words;
  if (w.speedPercentage != 0.0) speed = speed * w.speedPercentage * 0.01;
  if (w.speedCap != 0.0 && w.speedCap <= speed && w.capInhibit == 0) speed = w.speedCap;
  return speed;
}

double SpeedOf(const Pass& p) {
  // A rapid keeps its speed: the client's percentage and cap apply to the feed alone.
  if (p.area->feedCommand == 0) return InchToMm(p.area->rapidFeed, p.head, 0);
  return StreamAdjusted(p, InchToMm(p.area->feed, p.head, 0));
}

// Return to the element's start point after a restart. Every axis a node holds goes back to
// where the program had it, not only the axes the element programs (an axis an earlier block
// moved would stay where it stands): the plane and the other axes first, then the tool axis,
// so that the tool comes down to the part only above its point.
int16_t ReturnToStart(Pass& p, bool toolAxis) {
  // Cleared first and set again below when nodes are parked, so a return that finishes at once, or
  // is refused, leaves no restart pending.
  p.area->restartState = 0;
  // A stream-fed channel returns at the rapid speed even when its element is a feed move.
  const bool feed = p.area->feedCommand != 0 && p.record->streamFlag == 0;
  const int16_t code = feed ? kFeedMoveCode : kRapidMoveCode;
  const double speed = InchToMm(feed ? p.area->feed : p.area->rapidFeed, p.head, 0);
  // Gives -1 when the map names no tool axis. The first half then moves every axis, and the second
  // half finds no entry and is done.
  const int tool = p.area->axisIndexMap[2] - 1;
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    if (!NodeHasAxes(*node) || node->headCommand == nullptr) continue;
    MoveBuilder move(code, node->headCommand->handle, speed);
    for (int slot = 0; slot < kMotionElementAxes; ++slot) {
      // With toolAxis false this skips the tool slot; with toolAxis true it skips all the others.
      if ((slot == tool) != toolAxis) continue;
      move.Add(NodeAxis(*node, slot), Mm(p, p.element->start[slot], slot));
    }
    if (OfferApproachMove(p, *node, move) == Outcome::Refused) return kStepError;
  }
  // Nothing to wait for after the plane axes, so the tool axis follows in the same call. The
  // recursion ends there, as the second half does not call itself.
  if (p.pending == 0) return toolAxis ? kStepDone : ReturnToStart(p, true);
  // Read by OpenElement when the element is executed again: kRestartToolAxisNext leads it to the
  // second half instead of starting the return anew.
  p.area->restartState = toolAxis ? kRestartReturnDone : kRestartToolAxisNext;
  ParkChannel(p);
  return kStepWait;
}

void SendPathModeStart(Pass& p) {
  CncMotionWords& w = *p.words;
  // The STC of the settings and a factor of 1 stand in when the program has set neither.
  const double speed = w.pathSpeedSet != 0 ? w.pathSpeed : p.kind.settings().STC;
  const double factor = w.pathFactorSet != 0 ? w.pathFactor : 1.0;
  // The mode counts as active even when the channel has no program context and no request goes out
  // below.
  w.pathModeActive = 1;
  p.area->gGroups[kGGroupMotionState] = kMotionStatePath;
  if (p.channel->programContext == nullptr) return;
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    const int16_t id = node->headCommand != nullptr ? node->headCommand->handle : int16_t{0};
    // Each node gets two requests: this one, with fixed values and the look-ahead depth, goes
    // straight to the driver; the second carries the programmed parameter, speed and factor.
    PathModeRequest first{};
    first.header.code = kPathModeCode;
    first.header.id = id;
    first.header.length = sizeof first;
    first.value = kPathModeStartValue;
    first.values[0] = -1.0;
    first.values[1] = -1.0;
    first.values[2] = kPathLookAheadDepth;
    SendDriverCommand(&first.header);
    // Starts as a copy to keep code, identifier and length; the value and all three parameters are
    // then replaced.
    PathModeRequest second = first;
    second.value = static_cast<int16_t>(std::lround(w.pathParameter));
    second.values[0] = speed;
    second.values[1] = factor;
    second.values[2] = 1.0;
    // The kind can still change the request here, before either the modules or the driver see it.
    if (p.kind.beforeSecondPathMode != nullptr) p.kind.beforeSecondPathMode(second, p.head);
    // The result is not used: the driver gets the second request as well, whether or not a module
    // took it.
    OfferToDriveModules(
        {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen, DriveModule::Controller},
        node->headCommand, &second.header, kPathModeCode);
    SendDriverCommand(&second.header);
  }
}

// Every node sends the path-mode end; a node that finished it at once drops its queued motion.
int16_t SendPathModeEnds(Pass& p) {
  // Cleared before the loop because ParkHeadNode sets a bit for each node that waits; bits of an
  // earlier move would make the channel wait for the wrong nodes.
  p.record->allChildrenBits = 0;
  p.record->doneChildrenBits = 0;
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    VosDrvCommandRecord end{};
    end.code = kPathModeEndCode;
    end.id = node->headCommand->handle;
    end.length = sizeof end;
    const Outcome outcome =
        Offer(p, *node, &end, sizeof end, kPathModeEndCode, kNoQueue, kNoQueue, kPathEndWaitCode);
    if (outcome == Outcome::Refused) return kStepError;
    // A parked node is left alone: its queued motion is dropped here only if the path-mode end was
    // answered at once and the kind has such a queue.
    if (outcome == Outcome::Done && p.kind.flushRing != nullptr &&
        node->headCommand->*p.kind.ringHeld != 0) {
      p.kind.flushRing(node->headCommand);
    }
  }
  if (p.pending > 0) ParkChannel(p);
  // Done even with the channel parked. EndPathMode turns a pending count into kStepWait so that
  // its element is executed again.
  return kStepDone;
}

// A rapid ends the path mode: every node sends the path-mode end.
int16_t EndPathMode(Pass& p) {
  // Blocks still in the look-ahead queue were programmed before this rapid and have to go out
  // first. If some remain, the channel is handed over and path mode stays active, so the repeated
  // call comes back to this point.
  const int16_t flushed = FlushLookAheadBlocks(p.channel);
  if (flushed == kLookAheadRefused) return kStepError;
  if (flushed != 0) {
    HandToLookAheadThread(p.channel);
    return kStepWait;
  }
  // Keeps the check that follows in the entry points from starting path mode again for this rapid;
  // the next element that is not a rapid clears it.
  p.words->rapidPending = 1;
  if (p.words->pathModeActive == 0) return kStepDone;
  // Cleared before the wait, so that the repeated call returns at the test above instead of
  // sending the path-mode end a second time.
  p.words->pathModeActive = 0;
  p.area->gGroups[kGGroupMotionState] = kMotionStateRapid;
  const int16_t sent = SendPathModeEnds(p);
  if (sent != kStepDone) return sent;
  return p.pending == 0 ? kStepDone : kStepWait;
}

void Record(const Pass& p, double speed) {
  if (g_recorder == nullptr) return;
  ToolpathElement e{};
  e.kind = p.element->kind;
  e.line = p.block != nullptr ? p.kind.lineOf(p.block) : 0;
  for (int slot = 0; slot < kMotionElementAxes; ++slot)
    e.end[slot] = Mm(p, p.element->end[slot], slot);
  for (int k = 0; k < 2; ++k) {
    // A plane axis the map does not name gives slot -1 and so reaches the recorder as axis number
    // 0.
    const int slot = SlotOf(*p.area, k);
    e.centreAxis[k] = static_cast<int16_t>(slot + 1);
    e.centre[k] = Mm(p, p.element->centre[k], slot);
  }
  e.speed = speed;
  g_recorder->OnElement(e);
}

int16_t Finish(Pass& p) {
  // A move of the look-ahead queue leaves the parking to SendLookAheadNode, which uses the
  // look-ahead list instead of the child-wait list.
  if (p.pending > 0 && !p.queued) ParkChannel(p);
  return kStepDone;
}

// A stream-fed line that ends in an approach: first to the approach distance before its end,
// on the next call the rest at the approach speed.
int16_t ApproachEnd(Pass& p, double speed) {
  // endApproachPhase carries the two steps across calls: 0 sends the shortened line and sets 1,
  // and the repeated call sees 1 and sends the remainder. The request flag is needed to begin, but
  // not for the second step.
  CncMotionWords& w = *p.words;
  if (p.record->streamFlag == 0 || (w.endApproachRequested == 0 && w.endApproachPhase == 0)) {
    return kStepDone;
  }
  // A phase outside 0 and 1 is put back to 0, and the line goes out without an approach.
  if (w.endApproachPhase != 0 && w.endApproachPhase != 1) {
    w.endApproachPhase = 0;
    return kStepDone;
  }
  const int P = SlotOf(*p.area, 0);
  const int Q = SlotOf(*p.area, 1);
  if (P < 0 || Q < 0) return kStepDone;
  const bool first = w.endApproachPhase == 0;
  double oP = 0.0;
  double oQ = 0.0;
  int16_t code = kFeedMoveCode;
  if (first) {
    w.endApproachPhase = 1;
    const double dP = Mm(p, p.element->end[P], P) - Mm(p, p.element->start[P], P);
    const double dQ = Mm(p, p.element->end[Q], Q) - Mm(p, p.element->start[Q], Q);
    const double d = std::hypot(dP, dQ);
    // A line longer than the approach distance stops that far before its end. From (0,0) to
    // (30,40) with a distance of 5, d is 50 and the offsets are 3 and 4, so the first move ends at
    // (27,36). A line of length 3 gets r = 2.9 instead and stops 0.1 after its start.
    const double r = d > w.endApproachDistance ? w.endApproachDistance : d - 0.1;
    const double theta = std::atan2(dQ, dP);
    oP = r * std::cos(theta);
    oQ = r * std::sin(theta);
    // Kept because the repeated call sets lastElementLength anew before it gets here; the second
    // phase puts this value back.
    w.savedElementLength = p.record->lastElementLength;
    // The first part keeps the element's own kind of move; the second part is a feed move in
    // either case, at the approach speed.
    if (p.area->feedCommand == 0) code = kRapidMoveCode;
  } else {
    w.endApproachPhase = 0;
    p.record->lastElementLength = w.savedElementLength;
    w.accumulatedPathLength += w.savedElementLength;
    speed = StreamAdjusted(p, InchToMm(w.endApproachSpeed, p.head, 0));
  }
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr || !NodeHasAxes(*node)) continue;
    if (first) w.endApproachSent = 1;
    MoveBuilder move(code, node->headCommand->handle, speed);
    for (int logical = 0; logical < kMotionElementAxes; ++logical) {
      const int slot = SlotOf(*p.area, logical);
      if (slot < 0 || p.element->axisProgrammed[slot] == 0) continue;
      // The shortening applies to the two plane axes. Other programmed axes go to their end point
      // in the first part already.
      const double offset = logical == 0 ? oP : logical == 1 ? oQ : 0.0;
      move.Add(NodeAxis(*node, slot), Mm(p, p.element->end[slot], slot) - offset);
    }
    if (OfferApproachMove(p, *node, move) == Outcome::Refused) return kStepError;
  }
  if (p.pending == 0) return kStepDone;
  ParkChannel(p);
  // The first part asks for another call. After the second the line is complete, and this separate
  // value tells ExecuteMotionBlockCnc to finish without sending the line once more.
  return first ? kStepWait : kEndApproachParked;
}

// The tangential axis turns to the line's direction before the line; the first line after it
// is switched on only arms it.
int16_t RotateTangentialAxis(Pass& p) {
  CncMotionWords& w = *p.words;
  if (p.area->tangentialAxisEnabled == 0) return kStepDone;
  // Also the way out after a turn: the wait below clears the flag, so the repeated call arms the
  // axis here and lets the line go without turning again.
  if (w.tangentialArmed == 0) {
    w.tangentialArmed = 1;
    return kStepDone;
  }
  const int P = SlotOf(*p.area, 0);
  const int Q = SlotOf(*p.area, 1);
  if (P < 0 || Q < 0) return kStepDone;
  const bool feed = p.area->feedCommand != 0;
  const int16_t code = feed ? kFeedMoveCode : kRapidMoveCode;
  const double speed = InchToMm(feed ? p.area->feed : p.area->rapidFeed, p.head, 0);
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    if (p.element->axisProgrammed[P] == 0 && p.element->axisProgrammed[Q] == 0) continue;
    const char* nameP = NodeAxis(*node, P);
    const char* nameQ = NodeAxis(*node, Q);
    const double dP =
        nameP != nullptr ? Mm(p, p.element->end[P], P) - Mm(p, p.element->start[P], P) : 0.0;
    const double dQ =
        nameQ != nullptr ? Mm(p, p.element->end[Q], Q) - Mm(p, p.element->start[Q], Q) : 0.0;
    // A line from (0,0) to (10,10) gives 45 degrees; with a tangentialOffset of 90 the axis is
    // sent to 135.
    double angle = std::atan2(dQ, dP) * kDegreesPerRadian + w.tangentialOffset;
    // Rounding can leave a tiny positive or negative angle where 0 is meant; both become exactly
    // 0.
    if (angle > -1e-7 && angle < 1e-7) angle = 0.0;
    // Without a valid earlier angle the turn is sent in any case. Otherwise a line that goes on in
    // the same direction needs none.
    const bool needed = w.previousAngleValid == 0 || std::fabs(angle - w.previousAngle) > 1e-8;
    w.previousAngleValid = 1;
    w.previousAngle = angle;
    if (!needed) continue;
    MoveBuilder move(code, node->headCommand->handle, speed);
    // The plane axes are given the line's start point, so the request turns the axis without
    // moving the tool along the path.
    move.Add(nameP, Mm(p, p.element->start[P], P));
    move.Add(nameQ, Mm(p, p.element->start[Q], Q));
    // tangentialAxis counts from 1 like the axis map, and NodeAxis from 0.
    move.Add(NodeAxis(*node, w.tangentialAxis - 1), angle);
    const AxisMotionRequest& request = move.Finish();
    const Outcome outcome =
        Offer(p, *node, &request, sizeof request, code, kQueueMarker, kQueueMarkerImmediate,
              kMoveWaitCode, !p.kind.moduleStatusExamined);
    if (outcome == Outcome::Refused) return kStepError;
    RequeueBlockMove(p);
  }
  if (p.pending == 0) return kStepDone;
  // State 2 tells OpenElement that the moves before the wait have run, so the repeated call does
  // not take the element for one to return to its start.
  p.area->restartState = 2;
  // Makes the repeated call pass through the arming branch above and go straight on to the line.
  w.tangentialArmed = 0;
  ParkChannel(p);
  return kStepWait;
}

// The tangential axis of an arc follows the tangent at its end.
void AddTangentialArcEntry(Pass& p, const ChannelHeadRecord& node, MoveBuilder& move, int P,
                           int Q) {
  CncMotionWords& w = *p.words;
  if (p.area->tangentialAxisEnabled == 0) return;
  // The tangent stands at a right angle to the radius at the end point. With the centre at (0,0)
  // and the end at (10,0) the radius angle is 0, so a counter-clockwise arc ends at 90 degrees and
  // a clockwise one at -90, before the offset is added.
  const double turn = p.element->kind == static_cast<int16_t>(MotionKind::Clockwise)
                          ? -std::numbers::pi / 2
                          : std::numbers::pi / 2;
  double angle = (std::atan2(Mm(p, p.element->end[Q], Q) - Mm(p, p.element->centre[1], Q),
                             Mm(p, p.element->end[P], P) - Mm(p, p.element->centre[0], P)) +
                  turn) *
                     kDegreesPerRadian +
                 w.tangentialOffset;
  if (angle > -1e-7 && angle < 1e-7) angle = 0.0;
  move.Add(NodeAxis(node, w.tangentialAxis - 1), angle);
  // Remembered so that a line leaving the arc along its tangent does not send a turn of its own.
  w.previousAngle = angle;
}

int16_t SendLines(Pass& p, double speed) {
  const int16_t code = p.area->feedCommand != 0 ? kFeedMoveCode : kRapidMoveCode;
  const int plane[2] = {SlotOf(*p.area, 0), SlotOf(*p.area, 1)};
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    ArgumentRecord* argument = NewMoveArgument();
    // Built directly in the argument record, which then goes to Offer without another copy.
    // Without a record the builder uses its own request, and Offer refuses the null argument.
    MoveBuilder move(MoveRequestIn(argument), code, node->headCommand->handle, speed);
    bool planeProgrammed = false;
    for (int slot : plane) {
      if (slot >= 0 && p.element->axisProgrammed[slot] != 0 && NodeAxis(*node, slot) != nullptr) {
        planeProgrammed = true;
      }
    }
    // With coupling, a line that programs one plane axis sends the other one too, with the end
    // value the element holds for it. A line that moves neither stays as it is.
    const bool coupled = p.words->planeCoupling != 0 && planeProgrammed;
    for (int logical = 0; logical < kMotionElementAxes; ++logical) {
      const int slot = SlotOf(*p.area, logical);
      if (slot < 0) continue;
      const bool both = coupled && logical < 2;
      if (p.element->axisProgrammed[slot] == 0 && !both) continue;
      move.Add(NodeAxis(*node, slot), Mm(p, p.element->end[slot], slot));
    }
    // This node has none of the element's axes. The record was taken before that was known, so it
    // has to go back to the pool here.
    if (move.Empty()) {
      Recycle(argument);
      continue;
    }
    AxisMotionRequest& request = move.Finish();
    // A queued line goes out with the full record size instead of the length counted from its
    // entries.
    if (p.queued) request.header.length = sizeof request;
    if (Offer(p, *node, argument, kMoveRequestType, kQueueTag, kQueueImmediate, kMoveWaitCode) ==
        Outcome::Refused) {
      return kStepError;
    }
  }
  return Finish(p);
}

int16_t SendArcs(Pass& p, double speed) {
  const int16_t code = p.element->kind == static_cast<int16_t>(MotionKind::Clockwise)
                           ? kClockwiseArcCode
                           : kCounterClockwiseArcCode;
  const int P = SlotOf(*p.area, 0);
  const int Q = SlotOf(*p.area, 1);
  for (ChannelHeadRecord* node = p.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    const char* nameP = NodeAxis(*node, P);
    const char* nameQ = NodeAxis(*node, Q);
    // An arc needs both plane axes on the same node; nodes without them get no request and take no
    // argument record.
    if (nameP == nullptr || nameQ == nullptr) continue;
    ArgumentRecord* argument = NewMoveArgument();
    MoveBuilder move(MoveRequestIn(argument), code, node->headCommand->handle, speed);
    // The order matters: for each plane axis first its end, then its centre under the same name.
    // The repeated name counts once in entryCount but takes an entry of its own.
    move.Add(nameP, Mm(p, p.element->end[P], P));
    move.Add(nameP, Mm(p, p.element->centre[0], P));
    move.Add(nameQ, Mm(p, p.element->end[Q], Q));
    move.Add(nameQ, Mm(p, p.element->centre[1], Q));
    // Programmed axes outside the plane travel along to their end points, which gives a helix when
    // one of them is the tool axis.
    for (int logical = 2; logical < kMotionElementAxes; ++logical) {
      const int slot = SlotOf(*p.area, logical);
      if (slot < 0 || p.element->axisProgrammed[slot] == 0) continue;
      move.Add(NodeAxis(*node, slot), Mm(p, p.element->end[slot], slot));
    }
    AddTangentialArcEntry(p, *node, move, P, Q);
    AxisMotionRequest& request = move.Finish();
    // The length runs from the start of the entries and counts those written, centres included;
    // entryCount would be too small by two.
    if (p.queued)
      request.header.length = static_cast<uint16_t>(kMoveEntriesOffset + 16 * move.Written());
    // Offered under the arc's own code as the type, whereas lines go out as kMoveRequestType.
    if (Offer(p, *node, argument, code, kQueueTag, kQueueImmediate, kMoveWaitCode) ==
        Outcome::Refused) {
      return kStepError;
    }
  }
  return Finish(p);
}

// The channel's motion program moves the element; the block is queued on the first node,
// to be waited for when the node's queue cannot say it is moving freely.
int16_t RunMotionProgram(Pass& p, int16_t mode) {
  // The program is started even when the channel has no node; its handle is then 0, and there is
  // no queue to ask and nothing to queue the block on.
  ChannelHeadRecord* first = p.record->headList;
  CommandRecord* process = first != nullptr ? first->headCommand : nullptr;
  const int16_t id = process != nullptr ? process->handle : int16_t{0};
  const int16_t ran = p.kind.motionProgram(p.channel, mode, p.element, id);
  if (ran == kMacroNoSlot && p.kind.motionProgramRefusalEnds) return kStepDone;
  if (process == nullptr) return kStepDone;
  const QueueStatusRecord query = AskQueue(process);
  // Counts as moving freely when the query succeeded, its flag bit 4 is set and fewer than
  // kPathLookAheadDepth entries are outstanding. A failed query chooses kQueueImmediate.
  const bool free = query.header.status == 0 && (query.flags & 4) != 0 &&
                    query.writeCount - query.readCount < static_cast<int32_t>(kPathLookAheadDepth);
  if (p.block != nullptr) {
    (void)p.kind.queue(p.channel, process, p.block, p.element, free ? kQueueTag : kQueueImmediate);
  }
  return kStepDone;
}

// A pass over the channel's nodes for an element (none: the offsets alone).
Pass PassOf(const HeadMotionKind& kind, CommandRecord* channel, IsoChannelRecord* record,
            MotionElement* element) {
  // Area and words come straight from the head number and are not tested here; callers check what
  // they need. The members not listed keep their defaults, so pending starts at 0.
  return Pass{kind,
              channel,
              record,
              GetHeadArea(record->headNumber),
              GetCncMotionWords(record->headNumber),
              element != nullptr ? record->currentBlock : nullptr,
              element,
              record->headNumber};
}

// Points into the block itself: StartStreamCut changes the mark through it, and the element built
// afterwards sees the change.
int16_t* StreamZMark(Pass& p) {
  return p.block != nullptr ? &p.block->cnc.axisFlag[kStreamZ] : nullptr;
}

// A stream channel re-executing an element: the head events its restart passed over run
// first (the element waits for each), then it resumes in state 3, so that the next element
// is built from the saved positions too.
int16_t ResumeStream(Pass& p) {
  CncStreamTracking* t = GetCncStreamTracking(p.head);
  if (t == nullptr) return kStepDone;
  int32_t* events = p.area->eventCode;
  if (events[0] != 0) {
    // OpenElement has just cleared the state. Setting it to 2 again brings the repeated call back
    // here, now for the second event.
    p.area->restartState = 2;
    const int16_t event = static_cast<int16_t>(events[0]);
    // Cleared before the program runs, otherwise the repeated call would start the same event
    // again.
    events[0] = 0;
    RunCncHeadEventProgram(p.channel, event);
    return kStepWait;
  }
  p.area->restartState = 3;
  if (t->requested != 0) {
    t->requested = 0;
    InitCncBlockTracking(p.element, p.channel);
  }
  if (events[1] == 0) return kStepDone;
  const int16_t event = static_cast<int16_t>(events[1]);
  events[1] = 0;
  // A cut's start the element's own Z mark will start anyway.
  const int16_t* z = StreamZMark(p);
  // StartStreamCut will run -2 for this mark later in the same call; running it here too would
  // start the cut twice.
  if (event == -2 && z != nullptr && *z == 1) return kStepDone;
  RunCncHeadEventProgram(p.channel, event);
  // The state is 3 by now, so the repeated call goes straight on to the element without coming
  // back here.
  return kStepWait;
}

// A stream line whose Z carries the stream's mark 1 starts the cut's event (-2) first, which
// takes the Z (the saved Z values); the line moves its other axes once the event has run. The
// mark -2 moves Z with the line, without the event.
//
// The G step builds the element again on the next call, from the head's positions, which this
// element has already advanced: they go back to its start for the axes the block still
// programs, so that the line keeps its start (its length, its tangent, its end approach)
// instead of starting at its own end.
int16_t StartStreamCut(Pass& p) {
  int16_t* z = StreamZMark(p);
  if (p.record->streamFlag == 0 || z == nullptr ||
      p.element->kind != static_cast<int16_t>(MotionKind::Line)) {
    return kStepDone;
  }
  // The mark becomes an ordinary 1, so the element goes on at once and no event is started.
  if (*z == -2) {
    *z = 1;
    return kStepDone;
  }
  // Past this test Z belongs to the event. The mark is then cleared, so the element built on the
  // next call no longer programs Z and this branch is not taken again.
  if (*z != 1) return kStepDone;
  *z = 0;
  if (CncStreamTracking* t = GetCncStreamTracking(p.head)) {
    t->savedZ[0] = t->savedZ[1] = p.block->cnc.axisValue[kStreamZ];
  }
  const IsoBlock& block = p.block->cnc;
  // An element built from the saved positions left the head's positions alone, so there is nothing
  // to put back. Z is not among the axes restored either, its flag having just been cleared.
  for (int i = 0; i < kMotionElementAxes && !p.builtFromSaved; ++i) {
    if (block.axisFlag[i] != 0) p.area->programmedPosition[i] = p.area->previousPosition[i];
  }
  RunCncHeadEventProgram(p.channel, -2);
  return kStepWait;
}

// What every element starts with: its values and speed checked, registers 99 and 9, the
// return to its start after a restart.
int16_t OpenElement(Pass& p, double& speed) {
  // The order is fixed: nothing reaches the drives before the values are checked, and the
  // registers go out before a return move, which already depends on the offsets.
  if (p.area == nullptr) return kStepError;
  speed = SpeedOf(p);
  if (!Finite(*p.element, speed)) {
    p.kind.refuse(p.channel, static_cast<int16_t>(DriverStatus::CallFailed));
    return kStepError;
  }
  // Reset here so that an element that stops for a wait or an error does not leave the length of
  // the one before it.
  p.record->lastElementLength = 0.0;
  WriteRegisters(p);
  if (p.kind.afterRegisters != nullptr) p.kind.afterRegisters(p.channel, p.head);
  // State 0 is the normal case, 2 follows a wait of the same element and 3 an element built from
  // the saved positions. Values without a case of their own begin the return with the plane axes.
  switch (p.area->restartState) {
    case 0:
      return kStepDone;
    case 2:
      p.area->restartState = 0;  // the moves queued before the wait have run
      if (&p.kind == &kCncKind && p.record->streamFlag != 0) return ResumeStream(p);
      return kStepDone;
    case 3:
      p.area->restartState = 0;
      return kStepDone;
    case kRestartToolAxisNext:
      return ReturnToStart(p, true);
    default:
      return ReturnToStart(p, false);
  }
}

double Sweep(double a1, double a2, bool clockwise) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  // Snapped before the full turn is added: a start angle of -1e-9 would otherwise become almost a
  // whole turn and distort the sweep.
  if (a1 > -1e-7 && a1 < 1e-7) a1 = 0.0;
  if (a2 > -1e-7 && a2 < 1e-7) a2 = 0.0;
  if (a1 < 0.0) a1 += kTwoPi;
  if (a2 < 0.0) a2 += kTwoPi;
  // Counter-clockwise from -10 to 10 degrees: -10 becomes 350, 10 - 350 is -340, and the turn
  // added below gives 20. Equal start and end angles give 0 and so a full circle.
  double sweep = clockwise ? a1 - a2 : a2 - a1;
  if (sweep <= 1e-9) sweep += kTwoPi;  // a full circle, or the long way round
  return sweep;
}

}  // namespace

// Takes over the argument, which replaces the one the command held before; that one goes back to
// the pool. The node's bit is set even when the command is not moved, because there is no list or
// it is already on it. The caller must have cleared allChildrenBits for this step.
void ParkHeadNode(IsoChannelRecord& channel, const ChannelHeadRecord& node,
                  ArgumentRecord* argument, int32_t waitCode, CommandList* list) {
  CommandRecord* process = node.headCommand;
  ArgumentPool.RecycleArgument(ArgumentList, process->requestArgument);
  process->requestArgument = argument;
  process->commandCode = waitCode;
  channel.allChildrenBits |= node.doneBit;
  if (list == nullptr || process->owner == nullptr || process->owner == list) return;
  // Noted before the move, while owner still names the list the command came from.
  process->returnList = process->owner;
  CommandPool.MoveCommand(process->owner, list, process);
}

// The step counter is reset even if the channel stays where it is, because it has no list or is on
// the target list already.
void ParkChannelOn(CommandRecord* channel, CommandList* list) {
  channel->stepCounter = 0;
  if (list == nullptr || channel->owner == nullptr || channel->owner == list) return;
  channel->returnList = channel->owner;
  CommandPool.MoveCommand(channel->owner, list, channel);
}

void ParkCncChannel(CommandRecord* channel) { ParkChannelOn(channel, CncChildWaitList); }

// The block view is null while the channel has no current block, so step code has to test it;
// DrillStepPass does the same for the drilling block.
IsoStepPass<IsoBlock> CncStepPass(CommandRecord* channel, IsoChannelRecord* record) {
  return {channel,
          record,
          GetHeadArea(record->headNumber),
          GetCncMotionWords(record->headNumber),
          record->currentBlock != nullptr ? &record->currentBlock->cnc : nullptr,
          record->headNumber};
}

IsoStepPass<IsoBlockForatrice> DrillStepPass(CommandRecord* channel, IsoChannelRecord* record) {
  return {channel,
          record,
          GetHeadArea(record->headNumber),
          GetCncMotionWords(record->headNumber),
          record->currentBlock != nullptr ? &record->currentBlock->drill : nullptr,
          record->headNumber};
}

void SetToolpathRecorder(ToolpathRecorder* recorder) { g_recorder = recorder; }

// A returned list means that the answer is still to come and the command must wait there: the
// module's own list for an answer of 0, the motion list for a pending driver request. Null means
// that the request is finished, which includes a refusal, so the caller has to look at the status.
CommandList* OfferHeadRequest(VosDrvCommandRecord* request, int type, CommandRecord* process,
                              bool* byModule) {
  const ModuleTake take = OfferToAxisModules(kEveryModule, request, type, 0, process);
  if (byModule != nullptr) *byModule = take.taken;
  if (take.taken) return take.answer == 0 ? ModuleWaitListOf(take.module) : nullptr;
  SendDriverCommand(request);
  return request->pending != 0 ? MotionWaitList : nullptr;
}

void ReportMotionRefusal(int16_t status, int16_t severity) {
  LogEvent(status == kStatusOvertravel
               ? MessageText(MessageId::AxisOvertravel)
               : MessageText(MessageId::MotionRequestError) + std::to_string(status),
           severity);
}

// Measures in the plane and in the element's own units, without conversion to mm; movement of
// other axes is not counted. A rapid gives 0. A line from (0,0) to (3,4) gives 5, and a quarter
// circle of radius 10 about 15.7. The radius of an arc is taken at its end point.
double ElementPathLength(const MotionElement& e, int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return 0.0;
  const int P = SlotOf(*area, 0);
  const int Q = SlotOf(*area, 1);
  if (P < 0 || Q < 0) return 0.0;
  const auto kind = static_cast<MotionKind>(e.kind);
  if (kind == MotionKind::Line) return std::hypot(e.start[P] - e.end[P], e.start[Q] - e.end[Q]);
  if (kind != MotionKind::Clockwise && kind != MotionKind::CounterClockwise) return 0.0;
  const double a1 = std::atan2(e.start[Q] - e.centre[1], e.start[P] - e.centre[0]);
  const double a2 = std::atan2(e.end[Q] - e.centre[1], e.end[P] - e.centre[0]);
  return Sweep(a1, a2, kind == MotionKind::Clockwise) *
         std::hypot(e.end[Q] - e.centre[1], e.end[P] - e.centre[0]);
}

void WriteVirtualAxisRegistersCnc(AxisRegisterWrite* buffer, CommandRecord* process,
                                  const ChannelHeadRecord* node, int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  const CncMotionWords* w = GetCncMotionWords(head);
  if (buffer == nullptr || node == nullptr || area == nullptr || w->virtualPair == 0) return;
  int slot = 0;
  // The first slot of kind 2 or 3 is taken as the virtual pair; further ones are not looked at.
  while (slot < kHeadNodeSlots && node->slots[slot].kind != 2 && node->slots[slot].kind != 3) {
    ++slot;
  }
  if (slot == kHeadNodeSlots) return;
  const HeadSlot& pair = node->slots[slot];
  if (pair.index < 0 || pair.index >= kVirtualAxesTableSlots) return;
  const VirtualAxisDefinition* definition = VirtualAxesTable[pair.index];
  if (definition == nullptr) return;
  const auto axis = static_cast<int16_t>(slot + 1);
  // One request per arm, each to its own register counted up from kVirtualArmRegister. The
  // caller's buffer is just working space and is overwritten every time.
  for (int arm = 0; arm < 3; ++arm) {
    *buffer = EmptyRegister(static_cast<uint8_t>(kVirtualArmRegister + arm));
    AddRegisterEntry(*buffer, definition->abscissaName, InchToMm(w->armLength[arm], head, axis));
    SendRegister(process, *buffer);
  }
  // A row outside the table means that there is no tool to take shifts from; the definition's own
  // shifts are still sent.
  const int row = area->toolInSpindleRow;
  const DataToolRow* tool =
      row >= 0 && row < kHeadDataToolRowCount ? &area->dataTools[row] : nullptr;
  *buffer = EmptyRegister(kVirtualToolRegister);
  for (int k = 0; k < 4; ++k) {
    // An empty name marks an unused axis of the definition. If all four are empty, SendRegister
    // sends nothing.
    if (definition->axisName[k][0] == '\0') continue;
    const double shift = tool != nullptr ? tool->V_shift[k] : 0.0;
    AddRegisterEntry(*buffer, definition->axisName[k],
                     InchToMm(definition->shiftAxis[k], head, axis) + InchToMm(shift, head, axis));
  }
  SendRegister(process, *buffer);
}

// The three requests name the same register and the same axis and differ just in their value, so
// their order, arm 0 to 2, must be kept. Unlike WriteVirtualAxisRegistersCnc, the search also asks
// that the slot be present.
void SendVirtualArmLengths(AxisRegisterWrite* buffer, CommandRecord* group, const HeadSlot* slots,
                           int16_t head) {
  const CncMotionWords* w = GetCncMotionWords(head);
  if (buffer == nullptr || slots == nullptr || w == nullptr || w->virtualPair == 0) return;
  int slot = 0;
  while (slot < kHeadNodeSlots &&
         (slots[slot].present == 0 || (slots[slot].kind != 2 && slots[slot].kind != 3))) {
    ++slot;
  }
  if (slot == kHeadNodeSlots) return;
  const HeadSlot& pair = slots[slot];
  if (pair.index < 0 || pair.index >= kVirtualAxesTableSlots) return;
  const VirtualAxisDefinition* definition = VirtualAxesTable[pair.index];
  if (definition == nullptr) return;
  for (int arm = 0; arm < 3; ++arm) {
    *buffer = EmptyRegister(kAxisOffsetRegister);
    AddRegisterEntry(*buffer, definition->abscissaName,
                     InchToMm(w->armLength[arm], head, static_cast<int16_t>(slot + 1)));
    SendRegister(group, *buffer);
  }
}

int16_t SendHeadRegister(CommandRecord* process, AxisRegisterWrite& request) {
  return SendRegister(process, request);
}

void AddHeadRegisterEntry(AxisRegisterWrite& request, const char* name, double value) {
  AddRegisterEntry(request, name, value);
}

void RecordAxisOffsets(const ToolpathOffsets& offsets) {
  if (g_recorder != nullptr) g_recorder->OnOffsets(offsets);
}

// Runs the steps in a fixed order, and a step that has to wait returns from here; the element is
// then executed again from the top. What a step must not do twice is therefore recorded in the
// head's state before it waits.
int16_t ExecuteMotionBlockCnc(MotionElement* element, CommandRecord* channel) {
  if (element == nullptr || channel == nullptr || channel->cncChannel == nullptr) {
    return kStepError;
  }
  IsoChannelRecord* record = channel->cncChannel;
  Pass p = PassOf(kCncKind, channel, record, element);
  // Read before OpenElement, which resets restartState; StartStreamCut needs it later.
  if (p.area != nullptr) p.builtFromSaved = p.area->restartState == 2 || p.area->restartState == 3;
  double speed = 0.0;
  const int16_t opened = OpenElement(p, speed);
  if (opened != kStepDone) return opened;

  const bool rapid = element->kind == static_cast<int16_t>(MotionKind::Rapid);
  if (!rapid) {
    p.words->rapidPending = 0;
  } else {
    // Rapids leave path mode before anything else is sent. Other elements just clear rapidPending,
    // which allows the mode to start again below.
    const int16_t result = EndPathMode(p);
    if (result != kStepDone) return result;
  }
  if (record->streamFlag == 0 && p.area->modalFeedMotion != 0 && p.words->pathModeActive == 0 &&
      p.words->rapidPending == 0 && p.words->pathModeInhibit == 0 &&
      p.area->interpolatedMotion != 0) {
    SendPathModeStart(p);
  }
  // Cleared after the path-mode end, which used the bits for its own wait, so that from here on
  // they stand for the nodes of this element.
  record->allChildrenBits = 0;
  record->doneChildrenBits = 0;
  const int16_t cut = StartStreamCut(p);
  if (cut != kStepDone) return cut;
  CncStreamTracking* tracking = GetCncStreamTracking(p.head);
  if (record->streamFlag != 0 && tracking->requested != 0) {
    tracking->requested = 0;
    InitCncBlockTracking(element, channel);
  }

  const double length = ElementPathLength(*element, p.head);
  record->lastElementLength = length;
  record->travelledLength += length;
  // The element request of the block thread compares it with the client's request distance.
  if (record->streamFlag != 0 && tracking != nullptr) tracking->distanceSinceRequest += length;
  p.words->blockPathLength += length;
  p.words->accumulatedPathLength += length;
  p.words->totalPathLength = p.words->blockPathLength;

  const auto kind = static_cast<MotionKind>(element->kind);
  const bool arc = kind == MotionKind::Clockwise || kind == MotionKind::CounterClockwise;
  // Arcs skip both steps: the end approach is made for lines, and SendArcs puts the tangential
  // axis into the arc request itself.
  if (!arc) {
    const int16_t approached = ApproachEnd(p, speed);
    // The second part of the approach has already brought the line to its end; sending it again
    // below would repeat the move.
    if (approached == kEndApproachParked) return kStepDone;
    if (approached != kStepDone) return approached;
    const int16_t rotated = RotateTangentialAxis(p);
    if (rotated != kStepDone) return rotated;
  }
  Record(p, speed);
  // A non-zero answer other than a refusal means that the queue has the element; it reaches the
  // nodes later through SendLookAheadNode and must not be sent here as well.
  const int16_t queued = QueueLookAheadBlock(channel, *element);
  if (queued == kLookAheadRefused) return kStepError;
  if (queued != 0) return kStepDone;
  const int16_t mode = record->motionProgramMode;
  // Mode 1 programs get no arcs; those go out as ordinary arc requests.
  if (mode != 0 && record->motionProgramName[0] != '\0' && (!arc || mode == 2)) {
    return RunMotionProgram(p, mode);
  }
  return arc ? SendArcs(p, speed) : SendLines(p, speed);
}

int16_t ExecuteHeadMotionBlock(const HeadMotionKind& kind, MotionElement* element,
                               CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->*kind.channel : nullptr;
  if (element == nullptr || record == nullptr) return kStepError;
  Pass p = PassOf(kind, channel, record, element);
  double speed = 0.0;
  const int16_t opened = OpenElement(p, speed);
  if (opened != kStepDone) return opened;

  const auto motion = static_cast<MotionKind>(element->kind);
  // A threading line ends path mode as a rapid does, and afterwards the kind's own callback sends
  // it in place of SendLines.
  const bool thread = kind.thread != nullptr && motion == MotionKind::ThreadLine;
  if (motion != MotionKind::Rapid && !thread) {
    p.words->rapidPending = 0;
  } else {
    const int16_t result = EndPathMode(p);
    // For kinds that need it, this flag asks for the same element again after the path-mode end
    // has been waited for.
    if (result == kStepWait && kind.repeatsParkedElement) p.area->repeatElement = 1;
    if (result != kStepDone) return result;
  }
  if (p.area->modalFeedMotion != 0 && p.words->pathModeActive == 0 && p.words->rapidPending == 0 &&
      p.words->pathModeInhibit == 0 && p.area->interpolatedMotion != 0) {
    SendPathModeStart(p);
  }
  record->allChildrenBits = 0;
  record->doneChildrenBits = 0;

  const double length = ElementPathLength(*element, p.head);
  record->lastElementLength = length;
  p.words->accumulatedPathLength += length;
  p.words->totalPathLength = p.words->accumulatedPathLength;

  if (thread) return kind.thread(channel, element);
  const bool arc = motion == MotionKind::Clockwise || motion == MotionKind::CounterClockwise;
  // Kinds other than rapid, line and arc stop here, after the registers and lengths have been
  // dealt with but before a move is sent.
  if (!arc && motion != MotionKind::Rapid && motion != MotionKind::Line) return kStepDone;
  if (!arc) {
    const int16_t rotated = RotateTangentialAxis(p);
    if (rotated != kStepDone) return rotated;
  }
  const int16_t mode = record->motionProgramMode;
  if (kind.motionProgram != nullptr && mode != 0 && record->motionProgramName[0] != '\0' &&
      (!arc || mode == 2)) {
    // Returns before Record, so an element handed to the motion program is not recorded in this
    // function; the CNC entry records before it makes this choice.
    return RunMotionProgram(p, mode);
  }
  Record(p, speed);
  return arc ? SendArcs(p, speed) : SendLines(p, speed);
}

// Reports an element to the recorder with the speed it would have, without sending or parking
// anything.
void RecordHeadElement(const HeadMotionKind& kind, CommandRecord* channel, MotionElement* element) {
  IsoChannelRecord* record = channel != nullptr ? channel->*kind.channel : nullptr;
  if (record == nullptr || element == nullptr || g_recorder == nullptr) return;
  Pass p = PassOf(kind, channel, record, element);
  if (p.area != nullptr) Record(p, SpeedOf(p));
}

void ResendHeadAxisOffsets(const HeadMotionKind& kind, CommandRecord* channel, bool armLengths) {
  IsoChannelRecord* record = channel != nullptr ? channel->*kind.channel : nullptr;
  if (record == nullptr) return;
  Pass p = PassOf(kind, channel, record, nullptr);
  if (p.area == nullptr || p.words == nullptr) return;
  WriteOffsets(p, armLengths ? OffsetResend::WithVirtual : OffsetResend::Plain);
}

// kStepDone does not mean that the nodes have finished: the channel may have been parked on its
// child-wait list until they have.
int16_t EndHeadPathMode(const HeadMotionKind& kind, CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->*kind.channel : nullptr;
  if (record == nullptr) return kStepError;
  Pass p = PassOf(kind, channel, record, nullptr);
  if (p.area == nullptr || p.words == nullptr) return kStepError;
  return SendPathModeEnds(p);
}

// Gives 1 when every node was answered at once, and 0 when there was nothing valid to send or the
// channel now waits on the look-ahead list. After a refusal it also puts kStepError into
// endRequest.
int16_t SendLookAheadNode(MotionElement* element, CommandRecord* channel, IsoBlockBuffer* block) {
  if (element == nullptr || channel == nullptr || channel->cncChannel == nullptr) return 0;
  IsoChannelRecord* record = channel->cncChannel;
  record->allChildrenBits = 0;
  record->doneChildrenBits = 0;
  if (element->kind < 0 || element->kind > static_cast<int16_t>(MotionKind::CounterClockwise)) {
    return 0;
  }
  Pass p = PassOf(kCncKind, channel, record, element);
  // The queued element belongs to this block, while the channel's current block may already be a
  // later one; the markers have to go with the right block.
  p.block = block;
  if (p.area == nullptr) return 0;
  // Selects the lengths of queued moves and keeps Finish from parking the channel on the
  // child-wait list.
  p.queued = true;
  const double speed = SpeedOf(p);
  const auto kind = static_cast<MotionKind>(element->kind);
  const bool arc = kind == MotionKind::Clockwise || kind == MotionKind::CounterClockwise;
  if ((arc ? SendArcs(p, speed) : SendLines(p, speed)) == kStepError) {
    channel->endRequest = kStepError;
    return kStepError;
  }
  if (p.pending == 0) return 1;
  channel->stepCounter = 0;
  p.area->lookAheadWait = 0;
  // The channel waits on the look-ahead list here, with returnList naming the list it was taken
  // from.
  if (LookAheadList != nullptr && channel->owner != nullptr && channel->owner != LookAheadList) {
    channel->returnList = channel->owner;
    CommandPool.MoveCommand(channel->owner, LookAheadList, channel);
  }
  return 0;
}

// Sends nothing: it builds the restart move for those nodes that the queued element would move, by
// the same choice of nodes as SendLines and SendArcs.
void BuildLookAheadRestartMoves(MotionElement* element, CommandRecord* channel,
                                IsoBlockBuffer* block) {
  if (element == nullptr || channel == nullptr || channel->cncChannel == nullptr) return;
  IsoChannelRecord* record = channel->cncChannel;
  record->allChildrenBits = 0;
  record->doneChildrenBits = 0;
  const HeadArea* area = GetHeadArea(record->headNumber);
  if (area == nullptr) return;
  const auto kind = static_cast<MotionKind>(element->kind);
  const bool arc = kind == MotionKind::Clockwise || kind == MotionKind::CounterClockwise;
  if (!arc && kind != MotionKind::Line && kind != MotionKind::Rapid) return;
  const int P = SlotOf(*area, 0);
  const int Q = SlotOf(*area, 1);
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    bool concerned = false;
    if (arc) {
      // Without a mapped plane axis the slot is -1 and NodeAxis gives null, so no node is
      // concerned by the arc.
      concerned = NodeAxis(*node, P) != nullptr && NodeAxis(*node, Q) != nullptr;
    } else {
      for (int slot = 0; slot < kMotionElementAxes && !concerned; ++slot) {
        concerned = element->axisProgrammed[slot] != 0 && NodeAxis(*node, slot) != nullptr;
      }
    }
    if (concerned) BuildRestartMoveCnc(channel, node->headCommand, &block->cnc, element);
  }
}
