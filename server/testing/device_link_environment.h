#pragma once
// The set-up of the device link's tests: no driver handles, no drive-bus points, default
// neighbour stand-ins, a manual clock, a recording notifier, a temporary system folder for
// the event log, settings restored after the test, and a log of every device name that
// discovery tries. Everything is closed and reset again at the end.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/testing/event_test_support.h"

namespace server_testing {

class DeviceLinkTest : public ::testing::Test {
 protected:
  DeviceLinkTest();
  ~DeviceLinkTest() override;

  // The names discovery tried, in order.
  std::vector<std::string> OpenAttempts() const;
  // Opens a registered device as the main handle, as discovery would.
  void OpenAsMain(const std::string& name);
  // Records of the event log that contain part.
  int LogCount(const std::string& part) const;
  int LogRecords() const;

  ScopedSettings settings_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  ScopedSystemFolder folder_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> attempts_;
};

// The bytes of a record as the device saw them, for comparisons.
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record, size_t size = sizeof(Record)) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace server_testing
