// The test server's languages: the server's own automation and PLC runtime (installed by its
// start-up) with two neighbour fakes: one at the motion family's seam, so that "MOV X, 20" in a
// program and the "-MOV/X,20" line of CommandMotionAxes send a move on the bus, and one at the
// instruction-list executor's seam, the bit rows (LD, LDN, A, AN, O, ON, NOT, =).
// VelomarchSRV itself is linked without this file: its motion family stays empty and every
// PLC instruction answers -9999.
#include "server/language/plc_program.h"
#include "server/testing/fake_awl_bits.h"
#include "server/testing/fake_language_mov.h"

namespace {

[[maybe_unused]] const bool g_fakesInstalled = [] {
  server_testing::InstallMovExecutor();
  SetAwlExecutor(&server_testing::TheFakeAwlBitRows());
  return true;
}();

}  // namespace
