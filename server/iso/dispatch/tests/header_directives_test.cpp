// The header directives of CNC, lathe and drilling channels on the FakeDriver and the
// language fake: the grammar, PLC beside and with WAIT, WAIT on heads and on the head's
// program (consumed once ended), ISO on another process of the kind (the last chosen one from
// calvorin.ini, the extension retry); on CNC heads the table files inside and outside the
// permitted folders and the configuration block.
#include "server/iso/dispatch/header_directives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_channel_end.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/heads/restart_replay.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_channel_end.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// The bit is 1 shifted left by the head number, so head 10 gives 0x400. It holds while
// Multiprocesso is on, where a channel's head is its row's headNumber and not the row's index.
constexpr uint32_t kHeadA = 1u << 10;  // the done bit of HEADA's head (its number, 10)

// Blanks are dropped even inside a word (CY CLE gives CYCLE), the keyword is raised to upper case
// and the value stops at a carriage return. The pairs of long texts sit on both sides of a limit:
// 254 characters parse and 255 fail, a keyword of 94 characters parses and one of 95 fails.
TEST(HeaderDirectiveGrammar, KeywordAndValueWithoutBlanks) {
  struct Case {
    std::string text;
    bool parsed;
    const char* keyword;
    bool assigned;
    const char* value;
  };
  const Case cases[] = {
      {"PLC = CY CLE", true, "PLC", true, "CYCLE"},
      {"\tiso=A%B\rrest", true, "ISO", true, "A%B"},
      {"WAIT", true, "WAIT", false, ""},
      {"FOO=1", true, "FOO", true, "1"},
      {"X=" + std::string(252, 'A'), true, "X", true, ""},
      {"X=" + std::string(253, 'A'), false, "", false, ""},
      {std::string(94, 'K') + "=1", true, "", true, "1"},
      {std::string(95, 'K') + "=1", false, "", false, ""},
  };
  for (const Case& c : cases) {
    HeaderDirective d;
    ASSERT_EQ(ParseHeaderDirective(c.text, d), c.parsed) << c.text.size();
    if (!c.parsed) continue;
    // An empty keyword in the table means it is not compared, as for the 94-character one, where
    // only the parse and the value matter.
    if (c.keyword[0] != '\0') {
      EXPECT_EQ(d.keyword, c.keyword) << c.text;
    }
    EXPECT_EQ(d.assigned, c.assigned) << c.text;
    // An empty value is compared just for short texts: WAIT must really give an empty value, while
    // the 254-character line leaves its long value unchecked.
    if (c.value[0] != '\0' || c.text.size() < 20) {
      EXPECT_EQ(d.value, c.value) << c.text;
    }
  }
}

// What a head kind's channel is to the tests.
struct DirectiveHeadKind {
  const char* name;
  // Selects the kind's channel inside a command record. It also serves as the kind's identity: the
  // helpers compare it to choose the reader, the loader and the block member.
  IsoChannelRecord* CommandRecord::*channel;
  // The address of the global list pointer, not the list, so the static tables below can be built
  // before the lists exist; it is dereferenced at each use.
  CommandList** channelList;
  CommandList** waitedProgramList;  // where PLC=name%WAIT parks the channel
  // The word that stands for a program name in ISO=word%process and makes the directive look up
  // the process's last choice.
  const char* lastChosenProgram;
  ChannelSettings& (*settings)();
  // Runs the directive in the current block and nothing else; executeBlock is the whole block
  // step, which has to recognise the '>' line and pass it on.
  int16_t (*execute)(CommandRecord* channel);
  int16_t (*executeBlock)(CommandRecord* channel);
};

// Returns the writable text inside the channel's current block, so a test can plant a line there
// without reading it from a program. The command must have a channel of this kind, as nothing here
// checks for null.
char* BlockText(const DirectiveHeadKind& kind, CommandRecord* command) {
  IsoBlockBuffer& buffer = *(command->*kind.channel)->currentBlock;
  if (kind.channel == &CommandRecord::latheChannel) return buffer.lathe.text;
  if (kind.channel == &CommandRecord::drillChannel) return buffer.drill.text;
  return buffer.cnc.text;
}

// The next block of the program, through the kind's reader: 1 a block.
int16_t ReadBlock(const DirectiveHeadKind& kind, CommandRecord* command) {
  IsoChannelRecord& record = *(command->*kind.channel);
  if (kind.channel == &CommandRecord::latheChannel) {
    return ReadNextBlockTornio(command, record.currentBlock->lathe, record.lathePreparedRing);
  }
  if (kind.channel == &CommandRecord::drillChannel) {
    return ReadNextBlockForatrice(command, record.currentBlock->drill, record.drillPreparedRing);
  }
  return ReadNextBlockCnc(command, record.currentBlock->cnc, record.preparedRing);
}

