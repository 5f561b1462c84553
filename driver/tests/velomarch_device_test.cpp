// The default device driven through the win32 device calls, as the server drives it.
#include "driver/velomarch_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/board_devices.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/field_bus_card.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/interrupt.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/trace.h"
#include "platform/win32/win32_api.h"
#include "sim/board_windows.h"
#include "sim/boards.h"
#include "sim/cif_card.h"

namespace {

using driver_testing::Answer;
using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::RecordingCore;

// The device calls take a raw 32-bit code, so the tests can also send values that have no
// enumerator, such as 0x222FFC below.
constexpr uint32_t Code(DriverRequestCode code) { return static_cast<uint32_t>(code); }

// The kind is narrowed to 16 bits because the registration record carries it that way. A handle of
// 0 serves the release request, which names no event.
std::vector<uint8_t> Registration(UserEventKind kind, uint32_t handle) {
  return Bytes(VosDrvEventRegistration{static_cast<int16_t>(kind), handle});
}

// Builds a command record whose buffer is never shorter than the 12 header bytes, while the header
// keeps the length it was given. CommandRecord(11) is therefore a 12-byte buffer announcing 11,
// and CommandRecord(20) is consistent. Each byte from 12 on holds its own index, cut to eight
// bits, so a shifted or truncated copy shows up in a comparison.
std::vector<uint8_t> CommandRecord(uint16_t length, int16_t code = 5) {
  std::vector<uint8_t> record(length < 12 ? 12 : length, 0);
  CommandRecordHeader header{code, 3, 0, 0, 0, length};
  std::memcpy(record.data(), &header, sizeof header);
  for (size_t i = 12; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  return record;
}

// Starts one simulated base board numbered 0x41 and opens its device for each test. The tests send
// requests through the handle, raise interrupts with board->Tick(), and then look at events, board
// registers or the calls recorded by the core.
class DefaultDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    board = std::make_shared<sim::BaseBoard>(0x41);
    // The machine gets a shared pointer and the fixture keeps the other, so a test can raise
    // interrupts and read registers on the same board the driver uses.
    const auto report = machine.Load({ListedDevice("PCI\\VEN_1172&DEV_0041", board)});
    ASSERT_EQ(report.devicesStarted, 1u);
    device = win32::CreateFile("\\\\.\\VelomarchDevice0");
    ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  }
  // A test that closes the device itself must put INVALID_HANDLE_VALUE into the member, or the
  // closed handle would be passed here a second time.
  void TearDown() override {
    win32::CloseHandle(device);
    for (win32::HANDLE event : events) win32::CloseHandle(event);
  }

  // Creates an auto-reset event that starts unset and records it in the list, so TearDown closes
  // it even when the test stops early at a failed assertion.
  win32::HANDLE NewEvent() {
    events.push_back(win32::CreateEvent(false, false));
    return events.back();
  }

  // Polls with a zero timeout, so it never blocks. A successful wait also resets the event: asking
  // twice after one signal gives true and then false, and the tests use this to count signals.
  bool Set(win32::HANDLE event) {
    return win32::WaitForSingleObject(event, 0) == win32::WaitResult::Object0;
  }

  // Declared before the machine, so it is constructed first and destroyed last. The recording core
  // thus outlives the driver that calls into it.
  RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::BaseBoard> board;
  win32::HANDLE device = win32::INVALID_HANDLE_VALUE;
  std::vector<win32::HANDLE> events;
};

TEST_F(DefaultDevice, SignatureAndBoardNumber) {
  const Answer signature = Ioctl(device, Code(DriverRequestCode::ReadDriverSignature), {}, 24);
  ASSERT_TRUE(signature.ok);
  EXPECT_EQ(signature.returned, 24u);
  uint32_t values[6];
  std::memcpy(values, signature.out.data(), sizeof values);
  // The signature is six 32-bit words holding 1 to 6, which accounts for the 24 bytes asked for.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(values[i], i + 1);

  const Answer number = Ioctl(device, Code(DriverRequestCode::ReadNumberDevice), {}, 2);
  ASSERT_TRUE(number.ok);
  EXPECT_EQ(number.returned, 2u);
  // The number comes back as two bytes with the low one first, so byte 0 alone holds 0x41.
  EXPECT_EQ(number.out[0], 0x41);

  EXPECT_TRUE(Ioctl(device, Code(DriverRequestCode::EventClear), {}, 0).ok);
}

