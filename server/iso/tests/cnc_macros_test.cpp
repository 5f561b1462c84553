// The M, G and H macros of a CNC channel and its named programs over the language fake:
// the slot chosen (own, catch-alls, an empty program as none), the locals written, the
// slot inputs, the .PP retry, the channel waiting for its macro.
#include "server/iso/cnc_macros.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/head_tables.h"
#include "server/iso/tests/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"

namespace server_testing {
namespace {

// Each test fills macro slots of one head, has a macro run for the channel command, then checks
// the returned code, the count of ProcessStepList, the locals of the newest task and the list the
// channel ended in. The constructor builds what the macro code reads: three axes, a channel record
// with one head node, and programs known to the language fake. SetSlot must come before Run, and
// Local is meaningful only after a run that queued a task. CncToolMacrosTest adds a tool file and
// a head settings row to the same set-up.
class CncMacrosTest : public IsoParserFixture {
 protected:
  CncMacrosTest() {
    for (int i = 0; i < 3; ++i) {
      axes_[i] = AxisDefinition{};
      // Numbers 11, 12 and 13 differ from both the table indexes 0-2 and the slot map values 1-9,
      // so a local holding an index instead of an axis number fails its test.
      axes_[i].number = static_cast<int16_t>(11 + i);
      AxisTable[i] = &axes_[i];
    }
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
    for (int i = 0; i < 9; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    // Two own slots, at 0 and 1, put the catch-all M slot at index 2 and the catch-all G slot at
    // index 3; the tests fill those positions directly.
    Area().macroSlotCount = 2;
    Area().speed = 1200.0;
    Area().activeCorrector = 4;
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("CATCH"), {{"", 1, "NOP"}});
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MAC12.PP"), {{"", 1, "NOP"}});
  }
  ~CncMacrosTest() override {
    env_.Locked([&] {
      // Each recycle takes the first task out of the list, so position 1 is read again until it is
      // empty. Tasks go before the channel command because a task may still point to it through
      // servedCommand.
      while (CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1)) {
        RecycleCommand(CommandPool, ProcessStepList, task);
      }
      // The current owner is passed, not CncChannelList, since a test may leave the channel in
      // CncChildWaitList.
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    // The table points into this object's axes_, so its entries must not outlive the fixture.
    for (auto& slot : AxisTable) slot = nullptr;
  }

  // Overwrites the whole slot, inputs included. Each input pairs a 1-based local number with the
  // text to be evaluated for it.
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
  int16_t Run(int16_t kind, int32_t code) {
    int16_t result = 0;
    env_.Locked([&] { result = RunGmMacroCnc(command_, kind, code); });
    return result;
  }
  // Local n of the newest task.
  static double Local(int n) {
    // List positions count from 1, so the task count is also the position of the last task.
    const CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, Tasks());
    // Locals are numbered from 1 and stored from 0: Local(6) reads locals[5].
    return task->programContext->locals[n - 1];
  }
  IsoBlock& Block() { return command_->cncChannel->currentBlock->cnc; }

  AxisDefinition axes_[3];
  CommandRecord* command_ = nullptr;
};

TEST_F(CncMacrosTest, AnEmptySlotProgramFallsToTheCatchAll) {
  SetSlot(0, kMacroM, 3, "");
  SetSlot(2, kMacroM, 0, "CATCH");  // the catch-all M slot, threshold 0
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 3), kMacroQueued);
  ASSERT_EQ(Tasks(), before + 1);
  EXPECT_EQ(Local(6), 1.0);
  EXPECT_EQ(Local(7), 3.0);
  EXPECT_EQ(Local(1), 13.0) << "the tool axis Z";
  EXPECT_EQ(Local(5), 1200.0);
  // The recorded slot is the index of the one that ran, 2, not slot 0, whose code 3 matched but
  // whose program is empty.
  EXPECT_EQ(Area().macroSlot, 2);
  EXPECT_EQ(Area().macroKind, kMacroM);
  EXPECT_EQ(command_->owner, CncChildWaitList) << "the channel waits";
  EXPECT_EQ(CommandPool.ListGetAt(ProcessStepList, Tasks())->servedCommand, command_);
}

TEST_F(CncMacrosTest, NoSlotServingTheCodeGivesMinusOne) {
  // A catch-all's code is a lower limit: with 10 neither M3 nor M5 reaches it, whereas the limit 0
  // of the previous test lets M3 through.
  SetSlot(2, kMacroM, 10, "CATCH");  // threshold above the code
  SetSlot(3, kMacroG, 0, "");        // a catch-all G slot without a program
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 3), kMacroNoSlot);
  EXPECT_EQ(Run(kMacroM, 5), kMacroNoSlot) << "a fresh slotGM.dat: M5 runs itself";
  EXPECT_EQ(Run(kMacroG, 7), kMacroNoSlot);
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(command_->owner, CncChannelList);
}

