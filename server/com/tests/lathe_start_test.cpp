// A client starts a lathe program (sub-system 4) through the server's loaders: the companion
// runs first, the program is listed while it runs, a second start is refused with 12, the
// end reports to the client once; one lathe line runs through ExecSubSystemInstruction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/com/debug_methods.h"
#include "server/com/process_methods.h"
#include "server/config/global_variables.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_program_start.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace server_testing {
namespace {

// Runs lathe starts on the real loaders, records and executive services, with the program files in
// a temporary folder that stands for drive C. The constructor sets up one lathe row for head 2 and
// installs the loaders and services that the methods reach through globals. A test starts a
// program, finds its command on LatheChannelList and reads its blocks in place of the lathe
// thread. Ending the process is what posts OnCompleteCommand, so the destructor ends the channels
// still listed before it removes the services.
class LatheStartTest : public ::testing::Test {
 protected:
  LatheStartTest() {
    Paths().PathSistema = "C:\\SISTEMA\\";
    std::filesystem::create_directories(registry_.DriveC() + "/SISTEMA");
    std::filesystem::create_directories(registry_.DriveC() + "/TORNIO");
    // The companion shares the program's name and differs in its extension; its single line must
    // be read before the program's three.
    Write("SHAFT.def", "G0 X80 Z-2\r\n");
    Write("SHAFT.PRG", "G0 X60 Z-5\r\nG1 X40 Z-20 F500\r\nM30\r\n");
    savedRunning_ = MachineRunning;
    MachineRunning = 1;
    row_.headNumber = 2;
    row_.interpreter = 2;
    // The table keeps a pointer to a member of the fixture, which is why the destructor clears the
    // slot.
    LatheHeadTable[0] = &row_;
    LatheHeadCount = 1;
    LatheChannelSettings().Multiprocesso = 1;
    SetIsoProgramLoaders(&loaders_);
    SetExecutiveServices(&services_);
  }
  ~LatheStartTest() override {
    // Channels returns a copy of the list, so recycling a command inside the loop does not disturb
    // it. End calls the executive services and therefore has to come before they are taken out.
    for (CommandRecord* command : Channels()) End(command);
    SetExecutiveServices(nullptr);
    SetIsoProgramLoaders(nullptr);
    LatheHeadTable[0] = nullptr;
    LatheHeadCount = 0;
    MachineRunning = savedRunning_;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(registry_.DriveC() + "/TORNIO/" + name, std::ios::binary) << text;
  }
  // key and cookie come back in the completion event, as its secondParameter and its target.
  int Start(int subSystem, int key = 7, int cookie = 1) {
    error_ = -1;
    return ExecSubSystemProcessMethod(subSystem, "C:\\TORNIO\\", "SHAFT.PRG", 0, {}, key, &error_,
                                      cookie);
  }
  static int32_t Count(CommandList* list) { return list != nullptr ? list->list.count : 0; }
  static std::vector<CommandRecord*> Channels() {
    std::vector<CommandRecord*> found;
    // List positions count from 1, and a null answer marks the end.
    for (int32_t position = 1;; ++position) {
      CommandRecord* command = CommandPool.ListGetAt(LatheChannelList, position);
      if (command == nullptr) break;
      found.push_back(command);
    }
    return found;
  }
  // What the lathe thread reads: the blocks in order, the program after its companion.
  std::vector<std::string> Blocks(CommandRecord* command) {
    std::vector<std::string> texts;
    IsoBlockTornio block{};
    // The bound only stops a reader that never ends. The program here takes six passes: one
    // companion line, the companion's end, three program lines and the final end.
    for (int i = 0; i < 20; ++i) {
      int16_t result = 0;
      bool companionEnded = false;
      env_.Locked([&] {
        result = ReadNextBlockTornio(command, block, command->latheChannel->lathePreparedRing);
        // A read without a block may just mean that the companion is used up.
        // EndCompanionProgramCnc then answers true and reading goes on with the program; false
        // means there is nothing left.
        if (result != 1) companionEnded = EndCompanionProgramCnc(command);
      });
      if (companionEnded) continue;
      if (result != 1) break;
      texts.push_back(block.text);
    }
    return texts;
  }
  void End(CommandRecord* command) {
    env_.Locked([&] {
      Executive().EndIsoProcessTornio(command, 0);
      // The owner is read after the process has ended, so the command is taken from the list it is
      // on at that moment.
      RecycleCommand(CommandPool, command->owner, command);
    });
  }
  // Counts the completion events and checks key and target on each, so an event for another start
  // fails the test as well.
  int Completions(int key, int target) {
    int n = 0;
    for (const FiredEvent& e : env_.Events()) {
      if (e.name != "OnCompleteCommand") continue;
      ++n;
      EXPECT_EQ(e.secondParameter, key);
      EXPECT_EQ(e.target, target);
    }
    return n;
  }

