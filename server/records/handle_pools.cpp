#include "server/records/handle_pools.h"

#include <array>
#include <vector>

#include "platform/win32/lock.h"
#include "server/records/event_log.h"

namespace {

struct HandleRange {
  int16_t first;
  int16_t last;
};

// By kind 1-5.
constexpr std::array<HandleRange, 5> kRanges = {{
    {151, 2499},
    {2500, 3499},
    {3500, 4999},
    {5000, 5999},
    {6000, 6999},
}};

// One used flag per handle of a range; the callers usually hold ExecutiveLock, the lock
// keeps the flags sound for those that do not.
// The tables exist free from the start, so that code running before the global set-up
// gets handles too; FreeHandlePools empties them.
struct HandleTables {
  HandleTables() { ResetAll(); }
  void ResetAll() {
    for (size_t k = 0; k < kRanges.size(); ++k) {
      used[k].assign(static_cast<size_t>(kRanges[k].last - kRanges[k].first + 1), 0);
    }
  }

  win32::CriticalSection lock{"HandlePools", win32::LockRank::Leaf};
  std::array<std::vector<uint8_t>, 5> used;
};

HandleTables& Tables() {
  static HandleTables tables;
  return tables;
}

void ResetTables() {
  HandleTables& t = Tables();
  win32::Guard guard(t.lock);
  t.ResetAll();
}

// 0 when every handle of the kind is used (or the pools are not set up).
int16_t TakeLowestFree(size_t kindIndex) {
  HandleTables& t = Tables();
  win32::Guard guard(t.lock);
  std::vector<uint8_t>& flags = t.used[kindIndex];
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == 0) {
      flags[i] = 1;
      return static_cast<int16_t>(kRanges[kindIndex].first + static_cast<int>(i));
    }
  }
  return 0;
}

}  // namespace

void InitHandlePools() { ResetTables(); }

void FreeHandlePools() {
  HandleTables& t = Tables();
  win32::Guard guard(t.lock);
  for (auto& flags : t.used) flags.clear();
}

int16_t AllocHandle(int kind) {
  if (kind < 1 || kind > static_cast<int>(kRanges.size())) return 0;
  const int16_t handle = TakeLowestFree(static_cast<size_t>(kind - 1));
  if (handle == 0) LogStringResource(MessageId::HandlesExhausted);  // outside the pool lock
  return handle;
}

void FreeHandle(int handle) {
  HandleTables& t = Tables();
  win32::Guard guard(t.lock);
  for (size_t k = 0; k < kRanges.size(); ++k) {
    if (handle < kRanges[k].first || handle > kRanges[k].last) continue;
    const size_t index = static_cast<size_t>(handle - kRanges[k].first);
    if (index < t.used[k].size()) t.used[k][index] = 0;
    return;
  }
}

bool HandleInUse(HandleKind kind, int handle) {
  const int k = static_cast<int>(kind) - 1;
  if (k < 0 || k >= static_cast<int>(kRanges.size())) return false;
  if (handle < kRanges[k].first || handle > kRanges[k].last) return false;
  HandleTables& t = Tables();
  win32::Guard guard(t.lock);
  const size_t index = static_cast<size_t>(handle - kRanges[k].first);
  return index < t.used[k].size() && t.used[k][index] != 0;
}
