#pragma once
// The set-point table that automation programs fill (SZP) and clients read under the name
// "SETPOINT": 32 slots, each a count and up to 128 pairs of an axis name and a value. It
// lives for the whole run of the server; readers and writers hold ExecutiveLock.
#include <cstdint>

constexpr int kSetpointSlots = 32;
constexpr int kSetpointPairs = 128;
constexpr int kSetpointNameChars = 31;

struct SetpointPair {
  char axisName[kSetpointNameChars + 1];
  double value;
};

struct SetpointSlot {
  int16_t count;
  SetpointPair pairs[kSetpointPairs];
};

extern SetpointSlot SetpointArray[kSetpointSlots];
