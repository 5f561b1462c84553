/*
 * Runs the manual commands for axes and spindles (jog, pair jog, move, homing, stop) and checks
 * what reaches the driver, what the caller hears, which elements stay held and what is logged. The
 * usual path is to script answers on driver_ or modules_, call a command, then read back the
 * recorded requests, the busy flags and the wait lists. A pending answer leaves the command on a
 * list and a refusal ends it at once, so the scripted answer decides which state can be checked.
 * Busy flags, lists and recorded requests persist between commands of one test, so the table tests
 * clear them between cases. One test swaps the scripted link for a fake device, and another races
 * two threads for one axis.
 */
#include "server/executive/manual_axis_commands.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/tests/fakes/fake_driver.h"
#include "platform/win32/win32_api.h"
#include "server/config/global_variables.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/manual_axis_rig.h"

namespace {

using server_testing::ManualAnswer;
using server_testing::TextAt;
using server_testing::ValueAt;

// Status 0 with a second value of 1 accepts the request but leaves its command on MotionWaitList.
// The refusal tests use {43, 0} instead, which completes the command at once.
constexpr ManualAnswer kPending{0, 1};

class ManualAxisCommandsTest : public server_testing::ManualAxisRig {
 protected:
  // GlobalVariables outlives the fixture. Slot 5 serves as the blocking global in one test, and
  // resetting it here works even when a failed ASSERT leaves that test early; a leftover 1.0 could
  // block later tests.
  ~ManualAxisCommandsTest() override { GlobalVariables[5] = 0.0; }
};

// One request as the driver got it.
struct SentMotion {
  // Decode and the case table both fill this struct by position, so a reordered field must be
  // reordered in those places too.
  int16_t code, id, length, mode, count;
  double velocity, factor1, factor2;
  std::string name0;
  double target0;
  std::string name1;
  double target1;
};

// Motion entries start at offset 82 and take 16 bytes each: 8 for the name, then a double target.
// The first target is therefore at 90, the second name at 98 and its target at 106. The record
// must hold at least 114 bytes (106 + 8), so this suits the 338-byte motion requests but not the
// 20-byte stops or the 44-byte spindle requests.
SentMotion Decode(const std::vector<uint8_t>& r) {
  return {ValueAt<int16_t>(r, 0),  ValueAt<int16_t>(r, 2),  ValueAt<int16_t>(r, 10),
          ValueAt<int16_t>(r, 12), ValueAt<int16_t>(r, 14), ValueAt<double>(r, 16),
          ValueAt<double>(r, 24),  ValueAt<double>(r, 32),  TextAt(r, 82),
          ValueAt<double>(r, 90),  TextAt(r, 98),           ValueAt<double>(r, 106)};
}

// ---- the requests each operation sends, as a table ----

TEST_F(ManualAxisCommandsTest, EachOperationSendsItsRequestLayout) {
  struct Case {
    const char* name;
    std::function<int16_t()> run;
    int16_t result;
    std::vector<int16_t> codes;  // requests sent, in order
    SentMotion last;             // the last one (fields beyond its length not compared)
    // Expected hold on X after the command. It is 0 for A and B because a virtual axis is held
    // through its own side's state, not through x_.
    uint8_t busyX;
  };
  // These three are left pending so that each case finds its command still on MotionWaitList. Code
  // 13, the position read, gets no such answer because a relative move needs its result before it
  // can send code 6.
  driver_.Answer(-8, kPending);
  driver_.Answer(6, kPending);
  driver_.Answer(19, kPending);
  // For a jog the sign of the speed only picks the target, 1000000 or -1000000, while the velocity
  // field carries the magnitude: -250.0 is sent as 250.0 towards -1000000.0. A speed of 0.0 counts
  // as not positive and so also gets the negative target.
  const std::vector<Case> cases = {
      {"jog 0.0 goes to the far negative end",
       [] { return JogAxis("X", 0.0); },
       0,
       {-8},
       {-8, -2, 338, 0, 1, 0.0, 100.0, 100.0, "X", -1000000.0, "", 0.0},
       1},
      {"jog below 0 sends the speed unsigned",
       [] { return JogAxis("X", -250.0); },
       0,
       {-8},
       {-8, -2, 338, 0, 1, 250.0, 100.0, 100.0, "X", -1000000.0, "", 0.0},
       1},
      {"pair jog: two entries, the same sign",
       [] { return JogAxisPair("X", "Y", 500.0); },
       0,
       {-8},
       {-8, -2, 338, 0, 2, 500.0, 100.0, 100.0, "X", 1000000.0, "Y", 1000000.0},
       1},
      {"absolute move reads nothing",
       [] { return MoveAxisTo("X", 50.0, 1200.0, 1); },
       0,
       {6},
       {6, -2, 338, 0x4000, 1, 1200.0, 0.0, 0.0, "X", 50.0, "", 0.0},
       1},
      {"relative move adds the position read",
       [] { return MoveAxisTo("X", 10.0, 800.0, 0); },
       0,
       {13, 6},
       {6, -2, 338, 0x4000, 1, 800.0, 0.0, 0.0, "X", 35.0, "", 0.0},
       1},
      {"homing",
       [] { return StartAxisCommand19("X"); },
       0,
       {19},
       {19, -2, 338, 0, 1, 0.0, 0.0, 0.0, "X", 0.0, "", 0.0},
       1},
      {"abscissa jog",
       [] { return JogAxis("A", 10.0); },
       0,
       {-8},
       {-8, -4, 338, 0, 1, 10.0, 100.0, 100.0, "A", 1000000.0, "", 0.0},
       0},
      {"ordinate jog",
       [] { return JogAxis("B", 10.0); },
       0,
       {-8},
       {-8, -5, 338, 0, 1, 10.0, 100.0, 100.0, "B", 1000000.0, "", 0.0},
       0},
  };
  // Only the relative move reads this: 10.0 + 25.0 gives its target of 35.0. The absolute move
  // keeps its 50.0 and sends no code 13.
  driver_.Position(25.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded requests and both axes free. A hold left by the case
    // before would turn the next command into kJogBusy.
    driver_.Clear();
    x_.busyFlag = y_.busyFlag = 0;
    EXPECT_EQ(c.run(), c.result);
    // This check is fatal because back() on an empty request list would be undefined behaviour.
    ASSERT_EQ(driver_.Codes(), c.codes);
    const SentMotion s = Decode(driver_.Requests().back());
    EXPECT_EQ(s.code, c.last.code);
    EXPECT_EQ(s.id, c.last.id);
    EXPECT_EQ(s.length, c.last.length);
    EXPECT_EQ(s.mode, c.last.mode);
    EXPECT_EQ(s.count, c.last.count);
    EXPECT_EQ(s.velocity, c.last.velocity);
    EXPECT_EQ(s.factor1, c.last.factor1);
    EXPECT_EQ(s.factor2, c.last.factor2);
    EXPECT_EQ(s.name0, c.last.name0);
    EXPECT_EQ(s.target0, c.last.target0);
    EXPECT_EQ(s.name1, c.last.name1);
    EXPECT_EQ(s.target1, c.last.target1);
    EXPECT_EQ(x_.busyFlag, c.busyX);
    EXPECT_EQ(y_.busyFlag, 0) << "only the first axis of a pair is held";
    // The pseudo-command waits with its descriptor.
    const auto waiting = OnList(MotionWaitList);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]->commandCode, static_cast<int32_t>(MotionCode::Manuale));
    ASSERT_NE(waiting[0]->resultArgument, nullptr);
    ManualDescriptor d{};
    std::memcpy(&d, waiting[0]->resultArgument->data, sizeof d);
    EXPECT_STREQ(d.name, c.last.name0.c_str());
    // The next case expects exactly one waiting command, so this one has to leave the list first.
    Drain();
  }
}

