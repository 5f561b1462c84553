/*
 * Keeps the process-wide service in an atomic pointer that is never null, since storing null
 * selects the built-in default.
 */
#include "platform/win32/shutdown_service.h"

#include <atomic>

namespace win32 {

namespace {
ShutdownService g_off;
std::atomic<ShutdownService*> g_service{&g_off};
}  // namespace

void SetShutdownService(ShutdownService* service) {
  g_service.store(service != nullptr ? service : &g_off);
}

ShutdownService& CurrentShutdownService() { return *g_service.load(); }

}  // namespace win32
