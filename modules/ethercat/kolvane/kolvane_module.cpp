// Kolvane: the older user-mode EtherCAT master, on the master library. The server opens it
// with the network description and the adapter's address, then on every tick of its 1 ms
// timer calls the input exchange, remaps, and calls the output exchange; the output exchange
// brings the master from INIT to OP step by step.
#include "modules/ethercat/kolvane/kolvane_module.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "modules/ethercat/kolvane/device_factory.h"
#include "modules/ethercat/kolvane/kolvane_ids.h"
#include "modules/ethercat/kolvane/kolvane_messages.h"
#include "modules/ethercat/kolvane/sync_client.h"
#include "platform/win32/path_map.h"

namespace {

using ecatmaster::IEcDevice;

// The module's one state: zero when the library is loaded.
struct ModuleState {
  IEcDevice* device = nullptr;
  kolvane::CEcSyncClient* client = nullptr;
  std::uint8_t operational = 0;
  int count = 0;  // ticks in the current bring-up step
  int step = 0;   // 0, 2, 3, 4 or 5
  int running = 0;
  int exchangeTick = 0;  // input exchanges since the last output exchange
};
ModuleState state;
std::uint8_t moduleMac[6];
win32::PacketLibrary* packets = nullptr;

constexpr int kDirectionInputs = 0;
constexpr int kDirectionOutputs = 1;
constexpr int kExchangeDivider = 5;

void Report(const char* format, int code) {
  char text[96];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
  kolvane::ShowMessage("Kolvane", text);
}

std::uint16_t MasterState() {
  ecatmaster::IEcMaster* master = state.device->GetMaster();
  return master ? master->GetState() : 0;
}

void Request(std::uint16_t s) {
  if (ecatmaster::IEcMaster* master = state.device->GetMaster()) master->RequestState(s);
}

// min(caller's size, image) bytes; the caller's size then holds the image's.
void CopyInputs(std::uint8_t* inputs, unsigned* size) {
  const int image = state.device->ProcessDataSize(0, kDirectionInputs);
  const std::uint8_t* from =
      image > 0 ? state.device->ProcessDataPtr(0, kDirectionInputs, 0, static_cast<unsigned>(image))
                : nullptr;
  if (!from || !size) return;
  if (inputs) std::memcpy(inputs, from, std::min(*size, static_cast<unsigned>(image)));
  *size = static_cast<unsigned>(image);
}

void CopyOutputs(const std::uint8_t* outputs, unsigned* size) {
  const int image = state.device->ProcessDataSize(0, kDirectionOutputs);
  std::uint8_t* to = image > 0 ? state.device->ProcessDataPtr(0, kDirectionOutputs, 0,
                                                              static_cast<unsigned>(image))
                               : nullptr;
  if (!to || !size) return;
  if (outputs) std::memcpy(to, outputs, std::min(*size, static_cast<unsigned>(image)));
  *size = static_cast<unsigned>(image);
}

void Clear(unsigned* size) {
  if (size) *size = 0;
}

// One row of the bring-up table.
void BringUpStep() {
  ++state.count;
  switch (state.step) {
    case 0:
      Request(1);
      state.step = 2;
      state.count = 1;
      break;
    case 2:
      if (state.count < 10) break;
      if (MasterState() == 1) {
        Request(2);
        state.step = 3;
        state.count = 1;
      } else {
        state.count = 0;
      }
      break;
    case 3:
      if (state.count < 200) break;
      if (MasterState() == 2) {
        Request(4);
        state.step = 4;
        state.count = 1;
      } else {
        Request(2);
        state.count = 0;
      }
      break;
    case 4:
      if (state.count < 200) break;
      if (MasterState() == 4) {
        Request(8);
        state.step = 5;
        state.count = 1;
      } else {
        Request(4);
        state.count = 0;
      }
      break;
    case 5:
      if (state.count >= 1500 && MasterState() == 8) {
        state.count = 0;
        state.operational = 1;
      }
      break;
    default:
      break;
  }
}

}  // namespace

namespace kolvane {
void SetModulePacketLibrary(win32::PacketLibrary* library) { packets = library; }
}  // namespace kolvane

