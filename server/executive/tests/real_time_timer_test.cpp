// The real-time tick: board data, the power signal, the machine state words from the
// driver's all-axes status, the axis and system errors, and the time-outs it ends.
#include "server/executive/real_time_timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "server/config/global_variables.h"
#include "server/executive/axis_error_watch.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/service_requests.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/comm_service_switches.h"
#include "server/testing/real_time_environment.h"

namespace {

using server_testing::AutomationTaskEnvironment;
using server_testing::RealTimeEnvironment;

class RealTimeTimerTest : public ::testing::Test {
 protected:
  RealTimeTimerTest() {
    // The programs that the tests name when they add axes and channels. One NOP is enough, because
    // the checks look at which tasks were started and with which numbers, not at what they run.
    env_.tasks.language.AddProgram(AutomationTaskEnvironment::PathOf("ERR.PP"), {{"", 1, "NOP"}},
                                   "ERR.PP");
    env_.tasks.language.AddProgram(AutomationTaskEnvironment::PathOf("CHERR.PP"), {{"", 1, "NOP"}},
                                   "CHERR.PP");
  }
  ~RealTimeTimerTest() override {
    // These globals are written by the tests or by the board data exchange and would otherwise
    // keep their values for the next test.
    for (int n : {5, 10, 11, 12, 13, 20, 35, 36}) GlobalVariables[n] = 0.0;
  }

  // Runs the status step alone, with the given word as the driver's answer. The machine state
  // carries over between calls, so several calls in a row act as successive ticks.
  void StatusTick(uint16_t status) {
    env_.driver.allAxesStatus = status;
    WatchAxisAndSystemErrors();
  }
  static FieldbusLoaderSettingsState& Loader() { return FieldbusLoaderSettings(); }

