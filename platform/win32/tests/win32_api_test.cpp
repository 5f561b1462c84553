/*
 * Checks the Windows-style calls for devices, events and mapped memory inside one process. A
 * fixture registers a scripted device by name; CreateFile leads to its Create, DeviceIoControl to
 * its DeviceControl, and the status it returns comes back as a bool and a last error. The event
 * tests reach one event through handles, through its kernel name and by reference, and check
 * access rights and lifetime. The device registry and event names are shared by the whole process,
 * so each test closes its handles and removes what it registered.
 */
#include "platform/win32/win32_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/win32/device.h"
#include "platform/win32/event_handles.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/user_mappings.h"

namespace win32 {
namespace {

// A device that answers in Windows terms: refuses opens of its choosing, completes each
// request with a chosen status and reports the handles it saw.
class StatusDevice final : public DeviceEndpoint {
 public:
  // This entry always fails, so the Success row below can pass only if requests arrive through
  // DeviceControl.
  bool IoControl(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t&) override {
    return false;
  }
  NtStatus Create(uint32_t handle) override {
    // Recorded even when the open is refused, so a test can check that the handle did not stay
    // open.
    created = handle;
    return refuseOpen;
  }
  NtStatus DeviceControl(uint32_t handle, uint32_t, const uint8_t*, uint32_t, uint8_t* out,
                         uint32_t outLength, uint32_t& returned) override {
    lastHandle = handle;
    // Some calls pass no output buffer, and out may then be null.
    if (outLength > 0) out[0] = 0x5A;
    // Claims a full buffer whatever the status, so the zero counts expected for errors have to
    // come from DeviceIoControl itself.
    returned = outLength;
    return answer;
  }
  void Close(uint32_t handle) override { closed = handle; }

  NtStatus refuseOpen = NtStatus::Success;
  NtStatus answer = NtStatus::Success;
  uint32_t created = 0, lastHandle = 0, closed = 0;
};

class Win32ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Devices().Register("\\\\.\\StatusDevice0", device); }
  void TearDown() override { Devices().Unregister("\\\\.\\StatusDevice0"); }
  // gtest builds a new fixture for each test, so the recorded handles and chosen statuses start
  // from their defaults. The registry is given the same object, which lets a test change the
  // answers after registering it.
  std::shared_ptr<StatusDevice> device = std::make_shared<StatusDevice>();
};