// A spindle has no target position, so jog and stop share one request, code 24, with the speed at
// offset 20. The jog argument is a percentage of the maximum speed, and a stop is the same request
// with speed 0.0.
TEST_F(ManualAxisCommandsTest, SpindleJogAndStopSendSpeedRequests) {
  driver_.Answer(24, kPending);
  EXPECT_EQ(JogAxis("S", 50.0), 0);
  StopAxisCommand("S");
  const auto sent = driver_.WithCode(24);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.size(), 44u);
    EXPECT_EQ(ValueAt<int16_t>(r, 2), 1 + 1 + 1);  // number + SpindleCount + 1
    EXPECT_EQ(TextAt(r, 12), "S");
  }
  EXPECT_EQ(ValueAt<double>(sent[0], 20), 1500.0);  // 50 % of TURN_MAX 3000
  EXPECT_EQ(ValueAt<double>(sent[1], 20), 0.0);
  const auto waiting = OnList(MotionWaitList);
  ASSERT_EQ(waiting.size(), 2u);
  // Jog and stop both wait under AxisStop, with the request's id of 3 repeated in handle and
  // motionOpen. Unlike an axis jog, neither carries a descriptor in resultArgument.
  for (CommandRecord* c : waiting) {
    EXPECT_EQ(c->commandCode, static_cast<int32_t>(MotionCode::AxisStop));
    EXPECT_EQ(c->handle, 3);
    EXPECT_EQ(c->motionOpen, 3);
    EXPECT_EQ(c->resultArgument, nullptr);
  }
}

