// VelomarchEtherCATExecute: the user-mode EtherCAT master. The server creates the device
// from the configuration module's object, opens it on the adapter of its address and drives
// it from its 1 ms timer; in the kernel-master mode it only installs the packet service and
// lists the adapters. One current device; every device entry given another pointer does
// nothing.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "modules/ethercat/execute/ec_exchange.h"
#include "modules/ethercat/execute/ec_install.h"
#include "modules/ethercat/execute/ec_sync_client.h"

#define ECEXECUTE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace ethercat;

namespace {

struct Current {
  EcDeviceExecute* device = nullptr;
  std::unique_ptr<EcClock> clock;
  std::unique_ptr<EcExchange> exchange;
};
Current g;

}  // namespace

// The synchronous client as its callers hold it.
struct EcSyncExecute {
  EcSyncClient client;
  EcMasterExecute* master = nullptr;
  std::uint32_t callerValue = 0;
  EcSyncExecute(bool pump, std::uint32_t timeout) : client(pump, timeout) {}
};

namespace {

// The module lock: the current client against the answers the tick delivers to it.
std::mutex syncLock;
EcSyncExecute* currentSync = nullptr;
// Clients made current earlier stay valid for whoever still holds them, until the module
// goes: only the current one is deleted by its entry. Each call holds its client for its
// length, so a delete meanwhile ends the call's wait instead of freeing what it waits on.
std::vector<std::shared_ptr<EcSyncExecute>> syncClients;

// The device's raw-mailbox notification target: the client CaricaEcSyncExecute made with a
// caller value.
EcSyncExecute* rawTarget = nullptr;

void DeliverToCurrentClient(const EcMailboxRequest& answer) {
  std::lock_guard lock(syncLock);
  if (currentSync) currentSync->client.Answer(answer);
}

void DeliverRawToTarget(int result, std::uint32_t tag, const std::uint8_t* data,
                        std::uint16_t length) {
  std::lock_guard lock(syncLock);
  if (rawTarget) rawTarget->client.RawAnswer(result, tag, data, length);
}

// Callers submit on their own threads: the exchange is replaced only under this lock.
std::mutex exchangeLock;

int SubmitToMaster(EcMasterExecute* master, EcMailboxRequest* request) {
  std::lock_guard lock(exchangeLock);
  if (!g.exchange || !g.device || g.device->master != master) return kMbxNoMailbox;
  return g.exchange->Machine().Mailboxes().Submit(*master, request);
}

void ReplaceExchange(std::unique_ptr<EcExchange> exchange) {
  std::unique_ptr<EcExchange> old;
  std::lock_guard lock(exchangeLock);
  old = std::move(g.exchange);
  g.exchange = std::move(exchange);
}

EcSyncExecute* MakeCurrent(std::shared_ptr<EcSyncExecute> client) {
  std::lock_guard lock(syncLock);
  currentSync = client.get();
  syncClients.push_back(std::move(client));
  return currentSync;
}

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
  ReplaceExchange(nullptr);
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
  ReplaceExchange(nullptr);
  DeleteDeviceExecute(device);
  g.device = nullptr;
  return 1;
}

ECEXECUTE_EXPORT int CopiaEcDeviceConfEcDeviceExecute(EcDeviceConf* config,
                                                      EcDeviceExecute* device) {
  if (!config || !IsCurrent(device)) return 1;
  ReplaceExchange(nullptr);
  CopyDeviceConfToExecute(*config, device, *g.clock);
  return 1;
}

