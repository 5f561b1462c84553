/*
 * Runs the sample driver under the host the way a server would use it: a device list is loaded,
 * requests go in through the Win32 calls, and the host is unloaded. The fixture gives each test
 * its own kernel on a manual clock and its own host, but the driver's call log, counters and
 * failure switches sit in the one Probe(), which SetUp therefore resets. Device handles are opened
 * after the load, since the names exist only while the driver is loaded. UnloadClean then checks
 * that pool blocks, threads, ports, interrupts and mappings are back to zero.
 */
#include "platform/wdm/driver_host.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wdm/tests/fakes/manual_kernel.h"
#include "platform/wdm/tests/fakes/sample_driver.h"
#include "platform/win32/device.h"
#include "platform/win32/event_handles.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"

namespace wdm {
namespace {

using testing::ManualKernel;
using testing::Probe;
using testing::SampleDriverEntry;
namespace sample = wdm::testing;

// A PCI board with a register window (byte 0: interrupt status, bit 0), twelve ports and an
// interrupt.
class TestBoard final : public SimBoard {
 public:
  explicit TestBoard(uint16_t deviceId) : deviceId_(deviceId) {}
  // The IDs are stored low byte first: device 0x41 gives the bytes 45 50 41 00, from which the
  // driver rebuilds 0x41 out of bytes 2 and 3.
  std::vector<uint8_t> ConfigSpace() const override {
    std::vector<uint8_t> config(64, 0);
    config[0] = 0x45;
    config[1] = 0x50;
    config[2] = static_cast<uint8_t>(deviceId_);
    config[3] = static_cast<uint8_t>(deviceId_ >> 8);
    return config;
  }
  // Lends a pointer into this object, so the driver's register accesses and the test's look at
  // window are the same bytes. The board must outlive the mapping.
  std::vector<MemoryWindow> MemoryWindows() override { return {{0, window.data(), 0x100}}; }
  uint32_t PortCount() const override { return 12; }
  // The offset counts from the line's port base: with port=0x300 a write to 0x303 arrives as
  // offset 3. Offsets must stay below PortCount(), the size of the array.
  uint8_t ReadPort8(uint32_t offset) override { return ports[offset]; }
  void WritePort8(uint32_t offset, uint8_t value) override { ports[offset] = value; }
  bool HasInterrupt() const override { return true; }
  // The line is borrowed, not owned, and is null outside the span from Attach to Detach.
  void Attach(const InterruptLine* l) override { line = l; }
  void Detach() override { line = nullptr; }

  // Sets the status bit before raising the line, because the driver's routine reads that bit to
  // decide whether the interrupt is its own. Returns false when no line is attached or no routine
  // claims it.
  bool Interrupt() {
    window[0] = 1;
    return line != nullptr && line->Raise();
  }

  std::array<uint8_t, 0x100> window{};
  std::array<uint8_t, 12> ports{};
  const InterruptLine* line = nullptr;

 private:
  uint16_t deviceId_;
};

// Equipment with nothing a driver reaches (a bus line's nodes); counts how many live.
class QuietEquipment final : public SimBoard {
 public:
  QuietEquipment() { ++alive; }
  ~QuietEquipment() override { --alive; }
  // Shared by all instances and not reset by the fixture, so it gets back to 0 only when each
  // board made has been destroyed.
  static inline int alive = 0;
};

BoardModels Models() {
  BoardModels models;
  // Reading a setting is what marks it as known. The value is dropped, but without this Get the
  // key 'line' would be reported as read by no part of the model.
  models.Register("Quiet", [](const BoardSettings& settings) {
    (void)settings.Get("line", 0);
    return std::make_unique<QuietEquipment>();
  });
  models.Register("TestBoard", [](const BoardSettings& settings) {
    const uint64_t device = settings.Get("device", 0x41);
    // Checked before the cast, which would turn 0x10000 into 0 without a word. The problem is only
    // reported; the board is still made, so its device can start.
    if (device > 0xFFFF) settings.Problem("device=" + std::to_string(device) + " is no device ID");
    return std::make_unique<TestBoard>(static_cast<uint16_t>(device));
  });
  return models;
}

constexpr char kMachine[] =
    "# a board, a root device, a bad line and an unknown model\n"
    "PCI\\VEN_5045&DEV_0041;PCI\\VEN_5045 TestBoard port=0x300 device=0x41\n"
    "TIME_MS10000\n"
    "PCI\\VEN_1;;X\n"
    "PCI\\VEN_6666 NoSuchBoard port=0x310\n";

class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override { Probe().Reset(); }
  // A failed ASSERT leaves the test body early, perhaps with the driver still loaded, so the
  // unload is made up for here. Planned pool failures that a test did not use up are dropped as
  // well.
  void TearDown() override {
    if (host.IsLoaded()) host.Unload();
    ClearPoolFailures();
  }

