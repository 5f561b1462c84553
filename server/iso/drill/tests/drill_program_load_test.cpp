// The start of a drilling program on fixture programs and a stand-in library: the text and the
// library opens, the head choice (the drilling rows share the areas with the CNC rows), the
// process nodes and their start records, the restart block, the first event program, the one
// line, and what a refused start leaves (nothing).
#include "server/iso/drill/drill_program_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_channel_end.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_instruction.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/iso/testing/start_records.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// The stand-in library's instruction files: what it was asked to open and to cancel.
struct LibraryCalls {
  std::vector<std::string> opened;
  std::vector<int> cancelled;
  int answer = 41;  // the identifier it gives; 0 or less refuses the program
};
// The three callbacks below are plain function pointers and carry no context, so they reach the
// current test's record through this pointer. They use it without a null check, so it must be set
// before they are installed and cleared only after they are taken out.
LibraryCalls* g_library = nullptr;

int OpenFile(const char* folder, const char* name) {
  // Folder and name are joined with a bar so that a test sees where the path was split:
  // C:\DRILL\LOOP.F arrives as "C:\DRILL\|LOOP.F", with the backslash kept on the folder.
  g_library->opened.push_back(std::string(folder) + "|" + name);
  return g_library->answer;
}
// The value is derived from the identifier, so a test can tell that the right file was asked
// about: 41 gives 1041.
bool FileInformation(int file, int32_t* first) {
  *first = file + 1000;
  return true;
}
int CancelFile(int identifier) {
  g_library->cancelled.push_back(identifier);
  return 0;
}

// The library's instruction lists: one rapid positioning on the drilling list, then its end;
// no holes to measure. The files the channel read them from.
std::vector<int> g_readFiles;
// Counts the reads of the drilling list. It outlives a test, so a test that installs the reader
// must set it back to 0, or its first read would already meet the end of the list.
int g_drilled = 0;
bool ReadInstruction(DrillInstructionList list, int file, DrillInstruction* out, int* result) {
  g_readFiles.push_back(file);
  // The order of the two conditions matters: a read of the measurement list ends here without
  // touching the counter, so it cannot use up the one drilling instruction. The first drilling
  // read finds 0 and passes on, the next finds 1 and gets the end.
  if (list == DrillInstructionList::Measurement || g_drilled++ > 0) {
    *result = kDrillListEnd;
    return true;
  }
  *out = DrillInstruction{};
  out->code = kDrillElementKind;
  // The number 5 and the X of 12.5 are distinct on purpose: the block test finds them again as
  // library elements 0 and 2.
  out->instructionNumber = 5;
  out->x = 12.5;
  out->y = 7.0;
  *result = 0;
  return true;
}

class DrillProgramLoadTest : public IsoParserFixture {
 protected:
  DrillProgramLoadTest() {
    // The member exists by the time the constructor body runs, so the callbacks can be installed
    // on the lines that follow.
    g_library = &library_;
    SetDrillInstructionFileOpener(&OpenFile);
    SetDrillInstructionFileCloser(&CancelFile);
    SetDrillFileInformationReader(&FileInformation);
    SetExecutiveServices(&services_);
    Paths().PathSistema = "C:\\SYS\\";
    std::filesystem::create_directories(files_.File("c/SYS"));
    InstallStartAxes(axes_);
    SetStartRowAxes(row_);
    // A text start copies this value to the head area's InterpreterMode, while a library start
    // puts kDrillLibraryInterpreter there instead.
    row_.interpreter = 1;
    DrillHeadTable[0] = &row_;
    DrillHeadCount = 1;
    DrillChannelSettings().MemorizzaBloccoInEsecuzione = 1;
    // The smallest program with a motion and an end: one rapid positioning, which the thread test
    // counts at the driver, then M30.
    files_.Write("c/DRILL/PROG.F", "G0 X1 Y2\r\nM30\r\n");
  }
  ~DrillProgramLoadTest() override {
    // The channels end first, while the closer, the services and the head row are still in place,
    // because ending a library start calls the closer. Each command is ended before it is
    // recycled, and both happen under the lock.
    env_.Locked([&] {
      for (CommandRecord* command : started_) {
        (void)EndIsoProcessForatrice(command, 0, kDrillEndNow);
        RecycleCommand(CommandPool, command->owner, command);
      }
    });
    for (auto& slot : AxisTable) slot = nullptr;
    // The table holds the address of a member that is destroyed right after this body, so the
    // entry and the count must go before then.
    DrillHeadTable[0] = nullptr;
    DrillHeadCount = 0;
    SetExecutiveServices(nullptr);
    SetDrillInstructionFileOpener(nullptr);
    SetDrillInstructionFileCloser(nullptr);
    SetDrillFileInformationReader(nullptr);
    g_library = nullptr;
  }

