/*
 * Holds one atomic pointer for the process, filled by the first claimant and emptied only by a
 * release that passes the same pointer.
 */
#include "platform/win32/shared/device_slot.h"

#include <atomic>

namespace win32 {

namespace {
std::atomic<void*> g_devices{nullptr};
}  // namespace

__attribute__((visibility("default"))) void* ClaimProcessDevices(void* mine) {
  void* expected = nullptr;
  if (g_devices.compare_exchange_strong(expected, mine)) return mine;
  // The failed exchange has stored the current holder in expected.
  return expected;
}

__attribute__((visibility("default"))) void ReleaseProcessDevices(void* mine) {
  void* expected = mine;
  g_devices.compare_exchange_strong(expected, nullptr);
}

}  // namespace win32