TEST_F(DefaultDevice, UnknownCodesAndHecFailWithInvalidParameter) {
  for (uint32_t code :
       {0x222FFCu, Code(DriverRequestCode::HandlingHec), Code(DriverRequestCode::PortRead)}) {
    // The record is well formed and the output as large as the input, so the refusal comes from
    // the code and not from the lengths.
    const Answer answer = Ioctl(device, code, CommandRecord(16), 16);
    EXPECT_FALSE(answer.ok) << std::hex << code;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter);
    EXPECT_EQ(answer.returned, 0u);
  }
  EXPECT_TRUE(core.Commands().empty());
}

TEST_F(DefaultDevice, OpeningTracesTheEntry) {
  // SetUp has already opened the device once. The capture begins after that, so the lines found
  // below come from the second open and close.
  wdm::ScopedTraceCapture capture;
  const win32::HANDLE second = win32::CreateFile("\\\\.\\VelomarchDevice0");
  ASSERT_NE(second, win32::INVALID_HANDLE_VALUE);
  win32::CloseHandle(second);
  bool traced = false;
  for (const std::string& line : capture->Texts("Velomarch")) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("Entering VelomarchDevice::", 0) == 0) traced = true;
  }
  EXPECT_TRUE(traced);
  EXPECT_TRUE(capture->Contains("Entering VelomarchDevice::Create"));
}

TEST_F(DefaultDevice, MotionRegistrationWithoutHandleFailsAndReleaseAllStillWorks) {
  // A motion registration with handle 0 gets its own status, InsufficientResources, while a
  // nonzero handle that names nothing gives InvalidHandle in the next test. Releasing everything
  // needs no handle and still succeeds after the failure.
  const Answer motion = Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                              Registration(UserEventKind::Motion, 0), 0);
  EXPECT_FALSE(motion.ok);
  EXPECT_EQ(motion.error, win32::ErrorFromNtStatus(win32::NtStatus::InsufficientResources));
  EXPECT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::ReleaseAll, 0), 0)
                  .ok);
}

TEST_F(DefaultDevice, ABadHandleLeavesOnlyItsSlotEmpty) {
  const win32::HANDLE service = NewEvent();
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::Service, service), 0)
                  .ok);
  // Two different ways to fail: 0x7777 names no object at all, while the device handle further
  // down is valid but does not name an event. Each has its own status, translated to the win32
  // error the caller sees.
  const Answer stale = Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                             Registration(UserEventKind::Motion, 0x7777), 0);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.error, win32::ErrorFromNtStatus(win32::NtStatus::InvalidHandle));
  const Answer device_handle = Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                                     Registration(UserEventKind::PlcInterrupt, device), 0);
  EXPECT_FALSE(device_handle.ok);
  EXPECT_EQ(device_handle.error, win32::ErrorFromNtStatus(win32::NtStatus::ObjectTypeMismatch));

  // Both flags are raised so that the tick also passes through the motion slot, whose registration
  // failed. The service event must be set all the same.
  ServiceSignalFlag.store(1);
  MotionSignalFlag.store(1);
  board->Tick();
  EXPECT_TRUE(Set(service));  // the other slot kept its event
}

