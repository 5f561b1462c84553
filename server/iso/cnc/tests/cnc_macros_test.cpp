// The M, G and H macros of a CNC channel and its named programs over the language fake:
// the slot chosen (own, catch-alls, an empty program as none), the locals written, the
// slot inputs, the .PP retry, the channel waiting for its macro.
#include "server/iso/cnc/cnc_macros.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/global_variables.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/handle_release.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/process_step_thread.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"

namespace server_testing {
namespace {

// Shared fixture for the macro tests: one CNC channel command with a head of three axes. Tests
// fill macro slots through SetSlot, queue a macro through Run and read what the new task received
// through Local. The tasks are inspected as queued records, so the expectations describe the
// locals written at queueing time.
class CncMacrosTest : public IsoParserFixture {
 protected:
  CncMacrosTest() {
    for (int i = 0; i < 3; ++i) {
      // Axis numbers 11, 12 and 13 differ from the table indexes 0, 1 and 2, so a local holding an
      // index instead of a number fails its check.
      axes_[i] = AxisDefinition{};
      axes_[i].number = static_cast<int16_t>(11 + i);
      AxisTable[i] = &axes_[i];
    }
    // The command is built under the environment's lock, and the runs and the teardown take the
    // same lock before they touch the pool or its lists.
    env_.Locked([&] {
      command_ = CommandPool.NewCommand(CncChannelList);
      command_->ownerKind = kOwnerCncHead;
      command_->cncChannel = AllocIsoChannelRecord();
      command_->cncChannel->headNumber = kHead;
      command_->cncChannel->currentBlock =
          static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
      ChannelHeadRecord* node = AddChannelHead(command_->cncChannel, command_, nullptr, 1);
      for (int16_t slot = 0; slot < 3; ++slot) node->slots[slot] = {1, 1, slot};
    });
    // The map holds one-based positions: head axis 0 maps to 1, axis 2 to 3.
    for (int i = 0; i < 9; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    // With a count of 2 the ordinary slots are 0 and 1. The catch-alls come directly after them, M
    // at index 2 and G at index 3, which is why tests call SetSlot with 2 and 3 although the count
    // is 2.
    Area().macroSlotCount = 2;
    Area().speed = 1200.0;
    Area().activeCorrector = 4;
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("CATCH"), {{"", 1, "NOP"}});
    // Stored with its extension, so a slot or caller naming just MAC12 finds it after the .PP
    // retry.
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MAC12.PP"), {{"", 1, "NOP"}});
  }
  ~CncMacrosTest() override {
    env_.Locked([&] {
      // List positions start at 1. Taking the first entry until none is left removes whatever
      // number of tasks a test queued.
      while (CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1)) {
        RecycleCommand(CommandPool, ProcessStepList, task);
      }
      // The owner is read from the command, since a macro may have moved it from the channel list
      // to a waiting list.
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    // The table points into axes_, which dies with this fixture, so the pointers must not outlive
    // it.
    for (auto& slot : AxisTable) slot = nullptr;
  }

  void SetSlot(int at, int16_t kind, int16_t code, const char* program,
               std::vector<std::pair<int16_t, const char*>> inputs = {}) {
    MacroSlot& slot = Area().macroSlots[at];
    // Resetting the slot first drops inputs and outputs left by an earlier use; a test that wants
    // outputs must add them after this call.
    slot = MacroSlot{};
    slot.kind = kind;
    slot.code = code;
    win32::CopyText(slot.PartProgramGAL, sizeof slot.PartProgramGAL, program);
    slot.inputCount = static_cast<int16_t>(inputs.size());
    // Input k pairs a target local with the name or expression that supplies its value, and
    // inputCount tells how many pairs count.
    for (size_t k = 0; k < inputs.size(); ++k) {
      slot.inputLocal[k] = inputs[k].first;
      win32::CopyText(slot.inputName[k], sizeof slot.inputName[k], inputs[k].second);
    }
  }
  // A negative kind is passed on as it is; the tool tests use that to mark a T word that comes
  // with M6.
  int16_t Run(int16_t kind, int32_t code) {
    int16_t result = 0;
    env_.Locked([&] { result = RunGmMacroCnc(command_, kind, code); });
    return result;
  }
  // Local n of the newest task.
  static double Local(int n) {
    // Positions start at 1, so the list's length is the position of its last task. A task must
    // exist, because the result is used without a null check.
    const CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, Tasks());
    // Macro locals are numbered from 1 and stored from 0: L6 is locals[5].
    return task->programContext->locals[n - 1];
  }
  IsoBlock& Block() { return command_->cncChannel->currentBlock->cnc; }

