/*
 * A process-wide table from user address to lock, with one mutex around every access. It stores
 * bare pointers, so a lock must outlive both its entry and any use of a pointer already looked up.
 */
#include "platform/win32/board_transport.h"

#include <map>
#include <mutex>

namespace win32 {

namespace {

std::mutex g_mutex;
std::map<uint32_t, BoardTransportLock*>& Published() {
  static std::map<uint32_t, BoardTransportLock*> locks;
  return locks;
}

}  // namespace

void PublishBoardTransportLock(uint32_t userAddress, BoardTransportLock* lock) {
  if (userAddress == 0 || lock == nullptr) return;
  std::lock_guard<std::mutex> guard(g_mutex);
  // Publishing an address again replaces its earlier lock.
  Published()[userAddress] = lock;
}

void WithdrawBoardTransportLock(uint32_t userAddress) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Published().erase(userAddress);
}

BoardTransportLock* BoardTransportLockOf(uint32_t userAddress) {
  std::lock_guard<std::mutex> guard(g_mutex);
  const auto it = Published().find(userAddress);
  return it == Published().end() ? nullptr : it->second;
}

}  // namespace win32
