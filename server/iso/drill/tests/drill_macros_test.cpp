// The drilling head's macros and programs over the language fake and the head resumption:
// the slot chosen (own entry, thresholds, an empty program as no hit), the locals and slot
// inputs, the tool-change bookkeeping, the drilling-unit events, the Measure program with
// its measured hole, the motion programs, and the macro-wait list the walks cover.
#include "server/iso/drill/drill_macros.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/dispatch/head_resumption.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/drill/drill_block_reader.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_m_executor.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace server_testing {
namespace {

// The fixture writes this number into the channel record, and the last test asks for the same
// number, so the lookup by process can match.
constexpr int16_t kProcess = 4;

// Fixture with one drilling channel command, one head node on it and three axes. A test fills
// macro slots or program names, runs a macro, then reads the started program's locals and the list
// the channel command ended up in.
class DrillMacrosTest : public IsoParserFixture {
 protected:
  DrillMacrosTest() {
    // The axis numbers come out as 21 for XF, 22 for YF and 23 for ZF1. They differ from the table
    // indexes 0 to 2, so a local that reads 23.0 shows that the axis number was passed and not its
    // index.
    for (int i = 0; i < 3; ++i) {
      axes_[i] = AxisDefinition{};
      axes_[i].number = static_cast<int16_t>(21 + i);
      std::strcpy(axes_[i].name, i == 0 ? "XF" : i == 1 ? "YF" : "ZF1");
      AxisTable[i] = &axes_[i];
    }
    env_.Locked([&] {
      command_ = CommandPool.NewCommand(DrillChannelList);
      command_->ownerKind = kOwnerDrillHead;
      command_->drillChannel = AllocIsoChannelRecord();
      IsoChannelRecord& record = *command_->drillChannel;
      record.headNumber = kHead;
      record.processBound = 1;
      record.processNumber = kProcess;
      record.currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
      node_ = AddChannelHead(&record, command_, nullptr, 1);
      for (int16_t slot = 0; slot < 3; ++slot) node_->slots[slot] = {1, 1, slot};
      (void)DrillPartOf(command_);
    });
    // The map holds one-based numbers: entry 0 holds 1, entry 8 holds 9.
    for (int i = 0; i < 9; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    // With a count of 2 the ordinary entries are 0 and 1. The two entries right behind them are
    // the thresholds, index 2 for M codes and index 3 for G codes, which is why the tests fill
    // those two.
    Area().macroSlotCount = 2;
    // Speed and feed differ from each other and from the other inputs, so 1500.0 or 800.0 in a
    // local tells which of the two was read.
    Area().speed = 1500.0;
    Area().feed = 800.0;
    // A program has to be registered here before a macro can start it. NONE is left out on purpose
    // of the missing-program test, which expects the start to fail.
    for (const char* name : {"MAC", "THRESH", "GMAC", "END", "MEASURE", "MOTION", "TOOLPRG"}) {
      env_.language.AddProgram(AutomationTaskEnvironment::PathOf(name), {{"", 1, "NOP"}});
    }
  }
  // Tears down from the outside in: first the started programs, which point at the channel
  // command, then the channel record, and the command itself last.
  ~DrillMacrosTest() override {
    env_.Locked([&] {
      // Takes the first entry again and again until the list gives null, because recycling removes
      // it and moves the others up. The positions in the list are one-based.
      while (CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1)) {
        task->servedCommand = nullptr;
        RecycleCommand(CommandPool, ProcessStepList, task);
      }
      // A test that has ended the channel itself sets the pointer to null, so the command is not
      // recycled twice.
      if (command_ == nullptr) return;
      {
        win32::Guard allocator(AllocatorLock());
        ReleaseIsoChannelRecord(command_->drillChannel);
      }
      command_->drillChannel = nullptr;
      // Recycles from the list the command is in now, since a test may leave it in the channel
      // list or in the macro-wait list.
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    // The table points into this fixture's own axes, which die with it, so no entry may stay
    // behind for the next test.
    for (auto& slot : AxisTable) slot = nullptr;
  }

  // Fills one table entry from scratch. Each input is a pair of a one-based local number and the
  // text that is evaluated for it; the list order is the order in the slot. Index 2 or 3 makes the
  // entry a threshold.
  void SetSlot(int at, int16_t kind, int16_t code, const char* program,
               std::vector<std::pair<int16_t, const char*>> inputs = {}) {
    MacroSlot& slot = Area().macroSlots[at];
    slot = MacroSlot{};
    slot.kind = kind;
    slot.code = code;
    win32::CopyText(slot.PartProgramGAL, sizeof slot.PartProgramGAL, program);
    slot.inputCount = static_cast<int16_t>(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
      slot.inputLocal[k] = inputs[k].first;
      win32::CopyText(slot.inputName[k], sizeof slot.inputName[k], inputs[k].second);
    }
  }
  // Runs the macro under the lock and hands back its result code. Whether a program was really
  // started has to be read from the task count or the newest task, since kMacroQueued is also
  // returned where none is needed.
  int16_t Run(int16_t kind, int32_t code) {
    int16_t result = 0;
    env_.Locked([&] { result = RunGmMacroForatriceProgram(command_, kind, code); });
    return result;
  }
  // The head's motion command of the node, with the channel's motion program MOTION.
  CommandRecord* UnitMotionCommand() {
    Name(command_->drillChannel->motionProgramName,
         sizeof command_->drillChannel->motionProgramName, "MOTION");
    CommandRecord* motion = nullptr;
    env_.Locked([&] { motion = CommandPool.NewCommand(DrillChildWaitList); });
    // Links the motion command to the node and the node to the channel command, so that a step
    // started on the motion command can reach the channel that has to wait.
    motion->drillHeadLink = node_;
    node_->channelCommand = command_;
    // The unit-step test looks for this bit, value 4, in the channel's allChildrenBits after the
    // start.
    node_->doneBit = 4;
    return motion;
  }
  // A NORM unit's step of ZF1 to -20 at 3000 in mode 2.
  int16_t RunUnitStep(CommandRecord* motion) {
    // The four letters are copied as raw bytes into an integer. The test that checks local 12
    // builds its number the same way, so the comparison does not depend on the byte order.
    int32_t norm = 0;
    std::memcpy(&norm, "NORM", 4);
    const DrillUnitMotion unit{norm, 3, &axes_[2]};
    // No test expects -9, so a call that did not deliver a result would show up.
    int16_t result = -9;
    env_.Locked(
        [&] { result = RunMotionProgramCmdMode2Foratrice(motion, unit, -20.0, 3000.0, 0); });
    return result;
  }
  // Tasks() is the number of entries and positions start at 1, so this is the last entry. It has
  // to be read after the run under test, because a further start changes which task it is.
  static CommandRecord* NewestTask() { return CommandPool.ListGetAt(ProcessStepList, Tasks()); }
  // Takes the local number as a program writes it: local 1 is locals[0], local 40 is locals[39].
  static double Local(int n) { return NewestTask()->programContext->locals[n - 1]; }
  IsoBlockForatrice& Block() { return command_->drillChannel->currentBlock->drill; }
  DrillChannelPart& Part() { return *command_->drillChannel->drillPart; }
  void Name(char* field, size_t size, const char* name) { win32::CopyText(field, size, name); }

  AxisDefinition axes_[3];
  // Null once a test has ended the channel; the destructor then leaves the command alone.
  CommandRecord* command_ = nullptr;
  ChannelHeadRecord* node_ = nullptr;
};

// Entry 0 matches M8 exactly but has no program, so the search goes on to the M threshold of 5.
// Code 8 reaches it and runs THRESH, code 3 does not and starts nothing.
TEST_F(DrillMacrosTest, AnEntryWithoutProgramFallsToTheMThresholdAndNoHitRunsNothing) {
  SetSlot(0, kMacroM, 8, "");
  SetSlot(2, kMacroM, 5, "THRESH");  // M threshold 5
  const int32_t before = Tasks();
  ASSERT_EQ(Run(kMacroM, 8), kMacroQueued);
  ASSERT_EQ(Tasks(), before + 1);
  // The index of the chosen entry is kept; the unit events later take their inputs from it.
  EXPECT_EQ(Area().macroSlot, 2);
  // Local 6 tells the macro kind and local 7 the code: an M macro gives 1.0 here, the G macro
  // below gives 2.0 and the tool change 3.0.
  EXPECT_EQ(Local(6), 1.0);
  EXPECT_EQ(Local(7), 8.0);
  EXPECT_EQ(Local(1), 23.0) << "the tool axis ZF1";
  EXPECT_EQ(Local(5), 1500.0);
  EXPECT_EQ(command_->owner, DrillMacroWaitList) << "the channel waits for its macro";
  // The links go both ways: the program's end finds the channel to resume through servedCommand,
  // and the channel finds its running program through linkedSubCommand.
  EXPECT_EQ(NewestTask()->servedCommand, command_);
  EXPECT_EQ(command_->linkedSubCommand, NewestTask());
  EXPECT_EQ(Run(kMacroM, 3), kMacroNoSlot) << "below the threshold";
  EXPECT_EQ(Tasks(), before + 1);
}

TEST_F(DrillMacrosTest, AFreshMacroTableRunsNoMacroForM5AndM30) {
  // What a fresh slotGM.dat gives: both thresholds at kind 0 without a program.
  SetSlot(2, 0, 0, "");
  SetSlot(3, 0, 0, "");
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 5), kMacroNoSlot);
  EXPECT_EQ(Run(kMacroM, 30), kMacroNoSlot);
  EXPECT_EQ(Run(kMacroG, 81), kMacroNoSlot);
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(command_->owner, DrillChannelList);
}

TEST_F(DrillMacrosTest, AKindZeroThresholdWithAProgramLeftMatchesNothing) {
  // The reader empties a threshold entry's name; one left over would serve every code.
  SetSlot(3, 0, 0, "");
  EXPECT_EQ(Run(kMacroM, 7), kMacroNoSlot);
}

// G81 has no entry of its own and falls to the G threshold of 80. The inputs cover a lower-case
// axis word, a name that is no word of the block, text behind a semicolon, a local beyond the
// fixed ones and an expression that cannot be evaluated.
TEST_F(DrillMacrosTest, TheGThresholdGivesKindAndCodeAndTheInputsReadTheBlock) {
  SetSlot(3, kMacroG, 80, "GMAC",
          {{3, "x"}, {4, "X1"}, {5, "FEED;note"}, {40, "SPEED"}, {9, "Y"}, {10, "K"}, {8, "(("}});
  Area().ParameterCount = 2;
  Block().axisFlag[0] = 1;
  Block().axisValue[0] = 12.5;
  Block().axisFlag[1] = 1;
  Block().axisValue[1] = 7.0;
  Block().words.kFlag = 1;
  Block().words.kValue = 3.0;
  ASSERT_EQ(Run(kMacroG, 81), kMacroQueued);
  EXPECT_EQ(Local(6), 2.0);
  EXPECT_EQ(Local(7), 81.0);
  // K arrives twice, in its fixed local 11 and through the input for local 10. Both get 3.0, and
  // afterwards the flag in the block is cleared so that the word is not used again.
  EXPECT_EQ(Local(11), 3.0) << "K as a fixed local";
  EXPECT_EQ(Local(3), 12.5) << "x reads the block's X";
  EXPECT_EQ(Local(4), 0.0) << "X1 is an expression of an unknown name";
  EXPECT_EQ(Local(5), 800.0) << "the current feed";
  // The input for local 40 needs a context of at least 40 locals, so the size is asserted before
  // the value is read.
  ASSERT_GE(NewestTask()->programContext->localCount, 40);
  EXPECT_EQ(Local(40), 1500.0);
  EXPECT_EQ(Local(9), 7.0);
  EXPECT_EQ(Block().axisFlag[1], 1) << "Y stays in the block";
  EXPECT_EQ(Block().axisFlag[0], 0) << "Y takes the X word out";
  EXPECT_EQ(Local(10), 3.0);
  EXPECT_EQ(Block().words.kFlag, 0) << "K is consumed";
  EXPECT_EQ(Local(8), 0.0) << "an input that does not evaluate sets nothing";
}

// The context starts with 8 locals while H belongs in local 15. It has to grow before the fixed
// locals are written, or the write would land behind its end.
TEST_F(DrillMacrosTest, FixedLocalsGrowASmallContextFirst) {
  Settings().NumeroLocali = 8;
  SetSlot(0, kMacroM, 9, "MAC");
  Block().words.hFlag = 1;
  Block().words.hValue = 4.0;
  ASSERT_EQ(Run(kMacroM, 9), kMacroQueued);
  EXPECT_GE(NewestTask()->programContext->localCount, 15);
  EXPECT_EQ(Local(15), 4.0) << "H";
  // The fixture does not set this value, so the test puts it back itself.
  Settings().NumeroLocali = 32;
}

// The entry matches and names a program, but that program cannot be opened. The result differs
// from kMacroNoSlot, so a caller can tell a failed start from a code without a macro.
TEST_F(DrillMacrosTest, AMissingProgramGivesMinusTwoAndTheChannelStays) {
  SetSlot(0, kMacroM, 9, "NONE");
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 9), kMacroNotOpened);
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(command_->owner, DrillChannelList);
}

