// The MECHATROLINK board on the driver host, on sim::MLinkBoard: the interrupt and its cycle
// over the axis records, the open's reset and start, the DSP port requests, the DSP loader
// on TI-Tagged texts that srec_cat wrote, and the file requests with their refusals.
#include "driver/boards/mlink_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/request_protocol.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/win32_api.h"
#include "sim/mlink_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::RequestWords;
using Write = std::pair<uint32_t, uint32_t>;

constexpr const char* kMlinkId = "PCI\\VEN_10B5&DEV_30C1";

// The two overloads let Ioctl take a code of either enum as its plain 32-bit number.
uint32_t Code(MlinkCode code) { return static_cast<uint32_t>(code); }
uint32_t Code(DriverRequestCode code) { return static_cast<uint32_t>(code); }

// Looks at the address alone, whatever value was written. The tests use it to prove that a write
// did not happen, which reading the word back cannot show when the value is unchanged.
bool Wrote(const std::vector<Write>& writes, uint32_t address) {
  return std::any_of(writes.begin(), writes.end(),
                     [address](const Write& w) { return w.first == address; });
}

// A test loads the boards, opens a unit and then plays the hardware: it sets words on the
// simulated board, raises an interrupt or a cycle, and looks at the axis records, the board's
// write list and the recording core. Load must come before Open, and Open before Request, which
// sends through the stored handle.
class MLink : public ::testing::Test {
 protected:
  // At most two boards, the size of the arrays below. They are listed in order, and the tests
  // address board[n] as unit n.
  void Load(int boards = 1) {
    std::vector<wdm::DeviceEntry> devices;
    for (int n = 0; n < boards; ++n) {
      board[n] = std::make_shared<sim::MLinkBoard>();
      devices.push_back(ListedDevice(kMlinkId, board[n]));
    }
    ASSERT_EQ(machine.Load(std::move(devices)).devicesStarted, static_cast<size_t>(boards));
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the handles are closed while the machine still
    // exists. Units that were never opened still hold the invalid value and are skipped.
    for (win32::HANDLE h : handle) {
      if (h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(h);
    }
  }
  win32::HANDLE Open(int n = 0) {
    handle[n] = win32::CreateFile("\\\\.\\M_LINKDevice" + std::to_string(n));
    EXPECT_NE(handle[n], win32::INVALID_HANDLE_VALUE);
    return handle[n];
  }
  M_LINKDevice* Device(int n = 0) {
    return machine.DeviceAs<M_LINKDevice>("M_LINKDevice" + std::to_string(n));
  }
  Answer Request(MlinkCode code, const std::vector<uint8_t>& in, uint32_t out = 0, int n = 0) {
    return Ioctl(handle[n], Code(code), in, out);
  }
  // Axis n (1-32) of a board, bound as the core binds it.
  MlinkAxisRecord* Bind(int unit, int axis) {
    // The point is packed as kind 11 in the top byte, the unit from bit 16 and the axis in the low
    // bits: unit 1, axis 1 is 0x0B010001. Resolving the point is also what binds the axis, and the
    // cycle leaves unbound axes out, so a test has to call this before the cycle it wants to
    // watch.
    const uintptr_t cell = ResolveIoPoint((11u << 24) | (static_cast<uint32_t>(unit) << 16) |
                                          static_cast<uint32_t>(axis));
    return reinterpret_cast<MlinkAxisRecord*>(cell);
  }

  // Declared ahead of the machine, so it is built first and destroyed last.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::MLinkBoard> board[2];
  win32::HANDLE handle[2] = {win32::INVALID_HANDLE_VALUE, win32::INVALID_HANDLE_VALUE};
};

// Three interrupts show the three cases: one without the cycle bit is declined, one before the
// open is claimed but gives no tick, and one after the open ticks the core.
TEST_F(MLink, TheInterruptIsTheBoardsOnlyWithTheCycleBitAndOnlyAcknowledgesWhileStopped) {
  Load();
  EXPECT_FALSE(board[0]->ForeignInterrupt());
  EXPECT_TRUE(board[0]->Interrupt());  // stopped until the open: acknowledged, no tick
  EXPECT_EQ(board[0]->InterruptControl(), kMlinkAcknowledge);
  EXPECT_EQ(core.Ticks(), 0);
  Open();
  ASSERT_TRUE(board[0]->Cycle());
  EXPECT_EQ(core.Ticks(), 1);
  EXPECT_EQ(board[0]->InterruptControl(), kMlinkAcknowledge);
}

TEST_F(MLink, TheOpenResetsTheBoardsAndOnlyUnitZeroStartsWhileItsInterruptServesBoth) {
  Load(2);
  // Unit 1 is opened first, so what its board shows now cannot come from the start of unit 0.
  Open(1);
  EXPECT_TRUE(Device(1)->Stopped());
  EXPECT_EQ(board[1]->InterruptControl(), 0x800);  // reset, not started
  EXPECT_EQ(board[1]->BridgeControl() & 0x40000000u, 0u);
  EXPECT_EQ(board[1]->Word(0x1800000), 0x3080u);  // configured after the reset
  Open(0);
  EXPECT_FALSE(Device(0)->Stopped());
  EXPECT_EQ(board[0]->InterruptControl(), 0x258);
  EXPECT_EQ(board[0]->Word(kMlinkStartValue), 25000u);

  MlinkAxisRecord* second = Bind(1, 1);
  ASSERT_NE(second, nullptr);
  // Axis 1 is the first record, so its feedback lies at the base address with no stride added.
  board[1]->SetWord(kMlinkFeedback1, 4711);
  // The cycle is raised on board 0, yet the value has to arrive in the record of unit 1. That unit
  // being stopped does not keep its axes from being served.
  ASSERT_TRUE(board[0]->Cycle());
  EXPECT_EQ(second->feedback1, 4711u);
  EXPECT_TRUE(Device(1)->Stopped());
}

TEST_F(MLink, TheCycleReadsConsistentFeedbackTicksInTheCoreMutexAndSendsTheCommands) {
  Load();
  Open();
  // Stays -1 if the tick action never runs, which the check for 1 would then report.
  int busyInTick = -1;
  core.SetTickAction([&] { busyInTick = CoreBusyCounter.load(); });
  MlinkAxisRecord* axis = Bind(0, 3);  // record 2, DSP block 0x200
  ASSERT_NE(axis, nullptr);
  // Axis 3 is record 2, so each of its words lies two strides above the address of the first axis.
  const uint32_t at = 2 * kMlinkAxisStride;
  // Every word gets its own value, so two fields read in the wrong order would not pass.
  board[0]->SetWord(kMlinkFeedback1 + at, 11);
  board[0]->SetWord(kMlinkFeedback2 + at, 22);
  board[0]->SetWord(kMlinkFeedback3 + at, 33);
  board[0]->SetWord(kMlinkHandshake + at, 1);
  board[0]->FlickerHandshake(2, 2);  // the first pair of reads disagrees
  axis->command = 0x101;
  axis->command2 = 0x103;
  axis->output = 0x8123;
  // Drops the writes of the open, so the list checked below belongs to one cycle.
  board[0]->ClearWrites();
  ASSERT_TRUE(board[0]->Cycle());
  // The handshake is read in pairs until both reads agree: the first pair differs and the second
  // matches, which makes 2 + 2 = 4 reads.
  EXPECT_EQ(board[0]->HandshakeReads(2), 4u);
  EXPECT_EQ(axis->feedback1, 11u);
  EXPECT_EQ(axis->feedback2, 22u);
  EXPECT_EQ(axis->feedback3, 33u);
  EXPECT_EQ(axis->handshake, 1u);
  // Equal counts mean that no tick ran outside the mutex.
  EXPECT_EQ(core.TicksInCoreMutex(), core.Ticks());
  EXPECT_EQ(busyInTick, 1);  // the tick holds the core flag
  std::vector<Write> writes = board[0]->Writes();
  EXPECT_EQ(board[0]->Word(kMlinkCommand + at), 0x101u);
  EXPECT_EQ(board[0]->Word(kMlinkCommand2 + at), 0x103u);
  EXPECT_EQ(board[0]->Word(kMlinkOutputWord + at), 0x8123u);
  EXPECT_FALSE(Wrote(writes, kMlinkOneShot + at));  // a one-shot word of 0 is not sent
  EXPECT_FALSE(Wrote(writes, kMlinkFeedback1));     // axes 1 and 2 are not bound

  // A nonzero one-shot word is sent and then cleared in the record by the same cycle, so the next
  // cycle does not send it again.
  axis->oneShot = 7;
  ASSERT_TRUE(board[0]->Cycle());
  EXPECT_EQ(board[0]->Word(kMlinkOneShot + at), 7u);
  EXPECT_EQ(axis->oneShot, 0u);

  // The core's entries run in the same mutex.
  std::vector<uint8_t> command(12, 0);
  command[10] = 12;
  ASSERT_TRUE(Ioctl(handle[0], Code(DriverRequestCode::HandlingMov), command, 12).ok);
  EXPECT_TRUE(core.Commands().back().inCoreMutex);
  EXPECT_FALSE(Ioctl(handle[0], Code(DriverRequestCode::HandlingHec), command, 12).ok);
}

TEST_F(MLink, BoardIoAndAxisWordsMoveOnlyWhileBound) {
  Load();
  Open();
  MlinkBoardCells& cells = Device()->Cells();
  ASSERT_NE(Bind(0, 1), nullptr);  // axis words move for the axes below the count
  board[0]->SetBoardInputs(0xBEEF);
  board[0]->SetWord(kMlinkInputWord, 0x55);
  ASSERT_TRUE(board[0]->Cycle());
  // The board has inputs, but nobody has resolved a point on them yet, so the cycle has left the
  // cell alone.
  EXPECT_EQ(cells.ioInputs[0], 0);
  // Kind 7 is the board's own input and output, with the byte number from bit 8 and the top bit
  // choosing the output: 0x07000100 is input byte 1 and 0x87000000 is output byte 0. Kind 10 leads
  // to an axis input word. The pointers go straight to the cells, so later cycles show through
  // them without resolving again.
  auto* input = reinterpret_cast<uint8_t*>(ResolvePlcPoint((7u << 24) | (1u << 8)));
  auto* output = reinterpret_cast<uint8_t*>(ResolvePlcPoint(0x80000000u | (7u << 24)));
  auto* word = reinterpret_cast<uint32_t*>(ResolvePlcPoint((10u << 24) | (1u << 8)));
  ASSERT_EQ(input, &cells.ioInputs[1]);
  *output = 0x42;
  ASSERT_TRUE(board[0]->Cycle());
  // Byte 1 of 0xBEEF is its upper half.
  EXPECT_EQ(*input, 0xBE);
  EXPECT_EQ(board[0]->BoardOutputs(), 0x42u);
  EXPECT_EQ(*word, 0x55u);
}

TEST_F(MLink, PortAndDspRequestsCheckTheirRangesAndWriteTheAddressEveryTime) {
  Load();
  Open();
  board[0]->ClearWrites();
  ASSERT_TRUE(Request(MlinkCode::WriteDspWordAgain, RequestWords(0x3000, 1)).ok);
  ASSERT_TRUE(Request(MlinkCode::WriteDspWord, RequestWords(0x3004, 2)).ok);
  // The whole list is compared, so an extra write or a changed order fails as well.
  EXPECT_EQ(board[0]->Writes(), (std::vector<Write>{{0x3000, 1}, {0x3004, 2}}));
  EXPECT_EQ(driver_testing::ReplyWord(Request(MlinkCode::ReadDspWord, RequestWords(0x3000, 0), 8)),
            1u);
  EXPECT_EQ(
      driver_testing::ReplyWord(Request(MlinkCode::ReadDspWordAgain, RequestWords(0x3004, 0), 8)),
      2u);

  // An offset is judged together with the access that starts there: 0xFE begins inside the
  // bridge's registers and is still refused.
  struct Case {
    const char* name;
    MlinkCode code;
    uint32_t offset;
    bool ok;
  } cases[] = {
      {"port address register", MlinkCode::ReadPortRegister, 4, true},
      {"last port register", MlinkCode::ReadPortRegister, 12, true},
      {"past the port", MlinkCode::ReadPortRegister, 14, false},
      {"far past the port", MlinkCode::WritePortRegister, 0x10000, false},
      {"bridge interrupt register", MlinkCode::ReadBridgeRegister, 0x4C, true},
      {"across the bridge's end", MlinkCode::WriteBridgeRegister, 0xFE, false},
  };
  for (const Case& c : cases) {
    const Answer a = Request(c.code, RequestWords(c.offset, 0x77), 8);
    EXPECT_EQ(a.ok, c.ok) << c.name;
  }
  // The last DSP request left its address 0x3004 in this register. The table in between could not
  // change it, because its two write requests are both refused.
  EXPECT_EQ(driver_testing::ReplyWord(Request(MlinkCode::ReadPortRegister, RequestWords(4, 0), 8)),
            0x3004u);
}

TEST_F(MLink, FieldBusCountsNeedAPublishedCard) {
  Load();
  Open();
  // Asks for a count of 100 while no card is published. The request itself succeeds, but the
  // device's size stays 0.
  FieldBusSizeRequest size{0, 100, 0};
  ASSERT_TRUE(
      Ioctl(handle[0], Code(DriverRequestCode::FieldBusReadSize), driver_testing::Bytes(size), 0)
          .ok);
  EXPECT_EQ(Device()->FieldBusReadSize(), 0);
}

TEST(MlinkLoader, HexWordsAreReadAsUpperCase) {
  // A letter has 0x37 taken from its character code, so 'A' (0x41) gives 10 and 'a' (0x61) gives
  // 42. The lower-case case puts the letter in the last digit, where its weight is 1 and the 42
  // shows unchanged.
  struct Case {
    const char* text;
    uint16_t value;
  } cases[] = {{"0000", 0},
               {"12AF", 0x12AF},
               {"FFFF", 0xFFFF},
               {"9B0C", 0x9B0C},
               {"000a", 42}};  // lower case is the writer's fault: 'a' counts 0x61 - 0x37
  for (const Case& c : cases) EXPECT_EQ(ParseHexWord(c.text), c.value) << c.text;
}

// ---- the loader on srec_cat's texts ----

// The low and high halves of 32-bit words as TI-Tagged texts, written by srec_cat.
struct TaggedPair {
  // An empty low text is how WriteTaggedPair reports that srec_cat did not run; the tests check it
  // and skip.
  std::string low;
  std::string high;
};

// A missing program also ends the shell with a nonzero status, so "not installed" and "failed"
// both come back as false.
bool RunSrecCat(const std::string& args) {
  return std::system(("srec_cat " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// On a little-endian host 0x11223344 lies in the file as 44 33 22 11. Half 0 takes the first two
// bytes of every four and half 1 the last two; after the byte swap the low text holds 3344 and the
// high text 1122.
TaggedPair WriteTaggedPair(const win32::testing::TempFolder& folder,
                           const std::vector<uint32_t>& words, uint32_t wordAddress) {
  const std::string binary = folder.File("words.bin");
  {
    // The stream lives in its own scope so that it is flushed and closed before srec_cat reads the
    // file.
    std::ofstream out(binary, std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()),
              static_cast<std::streamsize>(4 * words.size()));
  }
  char offset[32];
  // The offset counts bytes, while the addresses in the text count 16-bit words: word address 0x40
  // is given as 0x80.
  std::snprintf(offset, sizeof offset, "0x%X", 2 * wordAddress);
  TaggedPair pair;
  for (int half = 0; half < 2; ++half) {
    const std::string out = folder.File(half == 0 ? "low.txt" : "high.txt");
    const std::string args = binary + " -binary -split 4 " + (half == 0 ? "0" : "2") +
                             " 2 -byte-swap 2 -offset " + offset + " -o " + out +
                             " -TI_Tagged_16 -header QUILO";
    if (!RunSrecCat(args)) return {};
    (half == 0 ? pair.low : pair.high) = win32::testing::TempFolder::Read(out);
  }
  return pair;
}

// The block starts with four 32-bit words, the flags second and the two text lengths third and
// fourth, and then has two text areas of kMlinkTextBytes each. The lengths keep the full size even
// when the copy is clipped, so a block can claim more text than it holds.
std::vector<uint8_t> LoadBlock(const std::string& low, const std::string& high, uint32_t flags) {
  std::vector<uint8_t> block(kMlinkLoadBlockBytes, 0);
  const uint32_t words[4] = {0, flags, static_cast<uint32_t>(low.size()),
                             static_cast<uint32_t>(high.size())};
  std::memcpy(block.data(), words, sizeof words);
  std::memcpy(block.data() + 16, low.data(), std::min<size_t>(low.size(), kMlinkTextBytes));
  std::memcpy(block.data() + 16 + kMlinkTextBytes, high.data(),
              std::min<size_t>(high.size(), kMlinkTextBytes));
  return block;
}

// The two halves of each word differ, so low and high texts taken the wrong way round cannot pass.
const std::vector<uint32_t> kProgram = {0x11223344, 0xAABBCCDD, 0x01020304, 0xDEADBEEF,
                                        0x0000FFFF, 0xFFFF0000, 0x12345678, 0x9ABCDEF0};

TEST_F(MLink, ABlockPairLoadsTheWordsSrecCatEncodedAndAFieldCutBetweenBlocksGoesOn) {
  win32::testing::TempFolder folder;
  const TaggedPair pair = WriteTaggedPair(folder, kProgram, 0x40);
  if (pair.low.empty()) GTEST_SKIP() << "srec_cat (package srecord) is not installed";
  ASSERT_EQ(pair.low.size(), pair.high.size());
  Load();
  Open();
  ASSERT_TRUE(Request(MlinkCode::ResetBoard, {}).ok);
  // Clears what the scanners may carry over. The blocks that follow have to go on from one
  // another, so there is no reset between them.
  ASSERT_TRUE(Request(MlinkCode::ResetLoader, {}).ok);
  board[0]->ClearWrites();
  // Cut inside the second data word's field, so both scanners carry it into the next block.
  const size_t cut = pair.low.find('B', pair.low.find('B') + 1) + 2;
  for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, pair.low.size()}}) {
    const auto block = LoadBlock(pair.low.substr(from, to - from),
                                 pair.high.substr(from, to - from), kMlinkDataMemory);
    ASSERT_TRUE(Request(MlinkCode::LoadBlock, block).ok);
  }
  std::vector<Write> expected;
  for (size_t n = 0; n < kProgram.size(); ++n) {
    // The flag of the block is merged into the address, which moves on by 4 for a 32-bit word:
    // 0x40, 0x44 and so on.
    expected.emplace_back(kMlinkDataMemory | (0x40 + 4 * static_cast<uint32_t>(n)), kProgram[n]);
  }
  EXPECT_EQ(board[0]->Writes(), expected);

