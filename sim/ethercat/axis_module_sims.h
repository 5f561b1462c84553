#pragma once
// The system's own raw-Ethernet axis modules in line, answering frames A and B in place:
// family A (16 modules, 4 channels, big-endian) and family B (10 modules, two banks of 6
// channels, little-endian). Each channel counts the pulses it emits (the master signs them):
// family A from its frequency output, family B bank 2 from its pulse period while its running
// and enable bits are set; bank 1 counts what the test sets. A probe the test fires latches the
// count. A module can be absent (its record left as sent) or answer without family A's 0x55 marker;
// the whole line can go silent for a number of frames.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::ethercat {

struct ModuleAChannel {
  double count = 0;     // pulses emitted, whatever their sign
  double position = 0;  // the driven axis, in whole pulses
  bool probe = false;
  uint16_t latched = 0;
};

struct ModuleA {
  bool present = true;
  bool marker = true;  // answers with 0x55
  uint8_t status[4] = {};
  uint16_t words[3] = {};
  uint16_t scaled[4] = {};
  bool error = false, interrupt = false;
  uint8_t validWords = 0;
  ModuleAChannel channels[4];
  // What the master sent last.
  uint16_t outputs[4] = {};
  uint8_t outputFlags = 0;
  uint16_t outputWords[3] = {};
};

struct ModuleBChannel {
  double count = 0;
  double position = 0;  // bank 2: the driven axis, in whole pulses
  bool probe = false;
  uint16_t latched = 0;
};

struct ModuleB {
  bool present = true;
  uint8_t positionMode = 0;
  uint16_t inputWords[3] = {};
  ModuleBChannel bank1[6], bank2[6];
  // What the master sent last.
  uint32_t periods[6] = {};
  uint8_t running = 0, direction = 0, idle = 0, enable2 = 0;
  uint16_t outputs1[6] = {};
};

class AxisModuleLine {
 public:
  explicit AxisModuleLine(double cycleSeconds = 0.001) : cycle_(cycleSeconds) {}

  ModuleA a[16];
  ModuleB b[10];
  int silentFrames = 0;  // frames of either family not returned
  // The service record's answer (32 bytes) and the 16 bytes it last received.
  uint8_t serviceAnswer[32] = {};
  uint8_t serviceReceived[16] = {};
  size_t framesA = 0, framesB = 0;

  // A frame of either family answered in place; false when it is neither (or the line is
  // silent: then it is not to be returned).
  bool Answer(uint8_t* frame, size_t length);
  // A frame of family A or B.
  static bool Takes(const uint8_t* frame, size_t length);

 private:
  bool AnswerA(uint8_t* frame, size_t length);
  bool AnswerB(uint8_t* frame, size_t length);
  double cycle_;
};

}  // namespace sim::ethercat
