/*
 * Holds one record per head in a fixed array that starts zeroed, and hands out pointers into it
 * that stay valid across a clear.
 */
#include "server/iso/cnc/cnc_motion_words.h"

#include <array>
#include <cstddef>

#include "server/config/head_areas.h"

namespace {

std::array<CncMotionWords, kHeadAreaCount> g_words{};

}  // namespace

CncMotionWords* GetCncMotionWords(int16_t head) {
  if (head < 0 || head >= kHeadAreaCount) return nullptr;
  return &g_words[static_cast<size_t>(head)];
}

void ClearCncMotionWords(int16_t head) {
  if (CncMotionWords* w = GetCncMotionWords(head)) *w = CncMotionWords{};
}

void ClearCncMotionModes(int16_t head) {
  CncMotionWords* w = GetCncMotionWords(head);
  if (w == nullptr) return;
  // Reset field by field, not as a whole record: registersSent, offsets, arm lengths and path
  // lengths survive.
  w->pathModeActive = 0;
  w->rapidPending = 0;
  w->pathModeInhibit = 0;
  w->pathSpeedSet = 0;
  w->pathFactorSet = 0;
  w->pathParameter = 0.0;
  w->pathSpeed = 0.0;
  w->pathFactor = 0.0;
  w->tangentialArmed = 0;
  w->tangentialAxis = 0;
  w->previousAngleValid = 0;
  w->tangentialOffset = 0.0;
  w->previousAngle = 0.0;
}