// Tool 3 sits in row 2 and replaces tool 2. With Spec 1.0 its RealLife goes from 7 to MaxLife, 50,
// and the hole count stays 9. With Spec 0.0 the life restarts at 0 and the count is cleared as
// well.
TEST_F(DrillMacrosTest, ATWordWithoutToolProgramsRecordsTheChangeAndRestartsTheLife) {
  Area().toolCount = 10;
  Area().toolInSpindle = 2;
  Area().tools[1].number = 2;  // loaded: no file is read
  Area().tools[2].number = 3;
  Area().tools[2].MaxLife = 50.0;
  Area().tools[2].RealLife = 7.0;
  Area().drillHolesSinceChange = 9;
  struct Case {
    double spec, life;
    int32_t holes;
  };
  // The order of the cases matters: the second one clears the hole count, so the case that expects
  // 9 has to come first.
  for (const Case c : {Case{1.0, 50.0, 9}, Case{0.0, 0.0, 0}}) {
    Area().tools[2].Spec = c.spec;
    // Cleared before each run so that the second case cannot pass on the mark left by the first.
    Area().toolChangePending = 0;
    ASSERT_EQ(Run(kMacroToolSelect, 3), kMacroQueued);
    EXPECT_EQ(Area().toolChangePending, 1);
    EXPECT_EQ(Area().outgoingTool, 2);
    EXPECT_EQ(Area().incomingTool, 3);
    EXPECT_EQ(Area().tools[2].RealLife, c.life) << "Spec " << c.spec;
    EXPECT_EQ(Area().drillHolesSinceChange, c.holes);
  }
  EXPECT_EQ(command_->owner, DrillChannelList);
}