  RealTimeEnvironment env_;
};

// ---- step 2: the power signal ----

TEST_F(RealTimeTimerTest, PowerSignalTurnsServoOnAfterSixActiveTicksAndStopsOnceWhenLost) {
  // Slots count from 0 and the driver's inputs from 1, so slot 2 is read from inputs[3].
  env_.AddInput(2);
  Loader().powerSignalSlot = 2;
  // With this delay five active ticks are not enough and the sixth sends the servo-on command,
  // which the driver log counts under -2.
  Loader().powerDelay = 30;  // RitardoPotenza 3
  env_.driver.inputs[3] = 1;
  for (int tick = 1; tick <= 5; ++tick) WatchPowerSignal();
  EXPECT_EQ(env_.driver.Count(-2), 0);
  WatchPowerSignal();
  EXPECT_EQ(env_.driver.Count(-2), 1);
  for (int tick = 0; tick < 10; ++tick) WatchPowerSignal();  // the accepted level: nothing
  EXPECT_EQ(env_.driver.Count(-2), 1);

  // Set by hand, so that the loss of the signal has a running machine to stop.
  MachineRunning = 1;
  env_.driver.inputs[3] = 0;
  WatchPowerSignal();
  // A second inactive tick must not send a second emergency: the loss is acted on when the
  // accepted level changes, not for as long as it lasts.
  WatchPowerSignal();
  EXPECT_EQ(env_.driver.Emergencies(), 1);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(env_.LogCount("Emergenza inserita!!!"), 1);

  // After a loss the count starts again from nothing, so it takes six more active ticks to reach
  // the second servo-on.
  env_.driver.inputs[3] = 1;
  for (int tick = 1; tick <= 5; ++tick) WatchPowerSignal();
  EXPECT_EQ(env_.driver.Count(-2), 1);
  WatchPowerSignal();
  EXPECT_EQ(env_.driver.Count(-2), 2);
}

// Three active ticks, one inactive, then active again. With active level 1 the gap throws the
// first three away and six more are needed. With active level 0 they still count, and 3 + 3 makes
// the six.
TEST_F(RealTimeTimerTest, InactiveReadingBeforeAcceptanceResetsTheCountOnlyForActiveLevelOne) {
  struct Case {
    int32_t activeLevel;
    int activeTicksAfterGap;  // active ticks needed after one inactive reading
  };
  for (const Case c : {Case{1, 6}, Case{0, 3}}) {
    SCOPED_TRACE(c.activeLevel);
    // The tick count and the accepted level are kept outside the fixture. Without the reset the
    // second case would begin with the level the first one had accepted.
    ResetRealTimeTimerState();
    env_.driver.ClearLog();
    env_.AddInput(0);
    Loader().powerSignalSlot = 0;
    Loader().powerDelay = 30;
    Loader().FALSETRUE_LOGIC_SegnalePotenza = c.activeLevel;
    const uint8_t active = static_cast<uint8_t>(c.activeLevel);
    env_.driver.inputs[1] = active;
    for (int tick = 0; tick < 3; ++tick) WatchPowerSignal();
    // 1 - active gives the opposite level in both cases.
    env_.driver.inputs[1] = static_cast<uint8_t>(1 - active);
    WatchPowerSignal();
    EXPECT_EQ(env_.driver.Emergencies(), 0);  // nothing was accepted yet
    env_.driver.inputs[1] = active;
    // Runs one tick less than needed, 5 or 2, so the checks around the next call pin down the
    // exact tick of the command.
    for (int tick = 1; tick < c.activeTicksAfterGap; ++tick) WatchPowerSignal();
    EXPECT_EQ(env_.driver.Count(-2), 0);
    WatchPowerSignal();
    EXPECT_EQ(env_.driver.Count(-2), 1);
  }
}

// ---- step 1: board data ----

TEST_F(RealTimeTimerTest, BoardDataSendsTheWatchdogCutTo16BitsAndStoresModuleValues) {
  // These settings are indices of global variables: global 5 supplies the watchdog value, globals
  // 10 to 12 take the module numbers and 20 to 35 the module words. Both ends of a range belong to
  // it.
  Loader().Tarvik_WTDogEnable = 5;
  Loader().DAVRO_ModulesNumber = 10;
  Loader().DAVRO_ModulesNumberEnd = 12;
  Loader().DAVRO_ModuleComunicationError = 20;
  Loader().DAVRO_ModuleComunicationErrorEnd = 35;
  // The module numbers lie in bytes 24 to 39, one byte each, with the values 1 to 16. Global 10
  // gets 1 and global 12 gets 3; the values after that have no global to go to.
  for (int i = 0; i < 16; ++i) env_.neighbours.statusReply[24 + i] = static_cast<uint8_t>(i + 1);
  // The words start at byte 40, two bytes each, low byte first: 0x34 then 0x12 gives 0x1234, which
  // is 4660. Module 15's word lies at 40 + 2 * 15 = 70.
  env_.neighbours.statusReply[40] = 0x34;  // module 0's word: 0x1234
  env_.neighbours.statusReply[41] = 0x12;
  env_.neighbours.statusReply[70] = 0xFF;  // module 15's word: 0xFFFF, unsigned
  env_.neighbours.statusReply[71] = 0xFF;

  struct Case {
    double global;
    int32_t sent;
  };
  // The fraction is dropped toward zero, then the low 16 bits are taken as a signed number:
  // 70000.7 gives 70000 and then 4464, and -1.9 gives -1. NaN sends 0. 1e300 sends -1, which is
  // what the low 16 bits of the largest 32-bit integer give.
  for (const Case c : {Case{70000.7, 70000 - 65536}, Case{-1.9, -1},
                       Case{std::numeric_limits<double>::quiet_NaN(), 0}, Case{1e300, -1}}) {
    GlobalVariables[5] = c.global;
    ExchangeBoardData();
    EXPECT_EQ(env_.neighbours.watchdogValues.back(), c.sent) << c.global;
  }
  EXPECT_EQ(GlobalVariables[10], 1.0);
  EXPECT_EQ(GlobalVariables[12], 3.0);
  EXPECT_EQ(GlobalVariables[13], 0.0);  // beyond DAVRO_ModulesNumberEnd
  EXPECT_EQ(GlobalVariables[20], 4660.0);
  EXPECT_EQ(GlobalVariables[35], 65535.0);
  EXPECT_EQ(GlobalVariables[36], 0.0);
}

TEST_F(RealTimeTimerTest, BoardDataIsSkippedWithoutHandleOrValidGlobalAndKeepsValuesOnFailure) {
  Loader().DAVRO_ModulesNumber = 10;
  Loader().DAVRO_ModulesNumberEnd = 10;
  env_.neighbours.statusReply[24] = 9;
  // None of these numbers names a usable global. The three calls and the one without a handle
  // below share the single check that nothing was sent.
  for (int32_t number : {0, 32767, -4}) {
    Loader().Tarvik_WTDogEnable = number;
    ExchangeBoardData();
  }
  Loader().Tarvik_WTDogEnable = 5;
  env_.neighbours.driverHandle = false;
  ExchangeBoardData();
  EXPECT_TRUE(env_.neighbours.watchdogValues.empty());

  env_.neighbours.driverHandle = true;
  // Here the watchdog value still goes out, but the exchange ends before the status is read.
  env_.neighbours.invalidHandle = true;
  ExchangeBoardData();
  EXPECT_EQ(env_.neighbours.watchdogValues.size(), 1u);
  EXPECT_EQ(env_.neighbours.statusReads, 0);

  env_.neighbours.invalidHandle = false;
  env_.neighbours.statusFails = true;
  // 77 differs both from 0 and from the 9 waiting in the reply, so it shows that a failed read
  // stores nothing at all.
  GlobalVariables[10] = 77.0;
  ExchangeBoardData();
  EXPECT_EQ(env_.neighbours.statusReads, 1);
  EXPECT_EQ(GlobalVariables[10], 77.0);
}

// ---- step 4: the state words ----

TEST_F(RealTimeTimerTest, HoldBitsSetTheStateWordsRowByRow) {
  struct Row {
    // The bits added to a servo-on status, then the four words expected after the tick: 0x8 drives
    // the bit 3 word and 0x10 the hold state.
    uint16_t bits;
    int16_t bit3Word, holdState, holdCommand, holdChanged;
  };
  const Row rows[] = {
      {0x8 | 0x10, 1, 1, 1, 1},
      {0x8, 1, 0, 0, 1},  // the change flag even though the hold state stays 0
      {0x10, 0, 1, 1, 1},
      {0, 0, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bits);
    // The words carry over from tick to tick, so each row has to begin from the same state.
    MachineRunning = 1;
    MachineState().bit3StateWord = 0;
    SystemRunStateWords.holdState = 0;
    // Starts at 1 so that a written 0 can be told from no write: the row with 0x8 alone brings it
    // to 0, while the row without bits leaves it at 1.
    SystemRunStateWords.holdCommand = 1;
    MachineState().stateWordChanged2 = 0;
    // Servo on is part of each status; without it a running machine would take the servo-off path
    // instead.
    StatusTick(static_cast<uint16_t>(kStatusServoOn | row.bits));
    EXPECT_EQ(MachineState().bit3StateWord.load(), row.bit3Word);
    EXPECT_EQ(SystemRunStateWords.holdState.load(), row.holdState);
    EXPECT_EQ(SystemRunStateWords.holdCommand.load(), row.holdCommand);
    EXPECT_EQ(MachineState().stateWordChanged2.load(), row.holdChanged);
    // This flag and MachineRunningChanged last for one tick, while stateWordChanged2 is still set
    // after it.
    EXPECT_EQ(MachineState().stateWordChanged1.load(), 0);  // cleared at the end of the tick
    EXPECT_EQ(MachineRunningChanged, 0);
  }
}

TEST_F(RealTimeTimerTest, StatusZeroSettlesUnknownWordsAndBit9IsCopiedAndCleared) {
  // -1 marks a word whose state is not known yet. A zero status must settle all three at 0, and
  // must not treat the unknown running state as a machine that has just lost its servo.
  MachineRunning = -1;
  SystemRunStateWords.holdState = -1;
  MachineState().bit3StateWord = -1;
  // The bit is copied to sampleOverrun first and then taken out, so the rest of the step sees a
  // status of zero.
  StatusTick(kStatusBit9);  // bit 9 alone: a zero status
  EXPECT_EQ(MachineState().sampleOverrun.load(), 1);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(SystemRunStateWords.holdState.load(), 0);
  EXPECT_EQ(MachineState().bit3StateWord.load(), 0);
  EXPECT_EQ(MachineState().stateWordChanged2.load(), 1);
  EXPECT_EQ(env_.neighbours.pauses, 0);  // no servo-off path

  // The copy follows the bit in each tick; it is not latched.
  StatusTick(0);
  EXPECT_EQ(MachineState().sampleOverrun.load(), 0);
}

TEST_F(RealTimeTimerTest, ServoOnFromTheDriverSetsTheWordsAndClearsTheLatch) {
  // The latch holds back repeated error reports while the servo is off. A servo on from the driver
  // must release it, or the next failure would go unreported.
  AlarmLatched = 1;
  StatusTick(kStatusServoOn);
  EXPECT_EQ(MachineRunning, 1);
  EXPECT_EQ(MachineState().servoOnRequested.load(), 1);
  EXPECT_EQ(AlarmLatched.load(), 0);
}

// A switch-off the core has not taken yet: its status still says servo on, which must not
// turn the machine on again (a start would be taken and then refused by the core). Once the
// core reports the servo off, its next servo on counts again.
TEST_F(RealTimeTimerTest, AStatusReadBeforeTheCoreTookASwitchOffLeavesTheMachineOff) {
  StatusTick(kStatusServoOn);
  ASSERT_EQ(MachineRunning, 1);
  SwitchMachineOff();
  StatusTick(kStatusServoOn);
  EXPECT_EQ(MachineRunning, 0) << "a stale servo on";
  // This report confirms the switch-off. From here on a servo on is taken as new and no longer as
  // left over from before.
  StatusTick(0);
  StatusTick(kStatusServoOn);
  EXPECT_EQ(MachineRunning, 1) << "the core switched it on again";
  // The same switch-off, but without a zero status after it: SwitchMachineOn alone has to end the
  // wait for that report, or the machine would stay off.
  SwitchMachineOff();
  ASSERT_TRUE(SwitchMachineOn());
  StatusTick(kStatusServoOn);
  EXPECT_EQ(MachineRunning, 1) << "switched on again before the core saw it off";
}

// The axis has an error pending and the status 0x8 lacks servo on, so using the answer would stop
// the machine and start ERR. The -1 would also be settled. None of this may happen when the
// request fails.
TEST_F(RealTimeTimerTest, FailedStatusRequestChangesNothingAndStartsNothing) {
  env_.AddAxis(0, "X", 1, 1, "ERR");
  env_.driver.axisValues[{"X", 0}] = 0x10;
  MachineRunning = 1;
  SystemRunStateWords.holdState = -1;
  env_.driver.allAxesFails = true;
  StatusTick(0x8);
  EXPECT_EQ(MachineRunning, 1);
  EXPECT_EQ(SystemRunStateWords.holdState.load(), -1);
  EXPECT_EQ(env_.neighbours.pauses, 0);
  EXPECT_TRUE(env_.driver.AxisReads().empty());
  EXPECT_TRUE(env_.StartedTasks().empty());
}

// ---- step 4: axis and system errors ----

TEST_F(RealTimeTimerTest, NewSystemBitStartsOneErrorProgramAndAbortsTheChannelsOfItsGroup) {
  // The last number is the axis group: X and Z are in group 1, Y is in group 2.
  env_.AddAxis(0, "X", 1, 1, "ERR");
  env_.AddAxis(1, "Y", 2, 2, "ERR");
  env_.AddAxis(2, "Z", 3, 1, "ERR");
  // The bits of the groups in error. A group is looked at when its bit is newly set, so just X and
  // Z are examined here.
  env_.driver.axisValues[{"SYSTEM", 100}] = 1;  // group 1
  env_.driver.axisValues[{"X", 0}] = 0x4000000 | 0x400;
  // Y has an error of its own. That it is not read, as checked below, shows that unchanged groups
  // are passed over.
  env_.driver.axisValues[{"Y", 0}] = 0x8;
  env_.driver.axisValues[{"Z", 0}] = 0x4000000 | 0x400;
  // The masks are compared bit by bit with the failing groups: 0x1 and 0x3 share bit 0 with group
  // 1 and are aborted, 0x2 does not and goes on.
  CommandRecord* cncInGroup = env_.AddChannel(kOwnerCncHead, CncChannelList, 0x1, "CHERR");
  CommandRecord* cncOther = env_.AddChannel(kOwnerCncHead, CncChannelList, 0x2, "CHERR");
  CommandRecord* lathe = env_.AddChannel(kOwnerLatheHead, LatheChannelList, 0x1);
  CommandRecord* drill = env_.AddChannel(kOwnerDrillHead, DrillChannelList, 0x3);
  MachineRunning = 1;

  StatusTick(kStatusServoOn | kStatusSystemError);
  const auto started = env_.StartedTasks();
  ASSERT_EQ(started.size(), 2u);
  // The first number is the error code, 6 for positive overtravel. The second is 1 for X and 0 for
  // a channel, and the last is the group mask. Z has the same error but starts no further program.
  EXPECT_EQ(started[0], (std::array<double, 3>{6, 1, 1}));  // X's, once for the tick
  EXPECT_EQ(started[1], (std::array<double, 3>{6, 0, 1}));  // the channel's, as it is aborted
  EXPECT_EQ(env_.iso.CallsOf("EndIsoProcessCnc").size(), 1u);
  EXPECT_EQ(env_.iso.CallsOf("EndIsoProcessCnc")[0].command, cncInGroup);
  EXPECT_EQ(env_.iso.CallsOf("EndIsoProcessTornio")[0].command, lathe);
  EXPECT_EQ(env_.iso.CallsOf("EndIsoProcessForatrice")[0].command, drill);
  for (const char* end : {"EndIsoProcessCnc", "EndIsoProcessTornio", "EndIsoProcessForatrice"}) {
    EXPECT_EQ(env_.iso.CallsOf(end)[0].errorWord, -112)
        << end << ": its completion tells it failed";
  }
  // List positions count from 1, so the channel that was left alone is now the first and last
  // entry.
  EXPECT_EQ(CommandPool.ListGetAt(CncChannelList, 1), cncOther);
  EXPECT_EQ(CncChannelList->list.count, 1);
  EXPECT_EQ(LatheChannelList->list.count, 0);
  EXPECT_EQ(env_.LogCount("Oltre corsa positivo"), 2);  // X and Z, Y's group is unchanged
  for (const std::string& read : env_.driver.AxisReads()) EXPECT_NE(read, "Y/0");

  // The same bits: nothing; a zero: cleared; the same bits again: reported again.
  env_.driver.ClearLog();
  StatusTick(kStatusServoOn | kStatusSystemError);
  // With unchanged bits the group word is still read, but no axis is asked for its status.
  EXPECT_EQ(env_.driver.AxisReads(), std::vector<std::string>{"SYSTEM/100"});
  // Zero forgets the last bits, so the following 1 is new again. Two more messages make 4, but
  // just one more task makes 3: the channel that started CHERR is already gone.
  env_.driver.axisValues[{"SYSTEM", 100}] = 0;
  StatusTick(kStatusServoOn | kStatusSystemError);
  env_.driver.axisValues[{"SYSTEM", 100}] = 1;
  StatusTick(kStatusServoOn | kStatusSystemError);
  EXPECT_EQ(env_.LogCount("Oltre corsa positivo"), 4);
  EXPECT_EQ(env_.StartedTasks().size(), 3u);
}

TEST_F(RealTimeTimerTest, SystemErrorsWithoutDisplayStillStartProgramsAndBit10ClearClearsTheBits) {
  // The setting suppresses the message alone; the error program must start all the same.
  Settings().NoDisplayMachineGroupError = 1;
  env_.AddAxis(0, "X", 1, 1, "ERR");
  env_.driver.axisValues[{"SYSTEM", 100}] = 1;
  env_.driver.axisValues[{"X", 0}] = 0x10;
  MachineRunning = 1;
  StatusTick(kStatusServoOn | kStatusSystemError);
  EXPECT_EQ(env_.StartedTasks().size(), 1u);
  EXPECT_EQ(env_.LogCount("Errore SERVO in movimento"), 0);
  // The group word still holds 1. With the status bit gone the remembered bits are dropped, so the
  // same 1 counts as new two lines down and starts a second task.
  StatusTick(kStatusServoOn);  // bit 10 clear: the last bits forgotten
  EXPECT_EQ(RealTimeState().lastSystemErrorBits, 0u);
  StatusTick(kStatusServoOn | kStatusSystemError);
  EXPECT_EQ(env_.StartedTasks().size(), 2u);
}

TEST_F(RealTimeTimerTest, ServoOffReportsTheFirstAxisErrorOnceUntilTheNextServoOn) {
  env_.AddAxis(0, "X", 1, 1, "ERR");
  env_.AddAxis(1, "Y", 2, 2, "ERR");
  // The same bit gives code 8 while the servo is on; the servo-off path turns it into 9.
  env_.driver.axisValues[{"X", 0}] = 0x10000000;  // encoder loss: 9 here
  env_.driver.axisValues[{"Y", 0}] = 0x10;
  // No program is named for this channel, so its abort adds no third task to the two that the axes
  // start.
  env_.AddChannel(kOwnerCncHead, CncChannelList, 0x4);  // mask 0 aborts it too
  MachineRunning = 1;

  // The status lacks servo on while the machine counts as running. This pauses, switches the
  // machine off, sets the latch and starts a program for both axes, but logs just the first error
  // found, X's.
  StatusTick(kStatusBit3);
  EXPECT_EQ(env_.neighbours.pauses, 1);
  EXPECT_EQ(MachineRunning, 0);
  EXPECT_EQ(AlarmLatched.load(), 1);
  const auto started = env_.StartedTasks();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], (std::array<double, 3>{9, 1, 0}));
  EXPECT_EQ(started[1], (std::array<double, 3>{2, 2, 0}));
  EXPECT_EQ(env_.iso.CallsOf("EndIsoProcessCnc").size(), 1u);
  EXPECT_EQ(env_.LogCount("Perdita di conteggio trasduttore Encoder"), 1);
  EXPECT_EQ(env_.LogCount("Errore SERVO in movimento"), 0);

  // The latch is still set, because no servo on came from the driver. The machine is paused and
  // switched off again, which makes the second pause, but neither message nor program is repeated.
  MachineRunning = 1;  // a method's servo on, the driver has not reported it
  StatusTick(kStatusBit3);
  EXPECT_EQ(env_.LogCount("Perdita di conteggio trasduttore Encoder"), 1);
  EXPECT_EQ(env_.StartedTasks().size(), 2u);
  StatusTick(kStatusBit3);  // already off: nothing at all
  EXPECT_EQ(env_.neighbours.pauses, 2);

  // Releases the latch and marks the machine as running, so the next servo off is a new event and
  // is logged a second time.
  StatusTick(kStatusServoOn);
  StatusTick(kStatusBit3);
  EXPECT_EQ(env_.LogCount("Perdita di conteggio trasduttore Encoder"), 2);
}

