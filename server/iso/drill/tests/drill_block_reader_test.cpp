// The drilling channel's program files, parser selection, prepared-block ring, error report
// and process test.
#include "server/iso/drill/drill_block_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/iso/testing/refused_lines.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace server_testing {
namespace {

// Small programs are written to a temporary C: drive, opened through OpenIsoProgramForatrice and
// read back with ReadNextBlockForatrice, with a scripted preparation in place of the real one. The
// command holds the program context, the look-ahead context and the channel, while the fixture
// keeps the ring and hands it to the channel at the end. A test that loads several programs must
// free the contexts between them. File statistics, the log and the command's current list show
// what the delivered blocks alone do not.
std::string DataFile(const std::string& name) { return IsoTestDataFile(name); }

// Records what the reader asks of the preparation; marks and answers as a test sets them.
class ScriptedPreparation : public DrillBlockPreparation {
 public:
  // Stands in for the block preparation: it notes the line number, stamps the side and returns 0
  // for the chosen cut-out line, 1 otherwise. The look-ahead request is set here but not cleared,
  // so a test that repeats must blank the look-ahead record itself.
  int16_t PrepareBlockForatrice(IsoBlockForatrice& block, int16_t head, DrillPreparedBlockRing*,
                                CommandRecord*) override {
    prepared.push_back(block.lineNumber);
    block.prepared.compensationSide = side;
    if (cutOutLine == block.lineNumber) block.prepared.cutOutMark = 1;
    if (requestLookAhead) DrillLookAhead(head)->request = 1;
    return cutOutLine == block.lineNumber ? int16_t{0} : int16_t{1};
  }
  std::vector<int32_t> prepared;
  int16_t side = 99;
  // With -1 no line is cut out, since line numbers do not go below 0.
  int32_t cutOutLine = -1;
  bool requestLookAhead = false;
};

// One line of a written program (snprintf: g++ -O3 warns on chains of string additions).
template <class... Args>
std::string Format(const char* format, Args... args) {
  // Longer text would be cut at 127 characters; the longest line built here, a jump such as
  // "N10000 G79 N10001" with its line end, is far below that.
  char text[128];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The closer is installed as a plain function pointer and cannot reach the fixture, so the
// identifiers are collected in a global that the constructor empties for each test.
std::vector<int> g_closedIdentifiers;
int RecordClose(int identifier) {
  g_closedIdentifiers.push_back(identifier);
  return 0;
}

class DrillBlockReaderTest : public IsoParserFixture {
 protected:
  DrillBlockReaderTest() {
    Area().InterpreterMode = 1;
    SetExecutiveServices(&services_);
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    // Taken from the pool and placed on a list, unlike a plain local record, because the tests
    // move it between lists and recycle it.
    command_ = CommandPool.NewCommand(DrillChannelList);
    command_->ownerKind = kOwnerDrillHead;
    command_->drillChannel = channel_;
    g_closedIdentifiers.clear();
    SetDrillInstructionFileCloser(&RecordClose);
    Area().axisIndexMap[0] = 1;  // plane X Y
    Area().axisIndexMap[1] = 2;
    *DrillLookAhead(kHead) = {};
    // The head number must equal the channel's configuredHead below, which ties the channel to
    // this head's settings and program folder.
    head_.headNumber = 7;
    std::snprintf(head_.programFolder, sizeof head_.programFolder, "%s", "C:\\PROGS");
    // The table holds a pointer to a fixture member, so the destructor has to null it before the
    // member goes away.
    DrillHeadTable[0] = &head_;
    DrillHeadCount = 1;
    channel_->configuredHead = 7;
  }
  // The look-ahead and program contexts are freed and their pointers nulled before the command is
  // recycled, so recycling finds nothing left to free twice. The channel is unlinked from the
  // command first because it is released separately afterwards. A test that recycled the command
  // itself has set command_ to null, and this part is then skipped.
  ~DrillBlockReaderTest() override {
    env_.Locked([&] {
      if (command_ != nullptr) {
        FreeIsoContextForatrice(command_->lookAheadContext);
        command_->lookAheadContext = nullptr;
        FreeIsoContextForatrice(command_->programContext);
        command_->programContext = nullptr;
        command_->drillChannel = nullptr;
        RecycleCommand(CommandPool, command_->owner, command_);
      }
    });
    channel_->drillPreparedRing = ring_;  // released with the record
    ReleaseIsoChannelRecord(channel_);
    SetBlockPreparationForatrice(nullptr);
    DrillHeadTable[0] = nullptr;
    DrillHeadCount = 0;
    SetDrillInstructionFileCloser(nullptr);
    SetExecutiveServices(nullptr);
    win32::FailProgramFileReadAt(0);
  }

  // The file is written under the temporary folder's c directory and opened by its C: path. The
  // caller owns the returned context: it must be hung on the command or freed.
  ExecutionContext* Open(const std::string& name, const std::string& bytes) {
    folder_.Write("c/PROGS/" + name, bytes);
    ExecutionContext* context = nullptr;
    env_.Locked([&] {
      context = OpenIsoProgramForatrice(-1, ("C:\\PROGS\\" + name).c_str(), name.c_str(), 0);
    });
    return context;
  }

  // The program as the channel's main context, read with the scripted preparation.
  void Load(const std::string& name, const std::string& bytes) {
    command_->programContext = Open(name, bytes);
    // ASSERT leaves this helper but not the calling test, which then goes on without a program.
    ASSERT_NE(command_->programContext, nullptr);
    SetBlockPreparationForatrice(&preparation_);
    // A ring from an earlier Load is kept. A test that needs another capacity must free the old
    // ring and set ring_ before it calls Load.
    if (ring_ == nullptr) ring_ = NewDrillPreparedBlockRing();
  }

  // Gives 1 for a delivered block, 0 at the end or on an error, and kIsoReaderLeftList when the
  // command has been moved to a waiting list.
  int16_t Next() {
    int16_t result = 0;
    env_.Locked([&] { result = ReadNextBlockForatrice(command_, block_, ring_); });
    return result;
  }

  // The text of every block delivered up to M30 or the program's end (at most limit).
  std::vector<std::string> Run(int limit = 100) {
    std::vector<std::string> texts;
    // Any result other than 1 ends the run, so a program that gives way looks the same here as one
    // that ended.
    while (static_cast<int>(texts.size()) < limit && Next() == 1) {
      texts.push_back(block_.text);
      // The text has already been added, so expected lists include "M30". The flag is tested first
      // because the value counts only when the word was written.
      if (block_.words.mB1Flag != 0 && block_.words.mB1 == 30) break;
    }
    return texts;
  }

  ProgramRecord& File() { return *IsoReadingContext(command_)->program; }
  // The three position fields go back together; a line number and an offset that disagree would
  // give a label the wrong place.
  static void MoveToStart(ExecutionContext* context) {
    context->program->currentSourceLine = 0;
    context->program->currentFileOffset = 0;
    context->program->characterPosition = 0;
  }

  IsoBlockForatrice block_{};
  DrillPreparedBlockRing* ring_ = nullptr;
  ScriptedPreparation preparation_;
  DrillHeadSettings head_{};
  // Declared before registry_, which is built from it and must be destroyed first.
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
};

TEST_F(DrillBlockReaderTest, TextFilesComeFromTheDrillingListAndRecyclingFreesThemOnce) {
  // The statistics run on across tests, so the checks compare differences from this snapshot and
  // not absolute counts.
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  ExecutionContext* context = Open("P1.PRG", "N10 X5 Y5\r\nM30\r\n");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program->state, kIsoDrillTextState);
  EXPECT_EQ(IsoFileListOf(context->program), IsoFileList::Drill);
  // A called file's context below the main one: both go with the command.
  ExecutionContext* called = Open("P2.PRG", "X1\r\n");
  ASSERT_NE(called, nullptr);
  // The called context owns its file and points to the main one as its caller. The command holds
  // just the called context, so recycling has to follow the caller chain to close both files.
  IsoState(called)->ownsFile = 1;
  called->caller = context;
  called->nestingLevel = 1;
  command_->programContext = called;
  EXPECT_EQ(win32::GetProgramFileStats().openHandles - before.openHandles, 2);
  env_.Locked([&] {
    RecycleCommand(CommandPool, command_->owner, command_);
    // Tells the destructor that the command is gone; otherwise it would free the contexts and
    // recycle the command again.
    command_ = nullptr;
  });
  const win32::ProgramFileStats after = win32::GetProgramFileStats();
  EXPECT_EQ(after.openHandles, before.openHandles);
  EXPECT_EQ(after.closes - before.closes, 2) << "each file closed once";
  EXPECT_EQ(DrillProgramFileList->list.count, 0);
}

TEST_F(DrillBlockReaderTest, LibraryFilesReadEmptyLinesAndGoBackToTheLibraryOnce) {
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  ExecutionContext* context = nullptr;
  env_.Locked([&] { context = OpenIsoProgramForatrice(42, "", "LIB", -1); });
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program->state, kIsoDrillLibraryState);
  // The buffer starts with other text, so an empty string afterwards proves that the reader wrote
  // it.
  char text[kIsoReadLineMax + 1] = "junk";
  for (int i = 0; i < 3; ++i) {
    int32_t next = -7;
    EXPECT_EQ(ReadIsoLineForatrice(text, 42, 0, &next, kIsoDrillLibraryState), 1);
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(win32::GetProgramFileStats().systemReads, before.systemReads) << "no file touched";
  env_.Locked([&] { FreeIsoContextForatrice(context); });
  // Comparing the whole list checks the identifier and also that the closer ran once.
  EXPECT_EQ(g_closedIdentifiers, std::vector<int>{42});
  EXPECT_EQ(win32::GetProgramFileStats().closes, before.closes);
}

TEST_F(DrillBlockReaderTest, ParserSelectionFollowsTheInterpreterMode) {
  IsoBlockForatrice block{};
  char line[] = "N10 X5 Y5";
  Area().InterpreterMode = 1;
  env_.Locked([&] { EXPECT_EQ(SelectIsoParserForatrice(line, block, 0, kHead, command_), 1); });
  EXPECT_EQ(block.axisFlag[0], 1);
  // Clears the X flag set by the first parse; without this the check for mode 0 would see the old
  // flag and fail.
  ClearIsoBlock(block);
  // The parser takes a writable buffer, so the next selections get a fresh copy of the line and
  // not one that has already been parsed.
  char again[] = "N10 X5 Y5";
  Area().InterpreterMode = 0;
  env_.Locked([&] { EXPECT_EQ(SelectIsoParserForatrice(again, block, 0, kHead, command_), 0); });
  EXPECT_EQ(block.axisFlag[0], 0) << "nothing parsed";
  Area().InterpreterMode = 9;
  env_.Locked([&] { EXPECT_EQ(SelectIsoParserForatrice(again, block, 0, kHead, command_), 1); });
  EXPECT_EQ(block.words.oNumber, 1) << "library mode: the opening block";
  env_.Locked([&] { EXPECT_EQ(ParseIsoInstructionForatrice(again, block, 0, kHead), 1); });
}

TEST_F(DrillBlockReaderTest, TheRingTakesItsCapacityFromTheDrillingSettingsAndLogsAFullPut) {
  // The two settings differ so that the capacity shows which one was read. The drilling value is
  // put back right after the ring is made, which works because the ring keeps its own capacity.
  DrillChannelSettings().NumMaxBlocchiG42G41 = 2;
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
  DrillPreparedBlockRing* ring = NewDrillPreparedBlockRing();
  DrillChannelSettings().NumMaxBlocchiG42G41 = 128;
  EXPECT_EQ(ring->capacity, 2);
  EXPECT_EQ(ring->threshold, 2);
  IsoBlockForatrice block{};
  block.lineNumber = 1;
  // The result tells whether the threshold was reached, not whether the block was stored: 0 comes
  // back for the first put, which fits, and for the third, which finds the ring full. The log is
  // what tells them apart.
  EXPECT_EQ(PutPreparedBlockForatrice(block, ring), 0);
  block.lineNumber = 2;
  EXPECT_EQ(PutPreparedBlockForatrice(block, ring), 1) << "threshold reached";
  EXPECT_EQ(env_.Log().find("Errore caricamento Istruzioni CNC"), std::string::npos);
  block.lineNumber = 3;
  EXPECT_EQ(PutPreparedBlockForatrice(block, ring), 0);
  EXPECT_NE(env_.Log().find("Errore caricamento Istruzioni CNC"), std::string::npos);
  IsoBlockForatrice* entry = nullptr;
  // Positions count from the oldest block, so 1 is the second block put in, and with two blocks 2
  // is already past the end.
  ASSERT_EQ(GetPreparedBlockForatrice(1, &entry, ring), 1);
  EXPECT_EQ(entry->lineNumber, 2);
  EXPECT_EQ(GetPreparedBlockForatrice(2, &entry, ring), 0);
  // Two drops empty the ring and bring its indexes back to 0 by wrapping at the capacity of 2; the
  // third must not move them.
  DropPreparedBlock(ring);
  DropPreparedBlock(ring);
  DropPreparedBlock(ring);  // empty: logged, nothing changes
  EXPECT_EQ(ring->count, 0);
  EXPECT_EQ(ring->readIndex, 0);
  EXPECT_EQ(ring->writeIndex, 0);
  FreePreparedBlockRing(ring);
}

TEST_F(DrillBlockReaderTest, ErrorsNameTheProgramAtSeverityFiveAndStayWithin319) {
  command_->programContext = Open("LONGNAME.PRG", "X1\r\n");
  ASSERT_NE(command_->programContext, nullptr);
  const std::string line(300, 'X');
  env_.Locked(
      [&] { ReportIsoErrorForatrice(command_, MessageId::IsoLineParseError, line.c_str()); });
  const std::string log = env_.Log();
  const size_t at = log.find(
      "Errore nell'interpretazione dell'istruzione ISO\rPart Pogram:LONGNAME.PRG\rCodice: XXX");
  ASSERT_NE(at, std::string::npos) << log;
  // The text before the code takes 81 characters with this program name, so 238 of the 300 X
  // remain: 81 + 238 = 319. Uncut, the message would be 381 long.
  const size_t end = log.find_first_not_of('X', log.find("Codice: ", at) + 8);
  EXPECT_EQ(end - at, 319u);
}

TEST_F(DrillBlockReaderTest, AProcessHasADrillingChannelOnEachOfItsLists) {
  channel_->processBound = 1;
  channel_->processNumber = 5;
  // The command is moved through the lists one after another, since a waiting channel still
  // belongs to its process. The number 6 checks that the process is compared and not just the
  // presence of a channel.
  for (CommandList* list : {DrillChannelList, DrillChildWaitList, HeldCommandList, TimedWaitList,
                            EventWaitList, WinWaitList, ServiceRequestWaitList}) {
    CommandPool.MoveCommand(command_->owner, list, command_);
    EXPECT_EQ(ProcessHasChannelForatrice(5), 1);
    EXPECT_EQ(ProcessHasChannelForatrice(6), 0);
  }
  CommandPool.MoveCommand(command_->owner, LookAheadList, command_);
  EXPECT_EQ(ProcessHasChannelForatrice(5), 0) << "not a drilling list";
  CommandPool.MoveCommand(command_->owner, DrillChannelList, command_);
  // A CNC channel of the same process is not a drilling one.
  command_->drillChannel = nullptr;
  // The same channel record, still bound to process 5, now hangs on the CNC pointer, so the answer
  // must come from which pointer holds it. The pointers are restored afterwards for the
  // destructor.
  command_->cncChannel = channel_;
  EXPECT_EQ(ProcessHasChannelForatrice(5), 0);
  command_->cncChannel = nullptr;
  command_->drillChannel = channel_;
}

using Texts = std::vector<std::string>;

TEST_F(DrillBlockReaderTest, JumpsReadTheLabelledLineAndRangeCallsRepeatTheirBlocks) {
  struct Case {
    const char* file;
    Texts expected;
  };
  const Case cases[] = {
      // The labelled line itself runs next.
      {"drill_jump.prg", {"N10 X1", "N120 X3", "M30"}},
      // The range N10-N50 three times after its first pass, then the line after the call.
      {"drill_g77.prg",
       {"N10 X1", "N20 X2", "N50 X3", "N10 X1", "N20 X2", "N50 X3", "N10 X1", "N20 X2", "N50 X3",
        "N10 X1", "N20 X2", "N50 X3", "X9", "M30"}},
      // A label after M30 is a subprogram; a jump inside it runs as a block, and the end of
      // the file ends a same-file subprogram.
      {"drill_sub.prg", {"X1", "N300 X30", "G79 N10", "N310 X31"}},
      // A jump to a number the main program does not hold before M30 runs as a block.
      {"drill_jump_after_m30.prg", {"X1", "G79 N300", "M30"}},
  };
  for (const Case& c : cases) {
    Load(c.file, DataFile(c.file));
    EXPECT_EQ(Run(), c.expected) << c.file;
    // Frees the context before the next file is loaded, because Load overwrites the pointer
    // without freeing what it held.
    env_.Locked([&] { FreeIsoContextForatrice(command_->programContext); });
    command_->programContext = nullptr;
  }
  EXPECT_EQ(DrillProgramFileList->list.count, 0);
}

TEST_F(DrillBlockReaderTest, ARangeRunningOutInACalledFileReturnsAfterTheCallLine) {
  // N10 is no label here: the call opens 10, then 10.PRG, at its first line.
  folder_.Write("c/PROGS/10.PRG", DataFile("drill_range_10.prg"));
  // Taken before Load, so the main file counts as one of the two opens. The called range runs
  // twice, yet its file is opened once.
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  Load("RANGE.PRG", DataFile("drill_range_call.prg"));
  EXPECT_EQ(Run(), (Texts{"X1", "N10 X10", "N50 X50", "N10 X10", "N50 X50", "X9", "M30"}));
  EXPECT_EQ(env_.Log().find("Errore per la chiamata non trovata"), std::string::npos) << env_.Log();
  EXPECT_EQ(win32::GetProgramFileStats().opens - before.opens, 2) << "the main file and 10.PRG";
  EXPECT_EQ(win32::GetProgramFileStats().openHandles - before.openHandles, 1) << "10.PRG closed";
}

TEST_F(DrillBlockReaderTest, AMissingCallTargetIsReportedAndTheLineRuns) {
  Load("MISS.PRG", "G77 N400 X5\r\nM30\r\n");
  // The call falls through to ordinary parsing, so the block is delivered with its X5 as well as
  // reported in the log.
  ASSERT_EQ(Next(), 1);
  EXPECT_STREQ(block_.text, "G77 N400 X5");
  const std::string log = env_.Log();
  EXPECT_NE(
      log.find("Errore per la chiamata non trovata\rPart Pogram:MISS.PRG\rCodice: G77 N400 X5"),
      std::string::npos)
      << log;
}

TEST_F(DrillBlockReaderTest, TheMainLabelSearchStopsAtM30AndTheSubprogramSearchDoesNot) {
  Load("SUB.PRG", DataFile("drill_sub.prg"));
  ExecutionContext* context = command_->programContext;
  env_.Locked([&] {
    EXPECT_EQ(FindIsoLabelForatrice(context, "300", kHead), nullptr);
    // The subprogram search starts again from the top, not from where the main search left the
    // file.
    MoveToStart(context);
    IsoLabelNode* node = FindIsoSubprogramForatrice(context, "300", command_, kHead);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->after.lineNumber, 3) << "the labelled line itself (line 4)";
    EXPECT_EQ(node->after.offset, 19);
    const int64_t reads = win32::GetProgramFileStats().bytesRead;
    EXPECT_EQ(FindIsoSubprogramForatrice(context, "300", command_, kHead), node);
    EXPECT_EQ(win32::GetProgramFileStats().bytesRead, reads) << "from the cache";
  });
}

