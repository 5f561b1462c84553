// The replay of blocks in a replay run, a motion-only run and a restart search, on a CNC
// (head 4), a drilling (head 5) and a lathe (head 6) channel of two process nodes each over the
// executors' recording link: the step machine, the G, M, feed and table replays in one table
// of cases, and the block notices. A replay sends nothing to the driver and runs no macro.
#include "server/iso/heads/restart_replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "server/config/head_settings.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/cnc/iso_stream_channel.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_notifications.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_profile_cycle.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/testing/machine_folder.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// The order of the names matters: the replay-run test uses a head's value as the index into its
// list of expected notice counts.
enum class Head { Cnc, Drill, Lathe };
const char* NameOf(Head k) {
  switch (k) {
    case Head::Cnc:
      return "CNC";
    case Head::Drill:
      return "drilling";
    default:
      return "lathe";
  }
}
constexpr Head kAllHeads[] = {Head::Cnc, Head::Drill, Head::Lathe};
// One-based slot numbers: the leading 3 makes Z the lathe's first plane axis, followed by X and Y.
// The M30 case expects this leading 3 back after the reset.
constexpr int16_t kLatheMap[kHeadAreaAxes] = {3, 1, 2, 4, 5, 6, 7, 8, 9};
constexpr int kX = 0;
constexpr int kY = 1;
constexpr int kZ = 2;
constexpr int kA = 3;

// Stands in for the macro runner of all three head kinds and only counts its calls. The counter is
// global because the runner's arguments carry no way back to the test object.
int g_macros = 0;
int16_t CountMacro(CommandRecord*, int16_t, int32_t) {
  ++g_macros;
  return -1;
}

// Public: the table's cases reach the rig through it.
class RestartReplayTest : public ::testing::Test, public MotionRequestHelpers {
 public:
  // One head's channel with its two process nodes. The command refers to the context stored here,
  // so these structs live as members for the whole test.
  struct Channel {
    CommandRecord* command = nullptr;
    IsoChannelRecord* record = nullptr;
    CommandRecord* nodes[2] = {};
    ExecutionContext context{};
    int16_t head = 0;
  };

  // Builds the three channels side by side on heads 4, 5 and 6, so each has a head area of its
  // own. The areas are reset first and the channels built afterwards under the lock. The graphics
  // setting and the macro runners are process-wide and are put back by the destructor.
  RestartReplayTest() {
    savedGraphics_ = Settings().GraficaCNC;
    Settings().GraficaCNC = 1;
    SetGmMacroRunner(CountMacro);
    SetGmMacroRunnerForatrice(CountMacro);
    SetGmMacroRunnerTornio(CountMacro);
    g_macros = 0;
    std::strcpy(program_.name, "C:\\TORNIO\\SHAFT.PRG");
    cnc_.head = 4;
    drill_.head = 5;
    lathe_.head = 6;
    ResetHeads();
    env_.Locked([&] {
      for (Channel* c : {&cnc_, &drill_}) {
        BuildTwoNodeChannel(c->head, c->context, c->command, c->record, c->nodes, c == &drill_);
      }
      BuildLathe();
      for (Channel* c : {&cnc_, &drill_, &lathe_}) c->context.program = &program_;
    });
  }
  // A test may end with a node or a channel parked in a wait list. Each is moved to its home list
  // and its lathe links are cleared before the release, so the release starts from the same state
  // whatever the test did.
  ~RestartReplayTest() override {
    env_.Locked([&] {
      for (Channel* c : {&cnc_, &drill_, &lathe_}) {
        for (CommandRecord* node : c->nodes) {
          if (node->owner != ProcessStepList && node->owner != nullptr) {
            CommandPool.MoveCommand(node->owner, ProcessStepList, node);
          }
          node->latheHeadLink = nullptr;
        }
        CommandList* home = c == &cnc_     ? CncChannelList
                            : c == &drill_ ? DrillChannelList
                                           : LatheChannelList;
        if (c->command->owner != home && c->command->owner != nullptr) {
          CommandPool.MoveCommand(c->command->owner, home, c->command);
        }
        c->command->latheChannel = nullptr;
        ReleaseTwoNodeChannel(c->command, c->record, c->nodes);
      }
      FreeProfileCycleTornio(lathe_.head);
    });
    SetGmMacroRunner(nullptr);
    SetGmMacroRunnerForatrice(nullptr);
    SetGmMacroRunnerTornio(nullptr);
    // The axis definitions are members of this object, so no table slot may go on pointing to them
    // after the test.
    for (auto& slot : AxisTable) slot = nullptr;
    for (int16_t h : {cnc_.head, drill_.head, lathe_.head}) ClearHead(h);
    Settings().GraficaCNC = savedGraphics_;
    PrepareHeadAreas();
  }

  // Takes the words kept per head number beside the head area. PrepareHeadAreas does not stand in
  // for this, so a reset needs both; a store added for a head belongs in this list too, or its
  // values pass from one case to the next.
  static void ClearHead(int16_t h) {
    ClearCncMotionWords(h);
    ClearHeadCycleWords(h);
    ClearHeadOffsetWords(h);
    ClearCncDataToolWords(h);
    ClearToolRequestRecord(h);
    ClearCncSpindleWords(h);
  }
  // Every head as after a program load; the tables hold loaded rows, so no file is read.
  void ResetHeads() {
    PrepareHeadAreas();
    for (int16_t h : {cnc_.head, drill_.head, lathe_.head}) {
      ClearHead(h);
      HeadArea& a = *GetHeadArea(h);
      DeclareSixAxes(axes_, a);
      a.feed = 500.0;
      a.rapidFeed = 8000.0;
      a.toolCount = 10;
      a.correctorCount = 10;
      a.originCount = 10;
      a.dataToolCount = 10;
      // Row 0 is a real row, that of tool 1, so an empty spindle is marked with -1.
      a.toolInSpindleRow = -1;
      // Row i holds number i + 1, and the values are formulas so that an expected number shows its
      // row. Tool 5 has radius 5 and length 50, corrector 2 has radius 1 and length 101, origin 3
      // has 3001 in slot 1, and data tool 4 has R 1.
      for (int i = 0; i < 10; ++i) {
        a.tools[i].number = static_cast<int16_t>(i + 1);
        a.tools[i].RT = 1.0 + i;
        a.tools[i].LC = 10.0 * (i + 1);
        a.correctors[i].number = static_cast<int16_t>(i + 1);
        a.correctors[i].RT = 0.5 * (i + 1);
        a.correctors[i].LC = 100.0 + i;
        a.origins[i].number = static_cast<int16_t>(i + 1);
        for (int s = 0; s < kHeadAreaAxes; ++s) a.origins[i].axis[s] = 1000.0 * (i + 1) + s;
        a.dataTools[i].number = static_cast<int16_t>(i + 1);
        a.dataTools[i].R = 0.25 * (i + 1);
      }
    }
    // Only the lathe works with Z first. The copy comes after the areas were prepared, so the
    // preparation cannot overwrite it.
    std::memcpy(GetHeadArea(lathe_.head)->axisIndexMap, kLatheMap, sizeof kLatheMap);
  }

  // Builds the lathe channel by hand. Node n gets the bit 1 << n and the axis slots 3n to 3n + 2,
  // so the first node owns 0, 1, 2 and the second 3, 4, 5, which covers the six declared axes
  // without overlap.
  void BuildLathe() {
    Channel& c = lathe_;
    c.command = CommandPool.NewCommand(LatheChannelList);
    c.command->ownerKind = kOwnerLatheHead;
    c.command->programContext = &c.context;
    c.record = AllocIsoChannelRecord();
    c.record->headNumber = c.head;
    c.command->latheChannel = c.record;
    c.record->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    std::memset(c.record->currentBlock, 0, sizeof(IsoBlockBuffer));
    for (int n = 0; n < 2; ++n) {
      c.nodes[n] = CommandPool.NewCommand(ProcessStepList);
      c.nodes[n]->ownerKind = kOwnerLatheHead;
      c.nodes[n]->handle = static_cast<int16_t>(50 + n);
      ChannelHeadRecord* node = AddChannelHead(c.record, c.command, c.nodes[n], 1u << n);
      for (int s = 0; s < 3; ++s) node->slots[s] = {1, 1, static_cast<int16_t>(3 * n + s)};
      // The link runs in both directions between node and head record; the destructor clears this
      // side before the records are released.
      c.nodes[n]->latheHeadLink = node;
    }
  }