KOLVANE_EXPORT int OpenKolvane(const char* eniPath, const std::uint8_t* mac, int* inputSize,
                               int* outputSize) {
  state.device = nullptr;
  state.client = nullptr;
  state.operational = 0;
  state.step = state.count = state.running = 0;
  if (inputSize) *inputSize = 0;
  if (outputSize) *outputSize = 0;
  if (!mac) return 0;
  std::memcpy(moduleMac, mac, 6);
  // A Windows path (a drive letter) names its file through the registry's drives; any other
  // path is the host's.
  std::string path = eniPath ? eniPath : "";
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    const win32::MappedPath mapped = win32::MapWindowsPath(path);
    path = mapped.ok ? mapped.hostPath : std::string();
  }
  IEcDevice* device = nullptr;
  const int created =
      kolvane::CreateEcDevice(path.empty() ? nullptr : path.c_str(), kolvane::CLSID_CEcNpfDevice,
                              &device, nullptr, moduleMac, packets);
  if (created < 0 || !device) {
    Report("Failed to create ethercat device (error = 0x%x).", created);
    return 0;
  }
  const int opened = device->Open();
  if (opened < 0) {
    Report("Failed to open EtherCAT device (error = 0x%x).", opened);
    device->Release();
    return 0;
  }
  state.device = device;
  state.count = state.step = state.operational = 0;
  ecatmaster::IEcMaster* master = device->GetMaster();
  state.client = new kolvane::CEcSyncClient(master ? master->Mailbox() : nullptr, device, true);
  Request(1);
  const int inputs = device->ProcessDataSize(0, kDirectionInputs);
  device->ProcessDataPtr(0, kDirectionInputs, 0, static_cast<unsigned>(std::max(inputs, 0)));
  state.exchangeTick = 0;
  state.running = 1;
  if (inputSize) *inputSize = device->ProcessDataSize(0, kDirectionInputs);
  if (outputSize) *outputSize = device->ProcessDataSize(0, kDirectionOutputs);
  return 1;
}

KOLVANE_EXPORT int CloseKolvane() {
  const bool wasOpen = state.device != nullptr;
  if (state.device) {
    state.device->Release();  // the last reference closes and destroys it
    state.device = nullptr;
  }
  delete state.client;
  state.client = nullptr;
  state.operational = 0;
  // One line in the host's log: the device and its receive thread are gone, so the module
  // may be unloaded now.
  if (wasOpen) std::fprintf(stderr, "Kolvane: EtherCAT device closed\n");
  return 1;
}

KOLVANE_EXPORT int ExchangeEtherCATArea(const std::uint8_t* outputs, unsigned* outputSize,
                                        std::uint8_t* inputs, unsigned* inputSize) {
  if (!state.device) {
    Clear(outputSize);
    Clear(inputSize);
    return 0;
  }
  state.device->OnTimer();
  CopyInputs(inputs, inputSize);
  CopyOutputs(outputs, outputSize);
  state.device->GetIoState();
  state.device->StartIo();
  if (!state.operational) {
    state.operational = 1;
    Request(8);
  }
  return 1;
}

KOLVANE_EXPORT int ExchangeInputEtherCATArea(std::uint8_t* inputs, unsigned* inputSize) {
  if (!state.device || !state.running) {
    Clear(inputSize);
    return 0;
  }
  if (++state.exchangeTick < kExchangeDivider) return 0;
  state.device->OnTimer();
  CopyInputs(inputs, inputSize);
  return 1;
}

KOLVANE_EXPORT int ExchangeOutputEtherCATArea(const std::uint8_t* outputs, unsigned* outputSize) {
  if (!state.device || !state.running) {
    Clear(outputSize);
    return 0;
  }
  if (state.exchangeTick < kExchangeDivider) return 0;
  state.exchangeTick = 0;
  CopyOutputs(outputs, outputSize);
  state.device->GetIoState();
  state.device->StartIo();
  if (state.operational) {
    state.exchangeTick = 2;
    if (MasterState() != 8) {
      state.exchangeTick = 0;
      state.step = state.count = 0;
      state.operational = 0;
    }
    return 1;
  }
  BringUpStep();
  return 1;
}
