// The external EtherCAT module Kolvane as the server binds it: each entry appends its call
// (with the room it was given) to the trace. Its images claim 10000 bytes, more than the
// server's 8192: it copies no more than the room it is given, and says its own size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/testing/fake_modules/fake_module_trace.h"

using fake_modules::Record;

namespace {
constexpr unsigned kImageBytes = 10000;
std::uint8_t g_inputs[kImageBytes];
std::uint8_t g_outputs[kImageBytes];
}  // namespace

// The test's result 1 stands for a failed open (0).
FAKE_MODULE_EXPORT int OpenKolvane(const char* path, const std::uint8_t* mac, int* in, int* out) {
  const bool refused =
      Record("OpenKolvane", std::string("OpenKolvane ") + path + " " + std::to_string(mac[5])) != 0;
  if (in) *in = refused ? 0 : static_cast<int>(kImageBytes);
  if (out) *out = refused ? 0 : static_cast<int>(kImageBytes);
  std::memset(g_inputs, 0x5A, sizeof g_inputs);
  return refused ? 0 : 1;
}
FAKE_MODULE_EXPORT int CloseKolvane() {
  Record("CloseKolvane", "CloseKolvane");
  return 1;
}
FAKE_MODULE_EXPORT int ExchangeInputEtherCATArea(std::uint8_t* inputs, unsigned* size) {
  Record("ExchangeInputEtherCATArea", "ExchangeInputEtherCATArea " + std::to_string(*size));
  std::memcpy(inputs, g_inputs, std::min(*size, kImageBytes));
  *size = kImageBytes;
  return 1;
}
FAKE_MODULE_EXPORT int ExchangeOutputEtherCATArea(const std::uint8_t* outputs, unsigned* size) {
  Record("ExchangeOutputEtherCATArea", "ExchangeOutputEtherCATArea " + std::to_string(*size));
  std::memcpy(g_outputs, outputs, std::min(*size, kImageBytes));
  *size = kImageBytes;
  return 1;
}
FAKE_MODULE_EXPORT int ExchangeEtherCATArea(const std::uint8_t*, unsigned*, std::uint8_t*,
                                            unsigned*) {
  return Record("ExchangeEtherCATArea", "ExchangeEtherCATArea");
}
