#include "server/executive/com_object_state.h"

#include "server/com/io_methods.h"
#include "server/config/system_elements.h"
#include "server/iso/iso_channel_control.h"

int16_t AxisBufferRecording = 0;
SystemRunStateWordsType SystemRunStateWords;

namespace {

IoPointDefinition* OutputInSlot(int slot) {
  if (slot < 0 || slot >= kDigitalPointSlots) return nullptr;
  return DigitalOutputTable[static_cast<size_t>(slot)];
}

}  // namespace

uint16_t StartIoEdgeTask(int digitalPoint, int16_t newValue) {
  IoPointDefinition* point = OutputInSlot(digitalPoint);
  if (point == nullptr) return 0;
  return static_cast<uint16_t>(StartIoEdgeTask(point, static_cast<uint8_t>(newValue != 0 ? 1 : 0)));
}

int16_t LastEdgeValue(int digitalPoint) {
  const IoPointDefinition* point = OutputInSlot(digitalPoint);
  return point == nullptr ? int16_t{-1} : static_cast<int16_t>(point->taskChangeValue);
}

void KillIsoCncProgram(CommandRecord* channelCommand) { StopIsoCncChannel(channelCommand); }
void KillIsoLatheProgram(CommandRecord* channelCommand) { StopIsoLatheChannel(channelCommand); }
void KillIsoDrillProgram(CommandRecord* channelCommand) { StopIsoDrillChannel(channelCommand); }
