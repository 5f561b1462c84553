#pragma once
// The operator-panel keyboard: a low-level keyboard hook that turns the panel's key
// sequences (start 0x57, two hex digits each of rapid, speed and feed override, end 0x76)
// into messages (2, feed), (6, rapid), (1, speed) and its panel keys into (5, code), all
// posted to one target window. One hook per process.
#include <cstdint>

#include "hmibase/tavix.h"

// Null when a hook is installed already or the hook cannot be set.
HHOOK AttivaHookTastiera(HINSTANCE module, HWND target, UINT message);
BOOL DisattivaHookTastiera();
// The digit a scan code stands for, -1 for none.
int DecodificaCifraTastiera(uint32_t scanCode);
