// The start of a CNC program on fixture programs: the companion program read first, its path,
// the head choice, the start flags, the restart block of the services file, the tables, the
// driver records of the start, what a refused start leaves (nothing) and the notices of a
// replay run over the CNC thread.
#include "server/iso/cnc/cnc_program_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/win32/event.h"
#include "platform/win32/program_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/executive/axis_error_watch.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/motion_block.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/iso/testing/start_records.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/testing/recording_driver_link.h"
#include "server/testing/recording_event_firing.h"

namespace server_testing {
namespace {

TEST(CompanionProgramPath, CutsAtTheFirstDotOfTheFileName) {
  EXPECT_EQ(CompanionProgramPath("C:\\CNC\\PROG.ISO"), "C:\\CNC\\PROG.def");
  EXPECT_EQ(CompanionProgramPath("C:\\A.B\\PROG.ISO"), "C:\\A.B\\PROG.def");
  EXPECT_EQ(CompanionProgramPath("C:\\A.B\\PROG"), "C:\\A.B\\PROG.def");
  EXPECT_EQ(CompanionProgramPath("P.X.Y"), "P.def");
  EXPECT_EQ(CompanionProgramPath("PROG"), "PROG.def");
}

class CncProgramLoadTest : public IsoParserFixture {
 protected:
  CncProgramLoadTest() {
    SetExecutiveServices(&services_);
    Paths().PathSistema = "C:\\SYS\\";
    std::filesystem::create_directories(files_.File("c/SYS"));
    InstallStartAxes(axes_);
    SetStartRowAxes(row_);
    CncHeadTable[0] = &row_;
    CncHeadCount = 1;
    CncChannelSettings().Multiprocesso = 1;
    CncChannelSettings().MemorizzaBloccoInEsecuzione = 1;
  }
  ~CncProgramLoadTest() override {
    env_.Locked([&] {
      for (CommandRecord* command : started_) {
        EndIsoProcessCnc(command, 0);
        RecycleCommand(CommandPool, command->owner, command);
      }
    });
    for (auto& slot : AxisTable) slot = nullptr;
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
    SetExecutiveServices(nullptr);
  }

  int16_t Load(CncProgramStart start) {
    CommandRecord* command = nullptr;
    const int16_t result = LoadIsoProgramCnc(start, &command);
    if (command != nullptr) started_.push_back(command);
    return result;
  }
  static CncProgramStart Start(const char* path, const char* name) {
    CncProgramStart start;
    start.path = path;
    start.name = name;
    return start;
  }
  // Texts of the blocks the reader delivers, up to M30, each counted as executed; at the
  // companion's end the reader goes on with the program, as the CNC thread has it.
  std::vector<std::string> Blocks(CommandRecord* command) {
    std::vector<std::string> texts;
    IsoBlock block{};
    for (int i = 0; i < 50; ++i) {
      int16_t result = 0;
      bool companionEnded = false;
      env_.Locked([&] {
        result = ReadNextBlockCnc(command, block, command->cncChannel->preparedRing);
        if (result != 1) companionEnded = EndCompanionProgramCnc(command);
      });
      if (companionEnded) continue;
      if (result != 1) break;
      texts.push_back(block.text);
      env_.Locked([&] { CountExecutedBlockCnc(*command->cncChannel, block); });
      if (block.words.mB1Flag != 0 && block.words.mB1 == 30) break;
    }
    return texts;
  }
  std::string Services() { return files_.Read(files_.File("c/SYS/servizi.txt")); }
  // The restart store emptied, its timed write long due, and a services file of one key:
  // the file's name as the store takes it.
  std::string FreshServicesFile() {
    FlushRestartBlocks();
    env_.clock.Advance(1000);
    files_.Write("c/SYS/servizi.txt", "[Stazione]\r\nK=1\r\n");
    return "C:\\SYS\\servizi.txt";
  }

