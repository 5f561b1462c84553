// The SERCOS board on its simulated board: the bridge's two interrupts, the cycle gate, the
// per-drive telegrams and service scheduler over 8 records, the window and drive requests.
// Two boards, each interrupt serving both.
#include "driver/boards/sercos_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "driver/tests/fakes/sercos_requests.h"
#include "platform/wdm/timer.h"
#include "platform/win32/win32_api.h"
#include "sim/sercos_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using driver_testing::SercosDrivePoint;
using driver_testing::SlaveRequest;

// Runs the loaded driver against two simulated SERCOS boards. Requests go in through a handle on
// the first device, interrupts are raised on the simulated boards, and results are read back from
// the window, the bridge registers, the drive records and the exchange cells. A device has to be
// opened before its cycle interrupts tick the core, so the tests start with Open or with Running,
// which also restarts the scan and binds drives. Values usually need more than one cycle to
// travel: a command goes out in one interrupt and the drive's answer to it is read in a later one.
constexpr uint32_t Code(SercosCode code) { return static_cast<uint32_t>(code); }
constexpr const char* kSercosId = "PCI\\VEN_122C&DEV_4010";
constexpr uint32_t kInterruptControl = 0x4C;

// A window request: offset, length, then the data words.
std::vector<uint8_t> WindowWords(uint32_t offset, uint32_t length, std::vector<uint16_t> words) {
  // The offset and length fill the first 8 bytes and the data follows low byte first, so a word
  // 0x1234 is appended as 0x34, 0x12. The length is taken as given and not checked against the
  // words, which lets a test claim more data than it sends.
  std::vector<uint8_t> r = RequestWords(offset, length);
  for (uint16_t w : words) {
    r.push_back(static_cast<uint8_t>(w));
    r.push_back(static_cast<uint8_t>(w >> 8));
  }
  return r;
}