  // Starts a program and keeps its command for the destructor to end. A start that hands back no
  // command adds nothing, so the size of started_ is the number of starts still to be ended.
  int16_t Load(const DrillProgramStart& start) {
    CommandRecord* command = nullptr;
    const int16_t result = LoadIsoProgramForatrice(start, &command);
    if (command != nullptr) started_.push_back(command);
    return result;
  }
  // Builds a start with the default process number, flags and key; a test changes those on the
  // result. A library value of 0 asks for a text program, 1 for library mode.
  static DrillProgramStart Start(const char* path, const char* name, int16_t library = 0) {
    DrillProgramStart start;
    start.path = path;
    start.name = name;
    start.library = library;
    return start;
  }
  std::string Services() { return files_.Read(files_.File("c/SYS/servizi.txt")); }

  LibraryCalls library_;
  win32::testing::TempFolder files_;
  // Built from files_, so it must stay declared after it: members are constructed in the order of
  // their declaration.
  win32::testing::ScopedRegistry registry_{files_};
  RecordingDriverLink driver_;
  IsoExecutiveServices services_;
  AxisDefinition axes_[3];
  DrillHeadSettings row_{};
  // Commands the destructor will end and recycle. A test that ends one itself, or lets the
  // drilling thread do so, must keep it out of this list, or it would be ended twice.
  std::vector<CommandRecord*> started_;
};

TEST_F(DrillProgramLoadTest, AProgramThatDoesNotOpenGivesTwoWithNothingKept) {
  // The counts are taken before the first attempt and compared after the last, so a file or
  // channel record left behind by one of the refusals shows up as a difference.
  const int32_t files = DrillProgramFileList->list.count;
  const int32_t channels = DrillChannelList->list.count;
  EXPECT_EQ(Load(Start("C:\\DRILL\\NONE.F", "NONE.F")), kLoadNotOpened) << "a missing file";
  EXPECT_EQ(Load(Start("C:\\DRILL\\NONE.F", "NONE.F", 1)), kLoadNotOpened) << "library mode too";
  EXPECT_TRUE(library_.opened.empty()) << "the library is not asked for a missing program";
  library_.answer = 0;
  EXPECT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F", 1)), kLoadNotOpened) << "refused";
  library_.answer = -3;
  EXPECT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F", 1)), kLoadNotOpened) << "refused";
  // This answer is positive, so the library has opened the file, unlike with 0 and -3. It is above
  // 32767, the largest signed 16 bit value, and the start has to give it back when it refuses.
  library_.answer = 40000;
  EXPECT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F", 1)), kLoadNotOpened)
      << "an identifier the head cannot hold";
  // The whole list is compared, which also shows that the answers 0 and -3 led to no cancel call.
  EXPECT_EQ(library_.cancelled, (std::vector<int>{40000})) << "handed back";
  SetDrillInstructionFileOpener(nullptr);
  EXPECT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F", 1)), kLoadNotOpened) << "no library";
  // Three characters for the drive and 125 for the name make a path of 128 characters, not
  // counting the terminating zero.
  const std::string longPath = "C:\\" + std::string(125, 'P');
  EXPECT_EQ(Load(Start(longPath.c_str(), "P")), kLoadNotOpened);
  EXPECT_EQ(DrillProgramFileList->list.count, files);
  EXPECT_EQ(DrillChannelList->list.count, channels);
  EXPECT_EQ(GetHeadArea(0)->isoChannelInUse, 0);
}