TEST_F(DrillMacrosTest, ToolChangesRunTheToolProgramWithBothTools) {
  Area().toolCount = 10;
  Area().toolInSpindle = 0;
  Area().incomingTool = 4;
  // The row is an index into the tool table and not the tool number: row 3 holds tool 4.
  Area().incomingToolRow = 3;
  Area().outgoingTool = 0;
  Area().tools[3].number = 4;
  Area().tools[3].NM = 6.5;
  Name(Area().tools[3].PartProgramGAL, sizeof Area().tools[3].PartProgramGAL, "TOOLPRG");
  ASSERT_EQ(Run(kMacroToolChange, 0), kMacroQueued);
  EXPECT_EQ(NewestTask()->programContext->localCount, kMacroLocals);
  EXPECT_EQ(Local(6), 3.0);
  EXPECT_EQ(Local(26), 4.0);
  EXPECT_EQ(Local(29), 6.5) << "NM";
  EXPECT_EQ(command_->owner, DrillMacroWaitList);
}

TEST_F(DrillMacrosTest, M6WithoutProgramLeavesTheChangeToTheExecutor) {
  Area().incomingTool = 4;
  Area().incomingToolRow = 3;
  Area().tools[3].number = 4;
  EXPECT_EQ(Run(kMacroToolChange, 0), kMacroNoSlot);
  EXPECT_EQ(Area().toolChangePending, 1);
}

