/*
 * Runs the global machine operations, such as cycle start, hold, servo on, emergency and stop,
 * against a scripted driver and checks what they send, what they leave waiting, what they log and
 * which machine words they change. A typical test scripts answers per request code, calls an
 * operation, then calls HandleMotionEvent to poll whatever still waits on MotionWaitList. The
 * lists, machine words, axis and output tables and hooks are process-wide, so the fixtures reset
 * them on entry and exit, and table-driven tests also reset the driver and the log file between
 * cases. Later tests cover clearing the head areas, module axes, the wait for driver readiness,
 * and StopAllTasks with its locking and release order. Tests that need time to pass install a
 * manual clock and advance it by hand.
 */
#include "server/executive/global_operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "server/com/event_signal_methods.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/motion_signal_rows.h"
#include "server/records/command_lists.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_channels.h"
#include "server/testing/scripted_global_driver.h"

namespace {

using server_testing::ScriptedAnswer;
using server_testing::ScriptedGlobalDriver;

// The first number is the status, the second the pending word. A running request therefore reads
// status 0 with pending 1, and a finished one 0 with 0.
constexpr ScriptedAnswer kPending{0, 1};
constexpr ScriptedAnswer kDone{0, 0};
constexpr ScriptedAnswer kRefused{1003, 0};

// A manual clock made the current clock for one scope, restored however the test leaves.
struct ScopedManualClock {
  // The member is built before this body runs and outlives the destructor's body, so the installed
  // pointer is valid for as long as it is current.
  ScopedManualClock() { win32::SetCurrentClock(&clock); }
  ~ScopedManualClock() { win32::SetCurrentClock(nullptr); }
  win32::ManualClock clock;
};

// Positions count from 1, and the first null marks the end, so an empty list gives an empty
// vector. The pointers are the pool's own records, not copies, and no lock is taken here.
std::vector<CommandRecord*> OnList(CommandList* list) {
  std::vector<CommandRecord*> out;
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(list, p);
    if (c == nullptr) return out;
    out.push_back(c);
  }
}

// Keeps the list's order, so comparing with {91} checks the code and also that nothing else waits.
std::vector<int32_t> CodesOn(CommandList* list) {
  std::vector<int32_t> codes;
  for (CommandRecord* c : OnList(list)) codes.push_back(c->commandCode);
  return codes;
}

// Records the drive modules' SendCommand calls; the loaded modules are the test's.
class RecordingModuleHooks final : public GlobalOperationHooks {
 public:
  struct Call {
    DriveModule module;
    std::string axis;
    std::string command;
    double value;
  };
  // ModuleLoaded answers from this list alone; a module absent from it counts as not loaded.
  std::vector<DriveModule> loaded;
  std::vector<Call> calls;
  std::vector<CommandRecord*> releasedPrograms;

  bool ModuleLoaded(DriveModule module) const override {
    for (DriveModule m : loaded) {
      if (m == module) return true;
    }
    return false;
  }
  void ModuleAxisCommand(DriveModule module, const char* axisName, const char* command, int count,
                         double* value) override {
    // A call without a value is stored as -99.0, which keeps it apart from the real 0.0 that a
    // power-off sends.
    calls.push_back({module, axisName, command, count > 0 && value ? *value : -99.0});
  }
  // Stores the pointer in call order. Tests compare identity and order, so the record need not be
  // alive afterwards.
  void ReleaseTaskPrograms(CommandRecord* command) override { releasedPrograms.push_back(command); }
};

// Completes the first command again and again until position 1 is empty. The loop ends because
// completing a command takes it off the list, and one guard covers the whole run.
void DrainMotionWaitList() {
  win32::Guard guard(ExecutiveLock());
  while (CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, 1)) CompleteCommand(c);
  // A case that leaves a stop pending leaves this word at 1; without clearing it, the next case
  // would start as if a stop were still running.
  StopInProgress = 0;
}

class GlobalOperationsTest : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so the pools environment and the scripted
  // driver already exist when the words are reset and the handle pools set up.
  GlobalOperationsTest() {
    ResetMachineStateWords();
    InitHandlePools();
  }
  // The hooks object belongs to a derived fixture and has already been destroyed when this body
  // runs, so the registration is just cleared here.
  ~GlobalOperationsTest() override {
    SetGlobalOperationHooks(nullptr);
    ResetMachineStateWords();
  }

  // A missing log reads as an empty string, so a case may either empty the file or remove it
  // beforehand and still expect "".
  std::string Log() const {
    const std::string path = folder_.File("VosError.txt");
    return server_testing::FileExists(path) ? server_testing::ReadWholeFile(path) : std::string();
  }

  // Members are built from top to bottom and destroyed in reverse, so the driver goes first and
  // the folder last.
  server_testing::ScopedSystemFolder folder_;
  server_testing::ScopedSettings settings_;
  server_testing::ExecutivePoolsEnvironment pools_;
  ScriptedGlobalDriver driver_;
};

// ---- the operations' first sends, as a table ----

struct FirstSendCase {
  const char* name;
  std::function<void()> run;
  // Answers are taken in order, per request code. A code without an entry is answered as done,
  // which the rows with an empty script rely on.
  std::map<int16_t, std::vector<ScriptedAnswer>> script;
  std::vector<int16_t> codes;    // requests sent, in order
  std::vector<int16_t> ids;      // their handle ids
  std::vector<int32_t> waiting;  // pseudo-commands left on the motion-wait list
  const char* logged;            // a refusal line, or null for an empty log
};