  ASSERT_TRUE(Request(MlinkCode::StartDsp, {}).ok);
  EXPECT_TRUE(board[0]->Running());
  EXPECT_EQ(board[0]->Word(0x2300), 0x8000u);
  EXPECT_FALSE(Device()->Stopped());

  // Texts longer than the request's areas are refused before anything is scanned.
  auto longer = LoadBlock(pair.low, pair.high, 0);
  const uint32_t tooLong = kMlinkTextBytes + 1;
  // Byte 8 holds the length of the low text, here one more than its area can take.
  std::memcpy(longer.data() + 8, &tooLong, 4);
  board[0]->ClearWrites();
  EXPECT_FALSE(Request(MlinkCode::LoadBlock, longer).ok);
  EXPECT_FALSE(Request(MlinkCode::LoadBlock, std::vector<uint8_t>(100, 0)).ok);
  EXPECT_TRUE(board[0]->Writes().empty());
}

// ---- file requests ----

std::vector<uint8_t> FileRequest(uint32_t kind) {
  std::vector<uint8_t> r(kMlinkFileRequestBytes, 0);
  std::memcpy(r.data(), &kind, 4);
  return r;
}

// Writes 16-bit characters, low byte first, and no terminator: the zeros already in the request
// end the text. The caller has to keep offset + 2 * length within the request.
void PutWide(std::vector<uint8_t>& r, uint32_t offset, const std::string& text) {
  for (size_t n = 0; n < text.size(); ++n) {
    r[offset + 2 * n] = static_cast<uint8_t>(text[n]);
    r[offset + 2 * n + 1] = 0;
  }
}

