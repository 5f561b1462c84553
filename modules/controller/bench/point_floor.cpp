// The floor of the module's point access: a bare function in a shared object of its own,
// called through a bound pointer as the module's are, doing one table lookup and one 16-bit
// word operation per point.
#include <array>
#include <cstdint>
#include <cstring>

#define FLOOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FloorPoint {
  int32_t byteOffset;
  uint16_t mask;
};
std::array<FloorPoint, 1024> g_pointStore{};
std::array<FloorPoint*, 1024> g_points{};
std::array<uint8_t, 2048> g_input{};
std::array<uint8_t, 2048> g_output{};

}  // namespace

FLOOR_EXPORT void FloorSetup() {
  for (int i = 0; i < 1024; ++i) {
    g_pointStore[i] = FloorPoint{99, static_cast<uint16_t>(1u << (i % 16))};
    g_points[i] = &g_pointStore[i];
  }
}
FLOOR_EXPORT void FloorReadBit(int16_t, uint8_t* value, int slot) {
  const FloorPoint* p = g_points[slot];
  uint16_t word;
  std::memcpy(&word, g_input.data() + p->byteOffset, sizeof word);
  *value = (word & p->mask) != 0 ? 1 : 0;
}
FLOOR_EXPORT void FloorWriteWord(int16_t, uint16_t value, int slot) {
  const FloorPoint* p = g_points[slot];
  std::memcpy(g_output.data() + p->byteOffset, &value, sizeof value);
}