// kMacroQueued does not mean here that a program runs. With no tool in the spindle the kind is
// noted, and no change is prepared.
TEST_F(DrillMacrosTest, AWornOutToolWithoutSpindleToolOnlyStoresTheKind) {
  Area().toolInSpindle = 0;
  Area().macroKind = 0;
  Area().incomingTool = 0;
  EXPECT_EQ(Run(kMacroWornOutTool, 0), kMacroQueued);
  EXPECT_EQ(Area().macroKind, kMacroWornOutTool);
  EXPECT_EQ(Area().incomingTool, 0);
  EXPECT_EQ(Area().toolChangePending, 0);
}

// Event -2000 runs the program in eventProgram[1]. Codes -1000, with its program name empty, and
// -5, with no event behind it, give kMacroQueued too, so the caller carries on as usual.
TEST_F(DrillMacrosTest, TheEndEventRunsItsProgramAsAnMMacroOfCode10000) {
  Name(Part().eventProgram[1], sizeof Part().eventProgram[1], "END");
  // An event has no slot of its own, so the entry used last is preset here; its SPEED input then
  // fills local 20.
  Area().macroSlot = 0;
  SetSlot(0, kMacroM, 9, "MAC", {{20, "SPEED"}});
  ASSERT_EQ(Run(kMacroUnitEvent, -2000), kMacroQueued);
  EXPECT_EQ(Local(6), 1.0);
  EXPECT_EQ(Local(7), 10000.0);
  EXPECT_EQ(Local(20), 1500.0) << "the inputs of the slot used last";
  EXPECT_EQ(Area().macroKind, kMacroM);
  EXPECT_EQ(Run(kMacroUnitEvent, -1000), kMacroQueued) << "no Start program: nothing";
  EXPECT_EQ(Run(kMacroUnitEvent, -5), kMacroQueued);
}

