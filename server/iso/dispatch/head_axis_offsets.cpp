/*
 * Computes the offset each axis of a head needs and writes it to the axis offset register of the
 * nodes in the head's channel. The CNC and drilling senders take their words from the motion
 * executor's store, the lathe sender from the array kept here. The senders run the same path:
 * OffsetsOf builds one value per slot, then SendChannel splits the values into requests per node
 * and records the set. A refusal does not stop the remaining nodes; the first status comes back,
 * and the caller decides how to report it.
 */
#include "server/iso/heads/head_axis_offsets.h"

#include <array>

#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_reset.h"
#include "server/records/command_record.h"
#include "server/records/message_ids.h"

namespace {

std::array<HeadOffsetWords, kHeadAreaCount> g_lathe{};

constexpr int16_t kLatheSeverity = -4;

// Borrowed view that lets the lathe words and the executor words share OffsetsOf. The pointers
// must stay valid for the call, and each array must hold kHeadAreaAxes values.
struct OffsetSource {
  const double* origin;
  const double* shift;
  const double* correction;
  int16_t lengthCompensation;
  double toolLength;
};

// The value of every axis, as register 9 receives it.
ToolpathOffsets OffsetsOf(int16_t head, const HeadArea& area, const OffsetSource& s) {
  ToolpathOffsets offsets{};
  offsets.head = head;
  // The map is one-based and its third entry is the tool axis: an entry of 3 gives slot 2. An
  // entry of 0 gives -1, which matches no slot, so no tool length is added.
  const int toolSlot = area.axisIndexMap[2] - 1;
  for (int slot = 0; slot < kHeadAreaAxes; ++slot) {
    const auto axis = static_cast<int16_t>(slot + 1);
    // With no conversion due, origin 100, shift 5 and correction -0.5 give 104.5; a compensated
    // tool length of 80 makes it 184.5 on the tool slot alone.
    double value = InchToMm(s.origin[slot] + s.shift[slot], head, axis) +
                   InchToMm(s.correction[slot], head, axis);
    if (slot == toolSlot && s.lengthCompensation != 0) value += InchToMm(s.toolLength, head, axis);
    offsets.value[slot] = value;
  }
  return offsets;
}

// Slots [first, last) of the node in one request; the status of a refusal, else 0.
int16_t SendNodeRange(const ChannelHeadRecord& node, const ToolpathOffsets& offsets, int first,
                      int last) {
  AxisRegisterWrite request{};
  request.count = 0;
  request.parameter = kAxisOffsetRegister;
  for (int slot = first; slot < last; ++slot) {
    if (node.slots[slot].present == 0) continue;
    AddHeadRegisterEntry(request, SlotAxisName(node.slots[slot]), offsets.value[slot]);
  }
  return SendHeadRegister(node.headCommand, request);
}

// Every node of the channel; the first refusal's status, else 0.
int16_t SendChannel(IsoChannelRecord& record, const ToolpathOffsets& offsets,
                    AxisOffsetRegisters registers, int16_t head) {
  int16_t refusal = 0;
  // A node's slots go out as two requests, 0 to 7 and then slot 8 alone. VirtualOnly leaves out
  // the second.
  const int slotsOfFirst = registers == AxisOffsetRegisters::VirtualOnly ? 8 : 9;
  for (ChannelHeadRecord* node = record.headList; node != nullptr; node = node->next) {
    const int16_t first = SendNodeRange(*node, offsets, 0, 8);
    const int16_t ninth = slotsOfFirst == 9 ? SendNodeRange(*node, offsets, 8, 9) : int16_t{0};
    // Both requests have gone out by now. If the first node returns 0 and 7 and the second returns
    // 3, the result is 7.
    if (refusal == 0) refusal = first != 0 ? first : ninth;
    if (registers == AxisOffsetRegisters::Plain) continue;
    AxisRegisterWrite buffer{};
    WriteVirtualAxisRegistersCnc(&buffer, node->headCommand, node, head);
  }
  RecordAxisOffsets(offsets);
  return refusal;
}

// A lathe or drilling head: the tool change is marked pending with the send.
template <class Words>
int16_t SendOwnWords(int16_t head, IsoChannelRecord* record, const Words* w) {
  HeadArea* area = GetHeadArea(head);
  // Returns 0 here, the same as an accepted send, so callers report nothing for a missing head or
  // channel.
  if (area == nullptr || w == nullptr || record == nullptr) return 0;
  area->toolChangePending = 1;
  area->offsetsSent = 1;
  const OffsetSource source{w->originOffset, w->originShift, w->axisOffset, w->lengthCompensation,
                            w->toolLength};
  return SendChannel(*record, OffsetsOf(head, *area, source), AxisOffsetRegisters::Plain, head);
}

}  // namespace

