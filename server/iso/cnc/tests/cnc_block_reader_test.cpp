// The CNC channels' program contexts and block reader on real program files: the line
// reader's edges, the label caches, jumps, counted jumps, calls in the same and in another
// file, returns, the prepared-block ring, the idle-line bound and the release of contexts.
#include "server/iso/cnc/cnc_block_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/global_variables.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/executive/iso_stand_in.h"
#include "server/iso/channel/iso_event_wait.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_modal.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_element_stream.h"
#include "server/iso/cnc/iso_block_reader_loop.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_state.h"
#include "server/iso/testing/compensation_contours.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/iso/testing/refused_lines.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

std::string DataFile(const std::string& name) { return IsoTestDataFile(name); }

// Records what the reader asks of the preparation; marks and answers as a test sets them.
class RecordingPreparation : public CncBlockPreparation {
 public:
  int16_t PrepareBlockCnc(IsoBlock& block, int16_t head, PreparedBlockRing*,
                          CommandRecord*) override {
    prepared.push_back(block.lineNumber);
    block.prepared.compensationSide = side;
    if (cutOutLine == block.lineNumber) block.prepared.cutOutMark = 1;
    if (requestLookAhead) CncLookAhead(head)->request = 1;
    return result;
  }
  int16_t CheckCompensationLoopCnc(PreparedBlockRing*, int32_t from, int16_t, int32_t* first,
                                   int32_t* last) override {
    loopChecks.push_back(from);
    if (loopFirst < 0) return 0;
    *first = loopFirst;
    *last = loopLast;
    return 1;
  }
  void CloseCompensationCnc(IsoBlock& block, int16_t type, int16_t) override {
    closes.emplace_back(block.lineNumber, type);
  }
  std::vector<int32_t> loopChecks;
  std::vector<std::pair<int32_t, int16_t>> closes;
  int32_t loopFirst = -1;
  int32_t loopLast = -1;
  std::vector<int32_t> prepared;
  int16_t result = 1;
  int16_t side = 99;
  int32_t cutOutLine = -1;
  bool requestLookAhead = false;
};

class CncBlockReaderTest : public IsoParserFixture {
 protected:
  CncBlockReaderTest() {
    Area().InterpreterMode = 1;
    Area().axisIndexMap[0] = 1;  // plane X Y
    Area().axisIndexMap[1] = 2;
    SetBlockPreparationCnc(&preparation_);
    SetExecutiveServices(&services_);
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_ = CommandPool.NewCommand(CncChannelList);
    command_->ownerKind = kOwnerCncHead;
    command_->cncChannel = channel_;
    ring_ = NewPreparedBlockRing();
    *CncLookAhead(kHead) = {};
  }
  ~CncBlockReaderTest() override {
    env_.Locked([&] {
      if (command_ != nullptr) {
        FreeIsoContextCnc(command_->lookAheadContext);
        command_->lookAheadContext = nullptr;
        FreeIsoContextCnc(command_->programContext);
        command_->programContext = nullptr;
        command_->cncChannel = nullptr;
        RecycleCommand(CommandPool, command_->owner, command_);
      }
    });
    ReleaseIsoChannelRecord(channel_);
    FreePreparedBlockRing(ring_);
    SetBlockPreparationCnc(nullptr);
    SetExecutiveServices(nullptr);
    win32::FailProgramFileReadAt(0);
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
  }

  // Writes the program below C:\PROGS and opens it as the channel's main context.
  void Open(const std::string& name, const std::string& bytes) {
    folder_.Write("c/PROGS/" + name, bytes);
    env_.Locked([&] {
      command_->programContext =
          OpenIsoProgramContext(-1, ("C:\\PROGS\\" + name).c_str(), name.c_str());
    });
    ASSERT_NE(command_->programContext, nullptr);
  }

  int16_t Next() {
    int16_t result = 0;
    env_.Locked([&] { result = ReadNextBlockCnc(command_, block_, ring_); });
    return result;
  }

  // The text of every block delivered up to M30 or the program's end (at most limit).
  std::vector<std::string> Run(int limit = 200) {
    std::vector<std::string> texts;
    while (static_cast<int>(texts.size()) < limit && Next() == 1) {
      texts.push_back(block_.text);
      if (block_.words.mB1Flag != 0 && block_.words.mB1 == 30) break;
    }
    return texts;
  }

  // The channel's head (NumeroTesta 7) with its program folder, the older dialect and
  // OTHER.PRG there.
  void UseHeadFolder(const char* folder) {
    head_.headNumber = 7;
    win32::CopyText(head_.programFolder, sizeof head_.programFolder, folder);
    CncHeadTable[0] = &head_;
    CncHeadCount = 1;
    channel_->configuredHead = 7;
    Area().InterpreterMode = 0;
    folder_.Write("c/PROGS/OTHER.PRG", DataFile("reader_other.prg"));
  }

  // A ring of the capacity in place of the fixture's, filled ahead under G41 by the fake.
  void ReadAheadIntoARingOf(int16_t capacity) {
    CncChannelSettings().NumMaxBlocchiG42G41 = capacity;
    FreePreparedBlockRing(ring_);
    ring_ = NewPreparedBlockRing();
    CncChannelSettings().NumMaxBlocchiG42G41 = 128;
    preparation_.side = 41;
    preparation_.requestLookAhead = true;
  }

  ProgramRecord& File() { return *IsoReadingContext(command_)->program; }

  // Every line of the open file from its start, each with the offset after it (a line too
  // long marked by a '!' behind its 127 characters); the length each read gives is its text's.
  struct ReadLines {
    std::vector<std::string> lines;
    std::vector<int32_t> offsets;
  };
  static ReadLines ReadAllLines(int32_t handle) {
    ReadLines read;
    char text[kIsoReadLineMax + 1];
    int32_t offset = 0;
    int32_t length = -1;
    for (int32_t next = 0, result = 0;
         (result = ReadIsoLineCnc(text, handle, offset, &next, &length)) != 0; offset = next) {
      read.lines.push_back(std::string(text) + (result == kIsoLineTooLong ? "!" : ""));
      read.offsets.push_back(next);
      EXPECT_EQ(length, static_cast<int32_t>(std::strlen(text))) << "line " << read.lines.size();
      length = -1;
    }
    return read;
  }

  // The lines of a program as a reader of one byte a time splits them: CR LF, CR, LF; TAB,
  // 0x1A and NUL as blanks; a line longer than 127 characters cut there and marked by a '!'.
  static ReadLines SplitByteByByte(const std::string& program) {
    ReadLines split;
    std::string line;
    bool tooLong = false;
    for (size_t at = 0; at < program.size();) {
      char c = program[at++];
      if (c == '\r' || c == '\n') {
        if (c == '\r' && at < program.size() && program[at] == '\n') ++at;
      } else {
        if (c == '\t' || c == 0x1A || c == '\0') c = ' ';
        if (line.size() < static_cast<size_t>(kIsoReadLineMax)) {
          line += c;
        } else {
          tooLong = true;
        }
        if (at < program.size()) continue;
      }
      split.lines.push_back(line + (tooLong ? "!" : ""));
      split.offsets.push_back(static_cast<int32_t>(at));
      line.clear();
      tooLong = false;
    }
    return split;
  }

  // The program written under name reads as SplitByteByByte splits it; the lines read.
  std::vector<std::string> ExpectReadByteByByte(const char* name, const std::string& program) {
    const auto [expected, ends] = SplitByteByByte(program);
    const int32_t handle = win32::OpenProgramFileHost(folder_.Write(name, program));
    EXPECT_GT(handle, 0);
    const ReadLines read = ReadAllLines(handle);
    EXPECT_EQ(read.lines, expected);
    EXPECT_EQ(read.offsets, ends);
    win32::CloseProgramFile(handle);
    return read.lines;
  }

  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  RecordingPreparation preparation_;
  HeadSettings head_{};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
  PreparedBlockRing* ring_ = nullptr;
};

TEST_F(CncBlockReaderTest, LinesPast127AreReadWholeAndEveryLineEndReadsTheSame) {
  const std::string long200(200, 'X');
  const std::string exact127(127, 'Y');
  const std::string program =
      long200 + "\r\n" + exact127 + "\r\nA\tB\x1A" + std::string(1, '\0') + "C\rD\nE\r\n";
  const std::string path = folder_.Write("c/lines.prg", program);
  const int32_t handle = win32::OpenProgramFileHost(path);
  ASSERT_GT(handle, 0);
  const auto [lines, offsets] = ReadAllLines(handle);
  // The long line's tail is no line of its own; the 127-character line ends at its CR LF.
  const std::vector<std::string> expected = {std::string(127, 'X') + "!", exact127, "A B  C", "D",
                                             "E"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(offsets[0], 202);  // behind the CR LF of the long line
  EXPECT_EQ(offsets[1], 331);
  EXPECT_EQ(offsets.back(), static_cast<int32_t>(program.size()));

  // The LF-only twin reads the same lines.
  std::string lfOnly = program;
  for (size_t at = lfOnly.find("\r\n"); at != std::string::npos; at = lfOnly.find("\r\n", at)) {
    lfOnly.erase(at, 1);
  }
  const int32_t twin = win32::OpenProgramFileHost(folder_.Write("c/lf.prg", lfOnly));
  const ReadLines twinRead = ReadAllLines(twin);
  EXPECT_EQ(twinRead.lines, expected);
  char text[kIsoReadLineMax + 1];
  const int32_t twinEnd = twinRead.offsets.empty() ? 0 : twinRead.offsets.back();
  EXPECT_EQ(ReadIsoLineCnc(text, twin, twinEnd, nullptr), 0) << "the end of the file";
  win32::CloseProgramFile(handle);
  win32::CloseProgramFile(twin);

  const int32_t empty = win32::OpenProgramFileHost(folder_.Write("c/empty.prg", ""));
  EXPECT_EQ(ReadIsoLineCnc(text, empty, 0, nullptr), 0);
  win32::CloseProgramFile(empty);
}

TEST_F(CncBlockReaderTest, AReadErrorInsideALineLogsTheMessageAndThePartialLine) {
  // 32 lines fill the file to 3 bytes before its second 4096-byte block; "N3 X3" runs across
  // into it, and the read of that block fails.
  std::string program;
  for (int line = 1; line <= 31; ++line) program += "X1" + std::string(124, ' ') + "\r\n";
  program += "X2" + std::string(121, ' ') + "\r\n";
  ASSERT_EQ(program.size(), 4093u);
  Open("ERR.PRG", program + "N3 X3\r\n");
  for (int line = 1; line <= 32; ++line) ASSERT_EQ(Next(), 1) << line;
  EXPECT_EQ(File().currentSourceLine, 32);
  EXPECT_EQ(File().currentFileOffset, 4093);
  EXPECT_EQ(File().characterPosition, 31 * 127 + 124);  // each line counts its length plus one
  win32::FailProgramFileReadAt(2);                      // "N3 " then the second block
  EXPECT_EQ(Next(), 0);
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Errore nella lettura del Part Program CNC"), std::string::npos);
  EXPECT_NE(log.find("  N3 \r\n"), std::string::npos) << log;
}

TEST_F(CncBlockReaderTest, LinesAcrossTheFileLayersBlocksReadWhole) {
  // A line across the first block end, a CR LF split by the second, a line too long across the
  // third.
  const auto block = static_cast<size_t>(win32::kProgramFileBlockSize);
  std::string program;
  // Lines of c up to 99 characters, each with its LF, up to size bytes.
  const auto fill = [&program](size_t size, char c) {
    while (program.size() < size) {
      const size_t room = size - program.size();
      program += std::string(std::min<size_t>(room, 100) - 1, c) + "\n";
    }
  };
  fill(block - 5, 'A');
  program += "N1 X1 Y2 Z3\r\n";
  fill(2 * block - 1, 'B');
  program += "\r\nC\n";
  fill(3 * block - 64, 'D');
  program += std::string(200, 'E') + "\r\nF";
  ASSERT_EQ(program[2 * block - 1], '\r');
  const std::vector<std::string> lines = ExpectReadByteByByte("c/blocks.prg", program);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "N1 X1 Y2 Z3"), 1);
}