  Channel& Of(Head k) { return k == Head::Cnc ? cnc_ : k == Head::Drill ? drill_ : lathe_; }
  HeadArea& A(Head k) { return *GetHeadArea(Of(k).head); }
  CncMotionWords& Motion(Head k) { return *GetCncMotionWords(Of(k).head); }
  IsoChannelRecord& R(Head k) { return *Of(k).record; }
  IsoBlock& Cnc() { return cnc_.record->currentBlock->cnc; }
  IsoBlockForatrice& Drill() { return drill_.record->currentBlock->drill; }
  IsoBlockTornio& Lathe() { return lathe_.record->currentBlock->lathe; }
  // The tool length the kind keeps.
  double ToolLength(Head k) {
    return k == Head::Lathe ? GetLatheOffsetWords(lathe_.head)->toolLength : Motion(k).toolLength;
  }
  // Returns the live array, not a copy: the G53 case writes an active origin through it, and the
  // checks read from it.
  double* OriginOffset(Head k) {
    return k == Head::Lathe ? GetLatheOffsetWords(lathe_.head)->originOffset
                            : Motion(k).originOffset;
  }

  // The fields the three block layouts share.
  struct View {
    IsoAddressWords& w;
    int16_t* axisFlag;
    double* axisValue;
    double* target;
    int16_t& hasWords;
    int32_t& lineNumber;
    int16_t& nFlag;
    double& nValue;
    char* text;
  };
  // Fills View by position, so this list must follow the order of its members. hasWords and nFlag
  // have the same type, and swapping them would still compile.
  template <class B>
  static View ViewOf(B& b) {
    return {b.words, b.axisFlag, b.axisValue, b.prepared.target, b.hasWords, b.lineNumber,
            b.nFlag, b.nValue,   b.text};
  }
  View Block(Head k) {
    switch (k) {
      case Head::Cnc:
        return ViewOf(Cnc());
      case Head::Drill:
        return ViewOf(Drill());
      default:
        return ViewOf(Lathe());
    }
  }
  // A fresh block of words on line `line`.
  View NewBlock(Head k, int32_t line = 10) {
    switch (k) {
      case Head::Cnc:
        ClearIsoBlock(Cnc());
        break;
      case Head::Drill:
        ClearIsoBlock(Drill());
        break;
      default:
        ClearIsoBlock(Lathe());
        break;
    }
    View v = Block(k);
    v.hasWords = 1;
    v.lineNumber = line;
    return v;
  }
  static void G(View& v, int16_t code) {
    v.w.motionFlag = 1;
    v.w.motionCode = code;
  }
  // M codes in the first slot of group A and of group B (0: none).
  static void M(View& v, int32_t a, int32_t b) {
    if (a != 0) {
      v.w.mA1Flag = 1;
      v.w.mA1 = a;
    }
    if (b != 0) {
      v.w.mB1Flag = 1;
      v.w.mB1 = b;
    }
  }
  // The prepared target is set together with the word, because the blocks here are written
  // directly and the replay takes the end position from the prepared part.
  static void Axis(View& v, int slot, double value) {
    v.axisFlag[slot] = 1;
    v.axisValue[slot] = value;
    v.target[slot] = value;
  }
  // Runs one visit with the executor of the head's kind, under the lock. The step counter is
  // reset, but the block is not, so a second call without NewBlock returns to the same block.
  int16_t Step(Head k) {
    int16_t r = 0;
    env_.Locked([&] {
      CommandRecord* c = Of(k).command;
      c->blockStep = 0;
      r = k == Head::Cnc     ? ExecuteCncBlock(c)
          : k == Head::Drill ? ExecuteDrillBlock(c)
                             : ExecuteLatheBlock(c);
    });
    return r;
  }
  // directEvent8 alone makes the channel a replay run. The motion-only tests set directEvent9
  // themselves, and a search is switched on by restartSwitch together with the block to look for.
  void ReplayRun(Head k) { R(k).directEvent8 = 1; }
  void Search(Head k) {
    R(k).restartSwitch = 1;
    R(k).restartBlock = 1000000;  // never reached here
  }
  // The events fired since the last look.
  std::vector<FiredEvent> NewEvents() {
    // The environment keeps all fired events; seen_ remembers how many were already read. Reading
    // consumes them, so a second call returns only what was fired in between.
    std::vector<FiredEvent> all = env_.Events();
    std::vector<FiredEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // Counts block notices. The drilling head's report of a searched block uses the same event name
  // with the parameter 221151 and is left out here; the drilling search test counts it on its own.
  int Notices() {
    int n = 0;
    for (const FiredEvent& e : NewEvents()) {
      if (e.name == "OnCompleteElement" && e.secondParameter != 221151) ++n;
    }
    return n;
  }

  AutomationTaskEnvironment& Env() { return env_; }

  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  GCodeLink link_;
  AxisDefinition axes_[6];
  CompiledProgram program_{};
  Channel cnc_, drill_, lathe_;
  int16_t savedGraphics_ = 1;
  size_t seen_ = 0;
};

// ---- G, M, feed, speed and table words: one table, every block replayed in a replay run ----

struct ReplayCase {
  const char* name;
  std::vector<Head> heads;
  // Runs after the head reset and after the replay switch is set. It may be null when the reset
  // state is enough.
  std::function<void(RestartReplayTest&, Head)> arrange;
  // Each fills the block it replays; the last one's block-step result is checked.
  std::vector<std::function<void(RestartReplayTest&, Head)>> blocks;
  // Receives only the last block's result. What an earlier block left is checked at the start of
  // the next filler, which runs before its own block is written.
  std::function<void(RestartReplayTest&, Head, int16_t)> check;
};

using T = RestartReplayTest;

// The default of -1 means no S word. S0 is a word like any other and is written, because the test
// is s >= 0.
void MBlock(T& t, Head k, int32_t a, int32_t b, int32_t s = -1) {
  RestartReplayTest::View v = t.NewBlock(k);
  T::M(v, a, b);
  if (s >= 0) {
    v.w.sFlag = 1;
    v.w.sValue = s;
  }
}
// The M6 goes into the second M group, so one block can carry the tool number and the change
// command together.
void TBlock(T& t, Head k, int16_t tool, bool m6 = false) {
  RestartReplayTest::View v = t.NewBlock(k);
  v.w.tFlag = 1;
  v.w.tNumber = tool;
  if (m6) {
    v.w.mB1Flag = 1;
    v.w.mB1 = 6;
  }
}
// Makes the CNC head one that waits for M6 before it changes tools. The global table stores the
// address of the row, hence a row that outlives the case. A case that calls this must empty the
// table and the count in its check.
void PreselectingCncHead(T& t, HeadSettings& row) {
  row = HeadSettings{};
  row.headNumber = 0;
  row.preparatoryTool = 1;
  CncHeadTable[0] = &row;
  CncHeadCount = 1;
  t.R(Head::Cnc).configuredHead = 0;
}
HeadSettings g_preselecting{};
// The CNC channel fed by a client's element stream (the loop takes it off after each case).
IsoStreamChannel g_stream;
// Zeroes the shared stream before each use, so a value of 0 in the second list means that the case
// did not write it.
IsoStreamChannel& Streamed(T& t) {
  std::memset(&g_stream, 0, sizeof g_stream);
  t.R(Head::Cnc).streamChannel = &g_stream;
  return g_stream;
}
constexpr int32_t kHeadEventRunState = 11;  // while a head event program runs

// A row may rely on fresh head areas but not on a fresh channel record or fresh global tables: the
// loop resets a few record fields after each case, and anything else a row changes is up to its
// own check.
const ReplayCase kReplayCases[] = {
    {"G0 X10 after G1 keeps the last G code and moves at rapid",
     {Head::Cnc, Head::Drill, Head::Lathe},
     [](T& t, Head k) { t.A(k).lastGCode = 1; },
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       T::G(v, 0);
       T::Axis(v, kX, 10.0);
     }},
     [](T& t, Head k, int16_t r) {
       EXPECT_EQ(r, 0);
       // The 1 was set before the block, so it shows that G0 is not recorded as the last G code.
       // That the element is still a rapid is seen only in feedCommand.
       EXPECT_EQ(t.A(k).lastGCode, 1);
       EXPECT_EQ(t.A(k).feedCommand, 0) << "the element is a rapid";
       EXPECT_EQ(t.A(k).programmedPosition[kX], 10.0);
     }},
    {"M13 S800 starts the spindle clockwise with the second coolant",
     {Head::Cnc, Head::Drill, Head::Lathe},
     nullptr,
     {[](T& t, Head k) { MBlock(t, k, 13, 0, 800); }},
     [](T& t, Head k, int16_t) {
       const HeadArea& a = t.A(k);
       // M13 is split: the spindle group gets 3 and the coolant group 8, while lastMCode keeps the
       // programmed 13. The S value lands in both speed fields.
       EXPECT_EQ(a.mGroups[kMGroupSpindle], 3);
       EXPECT_EQ(a.mGroups[kMGroupCoolant], 8);
       EXPECT_EQ(a.spindleDirection, 0);
       EXPECT_EQ(a.speed, 800.0);
       EXPECT_EQ(a.speed2, 800.0);
       EXPECT_EQ(a.lastMCode, 13);
       EXPECT_EQ(GetCncSpindleWords(t.Of(k).head)->spindleStarted, 0) << "nothing turns";
     }},
    {"M4 then M9 and M5: reverse, both coolants off, spindle stopped",
     {Head::Cnc, Head::Drill, Head::Lathe},
     nullptr,
     {[](T& t, Head k) { MBlock(t, k, 4, 0, 300); }, [](T& t, Head k) { MBlock(t, k, 7, 9); },
      [](T& t, Head k) { MBlock(t, k, 0, 5); }},
     [](T& t, Head k, int16_t) {
       const HeadArea& a = t.A(k);
       // M5 changes the spindle group to 5 but leaves the direction that M4 set.
       EXPECT_EQ(a.spindleDirection, 1);
       EXPECT_EQ(a.mGroups[kMGroupSpindle], 5);
       EXPECT_EQ(a.mGroups[kMGroupCoolant], 9);
       // M7 and M9 stand in the same block, M7 in the first group and M9 in the second. The
       // cleared value depends on the first group being replayed before the second.
       EXPECT_EQ(a.mGroups[kMGroupExecutor], 0) << "M9 after M7 clears the first coolant";
       EXPECT_EQ(a.lastMCode, 5);
     }},
    {"M6 without a pending tool records a change request only",
     {Head::Cnc},
     [](T& t, Head k) { t.A(k).toolInSpindle = 2; },
     {[](T& t, Head k) { MBlock(t, k, 0, 6); }},
     [](T& t, Head k, int16_t) {
       // No T word came before, so there is no tool to change to: the request is noted and tool 2
       // stays in the spindle.
       EXPECT_EQ(GetToolRequestRecord(t.Of(k).head)->kind, kToolRequestChange);
       EXPECT_EQ(t.A(k).lastMCode, 6);
       EXPECT_EQ(t.A(k).toolInSpindle, 2);
     }},
    {"G78 A15 X5 switches the tangential axis on A, on a CNC head only",
     {Head::Cnc, Head::Drill, Head::Lathe},
     nullptr,
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       T::G(v, 78);
       T::Axis(v, kA, 15.0);
       T::Axis(v, kX, 5.0);
     }},
     [](T& t, Head k, int16_t) {
       const int16_t head = t.Of(k).head;
       // The other two head kinds ignore G78 altogether: it neither switches the axis on nor
       // becomes the last G code.
       if (k != Head::Cnc) {
         EXPECT_EQ(t.A(k).tangentialAxisEnabled, 0);
         EXPECT_EQ(t.A(k).lastGCode, 0);
         return;
       }
       EXPECT_EQ(t.A(k).tangentialAxisEnabled, 1);
       // The stored axis is one-based, so index 3 for A is kept as 4, and the value of the A word
       // becomes the offset.
       EXPECT_EQ(GetCncMotionWords(head)->tangentialAxis, 4) << "slot 4: A";
       EXPECT_EQ(GetCncMotionWords(head)->tangentialOffset, 15.0);
       EXPECT_EQ(t.Block(k).axisFlag[kA], 0) << "the A word is spent";
       EXPECT_EQ(t.A(k).programmedPosition[kX], 0.0) << "G78 builds no element";
     }},
    {"M30 on a lathe head ends with its plane and slot map",
     {Head::Lathe, Head::Cnc, Head::Drill},
     [](T& t, Head k) {
       t.A(k).gGroups[kGGroupPlane] = 19;
       t.A(k).preparation.transformFlag = 1;
       t.A(k).preparation.rotationCos = 0.5;
     },
     {[](T& t, Head k) { MBlock(t, k, 0, 30); }},
     [](T& t, Head k, int16_t r) {
       const HeadArea& a = t.A(k);
       EXPECT_EQ(r, kReplayEnd);
       // The plane was set to 19 beforehand, so 18 or 17 can only come from the reset. The slot
       // map follows the plane: it starts with 3 on the lathe and with 1 on the other two.
       EXPECT_EQ(a.gGroups[kGGroupPlane], k == Head::Lathe ? 18 : 17);
       const int16_t expected = k == Head::Lathe ? 3 : 1;
       EXPECT_EQ(a.axisIndexMap[0], expected);
       EXPECT_EQ(a.mGroups[kMGroupEndState], 30);
       EXPECT_EQ(a.lastMCode, 30);
       EXPECT_EQ(a.preparation.transformFlag, 0);
       // A cosine of 1 is no rotation; the 0.5 set before must not survive into the next program.
       EXPECT_EQ(a.preparation.rotationCos, 1.0);
     }},
    {"a lathe G96 sets the head's G96 word and starts no spindle command",
     {Head::Lathe},
     nullptr,
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       T::G(v, 1);
       T::Axis(v, kX, 10.0);
       // The mark sits in the lathe's own block layout and not in the words the three layouts
       // share, so it is set through Lathe().
       t.Lathe().g96 = 96;
     }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).g96Word, 96);
       EXPECT_EQ(t.Lathe().g96, 0);
     }},
    {"G80 in the axis-parameter mode leaves the last G code at 0",
     {Head::Cnc, Head::Drill, Head::Lathe},
     [](T& t, Head k) { GetHeadCycleWords(t.Of(k).head)->cycleActive = 1; },
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       T::G(v, 80);
     }},
     [](T& t, Head k, int16_t) { EXPECT_EQ(t.A(k).lastGCode, 0); }},
    {"G9 with an unevaluated I counts the I as absent",
     {Head::Cnc, Head::Drill, Head::Lathe},
     [](T& t, Head k) { t.Motion(k).pathModeActive = 1; },
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       T::G(v, 9);
       // Flag 2 is a word that is present but not evaluated, and only flag 1 counts. I7 is
       // therefore ignored and the path speed stays at 0, while K3 with flag 1 arrives in the path
       // parameter.
       v.w.iFlag = 2;
       v.w.iValue = 7.0;
       v.w.kFlag = 1;
       v.w.kValue = 3.0;
     }},
     [](T& t, Head k, int16_t) {
       const CncMotionWords& w = t.Motion(k);
       EXPECT_EQ(w.pathSpeedSet, 0);
       EXPECT_EQ(w.pathSpeed, 0.0);
       EXPECT_EQ(w.pathParameter, 3.0);
       EXPECT_EQ(w.pathModeActive, 0);
       EXPECT_EQ(t.A(k).lastGCode, 9);
     }},
    {"CNC with change on M6: T5 stays pending, a later M6 changes",
     {Head::Cnc},
     [](T& t, Head) { PreselectingCncHead(t, g_preselecting); },
     {[](T& t, Head k) { TBlock(t, k, 5); },
      [](T& t, Head k) {
        // These checks see the state between the two blocks: T5 is noted and pending, and the
        // spindle is still empty.
        const HeadArea& a = t.A(k);
        EXPECT_EQ(a.programmedTool, 5);
        EXPECT_EQ(a.toolChangePending, 1);
        EXPECT_EQ(a.toolInSpindle, 0) << "T5 alone changed nothing";
        MBlock(t, k, 0, 6);
      }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).toolInSpindle, 5);
       // Tool 5 sits in row 4, which gives a radius of 1 + 4 = 5 and a length of 10 * 5 = 50.
       EXPECT_EQ(t.A(k).preparation.toolRadius, 5.0);
       EXPECT_EQ(t.ToolLength(k), 50.0);
       // The loop does not restore the head table. Without these two lines the later rows would
       // also run with a change on M6.
       CncHeadTable[0] = nullptr;
       CncHeadCount = 0;
     }},
    {"CNC with change on M6: T5 M6 changes at once",
     {Head::Cnc},
     [](T& t, Head) { PreselectingCncHead(t, g_preselecting); },
     {[](T& t, Head k) { TBlock(t, k, 5, true); }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).toolInSpindle, 5);
       EXPECT_EQ(t.A(k).toolInSpindleRow, 4);
       EXPECT_EQ(t.Motion(k).lengthCompensation, 1);
       EXPECT_EQ(t.A(k).toolChangePending, 0);
       // The T word has already made the change and cleared the pending mark when the M6 in the
       // second group is replayed, so that M6 finds nothing pending and only leaves a request.
       EXPECT_EQ(GetToolRequestRecord(t.Of(k).head)->kind, kToolRequestChange) << "then M6";
       CncHeadTable[0] = nullptr;
       CncHeadCount = 0;
     }},
    {"T5 with three tool rows reads no row",
     {Head::Cnc, Head::Drill, Head::Lathe},
     [](T& t, Head k) {
       // Three rows are in use, so index 4 lies past the table even though the array has room for
       // it. Its number is zeroed to reveal any use or refill of that row.
       t.A(k).toolCount = 3;
       t.A(k).tools[4].number = 0;
     },
     {[](T& t, Head k) { TBlock(t, k, 5); }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).toolInSpindle, 5);
       EXPECT_EQ(t.A(k).tools[4].number, 0) << "no row past the table";
       EXPECT_EQ(k == Head::Lathe ? GetLatheOffsetWords(t.Of(k).head)->lengthCompensation
                                  : t.Motion(k).lengthCompensation,
                 0);
     }},
    {"RQP index 2 with 0.1 0.2 0, then T5.2 M6, adds 0.1 and 0.2",
     {Head::Cnc},
     nullptr,
     {[](T& t, Head k) {
        TBlock(t, k, 5);
        // This flag turns the block into an update of correction 2 for tool 5: 0.1 for the radius
        // and 0.2 for the length. The next block selects T5 with correction 2 and gets 5 + 0.1 and
        // 50 + 0.2.
        t.Cnc().toolDataFlag = 1;
        t.Cnc().toolCorrNumber = 2;
        t.Cnc().toolRadius = 0.1;
        t.Cnc().toolLength = 0.2;
      },
      [](T& t, Head k) {
        EXPECT_EQ(t.A(k).toolInSpindle, 0) << "the update changes no tool";
        TBlock(t, k, 5, true);
        t.Cnc().toolCorrFlag = 1;
        t.Cnc().toolCorrNumber = 2;
      }},
     [](T& t, Head k, int16_t) {
       EXPECT_DOUBLE_EQ(t.A(k).preparation.toolRadius, 5.1);
       EXPECT_DOUBLE_EQ(t.ToolLength(k), 50.2);
     }},
    {"D2 beside a tool in the spindle takes the corrector's values",
     {Head::Cnc, Head::Drill, Head::Lathe},
     [](T& t, Head k) {
       t.A(k).toolInSpindle = 3;
       t.A(k).toolInSpindleRow = 2;
       // Tool 3 counts as loaded, with radius 3 and length 30. D2 replaces both with the
       // corrector's 0.5 * 2 = 1 and 100 + 1 = 101 and does not add to them.
       t.A(k).toolOffsets[2] = OffsetsOf(t.A(k).tools[2]);
     },
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       v.w.dFlag = 1;
       v.w.dNumber = 2;
     }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).activeCorrector, 2);
       EXPECT_EQ(t.A(k).preparation.toolRadius, 1.0);
       EXPECT_EQ(t.ToolLength(k), 101.0);
     }},
    {"O0 zeroes the origin offsets; O3 loads row 3; O33 clears only the number and row",
     {Head::Cnc, Head::Drill, Head::Lathe},
     nullptr,
     {[](T& t, Head k) {
        RestartReplayTest::View v = t.NewBlock(k);
        v.w.oFlag = 1;
        v.w.oNumber = 3;
      },
      [](T& t, Head k) {
        EXPECT_EQ(t.A(k).activeOrigin, 3);
        // Slot 1 of origin 3: 1000 * 3 + 1.
        EXPECT_EQ(t.OriginOffset(k)[kY], 3001.0);
        RestartReplayTest::View v = t.NewBlock(k);
        v.w.oFlag = 1;
        // The table has ten rows, so 33 names none of them. The active number and row are cleared
        // but the offsets of O3 stay in force; only O0, the next block, sets them to zero.
        v.w.oNumber = 33;
      },
      [](T& t, Head k) {
        EXPECT_EQ(t.A(k).activeOrigin, 0);
        EXPECT_EQ(t.A(k).activeOriginRow, 0);
        EXPECT_EQ(t.OriginOffset(k)[kY], 3001.0) << "O33 keeps the offsets";
        RestartReplayTest::View v = t.NewBlock(k);
        v.w.oFlag = 1;
        v.w.oNumber = 0;
      }},
     [](T& t, Head k, int16_t) {
       for (int s = 0; s < kHeadAreaAxes; ++s) EXPECT_EQ(t.OriginOffset(k)[s], 0.0) << s;
     }},
    {"A tool-data D of 2.5 selects no row but clears the tool data",
     {Head::Cnc, Head::Drill, Head::Lathe},
     [](T& t, Head k) {
       CncDataToolWords& d = *GetCncDataToolWords(t.Of(k).head);
       d.number = 4;
       d.row = 3;
       d.radius = 1.0;
       t.A(k).activeCorrector = 4;
       t.A(k).preparation.toolRadius = 1.0;
     },
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       v.w.dValueFlag = 1;
       // A number with a fraction matches no row. The old selection is dropped all the same:
       // number, corrector and radius go from 4, 4 and 1 to 0.
       v.w.dValue = 2.5;
     }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(GetCncDataToolWords(t.Of(k).head)->number, 0);
       EXPECT_EQ(t.A(k).activeCorrector, 0);
       EXPECT_EQ(t.A(k).preparation.toolRadius, 0.0);
     }},
    {"A T after 90 s charges the leaving tool 1.5 minutes across the tick's wrap",
     {Head::Drill, Head::Lathe},
     [](T& t, Head k) {
       HeadArea& a = t.A(k);
       a.toolInSpindle = 3;
       a.toolInSpindleRow = 2;
       a.tools[2].MaxLife = 100.0;
       a.tools[2].Spec = k == Head::Drill ? 1.0 : 0.0;  // the lathe needs MaxLife only
       a.tools[2].RealLife = 10.0;
       // The stamp lies 30 s back and the clock then runs 60 s, so 90000 ms or 1.5 minutes are due
       // and 10 becomes 8.5. Unsigned subtraction keeps this right when the stamp is larger than
       // the current tick.
       const uint32_t now = t.Env().clock.TickCount();
       a.toolLifeStamp = now - 30000u;  // before the wrap when the clock is below 30 s
       t.Env().clock.Advance(60000);
     },
     {[](T& t, Head k) { TBlock(t, k, 4); }},
     [](T& t, Head k, int16_t) {
       const HeadArea& a = t.A(k);
       EXPECT_DOUBLE_EQ(a.tools[2].RealLife, 8.5);
       EXPECT_EQ(a.toolInSpindle, 4) << "the drilling and lathe heads change at T";
       EXPECT_EQ(a.toolLifeStamp, t.Env().clock.TickCount());
     }},
    {"Without a life stamp a T charges the leaving tool nothing",
     {Head::Drill, Head::Lathe},
     [](T& t, Head k) {
       HeadArea& a = t.A(k);
       a.toolInSpindle = 3;
       a.toolInSpindleRow = 2;
       a.tools[2].MaxLife = 100.0;
       a.tools[2].Spec = 1.0;
       a.tools[2].RealLife = 10.0;
       // A stamp of 0 means that no tool clock is running. The 60 s that pass are then charged to
       // nobody, and the T only starts the clock for the new tool.
       a.toolLifeStamp = 0;
       t.Env().clock.Advance(60000);
     },
     {[](T& t, Head k) { TBlock(t, k, 4); }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).tools[2].RealLife, 10.0);
       EXPECT_NE(t.A(k).toolLifeStamp, 0u) << "the new tool's clock starts";
     }},
    {"A lathe or drilling T sets the tool length and the radius",
     {Head::Drill, Head::Lathe},
     nullptr,
     {[](T& t, Head k) { TBlock(t, k, 2); }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).preparation.toolRadius, 2.0);
       EXPECT_EQ(t.ToolLength(k), 20.0);
       EXPECT_EQ(t.A(k).toolInSpindleRow, 1);
     }},
    {"Drilling G53 then G54 restores the origin and the tool-data rows",
     {Head::Drill, Head::Lathe},
     [](T& t, Head k) {
       HeadArea& a = t.A(k);
       a.activeOrigin = 2;
       a.activeOriginRow = 1;
       // Copies row 1 into the offsets, as if O2 had been run: X holds 2000. The radius of the
       // tool data is left unset on purpose, so the 1.0 expected at the end can only come from
       // data row 3.
       for (int s = 0; s < kHeadAreaAxes; ++s) t.OriginOffset(k)[s] = a.origins[1].axis[s];
       CncDataToolWords& d = *GetCncDataToolWords(t.Of(k).head);
       d.number = 4;
       d.row = 3;
     },
     {[](T& t, Head k) {
        t.NewBlock(k);
        // The two layouts keep this word in different fields, 53 to suspend the origin and 54 to
        // bring it back.
        if (k == Head::Drill) t.Drill().g53 = 53;
        if (k == Head::Lathe) t.Lathe().g53Mode2 = 53;
      },
      [](T& t, Head k) {
        // Between the two blocks the origin and the tool data are suspended: the numbers read 0
        // and the offsets are zero. The rows must be remembered elsewhere for G54 to restore them.
        EXPECT_EQ(t.A(k).activeOrigin, 0);
        EXPECT_EQ(t.OriginOffset(k)[kX], 0.0);
        EXPECT_EQ(GetCncDataToolWords(t.Of(k).head)->number, 0);
        t.NewBlock(k);
        if (k == Head::Drill) t.Drill().g53 = 54;
        if (k == Head::Lathe) t.Lathe().g53Mode2 = 54;
      }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).activeOrigin, 2);
       EXPECT_EQ(t.OriginOffset(k)[kX], 2000.0);
       EXPECT_EQ(GetCncDataToolWords(t.Of(k).head)->number, 4);
       EXPECT_EQ(GetCncDataToolWords(t.Of(k).head)->radius, 1.0);
     }},
    {"The stream's head events store their values and codes and run no program",
     {Head::Cnc},
     [](T& t, Head) { (void)Streamed(t); },
     {[](T& t, Head k) {
        // Negative M codes are head events. This one carries an E and a $ value, which go to two
        // different places of the stream's second list.
        MBlock(t, k, -7, 0);
        t.Cnc().eFlag = 1;
        t.Cnc().eValue = 4.5;
        t.Cnc().dollarFlag = 1;
        t.Cnc().dollarValue = 7.5;
      },
      [](T& t, Head k) {
        EXPECT_EQ(g_stream.secondList[kEngageValueE], 4.5);
        EXPECT_EQ(g_stream.secondList[kEngageValueDollar], 7.5);
        EXPECT_EQ(t.A(k).eventCode[0], -2) << "-7 is the engage event";
        EXPECT_EQ(GetCncStreamTracking(t.Of(k).head)->requested, 1) << "and starts tracking";
        MBlock(t, k, -4, 0);
        t.Cnc().eFlag = 1;
        t.Cnc().eValue = 2.0;
      },
      [](T& t, Head k) {
        EXPECT_EQ(g_stream.secondList[kG83ValueB], 2.0);
        EXPECT_EQ(g_stream.secondList[kG83ValueA], 0.0) << "-4 has a value of its own";
        // No E word this time. The -1 takes the place of the -2 in the first event code, while the
        // -4 stays in the second, so the two codes are kept apart.
        MBlock(t, k, 0, -1);  // the second group's end of a cut
      }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).eventCode[0], -1);
       EXPECT_EQ(t.A(k).eventCode[1], -4);
       EXPECT_NE(t.A(k).runState[0], kHeadEventRunState) << "no event program started";
     }},
    {"Drilling and lathe keep the head events -1 and -2 of the first group only",
     {Head::Drill, Head::Lathe},
     nullptr,
     {[](T& t, Head k) { MBlock(t, k, -2, 0); },
      [](T& t, Head k) {
        EXPECT_EQ(t.A(k).eventCode[0], -2);
        // On these heads neither code is stored: -4 in the first group leaves the second event
        // code at 0, and -1 in the second group does not replace the -2. The -1 must not start a
        // macro either, which the count after the loop covers.
        MBlock(t, k, -4, -1);
      }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(t.A(k).eventCode[0], -2) << "the second group's -1 is an M macro there";
       EXPECT_EQ(t.A(k).eventCode[1], 0);
     }},
    {"A direct-join G1 takes its Z as the engage depth",
     {Head::Cnc},
     [](T& t, Head k) {
       (void)Streamed(t);
       t.R(k).directJoin = 1;
     },
     {[](T& t, Head k) {
       RestartReplayTest::View v = t.NewBlock(k);
       T::G(v, 1);
       T::Axis(v, kX, 10.0);
       // With a direct join this Z does not move the axis. Its value goes into both engage fields
       // and its flag is cleared, so the line is left with X alone.
       T::Axis(v, kZ, -3.0);
     }},
     [](T& t, Head k, int16_t) {
       EXPECT_EQ(g_stream.secondList[kEngageValueE], -3.0);
       EXPECT_EQ(g_stream.secondList[kEngageValueDollar], -3.0);
       EXPECT_EQ(t.Block(k).axisFlag[kZ], 0) << "the Z word is spent";
       EXPECT_EQ(t.A(k).lastGCode, 1);
     }},
};

