// Break points, single instructions and values under the cursor, on the language fake.
#include "server/com/debug_methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "server/com/process_methods.h"
#include "server/com/task_register_methods.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/task_registry.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/drill/drill_channel_end.h"
#include "server/language/logic_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/machine_folder.h"
#include "server/testing/recording_driver_link.h"

namespace {

using server_testing::FakeLine;
using server_testing::MoveToList;

// Fixture for the tests here: a temporary machine folder with the instruction table, and a
// language fake whose program has two lines, a NOP and a WAIT that moves the task to the
// timed-wait list. The methods under test work on globals, so the destructor has to put back each
// one that a test leaves changed.
class DebugMethodsTest : public ::testing::Test {
 protected:
  DebugMethodsTest() {
    // The instruction table, for the lines the values look at.
    const auto sample = std::filesystem::path(SERVER_TEST_DATA) / ".." / ".." / ".." / "machine";
    std::filesystem::copy_file(sample / "TabIstr.txt", machine_.SystemFile("TabIstr.txt"));
    GpInstructionTable.Load("C:\\SISTEMA\\TabIstr.txt");
    FakeLine wait{"", 1, "WAIT", MoveToList("timed-wait", 5), 3};
    env_.language.AddProgram("C:\\PP\\TASK.PP", {{"", 1, "NOP", {}, 1}, wait});
  }
  // Runs while machine_ and env_ still exist, since members are destroyed after this body. The
  // break points go first, then the task, then the global tables.
  ~DebugMethodsTest() override {
    int error = 0;
    SetBreakPointMethod(1, 99, "", "", 0, &error);
    std::string name = "C:\\PP\\TASK.PP";
    KillTaskByProgram(name.data());
    DebugFocusLine() = kNoDebugFocus;
    // The tests put the addresses of their own local points in this table. Those locals are gone
    // by the time the destructor runs, so a slot left set would dangle into the next test.
    for (int slot = 0; slot < kDigitalPointSlots; ++slot) DigitalInputTable[slot] = nullptr;
    DigitalInputTop = 0;
    GpInstructionTable.Clear();
  }

  // Starts the two-line program and steps the environment until the task has left the step list.
  // The WAIT line parks it in the timed-wait list, and its first entry is returned. Callers check
  // for null before they use it.
  CommandRecord* Start() {
    int error = 0;
    EXPECT_EQ(ExecSubSystemProcessMethod(1, "C:\\PP\\", "TASK.PP", 0, {}, 0, &error, -1), 0);
    // Ten passes at most, so a task that never leaves the step list makes the test fail instead of
    // hanging it.
    for (int i = 0; i < 10 && ProcessStepList->list.count != 0; ++i) env_.Pass();
    return CommandPool.ListGetAt(TimedWaitList, 1);
  }
  // GetValueDebug of the selection on the line: (error, value).
  std::pair<int, double> Value(const char* line, const char* selection, int lineNumber = 1) {
    // Both outputs start at 7, a value no case expects, so an output the method leaves unwritten
    // shows up as a mismatch.
    int error = 7;
    double value = 7;
    // The method returns 0 even when the selection cannot be read. The failure is told only by the
    // error output, which is then -1.
    EXPECT_EQ(
        GetValueDebugMethod(1, "C:\\PP\\", "TASK.PP", line, selection, lineNumber, &value, &error),
        0);
    return {error, value};
  }

