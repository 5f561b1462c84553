#include "platform/wdm/trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace wdm {

namespace {
std::mutex g_sinkMutex;  // held while a line is written, so a sink is not removed under it
// Changed under g_sinkMutex; read without it only by TraceEnabled, which a writer follows
// with a check under the mutex.
std::atomic<TraceSink*> g_sink{nullptr};

bool TraceToStderr() {
  static const bool enabled = std::getenv("VELOMARCH_TRACE") != nullptr;
  return enabled;
}

constexpr size_t kMaxLine = 1023;
}  // namespace

void CapturingTraceSink::Write(const TraceLine& line) {
  std::lock_guard<std::mutex> lk(mutex_);
  lines_.push_back(line);
}

std::vector<TraceLine> CapturingTraceSink::Lines() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return lines_;
}

std::vector<std::string> CapturingTraceSink::Texts(std::string_view channel) const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<std::string> texts;
  for (const auto& line : lines_) {
    if (line.channel == channel) texts.push_back(line.text);
  }
  return texts;
}

bool CapturingTraceSink::Contains(std::string_view fragment) const { return Count(fragment) > 0; }

size_t CapturingTraceSink::Count(std::string_view fragment) const {
  std::lock_guard<std::mutex> lk(mutex_);
  size_t count = 0;
  for (const auto& line : lines_) {
    if (line.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

void CapturingTraceSink::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  lines_.clear();
}

void SetTraceSink(TraceSink* sink) {
  std::lock_guard<std::mutex> lk(g_sinkMutex);
  g_sink.store(sink);
}

bool TraceEnabled() { return g_sink.load(std::memory_order_acquire) != nullptr || TraceToStderr(); }

void TraceChannel::Write(std::string_view text) const {
  if (!TraceEnabled()) return;
  TraceLine line{prefix_, std::string(text.substr(0, kMaxLine))};
  std::lock_guard<std::mutex> lk(g_sinkMutex);
  if (TraceSink* sink = g_sink.load(); sink != nullptr) {
    sink->Write(line);
  } else if (TraceToStderr()) {
    std::fprintf(stderr, "%s: %s\n", line.channel.c_str(), line.text.c_str());
  }
}

void TraceChannel::Printf(const char* format, ...) const {
  if (!TraceEnabled()) return;  // no formatting for a line that goes nowhere
  char buffer[kMaxLine + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts long lines
  va_end(args);
  Write(buffer);
}

const TraceChannel& HostTrace() {
  static const TraceChannel channel("wdm");
  return channel;
}

}  // namespace wdm
