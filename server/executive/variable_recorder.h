#pragma once
// The three buffered variable recorders. A client selects one variable (a global variable,
// an I/O point, a PLC merker, timer ...) on a recorder; the PLC signal thread samples it at
// every PLC signal into a ring of the last 1024 values with their ticks; the client reads
// the unread samples in batches, oldest first. At start-up the recorders follow globals
// 1, 2 and 3.
//
// The ring: the read position (0-1023) is the oldest unread sample, the write count is the
// read position plus the unread samples (0-2047); a sample goes to slot write count % 1024.
// A full ring drops its oldest sample. Both counters wrap back by 1024 once the read
// position passes 1023.
#include <cstdint>
#include <span>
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

constexpr int32_t kBufferedEventSamples = 1024;  // ring size: samples kept per recorder
constexpr double kBufferedBitSet = 5.0;          // the value a set bit samples as

class BufferedEvent {
 public:
  virtual ~BufferedEvent() = default;

  // 1 when the kind is known and the index valid for it: the name is kept as written, the
  // ring emptied, kind and index set. Else 0 and nothing changes.
  int Select(std::string_view kindName, int32_t index);
  // 1 when a sample was taken; 0 when no kind is selected (or the selection changed while
  // the value was read: that value belongs to no ring).
  int Sample();
  // Every unread sample, oldest first, up to the room of the smaller array (1024 each
  // holds all); answers the count copied. What did not fit stays unread.
  int32_t Read(std::span<double> values, std::span<uint32_t> ticks);

  PlcVariableKind Kind() const;
  int32_t Index() const;
  std::string Name() const;
  int32_t UnreadCount() const;  // samples not yet read

 private:
  mutable win32::CriticalSection lock_{"BufferedEvent", win32::LockRank::Leaf};
  std::string name_;   // the kind's name as the client wrote it
  int32_t index_ = 0;  // the variable's number within its kind
  PlcVariableKind kind_ = PlcVariableKind::None;
  uint32_t selection_ = 0;  // counts selections: a sample read across one is dropped
  double values_[kBufferedEventSamples] = {};
  uint32_t ticks_[kBufferedEventSamples] = {};  // system ms tick of each sample
  int32_t readPosition_ = 0;                    // 0-1023: the oldest unread sample
  int32_t writeCount_ = 0;                      // read position + unread samples (0-2047)
};

inline constexpr int kBufferedEventCount = 3;
extern BufferedEvent BufferedEvents[kBufferedEventCount];

// The client requests and the PLC signal thread name a recorder 1-3; any other number
// answers 0 and changes nothing.
int SelectBufferedEvent(int recorder, std::string_view kindName, int32_t index);
int SampleBufferedEvent(int recorder);
int32_t ReadBufferedEvent(int recorder, std::span<double> values, std::span<uint32_t> ticks);
// The value a kind's variable reads now (the global variables, the PLC images); 0.0 for
// None or an index outside the kind.
double ReadRecordedVariable(PlcVariableKind kind, int32_t index);
