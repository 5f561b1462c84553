#include "platform/win32/handle_tokens.h"

#include <atomic>

namespace win32 {

namespace {
constexpr uint32_t kInvalidHandleValue = 0xFFFFFFFFu;
std::atomic<uint32_t> g_next{1};
}  // namespace

uint32_t NewHandleToken(const std::function<bool(uint32_t)>& inUse) {
  // A bounded number of tries: each table holds far fewer live tokens than this.
  for (int tries = 0; tries < 1 << 20; ++tries) {
    const uint32_t candidate = g_next.fetch_add(1);
    if (candidate == 0 || candidate == kInvalidHandleValue) continue;
    if (!inUse || !inUse(candidate)) return candidate;
  }
  return 0;
}

}  // namespace win32
