// The resumption of a head's channel when its auxiliary task ends: E parameters from the macro
// slot's results, the tool change's tables, compensation and offsets, the drilling point, the
// sequence program's answer, the motion programs' cycles, and where the channel goes on.
#include "server/iso/dispatch/head_resumption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/testing/iso_parser_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// The channel ends are recorded; the command is then recycled as the resumption does.
class RecordingEnds final : public ExecutiveServices {
 public:
  std::vector<std::string> calls;
  // Each kind of channel end leaves its own word in calls, so a test sees which end ran and how
  // often.
  void EndIsoProcessCnc(CommandRecord*, int16_t) override { calls.push_back("cnc"); }
  void EndIsoProcessTornio(CommandRecord*, int16_t) override { calls.push_back("lathe"); }
  int16_t EndIsoProcessForatrice(CommandRecord*, int16_t, int16_t) override {
    calls.push_back("drill");
    return 1;
  }
};

// Sets up one CNC channel waiting for its auxiliary task: it stands on CncChildWaitList and its
// return list is CncChannelList. A test picks the case through the head area's macroKind, builds a
// finished task with Task() and hands it to Resume(). The services and hooks are replaced by
// recorders, so posts, cycle steps and drill points show up in vectors.
class HeadResumptionTest : public IsoParserFixture {
 protected:
  HeadResumptionTest() {
    SetExecutiveServices(&ends_);
    // The defaults are restored first, so the hooks not replaced below have their normal behaviour
    // whatever an earlier test left.
    RestoreDefaultHeadResumptionHooks();
    HeadResumptionHooks& hooks = HeadResumptionNeighbours();
    hooks.PostSequenceRequest = [this](CommandRecord*) { posts_.push_back("sequence"); };
    hooks.PostChannelFailed = [this](CommandRecord*) { posts_.push_back("failed"); };
    hooks.StepCannedCycle = [this](CommandRecord* c) { stepped_.push_back(c); };
    hooks.AppendDrillPoint = [this](CommandRecord*, double x, double y) {
      points_.emplace_back(x, y);
    };
    // The rows use different numbers so that a result shows where it came from: length 50 or 60
    // means tool 2 or 3, 70 means corrector 2, and the origin is 10, 20, 30.
    machine_.WriteSystemFile("tool.dat", "[T2]\r\nRT=1\r\nLC=50\r\n[T3]\r\nRT=2\r\nLC=60\r\n");
    machine_.WriteSystemFile("correz.dat", "[C2]\r\nRT=0.5\r\nLC=70\r\n");
    machine_.WriteSystemFile("origin.dat", "[O2]\r\nX=10\r\nY=20\r\nZ=30\r\n");
    HeadArea& a = Area();
    win32::CopyText(a.toolFile, sizeof a.toolFile, "C:\\SISTEMA\\tool.dat");
    win32::CopyText(a.correctorFile, sizeof a.correctorFile, "C:\\SISTEMA\\correz.dat");
    win32::CopyText(a.originFile, sizeof a.originFile, "C:\\SISTEMA\\origin.dat");
    a.toolCount = 5;
    a.correctorCount = 3;
    a.originCount = 2;
    a.toolInSpindleRow = -1;
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MAC"), {{"", 1, "NOP"}});
    env_.Locked([&] {
      channel_ = CommandPool.NewCommand(CncChildWaitList);
      channel_->ownerKind = kOwnerCncHead;
      channel_->returnList = CncChannelList;
      channel_->cncChannel = AllocIsoChannelRecord();
      channel_->cncChannel->headNumber = kHead;
      node_ = AddChannelHead(channel_->cncChannel, channel_, nullptr, 1);
    });
    // Cleared last, so an event found set later was set by the resumption and not by this setup.
    WorkerThreadEvents().ResetAll();
  }
  ~HeadResumptionTest() override {
    env_.Locked([&] {
      // A test may leave commands on different lists, so each list is emptied from its first
      // position, which is 1, until it gives none. The lathe lists are not among them: a test that
      // puts a command there recycles it itself.
      for (CommandList* list :
           {ProcessStepList, CncChannelList, CncChildWaitList, LookAheadList, HeldCommandList,
            MotionWaitList, EventWaitList, DrillChannelList, DrillChildWaitList}) {
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) {
          RecycleCommand(CommandPool, list, c);
        }
      }
    });
    CncChannelSettings().FlagErrorMGT_Axes = 0;
    DrillChannelSettings().FlagErrorMGT_Axes = 0;
    RestoreDefaultHeadResumptionHooks();
    SetExecutiveServices(nullptr);
  }

  // A finished task with locals L1.. that served command.
  CommandRecord* Task(std::vector<double> locals, CommandRecord* served = nullptr) {
    CommandRecord* task = nullptr;
    env_.Locked([&] {
      ExecutionContext* context =
          Language().OpenGpProgram(AutomationTaskEnvironment::PathOf("MAC").c_str(), "MAC");
      // The locals are grown first and localCount is then set to the exact size. Reads past that
      // count are out of range, which the drilling test relies on. L1 is locals[0].
      EXPECT_TRUE(Language().GrowLocals(context, static_cast<int16_t>(locals.size())));
      context->localCount = static_cast<int16_t>(locals.size());
      for (size_t i = 0; i < locals.size(); ++i) context->locals[i] = locals[i];
      task = CommandPool.NewCommand(ProcessStepList);
      task->ownerKind = kOwnerGpTask;
      task->programContext = context;
      task->servedCommand = served != nullptr ? served : channel_;
    });
    return task;
  }
  void Resume(CommandRecord* task) {
    env_.Locked([&] { ResumeServedHeadCommand(task); });
  }
  void Output(int at, int16_t parameter, const std::string& expression) {
    MacroSlot& slot = Area().macroSlots[0];
    slot.outputParameter[at] = parameter;
    // Clearing the field ends a shorter expression with a zero. An expression as long as the field
    // leaves no terminator, which one of the outputs below does on purpose.
    std::memset(slot.outputExpression[at], 0, sizeof slot.outputExpression[at]);
    std::memcpy(slot.outputExpression[at], expression.data(),
                std::min(expression.size(), sizeof slot.outputExpression[at]));
    // The count only grows, so outputs can be set in any order and set again.
    slot.outputCount = static_cast<int16_t>(std::max<int>(slot.outputCount, at + 1));
  }
  // Records of the event log (in the machine folder) that contain part.
  int MachineLogCount(const std::string& part) const {
    std::ifstream in(machine_.Folder().File("c/SISTEMA/VosError.txt"), std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    int count = 0;
    // Starts again one character after each hit, so the result is the number of places where the
    // text occurs.
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++count;
    return count;
  }
  // True for exactly one CNC end and no other, so a second end or one of another kind fails the
  // check.
  bool Ended() const { return ends_.calls == std::vector<std::string>{"cnc"}; }
  CncMotionWords& Words() { return *GetCncMotionWords(kHead); }

  ScopedMachineFolder machine_;
  RecordingEnds ends_;
  CommandRecord* channel_ = nullptr;
  ChannelHeadRecord* node_ = nullptr;
  std::vector<std::string> posts_;
  std::vector<CommandRecord*> stepped_;
  std::vector<std::pair<double, double>> points_;
};