// Checks the state right after the call, before any motion signal. Cycle start shows the two-step
// pattern: -5 goes out under handle id -131, and -6 under -130 follows at once only if -5 is
// already done. With -5 pending the log holds {-5} alone. In both cases command 91 stays on the
// list.
TEST_F(GlobalOperationsTest, EachOperationSendsItsRequestsAndLeavesOrCompletesItsCommand) {
  // The rows differ in how they treat a refusal that still reports pending. A hold answered {1003,
  // 1} logs the refusal and leaves nothing waiting, while an emergency answered the same way logs
  // it and keeps command 99 on the list. Answered {1003, 0}, the emergency ends at once.
  const std::vector<FirstSendCase> cases = {
      {"cycle start done",
       [] { SendCycleStartCommand(); },
       {},
       {-5, -6},
       {-131, -130},
       {91},
       nullptr},
      {"cycle start pending",
       [] { SendCycleStartCommand(); },
       {{-5, {kPending}}},
       {-5},
       {-131},
       {91},
       nullptr},
      {"cycle start refused",
       [] { SendCycleStartCommand(); },
       {{-5, {kRefused}}},
       {-5},
       {-131},
       {},
       "codice -5, stato 1003"},
      {"cycle start second refused",
       [] { SendCycleStartCommand(); },
       {{-6, {kRefused}}},
       {-5, -6},
       {-131, -130},
       {},
       "codice -6, stato 1003"},
      {"cycle start second answered 1002: ends, no refusal",
       [] { SendCycleStartCommand(); },
       {{-6, {{1002, 0}}}},
       {-5, -6},
       {-131, -130},
       {},
       nullptr},
      {"hold pending",
       [] { SendHoldCommand(10.0); },
       {{-4, {kPending}}},
       {-4},
       {-129},
       {92},
       nullptr},
      {"hold refused while pending",
       [] { SendHoldCommand(10.0); },
       {{-4, {{1003, 1}}}},
       {-4},
       {-129},
       {},
       "codice -4, stato 1003"},
      {"servo on accepted 1002",
       [] { SendServoOnCommand(10.0); },
       {{-2, {{1002, 0}}}},
       {-2},
       {-31},
       {},
       nullptr},
      {"servo on refused",
       [] { SendServoOnCommand(10.0); },
       {{-2, {kRefused}}},
       {-2},
       {-31},
       {},
       "codice -2, stato 1003"},
      {"emergency refused not pending",
       [] { SendEmergencyCommandToDriver(10.0); },
       {{-3, {kRefused}}},
       {-3},
       {-31},
       {},
       "codice -3, stato 1003"},
      {"emergency refused pending",
       [] { SendEmergencyCommandToDriver(10.0); },
       {{-3, {{1003, 1}}}},
       {-3},
       {-31},
       {99},
       "codice -3, stato 1003"},
      {"shutdown failed call",
       [] { SendShutdownMotionCommand(10.0); },
       {{-15, {{1000, 0}}}},
       {-15},
       {-31},
       {},
       "codice -15, stato 1000"},
      {"stop done", [] { ClearHeadAreas(10.0); }, {}, {-7}, {-31}, {}, nullptr},
      {"stop pending",
       [] { ClearHeadAreas(10.0); },
       {{-7, {kPending}}},
       {-7},
       {-31},
       {93},
       nullptr},
  };
  for (const FirstSendCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGlobalDriver& driver = driver_;
    // Drops the previous case's script and recorded requests, so the codes collected below belong
    // to this case alone.
    driver.Reset();
    ResetMachineStateWords();
    // The log file is shared by the cases. Emptied here, it cannot let an earlier refusal satisfy
    // the search below.
    server_testing::WriteWholeFile(folder_.File("VosError.txt"), "");
    for (const auto& [code, answers] : c.script) driver.Answer(code, answers);
    c.run();
    std::vector<int16_t> codes, ids;
    for (const auto& r : driver.Log()) {
      // The table lists numbered requests, but a stop also sends service requests through the same
      // driver, and those would otherwise appear among the codes.
      if (r.service) continue;
      codes.push_back(r.code);
      ids.push_back(r.id);
    }
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(CodesOn(MotionWaitList), c.waiting);
    if (c.logged != nullptr) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log(), "");
    }
    // The word must agree with the list: 1 exactly when a stop, command 93, is still waiting, and
    // 0 for the other rows, including a stop that was done at once.
    EXPECT_EQ(StopInProgress.load(), c.waiting == std::vector<int32_t>{93} ? 1 : 0);
    DrainMotionWaitList();
  }
}

// With nothing scripted each request is done at once, so cycle start contributes two log entries
// and the hold one. Cycle start takes no argument and sends 120.0.
TEST_F(GlobalOperationsTest, RequestsCarryTheirValues) {
  SendCycleStartCommand();
  SendHoldCommand(7.5);
  const auto log = driver_.Log();
  // Fatal on purpose, because the lines below index the log and would read past its end if a
  // request were absent.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].value, 120.0);
  EXPECT_EQ(log[1].value, 120.0);  // the second request keeps the record's value
  EXPECT_EQ(log[2].value, 7.5);
  EXPECT_EQ(HoldActive.load(), 1);
  // An accepted cycle start lifts the hold that the previous call set, so the flag falls from 1 to
  // 0.
  SendCycleStartCommand();
  EXPECT_EQ(HoldActive.load(), 0);
}