TEST_F(RestartReplayTest, EachWordKindLeavesTheStateItsExecutorWouldWithoutMoving) {
  for (const ReplayCase& c : kReplayCases) {
    for (Head k : c.heads) {
      SCOPED_TRACE(std::string(c.name) + " on the " + NameOf(k) + " head");
      // Resets the head areas and the words beside them, but not the channel records. That is why
      // the replay switch is set anew here and the record fields are cleared at the end of each
      // case.
      ResetHeads();
      R(k).directEvent8 = 1;
      if (c.arrange) c.arrange(*this, k);
      int16_t r = 0;
      for (const auto& fill : c.blocks) {
        // The filler runs directly before its own step, so a check inside it sees the result of
        // the previous block.
        fill(*this, k);
        r = Step(k);
      }
      c.check(*this, k, r);
      R(k).streamChannel = nullptr;
      R(k).directJoin = 0;
      EXPECT_TRUE(link_.sent.empty()) << "a replay sends nothing";
      // Emptied so that a telegram sent by one case is reported once and not again in all the
      // cases after it.
      link_.sent.clear();
      R(k).directEvent8 = 0;
    }
  }
  EXPECT_EQ(g_macros, 0) << "no macro runs in a replay";
}

TEST_F(RestartReplayTest, G78ReportsWhetherAxisWordsRemainOnTheCncHeadAlone) {
  for (Head k : kAllHeads) {
    for (bool withX : {true, false}) {
      View v = NewBlock(k);
      G(v, 78);
      Axis(v, kA, 15.0);
      if (withX) Axis(v, kX, 5.0);
      int16_t r = -1;
      // Calls the G replay itself and not the whole block step, since the step does not pass this
      // result on. On the CNC head A is used up by G78, so X5 leaves 1 and A alone leaves 0; the
      // other two give 0 in both cases.
      Env().Locked([&] {
        CommandRecord* c = Of(k).command;
        r = k == Head::Cnc     ? ReplayGCodeCnc(c)
            : k == Head::Drill ? ReplayGCodeForatrice(c)
                               : ReplayGCodeTornio(c);
      });
      EXPECT_EQ(r, k == Head::Cnc && withX ? 1 : 0) << NameOf(k) << " X " << withX;
    }
  }
}

