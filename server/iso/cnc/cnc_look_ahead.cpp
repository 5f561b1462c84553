/*
 * Holds a head's lines back in a queue so that nearly straight runs go out as fewer, longer moves.
 * Queue appends each move, ChordError measures how far the corners lie from the straight chord,
 * and Queue then either merges or gives the oldest node to SendFirst. Drain empties the queue in
 * order; when a send has to wait, RunLookAheadCommand later pops that node and carries on by the
 * state left in g_words. The request and restart entry points share Queue and Drain and differ by
 * the restart flag.
 */
#include "server/iso/cnc/cnc_look_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/path_map.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/number_format.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// Indexed by head number. Each entry owns its queue, so the queue must be released before an entry
// is overwritten.
std::array<LookAheadHeadWords, kHeadAreaCount> g_words{};

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kShortChord = 0.00001;

// What an operation works with; null members when the channel has none.
struct Head {
  IsoChannelRecord* record = nullptr;
  HeadArea* area = nullptr;
  LookAheadHeadWords* words = nullptr;
};

// Clears record when the area or the words are missing, so a caller that has tested record may use
// all three members.
Head HeadOf(CommandRecord* channel) {
  Head h;
  if (channel == nullptr || channel->cncChannel == nullptr) return h;
  h.record = channel->cncChannel;
  h.area = GetHeadArea(h.record->headNumber);
  h.words = GetLookAheadHeadWords(h.record->headNumber);
  if (h.area == nullptr || h.words == nullptr) h.record = nullptr;
  return h;
}

bool OnLookAheadList(const CommandRecord* channel) {
  return LookAheadList != nullptr && channel->owner == LookAheadList;
}

bool IsArc(const MotionElement& e) {
  return e.kind == static_cast<int16_t>(MotionKind::Clockwise) ||
         e.kind == static_cast<int16_t>(MotionKind::CounterClockwise);
}

// The refused move and the rest of the queue go; the run ends on the channel's own thread.
int16_t Refuse(CommandRecord* channel, LookAheadQueue* queue) {
  while (PopLookAheadNode(queue) > 0) {
  }
  channel->endRequest = kLookAheadRefused;
  return kLookAheadRefused;
}

// Sends (or, for the restart scan, turns into restart moves) node 0: 1 out and popped, 0 it
// waits, kLookAheadRefused.
int16_t SendFirst(CommandRecord* channel, LookAheadQueue* queue, bool restart) {
  // Sent where it lies: the node stays first until it is popped.
  LookAheadPayload* node = LookAheadNodeAt(0, queue);
  if (node == nullptr) return 1;
  // The restart scan has nothing to wait for: the moves are built and the node is popped at once,
  // so a restart drain runs to its end in one call.
  if (restart) {
    BuildLookAheadRestartMoves(&node->element, channel, &node->block);
    (void)PopLookAheadNode(queue);
    return 1;
  }
  const int16_t r = SendLookAheadNode(&node->element, channel, &node->block);
  if (r == kLookAheadRefused) return Refuse(channel, queue);
  if (r != 1) return 0;
  (void)PopLookAheadNode(queue);
  return 1;
}

// Returns 0 when the queue ran empty and 1 when something is left, the reverse of SendFirst, whose
// 1 means the node is out. State 99 is set before each send, so that the thread goes on draining
// after a node that has to wait.
int16_t Drain(CommandRecord* channel, bool listTest, bool restart) {
  const Head h = HeadOf(channel);
  if (h.record == nullptr || h.words->queue == nullptr) return 0;
  LookAheadQueue* queue = h.words->queue;
  // Each pass pops a node or leaves.
  while (queue->count > 0) {
    h.words->state = kLookAheadDraining;
    if (listTest && OnLookAheadList(channel)) return 1;
    const int16_t r = SendFirst(channel, queue, restart);
    if (r == kLookAheadRefused) return r;
    if (r != 1) return 1;
  }
  return 0;
}

// The trace file's host path when it existed as the channel was loaded (looked up then, so
// that a move costs no path mapping); empty: no trace.
std::string g_tracePath;

void FindChordTrace() {
  g_tracePath.clear();
  const win32::MappedPath mapped = win32::MapWindowsPath(kChordTraceFile);
  if (mapped.ok && ::access(mapped.hostPath.c_str(), W_OK) == 0) g_tracePath = mapped.hostPath;
}

