// The lathe channel's reader: lines from the file layer, labels, counted jumps, calls into
// the same and other files, the look-ahead ring, the keyed playback, the endless-jump bound,
// and its reports.
#include "server/iso/lathe/lathe_block_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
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
#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/iso/testing/refused_lines.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace server_testing {
namespace {

using Texts = std::vector<std::string>;

// The lines of a program, each ended by CR LF (appends: g++ -O3 warns on chains of additions).
std::string Lines(const Texts& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

// Records what the reader asks of the preparation; asks for the look-ahead when told.
class ScriptedPreparation : public LatheBlockPreparation {
 public:
  // The text is logged before anything is decided, so a block that is then taken with 2 still
  // appears in the log.
  int16_t PrepareBlockTornio(IsoBlockTornio& block, int16_t head, LathePreparedBlockRing* ring,
                             CommandRecord*) override {
    prepared.push_back(block.text);
    // The same side goes on every block; each test that turns the look-ahead on sets it to 1
    // first.
    block.prepared.compensationSide = side;
    // The request is renewed at each prepared block, not made once per program, and that includes
    // blocks prepared during the look-ahead itself.
    if (requestLookAhead) LatheLookAhead(head)->request = 1;
    // A compensation that inserts blocks of its own fills the ring behind the reader's back.
    if (fillRingAt == block.text && ring != nullptr) {
      // The put's result can be ignored because the loop condition stops at capacity; the loop
      // relies on each put raising count.
      const IsoBlockTornio filler{};
      while (ring->count < ring->capacity) (void)PutPreparedBlockTornio(filler, ring);
    }
    // On 2 the reader drops the block and goes on to the next one; on 1 the block is delivered.
    return takeText == block.text ? int16_t{2} : int16_t{1};
  }
  // Texts stand in the order of preparation, which runs ahead of delivery once the look-ahead
  // fills the ring.
  Texts prepared;
  std::string takeText;  // the lathe's own preparation takes this block (2)
  int16_t side = 99;
  bool requestLookAhead = false;
  std::string fillRingAt;
};

// Sets up one lathe head with a command, its channel record and a scripted preparation. A test
// calls Load first, since that opens the program and creates the ring, and then steps with Next or
// collects texts with Run.
class LatheBlockReaderTest : public IsoParserFixture {
 protected:
  LatheBlockReaderTest() {
    Area().InterpreterMode = 1;
    SetExecutiveServices(&services_);
    channel_ = AllocIsoChannelRecord();
    channel_->headNumber = kHead;
    command_ = CommandPool.NewCommand(LatheChannelList);
    command_->ownerKind = kOwnerLatheHead;
    command_->latheChannel = channel_;
    Area().axisIndexMap[0] = 3;  // plane Z X
    Area().axisIndexMap[1] = 1;
    *LatheLookAhead(kHead) = {};
    *LatheReader(kHead) = {};
    // The setter keeps a pointer to a fixture member, so the destructor has to set it back to
    // nullptr before preparation_ dies; the same goes for services_.
    SetBlockPreparationTornio(&preparation_);
    InitKeyedTextLists();
  }
  ~LatheBlockReaderTest() override {
    env_.Locked([&] {
      if (command_ != nullptr) {
        // The link is cut before the command is recycled, because the channel record is released
        // separately below and must not be reached through a recycled command.
        command_->latheChannel = nullptr;
        RecycleCommand(CommandPool, command_->owner, command_);
      }
    });
    channel_->lathePreparedRing = ring_;  // released with the record
    ReleaseIsoChannelRecord(channel_);
    SetBlockPreparationTornio(nullptr);
    FreeKeyedTextLists();
    *LatheReader(kHead) = {};
    SetExecutiveServices(nullptr);
    // The read failure is set outside the fixture, so it is cleared here or it could reach the
    // next test.
    win32::FailProgramFileReadAt(0);
  }

  // The file is written under the temp folder's c directory and opened by its C: path, so the path
  // goes through the same mapping as a real program's. The joined path is a temporary that lives
  // only until the open returns.
  ExecutionContext* Open(const std::string& name, const std::string& bytes) {
    folder_.Write("c/PROGS/" + name, bytes);
    ExecutionContext* context = nullptr;
    env_.Locked([&] {
      context = OpenIsoProgramTornio(-1, ("C:\\PROGS\\" + name).c_str(), name.c_str(), 0);
    });
    return context;
  }

  // Only overwrites the context pointer. A test that loads a second program must free the first
  // context itself beforehand.
  void Load(const std::string& name, const std::string& bytes) {
    command_->programContext = Open(name, bytes);
    ASSERT_NE(command_->programContext, nullptr);
    // One ring serves all loads of a test, so its count and end mark carry over from one program
    // to the next.
    if (ring_ == nullptr) ring_ = NewLathePreparedBlockRing();
  }

  // Passes the reader's result on: 1 means a block is in block_, 0 that the run has ended, and
  // kIsoReaderLeftList that the command has moved to another list.
  int16_t Next() {
    int16_t result = 0;
    env_.Locked([&] { result = ReadNextBlockTornio(command_, block_, ring_); });
    return result;
  }

  // The text of every block delivered up to M30 or the program's end (at most limit).
  Texts Run(int limit = 200) {
    Texts texts;
    // The limit is tested before Next, so no block is read and then lost when the limit is
    // reached.
    while (static_cast<int>(texts.size()) < limit && Next() == 1) {
      texts.push_back(block_.text);
      // M30 is stored before the loop stops, so it shows up as the last text. The value counts
      // only when its flag says that the word is present in this block.
      if (block_.words.mB1Flag != 0 && block_.words.mB1 == 30) break;
    }
    return texts;
  }

  IsoBlockTornio block_{};
  LathePreparedBlockRing* ring_ = nullptr;
  ScriptedPreparation preparation_;
  win32::testing::TempFolder folder_;
  // Built from folder_, so it must stay declared after it: members are constructed in declaration
  // order.
  win32::testing::ScopedRegistry registry_{folder_};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
};

TEST_F(LatheBlockReaderTest, ALongLineIsReadWholeAndTheLastLineEndsAtTheFilesEnd) {
  // 2 + 198 = 200 characters and the CR LF put the next line at offset 202, while the buffer
  // receives only the first 2 + 125 = 127 characters.
  std::string program = Lines({"X1" + std::string(198, ' '), "Z1"});
  program.append("Z2\tX3");
  char text[kIsoReadLineMax + 1];
  int32_t next = 0;
  const int32_t handle = win32::OpenProgramFileHost(folder_.Write("c/PROGS/LONG.PRG", program));
  ASSERT_EQ(ReadIsoLineTornio(text, handle, 0, &next), kIsoLineTooLong);
  EXPECT_EQ(std::string(text), "X1" + std::string(125, ' '));
  EXPECT_EQ(next, 202) << "behind the line's CR LF";
  // A line that is too long still moves next past its end, so reading can go on from there.
  ASSERT_EQ(ReadIsoLineTornio(text, handle, next, &next), 1);
  EXPECT_STREQ(text, "Z1");
  ASSERT_EQ(ReadIsoLineTornio(text, handle, next, &next), 1);
  EXPECT_STREQ(text, "Z2 X3") << "a tab reads as a blank, no CR needed at the end";
  win32::CloseProgramFile(handle);
  // The reader refuses the long line whole.
  Load("LONG.PRG", program);
  // Checked before the first read: opening alone has already put the program in the lathe list.
  EXPECT_EQ(command_->programContext->program->state, kIsoLatheState);
  EXPECT_EQ(IsoFileListOf(command_->programContext->program), IsoFileList::Lathe);
  EXPECT_EQ(Run(), Texts{});
  EXPECT_NE(env_.Log().find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos);
}

// Each refused line between two good ones, in both dialects: the program ends at it with
// message 180 quoting it and its code, nothing of it or after it delivered; each legal
// neighbour runs.
TEST_F(LatheBlockReaderTest, ALineThatCannotBeReadEndsTheProgramThereAndItsNeighboursRun) {
  // Brings every case back to the same start. The reader's state and CommentOpen belong to the
  // head, not to the context, so freeing the context does not reset them and a comment left open
  // by one line would spill into the next case.
  const auto reload = [&](const std::string& line) {
    env_.Locked([&] {
      FreeIsoContextTornio(command_->programContext);
      command_->programContext = nullptr;
    });
    *LatheReader(kHead) = {};
    Area().CommentOpen = 0;
    Load("REFUSE.PRG", Lines({"X1", line, "X2", "M30"}));
  };
  for (const int mode : {1, 2}) {
    Area().InterpreterMode = static_cast<int16_t>(mode);
    server_testing::ExpectRefusalsAndNeighbours(
        "lathe" + std::to_string(mode), "X1", "X2", reload, [&] { return Run(); },
        [&] { return env_.Log(); }, IsoParseErrorWordTornio);
  }
}

TEST_F(LatheBlockReaderTest, CountedJumpsSkipK0AndTakeK3ThreeTimes) {
  Load("LOOP.PRG", "L=LOOP\r\nX1\r\nLLOOP K3\r\nLLOOP K0\r\nM30\r\n");
  const Texts texts = Run();
  // The first pass falls into the label and K3 adds three jumps, which makes four passes. The jump
  // lines are not delivered, and K0 goes straight on to M30.
  EXPECT_EQ(texts, (Texts{"L=LOOP", "X1", "L=LOOP", "X1", "L=LOOP", "X1", "L=LOOP", "X1", "M30"}));
  // The count of the jump is kept on the label's cached node, so a remainder left there would
  // shorten or lengthen the next round of the same loop.
  const IsoLabelNode* node = IsoState(command_->programContext)->labels.first;
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->name, "LOOP");
  EXPECT_EQ(node->repeatCounter, 0) << "ready for the next round";
}

TEST_F(LatheBlockReaderTest, TheLookAheadOverACountedLoopReadsWhatDeliveryTakes) {
  preparation_.side = 1;
  preparation_.requestLookAhead = true;
  Load("LOOK.PRG", "X0\r\nL=LOOP\r\nX1\r\nZ1\r\nLLOOP K3\r\nX9\r\nM30\r\n");
  const Texts texts = Run();
  const Texts expected{"X0", "L=LOOP", "X1",     "Z1", "L=LOOP", "X1", "Z1", "L=LOOP",
                       "X1", "Z1",     "L=LOOP", "X1", "Z1",     "X9", "M30"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(ring_->programEnd, 1);
  EXPECT_EQ(ring_->count, 0) << "every block read ahead was delivered";
  // Each block with geometry was prepared once: by the reader or by the look-ahead.
  EXPECT_EQ(preparation_.prepared.size(), 10u);
}

TEST_F(LatheBlockReaderTest, TheRingFillsToTwoBelowItsCapacity) {
  preparation_.side = 1;
  preparation_.requestLookAhead = true;
  Texts lines;
  for (int i = 1; i <= 300; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "X%d", i);
    lines.emplace_back(line);
  }
  lines.push_back("M30");
  Load("MANY.PRG", Lines(lines));
  ASSERT_EQ(ring_->capacity, 128);
  ASSERT_EQ(Next(), 1);
  // X1 is delivered and X2 to X127 wait in the ring. With 300 lines, the filling stops at the
  // ring's limit and not at the program's end.
  EXPECT_EQ(ring_->count, 126);
  EXPECT_EQ(ring_->programEnd, 0);
}

TEST_F(LatheBlockReaderTest, AnM30ReadAheadEndsTheFillingForTheRun) {
  preparation_.side = 1;
  preparation_.requestLookAhead = true;
  Load("SHORT.PRG", "X1\r\nX2\r\nX3\r\nM30\r\nX4\r\n");
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(ring_->programEnd, 1);
  // X2 and X3 are waiting; M30 sets programEnd and takes no place in the ring.
  EXPECT_EQ(ring_->count, 2);
  // X4 behind M30 is missing here, which shows that the filling stopped at M30 and did not run to
  // the file's end.
  EXPECT_EQ(preparation_.prepared, (Texts{"X1", "X2", "X3"}));
  EXPECT_EQ(Run(), (Texts{"X2", "X3", "M30"}));
  EXPECT_EQ(preparation_.prepared.size(), 3u) << "no filling after M30";
}

TEST_F(LatheBlockReaderTest, AFullRingEndsTheRunWith183) {
  preparation_.side = 1;
  preparation_.requestLookAhead = true;
  preparation_.fillRingAt = "X2";
  Load("FULL.PRG", "X1\r\nX2\r\nX3\r\nM30\r\n");
  // Even X1 is not delivered: the look-ahead behind it prepares X2, that preparation fills every
  // place, and X2 itself then finds no room.
  EXPECT_EQ(Next(), 0);
  EXPECT_NE(env_.Log().find("Errore caricamento Istruzioni CNC"), std::string::npos);
  EXPECT_EQ(ring_->count, ring_->capacity) << "nothing overwritten";
}

TEST_F(LatheBlockReaderTest, CallsRunTheirFilesAndAMissingLabelRunsTheCallingBlock) {
  folder_.Write("c/PROGS/SUB.PRG", "X5\r\nL=HERE\r\nX6\r\n");
  // Taken before MAIN.PRG is opened, so the one handle left over at the end is that of MAIN.PRG.
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  Load("MAIN.PRG", "X1\r\nLSUB\r\nX2\r\nLSUB,NOPE\r\nM30\r\n");
  // A call that succeeds is replaced by the called blocks, and the end of SUB.PRG returns to the
  // line after it. The call to the missing label is delivered as a block of its own.
  EXPECT_EQ(Run(), (Texts{"X1", "X5", "L=HERE", "X6", "X2", "LSUB,NOPE", "M30"}));
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Errore per la chiamata non trovata\rPart Pogram:MAIN.PRG\rCodice: LSUB,NOPE"),
            std::string::npos)
      << log;
  EXPECT_EQ(IsoReadingContext(command_), command_->programContext) << "the caller stays current";
  EXPECT_EQ(win32::GetProgramFileStats().openHandles - before.openHandles, 1)
      << "SUB.PRG closed after each call";
}

