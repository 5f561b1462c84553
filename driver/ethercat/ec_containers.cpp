/*
 * Builds the lookup key from header bytes 0, 1, 6 and 7 only.
 */
#include "driver/ethercat/ec_containers.h"

uint32_t GetDatagramKey(const uint8_t* header) {
  const uint32_t first = header[0] | (uint32_t{header[1]} << 8);
  const uint32_t length = (header[6] | (uint32_t{header[7]} << 8)) & 0x7FFu;
  return length << 16 | first;
}
