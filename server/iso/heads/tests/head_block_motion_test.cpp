// The head block motion end and the canned-cycle set-up of the three head kinds: the cycle
// rows as a table, the parameter kinds, the reset, the motion end on the driver and a module,
// and the cycle axis's position read.
#include "server/iso/heads/head_block_motion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// Drives canned-cycle set-up and the block motion end of the CNC, drilling and lathe kinds on real
// pool records, with a recording driver link in place of the drives. Make builds a channel with
// two nodes, Program writes a cycle into its block and Start runs the set-up for the kind; the
// tests then read the cycle records, the head's cycle words, the command lists and the sent bytes.
// Areas, cycle words, axis table and drive buses are global, so the fixture resets them before or
// after each test.
enum class Kind { Cnc, Drill, Lathe };

// The TwinCAT module takes the requests of handle 40 and leaves them running.
std::vector<int> g_moduleTypes;
// Returning 0 declines the request, which is how handle 41 ends up at the driver while 40 stays
// with the module. The types go to a global because a free function has no fixture to record into.
int TakeHandle40(int, VosDrvCommandRecord* request, int type, int16_t* answer) {
  if (request->id != 40) return 0;
  g_moduleTypes.push_back(type);
  *answer = 0;
  return 1;
}

class HeadBlockMotionTest : public ::testing::Test {
 protected:
  static constexpr int16_t kHead = 4;