TEST_F(CncBlockReaderTest, AnyBytesSplitAsAByteByByteReaderSplitsThem) {
  // Seeded random bytes over a few of the layer's blocks: every control byte, the upper half,
  // runs longer than 127, and every line end, against a reader of one byte a time.
  // Runs of short lines put line ends at every place of a block and of the words read there.
  for (const int longestRun : {300, 40}) {
    SCOPED_TRACE(longestRun);
    std::mt19937 random(20261217u + static_cast<unsigned>(longestRun));
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> runLength(0, longestRun);
    std::uniform_int_distribution<int> control(0, 31);
    std::uniform_int_distribution<int> upper(0x80, 0xFF);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    std::string program;
    while (program.size() < static_cast<size_t>(24 * win32::kProgramFileBlockSize)) {
      for (int n = runLength(random); n > 0; --n) {
        const int kind = percent(random);
        program += static_cast<char>(kind < 4    ? control(random)
                                     : kind < 12 ? upper(random)
                                                 : printable(random));
      }
      const char* const lineEnds[] = {"\r\n", "\n", "\r", ""};
      program += lineEnds[percent(random) % 4];
    }
    ExpectReadByteByByte("c/bytes.prg", program);
  }
}

TEST_F(CncBlockReaderTest, PositionsAfterEachLineFollowTheLineCounts) {
  Open("POS.PRG", "N1 X1\r\n\r\nN22 X2\r\nM30\r\n");
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(block_.lineNumber, 1);
  EXPECT_EQ(block_.lineOffset, 0);
  EXPECT_EQ(block_.nextLineOffset, 7);
  EXPECT_EQ(block_.bytePosition, 6);
  EXPECT_STREQ(block_.programName, "POS.PRG");
  EXPECT_EQ(block_.sourceFile, File().fileDescriptor);
  ASSERT_EQ(Next(), 1);  // the empty line has no geometry: delivered unprepared
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N22 X2");
  EXPECT_EQ(block_.lineNumber, 3);
  EXPECT_EQ(block_.lineOffset, 9);
  EXPECT_EQ(block_.nextLineOffset, 17);
  EXPECT_EQ(block_.bytePosition, 6 + 1 + 7);
}

TEST_F(CncBlockReaderTest, ASecondSearchOfALabelReadsNoByte) {
  Open("LAB.PRG", "N1 X1\r\n\"FIRST\r\nN2 X2\r\nM30\r\n\"LATE\r\nN3 X3\r\n");
  ExecutionContext* context = command_->programContext;
  IsoLabelNode* found = nullptr;
  env_.Locked([&] { found = FindIsoLabelCnc(context, "FIRST", kHead); });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->after.lineNumber, 2);
  EXPECT_EQ(found->after.offset, 15);
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  File().currentFileOffset = 0;
  env_.Locked([&] { EXPECT_EQ(FindIsoLabelCnc(context, "FIRST", kHead), found); });
  EXPECT_EQ(File().currentFileOffset, 0) << "found in the cache";
  EXPECT_EQ(win32::GetProgramFileStats().systemReads, before.systemReads);

  // Only after M30: not a label to jump to, but a subprogram.
  env_.Locked([&] { EXPECT_EQ(FindIsoLabelCnc(context, "LATE", kHead), nullptr); });
  File().currentFileOffset = 0;
  File().currentSourceLine = 0;
  IsoLabelNode* late = nullptr;
  env_.Locked([&] { late = FindIsoSubprogramCnc(context, "LATE", kHead); });
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->after.lineNumber, 5);
}

TEST_F(CncBlockReaderTest, LongLabelsSharingTheirFirst32CharactersReachTheirOwnTargets) {
  const std::string shared(32, 'A');
  const std::string one = shared + "ONE00000";
  const std::string two = shared + "TWO00000";
  Open("LONG.PRG",
       "(GTO," + two + ")\r\n\"" + one + "\r\nN1 X1\r\n\"" + two + "\r\nN2 X2\r\nM30\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"N2 X2", "M30"}));
}

TEST_F(CncBlockReaderTest, CountedJumpsRunTheirBodyOnceMoreThanK) {
  struct Case {
    std::string k;
    int bodies;
  };
  for (const Case& c : {Case{"K3", 4}, Case{"K0", 1}, Case{"K1", 2}}) {
    SCOPED_TRACE(c.k);
    Area().InterpreterMode = 0;
    Open("CNT" + c.k + ".PRG", "N1 X1\r\nL=BODY\r\nN2 X2\r\nLBODY " + c.k + "\r\nN3 X3\r\nM30\r\n");
    const std::vector<std::string> texts = Run();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "N2 X2"), c.bodies);
    EXPECT_EQ(texts.back(), "M30");
    env_.Locked([&] { FreeIsoContextCnc(command_->programContext); });
    command_->programContext = nullptr;
  }
}

TEST_F(CncBlockReaderTest, ACountedCallRunsItsBodyAndResumesAfterTheCall) {
  Area().InterpreterMode = 0;
  Open("CALL.PRG", "N1 X1\r\nLSUB K3\r\nN2 X2\r\nM30\r\nL=SUB\r\nN100 X100\r\nG32\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"N1 X1", "N100 X100", "N100 X100", "N100 X100",
                                             "N2 X2", "M30"}));
  EXPECT_EQ(command_->programContext->nestingLevel, 0);
  EXPECT_EQ(command_->programContext->caller, nullptr);
}

// The resident set of this process, kB (0 when it cannot be read).
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A body that calls itself runs 64 levels deep; the call at level 65 is refused with its
// message, moves nothing and ends the run, well within a bound of 50000 blocks that an
// unbounded recursion (a level of about a kilobyte each) would run to, tens of megabytes
// grown. Without sanitizer the process's resident set (/proc) stays within 10 MB of its start
// over the run; under ASan, whose shadow and quarantine make the resident set no measure of the
// heap, the run's end within the bound is the check, and the fixture's end freeing every level
// is LeakSanitizer's at exit.
TEST_F(CncBlockReaderTest, ASelfCallingBodyIsRefusedPastTheNestingLimit) {
  Area().InterpreterMode = 0;
  Open("SELF.PRG", "N1 X1\r\nLSUB\r\nM30\r\nL=SUB\r\nN2 X2\r\nLSUB\r\nG32\r\n");
  std::vector<std::string> expected{"N1 X1"};
  expected.insert(expected.end(), 64, "N2 X2");
  expected.push_back("LSUB");  // the refused call, delivered with nothing to move
  const long start = ResidentKb();
  long grown = 0;
  std::vector<std::string> texts;
  while (texts.size() < 50000 && Next() == 1) {
    texts.push_back(block_.text);
    grown = std::max(grown, ResidentKb() - start);
  }
  EXPECT_EQ(texts, expected);
  if (!kAddressSanitizer) {
    ASSERT_GT(start, 0) << "no VmRSS in /proc/self/status";
    EXPECT_LE(grown, 10 * 1024) << "kB grown over the run";
  }
  EXPECT_EQ(block_.words.motionFlag, 0);
  EXPECT_EQ(std::count(std::begin(block_.axisFlag), std::end(block_.axisFlag), 0), kIsoBlockAxes);
  EXPECT_EQ(Next(), 0) << "the run stays ended";
  EXPECT_EQ(IsoReadingContext(command_)->nestingLevel, 64);
  EXPECT_NE(env_.Log().find("Codice: LSUB (subprograms nested deeper than 64)"), std::string::npos)
      << env_.Log();
}

TEST_F(CncBlockReaderTest, ALabelBeforeM30JumpsInTheOlderDialectAtTopLevel) {
  Area().InterpreterMode = 0;
  Open("COUNTED.PRG", DataFile("reader_counted.prg"));
  const std::vector<std::string> texts = Run();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "N20 X2"), 4);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "N100 X100"), 0);
}

TEST_F(CncBlockReaderTest, CallsInAnotherFileOfTheHeadsFolder) {
  UseHeadFolder("C:\\PROGS\\");
  folder_.Write("c/PROGS/TAIL.PRG", "N7 X7\r\nN9 X9\r\n");
  const int before = win32::GetProgramFileStats().openHandles;
  Open("MAIN.PRG", DataFile("reader_main.prg"));
  // SUB's body in OTHER, then TAIL from its first line: its end returns.
  EXPECT_EQ(Run(),
            (std::vector<std::string>{"N1 X1", "N8 X8", "N2 X2", "N7 X7", "N9 X9", "N3 X3", "M30"}))
      << env_.Log();
  EXPECT_EQ(win32::GetProgramFileStats().openHandles, before + 1) << "only MAIN stays open";
}

TEST_F(CncBlockReaderTest, TheProgramExtensionIsTriedAndAMissingTargetLogs181) {
  UseHeadFolder("C:\\PROGS");
  Open("EXT.PRG", "LSUB,OTHER\r\nLNOWHERE X5\r\nM30\r\n");
  const std::vector<std::string> texts = Run();
  EXPECT_EQ(texts, (std::vector<std::string>{"N8 X8", "LNOWHERE X5", "M30"}));
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Errore per la chiamata non trovata\rPart Pogram:EXT.PRG\rCodice: "
                     "LNOWHERE X5"),
            std::string::npos)
      << log;
}

TEST_F(CncBlockReaderTest, G32InTheMainProgramIsIgnoredAndALineThatDoesNotParseEndsIt) {
  Open("BAD.PRG", "G32\r\nN1 X1\r\nX1 P3\r\nN2 X2\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"N1 X1"}));
  EXPECT_NE(env_.Log().find("Errore nell'interpretazione dell'istruzione ISO\rPart "
                            "Pogram:BAD.PRG\rCodice: X1 P3"),
            std::string::npos);
}

// Each refused line between two good ones, in both dialects: the first runs, the program ends at
// the refused line with message 180 quoting it and its code, and nothing of it or after it is
// delivered; each legal neighbour runs with the line after it.
TEST_F(CncBlockReaderTest, ALineThatCannotBeReadEndsTheProgramThereAndItsNeighboursRun) {
  const auto reopen = [&](const std::string& line) {
    env_.Locked([&] {
      FreeIsoContextCnc(command_->programContext);
      command_->programContext = nullptr;
    });
    Area().CommentOpen = 0;
    Open("REFUSE.PRG", "N1 X1\r\n" + line + "\r\nN2 X2\r\nM30\r\n");
  };
  for (const int mode : {1, 0}) {
    Area().InterpreterMode = static_cast<int16_t>(mode);
    server_testing::ExpectRefusalsAndNeighbours(
        mode == 1 ? "cnc1" : "cnc0", "N1 X1", "N2 X2", reopen, [&] { return Run(); },
        [&] { return env_.Log(); }, IsoParseErrorWord);
  }
  // The line numbers after a long line stay right.
  reopen(server_testing::FullLine(";"));
  Run();
  EXPECT_EQ(File().currentSourceLine, 4);
}

// The parse takes each line's comments out of the block's text only: the line a report quotes
// and a call reads after the parse is the line as it stands in the file.
TEST_F(CncBlockReaderTest, CommentsLeaveTheBlocksTextAndReportsQuoteTheWholeLine) {
  UseHeadFolder("C:\\PROGS");
  Open("CMT.PRG",
       "X1 /* one */ Y2\r\nX3 /* open\r\nY4 still\r\nend */ Z5\r\n"
       "LNOWHERE /* c */ X5\r\nM30\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"X1  Y2", "X3 ", "", " Z5", "LNOWHERE  X5", "M30"}));
  EXPECT_EQ(Area().CommentOpen, 0);
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Errore per la chiamata non trovata\rPart Pogram:CMT.PRG\rCodice: "
                     "LNOWHERE /* c */ X5"),
            std::string::npos)
      << log;
}