  win32::testing::TempFolder files_;
  win32::testing::ScopedRegistry registry_{files_};
  RecordingDriverLink driver_;
  IsoExecutiveServices services_;
  AxisDefinition axes_[3];
  HeadSettings row_{};
  std::vector<CommandRecord*> started_;
};

TEST_F(CncProgramLoadTest, AMissingProgramGivesTwoWithNothingAllocated) {
  const int32_t files = CncProgramFileList->list.count;
  const int32_t channels = CncChannelList->list.count;
  EXPECT_EQ(Load(Start("C:\\CNC\\NONE.ISO", "NONE.ISO")), kLoadNotOpened);
  EXPECT_EQ(CncProgramFileList->list.count, files);
  EXPECT_EQ(CncChannelList->list.count, channels);
  const std::string longPath = "C:\\" + std::string(125, 'P');
  EXPECT_EQ(Load(Start(longPath.c_str(), "P")), kLoadNotOpened);
}

TEST_F(CncProgramLoadTest, TheCompanionIsReadFirstThenTheProgram) {
  files_.Write("c/CNC/PROG.ISO", "N10 X1\r\nN20 X2\r\nM30\r\n");
  files_.Write("c/CNC/PROG.def", "N1 Y5\r\n");
  ASSERT_EQ(Load(Start("c:\\cnc\\prog.iso", "prog.iso")), kLoadStarted);
  CommandRecord* command = started_.back();
  ASSERT_NE(command->companionContexts[0], nullptr);
  EXPECT_STREQ(command->programContext->program->name, "C:\\CNC\\PROG.ISO") << "upper case";
  EXPECT_STREQ(command->cncChannel->programName, "PROG.ISO");
  EXPECT_EQ(Blocks(command), (std::vector<std::string>{"N1 Y5", "N10 X1", "N20 X2", "M30"}));
  EXPECT_EQ(command->cncChannel->executedBlocks, 4) << "the companion's block counts too";
  IsoBlock again{};
  again.lineNumber = command->cncChannel->lastCountedLine;
  again.sourceFile = command->cncChannel->lastCountedSource;
  env_.Locked([&] { CountExecutedBlockCnc(*command->cncChannel, again); });
  EXPECT_EQ(command->cncChannel->executedBlocks, 4) << "a block step run again counts once";
}

TEST_F(CncProgramLoadTest, AStartClearsACycleAPathModeAndATangentialAxisAKilledProgramLeft) {
  files_.Write("c/CNC/PROG.ISO", "G1 X1 F200\r\nM30\r\n");
  for (int16_t head : {0, 1}) {
    HeadCycleWords& cycle = *GetHeadCycleWords(head);
    cycle.cycleActive = 0x3847;  // G81
    cycle.activeCycleCode = 81;
    CncMotionWords& motion = *GetCncMotionWords(head);
    motion.pathModeActive = 1;
    motion.pathModeInhibit = 1;
    motion.pathSpeedSet = 1;
    motion.pathSpeed = 900.0;
    motion.tangentialArmed = 1;
    motion.tangentialAxis = 4;
    motion.tangentialOffset = 30.0;
    motion.axisOffset[0] = 7.5;
  }
  ASSERT_EQ(Load(Start("c:\\cnc\\prog.iso", "prog.iso")), kLoadStarted);
  const int16_t head = started_.back()->cncChannel->headNumber;
  const HeadCycleWords& words = *GetHeadCycleWords(head);
  EXPECT_EQ(words.cycleActive, 0) << "F and S are the program's again";
  EXPECT_EQ(words.activeCycleCode, 0);
  const CncMotionWords& motion = *GetCncMotionWords(head);
  EXPECT_EQ(motion.pathModeActive, 0) << "the first feed move opens path mode again";
  EXPECT_EQ(motion.pathModeInhibit, 0);
  EXPECT_EQ(motion.pathSpeedSet, 0);
  EXPECT_EQ(motion.tangentialArmed, 0);
  EXPECT_EQ(motion.tangentialAxis, 0);
  EXPECT_EQ(motion.tangentialOffset, 0.0);
  EXPECT_EQ(motion.axisOffset[0], 7.5) << "the head's offsets stay";
  for (int16_t h : {0, 1}) {
    ClearHeadCycleWords(h);
    ClearCncMotionWords(h);
  }
}

// The real-time tick ends the output actions of the head a program start made active: a timed
// action of no duration ends at the first tick and takes the kind-2 action with it. The end
// of the program leaves the tick no head.
TEST_F(CncProgramLoadTest, AStartGivesTheRealTimeTickItsHeadsOutputActionsAndTheEndTakesThem) {
  files_.Write("c/CNC/PROG.ISO", "G1 X1 F200\r\nM30\r\n");
  ActiveCncHead = nullptr;
  ASSERT_EQ(Load(Start("c:\\cnc\\prog.iso", "prog.iso")), kLoadStarted);
  CommandRecord* command = started_.back();
  EXPECT_EQ(ActiveCncHead.load(), command);
  CncOutputActions& actions = command->cncChannel->outputActions;
  EXPECT_EQ(actions.firstPoint, -1) << "no point forced until one is given";
  EXPECT_EQ(actions.secondPoint, -1);
  actions.timed.active = 1;
  actions.timed.durationMs = 0.0;
  actions.kind2.active = 1;
  actions.kind2.threshold = 5.0;
  env_.Locked([] { EndActiveHeadActions(); });
  EXPECT_EQ(actions.timed.active, 0);
  EXPECT_EQ(actions.kind2.active, 0);
  env_.Locked([&] { EndIsoProcessCnc(command, 0); });
  EXPECT_EQ(ActiveCncHead.load(), nullptr);
  env_.Locked([&] { RecycleCommand(CommandPool, command->owner, command); });
  started_.pop_back();
}

TEST_F(CncProgramLoadTest, AFolderWithADotKeepsItsCompanionBesideTheProgram) {
  files_.Write("c/A.B/PROG.ISO", "M30\r\n");
  files_.Write("c/A.B/PROG.def", "N1 Y5\r\n");
  ASSERT_EQ(Load(Start("C:\\A.B\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  ASSERT_NE(started_.back()->companionContexts[0], nullptr);
  EXPECT_STREQ(static_cast<ExecutionContext*>(started_.back()->companionContexts[0])->program->name,
               "C:\\A.B\\PROG.def");
}

TEST_F(CncProgramLoadTest, AStartByAProgramWithACompanionReadsNoTable) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  files_.Write("c/CNC/PROG.def", "N1\r\n");
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.startDepth = 1;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_FALSE(std::filesystem::exists(files_.File("c/SYS/tool.dat")));
  files_.Write("c/CNC/SOLO.ISO", "M30\r\n");
  start = Start("C:\\CNC\\SOLO.ISO", "SOLO.ISO");
  start.startDepth = 1;
  start.processNumber = 0;
  CncChannelSettings().Multiprocesso = 0;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/tool.dat"))) << "depth 1 alone";
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/slotGM.dat")));
}

TEST_F(CncProgramLoadTest, StartFlagsSetStepModeDirectEventsAndOptionalBlocks) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.startFlags = kStartStepMode | kStartOptionalBlocksBit | 0x80000000u;
  ASSERT_EQ(Load(start), kLoadStarted);
  const CommandRecord* command = started_.back();
  EXPECT_EQ(command->stepMode, 1);
  EXPECT_EQ(command->stepArmed, 0);
  EXPECT_EQ(command->stepDelayMs, 0.0);
  const HeadArea& area = *GetHeadArea(command->cncChannel->headNumber);
  EXPECT_EQ(area.OptionalBlocksOn, 1);
  EXPECT_EQ(area.runState[0], kRunStateRunning);
  EXPECT_EQ(area.ParameterCount, 8000);
  EXPECT_EQ(command->cncChannel->storeRestartBlock, 1);
  EXPECT_EQ(command->ownerKind, kOwnerCncHead);
  EXPECT_EQ(command->owner, CncChannelList);
}

// The row's PartProgramMotion becomes the channel's motion program, which moves its elements.
TEST_F(CncProgramLoadTest, TheChannelTakesTheRowsMotionProgram) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  row_.motionProgramMode = 2;
  win32::CopyText(row_.motionProgram, sizeof row_.motionProgram, "MOVE");
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  const IsoChannelRecord& channel = *started_.back()->cncChannel;
  EXPECT_EQ(channel.motionProgramMode, 2);
  EXPECT_STREQ(channel.motionProgramName, "MOVE");
}

TEST_F(CncProgramLoadTest, DirectEventsAndRestartTurnRestartBlockWritingOff) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  for (uint32_t flag : {kStartDirectEvents1, kStartDirectEvents2, kStartRestart}) {
    CncChannelSettings().Multiprocesso = 0;
    CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
    start.startFlags = flag;
    ASSERT_EQ(Load(start), kLoadStarted);
    EXPECT_EQ(started_.back()->cncChannel->storeRestartBlock, 0) << flag;
  }
  CncChannelSettings().MemorizzaBloccoInEsecuzione = 0;
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  EXPECT_EQ(started_.back()->cncChannel->storeRestartBlock, 0);
}

TEST_F(CncProgramLoadTest, ARestartWithoutAStoredBlockWritesZeroAndStartsAtBlockOne) {
  CncChannelSettings().Multiprocesso = 0;
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "prog.iso");
  start.startFlags = kStartRestart;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(started_.back()->cncChannel->restartBlock, 1);
  EXPECT_EQ(started_.back()->cncChannel->restartSwitch, 1);
  EXPECT_NE(Services().find("[UltimoBloccoCNC]"), std::string::npos) << Services();
  EXPECT_NE(Services().find("PROG.ISO=0"), std::string::npos) << Services();

