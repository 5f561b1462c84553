// The simulated grabber library "pxc2_NT".
#include "sim/pxc200/pxc200_sim.h"

// Both libraries export this same name, so each has to be built as a module of its own.
extern "C" __attribute__((visibility("default"))) int OpenLibrary(void** table, int bytes) {
  return pxc200sim::OpenGrabberTable(table, bytes);
}
extern "C" __attribute__((visibility("default"))) void CloseLibrary(void** table) {
  pxc200sim::CloseTable(table, "pxc2_NT");
}