// The same requests through the real link: one buffered request per command, in = out.
TEST_F(ManualAxisCommandsTest, AJogAndItsStopReachTheDeviceWhole) {
  win32::testing::ScopedFakeDevice device("VOSDRV_MANUAL");
  // This scripted answer leaves both the jog and the stop pending, which the last two checks
  // depend on.
  device->Script(IoControlCode(DriverIoControl::HandlingMov), {win32::testing::Word(6, 1)});
  // With no link set, requests go to the device handle in DriverDevice().main, which the test
  // opens by hand on the fake device's name.
  SetCurrentDriverLink(nullptr);
  DriverDevice().main = win32::CreateFile(device.Name());
  ASSERT_NE(DriverDevice().main, win32::INVALID_HANDLE_VALUE);

  EXPECT_EQ(JogAxis("X", 300.0), 0);
  StopAxisCommand("X");
  // The requests are copied out, the device closed and the fixture's link put back before the
  // ASSERT below. A failure there returns at once and would skip any restoring placed after it.
  const auto requests = device->Requests();
  CloseDriverDevice();
  DriverDevice() = DriverHandles{};
  SetCurrentDriverLink(&driver_);

  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, IoControlCode(DriverIoControl::HandlingMov));
  EXPECT_EQ(requests[0].input.size(), 338u);
  EXPECT_EQ(requests[0].outLength, 338u);
  EXPECT_EQ(Decode(requests[0].input).target0, 1000000.0);
  // A stop is a shorter record of its own: code at 0, id at 2 and a double at 12, which ends at
  // 20. The buffer sent has exactly that size, not the 338 bytes of a motion request.
  EXPECT_EQ(requests[1].input.size(), 20u);
  EXPECT_EQ(ValueAt<int16_t>(requests[1].input, 0), 12);
  // Both pending: the jog keeps X until the driver ends it.
  EXPECT_EQ(OnList(MotionWaitList).size(), 2u);
  EXPECT_EQ(x_.busyFlag, 1);
}

// ---- refusals and blocking ----

TEST_F(ManualAxisCommandsTest, BusyAndBlockedAxesSendNothing) {
  x_.busyFlag = 1;
  EXPECT_EQ(JogAxis("X", 100.0), kJogBusy);
  // The first axis being busy is enough to refuse the whole pair, even though Y is free.
  EXPECT_EQ(JogAxisPair("X", "Y", 100.0), kJogBusy);
  EXPECT_EQ(MoveAxisTo("X", 1.0, 1.0, 1), kJogBusy);
  EXPECT_EQ(StartAxisCommand19("X"), kJogBusy);
  EXPECT_TRUE(driver_.Requests().empty());

  x_.busyFlag = 0;
  // The hold is cleared first so that kJogBlocked can only come from the stopped machine.
  MachineRunning = 0;
  EXPECT_EQ(JogAxis("X", 100.0), kJogBlocked);
  StopAxisCommand("X");  // a stopped machine has nothing to stop
  EXPECT_TRUE(driver_.Requests().empty());

  // The blocking global stops jogs, homing and moves, never stops.
  MachineRunning = 1;
  // The setting holds an index, not a flag: 5 selects GlobalVariables[5], and the value found
  // there decides. With 1.0 in that slot motion is blocked, and with 0.0 it is allowed again.
  Settings().GlobaleBloccoMovimentazione = 5;
  GlobalVariables[5] = 1.0;
  EXPECT_EQ(JogAxis("X", 100.0), kJogBlocked);
  EXPECT_EQ(JogAxis("S", 100.0), kJogBlocked);
  EXPECT_EQ(StartAxisCommand19("X"), kJogBlocked);
  EXPECT_EQ(MoveAxisTo("X", 1.0, 1.0, 1), kJogBlocked);
  EXPECT_TRUE(driver_.Requests().empty());
  EXPECT_EQ(x_.busyFlag, 0);
  StopAxisCommand("X");
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{12}));

  // The slot is read anew for each command, so clearing it lets the same jog through with no other
  // reset.
  GlobalVariables[5] = 0.0;
  EXPECT_EQ(JogAxis("X", 100.0), 0);
}

TEST_F(ManualAxisCommandsTest, RefusedRequestsAreLoggedAndFreeTheAxis) {
  struct Case {
    const char* name;
    int16_t code;
    std::function<int16_t()> run;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"jog", -8, [] { return JogAxis("X", 10.0); }, "Anomalia asse in manuale:43\rAsse: X"},
      {"move", 6, [] { return MoveAxisTo("X", 1.0, 1.0, 1); },
       "Anomalia asse in posizionamento:43\rAsse: X"},
      {"homing", 19, [] { return StartAxisCommand19("X"); },
       "Anomalia homing asse in manuale:43\rAsse: X"},
      {"stop", 12, [] { return StopAxisCommand("X"); },
       "Anomalia ferma asse in manuale:43\rAsse: X"},
      {"spindle", 24, [] { return JogAxis("S", 10.0); },
       "Anomalia mandrino in manuale:43\rMandrino: S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller only hears kManualRefused; the driver's status 43 survives in the log line,
    // between the prefix and the element name. The refusal must also undo the hold the command
    // took, or X would stay busy with nothing left to free it.
    driver_.Answer(c.code, {43, 0});
    EXPECT_EQ(c.run(), kManualRefused);
    EXPECT_EQ(LogCount(c.logged), 1);
    EXPECT_EQ(x_.busyFlag, 0);
    EXPECT_TRUE(OnList(MotionWaitList).empty()) << "completed at once";
  }
  // Homing that ends at once ends its pending state, refused or not.
  EXPECT_EQ(x_.stateBytes[0], 0);
  EXPECT_EQ(x_.completionFlag, 1);
}