TEST_F(DrillProgramLoadTest, ATextStartRunsOnTheRowsHeadWithOneNode) {
  // The row's first Z axis, entry 0 of these arrays, comes back below as slot 2 of the node, after
  // X and Y, with the index 1 given here.
  row_.zAxisCount = 1;
  row_.zAssigned[0] = 1;
  row_.zKind[0] = 1;
  row_.zIndex[0] = 1;
  GetHeadCycleWords(0)->cycleActive = 0x3847;  // a killed program's G81
  // Path and name are given in lower case, and the records checked below hold them in upper case.
  ASSERT_EQ(Load(Start("c:\\drill\\prog.f", "prog.f")), kLoadStarted);
  EXPECT_EQ(GetHeadCycleWords(0)->cycleActive, 0) << "F and S are the program's again";
  const CommandRecord* command = started_.back();
  EXPECT_EQ(command->owner, DrillChannelList);
  EXPECT_EQ(command->ownerKind, kOwnerDrillHead);
  EXPECT_EQ(command->cncChannel, nullptr);
  const IsoChannelRecord& channel = *command->drillChannel;
  EXPECT_STREQ(command->programContext->program->name, "C:\\DRILL\\PROG.F");
  // The look-ahead has its own context but works on the file the program context opened, so one
  // start needs only one open.
  EXPECT_EQ(command->lookAheadContext->program->sharesHandle, 1);
  EXPECT_STREQ(channel.programName, "PROG.F");
  EXPECT_EQ(channel.headNumber, 0);
  EXPECT_EQ(channel.processBound, 1);
  ASSERT_NE(channel.drillPreparedRing, nullptr);
  const HeadArea& area = *GetHeadArea(0);
  EXPECT_EQ(area.headKind, kHeadKindDrill);
  EXPECT_EQ(area.isoChannelInUse, 1);
  EXPECT_EQ(area.InterpreterMode, 1) << "the row's";
  EXPECT_EQ(area.drillInstructionFile, 0);
  EXPECT_EQ(area.runState[0], kRunStateRunning);
  const ChannelHeadRecord* node = channel.headList;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->next, nullptr);
  // Each node has a bit of its own and the channel holds them all together. With a single node
  // both values are 1.
  EXPECT_EQ(node->doneBit, 1u);
  EXPECT_EQ(channel.allChildrenBits, 1u);
  EXPECT_EQ(node->slots[2].present, 1) << "the head's first Z axis";
  EXPECT_EQ(node->slots[2].index, 1);
  // The node's command waits on a list of its own, apart from the channel's command on
  // DrillChannelList, and links back to the node it serves.
  EXPECT_EQ(node->headCommand->owner, DrillChildWaitList);
  EXPECT_EQ(node->headCommand->ownerKind, kOwnerDrillHead);
  EXPECT_EQ(node->headCommand->drillHeadLink, node);
  EXPECT_EQ(node->headCommand->motionHandle, node->headCommand->handle);
  EXPECT_EQ(CycleOf(node->headCommand), nullptr) << "a text program sets up its own cycles";
  // One bit for each axis: 1 for X, 2 for Y and 4 for Z add up to 7.
  EXPECT_EQ(channel.machineGroupMask, 0x7u) << "X, Y and Z";
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/tool.dat")));
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/slotGM.dat")));
}

TEST_F(DrillProgramLoadTest, EveryNodeGetsRegister100AndAQueueQuery) {
  ASSERT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F")), kLoadStarted);
  const ChannelHeadRecord* node = started_.back()->drillChannel->headList;
  const std::vector<RecordedCommand> registers = driver_.WithCode(kAxisRegisterWriteCode);
  // The fixture has one drilling row and so one node, which makes one register write and one queue
  // query the full set.
  ASSERT_EQ(registers.size(), 1u);
  // The expected bytes are built with the handle of the node's own command, so the record must
  // name the node and not merely carry the right register.
  EXPECT_EQ(registers[0].bytes,
            StartRegisterRecord(node->headCommand->handle, {'0', '2'}, -65536.0));
  const std::vector<RecordedCommand> queries = driver_.WithCode(-21);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].bytes, QueueQueryRecord(node->headCommand->handle));
}