// The initialisers go by position. The two lists share one type and so do the two executors, so
// swapping them would still compile and show up just as failing tests. The tables are static
// because the suites take their addresses as parameters.
const DirectiveHeadKind kCncKind{
    "Cnc",    &CommandRecord::cncChannel, &CncChannelList,           &CncChildWaitList,
    "ISOCNC", CncChannelSettings,         ExecuteHeaderDirectiveCnc, ExecuteCncBlock};
const DirectiveHeadKind kLatheKind{"Lathe",
                                   &CommandRecord::latheChannel,
                                   &LatheChannelList,
                                   &LatheMacroWaitList,
                                   "ISOTORNIO",
                                   LatheChannelSettings,
                                   ExecuteHeaderDirectiveTornio,
                                   ExecuteLatheBlock};
const DirectiveHeadKind kDrillKind{"Drill",
                                   &CommandRecord::drillChannel,
                                   &DrillChannelList,
                                   &DrillMacroWaitList,
                                   "ISOForatrice",
                                   DrillChannelSettings,
                                   ExecuteHeaderDirectiveForatrice,
                                   ExecuteDrillBlock};

// Without this the test names would end in the parameter's index; googletest needs these names to
// be unique and free of blanks.
std::string KindName(const testing::TestParamInfo<const DirectiveHeadKind*>& info) {
  return info.param->name;
}

