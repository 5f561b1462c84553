#include "server/executive/language_runtime.h"

#include <atomic>

#include "server/executive/executive_services.h"

namespace {
LanguageRuntime g_emptyRuntime;
std::atomic<LanguageRuntime*> g_runtime{nullptr};
}  // namespace

LanguageRuntime& Language() {
  LanguageRuntime* runtime = g_runtime.load();
  return runtime != nullptr ? *runtime : g_emptyRuntime;
}

void SetLanguageRuntime(LanguageRuntime* runtime) { g_runtime.store(runtime); }

// The executive's release of a command's context goes to the languages.
void ExecutiveServices::FreeExecutionContext(ExecutionContext* context) {
  Language().FreeExecutionContext(context);
}