TEST_F(DrillProgramLoadTest, ALibraryStartReadsTheInstructionFileAndHandsItBackAtTheEnd) {
  // An empty text is enough, since the instructions come from the library. The file still has to
  // exist, because a missing program is refused before the library is asked.
  files_.Write("c/DRILL/LOOP.F", "");
  ASSERT_EQ(Load(Start("C:\\DRILL\\LOOP.F", "LOOP.F", 1)), kLoadStarted);
  EXPECT_EQ(library_.opened, (std::vector<std::string>{"C:\\DRILL\\|LOOP.F"}))
      << "once: the look-ahead reads the same file";
  CommandRecord* command = started_.back();
  // In library mode the program's descriptor is the library's identifier, the same 41 that the
  // head area holds.
  EXPECT_EQ(command->programContext->program->fileDescriptor, 41);
  const HeadArea& area = *GetHeadArea(command->drillChannel->headNumber);
  EXPECT_EQ(area.drillInstructionFile, 41);
  EXPECT_EQ(area.InterpreterMode, kDrillLibraryInterpreter);
  EXPECT_EQ(area.drillCurrentTool, 0);
  EXPECT_EQ(area.drillFileInformation, 1041) << "the information block's first integer";
  // Taken off the list because this test ends the command itself; the destructor would otherwise
  // end and recycle it again.
  started_.pop_back();
  env_.Locked([&] {
    EXPECT_EQ(EndIsoProcessForatrice(command, 0, kDrillEndNow), 1);
    RecycleCommand(CommandPool, command->owner, command);
  });
  // Checked after both the end and the recycling, so the single 41 shows that the two steps
  // together give the file back once.
  EXPECT_EQ(library_.cancelled, (std::vector<int>{41})) << "handed back once";
}

TEST_F(DrillProgramLoadTest, ALibraryStartGivesEachNodeItsDrillingOperationAsACycle) {
  files_.Write("c/DRILL/LOOP.F", "");
  // The section name matches the row's processName and the path matches its databaseFile below;
  // together they lead the start to these values.
  files_.Write("c/SYS/DRILL.INI",
               "[FORI]\r\nH=-5\r\nZ=-20\r\nSpeed=1200\r\nFeed=300\r\n"
               "BackFeed=900\r\nTipoForatura=NORM\r\n");
  std::strcpy(row_.databaseFile, "C:\\SYS\\DRILL.INI");
  std::strcpy(row_.processName, "FORI");
  row_.zAxisCount = 1;
  row_.zAssigned[0] = 1;
  row_.zKind[0] = 1;
  row_.zIndex[0] = 1;
  ASSERT_EQ(Load(Start("C:\\DRILL\\LOOP.F", "LOOP.F", 1)), kLoadStarted);
  const IsoChannelRecord& channel = *started_.back()->drillChannel;
  ASSERT_NE(channel.headList, nullptr);
  const CannedCycleRecord* cycle = CycleOf(channel.headList->headCommand);
  ASSERT_NE(cycle, nullptr);
  // Compares exactly four characters, so the check does not depend on a terminating zero after the
  // word.
  EXPECT_EQ(std::string(cycle->cycleWord, 4), "NORM");
  EXPECT_EQ(cycle->phase, 1);
  EXPECT_EQ(cycle->drillPositions[0], -5.0) << "H: the approach";
  EXPECT_EQ(cycle->drillPositions[1], -20.0) << "Z: the depth";
  EXPECT_EQ(cycle->drillSpeed, 1200.0);
  EXPECT_EQ(cycle->drillFeed, 300.0);
  EXPECT_EQ(cycle->drillBackFeed, 900.0);
  EXPECT_EQ(cycle->cycleAxis.kind, 1) << "the node's Z";
  // The row's zIndex of 1 selects entry 1 of the axis table.
  EXPECT_EQ(cycle->cycleAxis.axis, AxisTable[1]);
  EXPECT_NE(GetHeadCycleWords(channel.headNumber)->cycleActive, 0);
}

