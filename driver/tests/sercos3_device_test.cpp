// The SERCOS III board on its simulated board: the cycle gate, the per-drive telegrams and
// service channel over 32 records, the board-memory and drive requests. Two boards, each
// interrupt serving both.
#include "driver/boards/sercos3_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "driver/tests/fakes/sercos_requests.h"
#include "platform/win32/win32_api.h"
#include "sim/sercos3_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using driver_testing::SercosDrivePoint;
using driver_testing::SlaveRequest;

constexpr uint32_t Code(SercosIIICode code) { return static_cast<uint32_t>(code); }
constexpr const char* kSercosIIIId = "PCI\\VEN_104A&DEV_4000";
// The tests fill this word with 0xFFFF before an interrupt and expect 0 after it, so the zero can
// only come from the driver's routine writing it.
constexpr uint32_t kInterruptRegister = 0x20014;
// Counts the cycles the driver ran, not the interrupts: it stays put while the cycle is off and on
// interrupts of another status.
constexpr uint32_t kHostCycleCounter = 0x20010;

// Two boards are loaded, but only device 0 is ever opened and enabled, so whatever happens on
// board 1 comes from board 0's cycle.
class SercosIII : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& board : boards) board = std::make_shared<sim::SercosIIIBoard>();
    ASSERT_EQ(
        machine.Load({ListedDevice(kSercosIIIId, boards[0]), ListedDevice(kSercosIIIId, boards[1])})
            .devicesStarted,
        2u);
    device = machine.DeviceAs<SercosIIIDevice>("SercosIIIDevice0");
    second = machine.DeviceAs<SercosIIIDevice>("SercosIIIDevice1");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(machine.State().SercosKind, 1);
  }
  // Closes only what a test left open. A test that closes the handle itself must set it back to
  // INVALID_HANDLE_VALUE, or it would be closed twice.
  void TearDown() override {
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  void Open() {
    handle = win32::CreateFile("\\\\.\\SercosIIIDevice0");
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  }
  Answer Request(uint32_t code, const std::vector<uint8_t>& in, uint32_t outLength) {
    return Ioctl(handle, code, in, outLength);
  }
  void EnableCycle() { ASSERT_TRUE(Request(Code(SercosIIICode::EnableCycle), {}, 0).ok); }
  // Opened, cycle on, drive n of board 0 bound (the drive count n).
  SercosAxisExchange* Running(int drives = 1) {
    // Open() and EnableCycle() are void helpers, so a failed ASSERT in them returns only from the
    // helper; Running() and the test body still go on.
    Open();
    EnableCycle();
    SercosAxisExchange* x = nullptr;
    for (int n = 1; n <= drives; ++n) {
      // Resolving a drive's point is what binds the drive, so the loop resolves 1 to n in turn.
      // The result belongs to the last one: Running(2) returns drive 2's exchange, and Running(0)
      // would return null.
      x = reinterpret_cast<SercosAxisExchange*>(ResolveIoPoint(SercosDrivePoint(17, 0, n)));
    }
    return x;
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(boards[0]->Cycle());
  }
  // Sends one drive-parameter request and returns the whole 520-byte reply. The callers read the
  // status at byte 8 and, after a finished read, the value at byte 15.
  std::vector<uint8_t> Slave(const std::vector<uint8_t>& request) {
    const Answer a = Request(Code(SercosIIICode::SlaveParameter), request, 520);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 520u);
    return a.out;
  }
  uint16_t Word(uint32_t offset) { return boards[0]->Memory().Word16(offset); }

  // Declared before the machine, so it is built first and destroyed after it: the core outlives
  // the driver that ticks it.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::SercosIIIBoard> boards[2];
  SercosIIIDevice* device = nullptr;
  SercosIIIDevice* second = nullptr;
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(SercosIII, NoTickBeforeTheCycleIsEnabledAndEveryInterruptIsAcknowledged) {
  boards[0]->Memory().SetWord16(kInterruptRegister, 0xFFFF);
  // The interrupt is taken and acknowledged even with the cycle off; only the tick and the counter
  // depend on the enable request.
  EXPECT_TRUE(boards[0]->Cycle());  // started, cycle off
  EXPECT_EQ(Word(kInterruptRegister), 0);
  Open();
  for (int i = 0; i < 3; ++i) {
    boards[0]->Memory().SetWord16(kInterruptRegister, 0xFFFF);
    EXPECT_TRUE(boards[0]->Cycle());
    EXPECT_EQ(Word(kInterruptRegister), 0);
  }
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(Word(kHostCycleCounter), 0);
  EXPECT_NE(device->ProcessView(), 0u);  // the view is made at the open

  EnableCycle();
  EXPECT_TRUE(boards[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(Word(kHostCycleCounter), 1);
  // Another status: acknowledged, no cycle, the counter unchanged.
  boards[0]->Memory().SetWord16(kInterruptRegister, 0xFFFF);
  // The cycle is enabled here, so only the interrupt's status keeps the tick count and the counter
  // at 1.
  EXPECT_TRUE(boards[0]->OtherInterrupt(0x200));
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(Word(kHostCycleCounter), 1);
  EXPECT_EQ(Word(kInterruptRegister), 0);

  win32::CloseHandle(handle);  // the cycle goes on after the close
  handle = win32::INVALID_HANDLE_VALUE;
  // The close takes the process view away but leaves the cycle enabled, which is why the next
  // interrupt still brings the second tick.
  EXPECT_EQ(device->ProcessView(), 0u);
  EXPECT_TRUE(boards[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 2);
}

TEST_F(SercosIII, TheEnabledBoardsInterruptRunsTheCycleOfBoth) {
  Running();
  // Binds drive 1 of board 1 although that board is never opened; without a bound drive the
  // request count checked at the end would have nothing to serve.
  ResolveIoPoint(SercosDrivePoint(17, 1, 1));
  ASSERT_TRUE(boards[1]->Cycle());  // only the server's board had its cycle enabled
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(boards[1]->ConnectionWord(0), 0);
  Cycles(1);
  // The word is 3 in the first cycle and 1 in the second. Seeing the same pair on board 1 shows
  // that its telegrams moved in step, on board 0's interrupt alone.
  EXPECT_EQ(boards[0]->ConnectionWord(0), 3);  // the connection word starts with 3
  EXPECT_EQ(boards[1]->ConnectionWord(0), 3);
  Cycles(1);
  EXPECT_EQ(boards[0]->ConnectionWord(0), 1);
  EXPECT_EQ(boards[1]->ConnectionWord(0), 1);
  EXPECT_EQ(core.Ticks(), 2);
  EXPECT_GT(boards[1]->Requests(1), 0u);  // its scan restarted too and serves its drive
}

TEST_F(SercosIII, TelegramsCarryTheDrivesValuesInAndTheCommandsOut) {
  SercosAxisExchange* x = Running(2);
  ASSERT_NE(x, nullptr);               // drive 2
  boards[0]->SetParameter(2, 400, 1);  // home switch closed
  // The simulated board counts in two ways: SetParameter and Requests take the drive number from
  // 1, while SetReady, ControlWord, CommandValue and ConnectionWord take an index from 0. So this
  // is drive 1, and the line above is drive 2.
  boards[0]->SetReady(0, false);
  x->command = 250;
  x->status |= SercosAxisExchange::kDriveEnable;
  Cycles(2);
  // The enable bit shows up as bit 15 of the control word: 0xE000 with it, 0x6000 without.
  EXPECT_EQ(boards[0]->ControlWord(1), 0xE000);
  EXPECT_EQ(boards[0]->ControlWord(0), 0x6000);  // drive 1 not enabled
  EXPECT_EQ(boards[0]->CommandValue(1), 250);
  Cycles(4);
  EXPECT_GT(x->value1, 0);  // the drive's count follows its command
  EXPECT_EQ(x->value2, 250);
  EXPECT_EQ(x->status & 3u, 3u);  // ready and the home switch
  // The exchanges of a board's drives lie side by side in drive order, so one before drive 2's is
  // drive 1's.
  const auto* first = reinterpret_cast<SercosAxisExchange*>(x - 1);
  EXPECT_EQ(first->status & 3u, 0u);  // not ready, switch open

  // Drive values by selector: 0 and 41 leave byte 4 as it was.
  const struct {
    // Selectors run in groups of eight, one group per kind of value, with the drive number inside
    // the group: 10 = 8 + 2 is value 3 of drive 2, 34 = 32 + 2 its command value. 0 and 41 fall
    // outside the groups 1 to 40.
    uint32_t selector;
    uint32_t expected;
  } cases[] = {
      {2, 0x101},                                    // telegram word
      {10, static_cast<uint32_t>(x->value1 - 250)},  // value 3
      {18, static_cast<uint32_t>(x->value1)},        // value 1
      {26, 250},                                     // value 2
      {34, 250},                                     // command value
      {0, 0xA5A5A5A5},
      {41, 0xA5A5A5A5},
  };
  // No cycle runs between building the table and these requests, so value1 still matches what the
  // driver reads. The second request word is a filler that comes back unchanged when the selector
  // names nothing.
  for (const auto& c : cases) {
    const Answer a =
        Request(Code(SercosIIICode::ReadDriveValue), RequestWords(c.selector, 0xA5A5A5A5), 8);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 8u);
    EXPECT_EQ(ReplyWord(a), c.expected) << "selector " << c.selector;
  }
}

TEST_F(SercosIII, SelectorNineIsValueThreeOfTheFirstDrive) {
  Running();
  Cycles(1);
  // Selector 9 = 8 + 1, the first drive in the value 3 group. The expected value is taken straight
  // from board memory, independent of the driver's own copy.
  const uint32_t value3 = boards[0]->Memory().Word32(0x108E);
  boards[0]->Memory().SetWord32(0x108E, value3);
  EXPECT_EQ(ReplyWord(Request(Code(SercosIIICode::ReadDriveValue), RequestWords(9, 0), 8)), value3);
}

TEST_F(SercosIII, BoardWordsStayInsideTheBoardMemoryAndTheRequestBuffer) {
  Open();
  boards[0]->Memory().SetWord16(0x20020, 0x1111);
  boards[0]->Memory().SetWord16(0x20022, 0x2222);
  boards[0]->Memory().SetWord16(0x20024, 0x3333);
  // The first word is the byte offset in board memory, the second the length in bytes; the data
  // follows these 8 bytes in the same buffer. That makes the reply 8 + 6 = 14 bytes.
  std::vector<uint8_t> in = RequestWords(0x20020, 6);
  in.resize(520, 0xEE);
  Answer a = Request(Code(SercosIIICode::ReadBoardWords), in, 520);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.returned, 14u);
  uint16_t words[4];
  std::memcpy(words, a.out.data() + 8, sizeof words);
  EXPECT_EQ(words[0], 0x1111);
  EXPECT_EQ(words[2], 0x3333);  // three words read

  const uint32_t end = sim::SercosIIIBoard::kMemoryBytes;
  const struct {
    // The buffer must hold the 8 header bytes and the data: 8 + 8 does not fit 8, and 8 + 100 does
    // not fit 64. For the wrapping case, 0xFFFFFFFE + 4 gives 2, which a plain check of the sum
    // would accept.
    uint32_t offset, length, buffer;
  } refused[] = {
      {end - 2, 4, 520},     // past the board memory's end
      {0xFFFFFFFE, 4, 520},  // the sum wraps
      {0x20020, 8, 8},       // no room in the buffer
      {0x20020, 100, 64},
  };
  for (const auto& r : refused) {
    for (const SercosIIICode code :
         {SercosIIICode::ReadBoardWords, SercosIIICode::WriteBoardWords}) {
      std::vector<uint8_t> request = RequestWords(r.offset, r.length);
      // The filler is nonzero so that a refused write which still reached the board would show in
      // the two checks after the loop.
      request.resize(r.buffer, 0x77);
      a = Request(Code(code), request, r.buffer);
      EXPECT_FALSE(a.ok) << r.offset << " " << r.length;
      EXPECT_EQ(a.returned, 0u);
    }
  }
  EXPECT_EQ(boards[0]->Memory().Word16(end - 2), 0);  // nothing written
  EXPECT_EQ(Word(0x20020), 0x1111);

  // Longer than 512 bytes: cut to 512.
  std::vector<uint8_t> write = RequestWords(0x21000, 600);
  // The buffer is exactly 8 + 512 bytes. A length of 600 would not fit it, so the request passes
  // only because the length is cut before the room is checked.
  write.resize(520, 0x5A);
  ASSERT_TRUE(Request(Code(SercosIIICode::WriteBoardWords), write, 0).ok);
  EXPECT_EQ(Word(0x21000 + 510), 0x5A5A);
  EXPECT_EQ(Word(0x21000 + 512), 0);
}

TEST_F(SercosIII, DriveParameterRequestsGoThroughTheServiceChannel) {
  Running(3);
  // Node 0 is record 0.
  EXPECT_EQ(Slave(SlaveRequest(0, 2, 0x10, 2))[8], 2);
  // Record n - 1 belongs to drive n; node 0 shares record 0 with drive 1.
  EXPECT_EQ(device->Record(0).read.idn[0], 0x10);
  boards[0]->SetParameter(3, 0x1234, 4321);
  // Commands 2 and 1 start a read and a write, 18 and 17 poll for their answers. Byte 8 replies
  // with the command when it is accepted, 0xF0 plus its low digit when refused (242, 241), and the
  // poll command plus 32 when done (50, 49).
  std::vector<uint8_t> out = Slave(SlaveRequest(3, 2, 0x1234, 4));
  EXPECT_EQ(out[8], 2);
  EXPECT_EQ(Slave(SlaveRequest(3, 2, 0x1234, 4))[8], 242);  // still requested
  // The entry is cyclic: its next round clears the answer again, so the caller polls.
  for (int i = 0; i < 30 && out[8] != 50; ++i) {
    Cycles(1);
    out = Slave(SlaveRequest(3, 18, 0x1234, 4));
  }
  EXPECT_EQ(out[8], 50);
  uint32_t value = 0;
  // Byte 15 is not aligned for a 32-bit read, hence the copy.
  std::memcpy(&value, out.data() + 15, 4);
  EXPECT_EQ(value, 4321u);
  EXPECT_EQ(Slave(SlaveRequest(3, 18, 0x1234, 4))[8], 0);  // taken

  EXPECT_EQ(Slave(SlaveRequest(1, 1, 0x2000, 2, 77))[8], 1);
  // The refused second write must not replace the first: the drive ends up with 77, not 78.
  EXPECT_EQ(Slave(SlaveRequest(1, 1, 0x2000, 2, 78))[8], 241);  // no poll between
  uint8_t polled = 0;
  for (int i = 0; i < 30 && polled != 49; ++i) {
    Cycles(1);
    polled = Slave(SlaveRequest(1, 17, 0x2000, 2))[8];
  }
  EXPECT_EQ(polled, 49);
  EXPECT_EQ(boards[0]->Parameter(1, 0x2000), 77u);

  // Nodes without a record and lengths above the value field refused.
  const struct {
    int16_t node;
    uint8_t command;
    uint16_t length;
    uint8_t status;
  } refused[] = {{33, 1, 2, 0xF1}, {-1, 2, 2, 0xF2}, {2, 1, 5, 0xF1}, {2, 18, 300, 0xF2}};
  for (const auto& r : refused) {
    EXPECT_EQ(Slave(SlaveRequest(r.node, r.command, 0x20, r.length))[8], r.status) << r.node;
  }
  // Record 1 is drive 2, the target of the refused write with length 5. Its entry still holds the
  // old IDN, not the 0x20 of that request.
  EXPECT_EQ(device->Record(1).write.idn[0], 0x8051);  // untouched
  EXPECT_FALSE(Request(Code(SercosIIICode::SlaveParameter), SlaveRequest(1, 2, 1, 2), 8).ok);
}

TEST_F(SercosIII, ABusyAnswerContainerHoldsTheRequestAndTheEntryWaits) {
  Running();
  Cycles(1);  // the first read is out and answered; then the drive is busy
  boards[0]->SetBusy(1, true);
  // The baseline is taken after the drive turned busy, so any later rise means a request was
  // written over an answer container still in use.
  const uint32_t taken = boards[0]->Requests(1);
  EXPECT_EQ(device->RequestReadSlaveParameter(1, 400), 1);
  EXPECT_EQ(device->RequestWriteSlaveParameter(1, 0x8051, nullptr, 0), 1);
  EXPECT_EQ(device->RequestExecuteSlaveCommand(1, 0x800E), 1);
  EXPECT_EQ(boards[0]->Requests(1), taken);  // nothing written
  Cycles(10);
  EXPECT_EQ(boards[0]->Requests(1), taken);
  // A reference to the live record, so the checks see its state after the cycles.
  const SercosDriveRecord& r = device->Record(0);
  EXPECT_EQ(r.state, SercosDriveRecord::kRead);
  EXPECT_EQ(r.read.pending, 1);  // waiting, the entry not taken as answered
  EXPECT_EQ(r.read.flag[0], 0);
  boards[0]->SetBusy(1, false);
  Cycles(3);
  EXPECT_GT(boards[0]->Requests(1), taken);
}

TEST_F(SercosIII, AnAnswerForAnotherIdnCountsWithoutAValue) {
  Running();
  boards[0]->SetParameter(1, 400, 1);
  boards[0]->SetAnswerIdn(1, 999);
  EXPECT_EQ(Slave(SlaveRequest(1, 2, 0x1234, 4))[8], 2);
  // Planted after the request went in: a value stored from the mismatched answer would overwrite
  // it, so finding 0xDEAD again proves that none was.
  device->Record(0).read.value[0] = 0xDEAD;
  Cycles(12);
  std::vector<uint8_t> out = Slave(SlaveRequest(1, 18, 0x1234, 4));
  EXPECT_EQ(out[8], 50);  // valid
  uint32_t value = 0;
  std::memcpy(&value, out.data() + 15, 4);
  EXPECT_EQ(value, 0xDEADu);  // no value stored
  uint32_t outValue = 7;
  // The direct call reports the mismatch that the polled request hides behind its status 50, and
  // it leaves the caller's variable alone.
  EXPECT_EQ(device->ResponseReadSlaveParameter(1, 400, &outValue), SercosIIIAnswer::kOtherIdn);
  EXPECT_EQ(outValue, 7u);
}

TEST_F(SercosIII, ACommandWithoutAStatusEntryKeepsTheRecordWaiting) {
  SercosAxisExchange* x = Running();
  boards[0]->SetParameter(1, 173, 5555);
  // Keeps the simulated drive from finishing the command, so the test itself sets the status entry
  // in each phase.
  boards[0]->SetCommandsRun(false);
  x->requests |= SercosAxisExchange::kMarkerRequest;
  Cycles(8);
  const SercosDriveRecord& r = device->Record(0);
  ASSERT_EQ(r.state, SercosDriveRecord::kCommand);
  // The command's entry says 7 (running): the record waits.
  Cycles(5);
  EXPECT_EQ(r.state, SercosDriveRecord::kCommand);
  EXPECT_EQ(r.command.pending, 1);
  // No entry for the IDN at all: it keeps waiting.
  boards[0]->Memory().SetWord16(0x20500 + 16 + 2, 0x1111);
  Cycles(5);
  EXPECT_EQ(r.state, SercosDriveRecord::kCommand);
  EXPECT_EQ(device->ReadSlaveCommandStatus(1, 0x800E), 99);
  EXPECT_EQ(x->result, 0u);
  // Done: the marker position is read and handed to the core.
  boards[0]->Memory().SetWord16(0x20500 + 16, 3);
  boards[0]->Memory().SetWord16(0x20500 + 16 + 2, 0x800E);
  Cycles(12);
  EXPECT_EQ(x->result, 1u);
  EXPECT_EQ(x->marker, 5555);
  EXPECT_EQ(x->requests & SercosAxisExchange::kMarkerRequest, 0u);
}

TEST_F(SercosIII, TheProbeSequenceReadsStatusAndValueThenRearms) {
  SercosAxisExchange* x = Running();
  boards[0]->SetParameter(1, 179, 0);
  boards[0]->SetParameter(1, 130, 4321);
  // Preset to 99 so that the zeros found at the end can only come from the sequence writing them.
  boards[0]->SetParameter(1, 170, 99);
  boards[0]->SetParameter(1, 405, 99);
  x->requests |= SercosAxisExchange::kProbeRequest;
  Cycles(20);
  EXPECT_EQ(x->result, 0u);  // the probe has not latched
  // With parameter 179 at 0 the sequence stays in state 3 however many cycles pass; setting it to
  // 1 lets it go on and read the value from parameter 130.
  EXPECT_EQ(device->Sequences(0).probeState, 3u);
  boards[0]->SetParameter(1, 179, 1);
  // Stops at the first cycle that shows result 2, the probe's code; the marker sequence reports 1.
  for (int i = 0; i < 60 && x->result != 2; ++i) Cycles(1);
  EXPECT_EQ(x->result, 2u);
  EXPECT_EQ(x->probe, 4321);
  EXPECT_EQ(boards[0]->Parameter(1, 170), 0u);
  EXPECT_EQ(boards[0]->Parameter(1, 405), 0u);
  EXPECT_EQ(x->requests & SercosAxisExchange::kProbeRequest, 0u);
}

TEST_F(SercosIII, EveryTwentiethDeferredRoutineSetsThePlcSignal) {
  Running();
  // An auto-reset event, initially not signalled: each successful wait clears it, so one signal is
  // counted once.
  const win32::HANDLE plc = win32::CreateEvent(false, false);
  ASSERT_TRUE(Request(0x222044,
                      driver_testing::Bytes(VosDrvEventRegistration{
                          static_cast<int16_t>(UserEventKind::PlcSignal), plc}),
                      0)
                  .ok);
  int signals = 0;
  for (int i = 0; i < 60; ++i) {
    Cycles(1);
    // A zero timeout only looks at the event. Looking after each cycle pins the signals to cycles
    // 20, 40 and 60, where a count at the end could not tell when they came.
    if (win32::WaitForSingleObject(plc, 0) == win32::WaitResult::Object0) {
      ++signals;
      EXPECT_EQ((i + 1) % 20, 0) << "cycle " << i + 1;
    }
  }
  EXPECT_EQ(signals, 3);
  win32::CloseHandle(plc);
}

TEST_F(SercosIII, OtherCodesAndShortBuffersAreRefused) {
  Open();
  EXPECT_FALSE(Request(0x224C98, RequestWords(0, 0), 8).ok);
  EXPECT_FALSE(Request(Code(SercosIIICode::ReadDriveValue), {1, 0}, 2).ok);
  EXPECT_FALSE(Request(Code(SercosIIICode::ReadBoardWords), {0, 0, 0, 0}, 4).ok);
  // The value travels in the second request word and comes back in the same place, as with the
  // drive values.
  ASSERT_TRUE(Request(Code(SercosIIICode::SetCycleValue), RequestWords(0, 0x1234), 0).ok);
  EXPECT_EQ(ReplyWord(Request(Code(SercosIIICode::GetCycleValue), RequestWords(0, 0), 8)), 0x1234u);
}

}  // namespace