TEST_F(DefaultDevice, MotionEventIsSetOnceAfterTheFlagAndNeverAfterRelease) {
  const win32::HANDLE motion = NewEvent();
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::Motion, motion), 0)
                  .ok);
  board->Tick();
  EXPECT_FALSE(Set(motion));  // no flag raised
  // The flag is raised from inside the core's tick. The deferred routine runs after that tick and
  // finds the flag, so a single interrupt is enough to set the event.
  core.SetTickAction([] { MotionSignalFlag.store(1); });
  board->Tick();
  EXPECT_EQ(core.Ticks(), 2);
  EXPECT_EQ(core.TicksInCoreMutex(), 2);
  EXPECT_TRUE(Set(motion));
  // The wait above consumed the signal, so a second success would mean the event had been set
  // twice for one flag.
  EXPECT_FALSE(Set(motion));
  // The driver takes the flag down when it signals; left standing, it would set the event again on
  // the following tick.
  EXPECT_EQ(MotionSignalFlag.load(), 0u);

  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::ReleaseAll, 0), 0)
                  .ok);
  // The tick action is still installed and raises the flag again here, so only the released
  // registration keeps the event quiet.
  board->Tick();
  EXPECT_FALSE(Set(motion));
}

TEST_F(DefaultDevice, FirstPlcSignalComesAtTheHundredthTickAfterRegistration) {
  // With 150 ticks already counted, a counter that was not reset would reach its limit before the
  // hundredth tick after the registration, and the check after 99 ticks would fail.
  for (int i = 0; i < 150; ++i) board->Tick();  // counted before: the registration resets
  const win32::HANDLE plc = NewEvent();
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::PlcSignal, plc), 0)
                  .ok);
  for (int i = 0; i < 99; ++i) board->Tick();
  EXPECT_FALSE(Set(plc));
  board->Tick();
  EXPECT_TRUE(Set(plc));
  // The signal is periodic: after the one at tick 100 the count starts over, so the next is due at
  // tick 200 and not at 199.
  for (int i = 0; i < 99; ++i) board->Tick();
  EXPECT_FALSE(Set(plc));
  board->Tick();
  EXPECT_TRUE(Set(plc));
}

TEST_F(DefaultDevice, NoTickUntilOpenedAndNoneForAForeignInterrupt) {
  // SetUp opened the device, so this leaves the driver started but with no open handle. The member
  // is invalidated because TearDown closes whatever it holds.
  win32::CloseHandle(device);
  device = win32::INVALID_HANDLE_VALUE;
  // An interrupt raised by another device must not enter the core, so the tick count stays at 0
  // until the board raises its own.
  board->ForeignInterrupt();
  EXPECT_EQ(core.Ticks(), 0);
  board->Tick();
  EXPECT_EQ(core.Ticks(), 1);         // closing keeps the cycle running
  EXPECT_EQ(board->Byte(0x103C), 1);  // the start programmed the board
  EXPECT_EQ(board->Byte(0x500), 0x40);
}

TEST_F(DefaultDevice, CommandRecordGoesToTheCoreAndComesBack) {
  // The core answers by overwriting the record it was given, and the same bytes travel back as the
  // output. The length passed in is the 20 the record announces, so length - 1 is byte 19.
  core.SetCommandAnswer([](uint8_t* record, uint32_t length) {
    record[8] = 0x2A;           // status
    record[length - 1] = 0x99;  // the reply's last byte
  });
  const std::vector<uint8_t> record = CommandRecord(20);
  const Answer answer = Ioctl(device, Code(DriverRequestCode::HandlingMov), record, 32);
  ASSERT_TRUE(answer.ok);
  // The returned count follows the length in the record, 20, and not the 32 bytes the caller
  // offered.
  EXPECT_EQ(answer.returned, 20u);
  ASSERT_EQ(core.Commands().size(), 1u);
  // The recording was taken before the answer was written: bytes 8 and 19 still hold what was sent
  // and not 0x2A and 0x99.
  EXPECT_EQ(core.Commands()[0].record, record);
  EXPECT_EQ(core.Commands()[0].length, 20u);
  EXPECT_TRUE(core.Commands()[0].inCoreMutex);
  EXPECT_EQ(answer.out[8], 0x2A);
  EXPECT_EQ(answer.out[19], 0x99);
}

