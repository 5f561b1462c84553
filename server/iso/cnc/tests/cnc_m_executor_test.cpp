// The M codes of a CNC block on two process nodes, each with its spindle: spindle start and
// stop requests, parking and refusals, coolant words, M0, M6 and the program end of M30.
#include "server/iso/cnc/cnc_m_executor.h"

#include <gtest/gtest.h>

#include "server/config/element_definitions.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_protocol.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/testing/cnc_executor_fixture.h"

namespace server_testing {
namespace {

class CncMExecutorTest : public CncExecutorTest {
 protected:
  // Binds each node to a spindle by its index in SpindleTable. The table holds pointers to this
  // object's members, which is why the destructor has to clear it.
  CncMExecutorTest() {
    ClearCncSpindleWords(kHead);
    const char* names[2] = {"S1", "S2"};
    for (int n = 0; n < 2; ++n) {
      spindles_[n] = SpindleDefinition{};
      std::strcpy(spindles_[n].name, names[n]);
      SpindleTable[n] = &spindles_[n];
      nodes_[n]->cncHeadLink->spindleBound = 1;
      nodes_[n]->cncHeadLink->spindleIndex = static_cast<int16_t>(n);
    }
    // The setting outlives the test, so it is saved here and put back in the destructor.
    savedFlagM00_ = CncChannelSettings().FlagM00;
  }
  ~CncMExecutorTest() override {
    for (auto& slot : SpindleTable) slot = nullptr;
    ClearCncSpindleWords(kHead);
    CncChannelSettings().FlagM00 = savedFlagM00_;
  }
  // Puts the code into the first M word of group A and runs that slot under the lock. Other words
  // a test has set in the block, such as S, K or I, stay in force.
  int16_t A(int32_t code) {
    Block().words.mA1Flag = 1;
    Block().words.mA1 = code;
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMCodesACnc(channel_, 1); });
    return result;
  }
  // The same for group B, where the slot chooses between the block's two words. Only the chosen
  // word is written; the other keeps what an earlier call left there.
  int16_t B(int32_t code, int16_t slot = 1) {
    (slot == 1 ? Block().words.mB1Flag : Block().words.mB2Flag) = 1;
    (slot == 1 ? Block().words.mB1 : Block().words.mB2) = code;
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMCodesBCnc(channel_, slot); });
    return result;
  }
  // Collects the speed, at offset 20 of a spindle request, in the order sent. The size of the
  // result thus also tells how many spindles were addressed.
  std::vector<double> Speeds() const {
    std::vector<double> out;
    for (const auto& r : link_.WithCode(kSpindleSpeedCode)) out.push_back(FieldAt<double>(r, 20));
    return out;
  }
  static CncSpindleWords& Spindle() { return *GetCncSpindleWords(kHead); }

  SpindleDefinition spindles_[2];
  int16_t savedFlagM00_ = 0;
};

TEST_F(CncMExecutorTest, SpindleStartSendsTheSignedSpeedToEverySpindle) {
  Block().words.sFlag = 1;
  Block().words.sValue = 1000;
  EXPECT_EQ(A(3), kStepDone);
  const auto requests = link_.WithCode(kSpindleSpeedCode);
  // One request per node. The second is checked field by field because it shows that id and
  // spindle name are taken from its own node and not from the first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(FieldAt<int16_t>(requests[1], 2), 41);
  EXPECT_EQ(FieldAt<int16_t>(requests[1], 10), 44);
  EXPECT_EQ(NameAt(requests[1], 12), "S2");
  EXPECT_EQ(FieldAt<double>(requests[1], 28), 0.0);
  EXPECT_EQ(Speeds(), (std::vector<double>{1000.0, 1000.0}));
  EXPECT_EQ(Area().speed, 1000.0);
  EXPECT_EQ(Area().spindleDirection, 0);
  EXPECT_EQ(Area().mGroups[kMGroupSpindle], 3);
  EXPECT_EQ(Area().lastMCode, 3);
  EXPECT_EQ(channel_->owner, CncChannelList) << "finished at once: nothing waits";

  link_.sent.clear();
  // M14 is split into its parts: the spindle group records 4, the coolant group 8. The speed still
  // comes from S1000 and takes its sign from the direction, hence -1000.
  EXPECT_EQ(A(14), kStepDone);
  EXPECT_EQ(Speeds(), (std::vector<double>{-1000.0, -1000.0}));
  EXPECT_EQ(Area().spindleDirection, 1);
  EXPECT_EQ(Area().mGroups[kMGroupSpindle], 4);
  EXPECT_EQ(Area().mGroups[kMGroupCoolant], 8);
  EXPECT_EQ(Spindle().coolantOn[0], 1);
}

