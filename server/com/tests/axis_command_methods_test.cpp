/*
 * Checks the axis command methods through a recording driver link: what each call answers, which
 * requests it sends and what it leaves on the command lists. A test primes answers on driver_,
 * makes the call and reads the recorded requests back by byte offset, with the code at 0 and the
 * id at 2. No executive runs here, so tests that queue motion commands play its part, taking
 * ExecutiveLock, releasing the instruction and parking or finishing the command. The driver link,
 * the language runtime and the stop flag are process-wide and have to be set back after use.
 */
#include "server/com/axis_command_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "server/com/cvelomarch.h"
#include "server/com/system_status_methods.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/fake_language.h"
#include "server/testing/fake_language_mov.h"
#include "server/testing/manual_axis_rig.h"

namespace {

using server_testing::ManualAnswer;
using server_testing::TextAt;
using server_testing::ValueAt;

// Status 0 with 1 in the second field, for jogs that must still be under way when their owner goes
// away.
constexpr ManualAnswer kPending{0, 1};

// Compiles "-MOV/..." and "-ABC/..." lines into blocks, remembering what it was given.
class LineCompiler final : public LanguageRuntime {
 public:
  // Lines that are then rejected are recorded too, so an empty list proves that the compiler was
  // never asked.
  std::vector<std::string> lines;
  GpInstruction* CompileGpLine(const char* line) override {
    lines.push_back(line);
    const std::string text(line);
    // Both prefixes must stand at the very start of the line. Anything else gives null, which the
    // command methods answer with error 5.
    if (text.rfind("-MOV/", 0) != 0 && text.rfind("-ABC/", 0) != 0) return nullptr;
    // The block comes from the server's allocator because the tests give it back with
    // ReleaseBlock. Its content is not filled in; these tests only need an instruction to be
    // present.
    win32::Guard guard(AllocatorLock());
    return static_cast<GpInstruction*>(AllocateBlock(sizeof(GpInstruction)));
  }
};

class AxisCommandMethodsTest : public server_testing::ManualAxisRig {
 protected:
  AxisCommandMethodsTest() { InitHandlePools(); }
  // Commands still queued or parked are ended first, so their blocks and records do not stay
  // behind for the next test. The runtime is then cleared before the member compiler_ is
  // destroyed, as the global pointer would otherwise dangle.
  ~AxisCommandMethodsTest() override {
    EndCommands(ProcessStepList);
    EndCommands(ParkedHandleList);
    SetLanguageRuntime(nullptr);
    StopInProgress = 0;
  }

  // Not done in the constructor, because one test needs the default runtime, with which nothing
  // compiles.
  void InstallCompiler() { SetLanguageRuntime(&compiler_); }

  // Ends what a list holds, as the executive would once each instruction ran.
  static void EndCommands(CommandList* list) {
    win32::Guard guard(ExecutiveLock());
    // Takes position 1 each time, as FinishCommand removes the command from the list; without that
    // removal the loop would not end. The instruction pointer is cleared once its block is
    // released, so that nothing follows it afterwards.
    while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) {
      ReleaseBlock(c->instruction);
      c->instruction = nullptr;
      FinishCommand(c);
    }
  }

  LineCompiler compiler_;
};

// ---- SendCommandAxis, as a table ----