// Without the pools (before the global set-up, after teardown) no command can be queued:
// nothing is sent, the element stays free, and the caller hears a refusal, never "started".
TEST_F(ManualAxisCommandsTest, ACommandThePoolsCannotHoldIsRefusedAndLogged) {
  const std::string kNotQueued = " comando non accodato, nessun record libero\r";
  // This record comes from no pool and stands for the task in the last case. The final check shows
  // that the failed stop attached no request argument to it.
  CommandRecord caller{};
  struct Case {
    const char* name;
    std::function<int16_t()> run;
    int16_t result;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"jog", [] { return JogAxis("X", 10.0); }, kManualRefused,
       "Anomalia asse in manuale:" + kNotQueued + "Asse: X"},
      {"pair jog", [] { return JogAxisPair("X", "Y", 10.0); }, kManualRefused,
       "Anomalia asse in manuale:" + kNotQueued + "Asse: X"},
      {"virtual axis jog", [] { return JogAxis("A", 10.0); }, kManualRefused,
       "Anomalia asse in manuale:" + kNotQueued + "Asse: A"},
      {"spindle jog", [] { return JogAxis("S", 10.0); }, kManualRefused,
       "Anomalia mandrino in manuale:" + kNotQueued + "Mandrino: S"},
      {"stop", [] { return StopAxisCommand("X"); }, kManualRefused,
       "Anomalia ferma asse in manuale:" + kNotQueued + "Asse: X"},
      {"spindle stop", [] { return StopAxisCommand("S"); }, kManualRefused,
       "Anomalia ferma mandrino in manuale:" + kNotQueued + "Mandrino: S"},
      {"homing", [] { return StartAxisCommand19("X"); }, kManualRefused,
       "Anomalia homing asse in manuale:" + kNotQueued + "Asse: X"},
      {"move", [] { return MoveAxisTo("X", 1.0, 1.0, 1); }, kManualRefused,
       "Anomalia asse in posizionamento:" + kNotQueued + "Asse: X"},
      {"stop for a task", [&caller] { return StopAxisCommandMo("X", &caller); }, kStopRefused,
       "Anomalia ferma asse in manuale:" + kNotQueued + "Asse: X"},
  };
  // The argument pool's list is what every command's request record comes from.
  struct ScopedNoPools {
    // Hiding the list header is enough to make every command fail to get its request record. The
    // destructor puts it back at the end of the test, after the last check, so that teardown finds
    // the pool again.
    ListHeader* saved = ArgumentList;
    ScopedNoPools() { ArgumentList = nullptr; }
    ~ScopedNoPools() { ArgumentList = saved; }
  } noPools;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases log the same text, for example the jog and the pair jog, which both name X. Their
    // counts go from 0 to 1 and then from 1 to 2, so each case is measured against its own
    // starting count.
    const int before = LogCount(c.logged);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_EQ(LogCount(c.logged), before + 1);
    EXPECT_TRUE(driver_.Requests().empty());
    EXPECT_EQ(x_.busyFlag, 0);
    EXPECT_EQ(x_.stateBytes[0], 0) << "a homing that never started is not pending";
  }
  EXPECT_EQ(caller.requestArgument, nullptr);
}

TEST_F(ManualAxisCommandsTest, ARelativeMoveWithoutAPositionIsRefusedAndSendsNothing) {
  // Status 1003 makes the read fail even though a position of 25.0 is there to be had. The status
  // alone decides, and code 6 must not follow, because a target built without a valid position
  // would send the axis to the wrong place.
  driver_.Answer(13, {1003, 0});
  driver_.Position(25.0);
  EXPECT_EQ(MoveAxisTo("X", 10.0, 500.0, 0), kMovePositionUnreadable);
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{13}));
  EXPECT_EQ(LogCount("Anomalia asse in posizionamento:1003\rAsse: X"), 1);
  EXPECT_EQ(x_.busyFlag, 0);
  EXPECT_TRUE(OnList(MotionWaitList).empty());
}

