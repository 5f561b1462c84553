#pragma once
// Trace channels. A channel has a prefix ("Velomarch" for the driver, "wdm" for the host)
// and writes whole lines to the process's trace sink: a test installs a CapturingTraceSink
// and reads the lines back; without one, lines go to stderr when VELOMARCH_TRACE is set in
// the environment and nowhere otherwise. Lines are cut at 1023 characters.
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wdm {

struct TraceLine {
  std::string channel;  // the prefix
  std::string text;
};

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Write(const TraceLine& line) = 0;  // from any thread, any level
};

class CapturingTraceSink final : public TraceSink {
 public:
  void Write(const TraceLine& line) override;
  std::vector<TraceLine> Lines() const;
  std::vector<std::string> Texts(std::string_view channel) const;  // that channel's texts
  bool Contains(std::string_view fragment) const;                  // some line's text contains it
  size_t Count(std::string_view fragment) const;                   // lines whose text contains it
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<TraceLine> lines_;
};

// The process's sink; nullptr restores the default.
void SetTraceSink(TraceSink* sink);

// Whether a line written now would go anywhere (a sink is installed, or VELOMARCH_TRACE is
// set): a lock-free check, so that a caller on a hot path pays nothing when tracing is off.
bool TraceEnabled();

class TraceChannel {
 public:
  explicit TraceChannel(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& Prefix() const { return prefix_; }

  void Write(std::string_view text) const;
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string prefix_;
};

// The host's own channel ("wdm"): device-list errors, driver faults the kernel notices.
const TraceChannel& HostTrace();

// Installs a CapturingTraceSink for a scope (tests).
class ScopedTraceCapture {
 public:
  ScopedTraceCapture() { SetTraceSink(&sink_); }
  ~ScopedTraceCapture() { SetTraceSink(nullptr); }
  ScopedTraceCapture(const ScopedTraceCapture&) = delete;
  ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;
  CapturingTraceSink& operator*() { return sink_; }
  CapturingTraceSink* operator->() { return &sink_; }

 private:
  CapturingTraceSink sink_;
};

}  // namespace wdm
