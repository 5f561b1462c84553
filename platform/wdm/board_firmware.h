#pragma once
// Values agreed between the host and a board's own firmware: the driver writes them and the
// simulated boards check them, so both take them from here.
#include <cstdint>

namespace wdm {

// Written by the host at 0x3000 of a Cavrel unit's window while it serves the unit; 0 there
// tells the board that the host has let it go.
inline constexpr uint32_t kCavrelHostPresentMarker = 0x564D4331;

}  // namespace wdm
