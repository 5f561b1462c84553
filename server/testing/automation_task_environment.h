#pragma once
// What the tests of the automation tasks share: the executive's pools and lists, the
// language fake, a manual clock, the main loop with a recording event firing, a system
// folder for the event log, the task handles and the GP program folder "C:\PP\".
//
// The test thread holds no lock: Pass() and Tick() take ExecutiveLock as the thread and the
// timer do; Locked() runs a call under it.
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/main_loop.h"
#include "server/config/server_paths.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_language.h"
#include "server/testing/recording_event_firing.h"

namespace server_testing {

class AutomationTaskEnvironment {
 public:
  static constexpr const char* kFolder = "C:\\PP\\";

  AutomationTaskEnvironment();
  ~AutomationTaskEnvironment();

  // One pass of the process-step thread on this thread.
  void Pass();
  // The clock advanced by ms, then one timed-wait tick.
  void Tick(uint32_t ms);
  void Locked(const std::function<void()>& call);
  // Events posted so far, fired through the main loop.
  std::vector<FiredEvent> Events();
  // The event log's text so far.
  std::string Log() const;
  // Folder + name, as the tasks' programs are stored.
  static std::string PathOf(const std::string& name) { return std::string(kFolder) + name; }

  win32::ManualClock clock{1000, 1000};
  ExecutivePoolsEnvironment pools;
  FakeLanguage language;
  ScopedSettings settings;
  ScopedSystemFolder systemFolder;
  win32::MainLoop loop;
  RecordingEventFiring firing;

 private:
  ServerPaths savedPaths_;
};

}  // namespace server_testing
