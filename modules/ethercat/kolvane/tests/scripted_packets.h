#pragma once
// The Kolvane tests' packet library: the one both raw-Ethernet devices' tests run on.
#include "modules/ethercat/tests/scripted_packets.h"

namespace kolvane_testing {

using ethercat_testing::ScriptedPackets;

}  // namespace kolvane_testing
