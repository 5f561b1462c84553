#pragma once
// Where the server's message boxes go: never a blocking box on a server thread. The default
// notifier logs to stderr; tests install a RecordingNotifier.
#include <mutex>
#include <string>
#include <vector>

namespace win32 {

struct Notice {
  std::string caption;  // Windows-1252, as the server holds it
  std::string text;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void MessageBox(const std::string& caption, const std::string& text) = 0;
};

class RecordingNotifier final : public Notifier {
 public:
  void MessageBox(const std::string& caption, const std::string& text) override;
  std::vector<Notice> Notices() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

Notifier& CurrentNotifier();
void SetCurrentNotifier(Notifier* notifier);  // nullptr restores the logging notifier

}  // namespace win32
