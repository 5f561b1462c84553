/*
 * Samples up to eight axis signals per full cycle into a ring of floats in the core's spare area
 * and hands them out on request. RtTraceChannels builds the record and inserts the task;
 * RtTraceTrigger may then hold sampling back until a signal reaches a level, and has to come
 * second because configuring the channels replaces the whole record, trigger included. TraceTask
 * fills the ring through writeOffset, RtCommandTraceRead empties it through readOffset, and
 * samplesStored ties the two together. Stopping a running trace just sets flags; TraceTask leaves
 * the level at its next full cycle.
 */
#include "driver/core/levels/rt_trace.h"

#include <cmath>
#include <cstring>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_services.h"
#include "driver/core/axes/rt_position_loop.h"
#include "driver/core/frame/rt_bit_words.h"
#include "driver/core/frame/rt_numeric.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core/frame/rt_wire.h"

namespace {

// What the area's first word counts beside the samples: itself and the record's room.
constexpr uint32_t kAreaHeaderBytes = 4 + kRtTraceRecordBytes;

// -19's request, from offset 12 of the record.
constexpr uint32_t kReadStatus = 12;
constexpr uint32_t kReadChannels = 14;
constexpr uint32_t kReadRoom = 16;
// In the request this is the number of float values wanted; the reply overwrites it with the
// number of whole samples delivered, so it must be read before it is written.
constexpr uint32_t kReadWanted = 20;
constexpr uint32_t kReadLeft = 24;
constexpr uint32_t kReadLost = 28;
constexpr uint32_t kReadData = 32;
constexpr uint32_t kDescriptorBytes = 10;

constexpr uint32_t kFeedbackFloat1 = 28;  // kinds 90 and 91: floats of the feedback image
constexpr uint32_t kFeedbackFloat2 = 32;
constexpr uint32_t kTebValue = 4;  // kind 90 of type 220: a signed count

bool ChannelKind(uint16_t kind) {
  switch (kind) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 14:
    case 17:
    case 18:
    case 37:
    case 48:
    case 49:
    case 90:
    case 91:
    case 92:
    case 93:
    case 94:
      return true;
    default:
      return false;
  }
}
// Of the channel kinds this leaves out the two timing values (48, 49) and the path values (92 to
// 94).
bool TriggerKind(uint16_t kind) {
  return ChannelKind(kind) && kind != 48 && kind != 49 && kind < 92;
}

// Axis numbers are 1-based, so 0 and numbers beyond the core's count give null, and a trigger on
// such an axis does not fire.
RtAxis* AxisOf(RtCoreDescriptor& core, uint16_t index) {
  return index >= 1 && index <= core.counts.axes ? &core.axes[index - 1] : nullptr;
}

// The 4 is the size word in front of the data; kAreaHeaderBytes contains the same 4, so the two
// cancel when the ring is sized.
uint32_t AreaSize(const RtCoreDescriptor& core) { return core.spare.bytes + 4; }

// A position less an offset and, while the axis subtracts it, its reversal offset.
double Position(const RtAxis& a, int64_t position, double offset, bool rotary) {
  double v = static_cast<double>(position) - offset;
  if (Has(a.stateFlags, kRtStateSubtractReversal)) v -= a.backlash;
  if (rotary && Has(a.modeB, kRtModeBRotary) && a.revolution > 0) {
    const double turn = static_cast<double>(a.revolution);
    // fmod keeps the sign of its first operand, so -90 with a turn of 360 stays -90 and the next
    // line brings it to 270, inside [0, turn).
    v = std::fmod(v, turn);
    if (v < 0) v += turn;
  }
  return v;
}

// The offset matters in the last return alone: for a pulse output or command type 100, kinds 17
// and 18 give the same value. A zero outputPerVolt gives 0 instead of a division by zero.
double Output(const RtCoreDescriptor& core, const RtAxis& a, bool withOffset) {
  if (Has(a.modeB, kRtModeBPulseOutput)) return RtPulseFrequency(core, a, 0).frequency;
  const double k = a.outputPerVolt;
  if (k == 0) return 0;
  if (a.command.type == 100) return RtDrive100Speed(a) / k;
  return (static_cast<double>(a.integerOutput) + (withOffset ? a.outputOffset : 0)) / k;
}

