#pragma once
// Tagged pool memory. Every block is its own exact-size heap allocation, so AddressSanitizer
// sees a read past its end; a new block is filled with 0xA5, never zeros, so code that
// forgets to clear what it allocates shows it. The pool counts blocks and bytes per tag
// (process-wide, across driver loads) for the leak checks after an unload, and can be told
// to fail allocations of a tag, as an exhausted pool would.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace wdm {

enum class PoolType { NonPaged, Paged, NonPagedNx };

// A tag from its four characters in memory order: MakePoolTag("Wdm ") is the bytes
// 0x57 0x64 0x6D 0x20.
constexpr uint32_t MakePoolTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
std::string PoolTagText(uint32_t tag);  // "Wdm "

// Null for 0 bytes, an injected failure or no memory.
void* ExAllocatePoolWithTag(PoolType type, size_t bytes, uint32_t tag);
// Frees a block of the pool; null does nothing. A pointer that is not a live block, or a tag
// that is not the block's, is counted (BadPoolFrees) and traced; a foreign pointer is left
// alone, a wrong tag still frees the block.
void ExFreePoolWithTag(void* block, uint32_t tag);
void ExFreePool(void* block);

// A C++ object in a pool block: null when the allocation fails (nothing is constructed).
template <class T, class... Args>
T* PoolNew(uint32_t tag, Args&&... args) {
  void* block = ExAllocatePoolWithTag(PoolType::NonPaged, sizeof(T), tag);
  if (block == nullptr) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}
template <class T>
void PoolDelete(T* object, uint32_t tag) {
  if (object == nullptr) return;
  object->~T();
  ExFreePoolWithTag(object, tag);
}

// Accounting and failure injection, for the host and tests.
struct PoolUsage {
  size_t blocks = 0;
  size_t bytes = 0;
};
PoolUsage PoolUsageOfTag(uint32_t tag);
PoolUsage PoolUsageTotal();
std::vector<std::pair<uint32_t, PoolUsage>> PoolUsageByTag();  // tags with live blocks
size_t BadPoolFrees();

inline constexpr uint32_t kAnyPoolTag = 0;  // a failure rule that matches every tag
// The next count allocations of tag fail (kAnyPoolTag: of any tag); replaces an earlier rule
// of that tag.
void FailNextPoolAllocations(uint32_t tag, uint32_t count);
// Every allocation of tag fails until ClearPoolFailures.
void FailAllPoolAllocations(uint32_t tag);
void ClearPoolFailures();

}  // namespace wdm
