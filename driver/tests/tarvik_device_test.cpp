// The Tarvik counter and I/O board on its simulated board, as the server and the core's
// binding drive it: two boards, unit 0 pacing the cycle of both.
#include "driver/boards/tarvik_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/win32/win32_api.h"
#include "sim/tarvik_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using WriteLog = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t TCode(TarvikCode code) { return static_cast<uint32_t>(code); }
// Port base of unit 0; SetUp lists board 1 at 0x100 above it, and the resource request must report
// this same number back.
constexpr uint32_t kTarvikPortBase = 0x600;
constexpr const char* kTarvikId = "PCI\\VEN_10E8&DEV_5920";

// Packs a channel's address as type 12 in the top byte, the unit from bit 16 and the channel in
// the low bits: unit 1, channel 3 gives 0x0C010003. Channels count from 1 here but from 0 on the
// simulated board, so that one is Command(2) and Counter(2) there.
uint32_t ChannelPoint(int unit, int channel) {
  return (12u << 24) | (static_cast<uint32_t>(unit) << 16) | static_cast<uint32_t>(channel);
}

// Type 17 addresses a unit's I/O words, and bit 31 selects the outputs: unit 0 gives 0x11000000
// for inputs and 0x91000000 for outputs. These points go through ResolvePlcPoint, not
// ResolveIoPoint.
uint32_t IoWordsPoint(int unit, bool output) {
  return (output ? 0x80000000u : 0) | (17u << 24) | (static_cast<uint32_t>(unit) << 16);
}

