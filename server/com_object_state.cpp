/*
 * Defines the switches and signal words shared across the server, and remembers the last edge of
 * each digital point, which StartIoEdgeTask stores and LastEdgeValue reads back.
 */
#include "server/com_object_state.h"

#include <atomic>

#include "server/system_elements.h"

int16_t AxisBufferRecording = 0;
std::array<int16_t, kSystemEventSignalCount> SystemEventSignals{};
SystemRunStateWordsType SystemRunStateWords;

namespace {

// Last edge value per digital point, plus one: 0 means no edge seen.
std::array<std::atomic<int16_t>, kDigitalPointSlots> g_lastEdgePlusOne{};

bool IsDigitalPoint(int point) { return point >= 0 && point < kDigitalPointSlots; }

}  // namespace

int16_t* SystemEventSignal(int number) {
  // Adding 128 turns the number into an index: -128 gives 0 and -1 gives 127.
  if (number < -kSystemEventSignalCount || number > -1) return nullptr;
  return &SystemEventSignals[static_cast<size_t>(number + kSystemEventSignalCount)];
}

uint16_t StartIoEdgeTask(int digitalPoint, int16_t newValue) {
  // Any non-zero value is stored as 2 and zero as 1, so LastEdgeValue returns 1 or 0, and -1 for
  // an untouched slot.
  if (IsDigitalPoint(digitalPoint)) g_lastEdgePlusOne[static_cast<size_t>(digitalPoint)].store(newValue != 0 ? 2 : 1);
  return 0;
}

int16_t LastEdgeValue(int digitalPoint) {
  if (!IsDigitalPoint(digitalPoint)) return -1;
  return static_cast<int16_t>(g_lastEdgePlusOne[static_cast<size_t>(digitalPoint)].load() - 1);
}

void KillIsoCncProgram(CommandRecord*) {}
void KillIsoLatheProgram(CommandRecord*) {}
void KillIsoDrillProgram(CommandRecord*) {}
