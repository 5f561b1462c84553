#include "server/iso/heads/head_notifications.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/iso/heads/direct_event_delivery.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"

int16_t DrillGraphicsSwitch = 0;

namespace {

enum class Kind { Cnc, Drill, Lathe };

constexpr double kPathMark = 2.0;
constexpr double kNonPathMark = -1.0;
constexpr double kMarkerBase = 10.0;
constexpr double kMarkerWithoutValue = 11.0;

IsoChannelRecord* RecordOf(const CommandRecord* channel, Kind kind) {
  if (channel == nullptr) return nullptr;
  switch (kind) {
    case Kind::Cnc:
      return channel->cncChannel;
    case Kind::Drill:
      return channel->drillChannel;
    default:
      return channel->latheChannel;
  }
}

// The program file entry of the channel command's main context, or null.
const char* ProgramNameOf(const CommandRecord* channel) {
  const ExecutionContext* context = channel->programContext;
  if (context == nullptr || context->program == nullptr) return nullptr;
  return context->program->name;
}

bool GraphicsOn() { return Settings().GraficaCNC != 0; }
bool DirectEvents(const IsoChannelRecord& r) { return r.directEvent8 != 0 || r.directEvent9 != 0; }

int SlotOf(const HeadArea& head, int mapped) {
  if (mapped < 0 || mapped >= kHeadAreaAxes) return -1;
  const int slot = head.axisIndexMap[mapped] - 1;
  return slot >= 0 && slot < kHeadAreaAxes ? slot : -1;
}

// A notice is built where it goes: in the record posted to the main loop, or for a channel
// with direct events in the event it delivers itself. Either starts zeroed.
class Notice {
 public:
  explicit Notice(bool direct) : direct_(direct) {
    if (direct_) {
      values_ = event_.emplace().elements.value;
    } else {
      message_ = AllocEventMessageWithEmptyTexts();
      values_ = message_->elements.value;
    }
  }
  ~Notice() {
    if (message_ != nullptr) FreeEventMessage(message_);  // only a notice not handed on
  }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  void Text(const char* text) {
    if (text == nullptr) return;
    // Cut to the direct event's field, always terminated.
    const size_t n = std::min(std::strlen(text), sizeof DirectElementEvent::text - 1);
    if (direct_) {
      std::memcpy(event_->text, text, n);
      event_->text[n] = '\0';
    } else {
      SetEventMessageText(*message_, std::string_view(text, n));
    }
  }
  void First(int32_t value) {
    (direct_ ? event_->firstParameter : message_->firstParameter) = value;
  }
  void Second(int32_t value) {
    (direct_ ? event_->secondParameter : message_->secondParameter) = value;
  }
  void Count(int32_t value) { (direct_ ? event_->count : message_->count) = value; }
  double* Values() { return values_; }
  double& operator[](int i) { return values_[i]; }

  void HandOn() {
    if (direct_) {
      DeliverElementEventDirectly(*event_);
      return;
    }
    EventMessage* message = message_;
    message_ = nullptr;
    (void)PostCompleteElementMessage(message);
  }