  // Declared before env_, so the folder is there before the environment starts and outlives it.
  server_testing::ScopedMachineFolder machine_;
  server_testing::AutomationTaskEnvironment env_;
};

// The second argument picks the action: 0 switches break points off, 2 adds one, 3 removes one and
// 99 empties the list. A refused call returns 1 with the reason in error: 1 for the sub-system, 2
// for the action, 3 for a point that is not found or a name too long, 4 for a duplicate.
TEST_F(DebugMethodsTest, BreakPointsAreAddedOnceRemovedAndListed) {
  int error = -1;
  ASSERT_EQ(SetBreakPointMethod(1, 2, "c:\\pp\\", "task.pp", 10, &error), 0);
  EXPECT_EQ(BreakPointSwitch.load(), 1);
  // The same point as the first one in other letter case. Names are compared after folding, so
  // this is a duplicate and not a second entry.
  EXPECT_EQ(SetBreakPointMethod(1, 2, "C:\\PP\\", "TASK.PP", 10, &error), 1);
  EXPECT_EQ(error, 4);
  ASSERT_EQ(SetBreakPointMethod(1, 2, "C:\\PP\\", "OTHER.PP", 3, &error), 0);
  EXPECT_EQ(SetBreakPointMethod(1, 3, "C:\\PP\\", "TASK.PP", 11, &error), 1);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(SetBreakPointMethod(1, 2, "C:\\PP\\", std::string(128, 'A'), 1, &error), 1)
      << "a name past its buffer names nothing";
  EXPECT_EQ(error, 3);
  EXPECT_EQ(SetBreakPointMethod(1, 5, "C:\\PP\\", "TASK.PP", 1, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(SetBreakPointMethod(4, 2, "C:\\PP\\", "TASK.PP", 1, &error), 1);
  EXPECT_EQ(error, 1);
  // The same program in another sub-system is accepted, and it does not show in the list of
  // sub-system 1 read below, which still counts 2.
  EXPECT_EQ(SetBreakPointMethod(2, 2, "C:\\PP\\", "TASK.PP", 1, &error), 0);

  int count = 0;
  com::VARIANT names;
  com::VARIANT lines;
  ASSERT_EQ(GetSubSystemBreakPointsProcessesMethod(1, &count, &names, &lines, &error), 0);
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(names.IsArray());
  EXPECT_EQ(names.ArrayValue()->Texts()->at(0).ToCp1252(), "C:\\PP\\TASK.PP");
  EXPECT_EQ(names.ArrayValue()->Texts()->at(1).ToCp1252(), "C:\\PP\\OTHER.PP");
  EXPECT_EQ(*lines.ArrayValue()->Doubles(), (std::vector<double>{10, 3}));

  ASSERT_EQ(SetBreakPointMethod(1, 3, "C:\\PP\\", "TASK.PP", 10, &error), 0);
  // Any line other than kNoDebugFocus will do. It shows that switching break points off also drops
  // the focus line.
  DebugFocusLine() = 4;
  ASSERT_EQ(SetBreakPointMethod(1, 0, "", "", 0, &error), 0);
  EXPECT_EQ(BreakPointSwitch.load(), 0);
  EXPECT_EQ(DebugFocusLine().load(), kNoDebugFocus);
  ASSERT_EQ(SetBreakPointMethod(1, 1, "", "", 0, &error), 0);
  ASSERT_EQ(SetBreakPointMethod(1, 99, "", "", 0, &error), 0);
  EXPECT_EQ(BreakPointSwitch.load(), 0);
  // With the list empty the call fails with error 3, and both variants hold a 16-bit integer 0 in
  // place of an array. A client has to test for an array before it reads one.
  EXPECT_EQ(GetSubSystemBreakPointsProcessesMethod(1, &count, &names, &lines, &error), 1);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(names.AsInt16(), 0);
  EXPECT_EQ(lines.AsInt16(), 0);
}

// Removing every break point lets the task one of them stopped go on; a task the client put in
// step mode stays in it.
TEST_F(DebugMethodsTest, RemovingEveryBreakPointLetsTheStoppedTaskGoOn) {
  // The task waits in the timed-wait list and never reaches a break point by itself, so the test
  // sets the fields of a stopped task by hand.
  CommandRecord* task = Start();
  ASSERT_NE(task, nullptr);
  int error = -1;
  ASSERT_EQ(SetBreakPointMethod(1, 2, "C:\\PP\\", "TASK.PP", 2, &error), 0);
  task->stepMode = kStepByStep;  // as the break point on its line left it
  task->stepArmed = 1;
  task->breakPointStop = 1;
  ASSERT_EQ(SetBreakPointMethod(1, 0, "", "", 0, &error), 0);
  EXPECT_EQ(task->stepMode, kStepByStep) << "switched off, the list still holds the point";
  ASSERT_EQ(SetBreakPointMethod(1, 99, "", "", 0, &error), 0);
  EXPECT_EQ(task->stepMode, kStepLeave);
  EXPECT_EQ(task->stepArmed, 0);
  // With this flag down, step mode counts as the client's own, and the next removal of all points
  // must leave it alone. The flag is what tells the two kinds of stop apart.
  task->breakPointStop = 0;
  task->stepMode = kStepByStep;  // the client's own step mode
  ASSERT_EQ(SetBreakPointMethod(1, 99, "", "", 0, &error), 0);
  EXPECT_EQ(task->stepMode, kStepByStep);
}

// A refused line must return 1 and queue nothing, so the step list is checked for 0 after the
// failures. An accepted one leaves exactly one command there, which carries the completion data of
// the call.
TEST_F(DebugMethodsTest, SingleInstructions) {
  int error = -1;
  EXPECT_EQ(ExecSubSystemInstructionMethod(1, "-NOTANINSTRUCTION", 5, 6, &error, -1), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(ProcessStepList->list.count, 0);
  EXPECT_EQ(ExecSubSystemInstructionMethod(4, "G1 X1", 5, 6, &error, -1), 1)
      << "no lathe channel yet";
  EXPECT_EQ(error, 2);
  // Sub-system 3 accepts any text and starts nothing: the step list is still empty at the next
  // check.
  EXPECT_EQ(ExecSubSystemInstructionMethod(3, "anything", 5, 6, &error, -1), 0);
  // The length is 8 + 247 + 1 = 256. Cut to 255 characters, the line would lose only its final 5
  // and still be a well-formed MOV with a number ten times smaller, so a silent cut would run the
  // wrong instruction.
  const std::string cut = "-MOV/X,2" + std::string(247, '0') + "5";  // 256 characters
  EXPECT_EQ(ExecSubSystemInstructionMethod(1, cut, 5, 6, &error, -1), 1) << "never cut short";
  EXPECT_EQ(error, 2);
  EXPECT_EQ(ProcessStepList->list.count, 0);
  EXPECT_EQ(ExecSubSystemInstructionMethod(6, "-MOV/X,1", 5, 6, &error, -1), 1);
  EXPECT_EQ(error, 1);

  ASSERT_EQ(ExecSubSystemInstructionMethod(1, "-MOV/X,20", 5, 6, &error, -1), 0);
  ASSERT_EQ(ProcessStepList->list.count, 1);
  CommandRecord* command = CommandPool.ListGetAt(ProcessStepList, 1);
  EXPECT_EQ(command->ownerKind, 0);
  EXPECT_EQ(command->completionKind, kCompletionInstruction);
  // The 5 and 6 of the call travel with the command, for the report made when the instruction
  // completes.
  EXPECT_EQ(command->completionParameter, 5);
  EXPECT_EQ(command->completionValue, 6);
  EXPECT_EQ(command->programContext, nullptr);
  ASSERT_NE(command->instruction, nullptr);
  // Ends the command by hand, under the environment's lock. The instruction block is released and
  // its pointer cleared first, so that EndGpTask does not meet a freed block.
  env_.Locked([&] {
    ReleaseBlock(command->instruction);
    command->instruction = nullptr;
    EndGpTask(command);
  });
  // Nothing is running by now, and the kill still succeeds. Negative numbers pass as well; 7 is
  // refused.
  for (int sub : {1, 5, -3}) {
    EXPECT_EQ(KillSubSystemInstructionMethod(sub, &error), 0) << sub;
  }
  EXPECT_EQ(KillSubSystemInstructionMethod(7, &error), 1);
}

// One drilling head (row 0, process 0) for the lines of sub-system 5; the channels the lines
// start are ended and recycled at the end, as the drilling thread would.
class DebugDrillLineTest : public DebugMethodsTest {
 protected:
  // The base fixture is complete at this point. The head areas are prepared before the row is
  // published in the head table, and the count is raised last.
  DebugDrillLineTest() {
    PrepareHeadAreas();
    SetExecutiveServices(&services_);
    DrillHeadTable[0] = &row_;
    DrillHeadCount = 1;
  }
  // Runs before the base destructor, so the environment, the driver link and the services can
  // still be used to end the channels.
  ~DebugDrillLineTest() override {
    env_.Locked([&] {
      // The count is read once, and position 1 is taken each time because recycling a command
      // removes it from the list and the next one moves up. With two channels the loop runs for n
      // = 2 and n = 1, both times on the first entry.
      for (int32_t n = DrillChannelList->list.count; n > 0; --n) {
        CommandRecord* command = CommandPool.ListGetAt(DrillChannelList, 1);
        (void)EndIsoProcessForatrice(command, 0, kDrillEndNow);
        RecycleCommand(CommandPool, command->owner, command);
      }
    });
    // The table points at a member of this fixture, so it is cleared before row_ is destroyed. The
    // services pointer below is cleared for the same reason.
    DrillHeadTable[0] = nullptr;
    DrillHeadCount = 0;
    SetExecutiveServices(nullptr);
    PrepareHeadAreas();
  }

  // Keeps the records sent to the driver, so the test can count them by code.
  server_testing::RecordingDriverLink driver_;
  IsoExecutiveServices services_;
  DrillHeadSettings row_{};
};

// The bad line comes first on purpose. If its refusal left the head taken, the good line after it
// could not get the only head there is.
TEST_F(DebugDrillLineTest, ADrillingLineStartsAChannelOnTheHeadAndABadOneLeavesItFree) {
  int error = -1;
  EXPECT_EQ(ExecSubSystemInstructionMethod(5, "\"\"", 5, 6, &error, -1), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(DrillChannelList->list.count, 0) << "no channel holds the head";
  EXPECT_EQ(DrillChildWaitList->list.count, 0);
  EXPECT_NE(env_.Log().find("\"\""), std::string::npos) << "the refused line is logged";

  error = -1;
  ASSERT_EQ(ExecSubSystemInstructionMethod(5, "G0 X10 Y5", 5, 6, &error, -1), 0);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(DrillChannelList->list.count, 1);
  const CommandRecord* channel = CommandPool.ListGetAt(DrillChannelList, 1);
  ASSERT_NE(channel->drillChannel, nullptr);
  EXPECT_EQ(channel->drillChannel->headNumber, 0) << "the row's head, free after the bad line";
  EXPECT_NE(channel->drillChannel->headList, nullptr) << "the process's node";
  EXPECT_EQ(driver_.WithCode(-21).size(), 1u) << "its start records are sent";
  EXPECT_EQ(channel->programContext, nullptr) << "one line, no program";
  const HeadArea& area = *GetHeadArea(0);
  EXPECT_EQ(area.isoChannelInUse, 1);
  EXPECT_EQ(area.runState[0], kRunStateOneLine);
  EXPECT_EQ(ProcessStepList->list.count, 0) << "not an automation instruction";
}

TEST_F(DebugMethodsTest, ValuesUnderTheCursor) {
  // Point number 2 goes in slot 1, because the table is indexed from number - 1. Slot 0 stays null
  // below the top of 2, so the lookup has to step over empty slots.
  IoPointDefinition input{};
  input.number = 2;
  input.pointKind = static_cast<int16_t>(IoPointKind::DigitalInput);
  std::snprintf(input.name, sizeof input.name, "%s", "IN.2");
  DigitalInputTable[1] = &input;
  DigitalInputTop = 2;
  EXPECT_EQ(Value("-LD/IN.2", "IN.2"), std::make_pair(0, 0.0)) << "no task needed";
  EXPECT_EQ(Value("-LD/C5", "c5").first, -1) << "no task runs the program";

  CommandRecord* task = Start();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(Value("-LD/C5", "c5"), std::make_pair(0, 0.0)) << "no relay logic yet: zero";
  // Until this block exists, relay values read as zero. Counters and timers are indexed from
  // number - 1 (C5 is counters[4], T7 is timers[6]), while history is indexed by the number itself
  // (NET/7 is history[7]).
  task->plTaskState = static_cast<PlTaskState*>(AllocateBlock(sizeof(PlTaskState)));
  PlTaskState& state = *task->plTaskState;
  state.counters[4].count = 12;
  state.timers[2].elapsed = 700;
  state.timers[6].elapsed = 900;
  // Two bits are set, yet the NET/7 case below expects 1 and not 3.
  state.history[7] = 0b11;
  // Event n is bit n - 1, so bit 3 makes EVW/4 read 1 while EVW/5 would look at bit 4 and read 0.
  EventSignals()[0] = 1u << 3;
  struct Case {
    const char* line;
    const char* selection;
    int error;
    double value;
  };
  // What a bare number means depends on the instruction and on its place. In TON/3,1000 the 3 is
  // timer 3, which reads 700, while 1000 is a plain constant; in CUD/5,9 the 5 is counter 5. An
  // expression such as 3*2 is computed. A letter form works in either case, but c0, c33, c05 and
  // t3 are refused.
  const Case cases[] = {
      {"-LD/C5", "c5", 0, 12},      {"-AND/T7", "T7", 0, 900},
      {"-LD/C5", "c0", -1, 0},      {"-LD/C5", "c33", -1, 0},
      {"-LD/C5", "c05", -1, 0},     {"-LD/C5", "3*2", 0, 6},
      {"-TON/3,1000", "3", 0, 700}, {"-TON/3,1000", "1000", 0, 1000},
      {"-CUD/5,9", "5", 0, 12},     {"-NET/7", "7", 0, 1},
      {"-NET/7", "6", 0, 0},        {"-EVW/4", "4", 0, 1},
      {"-EVW/4", "5", 0, 0},        {"-TON/3,1000", "t3", -1, 0},
  };
  for (const Case& c : cases) {
    const auto [error, value] = Value(c.line, c.selection);
    EXPECT_EQ(error, c.error) << c.line << " " << c.selection;
    // The failing cases expect 0 here, so a failure must overwrite the 7 that Value starts with.
    EXPECT_EQ(value, c.value) << c.line << " " << c.selection;
  }
  EXPECT_EQ(Value("-LD/C5", "c5", 40).first, -1) << "a line the program does not have";
  // The event words are global and the fixture does not reset them.
  EventSignals()[0] = 0;
}

// A group's name (a multi-bit point before its bits were named) reads its points in one
// batch, packed from the group's own point: 8 for a byte, 4 for a nibble, 16 for a word.
TEST_F(DebugMethodsTest, AGroupsNameReadsItsPointsPacked) {
  constexpr uint32_t kPlc = 0x222004;
  constexpr uint32_t kEntryValueAt = 12;  // entries[k].value at 12 + 4k
  win32::testing::ScopedFakeDevice device("\\\\.\\VelomarchTimerDevice0");
  DriverDevice().main = win32::CreateFile(device.Name());
  struct Group {
    const char* name;
    IoDataType type;
    int first;
    int width;
  };
  // The groups lie end to end: points 1 to 8, 9 to 12 and 13 to 28.
  const Group groups[] = {{"IN", IoDataType::Byte, 1, 8},
                          {"NIB", IoDataType::Nibble, 9, 4},
                          {"W", IoDataType::Word, 13, 16}};
  // Sized once, since the input table keeps pointers to the elements and a reallocation would
  // leave them dangling.
  std::vector<IoPointDefinition> points(28);
  for (const Group& g : groups) {
    for (int k = 0; k < g.width; ++k) {
      IoPointDefinition& p = points[static_cast<size_t>(g.first + k - 1)];
      p.number = static_cast<int16_t>(g.first + k);
      p.pointKind = static_cast<int16_t>(IoPointKind::DigitalInput);
      p.dataType = static_cast<int16_t>(g.type);
      // The first point of a group has 0 here and the others hold the first one's number. NIB.1,
      // for instance, is point 10 in slot 9, expanded from 9.
      p.expandedFrom = static_cast<int16_t>(k == 0 ? 0 : g.first);
      std::snprintf(p.name, sizeof p.name, "%s.%d", g.name, k);
      std::snprintf(p.multiBitName, sizeof p.multiBitName, "%s", g.name);
      DigitalInputTable[g.first + k - 1] = &p;
    }
  }
  DigitalInputTop = 28;
  // Every batch answers bits 0, 2 and 3 set, and the rest clear.
  std::vector<win32::testing::FakePatch> answer;
  // Sixteen entries cover the widest group. Bits 0, 2 and 3 give 1 + 4 + 8 = 13 for every width,
  // so the request is checked too, to tell the groups apart.
  for (uint32_t k = 0; k < 16; ++k) {
    answer.push_back(win32::testing::Word(kEntryValueAt + 4 * k, k == 0 || k == 2 || k == 3));
  }
  device->Script(kPlc, answer);
  const struct {
    const char* selection;
    int error;
    double value;
    int16_t firstPoint;
    int16_t count;
  } cases[] = {
      {"IN", 0, 13, 1, 8},
      {"NIB", 0, 13, 9, 4},
      {"W", 0, 13, 13, 16},
  };
  for (const auto& c : cases) {
    device->ClearRequests();
    EXPECT_EQ(Value("-LD/IN.7", c.selection), std::make_pair(c.error, c.value)) << c.selection;
    const std::vector<win32::testing::FakeRequest> sent = device->RequestsWithCode(kPlc);
    ASSERT_EQ(sent.size(), 1u) << c.selection << ": one batch";
    // Joins two bytes, low byte first, into the 16-bit field at that offset. For W the batch must
    // hold 16 at offset 8 and 13 at offset 10.
    const auto word = [&](size_t at) {
      return static_cast<int16_t>(sent[0].input[at] | sent[0].input[at + 1] << 8);
    };
    EXPECT_EQ(word(8), c.count) << c.selection;
    EXPECT_EQ(word(10), c.firstPoint) << c.selection;
  }
  // The answer is 1 and not the group's 13, so an exact point name does not fall through to the
  // group.
  EXPECT_EQ(Value("-LD/IN.7", "IN.2").second, 1.0) << "a point's own name reads the point";
  EXPECT_EQ(Value("-LD/IN.7", "NONE").first, -1) << "no point, no group, no task";
  // The driver handles are global and the fixture leaves them alone, so the test closes its own
  // and puts back the empty set.
  win32::CloseHandle(DriverDevice().main);
  DriverDevice() = DriverHandles{};
}

}  // namespace