// Fixture with both boards loaded and started but not opened. Requests go to board 0 only, since
// the one handle kept here is for SercosDevice0; a test that needs board 1 open makes and closes
// its own handle.
class Sercos : public ::testing::Test {
 protected:
  void SetUp() override {
    // The boards must exist before Load, which is handed them as the hardware behind the two
    // listed devices.
    for (auto& board : boards) board = std::make_shared<sim::SercosBoard>();
    ASSERT_EQ(machine.Load({ListedDevice(kSercosId, boards[0]), ListedDevice(kSercosId, boards[1])})
                  .devicesStarted,
              2u);
    device = machine.DeviceAs<SercosDevice>("SercosDevice0");
    second = machine.DeviceAs<SercosDevice>("SercosDevice1");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(machine.State().SercosKind, 0);
  }
  void TearDown() override {
    // A test that closes the handle itself must put INVALID_HANDLE_VALUE back, or it would be
    // closed a second time here.
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  void Open() {
    handle = win32::CreateFile("\\\\.\\SercosDevice0");
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  }
  Answer Request(uint32_t code, const std::vector<uint8_t>& in, uint32_t outLength) {
    return Ioctl(handle, code, in, outLength);
  }
  // Opened, the scan restarted, drives 1..n of board 0 bound; drive n's record.
  SercosAxisExchange* Running(int drives = 1) {
    Open();
    // EXPECT rather than ASSERT, because the fatal macros can only be used in functions that
    // return void.
    EXPECT_TRUE(Request(Code(SercosCode::RestartServiceScan), {}, 0).ok);
    SercosAxisExchange* x = nullptr;
    for (int n = 1; n <= drives; ++n) {
      // Drives count from 1 in the point but from 0 in the records, and x is overwritten on each
      // pass. Running(2) therefore binds both drives and returns the exchange cell of the second,
      // which goes with Record(1).
      x = reinterpret_cast<SercosAxisExchange*>(ResolveIoPoint(SercosDrivePoint(17, 0, n)));
    }
    return x;
  }
  void Cycles(int n) {
    // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(boards[0]->Cycle());
  }
  uint32_t ServiceStatus() {
    return ReplyWord(Request(Code(SercosCode::ReadServiceStatus), RequestWords(0, 0), 8));
  }
  uint16_t Word(uint32_t offset) { return boards[0]->Window().Word16(offset); }

  // Declared before the machine, so it is constructed first and still exists while the machine is
  // destroyed.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::SercosBoard> boards[2];
  SercosDevice* device = nullptr;
  SercosDevice* second = nullptr;
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(Sercos, StartEnablesTheBridgeAndOpenResetsTheBoardOnTheKernelClock) {
  // 0x49 is bits 0, 3 and 6. Masking and comparing with the same value demands all three, where a
  // plain non-zero test would pass with one.
  EXPECT_EQ(boards[0]->Bridge().Word32(kInterruptControl) & 0x49, 0x49u);
  const int64_t before = wdm::KeQueryInterruptTime();
  Open();
  // Interrupt time counts in units of 100 ns, so a millisecond is 10,000 and the two waits
  // together must exceed 7,000,000.
  EXPECT_GT(wdm::KeQueryInterruptTime() - before,
            700 * 10'000);  // 200 ms and 500 ms, more than each
  // The mask picks bits 11, 8 and 2, and the expected value has 11 and 2 set with 8 clear. Bit 8
  // is the acknowledge pulse, so the reset must leave it low.
  EXPECT_EQ(boards[0]->Bridge().Word16(0x50) & 0x0904, 0x0804);  // the reset's last word
  EXPECT_EQ(boards[0]->Bridge().Word32(kInterruptControl) & 0x49, 0x49u);
  EXPECT_NE(device->WindowView(), 0u);
  EXPECT_EQ(ReplyWord(Request(Code(SercosCode::WindowAddress), RequestWords(0, 0), 8)),
            device->WindowView());
}

TEST_F(Sercos, AnInterruptWithNeitherBridgeBitIsAnotherBoards) {
  Open();
  const uint32_t writes = boards[0]->InterruptControlWrites();
  // False means the driver did not claim the interrupt, which a shared line needs so that the
  // other devices on it are asked. The counts below show that nothing was acknowledged or run on
  // the way.
  EXPECT_FALSE(boards[0]->OtherInterrupt());
  EXPECT_EQ(boards[0]->InterruptControlWrites(), writes);
  EXPECT_EQ(boards[0]->CycleAcknowledges(), 0u);
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(ServiceStatus(), 0u);
}

TEST_F(Sercos, AServiceInterruptAloneMovesTheStatusWordsWithoutAnAcknowledge) {
  Open();
  const uint32_t writes = boards[0]->InterruptControlWrites();
  EXPECT_TRUE(boards[0]->ServiceInterrupt(0x401));
  EXPECT_EQ(boards[0]->InterruptControlWrites(), writes);
  EXPECT_EQ(boards[0]->CycleAcknowledges(), 0u);
  // A cycle interrupt leaves 0xAA55 at this offset, so any other value shows that the cycle path
  // was not taken.
  EXPECT_NE(Word(0xFF6), 0xAA55);
  EXPECT_EQ(core.Ticks(), 0);
  // The server's word takes what the driver's held before this interrupt.
  EXPECT_EQ(ServiceStatus(), 0u);
  EXPECT_TRUE(boards[0]->ServiceInterrupt(0x202));
  EXPECT_EQ(ServiceStatus(), 0x401u);
  // A window write clears it until the next service interrupt moves bits in.
  ASSERT_TRUE(Request(Code(SercosCode::WriteWindowWords), WindowWords(0x100, 2, {0x55}), 0).ok);
  EXPECT_EQ(Word(0x100), 0x55);
  EXPECT_EQ(ServiceStatus(), 0u);
  EXPECT_TRUE(boards[0]->ServiceInterrupt(0x404));
  // 0x603 is 0x401 | 0x202. The driver's word kept both earlier interrupts across the window
  // write, and bit 0x004 of the 0x404 just raised is still missing because the server's word runs
  // one interrupt behind.
  EXPECT_EQ(ServiceStatus(), 0x603u);
}

TEST_F(Sercos, BeforeTheOpenACycleInterruptOnlyAcknowledges) {
  // The interrupt is claimed and acknowledged even though no cycle runs. The two cycles after the
  // open add one acknowledge each, which makes the 3 at the end.
  EXPECT_TRUE(boards[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(boards[0]->CycleAcknowledges(), 1u);
  EXPECT_EQ(Word(0xFF6), 0xAA55);
  EXPECT_EQ(boards[0]->Bridge().Word16(0x50) & 0x100, 0);  // the pulse is back down
  Open();
  Cycles(2);
  EXPECT_EQ(core.Ticks(), 2);
  EXPECT_EQ(boards[0]->CycleAcknowledges(), 3u);
}

TEST_F(Sercos, EitherBoardsInterruptRunsTheCycleOfBoth) {
  SercosAxisExchange* x = Running();
  const win32::HANDLE other = win32::CreateFile("\\\\.\\SercosDevice1");
  ASSERT_NE(other, win32::INVALID_HANDLE_VALUE);
  auto* y = reinterpret_cast<SercosAxisExchange*>(ResolveIoPoint(SercosDrivePoint(17, 1, 1)));
  ASSERT_NE(y, nullptr);
  ASSERT_EQ(&second->Cells().exchange[0], y);
  x->command = 11;
  y->command = 22;
  x->status |= SercosAxisExchange::kDriveEnable;
  // Only board 1 interrupts, yet the telegrams of both boards are written and the core ticks once,
  // not once per board.
  ASSERT_TRUE(boards[1]->Cycle());
  EXPECT_EQ(core.Ticks(), 1);
  // Only x has kDriveEnable, so board 0 sends 0xE001 and board 1 sends 0. The command values go
  // out on both boards, enabled or not.
  EXPECT_EQ(boards[0]->ControlWord(0), 0xE001);
  EXPECT_EQ(boards[0]->CommandValue(0), 11);
  EXPECT_EQ(boards[1]->ControlWord(0), 0);
  EXPECT_EQ(boards[1]->CommandValue(0), 22);
  // Both boards' telegrams came in: ready bits and the drives' values.
  boards[0]->SetPositionMode(0, true);
  x->command = 1234;
  ASSERT_TRUE(boards[1]->Cycle());  // the command out
  boards[0]->Cycle();               // board 0's drive follows it into its telegram
  ASSERT_TRUE(boards[1]->Cycle());  // board 1's interrupt reads board 0's window
  EXPECT_EQ(x->value1, 1234);
  EXPECT_NE(x->status & SercosAxisExchange::kReady, 0u);
  EXPECT_NE(y->status & SercosAxisExchange::kReady, 0u);
  boards[0]->SetReady(0, false);
  // The cleared ready bit first has to reach board 0's telegram through its own cycle; the
  // interrupt of board 1 that follows then reads it.
  Cycles(1);
  ASSERT_TRUE(boards[1]->Cycle());
  EXPECT_EQ(x->status & SercosAxisExchange::kReady, 0u);
  win32::CloseHandle(other);
}

TEST_F(Sercos, CommandBlocksGoFirstAndTheReadWriteWordFollowsNextCycle) {
  Running(2);
  // Drive 1 to its command list with entry 0 asked for; drive 0 starts its read list.
  SercosDriveRecord& r = device->Record(1);
  r.state = SercosDriveRecord::kCommand;
  // A cursor of -1 stands before the first entry, so the next advance can pick entry 0.
  r.command.cursor = -1;
  r.command.request[0] = 1;
  Cycles(1);
  // The high byte tells the kind of transfer and the low byte has one bit per drive. 0x202 is a
  // command block for drive 1 alone; 0x403 in the next cycle is a read/write transfer for drives 0
  // and 1.
  EXPECT_EQ(boards[0]->CommandWords(), (std::vector<uint16_t>{0x202}));
  Cycles(1);
  const std::vector<uint16_t> words = boards[0]->CommandWords();
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[1], 0x403);  // drive 1 has moved on to its read list meanwhile
  const std::vector<sim::SercosBoard::ServiceRequest> served = boards[0]->ServiceRequests();
  ASSERT_GE(served.size(), 2u);
  EXPECT_TRUE(served[0].command);
  EXPECT_EQ(served[0].drive, 1);
  EXPECT_EQ(served[0].idn, 0x800E);
  EXPECT_FALSE(served[1].command);
  EXPECT_EQ(served[1].drive, 0);
  EXPECT_EQ(served[1].idn, 400);  // the home switch, the cyclic read, held back a cycle
}

TEST_F(Sercos, TheHomeSwitchIsReadCyclicallyAndAFailedAnswerIsRetried) {
  SercosAxisExchange* x = Running();
  boards[0]->SetParameter(0, 400, 1);
  // The read is cyclic, so no request is made for it. Several cycles are run because the scan has
  // to come round to the entry and the answer has to be taken in before the status bit follows.
  Cycles(8);
  EXPECT_NE(x->status & SercosAxisExchange::kHomeSwitch, 0u);
  boards[0]->SetParameter(0, 400, 0);
  Cycles(8);
  EXPECT_EQ(x->status & SercosAxisExchange::kHomeSwitch, 0u);
  // A drive parameter read whose answer fails keeps its request flag, and is asked again.
  boards[0]->SetFailing(0, 0x20, true);
  const auto read = Request(Code(SercosCode::SlaveParameter), SlaveRequest(1, 2, 0x20, 4), 520);
  ASSERT_TRUE(read.ok);
  // Byte 8 holds the status. An accepted request echoes its command number, here 2, and says
  // nothing yet about the drive's answer, which only comes with later cycles.
  EXPECT_EQ(read.out[8], 2);
  Cycles(12);
  SercosDriveRecord& r = device->Record(0);
  EXPECT_EQ(r.read.request[0], 1);
  EXPECT_EQ(r.read.flag[0], 0);
  size_t asked = 0;
  for (const auto& s : boards[0]->ServiceRequests()) asked += s.idn == 0x20 ? 1 : 0;
  EXPECT_GE(asked, 2u);
  // Twelve cycles were run, so more than 12 requests would mean more than one per cycle.
  EXPECT_LE(asked, 12u);  // once a round, never a busy loop
  boards[0]->SetFailing(0, 0x20, false);
  boards[0]->SetParameter(0, 0x20, 777);
  std::vector<uint8_t> out;
  // Command 18 polls for the answer, and status 50 says that it has arrived. The limit of 20
  // cycles turns a lost answer into a failure at the ASSERT instead of an endless loop.
  for (int i = 0; i < 20; ++i) {
    Cycles(1);
    out = Request(Code(SercosCode::SlaveParameter), SlaveRequest(1, 18, 0x20, 4), 520).out;
    if (out[8] == 50) break;
  }
  ASSERT_EQ(out[8], 50);
  uint32_t value;
  // The value starts at the odd offset 15, so it is copied out instead of being read through a
  // pointer.
  std::memcpy(&value, out.data() + 15, 4);
  EXPECT_EQ(value, 777u);
}

TEST_F(Sercos, DriveParameterRequestsTakeNodesOfTheEightDrivesOnly) {
  Running();
  struct Case {
    int16_t node;
    uint8_t command;
    uint16_t length;
    uint8_t status;
  };
  // A refusal is the command number plus 0xF0, so command 1 gives 0xF1 and command 2 gives 0xF2.
  // Nodes 9 and -1 are refused, and so are lengths 5 and 6 on valid nodes; node 0 is accepted.
  const Case cases[] = {
      {0, 1, 2, 1},    {8, 1, 2, 1},    {9, 1, 2, 0xF1}, {-1, 1, 2, 0xF1},
      {9, 2, 2, 0xF2}, {2, 2, 6, 0xF2}, {3, 1, 5, 0xF1},
  };
  for (const Case& c : cases) {
    const auto a = Request(Code(SercosCode::SlaveParameter),
                           SlaveRequest(c.node, c.command, 0x33, c.length), 520);
    // The request succeeds and returns the full 520 bytes even for a refused node or length.
    // Callers have to look at the status byte.
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 520u);
    EXPECT_EQ(a.out[8], c.status) << c.node << " " << int{c.command} << " " << c.length;
  }
  EXPECT_EQ(device->Record(7).write.idn[0], 0x33);  // node 8 is record 7
}

TEST_F(Sercos, TheMarkerCaptureRunsItsCommandThenReadsThePosition) {
  SercosAxisExchange* x = Running();
  boards[0]->SetParameter(0, 173, 5555);
  // Holds the drive's command in progress, so the record must wait in kCommand and not go on to
  // read a position that has not been captured.
  boards[0]->SetCommandsRun(false);
  x->requests |= SercosAxisExchange::kMarkerRequest;
  Cycles(10);
  EXPECT_EQ(device->Record(0).state, SercosDriveRecord::kCommand);  // 7: still running
  EXPECT_EQ(x->result, 0u);
  boards[0]->FinishCommands();
  for (int i = 0; i < 30 && x->result != 1; ++i) Cycles(1);
  EXPECT_EQ(x->result, 1u);
  EXPECT_EQ(x->marker, 5555);
  EXPECT_EQ(x->requests & SercosAxisExchange::kMarkerRequest, 0u);
}

TEST_F(Sercos, TheProbeSequenceEndsAfterItsFourIdns) {
  SercosAxisExchange* x = Running();
  boards[0]->SetParameter(0, 179, 1);
  boards[0]->SetParameter(0, 130, 4321);
  boards[0]->SetParameter(0, 170, 99);
  boards[0]->SetParameter(0, 405, 99);
  x->requests |= SercosAxisExchange::kProbeRequest;
  for (int i = 0; i < 80 && x->result != 2; ++i) Cycles(1);
  EXPECT_EQ(x->result, 2u);
  EXPECT_EQ(x->probe, 4321);
  std::vector<uint16_t> order;
  for (const auto& s : boards[0]->ServiceRequests()) {
    // The cyclic reads go on between the steps of the sequence, so the list is filtered first.
    // Comparing the whole vector checks the order and also that each IDN was served just once.
    if (s.idn == 179 || s.idn == 130 || s.idn == 170 || s.idn == 405) order.push_back(s.idn);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{179, 130, 170, 405}));
  // Both parameters started at 99, so a zero here shows that the sequence wrote them.
  EXPECT_EQ(boards[0]->Parameter(0, 170), 0u);
  EXPECT_EQ(boards[0]->Parameter(0, 405), 0u);
}

TEST_F(Sercos, ReadDriveValueByIndexAndNothingOutsideTheForty) {
  SercosAxisExchange* x = Running(2);
  x->command = -5;
  boards[0]->Model(1).SetTravel(300);
  Cycles(2);
  struct Case {
    uint32_t index;
    uint32_t expected;
  };
  // The index runs through five groups of eight, one entry per drive, starting at 1, 9, 17, 25 and
  // 33. The rows 2, 10, 18, 26 and 34 are thus the second drive in each group. For index 10 the
  // count 300 less the command -5 gives 305.
  const Case cases[] = {
      {2, 0x101},                       // telegram word of drive 1
      {10, 300u + 5u},                  // value 3: count less the command
      {18, 300},                        // value 1
      {26, static_cast<uint32_t>(-5)},  // value 2: the command as the drive saw it
      {34, static_cast<uint32_t>(-5)},  // the command value
      {0, 0xABCD},                      // outside: +4 unchanged
      {41, 0xABCD},
  };
  for (const Case& c : cases) {
    const Answer a = Request(Code(SercosCode::ReadDriveValue), RequestWords(c.index, 0xABCD), 8);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.returned, 8u);
    EXPECT_EQ(ReplyWord(a), c.expected) << c.index;
  }
}

TEST_F(Sercos, WindowAndBridgeRequestsStayInsideTheirRanges) {
  Open();
  struct Case {
    SercosCode code;
    uint32_t offset;
    uint32_t length;
    bool ok;
  };
  // 0xFF8 + 8 ends exactly at 0x1000 and passes, while 0xFFA + 8 and 0xFFE + 4 both reach 0x1002.
  // 0xFFFFFFFE + 4 wraps to 2 in 32 bits, so a range check on the bare sum would let it through.
  // Offset 3 is odd and cannot address a word.
  const Case cases[] = {
      {SercosCode::ReadWindowWords, 0xFF8, 8, true},
      {SercosCode::ReadWindowWords, 0xFFA, 8, false},
      {SercosCode::ReadWindowWords, 0xFFFFFFFE, 4, false},
      {SercosCode::ReadWindowWords, 3, 2, false},
      {SercosCode::WriteWindowWords, 0xFFE, 4, false},
      {SercosCode::ReadBridgeRegister, 0x4C, 0, true},
      {SercosCode::ReadBridgeRegister, 0x7E, 0, false},
      {SercosCode::WriteBridgeRegister, 0x1000, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in = RequestWords(c.offset, c.length);
    // Padded to the largest size so that a refusal comes from the range and not from a buffer that
    // is too short.
    in.resize(8 + 512);
    const Answer a = Request(Code(c.code), in, 8 + 512);
    EXPECT_EQ(a.ok, c.ok) << std::hex << Code(c.code) << " " << c.offset;
  }
  EXPECT_EQ(Word(0xFFE), 0);  // the refused write touched nothing
  // A window write whose data the buffer does not hold is refused.
  EXPECT_FALSE(Request(Code(SercosCode::WriteWindowWords), WindowWords(0, 64, {1}), 0).ok);
  EXPECT_FALSE(Request(0x224C98, RequestWords(0, 0), 8).ok);
  ASSERT_TRUE(Request(Code(SercosCode::SetCycleValue), RequestWords(0, 0x1234), 0).ok);
  EXPECT_EQ(ReplyWord(Request(Code(SercosCode::GetCycleValue), RequestWords(0, 0), 8)), 0x1234u);
}

TEST_F(Sercos, TheBoardBufferMirrorsTheDrivesStatusAndIsMappedOnRequest) {
  Running();
  boards[0]->Model(0).SetTravel(77);
  Cycles(2);
  const uint32_t user = ReplyWord(Request(Code(SercosCode::MapBoardBuffer), RequestWords(0, 0), 8));
  ASSERT_NE(user, 0u);
  EXPECT_NE(ReplyWord(Request(Code(SercosCode::MapBoardBuffer), RequestWords(0, 0), 8)), 0u);
  const uint8_t* buffer = device->BoardBuffer();
  uint16_t status;
  std::memcpy(&status, buffer + 200, 2);
  EXPECT_EQ(status, 0xC000);
  uint32_t count;
  // The count follows the 2-byte status directly, at 202, which is not a multiple of 4, so it is
  // copied out bytewise.
  std::memcpy(&count, buffer + 202, 4);
  EXPECT_EQ(count, 77u);
}

TEST_F(Sercos, CloseErasesTheRecordsAndTheCycleGoesOn) {
  Running();
  Cycles(2);
  win32::CloseHandle(handle);
  handle = win32::INVALID_HANDLE_VALUE;
  EXPECT_EQ(device->Record(0).read.idn[0], 0);
  const int ticks = core.Ticks();
  Cycles(1);
  // Unlike before the first open, a cycle after the close still ticks the core.
  EXPECT_EQ(core.Ticks(), ticks + 1);
}

// The server's view of the window meets the driver's in the command word: its high byte
// 0x20 changes the phase the parameter block requests, 0x08 and 0x40 are counted, 0x04 is
// the driver's read/write transfer on the server's service entry.
TEST_F(Sercos, TheServersCommandBytesDriveTheRingThroughTheWindowRequests) {
  Open();
  auto write = [&](uint32_t offset, std::vector<uint16_t> words) {
    // The length in the request is in bytes, so {1, 47} is sent as 4.
    const auto bytes = static_cast<uint32_t>(2 * words.size());
    ASSERT_TRUE(
        Request(Code(SercosCode::WriteWindowWords), WindowWords(offset, bytes, words), 0).ok);
  };
  auto phase = [&](uint16_t p) {
    // The phase has to be in place before the command word, because writing 0xFFE is what makes
    // the board act on it.
    write(14, {p});
    write(0xFFE, {0x2000});
  };
  auto statusWord = [&] {
    const Answer a = Request(Code(SercosCode::ReadWindowWords), RequestWords(24, 2), 520);
    // The data follows the 8 bytes of offset and length in the reply. at() throws on a short
    // answer instead of reading past its end.
    return static_cast<uint16_t>(a.out.at(8) | a.out.at(9) << 8);
  };
  phase(2);
  EXPECT_EQ(statusWord(), 0xE003);
  // The blocks of successive drives lie 214 bytes apart. What is written here takes effect only
  // with the change to phase 3, which is why PositionMode(1) is still false just before it.
  write(0x082 + 214, {1, 47});                // drive 1: position command value
  write(0x094 + 214, {11, 51, 189, 84, 40});  // its feedback
  write(0x082, {0, 80});                      // drive 0: torque
  EXPECT_FALSE(boards[0]->PositionMode(1));
  phase(3);
  EXPECT_TRUE(boards[0]->PositionMode(1));
  EXPECT_FALSE(boards[0]->PositionMode(0));
  const auto telegrams = boards[0]->TelegramsOf(1);
  EXPECT_EQ(telegrams.commandFlag, 1);
  EXPECT_EQ(telegrams.feedbackIdns, (std::array<uint16_t, 5>{11, 51, 189, 84, 40}));
  boards[0]->SetPhaseLimit(3);
  phase(4);
  // The board stays in phase 3 and the status word differs from the 0xE003 of a change that
  // worked. The request for phase 4 is still recorded.
  EXPECT_EQ(boards[0]->Phase(), 3u);
  EXPECT_EQ(statusWord(), 0xE004);
  EXPECT_EQ(boards[0]->PhasesRequested(), (std::vector<uint32_t>{2, 3, 4}));
  write(0xFFE, {0x0800});
  write(0xFFE, {0x4000});
  EXPECT_EQ(boards[0]->ParameterLoads(), 1u);
  EXPECT_EQ(boards[0]->ErrorResets(), 1u);
  // Operation mode 3 into drive 0's service entry (length 2, control 0x3F, IDN 32).
  write(0x14C, {2, 0x3F, 32, 3, 0});
  // The entry must be complete before this word starts the transfer: high byte 0x04 for
  // read/write, bit 0 for drive 0. Afterwards the low byte of the control word has gone from 0x3F
  // to 0x04.
  write(0xFFE, {0x0401});
  EXPECT_EQ(boards[0]->Parameter(0, 32), 3u);
  EXPECT_EQ(Word(0x14C + 2) & 0xFF, 0x04);
}

}  // namespace