TEST_F(LatheBlockReaderTest, ACallTheLookAheadCannotFollowIsReportedOnceByTheReader) {
  preparation_.side = 1;
  preparation_.requestLookAhead = true;
  Load("AHEAD.PRG", "X1\r\nX2\r\nLNOPE\r\nX3\r\nM30\r\n");
  // The look-ahead meets LNOPE while X2 is still waiting, and the reader meets it again in its
  // turn; only the second meeting may report.
  EXPECT_EQ(Run(), (Texts{"X1", "X2", "LNOPE", "X3", "M30"}));
  const std::string log = env_.Log();
  const std::string missing = "Errore per la chiamata non trovata";
  const size_t first = log.find(missing);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(missing, first + 1), std::string::npos) << "once: " << log;
}

TEST_F(LatheBlockReaderTest, InjectedBlocksRunNextAndATakenBlockIsNotDelivered) {
  Load("INJECT.PRG", "X1\r\nX2\r\nX3\r\nX4\r\nM30\r\n");
  ASSERT_EQ(Next(), 1);
  IsoBlockTornio first{};
  std::snprintf(first.text, sizeof first.text, "%s", "FIRST");
  first.hasGeometry = 1;
  IsoBlockTornio second = first;
  std::snprintf(second.text, sizeof second.text, "%s", "SECOND");
  env_.Locked([&] {
    // The slots are emptied last in, first out: SECOND runs before FIRST. Code that injects two
    // blocks has to hand over the later one first.
    EXPECT_TRUE(InjectBlockTornio(command_, first));
    EXPECT_TRUE(InjectBlockTornio(command_, second));
    EXPECT_FALSE(InjectBlockTornio(command_, second)) << "two slots";
  });
  preparation_.takeText = "X3";
  EXPECT_EQ(Run(), (Texts{"SECOND", "FIRST", "X2", "X4", "M30"}));
  // The file's five lines are all counted, including X3, which was read but taken by the
  // preparation.
  EXPECT_EQ(block_.lineNumber, 5) << "the injected blocks count no line";
  EXPECT_EQ(channel_->injectedBlocks[0], nullptr);
  EXPECT_EQ(channel_->injectedBlocks[1], nullptr);
}

