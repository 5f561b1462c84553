// The phases of the canned cycles on the recording driver: cycles start through
// StartCncCannedCycle and are stepped as the motion-signal rows step them. Moves answered at
// once run the whole cycle in one step; a pending answer parks the head command until the
// test steps it again.
#include "server/iso/heads/canned_cycle_steps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/drill/drill_elements.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// One request as the driver saw it: code, the first entry's target, the feed.
struct Sent {
  int16_t code;
  // Meaning depends on the code: an axis target for moves 5, 6 and 19, a time in seconds for dwell
  // 11, a signed speed for spindle request 24, and the written value for register write 14.
  double target;
  double feed;
  // Compares the doubles exactly, so it suits lists whose numbers come out without rounding
  // residue. The peck test, whose depths are sums, compares its targets with a tolerance instead.
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << "{" << s.code << " " << s.target << " " << s.feed << "}";
}

// A test calls Make to build the channel, Start to put a cycle on its head, driver_.Answer to
// choose how requests end, and Step for each motion signal. The axis, spindle and head tables
// outlive a single test, so the constructor fills them and the destructor must empty them again.
class CannedCycleStepsTest : public ::testing::Test {
 protected:
  static constexpr int16_t kHead = 5;

  CannedCycleStepsTest() {
    PrepareHeadAreas();
    ClearHeadCycleWords(kHead);
    Settings().FlagHoldG8183 = 0;
    const char* names[4] = {"X", "Y", "Z", "SA"};
    for (int i = 0; i < 4; ++i) {
      axes_[i] = AxisDefinition{};
      std::strcpy(axes_[i].name, names[i]);
      axes_[i].kindHomM19 = -1;
      // The tables hold plain pointers into this fixture. They see later changes to axes_ and
      // spindle_ at once, which the TURN_MAX case uses, and they must be nulled before the members
      // go away.
      AxisTable[i] = &axes_[i];
    }
    // Together with the spindle values below, these give the synchronous tap a ratio of exactly 1:
    // 3000 x 1 / 1500 / 2. A change here shifts the SA targets expected in the tapping tests.
    axes_[3].velMax = 3000.0;
    axes_[3].kDac1Volt = 2.0;
    spindle_ = SpindleDefinition{};
    std::strcpy(spindle_.name, "S1");
    spindle_.turnMax = 1500.0;
    spindle_.kDac1Volt = 1.0;
    SpindleTable[0] = &spindle_;
    // Map entries are one-based, unlike the AxisTable index: entry 0 holds 1.
    for (int i = 0; i < kHeadAreaAxes; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    // The speed the spindle cycles start with; it shows up as the {24, 600} requests and as the
    // factor in the floating tap's feeds.
    Area().speed = 600.0;
  }
  ~CannedCycleStepsTest() override {
    env_.Locked([&] {
      // The links are cut before the channel record is released, so neither command keeps a
      // pointer to it. The null checks matter because tests that abort a cycle lose their channel
      // and clear these members themselves.
      if (node_ != nullptr) node_->cncHeadLink = nullptr;
      if (channel_ != nullptr) channel_->cncChannel = nullptr;
      ReleaseIsoChannelRecord(record_);
    });
    for (auto& slot : AxisTable) slot = nullptr;
    SpindleTable[0] = nullptr;
    Settings() = GeneralParameters{};
    ClearHeadCycleWords(kHead);
    PrepareHeadAreas();
  }

  static HeadArea& Area() { return *GetHeadArea(kHead); }

  // A CNC channel on kHead with one node driving X Y Z (handle 60); with a spindle, and
  // with its motor axis SA when asked.
  void Make(bool spindle, bool motorAxis) {
    env_.Locked([&] {
      // The channel starts on the child-wait list and names the channel list as its return list;
      // arriving there is what Completed() looks for.
      channel_ = CommandPool.NewCommand(CncChildWaitList);
      channel_->returnList = CncChannelList;
      record_ = AllocIsoChannelRecord();
      record_->headNumber = kHead;
      record_->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
      ClearIsoBlock(record_->currentBlock->cnc);
      // Arbitrary block text that a failure report must quote; the failure test searches the log
      // for it after "Codice:".
      std::strcpy(record_->currentBlock->cnc.text, "G8x");
      channel_->cncChannel = record_;
      node_ = CommandPool.NewCommand(ProcessStepList);
      node_->handle = 60;
      node_->ownerKind = kOwnerCncHead;
      node_->returnList = ProcessStepList;
      ChannelHeadRecord* n = AddChannelHead(record_, channel_, node_, 1u);
      // The last value runs from 0 to 2 and picks X, Y and Z in AxisTable; spindleAxisIndex 3
      // below picks SA the same way.
      for (int s = 0; s < 3; ++s) n->slots[s] = {1, 1, static_cast<int16_t>(s)};
      n->spindleBound = spindle ? 1 : 0;
      n->spindleIndex = 0;
      n->spindleAxisBound = motorAxis ? 1 : 0;
      n->spindleAxisIndex = 3;
      node_->cncHeadLink = n;
      // Matches the child bit 1u given to AddChannelHead, so this single head is the whole set the
      // channel waits for.
      record_->allChildrenBits = 1;
    });
  }
  // G<code> J j Z z F f, plus I, K when given (NaN: absent).
  void Start(int16_t code, double j, double z, double f, double i = NAN, double k = NAN) {
    IsoBlock& b = record_->currentBlock->cnc;
    b.words.motionFlag = 1;
    b.words.motionCode = code;
    b.words.jFlag = 1;
    b.words.jValue = j;
    // Index 2 is Z, the cycle axis; its value is the bottom of the hole.
    b.axisFlag[2] = 1;
    b.axisValue[2] = z;
    b.words.fFlag = 1;
    b.words.fValue = f;
    if (!std::isnan(i)) {
      b.words.iFlag = 1;
      b.words.iValue = i;
    }
    if (!std::isnan(k)) {
      b.words.kFlag = 1;
      b.words.kValue = k;
    }
    env_.Locked([&] { StartCncCannedCycle(channel_); });
    // A failed ASSERT leaves this helper but not the test that called it, so the test would go on
    // to its own use of CycleOf(node_).
    ASSERT_NE(CycleOf(node_), nullptr);
  }
  void Step() {
    env_.Locked([&] { StepCannedCycle(node_); });
  }
  // True once the channel has moved to its return list, whether the cycle succeeded or failed;
  // tests tell the two apart by endRequest.
  bool Completed() const { return channel_->owner == CncChannelList; }

  // Moves (codes 5, 6, 19), dwells (11), spindle requests (24), register writes (14).
  std::vector<Sent> Requests() const {
    // The list covers the whole test, not just the last step, because the driver keeps what it
    // recorded. Tests with several cases or steps therefore note the size first and look at what
    // came after it.
    std::vector<Sent> out;
    for (const RecordedCommand& c : driver_.Commands()) {
      const int16_t code = c.Code();
      if (code == 5 || code == 6 || code == 19) {
        // The field at offset 10 must grow by 16 for each unit of the count at offset 14: 130 for
        // one, 146 for two. Axis entries are also 16 bytes apart, with names at 82 and 98 and
        // targets at 90 and 106. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_EQ(FieldAt<uint16_t>(c.bytes, 10), 114 + 16 * FieldAt<int16_t>(c.bytes, 14));
        out.push_back({code, FieldAt<double>(c.bytes, 90), FieldAt<double>(c.bytes, 16)});
      } else if (code == 11) {
        out.push_back({code, FieldAt<double>(c.bytes, 12), 0.0});
      } else if (code == 24) {
        out.push_back({code, FieldAt<double>(c.bytes, 20), 0.0});
      } else if (code == 14) {
        out.push_back({code, FieldAt<double>(c.bytes, 23), 0.0});
      }
    }
    return out;
  }

  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  RecordingDriverLink driver_;
  AxisDefinition axes_[4];
  SpindleDefinition spindle_;
  CommandRecord* channel_ = nullptr;
  IsoChannelRecord* record_ = nullptr;
  CommandRecord* node_ = nullptr;
};

TEST_F(CannedCycleStepsTest, PeckDrillingSendsItsPecksInOrderAndEndsAtTheReturnPlane) {
  Make(false, false);
  Start(83, 2.0, -12.0, 100.0, 5.0);
  Step();
  // The hole is 14 deep, from 2 to -12, with I = 5. The first peck takes the full 5, to -3; the
  // remaining 9 is split into two pecks of 4.5, to -7.5 and -12. Each re-entry is a rapid that
  // stops 0.05 above the last bottom, so -3 gives -2.95. A dwell follows each retract except the
  // last.
  const std::vector<Sent> expected = {
      {5, 2.0, 0.0},   {6, -3.0, 100.0},  {5, 2.0, 0.0}, {11, 0.0, 0.0},
      {5, -2.95, 0.0}, {6, -7.5, 100.0},  {5, 2.0, 0.0}, {11, 0.0, 0.0},
      {5, -7.45, 0.0}, {6, -12.0, 100.0}, {5, 2.0, 0.0},
  };
  const std::vector<Sent> sent = Requests();
  // Must be an ASSERT: the loop below indexes expected by the size of sent.
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].code, expected[i].code) << i;
    EXPECT_NEAR(sent[i].target, expected[i].target, 1e-9) << i;
    EXPECT_EQ(sent[i].feed, expected[i].feed) << i;
  }
  EXPECT_TRUE(Completed());
  EXPECT_EQ(CycleOf(node_)->phase, 1) << "ready for the next hole";
  EXPECT_EQ(CycleOf(node_)->peckCounter, 0);
  EXPECT_EQ(node_->endRequest, 0);
}