TEST_F(Win32ApiTest, CreateFileOpensByNameOrFailsWithTheReason) {
  // Spelled in lower case on purpose: device names match without regard to case.
  const HANDLE handle = CreateFile("\\\\.\\statusdevice0");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The device is told the same handle value that the caller receives, so it can recognise later
  // requests and the close.
  EXPECT_EQ(device->created, handle);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(device->closed, handle);

  EXPECT_EQ(CreateFile("\\\\.\\NoSuchDevice"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), Win32Error::FileNotFound);
  // A device that refuses with this status looks to the caller just like a name that was never
  // registered.
  device->refuseOpen = NtStatus::NoSuchDevice;
  EXPECT_EQ(CreateFile("\\\\.\\StatusDevice0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), Win32Error::FileNotFound);
  device->refuseOpen = NtStatus::InsufficientResources;
  EXPECT_EQ(CreateFile("\\\\.\\StatusDevice0"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), Win32Error::NoSystemResources);
  // A refused open is not left behind as a handle.
  EXPECT_FALSE(Devices().IsOpen(device->created));
}

TEST_F(Win32ApiTest, DeviceIoControlMapsTheStatusToBoolAndLastError) {
  const HANDLE handle = CreateFile("\\\\.\\StatusDevice0");
  // Each row gives the device's status and what the caller must see. BufferOverflow shows that a
  // false result can still come with 4 valid bytes, so the count matters even then. The last row
  // casts a raw value instead of naming a status, and it must still fail with an error of its own.
  const struct {
    NtStatus status;
    bool result;
    Win32Error error;
    uint32_t returned;
  } cases[] = {
      {NtStatus::Success, true, Win32Error::Success, 4},
      {NtStatus::InvalidParameter, false, Win32Error::InvalidParameter, 0},
      {NtStatus::InsufficientResources, false, Win32Error::NoSystemResources, 0},
      {NtStatus::InvalidHandle, false, Win32Error::InvalidHandle, 0},
      {NtStatus::ObjectTypeMismatch, false, Win32Error::InvalidHandle, 0},
      {NtStatus::AccessDenied, false, Win32Error::AccessDenied, 0},
      {NtStatus::InvalidDeviceRequest, false, Win32Error::InvalidFunction, 0},
      {NtStatus::Unsuccessful, false, Win32Error::GenFailure, 0},
      {NtStatus::BufferOverflow, false, Win32Error::MoreData, 4},  // a warning keeps the bytes
      {static_cast<NtStatus>(0xC0001234), false, Win32Error::MrMidNotFound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.status));
    device->answer = c.status;
    uint8_t out[4] = {};
    // 77 is neither 0 nor 4, so a matching count proves that the call wrote it in every row.
    uint32_t returned = 77;
    EXPECT_EQ(DeviceIoControl(handle, 0x222000, nullptr, 0, out, 4, &returned), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(device->lastHandle, handle);
  }
  uint8_t out[4];
  // The device still answers with the table's last status, which maps to a different error.
  // InvalidParameter therefore shows that a null input with length 4 is refused before the device
  // is asked.
  EXPECT_FALSE(DeviceIoControl(handle, 0x222000, nullptr, 4, out, 4, nullptr));
  EXPECT_EQ(GetLastError(), Win32Error::InvalidParameter);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_FALSE(DeviceIoControl(handle, 0x222000, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), Win32Error::InvalidHandle);
}

TEST_F(Win32ApiTest, AnOldStyleDeviceStillAnswersThroughTheNewCalls) {
  auto fake = std::make_shared<testing::FakeDriver>();
  Devices().Register("\\\\.\\Orvdrv", fake);
  // One code is scripted to succeed with two bytes and the other to fail.
  fake->Script(0x22200C, {testing::Word(0, 0x41)}, 2, true);
  fake->Script(0x222010, {}, 0, false);
  const HANDLE handle = CreateFile("\\\\.\\Orvdrv");
  uint8_t out[2] = {};
  uint32_t returned = 0;
  EXPECT_TRUE(DeviceIoControl(handle, 0x22200C, nullptr, 0, out, 2, &returned));
  EXPECT_EQ(out[0], 0x41);
  EXPECT_FALSE(DeviceIoControl(handle, 0x222010, nullptr, 0, out, 2, &returned));
  // The old interface reports failure as a bare false, with no status to translate, so the caller
  // gets the general error that Unsuccessful also maps to.
  EXPECT_EQ(GetLastError(), Win32Error::GenFailure);
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(fake->Closes(), 1);
  Devices().Unregister("\\\\.\\Orvdrv");
}

TEST(Win32Events, HandlesNamesAccessAndWaits) {
  // The closing check compares with this count rather than zero, so handles held elsewhere in the
  // process do not matter.
  const size_t before = EventHandleCount();
  const HANDLE a = CreateEvent(true, false, "Velomarch.Motion");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(GetLastError(), Win32Error::Success);
  const HANDLE b = CreateEvent(false, true, "VELOMARCH.MOTION");  // the same event
  // The handle is valid here too; only the last error tells an opened event from a new one.
  EXPECT_EQ(GetLastError(), Win32Error::AlreadyExists);
  EXPECT_NE(a, b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WaitResult::Timeout);  // a's state, not b's arguments
  EXPECT_TRUE(SetEvent(a));
  EXPECT_EQ(WaitForSingleObject(b, 0), WaitResult::Object0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WaitResult::Object0);  // manual reset
  EXPECT_TRUE(ResetEvent(b));
  EXPECT_EQ(WaitForSingleObject(a, 0), WaitResult::Timeout);

  // The kernel's name for it; a waiter on another thread wakes.
  auto kernelSide =
      OpenOrCreateNamedEvent("\\BaseNamedObjects\\Velomarch.Motion", true, false, nullptr);
  // This pointer is a holder in its own right, so the event outlives the closing of all four
  // handles below until reset().
  ASSERT_TRUE(kernelSide);
  // The event is unset at this point. Because it is manual reset, the wait succeeds whether the
  // thread gets there before or after Set.
  std::thread waiter([&] { EXPECT_EQ(WaitForSingleObject(a, kInfinite), WaitResult::Object0); });
  kernelSide->Set();
  waiter.join();

  const HANDLE waitOnly = OpenEvent(SYNCHRONIZE, "velomarch.motion");
  ASSERT_NE(waitOnly, 0u);
  // A handle carries only the rights it was opened with: SYNCHRONIZE allows waiting but not
  // setting.
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), Win32Error::AccessDenied);
  EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WaitResult::Object0);
  const HANDLE setOnly = OpenEvent(EVENT_MODIFY_STATE, "Velomarch.Motion");
  // The event is still set from above, so a failure here can only come from the missing right to
  // wait.
  EXPECT_EQ(WaitForSingleObject(setOnly, 0), WaitResult::Failed);
  EXPECT_EQ(GetLastError(), Win32Error::AccessDenied);

  EXPECT_EQ(OpenEvent(SYNCHRONIZE, "Velomarch.Nothing"), 0u);
  EXPECT_EQ(GetLastError(), Win32Error::FileNotFound);
  EXPECT_EQ(WaitForSingleObject(0x7FFF0000, 0), WaitResult::Failed);
  EXPECT_EQ(GetLastError(), Win32Error::InvalidHandle);

  for (HANDLE h : {a, b, waitOnly, setOnly}) EXPECT_TRUE(CloseHandle(h));
  // A closed handle is no longer known, so closing it twice fails.
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(EventHandleCount(), before);
  // Gone with its last holder: the name makes a new event.
  kernelSide.reset();
  EXPECT_EQ(FindNamedEvent("Velomarch.Motion"), nullptr);
  const HANDLE fresh = CreateEvent(false, false, "Velomarch.Motion");
  // Success instead of AlreadyExists is what proves that the event is new.
  EXPECT_EQ(GetLastError(), Win32Error::Success);
  CloseHandle(fresh);
}

