#pragma once
// The vision library's exports, by plain name (export_table.h holds their ordinals).
// Results are 1 for success and 0 for failure unless a comment says otherwise.
#include <cstdint>

#include "vision/library/canvas.h"

#define PIXORA_EXPORT __attribute__((visibility("default")))

extern "C" {

// Opens the library at width x height (first open) or takes another slot (later opens);
// hands back the slot's buffer (bottom-up rows) and, when slotNumber is given, its number.
PIXORA_EXPORT int OpenCPixora(int width, int height, uint8_t** buffer, int slot, int* slotNumber);
// Frees the slot (count above 1) or everything (the last close); 0 when closed.
PIXORA_EXPORT int CloseCPixora(int slot);
PIXORA_EXPORT int SetOffsetCenterImage(double xOffset, double yOffset, int slot);
PIXORA_EXPORT int GetOffsetCenterImage(double* xOffset, double* yOffset, int slot);

// Display windows (numbers outside 0-15 are window 0): a window handle, offsets of the
// shown part from the centre and five pen colours; a shift of the shown part; a window's
// column and row of a picture position; the shown part's top-left; a slot drawn in the
// window through a palette type. A null window binds nothing and gives 0.
PIXORA_EXPORT int SetWindowParameters(const pixora::WindowRef* window, int xOffset, int yOffset,
                                      pixora::ColourRef colour1, pixora::ColourRef colour2,
                                      pixora::ColourRef colour3, int windowNumber,
                                      pixora::ColourRef colour4, pixora::ColourRef colour5);
PIXORA_EXPORT int ChangeWindowParameters(int dx, int dy, int windowNumber);
PIXORA_EXPORT double ToXRegion(double x, int windowNumber);  // 0.0 when closed
PIXORA_EXPORT double ToYRegion(double y, int windowNumber);
PIXORA_EXPORT int GetImageWindowBorder(int* left, int* top, int windowNumber);
PIXORA_EXPORT int PutImageOnWindow(pixora::Canvas* canvas, int paletteType, int windowNumber,
                                   int slot);

// An 8-bit bitmap file of the picture's size into the slot (0, slot unchanged, for any other
// file); the slot as an 8-bit grey bitmap file; a rectangle as a 1-bit TIFF file. Files are
// replaced whole or not at all.
PIXORA_EXPORT int LoadBmpImage(const char* fileName, int slot);
PIXORA_EXPORT int SaveBmpImage(int unused, const char* fileName, int slot);
PIXORA_EXPORT int SaveFileTiff(int x, int y, int s1, int s2, const char* fileName, int slot);

}  // extern "C"