  AxisDefinition axes_[3];
  CommandRecord* command_ = nullptr;
};

TEST_F(CncMacrosTest, AnEmptySlotProgramFallsToTheCatchAll) {
  // Slot 0 matches M3 exactly but names no program, so it must count as absent and let the search
  // go on to the catch-all.
  SetSlot(0, kMacroM, 3, "");
  SetSlot(2, kMacroM, 0, "CATCH");  // the catch-all M slot, threshold 0
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 3), kMacroQueued);
  ASSERT_EQ(Tasks(), before + 1);
  // L6 carries the macro kind, 1 for M, and L7 the code, here 3. This layout is what the macro
  // programs read, so a change to it breaks them.
  EXPECT_EQ(Local(6), 1.0);
  EXPECT_EQ(Local(7), 3.0);
  EXPECT_EQ(Local(1), 13.0) << "the tool axis Z";
  EXPECT_EQ(Local(5), 1200.0);
  // The area records the index of the slot that served the code, here the catch-all at 2 and not
  // the matching slot 0.
  EXPECT_EQ(Area().macroSlot, 2);
  EXPECT_EQ(Area().macroKind, kMacroM);
  EXPECT_EQ(command_->owner, CncChildWaitList) << "the channel waits";
  // The task points back to the channel command it serves, which is the command now parked in the
  // child wait list.
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, Tasks())->servedCommand, command_);
}

TEST_F(CncMacrosTest, NoSlotServingTheCodeGivesMinusOne) {
  // The catch-all's code is a lower limit: 10 leaves out both M3 and M5, whereas the limit 0 in
  // the previous test let M3 through.
  SetSlot(2, kMacroM, 10, "CATCH");  // threshold above the code
  SetSlot(3, kMacroG, 0, "");        // a catch-all G slot without a program
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 3), kMacroNoSlot);
  EXPECT_EQ(Run(kMacroM, 5), kMacroNoSlot) << "a fresh slotGM.dat: M5 runs itself";
  EXPECT_EQ(Run(kMacroG, 7), kMacroNoSlot);
  EXPECT_EQ(Tasks(), before);
  // When no slot serves the code, the channel must stay in its own list; parked without a task, it
  // would have nothing to wait for.
  EXPECT_EQ(command_->owner, CncChannelList);
}

TEST_F(CncMacrosTest, AnHWordRunsTheMSlotOfItsValueFoundWithPP) {
  // The slot is of kind M while the run is of kind H, so the value 12 selects an M slot. The
  // lower-case name also has to match MAC12.PP.
  SetSlot(0, kMacroM, 12, "mac12");
  Block().words.hFlag = 1;
  Block().words.hValue = 12.0;
  EXPECT_EQ(Run(kMacroH, 12), kMacroQueued);
  // L6 reports the kind that was asked for, 6 for H, and not the kind of the slot that was found.
  EXPECT_EQ(Local(6), 6.0);
  EXPECT_EQ(Local(15), 12.0) << "the block's H";
  EXPECT_EQ(Area().macroKind, kMacroH);
}

TEST_F(CncMacrosTest, AProgramThatOpensUnderNeitherNameGivesMinusTwo) {
  // Unlike an empty name, a name that cannot be opened does not fall through as a missing slot: it
  // has its own result, and the channel is left where it was.
  SetSlot(0, kMacroM, 3, "NONE");
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 3), kMacroNotOpened);
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(command_->owner, CncChannelList);
}

