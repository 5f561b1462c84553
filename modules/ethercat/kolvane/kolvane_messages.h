#pragma once
// Where the module's message boxes go: a hook that writes to stderr unless a test sets
// another. It never blocks (the module cannot reach the server's notifier).
#include <functional>
#include <string>

namespace kolvane {

using MessageHook = std::function<void(const std::string& caption, const std::string& text)>;
// {} restores the stderr hook.
void SetMessageHook(MessageHook hook);
void ShowMessage(const std::string& caption, const std::string& text);

}  // namespace kolvane