// The keyed lists as the reader's Part drives them: a recording (flag and key, the key's list
// restarted) and a G6 playback (flag and key, the list at its first text).
void StartRecording(HeadArea& area, int16_t head, int16_t key) {
  area.keyedRecording = 1;
  // The key has to be set before the restart, which is given only the head and finds the list
  // through the area's key.
  area.keyedTextKey = key;
  (void)RestartKeyedTextList(head);
}
void StartPlayback(HeadArea& area, int16_t head, int16_t key) {
  area.keyedReplay = 1;
  area.keyedTextKey = key;
  (void)FirstKeyedText(head);
}

TEST_F(LatheBlockReaderTest, ACalledLevelIsRecordedThenPlayedBackBeforeM823) {
  Load("REC.PRG", "LSUB\r\nX9\r\nM30\r\nL=SUB\r\nX1\r\nZ2\r\nG32\r\n");
  env_.Locked([&] { StartRecording(Area(), kHead, 5); });
  // G32 ends the called level and the run goes on at X9. The label line is still delivered; only
  // X1 and Z2 are held back.
  EXPECT_EQ(Run(), (Texts{"L=SUB", "X9", "M30"})) << "the called blocks are recorded, not run";
  EXPECT_EQ(Area().keyedRecording, 0) << "stopped back at the top level";
  // The count goes by the area's current key, so the key is set by hand before counting.
  Area().keyedTextKey = 5;
  EXPECT_EQ(CountKeyedTexts(kHead).texts, 2);

  // The replay a G6 starts: every recorded line in order, then M823, then the file again.
  env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
  Load("PLAYREC.PRG", "X7\r\nM30\r\n");
  env_.Locked([&] { StartPlayback(Area(), kHead, 5); });
  // The playback is started before the first read, so X7 waits until the list is exhausted. M823
  // comes from the reader and is not a text in the list.
  EXPECT_EQ(Run(), (Texts{"X1", "Z2", "M823", "X7", "M30"}));
  EXPECT_EQ(Area().keyedReplay, 0);
  EXPECT_EQ(Area().keyedTextKey, 0);
  Area().keyedTextKey = 5;
  EXPECT_EQ(CountKeyedTexts(kHead).texts, 2) << "an exhausted list stays for a later replay";
}