TEST_F(DrillProgramLoadTest, TheReaderOfALibraryStartTurnsTheLibrarysInstructionsIntoBlocks) {
  files_.Write("c/DRILL/LOOP.F", "");
  // Both globals keep their values between tests, so they are cleared before the reader is
  // installed.
  g_readFiles.clear();
  g_drilled = 0;
  SetDrillInstructionReader(&ReadInstruction);
  ASSERT_EQ(Load(Start("C:\\DRILL\\LOOP.F", "LOOP.F", 1)), kLoadStarted);
  CommandRecord* command = started_.back();
  std::vector<IsoBlockForatrice> blocks;
  // Three blocks are expected: the opening one, the positioning and the closing M30. The limit of
  // four keeps a reader that does not stop from looping without end.
  for (int i = 0; i < 4; ++i) {
    IsoBlockForatrice block{};
    int16_t read = 0;
    env_.Locked([&] {
      read = ReadNextBlockForatrice(command, block, command->drillChannel->drillPreparedRing);
    });
    // Only a result of 1 delivers a block; any other value ends the reading and the block is
    // dropped.
    if (read != 1) break;
    blocks.push_back(block);
  }
  SetDrillInstructionReader(nullptr);
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].words.oNumber, 1) << "the opening block";
  EXPECT_EQ(blocks[1].rapidFlag, 1) << "the rapid positioning";
  EXPECT_EQ(blocks[1].libraryElements[2], 12.5);
  EXPECT_EQ(blocks[1].libraryElements[0], 5.0);
  EXPECT_EQ(blocks[2].words.mB1, 30);
  ASSERT_FALSE(g_readFiles.empty());
  for (int file : g_readFiles) EXPECT_EQ(file, 41) << "the start's instruction file";
}

TEST_F(DrillProgramLoadTest, ASecondStartForARunningProcessGivesOneAndLeavesItAlone) {
  ASSERT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F")), kLoadStarted);
  const int32_t files = DrillProgramFileList->list.count;
  const int32_t channels = DrillChannelList->list.count;
  // The same process number is already running, so the second start is refused. The counts below
  // show that it adds no file and no channel, and the first start keeps its node.
  EXPECT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F")), kLoadProcessBusy);
  EXPECT_EQ(DrillProgramFileList->list.count, files);
  EXPECT_EQ(DrillChannelList->list.count, channels);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(GetHeadArea(0)->isoChannelInUse, 1);
  EXPECT_NE(started_.back()->drillChannel->headList, nullptr);
}

TEST_F(DrillProgramLoadTest, AProcessNumberNoRowHoldsCreatesNoNode) {
  // The drilling settings are shared by the tests, so the changed defaults are put back right
  // after the load. The area checks further down still find 30000, 1234 and 900, as the start has
  // copied them by then.
  const ChannelSettings savedDrill = DrillChannelSettings();
  DrillChannelSettings().Rapido = 30000.0;
  DrillChannelSettings().Feed = 1234.0;
  DrillChannelSettings().Speed = 900.0;
  DrillProgramStart start = Start("C:\\DRILL\\PROG.F", "PROG.F");
  start.processNumber = 9;
  ASSERT_EQ(Load(start), kLoadStarted);
  DrillChannelSettings() = savedDrill;
  const IsoChannelRecord& channel = *started_.back()->drillChannel;
  EXPECT_EQ(channel.headList, nullptr);
  EXPECT_EQ(channel.headNumber, 1) << "the first free head";
  const HeadArea& area = *GetHeadArea(1);
  EXPECT_EQ(area.rapidFeed, 30000.0) << "the drilling settings' defaults, not the CNC's";
  EXPECT_EQ(area.feed, 1234.0);
  EXPECT_EQ(area.speed, 900.0);
  // Queue queries go out for nodes, so a channel without a node sends none.
  EXPECT_TRUE(driver_.WithCode(-21).empty());
}

