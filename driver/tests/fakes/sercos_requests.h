#pragma once
// The requests the SERCOS boards' tests make: an axis point of a kind on a board's drive, and
// a 520-byte drive parameter request (node, command, IDN as index, length, value bytes).
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/boards/sercos_drive_records.h"

namespace driver_testing {

inline uint32_t SercosDrivePoint(int kind, int unit, int index) {
  return static_cast<uint32_t>(kind) << 24 | static_cast<uint32_t>(unit) << 16 |
         static_cast<uint32_t>(index);
}

inline std::vector<uint8_t> SlaveRequest(int16_t node, uint8_t command, uint16_t idn,
                                         uint16_t length, uint32_t value = 0) {
  std::vector<uint8_t> r(kSlaveParameterRequestBytes, 0);
  std::memcpy(r.data(), &node, 2);
  r[8] = command;
  std::memcpy(r.data() + 9, &idn, 2);
  std::memcpy(r.data() + 13, &length, 2);
  std::memcpy(r.data() + 15, &value, sizeof value);
  return r;
}

}  // namespace driver_testing