 private:
  bool direct_;
  EventMessage* message_ = nullptr;
  double* values_ = nullptr;
  std::optional<DirectElementEvent> event_;  // made only for direct delivery
};

void PostBlockEvent(CommandRecord* channel, Kind kind, bool once) {
  IsoChannelRecord* record = RecordOf(channel, kind);
  if (record == nullptr) return;
  if (kind == Kind::Lathe && record->blockEventsOff != 0) return;
  const MotionBlock& block = record->currentMotionBlock;
  if (once && record->reportedSequence == block.sequence && block.sequence != 0) return;
  const char* program = ProgramNameOf(channel);
  if (program == nullptr) return;
  const bool direct = kind == Kind::Cnc && (DirectEvents(*record) || record->restartSwitch != 0);
  Notice n(direct);
  n.Text(program);
  n.First(block.elementType);
  n.Second(block.eventCode);
  n.Count(block.elementCount);
  std::memcpy(n.Values(), block.elements, sizeof block.elements);
  if (once) ++record->postedBlockCount;
  n.HandOn();
}

template <class Block>
double BlockNumberOf(const Block& block) {
  return block.nFlag != 0 ? block.nValue : 0.0;
}

template <class Block>
void HeadElements(Notice& n, const IsoChannelRecord& record, const Block& block, const HeadArea& a,
                  double radius) {
  n[kElementHead] = record.configuredHead;
  n[kElementSource] = record.sourceFlag;
  n[kElementBlockNumber] = BlockNumberOf(block);
  n[kElementToolRadius] = radius;
  n[kElementFeedCommand] = a.preparedFeed;
}

// First int and element 2 of a path of the element's kind; the points of the element.
void PathElements(Notice& n, const MotionElement& element, const HeadArea& a) {
  switch (element.kind) {
    case 2:
      n.First(3);
      n[kElementType] = 3.0;
      break;
    case 3:
      n.First(4);
      n[kElementType] = 4.0;
      break;
    default:
      n.First(2);
      n[kElementType] = 2.0;
      break;
  }
  n[kElementOne] = kPathMark;
  for (int m = 0; m < 3; ++m) {
    const int slot = SlotOf(a, m);
    n[kElementEnd1 + m] = slot >= 0 ? element.end[slot] : 0.0;
    n[kElementStart1 + m] = slot >= 0 ? element.start[slot] : 0.0;
  }
  n[kElementCentre1] = element.centre[0];
  n[kElementCentre2] = element.centre[1];
}

// The path of a block in its notice's elements, as PathElements writes BuildPathElement's
// element, but for the three mapped slots alone (a notice goes out with every prepared block):
// the type, the mark, the ends, the arc centre and the starts. Returns the first int: 3 for a
// G2, 4 for a G3 (swapped by one mirrored plane axis), 2 for any other block.
template <class Block>
int32_t PathPoints(double* v, const Block& block, const HeadArea& a) {
  const int16_t code = block.words.motionFlag != 0 ? block.words.motionCode : int16_t{1};
  const bool arc = code == 2 || code == 3;
  const double* compensated = block.prepared.compensatedStart;
  // The usual head, axes 1-3 on slots 0-2 and none mirrored: the same points without the map's
  // cases.
  if (a.axisIndexMap[0] == 1 && a.axisIndexMap[1] == 2 && a.axisIndexMap[2] == 3 &&
      (a.mirror[0] | a.mirror[1] | a.mirror[2]) == 0) {
    v[kElementType] = arc ? code + 1 : 2;
    v[kElementOne] = kPathMark;
    v[kElementEnd1] = block.prepared.target[0];
    v[kElementEnd2] = block.prepared.target[1];
    v[kElementEnd3] = block.prepared.target[2];
    v[kElementCentre1] = block.prepared.centre[0];
    v[kElementCentre2] = block.prepared.centre[1];
    v[kElementStart1] = compensated[0];
    v[kElementStart2] = compensated[1];
    v[kElementStart3] = a.preparedPosition[2];
    return arc ? code + 1 : 2;
  }
  const int slots[3] = {SlotOf(a, 0), SlotOf(a, 1), SlotOf(a, 2)};
  const auto mirrored = [&a](int s) { return s >= 0 && s < 3 && a.mirror[s] != 0; };
  // Each slot's start as BuildPathElement leaves it: the plane's from the compensated start,
  // the second plane axis's where two mapped axes name one slot.
  const auto start = [&](int m) {
    const int s = slots[m];
    if (m == 1 || s == slots[1]) return compensated[1];
    if (m == 0 || s == slots[0]) return compensated[0];
    return a.preparedPosition[s];
  };
  bool flip = false;
  for (int m = 0; m < 2; ++m) {
    double centre = block.prepared.centre[m];
    if (arc && mirrored(slots[m])) {
      centre = -centre;
      flip = !flip;
    }
    v[kElementCentre1 + m] = centre;
  }
  for (int m = 0; m < 3; ++m) {
    const int s = slots[m];
    double end = 0.0;
    double from = 0.0;
    if (s >= 0) {
      end = block.prepared.target[s];
      from = start(m);
      if (mirrored(s)) {
        end = -end;
        from = -from;
      }
    }
    v[kElementEnd1 + m] = end;
    v[kElementStart1 + m] = from;
  }
  v[kElementOne] = kPathMark;
  int32_t first = arc ? code + 1 : 2;
  if (flip) first = 7 - first;
  v[kElementType] = first;
  return first;
}

// The record shape of a CNC block's path notice: a record it posted comes back with the
// elements ClearCncPathZeros clears still zero.
constexpr uint32_t kCncPathShape = 1;

// The elements every CNC path notice leaves zero.
void ClearCncPathZeros(double* v) {
  static_assert(kMotionBlockElements == 32 && kElementLineIndex == 30);
  std::fill(v + kElementToolRadius + 1, v + kElementFeedCommand, 0.0);
  v[kElementSpeed] = 0.0;
  std::fill(v + kElementEnd3 + 1, v + kElementCentre1, 0.0);
  v[kElementCentre2 + 1] = 0.0;
  std::fill(v + kElementStart3 + 1, v + kElementLineIndex, 0.0);
  v[kElementLineIndex + 1] = 0.0;
}

// The 32 elements of a CNC block's path notice but the ones ClearCncPathZeros clears, each written
// (a record comes with its last poster's); and its first int. A call, a jump or an O word has no
// points.
int32_t CncPathElements(double* v, const IsoChannelRecord& record, const IsoBlock& block,
                        const HeadArea& a) {
  v[kElementHead] = record.configuredHead;
  v[kElementSource] = record.sourceFlag;
  v[kElementBlockNumber] = BlockNumberOf(block);
  v[kElementToolRadius] = GetToolRadiusCnc(a);
  v[kElementFeedCommand] = a.preparedFeed;
  v[kElementLineIndex] = record.currentMotionBlock.lineIndex;
  const bool call = block.jumpKind == static_cast<int16_t>(IsoJumpKind::Call) ||
                    block.jumpKind == static_cast<int16_t>(IsoJumpKind::Jump);
  if (!call && block.words.oFlag == 0) return PathPoints(v, block, a);
  v[kElementType] = 0.0;
  v[kElementOne] = kNonPathMark;
  std::fill(v + kElementEnd1, v + kElementEnd3 + 1, 0.0);
  v[kElementCentre1] = 0.0;
  v[kElementCentre2] = 0.0;
  std::fill(v + kElementStart1, v + kElementStart3 + 1, 0.0);
  return 0;
}

template <class Block>
void BuildPathElement(const Block* block, MotionElement* element, const HeadArea* a) {
  if (block == nullptr || element == nullptr || a == nullptr) return;
  for (int s = 0; s < kMotionElementAxes; ++s) {
    element->end[s] = block->prepared.target[s];
    element->start[s] = a->preparedPosition[s];
  }
  const int planeSlots[2] = {SlotOf(*a, 0), SlotOf(*a, 1)};
  for (int m = 0; m < 2; ++m) {
    if (planeSlots[m] >= 0) element->start[planeSlots[m]] = block->prepared.compensatedStart[m];
    element->centre[m] = block->prepared.centre[m];
  }
  const bool arc = element->kind == 2 || element->kind == 3;
  int mirroredPlaneAxes = 0;
  for (int s = 0; s < 3; ++s) {
    if (a->mirror[s] == 0) continue;
    element->end[s] = -element->end[s];
    element->start[s] = -element->start[s];
    if (!arc) continue;
    for (int m = 0; m < 2; ++m) {
      if (planeSlots[m] == s) {
        element->centre[m] = -element->centre[m];
        ++mirroredPlaneAxes;
      }
    }
  }
  if (arc && mirroredPlaneAxes == 1) element->kind = element->kind == 2 ? 3 : 2;
}

}  // namespace

