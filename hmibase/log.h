#pragma once
// The library's own problem log: each problem once per process, with its reason (stderr by
// default; tests read it through the sink).
#include <functional>
#include <string>

namespace tavix {

// Logs line unless a line with the same key was logged already; true when it logged.
bool LogOnce(const std::string& key, const std::string& line);
// Replaces where lines go (empty: stderr) and forgets what was logged.
void SetLogSink(std::function<void(const std::string&)> sink);

}  // namespace tavix