TEST_F(LatheBlockReaderTest, ARecordingWithoutItsListStopsAndTheBlockRuns) {
  Load("NOLIST.PRG", "LSUB\r\nM30\r\nL=SUB\r\nX1\r\nZ2\r\nG32\r\n");
  // The flag is set without StartRecording, so there is no list to append to. The recording then
  // switches itself off at X1, and that block runs instead of being lost.
  Area().keyedRecording = 1;
  Area().keyedTextKey = 6;  // no list was restarted for it
  EXPECT_EQ(Run(), (Texts{"L=SUB", "X1", "Z2", "M30"}));
  EXPECT_EQ(Area().keyedRecording, 0);
  EXPECT_EQ(CountKeyedTexts(kHead).lists, 0);
}

TEST_F(LatheBlockReaderTest, APlaybackDeliversTheKeyedLinesThenM823) {
  env_.Locked([&] {
    Area().keyedTextKey = 5;
    (void)RestartKeyedTextList(kHead);
    (void)AppendKeyedText("X10", kHead);
    (void)AppendKeyedText("Z20", kHead);
  });
  Load("PLAY.PRG", "X1\r\nX2\r\nM30\r\n");
  ASSERT_EQ(Next(), 1);
  env_.Locked([&] { StartPlayback(Area(), kHead, 5); });
  // The playback cuts in after X1 and leaves the file position alone, so X2 follows M823.
  EXPECT_EQ(Run(), (Texts{"X10", "Z20", "M823", "X2", "M30"}));
  EXPECT_EQ(Area().keyedReplay, 0);
}

