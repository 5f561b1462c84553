#pragma once
// Small scoped set-ups for the tests of the event messages and the event log: a temporary
// system folder, the server's main loop with the event dispatch, and settings restored
// after the test.
#include <string>

#include "platform/win32/main_loop.h"
#include "server/records/general_parameters.h"

namespace server_testing {

// A fresh folder under the temp dir, made the system folder; removed with its files.
class ScopedSystemFolder {
 public:
  ScopedSystemFolder();
  ~ScopedSystemFolder();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A main loop installed as ServerMainLoop(), its drop handler freeing event records.
// RunPending dispatches what is queued to the current event firing.
class ScopedServerMainLoop {
 public:
  ScopedServerMainLoop();
  ~ScopedServerMainLoop();
  win32::MainLoop& Loop() { return loop_; }
  void RunPending();

 private:
  win32::MainLoop loop_;
};

// Saves the general settings and restores them at the end of the test.
class ScopedSettings {
 public:
  ScopedSettings() : saved_(Settings()) {}
  ~ScopedSettings() { Settings() = saved_; }

 private:
  GeneralParameters saved_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

}  // namespace server_testing