TEST_F(CncBlockReaderTest, ALineThatDoesNotParseIsReportedWithItsComments) {
  Open("BADCMT.PRG", "X1 /* a\r\nb */ Y1\r\nX2 /* c */ P3 /* d\r\nN2 X2\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"X1 ", " Y1"}));
  EXPECT_NE(env_.Log().find("Errore nell'interpretazione dell'istruzione ISO\rPart "
                            "Pogram:BADCMT.PRG\rCodice: X2 /* c */ P3 /* d"),
            std::string::npos)
      << env_.Log();
}

TEST_F(CncBlockReaderTest, AnEndlessJumpLeavesForATimedPassAndGoesOnWhereItStopped) {
  Open("LOOP.PRG", "\"LOOP\r\n(GTO,LOOP)\r\n");
  EXPECT_EQ(Next(), kIsoReaderLeftList);
  EXPECT_EQ(command_->owner, TimedWaitList);
  EXPECT_EQ(command_->commandCode, kIsoPassWaitCode);
  EXPECT_EQ(command_->returnList, CncChannelList);
  ASSERT_NE(command_->requestArgument, nullptr);
  EXPECT_EQ(command_->requestArgument->startTick, command_->requestArgument->endTick);
  const IsoPosition kept{File().currentSourceLine, File().currentFileOffset,
                         File().characterPosition};
  EXPECT_TRUE(kept.offset == 7 || kept.offset == 20) << kept.offset;
  env_.Tick(1);
  EXPECT_EQ(command_->owner, CncChannelList);
  EXPECT_EQ(File().currentFileOffset, kept.offset);
  EXPECT_EQ(Next(), kIsoReaderLeftList);
  EXPECT_EQ(command_->owner, TimedWaitList) << "one more burst from there";
}

TEST_F(CncBlockReaderTest, APollDeliversOnceAnotherThreadSetsTheGlobal) {
  Open("POLL.PRG", "\"LOOP\r\n{L100=0}LOOP\r\nN1 X1\r\n");
  GlobalVariables[100] = 0.0;
  EXPECT_EQ(Next(), kIsoReaderLeftList);
  env_.Tick(1);
  GlobalVariables[100] = 1.0;
  EXPECT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "{L100=0}LOOP") << "the condition no longer holds: no jump";
  EXPECT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N1 X1");
}

TEST_F(CncBlockReaderTest, CutOutBlocksWithoutAnotherAxisAreSkipped) {
  Open("CUT.PRG", "N1 X1\r\nN2 X2 Y2\r\nN3 X3 Z3\r\nN4 X4\r\n");
  preparation_.result = 0;
  preparation_.side = 41;
  preparation_.cutOutLine = 2;
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(block_.lineNumber, 1);
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(block_.lineNumber, 3) << "N2 moves only in the plane";
  preparation_.cutOutLine = 3;
  File().currentFileOffset = 17;
  File().currentSourceLine = 2;
  EXPECT_EQ(Next(), 1);
  EXPECT_EQ(block_.lineNumber, 3);
  EXPECT_EQ(block_.axisFlag[0], 0);
  EXPECT_EQ(block_.axisFlag[2], 1) << "Z stays";
  preparation_.side = 99;
  preparation_.cutOutLine = 4;
  EXPECT_EQ(Next(), 0) << "a cut-out block without a side is skipped";
}

TEST_F(CncBlockReaderTest, StrippingThePlaneLeavesEveryOtherAxisAndSaysWhetherOneMoves) {
  // Each axis alone, with the plane on X Y, on Y Z, across the slots' words (4 5, 8 9) and off
  // the axes (0 10: nothing stripped): a flag the test missed, or a plane axis kept, shows here.
  const int16_t planes[][2] = {{1, 2}, {2, 3}, {4, 5}, {8, 9}, {9, 1}, {0, 10}};
  for (const auto& plane : planes) {
    Area().axisIndexMap[0] = plane[0];
    Area().axisIndexMap[1] = plane[1];
    for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
      int16_t flags[kIsoBlockAxes] = {};
      const int16_t given = axis == 4 ? int16_t{2} : int16_t{1};  // B without a value
      flags[axis] = given;
      const bool inPlane = axis == plane[0] - 1 || axis == plane[1] - 1;
      EXPECT_EQ(StripPlaneAxisFlags(flags, kHead), inPlane ? 0 : 1) << plane[0] << " " << axis;
      EXPECT_EQ(flags[axis], inPlane ? 0 : given) << plane[0] << " " << axis;
    }
    int16_t none[kIsoBlockAxes] = {};
    EXPECT_EQ(StripPlaneAxisFlags(none, kHead), 0);
  }
}

TEST_F(CncBlockReaderTest, StrippingManyFlagsAtOnceMatchesClearingThemOneByOne) {
  // Random flags (any value, several at once) on random planes, both axes on one slot or off
  // the axes now and then, against the plain clear-then-look.
  std::mt19937 random(20261218u);
  std::uniform_int_distribution<int> mapped(-1, kIsoBlockAxes + 1);
  std::uniform_int_distribution<int> flag(-3, 3);
  for (int round = 0; round < 20000; ++round) {
    for (int place = 0; place < 2; ++place) {
      Area().axisIndexMap[place] = static_cast<int16_t>(mapped(random));
    }
    int16_t flags[kIsoBlockAxes];
    for (int16_t& f : flags) f = random() % 3 == 0 ? static_cast<int16_t>(flag(random)) : 0;
    int16_t expected[kIsoBlockAxes];
    std::copy(std::begin(flags), std::end(flags), expected);
    for (int place = 0; place < 2; ++place) {
      const int slot = Area().axisIndexMap[place] - 1;
      if (slot >= 0 && slot < kIsoBlockAxes) expected[slot] = 0;
    }
    const bool moves =
        std::any_of(std::begin(expected), std::end(expected), [](int16_t f) { return f != 0; });
    ASSERT_EQ(StripPlaneAxisFlags(flags, kHead), moves ? 1 : 0) << round;
    ASSERT_TRUE(std::equal(std::begin(flags), std::end(flags), std::begin(expected))) << round;
  }
}

TEST_F(CncBlockReaderTest, TheRingFollowsItsArithmeticAcrossTheWrap) {
  CncChannelSettings().NumMaxBlocchiG42G41 = 5;
  PreparedBlockRing* ring = NewPreparedBlockRing();
  EXPECT_EQ(ring->capacity, 5);
  EXPECT_EQ(ring->threshold, 5);
  IsoBlock entry{};
  IsoBlock* out = nullptr;
  int32_t putNumber = 0;
  int32_t takeNumber = 0;
  for (int round = 0; round < 7; ++round) {
    for (int i = 0; i < 3; ++i) {
      entry.lineNumber = ++putNumber;
      EXPECT_EQ(PutPreparedBlockCnc(entry, ring), ring->count >= 5 ? 1 : 0);
    }
    EXPECT_GE(ring->writeIndex - ring->readIndex, 3);
    EXPECT_LT(ring->writeIndex, 10);
    EXPECT_LT(ring->readIndex, 5);
    EXPECT_EQ(GetPreparedBlockCnc(ring->count, &out, ring), 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(GetPreparedBlockCnc(0, &out, ring), 1);
      EXPECT_EQ(out->lineNumber, ++takeNumber);
      DropPreparedBlock(ring);
    }
  }
  while (ring->count < 5) PutPreparedBlockCnc(entry, ring);
  const int16_t write = ring->writeIndex;
  EXPECT_EQ(PutPreparedBlockCnc(entry, ring), 0) << "full";
  EXPECT_EQ(ring->writeIndex, write);
  EXPECT_EQ(GetPreparedBlockCnc(-1, &out, ring), 0);
  while (ring->count > 0) DropPreparedBlock(ring);
  const PreparedBlockRing header = *ring;
  DropPreparedBlock(ring);
  EXPECT_EQ(ring->readIndex, header.readIndex);
  EXPECT_EQ(ring->count, 0);
  EXPECT_NE(env_.Log().find("Errore caricamento Istruzioni CNC"), std::string::npos);
  FreePreparedBlockRing(ring);
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
}

// The reader's program-name match decides as strncmp over the field does: texts that end (or
// fill the field) alike, differences before, at and after a text's end, bytes above 0x7F, and
// whatever follows the end.
TEST(CncBlockReaderNameTest, TheBoundedMatchDecidesAsStrncmp) {
  std::mt19937 random(20261217u);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 128);
  std::uniform_int_distribution<int> mutation(0, 5);
  int equal = 0;
  int differ = 0;
  for (int round = 0; round < 200000; ++round) {
    char a[136];
    char b[136];
    const int end = length(random);
    for (int i = 0; i < 136; ++i) {
      a[i] = static_cast<char>(i > end && random() % 4 == 0 ? 0 : byte(random));
    }
    if (end < 128) a[end] = '\0';
    std::memcpy(b, a, sizeof b);
    // Half the changes near a's end.
    const int near = std::clamp(end - 3 + static_cast<int>(random() % 7), 0, 127);
    const int at = random() % 2 == 0 ? near : static_cast<int>(random() % 128);
    switch (mutation(random)) {
      case 0:  // the same bytes
        break;
      case 1:  // one byte other, anywhere
        b[at] = static_cast<char>(b[at] ^ (1 + random() % 255));
        break;
      case 2:  // b ends here
        b[at] = '\0';
        break;
      case 3:  // only what follows a's end differs
        for (int i = end + 1; i < 136; ++i) b[i] = static_cast<char>(byte(random));
        break;
      case 4:  // a high bit flipped
        b[at] = static_cast<char>(b[at] ^ 0x80);
        break;
      default:  // both end at the same place with other bytes after it
        b[at] = '\0';
        a[at] = '\0';
        b[(at + 1) % 128] = static_cast<char>(byte(random));
        break;
    }
    for (size_t n : {size_t{128}, size_t{8}, size_t{64}}) {
      const bool expected = std::strncmp(a, b, n) == 0;
      ASSERT_EQ(iso_reader::SameBoundedText(a, b, n), expected)
          << "round " << round << " n " << n << " at " << at << " end " << end;
      ASSERT_EQ(iso_reader::SameBoundedText(b, a, n), expected) << "round " << round;
      (expected ? equal : differ) += 1;
    }
  }
  EXPECT_GT(equal, 100000) << "both answers are asked often";
  EXPECT_GT(differ, 50000);
}

// The reader's program-name copy leaves every byte of the target as CopyText of the source
// field's text does: names of every length up to a field without a zero, bytes above 0x7F and
// a 0x01 or 0x80 just before the end, whatever the source holds after its end, and the
// target's bytes after the copied zero kept.
TEST(CncBlockReaderNameTest, TheBoundedCopyWritesWhatCopyTextWrites) {
  std::mt19937 random(20261218u);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 131);
  int filled = 0;
  for (int round = 0; round < 100000; ++round) {
    char from[130];
    const int end = length(random);
    for (int i = 0; i < 130; ++i) {
      from[i] = static_cast<char>(i > end && random() % 3 == 0 ? 0 : byte(random));
    }
    if (end < 130) from[end] = '\0';
    if (end > 0 && end < 130 && random() % 4 == 0) {
      from[end - 1] = static_cast<char>(random() % 2 == 0 ? 0x01 : 0x80);
    }
    for (size_t n : {size_t{128}, size_t{8}, size_t{16}}) {
      char expected[136];
      for (char& c : expected) c = static_cast<char>(random() % 3 == 0 ? 0 : byte(random));
      char copied[136];
      std::memcpy(copied, expected, sizeof copied);
      win32::CopyText(expected, n, win32::FieldText(from, sizeof from));
      iso_reader::CopyBoundedText(copied, from, n);
      ASSERT_EQ(std::memcmp(copied, expected, sizeof copied), 0)
          << "round " << round << " n " << n << " end " << end;
      if (n == 128 && end >= 127) filled += 1;
    }
  }
  EXPECT_GT(filled, 2000) << "names that fill the field are asked often";
}

// An entry's box holds its offset start and end and its plain offset start and end; a bound
// that is not a number (the first point's) rejects nothing, a later value that is not a
// number is passed over, and an arc's box is the whole plane.
TEST_F(CncBlockReaderTest, AnEntrysOffsetBoxHoldsItsFourPoints) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int16_t side;
    double points[4][2];  // OS, OE, P1, P2
    double lo[2];
    double hi[2];
  };
  const Case cases[] = {
      {1, {{1, 5}, {3, -2}, {0, 4}, {2, 2}}, {0, -2}, {3, 5}},
      {99, {{-1, -1}, {-4, 7}, {-2, 0}, {-3, 1}}, {-4, -1}, {-1, 7}},
      {1, {{kNaN, 1}, {3, 2}, {0, 4}, {2, 2}}, {-kInf, 1}, {kInf, 4}},
      {1, {{1, 1}, {kNaN, 2}, {-5, kNaN}, {2, 9}}, {-5, 1}, {2, 9}},
      {1, {{-0.0, 0.0}, {0.0, -0.0}, {0.0, -0.0}, {-0.0, 0.0}}, {-0.0, 0.0}, {-0.0, 0.0}},
      {2, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {-kInf, -kInf}, {kInf, kInf}},
      {3, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, {-kInf, -kInf}, {kInf, kInf}},
  };
  for (const Case& c : cases) {
    IsoPreparedFields p{};
    p.compensationSide = c.side;
    for (int k = 0; k < 2; ++k) {
      p.compensatedStart[k] = c.points[0][k];
      p.compensatedEnd[k] = c.points[1][k];
      p.plainStart[k] = c.points[2][k];
      p.plainEnd[k] = c.points[3][k];
    }
    const OffsetBox box = OffsetBoxOf(p);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << "side " << c.side << " first " << c.points[0][0] << " coordinate " << k);
      // Bit for bit: the sign of a zero bound too.
      EXPECT_EQ(std::bit_cast<uint64_t>(box.lo[k]), std::bit_cast<uint64_t>(c.lo[k]));
      EXPECT_EQ(std::bit_cast<uint64_t>(box.hi[k]), std::bit_cast<uint64_t>(c.hi[k]));
    }
  }
}