  HeadBlockMotionTest() {
    PrepareHeadAreas();
    ClearHeadCycleWords(kHead);
    g_moduleTypes.clear();
    // The order matters: node n takes indices 3n to 3n+2, so the second node's third slot is index
    // 5, "Z2".
    const char* names[6] = {"X", "Y", "Z", "X2", "Y2", "Z2"};
    for (int i = 0; i < 6; ++i) {
      axes_[i] = AxisDefinition{};
      std::strcpy(axes_[i].name, names[i]);
      AxisTable[i] = &axes_[i];
    }
    // The map is one-based: entry 0 holds 1, so each axis maps to its own slot.
    for (int i = 0; i < kHeadAreaAxes; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    // Make returns a reference into this vector. Within the reserved 8 no push_back reallocates,
    // so references from earlier calls stay valid; a test that makes more channels must raise the
    // number.
    channels_.reserve(8);
  }
  ~HeadBlockMotionTest() override {
    // The links are cleared before the channel record is released, so that no command keeps a
    // pointer to it. All three kinds are cleared because Channel doesn't store which one it was
    // made for.
    env_.Locked([&] {
      for (Channel& c : channels_) {
        for (CommandRecord* node : c.nodes) {
          node->cncHeadLink = node->drillHeadLink = node->latheHeadLink = nullptr;
        }
        c.command->cncChannel = c.command->latheChannel = nullptr;
        c.command->drillChannel = nullptr;
        ReleaseIsoChannelRecord(c.record);
      }
    });
    ResetDriveBuses();
    // The table points into this fixture's axes_, which die with it.
    for (auto& slot : AxisTable) slot = nullptr;
    ClearHeadCycleWords(kHead);
    PrepareHeadAreas();
  }

  struct Channel {
    CommandRecord* command;
    IsoChannelRecord* record;
    std::vector<CommandRecord*> nodes;
  };

  static HeadArea& Area() { return *GetHeadArea(kHead); }
  static HeadCycleWords& Words() { return *GetHeadCycleWords(kHead); }

  // A channel of the kind on head kHead with two nodes: handles 40 and 41, X Y Z each.
  Channel& Make(Kind kind) {
    Channel c{};
    env_.Locked([&] {
      CommandList* list = kind == Kind::Cnc     ? CncChannelList
                          : kind == Kind::Drill ? DrillChannelList
                                                : LatheChannelList;
      c.command = CommandPool.NewCommand(list);
      c.record = AllocIsoChannelRecord();
      c.record->headNumber = kHead;
      c.record->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
      ClearIsoBlock(c.record->currentBlock->cnc);
      if (kind == Kind::Cnc) c.command->cncChannel = c.record;
      if (kind == Kind::Drill) c.command->drillChannel = c.record;
      if (kind == Kind::Lathe) c.command->latheChannel = c.record;
      for (int n = 0; n < 2; ++n) {
        CommandRecord* h = CommandPool.NewCommand(ProcessStepList);
        h->handle = static_cast<int16_t>(40 + n);
        // The last argument is one bit per node: 1 for handle 40, 2 for handle 41.
        ChannelHeadRecord* node = AddChannelHead(c.record, c.command, h, 1u << n);
        // The third number is the axis's index in AxisTable; this is what gives each node its own
        // X, Y and Z.
        for (int s = 0; s < 3; ++s) node->slots[s] = {1, 1, static_cast<int16_t>(3 * n + s)};
        if (kind == Kind::Cnc) h->cncHeadLink = node;
        if (kind == Kind::Drill) h->drillHeadLink = node;
        if (kind == Kind::Lathe) h->latheHeadLink = node;
        c.nodes.push_back(h);
      }
    });
    channels_.push_back(c);
    return channels_.back();
  }
  // The block's address words in the record of the kind.
  static IsoAddressWords& Words(Kind kind, Channel& c) {
    IsoBlockBuffer& b = *c.record->currentBlock;
    return kind == Kind::Drill ? b.drill.words : kind == Kind::Lathe ? b.lathe.words : b.cnc.words;
  }
  static IsoAddressWords& Words(Channel& c) { return Words(Kind::Cnc, c); }
  static void Start(Kind kind, Channel& c) {
    if (kind == Kind::Cnc) StartCncCannedCycle(c.command);
    if (kind == Kind::Drill) StartDrillCannedCycle(c.command);
    if (kind == Kind::Lathe) StartLatheCannedCycle(c.command);
  }
  // G8n J j Z z [Q q] F f on the block of the kind.
  static void Program(Kind kind, Channel& c, int16_t code, double j, double z) {
    // Only the code, J and Z are written here. A test that needs F or an M code sets those words
    // itself, after this call and before Start.
    IsoAddressWords& w = Words(kind, c);
    w.motionFlag = 1;
    w.motionCode = code;
    w.jFlag = 1;
    w.jValue = j;
    if (kind == Kind::Drill) {
      c.record->currentBlock->drill.axisFlag[2] = 1;
      c.record->currentBlock->drill.axisValue[2] = z;
    } else if (kind == Kind::Lathe) {
      c.record->currentBlock->lathe.axisFlag[2] = 1;
      c.record->currentBlock->lathe.axisValue[2] = z;
    } else {
      c.record->currentBlock->cnc.axisFlag[2] = 1;
      c.record->currentBlock->cnc.axisValue[2] = z;
    }
  }

  // Declared first, so it is built before the fakes and destroyed after them.
  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  RecordingDriverLink driver_;
  AxisDefinition axes_[6];
  std::vector<Channel> channels_;
};

TEST_F(HeadBlockMotionTest, CycleRowsAsTable) {
  struct Case {
    const char* name;
    Kind kind;
    // Expected rows[2], the one checked row that differs by kind: the CNC has 2.0, the same number
    // as J here, the others 0.
    double r3;
  };
  const Case cases[] = {
      {"CNC", Kind::Cnc, 2.0},
      {"drilling", Kind::Drill, 0.0},
      {"lathe", Kind::Lathe, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel& ch = Make(c.kind);
    Program(c.kind, ch, 81, 2.0, -12.0);
    Words(c.kind, ch).fFlag = 1;
    Words(c.kind, ch).fValue = 100.0;
    env_.Locked([&] { Start(c.kind, ch); });
    for (int n = 0; n < 2; ++n) {
      const CannedCycleRecord* cycle = CycleOf(ch.nodes[static_cast<size_t>(n)]);
      ASSERT_NE(cycle, nullptr);
      EXPECT_STREQ(cycle->cycleWord, "G81 ");
      EXPECT_EQ(cycle->phase, 1);
      EXPECT_EQ(cycle->rowCount, 10);
      EXPECT_EQ(cycle->rows[0], 2.0);
      EXPECT_EQ(cycle->rows[1], -12.0);
      EXPECT_EQ(cycle->rows[2], c.r3);
      EXPECT_EQ(cycle->rows[3], 100.0);
      ASSERT_NE(cycle->cycleAxis.axis, nullptr);
      // Slot 2 of node 1 is index 3 * 1 + 2 = 5, hence Z2; a set-up that used the first node's
      // axes for both would give Z twice.
      EXPECT_STREQ(cycle->cycleAxis.axis->name, n == 0 ? "Z" : "Z2") << "its own head's axis";
      EXPECT_STREQ(cycle->secondAxis.axis->name, n == 0 ? "X" : "X2");
    }
    EXPECT_EQ(Words().activeCycleCode, 81);
    EXPECT_NE(Words().cycleActive, 0);
    EXPECT_EQ(Words(c.kind, ch).motionFlag, 0) << "the cycle code is taken";
    EXPECT_EQ(Words(c.kind, ch).jFlag, 0);
    EXPECT_EQ(Words(c.kind, ch).fFlag, 1) << "F stays";
  }
}

TEST_F(HeadBlockMotionTest, TappingWithoutFTakesTheToolPitch) {
  struct Case {
    int16_t inchHead;
    int16_t inchTool;
    double pitch;
  };
  // The pitch is converted only when its unit differs from the head's: an inch pitch on a metric
  // head gives 1.25 * 25.4 = 31.75, while equal units leave 1.25.
  const Case cases[] = {{1, 1, 1.25}, {0, 1, 1.25 * 25.4}, {0, 0, 1.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inchHead * 10 + c.inchTool);
    Channel& ch = Make(Kind::Cnc);
    Area().inchMode = c.inchHead;
    Area().toolInSpindle = 3;
    Area().toolInSpindleRow = 2;
    // The pitch sits at the index held by toolInSpindleRow, 2, not at the tool number, 3.
    Area().tools[2].Passo = 1.25;
    Area().tools[2].FlagMMInchPasso = c.inchTool;
    Area().speed = 800.0;
    Program(Kind::Cnc, ch, 84, 2.0, -12.0);
    Words(ch).mA1Flag = 1;
    Words(ch).mA1 = 4;
    env_.Locked([&] { StartCncCannedCycle(ch.command); });
    const CannedCycleRecord* cycle = CycleOf(ch.nodes[0]);
    ASSERT_NE(cycle, nullptr);
    EXPECT_DOUBLE_EQ(cycle->rows[3], c.pitch);
    // M4 turns the area's speed of 800 negative, and both the record and row 5 carry the signed
    // value.
    EXPECT_EQ(cycle->spindleSpeed, -800.0) << "M4";
    EXPECT_EQ(cycle->rows[5], -800.0);
  }
}

TEST_F(HeadBlockMotionTest, ParameterKindsAndReset) {
  Channel& ch = Make(Kind::Cnc);
  Program(Kind::Cnc, ch, 83, 1.0, -5.0);
  env_.Locked([&] { StartCncCannedCycle(ch.command); });
  CannedCycleRecord* cycle = CycleOf(ch.nodes[1]);
  ASSERT_NE(cycle, nullptr);
  // A non-zero offset, so that the clearing by kind -1 can be seen.
  cycle->baseOffset = 3.0;
  double rows[kCycleRows];
  std::memcpy(rows, cycle->rows, sizeof rows);
  env_.Locked([&] {
    // Kinds 6 and 10 are ignored: neither the rows nor the offset may change, although row 6 does
    // exist and is written through kind 5.
    SetCncAxisMoveParam(ch.command, 6, 9.0);
    SetCncAxisMoveParam(ch.command, 10, 9.0);
  });
  EXPECT_EQ(std::memcmp(rows, cycle->rows, sizeof rows), 0);
  EXPECT_EQ(cycle->baseOffset, 3.0);
  env_.Locked([&] { SetCncAxisMoveParam(ch.command, -1, 9.0); });
  EXPECT_EQ(cycle->baseOffset, 0.0);
  EXPECT_EQ(std::memcmp(rows, cycle->rows, sizeof rows), 0) << "-1 only clears the offset";
  // Kind 5 writes two rows: 10.0 goes to row 5 and a derived 9.0 to row 6. It has to come after
  // the comparisons with the saved rows.
  env_.Locked([&] { SetCncAxisMoveParam(ch.command, 5, 10.0); });
  EXPECT_EQ(cycle->rows[5], 10.0);
  EXPECT_DOUBLE_EQ(cycle->rows[6], 9.0);
  env_.Locked([&] { SetCncAxisMoveParam(ch.command, 9, 4.0); });
  EXPECT_EQ(cycle->rows[9], 4.0);

  ch.nodes[1]->inCycle = 1;
  // The reset detaches the cycle records from both nodes, so the cycle pointer must not be used
  // below.
  env_.Locked([&] { ResetCncCycleBuffers(ch.command); });
  EXPECT_EQ(CycleOf(ch.nodes[0]), nullptr);
  EXPECT_EQ(CycleOf(ch.nodes[1]), nullptr);
  EXPECT_EQ(ch.nodes[1]->inCycle, 0);
  // The idle value is 80, after G80, the code that cancels a canned cycle, and not 0.
  EXPECT_EQ(Words().activeCycleCode, 80);
  EXPECT_EQ(Words().cycleActive, 0);
}

TEST_F(HeadBlockMotionTest, SendWithoutQueuedMotionSendsNothing) {
  Channel& ch = Make(Kind::Lathe);
  int16_t result = -1;
  env_.Locked([&] { result = SendLatheBlockMotion(ch.command); });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(driver_.Commands().empty());
  // The motion counts as started even though nothing was queued or sent.
  EXPECT_EQ(Words().motionStarted, 1);
  // A command without a channel record gets 9999 rather than the 0 of an empty send.
  CommandRecord bare{};
  env_.Locked([&] { result = SendCncBlockMotion(&bare); });
  EXPECT_EQ(result, 9999);
}

TEST_F(HeadBlockMotionTest, SendParksTheChannelUntilTheModuleAndTheDriverComplete) {
  DriveBusState& twinCat = DriveBusOf(DriveBus::TwinCat);
  twinCat.opened = true;
  twinCat.api.IfDrive = TakeHandle40;
  // One answer is enough, since the module takes handle 40 and only 41 reaches the driver.
  driver_.Answer(4, {{0, 1}});
  Channel& ch = Make(Kind::Cnc);
  Words().motionQueued = 1;
  int16_t result = 0;
  env_.Locked([&] { result = SendCncBlockMotion(ch.command); });
  // -999 tells the caller that the channel is parked: it has left its own list and waits for its
  // nodes.
  EXPECT_EQ(result, -999);
  EXPECT_EQ(g_moduleTypes, std::vector<int>{4});
  EXPECT_EQ(ch.nodes[0]->owner, TwinCatWaitList);
  EXPECT_EQ(ch.nodes[1]->owner, MotionWaitList);
  EXPECT_EQ(ch.nodes[1]->commandCode, kMotionEndWaitCode);
  const auto sent = driver_.WithCode(4);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Id(), 41);
  EXPECT_EQ(FieldAt<uint16_t>(sent[0].bytes, 10), 12);
  EXPECT_EQ(ch.command->owner, CncChildWaitList);

  // The nodes complete in reverse order; the channel returns to its list only with the last one,
  // whichever that is.
  env_.Locked([&] { CompleteCommand(ch.nodes[1]); });
  EXPECT_EQ(ch.command->owner, CncChildWaitList) << "the module's node still runs";
  env_.Locked([&] { CompleteCommand(ch.nodes[0]); });
  EXPECT_EQ(ch.command->owner, CncChannelList);
}

TEST_F(HeadBlockMotionTest, RefusedMotionEndIsReportedAndTheParkedNodeStays) {
  // No module is open here, so both nodes go to the driver: 40 is accepted, 41 is refused with
  // 1001.
  driver_.Answer(4, {{0, 1}, {1001, 0}});
  Channel& ch = Make(Kind::Drill);
  Words().motionQueued = 1;
  int16_t result = 0;
  env_.Locked([&] { result = SendDrillBlockMotion(ch.command); });
  EXPECT_EQ(result, -112);
  // The accepted node keeps waiting for its motion end, but the channel itself isn't parked.
  EXPECT_EQ(ch.nodes[0]->owner, MotionWaitList);
  EXPECT_EQ(ch.command->owner, DrillChannelList);
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:1001"), std::string::npos);
}

TEST_F(HeadBlockMotionTest, ReadAxisPositionAsksForTheCycleAxis) {
  Channel& ch = Make(Kind::Cnc);
  Program(Kind::Cnc, ch, 81, 2.0, -12.0);
  env_.Locked([&] { StartCncCannedCycle(ch.command); });
  // Starts at 5.0 so that the 0.0 below must have been written by the call.
  double value = 5.0;
  env_.Locked([&] { ReadAxisPosition(ch.nodes[1], CycleOf(ch.nodes[1]), &value); });
  const auto sent = driver_.WithCode(13);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Id(), 41);
  EXPECT_EQ(FieldAt<uint16_t>(sent[0].bytes, 10), 143);
  EXPECT_EQ(FieldAt<int16_t>(sent[0].bytes, 12), 1);
  EXPECT_EQ(FieldAt<uint8_t>(sent[0].bytes, 14), 2);
  EXPECT_EQ(NameAt(sent[0].bytes, 15), "Z2");
  EXPECT_EQ(value, 0.0) << "the driver's answer";
  // A record with no cycle axis sends no request, so the count stays at 1.
  CannedCycleRecord none{};
  env_.Locked([&] { ReadAxisPosition(ch.nodes[1], &none, &value); });
  EXPECT_EQ(driver_.WithCode(13).size(), 1u);
}