TEST_F(GlobalOperationsTest, AHoldTheCoreRefusesLeavesTheHoldFlagAsItWas) {
  // Both starting values are needed. From 0, a flag raised before the answer was known would show;
  // from 1, a flag cleared on refusal would show.
  for (const int16_t before : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(before);
    HoldActive = before;
    driver_.Answer(-4, {kRefused});
    EXPECT_EQ(SendHoldCommand(10.0), GlobalOutcome::Refused);
    EXPECT_EQ(HoldActive.load(), before);
  }
  // The counterpart of the loop: with the same call accepted, the flag does go from 0 to 1, so the
  // unchanged values above come from the refusal.
  driver_.Answer(-4, {kDone});
  HoldActive = 0;
  EXPECT_EQ(SendHoldCommand(10.0), GlobalOutcome::Accepted);
  EXPECT_EQ(HoldActive.load(), 1);
  EXPECT_NE(Log().find("codice -4, stato 1003"), std::string::npos);
}

// ---- the motion-signal rows finish what waits ----

TEST_F(GlobalOperationsTest, APendingCycleStartWaitsUntilTheMotionSignalSeesItDone) {
  // One answer for the first send and one for each of two polls. The first signal reads pending
  // and changes nothing; the second reads done and moves the command on to -6.
  driver_.Answer(-5, {kPending, kPending, kDone});
  // The core's resume ends at once; sent again it refuses, the machine running already.
  driver_.Answer(-6, {kDone, {25, 0}});
  SendCycleStartCommand();
  ASSERT_EQ(CodesOn(MotionWaitList), (std::vector<int32_t>{91}));

  HandleMotionEvent();  // still pending
  EXPECT_EQ(CodesOn(MotionWaitList), (std::vector<int32_t>{91}));
  HandleMotionEvent();  // done: the second request, which waits in its turn
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-5, -5, -5, -6}));
  EXPECT_EQ(driver_.Requests(-6).at(0).id, -130);
  EXPECT_EQ(CodesOn(MotionWaitList), (std::vector<int32_t>{91}));
  HandleMotionEvent();  // the -6 answered done: nothing sent again
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-5, -5, -5, -6}));
  // The third signal ends the command from the answer already held. Had it sent -6 again, the
  // scripted status 25 would have been used and a fourth code pair would break the sequence above.
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_EQ(Log(), "");
}

// Only a pending request is polled: a finished one sent again would be a new request.
TEST_F(GlobalOperationsTest, ACycleStartDoneAtOnceEndsAtTheSignalWithoutASecondResume) {
  // The second answer is a tripwire: a repeated -6 would get status 25, and both the code list and
  // the empty-log check would fail.
  driver_.Answer(-6, {kDone, {25, 0}});
  SendCycleStartCommand();
  ASSERT_EQ(CodesOn(MotionWaitList), (std::vector<int32_t>{91}));
  HandleMotionEvent();
  EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{-5, -6}));
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_EQ(Log(), "");
}

// Ties the number of motion signals to the scripted answers. A hold scripted pending, pending,
// done uses the first answer at the send and the other two at the signals, so it needs exactly 2
// events.
TEST_F(GlobalOperationsTest, RowsCompleteByTheirRules) {
  struct Case {
    const char* name;
    std::function<void()> run;
    int16_t code;
    std::vector<ScriptedAnswer> answers;  // first send, then the polls
    int events;                           // motion events until the list is empty
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"hold done", [] { SendHoldCommand(10.0); }, -4, {kPending, kPending, kDone}, 2, nullptr},
      {"hold refused on the poll",
       [] { SendHoldCommand(10.0); },
       -4,
       {kPending, kRefused},
       1,
       "codice -4, stato 1003"},
      {"servo on done", [] { SendServoOnCommand(10.0); }, -2, {kPending, kDone}, 1, nullptr},
      {"emergency refused on the poll",
       [] { SendEmergencyCommandToDriver(10.0); },
       -3,
       {kPending, kRefused},
       1,
       "codice -3, stato 1003"},
      {"shutdown done",
       [] { SendShutdownMotionCommand(10.0); },
       -15,
       {kPending, kDone},
       1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGlobalDriver& driver = driver_;
    driver.Reset();
    server_testing::WriteWholeFile(folder_.File("VosError.txt"), "");
    driver.Answer(c.code, c.answers);
    c.run();
    // The list must be non-empty before each signal and empty after the last, so a command that
    // ends one signal early fails as surely as one that ends late.
    for (int e = 0; e < c.events; ++e) {
      EXPECT_FALSE(OnList(MotionWaitList).empty()) << "event " << e;
      HandleMotionEvent();
    }
    EXPECT_TRUE(OnList(MotionWaitList).empty());
    if (c.logged)
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    else
      EXPECT_EQ(Log(), "");
    DrainMotionWaitList();
  }
}

