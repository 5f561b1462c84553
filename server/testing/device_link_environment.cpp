/*
 * Gives each device link test a clean link and records the device names that are tried. One reset
 * routine serves both ends of the test, so state left by an earlier test cannot leak in. In
 * between, an observer appends names to attempts_ under mutex_, and OpenAttempts returns a copy
 * taken under the same lock.
 */
#include "server/testing/device_link_environment.h"

#include "platform/win32/win32_api.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/twincat_io.h"

namespace server_testing {

namespace {
void ResetLinkState() {
  StopExchangeTimer();
  // The device is closed before its handle record is overwritten, because afterwards the handles
  // could no longer be reached through it.
  CloseDriverDevice();
  DriverDevice() = DriverHandles{};
  DeviceFlags() = DeviceFlagsState{};
  DeviceLinkSettings() = DeviceLinkSettingsState{};
  ExchangeArea() = ExchangeAreaState{};
  TwinCatImages() = TwinCatImagesState{};
  ResetDriveBuses();
  RestoreDefaultDeviceLinkHooks();
  ClearStandInCalls();
  ResetDriverCallFailures();
  SetCurrentDriverLink(nullptr);
  SetDeviceOpenObserver(nullptr);
}
}  // namespace

DeviceLinkTest::DeviceLinkTest() {
  ResetLinkState();
  Settings().NoMessageBox = 0;
  SetDeviceOpenObserver([this](const std::string& name) {
    std::lock_guard<std::mutex> lk(mutex_);
    attempts_.push_back(name);
  });
}

// The reset also removes the observer, which captured this, before attempts_ and mutex_ are
// destroyed.
DeviceLinkTest::~DeviceLinkTest() { ResetLinkState(); }

std::vector<std::string> DeviceLinkTest::OpenAttempts() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return attempts_;
}

void DeviceLinkTest::OpenAsMain(const std::string& name) {
  const win32::HANDLE handle = win32::CreateFile(name);
  // A failed assertion returns from this function only: main keeps its old value and the calling
  // test goes on.
  ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE) << name;
  DriverDevice().main = handle;
}

int DeviceLinkTest::LogCount(const std::string& part) const {
  const std::string log = FileExists(folder_.File("VosError.txt"))
                              ? ReadWholeFile(folder_.File("VosError.txt"))
                              : std::string();
  int count = 0;
  size_t at = 0;
  while ((at = log.find("/*", at)) != std::string::npos) {
    const size_t end = log.find("*/", at);
    if (log.substr(at, end - at).find(part) != std::string::npos) ++count;
    at = end == std::string::npos ? log.size() : end;
  }
  return count;
}

int DeviceLinkTest::LogRecords() const { return LogCount(""); }

}  // namespace server_testing