TEST_F(CncMacrosTest, AnHWordRunsTheMSlotOfItsValueFoundWithPP) {
  // The slot is of kind M, yet local 6 and macroKind report H: they follow the kind asked for, not
  // the kind of the slot found.
  SetSlot(0, kMacroM, 12, "mac12");
  Block().words.hFlag = 1;
  Block().words.hValue = 12.0;
  EXPECT_EQ(Run(kMacroH, 12), kMacroQueued);
  EXPECT_EQ(Local(6), 6.0);
  EXPECT_EQ(Local(15), 12.0) << "the block's H";
  EXPECT_EQ(Area().macroKind, kMacroH);
}

TEST_F(CncMacrosTest, AProgramThatOpensUnderNeitherNameGivesMinusTwo) {
  SetSlot(0, kMacroM, 3, "NONE");
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 3), kMacroNotOpened);
  EXPECT_EQ(Tasks(), before);
  // A failed open must leave the channel in its own list; in the wait list it would wait for a
  // task that was never created.
  EXPECT_EQ(command_->owner, CncChannelList);
}

TEST_F(CncMacrosTest, SlotInputsTakeHeadValuesBlockWordsAndExpressions) {
  Area().ParameterCount = 20;
  // Parameter numbers count from 1, so p10 reads Parameters[9]: 21 * 2 gives the 42 expected in
  // local 7.
  Area().Parameters[9] = 21.0;
  Block().axisFlag[0] = 1;
  Block().axisValue[0] = 42.5;
  SetSlot(0, kMacroM, 3, "CATCH",
          {{3, "SPEED"}, {5, "X"}, {7, "p10*2"}, {20, "AXISY"}, {65, "SPEED"}, {9, "(("}});
  ASSERT_EQ(Run(kMacroM, 3), kMacroQueued);
  EXPECT_EQ(Local(3), 1200.0);
  EXPECT_EQ(Local(5), 42.5);
  EXPECT_EQ(Block().axisFlag[0], 0) << "the X word is consumed";
  EXPECT_EQ(Local(7), 42.0);
  EXPECT_EQ(Local(20), 12.0);
  EXPECT_EQ(Local(9), 0.0) << "an input that does not evaluate is skipped";
}

TEST_F(CncMacrosTest, FewerLocalsThanTheMacroWritesAreGrownFirst) {
  // With 16 locals the corrector's local 18, stored at index 17, would lie past the end of the
  // array.
  Settings().NumeroLocali = 16;
  SetSlot(0, kMacroM, 3, "CATCH");
  ASSERT_EQ(Run(kMacroM, 3), kMacroQueued);
  EXPECT_GE(CommandPool.ListGetAt(ProcessStepList, Tasks())->programContext->localCount, 18);
  EXPECT_EQ(Local(18), 4.0) << "the corrector";
  Settings().NumeroLocali = 32;
}

TEST_F(CncMacrosTest, ANamedProgramWaitsForKind6AndRunsBesideOtherwise) {
  int16_t result = 0;
  env_.Locked([&] { result = RunNamedProgramCnc(command_, kMacroNamedBeside, "CATCH"); });
  EXPECT_EQ(result, kMacroQueued);
  const CommandRecord* beside = CommandPool.ListGetAt(ProcessStepList, Tasks());
  // A program run beside the channel serves no command, so nothing is held back: the channel stays
  // in CncChannelList.
  EXPECT_EQ(beside->servedCommand, nullptr);
  EXPECT_EQ(beside->doneBits, 1 << kHead);
  EXPECT_EQ(beside->programContext->localCount, kMacroLocals);
  EXPECT_EQ(Local(6), 7.0);
  EXPECT_EQ(command_->owner, CncChannelList);
  // A full path without its extension also reaches MAC12.PP, and this kind moves the channel to
  // the wait list.
  env_.Locked([&] { result = RunNamedProgramCnc(command_, kMacroH, "C:\\PP\\MAC12"); });
  EXPECT_EQ(result, kMacroQueued);
  EXPECT_EQ(command_->owner, CncChildWaitList);
  env_.Locked([&] { result = RunNamedProgramCnc(command_, kMacroH, ""); });
  EXPECT_EQ(result, kMacroQueued) << "nothing to run";
}

