/*
 * Holds one radius per head in a table that the setter fills and the getter reads.
 */
#include "server/iso/tool_radius_stand_in.h"

#include "server/config/head_areas.h"

namespace {
double g_radius[kHeadAreaCount] = {};
// Guards both uses of g_radius; head is signed, so negatives need their own test.
bool InRange(int16_t head) { return head >= 0 && head < kHeadAreaCount; }
}  // namespace

double GetToolRadius(int16_t head) { return InRange(head) ? g_radius[head] : 0.0; }
void SetToolRadiusStandIn(int16_t head, double radius) {
  if (InRange(head)) g_radius[head] = radius;
}