void AppendChordTrace(const LookAheadPayload& node, double f) {
  if (g_tracePath.empty()) return;
  // Never created here: a file removed since the load is left alone.
  const int fd = ::open(g_tracePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  // strnlen bounds the copy by the array, so a text that fills it without a terminator is not read
  // past its end.
  std::string line(node.block.cnc.text, strnlen(node.block.cnc.text, sizeof node.block.cnc.text));
  line += "   Freccia =";
  line += FormatNumberField(7, 3, f);
  line += "\r\n";
  (void)!::write(fd, line.data(), line.size());
  (void)::fsync(fd);
  ::close(fd);
}

double ChordError(const Head& h, int n);

// Returns 0 before anything is queued when the caller has to send the move itself, for instance
// with the look-ahead off or for a kind other than line and arc. Once a slot is appended the move
// counts as taken, and the result is 1 or the refusal.
int16_t Queue(CommandRecord* channel, const MotionElement& element, bool restart) {
  const Head h = HeadOf(channel);
  if (h.record == nullptr || h.area->lookAheadEnable == 0) return 0;
  if (CurrentDriveModules().HasHandlerDrive(DriveModule::Etel)) return 0;
  if (!restart) {
    const HeadCycleWords* cycle = GetHeadCycleWords(h.record->headNumber);
    if (cycle == nullptr || cycle->motionQueued != 1) return 0;
  }
  const bool arc = IsArc(element);
  if (element.kind != static_cast<int16_t>(MotionKind::Line) && !arc) return 0;
  LookAheadHeadWords& w = *h.words;
  if (w.queue == nullptr) {
    w.queue = ClearLookAheadQueue(static_cast<LookAheadQueue*>(AllocateBlock(sizeof *w.queue)));
    w.state = kLookAheadNew;
    h.area->lookAheadWait = 0;
  }
  // Filled in the node itself: one copy of the block per move.
  LookAheadPayload* payload = AppendLookAheadSlot(w.queue);
  if (payload == nullptr) return 0;  // no node to be had: the caller sends the move itself
  // The block is copied because the node may be sent after the channel has moved on to another
  // block; the send and the trace read this copy.
  if (h.record->currentBlock != nullptr) {
    payload->block.cnc = h.record->currentBlock->cnc;
  } else {
    ClearIsoBlock(payload->block.cnc);
  }
  payload->element = element;
  payload->channel = channel;

  // An arc is not merged, so everything up to and including it goes out now; on a parked channel
  // state 99 leaves that to the thread.
  if (arc) {
    w.state = kLookAheadDraining;
    if (OnLookAheadList(channel)) return 1;
    return Drain(channel, false, restart) == kLookAheadRefused ? kLookAheadRefused : 1;
  }
  // The check needs three end points: node 0 is the anchor, node 1 the corner and the last node
  // the newest.
  const int16_t count = w.queue->count;
  if (count < 3) return 1;
  const double f = ChordError(h, count);
  // Written as a negated less-than so that a NaN, and an error equal to the tolerance, which
  // ChordError returns to force a send, both take the sending branch.
  if (!(f < w.wantedChordError)) {
    if (OnLookAheadList(channel)) {
      w.state = kLookAheadSendAsked;
      return 1;
    }
    if (!restart) {
      if (const LookAheadPayload* first = LookAheadNodeAt(0, w.queue)) AppendChordTrace(*first, f);
    }
    w.state = kLookAheadAccumulating;
    return SendFirst(channel, w.queue, restart) == kLookAheadRefused ? kLookAheadRefused : 1;
  }
  // Merge: the corner goes, the newest move starts at the anchor's end.
  (void)RemoveLookAheadNode(1, w.queue);
  // With ends A, B and C in the queue, B has just been removed. C keeps its end and takes A's end
  // as its start, so one line from A to C replaces the two.
  const LookAheadPayload* anchor = LookAheadNodeAt(0, w.queue);
  LookAheadPayload* newest = LookAheadNodeAt(1, w.queue);
  if (anchor == nullptr || newest == nullptr) return 1;
  for (int k = 0; k < kHeadAreaAxes; ++k) {
    const int index = h.area->axisIndexMap[k];
    if (index < 1 || index > kMotionElementAxes) continue;
    newest->element.start[index - 1] = anchor->element.end[index - 1];
  }
  return 1;
}

// The element slots (0-based, -1 none) of x y z a b c, taken once per chord check.
struct PointAxes {
  int slot[6];
};

PointAxes AxesOf(const HeadArea& area) {
  PointAxes axes{};
  for (int k = 0; k < 6; ++k) {
    const int index = area.axisIndexMap[k];
    axes.slot[k] = index >= 1 && index <= kMotionElementAxes ? index - 1 : -1;
  }
  return axes;
}

// The point of a queued line on x y z a b c (absent: the move does not move the axis).
LookAheadPoint PointOf(const LookAheadPayload& node, const PointAxes& axes) {
  LookAheadPoint p{};
  if (node.element.kind != static_cast<int16_t>(MotionKind::Line)) return p;
  for (int k = 0; k < 6; ++k) {
    const int slot = axes.slot[k];
    if (slot < 0 || node.element.axisProgrammed[slot] == 0) continue;
    p.present[k] = true;
    p.value[k] = node.element.end[slot];
  }
  // Without a rotary axis the point stays as it is.
  if (p.present[3] || p.present[4] || p.present[5]) RotateLookAheadPoint(p);
  return p;
}

// The chord error of the first n nodes, the queue walked once.
double ChordError(const Head& h, int n) {
  const double w = h.words->wantedChordError;
  const LookAheadQueue* queue = h.words->queue;
  if (queue == nullptr || queue->count <= 0) return w;
  const LookAheadNode* first = queue->first;
  if (first == nullptr || first->payload.element.kind != static_cast<int16_t>(MotionKind::Line)) {
    return w;
  }
  const PointAxes axes = AxesOf(*h.area);
  const LookAheadPoint p0 = PointOf(first->payload, axes);
  if (!p0.present[0] && !p0.present[1] && !p0.present[2]) return w;
  // Nodes past the queue's end are absent, as they are to LookAheadNodeAt.
  const int last = n - 1 < queue->count ? n - 1 : -1;
  const LookAheadNode* newest = first;
  for (int i = 0; newest != nullptr && i < last; ++i) newest = newest->next;
  LookAheadPoint pn{};
  if (last >= 0 && newest != nullptr) pn = PointOf(newest->payload, axes);
  double d[3];
  for (int k = 0; k < 3; ++k) d[k] = p0.present[k] && pn.present[k] ? pn.value[k] - p0.value[k] : 0;
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!(length > kShortChord)) return 0.0;
  double result = 0.0;
  const int corners = n - 2 < queue->count - 1 ? n - 2 : queue->count - 1;
  const LookAheadNode* corner = first->next;
  for (int i = 1; i <= corners && corner != nullptr; ++i, corner = corner->next) {
    const LookAheadPoint pi = PointOf(corner->payload, axes);
    double t[3];
    for (int k = 0; k < 3; ++k) {
      t[k] = p0.present[k] && pi.present[k] ? pi.value[k] - p0.value[k] : 0.0;
    }
    // Pythagoras: s is the corner's distance along the chord, and the squared offset from the
    // chord is t squared minus s squared.
    const double s = (t[0] * d[0] + t[1] * d[1] + t[2] * d[2]) / length;
    const double q = t[0] * t[0] + t[1] * t[1] + t[2] * t[2] - s * s;
    // Rounding can make q slightly negative; the threshold keeps such a value from the square
    // root.
    const double distance = q > kShortChord ? std::sqrt(q) : 0.0;
    for (int k = 3; k < 6; ++k) {
      if (!p0.present[k] || !pn.present[k] || !pi.present[k]) continue;
      // The angle is interpolated at the corner's share of the chord: from 0 to 10 degrees with s
      // at half the length, 5 is expected. With w at 0.01 the corner may differ by 1 degree; an
      // angle further off sets the result to w, which forces the send.
      const double along = p0.value[k] + (pn.value[k] - p0.value[k]) * s / length;
      if (!(std::fabs(pi.value[k] - along) <= kRotaryToleranceFactor * w)) result = w;
    }
    if (distance > result) result = distance;
  }
  return result;
}

}  // namespace