// Channel HEADA on head 0 (row 0 with Multiprocesso), rows HEADB (1) and HEADC (2) with
// their own heads, of the kind's rows; programs in C:\CNC\, the system folder C:\SYS\.
class HeaderDirectiveTest : public IsoParserFixture,
                            public testing::WithParamInterface<const DirectiveHeadKind*> {
 protected:
  // The body sets up services, folders, axes and head rows before it starts HEADA's channel,
  // because the load works on all of them. The parameter is already available in a googletest
  // constructor.
  HeaderDirectiveTest() : kind_(*GetParam()) {
    SetExecutiveServices(&services_);
    Paths().PathSistema = "C:\\SYS\\";
    Paths().PathPartProgramCNC = "C:\\CNC\\";
    // The temporary folder's "c" directory stands for drive C:, so C:\CNC\A.PRG in a directive is
    // c/CNC/A.PRG on disk.
    std::filesystem::create_directories(files_.File("c/SYS"));
    std::filesystem::create_directories(files_.File("c/CNC"));
    for (int i = 0; i < 3; ++i) {
      axes_[i] = AxisDefinition{};
      std::snprintf(axes_[i].name, sizeof axes_[i].name, "AX%d", i);
      axes_[i].number = static_cast<int16_t>(11 + i);
      // One bit per axis makes a channel's mask show which axes its processes use: AX0 alone gives
      // 1, all three give 1 + 2 + 4 = 7.
      axes_[i].machineGroupMask = 1u << i;
      AxisTable[i] = &axes_[i];
    }
    savedAxisCount_ = AxisCount;
    AxisCount = 3;
    const char* names[] = {"HEADA", "HEADB", "HEADC"};
    // Generic because the drilling rows are a different type with the same members. Row k gets
    // head number 10 + k and axis k alone, so the three processes share no axis and can run side
    // by side.
    auto fill = [&](auto& row, int k) {
      row.headNumber = static_cast<int16_t>(10 + k);
      win32::CopyText(row.processName, sizeof row.processName, names[k]);
      row.axisAssigned[0] = 1;
      row.axisKind[0] = 1;
      row.axisIndex[0] = static_cast<int16_t>(k);
    };
    for (int k = 0; k < 3; ++k) {
      rows_[k] = HeadSettings{};
      drillRows_[k] = DrillHeadSettings{};
      fill(rows_[k], k);
      fill(drillRows_[k], k);
      // Both row arrays are filled, but just the table of the kind under test points at them; the
      // other kinds keep a head count of 0.
      if (IsCnc()) CncHeadTable[k] = &rows_[k];
      if (IsLathe()) {
        rows_[k].interpreter = 2;
        LatheHeadTable[k] = &rows_[k];
      }
      if (IsDrill()) {
        drillRows_[k].interpreter = 1;
        DrillHeadTable[k] = &drillRows_[k];
      }
    }
    (IsCnc() ? CncHeadCount : IsLathe() ? LatheHeadCount : DrillHeadCount) = 3;
    // Must be set before the start below, since it decides the head a channel gets: with it HEADB
    // runs on head 11, without it on the first free head.
    kind_.settings().Multiprocesso = 1;
    // This word and PendingDoneBits are global and are consumed by a WAIT. A bit left over from
    // another test would let a WAIT pass without waiting.
    IsoWaitWords()[1] = 0;
    PendingDoneBits = 0;
    files_.Write("c/CNC/A.PRG", "G1 X1\r\nM30\r\n");
    // Process number 10 ties the channel to row 0. Most tests overwrite its current block through
    // Run instead of reading on in A.PRG.
    channel_ = Start("C:\\CNC\\A.PRG", 10);
    // Registered under its full path, so PLC=CYCLE finds a program to start, while a name such as
    // NOSUCH has none and fails.
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("CYCLE"), {{"", 1, "NOP"}});
  }
  ~HeaderDirectiveTest() override {
    env_.Locked([&] {
      // Takes entry 1 again and again because recycling removes it from the list; the positions
      // count from 1 and a null ends the loop. The tasks go before the channels, as a task started
      // with %WAIT still refers to its channel.
      while (CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1)) {
        RecycleCommand(CommandPool, ProcessStepList, task);
      }
      for (CommandRecord* command : started_) {
        EndChannel(command);
        // Recycled from whatever list holds it now, since a test may leave a channel parked in a
        // wait list.
        RecycleCommand(CommandPool, command->owner, command);
      }
    });
    // The axes and head rows are members of the fixture, so the global tables must let go of them
    // before they are destroyed.
    for (auto& slot : AxisTable) slot = nullptr;
    AxisCount = savedAxisCount_;
    for (auto& row : CncHeadTable) row = nullptr;
    for (auto& row : LatheHeadTable) row = nullptr;
    for (auto& row : DrillHeadTable) row = nullptr;
    CncHeadCount = LatheHeadCount = DrillHeadCount = 0;
    CncChannelSettings() = ChannelSettings{};
    LatheChannelSettings() = ChannelSettings{};
    DrillChannelSettings() = ChannelSettings{};
    IsoWaitWords()[1] = 0;
    PendingDoneBits = 0;
    // Withdrawn last, after the channels have been ended with the services still in place.
    SetExecutiveServices(nullptr);
  }

  bool IsCnc() const { return kind_.channel == &CommandRecord::cncChannel; }
  bool IsLathe() const { return kind_.channel == &CommandRecord::latheChannel; }
  bool IsDrill() const { return kind_.channel == &CommandRecord::drillChannel; }
  IsoChannelRecord& Record(CommandRecord* command) const { return *(command->*kind_.channel); }
  CommandList* ChannelList() const { return *kind_.channelList; }

  CommandRecord* Start(const char* path, int16_t process) {
    // The drilling start record is accepted by all three loaders, so one record serves every kind.
    DrillProgramStart start;
    start.path = path;
    const std::string_view p(path);
    // The name is what follows the last backslash: in C:\CNC\A.PRG that is at index 6, so the name
    // starts at 7. With no backslash, npos + 1 wraps to 0 and the whole text is the name.
    start.name = p.substr(p.rfind('\\') + 1);
    start.processNumber = process;
    CommandRecord* command = nullptr;
    const int16_t result = IsCnc()     ? LoadIsoProgramCnc(start, &command)
                           : IsLathe() ? LoadIsoProgramTornio(start, &command)
                                       : LoadIsoProgramForatrice(start, &command);
    EXPECT_EQ(result, kLoadStarted) << path;
    // Kept even if the result was not the expected one, so the destructor still ends a channel
    // that did come into being.
    if (command != nullptr) started_.push_back(command);
    return command;
  }
  void EndChannel(CommandRecord* command) {
    if (IsCnc()) {
      // Ends the channel but leaves its command record in the list: both callers recycle it
      // afterwards, inside the lock they already hold.
      EndIsoProcessCnc(command, 0);
    } else if (IsLathe()) {
      EndIsoProcessTornio(command, 0);
    } else {
      (void)EndIsoProcessForatrice(command, 0, kDrillEndNow);
    }
  }
  // Ends a started channel as its thread does (its head's done bit is set).
  void End(CommandRecord* command) {
    // Forgotten first, or the destructor would end and recycle the same record a second time. A
    // test that ends channel_ itself must also set it to null.
    std::erase(started_, command);
    env_.Locked([&] {
      EndChannel(command);
      RecycleCommand(CommandPool, command->owner, command);
    });
  }
  int16_t Run(const std::string& text, CommandRecord* channel = nullptr) {
    CommandRecord* on = channel != nullptr ? channel : channel_;
    // Overwrites the current block with the line as a reader would leave it, '>' included. The
    // program does not advance, so a test can run many directives on one channel.
    win32::CopyText(BlockText(kind_, on), kIsoLineChars, ">" + text);
    int16_t result = 0;
    env_.Locked([&] { result = kind_.execute(on); });
    return result;
  }
  // A channel a directive started for the process (ended with the fixture), or null.
  CommandRecord* StartedFor(int16_t process) {
    // Skips channel_ and the channels already noted in started_; what is left with this process
    // number was started by a directive. The list's positions count from 1, and a null ends the
    // search.
    for (int32_t at = 1; CommandRecord* command = CommandPool.ListGetAt(ChannelList(), at); ++at) {
      if (command != channel_ && command->*kind_.channel != nullptr &&
          Record(command).processNumber == process &&
          std::find(started_.begin(), started_.end(), command) == started_.end()) {
        // Noting it hands it to the destructor and also hides it from the next call, which would
        // find just a newer channel of that process.
        started_.push_back(command);
        return command;
      }
    }
    return nullptr;
  }
  void BackToItsList() {
    env_.Locked([&] {
      // Moves a parked channel back without ending its wait, so a wait word set by the directive
      // stays and the test must clear it itself.
      if (channel_->owner != ChannelList())
        CommandPool.MoveCommand(channel_->owner, ChannelList(), channel_);
    });
  }
  // New tasks join the end of the list and positions count from 1, so the task count is also the
  // newest one's position.
  static CommandRecord* NewestTask() { return CommandPool.ListGetAt(ProcessStepList, Tasks()); }

  const DirectiveHeadKind& kind_;
  // Declared before registry_, which is built from it.
  win32::testing::TempFolder files_;
  win32::testing::ScopedRegistry registry_{files_};
  RecordingDriverLink driver_;
  IsoExecutiveServices services_;
  AxisDefinition axes_[3];
  HeadSettings rows_[3];
  DrillHeadSettings drillRows_[3];
  int16_t savedAxisCount_ = 0;
  // The channels the destructor still has to end: Start and StartedFor add to it, End removes from
  // it.
  std::vector<CommandRecord*> started_;
  CommandRecord* channel_ = nullptr;
};