TEST_F(ManualAxisCommandsTest, ARelativeMoveReadsItsPositionFromWhoeverDrivesTheElement) {
  using M = DriveModule;
  struct Case {
    const char* what;
    const char* name;
    int16_t driverReadStatus;
    int16_t twinCatReadAnswer;  // -1: TwinCAT does not take the read
    int16_t result;
    std::vector<int16_t> driverCodes;
    std::vector<M> readOffers;  // modules offered the read
    double target;              // of the move sent, when one is
    const char* logged;         // "" for nothing
  };
  // Position reads pass over Pellor even though it is loaded, and end at the first module that
  // takes them. With TwinCAT taking the read, CanOpen and Controller are not asked.
  const std::vector<M> withoutPellor = {M::Etel, M::TwinCat, M::CanOpen, M::Controller};
  const std::vector<Case> cases = {
      {"a virtual side asks the driver alone", "A", 0, -1, 0, {13, 6}, {}, 35.0, ""},
      {"status 1002 is no refusal", "X", 1002, -1, 0, {13, 6}, withoutPellor, 35.0, ""},
      {"a module's read stops at it", "X", 0, 0, 0, {6}, {M::Etel, M::TwinCat}, 45.0, ""},
      {"a module that refuses the read stops the move",
       "X",
       0,
       9,
       kMovePositionUnreadable,
       {},
       {M::Etel, M::TwinCat},
       0.0,
       "Anomalia asse in posizionamento:9\rAsse: X"},
  };
  // A module's take cannot be withdrawn: the cases without one come first.
  modules_.LoadAll();
  // The driver offers 25.0 and the TwinCAT take 35.0, so the target shows who answered: 10 + 25 =
  // 35 for the driver, 10 + 35 = 45 for the module.
  driver_.Position(25.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.twinCatReadAnswer >= 0) modules_.Take(M::TwinCat, 13, c.twinCatReadAnswer, 35.0);
    // This drops the offers recorded by the case before. The take scripted just above has to
    // outlive it, as the last two cases depend on it.
    modules_.Clear();
    driver_.Clear();
    driver_.Answer(13, {c.driverReadStatus, 0});
    // Counting by the bare prefix catches any positioning line, so a case that expects no log
    // fails whatever status the line might carry.
    const int before = LogCount("Anomalia asse in posizionamento:");
    EXPECT_EQ(MoveAxisTo(c.name, 10.0, 500.0, 0), c.result);
    EXPECT_EQ(driver_.Codes(), c.driverCodes);
    EXPECT_EQ(modules_.OfferedModules(13), c.readOffers);
    if (c.result == 0) {
      const auto moves = driver_.WithCode(6);
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(ValueAt<double>(moves[0], 90), c.target);
    }
    const bool logs = c.logged[0] != '\0';
    EXPECT_EQ(LogCount("Anomalia asse in posizionamento:"), before + (logs ? 1 : 0));
    if (logs) {
      EXPECT_EQ(LogCount(c.logged), 1);
    }
    // No pending answer is scripted for code 6 here, so an accepted move ends at once and frees
    // its element, as a refused one does. abscissaState is the hold for A.
    EXPECT_EQ(x_.busyFlag, 0);
    EXPECT_EQ(pair_.abscissaState.busyFlag, 0);
    Drain();
  }
}

TEST_F(ManualAxisCommandsTest, ANameTooLongForItsEntryIsNeverSentAndLoggedOnce) {
  // The entry's name field is 8 bytes, and these 8 letters leave no room for a terminating zero.
  // The command is dropped with result 0, as for an unknown name, and repeated attempts through
  // any of the operations add no second log line.
  EXPECT_EQ(JogAxis("ABCDEFGH", 10.0), 0);
  EXPECT_EQ(JogAxis("ABCDEFGH", 10.0), 0);
  StopAxisCommand("ABCDEFGH");
  StartAxisCommand19("ABCDEFGH");
  // A second name that does not fit drops the whole pair: X is neither sent alone nor left held.
  EXPECT_EQ(JogAxisPair("X", "ABCDEFGH", 10.0), 0);
  EXPECT_TRUE(driver_.Requests().empty());
  EXPECT_EQ(long_.busyFlag, 0);
  EXPECT_EQ(x_.busyFlag, 0);
  EXPECT_EQ(LogCount("ABCDEFGH"), 1);
}

TEST_F(ManualAxisCommandsTest, UnknownNamesAreNoError) {
  EXPECT_EQ(JogAxis("Q", 10.0), 0);
  // Which names count as known depends on the operation. S can be jogged alone, yet as the first
  // of a pair or as the target of a move it is treated like the unknown Q, with result 0 and
  // nothing sent.
  EXPECT_EQ(JogAxisPair("S", "X", 10.0), 0) << "a pair jog never names a spindle first";
  StopAxisCommand("Q");
  StartAxisCommand19("A");  // homing is for physical axes only
  EXPECT_EQ(MoveAxisTo("S", 1.0, 1.0, 1), 0);
  EXPECT_TRUE(driver_.Requests().empty());
}

// ---- stops ----