// An entry's box and a run's widening give the plain per-coordinate steps' bounds bit for bit,
// over seeded points drawn often from zeros of both signs, infinities, NaNs and repeats.
TEST(OffsetBoxTest, AnEntrysBoxAndARunsWideningKeepThePlainStepsBits) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto plainBox = [](const double(&v)[4][2]) {
    OffsetBox box{};
    for (int k = 0; k < 2; ++k) {
      double lo = v[0][k];
      double hi = lo;
      for (int n = 1; n < 4; ++n) {
        lo = v[n][k] < lo ? v[n][k] : lo;
        hi = hi < v[n][k] ? v[n][k] : hi;
      }
      box.lo[k] = std::isnan(lo) ? -kInf : lo;
      box.hi[k] = std::isnan(hi) ? kInf : hi;
    }
    return box;
  };
  const auto bits = [](const OffsetBox& b) {
    return std::vector<uint64_t>{std::bit_cast<uint64_t>(b.lo[0]), std::bit_cast<uint64_t>(b.lo[1]),
                                 std::bit_cast<uint64_t>(b.hi[0]),
                                 std::bit_cast<uint64_t>(b.hi[1])};
  };
  std::mt19937 random(1357);
  std::uniform_real_distribution<double> value(-5.0, 5.0);
  std::uniform_int_distribution<int> kind(0, 11);
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1.0};
  double last = 0.0;
  const auto pick = [&] {
    const int k = kind(random);
    if (k < 4) return specials[static_cast<size_t>(k + kind(random)) % std::size(specials)];
    if (k < 6) return last;
    return last = value(random);
  };
  for (int round = 0; round < 200000; ++round) {
    IsoPreparedFields p{};
    p.compensationSide = round % 50 == 0 ? 2 : 1;
    double v[4][2];
    for (auto& point : v) {
      for (double& c : point) c = pick();
    }
    for (int k = 0; k < 2; ++k) {
      p.compensatedStart[k] = v[0][k];
      p.compensatedEnd[k] = v[1][k];
      p.plainStart[k] = v[2][k];
      p.plainEnd[k] = v[3][k];
    }
    const OffsetBox box = OffsetBoxOf(p);
    const OffsetBox expected =
        p.compensationSide == 2 ? OffsetBox{{-kInf, -kInf}, {kInf, kInf}} : plainBox(v);
    ASSERT_EQ(bits(box), bits(expected)) << "round " << round;
    OffsetBox run{{pick(), pick()}, {pick(), pick()}};
    OffsetBox widened = run;
    for (int k = 0; k < 2; ++k) {
      widened.lo[k] = box.lo[k] < run.lo[k] ? box.lo[k] : run.lo[k];
      widened.hi[k] = box.hi[k] > run.hi[k] ? box.hi[k] : run.hi[k];
    }
    WidenOffsetBox(run, box);
    ASSERT_EQ(bits(run), bits(widened)) << "round " << round;
  }
}

// A run's box widens with each put and is made anew when the run's last slot is written,
// from this lap's entries alone; an entry edited in place widens its run.
TEST_F(CncBlockReaderTest, ARunsBoxIsMadeAnewFromThisLapsEntries) {
  CncChannelSettings().NumMaxBlocchiG42G41 = 2 * kOffsetBoxRun;
  PreparedBlockRing* ring = NewPreparedBlockRing();
  const auto put = [&](double x, double y) {
    IsoBlock entry{};
    entry.prepared.compensationSide = 1;
    for (double* v : {entry.prepared.compensatedStart, entry.prepared.compensatedEnd,
                      entry.prepared.plainStart, entry.prepared.plainEnd}) {
      v[0] = x;
      v[1] = y;
    }
    entry.prepared.plainEnd[0] = x + 1;
    PutPreparedBlockCnc(entry, ring);
    DropPreparedBlock(ring);
  };
  const auto expectRun = [&](int run, double loX, double loY, double hiX, double hiY) {
    const OffsetBox& box = ring->runBoxes[run];
    EXPECT_EQ(box.lo[0], loX);
    EXPECT_EQ(box.lo[1], loY);
    EXPECT_EQ(box.hi[0], hiX);
    EXPECT_EQ(box.hi[1], hiY);
  };
  // First lap: wide entries, x from -100 to 100 in both runs.
  for (int i = 0; i < 2 * kOffsetBoxRun; ++i) put(i % 2 == 0 ? -100.0 : 99.0, 50.0 + i);
  expectRun(0, -100, 50, 100, 50 + kOffsetBoxRun - 1);
  // Second lap: small entries. Before its last slot the run still holds the first lap's.
  for (int i = 0; i < kOffsetBoxRun - 1; ++i) put(i, -i);
  expectRun(0, -100, -(kOffsetBoxRun - 2), 100, 50 + kOffsetBoxRun - 1);
  put(kOffsetBoxRun - 1, 3);
  expectRun(0, 0, -(kOffsetBoxRun - 2), kOffsetBoxRun, 3);
  // An entry edited in place (here the last one written) widens its run's box.
  IsoBlock* last = ring->slots[kOffsetBoxRun - 1];
  last->prepared.plainStart[1] = 40.0;
  KeepOffsetBox(ring, last);
  expectRun(0, 0, -(kOffsetBoxRun - 2), kOffsetBoxRun, 40);
  EXPECT_EQ(ring->entryBoxes[kOffsetBoxRun - 1].hi[1], 40.0);
  FreePreparedBlockRing(ring);
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
}

// A slot's earlier box is the box of its run's slots before it written in its lap, over
// seeded laps whose entries shrink lap by lap (an earlier box that kept an earlier lap's, or
// ran on past a run's start or the ring's wrap, is too wide), in rings smaller than a run, of
// one run and ending in a part run; after entries edited in place, each held entry's earlier
// box still holds the entries before it in its run and lap.
TEST_F(CncBlockReaderTest, AnEarlierBoxHoldsItsRunsSlotsOfThisLapBeforeIt) {
  std::mt19937 random(2468);
  const auto setBox = [](IsoPreparedFields& p, double x, double y, double w) {
    for (double* v : {p.compensatedStart, p.compensatedEnd, p.plainStart, p.plainEnd}) {
      v[0] = x;
      v[1] = y;
    }
    p.plainEnd[0] = x + w;
    p.compensatedEnd[1] = y - w;
  };
  for (const int capacity : {5, kOffsetBoxRun, 2 * kOffsetBoxRun + 5}) {
    SCOPED_TRACE(capacity);
    CncChannelSettings().NumMaxBlocchiG42G41 = capacity;
    PreparedBlockRing* ring = NewPreparedBlockRing();
    OffsetBox expected{};  // this lap's puts before the newest slot in its run
    bool edited = false;   // an entry of the newest run edited: its earlier boxes only hold
    for (int put = 0; put < 6 * capacity; ++put) {
      const double scale = 100.0 / (1 + put / capacity);
      std::uniform_real_distribution<double> value(-scale, scale);
      const double x = value(random);
      const double y = value(random);
      const double w = scale / 10;
      IsoBlock entry{};
      entry.prepared.compensationSide = 1;
      setBox(entry.prepared, x, y, w);
      if (ring->count == capacity) DropPreparedBlock(ring);
      const int32_t slot = ring->writeIndex % capacity;
      if (slot % kOffsetBoxRun == 0) {
        expected = kEmptyOffsetBox;
        edited = false;
      }
      PutPreparedBlockCnc(entry, ring);
      const OffsetBox& earlier = ring->earlierBoxes[slot];
      if (!edited) {
        ASSERT_EQ(earlier.lo[0], expected.lo[0]) << "put " << put;
        ASSERT_EQ(earlier.lo[1], expected.lo[1]) << "put " << put;
        ASSERT_EQ(earlier.hi[0], expected.hi[0]) << "put " << put;
        ASSERT_EQ(earlier.hi[1], expected.hi[1]) << "put " << put;
      }
      expected.lo[0] = std::min(expected.lo[0], x);
      expected.lo[1] = std::min(expected.lo[1], y - w);
      expected.hi[0] = std::max(expected.hi[0], x + w);
      expected.hi[1] = std::max(expected.hi[1], y);
      if (put % 3 == 2) {
        // A held entry moved in place, out beyond every later lap's entries.
        const int32_t held = std::uniform_int_distribution<int32_t>(0, ring->count - 1)(random);
        IsoBlock* moved = nullptr;
        ASSERT_EQ(GetPreparedBlockCnc(held, &moved, ring), 1);
        setBox(moved->prepared, value(random) * 3, value(random) * 3, w);
        KeepOffsetBox(ring, moved);
        const int32_t movedSlot = (ring->readIndex + held) % capacity;
        edited = edited || movedSlot / kOffsetBoxRun == slot / kOffsetBoxRun;
      }
      ASSERT_TRUE(BoxesKept(*ring)) << "put " << put;
    }
    FreePreparedBlockRing(ring);
  }
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
}

// The older box holds every held entry before the recent slots (the run before the newest
// slot's and that run's slots up to the newest), and none of the recent ones, over seeded puts
// that walk to the right (a recent entry lies right of every older one), drops, entries moved
// in place (up or down only), resets to other capacities, and rings smaller than a run, of one
// run and ending in a part run of one slot or more. An older box not widened by an edit, kept
// across the wrap or a reset, or made with the run before or the newest entry in it, fails.
TEST_F(CncBlockReaderTest, TheOlderBoxHoldsTheOlderEntriesAndNoRecentOne) {
  std::mt19937 random(1357);
  std::uniform_real_distribution<double> height(-50.0, 50.0);
  const auto setBox = [](IsoPreparedFields& p, double x, double y) {
    for (double* v : {p.compensatedStart, p.compensatedEnd, p.plainStart, p.plainEnd}) {
      v[0] = x;
      v[1] = y;
    }
    p.plainEnd[0] = x + 0.5;
    p.compensatedEnd[1] = y - 0.5;
  };
  const int capacities[] = {
      5, kOffsetBoxRun, kOffsetBoxRun + 1, 2 * kOffsetBoxRun + 1, 2 * kOffsetBoxRun + 5, 100};
  int older = 0;  // checks with an older entry held
  for (const int capacity : capacities) {
    SCOPED_TRACE(capacity);
    CncChannelSettings().NumMaxBlocchiG42G41 = capacity;
    PreparedBlockRing* ring = NewPreparedBlockRing();
    for (int put = 0; put < 12 * capacity; ++put) {
      if (put % (4 * capacity + 3) == 4 * capacity + 2) {
        // A compensation start: the ring emptied, at another capacity.
        ring->count = ring->readIndex = ring->writeIndex = 0;
        SetUpPreparedRingCnc(*ring, capacities[random() % std::size(capacities)], false);
      }
      while (ring->count == ring->capacity || (ring->count > 0 && random() % 4 == 0)) {
        DropPreparedBlock(ring);
      }
      IsoBlock entry{};
      entry.prepared.compensationSide = 1;
      setBox(entry.prepared, put + 1, height(random));  // right of the new ring's zero boxes
      PutPreparedBlockCnc(entry, ring);
      if (random() % 3 == 0) {
        IsoBlock* moved = nullptr;
        const auto held = static_cast<int32_t>(random() % static_cast<uint32_t>(ring->count));
        ASSERT_EQ(GetPreparedBlockCnc(held, &moved, ring), 1);
        setBox(moved->prepared, moved->prepared.compensatedStart[0], 3 * height(random));
        KeepOffsetBox(ring, moved);
      }
      ASSERT_TRUE(BoxesKept(*ring)) << "put " << put;
      for (int32_t i = 0; i < ring->count; ++i) {
        const int32_t slot = (ring->readIndex + i) % ring->capacity;
        if (OlderSlot(*ring, slot)) {
          ++older;
        } else {
          ASSERT_LT(ring->olderBox.hi[0], ring->entryBoxes[slot].lo[0]) << "put " << put;
        }
      }
    }
    FreePreparedBlockRing(ring);
  }
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
  EXPECT_GT(older, 1000);
}