TEST_F(AxisCommandMethodsTest, SendCommandAxisAnswersEachCaseWithItsError) {
  // kindName 1 looks the element up by name and 2 by number. kindCommand is 1 for a jog, 2 for a
  // stop, 3 for a move and 4 for a homing.
  struct Case {
    const char* name;
    int kindName;
    std::string text;
    int number;
    int kindCommand;
    int mode;
    std::function<void()> setup;
    int result;
    int error;
    std::vector<int16_t> codes;  // requests sent
    int16_t firstId;             // id of the last request, when one was sent
  };
  // Error 2 means an unknown element, 3 an unknown partner or kind of command, 4 a refusal by the
  // axis or the driver, and 6 a pending global stop. The ids are negative and one further from 0
  // than the number: number 4 is sent as -5 and number 2 as -3. An empty list of codes means that
  // the call was refused before anything was sent.
  const std::vector<Case> cases = {
      {"jog by name", 1, "X", 0, 1, 1, [] {}, 0, 0, {-8}, -2},
      {"jog by number: the ordinate", 2, "", 4, 1, 1, [] {}, 0, 0, {-8}, -5},
      {"jog a pair by two names", 1, "X,Y", 0, 1, 1, [] {}, 0, 0, {-8}, -2},
      {"a name too long for the entry", 1, "ABCDEFGH", 0, 1, 1, [] {}, 1, 2, {}, 0},
      {"a text beyond the buffer", 1, std::string(64, 'X'), 0, 1, 1, [] {}, 1, 2, {}, 0},
      {"unknown element", 1, "Q", 0, 1, 1, [] {}, 1, 2, {}, 0},
      {"unknown number", 2, "", 99, 1, 1, [] {}, 1, 2, {}, 0},
      {"unknown partner", 1, "X,Q", 0, 1, 1, [] {}, 1, 3, {}, 0},
      {"unknown kind of command", 1, "X", 0, 9, 1, [] {}, 1, 3, {}, 0},
      {"move of a spindle", 1, "S", 0, 3, 1, [] {}, 1, 4, {}, 0},
      {"homing of a virtual axis", 1, "A", 0, 4, 1, [] {}, 1, 4, {}, 0},
      {"homing of a spindle", 1, "S", 0, 4, 1, [] {}, 1, 4, {}, 0},
      {"jog of a busy axis", 1, "X", 0, 1, 1, [this] { x_.busyFlag = 1; }, 1, 4, {}, 0},
      {"a global stop pending", 1, "X", 0, 1, 1, [] { StopInProgress = 1; }, 1, 6, {}, 0},

      {"stop refused by the driver",
       1,
       "X",
       0,
       2,
       1,
       [this] {
         // The stop does go out and is recorded; it is the status 43 in its answer that turns the
         // result into error 4.
         driver_.Answer(12, {43, 0});
       },
       1,
       4,
       {12},
       -2},
      {"relative move without a position",
       1,
       "X",
       0,
       3,
       0,
       [this] {
         // Mode 0 is relative, so the current position is read first with code 13. When that read
         // is refused there is nothing to add the distance to, and no move follows.
         driver_.Answer(13, {43, 0});
       },
       1,
       4,
       {13},
       -1},
      {"homing by number", 2, "", 2, 4, 1, [] {}, 0, 0, {19}, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Clear();
    // Plain answers for 12 and 13 are put back before each setup, so the status 43 of one row does
    // not reach the next.
    driver_.Answer(12, {});
    driver_.Answer(13, {});
    x_.busyFlag = y_.busyFlag = 0;
    StopInProgress = 0;
    c.setup();
    // Starts at -1, a value no row expects, so a method that forgets to write its error fails the
    // row, on success as well.
    int error = -1;
    EXPECT_EQ(SendCommandAxisMethod(nullptr, c.kindName, c.text, c.number, c.kindCommand, 10.0,
                                    c.mode, 500.0, 1.0, 1.0, &error),
              c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(driver_.Codes(), c.codes);
    if (!c.codes.empty()) {
      EXPECT_EQ(ValueAt<int16_t>(driver_.Requests().back(), 2), c.firstId);
    }
    Drain();
  }
}

// Calls that do nothing, each with the answer it gets: none may answer done, none may move
// an axis, and where the refusal has a reason beyond the answer the log gives it.
TEST_F(AxisCommandMethodsTest, WhatIsNotDoneIsNeverAnsweredDone) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<int(int*)> call;
    int result;
    int error;
    const char* logged;  // a part of the log's reason, or null for none
  };
  // Returns a call with position and mode captured by value, since the table runs it after this
  // lambda has returned. Mode 0 is relative; the other modes take the position as the target.
  auto move = [](double position, int mode) {
    return [=](int* e) {
      return SendCommandAxisMethod(nullptr, 1, "X", 0, 3, position, mode, 500.0, 0, 0, e);
    };
  };
  auto jog = [](int* e) {
    return SendCommandAxisMethod(nullptr, 1, "X", 0, 1, 0, 0, 500, 0, 0, e);
  };
  auto home = [](int* e) { return SendCommandAxisMethod(nullptr, 1, "X", 0, 4, 0, 0, 0, 0, 0, e); };
  // One value serves the three absolute arguments and the other the three percentages, so the
  // reason logged names the first argument that fails.
  auto dynamics = [](double value, double perc) {
    return [=](int* e) {
      return ChangeDinamicParameterSystemMethod(value, value, value, perc, perc, perc, e);
    };
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"a move while X is busy", [this] { x_.busyFlag = 1; }, move(50, 1), 1, 4, nullptr},
      {"a jog while X is busy", [this] { x_.busyFlag = 1; }, jog, 1, 4, nullptr},
      {"a homing while X is busy", [this] { x_.busyFlag = 1; }, home, 1, 4, nullptr},
      {"a move while manual motion is blocked", [] { MachineRunning = 0; }, move(50, 1), 1, 4,
       nullptr},
      {"a homing while manual motion is blocked", [] { MachineRunning = 0; }, home, 1, 4, nullptr},
      {"an iKindName neither 1 nor 2", [] {},
       [](int* e) { return SendCommandAxisMethod(nullptr, 3, "X", 1, 1, 0, 0, 500, 0, 0, e); }, 1,
       2, nullptr},
      {"on the fly with an iKindName neither 1 nor 2", [] {},
       [](int* e) { return ChangeOnFlyDinamicParameterAxisMethod(0, "X", 1, 0, 1, 1, 1, e); }, 1, 2,
       nullptr},
      {"system dynamics all 0 (a speed override of 0 stops every axis)", [] {}, dynamics(0, 0), 1,
       2, "dVelocityPerc = 0"},
      {"system dynamics all -1", [] {}, dynamics(-1, -1), 1, 2, "dVelocity = -1"},
      {"system dynamics NaN", [] {}, dynamics(nan, 50), 1, 2, "dVelocity = nan"},
      {"a speed override above 100", [] {}, dynamics(0, 150), 1, 2, "dVelocityPerc = 150"},
      {"servo on without a driver device", [] { SetCurrentDriverLink(nullptr); },
       [](int* e) {
         *e = 0;
         // SystemCommandMethod has no error argument, so the row writes 0 itself to meet the
         // common check. Command 2 is servo on.
         return SystemCommandMethod(2);
       },
       1, 0, nullptr},
      {"closing a handle never opened", [] {},
       [](int* e) { return CloseHandleAxesMethod(5999, e); }, 1, 2, nullptr},
      {"closing a motion number that is no handle", [] {},
       [](int* e) { return CloseHandleAxesMethod(1, e); }, 1, 2, nullptr},
      {"a move beyond the travel limit of a referenced X",
       [this] {
         // The limit is 1000 and the target 1500. The refusal also needs the referenced bit in the
         // status, without which the limits do not apply.
         x_.positiveOverTravel = 1000;
         driver_.Position(4.0);  // the status read: bit 0x4, referenced
       },
       move(1500, 1), 1, 4, "oltre il limite di corsa"},
      {"a relative move beyond the lower travel limit of a referenced X",
       [this] {
         // The single answer 4.0 gives the start position, so the target is 4 - 5 = -1, below the
         // lower limit 0. The log must show this computed target, not the distance of -5.
         x_.positiveOverTravel = 1000;
         driver_.Position(4.0);  // read as the position (4) and as the status (referenced)
       },
       move(-5, 0), 1, 4, "quota -1 oltre il limite di corsa (0 ... 1000)"},
      {"a jog of an axis whose VEL_MAX is -1", [this] { x_.velMax = -1; }, jog, 1, 4,
       "VEL_MAX is -1"},
      {"a move of an axis whose STEP is 0", [this] { x_.step = 0; }, move(50, 1), 1, 4,
       "STEP is 0"},
      {"a homing of an axis whose ACC_MAX is NaN", [this, nan] { x_.accMax = nan; }, home, 1, 4,
       "ACC_MAX is nan"},
  };
  // Setups change the flag, limits, speed, step and acceleration of X, so each row starts from
  // this copy and the last line of the loop's aftermath puts it back.
  const AxisDefinition movable = x_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    x_ = movable;
    driver_.Clear();
    driver_.Position(0.0);
    MachineRunning = 1;
    // The log grows over all rows. Remembering its length here lets the row search only the text
    // its own call added.
    const std::string logBefore = Log();
    c.setup();
    // Taken after the setup, because some rows make X busy on purpose. The call must leave the
    // flag as it found it, whether 0 or 1.
    const uint8_t busyBefore = x_.busyFlag;
    int error = -1;
    EXPECT_EQ(c.call(&error), c.result);
    EXPECT_EQ(error, c.error);
    // The servo row has detached the link; it has to be back before the next row primes and uses
    // driver_.
    SetCurrentDriverLink(&driver_);
    // Code 13 is the read of position or status. A row that was refused before any read sends
    // nothing and passes this loop as well.
    for (int16_t code : driver_.Codes()) {
      EXPECT_EQ(code, 13) << "only reads may be sent: nothing moves";
    }
    EXPECT_EQ(x_.busyFlag, busyBefore);
    EXPECT_TRUE(OnList(MotionWaitList).empty());
    const std::string logged = Log().substr(logBefore.size());
    if (c.logged != nullptr) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
  x_ = movable;
  MachineRunning = 1;
}