int MappedSlot(const HeadArea& head, int mapped) { return SlotOf(head, mapped); }

double MappedSlotValue(const HeadArea& head, const double* values, int mapped) {
  const int slot = SlotOf(head, mapped);
  return slot >= 0 ? values[slot] : 0.0;
}

void PostBlockEventCnc(CommandRecord* channel) { PostBlockEvent(channel, Kind::Cnc, true); }
void PostBlockEventForatrice(CommandRecord* channel) { PostBlockEvent(channel, Kind::Drill, true); }
void PostBlockEventNowForatrice(CommandRecord* channel) {
  PostBlockEvent(channel, Kind::Drill, false);
}
void PostBlockEventTornio(CommandRecord* channel) { PostBlockEvent(channel, Kind::Lathe, true); }
void PostBlockEventNowTornio(CommandRecord* channel) {
  PostBlockEvent(channel, Kind::Lathe, false);
}

void BuildPathElementCnc(const IsoBlock* block, MotionElement* element, int16_t head) {
  BuildPathElement(block, element, GetHeadArea(head));
}
void BuildPathElementTornio(const IsoBlockTornio* block, MotionElement* element, int16_t head) {
  BuildPathElement(block, element, GetHeadArea(head));
}

void PostPathEventCnc(CommandRecord* channel, IsoBlock* block) {
  IsoChannelRecord* record = RecordOf(channel, Kind::Cnc);
  if (!GraphicsOn() || record == nullptr || block == nullptr || record->restartSwitch == 1) return;
  const HeadArea* a = GetHeadArea(record->headNumber);
  if (a == nullptr) return;
  if (DirectEvents(*record) || record->restartSwitch != 0) {
    DirectElementEvent event{};
    event.secondParameter = kEventCodeCnc;
    event.firstParameter = CncPathElements(event.elements.value, *record, *block, *a);
    DeliverElementEventDirectly(event);
    return;
  }
  // A record this notice posted last holds its code and its zeros, and nothing else of its own.
  EventMessage* message = AllocEventMessageForAllElements(kCncPathShape);
  if (message->shape != kCncPathShape) {
    message->shape = kCncPathShape;
    ClearCncPathZeros(message->elements.value);
  }
  message->secondParameter = kEventCodeCnc;
  message->firstParameter = CncPathElements(message->elements.value, *record, *block, *a);
  (void)PostCompleteElementMessage(message);
}

