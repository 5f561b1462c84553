/*
 * Keeps a ring of timestamped samples per recorder and hands them out in batches. The free
 * functions at the end turn a recorder number into an entry of BufferedEvents and forward to its
 * Select, Sample or Read, which share ring and selection under that recorder's lock. One table of
 * kinds serves both the name and range check in Select and the value lookup behind Sample.
 */
#include "server/executive/variable_recorder.h"

#include <algorithm>
#include <array>

#include "platform/win32/clock.h"
#include "platform/win32/text.h"
#include "server/config/global_variables.h"
#include "server/executive/language_runtime.h"

BufferedEvent BufferedEvents[kBufferedEventCount];

namespace {

struct KindRange {
  std::string_view name;
  PlcVariableKind kind;
  int32_t first;
  int32_t last;
  bool bit;  // sampled as 5.0 when set, else 0.0
};

constexpr std::array<KindRange, 11> kKinds = {{
    {"GLOBAL", PlcVariableKind::Global, 1, 32767, false},
    {"DIGITAL_INPUT", PlcVariableKind::DigitalInput, 1, 1024, true},
    {"DIGITAL_OUTPUT", PlcVariableKind::DigitalOutput, 1, 1024, true},
    {"ANALOG_INPUT", PlcVariableKind::AnalogInput, 1, 64, false},
    {"ANALOG_OUTPUT", PlcVariableKind::AnalogOutput, 1, 64, false},
    {"MERKER", PlcVariableKind::Merker, 0, 4095, true},
    {"VARIABLE", PlcVariableKind::Variable, 0, 2047, false},
    {"TIMER", PlcVariableKind::Timer, 0, 63, true},
    {"COUNTER", PlcVariableKind::Counter, 0, 63, true},
    {"ACCUMULATOR", PlcVariableKind::Accumulator, 0, 15, false},
    {"SMERKER", PlcVariableKind::SMerker, 0, 1023, true},
}};

// None has no row in the table, so it yields null, which ReadRecordedVariable turns into 0.0.
const KindRange* FindKind(PlcVariableKind kind) {
  for (const KindRange& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

BufferedEvent* RecorderOf(int recorder) {
  if (recorder < 1 || recorder > kBufferedEventCount) return nullptr;
  return &BufferedEvents[recorder - 1];
}

// ReadRecordedVariable casts a kind straight to an image area, so the two enums must keep equal
// numbers.
static_assert(static_cast<int>(PlcImageArea::DigitalInput) ==
              static_cast<int>(PlcVariableKind::DigitalInput));
static_assert(static_cast<int>(PlcImageArea::SpecialMerker) ==
              static_cast<int>(PlcVariableKind::SMerker));
static_assert(static_cast<int>(PlcImageArea::Accumulator) ==
              static_cast<int>(PlcVariableKind::Accumulator));

}  // namespace

double ReadRecordedVariable(PlcVariableKind kind, int32_t index) {
  const KindRange* k = FindKind(kind);
  if (k == nullptr || index < k->first || index > k->last) return 0.0;
  // The range check above keeps the index within 1-32767, so it can subscript the array directly.
  if (kind == PlcVariableKind::Global) return GlobalVariables[index];
  // The recorder's kinds 2-11 are the image areas of the same numbers.
  const double value = Language().ReadPlcImage(static_cast<PlcImageArea>(kind), index);
  if (k->bit) return value != 0.0 ? kBufferedBitSet : 0.0;
  return value;
}

int BufferedEvent::Select(std::string_view kindName, int32_t index) {
  for (const KindRange& k : kKinds) {
    if (!win32::EqualsNoCase(kindName, k.name)) continue;
    if (index < k.first || index > k.last) return 0;
    win32::Guard guard(lock_);
    name_.assign(kindName);
    // Zeroing both counters empties the ring; the old values stay in the arrays but can no longer
    // be reached.
    readPosition_ = 0;
    writeCount_ = 0;
    kind_ = k.kind;
    index_ = index;
    // Counts even when the same variable is selected again, so a Sample in progress cannot put its
    // value into the emptied ring.
    ++selection_;
    return 1;
  }
  return 0;
}

int BufferedEvent::Sample() {
  const uint32_t tick = win32::CurrentClock().TickCount();
  PlcVariableKind kind;
  int32_t index;
  uint32_t selection;
  {
    // Kind, index and selection are copied under one lock, so they belong to the same Select.
    win32::Guard guard(lock_);
    kind = kind_;
    index = index_;
    selection = selection_;
  }
  if (kind == PlcVariableKind::None) return 0;
  // Read outside the recorder's lock: the images belong to the languages, which may lock.
  const double value = ReadRecordedVariable(kind, index);
  win32::Guard guard(lock_);
  if (selection != selection_) return 0;
  // Full ring: with read 1023 and write 2047, the drop wraps them to 0 and 1023, the new sample
  // takes slot 1023, and write becomes 1024.
  if (writeCount_ - readPosition_ >= kBufferedEventSamples) {
    if (++readPosition_ >= kBufferedEventSamples) {
      readPosition_ = 0;
      writeCount_ -= kBufferedEventSamples;
    }
  }
  const int32_t slot = writeCount_ % kBufferedEventSamples;
  values_[slot] = value;
  ticks_[slot] = tick;
  ++writeCount_;
  return 1;
}

int32_t BufferedEvent::Read(std::span<double> values, std::span<uint32_t> ticks) {
  const size_t room = std::min(values.size(), ticks.size());
  win32::Guard guard(lock_);
  size_t copied = 0;
  // The wrap lowers both counters together, so the unread count stays right: read 1023 and write
  // 1030 hold 7 samples, and after one copy 0 and 6 hold 6.
  while (readPosition_ < writeCount_ && copied < room) {
    values[copied] = values_[readPosition_];
    ticks[copied] = ticks_[readPosition_];
    ++copied;
    if (++readPosition_ >= kBufferedEventSamples) {
      readPosition_ = 0;
      writeCount_ -= kBufferedEventSamples;
    }
  }
  return static_cast<int32_t>(copied);
}

PlcVariableKind BufferedEvent::Kind() const {
  win32::Guard guard(lock_);
  return kind_;
}

int32_t BufferedEvent::Index() const {
  win32::Guard guard(lock_);
  return index_;
}

std::string BufferedEvent::Name() const {
  win32::Guard guard(lock_);
  return name_;
}

int32_t BufferedEvent::UnreadCount() const {
  win32::Guard guard(lock_);
  return writeCount_ - readPosition_;
}

int SelectBufferedEvent(int recorder, std::string_view kindName, int32_t index) {
  BufferedEvent* r = RecorderOf(recorder);
  return r != nullptr ? r->Select(kindName, index) : 0;
}

int SampleBufferedEvent(int recorder) {
  BufferedEvent* r = RecorderOf(recorder);
  return r != nullptr ? r->Sample() : 0;
}

// A result of 0 means either an invalid recorder number or nothing copied.
int32_t ReadBufferedEvent(int recorder, std::span<double> values, std::span<uint32_t> ticks) {
  BufferedEvent* r = RecorderOf(recorder);
  return r != nullptr ? r->Read(values, ticks) : 0;
}