TEST_F(ManualAxisCommandsTest, AVirtualStopFreesItsSideWhileTheDriverKeepsItPending) {
  driver_.Answer(-8, kPending);
  driver_.Answer(12, kPending);
  JogAxis("B", 10.0);
  EXPECT_EQ(pair_.ordinateState.busyFlag, 1);
  StopAxisCommand("B");
  // The side is free although the driver still has both jog and stop pending. A physical axis
  // differs: in AJogAndItsStopReachTheDeviceWhole, X stays held by its pending jog after the stop.
  EXPECT_EQ(pair_.ordinateState.busyFlag, 0);
  const auto stops = driver_.WithCode(12);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].size(), 20u);
  EXPECT_EQ(ValueAt<int16_t>(stops[0], 2), -5);
  EXPECT_EQ(ValueAt<double>(stops[0], 12), 10.0);
}

TEST_F(ManualAxisCommandsTest, StopOfAPhysicalAxisEndsItsHoming) {
  driver_.Answer(19, kPending);
  StartAxisCommand19("X");
  // While homing runs, stateBytes[0] is 1 and completionFlag is 0. The stop has to flip both and
  // drop the hold, even though the driver never reported the homing as ended.
  EXPECT_EQ(x_.stateBytes[0], 1);
  EXPECT_EQ(x_.completionFlag, 0);
  StopAxisCommand("X");
  EXPECT_EQ(x_.busyFlag, 0);
  EXPECT_EQ(x_.stateBytes[0], 0);
  EXPECT_EQ(x_.completionFlag, 1);
}

TEST_F(ManualAxisCommandsTest, StopForATaskWaitsWhileTheDriverKeepsItPending) {
  CommandRecord* task = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    task = CommandPool.NewCommand(ProcessStepList);
    // An arbitrary code, set so that the check further down can show the stop overwrote it with
    // AxisStop.
    task->commandCode = 77;
  }
  x_.busyFlag = 1;
  driver_.Answer(12, kPending);
  // This form queues no command of its own. It turns the caller's task into the waiting one,
  // moving it to MotionWaitList and noting in returnList where it has to go back to.
  EXPECT_EQ(StopAxisCommandMo("X", task), 0);
  EXPECT_EQ(x_.busyFlag, 0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->returnList, ProcessStepList);
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::AxisStop));
  ASSERT_NE(task->requestArgument, nullptr);
  EXPECT_EQ(reinterpret_cast<VosDrvCommandRecord*>(task->requestArgument->data)->code, 12);

  // Refused at once: the task goes on with -113 and the refusal is logged.
  {
    win32::Guard guard(ExecutiveLock());
    // Nothing ends the pending stop in this test, so the task is moved back by hand. The next stop
    // must start from a task on ProcessStepList for the owner check after it to mean anything.
    CommandPool.MoveCommand(MotionWaitList, ProcessStepList, task);
  }
  driver_.Answer(12, {43, 0});
  EXPECT_EQ(StopAxisCommandMo("Y", task), kStopRefused);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(LogCount("Anomalia ferma asse in manuale:43\rAsse: Y"), 1);
  driver_.Answer(24, {43, 0});
  EXPECT_EQ(StopAxisCommandMo("S", task), kStopRefused);
  EXPECT_EQ(LogCount("Anomalia ferma mandrino in manuale:43\rMandrino: S"), 1);
  {
    // A refused stop leaves the task on its list, so the test finishes it itself, under the lock
    // as with the other pool calls.
    win32::Guard guard(ExecutiveLock());
    FinishCommand(task);
  }
}

// ---- module orders ----

TEST_F(ManualAxisCommandsTest, ModulesAreOfferedRequestsInTheirOrder) {
  using M = DriveModule;
  // All modules are loaded but none is told to take anything, so each request passes along the
  // whole chain and the recorded offers show the full order.
  modules_.LoadAll();
  driver_.Position(25.0);
  JogAxis("X", 10.0);
  StopAxisCommand("X");
  StartAxisCommand19("Y");
  MoveAxisTo("X", 1.0, 1.0, 0);
  const std::vector<M> withoutPellor = {M::Etel, M::TwinCat, M::CanOpen, M::Controller};
  const std::vector<M> every = {M::Etel, M::TwinCat, M::CanOpen, M::Pellor, M::Controller};
  // Modules see a jog as type 101, while the driver gets the same jog as code -8. Jogs and
  // position reads leave Pellor out; stops, homing and moves include it.
  EXPECT_EQ(modules_.OfferedModules(101), withoutPellor);
  EXPECT_EQ(modules_.OfferedModules(12), every);
  EXPECT_EQ(modules_.OfferedModules(19), every);
  EXPECT_EQ(modules_.OfferedModules(13), withoutPellor);
  EXPECT_EQ(modules_.OfferedModules(6), every);
  for (const auto& offer : modules_.Offers()) {
    if (offer.type != 12) continue;
    // A module sees a stop as a one-entry motion request, as long as one.
    EXPECT_EQ(offer.count, 1);
    EXPECT_EQ(offer.name, "X");
    EXPECT_GE(offer.length, 82 + 16) << "the entry lies inside the record's length";
  }
  // Nobody took them: each reached the driver, the stop with its value whole.
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-8, 12, 19, 13, 6}));
  EXPECT_EQ(ValueAt<double>(driver_.WithCode(12)[0], 12), 10.0);

  // Virtual axes and spindles go to the driver alone.
  modules_.Clear();
  JogAxis("A", 1.0);
  StopAxisCommand("A");
  JogAxis("S", 1.0);
  EXPECT_TRUE(modules_.Offers().empty());
}

