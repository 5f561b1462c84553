#pragma once
// The keyboard hook of the server: key waits of the automation tasks (code-10 commands on
// the transmit list), and, with VolantinoECS, the frames of the override handwheel panel.
//
//   frame      start  data                                   end   result
//   override   87     rapid, speed, feed: 2 digits each      118   rapid step, 3 client events
//   handwheel  99     4 digits                               100   handwheel axis position
//   button     97     4 digits                               98    digital inputs 1-16
//
// Digits are the scan codes of MapHandwheelKey, high digit first. Every event counts, press
// and release alike. A wrong code inside a frame fails it: the rest of its events are
// swallowed and nothing applies. The hook procedures run on the main thread.
//
// The handwheel axis is the first physical axis with KIND_BOARD_TRANSDUCERPOSITION 0 and
// PHYSICAL_NUMBER_TRANSDUCERPOSITION 1; it gets its position by driver command 14. The
// rapid position and the handwheel difference are signed 16-bit counts of its STEP.
#include <cstdint>

#include "platform/win32/keyboard_hook.h"

// Installs the hook (clearing its state); 0 when a hook is already installed. With the
// panel keyboard of the platform settings, its reader starts too (grabbed for the handwheel
// hook only, so a waited key still reaches the desktop).
win32::KeyboardHookHandle InstallHandwheelHook();
win32::KeyboardHookHandle InstallKeyWaitHook();
// 1 when a hook was removed, 0 when none was installed.
int RemoveKeyboardHook();

// 0 and the digit, or 1 and 0 for a scan code that carries no digit.
int MapHandwheelKey(uint32_t scanCode, uint8_t* digit);

intptr_t HandwheelHookProc(int code, uintptr_t kind, const win32::KeyboardEvent& event);
intptr_t KeyWaitHookProc(int code, uintptr_t kind, const win32::KeyboardEvent& event);

// For tests and the display: the running sum of the rapid steps.
int16_t HandwheelRapidPosition();