// A servo on of a machine already on: the core has nothing to switch on (status 1); the
// machine is on as asked, nothing is recorded. The same answer to a machine that is off, or
// whose servo on still runs, is a refusal as ever.
TEST_F(GlobalOperationsTest, ASecondServoOnOfAMachineOnIsNoRefusal) {
  // Status 1 without pending. The same answer goes to the three cases, so any difference in
  // outcome comes from the two machine words alone.
  constexpr ScriptedAnswer kNothingToSwitchOn{1, 0};
  struct Case {
    const char* what;
    int16_t running;
    int16_t pending;
    GlobalOutcome outcome;
    bool logged;
  };
  for (const Case& c : {Case{"on", 1, 0, GlobalOutcome::Accepted, false},
                        Case{"off", 0, 0, GlobalOutcome::Refused, true},
                        Case{"still coming on", 1, 1, GlobalOutcome::Refused, true}}) {
    driver_.Reset();
    // Here the file is removed instead of emptied; Log() reads both as an empty string.
    std::remove(folder_.File("VosError.txt").c_str());
    driver_.Answer(-2, {kNothingToSwitchOn});
    // Both words are set before the call because the operation judges status 1 by them: running 1
    // with pending 0 gives Accepted, while 0/0 and 1/1 give Refused.
    MachineRunning = c.running;
    ServoOnPending = c.pending;
    EXPECT_EQ(SendServoOnCommand(10.0), c.outcome) << c.what;
    // Compares presence with the expected flag, so the check works both ways: the line must be
    // there for the refusals and absent for the machine that is already on.
    EXPECT_EQ(Log().find("Comando globale rifiutato") != std::string::npos, c.logged)
        << c.what << ": " << Log();
    EXPECT_TRUE(OnList(MotionWaitList).empty()) << c.what;
    ServoOnPending = 0;
    DrainMotionWaitList();
  }
  // The last case leaves the word at 1, and it is shared state, so it is withdrawn by hand.
  MachineRunning = 0;
}

// ServoOnPending stands while the servo-on request runs at the driver, and only then.
TEST_F(GlobalOperationsTest, ServoOnPendingLastsWhileTheServoOnRequestRuns) {
  driver_.Reset();
  // The word is expected to follow these answers: 1 after the send, still 1 after the first
  // signal, 0 after the second.
  driver_.Answer(-2, {kPending, kPending, kDone});
  SendServoOnCommand(10.0);
  EXPECT_EQ(ServoOnPending.load(), 1);
  HandleMotionEvent();
  EXPECT_EQ(ServoOnPending.load(), 1) << "still running";
  HandleMotionEvent();
  EXPECT_EQ(ServoOnPending.load(), 0);
  driver_.Reset();
  driver_.Answer(-2, {kDone});
  SendServoOnCommand(10.0);
  EXPECT_EQ(ServoOnPending.load(), 0) << "done at once";
  driver_.Reset();
  // The request is left pending with no signal sent, so StopAllTasks is what must bring the word
  // back to 0.
  driver_.Answer(-2, {kPending});
  SendServoOnCommand(10.0);
  ASSERT_EQ(ServoOnPending.load(), 1);
  StopAllTasks();
  EXPECT_EQ(ServoOnPending.load(), 0) << "a reset that empties the list ends the wait too";
  DrainMotionWaitList();
}

// 91-94 look at the status before the pending word: a refusal the driver answers while it
// still reports the request pending ends the command at the next signal.
TEST_F(GlobalOperationsTest, ARefusalAnsweredWhilePendingEndsTheCommandAtTheNextSignal) {
  // The status alone must decide here. A poll that looked at the pending word first would keep the
  // command waiting, as the emergency's command does in the first-send table.
  constexpr ScriptedAnswer kRefusedPending{1003, 1};
  struct Case {
    const char* name;
    std::function<void()> run;
    std::map<int16_t, std::vector<ScriptedAnswer>> script;  // first send, then the polls
    int32_t pseudo;
    const char* logged;
  };
  // In the row for the second request -5 has no script, so it is done at once and the pending -6
  // is what the signal polls. The other rows refuse the request that was sent first.
  const std::vector<Case> cases = {
      {"cycle start",
       [] { SendCycleStartCommand(); },
       {{-5, {kPending, kRefusedPending}}},
       91,
       "codice -5, stato 1003"},
      {"cycle start's second request",
       [] { SendCycleStartCommand(); },
       {{-6, {kPending, kRefusedPending}}},
       91,
       "codice -6, stato 1003"},
      {"hold",
       [] { SendHoldCommand(10.0); },
       {{-4, {kPending, kRefusedPending}}},
       92,
       "codice -4, stato 1003"},
      {"stop",
       [] { ClearHeadAreas(10.0); },
       {{-7, {kPending, kRefusedPending}}},
       93,
       "codice -7, stato 1003"},
      {"servo on",
       [] { SendServoOnCommand(10.0); },
       {{-2, {kPending, kRefusedPending}}},
       94,
       "codice -2, stato 1003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    server_testing::WriteWholeFile(folder_.File("VosError.txt"), "");
    for (const auto& [code, answers] : c.script) driver_.Answer(code, answers);
    c.run();
    ASSERT_EQ(CodesOn(MotionWaitList), std::vector<int32_t>{c.pseudo});
    HandleMotionEvent();
    EXPECT_TRUE(OnList(MotionWaitList).empty()) << "a refused command stays waiting";
    // Matters for the stop row, whose command raised the word to 1: a refused stop must lower it
    // too, or later stops would be held back.
    EXPECT_EQ(StopInProgress.load(), 0);
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    DrainMotionWaitList();
  }
}

// The second request of 91 and 93 waits only on status 0. Any other answer ends the command,
// and only a refusal is logged: 1002 is the driver's "accepted".
TEST_F(GlobalOperationsTest, ASecondRequestEndsItsCommandUnlessItAnswersZero) {
  struct Case {
    const char* name;
    int16_t firstCode;   // the request the command holds
    int32_t pseudo;      // its pseudo-command
    int16_t secondCode;  // what the signal sends once the first is done
    ScriptedAnswer second;
    const char* logged;  // or null for an empty log
  };
  const std::vector<Case> cases = {
      {"cycle start, 1002", -5, 91, -6, {1002, 0}, nullptr},
      {"cycle start, refused", -5, 91, -6, kRefused, "codice -6, stato 1003"},
      {"stop, 1002", -4, 93, -7, {1002, 0}, nullptr},
      {"stop, refused", -4, 93, -7, kRefused, "codice -7, stato 1003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Reset();
    server_testing::WriteWholeFile(folder_.File("VosError.txt"), "");
    // The first answer leaves the command waiting and the second is read by the signal, which then
    // sends the second code within the same event.
    driver_.Answer(c.firstCode, {kPending, kDone});
    driver_.Answer(c.secondCode, {c.second});
    // A pending command of the first code, then made the case's pseudo-command: a stop whose
    // request still reads the hold's code comes from the driver only.
    if (c.firstCode == -5) {
      SendCycleStartCommand();
    } else {
      SendHoldCommand(10.0);
      // The list and its record are touched directly here, so the lock is held; the guard ends
      // with this block, before the motion event runs.
      win32::Guard guard(ExecutiveLock());
      // Only the pseudo-command changes. The request inside still reads -4, so the signal polls
      // -4, sees it done and then sends -7.
      CommandPool.ListGetAt(MotionWaitList, 1)->commandCode = c.pseudo;
      // The hold did not raise this word, so it is set by hand to match a waiting stop. The check
      // for 0 below then proves that ending command 93 clears it.
      StopInProgress = 1;
    }
    ASSERT_EQ(CodesOn(MotionWaitList), std::vector<int32_t>{c.pseudo});
    HandleMotionEvent();
    // Three requests are expected: the first send, one poll of the same code and the second
    // request. For the stop rows that is -4, -4, -7.
    EXPECT_EQ(driver_.Codes(), (std::vector<int16_t>{c.firstCode, c.firstCode, c.secondCode}));
    EXPECT_TRUE(OnList(MotionWaitList).empty());
    EXPECT_EQ(StopInProgress.load(), 0);
    if (c.logged != nullptr) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log(), "");
    }
    DrainMotionWaitList();
  }
}