TEST_F(RealTimeTimerTest, AxisErrorReasonsTakeTheFirstMatchingRow) {
  AxisDefinition& axis = env_.AddAxis(0, "X", 1, 1);
  // The drive's error number, shown in hexadecimal as 1F in the text for 0x2000000.
  env_.driver.axisValues[{"X", 103}] = 0x1F;
  // Used with board kind 220, where the text shows the register in decimal and in hexadecimal: 300
  // is 0x12C.
  env_.neighbours.driveRegister = 300;
  struct Row {
    uint32_t status;
    bool servoOff;
    int32_t kindBoardDac;
    bool found;
    int16_t code, severity;
    const char* text;
  };
  // The order of the tests in the function decides when several bits are set: 0x8 wins over
  // overtravel, and 0x20 over 0x40. An overtravel bit without 0x400 ends the search with nothing
  // found, even with 0x10 beside it, which alone gives code 2.
  const Row rows[] = {
      {0x8 | 0x4000000, false, 0, true, 1, 101, "Errore SERVO non in movimento"},
      {0x4000000 | 0x400, false, 0, true, 6, 107, "Oltre corsa positivo"},
      {0x4000000 | 0x10, false, 0, false, 0, 0, ""},  // overtravel without 0x400 stops
      {0x8000000 | 0x400, false, 0, true, 7, 108, "Oltre corsa negativo"},
      {0x10000000, false, 0, true, 8, 109, "Perdita di conteggio trasduttore Encoder"},
      {0x10000000, true, 0, true, 9, 109, "Perdita di conteggio trasduttore Encoder"},
      {0x20 | 0x40, false, 0, true, 3, 103, "Errore SERVO al termine del movimento"},
      {0x40, false, 0, true, 4, 104, "Contatore di posizione bloccato"},
      {0x800, false, 0, true, 5, 105, "Azionamento in errore"},
      {0x800, false, 220, true, 5, 105, "Azionamento in errore  300\r0x12C"},
      {0x2000000, false, 0, true, 5, 106, "Azionamento in errore  1F"},
      {0x400, false, 0, false, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    // All rows share one axis, so the board kind is set again for each of them.
    axis.kindBoardDac = row.kindBoardDac;
    const AxisErrorReason reason = MatchAxisErrorReason(axis, row.status, row.servoOff);
    EXPECT_EQ(reason.found, row.found);
    EXPECT_EQ(reason.code, row.code);
    EXPECT_EQ(reason.severity, row.severity);
    EXPECT_EQ(reason.text, row.text);
  }
  // The full message puts a heading and the axis name before the reason, separated by carriage
  // returns.
  AxisErrorReason reason = MatchAxisErrorReason(axis, 0x40, false);
  EXPECT_EQ(AxisErrorText(axis, reason),
            "Anomalia sulla movimentazione\rNome  asse: X\rContatore di posizione bloccato");
}

TEST_F(RealTimeTimerTest, AbortLeavesHeldHeadsAndOtherKindsAndStartsNothingWithoutProgram) {
  CommandRecord* held = env_.AddChannel(kOwnerCncHead, HeldCommandList, 0x1);
  ChannelHeadRecord link{};
  // The link alone protects the held head, since its mask matches the group. The same call after
  // the link is removed takes it off the list.
  held->cncHeadLink = &link;  // a head of a channel: the channel itself is aborted
  // The mask matches here too, but the owner is not a channel head, so the task stays where it is.
  CommandRecord* task = env_.AddChannel(kOwnerGpTask, CncChannelList, 0x1);
  {
    // The function is called directly and not from the tick, so the test has to take the executive
    // lock itself.
    win32::Guard guard(ExecutiveLock());
    AbortChannelsOnAxisError(0x1, 3);
  }
  EXPECT_TRUE(env_.iso.CallsOf("EndIsoProcessCnc").empty());
  EXPECT_EQ(HeldCommandList->list.count, 1);
  EXPECT_EQ(CommandPool.ListGetAt(CncChannelList, 1), task);
  EXPECT_TRUE(env_.StartedTasks().empty());
  win32::Guard guard(ExecutiveLock());
  held->cncHeadLink = nullptr;
  AbortChannelsOnAxisError(0x1, 3);
  EXPECT_EQ(HeldCommandList->list.count, 0);
}

// ---- step 3: time-outs ----

class RealTimeTimeoutTest : public RealTimeTimerTest {
 protected:
  // The second step carries the label TIMEOUT and is the target of the jump when a wait runs out.
  RealTimeTimeoutTest() {
    env_.tasks.language.AddProgram(AutomationTaskEnvironment::PathOf("WAIT.PP"),
                                   {{"", 1, "NOP"}, {"TIMEOUT", 1, "NOP"}}, "WAIT.PP");
  }
  // A task of WAIT.PP parked on the service-request wait list with a window and a label.
  CommandRecord* ParkedTask(const std::string& label, uint32_t start, uint32_t end) {
    // StartGpTask takes a writable character pointer, so the name needs a buffer of its own and
    // not a literal.
    std::string name = "WAIT";
    win32::Guard guard(ExecutiveLock());
    EXPECT_EQ(StartGpTask(name.data(), "", 0, 0, 0, 0), 0);
    // A new task goes to the end of the list, so the count is also its position. The lock is held
    // from the start to here, so no other task can come in between.
    CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, ProcessStepList->list.count);
    CommandPool.MoveCommand(ProcessStepList, ServiceRequestWaitList, task);
    // The list the task goes back to when its wait ends.
    task->returnList = ProcessStepList;
    ArgumentRecord* window = ArgumentPool.NewArgument(ArgumentList);
    window->startTick = start;
    window->endTick = end;
    // The service request lies in the data area of the same argument record that holds the time
    // window, so one record gives both the deadline and the label.
    auto* request = reinterpret_cast<ServiceArgumentRecord*>(window->data);
    // Copies no more than the field holds. A label that fills it gets no terminator, which the
    // test with 40 characters relies on.
    std::memcpy(request->timeoutLabel, label.data(),
                std::min(label.size(), sizeof request->timeoutLabel));
    task->requestArgument = window;
    return task;
  }
  void Timeouts() {
    win32::Guard guard(ExecutiveLock());
    EndServiceRequestTimeouts();
  }
  // The test clock moves just when Advance is called, so a deadline can be checked to the exact
  // tick.
  uint32_t Now() const { return env_.tasks.clock.TickCount(); }
};