TEST_F(DrillBlockReaderTest, LongLinesAndLfOnlyLinesReadAsTheCncReaderReadsThem) {
  const std::string program = std::string(200, 'X') + "\r\nN2 Y1\r\nM30\r\n";
  std::string lfOnly = program;
  // Removing the carriage return leaves the line feed at the same position, so the search can go
  // on from there without skipping a line end.
  for (size_t at = lfOnly.find("\r\n"); at != std::string::npos; at = lfOnly.find("\r\n", at)) {
    lfOnly.erase(at, 1);
  }
  std::vector<Texts> lines;
  for (const std::string& bytes : {program, lfOnly}) {
    const int32_t handle = win32::OpenProgramFileHost(folder_.Write("c/long.prg", bytes));
    Texts read;
    char text[kIsoReadLineMax + 1];
    int32_t offset = 0;
    // The offset moves on to the position the reader returned, and 0 ends the loop. Of the 200 X,
    // 127 are returned and the other 73 must be passed over, or they would come back as a line of
    // their own.
    for (int32_t next = 0, result = 0;
         (result = ReadIsoLineForatrice(text, handle, offset, &next, kIsoDrillTextState)) != 0;
         offset = next) {
      read.push_back(std::string(text) + (result == kIsoLineTooLong ? "!" : ""));
    }
    win32::CloseProgramFile(handle);
    lines.push_back(read);
  }
  // The long line is read whole and said to be too long: its tail is no line.
  EXPECT_EQ(lines[0], (Texts{std::string(127, 'X') + "!", "N2 Y1", "M30"}));
  EXPECT_EQ(lines[1], lines[0]);
}

