// The start and the end of a lathe program on fixture programs: the companion read first, the
// restart block of the services file, the head choice against a running channel, the start
// records on the driver, the one line, and the end's E parameters, tool life and release.
#include "server/iso/lathe/lathe_program_load.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/axis_definition.h"
#include "server/config/global_variables.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_channel_end.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/iso/testing/start_records.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

using Texts = std::vector<std::string>;

// Fixture for starting and ending lathe programs on one head row, with SHAFT.PRG on disk as the
// default program. A test starts a channel through Load, looks at the command, its channel record
// and the head's area, and ends it through End or leaves that to the destructor. Tables, lists and
// settings are process globals, so what the constructor installs is taken out again afterwards.
class LatheProgramLoadTest : public IsoParserFixture {
 protected:
  // The head row has to stand in LatheHeadTable with LatheHeadCount at 1 before a load can choose
  // it. Its interpreter value 2 is what a test later reads back as the area's InterpreterMode.
  LatheProgramLoadTest() {
    SetExecutiveServices(&services_);
    Paths().PathSistema = "C:\\SYS\\";
    std::filesystem::create_directories(files_.File("c/SYS"));
    InstallStartAxes(axes_);
    SetStartRowAxes(row_);
    row_.interpreter = 2;
    LatheHeadTable[0] = &row_;
    LatheHeadCount = 1;
    LatheChannelSettings().Multiprocesso = 1;
    LatheChannelSettings().MemorizzaBloccoInEsecuzione = 1;
    files_.Write("c/TORNIO/SHAFT.PRG", "G0 X60 Z-5\r\nG1 X40 Z-20 F500\r\nM30\r\n");
    IsoWaitWords() = {};
  }
  // Channels still open are ended first, while the head row, the axes and the executive services
  // are still installed. The global tables are cleared after that, because LatheHeadTable[0]
  // points into this object and would dangle in the next test.
  ~LatheProgramLoadTest() override {
    env_.Locked([&] {
      for (CommandRecord* command : started_) {
        EndIsoProcessTornio(command, 0);
        RecycleCommand(CommandPool, command->owner, command);
      }
    });
    for (auto& slot : AxisTable) slot = nullptr;
    LatheHeadTable[0] = nullptr;
    LatheHeadCount = 0;
    SetExecutiveServices(nullptr);
    IsoWaitWords() = {};
  }

  // A command handed back is remembered whatever the result code, so a channel that a failed
  // assertion leaves behind is still ended by the destructor.
  int16_t Load(CncProgramStart start) {
    CommandRecord* command = nullptr;
    const int16_t result = LoadIsoProgramTornio(start, &command);
    if (command != nullptr) started_.push_back(command);
    return result;
  }
  static CncProgramStart Start(const char* path = "C:\\TORNIO\\SHAFT.PRG",
                               const char* name = "SHAFT.PRG") {
    CncProgramStart start;
    start.path = path;
    start.name = name;
    return start;
  }
  // The blocks the reader delivers up to M30; at the companion's end the program follows.
  Texts Blocks(CommandRecord* command) {
    Texts texts;
    IsoBlockTornio block{};
    // Fifty passes bound the loop, so a reader that keeps delivering fails the comparison of texts
    // instead of hanging the test.
    for (int i = 0; i < 50; ++i) {
      int16_t result = 0;
      bool companionEnded = false;
      env_.Locked([&] {
        // The read and the switch away from the companion share one lock, so the main loop or
        // another thread cannot get between the end of the one file and the opening of the next.
        result = ReadNextBlockTornio(command, block, command->latheChannel->lathePreparedRing);
        if (result != 1) companionEnded = EndCompanionProgramTornio(command);
      });
      // A result other than 1 means the current file is exhausted. If that was the companion, the
      // loop goes round and the next read comes from the program; otherwise there is nothing left
      // to read.
      if (companionEnded) continue;
      if (result != 1) break;
      texts.push_back(block.text);
      // The text is stored before this check, so M30 itself is part of the result. The flag is
      // tested with the value because the block is reused.
      if (block.words.mB1Flag != 0 && block.words.mB1 == 30) break;
    }
    return texts;
  }
  // The command leaves started_ before it is recycled; otherwise the destructor would end and
  // recycle the same record a second time.
  void End(CommandRecord* command) {
    std::erase(started_, command);
    env_.Locked([&] {
      EndIsoProcessTornio(command, 0);
      RecycleCommand(CommandPool, command->owner, command);
    });
  }
  std::string Services() { return files_.Read(files_.File("c/SYS/servizi.txt")); }