  AutomationTaskEnvironment env_;
  // The order matters: registry_ is built from temp_, and the constructor body writes files
  // through it.
  win32::testing::TempFolder temp_;
  win32::testing::ScopedRegistry registry_{temp_};
  ServerIsoProgramLoaders loaders_;
  IsoExecutiveServices services_;
  HeadSettings row_{};
  int error_ = -1;
  int16_t savedRunning_ = 0;
};

TEST_F(LatheStartTest, AClientStartsALatheProgramThatReportsItsEndOnce) {
  const int sub = 4;  // head 0: the first lathe row's program, whatever its number
  ASSERT_EQ(Start(sub), 0) << error_;
  ASSERT_EQ(Channels().size(), 1u);
  CommandRecord* command = Channels().front();
  EXPECT_EQ(command->latheChannel->configuredHead, 2);

  std::vector<std::string> texts;
  ProcessListing listing = ProcessListing::Untouched;
  int count = 0;
  EXPECT_EQ(GetSubSystemRunningProcessesMethod(4, &count, &texts, &listing, &error_), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"C:\\TORNIO\\SHAFT.PRG"}));
  // Key 8 belongs to the refused start. Completions expects 7 on each event, so a report for the
  // refusal would show up below.
  EXPECT_EQ(Start(sub, 8), 1);
  EXPECT_EQ(error_, 12) << "the head runs its program";
  int error = -1;
  EXPECT_EQ(ExecSubSystemInstructionMethod(4, "G1 X50", 0, 0, &error, -1), 1);
  EXPECT_EQ(error, 2) << "nor a line on its axes";
  EXPECT_EQ(Channels().size(), 1u);
  EXPECT_NE(command->latheChannel->headNumber, 0) << "a free area: the CNC keeps area 0";

  EXPECT_EQ(Blocks(command),
            (std::vector<std::string>{"G0 X80 Z-2", "G0 X60 Z-5", "G1 X40 Z-20 F500", "M30"}));
  // Reading the program to its last block reports nothing; only ending the process does.
  EXPECT_EQ(Completions(7, 1), 0);
  End(command);
  EXPECT_EQ(Completions(7, 1), 1);
  EXPECT_TRUE(Channels().empty());

  MachineRunning = 0;
  EXPECT_EQ(Start(sub), 1);
  EXPECT_EQ(error_, 4) << "servo off";
}

TEST_F(LatheStartTest, AKillEndsAWaitingLatheChannelOnItsRealRecords) {
  // The kill ends a lathe channel through this hook, which the test empties again at the end
  // because it is global.
  SetIsoChannelStops({.lathe = StopIsoLatheChannel});
  ASSERT_EQ(Start(4), 0) << error_;
  CommandRecord* command = Channels().front();
  const int32_t files = LatheProgramFileList->list.count;
  // Takes the command off LatheChannelList, so the kill has to find it among the waiting commands.
  env_.Locked([&] { CommandPool.MoveCommand(command->owner, TimedWaitList, command); });
  EXPECT_EQ(KillSubSystemProcessMethod(4, "C:\\TORNIO\\", "SHAFT.PRG", &error_), 0);
  EXPECT_EQ(Count(TimedWaitList), 0);
  EXPECT_LT(LatheProgramFileList->list.count, files) << "its files went back";
  EXPECT_EQ(Completions(7, 1), 1);
  SetIsoChannelStops({});
}

TEST_F(LatheStartTest, OneLatheLineRunsAndABadOneIsRefused) {
  GlobalVariables[kLatheFactorGlobal] = 1.0;
  int error = -1;
  EXPECT_EQ(ExecSubSystemInstructionMethod(4, "G9999", 0, 0, &error, -1), 1);
  EXPECT_EQ(error, 2);
  // A refused line must leave no channel behind, or the good line after it would find the head
  // taken.
  EXPECT_TRUE(Channels().empty());
  EXPECT_EQ(ExecSubSystemInstructionMethod(4, "G1 X50 Z-3", 0, 0, &error, -1), 0);
  ASSERT_EQ(Channels().size(), 1u);
  // X50 gives a target of 25.0, half the programmed number, as for an X given as a diameter.
  EXPECT_NEAR(Channels().front()->latheChannel->currentBlock->lathe.prepared.target[0], 25.0, 1e-9);
}

}  // namespace
}  // namespace server_testing
