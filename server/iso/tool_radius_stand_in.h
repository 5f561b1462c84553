#pragma once
// The tool radius in effect of a head, as the motion ring and the notifications report it.
// A stand-in: the radius is what SetToolRadiusStandIn last gave the head (0.0 at start)
// until the block preparation (GetToolRadiusCnc) and the drilling and lathe channels
// (GetToolRadius) compute it from the head's tables. Head outside 0-31: 0.0, nothing kept.
#include <cstdint>

double GetToolRadiusCnc(int16_t head);
double GetToolRadius(int16_t head);
void SetToolRadiusStandIn(int16_t head, double radius);