// Each refused line between two good ones: the program ends at it with message 180 quoting it
// and its code, nothing of it or after it delivered; each legal neighbour runs.
TEST_F(DrillBlockReaderTest, ALineThatCannotBeReadEndsTheProgramThereAndItsNeighboursRun) {
  // Frees the previous program and resets the comment state kept in the head area, so that a
  // comment left open by one refused line cannot affect the next program.
  const auto reload = [&](const std::string& line) {
    env_.Locked([&] {
      FreeIsoContextForatrice(command_->programContext);
      command_->programContext = nullptr;
    });
    Area().CommentOpen = 0;
    Load("REFUSE.F", "X1\r\n" + line + "\r\nX2\r\nM30\r\n");
  };
  server_testing::ExpectRefusalsAndNeighbours(
      "drill", "X1", "X2", reload, [&] { return Run(); }, [&] { return env_.Log(); },
      IsoParseErrorWordForatrice);
}

TEST_F(DrillBlockReaderTest, AnEndlessJumpGivesWayAfter10000LinesAndGoesOnWhereItStopped) {
  // The line jumps to itself and delivers no block, so without a bound the reader would stay in
  // one call for ever and hold the lock.
  Load("LOOP.PRG", "N10 G79 N10\r\nM30\r\n");
  EXPECT_EQ(Next(), kIsoReaderLeftList);
  EXPECT_EQ(command_->owner, TimedWaitList);
  EXPECT_EQ(command_->commandCode, kIsoPassWaitCode);
  EXPECT_EQ(command_->returnList, DrillChannelList);
  EXPECT_EQ(File().currentFileOffset, 0) << "at the labelled line";
  // One tick takes the command from the timed wait back to its return list. The next call then
  // gives way again, so the line count starts anew with each call.
  env_.Tick(1);
  EXPECT_EQ(command_->owner, DrillChannelList);
  EXPECT_EQ(Next(), kIsoReaderLeftList);

  // The bound is 10000 lines without a block: a chain of 9999 jumps still delivers, one of
  // 10000 gives way first and then delivers.
  for (const int jumps : {9999, 10000}) {
    env_.Locked([&] { FreeIsoContextForatrice(command_->programContext); });
    command_->programContext = nullptr;
    // After the endless loop the command is still waiting and has to be brought back before a new
    // program is read; after the first chain it is already on its list.
    if (command_->owner != DrillChannelList) env_.Tick(1);
    std::string program;
    for (int k = 1; k <= jumps; ++k) {
      // Line k jumps to line k + 1. With 9999 jumps the X1 line is the 10000th read and is
      // delivered; with 10000 jumps the bound is reached just before it.
      program += Format("N%d G79 N%d\r\n", k, k + 1);
    }
    program += Format("N%d X1\r\n", jumps + 1);
    Load("CHAIN.PRG", program);
    if (jumps == 10000) {
      EXPECT_EQ(Next(), kIsoReaderLeftList);
      env_.Tick(1);
    }
    ASSERT_EQ(Next(), 1) << jumps;
    EXPECT_EQ(block_.text, Format("N%d X1", jumps + 1));
  }
}