  files_.Write("c/SYS/servizi.txt", "[UltimoBloccoCNC]\r\nPROG.ISO=7x\r\n");
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(started_.back()->cncChannel->restartBlock, 7) << "its numeric prefix";
  start.restartBlock = 12;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(started_.back()->cncChannel->restartBlock, 12) << "a given block";
}

TEST_F(CncProgramLoadTest, AProcessThatHasAChannelRefusesASecondStart) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  const int32_t files = CncProgramFileList->list.count;
  EXPECT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadProcessBusy);
  EXPECT_EQ(CncProgramFileList->list.count, files) << "its contexts freed";
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_.back()->cncChannel->processBound, 1);
}

TEST_F(CncProgramLoadTest, WithEveryHeadInUseHeadZeroThenARefusal) {
  CncChannelSettings().Multiprocesso = 0;
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  for (int head = 1; head < kHeadAreaCount; ++head) GetHeadArea(head)->isoChannelInUse = 1;
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  EXPECT_EQ(started_.back()->cncChannel->headNumber, 0);
  EXPECT_NE(env_.Log().find("Sistemi di Riferimento esauriti"), std::string::npos);
  const int32_t files = CncProgramFileList->list.count;
  const int32_t channels = CncChannelList->list.count;
  EXPECT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadNoHead);
  EXPECT_EQ(CncProgramFileList->list.count, files);
  EXPECT_EQ(CncChannelList->list.count, channels);
}

TEST_F(CncProgramLoadTest, NineThousandParametersTakeEightThousand) {
  CncChannelSettings().Multiprocesso = 0;
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  std::vector<double> values(9000, 3.0);
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.initialParameters = values.data();
  start.parameterCount = 9000;
  ASSERT_EQ(Load(start), kLoadStarted);
  const HeadArea& area = *GetHeadArea(started_.back()->cncChannel->headNumber);
  EXPECT_EQ(area.Parameters[7999], 3.0);
  start.parameterCount = -5;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(GetHeadArea(started_.back()->cncChannel->headNumber)->Parameters[0], 0.0);
}

TEST_F(CncProgramLoadTest, TheHeadCommandsOutliveAPassOfTheProcessStepThread) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  const CommandRecord* head = started_.back()->cncChannel->headList->headCommand;
  const int16_t handle = head->handle;
  ASSERT_NE(handle, 0);
  env_.Pass();  // it ends every command of its list that has no instruction
  EXPECT_EQ(head->owner, CncHeadProcessList);
  EXPECT_EQ(head->handle, handle);
}

TEST_F(CncProgramLoadTest, EveryNodeGetsRegister100AndAQueueQuery) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  row_.spindleServoAxis = IoTriple{1, 1, 1};  // the spindle's axis: AX1, group 0x2
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  const CommandRecord* command = started_.back();
  const ChannelHeadRecord* node = command->cncChannel->headList;
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->next, nullptr) << "one node for the process";
  const std::vector<RecordedCommand> registers = driver_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(registers.size(), 1u) << "slot 9 has no axis";
  EXPECT_EQ(registers[0].bytes,
            StartRegisterRecord(node->headCommand->handle, {'0', '2'}, -65536.0));
  const std::vector<RecordedCommand> queries = driver_.WithCode(-21);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].bytes, QueueQueryRecord(node->headCommand->handle));
  EXPECT_EQ(command->cncChannel->machineGroupMask, 0x7u) << "axes 0 and 2, the spindle's 1";
  EXPECT_EQ(node->spindleAxisBound, 1);
  EXPECT_EQ(node->spindleAxisIndex, 1);
}

