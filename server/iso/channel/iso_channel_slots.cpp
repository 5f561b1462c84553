/*
 * Defines the channel slot table and the library's owner, a function-local static that starts
 * empty on first use.
 */
#include "server/iso/channel/iso_channel_slots.h"

IsoChannelRecord* IsoChannelSlots[kIsoChannelSlots] = {};

void ClearIsoChannelSlots() {
  for (IsoChannelRecord*& slot : IsoChannelSlots) slot = nullptr;
}

std::unique_ptr<win32::LoadedModule>& DrillLibrary() {
  static std::unique_ptr<win32::LoadedModule> library;
  return library;
}

void ResetDrillLibraryHandle() { DrillLibrary().reset(); }
