#include "platform/wdm/io_memory.h"

#include <iterator>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/trace.h"

namespace wdm {

void* MmMapIoSpace(uint64_t physicalAddress, size_t bytes, MemoryCaching) {
  Kernel::State& k = detail::K();
  if (bytes == 0 || k.ShouldFail(KernelCall::MapIoSpace)) return nullptr;
  std::lock_guard<std::mutex> lk(k.ioMutex);
  auto it = k.windows.upper_bound(physicalAddress);
  if (it == k.windows.begin()) return nullptr;
  --it;
  const uint64_t offset = physicalAddress - it->first;
  if (offset >= it->second.length || bytes > it->second.length - offset) return nullptr;
  uint8_t* base = it->second.bytes + offset;
  k.ioMappings.insert(base);
  return base;
}

void MmUnmapIoSpace(void* base, size_t) {
  if (base == nullptr) return;
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  auto it = k.ioMappings.find(base);
  if (it == k.ioMappings.end()) {
    HostTrace().Printf("MmUnmapIoSpace of %p, which is not mapped", base);
    return;
  }
  k.ioMappings.erase(it);
}

size_t MappedIoSpaceCount() {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  return k.ioMappings.size();
}

bool AddIoMemoryWindow(uint64_t physicalAddress, uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return false;
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  auto after = k.windows.lower_bound(physicalAddress);
  if (after != k.windows.end() && after->first < physicalAddress + length) return false;
  if (after != k.windows.begin()) {
    const auto before = std::prev(after);
    if (before->first + before->second.length > physicalAddress) return false;
  }
  k.windows[physicalAddress] = Kernel::State::Window{bytes, length};
  return true;
}

bool RemoveIoMemoryWindow(uint64_t physicalAddress) {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  return k.windows.erase(physicalAddress) != 0;
}

namespace detail {
size_t ForgetIoMappings() {
  Kernel::State& k = K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  const size_t count = k.ioMappings.size();
  k.ioMappings.clear();
  return count;
}
}  // namespace detail

}  // namespace wdm