TEST_F(CncProgramLoadTest, StartBit9WritesPlus65536) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.startFlags = kStartDirectEvents2;
  ASSERT_EQ(Load(start), kLoadStarted);
  const std::vector<RecordedCommand> registers = driver_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(registers.size(), 1u);
  double value = 0;
  std::memcpy(&value, registers[0].bytes.data() + 23, sizeof value);
  EXPECT_EQ(value, 65536.0);
}

TEST_F(CncProgramLoadTest, ACompanionContextIsClosedWhenTheCommandIsRecycled) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  files_.Write("c/CNC/PROG.def", "N1\r\n");
  const int before = win32::GetProgramFileStats().openHandles;
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  EXPECT_EQ(win32::GetProgramFileStats().openHandles, before + 2);
  CommandRecord* command = started_.back();
  started_.pop_back();
  env_.Locked([&] {
    // Recycled without its channel's end: the release of the owned fields closes both files.
    for (ChannelHeadRecord* node = command->cncChannel->headList; node; node = node->next) {
      CommandRecord* process = node->headCommand;
      node->headCommand = nullptr;
      RecycleCommand(CommandPool, process->owner, process);
    }
    RecycleCommand(CommandPool, command->owner, command);
  });
  EXPECT_EQ(win32::GetProgramFileStats().openHandles, before);
}

TEST_F(CncProgramLoadTest, AKeyGetsOneCompletionReportAtTheChannelsEnd) {
  CncChannelSettings().Multiprocesso = 0;
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.key = 7;
  start.cookie = 1;
  ASSERT_EQ(Load(start), kLoadStarted);
  CommandRecord* command = started_.back();
  const int16_t handle = command->handle;
  started_.pop_back();
  env_.Locked([&] {
    EndIsoProcessCnc(command, 0);
    FinishCommand(command);  // the recycling reports nothing more
  });
  std::vector<FiredEvent> reports;
  for (const FiredEvent& e : env_.Events()) {
    if (e.name == "OnCompleteCommand") reports.push_back(e);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].messageText, "ExecSubSystemProcess");
  EXPECT_EQ(reports[0].firstParameter, handle);
  EXPECT_EQ(reports[0].secondParameter, 7);
  EXPECT_EQ(reports[0].target, 1);

  env_.firing.Clear();
  start.key = 0;
  ASSERT_EQ(Load(start), kLoadStarted);
  command = started_.back();
  started_.pop_back();
  env_.Locked([&] {
    EndIsoProcessCnc(command, 0);
    FinishCommand(command);
  });
  for (const FiredEvent& e : env_.Events()) EXPECT_NE(e.name, "OnCompleteCommand") << "key 0";
}