// Without a return list the task is detached from the command it served, but its results are not
// stored and the channel stays where it is. The second half has a return list but a served command
// end whose owner kind is 0, and that is ignored too. E5 is Parameters[4], which would be 4 x 3 =
// 12 if it were written.
TEST_F(HeadResumptionTest, NoReturnListOrNoTaskChangesNothing) {
  Area().macroKind = 1;
  Output(0, 5, "L2*3");
  channel_->returnList = nullptr;
  CommandRecord* task = Task({0.0, 4.0});
  Resume(task);
  EXPECT_EQ(task->servedCommand, nullptr);
  EXPECT_EQ(Area().Parameters[4], 0.0);
  EXPECT_EQ(channel_->owner, CncChildWaitList);

  // A channel's pseudo-command names its channel too; its end resumes nothing.
  channel_->returnList = CncChannelList;
  CommandRecord* pseudo = Task({0.0, 4.0});
  pseudo->ownerKind = 0;
  Resume(pseudo);
  EXPECT_EQ(Area().Parameters[4], 0.0);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(channel_->returnList, CncChannelList);
}

// Kinds 1, 2 and 6 store results alike. With L2 = 4, E5 becomes 12. E6 keeps -1 because its
// expression is incomplete, and 8001 lies one past the parameter count. The last expression is 5 +
// 27 = 32 characters and must still give 12 for E7.
TEST_F(HeadResumptionTest, MacroResultsGoIntoTheirEParametersAndTheChannelGoesBack) {
  Area().ParameterCount = 8000;  // as a program load leaves it
  for (int16_t state : {1, 2, 6}) {
    SCOPED_TRACE(state);
    Area().macroKind = state;
    Area().macroSlot = 0;
    Area().Parameters[5] = -1.0;
    Output(0, 5, "L2*3");
    Output(1, 6, "L2*");                           // does not evaluate: E6 stays
    Output(2, 8001, "7");                          // names no E parameter
    Output(3, 7, "L2*3+" + std::string(27, '0'));  // fills its field, no terminator
    CommandRecord* task = Task({0.0, 4.0});
    Resume(task);
    EXPECT_EQ(Area().Parameters[4], 12.0);
    EXPECT_EQ(Area().Parameters[5], -1.0);
    EXPECT_EQ(Area().Parameters[6], 12.0);
    EXPECT_EQ(channel_->owner, CncChannelList);
    EXPECT_EQ(channel_->returnList, nullptr);
    EXPECT_TRUE(WorkerThreadEvents().cncHead.Wait(0));
    env_.Locked([&] {
      // The resumption used up the return list, so it is set again and the channel is moved back
      // to waiting before the next kind.
      channel_->returnList = CncChannelList;
      CommandPool.MoveCommand(CncChannelList, CncChildWaitList, channel_);
    });
  }
}