TEST_F(CncMacrosTest, SlotInputsTakeHeadValuesBlockWordsAndExpressions) {
  Area().ParameterCount = 20;
  // Parameters are numbered from 1, so p10 is element 9; the expression p10*2 then gives 21 * 2 =
  // 42.
  Area().Parameters[9] = 21.0;
  Block().axisFlag[0] = 1;
  Block().axisValue[0] = 42.5;
  // The inputs mix a head value, a block word, an expression, an axis number, a high local number
  // and a malformed expression. The bad one must not stop the macro from being queued or spoil the
  // other inputs.
  SetSlot(0, kMacroM, 3, "CATCH",
          {{3, "SPEED"}, {5, "X"}, {7, "p10*2"}, {20, "AXISY"}, {65, "SPEED"}, {9, "(("}});
  ASSERT_EQ(Run(kMacroM, 3), kMacroQueued);
  EXPECT_EQ(Local(3), 1200.0);
  EXPECT_EQ(Local(5), 42.5);
  // Clearing the flag keeps the block from also moving X to 42.5 after the macro has taken the
  // word as an argument.
  EXPECT_EQ(Block().axisFlag[0], 0) << "the X word is consumed";
  EXPECT_EQ(Local(7), 42.0);
  // AXISY gives the number of the Y axis, 12, not its position or its index.
  EXPECT_EQ(Local(20), 12.0);
  EXPECT_EQ(Local(9), 0.0) << "an input that does not evaluate is skipped";
}

TEST_F(CncMacrosTest, FewerLocalsThanTheMacroWritesAreGrownFirst) {
  // The macro writes the corrector to L18, so a context of 16 locals would be too short for it.
  Settings().NumeroLocali = 16;
  SetSlot(0, kMacroM, 3, "CATCH");
  ASSERT_EQ(Run(kMacroM, 3), kMacroQueued);
  EXPECT_GE(CommandPool.ListGetAt(ProcessStepList, Tasks())->programContext->localCount, 18);
  EXPECT_EQ(Local(18), 4.0) << "the corrector";
  // Puts the shared setting back for the tests that follow.
  Settings().NumeroLocali = 32;
}

TEST_F(CncMacrosTest, ANamedProgramWaitsForKind6AndRunsBesideOtherwise) {
  int16_t result = 0;
  env_.Locked([&] { result = RunNamedProgramCnc(command_, kMacroNamedBeside, "CATCH"); });
  EXPECT_EQ(result, kMacroQueued);
  const CommandRecord* beside = CommandPool.ListGetAt(ProcessStepList, Tasks());
  // No served command means nothing waits for this program, which is why the channel is still in
  // its own list below.
  EXPECT_EQ(beside->servedCommand, nullptr);
  // The head is recorded as a single bit at position kHead, not as a plain number.
  EXPECT_EQ(beside->doneBits, 1 << kHead);
  EXPECT_EQ(beside->programContext->localCount, kMacroLocals);
  EXPECT_EQ(Local(6), 7.0);
  EXPECT_EQ(command_->owner, CncChannelList);
  // A full path is accepted too, and it gets the same retry with .PP, since the stored program is
  // MAC12.PP.
  env_.Locked([&] { result = RunNamedProgramCnc(command_, kMacroH, "C:\\PP\\MAC12"); });
  EXPECT_EQ(result, kMacroQueued);
  EXPECT_EQ(command_->owner, CncChildWaitList);
  env_.Locked([&] { result = RunNamedProgramCnc(command_, kMacroH, ""); });
  // An empty name counts as success, so a caller cannot take this result as proof that a task
  // exists.
  EXPECT_EQ(result, kMacroQueued) << "nothing to run";
}

TEST_F(CncMacrosTest, AFinishedMacroStoresItsSlotsOutputsInTheEParameters) {
  Area().ParameterCount = 20;
  SetSlot(0, kMacroM, 3, "CATCH");
  MacroSlot& slot = Area().macroSlots[0];
  // Each pair is a parameter number and the expression stored there. Parameter 0 lies below the
  // first valid number and 21 above the count of 20; between them stand one failing and two good
  // expressions.
  const std::pair<int16_t, const char*> outputs[] = {
      {5, "l7*2"}, {6, "1/0"}, {21, "1"}, {0, "1"}, {7, "l6+g1"}};
  slot.outputCount = static_cast<int16_t>(std::size(outputs));
  for (size_t k = 0; k < std::size(outputs); ++k) {
    slot.outputParameter[k] = outputs[k].first;
    win32::CopyText(slot.outputExpression[k], sizeof slot.outputExpression[k], outputs[k].second);
  }
  // A value other than 0 shows that the failed 1/0 leaves the parameter alone rather than clearing
  // it.
  Area().Parameters[5] = -1.0;
  // Globals are indexed by their own number, so g1 is element 1, while parameter E7 is element 6.
  GlobalVariables[1] = 0.5;
  ASSERT_EQ(Run(kMacroM, 3), kMacroQueued);
  const ExecutionContext* finished =
      CommandPool.ListGetAt(ProcessStepList, Tasks())->programContext;
  // The slot is not passed in: it has to be the one the run recorded in the area. The locals used
  // are those of the finished context, L6 = 1 and L7 = 3, giving 3 * 2 = 6 for E5 and 1 + 0.5 =
  // 1.5 for E7.
  env_.Locked([&] { StoreMacroSlotOutputs(Area(), finished); });
  EXPECT_EQ(Area().Parameters[4], 6.0) << "E5 = twice the code";
  EXPECT_EQ(Area().Parameters[5], -1.0) << "E6: the expression fails, nothing written";
  EXPECT_EQ(Area().Parameters[6], 1.5) << "E7 = kind + a global";
  EXPECT_EQ(Area().Parameters[20], 0.0) << "E21 lies above the head's count";
}