  // The declaration order matters: registry_ is built from files_, so files_ must come first, and
  // it also outlives registry_ on destruction.
  win32::testing::TempFolder files_;
  win32::testing::ScopedRegistry registry_{files_};
  RecordingDriverLink driver_;
  IsoExecutiveServices services_;
  AxisDefinition axes_[3];
  HeadSettings row_{};
  std::vector<CommandRecord*> started_;
};

TEST_F(LatheProgramLoadTest, AMissingProgramGivesTwoWithNothingKept) {
  // The list counts are taken before the failed loads, so a program file or channel record left
  // behind by a refusal shows as a difference.
  const int32_t files = LatheProgramFileList->list.count;
  const int32_t channels = LatheChannelList->list.count;
  EXPECT_EQ(Load(Start("C:\\TORNIO\\NONE.PRG", "NONE.PRG")), kLoadNotOpened);
  // Three characters plus 125 make a path of 128, which leaves no room for the terminator in a
  // 128-byte buffer.
  const std::string longPath = "C:\\" + std::string(125, 'P');
  EXPECT_EQ(Load(Start(longPath.c_str(), "P")), kLoadNotOpened) << "refused, never cut";
  EXPECT_EQ(LatheProgramFileList->list.count, files);
  EXPECT_EQ(LatheChannelList->list.count, channels);
  EXPECT_EQ(GetHeadArea(0)->isoChannelInUse, 0);
}

TEST_F(LatheProgramLoadTest, TheCompanionRunsFirstThenTheProgramOnTheRowsHead) {
  // The companion has the program's base name with the extension def. It contains no M30, so it is
  // its end of file that passes control to the program.
  files_.Write("c/TORNIO/SHAFT.def", "G0 X80 Z-2\r\n");
  // The start is given in lower case, while the channel's name is expected in upper case below.
  ASSERT_EQ(Load(Start("c:\\tornio\\shaft.prg", "shaft.prg")), kLoadStarted);
  CommandRecord* command = started_.back();
  EXPECT_EQ(command->owner, LatheChannelList);
  EXPECT_EQ(command->ownerKind, kOwnerLatheHead);
  const IsoChannelRecord& channel = *command->latheChannel;
  EXPECT_STREQ(channel.programName, "SHAFT.PRG");
  EXPECT_EQ(channel.headNumber, 0);
  EXPECT_EQ(channel.storeRestartBlock, 1);
  ASSERT_NE(channel.lathePreparedRing, nullptr);
  EXPECT_EQ(channel.lathePreparedRing->capacity, 128);
  ASSERT_NE(command->companionContexts[0], nullptr);
  EXPECT_EQ(GetHeadArea(0)->InterpreterMode, 2) << "the row's";
  EXPECT_EQ(GetHeadArea(0)->runState[0], kRunStateRunning);
  EXPECT_EQ(GlobalVariables[kLatheFactorGlobal], 1.0);
  const ChannelHeadRecord* node = channel.headList;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->headCommand->owner, LatheChildWaitList);
  EXPECT_EQ(node->headCommand->ownerKind, kOwnerLatheHead);
  EXPECT_EQ(node->headCommand->latheHeadLink, node);
  // 0x5 is bits 0 and 2.
  EXPECT_EQ(channel.machineGroupMask, 0x5u);
  // One sequence shows the whole hand-over: the companion's single block, then the program from
  // its first line through M30.
  EXPECT_EQ(Blocks(command), (Texts{"G0 X80 Z-2", "G0 X60 Z-5", "G1 X40 Z-20 F500", "M30"}));
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/tool.dat")));
}