// 0 when the adapter and the master side opened, -1 otherwise (the device keeps its own
// code; every tick then answers 0x98110712).
ECEXECUTE_EXPORT int OpenEcDeviceExecute(EcDeviceExecute* device) {
  if (!IsCurrent(device) || !RawOf(device)) return -1;
  CEcNpfDevice& raw = *RawOf(device);
  auto exchange = std::make_unique<EcExchange>(*device, raw, *g.clock);
  exchange->Machine().Mailboxes().SetDeliver(DeliverToCurrentClient);
  exchange->SetRawNotify(DeliverRawToTarget);
  ReplaceExchange(std::move(exchange));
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

// The synchronous mailbox client.

ECEXECUTE_EXPORT int CreaEcSyncExecute(EcSyncExecute** out) {
  EcSyncExecute* client = MakeCurrent(std::make_shared<EcSyncExecute>(false, 0));
  if (out) *out = client;
  return 1;
}

ECEXECUTE_EXPORT int CaricaEcSyncExecute(EcMasterExecute* master, std::uint32_t callerValue) {
  auto client = std::make_shared<EcSyncExecute>(true, 5000);
  client->callerValue = callerValue;
  client->master = master;
  if (master) {
    client->client.Attach(
        [master](EcMailboxRequest* request) { return SubmitToMaster(master, request); });
  }
  EcSyncExecute* made = MakeCurrent(std::move(client));
  if (callerValue != 0) {
    std::lock_guard lock(syncLock);
    rawTarget = made;
  }
  return 1;
}

ECEXECUTE_EXPORT int DeleteEcSyncExecute(EcSyncExecute* /*ignored*/) {
  std::lock_guard lock(syncLock);
  for (auto it = syncClients.begin(); it != syncClients.end(); ++it) {
    if (it->get() != currentSync) continue;
    if (rawTarget == currentSync) rawTarget = nullptr;
    (*it)->client.Detach();
    syncClients.erase(it);
    break;
  }
  currentSync = nullptr;
  return 1;
}

namespace {
std::uint32_t CoeSelector(std::uint32_t index, std::uint32_t subIndex) {
  return (subIndex & 0xFF) | (index & 0xFFFF) << 16;
}
// The client of a call, held for the call: the one named, or, for a null pointer, the
// current one (the one CaricaEcSyncExecute made, which hands out no pointer). A deleted client
// is none.
std::shared_ptr<EcSyncExecute> HeldClient(EcSyncExecute* client) {
  std::lock_guard lock(syncLock);
  const EcSyncExecute* wanted = client ? client : currentSync;
  for (const auto& held : syncClients) {
    if (wanted && held.get() == wanted) return held;
  }
  return nullptr;
}
// The held client and its synchronous client, as one handle.
struct ClientOf {
  explicit ClientOf(EcSyncExecute* client) : held(HeldClient(client)) {}
  explicit operator bool() const { return held != nullptr; }
  EcSyncClient* operator->() const { return &held->client; }
  std::shared_ptr<EcSyncExecute> held;
};
}  // namespace

ECEXECUTE_EXPORT std::uint32_t SetTimeoutEcSyncExecute(EcSyncExecute* client, std::uint32_t ms) {
  if (const ClientOf c(client); c) c->SetTimeout(ms);
  return ms;
}

ECEXECUTE_EXPORT std::uint32_t GetTimeoutEcSyncExecute(EcSyncExecute* client) {
  const ClientOf c(client);
  return c ? c->Timeout() : 0;
}

ECEXECUTE_EXPORT int SyncUploadReqCoE_EcSyncExecute(EcSyncExecute* client, std::uint32_t invokeId,
                                                    std::uint32_t slave, std::uint32_t command,
                                                    std::uint32_t index, std::uint32_t subIndex,
                                                    std::uint32_t size, std::uint8_t* buffer,
                                                    std::uint32_t* length) {
  const ClientOf c(client);
  if (!c) return kSyncNotAttached;
  return c->Request(invokeId, slave, command, kDirectionUpload, CoeSelector(index, subIndex), size,
                    buffer, 0, nullptr, length);
}

ECEXECUTE_EXPORT int SyncUploadReqSoE_EcSyncExecute(EcSyncExecute* client, std::uint32_t invokeId,
                                                    std::uint32_t slave, std::uint32_t command,
                                                    std::uint32_t idn, std::uint32_t size,
                                                    std::uint8_t* buffer, std::uint32_t* length) {
  const ClientOf c(client);
  if (!c) return kSyncNotAttached;
  return c->Request(invokeId, slave, command, kDirectionUpload, idn, size, buffer, 0, nullptr,
                    length);
}

ECEXECUTE_EXPORT int SyncDownloadReqCoE_EcSyncExecute(EcSyncExecute* client, std::uint32_t invokeId,
                                                      std::uint32_t slave, std::uint32_t command,
                                                      std::uint32_t index, std::uint32_t subIndex,
                                                      std::uint32_t length,
                                                      const std::uint8_t* data) {
  const ClientOf c(client);
  if (!c) return kSyncNotAttached;
  return c->Request(invokeId, slave, command, kDirectionDownload, CoeSelector(index, subIndex), 0,
                    nullptr, length, data, nullptr);
}

ECEXECUTE_EXPORT int SyncDownloadReqSoE_EcSyncExecute(EcSyncExecute* client, std::uint32_t invokeId,
                                                      std::uint32_t slave, std::uint32_t command,
                                                      std::uint32_t idn, std::uint32_t length,
                                                      const std::uint8_t* data) {
  const ClientOf c(client);
  if (!c) return kSyncNotAttached;
  return c->Request(invokeId, slave, command, kDirectionDownload, idn, 0, nullptr, length, data,
                    nullptr);
}

ECEXECUTE_EXPORT int SyncReadWriteReqEcSyncExecute(EcSyncExecute* client, std::uint32_t invokeId,
                                                   std::uint32_t slave, std::uint32_t command,
                                                   std::uint32_t selector, std::uint32_t size,
                                                   std::uint8_t* buffer, std::uint32_t length,
                                                   const std::uint8_t* data,
                                                   std::uint32_t* answerLength) {
  const ClientOf c(client);
  if (!c) return kSyncNotAttached;
  return c->Request(invokeId, slave, command, 3, selector, size, buffer, length, data,
                    answerLength);
}