// Tool macros: a tool file with T5 (program TOOLPP) under C:\T, the head's settings row 7.
class CncToolMacrosTest : public CncMacrosTest {
 protected:
  CncToolMacrosTest() {
    // T5 has a program and T2 has none, which gives the tests both ways through a tool change. The
    // file written under c/T is read back as C:\T\tool.dat.
    files_.Write("c/T/tool.dat",
                 "[ParametriGeneraliTool]\r\nNumeroTool=10\r\n[T5]\r\nPartProgramGAL=TOOLPP\r\n"
                 "NM=3\r\nMaxLife=90\r\nRealLife=1\r\n[T2]\r\nMaxLife=50\r\nRealLife=0\r\n");
    win32::CopyText(Area().toolFile, sizeof Area().toolFile, "C:\\T\\tool.dat");
    Area().toolCount = 10;
    row_.headNumber = 7;
    row_.preparatoryTool = 1;
    // The table holds a pointer to row_, so a test can change a setting after construction and the
    // next run sees it.
    CncHeadTable[0] = &row_;
    CncHeadCount = 1;
    // Must equal the row's headNumber, which is how the channel is tied to its settings.
    command_->cncChannel->configuredHead = 7;
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("TOOLPP"), {{"", 1, "NOP"}});
  }
  ~CncToolMacrosTest() override {
    // This destructor runs before the base one and before row_ is destroyed, so the table is not
    // left pointing at a dead row.
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
  }
  win32::testing::TempFolder files_;
  // Built from files_, so it must be declared after it: members are constructed in declaration
  // order.
  win32::testing::ScopedRegistry registry_{files_};
  HeadSettings row_{};
};

TEST_F(CncToolMacrosTest, ATWordWithM6IsKind4MarkedAndAloneUnmarked) {
  // The minus sign marks the T word as coming with M6. The kind in L6 is still the positive 4; the
  // mark itself goes to L52.
  ASSERT_EQ(Run(-kMacroToolSelect, 5), kMacroQueued);
  EXPECT_EQ(Local(6), 4.0);
  EXPECT_EQ(Local(52), 1.0);
  EXPECT_EQ(Local(26), 5.0) << "the incoming tool";
  EXPECT_EQ(Local(29), 3.0) << "its NM";
  EXPECT_EQ(Local(7), 0.0) << "no outgoing tool";
  // With the preparatory setting at 1 a select just prepares the tool, so no change is left
  // pending.
  EXPECT_EQ(Area().toolChangePending, 0) << "ToolPreparatorio 1";
  // The first run parked the channel. It is put back by hand so that the second run starts from
  // the same state.
  env_.Locked([&] { CommandPool.MoveCommand(CncChildWaitList, CncChannelList, command_); });
  ASSERT_EQ(Run(kMacroToolSelect, 5), kMacroQueued);
  EXPECT_EQ(Local(52), 0.0);
  EXPECT_EQ(Area().macroKind, kMacroToolSelect);
}

