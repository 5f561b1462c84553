// The lathe head's macros and programs over the language fake, the process-step thread and
// the head resumption: the tool-nose local, a fresh macro table, the motion programs in the
// lathe's plane (Z first, X second), named programs beside and awaited, a tool change
// without programs, and the lathe macro-wait list the walks cover.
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
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

constexpr int16_t kProcess = 5;
// The lathe's plane G18: Z the first plane axis, X the second, Y the tool axis.
constexpr int16_t kLatheMap[9] = {3, 1, 2, 4, 5, 6, 7, 8, 9};
constexpr double kXNumber = 31.0;
constexpr double kYNumber = 32.0;
constexpr double kZNumber = 33.0;

class LatheMacrosTest : public IsoParserFixture {
 protected:
  LatheMacrosTest() {
    for (int i = 0; i < 3; ++i) {
      axes_[i] = AxisDefinition{};
      axes_[i].number = static_cast<int16_t>(31 + i);
      std::strcpy(axes_[i].name, i == 0 ? "XT" : i == 1 ? "YT" : "ZT");
      AxisTable[i] = &axes_[i];
    }
    SetExecutiveServices(&services_);
    env_.Locked([&] {
      command_ = CommandPool.NewCommand(LatheChannelList);
      command_->ownerKind = kOwnerLatheHead;
      command_->latheChannel = AllocIsoChannelRecord();
      IsoChannelRecord& record = *command_->latheChannel;
      record.headNumber = kHead;
      record.processBound = 1;
      record.processNumber = kProcess;
      record.currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
      node_ = AddChannelHead(&record, command_, nullptr, 1);
      for (int16_t slot = 0; slot < 3; ++slot) node_->slots[slot] = {1, 1, slot};
    });
    std::memcpy(Area().axisIndexMap, kLatheMap, sizeof kLatheMap);
    Area().macroSlotCount = 2;
    Area().speed = 900.0;
    Area().feed = 250.0;
    Area().rapidFeed = 6000.0;
    for (const char* name : {"MAC", "MOTION", "BESIDE", "AWAITED"}) {
      env_.language.AddProgram(AutomationTaskEnvironment::PathOf(name),
                               {{"", 1, "REC", Handler([this](CommandRecord& task) {
                                   const ExecutionContext& c = *task.programContext;
                                   seen_.assign(c.locals, c.locals + c.localCount);
                                   if (c.localCount >= 9) c.locals[8] = 4.5;  // L9
                                   return int16_t{0};
                                 })}});
    }
  }
  ~LatheMacrosTest() override {
    env_.Locked([&] {
      while (CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, 1)) {
        task->servedCommand = nullptr;
        RecycleCommand(CommandPool, ProcessStepList, task);
      }
      if (command_ == nullptr) return;
      {
        win32::Guard allocator(AllocatorLock());
        ReleaseIsoChannelRecord(command_->latheChannel);
      }
      command_->latheChannel = nullptr;
      RecycleCommand(CommandPool, command_->owner, command_);
    });
    for (auto& slot : AxisTable) slot = nullptr;
    SetExecutiveServices(nullptr);
  }

  void SetSlot(int at, int16_t kind, int16_t code, const char* program) {
    MacroSlot& slot = Area().macroSlots[at];
    slot = MacroSlot{};
    slot.kind = kind;
    slot.code = code;
    win32::CopyText(slot.PartProgramGAL, sizeof slot.PartProgramGAL, program);
  }
  int16_t Run(int16_t kind, int32_t code) {
    int16_t result = 0;
    env_.Locked([&] { result = RunGmMacroTornio(command_, kind, code); });
    return result;
  }
  int16_t Motion(int mode, MotionElement e) {
    win32::CopyText(Record().motionProgramName, sizeof Record().motionProgramName, "MOTION");
    int16_t result = -9;
    env_.Locked([&] {
      result = mode == 1 ? RunMotionProgramMode1Tornio(command_, &e, 0)
                         : RunMotionProgramMode2Tornio(command_, &e, 0);
    });
    return result;
  }
  // Passes of the process-step thread until the channel is back on its list (bounded).
  void RunTasksToTheirEnd() {
    for (int pass = 0; pass < 20 && command_->owner != LatheChannelList; ++pass) env_.Pass();
  }
  static CommandRecord* NewestTask() { return CommandPool.ListGetAt(ProcessStepList, Tasks()); }
  static double Local(int n) { return NewestTask()->programContext->locals[n - 1]; }
  IsoChannelRecord& Record() { return *command_->latheChannel; }
  IsoBlockTornio& Block() { return command_->latheChannel->currentBlock->lathe; }

  // A line or arc moving X and Z (slots 1 and 3).
  static MotionElement ZxElement(MotionKind kind) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(kind);
    e.axisProgrammed[0] = e.axisProgrammed[2] = 1;
    e.start[0] = 20.0;
    e.end[0] = 15.0;
    e.start[2] = -2.0;
    e.end[2] = -30.0;
    e.centre[0] = -16.0;
    e.centre[1] = 15.0;
    return e;
  }

  AxisDefinition axes_[3];
  IsoExecutiveServices services_;
  CommandRecord* command_ = nullptr;
  ChannelHeadRecord* node_ = nullptr;
  std::vector<double> seen_;  // the locals the program saw when it ran
};

