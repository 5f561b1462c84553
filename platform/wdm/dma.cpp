/*
 * Hands out common buffers as ordinary heap arrays and gives each a made-up logical address,
 * recorded in one process-wide map. A driver gets an adapter from IoGetDmaAdapter and reaches
 * Allocate, Free and Put through the table from DmaOperationsOf; a device model turns a logical
 * address back into bytes with TranslateDmaAddress, which searches the same map. One mutex guards
 * the map, the address counters and the adapter counts. Free watches sit in a separate registry
 * with its own mutex.
 */
#include "platform/wdm/dma.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/wdm/kernel_state.h"
#include "platform/wdm/trace.h"

namespace wdm {

class DmaAdapter {
 public:
  explicit DmaAdapter(const DeviceDescription& d) : description(d) {}
  DeviceDescription description;
  size_t buffers = 0;
};

namespace {

struct CommonBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
  DmaAdapter* adapter = nullptr;
};

// Process-wide, as the machine's physical memory: the devices outlive no kernel, but their
// models are not told of one.
struct DmaSpace {
  std::mutex mutex;
  std::map<uint64_t, CommonBuffer> buffers;  // by logical address
  uint64_t next32 = 0x80000000;              // below 4 GiB for 32-bit masters
  uint64_t next64 = 0x200000000;
  size_t adapters = 0;
};

DmaSpace& Space() {
  static DmaSpace space;
  return space;
}

constexpr uint64_t kPage = 4096;

struct FreeWatches {
  std::mutex mutex;
  std::map<uint64_t, CommonBufferFreeWatch> watches;
  uint64_t next = 1;
};

FreeWatches& Watches() {
  static FreeWatches watches;
  return watches;
}

void TellFree(uint64_t logical, uint32_t length) {
  // The watches are copied so that they run without the registry's mutex: a watch may then add or
  // end watches without deadlock. One ended on another thread meanwhile can still get this call.
  std::vector<CommonBufferFreeWatch> watches;
  {
    std::lock_guard<std::mutex> lock(Watches().mutex);
    for (const auto& [id, watch] : Watches().watches) watches.push_back(watch);
  }
  for (const CommonBufferFreeWatch& watch : watches) watch(logical, length);
}

void* Allocate(DmaAdapter* adapter, uint32_t length, uint64_t* logical, bool) {
  if (adapter == nullptr || length == 0 || logical == nullptr ||
      detail::K().ShouldFail(KernelCall::AllocateCommonBuffer)) {
    return nullptr;
  }
  DmaSpace& s = Space();
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool narrow = !adapter->description.dma64BitAddresses;
  uint64_t& next = narrow ? s.next32 : s.next64;
  // Rounds up to whole pages: 5000 bytes take 8192, so with the gap page the 32-bit counter goes
  // from 0x80000000 to 0x80003000. The counters only grow, so a freed buffer's address is not
  // handed out again.
  const uint64_t pages = (uint64_t{length} + kPage - 1) / kPage * kPage;
  if (narrow && next + pages > 0x100000000) return nullptr;  // the 32-bit space is used up
  CommonBuffer buffer;
  buffer.bytes = std::make_unique<uint8_t[]>(length);  // zeroed
  buffer.length = length;
  buffer.adapter = adapter;
  uint8_t* bytes = buffer.bytes.get();
  *logical = next;
  s.buffers.emplace(next, std::move(buffer));
  next += pages + kPage;  // a guard page between buffers
  ++adapter->buffers;
  return bytes;
}

void Free(DmaAdapter* adapter, uint32_t length, uint64_t logical, void* virtualAddress, bool) {
  // Comes before the lock and the erase, so a watch can still translate the range; with the mutex
  // held, that call would deadlock.
  TellFree(logical, length);
  DmaSpace& s = Space();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.buffers.find(logical);
  if (it == s.buffers.end() || it->second.bytes.get() != virtualAddress ||
      it->second.length != length || it->second.adapter != adapter) {
    HostTrace().Printf("FreeCommonBuffer: no such buffer at 0x%llx",
                       static_cast<unsigned long long>(logical));
    return;
  }
  s.buffers.erase(it);
  --adapter->buffers;
}

void Put(DmaAdapter* adapter) {
  if (adapter == nullptr) return;
  DmaSpace& s = Space();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (adapter->buffers != 0) {
      HostTrace().Printf("PutDmaAdapter: %zu common buffers still allocated", adapter->buffers);
      // Buffers point back to their adapter, so those left must go before it is deleted.
      for (auto it = s.buffers.begin(); it != s.buffers.end();) {
        it = it->second.adapter == adapter ? s.buffers.erase(it) : std::next(it);
      }
    }
    --s.adapters;
  }
  delete adapter;
}

constexpr DmaOperations kOperations{&Allocate, &Free, &Put};

}  // namespace

DmaAdapter* IoGetDmaAdapter(DeviceObject*, const DeviceDescription& description,
                            uint32_t* mapRegisters) {
  if (!description.master || detail::K().ShouldFail(KernelCall::GetDmaAdapter)) return nullptr;
  if (mapRegisters != nullptr) {
    *mapRegisters =
        static_cast<uint32_t>((uint64_t{description.maximumLength} + kPage - 1) / kPage);
  }
  auto* adapter = new DmaAdapter(description);
  std::lock_guard<std::mutex> lock(Space().mutex);
  ++Space().adapters;
  return adapter;
}

const DmaOperations& DmaOperationsOf(DmaAdapter*) { return kOperations; }

uint8_t* TranslateDmaAddress(uint64_t logical, uint32_t length) {
  DmaSpace& s = Space();
  std::lock_guard<std::mutex> lock(s.mutex);
  // upper_bound finds the first buffer that starts above the address, so the one before it is the
  // only one that can hold it.
  auto it = s.buffers.upper_bound(logical);
  if (it == s.buffers.begin()) return nullptr;
  --it;
  const uint64_t offset = logical - it->first;
  // Subtracting avoids overflow: at offset 90 of a 100-byte buffer, length 10 passes and 11 gives
  // null.
  if (offset >= it->second.length || length > it->second.length - offset) return nullptr;
  return it->second.bytes.get() + offset;
}

size_t LiveCommonBuffers() {
  std::lock_guard<std::mutex> lock(Space().mutex);
  return Space().buffers.size();
}

uint64_t WatchCommonBufferFrees(CommonBufferFreeWatch watch) {
  std::lock_guard<std::mutex> lock(Watches().mutex);
  // Ids start at 1, so 0 can serve callers as "no watch".
  const uint64_t id = Watches().next++;
  Watches().watches.emplace(id, std::move(watch));
  return id;
}

void UnwatchCommonBufferFrees(uint64_t id) {
  std::lock_guard<std::mutex> lock(Watches().mutex);
  Watches().watches.erase(id);
}

size_t LiveDmaAdapters() {
  std::lock_guard<std::mutex> lock(Space().mutex);
  return Space().adapters;
}

}  // namespace wdm
