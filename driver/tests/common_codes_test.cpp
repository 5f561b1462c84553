// The common request codes on the other device classes, with each class's differences.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/board_devices.h"
#include "driver/field_bus_card.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/locks.h"
#include "platform/win32/win32_api.h"
#include "sim/boards.h"
#include "sim/cif_card.h"

namespace {

using driver_testing::Answer;
using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::RecordingCore;

constexpr uint32_t Code(DriverRequestCode code) { return static_cast<uint32_t>(code); }

// Builds a 12-byte record that is all zero except for the 16-bit field at offset 10, which holds
// the record's own length, 12.
std::vector<uint8_t> Command() {
  std::vector<uint8_t> record(12, 0);
  const uint16_t length = 12;
  std::memcpy(record.data() + 10, &length, 2);
  return record;
}

class CommonCodes : public ::testing::Test {
 protected:
  // The ASSERT keeps a test body from running against a half-loaded machine: a fatal failure in
  // SetUp skips the test. All three devices must start, not merely be added.
  void SetUp() override {
    ASSERT_EQ(machine
                  .Load({ListedDevice("TIME_HW"),
                         ListedDevice("PCI\\VEN_10B5&DEV_9050&SUBSYS_108010B5",
                                      std::make_shared<sim::CifCard>()),
                         ListedDevice("VEMOTIME8255", std::make_shared<sim::PortBoardCard>(false),
                                      0x300)})
                  .devicesStarted,
              3u);
  }

  // Declared before the machine, so it is built first and destroyed last; the core is still there
  // while the machine goes down.
  RecordingCore core;
  DriverMachine machine;
};

TEST_F(CommonCodes, EachClassServesTheProtocolWithItsDifferences) {
  struct Case {
    const char* device;
    bool servesHec;
    // ReadNumberDevice succeeds on both devices, so the difference shows only in the byte count: 2
    // from the first, 0 from the second.
    uint32_t numberBytes;
  } cases[] = {{"TimerHWDevice0", true, 2}, {"Timer8255Device0", false, 0}};
  for (const Case& c : cases) {
    const win32::HANDLE handle = win32::CreateFile(std::string("\\\\.\\") + c.device);
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE) << c.device;
    const Answer signature = Ioctl(handle, Code(DriverRequestCode::ReadDriverSignature), {}, 24);
    EXPECT_TRUE(signature.ok) << c.device;
    EXPECT_EQ(signature.returned, 24u) << c.device;
    const Answer number = Ioctl(handle, Code(DriverRequestCode::ReadNumberDevice), {}, 2);
    EXPECT_TRUE(number.ok) << c.device;
    EXPECT_EQ(number.returned, c.numberBytes) << c.device;
    // The count is taken first so that a refused HandlingHec can be shown to send the core
    // nothing: the total must stay at before + 0, against before + 1 where it is served.
    const size_t before = core.Commands().size();
    const Answer hec = Ioctl(handle, Code(DriverRequestCode::HandlingHec), Command(), 12);
    EXPECT_EQ(hec.ok, c.servesHec) << c.device;
    EXPECT_EQ(core.Commands().size(), before + (c.servesHec ? 1 : 0)) << c.device;
    EXPECT_TRUE(Ioctl(handle, Code(DriverRequestCode::HandlingMov), Command(), 12).ok) << c.device;
    // The last entry is the HandlingMov command just sent, which both devices pass on to the core
    // while holding its mutex.
    EXPECT_TRUE(core.Commands().back().inCoreMutex) << c.device;
    const Answer unknown = Ioctl(handle, 0x222FF0, {}, 0);
    EXPECT_FALSE(unknown.ok) << c.device;
    EXPECT_EQ(unknown.error, win32::Win32Error::InvalidParameter) << c.device;
    win32::CloseHandle(handle);
  }
}

TEST_F(CommonCodes, TheTimerDeviceOwnsTheServiceQueueAndKeepsEventsInTheDriverState) {
  EXPECT_TRUE(ServiceQueueExists());
  const win32::HANDLE timer = win32::CreateFile("\\\\.\\TimerHWDevice0");
  const win32::HANDLE event = win32::CreateEvent(false, false);
  // The event is registered under number 1, the number UserEventRegistered is asked about before
  // and after the handle is closed.
  ASSERT_TRUE(Ioctl(timer, Code(DriverRequestCode::ComunicaEvento),
                    Bytes(VosDrvEventRegistration{1, event}), 0)
                  .ok);
  EXPECT_TRUE(UserEventRegistered(machine.State().TimerEvents, 1));
  ServiceRecordFields record{};
  record.operation = 3;
  record.identifier = 2;
  record.armFlag = 1;
  record.limit = 1;
  const Answer armed = Ioctl(timer, Code(DriverRequestCode::HandlingService), Bytes(record), 74);
  EXPECT_TRUE(armed.ok);
  EXPECT_EQ(ServiceQueueLength(), 1);
  win32::CloseHandle(timer);  // the clean-up releases the events
  EXPECT_FALSE(UserEventRegistered(machine.State().TimerEvents, 1));
  // Closing the device ended only the driver's registration; the test's own event handle still has
  // to be closed here.
  win32::CloseHandle(event);
}

// The request goes to the timer device, but its effect is read from the card's object, which is
// reached through the shared driver state.
TEST_F(CommonCodes, FieldBusSizesReachTheCard) {
  const win32::HANDLE timer = win32::CreateFile("\\\\.\\TimerHWDevice0");
  FieldBusSizeRequest size{0, 100, 0};
  ASSERT_TRUE(Ioctl(timer, Code(DriverRequestCode::FieldBusWriteSize), Bytes(size), 0).ok);
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(machine.State().FieldBusCard, nullptr);
  EXPECT_EQ(machine.State().FieldBusCard->CardOutputBytes(), 100);
  win32::CloseHandle(timer);
}

}  // namespace
