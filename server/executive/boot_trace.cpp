/*
 * Hands trace lines to a replaceable sink under one mutex, so a sink must not trace.
 */
#include "server/executive/boot_trace.h"

#include <mutex>

namespace {
std::mutex g_mutex;
BootTraceSink g_sink;
}  // namespace

void SetBootTraceSink(BootTraceSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

void BootTrace(std::string_view line) {
  std::lock_guard lock(g_mutex);
  if (g_sink) g_sink(line);
}
