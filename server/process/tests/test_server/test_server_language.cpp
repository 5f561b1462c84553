// The test server's languages: the server's own automation and PLC runtime (installed by its
// start-up), its motion family included, with one neighbour fake at the instruction-list
// executor's seam, the bit rows (LD, LDN, A, AN, O, ON, NOT, =). VelomarchSRV itself is
// linked without this file: every PLC instruction answers -9999 there.
#include "server/language/plc_program.h"
#include "server/testing/fake_awl_bits.h"

namespace {

[[maybe_unused]] const bool g_fakesInstalled = [] {
  SetAwlExecutor(&server_testing::TheFakeAwlBitRows());
  return true;
}();

}  // namespace