// A repeated stop still sends its service request, making two of code 6, but does not send -7
// again while the first is pending.
TEST_F(GlobalOperationsTest, ASecondStopWhileOneIsPendingDropsTheServiceRequestsOnly) {
  driver_.Answer(-7, {kPending, kPending, kDone});
  ClearHeadAreas(10.0);
  ClearHeadAreas(10.0);
  EXPECT_EQ(driver_.ServiceRequests(6), 2);
  EXPECT_EQ(driver_.Requests(-7).size(), 1u);
  // The word stays 1 after two calls; it is a flag here, not a count of stops.
  EXPECT_EQ(StopInProgress.load(), 1);

  HandleMotionEvent();
  EXPECT_EQ(StopInProgress.load(), 1);
  HandleMotionEvent();
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_EQ(StopInProgress.load(), 0);
  ClearHeadAreas(10.0);                        // a new stop may be sent again
  EXPECT_EQ(driver_.Requests(-7).size(), 4u);  // first send, two polls, this one
}

// Runs one stop with bit 0x10 of the general status set and one without. The bit decides only
// whether the head area is cleared; service request 6 and request -7 go out once either way.
TEST_F(GlobalOperationsTest, GeneralStatusBit10LeavesTheHeadAreasAndStillSendsBoth) {
  HeadArea* area = GetHeadArea(3);
  ASSERT_NE(area, nullptr);
  for (int32_t status : {0x10, 0}) {
    SCOPED_TRACE(status);
    driver_.Clear();
    // Refilled in each round with values that differ from the cleared ones, so a kept field and a
    // cleared field cannot look alike. Area 3, for example, holds head number 17, which clearing
    // turns back into 3.
    area->headNumber = 17;
    area->Parameters[5] = 4.5;
    area->runState[0] = 2;
    area->isoChannelInUse = 1;
    Settings().GeneralStatus = status;
    ClearHeadAreas(10.0);
    EXPECT_EQ(driver_.ServiceRequests(6), 1);
    EXPECT_EQ(driver_.Requests(-7).size(), 1u);
    if (status == 0x10) {
      EXPECT_EQ(area->headNumber, 17);
      EXPECT_EQ(area->Parameters[5], 4.5);
      EXPECT_EQ(area->isoChannelInUse, 1);
    } else {
      EXPECT_EQ(area->headNumber, 3);
      EXPECT_EQ(area->Parameters[5], 0.0);
      EXPECT_EQ(area->isoChannelInUse, 0);
      EXPECT_EQ(area->runState[0], 2);  // the head thread's run state stays
    }
  }
}