// A put of the ring's spare takes that very block into the write slot, whose block (read out
// before) becomes the spare; any other block is copied in and left as it was, and so is the
// spare when the ring copies every put. Over seeded puts of both kinds, drops, puts into a full
// ring and resets to other capacities: the entries read back in the order put, each kept box
// is found in its entry's slot, the slots name each block of the storage once, the spare has
// no kept box, and the boxes hold.
TEST_F(CncBlockReaderTest, APutOfTheSpareTakesItInAndAnyOtherBlockIsCopied) {
  std::mt19937 random(9753);
  std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
  const int16_t capacities[] = {1, 3, 5, kOffsetBoxRun + 3, 40};
  for (const int16_t copyPuts : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(copyPuts);
    CncChannelSettings().NumMaxBlocchiG42G41 = capacities[0];
    PreparedBlockRing* ring = NewPreparedBlockRing();
    ring->copyPuts = copyPuts;
    std::vector<int32_t> held;  // the line numbers put and not dropped, oldest first
    IsoBlock own{};
    int swaps = 0;
    for (int32_t put = 1; put <= 3000; ++put) {
      if (put % 400 == 0) {
        ring->count = ring->readIndex = ring->writeIndex = 0;
        ring->capacity = ring->threshold = capacities[(put / 400) % std::size(capacities)];
        held.clear();
      }
      if (ring->count == ring->capacity && random() % 2 == 0) {
        IsoBlock* const spare = ring->spare;
        ASSERT_EQ(PutPreparedBlockCnc(*spare, ring), 0);
        EXPECT_EQ(ring->spare, spare) << "a full ring takes nothing";
      }
      while (ring->count == ring->capacity || (ring->count > 0 && random() % 3 == 0)) {
        DropPreparedBlock(ring);
        held.erase(held.begin());
      }
      const bool ofSpare = random() % 3 != 0;
      IsoBlock* const source = ofSpare ? ring->spare : &own;
      ClearIsoBlock(*source);
      source->lineNumber = put;
      source->prepared.compensationSide = 1;
      for (double* v : {source->prepared.compensatedStart, source->prepared.compensatedEnd,
                        source->prepared.plainStart, source->prepared.plainEnd}) {
        v[0] = coordinate(random);
        v[1] = coordinate(random);
      }
      const IsoBlock before = *source;
      IsoBlock* const spare = ring->spare;
      PutPreparedBlockCnc(*source, ring);
      held.push_back(put);
      IsoBlock* newest = nullptr;
      ASSERT_EQ(GetPreparedBlockCnc(ring->count - 1, &newest, ring), 1);
      if (ofSpare && copyPuts == 0) {
        ++swaps;
        EXPECT_EQ(newest, source) << "put " << put << ": taken in, not copied";
        EXPECT_NE(ring->spare, spare);
      } else {
        EXPECT_NE(newest, source) << "put " << put;
        EXPECT_EQ(ring->spare, spare);
        EXPECT_EQ(std::memcmp(static_cast<const void*>(source), &before, sizeof before), 0);
      }
      EXPECT_EQ(std::memcmp(static_cast<const void*>(newest), &before, sizeof before), 0);
      EXPECT_EQ(KeepOffsetBox(ring, ring->spare), nullptr) << "put " << put;
      const int32_t newestSlot = (ring->writeIndex - 1) % ring->capacity;
      EXPECT_EQ(KeepOffsetBox(ring, newest), &ring->entryBoxes[newestSlot]) << "put " << put;
      ASSERT_EQ(ring->count, static_cast<int32_t>(held.size()));
      for (int32_t i = 0; i < ring->count; ++i) {
        IsoBlock* entry = nullptr;
        ASSERT_EQ(GetPreparedBlockCnc(i, &entry, ring), 1);
        ASSERT_EQ(entry->lineNumber, held[static_cast<size_t>(i)])
            << "put " << put << " entry " << i;
        // Its box kept again, unchanged: each entry is found in its own slot.
        const int32_t slot = (ring->readIndex + i) % ring->capacity;
        ASSERT_EQ(KeepOffsetBox(ring, entry), &ring->entryBoxes[slot]) << "put " << put;
      }
      ASSERT_TRUE(SlotsNameEachBlockOnce(*ring)) << "put " << put;
      ASSERT_TRUE(BoxesKept(*ring)) << "put " << put;
    }
    EXPECT_EQ(swaps > 0, copyPuts == 0);
    FreePreparedBlockRing(ring);
  }
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
}

// The ring's boxes as the plain per-coordinate steps keep them, from the entries put and
// moved: each entry's box; a slot's earlier box from the slot before (nothing at a run's first
// slot); a run's box widened by each put and each move, made anew from its slots at its last
// slot; the older box made anew at a run's first put from the other runs but the one before,
// widened by each older entry moved; a moved entry widening the earlier boxes of the later
// slots of its run up to the newest.
class PlainRingBoxes {
 public:
  static constexpr int kSlots = 64;  // the rings below stay within them

  static OffsetBox BoxOf(const IsoPreparedFields& p) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (p.compensationSide == 2 || p.compensationSide == 3) return {{-kInf, -kInf}, {kInf, kInf}};
    OffsetBox box{};
    for (int k = 0; k < 2; ++k) {
      double lo = p.compensatedStart[k];
      double hi = lo;
      for (const double v : {p.compensatedEnd[k], p.plainStart[k], p.plainEnd[k]}) {
        lo = v < lo ? v : lo;
        hi = hi < v ? v : hi;
      }
      box.lo[k] = std::isnan(lo) ? -kInf : lo;
      box.hi[k] = std::isnan(hi) ? kInf : hi;
    }
    return box;
  }
  static void Widen(OffsetBox& run, const OffsetBox& box) {
    for (int k = 0; k < 2; ++k) {
      run.lo[k] = box.lo[k] < run.lo[k] ? box.lo[k] : run.lo[k];
      run.hi[k] = box.hi[k] > run.hi[k] ? box.hi[k] : run.hi[k];
    }
  }

  void Put(int32_t capacity, int32_t slot, const IsoPreparedFields& p) {
    const int32_t place = slot % kOffsetBoxRun;
    const int32_t run = slot / kOffsetBoxRun;
    if (place == 0) {
      const int32_t runs = (capacity + kOffsetBoxRun - 1) / kOffsetBoxRun;
      const int32_t before = (run + runs - 1) % runs;
      older_ = runs_[run];
      for (int32_t r = 0; r < runs; ++r) {
        if (r != run && r != before) Widen(older_, runs_[r]);
      }
      recentFirst_ = before * kOffsetBoxRun;
    }
    entries_[slot] = BoxOf(p);
    earlier_[slot] = kEmptyOffsetBox;
    if (place != 0) {
      earlier_[slot] = earlier_[slot - 1];
      Widen(earlier_[slot], entries_[slot - 1]);
    }
    if (place == kOffsetBoxRun - 1 || slot == capacity - 1) {
      runs_[run] = entries_[slot - place];
      for (int32_t i = slot - place + 1; i < slot - place + kOffsetBoxRun; ++i) {
        Widen(runs_[run], entries_[i]);
      }
    } else {
      Widen(runs_[run], entries_[slot]);
    }
  }

  void Move(int32_t capacity, int32_t slot, int32_t newest, const IsoPreparedFields& p) {
    entries_[slot] = BoxOf(p);
    Widen(runs_[slot / kOffsetBoxRun], entries_[slot]);
    if (slot == newest) return;
    const auto back = [&](int32_t at) { return (newest - at + capacity) % capacity; };
    if (back(slot) > back(recentFirst_)) Widen(older_, entries_[slot]);
    const int32_t runEnd = std::min(slot - slot % kOffsetBoxRun + kOffsetBoxRun, capacity);
    const int32_t end = newest > slot && newest < runEnd ? newest + 1 : runEnd;
    for (int32_t i = slot + 1; i < end; ++i) Widen(earlier_[i], entries_[slot]);
  }

  // Every box of the first kSlots slots, their runs and the older box, to the bit.
  ::testing::AssertionResult Matches(const PreparedBlockRing& ring) const {
    const auto same = [](const OffsetBox& a, const OffsetBox& b) {
      return std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (int32_t slot = 0; slot < kSlots; ++slot) {
      if (!same(ring.entryBoxes[slot], entries_[slot])) {
        return ::testing::AssertionFailure() << "entry box " << slot;
      }
      if (!same(ring.earlierBoxes[slot], earlier_[slot])) {
        return ::testing::AssertionFailure() << "earlier box " << slot;
      }
    }
    for (int32_t run = 0; run < kSlots / kOffsetBoxRun; ++run) {
      if (!same(ring.runBoxes[run], runs_[run])) {
        return ::testing::AssertionFailure() << "run box " << run;
      }
    }
    if (!same(ring.olderBox, older_) || ring.recentFirst != recentFirst_) {
      return ::testing::AssertionFailure() << "older box";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  // A new ring's boxes are zeros.
  OffsetBox entries_[kSlots + kOffsetBoxRun]{};
  OffsetBox earlier_[kSlots]{};
  OffsetBox runs_[kSlots / kOffsetBoxRun]{};
  OffsetBox older_{};
  int32_t recentFirst_ = 0;
};

// Every box the ring keeps is the box the plain steps keep, bit for bit, after every put (of
// the spare and of a copy, into a full ring too), every entry moved in place (mostly the
// newest, as the compensation moves it), every drop and every reset to another capacity, in
// rings smaller than a run, of one run and ending in a part run. The values are drawn often
// from zeros of both signs, repeats, infinities and NaNs, so that a bound taken from the
// other operand, another coordinate or a stale copy, or a box left unstored, shows.
TEST_F(CncBlockReaderTest, EveryKeptBoxIsThePlainStepsBoxToTheBit) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::mt19937 random(8642);
  std::uniform_real_distribution<double> value(-8.0, 8.0);
  const double specials[] = {
      0.0, -0.0, 0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};
  double last = 0.0;
  const auto pick = [&] {
    const auto k = random() % 16;
    if (k < 5) return specials[random() % (k == 0 ? std::size(specials) : 4)];
    if (k < 8) return last;
    return last = value(random);
  };
  const auto fill = [&](IsoPreparedFields& p) {
    p.compensationSide = random() % 20 == 0 ? int16_t{2} : int16_t{1};
    for (double* v : {p.compensatedStart, p.compensatedEnd, p.plainStart, p.plainEnd}) {
      v[0] = pick();
      v[1] = pick();
    }
  };
  const int16_t capacities[] = {1, 5, kOffsetBoxRun, kOffsetBoxRun + 1, 40, 48};
  CncChannelSettings().NumMaxBlocchiG42G41 = 40;
  PreparedBlockRing* ring = NewPreparedBlockRing();
  PlainRingBoxes plain;
  IsoBlock own{};
  int moves = 0;
  for (int step = 0; step < 6000; ++step) {
    if (step % 700 == 699) {
      ring->count = ring->readIndex = ring->writeIndex = 0;
      ring->capacity = ring->threshold = capacities[random() % std::size(capacities)];
    }
    while (ring->count == ring->capacity || (ring->count > 0 && random() % 4 == 0)) {
      DropPreparedBlock(ring);
    }
    IsoBlock* const source = random() % 3 != 0 ? ring->spare : &own;
    fill(source->prepared);
    const int32_t slot = ring->writeIndex % ring->capacity;
    plain.Put(ring->capacity, slot, source->prepared);
    PutPreparedBlockCnc(*source, ring);
    ASSERT_TRUE(plain.Matches(*ring)) << "put " << step;
    if (ring->count == ring->capacity) {
      ASSERT_EQ(PutPreparedBlockCnc(*ring->spare, ring), 0);
      ASSERT_TRUE(plain.Matches(*ring)) << "put into a full ring " << step;
    }
    const int32_t newest = (ring->writeIndex - 1) % ring->capacity;
    for (int move = static_cast<int>(random() % 3); move > 0; --move) {
      const int32_t held =
          random() % 2 == 0 ? ring->count - 1
                            : static_cast<int32_t>(random() % static_cast<uint32_t>(ring->count));
      IsoBlock* entry = nullptr;
      ASSERT_EQ(GetPreparedBlockCnc(held, &entry, ring), 1);
      fill(entry->prepared);
      const int32_t at = (ring->readIndex + held) % ring->capacity;
      plain.Move(ring->capacity, at, newest, entry->prepared);
      ASSERT_EQ(KeepOffsetBox(ring, entry), &ring->entryBoxes[at]);
      ASSERT_TRUE(plain.Matches(*ring)) << "move " << step << " of slot " << at;
      ++moves;
    }
    // Blocks in no slot keep nothing.
    ASSERT_EQ(KeepOffsetBox(ring, ring->spare), nullptr);
    ASSERT_EQ(KeepOffsetBox(ring, &own), nullptr);
    ASSERT_TRUE(plain.Matches(*ring)) << "no slot " << step;
  }
  EXPECT_GT(moves, 4000);
  FreePreparedBlockRing(ring);
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
}

// The loop check's box test answers as the plain comparisons of the element's box with the
// other's upper bounds widened by the margin, over seeded pairs whose bounds meet at the
// margin to within a few units in the last place, and with zeros, infinities and NaNs.
TEST(OffsetBoxCrossTest, AnswersAsThePlainComparisonsForEveryPairOfBoxes) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto plain = [](const OffsetBox& a, const OffsetBox& b) {
    return !(a.lo[0] > b.hi[0] + kCrossMargin || b.lo[0] > a.hi[0] + kCrossMargin) &&
           !(a.lo[1] > b.hi[1] + kCrossMargin || b.lo[1] > a.hi[1] + kCrossMargin);
  };
  std::mt19937 random(2468);
  std::uniform_real_distribution<double> value(-50.0, 50.0);
  std::uniform_int_distribution<int> nudge(-3, 3);
  std::uniform_int_distribution<int> kind(0, 15);
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1.0};
  // Near the margin from x, a few steps either way.
  const auto near = [&](double x) {
    double v = x;
    for (int n = nudge(random); n != 0; n += n > 0 ? -1 : 1)
      v = std::nextafter(v, n > 0 ? kInf : -kInf);
    return v;
  };
  const auto pick = [&](double anchor) {
    const int k = kind(random);
    if (k < 2) return specials[static_cast<size_t>(kind(random)) % std::size(specials)];
    if (k < 10) return near(anchor);
    return value(random);
  };
  int meet = 0;
  int apart = 0;
  for (int round = 0; round < 300000; ++round) {
    OffsetBox a{};
    OffsetBox b{};
    for (int k = 0; k < 2; ++k) {
      a.lo[k] = value(random);
      a.hi[k] = a.lo[k] + std::abs(value(random)) / 10;
      b.hi[k] = pick(a.lo[k] - kCrossMargin);
      b.lo[k] = pick(a.hi[k] + kCrossMargin);
    }
    const bool expected = plain(a, b);
    ASSERT_EQ(CrossTest(a).May(b), expected)
        << "round " << round << " a " << a.lo[0] << " " << a.lo[1] << " " << a.hi[0] << " "
        << a.hi[1] << " b " << b.lo[0] << " " << b.lo[1] << " " << b.hi[0] << " " << b.hi[1];
    (expected ? meet : apart) += 1;
  }
  EXPECT_GT(meet, 10000) << "both answers are asked often";
  EXPECT_GT(apart, 10000);
}