TEST_F(LatheBlockReaderTest, AnEndlessJumpWaitsAPassAfter10000Lines) {
  Area().InterpreterMode = 2;
  preparation_.side = 1;
  preparation_.requestLookAhead = true;
  // N10 jumps to its own label, so after X1 no block ever comes up and only the bound on lines
  // read can end the call.
  Load("LOOPS.PRG", "X1\r\nN10 G79 N10\r\n");
  EXPECT_EQ(Next(), 1) << "the look-ahead gives up on the loop, the block still runs";
  EXPECT_EQ(ring_->count, 0);
  // The reader has already moved the command when it returns, so a caller must not go on treating
  // it as a member of its former list.
  EXPECT_EQ(Next(), kIsoReaderLeftList);
  EXPECT_EQ(command_->owner, TimedWaitList);
}

TEST_F(LatheBlockReaderTest, BadLinesAndReadErrorsEndTheRunAtSeverityFour) {
  Area().InterpreterMode = 2;
  Load("BAD.PRG", "X1\r\nG9999\r\n");
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(Next(), 0);
  EXPECT_NE(
      env_.Log().find(
          "Errore nell'interpretazione dell'istruzione ISO\rPart Pogram:BAD.PRG\rCodice: G9999"),
      std::string::npos)
      << env_.Log();

  env_.Locked([&] { FreeIsoContextTornio(command_->programContext); });
  Load("READ.PRG", "X1\r\nX2\r\n");
  ASSERT_EQ(Next(), 1);
  // Set only after X1 has been delivered, so it is the read for X2 that fails.
  win32::FailProgramFileReadAt(1);
  EXPECT_EQ(Next(), 0);
  EXPECT_NE(env_.Log().find("Errore nella lettura del Part Program CNC"), std::string::npos);
}