// Both answers fail the channel under axis errors, but L1 = -1 first makes tool 2 the one in the
// spindle, at row 1, while -2 leaves the spindle empty with row -1. The end recycles the channel,
// so each case makes its own.
TEST_F(HeadResumptionTest, AToolChangeEndingAtMinusOneUnderAxisErrorsActivatesTheToolFirst) {
  CncChannelSettings().FlagErrorMGT_Axes = 1;
  const struct {
    double l1;
    int16_t activeTool;
  } cases[] = {{-1.0, 2}, {-2.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l1);
    ends_.calls.clear();
    posts_.clear();
    CommandRecord* channel = nullptr;
    env_.Locked([&] {
      channel = CommandPool.NewCommand(CncChildWaitList);
      channel->returnList = CncChannelList;
      channel->cncChannel = AllocIsoChannelRecord();
      channel->cncChannel->headNumber = kHead;
    });
    Area().macroKind = 3;
    Area().programmedTool = 2;
    Area().toolInSpindle = 0;
    Area().toolInSpindleRow = -1;
    Resume(Task({c.l1}, channel));
    EXPECT_EQ(Area().toolInSpindle, c.activeTool);
    EXPECT_EQ(Area().toolInSpindleRow, c.activeTool == 0 ? -1 : 1);
    EXPECT_TRUE(Ended());
    EXPECT_EQ(posts_, std::vector<std::string>{"failed"});
    // The fixture's own channel still holds position 1 of this list, so an empty position 2 shows
    // that the case's channel is gone.
    EXPECT_EQ(CommandPool.ListGetAt(CncChildWaitList, 2), nullptr) << "recycled";
  }
}