// ---- the step machine ----

TEST_F(RestartReplayTest, ASearchCountsEachLineOnceAndReportsNothing) {
  Search(Head::Cnc);
  View v = NewBlock(Head::Cnc, 20);
  v.nFlag = 1;
  v.nValue = 5;
  EXPECT_EQ(Step(Head::Cnc), kBlockStepDone);
  EXPECT_EQ(R(Head::Cnc).executedBlocks, 1) << "an N-only block counts";
  EXPECT_EQ(R(Head::Cnc).replayNoticeCount, 1) << "its notice is filled at the notice step";
  // Clears the block's notice mark so that the same block can be stepped once more. The line
  // number is still 20, and it is the line that decides whether a block counts.
  Cnc().restartNotified = 0;
  EXPECT_EQ(Step(Head::Cnc), kBlockStepDone);
  EXPECT_EQ(R(Head::Cnc).executedBlocks, 1) << "the same line again counts once";
  NewBlock(Head::Cnc, 21);
  EXPECT_EQ(Step(Head::Cnc), kBlockStepDone);
  EXPECT_EQ(R(Head::Cnc).executedBlocks, 2);
  EXPECT_EQ(Notices(), 0) << "a search posts no CNC notice";
  EXPECT_TRUE(link_.sent.empty());
}