TEST_F(ManualAxisCommandsTest, AModuleThatTakesARequestKeepsItFromTheDriver) {
  using M = DriveModule;
  modules_.LoadAll();
  // What a non-zero answer means depends on the request: 1 for the homing leaves it waiting with
  // the axis held, while 7 for the move is a refusal. The last argument for type 13 is the
  // position handed back.
  modules_.Take(M::CanOpen, 12, 0);
  modules_.Take(M::TwinCat, 101, 0);
  modules_.Take(M::Etel, 19, 1);
  modules_.Take(M::Controller, 6, 7);
  modules_.Take(M::TwinCat, 13, 0, 40.0);

  // A jog the module finished at once: done, the axis held until a stop.
  EXPECT_EQ(JogAxis("X", 10.0), 0);
  EXPECT_EQ(x_.busyFlag, 1);
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  // The stop waits on the module's list; the axis is free.
  StopAxisCommand("X");
  EXPECT_EQ(x_.busyFlag, 0);
  EXPECT_EQ(OnList(CanOpenWaitList).size(), 1u);
  // Homing answered non-zero waits on the motion-wait list, the axis held.
  StartAxisCommand19("Y");
  EXPECT_EQ(y_.busyFlag, 1);
  EXPECT_EQ(OnList(MotionWaitList).size(), 1u);
  // A move refused by the controller module is logged and ends; the position came from
  // TwinCAT (40 + 5).
  y_.busyFlag = 0;
  EXPECT_EQ(MoveAxisTo("Y", 5.0, 1.0, 0), kManualRefused);
  EXPECT_EQ(LogCount("Anomalia asse in posizionamento:7\rAsse: Y"), 1);
  EXPECT_EQ(y_.busyFlag, 0);
  EXPECT_TRUE(driver_.Requests().empty());
}

TEST_F(ManualAxisCommandsTest, AModuleIsGivenTheCommandsTokenAndItsDoneReportFinishesIt) {
  using M = DriveModule;
  modules_.Load(M::Controller);
  for (int type : {6, 12, 19, 101}) modules_.Take(M::Controller, type, 0);
  EXPECT_EQ(MoveAxisTo("X", 5.0, 1.0, 1), 0);
  EXPECT_EQ(JogAxis("Y", 10.0), 0);
  // The stop has to come between the two: the jog holds Y, and the homing would otherwise return
  // kJogBusy.
  StopAxisCommand("Y");
  EXPECT_EQ(StartAxisCommand19("Y"), 0);
  std::vector<int> tokens;
  for (const server_testing::ModuleOffer& offer : modules_.Offers()) {
    if (offer.type == 13) continue;  // a position read waits for nobody
    EXPECT_NE(offer.token, 0) << "type " << offer.type;
    tokens.push_back(offer.token);
  }
  ASSERT_EQ(tokens.size(), 4u);
  // The move, the stop and the homing wait at the module until it reports their tokens; the
  // move and the homing hold their axes until then.
  ASSERT_EQ(OnList(ControllerWaitList).size(), 3u);
  EXPECT_EQ(x_.busyFlag, 1);
  EXPECT_EQ(y_.busyFlag, 1);
  // All four tokens are reported although only three commands wait. The jog ended at once, so its
  // token matches nothing on the list and must do no harm there.
  for (int token : tokens) DriveDoneCallbackController(token);
  EXPECT_TRUE(OnList(ControllerWaitList).empty());
  EXPECT_EQ(x_.busyFlag, 0) << "the move's end frees the axis";
  EXPECT_EQ(y_.busyFlag, 0) << "the homing's end frees the axis";
}

