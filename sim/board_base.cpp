/*
 * Builds the identification bytes of a simulated PCI board and reads the period setting with its
 * limit.
 */
#include "sim/board_base.h"

#include <string>

namespace sim {

// IDs are little-endian: vendor 0x1172 is stored as 0x72, 0x11.
std::vector<uint8_t> PciConfigSpace(uint16_t vendor, uint16_t device) {
  std::vector<uint8_t> space(64, 0);
  space[0] = static_cast<uint8_t>(vendor);
  space[1] = static_cast<uint8_t>(vendor >> 8);
  space[2] = static_cast<uint8_t>(device);
  space[3] = static_cast<uint8_t>(device >> 8);
  return space;
}

uint32_t CyclePeriodSetting(const wdm::BoardSettings& settings, uint32_t fallback) {
  const uint64_t us = settings.Get("period_us", fallback);
  // Checked in 64 bits, before narrowing could hide an excess.
  if (us <= 1'000'000) return static_cast<uint32_t>(us);
  settings.Problem("period_us=" + std::to_string(us) + ": 1000 taken");
  return 1000;
}

}  // namespace sim