// What every value of one pass divides or multiplies by, read once per pass.
struct PassScale {
  double R;             // counts per unit
  double P;             // ms per cycle
  double secondsSq;     // (s per cycle)^2
  double tscPerSecond;  // 0: not measured
};

// With a 2 ms cycle secondsSq is 0.002 * 0.002 = 4e-6, which turns counts per cycle squared into
// counts per second squared.
PassScale ScaleOf(const RtCoreDescriptor& core) {
  const double P = core.timing->periodMs;
  return {core.config->resolution.countsPerUnit, P, (P / 1000.0) * (P / 1000.0),
          static_cast<double>(core.state->tscTicksPerSecond)};
}

// The value of a kind for an axis; false when the kind gives none in this pass.
inline bool Value(const RtCoreDescriptor& core, const PassScale& k, const RtAxis& a, uint16_t kind,
                  bool trigger, float& out) {
  const double R = k.R;
  double v = 0;
  switch (kind) {
    case 1:
    case 2:
      // A trigger compares the position unfolded, while a channel records it folded into one turn
      // on a rotary axis.
      v = Position(a, kind == 1 ? a.actualPosition : a.setPointCopy, a.offset, !trigger) / R;
      break;
    case 6:
    case 7:
      v = Position(a, kind == 6 ? a.actualPosition : a.setPointCopy, a.offsets[0], false) / R;
      break;
    case 14:
      // Without a position block kinds 14 and 37 record 0 and the sample is kept, unlike kinds 90
      // to 94, whose missing block returns false and drops the whole sample.
      if (const RtAxisPosition* p = a.position; p != nullptr) v = p->followingErrors[0] / R;
      break;
    case 17:
    case 18:
      v = Output(core, a, kind == 18);
      break;
    case 37:
      if (const RtAxisPosition* p = a.position; p != nullptr) v = p->correction * a.scale / R;
      break;
    case 48:
    case 49: {
      const RtStateBlock& s = *core.state;
      const double ticks = kind == 48 ? static_cast<double>(s.thisTickStart - s.previousTickStart)
                                      : static_cast<double>(s.busyTicksLastFull);
      // The result is in microseconds: 2,400,000 ticks at 2.4e9 ticks per second give 1000.
      v = k.tscPerSecond > 0 ? ticks * 1e6 / k.tscPerSecond : 0.0;
      break;
    }
    case 90:
    case 91: {
      const uint8_t* image = a.feedback.block1;
      if (image == nullptr) return false;
      // Type 220 delivers counts, which are scaled to user units; the floats of the other branch
      // are recorded as they stand.
      if (kind == 90 && a.feedback.type == 220) {
        v = RtReadAt<int32_t>(image, kTebValue) * a.scale / R;
      } else {
        v = RtReadAt<float>(image, kind == 90 ? kFeedbackFloat1 : kFeedbackFloat2);
      }
      break;
    }
    case 92: {
      const RtMotionBlock* block = a.interpolationBlock;
      if (block == nullptr) return false;
      // Counts per cycle become units per minute: 100 counts in a 1 ms cycle at 1000 counts per
      // unit give 100 / 1 * 60000 / 1000 = 6000.
      v = std::fabs(static_cast<double>(block->targetPathSpeed)) / k.P * 60000.0 / R;
      break;
    }
    case 93:
    case 94: {
      const RtMotionBlock* block = a.interpolationBlock;
      if (block == nullptr) return false;
      v = (kind == 93 ? block->pathAcceleration : block->pathDeceleration) / k.secondsSq / R;
      break;
    }
    default:
      return false;
  }
  out = static_cast<float>(v);
  return true;
}

// The record lies at the start of this area, so its counters and channels are wiped along with the
// samples.
void ClearArea(RtCoreDescriptor& core) {
  if (core.spare.data != nullptr) std::memset(core.spare.data, 0, core.spare.bytes);
}