// Every kind: the directives the three share.
INSTANTIATE_TEST_SUITE_P(Heads, HeaderDirectiveTest,
                         testing::Values(&kCncKind, &kLatheKind, &kDrillKind), KindName);

// The kinds that run without Multiprocesso too.
class HeaderDirectiveMultiprocessoTest : public HeaderDirectiveTest {};
// The empty subclass gives these tests a parameter list of their own; the parent's tests are not
// inherited and do not run again here.
INSTANTIATE_TEST_SUITE_P(Heads, HeaderDirectiveMultiprocessoTest,
                         testing::Values(&kCncKind, &kLatheKind), KindName);

// The CNC head's own directives: the table files and the configuration block.
class CncHeaderDirectiveTest : public HeaderDirectiveTest {};
INSTANTIATE_TEST_SUITE_P(Heads, CncHeaderDirectiveTest, testing::Values(&kCncKind), KindName);

// Covers the path from file to executor that Run bypasses. Process 11 is HEADB, so this channel
// runs beside the fixture's own.
TEST_P(HeaderDirectiveTest, AProgramsDirectiveLineReachesTheExecutorAsItsBlock) {
  files_.Write("c/CNC/D.PRG", "> PLC = CYCLE\r\nG1 X1\r\nM30\r\n");
  CommandRecord* d = Start("C:\\CNC\\D.PRG", 11);
  int16_t read = 0;
  env_.Locked([&] { read = ReadBlock(kind_, d); });
  ASSERT_EQ(read, 1);
  ASSERT_EQ(BlockText(kind_, d)[0], '>') << BlockText(kind_, d);
  const int32_t tasks = Tasks();
  int16_t result = -1;
  env_.Locked([&] { result = kind_.execute(d); });
  EXPECT_EQ(result, kDirectiveDone);
  EXPECT_EQ(Tasks(), tasks + 1) << "CYCLE runs";
  // The executed directive must not stay as the current block, or it would start CYCLE again; the
  // read brings in the line after it.
  env_.Locked([&] { read = ReadBlock(kind_, d); });
  EXPECT_NE(BlockText(kind_, d)[0], '>') << BlockText(kind_, d);
}

TEST_P(HeaderDirectiveTest, TheBlockStepRunsADirectiveLineAndAFailedOneIsItsResult) {
  files_.Write("c/CNC/D.PRG", "> PLC = CYCLE\r\n> WAIT=NOBODY\r\nM30\r\n");
  CommandRecord* d = Start("C:\\CNC\\D.PRG", 11);
  auto next = [&] {
    int16_t read = 0;
    int16_t step = -1;
    env_.Locked([&] {
      read = ReadBlock(kind_, d);
      // Each block starts from step 0 and a zero counter, so a count above the limit afterwards
      // can come just from the directive itself.
      d->blockStep = 0;
      d->stepCounter = 0;
      if (read == 1) step = kind_.executeBlock(d);
    });
    EXPECT_EQ(read, 1);
    return step;
  };
  const int32_t tasks = Tasks();
  EXPECT_EQ(next(), kBlockStepDone);
  EXPECT_EQ(Tasks(), tasks + 1) << "CYCLE runs";
  EXPECT_GT(d->stepCounter, ConsecutiveBlockLimit(Settings().NumeroIstruzioniMax))
      << "the thread turns to its other channels";
  EXPECT_EQ(next(), kDirectiveError) << "the thread logs it and ends the program";
  // A WAIT that fails on an unknown name must leave the channel where it was; parked, it would
  // have no event to release it.
  EXPECT_EQ(d->owner, ChannelList());
}

