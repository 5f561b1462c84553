#pragma once
// The frame-grabber module's exports (LumagraPXC200): grey pictures from a PXC200 with up to
// four cameras, copied bottom-up into buffers the caller owns (the vision library's slots).
#include <cstdint>

#include "vision/library/canvas.h"

#define LUMAGRA_EXPORT __attribute__((visibility("default")))

extern "C" {

// Opens (the first call) or counts up; hands back the picture size. 1 success, 0 failure.
LUMAGRA_EXPORT int16_t OpenFrameGrabber(int16_t cameras, int16_t setting1, int16_t setting2,
                                        int* width, int* height);
// Counts down; the last close frees the grabber. 1 when it counted down or closed, 0 when
// the module was closed.
LUMAGRA_EXPORT int CloseFrameGrabber();
// One frame of the selected camera, waited for (camera 1 ... camera count).
LUMAGRA_EXPORT void GetImage(uint8_t* buffer, int16_t camera);
// Double-buffered: the frame queued two calls before, a new one queued behind it.
LUMAGRA_EXPORT void GetContinuosImage(uint8_t* buffer, int16_t camera);
// The window's client size and the part of the picture centred in it: width, height, left,
// bottom, left, top.
LUMAGRA_EXPORT void GetGlobals(const pixora::WindowRef* window, int unused, int* clientWidth,
                               int* clientHeight, int* left, int* bottom, int* left2, int* top);
LUMAGRA_EXPORT void SetPhysicalCamera(int camera);
LUMAGRA_EXPORT void SetContrast(int value);
LUMAGRA_EXPORT void SetBrightness(int value);
LUMAGRA_EXPORT void SetVideoLevel(int value);

}  // extern "C"
