// The drilling channel's program files, parser selection, prepared-block ring, error report
// and process test.
#include "server/iso/drill_block_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/iso_executive_services.h"
#include "server/iso/iso_program_context.h"
#include "server/iso/tests/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"

namespace server_testing {
namespace {

// Drives the drilling reader's functions on a temporary program folder and reads the outcome from
// handle counters, ring fields, the log and the identifiers collected here. The fixture puts one
// command with one channel on the drilling list and installs the services and the file closer.
// Tests then open, parse or report through the locked environment. A context hung on the command
// goes when the command is recycled, while the library test frees its context itself.
std::vector<int> g_closedIdentifiers;
// A plain function carries no state, so it writes to the file-level list, which the fixture
// empties before each test.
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
    command_ = CommandPool.NewCommand(DrillChannelList);
    command_->ownerKind = kOwnerDrillHead;
    command_->drillChannel = channel_;
    g_closedIdentifiers.clear();
    SetDrillInstructionFileCloser(&RecordClose);
  }
  ~DrillBlockReaderTest() override {
    // A test that has recycled the command itself leaves command_ null, which keeps the record
    // from being recycled twice. Otherwise the channel is unlinked first, since it is released
    // separately below.
    env_.Locked([&] {
      if (command_ != nullptr) {
        command_->drillChannel = nullptr;
        RecycleCommand(CommandPool, command_->owner, command_);
      }
    });
    ReleaseIsoChannelRecord(channel_);
    SetDrillInstructionFileCloser(nullptr);
    // services_ is a member and is destroyed after this body, so the global pointer to it is
    // cleared while it still exists.
    SetExecutiveServices(nullptr);
    win32::FailProgramFileReadAt(0);
  }

  // Writes the file into the temporary folder before opening it under its C: path. The result
  // starts as null, so a failed open reaches the caller's ASSERT_NE.
  ExecutionContext* Open(const std::string& name, const std::string& bytes) {
    folder_.Write("c/PROGS/" + name, bytes);
    ExecutionContext* context = nullptr;
    env_.Locked([&] {
      context = OpenIsoProgramForatrice(-1, ("C:\\PROGS\\" + name).c_str(), name.c_str(), 0);
    });
    return context;
  }

  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  IsoExecutiveServices services_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
};

TEST_F(DrillBlockReaderTest, TextFilesComeFromTheDrillingListAndRecyclingFreesThemOnce) {
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  ExecutionContext* context = Open("P1.PRG", "N10 X5 Y5\r\nM30\r\n");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program->state, kIsoDrillTextState);
  EXPECT_EQ(IsoFileListOf(context->program), IsoFileList::Drill);
  // A called file's context below the main one: both go with the command.
  ExecutionContext* called = Open("P2.PRG", "X1\r\n");
  ASSERT_NE(called, nullptr);
  // Builds the call chain by hand, called -> context. The command gets the inner context only, so
  // recycling has to follow caller to close the outer file too.
  IsoState(called)->ownsFile = 1;
  called->caller = context;
  called->nestingLevel = 1;
  command_->programContext = called;
  EXPECT_EQ(win32::GetProgramFileStats().openHandles - before.openHandles, 2);
  env_.Locked([&] {
    RecycleCommand(CommandPool, command_->owner, command_);
    // Tells the destructor that the record has already gone back to the pool.
    command_ = nullptr;
  });
  const win32::ProgramFileStats after = win32::GetProgramFileStats();
  EXPECT_EQ(after.openHandles, before.openHandles);
  EXPECT_EQ(after.closes - before.closes, 2) << "each file closed once";
  EXPECT_EQ(DrillProgramFileList->list.count, 0);
}

// Identifier 42 takes the place of a file on disk: reads and the final release must leave the
// system counters as they were, and 42 must reach the installed closer.
TEST_F(DrillBlockReaderTest, LibraryFilesReadEmptyLinesAndGoBackToTheLibraryOnce) {
  const win32::ProgramFileStats before = win32::GetProgramFileStats();
  ExecutionContext* context = nullptr;
  env_.Locked([&] { context = OpenIsoProgramForatrice(42, "", "LIB", -1); });
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program->state, kIsoDrillLibraryState);
  // Filled beforehand, so that an empty string afterwards proves the reader wrote the terminator.
  char text[kIsoReadLineMax + 1] = "junk";
  for (int i = 0; i < 3; ++i) {
    int32_t next = -7;
    EXPECT_EQ(ReadIsoLineForatrice(text, 42, 0, &next, kIsoDrillLibraryState), 1);
    EXPECT_STREQ(text, "");
  }
  EXPECT_EQ(win32::GetProgramFileStats().systemReads, before.systemReads) << "no file touched";
  env_.Locked([&] { FreeIsoContextForatrice(context); });
  // Comparing the whole list checks the count as well: a second release would give {42, 42}.
  EXPECT_EQ(g_closedIdentifiers, std::vector<int>{42});
  EXPECT_EQ(win32::GetProgramFileStats().closes, before.closes);
}

