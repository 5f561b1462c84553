#pragma once
// The 32 ISO channel slots and the drilling-instruction library, as far as start-up and
// shutdown touch them: the slots are cleared and the library marked not loaded by the
// global set-up; the teardown unloads the library (CloseDrillLibrary of
// com/drill_list_methods.h) when a drilling program loaded it.
#include <memory>

#include "platform/win32/module_loader.h"

struct IsoChannelRecord;

inline constexpr int kIsoChannelSlots = 32;

// The channel opened on each slot, null when none.
extern IsoChannelRecord* IsoChannelSlots[kIsoChannelSlots];
void ClearIsoChannelSlots();

// The drilling-instruction library ("Gorvel"), loaded on first use by a drilling program in
// library mode; null while not loaded.
std::unique_ptr<win32::LoadedModule>& DrillLibrary();
// Marks the library as not loaded (start-up: nothing is loaded yet, so nothing is closed).
void ResetDrillLibraryHandle();