TEST_F(DrillBlockReaderTest, TheLookAheadFillsTheRingToTwoBelowItsCapacityAndStopsAtM30) {
  struct Case {
    int32_t setting;
    int lines;
    int16_t expectedCount;
    int16_t programEnd;
  };
  // X1 is delivered and the following blocks go into the ring: a capacity of 2 leaves 2 - 2 = 0
  // places, 128 leaves 126. With 20 lines the ring gets X2 to X20, 19 blocks, and M30 sets
  // programEnd without being counted.
  const Case cases[] = {{2, 10, 0, 0}, {128, 300, 126, 0}, {128, 20, 19, 1}};
  for (const Case& c : cases) {
    std::string program;
    for (int i = 1; i <= c.lines; ++i) program += Format("X%d\r\n", i);
    program += "M30\r\n";
    DrillChannelSettings().NumMaxBlocchiG42G41 = c.setting;
    // Load keeps an existing ring, so the old one is freed and replaced here while the case's
    // setting is in force.
    if (ring_ != nullptr) FreePreparedBlockRing(ring_);
    ring_ = NewDrillPreparedBlockRing();
    DrillChannelSettings().NumMaxBlocchiG42G41 = 128;
    preparation_.side = 41;
    preparation_.requestLookAhead = true;
    *DrillLookAhead(kHead) = {};
    Load("LA" + std::to_string(c.lines) + ".PRG", program);
    ASSERT_EQ(Next(), 1);
    EXPECT_STREQ(block_.text, "X1");
    EXPECT_EQ(ring_->count, c.expectedCount) << c.setting << " " << c.lines;
    EXPECT_EQ(ring_->programEnd, c.programEnd);
    // The blocks read ahead come out of the ring in line order.
    ASSERT_EQ(Next(), 1);
    EXPECT_STREQ(block_.text, "X2");
    env_.Locked([&] {
      // Reading ahead uses a context of its own, so both are freed between cases; one left behind
      // would still refer to the previous program.
      FreeIsoContextForatrice(command_->lookAheadContext);
      command_->lookAheadContext = nullptr;
      FreeIsoContextForatrice(command_->programContext);
      command_->programContext = nullptr;
    });
  }
}