TEST_F(CncBlockReaderTest, ABlockInTheRingIsTakenInsteadOfParsedAgain) {
  Open("RING.PRG", "N1 X1\r\nN2 X2\r\nN3 X3\r\n");
  ASSERT_EQ(Next(), 1);
  IsoBlock ahead{};
  std::strcpy(ahead.text, "FROM THE RING");
  std::strcpy(ahead.programName, "RING.PRG");
  ahead.lineNumber = 2;
  ahead.readSerial = CncLookAhead(kHead)->readerSerial + 1;  // the reader's next line
  ahead.nextLineOffset = 14;
  ahead.bytePosition = 12;
  PutPreparedBlockCnc(ahead, ring_);
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "FROM THE RING");
  EXPECT_EQ(ring_->count, 0);
  EXPECT_EQ(preparation_.prepared, (std::vector<int32_t>{1})) << "prepared once, when read ahead";
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N3 X3");
}

// A program of n lines "Nk Xk".
std::string Lines(int n, const std::string& last = "") {
  std::string program;
  for (int k = 1; k <= n; ++k) {
    const std::string number = std::to_string(k);
    program += 'N';
    program += number;
    program += " X";
    program += number;
    program += "\r\n";
  }
  program += last;
  return program;
}

TEST_F(CncBlockReaderTest, TheLookAheadFillsTheRingToTwoBelowCapacityAndParsesEachLineOnce) {
  ReadAheadIntoARingOf(6);
  const int before = win32::GetProgramFileStats().openHandles;
  Open("AHEAD.PRG", Lines(12));
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N1 X1");
  EXPECT_EQ(ring_->count, 4);
  EXPECT_EQ(preparation_.prepared, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  std::vector<std::string> texts{block_.text};
  while (Next() == 1) {
    texts.push_back(block_.text);
    EXPECT_LE(ring_->count, 4);
  }
  EXPECT_EQ(texts.size(), 12u);
  EXPECT_EQ(texts.back(), "N12 X12");
  std::vector<int32_t> once;
  for (int32_t k = 1; k <= 12; ++k) once.push_back(k);
  EXPECT_EQ(preparation_.prepared, once) << "a block read ahead is prepared once";
  EXPECT_EQ(win32::GetProgramFileStats().openHandles, before + 1) << "the copy shares the handle";
}

// Every block that passes through the ring, a lap of it after another and a line of few
// words after a line of many, has the bytes of its line parsed alone into a cleared record
// (with the reader's source fields and the preparation's mark): nothing of a slot's last
// entry or of the previous line's parse is left in it.
TEST_F(CncBlockReaderTest, ABlockFromTheRingHoldsNothingOfTheBlocksBeforeIt) {
  ReadAheadIntoARingOf(5);
  const std::vector<std::string> lines = {
      "N1 G1 X1 Y2 Z3 A4 U5 F100 S200 M3 M8 T1 D1 I1 J2 K3 Q2 H7",
      "N2 X5",
      "G2 X6 Y7 R8 F300",
      "Y1",
      "N5 G1 X1.5 Y2.5 W3 V2 B1 C2 M5 T2",
      "X2",
      "N7 G1 X3 Y3 Z1 F50 S900 M4 I0.5 J0.5 K0.5",
      "N8 Z2",
      "G1 X4 Y4 U1 V1 W1 A1 B1 C1",
      "X5"};
  std::string program;
  for (int lap = 0; lap < 2; ++lap) {
    for (const std::string& line : lines) program += line + "\r\n";
  }
  Open("STALE.PRG", program);
  size_t delivered = 0;
  uint32_t firstSerial = 0;
  while (Next() == 1) {
    SCOPED_TRACE(block_.text);
    ASSERT_LT(delivered, 2 * lines.size());
    IsoBlock expected;
    ClearIsoBlock(expected);
    char text[kIsoReadLineMax + 1] = {};
    std::strcpy(text, lines[delivered % lines.size()].c_str());
    // The reader parses the first line itself, the look-ahead every later one.
    ASSERT_EQ(SelectIsoParserCnc(text, expected, delivered == 0 ? 0 : 1, kHead), 1);
    ASSERT_EQ(expected.hasGeometry, 1) << "every line is read ahead";
    expected.lineOffset = block_.lineOffset;
    expected.nextLineOffset = block_.nextLineOffset;
    expected.bytePosition = block_.bytePosition;
    expected.sourceFile = block_.sourceFile;
    expected.lineNumber = static_cast<int32_t>(delivered + 1);
    // One line read after another, in order.
    if (delivered == 0) firstSerial = block_.readSerial;
    expected.readSerial = firstSerial + static_cast<uint32_t>(delivered);
    std::strcpy(expected.programName, "STALE.PRG");
    expected.prepared.compensationSide = 41;
    EXPECT_EQ(std::memcmp(&expected, &block_, sizeof expected), 0);
    ++delivered;
  }
  EXPECT_EQ(delivered, 2 * lines.size());
  EXPECT_EQ(preparation_.prepared.size(), 2 * lines.size());
}

TEST_F(CncBlockReaderTest, AnM30AheadEndsTheLookAhead) {
  preparation_.side = 41;
  preparation_.requestLookAhead = true;
  Open("END.PRG", Lines(3, "M30\r\nN9 X9\r\n"));
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(ring_->count, 2);
  EXPECT_EQ(ring_->programEnd, 1);
  EXPECT_EQ(Run(), (std::vector<std::string>{"N2 X2", "N3 X3", "M30"}));
  EXPECT_EQ(preparation_.prepared, (std::vector<int32_t>{1, 2, 3})) << "N9 never read ahead";
}

TEST_F(CncBlockReaderTest, AtG40TheLoopBetweenTwoEntriesIsCutOutAndTheCompensationClosed) {
  preparation_.side = 41;
  preparation_.requestLookAhead = true;
  preparation_.loopFirst = 0;
  preparation_.loopLast = 3;
  Open("G40.PRG", Lines(5, "G40 X6\r\nN7 X7\r\n"));
  ASSERT_EQ(Next(), 1);
  ASSERT_EQ(ring_->count, 5);  // N2-N5 and the G40 block
  EXPECT_EQ(preparation_.loopChecks, (std::vector<int32_t>{3}));
  IsoBlock* entry = nullptr;
  std::vector<int16_t> marks;
  for (int i = 0; GetPreparedBlockCnc(i, &entry, ring_) == 1; ++i) {
    marks.push_back(entry->prepared.cutOutMark);
  }
  EXPECT_EQ(marks, (std::vector<int16_t>{0, 1, 1, 0, 0}));
  ASSERT_EQ(preparation_.closes.size(), 1u);
  EXPECT_EQ(preparation_.closes[0].first, 6) << "the G40 block, the newest not cut out";
  EXPECT_EQ(preparation_.closes[0].second, 2);
  EXPECT_EQ(CncLookAhead(kHead)->request, 0);
  EXPECT_EQ(CncLookAhead(kHead)->active, 0);
  EXPECT_EQ(IsoLookAheadContext(command_), nullptr);
  preparation_.requestLookAhead = false;
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N2 X2");
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N3 X3");
  EXPECT_EQ(block_.axisFlag[0], 0) << "cut out: nothing left to move in the plane";
  // The look-ahead's copies are gone; the reader's file is still open under them.
  EXPECT_EQ(Run(), (std::vector<std::string>{"N4 X4", "N5 X5", "G40 X6", "N7 X7"}));
}

TEST_F(CncBlockReaderTest, ACallWithK0StillRunsItsBodyOnceAndReturnsAtG32) {
  Area().InterpreterMode = 0;
  Open("K0.PRG", "LSUB K0\r\nN1 X1\r\nM30\r\nL=SUB\r\nN100 X100\r\nG32\r\nN200 X200\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"N100 X100", "N1 X1", "M30"}));
}

TEST_F(CncBlockReaderTest, TheLookAheadFollowsACallAndTheReaderTakesTheBlocksItReadAhead) {
  Area().InterpreterMode = 0;
  preparation_.side = 41;
  preparation_.requestLookAhead = true;
  Open("LCALL.PRG", "N1 X1\r\nLSUB\r\nN2 X2\r\nM30\r\nL=SUB\r\nN100 X100\r\nG32\r\n");
  EXPECT_EQ(Run(), (std::vector<std::string>{"N1 X1", "N100 X100", "N2 X2", "M30"}));
  EXPECT_EQ(preparation_.prepared, (std::vector<int32_t>{1, 6, 3}));
}

// Converts an element into a block "N<element number>" with an X move, failing on a negative
// number.
class ConvertingStream : public CncElementStream {
 public:
  int16_t ConvertIsoElement(const IsoElement& element, IsoBlock& block, int16_t,
                            CommandRecord*) override {
    if (element[1] < 0) return 0;
    std::snprintf(block.text, sizeof block.text, "N%d", static_cast<int>(element[1]));
    block.hasGeometry = 1;
    block.axisFlag[0] = 1;
    return 1;
  }
  void PostElementFailed(CommandRecord*) override { ++failures; }
  int failures = 0;
};

TEST_F(CncBlockReaderTest, AStreamWithoutAnElementWaitsOnTheElementWaitList) {
  ConvertingStream stream;
  SetElementStreamCnc(&stream);
  channel_->streamFlag = 1;
  env_.Locked([&] {
    command_->programContext = CreateIsoContextOnHandle(-1);
    channel_->elementRing = AllocIsoElementRing();
  });
  EXPECT_EQ(Next(), kIsoReaderLeftList);
  EXPECT_EQ(command_->owner, ElementWaitList);
  // What the element's arrival does (SendIsoInstruction): queued, the command moved back.
  env_.Locked([&] {
    IsoElement element{};
    element[0] = kElementRoutStraight;
    element[1] = 5;
    QueueIsoElement(element, channel_->elementRing);
    element[1] = -1;
    QueueIsoElement(element, channel_->elementRing);
    CommandPool.MoveCommand(ElementWaitList, CncChannelList, command_);
  });
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "N5");
  EXPECT_EQ(block_.lineNumber, 1);
  EXPECT_EQ(preparation_.prepared, (std::vector<int32_t>{1}));
  EXPECT_EQ(Next(), 0) << "an element that does not convert";
  EXPECT_EQ(stream.failures, 1);
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Errore nell'interpretazione dell'istruzione ISO\rCodice: 2"),
            std::string::npos)
      << log;
  SetElementStreamCnc(nullptr);
}