// A restart search or a replay run meets the directive as a run does.
TEST_P(HeaderDirectiveTest, AReplayRunsTheDirective) {
  // Planted by hand instead of through Run, which would call the normal executor and not the
  // replay's.
  win32::CopyText(BlockText(kind_, channel_), kIsoLineChars, ">PLC=CYCLE");
  const int32_t tasks = Tasks();
  int16_t result = -1;
  env_.Locked([&] {
    result = IsCnc()     ? ReplayHeaderDirectiveCnc(channel_)
             : IsLathe() ? ReplayHeaderDirectiveTornio(channel_)
                         : ReplayHeaderDirectiveForatrice(channel_);
  });
  EXPECT_EQ(result, kDirectiveDone);
  EXPECT_EQ(Tasks(), tasks + 1) << "CYCLE runs";
}

// The same through the kind's block step: its replay hands the '>' line to the directive.
TEST_P(HeaderDirectiveTest, TheBlockStepOfAReplayRunAndOfARestartSearchRunsADirectiveLine) {
  files_.Write("c/CNC/D.PRG", "> PLC = CYCLE\r\nM30\r\n");
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "restart search" : "replay run");
    // The first pass's channel still holds process 11 when the second starts, so the search runs
    // on 12.
    CommandRecord* d = Start("C:\\CNC\\D.PRG", search ? 12 : 11);
    ASSERT_NE(d, nullptr);
    IsoChannelRecord& r = Record(d);
    if (search) {
      r.restartSwitch = 1;
      // Far beyond the program's two lines, so the search is still going on when the directive is
      // met.
      r.restartBlock = 1000000;  // not met here
    } else {
      r.directEvent8 = 1;
    }
    int16_t read = 0;
    int16_t step = -1;
    const int32_t tasks = Tasks();
    env_.Locked([&] {
      read = ReadBlock(kind_, d);
      d->blockStep = 0;
      d->stepCounter = 0;
      if (read == 1) step = kind_.executeBlock(d);
    });
    ASSERT_EQ(read, 1);
    EXPECT_EQ(step, kBlockStepDone);
    EXPECT_EQ(Tasks(), tasks + 1) << "CYCLE runs";
  }
}

// A keyword without its value does nothing and is no error: a bare WAIT does not park the channel,
// and a bare PLC starts no task. The closing line of a configuration block is ignored too while
// none is open.
TEST_P(HeaderDirectiveTest, UnknownKeywordsAndValueKeywordsWithoutAssignmentAreIgnored) {
  const int32_t tasks = Tasks();
  for (const char* text :
       {"FOO=1", "PLC", "WAIT", "ISO", "FILE_TOOL", "FINE_CONFIGURA_TESTE_CNC"}) {
    EXPECT_EQ(Run(text), kDirectiveDone) << text;
  }
  EXPECT_EQ(Tasks(), tasks);
  EXPECT_EQ(channel_->owner, ChannelList());
  if (!IsCnc()) {
    // The table files and the configuration block are the CNC head's.
    EXPECT_EQ(Run("FILE_TOOL=C:\\SYS\\mytool.dat"), kDirectiveDone);
    EXPECT_FALSE(std::filesystem::exists(files_.File("c/SYS/mytool.dat")));
    EXPECT_EQ(Run("CONFIGURA_TESTE_CNC"), kDirectiveDone);
    EXPECT_EQ(Record(channel_).configurationOpen, 0);
  } else {  // the one grammar's limits, once (a lathe or drilling block holds 127)
    // The text goes straight to the executor, so the size of the block buffer plays no part and
    // the grammar's limits of 254 and 94 characters answer.
    env_.Locked([&] {
      EXPECT_EQ(ExecuteHeaderDirectiveTextCnc(channel_, std::string(255, 'A')), kDirectiveError);
      EXPECT_EQ(ExecuteHeaderDirectiveTextCnc(channel_, std::string(95, 'K') + "=1"),
                kDirectiveError);
    });
  }
}