TEST_F(CncProgramLoadTest, AnMdiLineRunsOnAHeadAsOneLine) {
  CncChannelSettings().Multiprocesso = 0;
  CommandRecord* command = nullptr;
  ASSERT_EQ(ReloadIsoProgramCnc("G1 X10 F100", 0, nullptr, 0, &command), kLoadStarted);
  started_.push_back(command);
  const IsoChannelRecord& channel = *command->cncChannel;
  EXPECT_EQ(channel.headNumber, 1) << "the first free head";
  EXPECT_STREQ(channel.currentBlock->cnc.text, "G1 X10 F100");
  EXPECT_EQ(GetHeadArea(1)->runState[0], kRunStateOneLine);
  EXPECT_EQ(command->programContext, nullptr);
  EXPECT_EQ(driver_.WithCode(-21).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/tool.dat"))) << "tables always";
}

TEST_F(CncProgramLoadTest, ABadMdiLineIsLoggedGivesTwoAndFreesItsHead) {
  CncChannelSettings().Multiprocesso = 0;
  const int32_t channels = CncChannelList->list.count;
  CommandRecord* command = nullptr;
  EXPECT_EQ(ReloadIsoProgramCnc("\"\"", 0, nullptr, 0, &command), kLoadNotOpened);
  EXPECT_EQ(command, nullptr);
  EXPECT_NE(env_.Log().find("\"\""), std::string::npos) << env_.Log();
  EXPECT_EQ(CncChannelList->list.count, channels);
  EXPECT_EQ(GetHeadArea(1)->isoChannelInUse, 0) << "head 1 is free again";
  const std::string longLine(200, 'X');
  EXPECT_EQ(ReloadIsoProgramCnc(longLine, 0, nullptr, 0, &command), kLoadNotOpened);
  ASSERT_EQ(ReloadIsoProgramCnc("G0 X1", 0, nullptr, 0, &command), kLoadStarted);
  started_.push_back(command);
  EXPECT_EQ(command->cncChannel->headNumber, 1);
}

TEST_F(CncProgramLoadTest, RestartBlocksAreWrittenAtMostEvery100MsAndFlushedAtTheEnd) {
  const std::string file = FreshServicesFile();
  StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", 1);
  EXPECT_NE(Services().find("PROG.ISO=1"), std::string::npos) << "the first at once";
  for (int block = 2; block <= 200; ++block) {
    StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", block);
    env_.clock.Advance(block % 2);  // 99 ms in all
  }
  EXPECT_NE(Services().find("PROG.ISO=1\r"), std::string::npos) << "none within 100 ms";
  EXPECT_EQ(PendingRestartBlocks(), 1u) << "the newest value alone";
  EXPECT_EQ(ReadRestartBlock(file, kRestartSectionCnc, "PROG.ISO", "-999"), "200");
  // Another key between values of the first: each keeps its own newest.
  StoreRestartBlock(file, kRestartSectionCnc, "OTHER.ISO", 5);
  StoreRestartBlock(file, kRestartSectionCnc, "OTHER.ISO", 6);
  StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", 200);
  EXPECT_EQ(PendingRestartBlocks(), 2u);
  EXPECT_EQ(ReadRestartBlock(file, kRestartSectionCnc, "OTHER.ISO", "-999"), "6");
  EXPECT_EQ(ReadRestartBlock(file, kRestartSectionCnc, "PROG.ISO", "-999"), "200");
  env_.clock.Advance(1);
  StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", 201);
  EXPECT_NE(Services().find("PROG.ISO=201"), std::string::npos) << Services();
  EXPECT_NE(Services().find("K=1"), std::string::npos) << "the station's keys are kept";

  // A restart load sees the pending value; the channel's end writes it.
  CncChannelSettings().Multiprocesso = 0;
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", 9);
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.startFlags = kStartRestart;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(started_.back()->cncChannel->restartBlock, 9);
  EXPECT_EQ(Services().find("PROG.ISO=9"), std::string::npos) << "still pending";
  CommandRecord* command = started_.back();
  started_.pop_back();
  env_.Locked([&] {
    EndIsoProcessCnc(command, 0);
    RecycleCommand(CommandPool, command->owner, command);
  });
  EXPECT_NE(Services().find("PROG.ISO=9"), std::string::npos) << Services();
  EXPECT_EQ(PendingRestartBlocks(), 0u);
}

TEST_F(CncProgramLoadTest, AChannelsFieldsAreMatchedInPlaceAgainstTheLatestKey) {
  const std::string file = FreshServicesFile();
  char path[260] = {};
  char name[16] = {};
  std::memcpy(path, file.data(), file.size());
  const auto store = [&](const char* program, int32_t block) {
    std::memset(name, 'X', sizeof name);  // the bytes after the NUL are the field's own
    std::memcpy(name, program, std::strlen(program) + 1);
    return StoreRestartBlockOfFields(path, sizeof path, kRestartSectionCnc, name, sizeof name,
                                     block);
  };
  const auto read = [&](std::string_view program) {
    return ReadRestartBlock(file, kRestartSectionCnc, program, "-");
  };
  EXPECT_TRUE(store("PROG.ISO", 1));
  EXPECT_NE(Services().find("PROG.ISO=1"), std::string::npos) << "the first at once";
  EXPECT_TRUE(store("PROG.ISO", 2));
  EXPECT_EQ(PendingRestartBlocks(), 1u);
  // A name that shares the key's first characters, longer or shorter, is another key.
  store("PROG.ISO2", 3);
  store("PROG", 4);
  EXPECT_EQ(PendingRestartBlocks(), 3u);
  EXPECT_EQ(read("PROG.ISO"), "2");
  EXPECT_EQ(read("PROG.ISO2"), "3");
  EXPECT_EQ(read("PROG"), "4");
  // The longest name the field holds, then one that fills it with no NUL: cut at the field.
  store("ABCDEFGHIJKLMNO", 5);
  std::memset(name, 'Z', sizeof name);
  StoreRestartBlockOfFields(path, sizeof path, kRestartSectionCnc, name, sizeof name, 6);
  EXPECT_EQ(read("ABCDEFGHIJKLMNO"), "5");
  EXPECT_EQ(read(std::string(sizeof name, 'Z')), "6");
  // A key stored with a NUL in it is not the field's text before the NUL (a file of its own).
  char other[260] = "C:\\SYS\\altro.txt";
  const std::string_view withNul("PROG\0XXXXXXXXXX", 15);  // the field holds it and a NUL
  StoreRestartBlock(other, kRestartSectionCnc, withNul, 7);
  std::memset(name, 0, sizeof name);
  std::memcpy(name, withNul.data(), withNul.size());
  StoreRestartBlockOfFields(other, sizeof other, kRestartSectionCnc, name, sizeof name, 8);
  EXPECT_EQ(ReadRestartBlock(other, kRestartSectionCnc, "PROG", "-"), "8");
  EXPECT_EQ(ReadRestartBlock(other, kRestartSectionCnc, withNul, "-"), "7");
  // The timed write drops the pending keys: the next store is under a key made again.
  env_.clock.Advance(100);
  EXPECT_TRUE(store("PROG", 9));
  EXPECT_EQ(PendingRestartBlocks(), 0u);
  EXPECT_TRUE(store("PROG", 10));
  EXPECT_EQ(PendingRestartBlocks(), 1u);
  EXPECT_EQ(read("PROG"), "10");
  FlushRestartBlocks();
  EXPECT_NE(Services().find("PROG=10"), std::string::npos) << Services();
  EXPECT_NE(Services().find("PROG.ISO=2"), std::string::npos) << Services();
  // A store matched in place whose timed write falls due: the write empties what it matched,
  // and the next store is under a key made again.
  EXPECT_TRUE(store("PROG", 11));
  EXPECT_TRUE(store("PROG", 12));
  EXPECT_EQ(PendingRestartBlocks(), 1u);
  env_.clock.Advance(100);
  EXPECT_TRUE(store("PROG", 13));
  EXPECT_EQ(PendingRestartBlocks(), 0u);
  EXPECT_NE(Services().find("PROG=13"), std::string::npos) << Services();
  EXPECT_TRUE(store("PROG", 14));
  EXPECT_EQ(read("PROG"), "14");
}

// On the system clock, whose timed write first asks the coarse clock: a store one interval after
// the timed write is written, however the interval falls on the coarse clock's ticks.
TEST_F(CncProgramLoadTest, OnTheSystemClockAStoreAnIntervalAfterTheTimedWriteWritesIt) {
  const std::string file = FreshServicesFile();
  struct SystemClockInUse {
    win32::Clock* test;
    ~SystemClockInUse() { win32::SetCurrentClock(test); }
  } systemClock{&env_.clock};
  win32::SetCurrentClock(nullptr);
  StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", 1);
  EXPECT_NE(Services().find("PROG.ISO=1"), std::string::npos) << "the first at once";
  for (int block = 2; block <= 3; ++block) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartBlockWriteIntervalMs));
    StoreRestartBlock(file, kRestartSectionCnc, "PROG.ISO", block);
    EXPECT_EQ(PendingRestartBlocks(), 0u) << block;
    EXPECT_NE(Services().find("PROG.ISO=" + std::to_string(block)), std::string::npos) << block;
  }
}

