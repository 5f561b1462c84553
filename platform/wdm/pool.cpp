/*
 * Hands out heap blocks under a tag and keeps the books on them: a map from address to tag and
 * size, and running totals per tag. An allocation first consults the failure rules, then takes
 * memory, then records it; a free looks the address up and removes the record before the memory
 * goes back. One mutex guards the maps and the bad-free count, and is not held during malloc, free
 * or tracing.
 */
#include "platform/wdm/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/wdm/trace.h"

namespace wdm {

namespace {

// Larger requests fail as an exhausted pool would (and never reach the sanitizer's allocator,
// which aborts on absurd sizes): sizes often come from requests.
constexpr size_t kLargestBlock = size_t{256} << 20;
constexpr uint8_t kFreshFill = 0xA5;

// A recorded block has at least 1 byte, since empty requests are refused, so bytes == 0 can mean
// "not found" in ExFreePoolWithTag.
struct Block {
  uint32_t tag = 0;
  size_t bytes = 0;
};

struct FailureRule {
  uint32_t remaining = 0;  // allocations still to fail
  bool always = false;
};

struct Pool {
  std::mutex mutex;
  std::unordered_map<const void*, Block> blocks;
  std::map<uint32_t, PoolUsage> usage;  // live blocks by tag
  std::map<uint32_t, FailureRule> failures;
  size_t badFrees = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: blocks may be freed during exit
  return *pool;
}

// Caller holds the pool's mutex.
bool TakeFailure(Pool& pool, uint32_t tag) {
  // The tag's own rule is used up before the any-tag rule. With 2 failures set for a tag and 1 for
  // kAnyPoolTag, its first two allocations spend the tag's rule and the third spends the other.
  for (uint32_t key : {tag, kAnyPoolTag}) {
    auto it = pool.failures.find(key);
    if (it == pool.failures.end()) continue;
    if (it->second.always) return true;
    if (it->second.remaining > 0) {
      if (--it->second.remaining == 0) pool.failures.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string PoolTagText(uint32_t tag) {
  std::string text(4, ' ');
  // The lowest byte is the first character: 0x206D6457 gives "Wdm ". Unprintable bytes become '?',
  // so the text is always four characters.
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

void* ExAllocatePoolWithTag(PoolType, size_t bytes, uint32_t tag) {
  if (bytes == 0 || bytes > kLargestBlock) return nullptr;
  Pool& pool = ThePool();
  {
    std::lock_guard<std::mutex> lk(pool.mutex);
    if (TakeFailure(pool, tag)) return nullptr;
  }
  void* block = std::malloc(bytes);
  if (block == nullptr) return nullptr;
  std::memset(block, kFreshFill, bytes);
  std::lock_guard<std::mutex> lk(pool.mutex);
  pool.blocks[block] = Block{tag, bytes};
  PoolUsage& usage = pool.usage[tag];
  ++usage.blocks;
  usage.bytes += bytes;
  return block;
}

void ExFreePoolWithTag(void* block, uint32_t tag) {
  if (block == nullptr) return;
  Pool& pool = ThePool();
  Block found;
  {
    std::lock_guard<std::mutex> lk(pool.mutex);
    auto it = pool.blocks.find(block);
    if (it == pool.blocks.end()) {
      ++pool.badFrees;
    } else {
      found = it->second;
      // The record must go before std::free: once freed, the address may be handed to another
      // thread's allocation, whose new record would then be the one erased.
      pool.blocks.erase(it);
      // The totals are reduced under the tag the block was allocated with, whatever tag the caller
      // passed.
      PoolUsage& usage = pool.usage[found.tag];
      --usage.blocks;
      usage.bytes -= found.bytes;
      if (usage.blocks == 0) pool.usage.erase(found.tag);
      // Tag 0 means no check, which is how ExFreePool frees a block of any tag.
      if (tag != 0 && tag != found.tag) ++pool.badFrees;
    }
  }
  if (found.bytes == 0) {
    HostTrace().Printf("pool: free of %p, which is no pool block", block);
    return;  // not ours: leave it alone
  }
  if (tag != 0 && tag != found.tag) {
    HostTrace().Printf("pool: block tagged '%s' freed with tag '%s'",
                       PoolTagText(found.tag).c_str(), PoolTagText(tag).c_str());
  }
  std::free(block);
}

void ExFreePool(void* block) { ExFreePoolWithTag(block, 0); }

PoolUsage PoolUsageOfTag(uint32_t tag) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  auto it = pool.usage.find(tag);
  return it == pool.usage.end() ? PoolUsage{} : it->second;
}

PoolUsage PoolUsageTotal() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  PoolUsage total;
  for (const auto& [tag, usage] : pool.usage) {
    total.blocks += usage.blocks;
    total.bytes += usage.bytes;
  }
  return total;
}

std::vector<std::pair<uint32_t, PoolUsage>> PoolUsageByTag() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  return {pool.usage.begin(), pool.usage.end()};
}

size_t BadPoolFrees() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  return pool.badFrees;
}

void FailNextPoolAllocations(uint32_t tag, uint32_t count) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  if (count == 0) {
    pool.failures.erase(tag);
  } else {
    // Also replaces an "always" rule, so this call can turn a permanent failure into a counted
    // one.
    pool.failures[tag] = FailureRule{count, false};
  }
}

void FailAllPoolAllocations(uint32_t tag) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  // The count of 0 is never looked at, because TakeFailure tests always first.
  pool.failures[tag] = FailureRule{0, true};
}

void ClearPoolFailures() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lk(pool.mutex);
  pool.failures.clear();
}

}  // namespace wdm
