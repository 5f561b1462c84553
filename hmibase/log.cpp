/*
 * Writes each problem once per key to a replaceable sink or to stderr, with the keys and the sink
 * guarded by one mutex.
 */
#include "hmibase/log.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace tavix {
namespace {
std::mutex g_mutex;
std::set<std::string> g_logged;
std::function<void(const std::string&)> g_sink;
}  // namespace

bool LogOnce(const std::string& key, const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(g_mutex);
    if (!g_logged.insert(key).second) return false;
    // The copy lets the sink run after the lock is released, so a sink that logs does not
    // deadlock.
    sink = g_sink;
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "Tavix: %s\n", line.c_str());
  }
  return true;
}

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
  g_logged.clear();
}

}  // namespace tavix