TEST_F(CncToolMacrosTest, WithoutToolPreparatorioTheChangeIsDoneAtOnce) {
  row_.preparatoryTool = 0;
  ASSERT_EQ(Run(kMacroToolSelect, 5), kMacroQueued);
  // The pending flag is raised with a tool program queued, and below also without one, so it
  // depends on the setting and not on the program.
  EXPECT_EQ(Area().toolChangePending, 1);
  Area().toolChangePending = 0;
  env_.Locked([&] { CommandPool.MoveCommand(CncChildWaitList, CncChannelList, command_); });
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroToolSelect, 2), kMacroQueued) << "T2 has no program";
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(Area().toolChangePending, 1);
}

TEST_F(CncToolMacrosTest, AWornOutToolWithoutProgramGetsItsMaxLifeBack) {
  env_.Locked([&] {
    // Rows are counted from 0: row 1 is T2 and row 4 is T5. They are loaded beforehand because the
    // worn-out case works on the head's tool table.
    ReadToolRow(1, kHead, "C:\\T\\tool.dat");
    ReadToolRow(4, kHead, "C:\\T\\tool.dat");
  });
  Area().toolInSpindle = 2;
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroWornOutTool, 0), kMacroQueued);
  EXPECT_EQ(Tasks(), before);
  // T2 started with RealLife 0 and MaxLife 50; with no program to run, its life is set back to 50
  // directly.
  EXPECT_EQ(Area().tools[1].RealLife, 50.0);
  EXPECT_EQ(Area().toolChangePending, 1);
  Area().toolInSpindle = 5;
  ASSERT_EQ(Run(kMacroWornOutTool, 0), kMacroQueued);
  EXPECT_EQ(Tasks(), before + 1) << "T5's own program";
  EXPECT_EQ(Local(6), 5.0);
}

// The head's motion program MOVE (settings row 7) under the handle of the command the block's
// motion goes out under, which that command owns.
class CncMotionProgramTest : public CncMacrosTest {
 protected:
  CncMotionProgramTest() {
    row_.headNumber = 7;
    win32::CopyText(row_.motionProgram, sizeof row_.motionProgram, "MOVE");
    CncHeadTable[0] = &row_;
    CncHeadCount = 1;
    command_->cncChannel->configuredHead = 7;
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MOVE"), {{"", 1, "NOP"}});
    // Gives the axis the name by which the single-axis commands look it up.
    std::snprintf(axes_[0].name, sizeof axes_[0].name, "%s", "X");
    // The axis count is global, so the old value is kept for the destructor to restore.
    savedAxisCount_ = AxisCount;
    AxisCount = 3;
    ClearCncMotionWords(kHead);
    // Selects the feed, 800, instead of the rapid speed of 9000; the two differ widely so that a
    // mix-up shows.
    Area().feedCommand = 1;
    Area().feed = 800.0;
    Area().rapidFeed = 9000.0;
    handle_ = AllocHandle(HandleKind::IsoProgram);
  }
  ~CncMotionProgramTest() override {
    FreeHandle(handle_);  // its one owner
    AxisCount = savedAxisCount_;
    ClearCncMotionWords(kHead);
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
  }
  // An element that programs the given axes (index 0-8) to end = index + 10 from start = index.
  static MotionElement Element(MotionKind kind, std::initializer_list<int> programmed) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(kind);
    // Axes that are not programmed get positions as well, since plane coupling and arcs can send
    // out an axis the block does not name.
    for (int axis = 0; axis < kMotionElementAxes; ++axis) {
      e.end[axis] = axis + 10.0;
      e.start[axis] = axis;
    }
    for (int axis : programmed) e.axisProgrammed[axis] = 1;
    return e;
  }
  // Mode 1 selects the mode 1 program call and any other value the mode 2 call. The handle is lent
  // to the task and stays the fixture's.
  int16_t RunBlock(int mode, const MotionElement& e, int16_t lookAhead = 0) {
    int16_t result = 0;
    env_.Locked([&] {
      result = mode == 1 ? RunMotionProgramMode1Cnc(command_, e, handle_, lookAhead)
                         : RunMotionProgramMode2Cnc(command_, e, handle_, lookAhead);
    });
    return result;
  }
  void BackToTheChannelList() {
    env_.Locked([&] {
      // The command may be in the child wait list, in the look-ahead list or still at home, so it
      // is moved from wherever its owner says, and not at all when it is already there.
      if (command_->owner != CncChannelList)
        CommandPool.MoveCommand(command_->owner, CncChannelList, command_);
    });
  }
  HeadSettings row_{};
  int16_t handle_ = 0;
  int16_t savedAxisCount_ = 0;
};

