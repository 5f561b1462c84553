/*
 * Holds a few words of executive state and forwards two kinds of request: edge tasks for digital
 * points and stops of ISO channels. Points are reached by slot through a checked lookup, channels
 * through function pointers that can be installed later.
 */
#include "server/executive/com_object_state.h"

#include "platform/win32/lock.h"
#include "server/config/system_elements.h"
#include "server/executive/process_step_thread.h"
#include "server/records/server_globals.h"

int16_t AxisBufferRecording = 0;
SystemRunStateWordsType SystemRunStateWords;

std::string& LastOperatorMessage() {
  static std::string last;
  return last;
}

namespace {

// Null for a slot outside the table as well as for an empty one, so callers need a single test.
IoPointDefinition* OutputInSlot(int slot) {
  if (slot < 0 || slot >= kDigitalPointSlots) return nullptr;
  return DigitalOutputTable[static_cast<size_t>(slot)];
}

IsoChannelStops g_isoStops;

void StopWith(void (*stop)(CommandRecord*), CommandRecord* channel) {
  if (stop != nullptr) stop(channel);
}

}  // namespace

int16_t StartIoEdgeTask(IoPointDefinition* point, uint8_t newValue) {
  win32::Guard guard(ExecutiveLock());
  return RunIoPointTask(point, newValue);
}

uint16_t StartIoEdgeTask(int digitalPoint, int16_t newValue) {
  IoPointDefinition* point = OutputInSlot(digitalPoint);
  if (point == nullptr) return 0;
  // Any non-zero value becomes 1 before narrowing; 256 cast straight to a byte would turn into 0.
  return static_cast<uint16_t>(StartIoEdgeTask(point, static_cast<uint8_t>(newValue != 0 ? 1 : 0)));
}

int16_t LastEdgeValue(int digitalPoint) {
  const IoPointDefinition* point = OutputInSlot(digitalPoint);
  return point == nullptr ? int16_t{-1} : static_cast<int16_t>(point->taskChangeValue);
}

void SetIsoChannelStops(const IsoChannelStops& stops) { g_isoStops = stops; }

void KillIsoCncProgram(CommandRecord* channelCommand) { StopWith(g_isoStops.cnc, channelCommand); }
void KillIsoLatheProgram(CommandRecord* channelCommand) {
  StopWith(g_isoStops.lathe, channelCommand);
}
void KillIsoDrillProgram(CommandRecord* channelCommand) {
  StopWith(g_isoStops.drill, channelCommand);
}