void PostPathEventTornio(CommandRecord* channel, IsoBlockTornio* block) {
  IsoChannelRecord* record = RecordOf(channel, Kind::Lathe);
  if (!GraphicsOn() || record == nullptr || block == nullptr) return;
  if (record->pathSwitch != 0 && record->blockControlledPath == 0) return;
  const HeadArea* a = GetHeadArea(record->headNumber);
  if (a == nullptr) return;
  Notice n(false);
  n.Second(DirectEvents(*record) || record->restartSwitch != 0 ? kEventCodeLathePathDirect
                                                               : kEventCodeDrillLathe);
  HeadElements(n, *record, *block, *a, GetToolRadius(record->headNumber));
  n[kElementToolOrientation] = a->toolOrientation;
  n[kElementLineIndex] = block->lineNumber - 1;
  n.First(PathPoints(n.Values(), *block, *a));
  n.HandOn();
}

void PostProfileEventTornio(CommandRecord* channel, const MotionElement& element, int16_t subtype) {
  IsoChannelRecord* record = RecordOf(channel, Kind::Lathe);
  if (!GraphicsOn() || record == nullptr) return;
  if (record->pathSwitch != 0 && record->blockControlledPath == 0) return;
  const HeadArea* a = GetHeadArea(record->headNumber);
  if (a == nullptr) return;
  Notice n(false);
  n.Second(DirectEvents(*record) || record->restartSwitch != 0 ? kEventCodeLathePathDirect
                                                               : kEventCodeDrillLathe);
  n[kElementHead] = record->configuredHead;
  n[kElementSource] = record->sourceFlag;
  PathElements(n, element, *a);
  n[kElementOne] = subtype;
  n.HandOn();
}

void PostMarkerEventCnc(CommandRecord* channel, IsoBlock* block) {
  IsoChannelRecord* record = RecordOf(channel, Kind::Cnc);
  if (!GraphicsOn() || record == nullptr || block == nullptr || record->restartSwitch != 0) return;
  const HeadArea* a = GetHeadArea(record->headNumber);
  if (a == nullptr) return;
  Notice n(DirectEvents(*record));
  n.Second(kEventCodeCnc);
  HeadElements(n, *record, *block, *a, GetToolRadiusCnc(*a));
  n[kElementOne] = block->dollarFlag != 0 ? kMarkerBase + block->dollarValue : kMarkerWithoutValue;
  n[kElementEnd1] = block->freeValue;
  if (block->words.qFlag != 0) {
    n[kElementEnd1] = block->words.qValue;
    block->words.qFlag = 0;
  }
  n[kElementLineIndex] = record->currentMotionBlock.lineIndex;
  n.HandOn();
}