TEST_F(CncMotionProgramTest, ModeOneWritesATriplePerMovingAxisToolAxisFirst) {
  SpindleDefinition spindle{};
  spindle.number = 21;
  // The entry points to a local variable, so it is cleared right after the run, once the locals
  // have been written.
  SpindleTable[0] = &spindle;
  ChannelHeadRecord& node = *command_->cncChannel->headList;
  node.spindleBound = 1;
  node.spindleIndex = 0;
  node.spindleAxisBound = 1;
  node.spindleAxisIndex = 2;
  ASSERT_EQ(RunBlock(1, Element(MotionKind::Line, {2})), kMacroQueued);
  SpindleTable[0] = nullptr;
  EXPECT_EQ(Local(1), 13.0) << "the tool axis";
  EXPECT_EQ(Local(2), 21.0) << "the spindle";
  EXPECT_EQ(Local(3), 13.0) << "the spindle's servo axis";
  EXPECT_EQ(Local(5), 1200.0);
  EXPECT_EQ(Area().macroKind, kMacroMotionBlock1);
  EXPECT_EQ(Local(6), 12.0);
  // L7 is a count of the axes sent, not a bit mask: X, Y and Z below give 3, where a mask would
  // give 7.
  EXPECT_EQ(Local(7), 1.0) << "Z alone";
  EXPECT_EQ(Local(8), 800.0) << "the feed";
  // Triples start at L9 and hold axis number, end and start. For Z that is 13, 12 and 2; the next
  // ones begin at L12 and L15.
  EXPECT_EQ(Local(9), 13.0);
  EXPECT_EQ(Local(10), 12.0);
  EXPECT_EQ(Local(11), 2.0);
  EXPECT_EQ(Local(12), 0.0) << "no second triple";
  const CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, Tasks());
  EXPECT_EQ(task->handle, handle_);
  EXPECT_EQ(command_->linkedSubCommand, task) << "the channel's current motion task";
  EXPECT_EQ(command_->owner, CncChildWaitList) << "the channel waits";
  BackToTheChannelList();

  // X and Z: Z, then X; with plane coupling Y goes out too.
  GetCncMotionWords(kHead)->planeCoupling = 1;
  ASSERT_EQ(RunBlock(1, Element(MotionKind::Line, {0, 2})), kMacroQueued);
  EXPECT_EQ(Local(7), 3.0);
  EXPECT_EQ(Local(9), 13.0);
  EXPECT_EQ(Local(12), 11.0);
  EXPECT_EQ(Local(15), 12.0) << "Y, not programmed";
  EXPECT_EQ(Local(16), 11.0);
  EXPECT_EQ(Local(17), 1.0);
  BackToTheChannelList();

  // Nothing the head has moves: -1 and nothing queued.
  const int32_t before = Tasks();
  // Without a moving axis the caller gets the same result as for a missing slot, and the channel
  // is not parked.
  EXPECT_EQ(RunBlock(1, Element(MotionKind::Line, {})), kMacroNoSlot);
  EXPECT_EQ(RunBlock(1, Element(MotionKind::Line, {3})), kMacroNoSlot) << "A: not on the head";
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(command_->owner, CncChannelList);
}

