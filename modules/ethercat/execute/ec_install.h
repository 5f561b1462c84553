#pragma once
// The packet driver's service installed and started, and the adapter list for the kernel
// master.
#include <cstdint>

#include "platform/win32/packet_library.h"
#include "platform/win32/service_control.h"

namespace ethercat {

inline constexpr const char* kPacketService = "VelomarchEtherCAT";

// 1 when the service runs afterwards; 0 when the manager or the service cannot be opened,
// when creation fails twice or the start fails.
int InstallEtherCATDriver(win32::ServiceControl& services);

// The adapters as 512-byte entries (name, description), at most 10; 1, or 0 without a list.
int LoadAdapterNames(win32::PacketLibrary& library, char* buffer, int* count);

}  // namespace ethercat