bool RunningUntriggered(const RtTrace& t) {
  return Has(t.flags, kRtTraceRunning) && t.triggerKind != 0;
}

// The sign is dropped, so callers test it themselves: -7 gives kind 7. The negated comparison also
// refuses NaN, and the upper bound keeps the cast within 16 bits.
bool Kind(double value, uint16_t& kind) {
  const double magnitude = std::fabs(RtRoundHalfEven(value));
  if (!(magnitude > 0) || magnitude >= 32767) return false;
  kind = static_cast<uint16_t>(magnitude);
  return true;
}

// The level-16 pass on the trace record (the context).
void TraceTask(void* context, RtTaskRecord*) {
  RtCoreDescriptor& core = *RtCoreRoot();
  RtTrace& t = *static_cast<RtTrace*>(context);
  if (!Has(core.state->flags, kRtFullCycle)) return;
  // While a trigger is pending nothing else is done, not even the check for a finished trace. The
  // pass in which it fires takes no sample either; sampling begins at the next full cycle.
  if (t.triggerKind != 0) {
    RtAxis* axis = AxisOf(core, t.triggerAxisIndex);
    float v = 0;
    if (axis != nullptr && Value(core, ScaleOf(core), *axis, t.triggerKind, true, v) &&
        (t.triggerDirection >= 0 ? v >= t.triggerLevel : v <= t.triggerLevel)) {
      t.triggerKind = 0;
    }
    return;
  }
  if (!Has(t.flags, kRtTraceFinished)) {
    if (t.samplesLeft <= 0) {
      t.samplesLeft = 0;
      t.flags |= kRtTraceFinished;
    } else {
      // A sample whose channels cannot all be taken in this pass is neither stored nor
      // counted: the ring only ever holds whole samples.
      const PassScale scale = ScaleOf(core);
      float values[kRtTraceChannels];
      // The limit keeps the loop inside values and traceAxes, whatever count the record holds.
      const int count = t.channelCount < kRtTraceChannels ? t.channelCount : kRtTraceChannels;
      for (int i = 0; i < count; ++i) {
        const RtAxis* axis = core.spare.traceAxes[i];
        if (axis == nullptr || !Value(core, scale, *axis, t.channels[i].kind, false, values[i])) {
          return;
        }
      }
      const uint32_t bytes = 4u * static_cast<uint32_t>(count);
      uint8_t* to = core.spare.data + t.writeOffset;
      if (bytes == sizeof values) {
        std::memcpy(to, values, sizeof values);  // eight channels: one fixed-size copy
      } else {
        std::memcpy(to, values, bytes);
      }
      t.writeOffset += bytes;
      // The ring is a whole number of samples long, so the offset lands exactly on bufferEnd and
      // no sample is split across the wrap.
      if (t.writeOffset >= t.bufferEnd) t.writeOffset = t.bufferStart;
      ++t.samplesTaken;
      --t.samplesLeft;
      // When the ring is full, writeOffset has caught up with readOffset, so the read side moves
      // on by one sample and samplesStored stays at capacity.
      if (t.samplesStored < t.capacity) {
        ++t.samplesStored;
      } else {
        ++t.samplesLost;  // the oldest unread sample was overwritten
        t.readOffset += bytes;
        if (t.readOffset >= t.bufferEnd) t.readOffset = t.bufferStart;
      }
      return;
    }
  }
  RtPostTaskRemove(*core.state, RtLevel::kTrace, &t);
  // The flag is read before the word is zeroed. Without it the samples and counters stay for
  // RtCommandTraceRead; with it nothing is left to read.
  const bool clear = Has(t.flags, kRtTraceClearArea);
  t.flags = 0;
  if (clear) ClearArea(core);
}

}  // namespace

RtTrace* RtTraceOf(const RtCoreDescriptor& core) {
  if (core.spare.data == nullptr || core.spare.bytes < kRtTraceRecordBytes) return nullptr;
  return reinterpret_cast<RtTrace*>(core.spare.data);
}

