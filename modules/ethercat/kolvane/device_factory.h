#pragma once
// The device factory: a device of the kind asked for, with the network description read
// into it. 0 and the device's interface, or a negative COM code and nothing (the half-built
// device destroyed).
#include <cstdint>

#include "modules/ethercat/kolvane/ecat_master/ecat_master.h"
#include "platform/win32/packet_library.h"

namespace kolvane {

// packets: the raw-Ethernet device's packet library (the pcap one unless given).
int CreateEcDevice(const char* eniPath, const com::Guid& clsid, ecatmaster::IEcDevice** device,
                   ecatmaster::IEcMailboxClient* client, const std::uint8_t mac[6],
                   win32::PacketLibrary* packets = nullptr);

}  // namespace kolvane
