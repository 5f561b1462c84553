#pragma once
// Command records for the definition and motion-handle tests, written byte by byte at the
// offsets of the record layouts (never through the core's reader), and sent the way a
// request handler sends them: inside the core mutex. Records are exactly their length, so
// the sanitizers see any read past it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/real_time_core.h"

namespace core_testing {

class CommandRecord {
 public:
  CommandRecord(int16_t code, int16_t identifier, uint32_t length);
  template <typename T>
  CommandRecord& Set(uint32_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  template <typename T>
  T Get(uint32_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  // An 8-byte name field: the text's bytes, zero-filled (an 8-character text has no zero).
  CommandRecord& Name(uint32_t offset, const std::string& text);
  // A switch field: 16-bit point and a logic byte.
  CommandRecord& Switch(uint32_t offset, uint16_t point, uint8_t logic);
  // Name entry i (codes 13, 14, 25).
  CommandRecord& Entry(int i, const std::string& name, double value);
  double EntryValue(int i) const { return Get<double>(15 + 16 * i + 8); }
  CommandRecord& Resize(uint32_t length);

  CoreCommandAnswer Send();
  int16_t Status() const { return Get<int16_t>(8); }
  uint16_t Pending() const { return Get<uint16_t>(6); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// -11 at period periodUs with resolution R and the given counts (0: the defaults).
struct CoreShape {
  int32_t periodUs = 1000;
  double resolution = 1e6;
  int32_t motionHandles = 0;
  int32_t axes = 0;
  int32_t positionRecords = 0;
  int32_t motionBlocks = 0;
  int32_t gears = 0;
  int32_t spindles = 0;
  int32_t softwareTimers = 16;
  int32_t subCycles = 0;  // N; 0: one
};
CommandRecord CreationRecord(const CoreShape& shape);

// A -12 record (543 bytes unless shorter) of a type-0 axis: the values a plain axis of the
// sample machine carries, each settable at its offset afterwards.
struct AxisValues {
  std::string name = "X";
  uint32_t kind0 = 0, kind1 = 0;
  double velMax = 60000, accMax = 1000, decMax = 500;
  double positiveTravel = 500, negativeTravel = -10, offset = 0;
  uint16_t commandChannel = 1;
  uint16_t feedbackType = 0, commandType = 0;
  double voltVel = 10, kdac = 3276.8, kc = 0;
  uint16_t machineGroup = 0;
  double timeAcc = 0, timeDec = 0;
};
CommandRecord AxisRecord(const AxisValues& v, uint32_t length = 0x21F);

// A -13 record (228 bytes unless shorter).
struct PairValues {
  std::string abscissa = "A", ordinate = "O", rotary = "";
  std::string axes[4] = {"X", "Y", "", ""};
  uint32_t kind0 = 1u << 16, kind1 = 0;
  double velMax[2] = {6000, 6000}, accMax[2] = {100, 100}, decMax[2] = {100, 100};
};
CommandRecord PairRecord(const PairValues& v, uint32_t length = 0xE4);
// -13 for AT and OT, a two-link arm over XT (j1) and ZT (j2) with LENGHT_ARM_1 and
// LENGHT_ARM_2 of 100.
CommandRecord TwoLinkArmRecord();

// A -17 record (129 bytes unless shorter).
struct SpindleValues {
  std::string name = "S1";
  std::string axis = "";
  uint16_t analogOutput = 1, analogInput = 0;
  float kc = 0;
  double voltMax = 10, voltTurn = 10, voltOffset = 0, kdac = 0;
  double turnMax = 6000, accMax = 100, decMax = 100, turnMin = 0;
  uint16_t enablePoint = 0;
  uint8_t enableLogic = 2;
  double delay = 0;
  uint16_t machineGroup = 0;
};
CommandRecord SpindleRecord(const SpindleValues& v, uint32_t length = 0x81);

}  // namespace core_testing