TEST_F(CncBlockReaderTest, RecyclingTheChannelCommandClosesItsFiles) {
  Area().InterpreterMode = 0;
  const int before = win32::GetProgramFileStats().openHandles;
  Open("FREE.PRG", "N1 X1\r\nLSUB\r\nM30\r\nL=SUB\r\nN2 X2\r\nG32\r\n");
  ASSERT_EQ(Next(), 1);
  ASSERT_EQ(Next(), 1);  // inside SUB: two contexts on one file
  ASSERT_NE(command_->programContext->caller, nullptr);
  const int32_t handle = File().fileDescriptor;
  env_.Locked([&] {
    command_->lookAheadContext = OpenIsoProgramContext(handle, "C:\\PROGS\\FREE.PRG", "FREE.PRG");
  });
  command_->cncChannel = nullptr;
  env_.Locked([&] { RecycleCommand(CommandPool, command_->owner, command_); });
  command_ = nullptr;
  EXPECT_EQ(win32::GetProgramFileStats().openHandles, before);
  EXPECT_EQ(CncProgramFileList->list.count, 0) << "every file record back";
}

TEST_F(CncBlockReaderTest, AReportKeepsTo319CharactersCuttingTheDetailFirst) {
  const std::string name(129, 'N');
  folder_.Write("c/PROGS/R.PRG", "");
  env_.Locked([&] {
    command_->programContext = OpenIsoProgramContext(-1, "C:\\PROGS\\R.PRG", name.c_str());
  });
  ASSERT_NE(command_->programContext, nullptr);
  const std::string detail(300, 'D');
  env_.Locked([&] { ReportIsoErrorCnc(command_, MessageId::IsoCallNotFound, detail.c_str()); });
  const std::string log = env_.Log();
  const std::string head = "Errore per la chiamata non trovata\rPart Pogram:" + name + "\rCodice: ";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t end = log.find("\r\n", at);
  EXPECT_EQ(end - at, 319u);
  EXPECT_EQ(log.substr(at + head.size(), end - at - head.size()),
            std::string(319 - head.size(), 'D'));
}

TEST_F(CncBlockReaderTest, ContextsHaveTheLocalsOfTheSetting) {
  Settings().NumeroLocali = 50;
  env_.Locked([&] {
    ExecutionContext* context = CreateIsoContextOnHandle(-1);
    EXPECT_EQ(context->localCount, 50);
    context->locals[49] = 1.0;  // all of them there (ASan)
    FreeIsoContextCnc(context);
  });
  Settings().NumeroLocali = 32;
}

TEST_F(CncBlockReaderTest, ARewindStartsTheProgramAgainWithEmptyCaches) {
  Area().InterpreterMode = 0;
  Open("REW.PRG", "N1 X1\r\nLSUB\r\nM30\r\nL=SUB\r\nN2 X2\r\nG32\r\n");
  ASSERT_EQ(Next(), 1);
  ASSERT_EQ(Next(), 1);  // in SUB: a caller below
  ExecutionContext* context = command_->programContext;
  env_.Locked([&] { EXPECT_EQ(RewindIsoContext(context), 1); });
  EXPECT_EQ(context->caller, nullptr);
  EXPECT_EQ(context->nestingLevel, 0);
  EXPECT_EQ(IsoState(context)->subprograms.first, nullptr);
  EXPECT_EQ(IsoState(context)->subprograms.scannedTo, -1);
  EXPECT_EQ(File().currentSourceLine, 0);
  EXPECT_EQ(Run(), (std::vector<std::string>{"N1 X1", "N2 X2", "M30"}));
  env_.Locked([&] { EXPECT_EQ(RewindIsoContext(nullptr), 0); });
}

TEST_F(CncBlockReaderTest, TooLongPathsAndNamesAreRefused) {
  const std::string path128 = "C:\\" + std::string(125, 'P');
  const std::string name130(130, 'N');
  env_.Locked([&] {
    EXPECT_EQ(OpenIsoProgramContext(-1, path128.c_str(), "X"), nullptr);
    EXPECT_EQ(OpenIsoProgramContext(-1, "C:\\X.PRG", name130.c_str()), nullptr);
  });
}

