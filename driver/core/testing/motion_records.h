#pragma once
// Records of the interpreter's motion codes (5-10, -8) as the server sends them: the axis
// count n at 14, the feed at 16 and the entries {name[8], double} from 82; and the hold
// requests of codes 29 and 30.
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/testing/definition_records.h"

namespace core_testing {

struct MotionEntry {
  std::string name;
  double value;
};

// count: n as sent (the entries given when left out); spare: bytes after the entries.
inline CommandRecord MotionRecord(int16_t code, int16_t identifier, double feed,
                                  const std::vector<MotionEntry>& entries, uint16_t count = 0xFFFF,
                                  uint32_t spare = 0) {
  const uint32_t length = 82 + 16 * static_cast<uint32_t>(entries.size()) + spare;
  CommandRecord r(code, identifier, length);
  r.Set<uint16_t>(14, count == 0xFFFF ? static_cast<uint16_t>(entries.size()) : count);
  r.Set<double>(16, feed);
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint32_t at = 82 + 16 * static_cast<uint32_t>(i);
    r.Name(at, entries[i].name);
    r.Set<double>(at + 8, entries[i].value);
  }
  return r;
}

// Code 29 from slot from: option at 12, the target slot at 14, no wait.
inline CommandRecord AttachRecord(int16_t from, uint16_t option, int16_t target) {
  CommandRecord r(29, from, 24);
  r.Set<uint16_t>(12, option);
  r.Set<int16_t>(14, target);
  r.Set<double>(16, 0.0);
  return r;
}

// Code 30 from slot from: mode at 12, no wait, the 64-bit group mask at 22.
inline CommandRecord GroupsRecord(int16_t from, uint16_t mode, uint64_t groups) {
  CommandRecord r(30, from, 30);
  r.Set<uint16_t>(12, mode);
  r.Set<double>(14, 0.0);
  r.Set<uint32_t>(22, static_cast<uint32_t>(groups));
  r.Set<uint32_t>(26, static_cast<uint32_t>(groups >> 32));
  return r;
}

}  // namespace core_testing