TEST_F(DefaultDevice, PlcRecordReturnsItsReplyLength) {
  std::vector<uint8_t> record(16, 0);
  // The third field, 12, is the reply length. It decides how many bytes go back, independently of
  // the 16 bytes sent in.
  PlcRecordHeader header{4, 1, 12, {0, 0}};
  std::memcpy(record.data(), &header, sizeof header);
  // Buffered requests use one system buffer for both directions, sized for the larger of them.
  // With 16 bytes in and 12 out it has 16, which is the buffer length expected below.
  const Answer answer = Ioctl(device, Code(DriverRequestCode::HandlingPlc), record, 12);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 12u);
  ASSERT_EQ(core.PlcEntries().size(), 1u);
  EXPECT_EQ(core.PlcEntries()[0].length, 16u);        // the input length bounds its pairs
  EXPECT_EQ(core.PlcEntries()[0].bufferLength, 16u);  // the system buffer
}

TEST_F(DefaultDevice, ServiceRecordsTravelThroughTheQueue) {
  ServiceRecordFields record{};
  record.operation = static_cast<int16_t>(ServiceOperationCode::Arm);
  record.identifier = 7;
  record.armFlag = 1;
  record.limit = 3;
  // This is the last byte of the record: server[59] sits at byte 73, so the field begins at byte
  // 14. Finding 0x42 at out[73] shows that the whole 74 bytes came back.
  record.server[59] = 0x42;
  Answer answer = Ioctl(device, Code(DriverRequestCode::HandlingService), Bytes(record), 74);
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.returned, 74u);
  EXPECT_EQ(answer.out[6], 0);
  EXPECT_EQ(answer.out[73], 0x42);

  const win32::HANDLE service = NewEvent();
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::Service, service), 0)
                  .ok);
  // With a limit of 3 the first two ticks must leave the event unset and the third sets it. Arming
  // came before the registration, which is fine because no tick ran in between.
  board->Tick();
  board->Tick();
  EXPECT_FALSE(Set(service));
  board->Tick();
  EXPECT_TRUE(Set(service));

  // The identifier is still 7, so this asks about the entry armed above. The first poll reports 1
  // in byte 2 and takes the mark away, so the second reports 0.
  record.operation = static_cast<int16_t>(ServiceOperationCode::Poll);
  answer = Ioctl(device, Code(DriverRequestCode::HandlingService), Bytes(record), 74);
  EXPECT_EQ(answer.out[2], 1);
  answer = Ioctl(device, Code(DriverRequestCode::HandlingService), Bytes(record), 74);
  EXPECT_EQ(answer.out[2], 0);
}

TEST_F(DefaultDevice, FieldBusSizesAreKept) {
  // Only the middle field is the size. The fields around it are filled with ones so that reading
  // the wrong one would not give 64.
  FieldBusSizeRequest size{0xFFFFFFFF, 64, 0xFFFF};
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::FieldBusReadSize), Bytes(size), 0).ok);
  // 2048 is the largest size accepted; the test of lying lengths shows 2049 refused.
  size.size = 2048;
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::FieldBusWriteSize), Bytes(size), 0).ok);
  auto* velomarch = machine.DeviceAs<VelomarchDevice>("VelomarchDevice0");
  ASSERT_NE(velomarch, nullptr);
  EXPECT_EQ(velomarch->FieldBusReadSize(), 64);
  EXPECT_EQ(velomarch->FieldBusWriteSize(), 2048);
}

