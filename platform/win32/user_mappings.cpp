#include "platform/win32/user_mappings.h"

#include <iterator>
#include <map>
#include <mutex>

namespace win32 {

namespace {

// User addresses start above the first 64 KiB (never 0, as Windows keeps it unmapped) and
// each area's range is rounded up to 64 KiB with one 64 KiB guard after it.
constexpr uint64_t kGranule = 0x10000;
constexpr uint64_t kFirstAddress = 0x00010000;
constexpr uint64_t kAddressLimit = 0xFFFF0000;  // the last granule stays unmapped

struct Area {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint64_t span = 0;  // the address range it owns, guard included
};

struct Mappings {
  std::mutex mutex;
  std::map<uint64_t, Area> areas;  // by first address
  uint64_t next = kFirstAddress;   // where the next search starts
};

Mappings& TheMappings() {
  static Mappings mappings;
  return mappings;
}

// candidate when [candidate, candidate + span) is free, else the end of an area in the way
// (always above candidate, so a search moves on).
uint64_t FirstFreeFrom(const Mappings& m, uint64_t candidate, uint64_t span) {
  const auto after = m.areas.lower_bound(candidate);
  if (after != m.areas.begin()) {
    const auto before = std::prev(after);
    const uint64_t end = before->first + before->second.span;
    if (end > candidate) return end;
  }
  if (after != m.areas.end() && after->first < candidate + span) {
    return after->first + after->second.span;
  }
  return candidate;
}

}  // namespace

uint32_t MapIntoProcess(uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return 0;
  const uint64_t span =
      (static_cast<uint64_t>(length) + kGranule - 1) / kGranule * kGranule + kGranule;
  Mappings& m = TheMappings();
  std::lock_guard<std::mutex> lk(m.mutex);
  // Goes on from the last area, wrapping once, so freed ranges come back as late as possible.
  uint64_t candidate = m.next;
  for (int pass = 0; pass < 2; ++pass) {
    while (candidate + span <= kAddressLimit) {
      const uint64_t free = FirstFreeFrom(m, candidate, span);
      if (free == candidate) {
        m.areas[candidate] = Area{bytes, length, span};
        m.next = candidate + span;
        return static_cast<uint32_t>(candidate);
      }
      candidate = free;
    }
    candidate = kFirstAddress;
  }
  return 0;
}

bool UnmapFromProcess(uint32_t userAddress) {
  Mappings& m = TheMappings();
  std::lock_guard<std::mutex> lk(m.mutex);
  return m.areas.erase(userAddress) != 0;
}

std::span<uint8_t> ResolveMappedBytes(uint32_t userAddress) {
  Mappings& m = TheMappings();
  std::lock_guard<std::mutex> lk(m.mutex);
  auto it = m.areas.upper_bound(userAddress);
  if (it == m.areas.begin()) return {};
  --it;
  const uint64_t offset = userAddress - it->first;
  if (offset >= it->second.length) return {};  // in the rounding or the guard
  return {it->second.bytes + offset, it->second.length - offset};
}

size_t MappedAreaCount() {
  Mappings& m = TheMappings();
  std::lock_guard<std::mutex> lk(m.mutex);
  return m.areas.size();
}

}  // namespace win32