TEST_F(LatheBlockReaderTest, ABlockReadAllocatesNothing) {
  Load("PLAIN.PRG", "X1\r\nZ2\r\nX3\r\nM30\r\n");
  // The first read stays outside the measurement, so that anything set up once per program does
  // not count.
  ASSERT_EQ(Next(), 1);
  const int64_t live = LiveBlockCount();
  ASSERT_EQ(Next(), 1);
  ASSERT_EQ(Next(), 1);
  EXPECT_EQ(LiveBlockCount(), live);
}

TEST_F(LatheBlockReaderTest, LabelsAfterM30AreCallTargetsNotJumpTargets) {
  Area().InterpreterMode = 2;
  Load("AFTER.PRG", "X1\r\nG79 N300\r\nG77 N300 N310\r\nM30\r\nN300 X30\r\nN310 X31\r\n");
  // N300 lies behind M30, so G79 does not find it and is delivered as a plain block, while G77
  // reaches the same label and runs N300 to N310 before M30.
  EXPECT_EQ(Run(), (Texts{"X1", "G79 N300", "N300 X30", "N310 X31", "M30"}));
}

TEST_F(LatheBlockReaderTest, ARangeCallRepeatsItsBlocksThenReturnsAfterTheCall) {
  Area().InterpreterMode = 2;
  // The blocks run once on the way down and S2 adds two rounds, three in all; the run then goes on
  // at X9 behind the call.
  Load("RANGE.PRG", "N10 X1\r\nN20 X2\r\nG77 N10 N20 S2\r\nX9\r\nM30\r\n");
  EXPECT_EQ(Run(),
            (Texts{"N10 X1", "N20 X2", "N10 X1", "N20 X2", "N10 X1", "N20 X2", "X9", "M30"}));
  EXPECT_EQ(IsoReadingContext(command_), command_->programContext) << "back at the top level";
}

