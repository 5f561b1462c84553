#include "server/iso/iso_channel_slots.h"

#include "server/com/drill_list_methods.h"

IsoChannelRecord* IsoChannelSlots[kIsoChannelSlots] = {};

void ClearIsoChannelSlots() {
  for (IsoChannelRecord*& slot : IsoChannelSlots) slot = nullptr;
}

std::unique_ptr<win32::LoadedModule>& DrillLibrary() {
  static std::unique_ptr<win32::LoadedModule> library;
  return library;
}

void ResetDrillLibraryHandle() { DrillLibrary().reset(); }

// The library's own close runs before it is freed, and its bound entries go with it.
void UnloadDrillLibrary() { CloseDrillLibrary(); }
