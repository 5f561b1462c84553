// The simulated frame library "frame_32".
#include "sim/pxc200/pxc200_sim.h"

// Unmangled and visible so that callers can look it up by name; returns 0 on failure.
extern "C" __attribute__((visibility("default"))) int OpenLibrary(void** table, int bytes) {
  return pxc200sim::OpenFrameTable(table, bytes);
}
extern "C" __attribute__((visibility("default"))) void CloseLibrary(void** table) {
  pxc200sim::CloseTable(table, "frame_32");
}