TEST_P(HeaderDirectiveTest, WaitForPlcWaitsUntilTheProgramEndsOnlyWhileItRuns) {
  // HEADA runs on the area of its number, 10.
  PendingDoneBits = kHeadA;  // an earlier program's end: the start clears it
  ASSERT_EQ(Run("PLC=CYCLE"), kDirectiveDone);
  // If the stale bit survived the start, the WAIT=PLC below would take it for CYCLE's end and let
  // the channel run on beside it.
  EXPECT_EQ(PendingDoneBits, 0u);
  CommandRecord* cycle = NewestTask();
  EXPECT_EQ(static_cast<uint32_t>(cycle->doneBits), kHeadA) << "head 10's bit";
  EXPECT_EQ(channel_->owner, ChannelList()) << "it runs beside the channel";

  ASSERT_EQ(Run("WAIT=PLC"), kDirectiveDone);
  EXPECT_EQ(channel_->owner, EventWaitList);
  EXPECT_EQ(channel_->awaitedDoneBits, kHeadA);
  // The task's done bit matches the channel's awaited bit, so its end moves the channel back to
  // its list.
  env_.Locked([&] { EndGpTask(cycle); });
  EXPECT_EQ(channel_->owner, ChannelList()) << "CYCLE's end releases the channel";
  EXPECT_EQ(PendingDoneBits, 0u) << "consumed by the wait";

  // Ended before the WAIT: no wait, and the bit is consumed.
  ASSERT_EQ(Run("PLC=CYCLE"), kDirectiveDone);
  // With nobody waiting, the end leaves its bit pending, and the next WAIT=PLC finds it there.
  env_.Locked([&] { EndGpTask(NewestTask()); });
  EXPECT_EQ(PendingDoneBits, kHeadA);
  ASSERT_EQ(Run("WAIT=PLC"), kDirectiveDone);
  EXPECT_EQ(channel_->owner, ChannelList());
  EXPECT_EQ(PendingDoneBits, 0u);

  EXPECT_EQ(Run("PLC=NOSUCH"), kDirectiveError);
}

TEST_P(HeaderDirectiveTest, PlcWithWaitParksTheChannelOnItsProgram) {
  ASSERT_EQ(Run("PLC=CYCLE%WAIT"), kDirectiveDone);
  EXPECT_EQ(channel_->owner, *kind_.waitedProgramList);
  // The link tells which channel the task serves. Unlike WAIT=PLC, the channel waits in the kind's
  // own list and not in the event list.
  EXPECT_EQ(NewestTask()->servedCommand, channel_);
  // CYCLE is not ended in this test, so nothing else brings the channel back.
  BackToItsList();
}

TEST_P(HeaderDirectiveTest, WaitForHeadsConsumesWhatHasEndedAndWaitsForTheRest) {
  files_.Write("c/CNC/B.PRG", "M30\r\n");
  files_.Write("c/CNC/C.PRG", "M30\r\n");
  CommandRecord* b = Start("C:\\CNC\\B.PRG", 11);
  CommandRecord* c = Start("C:\\CNC\\C.PRG", 12);
  ASSERT_EQ(Record(b).headNumber, 11) << "the area of HEADB's number, not its row";
  ASSERT_EQ(Record(c).headNumber, 12);
  End(b);
  // HEADB's bit 11 is already set, so the directive takes it away and leaves just bit 12 to wait
  // for.
  ASSERT_EQ(Run("WAIT=HEADB%HEADC"), kDirectiveDone);
  EXPECT_EQ(channel_->owner, EventWaitList);
  EXPECT_EQ(channel_->secondWaitWord, 1u << 12) << "HEADC alone";
  End(c);
  EXPECT_EQ(channel_->owner, ChannelList()) << "HEADC's end releases it";

  // Both ended and consumed: the same WAIT waits for both again.
  ASSERT_EQ(Run("WAIT=HEADB%HEADC"), kDirectiveDone);
  // Bits 11 and 12 together, 0x800 + 0x1000 = 0x1800: the earlier ends no longer count, so a loop
  // of ISO and WAIT works on each pass.
  EXPECT_EQ(channel_->secondWaitWord, (1u << 11) | (1u << 12));
  BackToItsList();
  // Moving the channel back leaves this word set, and the next directive has to start without a
  // pending wait.
  channel_->secondWaitWord = 0;

  EXPECT_EQ(Run("WAIT=NOBODY"), kDirectiveError);
}