// The wear of entry 3, radius 0.1 and length 2.0, is added to the active row. Corrector 2 gives 70
// + 2 = 72 and 0.5 + 0.1 = 0.6. With 500 the tool's own row is used: 50 + 2 = 52 and 1 + 0.1 =
// 1.1.
TEST_F(HeadResumptionTest, AToolChangeActivatesTheCorrectorOrTheToolRowWithItsWear) {
  const struct {
    int16_t corrector;
    double length;
    double radius;
  } cases[] = {{2, 72.0, 0.6}, {500, 52.0, 1.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corrector);
    HeadArea& a = Area();
    a.macroKind = 3;
    a.programmedTool = 2;
    a.incomingTool = 2;
    a.activeCorrector = c.corrector;
    env_.Locked([&] {
      // The table is allocated for the first case and used again for the second, since activating
      // the tool does not drop it. It is released once, after the loop.
      if (a.tools[1].correctorTable == nullptr) {
        a.tools[1].correctorTable = AllocateBlock(sizeof(ToolCorrectorTable));
      }
      auto* wear = static_cast<ToolCorrectorTable*>(a.tools[1].correctorTable);
      wear->selector = 3;
      wear->entries[3] = {0.1, 2.0, 0.0};
    });
    Resume(Task({0.0}));
    EXPECT_EQ(a.toolInSpindle, 2);
    EXPECT_EQ(a.toolInSpindleRow, 1);
    EXPECT_EQ(a.tools[1].LC, 50.0) << "the row was read again";
    EXPECT_EQ(Words().lengthCompensation, 1);
    EXPECT_DOUBLE_EQ(Words().toolLength, c.length);
    EXPECT_DOUBLE_EQ(a.preparation.toolRadius, c.radius);
    EXPECT_EQ(a.toolChangePending, 1);
    EXPECT_EQ(channel_->owner, CncChannelList);
    env_.Locked([&] {
      channel_->returnList = CncChannelList;
      CommandPool.MoveCommand(CncChannelList, CncChildWaitList, channel_);
    });
  }
  env_.Locked([&] {
    ReleaseBlock(Area().tools[1].correctorTable);
    Area().tools[1].correctorTable = nullptr;
  });
}

// Kind 5 takes the row from incomingToolRow, where row 2 is tool 3 with length 60. offsetsSent
// starts at 0, so the 1 after the call shows that the offsets of origin 2 and the tool length were
// sent on.
TEST_F(HeadResumptionTest, AWornOutToolTakesTheOriginRowAndSendsTheOffsets) {
  HeadArea& a = Area();
  a.macroKind = 5;
  a.activeOrigin = 2;
  a.toolInSpindle = 3;
  a.incomingTool = 3;
  a.incomingToolRow = 2;
  a.offsetsSent = 0;
  Resume(Task({0.0}));
  EXPECT_EQ(Words().originOffset[0], 10.0);
  EXPECT_EQ(Words().originOffset[1], 20.0);
  EXPECT_EQ(Words().originOffset[2], 30.0);
  EXPECT_EQ(a.toolInSpindleRow, 2);
  EXPECT_DOUBLE_EQ(Words().toolLength, 60.0);
  EXPECT_EQ(a.offsetsSent, 1);
  EXPECT_EQ(a.toolChangePending, 1);
  EXPECT_EQ(channel_->owner, CncChannelList);
}