int16_t RtTraceChannels(RtCoreDescriptor& core, const RtRegisterFrame& frame) {
  RtTrace* t = RtTraceOf(core);
  if (t == nullptr) return kRtTraceBadCode;
  if (RunningUntriggered(*t)) return kRtTraceBusy;
  if (frame.count < 1 || frame.count > kRtTraceChannels) return kRtTraceBadCount;
  // The new setup is built aside, so a refused entry leaves the present record and a running trace
  // untouched.
  RtTrace next{};
  const RtAxis* axes[kRtTraceChannels] = {};
  for (uint16_t i = 0; i < frame.count; ++i) {
    RtAxis* axis = RtFindAxisByName(core, frame.entries[i].name);
    if (axis == nullptr) return kRtTraceNoAxis;
    uint16_t kind = 0;
    // The sign test is needed because Kind would turn -1 into the valid kind 1.
    if (!Kind(frame.entries[i].value, kind) || frame.entries[i].value < 0 || !ChannelKind(kind)) {
      return kRtTraceBadCode;
    }
    if (kind == 90 && axis->command.type != 220 && axis->command.type != 102) {
      return kRtTraceBadCode;
    }
    std::memcpy(next.channels[i].name, frame.entries[i].name, sizeof next.channels[i].name);
    next.channels[i].axisIndex = axis->header.index;
    next.channels[i].kind = kind;
    axes[i] = axis;
  }
  const uint32_t size = AreaSize(core);
  const uint32_t sampleBytes = 4u * frame.count;
  // Only whole samples count: 1000 data bytes give (1004 - 164) / 32 = 26 samples of eight
  // channels, the ring ends at 160 + 832 = 992 and the last 8 bytes stay unused.
  const uint32_t samples = size > kAreaHeaderBytes ? (size - kAreaHeaderBytes) / sampleBytes : 0;
  // Taken before the record is overwritten: a trace still running keeps its task, which must not
  // be inserted a second time.
  const bool wasRunning = Has(t->flags, kRtTraceRunning);
  next.channelCount = frame.count;
  next.bufferStart = next.writeOffset = next.readOffset = kRtTraceRecordBytes;
  next.bufferEnd = kRtTraceRecordBytes + samples * sampleBytes;
  next.capacity = static_cast<int32_t>(samples);
  next.samplesLeft = static_cast<int32_t>(samples);
  next.flags = kRtTraceRunning;
  *t = next;
  // The whole array is copied, so slots beyond the configured channels become null.
  std::memcpy(core.spare.traceAxes, axes, sizeof axes);
  if (!wasRunning) RtPostTaskInsert(*core.state, RtLevel::kTrace, t);
  return 0;
}

int16_t RtTraceTrigger(RtCoreDescriptor& core, const RtRegisterFrame& frame) {
  RtTrace* t = RtTraceOf(core);
  if (t == nullptr) return kRtTraceBadCode;
  if (RunningUntriggered(*t)) return kRtTraceBusy;
  if (frame.count != 2) return kRtTraceBadCount;
  uint16_t kind = 0;
  // The first entry gives kind and direction together: 1 fires at or above the level, -1 at or
  // below it. The axis and the level come from the second entry.
  if (!Kind(frame.entries[0].value, kind) || !TriggerKind(kind)) return kRtTraceBadCode;
  RtAxis* axis = RtFindAxisByName(core, frame.entries[1].name);
  if (axis == nullptr) return kRtTraceNoAxis;
  const double level = frame.entries[1].value;
  // A NaN level would compare false in every pass and leave the trigger pending.
  if (!std::isfinite(level)) return kRtTraceBadCode;
  t->triggerDirection = frame.entries[0].value < 0 ? -1 : 1;
  t->triggerAxisIndex = axis->header.index;
  // The trigger's value is in user units like the channels' (positions divided by R), so
  // the threshold compares as given: what a threshold scaled by R against counts would do.
  t->triggerLevel = static_cast<float>(level);
  // A nonzero kind is what makes TraceTask wait and compare, so it follows the direction, axis and
  // level it relies on.
  t->triggerKind = kind;
  return 0;
}