TEST_F(RestartReplayTest, AReplayRunSetsTheSpindleAndReportsTheLineWithoutMoving) {
  for (Head k : kAllHeads) {
    SCOPED_TRACE(NameOf(k));
    (void)Notices();
    ReplayRun(k);
    View v = NewBlock(k);
    v.w.mA1Flag = 1;
    v.w.mA1 = 3;
    v.w.sFlag = 1;
    v.w.sValue = 1000;
    G(v, 1);
    Axis(v, kX, 10.0);
    EXPECT_EQ(Step(k), kBlockStepDone);
    EXPECT_EQ(A(k).mGroups[kMGroupSpindle], 3);
    EXPECT_EQ(A(k).speed, 1000.0);
    EXPECT_EQ(A(k).lastGCode, 1);
    EXPECT_TRUE(link_.sent.empty()) << "nothing moves, nothing is switched";
    // CNC: once, with its element; lathe: once per node the line moves and once without
    // element; drilling: filled, never posted.
    const int expected[] = {1, 0, 3};
    // Indexed by the head's enumerator: CNC 1, drilling 0, lathe 3, the last being one notice for
    // each of the two nodes and one without element.
    EXPECT_EQ(Notices(), expected[static_cast<int>(k)]);
    if (k == Head::Cnc) {
      // The channel record keeps the last notice filled. Only on the CNC head is that the one with
      // the X10 element.
      const MotionBlock& m = R(k).currentMotionBlock;
      EXPECT_EQ(m.elementType, 2);
      EXPECT_EQ(m.eventCode, kReplayEventCodeCnc);
      EXPECT_EQ(m.elements[kElementEnd1], 10.0);
      EXPECT_EQ(m.motionCode, 1) << "a feed line";
    }
    // Counts the notices filled, not those posted: drilling reaches 3 as the lathe does, although
    // none of its own was posted.
    EXPECT_EQ(R(k).replayNoticeCount, k == Head::Cnc ? 1 : 3);
  }
  EXPECT_EQ(g_macros, 0);
}