TEST_F(LatheProgramLoadTest, ARestartCountsBackFromTheStoredLine) {
  struct Case {
    const char* stored;  // null: none in the file
    int32_t restart;
    int32_t start;
  };
  for (const Case& c :
       {Case{"10", -3, 7}, Case{"2", -3, 1}, Case{nullptr, -3, 1}, Case{"9", 4, 4}}) {
    // The file is rewritten for each case, so an entry left by the round before cannot serve as
    // the stored line.
    files_.Write("c/SYS/servizi.txt",
                 c.stored != nullptr
                     ? std::string("[UltimoBloccoTORNIO]\r\nSHAFT.PRG=") + c.stored + "\r\n"
                     : std::string());
    CncProgramStart start = Start();
    start.startFlags = kStartRestart;
    start.restartBlock = c.restart;
    ASSERT_EQ(Load(start), kLoadStarted);
    CommandRecord* command = started_.back();
    EXPECT_EQ(command->latheChannel->restartBlock, c.start) << c.restart;
    EXPECT_EQ(command->latheChannel->restartSwitch, 1);
    // The fixture switches storing on, yet a restarted channel has it off, unlike the plain start
    // in the companion test.
    EXPECT_EQ(command->latheChannel->storeRestartBlock, 0);
    if (c.stored == nullptr) {
      // Looking up a line that is not there leaves an entry with 0 in the services file.
      EXPECT_NE(Services().find("SHAFT.PRG=0"), std::string::npos) << Services();
    }
    // The head must be free again before the next case, or its load would give kLoadProcessBusy.
    End(command);
  }
}

TEST_F(LatheProgramLoadTest, ASecondStartOnABusyHeadGivesOneAndAnotherKindsAreaThree) {
  ASSERT_EQ(Load(Start()), kLoadStarted);
  const int32_t files = LatheProgramFileList->list.count;
  EXPECT_EQ(Load(Start()), kLoadProcessBusy);
  EXPECT_EQ(LatheProgramFileList->list.count, files);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_NE(started_.back()->latheChannel->headList, nullptr) << "the running one untouched";
  // The lathe channel has to go first; with it still running, the next load would report a busy
  // process and not reach the conflict over the area.
  End(started_.back());

  CommandRecord* cnc = nullptr;  // a CNC channel of the first CNC row runs on area 0
  env_.Locked([&] {
    cnc = CommandPool.NewCommand(CncChannelList);
    cnc->ownerKind = kOwnerCncHead;
    cnc->cncChannel = AllocIsoChannelRecord();
  });
  // A marker value: a load that reset the area before finding it occupied would wipe the 7.
  GetHeadArea(0)->Parameters[5] = 7.0;
  EXPECT_EQ(Load(Start()), kLoadNoHead);
  EXPECT_NE(env_.Log().find("Sistemi di Riferimento esauriti"), std::string::npos);
  EXPECT_EQ(GetHeadArea(0)->Parameters[5], 7.0) << "the CNC's area left alone";
  env_.Locked([&] { RecycleCommand(CommandPool, cnc->owner, cnc); });
}

// The row of lathe head 2 works on area 2: a CNC channel on area 0 and one on area 1 (the
// row's index) leave it free.
TEST_F(LatheProgramLoadTest, ARowsHeadWorksOnTheAreaOfItsNumberBesideChannelsOnTheOthers) {
  // The row stays at index 0 of the table while its head number is 2, so index and number lead to
  // different areas and a mix-up between them would show.
  row_.headNumber = 2;
  std::vector<CommandRecord*> others;
  env_.Locked([&] {
    for (int16_t head : {0, 1}) {
      CommandRecord* cnc = CommandPool.NewCommand(CncChannelList);
      cnc->ownerKind = kOwnerCncHead;
      cnc->cncChannel = AllocIsoChannelRecord();
      cnc->cncChannel->headNumber = head;
      others.push_back(cnc);
    }
  });
  CncProgramStart start = Start();
  // The process is asked for by the head number 2, not by the row's place in the table.
  start.processNumber = 2;
  ASSERT_EQ(Load(start), kLoadStarted);
  EXPECT_EQ(started_.back()->latheChannel->headNumber, 2);
  EXPECT_EQ(env_.Log().find("Sistemi di Riferimento esauriti"), std::string::npos);
  End(started_.back());
  env_.Locked([&] {
    for (CommandRecord* cnc : others) {
      // The channel record is released and its pointer cleared before the command goes back to the
      // pool, so the recycled command keeps no reference to it.
      ReleaseIsoChannelRecord(cnc->cncChannel);
      cnc->cncChannel = nullptr;
      RecycleCommand(CommandPool, cnc->owner, cnc);
    }
  });
}

