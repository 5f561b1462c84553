#pragma once
// The tool radius in effect of a drilling or lathe head, as the motion ring and the
// notifications report it. A stand-in: the radius is what SetToolRadiusStandIn last gave
// the head (0.0 at start) until the drilling and lathe channels (GetToolRadius) compute it
// from the head's tool radius. Head outside 0-31: 0.0, nothing kept. The CNC heads' radius
// is GetToolRadiusCnc.
#include <cstdint>

#include "server/iso/cnc_tool_radius.h"

double GetToolRadius(int16_t head);
void SetToolRadiusStandIn(int16_t head, double radius);
