#pragma once
// The set-up of the tests of the element readers: empty element tables (freed again at
// the end), a temporary system folder that receives the event log, a manual clock and a
// recording notifier, and helpers to load sistema.txt texts and fixtures.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/config_line.h"
#include "server/testing/event_test_support.h"

namespace server_testing {

// SERVER_TEST_DATA/name.
std::string TestDataPath(const std::string& name);
// The bytes of a hex image fixture ("OOOO: xx xx ..." lines, offsets in hexadecimal).
std::vector<uint8_t> ReadHexImage(const std::string& path);
// The offset of the first byte where two images differ, -1 when they are equal.
long FirstDifference(const uint8_t* actual, const std::vector<uint8_t>& expected);

class ElementTablesTest : public ::testing::Test {
 protected:
  ElementTablesTest();
  ~ElementTablesTest() override;

  // Writes bytes as sistema.txt of the system folder and loads its elements.
  void LoadText(const std::string& bytes);
  // Loads a fixture of tests/data.
  void LoadFixture(const std::string& name);
  // A file holding bytes, opened for a block reader that is called directly.
  ConfigFile& OpenText(const std::string& bytes);
  // Frees the tables and zeroes the counters, as before a second load.
  void ResetTables();

  std::string Log() const;
  // Records of the event log that contain part.
  int LogCount(const std::string& part) const;

  ScopedSettings settings_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  ScopedSystemFolder folder_;
  int64_t blocksBefore_ = 0;
  std::unique_ptr<ConfigFile> file_;
  int textFiles_ = 0;
};

// Lines joined with CR LF, each ended by one.
std::string Crlf(const std::vector<std::string>& lines);

}  // namespace server_testing
