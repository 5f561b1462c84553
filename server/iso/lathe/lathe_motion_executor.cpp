/*
 * Turns one lathe block's element into driver requests by giving the shared head executor a table
 * of lathe hooks, kLatheKind. ExecuteMotionBlockTornio passes the element and that table on, and
 * the shared code comes back through the hooks for queuing, offsets, nose registers, threads and
 * the records after G6. What has to outlast one call is kept in the head's HeadArea
 * (toolNoseState, threadCycleState, afterG6Word), so an element that was parked resumes at its
 * next phase when it is run again. ExecuteG53BlockTornio and ResendAxisOffsetsTornio write the
 * axis offsets outside that path, straight from a channel.
 */
#include "server/iso/lathe/lathe_motion_executor.h"

#include <cmath>
#include <cstring>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/lathe/lathe_profile_run.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"

namespace {

// A profile cycle's element has a record of its own in place of the G80 block's.
int16_t QueueLathe(CommandRecord* channel, CommandRecord* waiting, IsoBlockBuffer* block,
                   const MotionElement* element, int16_t tag) {
  // The block is queued only when the cycle's queue answers 0, so one element never gets both
  // records.
  if (QueueCycleElementTornio(channel, block->lathe, element)) return 0;
  return QueueMotionBlockTornio(channel, waiting, &block->lathe, element, tag);
}
int16_t* LatheRingMark(IsoBlockBuffer* block) { return &block->lathe.motionRingMark; }
int32_t LatheLine(const IsoBlockBuffer* block) { return block->lathe.lineNumber; }
void RefuseLathe(CommandRecord* channel, int16_t status) {
  ReportHeadErrorTornio(channel, MessageId::MotionRequestError, status);
}
// Any mode but 1 ends in the mode 2 program, so mode 3 lands there too.
int16_t RunLatheMotionProgram(CommandRecord* channel, int16_t mode, MotionElement* element,
                              int16_t firstGroup) {
  return mode == 1 ? RunMotionProgramMode1Tornio(channel, element, firstGroup)
                   : RunMotionProgramMode2Tornio(channel, element, firstGroup);
}

// Slot index 0-8 of the head's logical axis 0-8 (first and second plane axis, ...), -1 none.
int SlotOf(const HeadArea& area, int logical) {
  // The map counts slots from 1: an entry of 3 gives index 2, while 0 or a value above
  // kMotionElementAxes gives -1. The logical index itself is not checked; callers here pass 0 or
  // 1.
  const int slot = area.axisIndexMap[logical];
  return slot >= 1 && slot <= kMotionElementAxes ? slot - 1 : -1;
}

// Driver name of the axis in a slot, or null when the group does not hold it. It accepts the -1 of
// SlotOf, so callers can chain the two without a test of their own.
const char* GroupAxis(const ChannelHeadRecord& node, int slot) {
  if (slot < 0 || slot >= kHeadNodeSlots || node.slots[slot].present == 0) return nullptr;
  return SlotAxisName(node.slots[slot]);
}

// InchToMm counts axes from 1, hence slot + 1: slot 0 is passed as axis 1.
double Mm(double value, int16_t head, int slot) {
  return InchToMm(value, head, static_cast<int16_t>(slot + 1));
}

// Register 9 of every group from the lathe's offset words, each group's arm lengths after it;
// the answers are not examined.
void WriteLatheOffsets(CommandRecord* channel, int16_t head) {
  SendAxisOffsetsQuietTornio(head, channel);
  for (ChannelHeadRecord* node = channel->latheChannel->headList; node != nullptr;
       node = node->next) {
    AxisRegisterWrite buffer{};
    SendVirtualArmLengths(&buffer, node->headCommand, node->slots, head);
  }
}

// Offsets of the first and second plane axis for a tool orientation (0-8; any other: +r on
// both), radius r.
struct NoseOffsets {
  double first;
  double second;
};
// The orientation picks only the signs. For orientation 3 and r = 0.4 the result is +0.4 on the
// first axis and -0.4 on the second; orientation 0 gives zero on both.
NoseOffsets NoseOffsetsOf(int16_t orientation, double r) {
  // Per orientation 0-8: -1, 0 or +1 times r on the first and second plane axis.
  static constexpr int8_t kFirst[9] = {0, -1, 0, 1, 1, 1, 0, -1, -1};
  static constexpr int8_t kSecond[9] = {0, -1, -1, -1, 0, 1, 1, 1, 0};
  // This test also keeps the index inside the two nine-entry tables.
  if (orientation < 0 || orientation > 8) return {r, r};
  return {kFirst[orientation] * r, kSecond[orientation] * r};
}

// Writes the nose offsets to each group of the channel. The plane slots belong to the head and are
// looked up once; whether a group holds them is asked per group. The answers are dropped, so a
// refusal does not stop the element.
void SendNoseRegister(CommandRecord* channel, int16_t head, NoseOffsets offsets) {
  const HeadArea& area = *GetHeadArea(head);
  const int first = SlotOf(area, 0);
  const int second = SlotOf(area, 1);
  for (ChannelHeadRecord* node = channel->latheChannel->headList; node != nullptr;
       node = node->next) {
    AxisRegisterWrite request{};
    request.count = 0;
    request.parameter = kToolNoseRegister;
    AddHeadRegisterEntry(request, GroupAxis(*node, first), offsets.first);
    AddHeadRegisterEntry(request, GroupAxis(*node, second), offsets.second);
    (void)SendHeadRegister(node->headCommand, request);
  }
}

// The tool-nose registers follow the compensation request: offsets once when it is set (state
// 0 -> 1 -> 2 while it stays), zeros once when it is cleared (a positive state -> -1 -> 0).
void SendToolNoseRegisters(CommandRecord* channel, int16_t head) {
  HeadArea& a = *GetHeadArea(head);
  if (a.toolNoseRequest != 0) {
    if (a.toolNoseState != 0) {
      a.toolNoseState = 2;
      return;
    }
    a.toolNoseState = 1;
    // The radius carries the compensation side in its sign, so fabs removes it and leaves the
    // direction to the orientation table alone.
    SendNoseRegister(channel, head,
                     NoseOffsetsOf(a.toolOrientation, std::fabs(GetToolRadius(head))));
    return;
  }
  // At 0 or below there is nothing left to clear: the -1 set after the zeros were sent settles to
  // 0 on the next call, and no second set of zeros goes out.
  if (a.toolNoseState <= 0) {
    a.toolNoseState = 0;
    return;
  }
  a.toolNoseState = -1;
  SendNoseRegister(channel, head, {0.0, 0.0});
}

// After a G6 block the second path-mode start record goes to the driver three times first,
// rewritten each time while the lathe factor is 1.0.
void SendAfterG6Records(PathModeRequest& second, int16_t head) {
  HeadArea& a = *GetHeadArea(head);
  if (a.afterG6Word != 1) return;
  static constexpr struct {
    int16_t value;
    double values[3];
  } kRecords[3] = {{24, {10.0, 0.0, 0.0}}, {23, {100.0, 0.0, 0.0}}, {2, {-1.0, 1.0, 1.0}}};
  // With a lathe factor other than 1.0 the caller's record goes out three times unchanged. With
  // 1.0 the caller gets second back holding the last row, value 2 and -1, 1, 1, because it is
  // passed by reference.
  for (const auto& record : kRecords) {
    if (a.latheFactor == 1.0) {
      second.value = record.value;
      std::memcpy(second.values, record.values, sizeof second.values);
    }
    SendDriverCommand(&second.header);
  }
  // Cleared once the three are sent, so later blocks skip them until the word is set to 1 again.
  a.afterG6Word = 0;
}

// ---- the synchronised thread ----

extern const HeadMotionKind kLatheKind;

// Ends a refused phase. The status arrives by value, so it stays valid although the argument it
// was read from is recycled first.
int16_t ThreadError(CommandRecord* channel, ArgumentRecord* argument, int16_t status) {
  ArgumentPool.RecycleArgument(ArgumentList, argument);
  ReportHeadErrorTornio(channel, MessageId::MotionRequestError, status);
  return kStepError;
}

// The phase the head's cycle state asks for, into request; true for the group's last phase.
bool BuildThreadPhase(CommandRecord* channel, const ChannelHeadRecord& node, MotionElement& element,
                      ThreadCycleRequest& request) {
  // The state is moved on before the request is sent, so a run after a wake-up builds the
  // following phase and not the same one again. States go 0, 1, 2, 4, 5, 6 and back to 0, which
  // sends phases 1, 2, 2, 3, 4, 5: phase 2 goes out twice, for the start and for the end point.
  const IsoChannelRecord& record = *channel->latheChannel;
  const int16_t head = record.headNumber;
  HeadArea& a = *GetHeadArea(head);
  const int P = SlotOf(a, 0);
  const int Q = SlotOf(a, 1);
  // Positions in mm; a plane axis that is not mapped counts as 0 at both ends and so adds nothing
  // to the thread's length.
  const auto start = [&](int slot) {
    return slot >= 0 ? Mm(element.start[slot], head, slot) : 0.0;
  };
  const auto end = [&](int slot) { return slot >= 0 ? Mm(element.end[slot], head, slot) : 0.0; };
  switch (a.threadCycleState) {
    case 1:
      a.threadCycleState = 2;
      request.phase = 2;
      AddAxisNameValueTornio(node, request, 0.0);
      AddPlaneAxesTornio(head, node, request, start(P), start(Q));
      return false;
    case 2: {
      a.threadCycleState = 4;
      request.phase = 2;
      // The spindle angle follows from the path length in the plane. With a lead of 2 and a path
      // of 30 the thread takes 15 turns, sent as 5400 degrees. The negated comparison replaces a
      // lead of 0.001 or less by 1.0, and a NaN too, so the division below cannot blow up.
      double lead = std::fabs(a.threadLead);
      if (!(lead > 0.001)) lead = 1.0;
      const double turns = std::hypot(start(Q) - end(Q), start(P) - end(P)) / lead;
      AddAxisNameValueTornio(node, request, turns * 360.0);
      AddPlaneAxesTornio(head, node, request, end(P), end(Q));
      return false;
    }
    case 4:
      a.threadCycleState = 5;
      request.phase = 3;
      AddAxisNameValueTornio(node, request, 0.0);
      return false;
    case 5:
      a.threadCycleState = 6;
      request.phase = 4;
      AddAxisNameValueTornio(node, request, 0.0);
      return false;
    case 6:
      // From here on the element counts as an ordinary line, for the record as well as for the
      // queue.
      element.kind = static_cast<int16_t>(MotionKind::Line);
      // Only the first group records the element; otherwise a channel with several groups would
      // record it once per group.
      if (&node == record.headList) RecordHeadElement(kLatheKind, channel, &element);
      if (record.currentBlock != nullptr) {
        (void)QueueMotionBlockTornio(channel, node.headCommand, &record.currentBlock->lathe,
                                     &element, kQueueImmediate);
      }
      a.threadCycleState = 0;
      request.phase = 5;
      AddAxisNameValueTornio(node, request, 0.0);
      return true;
    default:  // 0, or a state no phase left (3): the cycle starts
      a.threadCycleState = 1;
      request.phase = 1;
      request.mode = 8;
      request.rate = 100;
      AddAxisNameValueTornio(node, request, 1.0);
      AddPlaneAxesTornio(head, node, request, 2.0, 2.0);
      return false;
  }
}

// Every group through its five phases while the driver finishes each at once.
int16_t RunThreadCycle(CommandRecord* channel, MotionElement* element) {
  IsoChannelRecord& record = *channel->latheChannel;
  HeadArea& a = *GetHeadArea(record.headNumber);
  // The thread turns with the spindle run as an axis, and only its phases 3-5 start and end
  // the core's table. Without such a spindle on any group, the first phases would set up the
  // plane axes and the thread would then be skipped uncut, the core's table left behind: it
  // is refused before anything is sent.
  if (a.threadCycleState == 0) {
    // The probes below are filled only to see whether a group adds an entry; they are never sent.
    // Spindle and plane axes may sit in different groups, so the answers are gathered over all
    // groups before deciding. A run that resumes in the middle of the cycle has a state other than
    // 0 and skips the check.
    bool spindle = false;
    bool plane = false;
    for (const ChannelHeadRecord* node = record.headList; node != nullptr; node = node->next) {
      if (node->headCommand == nullptr) continue;
      ThreadCycleRequest spindleProbe{};
      AddAxisNameValueTornio(*node, spindleProbe, 0.0);
      spindle = spindle || spindleProbe.entryCount != 0;
      ThreadCycleRequest planeProbe{};
      AddPlaneAxesTornio(record.headNumber, *node, planeProbe, 0.0, 0.0);
      plane = plane || planeProbe.entryCount != 0;
    }
    if (plane && !spindle) {
      ReportHeadMessageTornio(channel, MessageId::CycleSpindleNameError);
      return kStepError;
    }
  }
  for (ChannelHeadRecord* node = record.headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    bool last = false;
    for (int step = 0; step < 6 && !last; ++step) {  // six requests from state 0 to 0
      // Cleared for each request, so a phase does not start with the bits of the one before it.
      record.allChildrenBits = 0;
      record.doneChildrenBits = 0;
      ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
      if (argument == nullptr) {
        ReportHeadErrorTornio(channel, MessageId::MotionRequestError,
                              static_cast<int16_t>(DriverStatus::CallFailed));
        return kStepError;
      }
      // The area comes from a pool and may hold old data. The entry functions append at
      // entryCount, which therefore has to start at 0.
      std::memset(argument->data, 0, sizeof(ThreadCycleRequest));
      argument->length = sizeof(ThreadCycleRequest);
      auto* request = reinterpret_cast<ThreadCycleRequest*>(argument->data);
      request->header.code = kThreadCycleCode;
      request->header.id = node->headCommand->handle;
      request->headNumber = static_cast<int16_t>(record.headNumber + 1);
      last = BuildThreadPhase(channel, *node, *element, *request);
      // Computed after the phase is built, since only then is the entry count final: a spindle and
      // two plane axes give 42 + 48 = 90 bytes.
      request->header.length = static_cast<uint16_t>(kThreadLengthBase + 16 * request->entryCount);
      // A group with none of the phase's axes has nothing to send, for example a group without the
      // spindle in phases 3 to 5. The state has already moved on, so the loop goes to the next
      // phase.
      if (request->entryCount == 0) {
        ArgumentPool.RecycleArgument(ArgumentList, argument);
        continue;
      }
      SendDriverCommand(&request->header);
      // The argument goes along with the parked group and must not be recycled here, because its
      // request is still pending.
      if (request->header.pending != 0) {
        ParkHeadNode(record, *node, argument, kThreadPhaseWaitCode, MotionWaitList);
        ParkChannelOn(channel, LatheChildWaitList);
        // State 0 means the phase just parked was the last one, so the element need not run again
        // and the channel only waits for the answer. In any other state the element has to come
        // back for its next phase.
        if (a.threadCycleState == 0) return kStepDone;
        a.repeatElement = 1;
        return kStepWait;
      }
      if (IsRefused(request->header)) return ThreadError(channel, argument, request->header.status);
      ArgumentPool.RecycleArgument(ArgumentList, argument);
    }
  }
  return kStepDone;
}

// Filled by position, so the entries must keep the field order of HeadMotionKind. The extern
// declaration further up is needed because BuildThreadPhase uses this table while the table itself
// points to RunThreadCycle.
const HeadMotionKind kLatheKind{&CommandRecord::latheChannel,
                                &LatheChildWaitList,
                                QueueLathe,
                                LatheRingMark,
                                LatheLine,
                                RefuseLathe,
                                LatheChannelSettings,
                                EndMotionRingTornio,
                                &CommandRecord::latheQueuedMotion,
                                RunLatheMotionProgram,
                                true,
                                true,
                                WriteLatheOffsets,
                                SendToolNoseRegisters,
                                RunThreadCycle,
                                SendAfterG6Records,
                                true,
                                true};

// Register 9 of one group straight to the driver: slots 1-8, then slot 9.
void SendGroupOffsets(const ChannelHeadRecord& node, const ToolpathOffsets& offsets) {
  // Half-open ranges of slot indexes, 0 to 7 and then 8 alone, each with a request of its own. A
  // range in which the group holds no axis is left out.
  const int ranges[2][2] = {{0, 8}, {8, 9}};
  for (const auto& range : ranges) {
    AxisRegisterWrite request{};
    request.count = 0;
    request.parameter = kAxisOffsetRegister;
    for (int slot = range[0]; slot < range[1]; ++slot) {
      AddHeadRegisterEntry(request, GroupAxis(node, slot), offsets.value[slot]);
    }
    if (request.count == 0) continue;
    request.header.code = kAxisRegisterWriteCode;
    request.header.id = node.headCommand != nullptr ? node.headCommand->handle : int16_t{0};
    request.header.length = sizeof request;
    SendDriverCommand(&request.header);
  }
}

// The lathe block's origin code: G53 or G54 of its dialect.
int16_t OriginCodeOf(const IsoBlockTornio& block) {
  // g53Mode2 wins over the list; within the list the first code that is not 0 counts. The result
  // can be another code, which ExecuteG53BlockTornio then ignores.
  if (block.g53Mode2 != 0) return block.g53Mode2;
  for (int16_t code : block.g53to59) {
    if (code != 0) return code;
  }
  return 0;
}

}  // namespace

