#pragma once
// The geometry query of -23: the five points of a virtual pair's arm, from its joints.
#include <cstdint>

#include "driver/core/axes/rt_pair_transform.h"
#include "driver/core/frame/rt_command_table.h"
#include "driver/core/frame/rt_core_image.h"

// -23: the five points of the arm of the pair the two named virtual axes form.
void RtCommandVirtualAxesPositions(RtCommand& command);
