#pragma once
// The effective compensation radius of a CNC head: its compensation radius (+ at G41, - at
// G42) less the wear, and, with the wear-correction switch on, less K percent of it scaled
// by d / c when c >= d. Positive puts the tool left of the direction of travel. Head
// outside 0-31: 0.0.
#include <cstdint>

double GetToolRadiusCnc(int16_t head);
// The same rule on the signed tool radius of a drilling or lathe head (+ at G42, - at G41 on
// a drilling head).
double GetToolRadius(int16_t head);