// Only unit 0 is opened, yet its session and its interrupt serve both boards, so tests drive
// boards[0]->Cycle() and look at either board. Tick actions capture locals of the test body by
// reference, so no tick may run once the body has returned, and that includes the close in
// TearDown.
class Tarvik : public ::testing::Test {
 protected:
  // The list order decides the unit numbers: boards[0] must come up as TarvikDevice0, because the
  // tests rely on it being the one that paces the cycle.
  void SetUp() override {
    for (auto& board : boards) board = std::make_shared<sim::TarvikBoard>();
    ASSERT_EQ(machine
                  .Load({ListedDevice(kTarvikId, boards[0], kTarvikPortBase),
                         ListedDevice(kTarvikId, boards[1], kTarvikPortBase + 0x100)})
                  .devicesStarted,
              2u);
    for (int unit : {0, 1}) {
      devices[unit] = machine.DeviceAs<TarvikDevice>("TarvikDevice" + std::to_string(unit));
      ASSERT_NE(devices[unit], nullptr);
    }
  }
  // Closes what a test left open; Close() puts the invalid value back, so a handle already closed
  // is not closed twice.
  void TearDown() override {
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  win32::HANDLE Open() {
    handle = win32::CreateFile("\\\\.\\TarvikDevice0");
    return handle;
  }
  void Close() {
    win32::CloseHandle(handle);
    handle = win32::INVALID_HANDLE_VALUE;
  }
  // The core's binding of channel 1 on a board: its record.
  BoardChannelRecord* BindChannel(int unit, int channel) {
    // An open clears earlier bindings, so a test binds after Open() and binds again after a later
    // one.
    return reinterpret_cast<BoardChannelRecord*>(ResolveIoPoint(ChannelPoint(unit, channel)));
  }
  // The value travels in bytes 4 and 5 of an 8-byte request, the rest stays zero, and no reply
  // bytes are asked for.
  Answer SendWord(uint32_t code, uint16_t value) {
    std::vector<uint8_t> in(8, 0);
    std::memcpy(in.data() + 4, &value, 2);
    return Ioctl(handle, code, in, 0);
  }

  // Declared before the machine so that it is destroyed after it; members go in reverse order.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::TarvikBoard> boards[2];
  TarvikDevice* devices[2] = {};
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(Tarvik, StartProgramsTheBoardsAndThePeriodFollowsTheSamplePeriod) {
  EXPECT_EQ(boards[0]->PassThru(), 0x83838383u);
  EXPECT_EQ(boards[1]->PassThru(), 0x83838383u);
  EXPECT_EQ(boards[0]->TimerWrites(), 4u);  // unit 0 alone runs the timer
  EXPECT_EQ(boards[0]->TimerCounts(), kTarvikStartPeriod);
  EXPECT_EQ(boards[1]->TimerWrites(), 0u);
  EXPECT_EQ(boards[0]->IntCsr() & 0xFFFF, 0x2C0Cu);
  Open();
  // The log has not been cleared since the start, so this is the start's four writes plus four
  // from the open.
  EXPECT_EQ(boards[0]->TimerWrites(), 8u);  // the open writes the period again
  EXPECT_EQ(ReplyWord(Ioctl(handle, TCode(TarvikCode::ReadSamplePeriod), RequestWords(0, 0), 8)),
            kTarvikStartPeriod);

  boards[0]->ClearLogs();
  // The numbers here fit a factor of 33/32 with the fraction dropped: 10000 becomes 10312. The
  // read below answers these timer counts, not the period that was sent.
  ASSERT_TRUE(Ioctl(handle, TCode(TarvikCode::SetSamplePeriod), RequestWords(0, 10000), 0).ok);
  EXPECT_EQ(ReplyWord(Ioctl(handle, TCode(TarvikCode::ReadSamplePeriod), RequestWords(0, 0), 8)),
            10312u);
  EXPECT_EQ(boards[0]->TimerWrites(), 1u);
  EXPECT_EQ(boards[0]->TimerCounts(), 10312u);
  // No period, or one the 16-bit timer cannot count: refused, the old one stays.
  for (int32_t period : {0, -1000, 63551}) {
    const Answer refused = Ioctl(handle, TCode(TarvikCode::SetSamplePeriod),
                                 RequestWords(0, static_cast<uint32_t>(period)), 0);
    EXPECT_FALSE(refused.ok) << period;
    EXPECT_EQ(refused.error, win32::Win32Error::InvalidParameter) << period;
  }
  // Still the single write since ClearLogs: a refused period must not touch the timer at all.
  EXPECT_EQ(boards[0]->TimerWrites(), 1u);
  EXPECT_EQ(ReplyWord(Ioctl(handle, TCode(TarvikCode::ReadSamplePeriod), RequestWords(0, 0), 8)),
            10312u);
  // The largest period accepted: 63550 * 33 / 32 is 65535.9, cut to 65535, the 16-bit maximum. One
  // more gives 65536, which is why 63551 is refused above.
  ASSERT_TRUE(Ioctl(handle, TCode(TarvikCode::SetSamplePeriod), RequestWords(0, 63550), 0).ok);
  EXPECT_EQ(boards[0]->TimerCounts(), 65535u);
}

TEST_F(Tarvik, InterruptsRunNothingBeforeOpenAndOnlyTheDeferredRoutineAfterClose) {
  BoardChannelRecord* channel = BindChannel(0, 1);
  EXPECT_FALSE(boards[0]->RaiseUnasserted());  // bit 23 clear: not this board's
  // Drops the start's own writes, so that the empty log below speaks for the interrupt alone.
  boards[0]->ClearLogs();
  EXPECT_TRUE(boards[0]->Cycle());  // stop flag set: claimed, nothing else
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_TRUE(boards[0]->BoardWrites().empty());

  Open();
  channel = BindChannel(0, 1);  // the open's cycle start cleared what was bound before
  EXPECT_TRUE(boards[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_FALSE(boards[0]->BoardWrites().empty());
  ASSERT_NE(channel, nullptr);

  win32::HANDLE motion = win32::CreateEvent(false, false);
  ASSERT_TRUE(
      Ioctl(handle, 0x222044, driver_testing::Bytes(VosDrvEventRegistration{1, motion}), 0).ok);
  Close();
  boards[0]->ClearLogs();
  // Set by hand so that the deferred routine has something to take: finding it at 0 afterwards
  // shows the routine ran, although no tick did.
  MotionSignalFlag.store(1);
  EXPECT_TRUE(boards[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 1);  // no tick, no channel work
  EXPECT_TRUE(boards[0]->BoardWrites().empty());
  EXPECT_EQ(MotionSignalFlag.load(), 0u);  // but the deferred routine ran
  // The flag was taken, yet the event registered before the close stays unsignalled.
  EXPECT_NE(win32::WaitForSingleObject(motion, 0), win32::WaitResult::Object0);
  win32::CloseHandle(motion);
}

TEST_F(Tarvik, AnInterruptNotOfTheTimerReArmsItWithoutACycle) {
  Open();
  // The open writes the period too; without clearing, the exact comparison of the log below would
  // fail.
  boards[0]->ClearLogs();
  EXPECT_TRUE(boards[0]->InterruptNotTimer());
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(boards[0]->BoardWrites(), WriteLog({{0x7C, kTarvikStartPeriod}}));
  // The whole register is compared, unlike in the start test, which masks the low 16 bits, so no
  // status bit may be left above them.
  EXPECT_EQ(boards[0]->IntCsr(), 0x2C0Cu);
  boards[0]->SetStatusBits(1u << 21);  // cycle not ready: claimed, no cycle
  EXPECT_TRUE(boards[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 0);
}

TEST_F(Tarvik, ChannelsFollowTheirAxisModelsOnEveryBoard) {
  Open();
  BoardChannelRecord* x = BindChannel(0, 1);
  BoardChannelRecord* y = BindChannel(1, 3);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  x->status |= BoardChannelRecord::kChannelEnable;
  // Stands in for the core: each tick writes the commands into the bound records, and the service
  // carries them to the boards.
  core.SetTickAction([&] {
    x->command = 100;
    y->command = static_cast<uint32_t>(-50) & 0xFFFF;
  });
  boards[0]->ClearLogs();
  EXPECT_TRUE(boards[0]->Cycle());  // the first service only sets the channels up
  EXPECT_EQ(boards[0]->BoardWrites().front(), std::make_pair(0x0Cu, 0u));
  // The value comes from the tick of this same cycle, so the tick has to run before the commands
  // are written out.
  EXPECT_EQ(boards[0]->Command(0), 100u);
  EXPECT_EQ(boards[0]->EnableMask(), 0x1u);
  // -50 kept to 16 bits is 0xFFCE. The command goes out although y was not enabled; only the mask
  // below tells the two channels apart.
  EXPECT_EQ(boards[1]->Command(2), 0xFFCEu);
  EXPECT_EQ(boards[1]->EnableMask(), 0x0u);
  // Each board's models step on its own timer; unit 0's interrupt serves both.
  for (int n = 0; n < 50; ++n) {
    // Unit 1's interrupt is not claimed, but the call is still needed: it steps that board's
    // models, which would otherwise stand still.
    EXPECT_FALSE(boards[1]->Cycle());
    boards[0]->Cycle();
  }
  boards[0]->SetChannelStatus(0, 0xABC);
  boards[0]->Cycle();
  EXPECT_GT(static_cast<int16_t>(boards[0]->Counter(0)), 0);
  EXPECT_LT(static_cast<int16_t>(boards[1]->Counter(2)), 0);
  // The board steps before it interrupts: the record holds the count the service latched.
  EXPECT_EQ(x->count, boards[0]->Counter(0));
  // The status word is shared: the service merges the board's bits in and must keep the enable bit
  // the binder set.
  EXPECT_EQ(x->status, BoardChannelRecord::kChannelEnable | 0xABCu);
  EXPECT_EQ(y->count, boards[1]->Counter(2));
}

TEST_F(Tarvik, CloseAndAnotherOpenLeaveNoDriveRunningOnItsLastCommand) {
  Open();
  BoardChannelRecord* x = BindChannel(0, 1);
  BoardChannelRecord* y = BindChannel(1, 2);
  x->status |= BoardChannelRecord::kChannelEnable;
  core.SetTickAction([&] {
    x->command = 300;
    y->command = 300;
  });
  boards[0]->Cycle();
  boards[0]->Cycle();
  ASSERT_EQ(boards[0]->Command(0), 300u);
  ASSERT_EQ(boards[1]->Command(1), 300u);
  Close();  // the cycle ends on both boards
  EXPECT_EQ(boards[0]->Command(0), 0u);
  EXPECT_EQ(boards[0]->EnableMask(), 0u);
  EXPECT_EQ(boards[1]->Command(1), 0u);
  // The models go on stepping after the close, though the core is no longer ticked.
  for (int n = 0; n < 100; ++n) boards[0]->Cycle();  // the drive brakes to rest
  const uint16_t standing = boards[0]->Counter(0);
  for (int n = 0; n < 20; ++n) boards[0]->Cycle();
  // The cast makes the difference survive a wrap of the 16-bit counter: from 65535 to 0 the
  // subtraction gives -65535, which becomes 1. One count of jitter is allowed.
  EXPECT_LE(std::abs(static_cast<int16_t>(boards[0]->Counter(0) - standing)), 1);

  Open();
  // The tick action holds x by reference, so it writes to the newly bound record from here on.
  x = BindChannel(0, 1);
  boards[0]->Cycle();
  Open();  // a second open unbinds what the first session bound: its drives stop
  EXPECT_EQ(boards[0]->Command(0), 0u);
}

TEST_F(Tarvik, ACaptureOverAFullRegisterArmsAndClearsItFirst) {
  Open();
  BoardChannelRecord* x = BindChannel(0, 2);
  ASSERT_NE(x, nullptr);
  boards[0]->Cycle();                        // set-up cycle
  boards[0]->SetCaptureRegister(1, 0x1234);  // left from before the request
  x->flags |= BoardChannelRecord::kCaptureRequest;
  boards[0]->Cycle();  // arms and clears
  EXPECT_EQ(x->capturedFlag, 0u);
  boards[0]->Cycle();  // nothing new: stays armed
  EXPECT_EQ(x->capturedFlag, 0u);
  EXPECT_NE(x->flags & BoardChannelRecord::kCaptureRequest, 0u);
  // Only a value arriving after the arming cycle counts as the capture; the service then stores
  // it, raises capturedFlag and drops the request bit.
  boards[0]->SetCaptureRegister(1, 0x0777);
  boards[0]->Cycle();
  EXPECT_EQ(x->capturedFlag, 1u);
  EXPECT_EQ(x->captured, 0x0777u);
  EXPECT_EQ(x->flags & BoardChannelRecord::kCaptureRequest, 0u);

  // A capture at a position on the counter's way: the model passes it.
  core.SetTickAction([&] { x->command = 200; });
  boards[0]->SetCapturePosition(1, 40);
  // Left at 1 from the first capture, the flag would end the loop below before a single cycle.
  x->capturedFlag = 0;
  x->flags |= BoardChannelRecord::kCaptureRequest;
  // The limit of 100 cycles turns a missed capture into a failed check instead of an endless loop.
  for (int n = 0; n < 100 && x->capturedFlag == 0; ++n) boards[0]->Cycle();
  EXPECT_EQ(x->capturedFlag, 1u);
  EXPECT_EQ(x->captured, 40u);
}

TEST_F(Tarvik, IoErrorsAreAcknowledgedAlwaysAndCountedWhenAskedFor) {
  Open();
  BindChannel(0, 1);
  uint16_t* inputs = reinterpret_cast<uint16_t*>(ResolvePlcPoint(IoWordsPoint(0, false)));
  boards[0]->Cycle();
  boards[0]->SetIoInput(0, 0x11);
  boards[0]->SetIoError(true);
  boards[0]->Cycle();  // counting off: acknowledged, inputs still read
  EXPECT_EQ(boards[0]->ErrorAcknowledges(), 1u);
  EXPECT_EQ(inputs[0], 0x11);
  EXPECT_EQ(devices[0]->ServerErrorCount(), 0);

  // Turns counting on for the session; the error raised before this was acknowledged but left the
  // count at 0.
  ASSERT_TRUE(SendWord(TCode(TarvikCode::SetErrorCounting), 1).ok);
  win32::HANDLE errors = win32::CreateEvent(false, false);
  ASSERT_TRUE(
      Ioctl(handle, 0x222044, driver_testing::Bytes(VosDrvEventRegistration{3, errors}), 0).ok);
  boards[0]->SetIoInput(0, 0x22);
  boards[0]->SetIoError(true);
  boards[0]->Cycle();  // counted: the inputs keep their last values this cycle
  EXPECT_EQ(boards[0]->ErrorAcknowledges(), 2u);
  EXPECT_EQ(inputs[0], 0x11);
  EXPECT_EQ(win32::WaitForSingleObject(errors, 0), win32::WaitResult::Object0);
  // Separate from the server's count: this one is used up by signalling the event, while
  // ReadErrorCounts reads and clears the other.
  EXPECT_EQ(devices[0]->EventErrorCount(), 0);  // the deferred routine took it
  boards[0]->Cycle();
  EXPECT_EQ(inputs[0], 0x22);
  // The earlier wait took the signal, so a cycle without an error must not raise it again.
  EXPECT_NE(win32::WaitForSingleObject(errors, 0), win32::WaitResult::Object0);
  win32::CloseHandle(errors);
}

TEST_F(Tarvik, ErrorCountsAreReadAndClearedBoardByBoard) {
  Open();
  BindChannel(0, 1);
  BindChannel(1, 1);
  ASSERT_TRUE(SendWord(TCode(TarvikCode::SetErrorCounting), 1).ok);
  boards[0]->Cycle();
  for (int n = 0; n < 3; ++n) {
    // Raised anew in each round, since the service acknowledges the error every time: three rounds
    // count three, on board 0 only.
    boards[0]->SetIoError(true);
    boards[0]->Cycle();
  }
  const Answer counts =
      Ioctl(handle, TCode(TarvikCode::ReadErrorCounts), std::vector<uint8_t>(520, 0xEE), 520);
  ASSERT_TRUE(counts.ok);
  EXPECT_EQ(counts.returned, kTarvikErrorCountsBytes);
  EXPECT_EQ(counts.out[8], 3);
  EXPECT_EQ(counts.out[9], 0);
  EXPECT_EQ(counts.out[10], 0xEE);  // no third board: its byte stays the caller's
  EXPECT_EQ(devices[0]->ServerErrorCount(), 0);
  EXPECT_EQ(devices[1]->ServerErrorCount(), 0);
  // The read above cleared the counts, so board 0 now reports 0 instead of 3.
  const Answer again =
      Ioctl(handle, TCode(TarvikCode::ReadErrorCounts), std::vector<uint8_t>(32, 0), 32);
  EXPECT_EQ(again.out[8], 0);
  const Answer shortBuffer =
      Ioctl(handle, TCode(TarvikCode::ReadErrorCounts), std::vector<uint8_t>(31, 0), 31);
  EXPECT_FALSE(shortBuffer.ok);
  EXPECT_EQ(shortBuffer.returned, 0u);
}

TEST_F(Tarvik, OutputHoldKeepsTheIoOutputsWhileTheRestGoesOn) {
  Open();
  BoardChannelRecord* x = BindChannel(0, 1);
  auto* outputs = reinterpret_cast<uint16_t*>(ResolvePlcPoint(IoWordsPoint(0, true)));
  auto* inputWord = reinterpret_cast<uint32_t*>(ResolvePlcPoint((19u << 24) | 1u));
  ASSERT_NE(outputs, nullptr);
  // Captured by reference below, so changing it between cycles changes what the next tick writes
  // to both the output word and the channel.
  uint16_t value = 0x100;
  core.SetTickAction([&] {
    outputs[2] = value;
    x->command = value;
  });
  boards[0]->Cycle();
  EXPECT_EQ(boards[0]->IoOutput(2), 0x100);
  ASSERT_TRUE(SendWord(TCode(TarvikCode::SetOutputHold), 1).ok);
  value = 0x200;
  boards[0]->SetInputWord(0, 0x5A5A);
  boards[0]->Cycle();
  EXPECT_EQ(boards[0]->IoOutput(2), 0x100);  // held
  EXPECT_EQ(boards[0]->Command(0), 0x200u);  // the channels go on
  EXPECT_EQ(*inputWord, 0x5A5Au);            // and the input words
  ASSERT_TRUE(SendWord(TCode(TarvikCode::SetOutputHold), 0).ok);
  // The release takes effect with the next cycle, which writes the word's current value, 0x200.
  boards[0]->Cycle();
  EXPECT_EQ(boards[0]->IoOutput(2), 0x200);
}

TEST_F(Tarvik, RequestsOfTheClassAndTheirRefusals) {
  Open();
  const Answer resources = Ioctl(handle, TCode(TarvikCode::ReadResources), {}, 16);
  ASSERT_TRUE(resources.ok);
  TarvikResources r;
  std::memcpy(&r, resources.out.data(), sizeof r);
  EXPECT_EQ(r.operation, kTarvikPortBase);
  EXPECT_EQ(r.board, kTarvikPortBase + sim::TarvikBoard::kOperationPorts);
  EXPECT_NE(r.memory, 0u);
  EXPECT_NE(r.interrupt, 0u);
  EXPECT_EQ(ReplyWord(Ioctl(handle, TCode(TarvikCode::ReadCounterWord), RequestWords(7, 7), 8)),
            0u);
  // The edges depend on the access width: a long at 0x7C fills 0x7C to 0x7F, while at 0x7D it
  // would reach 0x80. At 0xFFFFFFFE, offset plus 4 wraps to 2 in 32 bits, so a bound check on that
  // sum alone would let it through.
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t offset;
    bool ok;
  } cases[] = {
      {"board long at its end", 0x22482C, 0x7C, true},
      {"board long across its end", 0x22482C, 0x7D, false},
      {"operation long far out", 0x224814, 0xFFFFFFFE, false},
      {"memory long at its end", 0x224848, 0xFC, true},
      {"memory word past it", 0x224840, 0xFF, false},
  };
  for (const Case& c : cases) {
    const Answer write = Ioctl(handle, c.code, RequestWords(c.offset, 0), 0);
    EXPECT_EQ(write.ok, c.ok) << c.what;
    // A write has no reply, so the byte count is 0 whether it was accepted or refused.
    EXPECT_EQ(write.returned, 0u) << c.what;
  }
  for (uint32_t code : {0x224838u, 0x224C98u}) {
    const Answer refused = Ioctl(handle, code, std::vector<uint8_t>(8, 0), 8);
    EXPECT_FALSE(refused.ok) << std::hex << code;
    EXPECT_EQ(refused.error, win32::Win32Error::InvalidParameter) << std::hex << code;
    EXPECT_EQ(refused.returned, 0u) << std::hex << code;
  }
}

TEST(TarvikStart, WithoutItsRegistersTheBoardStartsAndNeverInterrupts) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  // A board that only shows its memory window (an axis-image board, for instance).
  class MemoryOnly final : public sim::InterruptingBoard {
   public:
    std::vector<uint8_t> ConfigSpace() const override {
      return sim::PciConfigSpace(0x10E8, 0x5920);
    }
  };
  auto board = std::make_shared<MemoryOnly>();
  // No port base is given here, unlike in the fixture; the start must succeed all the same, and
  // the resources then report 0 for the ports and the interrupt.
  ASSERT_EQ(machine.Load({ListedDevice(kTarvikId, board)}).devicesStarted, 1u);
  const win32::HANDLE h = win32::CreateFile("\\\\.\\TarvikDevice0");
  const Answer resources = Ioctl(h, TCode(TarvikCode::ReadResources), {}, 16);
  ASSERT_TRUE(resources.ok);
  TarvikResources r;
  std::memcpy(&r, resources.out.data(), sizeof r);
  EXPECT_EQ(r.operation, 0u);
  EXPECT_EQ(r.interrupt, 0u);
  win32::CloseHandle(h);
}

}  // namespace