TEST_F(CannedCycleStepsTest, CyclesThatCannotWorkFailBeforeAnyMove) {
  struct Case {
    const char* name;
    int16_t code;
    double i;
    double k;
    double turnMax;
  };
  const Case cases[] = {
      {"G83 without I pecks 0", 83, NAN, NAN, 1500.0},
      {"G83 with a negative peck", 83, -1.0, NAN, 1500.0},
      {"G84 synchronous with TURN_MAX 0", 84, 600.0, NAN, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the cycle starts; SpindleTable points at spindle_, so the steps read this value.
    // TURN_MAX is the divisor of the synchronous ratio, and 0 leaves no ratio to couple the axes
    // with.
    spindle_.turnMax = c.turnMax;
    Make(true, true);
    Start(c.code, 2.0, -12.0, 1.0, c.i, c.k);
    driver_.Answer(24, {{0, 0}});
    // Taken after Start and per case, so requests from Start or from earlier cases do not count
    // against the step.
    const size_t before = Requests().size();
    Step();
    std::vector<Sent> moves;
    for (const Sent& s : Requests()) {
      if (s.code == 5 || s.code == 6) moves.push_back(s);
    }
    if (c.code == 83) {
      EXPECT_EQ(Requests().size(), before) << "nothing sent";
    } else {
      // The moves are counted from the beginning of the test. One is still the right number here,
      // since the G83 cases before it sent no requests in their steps.
      ASSERT_EQ(moves.size(), 1u) << "only the approach: the coupled move is not sent";
    }
    // The error is set on the head and on its channel, and the channel still completes, so a
    // refused hole ends the program instead of leaving it waiting.
    EXPECT_EQ(node_->endRequest, -112);
    EXPECT_EQ(channel_->endRequest, -112);
    EXPECT_TRUE(Completed());
    EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:"), std::string::npos);
    EXPECT_NE(env_.Log().find("Codice: G8x"), std::string::npos) << "with the block";
    EXPECT_EQ(CycleOf(node_)->phase, 1);
  }
}

// A later block of the cycle may set its rows again (J as kind 0, F as kind 3): a hole that would
// then plunge at the rapid speed, or whose approach lies below its bottom, fails with the
// reason before it moves.
TEST_F(CannedCycleStepsTest, AHoleWhoseRowsABlockChangedIsCheckedBeforeItMoves) {
  const struct {
    int16_t kind;
    double value;
    const char* logged;
  } cases[] = {{3, 0.0, "Ciclo fisso senza avanzamento F"},
               {0, -20.0, "Ciclo fisso con quota J sotto il fondo del foro"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    Make(false, false);
    Start(81, 2.0, -12.0, 100.0);
    // The rows change after Start has accepted good values, so only a check made in the step can
    // catch them. F = 0 leaves no feed, and J = -20 puts the approach below the bottom at -12.
    env_.Locked([&] { SetCncAxisMoveParam(channel_, c.kind, c.value); });
    // The log grows across the cases; searching from this offset keeps an earlier case's message
    // from satisfying the check.
    const size_t logged = env_.Log().size();
    Step();
    EXPECT_TRUE(Requests().empty()) << "nothing moves";
    EXPECT_NE(env_.Log().find(c.logged, logged), std::string::npos) << env_.Log();
    EXPECT_EQ(node_->endRequest, -112);
    EXPECT_TRUE(Completed());
  }
}

TEST_F(CannedCycleStepsTest, FloatingTapFeedsAtItsReductionAndRefusesAKOutsideTheRange) {
  // A spindle without a motor axis makes G84 a floating tap: spindle and feed are sent separately
  // instead of as one coupled move.
  Make(true, false);
  Start(84, 2.0, -12.0, 1.5, NAN, 30.0);
  Step();
  // Speed 600 (M3), pitch 1.5: in at 0.7 x 600 x 1.5, reversed, out at 600 x 1.5.
  const std::vector<Sent> sent = Requests();
  // K = 30 takes 30 percent off the feed on the way in: 600 x 1.5 = 900, times 0.7 is 630. The way
  // out runs at the full 900 after the spindle is reversed to -600. The spindle is then stopped
  // before the last rapid to 2.
  const std::vector<Sent> expected = {{24, 600.0, 0.0},  {5, 2.0, 0.0},   {6, -12.0, 630.0},
                                      {24, -600.0, 0.0}, {6, 2.0, 900.0}, {24, 0.0, 0.0},
                                      {5, 2.0, 0.0}};
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(Completed());
  EXPECT_EQ(Area().speed, 0.0);

  Make(true, false);
  Start(84, 2.0, -12.0, 1.5, NAN, 120.0);
  Step();
  EXPECT_NE(env_.Log().find("Percentuale K errata"), std::string::npos);
  EXPECT_EQ(node_->endRequest, -112) << "the hole is not tapped: the program ends with the error";
  EXPECT_TRUE(Completed());
}

TEST_F(CannedCycleStepsTest, AnAbortedSynchronousTapRetractsFromThePositionReadBack) {
  Make(true, true);
  Start(84, 2.0, -12.0, 1.0);
  // Everything at once until the downward coupled move, which runs on.
  driver_.Answer(6, {{0, 1}});
  Step();
  // The phase already names what the next step will do, so while the downward move runs it stands
  // at the phase after it.
  ASSERT_EQ(CycleOf(node_)->phase, 5);
  EXPECT_EQ(CycleOf(node_)->synchronous, 1);
  EXPECT_EQ(node_->owner, MotionWaitList);
  const auto down = driver_.WithCode(6);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(NameAt(down[0].bytes, 82), "Z");
  // Coupled moves carry distances, not positions: from the approach at 2 to the bottom at -12 is
  // -14.
  EXPECT_DOUBLE_EQ(FieldAt<double>(down[0].bytes, 90), -14.0);
  EXPECT_EQ(NameAt(down[0].bytes, 98), "SA");
  // G = 3000 x 1 / 1500 / 2 = 1: the spindle axis turns d / pitch.
  EXPECT_DOUBLE_EQ(FieldAt<double>(down[0].bytes, 106), -14.0);

  driver_.Answer(13, {{0, 0}});
  driver_.AnswerBytes(13, [](VosDrvCommandRecord* r) {
    double position = -6.0;
    // The position is a double at offset 23, which is not aligned for a double, hence the byte
    // copy.
    std::memcpy(reinterpret_cast<uint8_t*>(r) + 23, &position, sizeof position);
  });
  driver_.Answer(6, {{0, 0}});
  // Marks the command as aborted before it is stepped; the cycle then has to read where Z stopped
  // instead of assuming that the bottom was reached.
  node_->resumeMode = kResumeEndsChannel;
  Step();
  const auto reads = driver_.WithCode(13);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(NameAt(reads[0].bytes, 15), "Z");
  const auto up = driver_.WithCode(6);
  ASSERT_EQ(up.size(), 2u);
  // The tap stopped at -6, so the way back to 2 is 8. Taking the programmed bottom would give 14
  // and pull the tap beyond the approach plane.
  EXPECT_DOUBLE_EQ(FieldAt<double>(up[1].bytes, 90), 8.0) << "from -6, not from -12";
  // The aborted command's completion ended its channel, record and all.
  channel_ = nullptr;
  // Clearing the members keeps the destructor from following pointers into records that have
  // already ended.
  record_ = nullptr;
  node_ = nullptr;
}

TEST_F(CannedCycleStepsTest, AnAbortGoesOnToTheCyclesFinalPhasesOnce) {
  struct Case {
    const char* name;
    int16_t code;
    std::vector<Sent> after;  // what the aborted step sends after the feed to the bottom
  };
  const Case cases[] = {
      {"G81 finishes without its retract", 81, {}},
      {"G86 stops, dwells, returns and restarts once",
       86,
       {{24, 0.0, 0.0}, {11, 0.01, 0.0}, {11, 0.0, 0.0}, {5, 2.0, 0.0}, {24, 600.0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(true, false);
    Start(c.code, 2.0, -12.0, 50.0);
    // Holds the feed to the bottom open, so that the abort arrives in the middle of the hole.
    driver_.Answer(6, {{0, 1}});
    Step();
    ASSERT_EQ(node_->owner, MotionWaitList) << "the feed to the bottom runs";
    // Splits the recorded list at the abort: what lies before it is the normal start of the cycle,
    // what follows is compared with the case's list.
    const size_t before = Requests().size();
    driver_.Answer(6, {{0, 0}});
    node_->resumeMode = kResumeEndsChannel;
    Step();
    const std::vector<Sent> all = Requests();
    EXPECT_EQ(std::vector<Sent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              c.after);
    // The aborted command's completion ended its channel.
    channel_ = nullptr;
    record_ = nullptr;
    node_ = nullptr;
  }
}

TEST_F(CannedCycleStepsTest, BoringWithoutAMotorAxisReturnsBeforeTheSpindleRestarts) {
  Make(true, false);
  Start(86, 2.0, -12.0, 50.0);
  Step();
  const std::vector<Sent> sent = Requests();
  // With no motor axis there is nothing to orient, so no register writes (14) and no shift of the
  // plane appear between the spindle stop and the return.
  const std::vector<Sent> expected = {{24, 600.0, 0.0}, {5, 2.0, 0.0},  {6, -12.0, 50.0},
                                      {11, 0.0, 0.0},   {24, 0.0, 0.0}, {11, 0.01, 0.0},
                                      {11, 0.0, 0.0},   {5, 2.0, 0.0},  {24, 600.0, 0.0}};
  EXPECT_EQ(sent, expected) << "the pause is a 10 ms dwell; R3 before the spindle";
  EXPECT_TRUE(Completed());
}

TEST_F(CannedCycleStepsTest, BoringWithAMotorAxisEnablesOrientsAndShiftsThePlane) {
  Make(true, true);
  // Register 100 reads 0 (not enabled), every position 30.
  driver_.AnswerBytes(13, [](VosDrvCommandRecord* r) {
    // Byte 14 of the read request selects what is read. The answer depends on it, since the same
    // request code serves both the enable state and the axis positions.
    const uint8_t selector = reinterpret_cast<uint8_t*>(r)[14];
    const double value = selector == 100 ? 0.0 : 30.0;
    std::memcpy(reinterpret_cast<uint8_t*>(r) + 23, &value, sizeof value);
  });
  Start(86, 2.0, -12.0, 50.0);
  Step();
  const std::vector<Sent> expected = {
      {24, 600.0, 0.0}, {5, 2.0, 0.0},   {6, -12.0, 50.0},  {11, 0.0, 0.0},
      {24, 0.0, 0.0},   {11, 0.01, 0.0}, {14, -256.0, 0.0}, {11, 0.1, 0.0},
      {14, 128.0, 0.0}, {5, -30.0, 0.0}, {14, -128.0, 0.0}, {11, 0.0, 0.0},
      {5, 30.0, 0.0},   {5, 2.0, 0.0},   {5, 30.0, 0.0},    {24, 600.0, 0.0}};
  EXPECT_EQ(Requests(), expected)
      << "enabled with a 100 ms dwell, turned to H from 30, released, shifted and back";
  EXPECT_TRUE(Completed());
}

TEST_F(CannedCycleStepsTest, G89WithoutItsProgramEndsAsNoProgram) {
  Make(false, false);
  Settings().PartProgramG89 = "g89prog";
  Start(89, 2.0, -12.0, 50.0);
  Step();
  // A missing G89 program has its own end code, distinct from the -112 of cycles that fail in
  // their moves.
  EXPECT_EQ(node_->endRequest, -114);
  EXPECT_TRUE(Completed());
  EXPECT_TRUE(Requests().empty());
  // The name is turned to upper case in the settings themselves, not in a copy.
  EXPECT_EQ(Settings().PartProgramG89, "G89PROG");
}

TEST_F(CannedCycleStepsTest, G89RunsItsProgramAsATaskServingTheCycle) {
  Make(true, false);
  // The setting "g89p" leads to this file: the name is put in upper case and gets the extension
  // .PP.
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("G89P.PP"), {{"", 1, "NOP"}});
  Settings().PartProgramG89 = "g89p";
  axes_[2].number = 3;
  Start(89, 2.0, -12.0, 50.0);
  // Possible only after Start, which creates the cycle record. It moves both planes by 1: 2
  // becomes 3 and -12 becomes -11.
  CycleOf(node_)->baseOffset = 1.0;
  Step();
  EXPECT_EQ(CycleOf(node_)->phase, 2);
  EXPECT_EQ(node_->owner, CncChildWaitList) << "the cycle waits for its program";
  const CommandRecord* task = nullptr;
  // List positions count from 1, and a null entry marks the end.
  for (int32_t at = 1; const CommandRecord* c = CommandPool.ListGetAt(ProcessStepList, at); ++at) {
    if (c->servedCommand == node_) task = c;
  }
  ASSERT_NE(task, nullptr) << "a task on the process-step list serves the cycle";
  EXPECT_EQ(task->servedCommand, node_);
  const ExecutionContext* context = task->programContext;
  ASSERT_NE(context, nullptr);
  // Guards the reads below. Locals are zero-based while L numbers start at 1, so L9 is locals[8].
  ASSERT_GE(context->localCount, 13);
  EXPECT_EQ(context->locals[0], 3.0) << "L1 the cycle axis Z";
  EXPECT_EQ(context->locals[4], 600.0) << "L5 the speed";
  EXPECT_EQ(context->locals[5], 3.0) << "L6 R1 plus the base offset";
  EXPECT_EQ(context->locals[6], -11.0) << "L7 R2 plus the base offset";
  EXPECT_EQ(context->locals[8], 50.0) << "L9 R4";
  // The program's end steps the cycle again: it finishes.
  Step();
  EXPECT_EQ(CycleOf(node_)->phase, 1);
}

// A CNC or lathe channel with a motion program moves the cycle axis by it, in either mode: no
// request of the head's own, a task serving the channel with the target and feed in its locals, the
// cycle waiting in its next phase for the program's end. A program that does not open fails the
// cycle with the report, rather than drill on as if the axis had moved.
TEST_F(CannedCycleStepsTest, TheChannelsMotionProgramMovesTheCycleAxis) {
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("CYCLEMOT"), {{"", 1, "NOP"}});
  HeadSettings row{};
  row.headNumber = 7;
  // The table points at a local variable, so the entry has to be taken out again at the end of the
  // test.
  CncHeadTable[0] = &row;
  CncHeadCount = 1;
  axes_[2].number = 3;
  // Reads channel_ at each call, because every pass of the loops builds a new channel.
  const auto task = [&]() -> CommandRecord* { return channel_->linkedSubCommand; };
  const auto dropTask = [&] {
    env_.Locked([&] {
      CommandRecord* t = task();
      channel_->linkedSubCommand = nullptr;
      // The link is dropped first in any case; the task is recycled only if it still stands on the
      // list that RecycleCommand is told to take it from.
      if (t == nullptr || t->owner != ProcessStepList) return;
      t->servedCommand = nullptr;
      RecycleCommand(CommandPool, ProcessStepList, t);
    });
  };
  for (const bool lathe : {false, true}) {
    for (const int16_t mode : {int16_t{1}, int16_t{2}}) {
      SCOPED_TRACE(testing::Message() << (lathe ? "lathe" : "CNC") << ", mode " << mode);
      for (const char* program : {"CYCLEMOT", "NONE"}) {
        Make(false, false);
        Start(81, 2.0, -12.0, 100.0);
        // The motion program is set after Start and in both places, the channel record and the
        // head's settings row, so that they agree.
        record_->configuredHead = 7;
        record_->motionProgramMode = mode;
        std::strcpy(record_->motionProgramName, program);
        win32::CopyText(row.motionProgram, sizeof row.motionProgram, program);
        if (lathe) {
          // The cycle is started as a CNC cycle, then the same record and head link are moved to
          // the lathe fields. The steps must work from whichever pair is set.
          channel_->latheChannel = record_;
          channel_->cncChannel = nullptr;
          node_->latheHeadLink = node_->cncHeadLink;
          node_->cncHeadLink = nullptr;
        }
        const size_t logged = env_.Log().size();
        Step();
        EXPECT_TRUE(Requests().empty()) << "no move of the head's own";
        // No program named NONE was added, so opening it fails; this is the branch where the cycle
        // must end with an error.
        if (std::strcmp(program, "NONE") == 0) {
          EXPECT_EQ(node_->endRequest, -112);
          EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:", logged), std::string::npos);
          EXPECT_EQ(CycleOf(node_)->phase, 1);
        } else {
          EXPECT_EQ(CycleOf(node_)->phase, 2) << "the rapid to J is the program's";
          ASSERT_NE(task(), nullptr);
          EXPECT_EQ(task()->servedCommand, channel_);
          const double* l = task()->programContext->locals;
          EXPECT_EQ(l[6], 1.0) << "L7 one axis";
          EXPECT_EQ(l[7], 0.0) << "L8 the rapid";
          // The place of the target depends on the mode: L10 in mode 1, L17 in mode 2.
          EXPECT_EQ(l[mode == 1 ? 9 : 16], 2.0) << "the target J";
          // The finished rapid's task is removed first, so the one found after the next step can
          // only be the task for the feed.
          dropTask();
          Step();  // as the program's end steps it
          EXPECT_EQ(CycleOf(node_)->phase, 3);
          ASSERT_NE(task(), nullptr);
          EXPECT_EQ(task()->programContext->locals[7], 100.0) << "L8 the feed into the hole";
          dropTask();
        }
        if (lathe) {
          // Undoes the lathe switch, because the destructor cuts only the CNC links before it
          // releases the record.
          node_->cncHeadLink = node_->latheHeadLink;
          node_->latheHeadLink = nullptr;
          channel_->cncChannel = record_;
          channel_->latheChannel = nullptr;
        }
      }
    }
  }
  CncHeadTable[0] = nullptr;
  CncHeadCount = 0;
}

TEST_F(CannedCycleStepsTest, AHoldActsAtTheCyclesEndAndTheHeldCommandCompletesWhenSteppedAgain) {
  Make(false, false);
  Start(81, 2.0, -12.0, 100.0);
  driver_.Answer(6, {{0, 1}});
  Step();
  ASSERT_EQ(node_->owner, MotionWaitList) << "the feed runs";
  // Asked for while the feed is running. The next step does not stop there: it finishes the hole
  // and the return, and only then moves the head to the held list.
  node_->holdRequest = 2;
  driver_.Answer(6, {{0, 0}});
  Step();
  EXPECT_EQ(node_->owner, HeldCommandList) << "held after the return to R3";
  EXPECT_EQ(node_->resumeMode, 2);
  // The request changes from 2 to this marker, which tells the next step that the hole is finished
  // and that only the completion is left.
  EXPECT_EQ(node_->holdRequest, kCycleHeld);
  EXPECT_EQ(node_->savedList, MotionWaitList);
  EXPECT_FALSE(Completed());
  EXPECT_EQ(driver_.WithCode(29).size(), 1u) << "the open motion is held";

  // The cycle start resumes it; its next step completes it.
  env_.Locked([&] { CommandPool.MoveCommand(HeldCommandList, ProcessStepList, node_); });
  node_->resumeMode = 0;
  Step();
  EXPECT_EQ(node_->holdRequest, 0);
  EXPECT_TRUE(Completed());
}

TEST_F(CannedCycleStepsTest, ARunningSpindleSubCommandParksTheCycle) {
  Make(true, false);
  Start(84, 2.0, -12.0, 1.5, NAN, 30.0);
  // Spindle and approach both stay open. The spindle runs in a sub-command of its own, so the
  // approach can start without waiting for it.
  driver_.Answer(24, {{0, 1}});
  driver_.Answer(5, {{0, 1}});
  Step();
  CommandRecord* sub = node_->spindleSubCommand;
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->owner, MotionWaitList);
  EXPECT_EQ(sub->commandCode, 14);
  EXPECT_EQ(sub->spindleOwner, node_);
  EXPECT_EQ(CycleOf(node_)->phase, 3) << "the approach runs while the spindle comes up";

  Step();
  // The approach no longer holds the head back, but the spindle is not up yet; the feed into the
  // material must not be sent before it is.
  EXPECT_EQ(node_->commandCode, kCycleSpindleParked);
  EXPECT_EQ(CycleOf(node_)->phase, 3) << "parked until the sub-command completes";
  EXPECT_TRUE(driver_.WithCode(6).empty());

  // The sub-command's completion (the SPD row) steps the parked cycle on.
  env_.Locked([&] {
    // Both directions of the link are cut before the sub-command completes, so neither record
    // points at the other and the parked cycle finds no spindle request open.
    sub->spindleOwner = nullptr;
    node_->spindleSubCommand = nullptr;
    CompleteCommand(sub);
  });
  driver_.Answer(5, {{0, 0}});
  driver_.Answer(24, {{0, 0}});
  Step();
  // One feed down and one back up: the whole tap ran in this step.
  EXPECT_EQ(driver_.WithCode(6).size(), 2u);
  EXPECT_TRUE(Completed());
}

TEST_F(CannedCycleStepsTest, RowsNamingVariablesReadThemWithinTheirRange) {
  Make(false, false);
  Start(81, 2.0, -12.0, 100.0);
  CannedCycleRecord& c = *CycleOf(node_);
  GlobalVariables[7] = 3.5;
  // P numbers count from 1: with a count of 4, P4 reads Parameters[3] and P5 is out of range and
  // reads 0.
  Area().ParameterCount = 4;
  Area().Parameters[3] = 9.0;
  struct Case {
    char kind;
    int32_t number;
    double value;
  };
  // Kind 0 means that the row holds its own number, here J = 2. Numbers out of range and an
  // unknown kind read as 0 instead of failing.
  const Case cases[] = {{'G', 7, 3.5}, {'G', 0, 0.0}, {'G', 40000, 0.0}, {'P', 4, 9.0},
                        {'P', 5, 0.0}, {'L', 1, 0.0}, {'?', 1, 0.0},     {0, 0, 2.0}};
  for (const Case& k : cases) {
    c.rowKind[0] = k.kind;
    c.rowVariable[0] = k.number;
    // The row argument counts from 1, so row 1 is index 0 of rowKind and rowVariable.
    EXPECT_EQ(CycleRowValue(node_, c, 1), k.value) << k.kind << k.number;
  }
  EXPECT_EQ(CycleRowValue(node_, c, 11), 0.0);
  c.rowCount = 2;
  EXPECT_EQ(CycleRowValue(node_, c, 3), 0.0) << "beyond the row count";
  // Global variables are not reset by the fixture, so the test puts back what it changed.
  GlobalVariables[7] = 0.0;
}

TEST_F(CannedCycleStepsTest, TheModuleCallbacksStepTheCycleOnceTheLayersAreInstalled) {
  InstallLayerHooks();
  Make(false, false);
  Start(81, 2.0, -12.0, 100.0);
  driver_.Answer(5, {{0, 1}});
  // Goes through the installed callback instead of calling the step directly, which shows that the
  // hook leads to the real cycle.
  env_.Locked([&] { ModuleCallbackNeighbours().StepCannedCycle(node_); });
  EXPECT_EQ(driver_.WithCode(5).size(), 1u) << "the cycle's first move, not a completion";
  EXPECT_FALSE(Completed());
  EXPECT_EQ(CycleOf(node_)->phase, 2);

  // The SPD row of a cycle's spindle request steps the cycle on, as the motion signal finds
  // the request done.
  Make(true, false);
  Start(85, 2.0, -12.0, 100.0);
  driver_.Answer(24, {{0, 1}});
  Step();
  ASSERT_EQ(node_->owner, MotionWaitList);
  ASSERT_EQ(node_->commandCode, 14);
  // The first half of this test already sent a rapid, so the check below looks for one more.
  const size_t rapids = driver_.WithCode(5).size();
  driver_.Answer(24, {{0, 0}});
  env_.Locked([&] { HandleMotionSignal(node_); });
  EXPECT_EQ(driver_.WithCode(5).size(), rapids + 1) << "the approach of phase 2";
  EXPECT_EQ(CycleOf(node_)->phase, 3);
}

}  // namespace
}  // namespace server_testing

