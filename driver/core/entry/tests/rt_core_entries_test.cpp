// The real core behind the driver: command records sent by DeviceIoControl through the
// driver host reach the interpreter once the driver has loaded.
#include "driver/core/entry/rt_core_entries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/core/frame/rt_core_image.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/win32/win32_api.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::RecordingCore;

constexpr uint32_t kMov = static_cast<uint32_t>(DriverRequestCode::HandlingMov);
constexpr uint32_t kHec = static_cast<uint32_t>(DriverRequestCode::HandlingHec);

// The record is zero-filled, then gets its code at offset 0 and its own length at offset 10. The
// length must therefore be at least 12, or the second copy runs past the vector.
std::vector<uint8_t> Command(int16_t code, uint16_t length) {
  std::vector<uint8_t> record(length, 0);
  std::memcpy(record.data(), &code, sizeof code);
  std::memcpy(record.data() + 10, &length, sizeof length);
  return record;
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  // Copied rather than cast, because the record fields are packed and an offset need not suit T's
  // alignment. Nothing checks the range: offset plus sizeof(T) must lie within the bytes.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

class CoreBehindTheDriver : public ::testing::Test {
 protected:
  void Load() {
    ASSERT_EQ(machine.Load({ListedDevice("TIME_HW")}).devicesStarted, 1u);
    timer = win32::CreateFile("\\\\.\\TimerHWDevice0");
    ASSERT_NE(timer, win32::INVALID_HANDLE_VALUE);
  }
  // Runs after a failed Load too, hence the check of the handle. A test may already have unloaded
  // the machine itself, so Unload can come a second time here.
  void TearDown() override {
    if (timer != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(timer);
    machine.Unload();
  }

  DriverMachine machine;
  win32::HANDLE timer = win32::INVALID_HANDLE_VALUE;
};

TEST_F(CoreBehindTheDriver, CreationByDeviceIoControl) {
  Load();
  std::vector<uint8_t> create = Command(-11, 159);  // every count 0
  const uint32_t size = 1;
  const double tscMhz = 2400.0;
  std::memcpy(create.data() + 16, &size, sizeof size);
  // The clock is the last field: 151 + 8 = 159, the record's full length. It is given in MHz, so
  // 2400.0 must come back below as 2,400,000,000 ticks per second.
  std::memcpy(create.data() + 151, &tscMhz, sizeof tscMhz);
  const Answer answer = Ioctl(timer, kMov, create, 159);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 159u);
  EXPECT_EQ(At<int16_t>(answer.out, 8), 0);
  EXPECT_EQ(At<uint32_t>(answer.out, 16), 267633u) << "the default core's size";
  ASSERT_NE(RtCoreRoot(), nullptr);
  EXPECT_EQ(RtCoreRoot()->counts.axes, 64u);
  EXPECT_EQ(RtCoreRoot()->state->tscTicksPerSecond, 2'400'000'000u);

  const Answer nothing = Ioctl(timer, kHec, Command(-10, 12), 12);
  ASSERT_TRUE(nothing.ok);
  EXPECT_EQ(At<int16_t>(nothing.out, 8), 0);

  // Twelve bytes are only the header. A record too short for its code fails the whole call with no
  // bytes returned, whereas a refused command succeeds and carries its status at offset 8.
  const Answer shortDwell = Ioctl(timer, kMov, Command(11, 12), 12);
  EXPECT_FALSE(shortDwell.ok) << "a dwell without its seconds";
  EXPECT_EQ(shortDwell.error, win32::Win32Error::InvalidParameter);
  EXPECT_EQ(shortDwell.returned, 0u);

  machine.Unload();
  EXPECT_EQ(RtCoreRoot(), nullptr) << "the core goes with the driver";
}

TEST_F(CoreBehindTheDriver, WithoutACoreCommandsAnswer1003) {
  Load();
  const Answer answer = Ioctl(timer, kMov, Command(3, 36), 36);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(At<int16_t>(answer.out, 8), 1003);
}

TEST_F(CoreBehindTheDriver, AFakeInstalledBeforeTheLoadStaysInPlace) {
  // The fake must exist before Load, since the load keeps a core that is already installed. The
  // creation command then only gets recorded, and no real core root appears.
  RecordingCore core;
  Load();
  const Answer answer = Ioctl(timer, kMov, Command(-11, 159), 159);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(core.Commands().size(), 1u);
  EXPECT_EQ(RtCoreRoot(), nullptr);
  // Unloads while the fake is still alive: the local is destroyed when the body ends, before
  // TearDown runs.
  machine.Unload();
}

}  // namespace