TEST_F(DrillProgramLoadTest, AnAreaAnotherChannelHoldsIsRefusedAfter176AndLeftAlone) {
  HeadArea& zero = *GetHeadArea(0);
  zero.isoChannelInUse = 1;
  zero.headKind = kHeadKindCnc;
  // A marker value: it would be lost if the refused start reset the area before giving up.
  zero.Parameters[5] = 7.0;
  CommandRecord* cnc = nullptr;  // a CNC channel of the first CNC row runs on area 0
  env_.Locked([&] {
    cnc = CommandPool.NewCommand(CncChannelList);
    cnc->ownerKind = kOwnerCncHead;
    cnc->cncChannel = AllocIsoChannelRecord();
  });
  EXPECT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F")), kLoadNoHead);
  EXPECT_NE(env_.Log().find("Sistemi di Riferimento esauriti"), std::string::npos);
  EXPECT_EQ(zero.headKind, kHeadKindCnc);
  EXPECT_EQ(zero.Parameters[5], 7.0);
  EXPECT_TRUE(started_.empty());
  CommandRecord* command = nullptr;
  // The start of a single line chooses its head by the same rule and must be refused in the same
  // way, leaving the CNC's area as it is.
  EXPECT_EQ(ReloadIsoProgramForatrice("G0 X1", 0, nullptr, 0, &command), kLoadNoHead);
  EXPECT_EQ(zero.headKind, kHeadKindCnc);

  // This command was created here and is not in started_, so the test recycles it. The in-use mark
  // of area 0 stays at 1 on purpose, to show that the start goes by the channels that exist.
  env_.Locked([&] { RecycleCommand(CommandPool, cnc->owner, cnc); });
  ASSERT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F")), kLoadStarted)
      << "area 0 still marked in use, but no channel runs on it";
  EXPECT_EQ(started_.back()->drillChannel->headNumber, 0);
}

TEST_F(DrillProgramLoadTest, ARestartWithoutAStoredBlockWritesZeroAndStartsAtOne) {
  // The name is given in lower case, while the key looked for in the services file is upper case.
  DrillProgramStart start = Start("C:\\DRILL\\PROG.F", "prog.f");
  start.startFlags = kStartRestart;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(started_.back()->drillChannel->restartBlock, 1);
  EXPECT_EQ(started_.back()->drillChannel->storeRestartBlock, 0);
  EXPECT_NE(Services().find("[UltimoBloccoFORATRICE]"), std::string::npos) << Services();
  EXPECT_NE(Services().find("PROG.F=0"), std::string::npos) << Services();
}

TEST_F(DrillProgramLoadTest, TheFirstEventProgramRunsBeforeTheFirstBlock) {
  row_.programMode[0] = 1;
  std::strcpy(row_.databaseFile, "C:\\SYS\\DRILL.INI");
  ASSERT_EQ(Load(Start("C:\\DRILL\\PROG.F", "PROG.F")), kLoadStarted);
  // No pass of the drilling thread has run yet: the load itself has placed the event's words in
  // the current block, so they are executed before anything is read from the program.
  const IsoChannelRecord& channel = *started_.back()->drillChannel;
  const IsoBlockForatrice& block = channel.currentBlock->drill;
  EXPECT_EQ(block.hasWords, 1);
  EXPECT_EQ(block.words.mA1Flag, 1);
  EXPECT_EQ(block.words.mA1, kDrillStartEventCode);
  EXPECT_EQ(block.execution.phase, 1);
  ASSERT_NE(channel.drillPart, nullptr);
  EXPECT_STREQ(channel.drillPart->settingsFile, "C:\\SYS\\DRILL.INI");

  row_.programMode[0] = 0;
  DrillProgramStart other = Start("C:\\DRILL\\PROG.F", "PROG.F");
  // Process 0 is still running and would be answered as busy, so the second start needs another
  // number.
  other.processNumber = 9;
  ASSERT_EQ(Load(other), kLoadStarted);
  EXPECT_EQ(started_.back()->drillChannel->currentBlock->drill.words.mA1Flag, 0);
}