TEST_F(GlobalOperationsTest, ClearedAreasKeepWhatTheHeadThreadsGoOnWith) {
  Settings().GeneralStatus = 0;
  for (int head = 0; head < kHeadAreaCount; ++head) {
    HeadArea& area = *GetHeadArea(head);
    // Each area is spoiled with wrong values first, so the defaults checked later must have been
    // written by the clear and were not simply left from the start.
    area.headNumber = 99;
    area.axisIndexMap[0] = area.axisIndexMap2[8] = 7;
    area.ParameterCount = 8000;
    area.gGroups[kGGroupPlane] = 18;
  }
  HeadArea& area = *GetHeadArea(6);
  // The run-time buffers are freed, not dropped.
  const int64_t before = LiveBlockCount();
  area.profileBuffer = AllocateBlock(64);
  area.tools[5].correctorTable = AllocateBlock(32);
  ClearHeadArea(area, 6, true);
  EXPECT_EQ(LiveBlockCount(), before);
  // Allocated again so that the full stop is tested on a live buffer as well; the corrector table
  // was already released by the direct call above.
  area.profileBuffer = AllocateBlock(64);
  // These four fields belong to work that goes on across a stop, so they are given non-default
  // values that must come through unchanged.
  area.runState[0] = 2;
  area.runState[1] = 4;
  area.toolInSpindle = 12;
  area.toolInSpindleRow = 11;
  ClearHeadAreas(10.0);
  for (int head = 0; head < kHeadAreaCount; ++head) {
    SCOPED_TRACE(head);
    const HeadArea& cleared = *GetHeadArea(head);
    EXPECT_EQ(cleared.headNumber, head);
    for (int i = 0; i < kHeadAreaAxes; ++i) {
      // Clearing restores an identity map that counts from 1, so index 0 maps to axis 1. This
      // undoes the 7 written to entry 0 of the first map and entry 8 of the second.
      EXPECT_EQ(cleared.axisIndexMap[i], i + 1);
      EXPECT_EQ(cleared.axisIndexMap2[i], i + 1);
    }
    EXPECT_EQ(cleared.ParameterCount, 32);
    EXPECT_EQ(cleared.gGroups[kGGroupPlane], 0);
  }
  EXPECT_EQ(area.runState[0], 2);
  EXPECT_EQ(area.runState[1], 4);
  EXPECT_EQ(area.toolInSpindle, 12);
  EXPECT_EQ(area.toolInSpindleRow, 11);
  EXPECT_EQ(area.profileBuffer, nullptr);
  EXPECT_EQ(area.tools[5].correctorTable, nullptr);
}

// ---- module axes ----

class ModuleAxesTest : public GlobalOperationsTest {
 protected:
  // Of the four axes only X and Y should receive module commands: Z belongs to the driver itself,
  // and the module for C is left out of the loaded list.
  ModuleAxesTest() {
    Add(0, "X", 262);  // ETEL
    Add(1, "Y", 23);   // TwinCAT
    Add(2, "Z", 0);    // the driver's own
    Add(3, "C", 129);  // CANopen, not loaded
    hooks_.loaded = {DriveModule::Etel, DriveModule::TwinCat};
    SetGlobalOperationHooks(&hooks_);
  }
  ~ModuleAxesTest() override {
    // The table holds pointers into axes_, which is destroyed right after this body, so the slots
    // must be emptied first.
    for (int i = 0; i < 4; ++i) AxisTable[i] = nullptr;
  }
  void Add(int slot, const char* name, int32_t kind) {
    // Zeroing the whole record first also guarantees a terminated name, because the copy below
    // leaves the last byte untouched even when the name is too long.
    std::memset(&axes_[slot], 0, sizeof axes_[slot]);
    std::strncpy(axes_[slot].name, name, sizeof axes_[slot].name - 1);
    axes_[slot].kindBoardTransducerPosition = kind;
    AxisTable[slot] = &axes_[slot];
  }
  AxisDefinition axes_[4];
  RecordingModuleHooks hooks_;
};

TEST_F(ModuleAxesTest, ServoOnPowersEachModuleAxisAndEmergencyPowersItOff) {
  // Latched beforehand so that the accepted servo on can be seen to clear it.
  AlarmLatched = 1;
  EXPECT_EQ(SendServoOnCommand(10.0), GlobalOutcome::Accepted);
  EXPECT_EQ(AlarmLatched.load(), 0);
  SendEmergencyCommandToDriver(10.0);
  // Two module axes times two operations. The fatal check protects the indexing below, and a
  // command sent for Z or C would raise the count above 4.
  ASSERT_EQ(hooks_.calls.size(), 4u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"X", 1.0}, {"Y", 1.0}, {"X", 0.0}, {"Y", 0.0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(hooks_.calls[i].axis, expected[i].first);
    EXPECT_EQ(hooks_.calls[i].command, "PWR");
    EXPECT_EQ(hooks_.calls[i].value, expected[i].second);
  }
  EXPECT_EQ(hooks_.calls[0].module, DriveModule::Etel);
  EXPECT_EQ(hooks_.calls[1].module, DriveModule::TwinCat);
}

// ---- CancelCommandMotion ----

TEST_F(GlobalOperationsTest, CancelCommandMotionSendsOnlyForAnOpenMotionHandle) {
  struct Case {
    int16_t handle;
    int16_t motionOpen;
    bool sends;
  };
  for (const Case& c :
       {Case{0, 1, false}, Case{150, 1, false}, Case{151, 0, false}, Case{200, 1, true}}) {
    SCOPED_TRACE(c.handle);
    driver_.Clear();
    // Held from taking the record to completing it, so nothing else sees the half-prepared command
    // on the list.
    win32::Guard guard(ExecutiveLock());
    CommandRecord* command = CommandPool.NewCommand(ProcessStepList);
    command->handle = c.handle;
    command->motionOpen = c.motionOpen;
    CancelCommandMotion(command);
    EXPECT_EQ(command->handle, 0);
    if (c.sends) {
      // Both requests must carry id 200, so the handle has to be read before it is zeroed.
      ASSERT_EQ(driver_.Log().size(), 2u);
      EXPECT_EQ(driver_.Log()[0].code, 0);
      EXPECT_EQ(driver_.Log()[0].id, 200);
      EXPECT_EQ(driver_.ServiceRequests(5), 1);
      EXPECT_EQ(driver_.Log()[1].id, 200);
      EXPECT_EQ(command->motionOpen, 0);
    } else {
      EXPECT_TRUE(driver_.Log().empty());
    }
    // Takes the record off its list again, so the next case starts without it.
    CompleteCommand(command);
  }
}