// Plays both halves of a measurement. The start passes the compensated end point in locals 8 and 9
// and takes X, Y and K out of the block; the resumption then reads the measured point from locals
// 21 and 22.
TEST_F(DrillMacrosTest, TheMeasureProgramGetsTheEndAndItsPointBecomesAMeasuredHole) {
  Name(Part().eventProgram[3], sizeof Part().eventProgram[3], "MEASURE");
  Block().prepared.compensatedEnd[0] = 10.0;
  Block().prepared.compensatedEnd[1] = 20.0;
  Block().axisFlag[0] = Block().axisFlag[1] = 1;
  Block().words.kFlag = 1;
  Block().words.kValue = 2.0;
  Block().words.jFlag = 1;
  Block().words.jValue = 5.0;
  int16_t result = -9;
  env_.Locked([&] { result = RunAbortProgramForatrice(command_, kMeasureCode, -100); });
  ASSERT_EQ(result, kMacroQueued);
  EXPECT_EQ(Area().macroKind, kMacroMeasure);
  EXPECT_EQ(Local(6), 10.0);
  EXPECT_EQ(Local(7), 20000.0);
  EXPECT_EQ(Local(8), 10.0);
  EXPECT_EQ(Local(9), 20.0);
  EXPECT_EQ(Local(11), 2.0);
  EXPECT_EQ(Local(13), 5.0);
  EXPECT_EQ(Block().axisFlag[0], 0);
  EXPECT_EQ(Block().axisFlag[1], 0);
  EXPECT_EQ(Block().words.kFlag, 0);
  EXPECT_EQ(Block().words.jFlag, 1) << "J stays";
  ASSERT_EQ(command_->owner, DrillMacroWaitList);
  CommandRecord* task = NewestTask();
  // Locals 21 and 22 are indexes 20 and 21, so the context needs at least 22 entries before the
  // test writes the point in the program's place.
  ASSERT_TRUE(Language().GrowLocals(task->programContext, 22));
  task->programContext->locals[20] = 10.5;
  task->programContext->locals[21] = 19.5;
  // Stands for the end of the program: it stores the measured point as a hole and puts the channel
  // back into its own list.
  env_.Locked([&] { ResumeServedHeadCommand(task); });
  EXPECT_EQ(Part().measuredHoles, 1);
  EXPECT_EQ(Part().holes[0].measuredX, 10.5);
  EXPECT_EQ(Part().holes[0].measuredY, 19.5);
  EXPECT_EQ(command_->owner, DrillChannelList) << "the head goes on";
}