TEST_F(HeadBlockMotionTest, BlockTrackingChordClocksAndCorrectedValues) {
  Channel& ch = Make(Kind::Cnc);
  CncStreamTracking& t = *GetCncStreamTracking(kHead);
  t = CncStreamTracking{};
  t.chordLimit = 5.0;
  Area().inchMode = 1;
  env_.clock.Advance(250);
  struct Case {
    double endX;
    double tracked;
  };
  // Ends are in inches and the chord in millimetres. 1.0 gives 25.4, held to the limit of 5.0; 5.0
  // / 25.4 gives 5.0, tracked as 4.9; 0.1 gives 2.54, tracked as 2.44. The results fit the chord
  // less 0.1, capped at the limit.
  for (const Case& c : {Case{1.0, 5.0}, Case{5.0 / 25.4, 4.9}, Case{0.1, 2.44}}) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(MotionKind::Line);
    e.end[0] = c.endX;
    // A leftover centre, which a line must not pass on to the tracking.
    e.centre[0] = 7.0;
    env_.Locked([&] { InitCncBlockTracking(&e, ch.command); });
    EXPECT_NEAR(t.trackedChord, c.tracked, 1e-9) << c.endX;
    EXPECT_DOUBLE_EQ(t.end[0], c.endX * 25.4);
    EXPECT_EQ(t.centre[0], 0.0) << "a line has no centre";
    EXPECT_EQ(t.armed, 1);
    EXPECT_EQ(t.tick, env_.clock.TickCount());
  }

  t.referenceValue = 1.0;
  EXPECT_DOUBLE_EQ(CorrectChannelValue(5.0, ch.record), 4.0) << "no percentage";
  t.percentage = 10.0;
  t.limit = 20.0;
  t.distanceSinceRequest = 10.0;
  // The reference is subtracted first: -5 - 1 = -6. Then 10 % of the value's magnitude comes off,
  // scaled by distance over limit, 10 / 20: 0.25, so -6.25. The share is subtracted for negative
  // values too.
  EXPECT_DOUBLE_EQ(CorrectChannelValue(-5.0, ch.record), -6.0 - 5.0 * 10.0 * 0.5 * 0.01);
  t.distanceSinceRequest = 30.0;
  // Past the limit the scale stays at 1 instead of 30 / 20, giving 5 - 1 - 0.5 = 3.5.
  EXPECT_DOUBLE_EQ(CorrectChannelValue(5.0, ch.record), 4.0 - 5.0 * 10.0 * 0.01);

  // Both sums start non-zero to show the difference: starting clock B clears its sum, starting A
  // resumes on it.
  t.clockAccumulated[0] = t.clockAccumulated[1] = 9.0;
  env_.Locked([&] {
    StartChannelClockA(ch.command);
    StartChannelClockB(ch.command);
  });
  EXPECT_EQ(t.clockArmed[0], 1);
  EXPECT_EQ(t.clockArmed[1], 1);
  EXPECT_EQ(t.clockStart[1], env_.clock.TickCount());
  EXPECT_EQ(t.clockAccumulated[0], 9.0) << "A keeps its sum";
  EXPECT_EQ(t.clockAccumulated[1], 0.0);
  // The tracking is global per head and the fixture's destructor makes no such call, so the test
  // clears it itself.
  ClearCncStreamTracking(kHead);
}

}  // namespace
}  // namespace server_testing
