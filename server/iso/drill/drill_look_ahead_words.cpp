/*
 * Keeps one set of look-ahead words per head in a static table and hands out pointers into it.
 */
#include "server/iso/drill/drill_look_ahead_words.h"

#include <array>
#include <cstddef>

#include "server/config/head_settings.h"

namespace {

std::array<DrillLookAheadWords, kMaxHeads> g_drillLookAhead{};

}  // namespace

DrillLookAheadWords* DrillLookAhead(int16_t head) {
  if (head < 0 || head >= kMaxHeads) return nullptr;
  return &g_drillLookAhead[static_cast<size_t>(head)];
}
