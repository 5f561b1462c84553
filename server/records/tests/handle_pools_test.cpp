/*
 * Exercises the numeric handle pools and the release of a command's handle. Allocation draws the
 * lowest free number of a kind's range, and a release sends abort requests for the handle, clears
 * it in the command and puts the number back. The pools are shared state outside the fixture, so
 * they are refilled both before and after a test. Calls to devices are recorded by a fake, which
 * lets the tests check who was told and in what order.
 */
#include "server/records/handle_pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/tests/fakes/test_environment.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/handle_release.h"
#include "server/records/command_record.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/fake_device_services.h"

using namespace server_testing;

namespace {

class HandlePoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitHandlePools();
    Settings().TimeBeforeSendErrorToGUI = 30;
    Settings().NoMessageBox = 0;
    SetStartMonotonicMs(clock_->MonotonicMs());
  }
  void TearDown() override { InitHandlePools(); }

  ScopedSettings settings_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  ScopedSystemFolder folder_;
};

TEST_F(HandlePoolsTest, EachKindHandsOutItsRangeLowestFirst) {
  struct Range {
    int kind;
    int16_t first, last;
  };
  for (const Range r : {Range{1, 151, 2499}, Range{2, 2500, 3499}, Range{3, 3500, 4999},
                        Range{4, 5000, 5999}, Range{5, 6000, 6999}}) {
    // For kind 1 this takes 151 and 152, frees 151 and gets 151 again, so two handles of the kind
    // stay taken when the loop moves on.
    EXPECT_EQ(AllocHandle(r.kind), r.first) << r.kind;
    EXPECT_EQ(AllocHandle(r.kind), r.first + 1) << r.kind;
    FreeHandle(r.first);
    EXPECT_EQ(AllocHandle(r.kind), r.first) << "the freed handle is the lowest again";
  }
  // The loop left 5000 and 5001 taken in the range of kind 4, so 5002 shows that AxisGroup draws
  // from that same pool.
  EXPECT_EQ(AllocHandle(HandleKind::AxisGroup), 5002);
}

TEST_F(HandlePoolsTest, AnExhaustedKindAnswersZeroAndLogsTheMessage) {
  // The range 151 to 2499 holds 2499 - 151 + 1 = 2349 handles, so this loop takes the last one and
  // the next request must fail.
  for (int i = 0; i < 2349; ++i) ASSERT_EQ(AllocHandle(1), 151 + i);
  EXPECT_EQ(AllocHandle(1), 0);
  EXPECT_NE(ReadWholeFile(folder_.File("VosError.txt")).find("Handler non pi\xF9 disponibile"),
            std::string::npos);
  ASSERT_EQ(notifier_->Notices().size(), 1u);
  EXPECT_EQ(AllocHandle(2), 2500) << "other kinds are not affected";
  FreeHandle(2499);
  EXPECT_EQ(AllocHandle(1), 2499);
}

TEST_F(HandlePoolsTest, BadKindsAndUnpooledHandlesChangeNothing) {
  for (int kind : {0, 6, -1, 100}) EXPECT_EQ(AllocHandle(kind), 0) << kind;
  EXPECT_TRUE(notifier_->Notices().empty()) << "a bad kind is not an exhausted pool";

  const int16_t task = AllocHandle(1);
  // 150 and 7000 lie just outside the pooled span 151 to 6999. Had one of these calls freed 151,
  // the next allocation would return it again instead of 152.
  for (int handle : {-6969, 42, 0, 150, 7000, 32767, -1}) FreeHandle(handle);
  EXPECT_EQ(AllocHandle(1), task + 1) << "no pooled flag was touched";
}

TEST_F(HandlePoolsTest, FreeHandlePoolsEmptiesAndInitRefills) {
  AllocHandle(3);
  FreeHandlePools();
  EXPECT_EQ(AllocHandle(3), 0);
  InitHandlePools();
  EXPECT_EQ(AllocHandle(3), 3500);
}