TEST_F(LatheBlockReaderTest, ASecondSearchIsAnsweredFromTheCache) {
  Load("CACHE.PRG", "X1\r\nX2\r\nL=FAR\r\nX3\r\n");
  ExecutionContext* context = command_->programContext;
  IsoLabelNode* first = nullptr;
  env_.Locked([&] { first = FindIsoLabelTornio(context, "FAR", kHead); });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->after.lineNumber, 2) << "the label's own line comes next";
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  IsoLabelNode* second = nullptr;
  env_.Locked([&] { second = FindIsoLabelTornio(context, "FAR", kHead); });
  // The same node comes back, not an equal copy, so its repeat counter is shared by all jumps to
  // that label.
  EXPECT_EQ(second, first);
  EXPECT_EQ(win32::GetProgramFileStats().bytesRead, before.bytesRead) << "no byte read";
  IsoLabelNode* sub = nullptr;
  env_.Locked([&] { sub = FindIsoSubprogramTornio(context, "FAR", kHead); });
  EXPECT_NE(sub, nullptr) << "the scan filled both caches";
  EXPECT_EQ(win32::GetProgramFileStats().bytesRead, before.bytesRead);
}

TEST_F(LatheBlockReaderTest, AnInFileCallGivesItsCachesBackAndFreeingClosesEachFileOnce) {
  // INNER is met only inside the called level, so it can reach the main level's cache only if the
  // return hands it back.
  Load("INFILE.PRG", "LBODY\r\nX9\r\nM30\r\nL=BODY\r\nL=INNER\r\nX5\r\nG32\r\n");
  EXPECT_EQ(Run(), (Texts{"L=BODY", "L=INNER", "X5", "X9", "M30"}));
  const IsoContextState* state = IsoState(command_->programContext);
  ASSERT_NE(state->subprograms.first, nullptr);
  EXPECT_STREQ(state->subprograms.first->name, "BODY");
  ASSERT_NE(state->subprograms.first->next, nullptr) << "what the called level cached came back";
  EXPECT_STREQ(state->subprograms.first->next->name, "INNER");

  // A chain: an external level over the main one, and a same-file level over that.
  folder_.Write("c/PROGS/EXT.PRG", "X1\r\n");
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  ExecutionContext* external = Open("EXT.PRG", "X1\r\n");
  ExecutionContext* inner = nullptr;
  // The inner level is built on the same program record as the external one, so both share a
  // single open file.
  env_.Locked([&] { inner = NewIsoContext(external->program); });
  external->caller = command_->programContext;
  // Marks the level that closes the file. The inner level is left unmarked, otherwise EXT.PRG
  // would be closed twice.
  IsoState(external)->ownsFile = 1;
  inner->caller = external;
  command_->programContext = inner;
  // Freeing the innermost level follows the caller links and frees the whole chain, so the
  // command's pointer is cleared right after.
  env_.Locked([&] { FreeIsoContextTornio(inner); });
  command_->programContext = nullptr;
  const win32::ProgramFileStats after = win32::GetProgramFileStats();
  EXPECT_EQ(after.closes - before.closes, 2) << "EXT.PRG and INFILE.PRG, once each";
  EXPECT_EQ(LatheProgramFileList->list.count, 0);
}

TEST_F(LatheBlockReaderTest, LabelsSharingTheirFirst32CharactersReachTheirOwnTargets) {
  const std::string common(32, 'A');
  const std::string one = common + "BBBBBBB1";
  const std::string two = common + "BBBBBBB2";
  const std::string call = "L" + two;
  const std::string label1 = "L=" + one;
  const std::string label2 = "L=" + two;
  Load("NAMES.PRG", Lines({call, "M30", label1, "X1", "G32", label2, "X2", "G32"}));
  // A comparison of the first 32 characters alone would stop at label1, which comes first in the
  // file, and deliver X1.
  EXPECT_EQ(Run(), (Texts{label2, "X2", "M30"}));
}

}  // namespace
}  // namespace server_testing
