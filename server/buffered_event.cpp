/*
 * Checks a requested variable against a table of kinds and index ranges, then records the choice
 * under the recorder's own lock. Each getter locks separately, so a Select from another thread can
 * fall between two getter calls.
 */
#include "server/buffered_event.h"

#include <array>

#include "platform/win32/text.h"

BufferedEvent BufferedEvents[kBufferedEventCount];

namespace {

struct KindRange {
  std::string_view name;
  PlcVariableKind kind;
  int32_t first;
  int32_t last;
};

// Both bounds are inclusive: MERKER takes 0 and 4095 but not 4096, while GLOBAL refuses 0.
constexpr std::array<KindRange, 11> kKinds = {{
    {"GLOBAL", PlcVariableKind::Global, 1, 32767},
    {"DIGITAL_INPUT", PlcVariableKind::DigitalInput, 1, 1024},
    {"DIGITAL_OUTPUT", PlcVariableKind::DigitalOutput, 1, 1024},
    {"ANALOG_INPUT", PlcVariableKind::AnalogInput, 1, 64},
    {"ANALOG_OUTPUT", PlcVariableKind::AnalogOutput, 1, 64},
    {"MERKER", PlcVariableKind::Merker, 0, 4095},
    {"VARIABLE", PlcVariableKind::Variable, 0, 2047},
    {"TIMER", PlcVariableKind::Timer, 0, 63},
    {"COUNTER", PlcVariableKind::Counter, 0, 63},
    {"ACCUMULATOR", PlcVariableKind::Accumulator, 0, 15},
    {"SMERKER", PlcVariableKind::SMerker, 0, 1023},
}};

}  // namespace

int BufferedEvent::Select(std::string_view kindName, int32_t index) {
  for (const KindRange& k : kKinds) {
    if (!win32::EqualsNoCase(kindName, k.name)) continue;
    // Tested before the lock and any write, so a refused index leaves the earlier selection
    // intact.
    if (index < k.first || index > k.last) return 0;
    win32::Guard guard(lock_);
    name_.assign(kindName);
    // Both counters are cleared together, since UnreadCount is their difference.
    readPosition_ = 0;
    writeCount_ = 0;
    kind_ = k.kind;
    index_ = index;
    return 1;
  }
  return 0;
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
  // With read position 1000 and write count 1030, 30 samples are unread.
  return writeCount_ - readPosition_;
}