TEST_F(DefaultDevice, RequestsWithoutBuffersSucceedEmpty) {
  // Having no buffers at all counts as an empty request and succeeds without entering the core. A
  // buffer that is present but too short is refused instead, as the 23-byte signature and the
  // 73-byte service record show.
  for (DriverRequestCode code :
       {DriverRequestCode::HandlingMov, DriverRequestCode::HandlingPlc,
        DriverRequestCode::HandlingService, DriverRequestCode::ComunicaEvento,
        DriverRequestCode::ReadDriverSignature}) {
    const Answer answer = Ioctl(device, Code(code), {}, 0);
    EXPECT_TRUE(answer.ok) << std::hex << Code(code);
    EXPECT_EQ(answer.returned, 0u);
  }
  EXPECT_TRUE(core.Commands().empty());
  EXPECT_TRUE(core.PlcEntries().empty());
}

// Records whose lengths lie about the buffers that carry them: refused, nothing entered,
// nothing read or written past the exact-size buffers.
TEST_F(DefaultDevice, LyingLengthsAreRefused) {
  PlcRecordHeader plc{4, 1, 11, {0, 0}};
  // One byte short of the 74 a service record needs, but carrying the Arm operation, so a record
  // let through by mistake would show in the queue length checked at the end.
  std::vector<uint8_t> shortService(73, 0);
  shortService[0] = static_cast<uint8_t>(ServiceOperationCode::Arm);
  FieldBusSizeRequest tooLarge{0, 2049, 0};
  // Each row gives the input bytes and the output size, and most miss their limit by a single
  // byte: a reply of 11 against 10 bytes of output, for example, or a MOV record of 20 against 19.
  struct Case {
    const char* what;
    DriverRequestCode code;
    std::vector<uint8_t> in;
    uint32_t outLength;
  } cases[] = {
      {"MOV length 600 in 20 bytes", DriverRequestCode::HandlingMov, CommandRecord(600), 20},
      {"MOV length 11", DriverRequestCode::HandlingMov, CommandRecord(11), 12},
      {"MOV output shorter than its length", DriverRequestCode::HandlingMov, CommandRecord(20), 19},
      {"MOV header cut", DriverRequestCode::HandlingMov, std::vector<uint8_t>(11, 0x10), 11},
      {"PLC reply past the output", DriverRequestCode::HandlingPlc, Bytes(plc), 10},
      {"PLC header cut", DriverRequestCode::HandlingPlc, std::vector<uint8_t>(9, 0), 9},
      {"73-byte service record", DriverRequestCode::HandlingService, shortService, 74},
      {"73-byte service output", DriverRequestCode::HandlingService, std::vector<uint8_t>(74, 0),
       73},
      {"5-byte registration", DriverRequestCode::ComunicaEvento, std::vector<uint8_t>(5, 0), 0},
      {"field-bus size past the images", DriverRequestCode::FieldBusReadSize, Bytes(tooLarge), 0},
      {"7-byte field-bus size", DriverRequestCode::FieldBusWriteSize, std::vector<uint8_t>(7, 0),
       0},
      {"1-byte number", DriverRequestCode::ReadNumberDevice, {}, 1},
      {"23-byte signature", DriverRequestCode::ReadDriverSignature, {}, 23},
  };
  for (Case& c : cases) {
    // Only the first row meets this condition. The other MOV inputs have 20, 12 and 11 bytes and
    // pass through unchanged.
    if (c.in.size() >= 12 && c.code == DriverRequestCode::HandlingMov && c.in.size() > 20) {
      c.in.resize(20);  // the record claims 600 bytes but only 20 travel
    }
    const Answer answer = Ioctl(device, Code(c.code), c.in, c.outLength);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter) << c.what;
    EXPECT_EQ(answer.returned, 0u) << c.what;
  }
  EXPECT_TRUE(core.Commands().empty());
  EXPECT_TRUE(core.PlcEntries().empty());
  EXPECT_EQ(ServiceQueueLength(), 0);
  auto* velomarch = machine.DeviceAs<VelomarchDevice>("VelomarchDevice0");
  // The refused size of 2049 must not have been stored before it was checked, so the read size
  // still has its starting value.
  EXPECT_EQ(velomarch->FieldBusReadSize(), 0);
}

}  // namespace

