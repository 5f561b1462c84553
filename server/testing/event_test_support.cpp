/*
 * Holds the scoped system folder and main loop that other test set-ups build on, with plain file
 * helpers. Each scope installs itself in its constructor and withdraws in its destructor, so two
 * scopes of one kind should not overlap: the first to end clears the setting for both.
 */
#include "server/testing/event_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/records/event_dispatch.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"

namespace server_testing {

ScopedSystemFolder::ScopedSystemFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velomarch-sys-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the real
  // folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  SetSystemFolder(path_);
}

ScopedSystemFolder::~ScopedSystemFolder() {
  SetSystemFolder("");
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedServerMainLoop::ScopedServerMainLoop() {
  InstallEventDropHandler(loop_);
  SetServerMainLoop(&loop_);
}

// Whatever is still queued goes to the drop handler when the loop is destroyed.
ScopedServerMainLoop::~ScopedServerMainLoop() { SetServerMainLoop(nullptr); }

void ScopedServerMainLoop::RunPending() {
  loop_.RunPending([](const win32::ThreadMessage& m) { DispatchEventMessage(m); });
}

// A file that cannot be opened gives an empty string, not an error; callers that care ask
// FileExists first.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace server_testing