TEST_F(RealTimeTimeoutTest, ServiceRequestTimeoutJumpsToTheLabelAndTheTaskGoesOn) {
  CommandRecord* task = ParkedTask("TIMEOUT", Now(), Now() + 500);
  // At 499 of 500 ticks the task still waits; at exactly 500 it is moved back. The end tick itself
  // counts as expired.
  env_.tasks.clock.Advance(499);
  Timeouts();
  EXPECT_EQ(task->owner, ServiceRequestWaitList);
  env_.tasks.clock.Advance(1);
  Timeouts();
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(ServiceRequestWaitList->list.count, 0);
}

TEST_F(RealTimeTimeoutTest, AWindowAcrossTheTickWrapLastsItsLength) {
  // Puts the clock 256 ticks before the 32-bit wrap. The end, start + 500, wraps to 244, which is
  // smaller than the current tick, so a plain comparison would end the wait at once.
  env_.tasks.clock.Advance(0xFFFFFF00u - Now());
  CommandRecord* task = ParkedTask("TIMEOUT", Now(), Now() + 500);
  Timeouts();
  EXPECT_EQ(task->owner, ServiceRequestWaitList) << "its end lies past the wrap";
  env_.tasks.clock.Advance(499);
  Timeouts();
  EXPECT_EQ(task->owner, ServiceRequestWaitList);
  env_.tasks.clock.Advance(1);
  Timeouts();
  EXPECT_EQ(task->owner, ProcessStepList);
}