TEST_F(DrillProgramLoadTest, ALineRunsAsOneLineAndABadOneFreesItsHead) {
  CommandRecord* command = nullptr;
  EXPECT_EQ(ReloadIsoProgramForatrice("\"\"", 9, nullptr, 0, &command), kLoadNotOpened);
  EXPECT_EQ(command, nullptr);
  EXPECT_NE(env_.Log().find("\"\""), std::string::npos) << env_.Log();
  EXPECT_EQ(GetHeadArea(1)->isoChannelInUse, 0) << "head 1 is free again";
  EXPECT_EQ(ReloadIsoProgramForatrice(std::string(200, 'X'), 9, nullptr, 0, &command),
            kLoadNotOpened);
  ASSERT_EQ(ReloadIsoProgramForatrice("G0 X10 Y5", 0, nullptr, 0, &command), kLoadStarted);
  // This start does not go through Load, so its command is added by hand for the destructor to
  // end.
  started_.push_back(command);
  EXPECT_EQ(command->drillChannel->headNumber, 0);
  // A single line has no program file behind it, hence no program context.
  EXPECT_EQ(command->programContext, nullptr);
  const HeadArea& area = *GetHeadArea(0);
  EXPECT_EQ(area.runState[0], kRunStateOneLine);
  EXPECT_EQ(area.drillInstructionFile, 0);
  // Only the accepted line reached a node. The two refused ones before it sent no query.
  EXPECT_EQ(driver_.WithCode(-21).size(), 1u);
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// Looks through the list from position 1 until the pool gives null. It compares addresses only and
// does not read the command, which may already have been recycled. The callers hold the lock.
bool OnDrillList(const CommandRecord* command) {
  for (int32_t k = 1;; ++k) {
    const CommandRecord* c = CommandPool.ListGetAt(DrillChannelList, k);
    if (c == nullptr) return false;
    if (c == command) return true;
  }
}

TEST_F(DrillProgramLoadTest, TheDrillingThreadRunsATextProgramToItsEndAndReportsOnce) {
  DrillProgramStart start = Start("C:\\DRILL\\PROG.F", "PROG.F");
  start.key = 7;
  start.cookie = -1;
  CommandRecord* command = nullptr;
  // Called directly instead of through Load: the thread recycles this command at its end, so the
  // destructor must not know of it.
  ASSERT_EQ(LoadIsoProgramForatrice(start, &command), kLoadStarted);
  bool running = true;
  // The limit on passes turns a channel that does not end into a failed check instead of a test
  // that hangs.
  for (int pass = 0; pass < 64 && running; ++pass) {
    (void)RunHeadBlockPass(DrillThreadKind());
    env_.Locked([&] { running = OnDrillList(command); });
  }
  ASSERT_FALSE(running) << "the channel ended and was recycled";
  const std::vector<RecordedCommand> rapids = driver_.WithCode(5);
  ASSERT_EQ(rapids.size(), 1u) << "G0 X1 Y2 on the row's node";
  int completions = 0;
  for (const FiredEvent& e : env_.Events()) {
    // Other events may be fired during the run; only the completions are counted and compared.
    if (e.name != "OnCompleteCommand") continue;
    ++completions;
    EXPECT_EQ(e.messageText, "ExecSubSystemProcess");
    EXPECT_EQ(e.secondParameter, 7) << "the start's key";
  }
  EXPECT_EQ(completions, 1);
  env_.Locked([&] { EXPECT_EQ(CommandPool.ListGetAt(DrillChannelList, 1), nullptr); });
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

std::vector<int32_t> g_macroCodes;
// Notes the code and answers -1 to each call; with that answer the channel goes on to its end.
int16_t RecordMacro(CommandRecord*, int16_t, int32_t code) {
  g_macroCodes.push_back(code);
  return -1;
}

TEST_F(DrillProgramLoadTest, AProgramsEndRunsTheEndEventProgramOnceThenTearsDown) {
  row_.programMode[1] = 1;  // the second event program: the end of a program
  g_macroCodes.clear();
  SetGmMacroRunnerForatrice(&RecordMacro);
  DrillProgramStart start = Start("C:\\DRILL\\PROG.F", "PROG.F");
  start.key = 7;
  start.cookie = -1;
  CommandRecord* command = nullptr;
  ASSERT_EQ(LoadIsoProgramForatrice(start, &command), kLoadStarted);
  bool running = true;
  for (int pass = 0; pass < 64 && running; ++pass) {
    (void)RunHeadBlockPass(DrillThreadKind());
    env_.Locked([&] { running = OnDrillList(command); });
  }
  SetGmMacroRunnerForatrice(nullptr);
  ASSERT_FALSE(running);
  // Only this code is counted, so other macro calls during the run do not disturb the check.
  EXPECT_EQ(std::count(g_macroCodes.begin(), g_macroCodes.end(), -2000), 1)
      << "the end-event program ran once";
  int completions = 0;
  for (const FiredEvent& e : env_.Events()) completions += e.name == "OnCompleteCommand" ? 1 : 0;
  EXPECT_EQ(completions, 1) << "reported when the channel tore down, not when it armed";
}

}  // namespace
}  // namespace server_testing