// Tool macros: a tool file with T5 (program TOOLPP) under C:\T, the head's settings row 7.
class CncToolMacrosTest : public CncMacrosTest {
 protected:
  // The settings row is found through the channel's configuredHead, 7 in both places, while the
  // head area keeps its own number kHead. T5 has a program and T2 has none, which gives the tests
  // both cases.
  CncToolMacrosTest() {
    files_.Write("c/T/tool.dat",
                 "[ParametriGeneraliTool]\r\nNumeroTool=10\r\n[T5]\r\nPartProgramGAL=TOOLPP\r\n"
                 "NM=3\r\nMaxLife=90\r\nRealLife=1\r\n[T2]\r\nMaxLife=50\r\nRealLife=0\r\n");
    win32::CopyText(Area().toolFile, sizeof Area().toolFile, "C:\\T\\tool.dat");
    Area().toolCount = 10;
    row_.headNumber = 7;
    row_.preparatoryTool = 1;
    CncHeadTable[0] = &row_;
    CncHeadCount = 1;
    command_->cncChannel->configuredHead = 7;
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("TOOLPP"), {{"", 1, "NOP"}});
  }
  ~CncToolMacrosTest() override {
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
  }
  win32::testing::TempFolder files_;
  win32::testing::ScopedRegistry registry_{files_};
  HeadSettings row_{};
};

TEST_F(CncToolMacrosTest, ATWordWithM6IsKind4MarkedAndAloneUnmarked) {
  // The negative kind carries the M6 mark: local 6 still receives the plain kind 4, and local 52
  // becomes 1.
  ASSERT_EQ(Run(-kMacroToolSelect, 5), kMacroQueued);
  EXPECT_EQ(Local(6), 4.0);
  EXPECT_EQ(Local(52), 1.0);
  EXPECT_EQ(Local(26), 5.0) << "the incoming tool";
  EXPECT_EQ(Local(29), 3.0) << "its NM";
  EXPECT_EQ(Local(7), 0.0) << "no outgoing tool";
  EXPECT_EQ(Area().toolChangePending, 0) << "ToolPreparatorio 1";
  // The first run left the channel waiting for its macro, so it is put back by hand before the
  // second.
  env_.Locked([&] { CommandPool.MoveCommand(CncChildWaitList, CncChannelList, command_); });
  ASSERT_EQ(Run(kMacroToolSelect, 5), kMacroQueued);
  EXPECT_EQ(Local(52), 0.0);
  EXPECT_EQ(Area().macroKind, kMacroToolSelect);
}

TEST_F(CncToolMacrosTest, WithoutToolPreparatorioTheChangeIsDoneAtOnce) {
  row_.preparatoryTool = 0;
  ASSERT_EQ(Run(kMacroToolSelect, 5), kMacroQueued);
  EXPECT_EQ(Area().toolChangePending, 1);
  // Cleared so that the last check proves the second run sets the flag again.
  Area().toolChangePending = 0;
  env_.Locked([&] { CommandPool.MoveCommand(CncChildWaitList, CncChannelList, command_); });
  const int32_t before = Tasks();
  // A tool without a program still answers kMacroQueued, so that result alone does not mean a task
  // exists; the task count tells the two apart.
  EXPECT_EQ(Run(kMacroToolSelect, 2), kMacroQueued) << "T2 has no program";
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(Area().toolChangePending, 1);
}

TEST_F(CncToolMacrosTest, AWornOutToolWithoutProgramGetsItsMaxLifeBack) {
  env_.Locked([&] {
    // Rows count from 0: row 1 is T2 and row 4 is T5, which is why the life of T2 is checked in
    // tools[1].
    ReadToolRow(1, kHead, "C:\\T\\tool.dat");
    ReadToolRow(4, kHead, "C:\\T\\tool.dat");
  });
  Area().toolInSpindle = 2;
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroWornOutTool, 0), kMacroQueued);
  EXPECT_EQ(Tasks(), before);
  // T2 starts with RealLife 0 and MaxLife 50 from the file, so 50 here can only come from the
  // reset.
  EXPECT_EQ(Area().tools[1].RealLife, 50.0);
  EXPECT_EQ(Area().toolChangePending, 1);
  Area().toolInSpindle = 5;
  ASSERT_EQ(Run(kMacroWornOutTool, 0), kMacroQueued);
  EXPECT_EQ(Tasks(), before + 1) << "T5's own program";
  EXPECT_EQ(Local(6), 5.0);
}

}  // namespace
}  // namespace server_testing