namespace {

// The start's programming of the base board, as the board requires it.
TEST_F(DefaultDevice, StartProgramsTheBaseBoardInOrder) {
  using sim::RegisterWrite;
  // The comparison covers order as well as content: 0x100C and 0x1020 are first cleared and only
  // then given 0x10 and 0x61, and the 1 at 0x103C comes last.
  const std::vector<RegisterWrite> expected = {
      {2, 0x100C, 1, 0},        {2, 0x1020, 1, 0},    {2, 0x100C, 1, 0x10},
      {2, 0x1020, 1, 0x61},     {2, 0x1022, 2, 200},  {2, 0x500, 1, 0x40},
      {0, 0x68, 4, 0x000D0900}, {2, 0x1024, 2, 0x53}, {2, 0x103C, 1, 1},
  };
  std::vector<RegisterWrite> writes = board->Writes();
  // Without this check, a start that wrote too little would be padded with empty entries by the
  // resize below and fail with a confusing difference.
  ASSERT_GE(writes.size(), expected.size());
  writes.resize(expected.size());  // later writes are acknowledgements
  EXPECT_EQ(writes, expected);
}

TEST_F(DefaultDevice, TwoInterruptsBeforeTheDeferredRoutineMakeTwoTicksAndOneRoutine) {
  const win32::HANDLE plc = NewEvent();
  ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::ComunicaEvento),
                    Registration(UserEventKind::PlcSignal, plc), 0)
                  .ok);
  // 98 ticks plus the two raised below make exactly 100, so the event can be set only if both of
  // them are counted.
  for (int i = 0; i < 98; ++i) board->Tick();
  EXPECT_FALSE(Set(plc));

  // At DISPATCH_LEVEL the deferred routine waits until the level drops.
  wdm::KIRQL old = wdm::PASSIVE_LEVEL;
  // Device interrupts run above DISPATCH_LEVEL, so the ticks still reach the core, while the
  // deferred routine has to wait.
  wdm::KeRaiseIrql(wdm::DISPATCH_LEVEL, &old);
  EXPECT_TRUE(board->Tick());
  EXPECT_TRUE(board->Tick());
  EXPECT_EQ(core.Ticks(), 100);
  // A deferred routine that is already queued is not queued again, so two interrupts give one run.
  // The routine must therefore add the growth of the tick count and not simply 1 per run.
  EXPECT_EQ(machine.Kernel().QueuedDpcCount(), 1u);
  // Lowering the level lets the waiting routine run before this call returns, so the results can
  // be checked at once.
  wdm::KeLowerIrql(old);

  EXPECT_EQ(machine.Kernel().QueuedDpcCount(), 0u);
  EXPECT_TRUE(Set(plc));  // the routine saw the count grown by 2, to 100
  for (int i = 0; i < 99; ++i) board->Tick();
  EXPECT_FALSE(Set(plc));  // a fresh count
  board->Tick();
  EXPECT_TRUE(Set(plc));
}

TEST_F(DefaultDevice, EveryAcknowledgedInterruptWithTheTickBitTicksOnce) {
  // Compared as a difference, so acknowledgements made before the loop do not disturb the result.
  const uint64_t before = board->Acknowledgements();
  for (int i = 0; i < 5; ++i) board->Tick();
  EXPECT_EQ(core.Ticks(), 5);
  EXPECT_EQ(board->Acknowledgements(), before + 5);
  EXPECT_EQ(board->Byte(sim::BaseBoard::kAcknowledge) & 1, 0);  // acknowledged
}