TEST_F(HeadResumptionTest, ALatheToolChangeSendsTheLatheOffsetsItActivated) {
  class Offsets final : public ToolpathRecorder {
   public:
    void OnElement(const ToolpathElement&) override {}
    void OnOffsets(const ToolpathOffsets& o) override { seen.push_back(o); }
    std::vector<ToolpathOffsets> seen;
  } recorder;
  // The recorder is a local object registered globally, so it must be unregistered before the test
  // returns. The same holds for the axis put into AxisTable below.
  SetToolpathRecorder(&recorder);
  ClearHeadOffsetWords(kHead);
  ClearCncMotionWords(kHead);
  AxisDefinition x{};
  std::strcpy(x.name, "X");
  AxisTable[0] = &x;
  CommandRecord* lathe = nullptr;
  env_.Locked([&] {
    lathe = CommandPool.NewCommand(LatheChildWaitList);
    lathe->ownerKind = kOwnerLatheHead;
    lathe->returnList = LatheChannelList;
    lathe->latheChannel = AllocIsoChannelRecord();
    lathe->latheChannel->headNumber = kHead;
    CommandRecord* head = CommandPool.NewCommand(ProcessStepList);
    AddChannelHead(lathe->latheChannel, lathe, head, 1)->slots[0] = {1, 1, 0};
  });
  HeadArea& a = Area();
  // Maps each axis to itself; the entries count from 1, so index 0 holds 1.
  for (int i = 0; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
  a.macroKind = 5;
  a.activeOrigin = 2;
  a.toolInSpindle = 3;
  a.incomingTool = 3;
  a.incomingToolRow = 2;
  a.offsetsSent = 0;
  Resume(Task({0.0}, lathe));
  const HeadOffsetWords& w = *GetLatheOffsetWords(kHead);
  EXPECT_EQ(w.originOffset[0], 10.0) << "the origin row into the lathe's own words";
  EXPECT_DOUBLE_EQ(w.toolLength, 60.0);
  EXPECT_EQ(a.offsetsSent, 1);
  ASSERT_EQ(recorder.seen.size(), 1u) << "the lathe sender ran, once";
  EXPECT_DOUBLE_EQ(recorder.seen[0].value[0], 10.0);
  // The CNC words of the same head were cleared at the start, so the 0 here shows that the lathe's
  // resumption did not write into them.
  EXPECT_EQ(Words().originOffset[0], 0.0) << "the CNC words are not the lathe's";
  SetToolpathRecorder(nullptr);
  AxisTable[0] = nullptr;
  ClearHeadOffsetWords(kHead);
  env_.Locked([&] { RecycleCommand(CommandPool, lathe->owner, lathe); });
}

// L1 = 0 posts a request for more and sends the channel back to its list. L1 = 3 posts the failure
// and ends the channel, which leaves the waiting list empty.
TEST_F(HeadResumptionTest, TheSequenceProgramAsksForMoreOrFailsTheChannel) {
  Area().macroKind = 11;
  Resume(Task({0.0}));
  EXPECT_EQ(posts_, std::vector<std::string>{"sequence"});
  EXPECT_EQ(channel_->owner, CncChannelList);
  EXPECT_TRUE(ends_.calls.empty());
  env_.Locked([&] {
    channel_->returnList = CncChannelList;
    CommandPool.MoveCommand(CncChannelList, CncChildWaitList, channel_);
  });
  posts_.clear();
  Resume(Task({3.0}));
  EXPECT_EQ(posts_, std::vector<std::string>{"failed"});
  EXPECT_TRUE(Ended());
  EXPECT_EQ(CommandPool.ListGetAt(CncChildWaitList, 1), nullptr);
}

TEST_F(HeadResumptionTest, MotionProgramsContinueTheFirstHeadCommandsCycle) {
  CommandRecord* head = nullptr;
  env_.Locked([&] {
    head = CommandPool.NewCommand(EventWaitList);
    // The block has no meaningful content: the replaced StepCannedCycle records the command and
    // does not read the cycle.
    head->cannedCycle = AllocateBlock(16);
    head->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    node_->headCommand = head;
  });
  // The head starts as finished, with its done bit set. The resumption must clear that bit,
  // because the head is about to move again and the channel has to wait for it.
  channel_->cncChannel->allChildrenBits = node_->doneBit;
  channel_->cncChannel->doneChildrenBits = node_->doneBit;
  Area().macroKind = 12;
  CommandRecord* task = Task({0.0});
  task->handle = 9;
  task->motionOpen = 9;
  Resume(task);
  EXPECT_EQ(stepped_, std::vector<CommandRecord*>{head});
  EXPECT_EQ(head->owner, MotionWaitList);
  EXPECT_EQ(head->commandCode, static_cast<int32_t>(MotionCode::Mov));
  EXPECT_EQ(head->requestArgument, nullptr);
  // Unlike the other kinds, the channel keeps both its waiting list and its return list here,
  // since the cycle's motion still has to end before it can go on.
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(channel_->returnList, CncChannelList);
  EXPECT_EQ(channel_->cncChannel->doneChildrenBits & node_->doneBit, 0u);
  EXPECT_EQ(task->handle, 0);
  EXPECT_EQ(task->motionOpen, 0);

  stepped_.clear();
  // Kind 13 steps the same head's cycle once more and, like kind 12, does not send the channel
  // back.
  Area().macroKind = 13;
  Resume(Task({0.0}));
  EXPECT_EQ(stepped_, std::vector<CommandRecord*>{head});
  EXPECT_EQ(channel_->owner, CncChildWaitList) << "the channel stays where it is";
}

// On the look-ahead list the channel is not moved: the wait flag is set and the look-ahead worker
// is signalled, and the return list stays for later. Back on the waiting list with the mode that
// ends the channel, it is finished instead of returned, so the list ends up empty.
TEST_F(HeadResumptionTest, AStoppedChannelIsCompletedAndALookAheadChannelFlagged) {
  Area().macroKind = 1;
  env_.Locked([&] { CommandPool.MoveCommand(CncChildWaitList, LookAheadList, channel_); });
  Resume(Task({0.0}));
  EXPECT_EQ(Area().lookAheadWait, 1);
  EXPECT_EQ(channel_->owner, LookAheadList);
  EXPECT_EQ(channel_->returnList, CncChannelList) << "kept on the look-ahead list";
  EXPECT_TRUE(WorkerThreadEvents().lookAhead.Wait(0));

  env_.Locked([&] { CommandPool.MoveCommand(LookAheadList, CncChildWaitList, channel_); });
  channel_->resumeMode = kResumeEndsChannel;
  Resume(Task({0.0}));
  EXPECT_EQ(CommandPool.ListGetAt(CncChildWaitList, 1), nullptr) << "completed and finished";
}

// The drill point is read from L21 and L22, locals[20] and locals[21], so 22 locals are just
// enough and give the point 5.5, -2.
TEST_F(HeadResumptionTest, ADrillingTaskIsReadOnlyWithinItsLocals) {
  CommandRecord* drill = nullptr;
  env_.Locked([&] {
    drill = CommandPool.NewCommand(DrillChildWaitList);
    drill->returnList = DrillChannelList;
    drill->drillChannel = AllocIsoChannelRecord();
    drill->drillChannel->headNumber = kHead;
  });
  Area().macroKind = 10;
  std::vector<double> locals(22, 0.0);
  locals[20] = 5.5;
  locals[21] = -2.0;
  Resume(Task(locals, drill));
  EXPECT_EQ(points_, (std::vector<std::pair<double, double>>{{5.5, -2.0}}));
  EXPECT_EQ(drill->owner, DrillChannelList);

  points_.clear();
  env_.Locked([&] {
    drill->returnList = DrillChannelList;
    CommandPool.MoveCommand(DrillChannelList, DrillChildWaitList, drill);
  });
  Resume(Task(std::vector<double>(16, 1.0), drill));
  EXPECT_TRUE(points_.empty());
  EXPECT_EQ(drill->owner, DrillChannelList);
  // With 16 locals L21 is out of range: one record is logged, no point is added, and the channel
  // still goes back. The second count, without a local's name, shows that L22 was not logged as
  // well.
  EXPECT_EQ(MachineLogCount("Variabile locale fuori campo: L21"), 1);
  EXPECT_EQ(MachineLogCount("Variabile locale fuori campo"), 1);

  // A drilling tool change stores what the task measured into the tool rows it has locals
  // for: L17 into tool A's row; L36 lies beyond 20 locals and is logged.
  std::vector<double> twenty(20, 0.0);
  twenty[16] = 0.75;
  Area().macroKind = 5;
  Area().outgoingTool = 2;
  Area().incomingTool = 3;
  Area().tools[1].taskSetValue = 0.0;
  // The value -1 marks the row as untouched. L36 is out of range with 20 locals, so tool 3 must
  // keep it, while tool 2 takes 0.75 from L17.
  Area().tools[2].taskSetValue = -1.0;
  env_.Locked([&] {
    drill->returnList = DrillChannelList;
    CommandPool.MoveCommand(DrillChannelList, DrillChildWaitList, drill);
  });
  Resume(Task(twenty, drill));
  EXPECT_EQ(Area().tools[1].taskSetValue, 0.75);
  EXPECT_EQ(Area().tools[2].taskSetValue, -1.0);
  EXPECT_EQ(MachineLogCount("Variabile locale fuori campo: L36"), 1);
  EXPECT_EQ(drill->owner, DrillChannelList);
  // The channel record is released here by hand, and the pointer is cleared so that nothing uses
  // it after that. The command itself stays on its list for the fixture to recycle.
  env_.Locked([&] {
    ReleaseIsoChannelRecord(drill->drillChannel);
    drill->drillChannel = nullptr;
  });
}

}  // namespace
}  // namespace server_testing