TEST_F(CncMotionProgramTest, ModeTwoArcsCarryTheirCentresAndNeedBothPlaneAxes) {
  Area().activeOrigin = 3;
  command_->cncChannel->currentBlock->cnc.lineNumber = 42;
  // Only X is programmed, but an arc needs both axes of its plane, so Y must be sent with its own
  // end, start and centre.
  MotionElement arc = Element(MotionKind::Clockwise, {0});
  arc.centre[0] = 5.5;
  arc.centre[1] = 6.5;
  ASSERT_EQ(RunBlock(2, arc), kMacroQueued);
  EXPECT_EQ(Area().macroKind, kMacroMotionBlock2);
  EXPECT_EQ(Local(6), 22.0);
  EXPECT_EQ(Local(7), 2.0) << "both plane axes, Y not programmed";
  // -1 stands for path mode being off; when it is on, L9 carries the STC setting instead, as the
  // second run shows.
  EXPECT_EQ(Local(9), -1.0) << "path mode off";
  EXPECT_EQ(Local(10), 2.0);
  EXPECT_EQ(Local(11), 42.0);
  EXPECT_EQ(Local(14), 3.0);
  // Mode 2 gives each axis number, end, start and centre. The groups begin five locals apart, X at
  // L16 and Y at L21.
  const double x[] = {11.0, 10.0, 0.0, 5.5}, y[] = {12.0, 11.0, 1.0, 6.5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Local(16 + i), x[i]) << i;
    EXPECT_EQ(Local(21 + i), y[i]) << i;
  }
  BackToTheChannelList();

  // A line in path mode: the STC setting, kind 1, no centre; the look-ahead flag moves the
  // channel to the look-ahead list and clears its wait.
  GetCncMotionWords(kHead)->pathModeActive = 1;
  CncChannelSettings().STC = 0.25;
  Area().lookAheadWait = 1;
  // Y moves alone here and lands in the first group at L16, so groups are packed in sending order
  // and not tied to a particular axis.
  ASSERT_EQ(RunBlock(2, Element(MotionKind::Rapid, {1}), 1), kMacroQueued);
  EXPECT_EQ(Local(9), 0.25);
  EXPECT_EQ(Local(10), 1.0);
  EXPECT_EQ(Local(16), 12.0);
  EXPECT_EQ(Local(19), 0.0);
  EXPECT_EQ(command_->owner, LookAheadList);
  EXPECT_EQ(Area().lookAheadWait, 0);
  BackToTheChannelList();
  // The channel settings are shared, so they go back to their defaults.
  CncChannelSettings() = ChannelSettings{};

  // An arc on a head without Y.
  command_->cncChannel->headList->slots[1].present = 0;
  const int32_t before = Tasks();
  EXPECT_EQ(RunBlock(2, arc), kMacroNoSlot);
  EXPECT_EQ(Tasks(), before);
}

TEST_F(CncMotionProgramTest, TheSpeedIsTheRapidOrTheFeedWithAStreamedChannelsPercentAndCap) {
  struct Case {
    int16_t feedCommand, stream;
    double percent, cap;
    int16_t inhibit;
    double expected;
  };
  // The percentage is applied before the cap: 800 at 50 percent is 400, and a cap of 300 then
  // gives 300. The other order would give 150. A percentage or a cap of 0 means not set, not a
  // speed of zero.
  const Case cases[] = {
      {0, 1, 50, 100, 0, 9000},  // rapid
      {1, 0, 50, 100, 0, 800},   // not streamed
      {1, 1, 50, 0, 0, 400},    {1, 1, 0, 0, 0, 800},
      {1, 1, 50, 300, 0, 300},  {1, 1, 50, 500, 0, 400},  // the cap above the speed
      {1, 1, 50, 300, 1, 400},                            // inhibited
  };
  for (const Case& c : cases) {
    Area().feedCommand = c.feedCommand;
    command_->cncChannel->streamFlag = c.stream;
    CncMotionWords& words = *GetCncMotionWords(kHead);
    words.speedPercentage = c.percent;
    words.speedCap = c.cap;
    words.capInhibit = c.inhibit;
    // The speed is worked out anew at each run, so the rows can share one head as long as the
    // channel is put back in between.
    ASSERT_EQ(RunBlock(1, Element(MotionKind::Line, {0})), kMacroQueued);
    EXPECT_EQ(Local(8), c.expected) << c.feedCommand << " " << c.percent << " " << c.cap;
    BackToTheChannelList();
  }
  command_->cncChannel->streamFlag = 0;
}