// PLC records too short for what their header announces never reach the core.
TEST_F(DefaultDevice, PlcRecordsShorterThanTheirPointsAreRefused) {
  // Writes the code at byte 0 and the point count at byte 8 of a 10-byte header. Everything else
  // stays zero, including the reply length, so even an accepted record returns 0 bytes.
  auto plc = [](int16_t code, int16_t count, size_t bytes) {
    std::vector<uint8_t> record(bytes, 0);
    std::memcpy(record.data(), &code, 2);
    std::memcpy(record.data() + 8, &count, 2);
    return record;
  };
  // The size needed depends on the code. Code 5 with 16 points needs 10 + 16 * 4 = 74 bytes, so 73
  // are refused, while a declaration with a count of 2 passes with 24. Counts above 16 and unknown
  // codes are let through, because the core itself answers those.
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool accepted;
  } cases[] = {
      {"16 points in 14 bytes", plc(4, 16, 14), false},
      {"16 points in 73 bytes", plc(5, 16, 73), false},
      {"16 points in 74 bytes", plc(5, 16, 74), true},
      {"1 analog point in 13 bytes", plc(10, 1, 13), false},
      {"declaration in 23 bytes", plc(1, 1, 23), false},
      {"declaration in 24 bytes", plc(1, 2, 24), true},
      {"17 points in 10 bytes: the core answers 31", plc(4, 17, 10), true},
      {"unknown code in 10 bytes: the core answers 43", plc(99, 16, 10), true},
  };
  size_t entered = 0;
  for (const Case& c : cases) {
    const Answer answer = Ioctl(device, Code(DriverRequestCode::HandlingPlc), c.record, 0);
    EXPECT_EQ(answer.ok, c.accepted) << c.what;
    EXPECT_EQ(answer.returned, 0u) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter) << c.what;
    }
    if (c.accepted) ++entered;
    // Compared after every row, so a refused record that reached the core is reported under its
    // own name and not only as a wrong total.
    EXPECT_EQ(core.PlcEntries().size(), entered) << c.what;
  }
  const Answer empty = Ioctl(device, Code(DriverRequestCode::HandlingPlc), {}, 0);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.returned, 0u);
  EXPECT_EQ(core.PlcEntries().size(), entered);
}

// The boards that only publish their window.
TEST(WindowBoards, Board0x43PublishesEntryTwoAnd0x76ItsPattern) {
  RecordingCore core;
  DriverMachine machine;
  auto board43 = std::make_shared<sim::WindowBoard>(0x43);
  auto board76 = std::make_shared<sim::AnalogBoard>();
  // Words 2 and 3 keep what the board has.
  board76->Window().Bytes()[8] = 0xAB;
  // Words are four bytes wide, so byte 8 begins word 2 and byte 12 begins word 3. The marks are
  // set before the load to show that the start leaves them alone.
  board76->Window().Bytes()[12] = 0xCD;
  const auto report = machine.Load({ListedDevice("PCI\\VEN_1172&DEV_0043", board43),
                                    ListedDevice("PCI\\VEN_1172&DEV_0076", board76)});
  ASSERT_EQ(report.devicesStarted, 2u);

  EXPECT_EQ(GetBaseBoardWindow(2), board43->Window().Bytes());
  // Unused entries point at the dummy cell and not at null, so an address taken from the table can
  // be read for any of these numbers.
  for (int n : {0, 1, 3, 4, 5, 6, 7}) EXPECT_EQ(GetBaseBoardWindow(n), DummyCell) << n;
  // The base board's start leaves 0x40 at this offset. Zero here shows that this board is
  // published without that programming, and no interrupt is connected for it either.
  EXPECT_EQ(board43->Window().Byte(0x500), 0);
  EXPECT_EQ(wdm::ConnectedInterruptCount(), 0u);

  EXPECT_EQ(GetAuxBoardWindow(0), board76->Window().Bytes());
  // Words 2 and 3 are the marks set above, words 4 to 9 count from 1 to 6, and the remaining words
  // up to 15 are zero.
  const uint32_t expected[16] = {0, 0xC0FF0300, 0xAB, 0xCD, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0};
  for (uint32_t word = 0; word < 16; ++word) EXPECT_EQ(board76->Word(word), expected[word]) << word;
  EXPECT_EQ(machine.DeviceAs<VelomarchDevice>("VelomarchDevice0")->BoardNumber(), 0x43);
}