// A target within the travel limits, or any target of an axis not yet referenced (the core
// applies no travel limits before the reference), and any mode but 0 (absolute) are sent.
TEST_F(AxisCommandMethodsTest, MovesTheLimitsDoNotConcernAreSent) {
  x_.positiveOverTravel = 1000;
  struct Case {
    double position;
    int mode;
    double status;  // the status read's answer
    double target;
  } cases[] = {{500, 1, 4.0, 500}, {1500, 1, 0.0, 1500}, {50, 7, 2.0, 50}};
  // 500 lies within the limit of 1000. 1500 lies beyond it, but status 0 lacks the bit 0x4. In the
  // third row the driver answers 2 to any read, so a relative move would go to 52; a target of 50
  // shows that mode 7 is taken as absolute.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    driver_.Clear();
    driver_.Position(c.status);
    int error = -1;
    EXPECT_EQ(SendCommandAxisMethod(nullptr, 1, "X", 0, 3, c.position, c.mode, 500, 0, 0, &error),
              0);
    EXPECT_EQ(error, 0);
    const auto moves = driver_.WithCode(6);
    // Asserted, not just expected, because the next line indexes the first move.
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(ValueAt<double>(moves[0], 90), c.target);
    Drain();
    // Nothing here completes the move, so the flag is cleared by hand; otherwise the next row
    // would be refused with error 4 as busy.
    x_.busyFlag = 0;
  }
}