TEST_F(LatheProgramLoadTest, TheStartSendsRegister100PerNodeAndAQueueQuery) {
  // The same register is written in both cases and just the sign differs: -65536 without the flag,
  // 65536 with kStartDirectEvents2.
  for (const auto& [flags, value] :
       {std::pair{0u, -65536.0}, std::pair{static_cast<unsigned>(kStartDirectEvents2), 65536.0}}) {
    // The driver keeps its recordings across the two rounds, so the counts are compared with those
    // taken before the load and back() picks the newest record.
    const size_t registersBefore = driver_.WithCode(kAxisRegisterWriteCode).size();
    const size_t queriesBefore = driver_.WithCode(-21).size();
    CncProgramStart start = Start();
    start.startFlags = flags;
    ASSERT_EQ(Load(start), kLoadStarted);
    const ChannelHeadRecord* node = started_.back()->latheChannel->headList;
    const std::vector<RecordedCommand> registers = driver_.WithCode(kAxisRegisterWriteCode);
    ASSERT_EQ(registers.size(), registersBefore + 1);
    // The record is compared byte for byte and carries the handle of the node's own command, not
    // that of the channel's command.
    EXPECT_EQ(registers.back().bytes,
              StartRegisterRecord(node->headCommand->handle, {'0', '2'}, value));
    const std::vector<RecordedCommand> queries = driver_.WithCode(-21);
    ASSERT_EQ(queries.size(), queriesBefore + 1);
    EXPECT_EQ(queries.back().bytes, QueueQueryRecord(node->headCommand->handle));
    End(started_.back());
  }
}

TEST_F(LatheProgramLoadTest, TheEndReturnsTheEParametersIntoTheParentsLocals) {
  struct Case {
    int32_t count;
    int32_t locals;
    int32_t written;
  };
  // The number written is the smaller of the requested count and the parent's locals: 5 of 32
  // gives 5, while 40 into 32 stops at 32 and so stays within the array.
  for (const Case& c : {Case{5, 32, 5}, Case{40, 32, 32}}) {
    std::vector<double> locals(static_cast<size_t>(c.locals), 0.0);
    ExecutionContext context{};
    context.localCount = static_cast<int16_t>(c.locals);
    context.locals = locals.data();
    CommandRecord* parent = nullptr;
    env_.Locked([&] {
      parent = CommandPool.NewCommand(EventWaitList);
      // The parent's code and the start's callerCode are both 77, which ties the channel to the
      // command waiting for it.
      parent->commandCode = 77;
      parent->returnList = ProcessStepList;
      parent->programContext = &context;
      parent->requestArgument = ArgumentPool.NewArgument(ArgumentList);
      // The request travels as raw bytes in the parent's argument record, with the count first.
      const IsoParameterArguments arguments{c.count, 1, 'L'};
      std::memcpy(parent->requestArgument->data, &arguments, sizeof arguments);
    });
    std::vector<double> parameters(50);
    // Values run 1, 2, 3 and so on, so a shifted copy shows and a zero means untouched. With a
    // count of 5, locals[4] ends as 5 and locals[5] stays 0.
    for (size_t i = 0; i < parameters.size(); ++i) parameters[i] = 1.0 + static_cast<double>(i);
    CncProgramStart start = Start();
    start.parent = parent;
    start.callerCode = 77;
    start.initialParameters = parameters.data();
    start.parameterCount = static_cast<int32_t>(parameters.size());
    ASSERT_EQ(Load(start), kLoadStarted);
    End(started_.back());
    for (int32_t i = 0; i < c.locals; ++i) {
      EXPECT_EQ(locals[static_cast<size_t>(i)], i < c.written ? 1.0 + i : 0.0) << i;
    }
    EXPECT_EQ(parent->owner, ProcessStepList) << "completed";
    env_.Locked([&] {
      // The context is a local of this loop, so the parent lets go of it before its record returns
      // to the pool.
      parent->programContext = nullptr;
      RecycleCommand(CommandPool, parent->owner, parent);
    });
  }
}

