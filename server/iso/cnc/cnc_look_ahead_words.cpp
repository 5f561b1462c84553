/*
 * Defines the zero-initialised table behind CncLookAhead, one entry per head.
 */
#include "server/iso/cnc/cnc_look_ahead_words.h"

std::array<CncLookAheadWords, kMaxHeads> cnc_look_ahead_detail::g_lookAhead{};
