#include "sim/board_base.h"

namespace sim {

std::vector<uint8_t> PciConfigSpace(uint16_t vendor, uint16_t device) {
  std::vector<uint8_t> space(64, 0);
  space[0] = static_cast<uint8_t>(vendor);
  space[1] = static_cast<uint8_t>(vendor >> 8);
  space[2] = static_cast<uint8_t>(device);
  space[3] = static_cast<uint8_t>(device >> 8);
  return space;
}

}  // namespace sim