// While a module moves an axis the axis reads busy (register 28), so a client waiting for it
// to rest waits for the module's end, and a second move is the server's to refuse, not the
// module's (which would log its 18).
TEST_F(ManualAxisCommandsTest, AMoveAModuleTakesHoldsItsAxisUntilTheModulesDone) {
  using M = DriveModule;
  modules_.Load(M::CanOpen);
  modules_.Take(M::CanOpen, 6, 0);
  ASSERT_EQ(MoveAxisTo("X", 5.0, 1.0, 1), 0);
  EXPECT_EQ(x_.busyFlag, 1);
  EXPECT_EQ(MoveAxisTo("X", 6.0, 1.0, 1), kJogBusy);
  ASSERT_EQ(modules_.OfferedModules(6).size(), 1u) << "the second move is not offered";
  // The refused second move was not offered, so the last offer is still the first move's and its
  // token is the one that frees X.
  const int token = modules_.Offers().back().token;
  DriveDoneCallbackCanOpen(token);
  EXPECT_EQ(x_.busyFlag, 0);
  EXPECT_TRUE(OnList(CanOpenWaitList).empty());
  EXPECT_EQ(MoveAxisTo("X", 6.0, 1.0, 1), 0);
  EXPECT_EQ(modules_.OfferedModules(6).size(), 2u);
}

TEST_F(ManualAxisCommandsTest, AStopNoModuleTakesReachesTheDriver) {
  // A task stopping a module-driven axis: the stop goes to the driver when no module has it.
  x_.kindBoardTransducerPosition = 2928;
  modules_.Load(DriveModule::Pellor);
  CommandRecord* task = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    task = CommandPool.NewCommand(ProcessStepList);
  }
  // Pellor is loaded without a take, so it is offered the stop and declines, and code 12 goes on
  // to the driver. No pending answer is scripted, so the stop ends at once and the task stays on
  // ProcessStepList.
  EXPECT_EQ(StopAxisCommandMo("X", task), 0);
  EXPECT_EQ(modules_.OfferedModules(12), (std::vector<DriveModule>{DriveModule::Pellor}));
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{12}));
  EXPECT_EQ(task->owner, ProcessStepList) << "the task does not wait for a module's stop";
  win32::Guard guard(ExecutiveLock());
  FinishCommand(task);
}

// ---- two callers, one axis ----

TEST_F(ManualAxisCommandsTest, TwoCallersJoggingOneAxisStartItOnce) {
  // The winner's jog has to stay pending so that it still holds X when the other caller arrives.
  // If it could end early, both calls might succeed one after the other.
  driver_.Answer(-8, kPending);
  constexpr int kRounds = 1000;
  std::vector<int16_t> results[2];
  // Both barriers count three: the two callers and the main thread. start releases the callers
  // together, and done tells the main thread that both results are stored.
  std::barrier start(3);
  std::barrier done(3);
  auto caller = [&](int who) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      results[who].push_back(JogAxis("X", 100.0));
      done.arrive_and_wait();
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  // Bad rounds are counted instead of asserted inside the loop. A fatal assertion there would
  // return while both threads are still joinable, and their destructors would end the program
  // through std::terminate.
  int badRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    const int16_t r0 = results[0][round], r1 = results[1][round];
    // A good round has exactly one request at the driver and one caller with 0, the other with 1
    // for busy. Either caller may win.
    if (driver_.Requests().size() != 1 || !((r0 == 0 && r1 == 1) || (r0 == 1 && r1 == 0)))
      ++badRounds;
    // The reset happens between done and the next start, when the callers can do no more than wait
    // at the barrier, so it cannot overlap a jog.
    driver_.Clear();
    Drain();
    x_.busyFlag = 0;
  }
  a.join();
  b.join();
  EXPECT_EQ(badRounds, 0);
}

// ---- owners ----

TEST_F(ManualAxisCommandsTest, AnOwnerThatGoesStopsOnlyWhatItStillHolds) {
  driver_.Answer(-8, kPending);
  driver_.Answer(24, kPending);
  // Only the addresses matter: they identify the owners and are compared as pointers, and the
  // values are not used.
  int ownerA = 0, ownerB = 0;
  JogAxis("X", 10.0, &ownerA);
  JogAxis("S", 10.0, &ownerA);
  JogAxis("Y", 10.0, &ownerB);
  JogAxis("A", 10.0, &ownerA);
  StopAxisCommand("A");  // any stop ends the ownership
  // Forgetting the jogs and the stop of A leaves only what StopJogsOwnedBy sends to be counted.
  driver_.Clear();

  StopJogsOwnedBy(&ownerA);
  const auto sent = driver_.Requests();
  // Of the four jogs two are left for this owner: X gets a stop with code 12 and S a code 24
  // request with speed 0.0. A was already stopped and Y belongs to ownerB, so neither is touched.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 0), 12);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 2), -2) << "X";
  EXPECT_EQ(ValueAt<int16_t>(sent[1], 0), 24);
  EXPECT_EQ(ValueAt<double>(sent[1], 20), 0.0);
  EXPECT_EQ(JogOwnerOf(FindManualElement("Y", ManualSearch::AxesAndSpindles)), &ownerB);
  EXPECT_EQ(JogOwnerOf(FindManualElement("X", ManualSearch::AxesAndSpindles)), nullptr);

  driver_.Clear();
  StopJogsOwnedBy(&ownerA);  // nothing left
  EXPECT_TRUE(driver_.Requests().empty());
}

}  // namespace