TEST_F(LatheProgramLoadTest, TheEndChargesToolLifeAcrossTheTickWrapAndReleasesTheHead) {
  // The clock starts at 2^32 - 60000, one minute before the tick counter wraps.
  win32::testing::ScopedManualClock clock(0xFFFFFFFFu - 60000u + 1u);
  ASSERT_EQ(Load(Start()), kLoadStarted);
  CommandRecord* command = started_.back();
  HeadArea& area = *GetHeadArea(command->latheChannel->headNumber);
  area.tools[2].number = 12;
  area.tools[2].MaxLife = 100.0;
  area.tools[2].RealLife = 50.0;
  area.toolInSpindle = 12;
  area.toolInSpindleRow = 2;
  // The stamp is set after the load, so the charge covers exactly the time advanced below.
  area.toolLifeStamp = clock->TickCount();
  clock->Advance(3 * 60000);  // across the wrap
  End(command);
  // The counter stands at 120000 after the wrap, and the unsigned difference from the stamp is
  // 180000 ms, or 3 minutes: 50 - 3 = 47.
  EXPECT_NEAR(area.tools[2].RealLife, 47.0, 1e-9);
  EXPECT_EQ(area.runState[0], 2) << "ended with its program open";
  EXPECT_NE(files_.Read(files_.File("c/SYS/tool.dat")).find("[T3]"), std::string::npos)
      << "the row's section, not the tool's number";
}

// A run ended within a roughing cycle (before its first rapid) leaves no armed path end and
// no inhibit the program did not ask for.
TEST_F(LatheProgramLoadTest, AnEndWithinARoughingCycleLeavesThePathFlagsAsTheProgramHadThem) {
  ASSERT_EQ(Load(Start()), kLoadStarted);
  CommandRecord* command = started_.back();
  // The head number is copied out here because End recycles the command it is read from.
  const int16_t head = command->latheChannel->headNumber;
  ProfileCycleBuffer* buf = nullptr;
  env_.Locked([&] { buf = NewProfileCycleBuffer(head); });
  ASSERT_NE(buf, nullptr);
  GetHeadArea(head)->profileCycleState = 3;
  buf->runStarted = 1;  // saved: no path open, G9
  CncMotionWords& words = *GetCncMotionWords(head);
  // Both words hold what a running cycle sets for itself. The buffer's saved values are zero, so
  // the end has to bring both back to 0.
  words.pathModeActive = 1;
  words.pathModeInhibit = 1;
  End(command);
  EXPECT_EQ(ProfileBufferOf(head), nullptr);
  EXPECT_EQ(GetHeadArea(head)->profileCycleState, 0);
  EXPECT_EQ(words.pathModeActive, 0);
  EXPECT_EQ(words.pathModeInhibit, 0);
}