// The CIF card's handshake from the deferred routine.
class DefaultDeviceWithCard : public DefaultDevice {
 protected:
  // Replaces the base SetUp without calling it, because the board and the card have to be listed
  // in one load. The inherited TearDown still closes the handle, so the same members are filled
  // here.
  void SetUp() override {
    board = std::make_shared<sim::BaseBoard>(0x41);
    const auto report = machine.Load(
        {ListedDevice("PCI\\VEN_1172&DEV_0041", board),
         ListedDevice("PCI\\VEN_10B5&DEV_9050&SUBSYS_108010B5", std::make_shared<sim::CifCard>())});
    ASSERT_EQ(report.devicesStarted, 2u);
    // Borrowed from the driver's state and not owned by the fixture; it may be used only while the
    // machine lives.
    card = machine.State().FieldBusCard;
    ASSERT_NE(card, nullptr);
    device = win32::CreateFile("\\\\.\\VelomarchDevice0");
    ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
    // Both directions are limited to 16 bytes, so byte 15 is the last one copied and byte 16 must
    // stay untouched.
    FieldBusSizeRequest size{0, 16, 0};
    ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::FieldBusReadSize), Bytes(size), 0).ok);
    ASSERT_TRUE(Ioctl(device, Code(DriverRequestCode::FieldBusWriteSize), Bytes(size), 0).ok);
    std::memset(card->InputArea(), 0x5A, 16);
  }
  // Returns a reference into the card's memory, so a test can both set the flags and read what the
  // driver made of them.
  uint8_t& CardFlags() { return card->ControlPage()[PublishedCard::kCardFlags]; }
  uint8_t& HostFlags() { return card->ControlPage()[PublishedCard::kHostFlags]; }

  PublishedCard* card = nullptr;
};

TEST_F(DefaultDeviceWithCard, AnsweredCardExchangesAndTheNextTickTakesTheInputs) {
  // Bit 2 carries the handshake: the card has answered when its bit differs from the host's. Here
  // 0x84 against 0x00 differ, so the exchange may go ahead, and the driver then sets its own bit
  // to 0x04 to make them equal again.
  CardFlags() = 0x84;  // runs, answered
  HostFlags() = 0x00;
  std::memset(FieldBusOutputImage, 0x33, 16);
  board->Tick();  // outputs staged, the routine exchanges with the card
  EXPECT_EQ(card->OutputArea()[15], 0x33);
  EXPECT_EQ(FieldBusInputStaging[15], 0x5A);
  EXPECT_EQ(HostFlags() & 0x04, 0x04);  // handed back
  EXPECT_EQ(StagedInputFresh.load(), 1);
  // The tick runs before the deferred routine that fetches the inputs, so they wait in the staging
  // area and reach the image one tick later.
  EXPECT_EQ(FieldBusInputImage[0], 0);
  board->Tick();
  EXPECT_EQ(FieldBusInputImage[15], 0x5A);
  EXPECT_EQ(FieldBusInputImage[16], 0);  // the read size bounds the copy
}

TEST_F(DefaultDeviceWithCard, UnansweredCardCopiesNothingButMarksTheStageReady) {
  CardFlags() = 0x84;
  HostFlags() = 0x04;  // bit 2 equal: the card has not answered
  // A pattern unlike the card's 0x5A shows where the data came from: 0x11 in the image can only be
  // the old stage.
  std::memset(FieldBusInputStaging, 0x11, 16);
  std::memset(FieldBusOutputImage, 0x33, 16);
  board->Tick();
  EXPECT_EQ(card->OutputArea()[0], 0);
  EXPECT_EQ(FieldBusInputStaging[0], 0x11);
  EXPECT_EQ(HostFlags(), 0x04);
  EXPECT_EQ(StagedInputFresh.load(), 1);
  board->Tick();  // the same stage is taken again
  EXPECT_EQ(FieldBusInputImage[0], 0x11);
}

}  // namespace