TEST_F(RestartReplayTest, AMotionOnlyRunMovesTheAxisAndOnlyRecordsTheSpindle) {
  for (Head k : kAllHeads) {
    SCOPED_TRACE(NameOf(k));
    // The link is shared by the three channels, so the telegrams of the previous head are dropped
    // before this one is judged.
    link_.sent.clear();
    Motion(k).registersSent = 1;
    A(k).offsetsSent = 1;
    Motion(k).pathModeInhibit = 1;
    A(k).latheFactor = 1.0;
    R(k).directEvent9 = 1;
    View v = NewBlock(k);
    v.w.mA1Flag = 1;
    v.w.mA1 = 3;
    v.w.sFlag = 1;
    v.w.sValue = 1000;
    G(v, 1);
    Axis(v, kX, 10.0);
    (void)Step(k);
    EXPECT_EQ(A(k).mGroups[kMGroupSpindle], 3);
    EXPECT_FALSE(MovesIn(link_.sent).empty()) << "X moves";
    // The S1000 is held in the head's state only. Moves do go out in this run, so the empty result
    // is about the spindle and not about a silent link.
    EXPECT_TRUE(link_.WithCode(kSpindleSpeedCode).empty()) << "M3 is only recorded";

    // The same run searching its restart block replays its motion too.
    link_.sent.clear();
    Search(k);
    // The returned view is not needed: v refers to the same buffer, which was cleared in place, so
    // the next two calls fill the new block.
    NewBlock(k, 11);
    G(v, 1);
    Axis(v, kX, 20.0);
    (void)Step(k);
    EXPECT_TRUE(MovesIn(link_.sent).empty());
    // The programmed position follows the replayed block although nothing was sent, which is what
    // later blocks build on.
    EXPECT_EQ(A(k).programmedPosition[kX], 20.0);
  }
}

TEST_F(RestartReplayTest, M30EndsAfterTheResetAndAHeaderLineStillRunsItsDirective) {
  for (bool search : {false, true}) {
    SCOPED_TRACE(search ? "restart search" : "replay run");
    if (search) {
      Search(Head::Cnc);
    } else {
      ReplayRun(Head::Cnc);
    }
    R(Head::Cnc).configurationOpen = 0;
    View v = NewBlock(Head::Cnc);
    // A header line has text but no words. Its directive must run even while words are only
    // replayed, because it changes the channel's configuration state.
    v.hasWords = 0;
    std::strcpy(v.text, ">CONFIGURA_TESTE_CNC");
    EXPECT_EQ(Step(Head::Cnc), kBlockStepDone);
    EXPECT_EQ(R(Head::Cnc).configurationOpen, 1) << "the directive ran";
    R(Head::Cnc).configurationOpen = 0;
    // Plane 19 makes the reset visible: the step reports the end, and the plane must already be 17
    // by then.
    A(Head::Cnc).gGroups[kGGroupPlane] = 19;
    View end = NewBlock(Head::Cnc, 12);
    end.w.mB1Flag = 1;
    end.w.mB1 = 30;
    EXPECT_EQ(Step(Head::Cnc), kReplayEnd);
    EXPECT_EQ(A(Head::Cnc).gGroups[kGGroupPlane], 17) << "reset before the end";
    // Lets the second pass be a search alone; otherwise both switches would be on.
    R(Head::Cnc).directEvent8 = 0;
  }
  EXPECT_TRUE(link_.sent.empty());
}

TEST_F(RestartReplayTest, ALatheReplayRunNotifiesEveryCycleElementInOneCallBeforeItsOwnWords) {
  ReplayRun(Head::Lathe);
  (void)Notices();
  env_.Locked([&] {
    ProfileCycleBuffer* buf = NewProfileCycleBuffer(lathe_.head);
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 3; ++i) {
      // Three lines ending at X 10, 11 and 12 and at Z -5, -10 and -15. The different X values
      // identify each element in the notices.
      MotionElement e = Element(MotionKind::Line, {kX, kZ}, {10.0 + i, 0.0, -5.0 * (i + 1)});
      buf->generated[i] = e;
    }
    buf->generatedCount = 3;
  });
  A(Head::Lathe).profileCycleState = 3;
  View v = NewBlock(Head::Lathe);
  Lathe().g80 = 80;
  G(v, 80);
  // The block has a move of its own beside the cycle, so the order can be checked: the passes are
  // reported first and X30 after them.
  Axis(v, kX, 30.0);
  EXPECT_EQ(Step(Head::Lathe), kBlockStepDone);
  EXPECT_EQ(ProfileBufferOf(lathe_.head), nullptr) << "the cycle ended within the call";
  EXPECT_EQ(Lathe().g80, 0);
  std::vector<double> ends;
  for (const FiredEvent& e : NewEvents()) {
    // On the lathe the second end coordinate is X, since the plane is Z first.
    if (e.name == "OnCompleteElement") ends.push_back(e.elements.value[kElementEnd2]);
  }
  // Three elements on both nodes, the block's X30 on both, the block without element.
  ASSERT_EQ(ends.size(), 9u);
  // Integer division pairs the notices of the two nodes: indexes 0 and 1 give 10, 2 and 3 give 11,
  // 4 and 5 give 12.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(ends[i], 10.0 + static_cast<double>(i / 2)) << i;
  EXPECT_EQ(ends[6], 30.0);
  EXPECT_EQ(ends[7], 30.0);
  // Nine notices were posted but only the block's own are counted: X30 on two nodes and the one
  // without element.
  EXPECT_EQ(R(Head::Lathe).replayNoticeCount, 3) << "the cycle's notices are not counted";
  EXPECT_TRUE(link_.sent.empty());
}

TEST_F(RestartReplayTest, ADrillingSearchReportsEachMotionBlockDoneAndCountsIt) {
  Search(Head::Drill);
  for (int line = 10; line < 13; ++line) {
    View v = NewBlock(Head::Drill, line);
    G(v, 1);
    Axis(v, kX, line);
    (void)Step(Head::Drill);
  }
  NewBlock(Head::Drill, 13).w.fFlag = 1;  // no motion
  (void)Step(Head::Drill);
  int done = 0;
  for (const FiredEvent& e : NewEvents()) {
    if (e.name == "OnCompleteElement" && e.secondParameter == 221151) ++done;
  }
  EXPECT_EQ(done, 3);
  EXPECT_EQ(A(Head::Drill).drillReplayCount, 3);
  EXPECT_TRUE(link_.sent.empty());
}

TEST_F(RestartReplayTest, ATableWordThatWaitsForTheMotionIsReplayedWhenTheChannelComesBack) {
  // A motion-only run: the block before queued motion whose end is still running.
  R(Head::Cnc).directEvent9 = 1;
  GetHeadCycleWords(cnc_.head)->motionQueued = 1;
  // Answers the end of the path mode with a motion still running, so the table word cannot be
  // replayed yet and the channel is parked.
  link_.answers[kPathModeEndCode] = DriverAnswer{0, 1};
  TBlock(*this, Head::Cnc, 3);
  EXPECT_EQ(Step(Head::Cnc), kBlockStepDone);
  EXPECT_NE(cnc_.command->owner, CncChannelList) << "the channel waits for its motion";
  EXPECT_EQ(A(Head::Cnc).toolInSpindle, 0);
  // From here the end of the motion is played by hand: the answer and the queued mark go away,
  // then the nodes and the channel return to their lists. The block itself is not touched.
  link_.answers.clear();
  GetHeadCycleWords(cnc_.head)->motionQueued = 0;
  env_.Locked([&] {
    for (CommandRecord* node : cnc_.nodes) {
      if (node->owner != ProcessStepList)
        CommandPool.MoveCommand(node->owner, ProcessStepList, node);
    }
    CommandPool.MoveCommand(cnc_.command->owner, CncChannelList, cnc_.command);
  });
  // The same block is visited again. The T word must not have been marked as done on the first
  // visit, or tool 3 with its length of 30 would be lost.
  EXPECT_EQ(Step(Head::Cnc), kBlockStepDone);
  EXPECT_EQ(A(Head::Cnc).toolInSpindle, 3) << "the T word ran on the block's return";
  EXPECT_EQ(ToolLength(Head::Cnc), 30.0);
}