// The folder and name fields are 128 bytes long, or 64 characters, and the extension has 16 bytes:
// 140, 268 and 396 for the destination, then 412, 540 and 668 for the source.
std::vector<uint8_t> CopyRequest(const std::string& toFolder, const std::string& toName,
                                 const std::string& fromFolder, const std::string& fromName) {
  std::vector<uint8_t> r = FileRequest(1);
  PutWide(r, 140, toFolder);
  PutWide(r, 268, toName);
  PutWide(r, 396, "TXT");
  PutWide(r, 412, fromFolder);
  PutWide(r, 540, fromName);
  PutWide(r, 668, "TXT");
  return r;
}

class MLinkFiles : public MLink {
 protected:
  void SetUp() override {
    Load();
    Open();
  }
  std::string OnC(const std::string& relative) const { return registry.DriveC() + "/" + relative; }
  bool Exists(const std::string& relative) const { return std::filesystem::exists(OnC(relative)); }

  // Must stay ahead of the registry, which is built from it.
  win32::testing::TempFolder folder;
  win32::testing::ScopedRegistry registry{folder};
};

TEST_F(MLinkFiles, ACopyGoesToANewFileAndBadPathsAreRefusedBeforeAnyFileIsTouched) {
  folder.Write("c/QUILO/SOURCE.TXT", std::string(600, 'x'));
  ASSERT_TRUE(
      Request(MlinkCode::FileRequest, CopyRequest("C:\\QUILO\\", "COPY", "C:\\QUILO\\", "SOURCE"))
          .ok);
  EXPECT_EQ(win32::testing::TempFolder::Read(OnC("QUILO/COPY.TXT")), std::string(600, 'x'));

  // The destination must be new: nothing is copied over an existing file.
  folder.Write("c/QUILO/KEEP.TXT", "keep");
  // The answer is not checked; what counts is that the old content survives.
  Request(MlinkCode::FileRequest, CopyRequest("C:\\QUILO\\", "KEEP", "C:\\QUILO\\", "SOURCE"));
  EXPECT_EQ(win32::testing::TempFolder::Read(OnC("QUILO/KEEP.TXT")), "keep");

  // Lies beside the folder that plays drive C, exactly where one step up from its root would lead.
  folder.Write("secret.TXT", "outside the drive");
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
  } cases[] = {
      {"a climb out of the drive", CopyRequest("C:\\QUILO\\", "STOLEN", "C:\\..\\", "secret")},
      {"a dot component", CopyRequest("C:\\.\\QUILO\\", "DOT", "C:\\QUILO\\", "SOURCE")},
      {"no drive letter", CopyRequest("\\QUILO\\", "NODRIVE", "C:\\QUILO\\", "SOURCE")},
      {"a short request", std::vector<uint8_t>{1, 0, 0, 0, 0, 0}},
  };
  std::vector<uint8_t> unterminated = CopyRequest("C:\\QUILO\\", "OPEN", "C:\\QUILO\\", "SOURCE");
  // Eight characters of 2 bytes fill 396 to 411, and the next field starts at 412. Reading on
  // would run into the source folder.
  PutWide(unterminated, 396, "TXTTXTTX");  // fills its 16 bytes: no end inside the field
  for (Case& c : cases) {
    const Answer a = Request(MlinkCode::FileRequest, c.request);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, win32::Win32Error::InvalidParameter) << c.name;
  }
  EXPECT_EQ(Request(MlinkCode::FileRequest, unterminated).error,
            win32::Win32Error::InvalidParameter);
  EXPECT_FALSE(Exists("QUILO/STOLEN.TXT"));
  EXPECT_FALSE(Exists("QUILO/DOT.TXT"));
  // Looks for both names that an accepted request could have produced, with the extension read in
  // full or cut at three characters.
  EXPECT_FALSE(Exists("QUILO/OPEN.TXTTXTTX"));
  EXPECT_FALSE(Exists("QUILO/OPEN.TXT"));
}