TEST_F(RealTimeTimeoutTest, MissingTimeoutLabelLogs103AndEndsTheTask) {
  // Start and end are equal, so the wait is already over at the first check. WAIT.PP has no such
  // label, so the task has nowhere to continue and leaves both lists.
  ParkedTask("NOWHERE", Now(), Now());
  Timeouts();
  EXPECT_EQ(env_.LogCount("Label di TIMEOUT non trovata \rNOWHERE"), 1);
  EXPECT_EQ(ServiceRequestWaitList->list.count, 0);
  EXPECT_EQ(ProcessStepList->list.count, 0);
}

TEST_F(RealTimeTimeoutTest, WaitsWithoutStartTickOrLabelNeverTimeOut) {
  // A start tick of 0 means that no time limit runs, even though the end also lies in the past.
  ParkedTask("TIMEOUT", 0, 0);
  // This window is over, but without a label there is no place to jump to, so the task keeps
  // waiting. It and the one before are the two left in the list.
  ParkedTask("", Now(), Now());
  // A label of 32 characters without its terminator is read within its field.
  ParkedTask(std::string(40, 'L'), Now(), Now());
  Timeouts();
  EXPECT_EQ(ServiceRequestWaitList->list.count, 2);
  EXPECT_EQ(env_.LogCount(std::string(32, 'L') + "\r"), 1);
}