TEST_F(LatheMacrosTest, AnMMacroGetsTheToolNoseFlagAndTheChannelWaitsForItsTask) {
  SetSlot(0, kMacroM, 8, "MAC");
  MacroSlot& slot = Area().macroSlots[0];
  slot.outputCount = 1;
  slot.outputParameter[0] = 1;
  win32::CopyText(slot.outputExpression[0], sizeof slot.outputExpression[0], "L9*2");
  Area().toolNoseState = 2;
  Block().words.kFlag = 1;
  Block().words.kValue = 3.0;
  Settings().NumeroLocali = 8;  // the context grows to L16 before the fixed locals
  ASSERT_EQ(Run(kMacroM, 8), kMacroQueued);
  Settings().NumeroLocali = 32;
  EXPECT_GE(NewestTask()->programContext->localCount, 16);
  EXPECT_EQ(command_->owner, LatheMacroWaitList);
  EXPECT_EQ(command_->linkedSubCommand, NewestTask()) << "the channel records its task";
  EXPECT_TRUE(IsLatheHeadBusy(kProcess)) << "the busy check walks the macro-wait list";
  RunTasksToTheirEnd();
  ASSERT_EQ(command_->owner, LatheChannelList) << "the completion gives the channel back";
  ASSERT_GE(seen_.size(), 16u);
  EXPECT_EQ(seen_[5], 1.0) << "L6 kind";
  EXPECT_EQ(seen_[6], 8.0) << "L7 code";
  EXPECT_EQ(seen_[10], 3.0) << "L11 K";
  EXPECT_EQ(seen_[15], 2.0) << "L16 the tool-nose flag";
  EXPECT_EQ(seen_[0], kYNumber) << "L1 the tool axis of G18";
  EXPECT_EQ(Area().Parameters[0], 9.0) << "the slot's output into E1";
}

TEST_F(LatheMacrosTest, AFreshTableOrAMissingProgramRunsNoMacro) {
  ScopedMachineFolder machine;
  env_.Locked([&] { (void)ReadSlotGmTornio(command_, "C:\\SISTEMA\\slotGM.dat"); });
  const int32_t before = Tasks();
  EXPECT_EQ(Run(kMacroM, 5), kMacroNoSlot) << "a fresh slotGM.dat binds no M5";
  EXPECT_EQ(Run(kMacroG, 81), kMacroNoSlot);
  SetSlot(0, kMacroM, 9, "NONE");
  EXPECT_EQ(Run(kMacroM, 9), kMacroNotOpened) << "neither NONE nor NONE.PP";
  EXPECT_EQ(Tasks(), before);
  EXPECT_EQ(command_->owner, LatheChannelList);
}

TEST_F(LatheMacrosTest, AToolChangeWithoutProgramsRecordsBothToolsAndKeepsTheirLife) {
  // T5 M6 with the tool of row 2 in the spindle and the change on M6.
  HeadSettings head{};
  head.headNumber = 7;
  head.preparatoryTool = 1;
  LatheHeadTable[0] = &head;
  LatheHeadCount = 1;
  Record().configuredHead = 7;
  Area().toolCount = 10;
  Area().toolInSpindle = 2;
  Area().tools[1].number = 2;  // loaded: no file is read
  Area().tools[4].number = 5;
  Area().tools[4].MaxLife = 50.0;
  Area().tools[4].RealLife = 7.0;
  Area().toolChangePending = 0;
  EXPECT_EQ(Run(kMacroToolSelect, 5), kMacroQueued);
  EXPECT_EQ(Area().outgoingTool, 2);
  EXPECT_EQ(Area().incomingTool, 5);
  EXPECT_EQ(Area().incomingToolRow, 4);
  EXPECT_EQ(Area().toolChangePending, 0) << "T only preselects";
  EXPECT_EQ(Run(kMacroToolChange, 0), kMacroNoSlot) << "M6 leaves the change to the executor";
  EXPECT_EQ(Area().toolChangePending, 1);
  EXPECT_EQ(Area().tools[4].RealLife, 7.0) << "the lathe changes no tool life";
  EXPECT_EQ(Area().macroKind, kMacroToolChange);
  EXPECT_EQ(command_->owner, LatheChannelList);
  LatheHeadTable[0] = nullptr;
  LatheHeadCount = 0;
}