LookAheadHeadWords* GetLookAheadHeadWords(int16_t head) {
  if (head < 0 || head >= kHeadAreaCount) return nullptr;
  return &g_words[static_cast<size_t>(head)];
}

void LoadLookAheadSettingsCnc(int16_t head) {
  HeadArea* area = GetHeadArea(head);
  LookAheadHeadWords* w = GetLookAheadHeadWords(head);
  if (area == nullptr || w == nullptr) return;
  // The nodes go back to their pool before the queue block is released, and both before the words
  // are overwritten, as they hold the pointer to it.
  if (w->queue != nullptr) {
    while (PopLookAheadNode(w->queue) > 0) {
    }
    ReleaseBlock(w->queue);
  }
  *w = LookAheadHeadWords{};
  area->lookAheadEnable = CncChannelSettings().FlagFreccia;
  w->wantedChordError = CncChannelSettings().ValoreFreccia;
  if (area->lookAheadEnable != 0) FindChordTrace();
}

int16_t QueueLookAheadBlock(CommandRecord* channel, const MotionElement& element) {
  return Queue(channel, element, false);
}
int16_t QueueLookAheadActions(CommandRecord* channel, const MotionElement& element) {
  return Queue(channel, element, true);
}
int16_t FlushLookAheadBlocks(CommandRecord* channel) { return Drain(channel, true, false); }
int16_t DrainLookAheadBlocks(CommandRecord* channel) { return Drain(channel, false, false); }
int16_t FlushLookAheadActions(CommandRecord* channel) { return Drain(channel, true, true); }
int16_t DrainLookAheadActions(CommandRecord* channel) { return Drain(channel, false, true); }

