// The test server's languages: the server's own automation runtime (installed by its
// start-up) with one neighbour fake at the motion family's seam, so that "MOV X, 20" in a
// program and the "-MOV/X,20" line of CommandMotionAxes send a move on the bus.
// VelomarchSRV itself is linked without this file and its motion family stays empty.
#include "server/testing/fake_language_mov.h"

namespace {

[[maybe_unused]] const bool g_movInstalled = [] {
  server_testing::InstallMovExecutor();
  return true;
}();

}  // namespace