const HeadMotionKind& LatheMotionKind() { return kLatheKind; }

void ResendAxisOffsetsTornio(CommandRecord* channel, bool armLengths) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr) return;
  const int16_t head = record->headNumber;
  // The offsets go first and the arm lengths after them, the same order as in WriteLatheOffsets,
  // since both are written to register 9.
  SendAxisOffsetsTornio(head, channel);
  if (!armLengths) return;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    AxisRegisterWrite buffer{};
    SendVirtualArmLengths(&buffer, node->headCommand, node->slots, head);
  }
}

void AddAxisNameValueTornio(const ChannelHeadRecord& node, ThreadCycleRequest& request,
                            double value) {
  // A group without a usable spindle axis leaves the request untouched. RunThreadCycle relies on
  // this: it reads an entry count of 0 as no spindle.
  if (node.spindleAxisBound == 0 || node.spindleAxisIndex < 0 ||
      node.spindleAxisIndex >= kAxisTableSlots || AxisTable[node.spindleAxisIndex] == nullptr) {
    return;
  }
  // The limit is 15 although the array has 16 places: 42 + 16 x 15 = 282 is exactly the size of
  // the area, and one more entry would push the length word past it.
  if (request.entryCount < 0 || request.entryCount >= kThreadEntriesSent) return;
  ThreadCycleRequest::Entry& entry = request.entries[request.entryCount++];
  win32::CopyText(entry.name, sizeof entry.name, AxisTable[node.spindleAxisIndex]->name);
  entry.value = value;
}

