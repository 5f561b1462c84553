/*
 * Gets the packet driver's service registered and running, and separately copies the adapter list
 * into a caller's flat buffer.
 */
#include "modules/ethercat/execute/ec_install.h"

#include <cstring>

#include "modules/ethercat/execute/ec_npf_device.h"

namespace ethercat {

int InstallEtherCATDriver(win32::ServiceControl& services) {
  if (!services.OpenManager()) return 0;
  const auto fail = [&] {
    services.CloseManager();
    return 0;
  };
  if (!services.IsRegistered(kPacketService)) {
    const auto create = [&] {
      return services.Create(kPacketService, "VelomarchEtherCAT Netgroup Packet Filter",
                             "system32\\drivers\\VelomarchEtherCAT.sys");
    };
    // A failed creation is tried once more before giving up.
    if (!create() && !create()) return fail();
  }
  if (!services.OpenService(kPacketService)) return fail();
  bool running = false;
  if (!services.QueryRunning(running) || !running) {
    const std::uint32_t error = services.Start();
    // A service that got started between the query and this call counts as success.
    if (error != 0 && error != win32::kErrorServiceAlreadyRunning &&
        error != win32::kErrorAlreadyExists) {
      services.CloseService();
      return fail();
    }
  }
  services.CloseService();
  services.CloseManager();
  return 1;
}

int LoadAdapterNames(win32::PacketLibrary& library, char* buffer, int* count) {
  CEcNpfDevice lister(library);
  if (!lister.ReadAdapterList()) return 0;
  const int n = lister.AdapterCount();
  for (int i = 0; i < n; ++i) {
    // A null buffer asks for the count alone. Otherwise it must hold 512 bytes for each adapter:
    // the third entry starts at byte 1024.
    if (buffer) {
      std::memcpy(buffer + 512 * i, lister.Adapter(i).name, kAdapterTextBytes);
      std::memcpy(buffer + 512 * i + kAdapterTextBytes, lister.Adapter(i).description,
                  kAdapterTextBytes);
    }
  }
  if (count) *count = n;
  return 1;
}

}  // namespace ethercat
