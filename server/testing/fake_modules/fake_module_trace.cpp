// The call trace of one fake module and its exports.
#include "server/testing/fake_modules/fake_module_trace.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace fake_modules {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_trace;  // one line per call, in call order
}  // namespace

int Record(const char* entry, const std::string& line) {
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_trace.push_back(line);
  }
  return win32::testing::fake_module::Called(entry);
}

}  // namespace fake_modules

using fake_modules::g_mutex;
using fake_modules::g_trace;

// The trace, lines ended by "\n", into buffer (cut to capacity - 1); answers the full length.
FAKE_MODULE_EXPORT int FakeModuleTrace(char* buffer, int capacity) {
  std::lock_guard<std::mutex> lk(g_mutex);
  std::string text;
  for (const std::string& line : g_trace) text += line + "\n";
  if (buffer != nullptr && capacity > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(text.size());
}

FAKE_MODULE_EXPORT void FakeModuleClearTrace() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_trace.clear();
}