// A name of every length the field holds, and the same name with one character changed at each
// place: the in-place match takes the changed one as another key, whichever eight-byte word (or
// the overlapping last one) holds the change.
// The same with a file long and short: a key whose file, section and name are all short is
// matched by their first and last eight bytes alone, names up to a few bytes past that. (The short
// file lies on a drive the machine lacks: its writes fail at once.)
TEST_F(CncProgramLoadTest, ANameChangedAtAnyOnePlaceIsAnotherKey) {
  const std::string fresh = FreshServicesFile();
  int32_t value = 0;
  for (const std::string& file : {fresh, std::string("Q:\\srv.txt")}) {
    char path[260] = {};
    std::memcpy(path, file.data(), file.size());
    char name[40];
    const size_t lengths = file == fresh ? sizeof name : 20;
    for (size_t length = 1; length < lengths; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::memset(name, 'X', sizeof name);
        for (size_t i = 0; i < length; ++i) name[i] = static_cast<char>('A' + i % 26);
        name[length] = '\0';
        const std::string key(name);
        const int32_t stored = ++value;
        StoreRestartBlockOfFields(path, sizeof path, kRestartSectionCnc, name, sizeof name, stored);
        name[at] = '#';
        StoreRestartBlockOfFields(path, sizeof path, kRestartSectionCnc, name, sizeof name,
                                  ++value);
        ASSERT_EQ(ReadRestartBlock(file, kRestartSectionCnc, key, "-"), std::to_string(stored))
            << file << ", length " << length << ", changed at " << at;
        ASSERT_EQ(ReadRestartBlock(file, kRestartSectionCnc, name, "-"), std::to_string(value));
      }
    }
  }
  FlushRestartBlocks();
}

// Seeded stores whose file, section and name stay as they were (a channel's every block) or
// change by a character, by a length or at once, with stray bytes after the fields' NULs,
// against a plain map of each key's newest value: every value lands under its own key, whichever
// way the latest key was matched. The files lie on a drive the machine lacks.
TEST_F(CncProgramLoadTest, SeededStoresLandUnderTheirOwnKeys) {
  char fresh[260] = {};
  const std::string freshFile = FreshServicesFile();
  std::memcpy(fresh, freshFile.data(), freshFile.size());
  char name[24] = "PROG.ISO";
  // The first store is written at once; the ones below wait.
  StoreRestartBlockOfFields(fresh, sizeof fresh, kRestartSectionCnc, name, sizeof name, 0);
  std::mt19937 random(20261218);
  const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const auto stray = [&] { return "AB#\0"[below(4)]; };
  char path[24];
  // File (its drive kept), section and name, each between its shortest and longest length.
  std::string texts[3] = {"Q:\\srv.txt", kRestartSectionCnc, "PROG.ISO"};
  const size_t shortest[3] = {4, 1, 1};
  const size_t longest[3] = {sizeof path - 1, 20, sizeof name};  // a name may fill its field
  const auto change = [&](int which) {
    std::string& text = texts[which];
    const size_t fixed = which == 0 ? 3 : 0;
    switch (below(4)) {
      case 0:  // one character
        text[fixed + below(text.size() - fixed)] = "AB#"[below(3)];
        break;
      case 1:
        if (text.size() < longest[which])
          text.insert(fixed + below(text.size() - fixed + 1), 1, 'A');
        break;
      case 2:
        if (text.size() > shortest[which]) text.erase(fixed + below(text.size() - fixed), 1);
        break;
      default:  // all of it
        text.resize(shortest[which] + below(longest[which] - shortest[which] + 1));
        for (size_t i = fixed; i < text.size(); ++i) text[i] = "AB"[below(2)];
    }
  };
  std::map<std::tuple<std::string, std::string, std::string>, int32_t> newest;
  for (int32_t value = 1; value <= 4000; ++value) {
    const size_t roll = below(10);
    if (roll >= 5 && roll <= 7) change(static_cast<int>(roll - 5));
    if (roll >= 8) {
      change(static_cast<int>(below(3)));
      change(static_cast<int>(below(3)));
    }
    for (char& c : path) c = stray();
    for (char& c : name) c = stray();
    std::memcpy(path, texts[0].data(), texts[0].size());
    path[texts[0].size()] = '\0';
    std::memcpy(name, texts[2].data(), texts[2].size());
    if (texts[2].size() < sizeof name) name[texts[2].size()] = '\0';
    StoreRestartBlockOfFields(path, sizeof path, texts[1], name, sizeof name, value);
    newest[{texts[0], texts[1], texts[2]}] = value;
    ASSERT_EQ(ReadRestartBlock(texts[0], texts[1], texts[2], "-"), std::to_string(value))
        << texts[0] << " " << texts[1] << " " << texts[2];
  }
  EXPECT_EQ(PendingRestartBlocks(), newest.size());
  for (const auto& [key, value] : newest) {
    const auto& [file, section, program] = key;
    ASSERT_EQ(ReadRestartBlock(file, section, program, "-"), std::to_string(value))
        << file << " " << section << " " << program;
  }
  FlushRestartBlocks();
}

