// VelomarchEtherCATExecute: the user-mode EtherCAT master. The server creates the device
// from the configuration module's object, opens it on the adapter of its address and drives
// it from its 1 ms timer; in the kernel-master mode it only installs the packet service and
// lists the adapters. One current device; every device entry given another pointer does
// nothing.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "modules/ethercat/execute/ec_exchange.h"
#include "modules/ethercat/execute/ec_install.h"

#define ECEXECUTE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace ethercat;

namespace {

struct Current {
  EcDeviceExecute* device = nullptr;
  std::unique_ptr<EcClock> clock;
  std::unique_ptr<EcExchange> exchange;
};
Current g;

bool IsCurrent(const EcDeviceExecute* device) { return device && device == g.device; }

CEcNpfDevice* RawOf(EcDeviceExecute* device) {
  return static_cast<CEcNpfDevice*>(device->rawDevice);
}

}  // namespace

class __attribute__((visibility("default"))) CVelomarchEtherCATExecute {
 public:
  CVelomarchEtherCATExecute();
  CVelomarchEtherCATExecute& operator=(const CVelomarchEtherCATExecute&);
};
CVelomarchEtherCATExecute::CVelomarchEtherCATExecute() = default;
CVelomarchEtherCATExecute& CVelomarchEtherCATExecute::operator=(const CVelomarchEtherCATExecute&) {
  return *this;
}

// The server calls it once after loading the module, when there is no device yet. A device
// still alive is kept (forgetting it would lose it): the server's next delete releases it.
ECEXECUTE_EXPORT int ApriExecuteDLL() { return 0; }

ECEXECUTE_EXPORT int ChiudiExecuteDLL() { return 0; }

ECEXECUTE_EXPORT int CreaEcDeviceExecute(EcDeviceExecute** out) {
  EcDeviceExecute* device = CreateDeviceExecute();
  if (device) device->rawDevice = new (std::nothrow) CEcNpfDevice;
  g.device = device;
  if (!g.clock) g.clock = std::make_unique<EcClock>(win32::CurrentClock());
  g.exchange.reset();
  if (out) *out = device;
  return 1;
}

ECEXECUTE_EXPORT int DeleteEcDeviceExecute(EcDeviceExecute* device) {
  if (!IsCurrent(device)) return 1;
  if (CEcNpfDevice* raw = RawOf(device)) {
    raw->Close();
    raw->Release();
    device->rawDevice = nullptr;
  }
  g.exchange.reset();
  DeleteDeviceExecute(device);
  g.device = nullptr;
  return 1;
}

ECEXECUTE_EXPORT int CopiaEcDeviceConfEcDeviceExecute(EcDeviceConf* config,
                                                      EcDeviceExecute* device) {
  if (!config || !IsCurrent(device)) return 1;
  g.exchange.reset();
  CopyDeviceConfToExecute(*config, device, *g.clock);
  return 1;
}

// 0 when the adapter and the master side opened, -1 otherwise (the device keeps its own
// code; every tick then answers 0x98110712).
ECEXECUTE_EXPORT int OpenEcDeviceExecute(EcDeviceExecute* device) {
  if (!IsCurrent(device) || !RawOf(device)) return -1;
  CEcNpfDevice& raw = *RawOf(device);
  g.exchange = std::make_unique<EcExchange>(*device, raw, *g.clock);
  const std::uint32_t result =
      raw.Open(device, [] { return static_cast<int>(g.exchange->OpenMasterSide()); });
  if (result == 1) return 0;
  if (result != kErrAlreadyOpen) raw.Close();  // no receive thread for a device that cannot run
  return -1;
}

ECEXECUTE_EXPORT int OnTimerEcDeviceExecute(EcDeviceExecute* device) {
  if (!IsCurrent(device)) return 0;
  if (!g.exchange) return static_cast<int>(kErrNotOpened);
  return static_cast<int>(g.exchange->OnTimer());
}

ECEXECUTE_EXPORT int StartIoEcDeviceExecute(EcDeviceExecute* device) {
  if (!IsCurrent(device) || !g.exchange) return 0;
  return g.exchange->StartIo();
}

ECEXECUTE_EXPORT int GetIoStateEcDeviceExecute(EcDeviceExecute* device) {
  if (IsCurrent(device) && g.exchange) g.exchange->GetIoState();
  return 0;
}

ECEXECUTE_EXPORT int GetMacAddressEcDeviceExecute(EcDeviceExecute* device, std::uint8_t* mac) {
  if (device && mac) std::memcpy(mac, device->mac, 6);
  return 1;
}

ECEXECUTE_EXPORT int SetMacAddressEcDeviceExecute(EcDeviceExecute* device,
                                                  const std::uint8_t* mac) {
  if (device && mac) std::memcpy(device->mac, mac, 6);
  return 1;
}

ECEXECUTE_EXPORT int ProcessDataSizeEcDeviceExecute(EcDeviceExecute* device, int selector) {
  if (!device || !device->image) return -1;
  switch (selector & 0xFFFF) {
    case 0:
      return static_cast<int>(device->image->secondSize);
    case 1:
      return static_cast<int>(device->image->firstSize);
    default:
      return -1;
  }
}

ECEXECUTE_EXPORT std::uint8_t* ProcessDataPtrEcDeviceExecute(EcDeviceExecute* device, int selector,
                                                             int offset) {
  if (!device || !device->image) return nullptr;
  switch (selector & 0xFFFF) {
    case 0:
      return device->image->second + offset;
    case 1:
      return device->image->first + offset;
    default:
      return nullptr;
  }
}

ECEXECUTE_EXPORT EcMasterExecute* GetMasterPointerExecute(EcDeviceExecute* device) {
  return device ? device->master : nullptr;
}

ECEXECUTE_EXPORT int GetStateMachineMasterExecute(EcMasterExecute* master) {
  return master ? ethercat::GetStateMachineMasterExecute(*master) : 0;
}

ECEXECUTE_EXPORT int RequestStateMasterExecute(EcMasterExecute* master, unsigned state) {
  return master ? ethercat::RequestStateMasterExecute(*master, state) : 1;
}

ECEXECUTE_EXPORT int InstallEtherCATDriver() {
  return ethercat::InstallEtherCATDriver(win32::PacketServiceControl());
}

ECEXECUTE_EXPORT int CaricaNomiAdapter(char* buffer, int* count) {
  return LoadAdapterNames(win32::PcapPacketLibrary(), buffer, count);
}