TEST_F(DrillBlockReaderTest, ACutOutBlockIsSkippedWithoutSideElseKeptOnlyWithAnotherAxis) {
  struct Case {
    const char* line;
    int16_t side;
    const char* expected;
  };
  // The plane is X Y, so a cut-out block with just those axes has nothing left to do and M30 comes
  // next. With Z5 under a side the block is kept for its Z move.
  const Case cases[] = {{"X1 Y1", 99, "M30"}, {"X1 Y1", 41, "M30"}, {"X1 Y1 Z5", 41, "X1 Y1 Z5"}};
  for (const Case& c : cases) {
    Load("CUT.PRG", std::string(c.line) + "\r\nM30\r\n");
    // Set after Load and before Next, which is early enough because Load opens the file without
    // reading a block.
    preparation_.cutOutLine = 1;
    preparation_.side = c.side;
    ASSERT_EQ(Next(), 1);
    EXPECT_STREQ(block_.text, c.expected) << c.line << " side " << c.side;
    preparation_.cutOutLine = -1;
    env_.Locked([&] { FreeIsoContextForatrice(command_->programContext); });
    command_->programContext = nullptr;
  }
}

TEST_F(DrillBlockReaderTest, AParseErrorIsReportedWithTheLineAndEndsTheProgram) {
  // The same axis word twice in one line is refused with code -15. Next returns 0, so the reader
  // does not go on to the M30 line.
  Load("BAD.PRG", "X1 X2\r\nM30\r\n");
  EXPECT_EQ(Next(), 0);
  EXPECT_EQ(IsoParseErrorWordForatrice, -15);
  EXPECT_NE(env_.Log().find("Errore nell'interpretazione dell'istruzione ISO\rPart "
                            "Pogram:BAD.PRG\rCodice: X1 X2"),
            std::string::npos)
      << env_.Log();
}

TEST_F(DrillBlockReaderTest, ReadingABlockAllocatesNothing) {
  std::string program;
  for (int i = 1; i <= 100; ++i) program += Format("X%d Y1\r\n", i);
  Load("PLAIN.PRG", program);
  // The first block is read before the count is taken, so that what the first read sets up is not
  // charged to the later ones. The loop then stops at the last of the 100 lines and does not reach
  // the end of the file.
  ASSERT_EQ(Next(), 1);
  const int64_t blocks = LiveBlockCount();
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(Next(), 1);
  EXPECT_EQ(LiveBlockCount(), blocks);
}

}  // namespace
}  // namespace server_testing