TEST_F(LatheMacrosTest, AWornOutToolWithoutProgramTakesItsMaximumLife) {
  Area().toolCount = 10;
  Area().toolInSpindle = 3;
  Area().tools[2].number = 3;
  Area().tools[2].MaxLife = 40.0;
  Area().tools[2].RealLife = 0.5;
  Area().tools[2].Spec = 0.0;  // a drilling head would start from 0
  EXPECT_EQ(Run(kMacroWornOutTool, 0), kMacroQueued);
  EXPECT_EQ(Area().tools[2].RealLife, 40.0);
  EXPECT_EQ(Area().toolChangePending, 1);
}

TEST_F(LatheMacrosTest, Mode1InG18GivesZThenXAsTriples) {
  Area().feedCommand = 1;
  ASSERT_EQ(Motion(1, ZxElement(MotionKind::Line)), kMacroQueued);
  EXPECT_EQ(Local(6), 12.0);
  EXPECT_EQ(Local(7), 2.0);
  EXPECT_EQ(Local(8), 250.0);
  const double expected[] = {kZNumber, -30.0, -2.0, kXNumber, 15.0, 20.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Local(9 + i), expected[i]) << "L" << 9 + i;
  EXPECT_EQ(command_->owner, LatheMacroWaitList);
}

TEST_F(LatheMacrosTest, Mode2RapidsReadAsLinesAndAnArcNeedsBothPlaneAxes) {
  Block().lineNumber = 17;
  Area().feedCommand = 0;
  ASSERT_EQ(Motion(2, ZxElement(MotionKind::Rapid)), kMacroQueued);
  EXPECT_EQ(Local(6), 22.0);
  EXPECT_EQ(Local(8), 6000.0) << "the rapid feed";
  EXPECT_EQ(Local(10), 1.0) << "a rapid is handed over as a line";
  EXPECT_EQ(Local(11), 17.0);
  EXPECT_EQ(Local(7), 2.0);
  EXPECT_EQ(Local(16), kZNumber);
  ASSERT_EQ(Motion(2, ZxElement(MotionKind::CounterClockwise)), kMacroQueued);
  EXPECT_EQ(Local(10), 3.0);
  EXPECT_EQ(Local(19), -16.0) << "Z's centre";
  EXPECT_EQ(Local(24), 15.0) << "X's centre";
  node_->slots[2].present = 0;  // no Z: one plane axis
  ASSERT_EQ(Motion(2, ZxElement(MotionKind::Clockwise)), kMacroQueued);
  EXPECT_EQ(Local(7), 0.0);
}

TEST_F(LatheMacrosTest, ANamedProgramRunsBesideWithTheDoneBitOrParksTheChannel) {
  char beside[] = "beside";
  int16_t result = -9;
  env_.Locked([&] { result = RunNamedProgramTornio(command_, kMacroNamedBeside, beside); });
  ASSERT_EQ(result, kMacroQueued);
  EXPECT_STREQ(beside, "BESIDE");
  EXPECT_EQ(NewestTask()->doneBits, 1 << kHead);
  EXPECT_EQ(NewestTask()->servedCommand, nullptr);
  EXPECT_EQ(command_->owner, LatheChannelList) << "the head goes on at once";
  RunTasksToTheirEnd();
  char awaited[] = "AWAITED";
  env_.Locked([&] { result = RunNamedProgramTornio(command_, kMacroNamedWaited, awaited); });
  ASSERT_EQ(result, kMacroQueued);
  EXPECT_EQ(Area().macroKind, kMacroNamedWaited);
  EXPECT_EQ(command_->owner, LatheMacroWaitList);
  RunTasksToTheirEnd();
  EXPECT_EQ(command_->owner, LatheChannelList);
  ASSERT_GE(seen_.size(), 6u);
  EXPECT_EQ(seen_[5], 6.0) << "L6 the mode";
  char empty[] = "";
  env_.Locked([&] { result = RunNamedProgramTornio(command_, kMacroNamedWaited, empty); });
  EXPECT_EQ(result, kMacroQueued) << "an empty name starts nothing";
}

TEST_F(LatheMacrosTest, AKillWhileAMacroRunsFindsTheChannelAndEndsItOnce) {
  SetSlot(0, kMacroM, 8, "MAC");
  const int32_t before = Tasks();
  ASSERT_EQ(Run(kMacroM, 8), kMacroQueued);
  ASSERT_EQ(command_->owner, LatheMacroWaitList);
  env_.Locked([&] { EmptyChannelLists(false); });
  EXPECT_EQ(LatheMacroWaitList->list.count, 0) << "the walk covers the macro-wait list";
  EXPECT_FALSE(IsLatheHeadBusy(kProcess));
  // The end took the macro with it: nothing is left that would resume the ended channel.
  EXPECT_EQ(Tasks(), before);
  command_ = nullptr;
}

}  // namespace
}  // namespace server_testing