TEST_F(LatheProgramLoadTest, AOneLineRunStartsOrGivesTwoAndHoldsNoArea) {
  GlobalVariables[kLatheFactorGlobal] = 1.0;  // as a program load leaves it
  CommandRecord* command = nullptr;
  // A line that cannot be prepared is refused with the result of a missing file, and it must
  // neither hand back a command nor keep the area.
  EXPECT_EQ(ReloadIsoProgramTornio("G9999", 0, nullptr, 0, &command), kLoadNotOpened);
  EXPECT_EQ(command, nullptr);
  EXPECT_EQ(GetHeadArea(0)->isoChannelInUse, 0);
  EXPECT_NE(env_.Log().find("G9999"), std::string::npos);
  ASSERT_EQ(ReloadIsoProgramTornio("G1 X50 Z-3", 0, nullptr, 0, &command), kLoadStarted);
  started_.push_back(command);
  EXPECT_EQ(command->owner, LatheChannelList);
  EXPECT_EQ(GetHeadArea(0)->runState[0], kRunStateOneLine);
  // X50 is a diameter, so the prepared target on the first axis is the radius 25.
  EXPECT_NEAR(command->latheChannel->currentBlock->lathe.prepared.target[0], 25.0, 1e-9)
      << "prepared at once";
  EXPECT_EQ(IsLatheHeadBusy(0), true);
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// Walks the list from position 1 until the pool returns null. The command is compared by address
// and not dereferenced, so the question can still be put after the record was recycled. The caller
// holds the lock.
bool OnLatheList(const CommandRecord* command) {
  for (int32_t k = 1;; ++k) {
    const CommandRecord* c = CommandPool.ListGetAt(LatheChannelList, k);
    if (c == nullptr) return false;
    if (c == command) return true;
  }
}

// A move's target of the axis named name (the entries of codes 5-8), NaN without one.
double TargetOf(const RecordedCommand& move, const std::string& name) {
  // The entry count is at byte 14. Entries are 16 bytes apart from byte 82, with the name first
  // and the value 8 bytes later: entry 0 has them at 82 and 90, entry 1 at 98 and 106. The limit
  // of 9 keeps a bad count from reading on past the entries.
  const int16_t count = FieldAt<int16_t>(move.bytes, 14);
  for (int n = 0; n < count && n < 9; ++n) {
    if (NameAt(move.bytes, 82 + 16 * static_cast<size_t>(n)) == name) {
      return FieldAt<double>(move.bytes, 90 + 16 * static_cast<size_t>(n));
    }
  }
  // NaN equals nothing, so a move without the axis fails the comparison instead of passing as 0.
  return std::nan("");
}

TEST_F(LatheProgramLoadTest, TheLatheThreadRunsTheCompanionThenTheProgramAndReportsOnce) {
  row_.axisAssigned[2] = 1;  // Z on AX1
  row_.axisKind[2] = 1;
  row_.axisIndex[2] = 1;
  files_.Write("c/TORNIO/SHAFT.def", "G0 X80 Z-2\r\n");
  CncProgramStart start = Start();
  start.key = 7;
  start.cookie = -1;
  CommandRecord* command = nullptr;
  // The load is called directly, not through Load, because the thread pass recycles this command
  // itself and the destructor must not do it again.
  ASSERT_EQ(LoadIsoProgramTornio(start, &command), kLoadStarted);
  bool running = true;
  // The passes stand in for the head thread. The loop ends once the channel has left the list, and
  // 64 passes bound it if that does not happen.
  for (int pass = 0; pass < 64 && running; ++pass) {
    (void)RunHeadBlockPass(LatheThreadKind());
    env_.Locked([&] { running = OnLatheList(command); });
  }
  ASSERT_FALSE(running) << "the channel ended and was recycled";
  const std::vector<RecordedCommand> rapids = driver_.WithCode(5);
  const std::vector<RecordedCommand> lines = driver_.WithCode(6);
  ASSERT_EQ(rapids.size(), 2u) << "the companion's G0, then the program's";
  ASSERT_EQ(lines.size(), 1u);
  // X words are halved and Z words are kept: X80, X60 and X40 arrive as 40, 30 and 20, while Z-2,
  // Z-5 and Z-20 arrive unchanged.
  EXPECT_EQ(TargetOf(rapids[0], "AX0"), 40.0) << "X80 is a diameter";
  EXPECT_EQ(TargetOf(rapids[0], "AX1"), -2.0);
  EXPECT_EQ(TargetOf(rapids[1], "AX0"), 30.0);
  EXPECT_EQ(TargetOf(rapids[1], "AX1"), -5.0);
  EXPECT_EQ(TargetOf(lines[0], "AX0"), 20.0);
  EXPECT_EQ(TargetOf(lines[0], "AX1"), -20.0);
  int completions = 0;
  // Other events are passed over; the count then shows that the change from companion to program
  // reports no completion of its own.
  for (const FiredEvent& e : env_.Events()) {
    if (e.name != "OnCompleteCommand") continue;
    ++completions;
    EXPECT_EQ(e.messageText, "ExecSubSystemProcess");
    EXPECT_EQ(e.secondParameter, 7) << "the start's key";
  }
  EXPECT_EQ(completions, 1);
  env_.Locked([&] { EXPECT_EQ(CommandPool.ListGetAt(LatheChannelList, 1), nullptr); });
  EXPECT_EQ(IsLatheHeadBusy(0), false) << "a next start finds the head free";
}

}  // namespace
}  // namespace server_testing