// The same for the file and the section, around the lengths whose texts (a field's with its
// NUL) are matched as their first and last eight bytes: a change at any one place, or a text one
// byte longer or shorter, is another key. The files lie on a drive the machine lacks: their
// writes fail at once.
TEST_F(CncProgramLoadTest, AFileOrSectionChangedAtAnyOnePlaceIsAnotherKey) {
  char name[16] = "PROG.ISO";
  char fresh[260] = {};
  const std::string freshFile = FreshServicesFile();
  std::memcpy(fresh, freshFile.data(), freshFile.size());
  // The first store is written at once; the ones below wait.
  StoreRestartBlockOfFields(fresh, sizeof fresh, kRestartSectionCnc, name, sizeof name, 0);
  int32_t value = 0;
  char path[40];
  for (size_t length = 3; length <= 18; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::memset(path, 'X', sizeof path);
      std::memcpy(path, "Q:\\", 3);
      for (size_t i = 3; i < length; ++i) path[i] = static_cast<char>('a' + i);
      path[length] = '\0';
      const std::string file(path);
      const int32_t stored = ++value;
      StoreRestartBlockOfFields(path, sizeof path, kRestartSectionCnc, name, sizeof name, stored);
      path[at] = '#';
      StoreRestartBlockOfFields(path, sizeof path, kRestartSectionCnc, name, sizeof name, ++value);
      ASSERT_EQ(ReadRestartBlock(file, kRestartSectionCnc, name, "-"), std::to_string(stored))
          << "length " << length << ", changed at " << at;
      ASSERT_EQ(ReadRestartBlock(path, kRestartSectionCnc, name, "-"), std::to_string(value));
    }
  }
  char file[16] = "Q:\\srv.txt";
  for (const std::string section :
       {"ABCDEFG", "ABCDEFGH", "UltimoBloccoCNC", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ"}) {
    const int32_t stored = ++value;
    StoreRestartBlockOfFields(file, sizeof file, section, name, sizeof name, stored);
    for (const std::string& other : {section.substr(0, section.size() - 1), section + "R"}) {
      StoreRestartBlockOfFields(file, sizeof file, other, name, sizeof name, ++value);
      ASSERT_EQ(ReadRestartBlock(file, other, name, "-"), std::to_string(value));
    }
    for (size_t at = 0; at < section.size(); ++at) {
      std::string changed = section;
      changed[at] = '#';
      StoreRestartBlockOfFields(file, sizeof file, section, name, sizeof name, stored);
      StoreRestartBlockOfFields(file, sizeof file, changed, name, sizeof name, ++value);
      ASSERT_EQ(ReadRestartBlock(file, section, name, "-"), std::to_string(stored))
          << section << ", changed at " << at;
      ASSERT_EQ(ReadRestartBlock(file, changed, name, "-"), std::to_string(value));
    }
  }
  FlushRestartBlocks();
}