HeadOffsetWords* GetLatheOffsetWords(int16_t head) {
  if (head < 0 || head >= kHeadAreaCount) return nullptr;
  return &g_lathe[static_cast<size_t>(head)];
}

void ClearHeadOffsetWords(int16_t head) {
  if (HeadOffsetWords* w = GetLatheOffsetWords(head)) *w = HeadOffsetWords{};
}

// Takes the words from the motion executor's store and lets the caller choose which registers are
// written.
void SendAxisOffsetsCnc(int16_t head, CommandRecord* channel, AxisOffsetRegisters registers) {
  HeadArea* area = GetHeadArea(head);
  const CncMotionWords* w = GetCncMotionWords(head);
  if (area == nullptr || w == nullptr || channel == nullptr || channel->cncChannel == nullptr) {
    return;
  }
  area->offsetsSent = 1;
  const OffsetSource source{w->originOffset, w->originShift, w->axisOffset, w->lengthCompensation,
                            w->toolLength};
  const int16_t refusal =
      SendChannel(*channel->cncChannel, OffsetsOf(head, *area, source), registers, head);
  if (refusal == 0) return;
  // The report marks a failed block step; an offset send is none, so the channel goes on.
  const int16_t errorWord = channel->errorWord;
  ReportHeadErrorCnc(channel, MessageId::MotionRequestError, refusal);
  channel->errorWord = errorWord;
}

void SendAxisOffsetsTornio(int16_t head, CommandRecord* channel) {
  const int16_t refusal = SendOwnWords(head, channel != nullptr ? channel->latheChannel : nullptr,
                                       GetLatheOffsetWords(head));
  if (refusal != 0) ReportMotionRefusal(refusal, kLatheSeverity);
}

// Same send as SendAxisOffsetsTornio, with the status dropped so that a refusal raises no report.
void SendAxisOffsetsQuietTornio(int16_t head, CommandRecord* channel) {
  (void)SendOwnWords(head, channel != nullptr ? channel->latheChannel : nullptr,
                     GetLatheOffsetWords(head));
}

// Computes the values without sending them and without touching the head's flags. An invalid head
// yields an empty set.
ToolpathOffsets AxisOffsetsTornio(int16_t head) {
  const HeadArea* area = GetHeadArea(head);
  const HeadOffsetWords* w = GetLatheOffsetWords(head);
  if (area == nullptr || w == nullptr) return ToolpathOffsets{};
  const OffsetSource source{w->originOffset, w->originShift, w->axisOffset, w->lengthCompensation,
                            w->toolLength};
  return OffsetsOf(head, *area, source);
}

void SendAxisOffsetsForatrice(int16_t head, CommandRecord* channel) {
  // A drilling head's offsets are its executor words, as its table and M executors keep them.
  const int16_t refusal = SendOwnWords(head, channel != nullptr ? channel->drillChannel : nullptr,
                                       GetCncMotionWords(head));
  // A nonzero status implies that channel is not null, since SendOwnWords returns 0 without a
  // channel record.
  if (refusal != 0) ReportHeadErrorForatrice(channel, MessageId::MotionRequestError, refusal);
}
