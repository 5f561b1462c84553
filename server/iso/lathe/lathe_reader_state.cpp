/*
 * Holds one zeroed entry per head in two static tables and hands out pointers into them, which
 * stay valid between runs; a head outside the range gives null, so callers test the result.
 */
#include "server/iso/lathe/lathe_reader_state.h"

#include <array>
#include <cstddef>

#include "server/config/head_settings.h"

namespace {

std::array<LatheLookAheadWords, kMaxHeads> g_latheLookAhead{};
std::array<LatheReaderState, kMaxHeads> g_latheReader{};

}  // namespace

LatheLookAheadWords* LatheLookAhead(int16_t head) {
  if (head < 0 || head >= kMaxHeads) return nullptr;
  return &g_latheLookAhead[static_cast<size_t>(head)];
}

LatheReaderState* LatheReader(int16_t head) {
  if (head < 0 || head >= kMaxHeads) return nullptr;
  return &g_latheReader[static_cast<size_t>(head)];
}