TEST_P(HeaderDirectiveMultiprocessoTest,
       WithoutMultiprocessoAWaitFollowsTheProcesssRunningChannel) {
  // Switched off after the fixture has started HEADA; the channels started from here on take the
  // first free head instead of their row's number.
  kind_.settings().Multiprocesso = 0;
  files_.Write("c/CNC/B.PRG", "M30\r\n");
  files_.Write("c/CNC/X.PRG", "M30\r\n");
  if (IsLathe()) {
    // Every lathe row drives the same axes now: one channel at a time, A's own.
    End(channel_);
    channel_ = nullptr;
    CommandRecord* c = Start("C:\\CNC\\B.PRG", 12);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Record(c).headNumber, 1) << "the first free head, not HEADC's row 2";
    // The argument is the row's index, the result the head its running channel uses, or -1 if
    // there is none.
    EXPECT_EQ(ProcessHeadTornio(2), 1);
    EXPECT_EQ(ProcessHeadTornio(1), -1) << "HEADB runs nowhere: it has ended";
    ASSERT_EQ(Run("WAIT=HEADB", c), kDirectiveDone);
    EXPECT_EQ(c->owner, ChannelList());
    End(c);
    return;
  }
  // Process 99 belongs to no row and is here to occupy head 1. HEADB then lands on head 2, which
  // differs from its row 1, so a WAIT that used the row would be caught.
  ASSERT_NE(Start("C:\\CNC\\X.PRG", 99), nullptr);  // takes head 1
  CommandRecord* b = Start("C:\\CNC\\B.PRG", 11);
  const int16_t head = Record(b).headNumber;
  ASSERT_EQ(head, 2) << "not HEADB's row 1";
  ASSERT_EQ(Run("WAIT=HEADB%HEADC"), kDirectiveDone) << "HEADC runs nowhere: it has ended";
  // Head 2 gives 1 << 2 = 4; HEADC adds no bit, or the channel would wait for an end that cannot
  // come.
  EXPECT_EQ(channel_->secondWaitWord, 1u << head);
  End(b);
  EXPECT_EQ(channel_->owner, ChannelList());
}

TEST_P(HeaderDirectiveTest, IsoStartsTheLastChosenOrTheNamedProgramOnTheProcess) {
  files_.Write("c/P/B.PRG", "M30\r\n");
  // The section is the process name. HEADB's program lies outside the program folder, so its
  // stored path must be used as it stands; -999 marks that nothing was chosen.
  files_.Write("c/SYS/calvorin.ini",
               "[HEADB]\r\nUltimoProgrammaScelto=C:\\P\\B.PRG\r\n"
               "[HEADC]\r\nUltimoProgrammaScelto=-999\r\n");
  // A stale end of HEADB, which the start has to clear just as PLC does, or a later WAIT=HEADB
  // would pass while B.PRG still runs.
  IsoWaitWords()[1] = 1u << 11;  // HEADB's head ended before
  const std::string lastChosen = kind_.lastChosenProgram;
  ASSERT_EQ(Run("ISO=" + lastChosen + "%HEADB"), kDirectiveDone);
  CommandRecord* b = StartedFor(11);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(Record(b).programName, "B.PRG");
  EXPECT_EQ(Record(b).headNumber, 11);
  EXPECT_EQ(IsoWaitWords()[1], 0u) << "a WAIT on HEADB waits for this run";
  EXPECT_EQ(Run("ISO=" + lastChosen + "%HEADC"), kDirectiveError) << "no last-chosen program";
  EXPECT_EQ(Run("ISO=PART"), kDirectiveError) << "no process part";

  // By number, from the program folder, with the extension on the second try.
  files_.Write("c/CNC/PART.PRG", "M30\r\n");
  EXPECT_EQ(Run("ISO=PART%NOBODY"), kDirectiveError) << "neither a process nor a number";
  // C:\CNC\PART does not exist, so the first try fails and the second finds PART.PRG. The number
  // 12 names HEADC's process directly.
  ASSERT_EQ(Run("ISO=PART%12"), kDirectiveDone);
  CommandRecord* part = StartedFor(12);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(Record(part).programName, "PART.PRG");
  EXPECT_EQ(Run("ISO=NONE%12"), kDirectiveError);
}

TEST_P(CncHeaderDirectiveTest, TableFilesOnlyFromPermittedFoldersAndTheToolIsCleared) {
  HeadArea& area = *GetHeadArea(channel_->cncChannel->headNumber);
  // Values that differ from the cleared state 0 and -1, so the checks can tell a reset from an
  // untouched spindle.
  area.toolInSpindle = 4;
  area.toolInSpindleRow = 3;
  for (const char* text : {"FILE_TOOL=C:\\OTHER\\tool.dat", "FILE_TOOL=C:\\SYS\\..\\tool.dat",
                           "FILE_ORIGINE=C:\\OTHER\\origin.dat"}) {
    EXPECT_EQ(Run(text), kDirectiveError) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(files_.File("c/OTHER/tool.dat")));
  EXPECT_FALSE(std::filesystem::exists(files_.File("c/tool.dat")));
  EXPECT_EQ(area.toolInSpindle, 4);

  ASSERT_EQ(Run("FILE_TOOL=C:\\SYS\\mytool.dat"), kDirectiveDone);
  EXPECT_TRUE(std::filesystem::exists(files_.File("c/SYS/mytool.dat"))) << "with its defaults";
  // Row 3 referred to the table used before; after the change of file it could point at another
  // tool.
  EXPECT_EQ(area.toolInSpindle, 0);
  EXPECT_EQ(area.toolInSpindleRow, -1);
}