// Both kinds of failure return null; only the status tells a handle to some other object from one
// that refers to nothing.
TEST(Win32Events, ReferencesByHandleTellInvalidFromMismatched) {
  auto fake = std::make_shared<testing::FakeDriver>();
  Devices().Register("\\\\.\\Probe", fake);
  const HANDLE device = CreateFile("\\\\.\\Probe");
  const HANDLE event = CreateEvent(false, false);
  NtStatus status = NtStatus::Success;
  EXPECT_NE(ReferenceEventByHandle(event, EVENT_MODIFY_STATE, &status), nullptr);
  EXPECT_EQ(status, NtStatus::Success);
  EXPECT_EQ(ReferenceEventByHandle(device, EVENT_MODIFY_STATE, &status), nullptr);
  EXPECT_EQ(status, NtStatus::ObjectTypeMismatch);
  EXPECT_EQ(ReferenceEventByHandle(0, EVENT_MODIFY_STATE, &status), nullptr);
  EXPECT_EQ(status, NtStatus::InvalidHandle);
  EXPECT_EQ(ReferenceEventByHandle(INVALID_HANDLE_VALUE, 0, &status), nullptr);
  EXPECT_EQ(status, NtStatus::InvalidHandle);
  // Device and event handles come from one counter: never the same value.
  EXPECT_NE(device, event);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(device));
  Devices().Unregister("\\\\.\\Probe");
}

TEST(Win32Mappings, AddressesResolveToTheirAreaOnly) {
  uint8_t area[300] = {};
  const uint32_t address = MapIntoProcess(area, sizeof area);
  ASSERT_NE(address, 0u);
  EXPECT_EQ(ResolveUserAddress(address).data(), area);
  // The result covers the rest of the area from the given address: offset 299 of 300 leaves 1
  // byte, and offset 300 is already outside.
  EXPECT_EQ(ResolveUserAddress(address + 299).size(), 1u);
  EXPECT_TRUE(ResolveUserAddress(address + 300).empty());
  // Has to happen before area goes out of scope, or the address would still resolve to a dead
  // stack buffer.
  EXPECT_TRUE(UnmapFromProcess(address));
  EXPECT_TRUE(ResolveUserAddress(address).empty());
}

}  // namespace
}  // namespace win32
