#pragma once
// The three buffered variable recorders: each follows one variable (a global variable, an
// I/O point, a PLC merker or timer ...) chosen by a client or, at start-up, globals 1-3.
//
// For now only the choice of the variable: sampling and reading the ring come with the
// PLC signal thread that samples it.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/lock.h"

// The variable kinds; names are compared without regard to case.
enum class PlcVariableKind : int32_t {
  None = 0,
  Global = 1,         // "GLOBAL" 1-32767
  DigitalInput = 2,   // "DIGITAL_INPUT" 1-1024
  DigitalOutput = 3,  // "DIGITAL_OUTPUT" 1-1024
  AnalogInput = 4,    // "ANALOG_INPUT" 1-64
  AnalogOutput = 5,   // "ANALOG_OUTPUT" 1-64
  Merker = 6,         // "MERKER" 0-4095
  Variable = 7,       // "VARIABLE" 0-2047
  Timer = 8,          // "TIMER" 0-63
  Counter = 9,        // "COUNTER" 0-63
  Accumulator = 10,   // "ACCUMULATOR" 0-15
  SMerker = 11,       // "SMERKER" 0-1023
};

class BufferedEvent {
 public:
  virtual ~BufferedEvent() = default;

  // 1 when the kind is known and the index valid for it: the name is kept as written, the
  // ring emptied, kind and index set. Else 0 and nothing changes.
  int Select(std::string_view kindName, int32_t index);

  PlcVariableKind Kind() const;
  int32_t Index() const;
  std::string Name() const;
  int32_t UnreadCount() const;  // samples not yet read

 private:
  mutable win32::CriticalSection lock_{"BufferedEvent", win32::LockRank::Leaf};
  std::string name_;
  int32_t index_ = 0;
  PlcVariableKind kind_ = PlcVariableKind::None;
  int32_t readPosition_ = 0;  // 0-1023: the oldest unread sample
  int32_t writeCount_ = 0;    // read position + unread samples
};

inline constexpr int kBufferedEventCount = 3;
extern BufferedEvent BufferedEvents[kBufferedEventCount];

// The recorder's selection as the client requests name it.
inline int SelectBufferedEvent(BufferedEvent& recorder, std::string_view kindName, int32_t index) {
  return recorder.Select(kindName, index);
}