TEST_F(MLinkFiles, TheDebugLogTakesTheTextAsDataAndItsEndMustLieInItsField) {
  std::vector<uint8_t> r(kMlinkFileRequestBytes, 0);
  // Kind 0 writes to the log. The 17 and the 4 are numbers that the line shows before and after
  // the text.
  const uint32_t words[3] = {0, 17, 4};
  std::memcpy(r.data(), words, sizeof words);
  // The percent signs have to reach the log unchanged; a text used as a format would lose them or
  // worse.
  const std::string text = "axis %s %n ready";
  std::memcpy(r.data() + 12, text.data(), text.size());
  ASSERT_TRUE(Request(MlinkCode::FileRequest, r).ok);
  std::memset(r.data() + 12, 'L', 127);  // 127 characters and its end: the longest text
  ASSERT_TRUE(Request(MlinkCode::FileRequest, r).ok);
  // The text field runs from byte 12 to 139. The bytes after it are still zero, so a search that
  // ran past the field would find an end there; the refusal has to come from the field's own size.
  std::memset(r.data() + 12, 'U', 128);  // no end inside the field
  EXPECT_FALSE(Request(MlinkCode::FileRequest, r).ok);

  const std::string log = win32::testing::TempFolder::Read(OnC("MLINKLOG.TXT"));
  const size_t first = log.find("\r\n");
  ASSERT_NE(first, std::string::npos);
  const std::string line = log.substr(0, first);
  // Only the separators of the prefix are checked, at 10 and at 21 and 22; the characters around
  // them are left open.
  EXPECT_EQ(line.substr(10, 1), "-");
  EXPECT_EQ(line.substr(21, 2), "  ");
  EXPECT_NE(line.find("17 axis %s %n ready 4"), std::string::npos) << line;
  EXPECT_EQ(log.find('U'), std::string::npos);
  // Two accepted requests make two lines, and the refused one has added none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(MLinkFiles, TheFileLoadReadsTheQuiloFilesAndAMissingFileEndsIt) {
  // The encoder works in a folder of its own, and its second run may overwrite the first one's
  // files because the texts are already held in strings.
  win32::testing::TempFolder scratch;
  const TaggedPair program = WriteTaggedPair(scratch, kProgram, 0x10);
  const TaggedPair data = WriteTaggedPair(scratch, {0xCAFEF00D, 0x00C0FFEE}, 0x20);
  if (program.low.empty() || data.low.empty()) {
    GTEST_SKIP() << "srec_cat (package srecord) is not installed";
  }
  // Each program file longer than one 256-byte piece, so the load reads on.
  const std::string pad(300, ' ');
  folder.Write("c/QUILO/PGM.LSB", pad + program.low);
  folder.Write("c/QUILO/PGM.MSB", pad + program.high);
  board[0]->ClearWrites();
  const Answer missing = Request(MlinkCode::FileRequest, FileRequest(2));
  EXPECT_FALSE(missing.ok);  // DATAMEM.LSB is not there
  // The program words are already in memory although the request failed: the program files are
  // loaded before the data files are opened, and nothing is taken back.
  for (size_t n = 0; n < kProgram.size(); ++n) {
    EXPECT_EQ(board[0]->Word(0x10 + 4 * static_cast<uint32_t>(n)), kProgram[n]) << n;
  }
  folder.Write("c/QUILO/DATAMEM.LSB", data.low);
  folder.Write("c/QUILO/DATAMEM.MSB", data.high);
  EXPECT_TRUE(Request(MlinkCode::FileRequest, FileRequest(2)).ok);
  // The data files go to the same kind of addresses with the data memory flag added, so they do
  // not land among the program words.
  EXPECT_EQ(board[0]->Word(kMlinkDataMemory | 0x20), 0xCAFEF00Du);
  EXPECT_EQ(board[0]->Word(kMlinkDataMemory | 0x24), 0x00C0FFEEu);
}

}  // namespace