// Two entries of 16 bytes follow each other: a name at 82 with its value at 90, then a name at 98
// with its value at 106. The third name in the text is dropped, so the count at 14 is 2. The
// position passed is 0.0, so the far negative value at 106 takes its sign from the speed of -20.
TEST_F(AxisCommandMethodsTest, APairJogByTextSendsBothStoredNames) {
  int error = -1;
  EXPECT_EQ(SendCommandAxisMethod(nullptr, 1, "X,B,ignored", 0, 1, 0.0, 0, -20.0, 0, 0, &error), 0);
  const auto sent = driver_.WithCode(-8);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 14), 2);
  EXPECT_EQ(TextAt(sent[0], 82), "X");
  EXPECT_EQ(TextAt(sent[0], 98), "B");
  EXPECT_EQ(ValueAt<double>(sent[0], 106), -1000000.0);
}

TEST_F(AxisCommandMethodsTest, EveryMethodRefusesWithoutADriverDevice) {
  int open = 0, opened = -1;
  // Opened while the link is still up, since opening is itself refused without a device; the close
  // further down needs a handle that exists.
  ASSERT_EQ(OpenHandleAxesMethod(&open, &opened), 0);
  SetCurrentDriverLink(nullptr);  // the real link, no device open
  struct Case {
    const char* name;
    std::function<int(int*)> run;
  };
  int handle = -1;
  // The device check comes before the others: no compiler is installed, yet CommandMotionAxes
  // answers 1 and not the 5 of a line that does not compile.
  const std::vector<Case> cases = {
      {"SendCommandAxis",
       [](int* e) { return SendCommandAxisMethod(nullptr, 1, "X", 0, 1, 0, 0, 1, 0, 0, e); }},
      {"ChangeOnFlyDinamicParameterAxis",
       [](int* e) { return ChangeOnFlyDinamicParameterAxisMethod(1, "X", 0, 0, 1, 1, 1, e); }},
      {"OpenHandleAxes", [&handle](int* e) { return OpenHandleAxesMethod(&handle, e); }},
      {"CommandMotionAxes",
       [](int* e) { return CommandMotionAxesMethod(5000, "MOV", "X,1,1", 0, e, -1); }},
      {"ChangeDinamicParameterSystem",
       [](int* e) { return ChangeDinamicParameterSystemMethod(1, 1, 1, 1, 1, 1, e); }},
      {"ChangeDinamicParameterSpeedSystem",
       [](int* e) { return ChangeDinamicParameterSpeedSystemMethod(50, e); }},
      {"GetVirtualAxesPositions",
       [](int* e) { return GetVirtualAxesPositionsMethod("A", "B", 0, 0, 0, nullptr, e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = -1;
    EXPECT_EQ(c.run(&error), 1);
    EXPECT_EQ(error, 1);
  }
  // A refused open must not write the handle, and the refused jog must not leave X marked busy.
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(x_.busyFlag, 0);
  int error = -1;
  EXPECT_EQ(CloseHandleAxesMethod(open, &error), 0) << "the close does not look at the device";
  SetCurrentDriverLink(&driver_);
  EXPECT_TRUE(driver_.Requests().empty());
}

// For a known element the call answers done without sending anything. An unknown number, here 42,
// gives error 2.
TEST_F(AxisCommandMethodsTest, ChangeOnFlyOnlyChecksTheElement) {
  int error = -1;
  EXPECT_EQ(ChangeOnFlyDinamicParameterAxisMethod(1, "B", 0, 0, 1, 1, 1, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ChangeOnFlyDinamicParameterAxisMethod(2, "", 42, 0, 1, 1, 1, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_TRUE(driver_.Requests().empty());
}

// A value that is not a finite number never reaches the driver as a speed or a position; a
// stop is served whatever its unused values hold.
TEST_F(AxisCommandMethodsTest, NanAndInfiniteValuesAreRefusedButNeverAStop) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case {
    int kind;
    double position, velocity, acceleration, deceleration;
  };
  // Each row puts one bad value into a different argument, over jog, move and homing. The refusal
  // comes before any request, so not even a position read is recorded.
  for (const Case& c : {Case{1, 0, nan, 0, 0}, Case{1, 0, 500, inf, 0}, Case{3, nan, 500, 0, 0},
                        Case{3, 10, 500, 0, -inf}, Case{4, 0, 0, nan, 0}}) {
    int error = -1;
    driver_.Clear();
    EXPECT_EQ(SendCommandAxisMethod(nullptr, 1, "X", 0, c.kind, c.position, 1, c.velocity,
                                    c.acceleration, c.deceleration, &error),
              1)
        << "kind " << c.kind;
    EXPECT_EQ(error, 4) << "kind " << c.kind;
    EXPECT_TRUE(driver_.Requests().empty()) << "kind " << c.kind;
  }
  int error = -1;
  // Every number of the stop is NaN and it must still be accepted: refusing it would leave an axis
  // moving.
  EXPECT_EQ(SendCommandAxisMethod(nullptr, 1, "X", 0, 2, nan, 1, nan, nan, nan, &error), 0);
  EXPECT_EQ(error, 0) << "a stop";
  // The on-the-fly change uses error 3 for such values, where SendCommandAxis uses 4.
  EXPECT_EQ(ChangeOnFlyDinamicParameterAxisMethod(1, "X", 0, 0, nan, 1, 1, &error), 1);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(ChangeOnFlyDinamicParameterAxisMethod(1, "X", 0, 0, 1, 1, -inf, &error), 1);
  EXPECT_EQ(error, 3);
}

// ---- motion handles ----

TEST_F(AxisCommandMethodsTest, AHandleReusesItsParkedCommandAndABCMakesANewOne) {
  InstallCompiler();
  int handle = 0, error = -1;
  ASSERT_EQ(OpenHandleAxesMethod(&handle, &error), 0);
  // Motion handles lie between 5000 and 5999, which is how a number such as 1 can be told apart as
  // no handle.
  EXPECT_GE(handle, 5000);
  EXPECT_LE(handle, 5999);

  // The 7 is the key reported on completion and the 3 identifies the caller; both are looked up
  // again on the queued command below. The compiler gets the word and the text joined as
  // "-MOV/X,20,1000".
  EXPECT_EQ(CommandMotionAxesMethod(handle, "MOV", "X,20,1000", 7, &error, 3), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(compiler_.lines, (std::vector<std::string>{"-MOV/X,20,1000"}));
  auto queued = OnList(ProcessStepList);
  ASSERT_EQ(queued.size(), 1u);
  CommandRecord* command = queued[0];
  // parkedHandle is what a later call searches for, so it must carry the handle for the command to
  // be reused.
  EXPECT_EQ(command->parkedHandle, handle);
  EXPECT_EQ(command->handle, handle);
  EXPECT_EQ(command->completionValue, 7);
  EXPECT_EQ(command->completionKind, kCompletionAxisMotion);
  EXPECT_EQ(command->caller, 3);
  EXPECT_NE(command->instruction, nullptr);

  // The executive parks it once the instruction ran; the next call takes it back.
  {
    win32::Guard guard(ExecutiveLock());
    ReleaseBlock(command->instruction);
    // The old instruction has to be gone before the command is parked, because the next call gives
    // the same record a new one.
    command->instruction = nullptr;
    CommandPool.MoveCommand(ProcessStepList, ParkedHandleList, command);
  }
  EXPECT_EQ(CommandMotionAxesMethod(handle, "MOV", "X,30,1000", 8, &error, -1), 0);
  queued = OnList(ProcessStepList);
  ASSERT_EQ(queued.size(), 1u);
  // The address is compared to prove that the parked record itself was queued again. Its key has
  // changed from 7 to 8, so the fields of the new call replace the old ones.
  EXPECT_EQ(queued[0], command);
  EXPECT_EQ(command->completionValue, 8);
  EXPECT_TRUE(OnList(ParkedHandleList).empty());

  // "ABC" is never found again by its handle.
  EXPECT_EQ(CommandMotionAxesMethod(handle, "ABC", "", 0, &error, -1), 0);
  EXPECT_EQ(CommandMotionAxesMethod(handle, "ABC", "", 0, &error, -1), 0);
  queued = OnList(ProcessStepList);
  // The reused MOV is still at the front, followed by the two ABC commands. Their parkedHandle of
  // 0 keeps the search by handle from finding them.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1]->parkedHandle, 0);
  EXPECT_EQ(queued[2]->parkedHandle, 0);
}

TEST_F(AxisCommandMethodsTest, TheLanguageFakeCompilesAHandleMoveToItsMov) {
  server_testing::FakeLanguage language;
  // Unlike LineCompiler, this language builds an instruction that can be dispatched, so the move
  // can be followed from the text to the driver request.
  server_testing::InstallMovInstruction(language);
  int handle = 0, error = -1;
  OpenHandleAxesMethod(&handle, &error);
  ASSERT_EQ(CommandMotionAxesMethod(handle, "MOV", "X,20,1000", 7, &error, 3), 0);
  CommandRecord* command = CommandPool.ListGetAt(ProcessStepList, 1);
  ASSERT_NE(command, nullptr);
  ASSERT_NE(command->instruction, nullptr);
  EXPECT_STREQ(command->instruction->sourceText, "MOV X 20");
  {
    win32::Guard guard(ExecutiveLock());
    // Dispatching sends the move and shifts the command from ProcessStepList to MotionWaitList,
    // which the check of owner below confirms. It runs under ExecutiveLock, as it changes the
    // lists.
    EXPECT_EQ(language.DispatchGpInstruction(command), 0);
    ReleaseBlock(command->instruction);
    command->instruction = nullptr;
  }
  const auto moves = driver_.WithCode(6);
  ASSERT_EQ(moves.size(), 1u);
  // A move through a handle carries the handle as its id, not the negative id of an axis as in
  // SendCommandAxis.
  EXPECT_EQ(ValueAt<int16_t>(moves[0], 2), handle);
  EXPECT_EQ(TextAt(moves[0], 82), "X");
  EXPECT_EQ(ValueAt<double>(moves[0], 90), 20.0);
  EXPECT_EQ(command->owner, MotionWaitList);
  // Other lines do not compile.
  EXPECT_EQ(CommandMotionAxesMethod(handle, "JMP", "X,20", 0, &error, -1), 1);
  EXPECT_EQ(error, 5);
  EXPECT_EQ(CommandMotionAxesMethod(handle, "MOV", "X", 0, &error, -1), 1);
  EXPECT_EQ(error, 5);
  Drain();
}

TEST_F(AxisCommandMethodsTest, CommandMotionAxesRefusals) {
  int error = -1;
  // Made before InstallCompiler on purpose, to meet the default runtime.
  EXPECT_EQ(CommandMotionAxesMethod(5000, "MOV", "X,20,1000", 0, &error, -1), 1);
  EXPECT_EQ(error, 5) << "nothing compiles by default";
  InstallCompiler();
  EXPECT_EQ(CommandMotionAxesMethod(5000, "JMP", "X", 0, &error, -1), 1);
  EXPECT_EQ(error, 5);
  // 200 characters do not fit the line buffer. The call is refused with the error of a line that
  // does not compile; the text is not cut short and run.
  EXPECT_EQ(CommandMotionAxesMethod(5000, "MOV", std::string(200, '1'), 0, &error, -1), 1);
  EXPECT_EQ(error, 5) << "a line beyond its buffer";
  // The same text would compile now, so error 6 can come only from the pending stop.
  StopInProgress = 1;
  EXPECT_EQ(CommandMotionAxesMethod(5000, "MOV", "X,20,1000", 0, &error, -1), 1);
  EXPECT_EQ(error, 6);
  EXPECT_TRUE(OnList(ProcessStepList).empty());
}

TEST_F(AxisCommandMethodsTest, ASynchronousCallerReturnsOnlyAfterCompletion) {
  InstallCompiler();
  std::atomic<bool> completed{false};
  std::atomic<int32_t> notifyKey{-1};
  // The synchronous call blocks until its command completes, so another thread has to play the
  // executive. The deadline of 10 seconds lets this thread end, and the join return, even if no
  // command is ever queued.
  std::thread executive([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        win32::Guard guard(ExecutiveLock());
        if (CommandRecord* c = CommandPool.ListGetAt(ProcessStepList, 1)) {
          // The key is copied while the command still exists; after FinishCommand the record no
          // longer belongs to this thread.
          notifyKey = c->completionValue;
          // Set before the completion is posted. The other way round, the caller could wake and
          // check the flag while it was still false.
          completed = true;
          PostCommandCompletion(c);
          ReleaseBlock(c->instruction);
          c->instruction = nullptr;
          FinishCommand(c);
          return;
        }
      }
      // Sleeps outside the guarded block, so the calling thread can get ExecutiveLock and queue
      // its command.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int error = -1;
  // Handle 5001 was never opened and the call still succeeds: this function does not check for an
  // open handle. That check is made by the object, as the last test shows.
  EXPECT_EQ(CommandMotionAxesMethod(5001, "MOV", "X,20,1000", 0, &error, kCallerSynchronous), 0);
  EXPECT_TRUE(completed.load());
  EXPECT_EQ(notifyKey.load(), 2) << "a zero key is forced so that the completion is reported";
  executive.join();
}

TEST_F(AxisCommandMethodsTest, CloseReleasesAParkedHandleAndFreesAnyOther) {
  InstallCompiler();
  int handle = 0, error = -1;
  OpenHandleAxesMethod(&handle, &error);
  CommandMotionAxesMethod(handle, "MOV", "X,20,1000", 0, &error, -1);
  {
    // Parks the command as the executive would after running it, because only a handle with a
    // parked command makes the close send something to the driver.
    win32::Guard guard(ExecutiveLock());
    CommandRecord* ran = CommandPool.ListGetAt(ProcessStepList, 1);
    ReleaseBlock(ran->instruction);
    ran->instruction = nullptr;
    CommandPool.MoveCommand(ProcessStepList, ParkedHandleList, ran);
  }
  EXPECT_EQ(CloseHandleAxesMethod(handle, &error), 0);
  EXPECT_TRUE(OnList(ParkedHandleList).empty());
  // The close tells the driver twice: a bare record of 12 bytes with code 0 and the handle as its
  // id, and a service record with operation 5 for the same handle.
  const auto releases = driver_.WithCode(0);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].size(), 12u);
  EXPECT_EQ(ValueAt<int16_t>(releases[0], 2), handle);
  const auto services = driver_.Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].operation, 5);
  EXPECT_EQ(services[0].handle, handle);

  // The handle is free again; one that never ran a command closes twice harmlessly.
  int again = 0;
  OpenHandleAxesMethod(&again, &error);
  EXPECT_EQ(again, handle);
  driver_.Clear();
  // This handle has no parked command, so the close only gives the number back and sends nothing.
  EXPECT_EQ(CloseHandleAxesMethod(again, &error), 0);
  EXPECT_EQ(CloseHandleAxesMethod(again, &error), 1) << "closed already: nothing to close";
  EXPECT_EQ(error, 2);
  EXPECT_TRUE(driver_.Requests().empty());
  // After the refused second close the number can still be opened as before.
  OpenHandleAxesMethod(&again, &error);
  EXPECT_EQ(again, handle);
}

// ---- system dynamics ----

TEST_F(AxisCommandMethodsTest, SystemDynamicsRecordAndItsRefusal) {
  int error = -1;
  EXPECT_EQ(ChangeDinamicParameterSystemMethod(1, 2, 3, 4, 5, 6, &error), 0);
  const auto sent = driver_.WithCode(-20);
  ASSERT_EQ(sent.size(), 1u);
  // 12 bytes of header and six doubles make 60. The values follow in argument order, from 1 at
  // offset 12 to 6 at offset 52.
  EXPECT_EQ(sent[0].size(), 60u);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 2), -1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ValueAt<double>(sent[0], 12 + 8 * i), i + 1.0);
  // The status 43 becomes error 2 for the client, and the number itself appears once in the log.
  driver_.Answer(-20, {43, 0});
  EXPECT_EQ(ChangeDinamicParameterSystemMethod(1, 2, 3, 4, 5, 6, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(LogCount("stato 43"), 1);
}

TEST_F(AxisCommandMethodsTest, SpindleSpeedPercentageStopsAtTheFirstRefusal) {
  // Entry 0 holds the rig's own spindle "S". These two live on the stack, so their table entries
  // must be cleared before the test returns.
  SpindleDefinition second{}, third{};
  std::strcpy(second.name, "S2");
  std::strcpy(third.name, "S3");
  SpindleTable[1] = &second;
  SpindleTable[2] = &third;
  SpindleCount = 3;
  struct RefuseSecond final : DriverLink {
    std::vector<std::string> names;
    void SendDriverCommand(VosDrvCommandRecord* r) override {
      const auto* b = reinterpret_cast<const uint8_t*>(r);
      // The record is copied by its own length, since it belongs to the caller and may be gone
      // once this call returns.
      const std::vector<uint8_t> bytes(b, b + r->length);
      names.push_back(TextAt(bytes, 15));
      EXPECT_EQ(r->code, 14);
      EXPECT_EQ(r->length, 143);
      EXPECT_EQ(ValueAt<int16_t>(bytes, 12), 1);
      EXPECT_EQ(bytes[14], 56);
      EXPECT_EQ(ValueAt<double>(bytes, 23), 75.0);
      // The name is stored first, so the size is 2 exactly during the second request: "S" is
      // accepted, "S2" refused, and "S3" must never be asked.
      r->status = names.size() == 2 ? 43 : 0;
    }
    void SendServiceCommand(VosDrvServiceRecord*) override {}
  } refusing;
  SetCurrentDriverLink(&refusing);
  int error = -1;
  EXPECT_EQ(ChangeDinamicParameterSpeedSystemMethod(75.0, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(refusing.names, (std::vector<std::string>{"S", "S2"}));
  // With a count of 0 the loop over the spindles has nothing to do, and the call answers done
  // although this link is still installed.
  SpindleCount = 0;
  EXPECT_EQ(ChangeDinamicParameterSpeedSystemMethod(75.0, &error), 0);
  EXPECT_EQ(refusing.names.size(), 2u) << "no spindles, nothing sent";
  SetCurrentDriverLink(&driver_);
  SpindleTable[1] = SpindleTable[2] = nullptr;
}

TEST_F(AxisCommandMethodsTest, VirtualPositionsPassTheDriverStatusThrough) {
  struct Answering final : DriverLink {
    std::vector<uint8_t> sent;
    void SendDriverCommand(VosDrvCommandRecord* r) override {
      auto* b = reinterpret_cast<uint8_t*>(r);
      sent.assign(b, b + r->length);
      // A status other than 0 that is not treated as a refusal: the method hands it on in error
      // and still copies the positions.
      r->status = 7;
      for (int i = 0; i < 10; ++i) {
        const double v = 100.0 + i;
        // Ten doubles from offset 38 end at 118, exactly the length of the record, so one more
        // would be written past its end.
        std::memcpy(b + 38 + 8 * i, &v, sizeof v);
      }
    }
    void SendServiceCommand(VosDrvServiceRecord*) override {}
  } answering;
  SetCurrentDriverLink(&answering);
  double elements[32];
  // Filled with -1 so that any element written beyond the ten of the driver shows up; the array is
  // deliberately larger.
  for (double& e : elements) e = -1.0;
  int error = -1;
  EXPECT_EQ(GetVirtualAxesPositionsMethod("A", "B", 12.5, 1, 4, elements, &error), 0);
  EXPECT_EQ(error, 7) << "the result stays 0 with the driver's status";
  ASSERT_EQ(answering.sent.size(), 118u);
  EXPECT_EQ(ValueAt<int16_t>(answering.sent, 0), -23);
  EXPECT_EQ(TextAt(answering.sent, 12), "A");
  EXPECT_EQ(TextAt(answering.sent, 20), "B");
  // The arguments 1 and 4 are packed into a single word, 6, and not sent as they came.
  EXPECT_EQ(ValueAt<int16_t>(answering.sent, 28), 4 | 2);
  EXPECT_EQ(ValueAt<double>(answering.sent, 30), 12.5);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(elements[i], 100.0 + i);
  for (int i = 10; i < 32; ++i) EXPECT_EQ(elements[i], -1.0);
  // A name that would lose its terminator is never sent.
  answering.sent.clear();
  // Each name field is 8 bytes, from 12 to 20 and from 20 to 28, so eight letters leave no room
  // for the terminator.
  EXPECT_EQ(GetVirtualAxesPositionsMethod("ABCDEFGH", "B", 0, 0, 0, elements, &error), 1);
  EXPECT_EQ(error, 2);
  EXPECT_TRUE(answering.sent.empty());
  SetCurrentDriverLink(&driver_);
}

// ---- the caller's object owns its jog ----

TEST_F(AxisCommandMethodsTest, AReleasedObjectStopsOnlyItsOwnJog) {
  driver_.Answer(-8, kPending);
  // Only the addresses of these two integers matter: they tell one owner from the other and are
  // passed like the object pointer of a real caller.
  int objectA = 0, objectB = 0, error = -1;
  SendCommandAxisMethod(&objectA, 1, "X", 0, 1, 0, 0, 500.0, 0, 0, &error);
  SendCommandAxisMethod(&objectB, 1, "Y", 0, 1, 0, 0, 500.0, 0, 0, &error);
  // The two jog requests are dropped here, so what is counted below comes from the release alone.
  driver_.Clear();
  StopJogsOwnedBy(&objectA);
  const auto sent = driver_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Code 12 is the stop and -2 the id of X. The jog on Y, id -3, belongs to the other owner and
  // must go on.
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 0), 12);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 2), -2);
}

}  // namespace