// ---- WaitDriverReady ----

TEST_F(GlobalOperationsTest, WaitDriverReadyEndsAtTheBoundOfTheClock) {
  ScopedManualClock scoped;
  win32::ManualClock& clock = scoped.clock;
  // A single answer is enough because the last one repeats, so the driver stays pending for as
  // long as it is asked.
  driver_.Answer(-16, {kPending});
  const uint64_t start = clock.MonotonicMs();
  // Declared after the scoped clock, so on leaving the test the future is destroyed first. Its
  // destructor waits for the async thread, which keeps the clock alive while that thread can still
  // use it.
  auto ready = std::async(std::launch::async, [] { return WaitDriverReady(10.0); });
  // Time moves only while the wait sleeps; the real-time bound only guards the test.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ready.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < bound) {
    // Advancing only when someone waits ties each 500 ms step to a pause of the code under test,
    // so clock time does not run ahead of it.
    if (clock.WaiterCount() > 0) clock.Advance(500);
    std::this_thread::yield();
  }
  // Checked before get(), which would block if the wait had not finished.
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "no end at the bound";
  EXPECT_FALSE(ready.get());
  EXPECT_GE(clock.MonotonicMs() - start, kDriverReadyLimitMs);
  // One request per pause at most: the wait never spins.
  EXPECT_LE(driver_.Requests(-16).size(), kDriverReadyLimitMs / 500 + 2);
  EXPECT_NE(Log().find("10 s"), std::string::npos);
}

TEST_F(GlobalOperationsTest, WaitDriverReadyEndsOnReadyOrOnAFailedCall) {
  // The two short ways out: done returns true after a single request, and status 1000 returns
  // false with a log line instead of being polled up to the limit.
  driver_.Answer(-16, {kDone});
  EXPECT_TRUE(WaitDriverReady(10.0));
  EXPECT_EQ(driver_.Requests(-16).size(), 1u);
  driver_.Answer(-16, {{1000, 0}});
  EXPECT_FALSE(WaitDriverReady(10.0));
  EXPECT_NE(Log().find("codice -16, stato 1000"), std::string::npos);
}

// ---- StopAllTasks ----

class StopAllTasksTest : public GlobalOperationsTest {
 protected:
  StopAllTasksTest() { SetGlobalOperationHooks(&hooks_); }
  ~StopAllTasksTest() override {
    // The output table points into this fixture's array, so its slots are emptied before the array
    // is destroyed.
    for (int i = 0; i < 2; ++i) DigitalOutputTable[i] = nullptr;
  }
  // Puts a command on the list under the lock and returns the pool's record, which a later
  // StopAllTasks may end; afterwards the pointer is good for comparison only.
  CommandRecord* Queue(CommandList* list, int16_t resident, int32_t code = 1) {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(list);
    c->resident = resident;
    c->commandCode = code;
    return c;
  }
  RecordingModuleHooks hooks_;
  IoPointDefinition outputs_[2]{};
};

TEST_F(StopAllTasksTest, ResidentTasksStayExceptOnTheMotionAndServiceWaitLists) {
  // Each list gets one resident and one ordinary command. The motion and service lists must end
  // empty, and the other five must keep exactly the resident one.
  for (CommandList* list : {MotionWaitList, ServiceWaitList, ProcessStepList, SoundList, IoWaitList,
                            TimedWaitList, HeldCommandList}) {
    Queue(list, 1);
    Queue(list, 0);
  }
  // Every word is first given a value other than its reset value. The stop word starts at 3 to
  // show that it is set to 0 rather than counted down.
  HoldActive = 1;
  StopInProgress = 3;
  AlarmLatched = 1;
  SystemRunStateWords.holdCommand = 1;  // the system's HOLD
  SystemRunStateWords.holdState = -1;
  SystemRunStateWords.stateWords[4] = 1;
  // Four words of 32 signals. The first starts with a bit that must be cleared, and the last two
  // start incomplete, so the reset has to write both halves.
  EventSignals() = {0x1u, 0u, 0u, 0x80000000u};
  StopAllTasks();
  EXPECT_TRUE(OnList(MotionWaitList).empty());
  EXPECT_TRUE(OnList(ServiceWaitList).empty());
  for (CommandList* list :
       {ProcessStepList, SoundList, IoWaitList, TimedWaitList, HeldCommandList}) {
    const auto left = OnList(list);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->resident, 1);
  }
  // Only the commands that were ended released their programs.
  EXPECT_EQ(hooks_.releasedPrograms.size(), 7u);
  EXPECT_EQ(HoldActive.load(), 0);
  EXPECT_EQ(StopInProgress.load(), 0);
  EXPECT_EQ(AlarmLatched.load(), 0);
  EXPECT_EQ(SystemRunStateWords.holdCommand, 0) << "the heads' blocks would wait for good";
  EXPECT_EQ(SystemRunStateWords.holdState, 0);
  EXPECT_EQ(SystemRunStateWords.stateWords[4], 0);
  EXPECT_EQ(EventSignals(), (EventSignalWords{0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}))
      << "65-128 set, 1-64 clear";
}