TEST_F(CncMotionProgramTest, AxisCommandsRunBesideTheChannelWithTheirAxis) {
  AxisMotionRequest motion{};
  std::snprintf(motion.entries[0].name, sizeof motion.entries[0].name, "%s", "X");
  motion.header.code = 6;
  motion.header.id = 77;
  int32_t fields[2] = {};
  // Takes the first eight bytes of the request as two integers, because mode 2 hands the raw
  // header on to the program in L12 and L13.
  std::memcpy(fields, &motion, sizeof fields);
  command_->cncChannel->currentBlock->cnc.lineNumber = 9;
  int16_t result = -9;
  env_.Locked(
      [&] { result = RunMotionProgramCmdMode1Cnc(command_, motion, 25.0, 300.0, handle_); });
  ASSERT_EQ(result, kMacroQueued);
  EXPECT_EQ(Area().macroKind, kMacroMotionAxis1);
  // In order: kind 13, one axis, speed 300, axis number 11 and target 25. Unlike a block's triple,
  // no start position is expected here.
  const double mode1[] = {13, 1, 300, 11, 25};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Local(6 + i), mode1[i]) << "L" << 6 + i;
  EXPECT_EQ(command_->owner, CncChannelList) << "the channel is not moved";
  EXPECT_EQ(command_->linkedSubCommand, CommandPool.ListGetAt(ProcessStepList, Tasks()));

  env_.Locked([&] { result = RunMotionProgramCmdMode2Cnc(command_, motion, 25.0, 0.0, handle_); });
  ASSERT_EQ(result, kMacroQueued);
  const double mode2[] = {
      23, 1, 0, -1, 1, 9, static_cast<double>(fields[0]), static_cast<double>(fields[1])};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Local(6 + i), mode2[i]) << "L" << 6 + i;
  EXPECT_EQ(Local(16), 11.0);
  EXPECT_EQ(Local(17), 25.0);
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, Tasks())->handle, handle_);

  const int32_t before = Tasks();
  env_.Locked([&] { result = RunMotionProgramCmdMode1Cnc(nullptr, motion, 1.0, 1.0, handle_); });
  EXPECT_EQ(result, kMacroQueued) << "no channel: nothing starts";
  // Emptying the name in the shared row switches the motion program off, and the block then
  // reports success without a task.
  row_.motionProgram[0] = '\0';
  EXPECT_EQ(RunBlock(1, Element(MotionKind::Line, {0})), kMacroQueued) << "no motion program";
  EXPECT_EQ(Tasks(), before);
}

// The task borrows the handle: however it ends, the handle stays its owner's, in use and
// never handed out again, until the owner frees it (once).
TEST_F(CncMotionProgramTest, HoweverTheTaskEndsTheHandleStaysItsOwners) {
  using End = void (*)(CommandRecord*);
  // Each row ends the task in a different way, because each way has its own cleanup that could
  // wrongly free the borrowed handle.
  const std::pair<const char*, End> ends[] = {
      {"the program's end", [](CommandRecord* t) { EndGpTask(t); }},
      {"FinishCommand", [](CommandRecord* t) { (void)FinishCommand(t); }},
      {"RecycleCommand", [](CommandRecord* t) { (void)RecycleCommand(CommandPool, t->owner, t); }},
      {"a cancel (the channel's end)",
       [](CommandRecord* t) {
         CancelCommandMotion(t);
         (void)RecycleCommand(CommandPool, t->owner, t);
       }},
      {"ReleaseCommandHandle",
       [](CommandRecord* t) {
         ReleaseCommandHandle(t);
         (void)RecycleCommand(CommandPool, t->owner, t);
       }},
  };
  for (const auto& row : ends) {
    const char* what = row.first;
    const End end = row.second;
    ASSERT_EQ(RunBlock(1, Element(MotionKind::Line, {0})), kMacroQueued) << what;
    // The task is taken from the channel's link, which the run has just set.
    CommandRecord* task = command_->linkedSubCommand;
    ASSERT_NE(task, nullptr);
    env_.Locked([&] { end(task); });
    EXPECT_TRUE(HandleInUse(HandleKind::IsoProgram, handle_)) << what;
    // A freed handle could be given out by the next allocation, so allocating one more shows
    // whether the task's end returned it to the pool.
    const int16_t other = AllocHandle(HandleKind::IsoProgram);
    EXPECT_NE(other, handle_) << what << ": two commands would share one handle";
    FreeHandle(other);
    BackToTheChannelList();
    // Only these two ways are expected to clear the channel's link. The names are wrapped in
    // std::string so that their text is compared, not their addresses.
    if (std::string(what) == "the program's end" || std::string(what) == "FinishCommand") {
      EXPECT_EQ(command_->linkedSubCommand, nullptr) << what;
    }
    // The other ways may leave the link pointing at a recycled task, so it is cleared before the
    // next round.
    command_->linkedSubCommand = nullptr;
  }
}

}  // namespace
}  // namespace server_testing