namespace {

// The object itself: its jog ends when its last reference goes (Release, or its client's
// connection leaving the bus, both drop it).
TEST_F(AxisCommandMethodsTest, AnObjectThatGoesAwayStopsItsJog) {
  driver_.Answer(-8, kPending);
  std::shared_ptr<CVelomarch> jogging = CVelomarch::Create();
  std::shared_ptr<CVelomarch> other = CVelomarch::Create();
  int error = -1;
  EXPECT_EQ(
      jogging->SendCommandAxis(1, com::Bstr::FromCp1252("X"), 0, 1, 0, 0, 500.0, 0, 0, &error),
      com::S_OK);
  EXPECT_EQ(other->SendCommandAxis(1, com::Bstr::FromCp1252("Y"), 0, 1, 0, 0, 500.0, 0, 0, &error),
            com::S_OK);
  driver_.Clear();
  // This is the only reference, so the object is destroyed within this statement and its stop has
  // been sent when the next line reads the requests.
  jogging.reset();
  const auto sent = driver_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 0), 12);
  EXPECT_EQ(ValueAt<int16_t>(sent[0], 2), -2) << "X only";
  driver_.Clear();
  // The second object's jog had survived the first release; its own end now sends the one stop for
  // Y.
  other.reset();
  ASSERT_EQ(driver_.Requests().size(), 1u);
  EXPECT_EQ(ValueAt<int16_t>(driver_.Requests()[0], 2), -3);
}