  // Valid only after a load whose entry 0 is a TestBoard, as in kMachine; the cast does not check
  // it.
  TestBoard* Board() { return static_cast<TestBoard*>(host.BoardOfEntry(0)); }

  // Unloads and checks that nothing stays behind.
  void UnloadClean() {
    // Handles still open are closed by the unload itself, so a test may call this with a device
    // open.
    const UnloadReport report = host.Unload();
    EXPECT_TRUE(report.Clean());
    EXPECT_EQ(PoolUsageOfTag(sample::kSampleTag).blocks, 0u);
    // The total also covers the driver's globals, which carry a different tag from the one checked
    // above.
    EXPECT_EQ(PoolUsageTotal().blocks, 0u);
    EXPECT_EQ(LiveSystemThreadCount(), 0u);
    EXPECT_EQ(ClaimedPortRangeCount(), 0u);
    EXPECT_EQ(ConnectedInterruptCount(), 0u);
    EXPECT_EQ(LiveMdlCount(), 0u);
    EXPECT_EQ(win32::MappedAreaCount(), 0u);
    // The link is an object of its own beside the device, so its removal is checked by trying the
    // name.
    EXPECT_EQ(win32::CreateFile("\\\\.\\SampleDevice0"), win32::INVALID_HANDLE_VALUE);
  }

