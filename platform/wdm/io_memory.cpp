/*
 * Keeps two maps of memory ranges, both keyed by first address and free of overlaps. The kernel's
 * windows turn a physical range into a pointer to a board's bytes, and the pointers handed out are
 * recorded until they are unmapped; ioMutex guards both. The watch registry belongs to the process
 * and turns a register's address into a watcher and an offset, under its own lock.
 */
#include "platform/wdm/io_memory.h"

#include <atomic>
#include <iterator>
#include <map>
#include <shared_mutex>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/trace.h"

namespace wdm {

void* MmMapIoSpace(uint64_t physicalAddress, size_t bytes, MemoryCaching) {
  Kernel::State& k = detail::K();
  // Size is tested first, so an empty request does not use up an injected failure.
  if (bytes == 0 || k.ShouldFail(KernelCall::MapIoSpace)) return nullptr;
  std::lock_guard<std::mutex> lk(k.ioMutex);
  // upper_bound finds the first window that starts beyond the address, so the one before it is the
  // only window that can hold it.
  auto it = k.windows.upper_bound(physicalAddress);
  if (it == k.windows.begin()) return nullptr;
  --it;
  const uint64_t offset = physicalAddress - it->first;
  // Comparing with the room left avoids an overflow in offset + bytes, and the first test keeps
  // that subtraction from wrapping. In a window of 0x1000 bytes, 0x20 bytes at offset 0xFF0 fail,
  // since only 0x10 remain.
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
  // As stored windows never overlap, checking the two neighbours is enough. With a window at
  // 0x1000 of 0x100 bytes, a new one at 0x10F0 is refused because the old one ends at 0x1100; one
  // at 0x1100 may follow it directly.
  auto after = k.windows.lower_bound(physicalAddress);
  if (after != k.windows.end() && after->first < physicalAddress + length) return false;
  if (after != k.windows.begin()) {
    const auto before = std::prev(after);
    if (before->first + before->second.length > physicalAddress) return false;
  }
  k.windows[physicalAddress] = Kernel::State::Window{bytes, length};
  return true;
}

// Takes away the window only; pointers already mapped from it stay counted in ioMappings until
// they are unmapped or forgotten.
bool RemoveIoMemoryWindow(uint64_t physicalAddress) {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  return k.windows.erase(physicalAddress) != 0;
}

namespace {

struct WatchedMemory {
  uint32_t length = 0;
  RegisterWatcher* watcher = nullptr;
};

struct WatchRegistry {
  std::shared_mutex mutex;  // shared while a watcher is called, exclusive to change the map
  std::map<uintptr_t, WatchedMemory> watched;  // by first byte
  // Copy of the map's size, read without the mutex so that register accesses cost little while
  // nothing is watched.
  std::atomic<size_t> count{0};
};

WatchRegistry& Watches() {
  static WatchRegistry registry;
  return registry;
}

// Calls back the watcher of the memory reg lies in, if any.
template <typename Call>
void WithWatcherOf(const volatile void* reg, unsigned width, Call call) {
  WatchRegistry& w = Watches();
  const auto address = reinterpret_cast<uintptr_t>(reg);
  // Held until the callback returns, which is why UnwatchRegisters cannot finish during one. Being
  // shared, it lets several threads be inside the same watcher at once.
  std::shared_lock<std::shared_mutex> lk(w.mutex);
  auto it = w.watched.upper_bound(address);
  if (it == w.watched.begin()) return;
  --it;
  const uintptr_t offset = address - it->first;
  // An access that runs past the watched end is not reported: 4 bytes at offset 6 of 8 find only 2
  // left.
  if (offset >= it->second.length || width > it->second.length - offset) return;
  call(*it->second.watcher, static_cast<uint32_t>(offset));
}

}  // namespace

bool WatchRegisters(uint8_t* bytes, uint32_t length, RegisterWatcher* watcher) {
  if (bytes == nullptr || length == 0 || watcher == nullptr) return false;
  WatchRegistry& w = Watches();
  const auto first = reinterpret_cast<uintptr_t>(bytes);
  std::unique_lock<std::shared_mutex> lk(w.mutex);
  auto after = w.watched.lower_bound(first);
  if (after != w.watched.end() && after->first < first + length) return false;
  if (after != w.watched.begin()) {
    const auto before = std::prev(after);
    if (before->first + before->second.length > first) return false;
  }
  w.watched[first] = WatchedMemory{length, watcher};
  w.count.store(w.watched.size(), std::memory_order_relaxed);
  return true;
}

bool UnwatchRegisters(uint8_t* bytes) {
  WatchRegistry& w = Watches();
  std::unique_lock<std::shared_mutex> lk(w.mutex);
  const bool erased = w.watched.erase(reinterpret_cast<uintptr_t>(bytes)) != 0;
  w.count.store(w.watched.size(), std::memory_order_relaxed);
  return erased;
}

namespace detail {

bool RegisterWatchActive() { return Watches().count.load(std::memory_order_relaxed) != 0; }

void NotifyRegisterRead(const volatile void* reg, unsigned width) {
  WithWatcherOf(reg, width, [width](RegisterWatcher& watcher, uint32_t offset) {
    watcher.BeforeRead(offset, width);
  });
}

void NotifyRegisterWrite(const volatile void* reg, unsigned width, uint32_t value) {
  WithWatcherOf(reg, width, [width, value](RegisterWatcher& watcher, uint32_t offset) {
    watcher.AfterWrite(offset, width, value);
  });
}

}  // namespace detail

namespace detail {
// Clears the record of mappings and returns how many were still open; windows and watches stay.
size_t ForgetIoMappings() {
  Kernel::State& k = K();
  std::lock_guard<std::mutex> lk(k.ioMutex);
  const size_t count = k.ioMappings.size();
  k.ioMappings.clear();
  return count;
}
}  // namespace detail

}  // namespace wdm
