/*
 * Routes message boxes through one process-wide notifier pointer; while it is null they go to
 * stderr, converted from Windows-1252 to UTF-8.
 */
#include "platform/win32/notifier.h"

#include <atomic>
#include <cstdio>

#include "platform/win32/text.h"

namespace win32 {

namespace {
class LoggingNotifier final : public Notifier {
 public:
  void MessageBox(const std::string& caption, const std::string& text) override {
    std::fprintf(stderr, "[%s] %s\n", Cp1252ToUtf8(caption).c_str(), Cp1252ToUtf8(text).c_str());
  }
};

LoggingNotifier g_logging;
std::atomic<Notifier*> g_current{nullptr};
}  // namespace

void RecordingNotifier::MessageBox(const std::string& caption, const std::string& text) {
  std::lock_guard<std::mutex> lk(mutex_);
  notices_.push_back({caption, text});
}

// Returns a copy made under the lock, so the caller can read it while other threads add notices.
std::vector<Notice> RecordingNotifier::Notices() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return notices_;
}

void RecordingNotifier::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  notices_.clear();
}

Notifier& CurrentNotifier() {
  Notifier* n = g_current.load();
  return n ? *n : g_logging;
}

// Takes no ownership: the notifier must outlive its installation and any reference CurrentNotifier
// has handed out.
void SetCurrentNotifier(Notifier* notifier) { g_current.store(notifier); }

}  // namespace win32