// Keeps the state and the tolerance; the next queued move allocates a new queue and resets the
// state.
int16_t DiscardCncLookAhead(CommandRecord* channel) {
  const Head h = HeadOf(channel);
  if (h.record == nullptr || h.words->queue == nullptr) return 0;
  while (PopLookAheadNode(h.words->queue) > 0) {
  }
  ReleaseBlock(h.words->queue);
  h.words->queue = nullptr;
  return 0;
}

void DiscardAllLookAheadQueues() {
  for (LookAheadHeadWords& w : g_words) {
    if (w.queue == nullptr) continue;
    while (PopLookAheadNode(w.queue) > 0) {
    }
    ReleaseBlock(w.queue);
    w.queue = nullptr;
  }
}

void HandToLookAheadThread(CommandRecord* channel) {
  const Head h = HeadOf(channel);
  if (h.record != nullptr && !OnLookAheadList(channel) && channel->owner != nullptr &&
      LookAheadList != nullptr) {
    h.area->lookAheadWait = 1;
    channel->returnList = channel->owner;
    CommandPool.MoveCommand(channel->owner, LookAheadList, channel);
  }
  WorkerThreadEvents().lookAhead.Set();
}

// Applies the turn about the first axis, then the one about the third. With only c = 90 and x and
// y present, the point (10, 0) becomes (0, 10) up to rounding.
void RotateLookAheadPoint(LookAheadPoint& p) {
  constexpr int kA = 3;
  constexpr int kB = 4;
  constexpr int kC = 5;
  if (!p.present[kA] && !p.present[kB] && !p.present[kC]) return;
  const double alpha = (p.present[kA] ? p.value[kA] : 0.0) * kDegreesToRadians;
  const double beta = (p.present[kC]   ? p.value[kC]
                       : p.present[kB] ? p.value[kB]
                                       : 0.0) *
                      kDegreesToRadians;
  const double ca = std::cos(alpha);
  const double sa = std::sin(alpha);
  const double cb = std::cos(beta);
  const double sb = std::sin(beta);
  double m[3][3] = {{cb, -sb * ca, sb * sa}, {sb, cb * ca, -cb * sa}, {0.0, sa, ca}};
  for (auto& row : m) {
    const double n = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    if (n > 0.0) {
      for (double& v : row) v /= n;
    }
  }
  double in[3];
  // The inputs are copied first, since the loop below overwrites p.value while later rows still
  // need the old coordinates; an absent one counts as 0.
  for (int k = 0; k < 3; ++k) in[k] = p.present[k] ? p.value[k] : 0.0;
  for (int k = 0; k < 3; ++k) {
    if (p.present[k]) p.value[k] = m[k][0] * in[0] + m[k][1] * in[1] + m[k][2] * in[2];
  }
}

double ComputeLookAheadChordError(int n, CommandRecord* channel) {
  const Head h = HeadOf(channel);
  if (h.record == nullptr) return 0.0;
  return ChordError(h, n);
}

void RunLookAheadCommand(CommandRecord* channel) {
  const Head h = HeadOf(channel);
  if (h.record == nullptr || h.words->queue == nullptr || h.area->lookAheadWait != 1) return;
  LookAheadHeadWords& w = *h.words;
  // The first move's motion has completed.
  if (w.queue->count > 0) (void)PopLookAheadNode(w.queue);
  switch (w.state) {
    case kLookAheadAccumulating:
      break;
    case kLookAheadSendAsked:
      // The state changes before the sends: if one waits, the next service finds state 1 and hands
      // the channel back, whereas state 99 stays and goes on draining.
      w.state = kLookAheadAccumulating;
      [[fallthrough]];
    case kLookAheadDraining:
      while (w.queue->count > 0) {
        const int16_t r = SendFirst(channel, w.queue, false);
        // Refuse has emptied the queue and set the end request; the channel still goes back, so
        // that its own thread ends the run.
        if (r == kLookAheadRefused) break;
        if (r != 1) return;
      }
      break;
    default:
      return;
  }
  if (channel->returnList != nullptr && channel->owner != nullptr) {
    CommandList* back = channel->returnList;
    CommandPool.MoveCommand(channel->owner, back, channel);
    WorkerThreadEvents().cncHead.Set();
  } else {
    (void)FinishCommand(channel);
  }
}

void RunLookAheadPass() {
  win32::Guard executive(ExecutiveLock());
  if (LookAheadList == nullptr) return;
  // A record is served once per pass: the position moves on past a record that stays.
  int32_t position = 1;
  while (CommandRecord* channel = CommandPool.ListGetAt(LookAheadList, position)) {
    RunLookAheadCommand(channel);
    // When a record leaves the list the next one takes its position: with A, B, C and A gone,
    // position 1 is B.
    if (channel->owner == LookAheadList) ++position;
  }
}
