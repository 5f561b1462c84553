#include "platform/win32/device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/win32/handle_tokens.h"
#include "platform/win32/shared/device_slot.h"
#include "platform/win32/text.h"

namespace win32 {

namespace {

constexpr size_t kStackCopyBytes = 4096;

bool Overlap(const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (aLength == 0 || bLength == 0) return false;
  const auto aBegin = reinterpret_cast<uintptr_t>(a);
  const auto bBegin = reinterpret_cast<uintptr_t>(b);
  return aBegin < bBegin + bLength && bBegin < aBegin + aLength;
}

}  // namespace

NtStatus DeviceEndpoint::Create(uint32_t) { return NtStatus::Success; }

NtStatus DeviceEndpoint::DeviceControl(uint32_t, uint32_t code, const uint8_t* in,
                                       uint32_t inLength, uint8_t* out, uint32_t outLength,
                                       uint32_t& returned) {
  return IoControl(code, in, inLength, out, outLength, returned) ? NtStatus::Success
                                                                 : NtStatus::Unsuccessful;
}

void DeviceEndpoint::Close(uint32_t) { OnClose(); }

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

DeviceHandle DeviceRegistry::Open(const std::string& name) { return Open(name, nullptr); }

DeviceHandle DeviceRegistry::Open(const std::string& name, NtStatus* status) {
  NtStatus ignored;
  NtStatus& result = status ? *status : ignored;
  std::shared_ptr<DeviceEndpoint> endpoint;
  DeviceHandle handle = 0;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = devices_.find(ToUpperAscii(name));
    if (it == devices_.end()) {
      result = NtStatus::ObjectNameNotFound;
      return 0;
    }
    handle = NextToken();
    if (handle == 0) {
      result = NtStatus::InsufficientResources;
      return 0;
    }
    endpoint = it->second;
    // Reserved before the device hears of it, so the token cannot be handed out twice; the
    // caller learns it only once the device has accepted the open.
    open_[handle] = OpenDevice{endpoint, false};
  }
  // Outside the lock: the device may call back into the registry.
  result = endpoint->Create(handle);
  if (!NtSuccess(result)) {
    std::lock_guard<std::mutex> lk(mutex_);
    open_.erase(handle);
    return 0;
  }
  return handle;
}

bool DeviceRegistry::IoControl(DeviceHandle handle, uint32_t code, const void* in,
                               uint32_t inLength, void* out, uint32_t outLength,
                               uint32_t* returned) {
  return NtSuccess(IoControlStatus(handle, code, in, inLength, out, outLength, returned));
}

NtStatus DeviceRegistry::IoControlStatus(DeviceHandle handle, uint32_t code, const void* in,
                                         uint32_t inLength, void* out, uint32_t outLength,
                                         uint32_t* returned) {
  if (returned) *returned = 0;
  if ((in == nullptr && inLength > 0) || (out == nullptr && outLength > 0)) {
    return NtStatus::InvalidParameter;
  }

  std::shared_ptr<DeviceEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end() || it->second.detached) return NtStatus::InvalidHandle;
    endpoint = it->second.endpoint;
  }

  // Callers pass one buffer as input and output (buffered I/O); the endpoint gets its own
  // copy of the input so that writing the answer never changes what it still has to read.
  // Only overlapping buffers need the copy, and records up to a page take it on the stack:
  // the hot paths poll one record per call and must not allocate.
  const uint8_t* input = static_cast<const uint8_t*>(in);
  uint8_t local[kStackCopyBytes];
  std::vector<uint8_t> large;
  if (Overlap(in, inLength, out, outLength)) {
    uint8_t* copy = local;
    if (inLength > sizeof local) {
      large.resize(inLength);
      copy = large.data();
    }
    std::memcpy(copy, in, inLength);
    input = copy;
  }

  uint32_t written = 0;
  const NtStatus status = endpoint->DeviceControl(handle, code, input, inLength,
                                                  static_cast<uint8_t*>(out), outLength, written);
  if (written > outLength) written = outLength;
  if (NtError(status)) written = 0;
  if (returned) *returned = written;
  return status;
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
  endpoint->Close(handle);
  return true;
}

bool DeviceRegistry::IsOpen(DeviceHandle handle) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return open_.count(handle) != 0;
}

DeviceHandle DeviceRegistry::NextToken() {
  // The process's counter goes up through all 32-bit values, skipping 0, the invalid value
  // and tokens still open here, so a closed token comes back only after about four billion
  // handles.
  return NewHandleToken([this](uint32_t candidate) { return open_.count(candidate) != 0; });
}

void DeviceRegistry::DetachHandlesOf(const DeviceEndpoint* endpoint) {
  for (auto& [handle, device] : open_) {
    if (device.endpoint.get() == endpoint) device.detached = true;
  }
}

namespace {
// This copy's registry, offered to the process while this copy lives.
struct OwnDevices {
  DeviceRegistry registry;
  ~OwnDevices() { ReleaseProcessDevices(&registry); }
};
}  // namespace

DeviceRegistry& Devices() {
  static OwnDevices own;
  return *static_cast<DeviceRegistry*>(ClaimProcessDevices(&own.registry));
}

}  // namespace win32