// No S word is given, so M4 runs at the speed remembered in the area: 500 turned into -500. The
// second half then has the driver refuse the start.
TEST_F(CncMExecutorTest, ARunningSpindleStartParksItsNodeAndARefusalEndsTheStep) {
  link_.answers[kSpindleSpeedCode] = {0, 1};
  Area().speed = 500.0;
  // The step itself is done, although the spindles are still running up. The node waits for the
  // motion and the channel waits for its nodes.
  EXPECT_EQ(A(4), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, kSpindleWaitCode);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(Spindle().spindleStarted, 1);
  EXPECT_EQ(spindles_[1].turning, 1);
  EXPECT_EQ(spindles_[1].commandedSpeed, -500.0);

  link_.sent.clear();
  link_.answers[kSpindleSpeedCode] = {9, 0};
  // The block's text is quoted in the error log, so it is set before the refusal.
  std::strcpy(Block().text, "M3 S1000");
  EXPECT_EQ(A(3), kStepError);
  EXPECT_EQ(Speeds().size(), 1u) << "the first refusal stops the block";
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Anomalia movimentazione assi:9\rCodice: M3 S1000"), std::string::npos) << log;
  EXPECT_EQ(channel_->errorWord, kHeadErrorReported);
}

TEST_F(CncMExecutorTest, AMacroThatAppliesReplacesTheSpindleStart) {
  // An answer of 0 means that a macro took the code over; -1 stands for no macro.
  g_macroAnswer = 0;
  EXPECT_EQ(A(3), kStepDone);
  EXPECT_TRUE(Speeds().empty());
  // Marked as started although no speed was sent from here, because the macro has taken over the
  // start. A later M30 relies on this word to decide whether there is a spindle to stop.
  EXPECT_EQ(Spindle().spindleStarted, 1);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].kind, kMacroM);
  EXPECT_EQ(g_macroCalls[0].code, 3);
}

