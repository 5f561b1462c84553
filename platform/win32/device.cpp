#include "platform/win32/device.h"

#include <cstring>
#include <vector>

#include "platform/win32/text.h"

namespace win32 {

namespace {
// The handle value Windows reserves for a failed open; never handed out as a token.
constexpr DeviceHandle kInvalidHandleValue = 0xFFFFFFFFu;
}  // namespace

void DeviceRegistry::Register(const std::string& name, std::shared_ptr<DeviceEndpoint> device) {
  if (!device) return;
  std::lock_guard<std::mutex> lk(mutex_);
  auto& slot = devices_[ToUpperAscii(name)];
  if (slot) DetachHandlesOf(slot.get());
  slot = std::move(device);
}

void DeviceRegistry::Unregister(const std::string& name) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = devices_.find(ToUpperAscii(name));
  if (it == devices_.end()) return;
  DetachHandlesOf(it->second.get());
  devices_.erase(it);
}

DeviceHandle DeviceRegistry::Open(const std::string& name) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = devices_.find(ToUpperAscii(name));
  if (it == devices_.end()) return 0;
  DeviceHandle handle = NextToken();
  if (handle == 0) return 0;
  open_[handle] = OpenDevice{it->second, false};
  return handle;
}

bool DeviceRegistry::IoControl(DeviceHandle handle, uint32_t code, const void* in,
                               uint32_t inLength, void* out, uint32_t outLength,
                               uint32_t* returned) {
  if (returned) *returned = 0;
  if ((in == nullptr && inLength > 0) || (out == nullptr && outLength > 0)) return false;

  std::shared_ptr<DeviceEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.detached) return false;
    endpoint = it->second.endpoint;
  }

  // Callers pass one buffer as input and output (buffered I/O); the endpoint gets its own
  // copy of the input so that writing the answer never changes what it still has to read.
  std::vector<uint8_t> input(inLength);
  if (inLength > 0) std::memcpy(input.data(), in, inLength);

  uint32_t written = 0;
  const bool ok = endpoint->IoControl(code, input.data(), inLength, static_cast<uint8_t*>(out),
                                      outLength, written);
  if (written > outLength) written = outLength;
  if (returned) *returned = written;
  return ok;
}

bool DeviceRegistry::Close(DeviceHandle handle) {
  std::shared_ptr<DeviceEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return false;
    endpoint = std::move(it->second.endpoint);
    open_.erase(it);
  }
  // Outside the lock: the endpoint may call back into the registry. A detached device still
  // hears of the close, as a removed device does of its last handles.
  endpoint->OnClose();
  return true;
}

DeviceHandle DeviceRegistry::NextToken() {
  // Counts up through all 32-bit values, skipping 0, the invalid value and tokens still open,
  // so a closed token comes back only after about four billion opens.
  for (size_t tries = 0; tries <= open_.size() + 2; ++tries) {
    DeviceHandle candidate = next_++;
    if (candidate == 0 || candidate == kInvalidHandleValue) continue;
    if (open_.count(candidate) == 0) return candidate;
  }
  return 0;
}

void DeviceRegistry::DetachHandlesOf(const DeviceEndpoint* endpoint) {
  for (auto& [handle, device] : open_) {
    if (device.endpoint.get() == endpoint) device.detached = true;
  }
}

DeviceRegistry& Devices() {
  static DeviceRegistry registry;
  return registry;
}

}  // namespace win32