// The abort request as the fake saw it.
VosDrvCommandRecord HeaderOf(const DeviceCall& call) {
  VosDrvCommandRecord r;
  // A fatal assertion needs a void function, and this one returns the record, hence EXPECT.
  EXPECT_EQ(call.bytes.size(), sizeof r);
  std::memcpy(&r, call.bytes.data(), sizeof r);
  return r;
}

TEST_F(HandlePoolsTest, ReleasingAMotionHandleAbortsItOnModulesDriverAndServiceChannel) {
  FakeDeviceServices devices;
  for (DriveModule m : {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen,
                        DriveModule::Pellor, DriveModule::Controller}) {
    devices.LoadModule(m);
  }
  // With 151 to 199 still taken, 200 becomes the lowest free handle once it is released, which the
  // last check of this test relies on.
  for (int16_t h = 151; h <= 200; ++h) ASSERT_EQ(AllocHandle(1), h);
  CommandRecord command{};
  command.handle = 200;
  command.motionOpen = 0;  // the abort goes out whatever the flag says
  ReleaseCommandHandle(&command);

  // Five modules are loaded but four are called: Pellor gets no abort. The driver follows the
  // modules, and the service channel comes last.
  EXPECT_EQ(devices.Targets(), (std::vector<std::string>{"ETEL", "TwinCAT", "CANopen", "controller",
                                                         "driver", "service"}));
  const auto calls = devices.Calls();
  for (size_t i = 0; i < 5; ++i) {
    const VosDrvCommandRecord abort = HeaderOf(calls[i]);
    EXPECT_EQ(abort.code, 0);
    EXPECT_EQ(abort.id, 200);
    EXPECT_EQ(abort.length, 12);
    EXPECT_EQ(abort.flags, 0);
    // Calls 0 to 3 went to modules and also carry the command itself; call 4 is the driver's and
    // has just the abort record checked.
    if (i < 4) {
      EXPECT_EQ(calls[i].command, &command);
      EXPECT_EQ(calls[i].type, 0);
    }
  }
  VosDrvServiceRecord drop;
  ASSERT_EQ(calls[5].bytes.size(), sizeof drop);
  std::memcpy(&drop, calls[5].bytes.data(), sizeof drop);
  EXPECT_EQ(drop.operation, 5);
  EXPECT_EQ(drop.handle, 200);
  EXPECT_EQ(drop.count, 0);
  EXPECT_EQ(command.handle, 0);
  EXPECT_EQ(command.motionOpen, 0);

  EXPECT_EQ(AllocHandle(1), 200) << "the handle went back to its pool";
}

TEST_F(HandlePoolsTest, AxisHandlesAreOnlyClearedAndNoModuleMeansDriverOnly) {
  FakeDeviceServices devices;
  CommandRecord axis{};
  // 150 is one below the first pooled handle, so no abort is sent for it.
  axis.handle = 150;
  axis.motionOpen = 1;
  ReleaseCommandHandle(&axis);
  EXPECT_TRUE(devices.Calls().empty());
  EXPECT_EQ(axis.handle, 0);
  EXPECT_EQ(axis.motionOpen, 1) << "no motion handle: the flag is not touched";

  CommandRecord task{};
  task.handle = 3600;
  task.motionOpen = 1;
  ReleaseCommandHandle(&task);
  EXPECT_EQ(devices.Targets(), (std::vector<std::string>{"driver", "service"}));
  EXPECT_EQ(task.motionOpen, 0);
  ReleaseCommandHandle(nullptr);
}

TEST(DeviceServicesDefault, WithoutADriverDeviceARequestIsLeftAsBuilt) {
  VosDrvCommandRecord record{};
  record.code = -2;
  record.length = 20;
  SendDriverCommand(&record);
  EXPECT_EQ(record.status, 0);
  EXPECT_EQ(record.pending, 0);
  VosDrvServiceRecord service{};
  service.operation = 4;
  SendServiceCommand(&service);
  EXPECT_EQ(service.answerFlag, 0);
  EXPECT_FALSE(CurrentDriveModules().HasHandlerDrive(DriveModule::Etel));
  SendEmergencyCommand(10.0);  // nothing to stop
}

}  // namespace