void AddPlaneAxesTornio(int16_t head, const ChannelHeadRecord& node, ThreadCycleRequest& request,
                        double first, double second) {
  const HeadArea* area = GetHeadArea(head);
  if (area == nullptr) return;
  const double values[2] = {first, second};
  for (int k = 0; k < 2; ++k) {
    // An axis the group lacks is skipped and not sent as 0, so the entries stay without gaps and
    // the other axis is still added.
    const char* name = GroupAxis(node, SlotOf(*area, k));
    if (name == nullptr || request.entryCount < 0 || request.entryCount >= kThreadEntriesSent) {
      continue;
    }
    ThreadCycleRequest::Entry& entry = request.entries[request.entryCount++];
    win32::CopyText(entry.name, sizeof entry.name, name);
    entry.value = values[k];
  }
}

int16_t ExecuteMotionBlockTornio(MotionElement* element, CommandRecord* channel) {
  return ExecuteHeadMotionBlock(kLatheKind, element, channel);
}

int16_t ExecuteG53BlockTornio(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr || record->currentBlock == nullptr) return 0;
  const int16_t head = record->headNumber;
  HeadArea* a = GetHeadArea(head);
  HeadOffsetWords* w = GetLatheOffsetWords(head);
  if (a == nullptr || w == nullptr) return 0;
  const int16_t code = OriginCodeOf(record->currentBlock->lathe);
  if (code != 53 && code != 54) return 0;
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    // Both shift values are summed before scaling: 12500 and 2500 give an origin of 1.5.
    w->originOffset[i] = code == 53 ? 0.0 : (a->manualShift[i][0] + a->manualShift[i][1]) * 0.0001;
  }
  a->offsetsSent = 1;
  // Taken after the origin words are written so that the new origin counts, and taken once so that
  // all groups and the record below get the same values.
  const ToolpathOffsets offsets = AxisOffsetsTornio(head);
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    SendGroupOffsets(*node, offsets);
    AxisRegisterWrite buffer{};
    SendVirtualArmLengths(&buffer, node->headCommand, node->slots, head);
  }
  RecordAxisOffsets(offsets);
  return 0;
}

int16_t RunMotionProgramMode1Tornio(CommandRecord* channel, MotionElement* element,
                                    int16_t firstGroup) {
  return RunBlockMotionProgram(LatheMacroTwin(), channel, element, firstGroup, 1);
}
int16_t RunMotionProgramMode2Tornio(CommandRecord* channel, MotionElement* element,
                                    int16_t firstGroup) {
  return RunBlockMotionProgram(LatheMacroTwin(), channel, element, firstGroup, 2);
}