  // Must be declared before host: the host is built on this kernel, and members are destroyed in
  // reverse order, so the host goes while the kernel still lives.
  ManualKernel k;
  DriverHost host{k.TheKernel(), Models()};
};

// A key that neither the host nor the board's model reads does nothing, so it is reported
// with its line; so is a value the model cannot use. The devices still load.
TEST_F(DriverHostTest, SettingsNobodyReadsAndValuesAModelRefusesAreReportedWithTheirLine) {
  const LoadReport report = host.LoadWithDeviceList(
      SampleDriverEntry,
      "# two devices\n"
      "PCI\\VEN_5045&DEV_0041 TestBoard port=0x300 device=0x10000 devcie=0x41\n"
      "TIME_MS10000 ports=4 tick=1\n");
  EXPECT_EQ(report.devicesStarted, 2u);
  const std::vector<std::string> expected = {
      "device list line 2 (PCI\\VEN_5045&DEV_0041): device=65536 is no device ID",
      "device list line 2 (PCI\\VEN_5045&DEV_0041): setting 'devcie' is read by no part of board "
      "model TestBoard; ignored",
      "device list line 3 (TIME_MS10000): setting 'tick' is read by no device without a board "
      "model; ignored",
  };
  EXPECT_EQ(report.failures, expected);
}

// Loads the same host twice to show that an unload leaves nothing in the way of the next load. The
// unit numbers start at 0 again because the counter lives in the globals that the driver frees at
// unload.
TEST_F(DriverHostTest, LoadUseUnloadAndLoadAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Probe and trace both outlive a round; uncleared, the exact call list below would still hold
    // the first round's calls.
    Probe().Reset();
    k.Trace().Clear();
    const LoadReport report = host.LoadWithDeviceList(SampleDriverEntry, kMachine);
    EXPECT_EQ(report.driverEntry, STATUS_SUCCESS);
    EXPECT_EQ(report.devicesAdded, 2u);
    EXPECT_EQ(report.devicesStarted, 2u);
    ASSERT_EQ(report.failures.size(), 2u);
    // With position 0, rfind can match only at the start, so this is a prefix check.
    EXPECT_EQ(report.failures[0].rfind("device list line 4: an empty hardware ID", 0), 0u);
    EXPECT_NE(report.failures[1].find(
                  "device list line 5 (PCI\\VEN_6666): unknown board model NoSuchBoard"),
              std::string::npos);
    EXPECT_TRUE(k.Trace().Contains("device list line 4"));
    EXPECT_EQ(Probe().Calls(),
              (std::vector<std::string>{
                  "DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velomarch",
                  "AddDevice PCI\\VEN_5045&DEV_0041", "AddDevice TIME_MS10000"}));
    for (const auto& node : host.Nodes()) {
      // The sample driver never touches this flag, so its being clear is not the driver's doing.
      EXPECT_EQ(node->physicalDevice->attachedDevice->flags & DO_DEVICE_INITIALIZING, 0u);
      EXPECT_TRUE(node->started);
    }

    // The driver registers the link as SampleDevice0; the upper case here shows that names are
    // matched without regard to case.
    const win32::HANDLE device = win32::CreateFile("\\\\.\\SAMPLEDEVICE0");
    ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::GetLastError(), win32::Win32Error::Success);
    std::array<uint8_t, 6> record{1, 2, 3, 4, 5, 6};
    uint32_t returned = 0;
    // One array serves as input and output. The driver only reports min(6, 6) = 6 bytes and leaves
    // the system buffer alone, so the record comes back just as it went in.
    EXPECT_TRUE(win32::DeviceIoControl(device, sample::kEcho, record.data(), 6, record.data(), 6,
                                       &returned));
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(record, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(win32::CloseHandle(device));
    EXPECT_TRUE(k.Trace().Contains("Entering SampleDevice::OnCreate"));
    const auto calls = Probe().Calls();
    // A single CloseHandle sends two requests, Cleanup and then Close. Only the tail is compared,
    // since the load's calls come before it.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"Create 0", "Cleanup 0", "Close 0"}));
    UnloadClean();
    const auto last = Probe().Calls();
    EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
              (std::vector<std::string>{"Remove 1", "Remove 0", "Unload"}));  // newest first
  }
}

TEST_F(DriverHostTest, DevicesGetTheirIdsAndTheBoardsResources) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  // "PCI\VEN_5045&DEV_0041\0PCI\VEN_5045\0\0" and "TIME_MS10000\0\0".
  EXPECT_EQ(Probe().hardwareIdSizes, (std::vector<uint32_t>{22 + 13 + 1, 13 + 1}));
  EXPECT_EQ(Probe().pciDeviceIds, (std::vector<uint32_t>{0x41}));  // the root device has none
  // One entry for each start, in list order: the board's device first, then the root device, whose
  // list is empty because it has no board.
  ASSERT_EQ(Probe().startResources.size(), 2u);
  const ResourceList& resources = Probe().startResources[0];
  const Resource* memory = FindResource(resources, ResourceType::Memory, 0);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->length, 0x100u);
  const Resource* ports = FindResource(resources, ResourceType::Port);
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(ports->start, 0x300u);
  EXPECT_EQ(ports->length, 12u);
  ASSERT_NE(FindResource(resources, ResourceType::Interrupt), nullptr);
  EXPECT_TRUE(Probe().startResources[1].empty());
  EXPECT_EQ(Board()->ports[3], 0x8B);  // the driver programmed the board through its ports
  EXPECT_EQ(host.BoardOfEntry(1), nullptr);
  // An index beyond the list gives null, the same answer as an entry without a board.
  EXPECT_EQ(host.BoardOfEntry(9), nullptr);
}

