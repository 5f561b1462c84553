#pragma once
// Records of the interpreter's motion codes (5-10, -8) as the server sends them: the axis
// count n at 14, the feed at 16 and the entries {name[8], double} from 82.
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/tests/fakes/definition_records.h"

namespace core_testing {

struct MotionEntry {
  std::string name;
  double value;
};

// count: n as sent (the entries given when left out); spare: bytes after the entries.
inline CommandRecord MotionRecord(int16_t code, int16_t identifier, double feed,
                                  const std::vector<MotionEntry>& entries,
                                  uint16_t count = 0xFFFF, uint32_t spare = 0) {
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

}  // namespace core_testing