TEST_F(CncBlockReaderTest, RandomFilesEndWithinTheLineBound) {
  const int before = win32::GetProgramFileStats().openHandles;
  std::mt19937 random(1234);
  const char alphabet[] = "XYZGMNLKE0123456789.-+= ()\",{}\r\n\t\x1A\"LOOP(GTO,LOOP)(CLS,A)G32";
  for (int file = 0; file < 60; ++file) {
    std::string bytes;
    const int length = static_cast<int>(random() % 600);
    for (int i = 0; i < length; ++i) bytes += alphabet[random() % (sizeof alphabet - 1)];
    Area().InterpreterMode = static_cast<int16_t>(file % 2);
    preparation_.side = file % 3 == 0 ? int16_t{41} : int16_t{99};  // a third read ahead
    preparation_.requestLookAhead = file % 3 == 0;
    *CncLookAhead(kHead) = {};
    ring_->count = ring_->readIndex = ring_->writeIndex = ring_->programEnd = 0;
    std::string name = std::to_string(file);
    name.insert(name.begin(), 'R');
    name += ".PRG";
    Open(name, bytes);
    for (int calls = 0; calls < 50; ++calls) {
      const int16_t result = Next();
      if (result == kIsoReaderLeftList) env_.Tick(1);
      if (result == 0) break;
    }
    env_.Locked([&] {
      FreeIsoContextCnc(IsoLookAheadContext(command_));
      FreeIsoContextCnc(IsoReadingContext(command_));
    });
    command_->programContext = command_->lookAheadContext = nullptr;
  }
  EXPECT_EQ(win32::GetProgramFileStats().openHandles, before) << "every file closed";
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// A channel on head kHead with two process nodes, each a command of its own.
class CncChannelEndTest : public CncBlockReaderTest {
 protected:
  CncChannelEndTest() {
    for (int i = 0; i < 10; ++i) {
      axes_[i] = AxisDefinition{};
      std::snprintf(axes_[i].name, sizeof axes_[i].name, "AX%d", i);
      AxisTable[i] = &axes_[i];
    }
    for (int n = 0; n < 2; ++n) {
      nodes_[n] = CommandPool.NewCommand(ProcessStepList);
      nodes_[n]->handle = static_cast<int16_t>(40 + n);
      ChannelHeadRecord* node = AddChannelHead(channel_, command_, nodes_[n], 1u << n);
      nodes_[n]->cncHeadLink = node;
    }
    IsoWaitWords() = {};
  }
  ~CncChannelEndTest() override {
    for (auto& slot : AxisTable) slot = nullptr;
    IsoWaitWords() = {};
  }

  void End(int16_t keep = 0) {
    env_.Locked([&] { EndIsoProcessCnc(command_, keep); });
    channel_ = nullptr;  // freed by the end
  }

  AxisDefinition axes_[10];
  CommandRecord* nodes_[2] = {};
  RecordingDriverLink driver_;
};

TEST_F(CncChannelEndTest, ALookAheadSharingTheMainHandleClosesItOnceAndEveryRecordGoesBack) {
  const int32_t recordsBefore = CncProgramFileList->list.count;
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  Open("END.PRG", "N1 X1\r\nN2 X2\r\n");
  const int32_t handle = command_->programContext->program->fileDescriptor;
  env_.Locked([&] {
    command_->lookAheadContext = OpenIsoProgramContext(handle, "C:\\PROGS\\END.PRG", "END.PRG");
  });
  ASSERT_EQ(Next(), 1);
  End();
  EXPECT_FALSE(win32::IsProgramFileOpen(handle));
  const win32::ProgramFileStats after = win32::GetProgramFileStats();
  EXPECT_EQ(after.closes - before.closes, 1);
  EXPECT_EQ(after.openHandles, before.openHandles);
  EXPECT_EQ(CncProgramFileList->list.count, recordsBefore);
  EXPECT_EQ(command_->programContext, nullptr);
  EXPECT_EQ(command_->lookAheadContext, nullptr);
  EXPECT_EQ(command_->cncChannel, nullptr);
  EXPECT_EQ(Area().runState[0], 2) << "stopped with its program open";
}

TEST_F(CncChannelEndTest, TheHeadsDoneBitReleasesAWaitOnItAlone) {
  CommandRecord* waiting = CommandPool.NewCommand(EventWaitList);
  waiting->ownerKind = kOwnerCncHead;
  waiting->secondWaitWord = 1u << kHead;
  waiting->returnList = ProcessStepList;
  CommandRecord* other = CommandPool.NewCommand(EventWaitList);
  other->ownerKind = kOwnerCncHead;
  other->secondWaitWord = (1u << kHead) | (1u << 5);
  other->returnList = ProcessStepList;
  End();
  EXPECT_EQ(waiting->owner, ProcessStepList);
  EXPECT_EQ(other->owner, EventWaitList);
  EXPECT_EQ(other->secondWaitWord, (1u << kHead) | (1u << 5)) << "the first wait took the bit";
  EXPECT_EQ(IsoWaitWords()[1], 0u) << "consumed by the wait";
  EXPECT_EQ(Area().runState[0], 4);
  env_.Locked([&] {
    RecycleCommand(CommandPool, waiting->owner, waiting);
    RecycleCommand(CommandPool, other->owner, other);
  });
}

TEST_F(CncChannelEndTest, StartBit9WritesRegister100OfEveryNodesAxes) {
  driver_.Answer(kAxisRegisterWriteCode, {{43, 0}});  // the real core's answer for now
  channel_->directEvent9 = 1;
  ChannelHeadRecord* first = channel_->headList;
  for (int slot = 0; slot < kHeadNodeSlots; ++slot) first->slots[slot] = {1, 1, int16_t(slot)};
  first->next->slots[2] = {1, 1, 9};
  End();
  const std::vector<RecordedCommand> sent = driver_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint8_t> golden(143, 0);
  golden[0] = 14;
  golden[2] = 40;
  golden[10] = 143;
  golden[12] = 8;
  golden[14] = 100;
  const double value = -65536.0;
  for (int e = 0; e < 8; ++e) {
    golden[15 + 16 * e] = 'A';
    golden[16 + 16 * e] = 'X';
    golden[17 + 16 * e] = static_cast<uint8_t>('0' + e);
    std::memcpy(golden.data() + 23 + 16 * e, &value, sizeof value);
  }
  EXPECT_EQ(sent[0].bytes, golden);
  EXPECT_EQ(FieldAt<int16_t>(sent[1].bytes, 12), 1) << "slot 9 alone";
  EXPECT_EQ(NameAt(sent[1].bytes, 15), "AX8");
  EXPECT_EQ(FieldAt<int16_t>(sent[2].bytes, 2), 41);
  EXPECT_EQ(NameAt(sent[2].bytes, 15), "AX9");
  EXPECT_EQ(FieldAt<double>(sent[2].bytes, 23), -65536.0);
  EXPECT_EQ(env_.Log(), "") << "the answer is not looked at";
}

TEST_F(CncChannelEndTest, AProcessCommandParkedOnTheMotionWaitListIsRecycledFromIt) {
  env_.Locked([&] { CommandPool.MoveCommand(ProcessStepList, MotionWaitList, nodes_[0]); });
  channel_->doneChildrenBits = 2;  // node 1 has completed: its completion owns it
  const int32_t parked = MotionWaitList->list.count;
  const int32_t stepping = ProcessStepList->list.count;
  End();
  EXPECT_EQ(MotionWaitList->list.count, parked - 1);
  EXPECT_NE(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(ProcessStepList->list.count, stepping);
  EXPECT_EQ(nodes_[1]->owner, ProcessStepList);
  EXPECT_EQ(nodes_[1]->cncHeadLink, nullptr);
  EXPECT_EQ(command_->cncChannel, nullptr);
  env_.Locked([&] { RecycleCommand(CommandPool, ProcessStepList, nodes_[1]); });
}

TEST_F(CncChannelEndTest, TheHeadIsReleasedUnlessGeneralStatusKeepsIt) {
  Area().isoChannelInUse = 1;
  Settings().GeneralStatus = kKeepHeadsInUse;
  End();
  EXPECT_EQ(Area().isoChannelInUse, 1);
  Settings().GeneralStatus = 0;
  channel_ = AllocIsoChannelRecord();
  channel_->headNumber = kHead;
  command_->cncChannel = channel_;
  End();
  EXPECT_EQ(Area().isoChannelInUse, 0);
  // Head 0 too: a later start that finds heads 1-31 busy falls back on it.
  HeadArea& zero = *GetHeadArea(0);
  zero.isoChannelInUse = 1;
  channel_ = AllocIsoChannelRecord();
  channel_->headNumber = 0;
  command_->cncChannel = channel_;
  End();
  EXPECT_EQ(zero.isoChannelInUse, 0);
}

// The E parameters go to the waiting parent's variables, within its locals and the globals.
TEST_F(CncChannelEndTest, AParentGetsTheParametersItAskedForAndNoneOutsideItsVariables) {
  struct Case {
    char kind;
    int32_t first;
    std::vector<int64_t> written;  // variable numbers that receive E1, E2, E3
  };
  for (const Case& c :
       {Case{'L', 2, {2, 3, 4}}, Case{'L', 3, {3, 4}}, Case{'G', 32766, {32766, 32767}}}) {
    SCOPED_TRACE(c.first);
    if (channel_ == nullptr) {
      channel_ = AllocIsoChannelRecord();
      channel_->headNumber = kHead;
      command_->cncChannel = channel_;
    }
    double locals[4] = {};
    ExecutionContext context{};
    context.localCount = 4;
    context.locals = locals;
    GlobalVariables[32766] = GlobalVariables[32767] = 0.0;
    CommandRecord* parent = nullptr;
    env_.Locked([&] {
      parent = CommandPool.NewCommand(EventWaitList);
      parent->commandCode = 77;
      parent->returnList = ProcessStepList;
      parent->programContext = &context;
      parent->requestArgument = ArgumentPool.NewArgument(ArgumentList);
      const IsoParameterArguments arguments{3, c.first, c.kind};
      std::memcpy(parent->requestArgument->data, &arguments, sizeof arguments);
    });
    command_->callerCode = 77;
    command_->parentCommand = parent;
    Area().ParameterCount = 8000;
    Area().Parameters[0] = 1.5;
    Area().Parameters[1] = 2.5;
    Area().Parameters[2] = 3.5;
    const auto skipped = [this] {
      const std::string log = env_.Log();
      size_t n = 0;
      for (size_t at = log.find("Parametro di ritorno fuori campo"); at != std::string::npos;
           at = log.find("Parametro di ritorno fuori campo", at + 1)) {
        ++n;
      }
      return n;
    };
    const size_t logged = skipped();
    End();
    const double expected[3] = {1.5, 2.5, 3.5};
    for (size_t i = 0; i < c.written.size(); ++i) {
      const int64_t n = c.written[i];
      EXPECT_EQ(c.kind == 'L' ? locals[n - 1] : GlobalVariables[n], expected[i]) << n;
    }
    if (c.kind == 'L') {
      EXPECT_EQ(locals[0], 0.0);
    }
    EXPECT_EQ(skipped() - logged, c.written.size() < 3 ? 1u : 0u) << "once for the channel";
    EXPECT_EQ(parent->owner, ProcessStepList) << "completed";
    EXPECT_EQ(command_->parentCommand, nullptr);
    EXPECT_EQ(command_->callerCode, 0);
    env_.Locked([&] {
      parent->programContext = nullptr;
      RecycleCommand(CommandPool, parent->owner, parent);
    });
  }
  Area().ParameterCount = 2;
}

// A context the channel did not make (no ISO state) is its owner's to free: freeing it as
// the channel's would release memory the channel never allocated (ASan).
TEST_F(CncChannelEndTest, AContextThatIsNotTheChannelsIsLeftToItsOwner) {
  ExecutionContext foreign{};
  double locals[2] = {};
  foreign.localCount = 2;
  foreign.locals = locals;
  command_->programContext = &foreign;
  End();
  EXPECT_EQ(command_->programContext, nullptr);
  EXPECT_EQ(foreign.locals, locals);
}

TEST_F(CncChannelEndTest, AProcessHasAChannelWhileOneServesIt) {
  EXPECT_EQ(ProcessHasChannel(4), 0);
  channel_->processNumber = 4;
  EXPECT_EQ(ChannelBelongsToProcess(command_, 4), 0) << "not process-bound";
  channel_->processBound = 1;
  EXPECT_EQ(ChannelBelongsToProcess(command_, 4), 1);
  EXPECT_EQ(ChannelBelongsToProcess(command_, 5), 0);
  EXPECT_EQ(ProcessHasChannel(4), 1);
  env_.Locked([&] { CommandPool.MoveCommand(CncChannelList, TimedWaitList, command_); });
  EXPECT_EQ(ProcessHasChannel(4), 1) << "on another list of the executive";
  EXPECT_EQ(ProcessHasChannel(5), 0);
  env_.Locked([&] { CommandPool.MoveCommand(TimedWaitList, CncChannelList, command_); });
}

TEST_F(CncChannelEndTest, WithoutAChannelRecordNothingChangesButTheActiveHead) {
  IsoChannelRecord* record = channel_;
  command_->cncChannel = nullptr;
  Area().runState[0] = 1;
  CommandRecord other{};
  ActiveCncHead = &other;
  env_.Locked([&] { EXPECT_EQ(EndIsoProcessCnc(command_, 0), command_); });
  EXPECT_EQ(ActiveCncHead.load(), &other) << "another channel's";
  ActiveCncHead = command_;
  env_.Locked([&] { EndIsoProcessCnc(command_, 0); });
  EXPECT_EQ(ActiveCncHead.load(), nullptr) << "the real-time tick would find it gone";
  EXPECT_EQ(Area().runState[0], 1);
  EXPECT_EQ(IsoWaitWords()[1], 0u);
  command_->cncChannel = record;
  End();
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

TEST(IsoChannelRecordTest, ItsEventWaitsGoWithIt) {
  const int64_t before = LiveBlockCount();
  IsoChannelRecord* record = AllocIsoChannelRecord();
  auto* first = static_cast<IsoEventWaitEntry*>(AllocateBlock(sizeof(IsoEventWaitEntry)));
  first->next = static_cast<IsoEventWaitEntry*>(AllocateBlock(sizeof(IsoEventWaitEntry)));
  AttachIsoEventWaitChain(record, first);
  EXPECT_EQ(IsoEventWaitChain(record), first);
  ReleaseIsoChannelRecord(record);
  EXPECT_EQ(LiveBlockCount(), before);
}

// The real preparation behind the reader: what each block's targets and centre become.
class CountingPreparation : public CncBlockPreparation {
 public:
  int16_t PrepareBlockCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                          CommandRecord* command) override {
    ++calls[block.lineNumber];
    return CncBlockPreparation::PrepareBlockCnc(block, head, ring, command);
  }
  std::map<int32_t, int> calls;
};

TEST_F(CncBlockReaderTest, ReadBlocksArePreparedOnceIntoHeadCoordinates) {
  CountingPreparation counting;
  SetBlockPreparationCnc(&counting);
  SetModalDefaultsCnc(kHead);
  Open("PREP.PRG",
       "G90 G17 G1 X10 Y0\r\n"    // 1
       "G91 X5 Y5\r\n"            // 2
       "G90 G51 J90\r\n"          // 3
       "G1 X10 Y0\r\n"            // 4: turned a quarter
       "G50\r\n"                  // 5
       "G76 G1 X10 Y90\r\n"       // 6: polar
       "G75 G1 X0 Y0\r\n"         // 7
       "G2 X10 Y10 R-10\r\n"      // 8: over half a turn
       "G18 G2 X10 Z0 I5 K3\r\n"  // 9: centre (Z, X)
       "G70\r\n"                  // 10
       "G17 G1 X1 Y2\r\n"         // 11: inches stay program units
       "M30\r\n");
  struct Expected {
    double x, y, p, q;
  };
  const std::map<int32_t, Expected> table = {
      {1, {10, 0, 0, 0}}, {2, {15, 5, 0, 0}},   {4, {0, 10, 0, 0}},  {6, {0, 10, 0, 0}},
      {7, {0, 0, 0, 0}},  {8, {10, 10, 0, 10}}, {9, {10, 10, 3, 5}}, {11, {1, 2, 5, 0}},
  };
  int checked = 0;
  while (Next() == 1 && block_.words.mB1 != 30) {
    SCOPED_TRACE(block_.text);
    const auto found = table.find(block_.lineNumber);
    if (found == table.end()) continue;
    ++checked;
    EXPECT_NEAR(block_.prepared.target[0], found->second.x, 1e-9);
    EXPECT_NEAR(block_.prepared.target[1], found->second.y, 1e-9);
    EXPECT_NEAR(block_.prepared.centre[0], found->second.p, 1e-9);
    EXPECT_NEAR(block_.prepared.centre[1], found->second.q, 1e-9);
  }
  EXPECT_EQ(checked, 8);
  for (const auto& [line, calls] : counting.calls) EXPECT_EQ(calls, 1) << "line " << line;
  EXPECT_EQ(counting.calls.size(), 11u);
  EXPECT_EQ(Area().inchMode, 1);
}

TEST_F(CncBlockReaderTest, BlocksReadAheadForTheCompensationArePreparedOnceInOrder) {
  CountingPreparation counting;
  SetBlockPreparationCnc(&counting);
  SetModalDefaultsCnc(kHead);
  channel_->preparedRing = ring_;  // the ring the compensation start sets up
  // A radius of 0 is refused; one of 1e-6 keeps the programmed targets within 1e-5.
  Area().preparation.toolRadius = 1e-6;
  Open("COMP.PRG",
       "G90 G1 X0 Y0\r\n"
       "G41 X1 Y0\r\n"
       "G1 X10 Y0\r\n"
       "G91 Y10\r\n"
       "G90 X0\r\n"
       "G40 X-5\r\n"
       "M30\r\n");
  const std::map<int32_t, std::pair<double, double>> table = {
      {1, {0, 0}}, {2, {1, 0}}, {3, {10, 0}}, {4, {10, 10}}, {5, {0, 10}}, {6, {-5, 10}},
  };
  std::vector<int32_t> lines;
  int16_t mostHeld = 0;
  while (Next() == 1 && block_.words.mB1 != 30) {
    SCOPED_TRACE(block_.text);
    lines.push_back(block_.lineNumber);
    mostHeld = std::max(mostHeld, ring_->count);
    const auto found = table.find(block_.lineNumber);
    ASSERT_NE(found, table.end());
    EXPECT_NEAR(block_.prepared.target[0], found->second.first, 1e-5);
    EXPECT_NEAR(block_.prepared.target[1], found->second.second, 1e-5);
  }
  channel_->preparedRing = nullptr;
  EXPECT_EQ(lines, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  for (const auto& [line, calls] : counting.calls) EXPECT_EQ(calls, 1) << "line " << line;
  EXPECT_EQ(counting.calls.size(), 6u);
  EXPECT_GE(mostHeld, 3) << "the blocks after G41 were read ahead";
  EXPECT_EQ(ring_->capacity, 128) << "set up at G41 from the head setting";
}

}  // namespace
}  // namespace server_testing