TEST_F(DriverHostTest, ABoardInterruptRunsTheRoutineThenTheDpc) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  // The counters are read without any wait, so the routine and its DPC must both have run by the
  // time this returns.
  EXPECT_TRUE(Board()->Interrupt());
  EXPECT_EQ(Probe().interrupts, 1);
  EXPECT_EQ(Probe().dpcs, 1);
  EXPECT_EQ(Board()->window[0], 0);  // acknowledged
  // Not the board's (status bit clear): unclaimed, no DPC.
  EXPECT_FALSE(Board()->line->Raise());
  // Still 1 from the first interrupt: the routine returns false before it counts or queues
  // anything.
  EXPECT_EQ(Probe().dpcs, 1);
  EXPECT_EQ(UnclaimedInterruptCount(), 1u);
  UnloadClean();
}

TEST_F(DriverHostTest, RequestsCarryTheTrueLengthsAndStatusesBecomeLastErrors) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  const win32::HANDLE device = win32::CreateFile("\\\\.\\SampleDevice0");
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);

  struct Case {
    uint32_t in, out;
  };
  // Covers no input at all and an input shorter than, equal to and longer than the output. For
  // {40, 12} the driver must see 40 and 12 themselves, not the 40 bytes of the buffer they share.
  for (const Case c : {Case{0, 8}, Case{3, 8}, Case{8, 8}, Case{40, 12}}) {
    SCOPED_TRACE(c.in);
    std::vector<uint8_t> input(c.in, 0xEE), output(c.out, 0);
    // Starts at a value no call here returns, so a count that is never written shows up.
    uint32_t returned = 99;
    ASSERT_TRUE(win32::DeviceIoControl(device, sample::kLengths, input.data(), c.in, output.data(),
                                       c.out, &returned));
    EXPECT_EQ(returned, 8u);
    // The driver answers with two 32-bit words: the input length in bytes 0 to 3 and the output
    // length in bytes 4 to 7.
    uint32_t seenIn = 0, seenOut = 0;
    std::memcpy(&seenIn, output.data(), 4);
    std::memcpy(&seenOut, output.data() + 4, 4);
    EXPECT_EQ(seenIn, c.in);
    EXPECT_EQ(seenOut, c.out);
  }

  // A short output: the driver refuses; FALSE, the mapped error, no bytes.
  std::array<uint8_t, 4> shortOut{};
  // Set to 99 again to show that a failed call also writes the count, as 0.
  uint32_t returned = 99;
  EXPECT_FALSE(
      win32::DeviceIoControl(device, sample::kLengths, nullptr, 0, shortOut.data(), 4, &returned));
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::InvalidParameter);
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(win32::DeviceIoControl(device, 0x224CA0, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::InvalidParameter);

  // Echo of a longer input into a shorter output: the output's length only.
  std::array<uint8_t, 8> in{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 3> out{};
  // The driver reports min(8, 3) = 3. The system buffer holds all eight bytes, but only three may
  // reach the caller.
  EXPECT_TRUE(
      win32::DeviceIoControl(device, sample::kEcho, in.data(), 8, out.data(), 3, &returned));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(out, (std::array<uint8_t, 3>{1, 2, 3}));

  // A driver that claims more than the output holds is cut to it.
  std::array<uint8_t, 5> claimed{};
  // The driver claims 5 + 100 = 105 bytes. Copying that many would run 100 bytes past the caller's
  // array, so the host cuts the count to 5 and leaves a trace.
  EXPECT_TRUE(
      win32::DeviceIoControl(device, sample::kOverclaim, nullptr, 0, claimed.data(), 5, &returned));
  EXPECT_EQ(returned, 5u);
  EXPECT_TRUE(k.Trace().Contains("reported 105 bytes for an output of 5"));

  // A number that is no handle and a name that is no device fail with different errors, which a
  // server can tell apart.
  EXPECT_FALSE(win32::DeviceIoControl(0x7777, sample::kEcho, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::InvalidHandle);
  EXPECT_EQ(win32::CreateFile("\\\\.\\SampleDevice7"), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::FileNotFound);
  EXPECT_TRUE(win32::CloseHandle(device));
  EXPECT_FALSE(win32::CloseHandle(device));
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::InvalidHandle);
}

#if defined(__SANITIZE_ADDRESS__)
// Built only with AddressSanitizer, since a read one byte past a heap block would otherwise
// usually go unnoticed.
TEST_F(DriverHostTest, TheSystemBufferIsExactlyTheLargerLength) {
  // This style starts the test program afresh for the death statement instead of relying on a bare
  // fork, which would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The load sits inside the lambda so that it happens only in the child process; the parent's
  // host stays unloaded.
  auto readPastTheBuffer = [this] {
    host.LoadWithDeviceList(SampleDriverEntry, kMachine);
    const win32::HANDLE device = win32::CreateFile("\\\\.\\SampleDevice0");
    std::array<uint8_t, 16> buffer{};
    uint32_t returned = 0;
    // With lengths 6 and 16 the buffer is 16 bytes and the driver reads index 16, the first byte
    // beyond it. Any slack in the allocation would hide the read and fail the test.
    win32::DeviceIoControl(device, sample::kReadPastInput, buffer.data(), 6, buffer.data(), 16,
                           &returned);
  };
  EXPECT_DEATH(readPastTheBuffer(), "heap-buffer-overflow");
}
#endif

TEST_F(DriverHostTest, UserEventsAreReferencedByHandle) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  const win32::HANDLE device = win32::CreateFile("\\\\.\\SampleDevice0");
  const win32::HANDLE event = win32::CreateEvent(false, false);
  ASSERT_NE(event, 0u);

  // Sends a packed six-byte record with the handle at offset 2, hence the memcpy. It goes through
  // IoControlStatus to see the driver's own status, which DeviceIoControl would turn into a Win32
  // error.
  auto registerHandle = [&](uint32_t handle) {
    uint8_t registration[6] = {1, 0};
    std::memcpy(registration + 2, &handle, 4);
    return win32::Devices().IoControlStatus(device, sample::kRegister, registration, 6, nullptr, 0,
                                            nullptr);
  };
  EXPECT_EQ(registerHandle(event), STATUS_SUCCESS);
  // A timeout of 0 only polls: registering the event must not signal it.
  EXPECT_EQ(win32::WaitForSingleObject(event, 0), win32::WaitResult::Timeout);
  uint32_t returned = 0;
  EXPECT_TRUE(win32::DeviceIoControl(device, sample::kSignal, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(win32::WaitForSingleObject(event, 0), win32::WaitResult::Object0);

  // The driver's reference keeps the event alive after the server closes its handle.
  EXPECT_TRUE(win32::CloseHandle(event));
  // The driver lets go of its old event before it looks up the new handle, so after this failure
  // it has no event registered.
  EXPECT_EQ(registerHandle(event), STATUS_INVALID_HANDLE);
  EXPECT_EQ(registerHandle(0), STATUS_INVALID_HANDLE);
  // A live handle of the wrong kind gets a status of its own, distinct from that of a dead or zero
  // handle.
  EXPECT_EQ(registerHandle(device), STATUS_OBJECT_TYPE_MISMATCH);
  const win32::HANDLE named = win32::CreateEvent(true, false, "SampleEvent");
  // Opened with the right to wait only. The driver asks for the right to change the event's state,
  // so this handle is refused although it names a live event.
  const win32::HANDLE waitOnly = win32::OpenEvent(win32::SYNCHRONIZE, "SampleEvent");
  EXPECT_EQ(registerHandle(waitOnly), STATUS_ACCESS_DENIED);
  // Through DeviceIoControl the failure is FALSE with the mapped error.
  uint8_t registration[6] = {1, 0, 0, 0, 0, 0};
  EXPECT_FALSE(
      win32::DeviceIoControl(device, sample::kRegister, registration, 6, nullptr, 0, &returned));
  EXPECT_EQ(win32::GetLastError(), win32::Win32Error::InvalidHandle);

  win32::CloseHandle(waitOnly);
  win32::CloseHandle(named);
  win32::CloseHandle(device);
  UnloadClean();
}

TEST_F(DriverHostTest, AMappedAreaResolvesToTheDriversBytesUntilReleased) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  const win32::HANDLE device = win32::CreateFile("\\\\.\\SampleDevice0");
  // Word 1 carries the size in and the area's address out. The request succeeds even when no area
  // could be made, so an address of 0 is the only sign of that.
  auto mapArea = [&](uint32_t op, uint32_t size) {
    uint32_t words[2] = {op, size};
    uint32_t returned = 0;
    EXPECT_TRUE(win32::DeviceIoControl(device, sample::kMapArea, words, 8, words, 8, &returned));
    EXPECT_EQ(returned, 8u);
    return words[1];
  };
  // Reads a byte through the driver's own pointer. A value written through the user address and
  // seen here proves that both reach the same memory.
  auto peek = [&](uint32_t offset) {
    uint8_t buffer[4];
    std::memcpy(buffer, &offset, 4);
    uint32_t returned = 0;
    EXPECT_TRUE(win32::DeviceIoControl(device, sample::kPeekArea, buffer, 4, buffer, 1, &returned));
    return buffer[0];
  };

  const uint32_t address = mapArea(1, 100);
  ASSERT_NE(address, 0u);
  std::span<uint8_t> area = win32::ResolveUserAddress(address);
  ASSERT_EQ(area.size(), 100u);
  EXPECT_EQ(area[99], 0);  // zero-filled
  area[42] = 0x5C;
  EXPECT_EQ(peek(42), 0x5C);

  // Created again: a new, zero-filled area at a new address; the old one resolves to nothing.
  const uint32_t second = mapArea(1, 64);
  // The old address is not handed out again at once, so a stale one resolves to nothing instead of
  // to the new area.
  EXPECT_NE(second, address);
  EXPECT_TRUE(win32::ResolveUserAddress(address).empty());
  EXPECT_EQ(win32::ResolveUserAddress(second).size(), 64u);
  // The driver takes this op as a release; it ignores the size and answers with address 0.
  EXPECT_EQ(mapArea(0xFFFFFFFFu, 0), 0u);
  EXPECT_TRUE(win32::ResolveUserAddress(second).empty());
  EXPECT_TRUE(win32::ResolveUserAddress(0x12345678).empty());

  // No pool: no area, address 0.
  k.TheKernel().FailNext(KernelCall::MapUserMemory);
  // The pool block and its MDL already exist when the mapping fails, so the driver has to give
  // both back; UnloadClean would find them otherwise.
  EXPECT_EQ(mapArea(1, 16), 0u);
  FailNextPoolAllocations(sample::kSampleTag, 1);
  EXPECT_EQ(mapArea(1, 16), 0u);
  EXPECT_EQ(mapArea(1, 0xFFFFFFFFu), 0u);  // too large a size is no area either
  // The planned failures were used up by the calls before, so the same request works again.
  EXPECT_EQ(mapArea(1, 16) != 0u, true);
  win32::CloseHandle(device);
  UnloadClean();  // the driver releases the area at remove
}

TEST_F(DriverHostTest, ADriverTimerChainRunsOnTheManualClock) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  const win32::HANDLE device = win32::CreateFile("\\\\.\\SampleDevice0");
  uint32_t returned = 0;
  ASSERT_TRUE(
      win32::DeviceIoControl(device, sample::kStartTimer, nullptr, 0, nullptr, 0, &returned));
  // The timer runs for 1 ms and its DPC sets it again, so 5 ms give five ticks within one advance.
  k.Clock().AdvanceMs(5);
  EXPECT_EQ(Probe().timerTicks, 5);
  // One microsecond short of the sixth period; the single microsecond that follows completes it.
  k.Clock().AdvanceUs(999);
  EXPECT_EQ(Probe().timerTicks, 5);
  k.Clock().AdvanceUs(1);
  EXPECT_EQ(Probe().timerTicks, 6);
  // Unloading with the chain running: the driver cancels it at remove, nothing is left.
  win32::CloseHandle(device);
  UnloadClean();
  // Five more periods pass on the clock. A timer left queued would fire now, on a device that is
  // gone.
  k.Clock().AdvanceMs(5);
  EXPECT_EQ(Probe().timerTicks, 6);
}