// The kind is noted in both calls although no program starts: -3 as it stands, and kMacroMeasure
// for the measure code. The result 0 tells the caller that there is nothing to wait for.
TEST_F(DrillMacrosTest, AnotherAbortCodeOrNoMeasureProgramStartsNothing) {
  const int32_t before = Tasks();
  int16_t result = -9;
  env_.Locked([&] { result = RunAbortProgramForatrice(command_, -3, -100); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Area().macroKind, -3);
  env_.Locked([&] { result = RunAbortProgramForatrice(command_, kMeasureCode, -100); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Area().macroKind, kMacroMeasure);
  EXPECT_EQ(Tasks(), before);
}

TEST_F(DrillMacrosTest, Mode1MotionProgramGetsTheMovingAxesAsTriples) {
  Name(command_->drillChannel->motionProgramName, sizeof command_->drillChannel->motionProgramName,
       "MOTION");
  MotionElement e{};
  e.kind = static_cast<int16_t>(MotionKind::Line);
  e.axisProgrammed[0] = e.axisProgrammed[1] = 1;
  e.end[0] = 50.0;
  e.end[1] = 20.0;
  e.start[0] = 1.0;
  e.start[1] = 2.0;
  Area().feedCommand = 1;
  int16_t result = -9;
  env_.Locked([&] { result = RunMotionProgramMode1Foratrice(command_, &e, 0); });
  ASSERT_EQ(result, kMacroQueued);
  EXPECT_EQ(Local(6), 12.0);
  EXPECT_EQ(Local(7), 2.0);
  EXPECT_EQ(Local(8), 800.0);
  // Each moving axis takes three locals from local 9 on: axis number, end, start. XF fills 9 to 11
  // with 21, 50, 1 and YF fills 12 to 14 with 22, 20, 2; local 7 holds the number of triples.
  const double expected[] = {21.0, 50.0, 1.0, 22.0, 20.0, 2.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Local(9 + i), expected[i]) << "L" << 9 + i;
  EXPECT_EQ(command_->owner, DrillMacroWaitList);
}

// Just X is programmed. Without the transform one triple is passed; with it a move in X can also
// shift Y, so local 7 becomes 2 and Y gets its triple too.
TEST_F(DrillMacrosTest, UnderTheG51TransformBothPlaneAxesGoToTheProgram) {
  Name(command_->drillChannel->motionProgramName, sizeof command_->drillChannel->motionProgramName,
       "MOTION");
  MotionElement e{};
  e.kind = static_cast<int16_t>(MotionKind::Line);
  e.axisProgrammed[0] = 1;
  e.end[0] = 50.0;
  e.end[1] = 20.0;
  e.start[0] = 1.0;
  e.start[1] = 2.0;
  int16_t result = -9;
  for (const int16_t transform : {0, 1}) {
    Area().preparation.transformFlag = transform;
    env_.Locked([&] { result = RunMotionProgramMode1Foratrice(command_, &e, 0); });
    ASSERT_EQ(result, kMacroQueued);
    EXPECT_EQ(Local(7), transform != 0 ? 2.0 : 1.0) << "transform " << transform;
  }
  // Read after the loop, so these are the locals of the second program, the one started with the
  // transform on.
  const double expected[] = {21.0, 50.0, 1.0, 22.0, 20.0, 2.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Local(9 + i), expected[i]) << "L" << 9 + i;
}

// A unit's step moves one axis: local 16 holds its number and local 17 its target, while locals 12
// and 13 hold the cycle code and the phase given in the unit.
TEST_F(DrillMacrosTest, AUnitStepInMode2GivesTheCycleCodeAndPhase) {
  CommandRecord* motion = UnitMotionCommand();
  ASSERT_EQ(RunUnitStep(motion), kMacroQueued);
  int32_t norm = 0;
  std::memcpy(&norm, "NORM", 4);
  EXPECT_EQ(Local(6), 23.0);
  EXPECT_EQ(Local(8), 3000.0);
  EXPECT_EQ(Local(12), static_cast<double>(norm));
  EXPECT_EQ(Local(13), 3.0);
  EXPECT_EQ(Local(16), 23.0);
  EXPECT_EQ(Local(17), -20.0);
  EXPECT_EQ(motion->owner, DrillChildWaitList) << "the motion command is not moved";
  EXPECT_NE(command_->drillChannel->allChildrenBits & 4u, 0u);
  // The links are cut before the motion command is recycled, so that the program the destructor
  // clears later no longer refers to it.
  env_.Locked([&] {
    NewestTask()->servedCommand = nullptr;
    motion->drillHeadLink = nullptr;
    RecycleCommand(CommandPool, DrillChildWaitList, motion);
  });
}

// A kill of the channel while its head waits for the motion program of a unit's move: the
// channel's end ends that program with the head's command, which is gone (its late end resumed
// the recycled record).
TEST_F(DrillMacrosTest, TheEndOfAKilledChannelEndsTheMotionProgramItsHeadWaitsFor) {
  IsoExecutiveServices services;
  SetExecutiveServices(&services);
  CommandRecord* motion = UnitMotionCommand();
  motion->ownerKind = kOwnerDrillHead;
  // Makes the motion command the head's own command, so that ending the channel reaches it and the
  // program it waits for.
  node_->headCommand = motion;
  const int32_t before = Tasks();
  ASSERT_EQ(RunUnitStep(motion), kMacroQueued);
  ASSERT_EQ(Tasks(), before + 1);
  env_.Locked([&] { StopIsoDrillChannel(command_); });
  EXPECT_EQ(Tasks(), before) << "the motion program outlives the killed channel";
  command_ = nullptr;
  // The services object lives on this test's stack, so the global pointer has to be taken back
  // before the test returns.
  SetExecutiveServices(nullptr);
}

// A channel that waits for its macro is no longer in DrillChannelList. The lookup by process and
// the emptying walk must still find it, or it would be left behind with its program.
TEST_F(DrillMacrosTest, AChannelWaitingForItsMacroIsFoundAndEndedOnce) {
  IsoExecutiveServices services;
  SetExecutiveServices(&services);
  SetSlot(0, kMacroM, 8, "MAC");
  const int32_t before = Tasks();
  ASSERT_EQ(Run(kMacroM, 8), kMacroQueued);
  ASSERT_EQ(command_->owner, DrillMacroWaitList);
  EXPECT_EQ(ProcessHasChannelForatrice(kProcess), 1);
  env_.Locked([&] { EmptyChannelLists(false); });
  EXPECT_EQ(DrillMacroWaitList->list.count, 0) << "the walk covers the macro-wait list";
  EXPECT_EQ(ProcessHasChannelForatrice(kProcess), 0);
  // The end took the macro with it: nothing is left that would resume the ended channel.
  EXPECT_EQ(Tasks(), before);
  command_ = nullptr;
  SetExecutiveServices(nullptr);
}

}  // namespace
}  // namespace server_testing