// ---- the whole tick ----

TEST_F(RealTimeTimerTest, TickEndsExpiredTransmitsAndPollsTheTelephoneOnlyWhileItsSwitchIsOn) {
  // The switches are shared by the whole process, so they are saved here and put back at the end.
  const CommServiceSwitchValues saved = CommServiceSwitches();
  {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* expired = CommandPool.NewCommand(TransmitList);
    // The window is left as it was created and counts as expired, so the first tick removes this
    // command. The next one has no argument and stays.
    expired->requestArgument = ArgumentPool.NewArgument(ArgumentList);  // empty window
    CommandPool.NewCommand(TransmitList);                               // no window: waits on
  }
  RealTimeTimerProc();
  EXPECT_EQ(TransmitList->list.count, 1);
  EXPECT_EQ(env_.neighbours.telephonyPolls, 0);
  // The first tick ran with the switch off and made no poll; the second makes exactly one.
  CommServiceSwitches().TELEFONO = 1;
  RealTimeTimerProc();
  EXPECT_EQ(env_.neighbours.telephonyPolls, 1);
  // Two ticks, two status requests: the whole tick asks the driver once each time.
  EXPECT_EQ(env_.driver.Count(kAllAxesStatusCode), 2);
  CommServiceSwitches() = saved;
}

}  // namespace
