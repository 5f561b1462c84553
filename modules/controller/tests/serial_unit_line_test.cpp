// The serial-line I/O unit's exchange over two pty pairs, the simulated unit at their far
// ends and the ports mapped under SYSTEM\SerialPorts as the server's registry maps them.
#include "modules/controller/serial_unit_line.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/serial_line.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "sim/serial_unit/serial_io_unit.h"

namespace dovrin {
namespace {

using Bytes = std::vector<uint8_t>;

struct PtyPair {
  int far = -1, near = -1;
  std::string path;
  PtyPair() {
    char name[256] = {};
    if (openpty(&far, &near, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty";
      return;
    }
    termios t{};
    tcgetattr(near, &t);
    cfmakeraw(&t);
    tcsetattr(near, TCSANOW, &t);
    path = name;
  }
  ~PtyPair() {
    close(near);
    close(far);
  }
};

// Polls until the condition holds; false after a generous bound.
bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SerialUnitNames, PortNumbersAndDeviceNames) {
  EXPECT_EQ(SerialDeviceName(3), "COM3");
  EXPECT_EQ(SerialDeviceName(12), "\\\\.\\COM12");
  const std::pair<const char*, int> cases[] = {
      {"COM3,115200,n,8,1,", 3},
      {"COM12,115200,n,8,1,", 12},
      {"COM15,", 15},
      {"COM16,", 1},
      {"COM1,", 1},
      {"COMx", 1},
      {"CO", 1},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(SerialPortNumber(text), port) << text;
}

class SerialUnitLineTest : public ::testing::Test {
 protected:
  void Map(int com1, int com2) {
    registry_ = std::make_unique<win32::testing::ScopedRegistry>(
        folder_, "[HKEY_LOCAL_MACHINE\\SYSTEM\\SerialPorts]\r\n\"COM" + std::to_string(com1) +
                     "\"=\"" + first_.path + "\"\r\n\"COM" + std::to_string(com2) + "\"=\"" +
                     second_.path + "\"\r\n");
  }
  // The second line's messages hold this one.
  bool Sent(const Bytes& message) const {
    for (const Bytes& m : unit_.Messages()) {
      if (m == message) return true;
    }
    return false;
  }

  win32::testing::TempFolder folder_;
  std::unique_ptr<win32::testing::ScopedRegistry> registry_;
  PtyPair first_, second_;
  sim::SerialIoUnit unit_{first_.far, second_.far};
  SerialUnitLine line_;
};

TEST_F(SerialUnitLineTest, ThePollCarriesTheInputAndOutputWords) {
  Map(3, 4);
  EXPECT_EQ(win32::SerialDevicePath("COM3"), first_.path);
  unit_.SetInputs(0x8001);  // answered AA 01 80 55
  line_.outputWord = 0x1234;
  ASSERT_TRUE(line_.Start(3, 4));
  EXPECT_EQ(unit_.Starts(), 1);
  EXPECT_TRUE(Eventually([&] { return line_.inputWord == 0x8001; }));
  EXPECT_TRUE(Eventually([&] { return Sent({0x09, 0x34, 0x12, 0x4F}); }));
  EXPECT_EQ(unit_.Outputs(), 0x1234);

  // Close sends zero outputs before the ports go.
  line_.Stop();
  EXPECT_EQ(unit_.Outputs(), 0);
  EXPECT_FALSE(line_.Running());
}

TEST_F(SerialUnitLineTest, AnswersInPiecesAreCollectedBeforeTheOutputsGo) {
  Map(3, 4);
  unit_.SetSplitAnswers(true);
  unit_.SetInputs(0x0102);
  line_.outputWord = 0x00FF;
  ASSERT_TRUE(line_.Start(3, 4));
  EXPECT_TRUE(Eventually([&] { return unit_.OutputMessages() >= 3; }));
  EXPECT_EQ(line_.inputWord, 0x0102);
  // Each request waits for the whole answer to the one before: they alternate.
  const std::vector<Bytes> messages = unit_.Messages();
  ASSERT_GE(messages.size(), 4u);
  for (size_t i = 1; i < messages.size(); ++i) {
    EXPECT_NE(messages[i][0], messages[i - 1][0]) << "message " << i;
  }
}

TEST_F(SerialUnitLineTest, PortsFromTenOnOpenTheirDeviceNamespaceName) {
  Map(12, 4);
  EXPECT_EQ(win32::SerialDevicePath("\\\\.\\COM12"), first_.path);
  ASSERT_TRUE(line_.Start(12, 4));
  EXPECT_TRUE(Eventually([&] { return unit_.Starts() == 1; }));
}

TEST_F(SerialUnitLineTest, ASilentUnitLeavesTheWordsAndAnUnmappedPortLeavesTheLineOff) {
  Map(3, 4);
  SerialUnitLine unmapped;
  EXPECT_FALSE(unmapped.Start(5, 4));
  EXPECT_FALSE(unmapped.Running());

  unit_.SetSilent(true);
  unit_.SetInputs(0x4444);
  line_.inputWord = 0x0007;
  ASSERT_TRUE(line_.Start(3, 4));
  EXPECT_TRUE(Eventually([&] { return unit_.Starts() == 1; }));
  EXPECT_EQ(line_.inputWord, 0x0007);
  unit_.SetSilent(false);
  // The poll has no time-out: with the unit silent from the start it never began.
  EXPECT_EQ(line_.inputWord, 0x0007);
}

}  // namespace
}  // namespace dovrin