TEST_F(DrillBlockReaderTest, ParserSelectionFollowsTheInterpreterMode) {
  IsoBlockForatrice block{};
  char line[] = "N10 X5 Y5";
  Area().InterpreterMode = 1;
  env_.Locked([&] { EXPECT_EQ(SelectIsoParserForatrice(line, block, 0, kHead, command_), 1); });
  EXPECT_EQ(block.axisFlag[0], 1);
  // Clears the flag that X5 set in mode 1, so a 0 after the next call means that the line was not
  // parsed.
  ClearIsoBlock(block);
  char again[] = "N10 X5 Y5";
  Area().InterpreterMode = 0;
  env_.Locked([&] { EXPECT_EQ(SelectIsoParserForatrice(again, block, 0, kHead, command_), 0); });
  EXPECT_EQ(block.axisFlag[0], 0) << "nothing parsed";
  Area().InterpreterMode = 9;
  env_.Locked([&] { EXPECT_EQ(SelectIsoParserForatrice(again, block, 0, kHead, command_), 0); });
  // The mode is still 9 here: the selector refuses it, but the parser called directly does not
  // look at it and accepts the same line.
  env_.Locked([&] { EXPECT_EQ(ParseIsoInstructionForatrice(again, block, 0, kHead), 1); });
}

TEST_F(DrillBlockReaderTest, TheRingTakesItsCapacityFromTheDrillingSettingsAndLogsAFullPut) {
  DrillChannelSettings().NumMaxBlocchiG42G41 = 2;
  CncChannelSettings().NumMaxBlocchiG42G41 = 128;
  DrillPreparedBlockRing* ring = NewDrillPreparedBlockRing();
  // Changed after creation to show that the ring keeps the capacity of 2 it was made with.
  DrillChannelSettings().NumMaxBlocchiG42G41 = 128;
  EXPECT_EQ(ring->capacity, 2);
  EXPECT_EQ(ring->threshold, 2);
  IsoBlockForatrice block{};
  block.lineNumber = 1;
  // A put returns 1 once the count reaches the threshold: the first block gives 0, the second 1. A
  // put into a full ring also returns 0, so only the log tells a refusal from an ordinary put.
  EXPECT_EQ(PutPreparedBlockForatrice(block, ring), 0);
  block.lineNumber = 2;
  EXPECT_EQ(PutPreparedBlockForatrice(block, ring), 1) << "threshold reached";
  EXPECT_EQ(env_.Log().find("Errore caricamento Istruzioni CNC"), std::string::npos);
  block.lineNumber = 3;
  EXPECT_EQ(PutPreparedBlockForatrice(block, ring), 0);
  EXPECT_NE(env_.Log().find("Errore caricamento Istruzioni CNC"), std::string::npos);
  IsoBlockForatrice* entry = nullptr;
  ASSERT_EQ(GetPreparedBlockForatrice(1, &entry, ring), 1);
  EXPECT_EQ(entry->lineNumber, 2);
  EXPECT_EQ(GetPreparedBlockForatrice(2, &entry, ring), 0);
  DropPreparedBlock(ring);
  DropPreparedBlock(ring);
  DropPreparedBlock(ring);  // empty: logged, nothing changes
  // With capacity 2, two puts bring writeIndex round to 0 and two drops do the same for readIndex.
  // A third drop that still moved something would leave readIndex at 1 or count at -1.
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
  // Measures from the start of the message to the end of the run of X. The fixed text and program
  // name take 81 characters, so 238 of the 300 X remain and the total is 319.
  const size_t end = log.find_first_not_of('X', log.find("Codice: ", at) + 8);
  EXPECT_EQ(end - at, 319u);
}

TEST_F(DrillBlockReaderTest, AProcessHasADrillingChannelOnEachOfItsLists) {
  channel_->processBound = 1;
  channel_->processNumber = 5;
  for (CommandList* list : {DrillChannelList, DrillChildWaitList, HeldCommandList, TimedWaitList,
                            EventWaitList, WinWaitList, ServiceRequestWaitList}) {
    // The source is read from the command's current owner, so each turn moves it on from the list
    // of the turn before.
    CommandPool.MoveCommand(command_->owner, list, command_);
    EXPECT_EQ(ProcessHasChannelForatrice(5), 1);
    EXPECT_EQ(ProcessHasChannelForatrice(6), 0);
  }
  CommandPool.MoveCommand(command_->owner, LookAheadList, command_);
  EXPECT_EQ(ProcessHasChannelForatrice(5), 0) << "not a drilling list";
  CommandPool.MoveCommand(command_->owner, DrillChannelList, command_);
  // A CNC channel of the same process is not a drilling one.
  command_->drillChannel = nullptr;
  command_->cncChannel = channel_;
  EXPECT_EQ(ProcessHasChannelForatrice(5), 0);
  // The destructor unlinks drillChannel only, so cncChannel must be emptied here or the command
  // would be recycled with the channel still attached.
  command_->cncChannel = nullptr;
  command_->drillChannel = channel_;
}

}  // namespace
}  // namespace server_testing