TEST_F(DriverHostTest, UnloadClosesOpenHandlesFirstAndWaitsForThreads) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  const win32::HANDLE device = win32::CreateFile("\\\\.\\SampleDevice0");
  uint32_t returned = 0;
  // The thread sleeps until the device is removed, so the unload cannot finish unless the driver
  // wakes it.
  ASSERT_TRUE(win32::DeviceIoControl(device, sample::kThread, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(LiveSystemThreadCount(), 1u);
  UnloadClean();
  const auto calls = Probe().Calls();
  const auto cleanup = std::find(calls.begin(), calls.end(), "Cleanup 0");
  const auto remove = std::find(calls.begin(), calls.end(), "Remove 0");
  // Checked before the iterator is used below, where cleanup + 1 is read.
  ASSERT_NE(cleanup, calls.end());
  EXPECT_LT(cleanup, remove);
  EXPECT_EQ(*(cleanup + 1), "Close 0");
  // The server's handle is dead now; closing it reaches nothing.
  EXPECT_FALSE(win32::DeviceIoControl(device, sample::kEcho, nullptr, 0, nullptr, 0, &returned));
  // The server still owns the handle number, so closing it succeeds; the count below shows that no
  // second Close reached the driver.
  EXPECT_TRUE(win32::CloseHandle(device));
  const auto after = Probe().Calls();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Close 0"), 1);
}

// A '-' line's board lives from the load to the unload and no device is presented for it; a
// board there with hardware to wire, or a port= that nothing would wire, is reported.
TEST_F(DriverHostTest, ADashLineKeepsItsBoardWithNoDeviceUntilTheUnload) {
  const LoadReport report = host.LoadWithDeviceList(SampleDriverEntry,
                                                    "- Quiet line=1\n"
                                                    "TIME_MS10000\n"
                                                    "- TestBoard\n"
                                                    "- Quiet port=0x310\n");
  EXPECT_EQ(report.devicesAdded, 1u);
  // Both Quiet boards are kept, even the one whose port= is only reported. The TestBoard is not,
  // because nothing would wire its hardware.
  EXPECT_EQ(report.equipmentKept, 2u);
  EXPECT_EQ(Probe().Calls(),
            (std::vector<std::string>{
                "DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\Velomarch",
                "AddDevice TIME_MS10000"}));
  ASSERT_EQ(host.Nodes().size(), 1u);
  // Entry indexes count the '-' lines too: entry 0 is the first Quiet board and entry 2 the
  // refused TestBoard.
  EXPECT_NE(host.BoardOfEntry(0), nullptr);
  EXPECT_EQ(host.BoardOfEntry(2), nullptr);
  EXPECT_EQ(QuietEquipment::alive, 2);
  EXPECT_EQ(ClaimedPortRangeCount(), 0u);
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_NE(report.failures[0].find("line 3 (-): board model TestBoard has ports, memory or an "
                                    "interrupt"),
            std::string::npos)
      << report.failures[0];
  EXPECT_NE(report.failures[1].find("line 4 (-): setting 'port' is read by no part of board "
                                    "model Quiet"),
            std::string::npos)
      << report.failures[1];
  UnloadClean();
  EXPECT_EQ(QuietEquipment::alive, 0);
}

TEST_F(DriverHostTest, FailedDevicesAreLeftOutAndTheOthersLoad) {
  const LoadReport report = host.LoadWithDeviceList(SampleDriverEntry,
                                                    "FAIL_ME\n"
                                                    "UNIT0_A\n"
                                                    "UNIT0_B\n"
                                                    "PCI\\VEN_5045 TestBoard port=0x300\n"
                                                    "PCI\\VEN_5046 TestBoard port=0x308\n"
                                                    "PCI\\VEN_5047 TestBoard\n");
  // UNIT0_A and the board at 0x300 are left. Each failure drops its own line and the load goes on
  // with the next.
  EXPECT_EQ(report.devicesAdded, 2u);
  ASSERT_EQ(report.failures.size(), 4u);
  EXPECT_NE(report.failures[0].find("line 1 (FAIL_ME): AddDevice failed with 0xC000000E"),
            std::string::npos);
  EXPECT_NE(report.failures[1].find("line 3 (UNIT0_B): AddDevice failed with 0xC0000035"),
            std::string::npos);
  // Twelve ports from 0x300 reach 0x30B, so a range from 0x308 overlaps the last four of them.
  EXPECT_NE(report.failures[2].find("line 5 (PCI\\VEN_5046): ports 0x308+12 are taken"),
            std::string::npos);
  EXPECT_NE(report.failures[3].find(
                "line 6 (PCI\\VEN_5047): the board has ports and the line gives no port="),
            std::string::npos);
  EXPECT_EQ(ClaimedPortRangeCount(), 1u);
  UnloadClean();

  // No pool for the ID buffer: that device is left out.
  Probe().Reset();
  FailNextPoolAllocations(sample::kGlobalsTag, 1);
  // This allocation is made in the driver entry, so its failure ends the whole load, unlike a
  // failure in AddDevice, which costs one device.
  EXPECT_EQ(host.LoadWithDeviceList(SampleDriverEntry, "TIME_HW\n").driverEntry,
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(host.IsLoaded());
  FailNextPoolAllocations(sample::kSampleTag, 1);  // the first ID buffer
  // TIME_HW meets the single planned failure and is left out; TIME_MS10000 then gets its buffer.
  const LoadReport second = host.LoadWithDeviceList(SampleDriverEntry, "TIME_HW\nTIME_MS10000\n");
  EXPECT_EQ(second.devicesAdded, 1u);
  EXPECT_NE(second.failures.at(0).find("AddDevice failed with 0xC000009A"), std::string::npos);
  UnloadClean();
}

TEST_F(DriverHostTest, WhatTheDriverLeavesIsReportedAndCleared) {
  host.LoadWithDeviceList(SampleDriverEntry, kMachine);
  // Set after the load because the driver reads these flags only at remove and at unload.
  Probe().leakADevice = true;
  Probe().leakPool = true;
  const UnloadReport report = host.Unload();
  EXPECT_EQ(report.devicesLeft, 2u);
  EXPECT_FALSE(report.Clean());
  EXPECT_TRUE(
      k.Trace().Contains("unload: device \\Device\\SampleDevice0 left by the driver; deleted"));
  EXPECT_TRUE(k.Trace().Contains("unload: pool tag 'Smpl' holds 1 blocks"));
  // The block is the driver's globals. The host reports it but does not free it, which is why the
  // test does so next.
  EXPECT_EQ(PoolUsageOfTag(sample::kGlobalsTag).blocks, 1u);
  sample::FreeSampleLeftovers();
  EXPECT_EQ(PoolUsageTotal().blocks, 0u);
  // The driver skipped its own link deletion, so the host must have cleared the name along with
  // the device.
  EXPECT_EQ(win32::CreateFile("\\\\.\\SampleDevice0"), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(ClaimedPortRangeCount(), 0u);
}

}  // namespace
}  // namespace wdm
