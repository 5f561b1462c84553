/*
 * Keeps one process-wide message hook behind a mutex and passes each message to it, or to stderr
 * when none is set.
 */
#include "modules/ethercat/kolvane/kolvane_messages.h"

#include <cstdio>
#include <mutex>

namespace kolvane {
namespace {
std::mutex hookMutex;
MessageHook& Hook() {
  static MessageHook hook;
  return hook;
}
}  // namespace

void SetMessageHook(MessageHook hook) {
  std::lock_guard lock(hookMutex);
  Hook() = std::move(hook);
}

void ShowMessage(const std::string& caption, const std::string& text) {
  MessageHook hook;
  {
    // Copied out so the hook runs unlocked and may itself call SetMessageHook.
    std::lock_guard lock(hookMutex);
    hook = Hook();
  }
  if (hook) {
    hook(caption, text);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace kolvane