// ---- the notices ----

TEST_F(RestartReplayTest, ACncBlockIsReportedOnceWhenItMovesAPlaneAxisAndPostedOutsideASearch) {
  ReplayRun(Head::Cnc);
  View z = NewBlock(Head::Cnc);
  G(z, 1);
  // Z lies outside the plane of X and Y, so this feed line fills no notice at all and the count
  // stays at 0.
  Axis(z, kZ, -5.0);
  (void)Step(Head::Cnc);
  EXPECT_EQ(Notices(), 0) << "a Z move is not reported, not even without element";
  EXPECT_EQ(R(Head::Cnc).replayNoticeCount, 0);

  View arc = NewBlock(Head::Cnc, 11);
  G(arc, 2);
  Axis(arc, kX, 10.0);
  Axis(arc, kY, 0.0);
  (void)Step(Head::Cnc);
  std::vector<FiredEvent> fired;
  for (const FiredEvent& e : NewEvents()) {
    if (e.name == "OnCompleteElement") fired.push_back(e);
  }
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].firstParameter, 3) << "clockwise";
  EXPECT_EQ(fired[0].count, 4) << "an arc's class";
  EXPECT_EQ(fired[0].secondParameter, 195122);
  EXPECT_EQ(fired[0].messageText, "C:\\TORNIO\\SHAFT.PRG");
  EXPECT_EQ(A(Head::Cnc).activeMotionCode, 2);

  R(Head::Cnc).directEvent8 = 0;
  Search(Head::Cnc);
  View line = NewBlock(Head::Cnc, 12);
  G(line, 1);
  Axis(line, kX, 3.0);
  (void)Step(Head::Cnc);
  EXPECT_EQ(Notices(), 0) << "filled, not posted, in a search";
  EXPECT_EQ(R(Head::Cnc).currentMotionBlock.elements[kElementEnd1], 3.0);
  EXPECT_EQ(R(Head::Cnc).currentMotionBlock.lineIndex, 12);
}

TEST_F(RestartReplayTest, ACncNoticeCarriesTheLabelItsBlockDefines) {
  for (Head k : kAllHeads) {
    SCOPED_TRACE(NameOf(k));
    ReplayRun(k);
    // The labelled block comes first and the plain one second, so the second pass also proves that
    // the old label is wiped from the notice.
    for (bool label : {true, false}) {
      View v = NewBlock(k, label ? 20 : 21);
      G(v, 1);
      Axis(v, kX, label ? 4.0 : 6.0);
      // Both blocks carry N40. The label number is expected to be 40 only with labelDefined, so
      // the N word alone does not make a label.
      v.nFlag = 1;
      v.nValue = 40.0;
      if (label && k == Head::Cnc) {
        Cnc().labelDefined = 1;
        std::strcpy(Cnc().text2, "START");
      }
      if (label && k == Head::Drill) {
        Drill().labelDefined = 1;
        std::strcpy(Drill().labelText, "START");
      }
      if (label && k == Head::Lathe) {
        Lathe().labelDefined = 1;
        std::strcpy(Lathe().labelText, "START");
      }
      (void)Step(k);
      const MotionBlock& m = R(k).currentMotionBlock;
      const bool expected = k == Head::Cnc && label;  // the drilling and lathe notices have none
      EXPECT_EQ(m.labelFlag, expected ? 1 : 0) << label;
      EXPECT_EQ(m.labelNumber, expected ? 40 : 0) << label;
      EXPECT_STREQ(m.labelText, expected ? "START" : "") << label;
    }
  }
}