namespace server_testing {
namespace {

// The drilling NORM operation on a drilling channel of two head commands (handles 70, 71).
class DrillCycleTest : public ::testing::Test {
 protected:
  static constexpr int16_t kHead = 7;

  DrillCycleTest() {
    PrepareHeadAreas();
    axis_ = AxisDefinition{};
    std::strcpy(axis_.name, "Z");
    AxisTable[0] = &axis_;
    spindle_ = SpindleDefinition{};
    std::strcpy(spindle_.name, "S1");
    SpindleTable[0] = &spindle_;
    env_.Locked([&] {
      // The channel returns to the drilling channel list when its heads are done; the two heads
      // below are its children, with bits 1 and 2.
      channel_ = CommandPool.NewCommand(DrillChildWaitList);
      channel_->returnList = DrillChannelList;
      record_ = AllocIsoChannelRecord();
      record_->headNumber = kHead;
      channel_->drillChannel = record_;
      for (int n = 0; n < 2; ++n) {
        CommandRecord* h = CommandPool.NewCommand(ProcessStepList);
        h->handle = static_cast<int16_t>(70 + n);
        h->ownerKind = kOwnerDrillHead;
        h->returnList = ProcessStepList;
        ChannelHeadRecord* node = AddChannelHead(record_, channel_, h, 1u << n);
        node->slots[0] = {1, 1, 0};
        h->drillHeadLink = node;
        // The cycle records are filled by hand, standing at phase 1 as if a start had just
        // prepared them, so these tests cover the steps alone.
        auto* c = static_cast<CannedCycleRecord*>(AllocateBlock(sizeof(CannedCycleRecord)));
        std::memcpy(c->cycleWord, "NORM", 5);
        c->phase = 1;
        c->cycleAxis = {1, &axis_, nullptr};
        c->spindleKind = 4;
        c->spindle = &spindle_;
        // Position 0 is the approach plane and position 1 the depth. The way down uses drillFeed,
        // the way back to position 0 uses drillBackFeed.
        c->drillPositions[0] = 3.0;
        c->drillPositions[1] = -20.0;
        c->drillSpeed = 900.0;
        c->drillFeed = 200.0;
        c->drillBackFeed = 400.0;
        h->cannedCycle = c;
        heads_[n] = h;
      }
    });
  }
  ~DrillCycleTest() override {
    env_.Locked([&] {
      for (CommandRecord* h : heads_) h->drillHeadLink = nullptr;
      channel_->drillChannel = nullptr;
      ReleaseIsoChannelRecord(record_);
    });
    AxisTable[0] = nullptr;
    SpindleTable[0] = nullptr;
    PrepareHeadAreas();
  }
  static HeadArea& Area() { return *GetHeadArea(kHead); }
  void Step(int n) {
    env_.Locked([&] { StepDrillCycle(heads_[n]); });
  }

  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  RecordingDriverLink driver_;
  AxisDefinition axis_;
  SpindleDefinition spindle_;
  CommandRecord* channel_ = nullptr;
  IsoChannelRecord* record_ = nullptr;
  CommandRecord* heads_[2] = {};
  // The element-done notices the channel posted (OnCompleteElement, 221151).
  int ElementsDone() {
    // Counts since the beginning of the test; the code is compared too, so a notice of the same
    // name with another parameter is left out.
    int n = 0;
    for (const FiredEvent& e : env_.Events()) {
      n += e.name == "OnCompleteElement" && e.secondParameter == kDrillElementDoneCode ? 1 : 0;
    }
    return n;
  }
};

TEST_F(DrillCycleTest, NormStartsEveryHeadCountsTheHoleAndTimesTheDepthMove) {
  // Spindles answer at once, moves run on.
  driver_.Answer(24, {{0, 0}});
  driver_.Answer(5, {{0, 1}});
  driver_.Answer(6, {{0, 1}});
  // Stepping the first head in phase 1 starts both heads, yet the hole is counted once for the
  // channel.
  Step(0);
  EXPECT_EQ(ElementsDone(), 1) << "once per step";
  for (int32_t counter : Area().holeCounters) EXPECT_EQ(counter, 1);
  EXPECT_EQ(Area().drillHolesSinceChange, 1) << "a hole-count tool's life sees the hole";
  EXPECT_EQ(Area().drillSecondHoleCounter, 1);
  for (CommandRecord* h : heads_) {
    EXPECT_EQ(CycleOf(h)->phase, 3) << "the spindle answered at once: on to the approach";
    EXPECT_EQ(CycleOf(h)->spindleStarted, 1);
    EXPECT_EQ(h->inCycle, 1);
    EXPECT_EQ(h->owner, MotionWaitList);
  }
  const auto rapids = driver_.WithCode(5);
  ASSERT_EQ(rapids.size(), 2u);
  // The sum, 141, does not depend on which head was sent first.
  EXPECT_EQ(rapids[0].Id() + rapids[1].Id(), 70 + 71) << "one approach per head";
  EXPECT_DOUBLE_EQ(FieldAt<double>(rapids[0].bytes, 90), 3.0);
  EXPECT_EQ(record_->allChildrenBits, 3u) << "both heads wait";

  // From here on a step moves only its own head: this one sends the depth feed of head 70 and
  // notes the tick for the timing.
  Step(0);
  EXPECT_EQ(Area().drillStartTick, env_.clock.TickCount());
  const auto feeds = driver_.WithCode(6);
  ASSERT_EQ(feeds.size(), 1u);
  EXPECT_DOUBLE_EQ(FieldAt<double>(feeds[0].bytes, 90), -20.0);
  EXPECT_DOUBLE_EQ(FieldAt<double>(feeds[0].bytes, 16), 200.0);
  // 250 ms between the start of the depth move and the step that follows it must appear as 0.25
  // seconds.
  env_.clock.Advance(250);
  Step(0);
  EXPECT_DOUBLE_EQ(Area().drillTime, 0.25);
  const auto back = driver_.WithCode(6);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_DOUBLE_EQ(FieldAt<double>(back[1].bytes, 90), 3.0);
  EXPECT_DOUBLE_EQ(FieldAt<double>(back[1].bytes, 16), 400.0);

  // The second head's depth move is not timed: only the channel's first head is.
  Step(1);
  env_.clock.Advance(100);
  Step(1);
  // If the second head were timed as well, its 100 ms would have replaced this with 0.1.
  EXPECT_DOUBLE_EQ(Area().drillTime, 0.25);
  EXPECT_EQ(ElementsDone(), 1);
}

TEST_F(DrillCycleTest, TheChannelsMotionProgramMakesTheUnitsMoves) {
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("UNITMOT"), {{"", 1, "NOP"}});
  record_->motionProgramMode = 2;
  std::strcpy(record_->motionProgramName, "UNITMOT");
  driver_.Answer(24, {{0, 0}});
  Step(0);
  EXPECT_TRUE(driver_.WithCode(5).empty()) << "no approach of the head's own";
  EXPECT_EQ(CycleOf(heads_[0])->phase, 3) << "the approach counts as made";
  // The task hangs on the head and serves it, unlike in the canned cycles, where it hangs on the
  // channel.
  CommandRecord* task = heads_[0]->linkedSubCommand;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->servedCommand, heads_[0]);
  const double* l = task->programContext->locals;
  int32_t norm = 0;
  // The first four letters of the cycle word are taken as one 32-bit integer; a double holds any
  // such value exactly, so the comparison is sound.
  std::memcpy(&norm, "NORM", 4);
  EXPECT_EQ(l[5], 23.0);
  EXPECT_EQ(l[11], static_cast<double>(norm)) << "L12 the cycle code";
  EXPECT_EQ(l[12], 2.0) << "L13 the phase";
  EXPECT_EQ(l[16], 3.0) << "L17 the approach";
  // A program that does not open makes nothing and holds nothing up.
  std::strcpy(record_->motionProgramName, "NONE");
  Step(0);
  // Differs from the canned cycles, where a program that does not open ends the hole with -112:
  // here the remaining phases pass without a move and the head stands ready for the next hole.
  EXPECT_EQ(CycleOf(heads_[0])->phase, 1) << "depth, return and the hole's end went on at once";
  EXPECT_NE(heads_[0]->endRequest, -112);
  EXPECT_TRUE(driver_.WithCode(6).empty());
  // The tasks still serve the heads, so they are unlinked and recycled before the fixture takes
  // the channel apart.
  env_.Locked([&] {
    for (CommandRecord* h : heads_) {
      CommandRecord* t = h->linkedSubCommand;
      h->linkedSubCommand = nullptr;
      if (t == nullptr || t->owner != ProcessStepList) continue;
      t->servedCommand = nullptr;
      RecycleCommand(CommandPool, ProcessStepList, t);
    }
  });
}

TEST_F(DrillCycleTest, DrillingWordsWithoutStepsAreReportedAndFail) {
  // Only the first head gets the unsupported word. The step has to refuse it before it asks
  // anything of the driver, even the spindle.
  std::memcpy(CycleOf(heads_[0])->cycleWord, "PECK", 5);
  Step(0);
  EXPECT_NE(env_.Log().find("PECK"), std::string::npos);
  EXPECT_EQ(heads_[0]->endRequest, -112);
  EXPECT_EQ(CycleOf(heads_[0])->phase, 1);
  EXPECT_TRUE(driver_.Commands().empty());
}

}  // namespace
}  // namespace server_testing