int16_t RtTraceStartStop(RtCoreDescriptor& core, const RtRegisterFrame& frame) {
  RtTrace* t = RtTraceOf(core);
  if (t == nullptr) return kRtTraceBadCode;
  if (frame.count < 1 || frame.count > kRtTraceChannels) return kRtTraceBadCount;
  const double value = frame.entries[0].value;
  if (std::isnan(value)) return kRtTraceBadCode;
  if (value < 0) {
    if (Has(t->flags, kRtTraceRunning)) {
      // Clearing is left to TraceTask, since wiping the area now would destroy the record it is
      // still working with. This flag does not stop the trace.
      t->flags |= kRtTraceClearArea;
    } else {
      ClearArea(core);
    }
    return 0;
  }
  // A pending trigger would make TraceTask return before it looks at the finished flag, so it is
  // dropped first.
  t->triggerKind = 0;
  if (Has(t->flags, kRtTraceRunning)) t->flags |= kRtTraceFinished;
  return 0;
}

void RtCommandTraceRead(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  RtTrace* t = RtTraceOf(core);
  if (t == nullptr || (!Has(t->flags, kRtTraceRunning) && t->samplesStored == 0)) {
    command.Write<int16_t>(kReadStatus, kRtTraceNothing);
    command.Write<int32_t>(kReadLeft, 0);
    command.Write<int32_t>(kReadLost, t != nullptr ? t->samplesLost : 0);
    // Losses are reported once: both this path and the normal reply reset the count after writing
    // it.
    if (t != nullptr) t->samplesLost = 0;
    command.SetStatus(kRtTraceNothing);
    return;
  }
  // The room is the record's own: never beyond its length, whatever the request says.
  const uint32_t room = command.length > kReadData ? command.length - kReadData : 0;
  uint8_t* data = command.record + kReadData;
  int32_t wanted = command.Read<int32_t>(kReadWanted);
  int32_t delivered = 0;
  // Zero or less asks for the channel descriptors instead of samples. Unused slots are sent too,
  // so 80 bytes of room take all eight, and a smaller room cuts the list at a whole descriptor.
  if (wanted <= 0) {
    uint32_t at = 0;
    for (int i = 0; i < kRtTraceChannels && at + kDescriptorBytes <= room; ++i) {
      std::memcpy(data + at, t->channels[i].name, 8);
      RtWriteAt<uint16_t>(data + at, 8, t->channels[i].kind);
      at += kDescriptorBytes;
    }
  } else {
    const uint32_t sampleBytes = 4u * t->channelCount;
    uint32_t at = 0;
    // Samples are delivered whole: with 3 channels, a request for 10 values and room for 30 bytes,
    // two samples of 12 bytes go out, as a third would need 36.
    while (t->samplesStored > 0 && wanted >= t->channelCount && at + sampleBytes <= room) {
      std::memcpy(data + at, core.spare.data + t->readOffset, sampleBytes);
      at += sampleBytes;
      wanted -= t->channelCount;
      t->readOffset += sampleBytes;
      if (t->readOffset >= t->bufferEnd) t->readOffset = t->bufferStart;
      --t->samplesStored;
      ++delivered;
    }
  }
  command.Write<int16_t>(kReadStatus, 0);
  command.Write<uint16_t>(kReadChannels, t->channelCount);
  command.Write<uint32_t>(kReadRoom, room);
  command.Write<int32_t>(kReadWanted, delivered);
  command.Write<int32_t>(kReadLeft, t->samplesStored);
  command.Write<int32_t>(kReadLost, t->samplesLost);
  t->samplesLost = 0;
  command.SetStatus(0);
}

void RtInstallTraceLevel(RtStateBlock& state) {
  state.taskRecords[LevelSlot(RtLevel::kTrace)].routine = TraceTask;
}

void RtClearTraceFlags(RtCoreDescriptor& core) {
  // The counters and offsets stay, so samples already stored can still be read afterwards.
  if (RtTrace* t = RtTraceOf(core)) t->flags = 0;
}