// Threads storing at once, each under two keys of its own (a new key every store), beside a
// reader: the store's lock keeps its map whole, and every key ends with its thread's last value.
TEST_F(CncProgramLoadTest, StoresFromSeveralThreadsAtOnceKeepEachKeysNewestValue) {
  const std::string file = FreshServicesFile();
  constexpr int kThreads = 4;
  constexpr int kStores = 3000;
  const auto key = [](int thread, int i) {
    return "T" + std::to_string(thread) + (i % 2 == 0 ? "A" : "B");
  };
  std::atomic<bool> storing{true};
  std::thread reader([&] {
    while (storing.load()) {
      (void)PendingRestartBlocks();
      (void)ReadRestartBlock(file, kRestartSectionCnc, key(0, 0), "-");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStores; ++i) StoreRestartBlock(file, kRestartSectionCnc, key(t, i), i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  storing = false;
  reader.join();
  EXPECT_EQ(PendingRestartBlocks(), 2u * kThreads);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ReadRestartBlock(file, kRestartSectionCnc, key(t, kStores - 2), "-"),
              std::to_string(kStores - 2));
    EXPECT_EQ(ReadRestartBlock(file, kRestartSectionCnc, key(t, kStores - 1), "-"),
              std::to_string(kStores - 1));
  }
  FlushRestartBlocks();
  EXPECT_EQ(PendingRestartBlocks(), 0u);
  EXPECT_NE(Services().find("T3B=" + std::to_string(kStores - 1)), std::string::npos) << Services();
}

TEST_F(CncProgramLoadTest, AnAxisErrorOfTheChannelsMachineGroupEndsIt) {
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  CommandRecord* command = started_.back();
  env_.Locked([&] { AbortChannelsOnAxisError(1u << 1, 107); });  // axis 1's group: not its own
  EXPECT_EQ(command->owner, CncChannelList);
  EXPECT_NE(command->cncChannel, nullptr);
  started_.pop_back();
  const int32_t channels = CncChannelList->list.count;
  env_.Locked([&] { AbortChannelsOnAxisError(axes_[0].machineGroupMask, 107); });  // X
  EXPECT_EQ(CncChannelList->list.count, channels - 1) << "the channel of X ended";
}

TEST_F(CncProgramLoadTest, AConfiguredToolFileElsewhereIsRead) {
  std::filesystem::create_directories(files_.File("c/ELSE"));
  win32::CopyText(row_.toolFile, sizeof row_.toolFile, "C:\\ELSE\\mytool.dat");
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  ASSERT_EQ(Load(Start("C:\\CNC\\PROG.ISO", "PROG.ISO")), kLoadStarted);
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/ELSE/mytool.dat")));
  EXPECT_FALSE(std::filesystem::exists(files_.File("c/SYS/tool.dat")));
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/correz.dat"))) << "an empty field";
}

TEST(CncTablePathPermitted, OnlyTheSystemFolderAndTheConfiguredFolders) {
  const std::string saved = Paths().PathSistema;
  Paths().PathSistema = "C:\\SYS\\";
  HeadSettings row{};
  win32::CopyText(row.toolFile, sizeof row.toolFile, "D:\\Tables\\tool.dat");
  EXPECT_TRUE(CncTablePathPermitted("C:\\SYS\\other.dat", &row));
  EXPECT_TRUE(CncTablePathPermitted("c:\\sys\\origin2.dat", nullptr));
  EXPECT_TRUE(CncTablePathPermitted("D:\\TABLES\\correz2.dat", &row));
  EXPECT_FALSE(CncTablePathPermitted("D:\\TABLES\\..\\x.dat", &row));
  EXPECT_FALSE(CncTablePathPermitted("C:\\SYS\\..\\WINDOWS\\x.dat", &row));
  EXPECT_FALSE(CncTablePathPermitted("C:\\OTHER\\tool.dat", &row));
  EXPECT_FALSE(CncTablePathPermitted("C:\\SYS\\SUB\\tool.dat", &row));
  EXPECT_FALSE(CncTablePathPermitted("tool.dat", &row));
  EXPECT_FALSE(CncTablePathPermitted("", &row));
  Paths().PathSistema = saved;
}

TEST_F(CncProgramLoadTest, ASynchronousCallerIsReleasedAtTheChannelsEnd) {
  CncChannelSettings().Multiprocesso = 0;
  files_.Write("c/CNC/PROG.ISO", "M30\r\n");
  win32::Event done(false, false);
  CncProgramStart start = Start("C:\\CNC\\PROG.ISO", "PROG.ISO");
  start.key = 2;
  start.cookie = kCallerSynchronous;
  start.callerEvent = &done;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_FALSE(done.Wait(0));
  CommandRecord* command = started_.back();
  started_.pop_back();
  env_.Locked([&] {
    EndIsoProcessCnc(command, 0);
    FinishCommand(command);
  });
  EXPECT_TRUE(done.Wait(0));
}

// A graphic simulation: a replay run (bit 8) of a program over the CNC thread reports every
// block that moves a plane axis, prepared (element 3 = 2) and reached (element 3 = 1), in
// order, and runs to M30. A block without element (M3, M5) is no path element: the pages read
// a path element with motion 0 as the motion's end and clear their view at the next one.
TEST_F(CncProgramLoadTest, AReplayRunReportsEveryPlaneBlockAndNoMotionEndBeforeM30) {
  CncChannelSettings().Multiprocesso = 0;
  Settings().GraficaCNC = 1;
  files_.Write(
      "c/CNC/DEMO.PRG",
      "S1000 M3\r\nG0 X20 Y20 Z-5\r\nG1 Z-10 F1200\r\nG1 X60 F3000\r\n"
      "G3 X80 Y40 I60 J40\r\nG2 X100 Y20 R20\r\nG1 X110\r\nM5\r\nG0 X20 Y20 Z0\r\nM30\r\n");
  CncProgramStart start = Start("C:\\CNC\\DEMO.PRG", "DEMO.PRG");
  start.startFlags = kStartDirectEvents1;
  ASSERT_EQ(Load(start), kLoadStarted);
  CommandRecord* command = started_.back();
  bool running = true;
  for (int pass = 0; pass < 64 && running; ++pass) {
    (void)RunHeadBlockPass(CncThreadKind());
    env_.Locked([&] {
      running = false;
      for (int32_t k = 1; const CommandRecord* c = CommandPool.ListGetAt(CncChannelList, k); ++k) {
        running = running || c == command;
      }
    });
  }
  if (!running) started_.pop_back();  // ended and recycled
  EXPECT_FALSE(running) << "the channel ran to M30";
  EXPECT_TRUE(driver_.WithCode(5).empty() && driver_.WithCode(6).empty()) << "nothing moved";
  struct Point {
    double x, y;
  };
  const std::vector<Point> ends = {{20, 20}, {60, 20}, {80, 40}, {100, 20}, {110, 20}, {20, 20}};
  for (double layer : {2.0, 1.0}) {
    SCOPED_TRACE(layer == 2.0 ? "prepared" : "reached");
    std::vector<Point> got;
    for (const FiredEvent& e : env_.Events()) {
      const double* v = e.elements.value;
      if (e.name != "OnCompleteElement" || e.secondParameter != 195122 || v[kElementOne] != layer) {
        continue;
      }
      EXPECT_NE(v[kElementType], 0.0) << "a motion end at line " << v[kElementLineIndex];
      const Point p{v[kElementEnd1], v[kElementEnd2]};
      // The prepared Z move ends where the block before it did.
      if (!got.empty() && got.back().x == p.x && got.back().y == p.y) continue;
      got.push_back(p);
    }
    ASSERT_EQ(got.size(), ends.size());
    for (size_t i = 0; i < ends.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].x, ends[i].x) << i;
      EXPECT_DOUBLE_EQ(got[i].y, ends[i].y) << i;
    }
  }
}

}  // namespace
}  // namespace server_testing
