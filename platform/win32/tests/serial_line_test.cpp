// Serial lines on pty pairs: the device-namespace names, the queue count, and the wait of a
// receive thread, which a hung-up line must not wake without bytes.
#include "platform/win32/serial_line.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/wake_signal.h"

namespace win32 {
namespace {

struct Pty {
  int far = -1, near = -1;
  std::string path;
  Pty() {
    char name[256] = {};
    EXPECT_EQ(openpty(&far, &near, name, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(near, &t);
    cfmakeraw(&t);
    tcsetattr(near, TCSANOW, &t);
    path = name;
  }
  ~Pty() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
};

TEST(SerialLine, PortsFromTenOnAreNamedInTheDeviceNamespace) {
  testing::TempFolder folder;
  testing::ScopedRegistry registry(
      folder, "[HKEY_LOCAL_MACHINE\\SYSTEM\\SerialPorts]\r\n\"COM12\"=\"/dev/ttyS12\"\r\n");
  EXPECT_EQ(SerialDevicePath("COM12"), "/dev/ttyS12");
  EXPECT_EQ(SerialDevicePath("\\\\.\\COM12"), "/dev/ttyS12");
  EXPECT_EQ(SerialDevicePath("\\\\.\\"), "");
  EXPECT_EQ(SerialDevicePath("COM3"), "");
}

TEST(SerialLine, AWaitSeesBytesOnlyWhenSomeAreQueued) {
  Pty pty;
  const int fd = OpenSerialLine(pty.path, {115200, 8, 'n', 1}, true);
  ASSERT_GE(fd, 0);
  int line = fd;
  WakeSignal wake;
  EXPECT_EQ(WaitSerialInput(fd, wake, 10), SerialWait::TimedOut);
  ASSERT_EQ(write(pty.far, "abc", 3), 3);
  EXPECT_EQ(WaitSerialInput(fd, wake, 1000), SerialWait::Input);
  EXPECT_EQ(SerialBytesQueued(fd), 3);
  PurgeSerial(fd);
  EXPECT_EQ(SerialBytesQueued(fd), 0);

  // The far end gone: the line hangs up, which is no input.
  close(pty.near);
  pty.near = -1;
  close(pty.far);
  pty.far = -1;
  EXPECT_EQ(WaitSerialInput(fd, wake, 20), SerialWait::TimedOut);
  wake.Signal();
  EXPECT_EQ(WaitSerialInput(fd, wake, -1), SerialWait::Woken);
  CloseSerialLine(&line);
  EXPECT_EQ(line, -1);
}

}  // namespace
}  // namespace win32
