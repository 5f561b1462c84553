// The call counters of a fake module and the entries that read them back. Built into every
// fake module by velomarch_add_fake_module; each module has its own counters.
#include <map>
#include <mutex>
#include <string>

#include "platform/win32/tests/fakes/fake_module.h"

namespace win32::testing::fake_module {

namespace {
struct EntryState {
  int calls = 0;   // calls since load or the last reset
  int result = 0;  // what the entry returns
};

std::mutex g_mutex;
std::map<std::string, EntryState, std::less<>> g_entries;  // by entry name
}  // namespace

int Called(const char* entry) {
  std::lock_guard<std::mutex> lk(g_mutex);
  EntryState& state = g_entries[entry];
  ++state.calls;
  return state.result;
}

}  // namespace win32::testing::fake_module

using win32::testing::fake_module::g_entries;
using win32::testing::fake_module::g_mutex;

FAKE_MODULE_EXPORT int FakeModuleCallCount(const char* entry) {
  if (!entry) return 0;
  std::lock_guard<std::mutex> lk(g_mutex);
  auto it = g_entries.find(std::string_view(entry));
  return it == g_entries.end() ? 0 : it->second.calls;
}

FAKE_MODULE_EXPORT void FakeModuleSetResult(const char* entry, int result) {
  if (!entry) return;
  std::lock_guard<std::mutex> lk(g_mutex);
  g_entries[entry].result = result;
}

// Clears every counter and result.
FAKE_MODULE_EXPORT void FakeModuleReset() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_entries.clear();
}