// A motion handle serves only the object that opened it: another object's, one never opened
// and one closed are refused with error 2 and queue nothing.
TEST_F(AxisCommandMethodsTest, AHandleServesOnlyTheObjectThatOpenedIt) {
  InstallCompiler();
  std::shared_ptr<CVelomarch> owner = CVelomarch::Create();
  std::shared_ptr<CVelomarch> other = CVelomarch::Create();
  int handle = 0, error = -1;
  ASSERT_EQ(owner->OpenHandleAxes(&handle, &error), com::S_OK);
  const com::Bstr mov = com::Bstr::FromCp1252("MOV"), to = com::Bstr::FromCp1252("X,20,1000");
  struct Case {
    const char* what;
    CVelomarch* object;
    int handle;
  };
  // The first row uses a valid handle through the wrong object, the second the right object with a
  // number it did not open. Neither being open nor being the opener is enough alone.
  for (const Case& c : {Case{"another object's", other.get(), handle},
                        Case{"never opened", owner.get(), handle + 1}}) {
    // Set back before each of the two calls, so the error of the first cannot pass for that of the
    // second.
    error = -1;
    EXPECT_EQ(c.object->CommandMotionAxes(c.handle, mov, to, 0, &error, -1), com::S_FALSE)
        << c.what;
    EXPECT_EQ(error, kNotAnOpenAxisHandle) << c.what;
    error = -1;
    EXPECT_EQ(c.object->CloseHandleAxes(c.handle, &error), com::S_FALSE) << c.what;
    EXPECT_EQ(error, kNotAnOpenAxisHandle) << c.what;
  }
  EXPECT_TRUE(OnList(ProcessStepList).empty());
  // Ownership is checked before the text is compiled, so a refused call leaves no instruction
  // block to release.
  EXPECT_TRUE(compiler_.lines.empty()) << "nothing compiled for a foreign handle";

  EXPECT_EQ(owner->CommandMotionAxes(handle, mov, to, 0, &error, -1), com::S_OK);
  EXPECT_EQ(OnList(ProcessStepList).size(), 1u);
  // The refused attempts have not disturbed the owner's handle. It can be closed even while its
  // command is still queued, and from then on the owner is refused like any other object.
  EXPECT_EQ(owner->CloseHandleAxes(handle, &error), com::S_OK);
  EXPECT_EQ(owner->CommandMotionAxes(handle, mov, to, 0, &error, -1), com::S_FALSE) << "closed";
  EXPECT_EQ(error, kNotAnOpenAxisHandle);
}

}  // namespace