// Stopping is a speed request of 0 to each spindle. M8 and M7 switch separate coolant words, and
// M9 clears both, here from the second B slot.
TEST_F(CncMExecutorTest, M5StopsEverySpindleAndM9TheCoolant) {
  Spindle().spindleStarted = 1;
  EXPECT_EQ(B(5), kStepDone);
  EXPECT_EQ(Speeds(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(Spindle().spindleStarted, 0);
  EXPECT_EQ(Area().mGroups[kMGroupSpindle], 5);

  EXPECT_EQ(A(8), kStepDone);
  EXPECT_EQ(Spindle().coolantOn[0], 1);
  EXPECT_EQ(A(7), kStepDone);
  EXPECT_EQ(Spindle().coolantOn[1], 1);
  EXPECT_EQ(B(9, 2), kStepDone);
  EXPECT_EQ(Spindle().coolantOn[0], 0);
  EXPECT_EQ(Spindle().coolantOn[1], 0);
  EXPECT_EQ(Area().mGroups[kMGroupCoolant], 9);
  EXPECT_EQ(Area().mGroups[kMGroupExecutor], 0);
}

TEST_F(CncMExecutorTest, M30EndsTheProgramAndStopsBothSpindles) {
  // Every modal value is first moved away from its default: inch units, G70, G18 and a swapped
  // first axis. The values read afterwards can then only come from the reset at program end.
  Spindle().spindleStarted = 1;
  Spindle().coolantOn[0] = 1;
  Area().inchMode = 1;
  Area().gGroups[kGGroupUnits] = 70;
  Area().gGroups[kGGroupPlane] = 18;
  Area().axisIndexMap[0] = 3;
  EXPECT_EQ(B(30), kProgramEnd);
  EXPECT_EQ(Speeds(), (std::vector<double>{0.0, 0.0})) << "not only the first node's";
  EXPECT_EQ(Area().inchMode, 0);
  EXPECT_EQ(Area().gGroups[kGGroupUnits], 71);
  EXPECT_EQ(Area().gGroups[kGGroupPlane], 17);
  EXPECT_EQ(Area().axisIndexMap[0], 1);
  EXPECT_EQ(Area().mGroups[kMGroupEndState], kEndStateEnded);
  EXPECT_EQ(Area().lastMCode, 30);
  EXPECT_EQ(Spindle().spindleStarted, 0);
  EXPECT_EQ(Spindle().coolantOn[0], 0);

  // The first M30 cleared spindleStarted, so the second ends the program again without another
  // stop request.
  link_.sent.clear();
  EXPECT_EQ(B(30), kProgramEnd);
  EXPECT_TRUE(Speeds().empty()) << "no spindle was started";
}

TEST_F(CncMExecutorTest, ClampCodesWriteRegister100AndM11PausesOnlyAfterAFinishedWrite) {
  // The driver finishes the write at once. M11 then puts both nodes on the timed list for a pause
  // of 40 ticks, and the channel waits for them.
  EXPECT_EQ(A(11), kStepDone);
  const auto writes = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(FieldAt<uint8_t>(writes[1], 14), 100);
  ASSERT_EQ(FieldAt<int16_t>(writes[1], 12), 3);
  EXPECT_EQ(NameAt(writes[1], 15), "X2");
  // Register entries start at 15 with 8 bytes of name and 8 of value. The third axis therefore has
  // its value at 15 + 2 * 16 + 8 = 55, written here as 23 + 32.
  EXPECT_EQ(FieldAt<double>(writes[1], 23 + 32), -256.0);
  for (CommandRecord* node : nodes_) {
    EXPECT_EQ(node->owner, TimedWaitList);
    EXPECT_EQ(node->commandCode, kDwellWaitCode);
    ASSERT_NE(node->requestArgument, nullptr);
    EXPECT_EQ(node->requestArgument->endTick - node->requestArgument->startTick, 40u);
  }
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(Area().mGroups[kMGroupSixth], 11);
}

TEST_F(CncMExecutorTest, ARunningClampWriteWaitsWithoutThePauseAndARefusalIsAnError) {
  // The write is accepted but still running, so the node waits for its completion on the motion
  // list instead of the timed one, and no pause is started.
  link_.answers[kAxisRegisterWriteCode] = {0, 1};
  EXPECT_EQ(A(11), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, 8);
  EXPECT_EQ(FieldAt<double>(link_.WithCode(kAxisRegisterWriteCode)[0], 23), -256.0);

  link_.sent.clear();
  link_.answers[kAxisRegisterWriteCode] = {43, 0};
  // The first node's refusal ends the step, so the second node gets no write.
  EXPECT_EQ(A(10), kStepError);
  EXPECT_EQ(link_.WithCode(kAxisRegisterWriteCode).size(), 1u);
}

class CncOrientationTest : public CncMExecutorTest {
 protected:
  // The node reaches its head settings by number: headNumber 7 on the link matches head_ in the
  // table. The last value of spindleServoAxis, 6, is the slot of AxisTable filled just above.
  CncOrientationTest() {
    spindleAxis_ = AxisDefinition{};
    std::strcpy(spindleAxis_.name, "SA");
    AxisTable[6] = &spindleAxis_;
    head_.headNumber = 7;
    head_.spindleServoAxis = {1, 1, 6};
    CncHeadTable[0] = &head_;
    CncHeadCount = 1;
    nodes_[0]->cncHeadLink->headNumber = 7;  // the second node's head has no spindle axis
  }
  ~CncOrientationTest() override {
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
  }
  std::vector<std::vector<uint8_t>> Orientations() const { return link_.WithCode(6); }

  AxisDefinition spindleAxis_;
  HeadSettings head_{};
};

TEST_F(CncOrientationTest, TheTurnFollowsTheSpindleSenseOfRotation) {
  struct Case {
    int16_t direction;
    double angle, position, turn;
  };
  // The turn is the angle minus the position, moved by 360 where needed to keep the sense of
  // rotation. In direction 1, 45 - 90 = -45 becomes 315 and 90 - 45 stays 45. In direction 0, 45 -
  // 10 = 35 becomes -325 and 10 - 45 stays -35.
  const Case cases[] = {{1, 45, 90, 315}, {1, 90, 45, 45}, {0, 45, 10, -325}, {0, 10, 45, -35}};
  link_.registers[100] = 512.0;  // already free: no register-100 change, no wait
  for (const Case& c : cases) {
    link_.sent.clear();
    Area().spindleDirection = c.direction;
    link_.registers[2] = c.position;
    // Set again in every round, because the executor clears the K flag once the angle is used.
    Block().words.kFlag = 1;
    Block().words.kValue = c.angle;
    Block().words.iFlag = 1;
    Block().words.iValue = 20.0;
    EXPECT_EQ(A(19), kStepDone);
    const auto moves = Orientations();
    ASSERT_EQ(moves.size(), 1u) << "only the node with a spindle axis";
    EXPECT_EQ(FieldAt<int16_t>(moves[0], 10), 338);
    EXPECT_EQ(NameAt(moves[0], 82), "SA");
    EXPECT_EQ(FieldAt<double>(moves[0], 90), c.turn) << c.angle << " from " << c.position;
    EXPECT_EQ(FieldAt<double>(moves[0], 16), 20.0);
    const auto writes = link_.WithCode(kAxisRegisterWriteCode);
    // Since register 100 is already free, the one write left is the value 128 to register 0 that
    // goes with the orientation.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(FieldAt<uint8_t>(writes[0], 14), 0);
    EXPECT_EQ(FieldAt<double>(writes[0], 23), 128.0);
    EXPECT_EQ(Block().words.kFlag, 0);
  }
}

TEST_F(CncOrientationTest, ASpindleDrivenAsAnAxisIsFreedBeforeItTurnsBySpeed) {
  // Register 100 without bit value 512: -256.0 before the node's speed request; with it,
  // only the read. The second node's spindle is no axis: no register at all.
  for (double word : {0.0, 512.0 + 256.0}) {
    SCOPED_TRACE(word);
    link_.sent.clear();
    link_.registers[100] = word;
    EXPECT_EQ(A(3), kStepDone);
    // The codes are compared as a sequence, since the order is the point: register 100 is read,
    // the axis freed if necessary, and only then does a speed request go out.
    std::vector<int16_t> codes;
    for (const auto& r : link_.sent) codes.push_back(FieldAt<int16_t>(r, 0));
    const std::vector<int16_t> freed = {13, kAxisRegisterWriteCode, kSpindleSpeedCode,
                                        kSpindleSpeedCode};
    const std::vector<int16_t> free = {13, kSpindleSpeedCode, kSpindleSpeedCode};
    EXPECT_EQ(codes, word == 0.0 ? freed : free);
    EXPECT_EQ(NameAt(link_.sent[0], 15), "SA");
    EXPECT_EQ(FieldAt<uint8_t>(link_.sent[0], 14), 100);
    if (word == 0.0) {
      EXPECT_EQ(FieldAt<double>(link_.sent[1], 23), -256.0);
    }
    // The last request belongs to the second node, whose spindle gets its speed without any
    // register access before it.
    EXPECT_EQ(FieldAt<int16_t>(link_.sent.back(), 2), 41);
  }
}

// Node 0's head has both coolant points: the first an output (point 5), the second an input
// (point 7, forced).
class CncCoolantTest : public CncMExecutorTest {
 protected:
  // The point numbers 5 and 7 differ from the table indices 0 and 1, so mixing up the two would
  // show in the writes. Each Top value is one past the highest index in use.
  CncCoolantTest() {
    output_.number = 5;
    input_.number = 7;
    DigitalOutputTable[0] = &output_;
    DigitalOutputTop = 1;
    DigitalInputTable[1] = &input_;
    DigitalInputTop = 2;
    head_.headNumber = 7;
    head_.primaryCoolant = {1, static_cast<int16_t>(HeadPointKind::DigitalOutput), 0};
    head_.secondaryCoolant = {1, static_cast<int16_t>(HeadPointKind::DigitalInput), 1};
    CncHeadTable[0] = &head_;
    CncHeadCount = 1;
    nodes_[0]->cncHeadLink->headNumber = 7;
  }
  ~CncCoolantTest() override {
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
    DigitalOutputTable[0] = nullptr;
    DigitalInputTable[1] = nullptr;
    DigitalOutputTop = DigitalInputTop = 0;
  }
  struct Write {
    int16_t code, point, value;
    bool operator==(const Write&) const = default;
  };
  // Empties the record as it reads it, so each call returns the writes made since the previous
  // one. Anything else needed from link_.plc has to be read before.
  std::vector<Write> Writes() {
    std::vector<Write> out;
    for (const auto& w : link_.plc) {
      out.push_back({w.record.code, w.record.entries[0].point, w.record.entries[0].value});
    }
    link_.plc.clear();
    return out;
  }

  IoPointDefinition output_{};
  IoPointDefinition input_{};
  HeadSettings head_{};
};

TEST_F(CncCoolantTest, CoolantCodesWriteTheHeadsPointsAndM13TheFirstBeforeTheSpindle) {
  constexpr auto kOut = static_cast<int16_t>(PlcCode::WriteDigitalOutputs);
  constexpr auto kForce = static_cast<int16_t>(PlcCode::ForceDigitalInputs);
  EXPECT_EQ(A(8), kStepDone);
  EXPECT_EQ(Writes(), (std::vector<Write>{{kOut, 5, 1}}));
  EXPECT_EQ(A(7), kStepDone);
  EXPECT_EQ(Writes(), (std::vector<Write>{{kForce, 7, 1}}));
  EXPECT_EQ(B(9), kStepDone);
  EXPECT_EQ(Writes(), (std::vector<Write>{{kForce, 7, 0}, {kOut, 5, 0}})) << "second, then first";

  // Cleared so that driverRequestsBefore counts from here; a 0 then proves that the coolant went
  // out ahead of the first spindle request.
  link_.sent.clear();
  EXPECT_EQ(A(13), kStepDone);
  ASSERT_EQ(link_.plc.size(), 1u);
  EXPECT_EQ(link_.plc[0].driverRequestsBefore, 0u) << "the coolant before node 0's spindle";
  EXPECT_EQ(Writes(), (std::vector<Write>{{kOut, 5, 1}}));
  EXPECT_EQ(Speeds().size(), 2u);

  // A macro that applies writes no point.
  g_macroAnswer = 0;
  EXPECT_EQ(A(8), kStepDone);
  EXPECT_TRUE(Writes().empty());
  // Back to no macro, so that M30 acts by itself. It switches both points off, although only the
  // first had been switched on since the M9.
  g_macroAnswer = -1;
  EXPECT_EQ(B(30), kProgramEnd);
  EXPECT_EQ(Writes(), (std::vector<Write>{{kForce, 7, 0}, {kOut, 5, 0}}));
}

// A kill while the coolant runs switches both points off with the axes' and spindles' stop:
// no block of the killed program will.
TEST_F(CncCoolantTest, AKillSwitchesBothCoolantPointsOff) {
  constexpr auto kOut = static_cast<int16_t>(PlcCode::WriteDigitalOutputs);
  constexpr auto kForce = static_cast<int16_t>(PlcCode::ForceDigitalInputs);
  EXPECT_EQ(A(8), kStepDone);
  EXPECT_EQ(A(7), kStepDone);
  (void)Writes();
  env_.Locked([&] {
    CommandPool.MoveCommand(channel_->owner, CncChildWaitList, channel_);  // waits on its nodes
    StopIsoCncChannel(channel_);
  });
  // The same order as for M9: the second point, then the first.
  EXPECT_EQ(Writes(), (std::vector<Write>{{kForce, 7, 0}, {kOut, 5, 0}}));
  EXPECT_EQ(GetCncSpindleWords(kHead)->coolantOn[0], 0);
  EXPECT_EQ(GetCncSpindleWords(kHead)->coolantOn[1], 0);
  EXPECT_EQ(Area().mGroups[kMGroupCoolant], 9) << "the head tells the coolant off";
  EXPECT_FALSE(link_.WithCode(kChannelMotionCode).empty()) << "the kill itself still goes out";
  // Puts the channel and its nodes back to the list and running state in which the test found
  // them, before the fixture takes them down.
  env_.Locked([&] {
    CommandPool.MoveCommand(channel_->owner, CncChannelList, channel_);
    channel_->channelState = kChannelRunning;
    for (CommandRecord* node : nodes_) node->channelState = kChannelRunning;
  });
}

TEST_F(CncOrientationTest, FreeingTheSpindleAxisWaitsOnceOnTheTimedListThenOrients) {
  link_.registers[100] = 0.0;
  link_.registers[2] = 0.0;
  // Bit value 512 is missing from register 100, so the axis has to be freed first. The step asks
  // to be run again and sends no orientation yet.
  EXPECT_EQ(A(19), kStepWait);
  EXPECT_TRUE(Orientations().empty());
  const auto writes = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FieldAt<uint8_t>(writes[0], 14), 100);
  EXPECT_EQ(FieldAt<double>(writes[0], 23), -256.0);
  EXPECT_EQ(nodes_[0]->owner, TimedWaitList);
  EXPECT_EQ(nodes_[0]->requestArgument->endTick - nodes_[0]->requestArgument->startTick, 100u);
  EXPECT_EQ(channel_->owner, CncChildWaitList);

  EXPECT_EQ(A(19), kStepDone) << "the pass after the wait orients without a second wait";
  EXPECT_EQ(Orientations().size(), 1u);
  // One write from each pass: freeing the axis in the first, register 0 in the second. A repeated
  // freeing would make it three.
  EXPECT_EQ(link_.WithCode(kAxisRegisterWriteCode).size(), 2u);
}

TEST_F(CncMExecutorTest, M0ResetsTheCycleAndRunsItsMacro) {
  GetHeadCycleWords(kHead)->cycleActive = 1;
  EXPECT_EQ(B(0), kStepDone);
  EXPECT_EQ(GetHeadCycleWords(kHead)->cycleActive, 0);
  EXPECT_EQ(Area().lastMCode, 0);
  ASSERT_EQ(g_macroCalls.size(), 1u);
  EXPECT_EQ(g_macroCalls[0].code, 0);
  EXPECT_EQ(channel_->owner, CncChannelList) << "FlagM00 0 does not hold";

  // With the flag set M0 holds the program: the channel moves to the held list and the run state
  // says so. The fixture's destructor restores the flag.
  CncChannelSettings().FlagM00 = 1;
  EXPECT_EQ(B(0), kStepDone);
  EXPECT_EQ(Area().runState[0], kRunStateHeld);
  EXPECT_EQ(channel_->owner, HeldCommandList);
}

// This negative code sets the tracking request and is finished; no macro is asked for it. The
// tracking words are cleared before and after, since they belong to the head and not to the test.
TEST_F(CncMExecutorTest, MinusSixAsksForTheBlockTracking) {
  ClearCncStreamTracking(kHead);
  EXPECT_EQ(A(-6), kStepDone);
  EXPECT_EQ(GetCncStreamTracking(kHead)->requested, 1);
  EXPECT_TRUE(g_macroCalls.empty());
  ClearCncStreamTracking(kHead);
}

TEST_F(CncMExecutorTest, UnknownCodesActOnlyThroughTheirMacro) {
  // The step succeeds although the code means nothing here, so an unknown M code does not stop a
  // program. It is recorded as the last M code once a macro has applied it.
  EXPECT_EQ(B(1000), kStepDone);
  EXPECT_EQ(A(31), kStepDone);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(Area().lastMCode, 0) << "no macro applied";
  g_macroAnswer = 1;
  EXPECT_EQ(B(1000), kStepDone);
  EXPECT_EQ(Area().lastMCode, 1000);
}

}  // namespace
}  // namespace server_testing