// Two outputs that differ in number and in zeroOnReset. Only number 11 is written to the driver,
// with 0, yet lastValue becomes -1 for both.
TEST_F(StopAllTasksTest, ZeroOnResetOutputsAreWrittenZeroAndTheOthersKeepTheirState) {
  outputs_[0].number = 11;
  outputs_[0].zeroOnReset = 1;
  outputs_[0].lastValue = 1;
  outputs_[1].number = 12;
  outputs_[1].lastValue = 1;
  outputs_[0].taskChangeValue = 1;
  outputs_[1].taskChangeValue = 1;
  DigitalOutputTable[0] = &outputs_[0];
  DigitalOutputTable[1] = &outputs_[1];
  StopAllTasks();
  EXPECT_EQ(driver_.PointEntries(), (std::vector<std::pair<int16_t, int16_t>>{{11, 0}}));
  EXPECT_EQ(outputs_[0].lastValue, -1);
  EXPECT_EQ(outputs_[1].lastValue, -1);
  // Indexed by table slot, not by output number: slot 0 holds output 11 and slot 1 holds output
  // 12.
  EXPECT_EQ(LastEdgeValue(0), 0);  // the edge task for 0
  EXPECT_EQ(LastEdgeValue(1), 1);  // no edge task for the other: its value stays
}

TEST_F(StopAllTasksTest, TheAutomationChannelsAreDeletedAndTheirSlotsEmptied) {
  server_testing::ScopedChannels channels;
  // Slots count from 1, and the serial channels occupy the first and the last one, so a loop that
  // misses either end of the range leaves a channel behind.
  channels.Serial(1);
  channels.Serial(kChannelSlotCount);
  channels.Tcp(4);
  StopAllTasks();
  win32::Guard guard(ExecutiveLock());
  for (int32_t n = 1; n <= kChannelSlotCount; ++n) {
    EXPECT_EQ(SerialChannel(n), nullptr) << "serial " << n;
    EXPECT_EQ(TcpChannel(n), nullptr) << "TCP " << n;
  }
}

// A pending stop makes StopAllTasks pause. The test holds it there with a stopped clock and shows
// that another thread can take ExecutiveLock meanwhile.
TEST_F(StopAllTasksTest, ThePauseForAPendingStopLeavesExecutiveLockFree) {
  ScopedManualClock scoped;
  win32::ManualClock& clock = scoped.clock;
  driver_.Answer(-7, {kPending, kDone});  // the reset's own stop answers done
  ClearHeadAreas(10.0);
  ASSERT_EQ(CodesOn(MotionWaitList), (std::vector<int32_t>{93}));

  auto stop = std::async(std::launch::async, [] { StopAllTasks(); });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits in real time until the stop thread sleeps on the manual clock; the 10 s bound keeps a
  // missing pause from hanging the test here.
  while (clock.WaiterCount() == 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::yield();
  ASSERT_EQ(clock.WaiterCount(), 1u) << "StopAllTasks did not pause";
  std::atomic<bool> taken{false};
  // If the paused thread still held the lock, this thread would block and the join below would not
  // return.
  std::thread other([&] {
    win32::Guard guard(ExecutiveLock());
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken.load());
  // The clock has not moved, so the reset must still be paused; this shows the lock was taken
  // during the pause and not after it.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(kPendingStopPauseMs);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stop.get();
  EXPECT_EQ(StopInProgress.load(), 0);
}

// A held program and its held process command: the program is ended first and its channel
// record (with the head node the process command links to) goes with it; the process command
// ended next must not follow its link into the released record.
TEST_F(StopAllTasksTest, AHeldProcessCommandOutlivesItsHeldChannelsRecord) {
  struct Head {
    const char* name;
    // Pointers to members let one test body run for both the cnc and the lathe pair of channel and
    // link fields.
    IsoChannelRecord* CommandRecord::*channel;
    ChannelHeadRecord* CommandRecord::*link;
  };
  for (const Head& head :
       {Head{"cnc", &CommandRecord::cncChannel, &CommandRecord::cncHeadLink},
        Head{"lathe", &CommandRecord::latheChannel, &CommandRecord::latheHeadLink}}) {
    // Both ways of emptying the lists must respect the same order, so the scene is built four
    // times: two heads, each with a stop and a shutdown.
    for (bool shutdown : {false, true}) {
      SCOPED_TRACE(std::string(head.name) + (shutdown ? " shutdown" : " stop"));
      // Queued before the process command, and that order matters: the program has to be ended
      // first for the link to be at risk.
      CommandRecord* program = Queue(HeldCommandList, 0, 10);
      CommandRecord* process = Queue(HeldCommandList, 0, 11);
      {
        // The channel and its links are set up under the lock, and the inner block releases it
        // before the stop or shutdown starts.
        win32::Guard guard(ExecutiveLock());
        IsoChannelRecord* channel = AllocIsoChannelRecord();
        program->*head.channel = channel;
        process->*head.link = AddChannelHead(channel, program, process, 1u);
      }
      if (shutdown) {
        EmptyExecutiveForShutdown(nullptr);
      } else {
        StopAllTasks();
      }
      EXPECT_TRUE(OnList(HeldCommandList).empty());
      // Its link gone with the record, the process command ends as a plain task.
      EXPECT_EQ(hooks_.releasedPrograms, (std::vector<CommandRecord*>{program, process}));
      // The hooks object lives through all four rounds, so its record is emptied before the next
      // comparison.
      hooks_.releasedPrograms.clear();
    }
  }
}

}  // namespace