TEST_P(CncHeaderDirectiveTest, AConfigurationBlockReplacesTheChannelsProcesses) {
  // BASE fills row 0, TESTA1 row 1 and TESTA2 row 2. Two heads may name the same axis, as AX2
  // here, and the text after a semicolon is dropped, which leaves K1 as the key.
  for (const char* line :
       {"CONFIGURA_TESTE_CNC", "BASE_X=AX0", "BASE_NUMEROTESTA=20", "TESTA1_X=AX1", "TESTA1_Y=AX2",
        "TESTA2_Z = AX2", "TESTA2_CHIAVEINPUTCONTROLLO=K1;note"}) {
    ASSERT_EQ(Run(line), kDirectiveDone) << line;
  }
  EXPECT_EQ(channel_->cncChannel->headList->next, nullptr) << "the old process until the end";
  // Still AX0's bit alone: the lines so far have filled rows and changed nothing in the running
  // channel.
  EXPECT_EQ(channel_->cncChannel->machineGroupMask, 0x1u);
  ASSERT_EQ(Run("FINE_CONFIGURA_TESTE_CNC"), kDirectiveDone);
  std::vector<uint32_t> bits;
  for (const ChannelHeadRecord* node = channel_->cncChannel->headList; node != nullptr;
       node = node->next) {
    bits.push_back(node->doneBit);
    ASSERT_NE(node->headCommand, nullptr);
    EXPECT_NE(node->headCommand->handle, 0);
  }
  // The process at position n of the list gets bit 1 << n, and their sum 1 + 2 + 4 is the 7
  // expected in allChildrenBits.
  EXPECT_EQ(bits, (std::vector<uint32_t>{1, 2, 4}));
  const ChannelHeadRecord& base = *channel_->cncChannel->headList;
  EXPECT_EQ(base.headNumber, 20);
  // Slots 0, 1 and 2 are X, Y and Z; the index is the axis's place in AxisTable, not its number.
  EXPECT_EQ(base.slots[0].index, 0);
  EXPECT_EQ(base.next->slots[1].index, 2) << "TESTA1_Y";
  EXPECT_EQ(base.next->next->slots[2].index, 2) << "TESTA2_Z";
  EXPECT_EQ(channel_->cncChannel->allChildrenBits, 7u);
  EXPECT_EQ(channel_->cncChannel->machineGroupMask, 0x7u) << "the new processes' axes";
  // The rows stay with the channel after the block has closed.
  EXPECT_STREQ(channel_->cncChannel->configurationRows[2]->controlInputKey, "K1");
  EXPECT_EQ(channel_->cncChannel->configurationOpen, 0);
}

TEST_P(CncHeaderDirectiveTest, ABlockOpenAtTheChannelsEndGoesWithTheChannel) {
  const int64_t blocks = LiveBlockCount();
  ASSERT_EQ(Run("CONFIGURA_TESTE_CNC"), kDirectiveDone);
  ASSERT_EQ(Run("BASE_X=AX0"), kDirectiveDone);
  ASSERT_EQ(Run("TESTA1_X=AX1"), kDirectiveDone);
  // The base row and TESTA1's row take one pool block each; the opening line takes none.
  EXPECT_EQ(LiveBlockCount(), blocks + 2) << "two rows";
  End(channel_);
  channel_ = nullptr;
}

TEST_P(CncHeaderDirectiveTest, ABadConfigurationLineFailsTheBlockWith172) {
  struct Case {
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {{"BASE_X=AX0", "TESTA2_X=AX1"}},  // TESTA2 without TESTA1
      {{"TESTA1_X=AX1"}},                // no base row
      {{"BASE_MANDRINO=AX0"}},           // no spindle of that name, and no base row
      {{"BASE_X=AX0", "TESTA1_X=NOAXIS"}},
  };
  for (const Case& c : cases) {
    // Opening a new block for each case works because the failed line of the case before has
    // closed its own.
    ASSERT_EQ(Run("CONFIGURA_TESTE_CNC"), kDirectiveDone);
    int16_t last = kDirectiveDone;
    // Just the last line's result is kept: the lines before it prepare the rows that the bad one
    // needs to fail for its own reason.
    for (const char* line : c.lines) last = Run(line);
    EXPECT_EQ(last, kDirectiveError) << c.lines.back();
    EXPECT_EQ(channel_->cncChannel->configurationOpen, 0);
    for (const HeadSettings* row : channel_->cncChannel->configurationRows) {
      EXPECT_EQ(row, nullptr) << "every row slot freed";
    }
  }
  EXPECT_NE(env_.Log().find("Istruzione non corretta"), std::string::npos) << env_.Log();
  // Processes are replaced at the closing line alone, which none of these blocks reaches, so the
  // channel keeps its original one with bit 1.
  EXPECT_EQ(channel_->cncChannel->headList->doneBit, 1u) << "the processes stay";
}

}  // namespace
}  // namespace server_testing