TEST_F(RestartReplayTest, TheLatheNoticeShowsTheToolNoseCentrePath) {
  // Expected shifts are in plane order, Z then X. Tip 3 shifts by +0.8 in Z and -0.8 in X, so the
  // line from Z0 X12 to Z-20 X10 shows as Z0.8 X11.2 to Z-19.2 X9.2 in phase 2. In phase 1 only
  // the start moves.
  struct Case {
    const char* name;
    MotionKind kind;
    int16_t tip;
    int16_t stateBefore;  // with the request on: 1 gives phase 2, 0 phase 1
    double startShift[2];
    double endShift[2];
    double centreShift[2];
  };
  const double r = 0.8;
  const Case cases[] = {
      {"line, tip 3, phase 2", MotionKind::Line, 3, 1, {r, -r}, {r, -r}, {0, 0}},
      {"line, tip 3, phase 1", MotionKind::Line, 3, 0, {r, -r}, {0, 0}, {0, 0}},
      {"arc, tip 0", MotionKind::Clockwise, 0, 0, {r, r}, {r, r}, {r, r}},
      {"line, tip 0", MotionKind::Line, 0, 1, {0, 0}, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBlock(Head::Lathe);
    HeadArea& a = A(Head::Lathe);
    a.toolNoseRequest = 1;
    a.toolNoseState = c.stateBefore;
    a.toolOrientation = c.tip;
    a.preparation.toolRadius = -r;  // the side does not matter: |r|
    // The end point comes before the start point in this call: the element runs from X12 Z0 to X10
    // Z-20. The centre below is given in plane order, Z-10 and X11.
    MotionElement e = Element(c.kind, {kX, kZ}, {10.0, 0.0, -20.0}, {12.0, 0.0, 0.0});
    e.centre[0] = -10.0;
    e.centre[1] = 11.0;
    // Calls the element replay directly, so the tool-nose state set above reaches it without a
    // block step in between.
    env_.Locked([&] { (void)ReplayElementTornio(&e, lathe_.command); });
    const MotionBlock& m = R(Head::Lathe).currentMotionBlock;
    // The lathe plane: Z first, X second.
    EXPECT_DOUBLE_EQ(m.elements[kElementStart1], 0.0 + c.startShift[0]);
    EXPECT_DOUBLE_EQ(m.elements[kElementStart2], 12.0 + c.startShift[1]);
    EXPECT_DOUBLE_EQ(m.elements[kElementEnd1], -20.0 + c.endShift[0]);
    EXPECT_DOUBLE_EQ(m.elements[kElementEnd2], 10.0 + c.endShift[1]);
    if (c.kind == MotionKind::Clockwise) {
      EXPECT_DOUBLE_EQ(m.elements[kElementCentre1], -10.0 + c.centreShift[0]);
      EXPECT_DOUBLE_EQ(m.elements[kElementCentre2], 11.0 + c.centreShift[1]);
    }
    EXPECT_EQ(m.eventCode, kReplayEventCodeDrillLathe);
    EXPECT_EQ(m.elements[kElementToolOrientation], c.tip);
    EXPECT_EQ(m.elements[kElementLineIndex], 9.0);
  }
}

TEST_F(RestartReplayTest, WithoutGraficaCncNothingIsPostedAndDrillingNeverPosts) {
  Settings().GraficaCNC = 0;
  for (Head k : kAllHeads) {
    ReplayRun(k);
    View v = NewBlock(k);
    G(v, 1);
    Axis(v, kX, 4.0);
    (void)Step(k);
    // The setting governs only the posting. Each head still fills its notice, and the total of
    // posted events afterwards is 0.
    EXPECT_GT(R(k).replayNoticeCount, 0) << NameOf(k) << ": filled";
  }
  EXPECT_EQ(Notices(), 0);
  Settings().GraficaCNC = 1;
  View v = NewBlock(Head::Drill, 11);
  G(v, 1);
  Axis(v, kX, 5.0);
  (void)Step(Head::Drill);
  EXPECT_EQ(Notices(), 0) << "the drilling switch stays off";
}

// ---- equivalence: a restart search to a block leaves the head as a run to it does ----

class RestartEquivalenceTest : public RestartReplayTest {
 public:
  RestartEquivalenceTest() {
    // Only T1, T2 and O2 have sections, with values that differ from each other, so a tool or
    // origin taken from the wrong row shows up in the comparison.
    machine_.WriteSystemFile("tool.dat",
                             "[ParametriGeneraliTool]\nNumeroTool=10\n[T1]\nRT=0.8\nLC=40\n"
                             "[T2]\nRT=1.5\nLC=55\n");
    machine_.WriteSystemFile("correz.dat", "[ParametriGeneraliCorrettori]\nNumeroCorrettori=5\n");
    machine_.WriteSystemFile(
        "origin.dat", "[ParametriGeneraliOrigini]\nNumeroOrigini=4\n[O2]\nX=100\nY=-7\nZ=3\n");
    Settings().GraficaCNC = 1;
  }

  // The heads as a program load leaves them, their rows still to be read from the files.
  void FromFiles() {
    // ResetHeads fills the tables with rows that need no file. They are emptied again below, so
    // the tool and origin values have to come from the files in both the run and the search.
    ResetHeads();
    for (Head k : kAllHeads) {
      HeadArea& a = A(k);
      std::strcpy(a.toolFile, "C:\\SISTEMA\\tool.dat");
      std::strcpy(a.correctorFile, "C:\\SISTEMA\\correz.dat");
      std::strcpy(a.originFile, "C:\\SISTEMA\\origin.dat");
      a.originCount = 4;
      a.correctorCount = 5;
      for (ToolRow& t : a.tools) t = ToolRow{};
      for (CorrectorRow& c : a.correctors) c = CorrectorRow{};
      for (OriginRow& o : a.origins) o = OriginRow{};
      Motion(k).registersSent = 1;
      a.offsetsSent = 1;
      Motion(k).pathModeInhibit = 1;
      a.latheFactor = 1.0;
      IsoChannelRecord& r = R(k);
      // The record is not part of the head reset. A switch left over from the last head would turn
      // the normal run into a replay.
      r.directEvent8 = r.directEvent9 = r.restartSwitch = 0;
      r.restartBlock = 0;
      r.executedBlocks = 0;
      // No block here has this line number, so the first block is counted as a new line.
      r.lastCountedLine = -69;
    }
  }

  // The program: tool changes (T1 with a nose radius of 0.8 on the lathe), an origin, the
  // modal motion, the spindle and a coolant; the second axis is Y, on the lathe Z.
  void Fill(Head k, int n) {
    const int second = k == Head::Lathe ? kZ : kY;
    View v = NewBlock(k, 10 + n);
    auto m = [&](int32_t a, int32_t b) { M(v, a, b); };
    switch (n) {
      case 0:
        v.w.tFlag = 1;
        v.w.tNumber = 1;
        m(0, 6);
        break;
      case 1:
        G(v, 0);
        Axis(v, kX, 5.0);
        Axis(v, second, 5.0);
        break;
      case 2:
        m(3, 0);
        v.w.sFlag = 1;
        v.w.sValue = 1000;
        break;
      case 3:
        G(v, 1);
        Axis(v, kX, 20.0);
        v.w.fFlag = 1;
        v.w.fValue = 300.0;
        break;
      case 4:
        // The second tool replaces radius 0.8 and length 40 by 1.5 and 55. A replay that keeps
        // something of T1 is thereby caught.
        v.w.tFlag = 1;
        v.w.tNumber = 2;
        m(0, 6);
        break;
      case 5:
        v.w.oFlag = 1;
        v.w.oNumber = 2;
        break;
      case 6:
        m(8, 0);
        break;
      case 7:
        // The last move before the restart block ends at X30, the point the return move must go to
        // later.
        G(v, 1);
        Axis(v, kX, 30.0);
        Axis(v, second, -10.0);
        break;
      default:  // the restart block
        v.nFlag = 1;
        v.nValue = 100;
        G(v, 1);
        Axis(v, kX, 40.0);
        break;
    }
  }
  static constexpr int kRestartBlock = 8;

  // A normal step: a command that waits is given back at once, as its motion ends.
  void RunNormally(Head k) {
    Channel& c = Of(k);
    CommandList* home = k == Head::Cnc     ? CncChannelList
                        : k == Head::Drill ? DrillChannelList
                                           : LatheChannelList;
    // Visits the block until its phase is back at 0. The limit of 16 turns a block that does not
    // finish into a failure and not into an endless loop.
    for (int visit = 0; visit < 16; ++visit) {
      (void)Step(k);
      env_.Locked([&] {
        for (CommandRecord* node : c.nodes) {
          if (node->owner != ProcessStepList) {
            CommandPool.MoveCommand(node->owner, ProcessStepList, node);
          }
        }
        if (c.command->owner != home) CommandPool.MoveCommand(c.command->owner, home, c.command);
      });
      const int16_t phase = k == Head::Cnc     ? Cnc().execution.phase
                            : k == Head::Drill ? Drill().execution.phase
                                               : Lathe().execution.phase;
      if (phase == 0) return;
    }
    ADD_FAILURE() << "the block did not finish";
  }

  // Names and values run in parallel, so the comparison can say which field differs.
  struct Snapshot {
    std::vector<double> values;
    std::vector<std::string> names;
    void Add(const char* name, double value) {
      names.emplace_back(name);
      values.push_back(value);
    }
  };
  // Lists the state that must agree between a run and a search. A new modal field on the head is
  // compared only if it is added here, taken from the place where the head's kind keeps it.
  Snapshot Take(Head k) {
    const HeadArea& a = A(k);
    Snapshot s;
    s.Add("tool", a.toolInSpindle);
    s.Add("tool row", a.toolInSpindleRow);
    s.Add("corrector", a.activeCorrector);
    s.Add("radius", a.preparation.toolRadius);
    s.Add("length", ToolLength(k));
    s.Add("length on", k == Head::Lathe ? GetLatheOffsetWords(lathe_.head)->lengthCompensation
                                        : Motion(k).lengthCompensation);
    s.Add("origin", a.activeOrigin);
    s.Add("origin row", a.activeOriginRow);
    for (int i = 0; i < 3; ++i) s.Add("origin offset", OriginOffset(k)[i]);
    s.Add("data tool", GetCncDataToolWords(Of(k).head)->number);
    s.Add("feed", a.feed);
    s.Add("speed", a.speed);
    s.Add("speed copy", a.speed2);
    s.Add("direction", a.spindleDirection);
    s.Add("spindle", a.mGroups[kMGroupSpindle]);
    s.Add("coolant", a.mGroups[kMGroupCoolant]);
    s.Add("first coolant", a.mGroups[kMGroupExecutor]);
    s.Add("last M", a.lastMCode);
    s.Add("last G", a.lastGCode);
    for (int i = 0; i < 3; ++i) s.Add("position", a.programmedPosition[i]);
    return s;
  }

  ScopedMachineFolder machine_;
};

TEST_F(RestartEquivalenceTest, ASearchToTheRestartBlockLeavesTheHeadAsARunToItAndMovesNothing) {
  for (Head k : kAllHeads) {
    SCOPED_TRACE(NameOf(k));
    FromFiles();
    for (int n = 0; n < kRestartBlock; ++n) {
      Fill(k, n);
      RunNormally(k);
    }
    // A copy by value, taken before FromFiles resets the same head for the search.
    const Snapshot run = Take(k);
    EXPECT_FALSE(MovesIn(link_.sent).empty()) << "the run moved";

    FromFiles();
    link_.sent.clear();
    // The normal run may have called the macro runner, so the count starts again for the search.
    g_macros = 0;
    R(k).restartSwitch = 1;
    // Compared with the N word, as restartByCount is not set. The eight blocks before it have no
    // N, so the search passes all of them and stops only at N100.
    R(k).restartBlock = 100;  // N100
    for (int n = 0; n < kRestartBlock; ++n) {
      Fill(k, n);
      EXPECT_EQ(Step(k), kBlockStepDone) << "block " << n;
    }
    const Snapshot search = Take(k);
    EXPECT_TRUE(link_.sent.empty()) << "a search sends nothing";
    EXPECT_EQ(g_macros, 0) << "nor runs a macro";
    ASSERT_EQ(run.values.size(), search.values.size());
    for (size_t i = 0; i < run.values.size(); ++i) {
      EXPECT_DOUBLE_EQ(search.values[i], run.values[i]) << run.names[i];
    }
    // Equal snapshots could both be wrong in the same way, so one value is also checked against
    // the tool file.
    EXPECT_EQ(A(k).preparation.toolRadius, 1.5) << "T2's radius, not T1's";
    if (k == Head::Drill) continue;  // the drilling search ends at a record number
    // The restart block: the search ends there, the channel waits for the operator's start,
    // and then its first move returns to the point the search left the head at.
    Fill(k, kRestartBlock);
    (void)Step(k);
    EXPECT_EQ(R(k).restartSwitch, 0);
    CommandRecord* channel = Of(k).command;
    ASSERT_EQ(channel->owner, ServiceRequestWaitList) << "no wait for the operator's start";
    EXPECT_TRUE(MovesIn(link_.sent).empty()) << "nothing moves before the start";
    // Plays the operator's start by completing the wait. The next step then goes on with the same
    // restart block.
    env_.Locked([&] { CompleteCommand(channel); });
    (void)Step(k);
    const auto moves = MovesIn(link_.sent);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(EntryName(moves[0], 0), "X");
    // The restart block itself goes to X40. The first move must be to X30, where the search left
    // the programmed position.
    EXPECT_EQ(EntryValue(moves[0], 0), 30.0) << "the return move first";
    // Otherwise the check that the next head's normal run moved would be met by these telegrams.
    link_.sent.clear();
  }
}

}  // namespace
}  // namespace server_testing
