// The motion family on a recording driver and the module fakes: the requests each
// instruction builds, where its task waits, and how a failure is reported.
#include "server/language/motion_instructions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/channel_records.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/language/program_store.h"
#include "server/language/task_management.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/tests/motion_fixture.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/manual_axis_rig.h"
#include "server/testing/recording_driver_link.h"

namespace {

using namespace motion_testing;
using server_testing::DriverAnswer;
using server_testing::FieldAt;
using server_testing::NameAt;

// Runs every line through one task each and checks result, request and clean-up together. The byte
// offsets are the driver's request layout, so a failure here means that a field moved.
TEST_F(MotionTest, EachInstructionSendsItsRequestOrRefusesWithNothingSent) {
  struct Case {
    const char* line;
    int16_t result;
    int16_t code;  // the one request sent; 0: nothing sent
    std::function<void(const Bytes&)> check;
  };
  const Case cases[] = {
      {"-MOV/X,100,Y,50", 0, 5,
       [](const Bytes& b) {
         // The handle that Task() gives every task; the driver uses it to tell whose request this
         // is.
         EXPECT_EQ(FieldAt<int16_t>(b, 2), 200);
         // The length field must equal the bytes sent. For a move it is 114 plus 16 for each pair:
         // two pairs make 146, and the three of the circle below make 162.
         EXPECT_EQ(FieldAt<uint16_t>(b, 10), 146);
         EXPECT_EQ(b.size(), 146u);
         EXPECT_EQ(FieldAt<int16_t>(b, 14), 2);
         EXPECT_EQ(FieldAt<double>(b, 16), 0.0);
         EXPECT_EQ(NameAt(b, 82), "X");
         EXPECT_EQ(FieldAt<double>(b, 90), 100.0);
         EXPECT_EQ(NameAt(b, 98), "Y");
         EXPECT_EQ(FieldAt<double>(b, 106), 50.0);
       }},
      {"-MOV/2: X,100", 0, 6, [](const Bytes& b) { EXPECT_EQ(FieldAt<double>(b, 16), 2.0); }},
      {"-MOV/X,10 : LAMP,1", -105, 0, nullptr},
      {"-MOV/X,10 : 5,1", 0, 5,
       [](const Bytes& b) {
         // The output number takes two bytes at offset 59 and its level one byte at 61. A plain
         // number is accepted without a configured point of that name.
         EXPECT_EQ(FieldAt<int16_t>(b, 59), 5);
         EXPECT_EQ(FieldAt<uint8_t>(b, 61), 1);
       }},
      {"-MOV/X,10 : LAMP5,0", 0, 5,
       [](const Bytes& b) {
         // The name LAMP5 is looked up in the output table and sent as number 5, so this request
         // matches the numeric form except for the level.
         EXPECT_EQ(FieldAt<int16_t>(b, 59), 5);
         EXPECT_EQ(FieldAt<uint8_t>(b, 61), 0);
       }},
      {"-MOV/X,10 : 5,2", -105, 0, nullptr},
      {"-MOV/X,10 : 5,(1/", -105, 0, nullptr},
      {"-MOV/X,(1/", -103, 0, nullptr},
      {"-MOV/X", -103, 0, nullptr},
      {"-MOV/P3,10", -103, 0, nullptr},
      {"-MOV/Q,10,X,5", -105, 0, nullptr},
      {"-MOV/X,L1", -105, 0, nullptr},  // L1 set to NaN below
      {"-MOV/ABCDEFGH,1", -105, 0, nullptr},
      {"-MOR/X,10 : 7.5", 0, 28, [](const Bytes& b) { EXPECT_EQ(FieldAt<double>(b, 40), 7.5); }},
      {"-TRQ/X,3", 0, 40, nullptr},
      {"-ANT/X,3 : 5", -103, 0, nullptr},
      {"-CIR/X,10,Y,0,Z,5", 0, 7,
       [](const Bytes& b) {
         EXPECT_EQ(FieldAt<int16_t>(b, 14), 1);
         EXPECT_EQ(b.size(), 162u);
         EXPECT_EQ(NameAt(b, 114), "Z");
       }},
      {"-CRL/X,10,Y,0", 0, 10, [](const Bytes& b) { EXPECT_EQ(FieldAt<int16_t>(b, 14), 0); }},
      {"-CIR/X,10", -105, 0, nullptr},
      {"-HOM/3: X,Z", 0, 19,
       [](const Bytes& b) {
         // The home mode comes first and the number of axes after it. Names sit 16 bytes apart, so
         // the second axis is at 98.
         EXPECT_EQ(FieldAt<int16_t>(b, 12), 3);
         EXPECT_EQ(FieldAt<int16_t>(b, 14), 2);
         EXPECT_EQ(b.size(), 338u);
         EXPECT_EQ(NameAt(b, 98), "Z");
       }},
      {"-HOM/", 0, 0, nullptr},
      {"-STC/2: 100,50", 0, 1,
       [](const Bytes& b) {
         EXPECT_EQ(b.size(), 94u);
         EXPECT_EQ(FieldAt<int16_t>(b, 60), 2);
         // Values that were not given are filled with 1.0, so the driver receives all four fields
         // even when the line names two.
         EXPECT_EQ(FieldAt<double>(b, 62), 100.0);
         EXPECT_EQ(FieldAt<double>(b, 70), 50.0);
         EXPECT_EQ(FieldAt<double>(b, 78), 1.0);
         EXPECT_EQ(FieldAt<double>(b, 86), 1.0);
       }},
      {"-STC/100", 0, 1,
       [](const Bytes& b) {
         // Without a mode before the colon the mode is 0 and the first value keeps its place.
         EXPECT_EQ(FieldAt<int16_t>(b, 60), 0);
         EXPECT_EQ(FieldAt<double>(b, 62), 100.0);
       }},
      {"-STC/1,2,3,4,5", -103, 0, nullptr},
      {"-SFP/6000,10000,10000", 0, 3,
       [](const Bytes& b) {
         EXPECT_EQ(FieldAt<double>(b, 12), 6000.0);
         EXPECT_EQ(FieldAt<double>(b, 28), 10000.0);
       }},
      {"-SFP/", -105, 0, nullptr},
      {"-CFR/1: 0,50,0.05", 0, -20,
       [](const Bytes& b) {
         // Mode 1 is the machine-wide form: it has its own code, -20, and carries handle -1 in
         // place of the task's 200.
         EXPECT_EQ(FieldAt<int16_t>(b, 2), -1);
         EXPECT_EQ(b.size(), 60u);
         EXPECT_EQ(FieldAt<double>(b, 12), 0.0);
         EXPECT_EQ(FieldAt<double>(b, 36), 100.0);
         EXPECT_EQ(FieldAt<double>(b, 44), 50.0);
         EXPECT_EQ(FieldAt<double>(b, 52), 0.0);
       }},
      {"-CFR/0,50", 0, 2,
       [](const Bytes& b) {
         EXPECT_EQ(FieldAt<double>(b, 36), 0.0);
         EXPECT_EQ(FieldAt<double>(b, 44), 50.0);
       }},
      {"-CFR/120", -105, 0, nullptr},
      {"-GRM/1: 3,40", 0, 30,
       [](const Bytes& b) {
         EXPECT_EQ(b.size(), 30u);
         EXPECT_EQ(FieldAt<int16_t>(b, 12), 1);
         EXPECT_EQ(FieldAt<double>(b, 14), 100.0);
         // The set is a 64-bit mask in two words. Member 3 is bit 2 of the low word, 4; member 40
         // is bit 39, which is bit 7 of the high word, 128. Member 65 has no bit and is refused
         // below.
         EXPECT_EQ(FieldAt<uint32_t>(b, 22), 4u);
         EXPECT_EQ(FieldAt<uint32_t>(b, 26), 128u);
       }},
      {"-GRM/7: 1", -105, 0, nullptr},
      {"-GRM/1: 3,(1/", -103, 0, nullptr},
      {"-GRM/1: 3,65", -105, 0, nullptr},
      {"-ABC/", 0, 12, [](const Bytes& b) { EXPECT_EQ(FieldAt<double>(b, 12), 10.0); }},
      {"-HLC/", 0, 4, [](const Bytes& b) { EXPECT_EQ(b.size(), 12u); }},
      {"-MMA/1: X", -105, 0, nullptr},
      {"-MMA/1: NOAXIS,5", -105, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandRecord* task = Task(c.line);
    // Set for every case, though just the line that names L1 reads it. A NaN target must be
    // refused and not sent as a position.
    task->programContext->locals[0] = std::nan("");
    const size_t before = driver.Commands().size();
    // Counted after the task exists, so the difference covers only what the instruction itself
    // takes and must hand back.
    const int inUse = InUse();
    EXPECT_EQ(Run(task), c.result);
    const auto sent = driver.Commands();
    EXPECT_EQ(InUse(), inUse) << "the record is handed back";
    EXPECT_EQ(task->owner, ProcessStepList);
    if (c.code == 0) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    // Exactly one more request: a repeated send would move the machine twice.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().Code(), c.code);
    if (c.check) c.check(sent.back().bytes);
  }
  // Refusals in this table are reported through the result alone. The log stays for failures that
  // the driver or a module reports.
  EXPECT_EQ(env.Log(), "");
}

TEST_F(MotionTest, FifteenPairsOrSeventeenAxesAreRefusedBeforeAnythingIsSent) {
  std::string move = "-MOV/";
  std::string home = "-HOM/";
  // One pair more than a move can hold. The pairs repeat the same axis, so it is the count that is
  // refused.
  for (int i = 0; i < 15; ++i) move += std::string(i ? "," : "") + "X,1";
  for (int i = 0; i < 17; ++i) home += std::string(i ? "," : "") + "X";
  std::string fourteen = "-MOV/";
  for (int i = 0; i < 14; ++i) fourteen += std::string(i ? "," : "") + "Y,2";
  EXPECT_EQ(Run(Task(move.c_str())), -105);
  EXPECT_EQ(Run(Task(home.c_str())), -105);
  EXPECT_TRUE(driver.Commands().empty());
  EXPECT_EQ(Run(Task(fourteen.c_str())), 0);
  ASSERT_EQ(driver.Commands().size(), 1u);
  // Fourteen pairs are the most a move takes, and they give 114 + 224 = 338 bytes.
  EXPECT_EQ(driver.Commands()[0].bytes.size(), 114u + 16 * 14);
}

TEST_F(MotionTest, APendingRequestParksTheTaskWithItsWaitKind) {
  struct Case {
    const char* line;
    int16_t code;
    MotionCode kind;
  };
  // The wait kind is not always named after the instruction: LIN and HOM wait as Mov, and CFR
  // waits as Sfp. The kind decides which completion handles the task, and with it the text of an
  // error.
  const Case cases[] = {
      {"-MOV/X,100,Y,50", 5, MotionCode::Mov}, {"-LIN/X,1", 5, MotionCode::Mov},
      {"-MOR/X,1:2", 28, MotionCode::Mor},     {"-HOM/X", 19, MotionCode::Mov},
      {"-HLC/", 4, MotionCode::Hlc},           {"-ABC/", 12, MotionCode::AbcOrTmm},
      {"-STC/1", 1, MotionCode::Stc},          {"-SFP/1", 3, MotionCode::Sfp},
      {"-CFR/5", 2, MotionCode::Sfp},          {"-GRM/0: 1", 30, MotionCode::Grm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Status 0 with the pending flag set: accepted but not finished, so the task has to wait.
    driver.Answer(c.code, {{0, 1}});
    CommandRecord* task = Task(c.line);
    const int inUse = InUse();
    ASSERT_EQ(Run(task), 0);
    EXPECT_EQ(task->owner, MotionWaitList);
    EXPECT_EQ(task->commandCode, static_cast<int32_t>(c.kind));
    // The list the task goes back to when the request completes; it must be set before the task is
    // parked.
    EXPECT_EQ(task->returnList, ProcessStepList);
    ASSERT_NE(task->requestArgument, nullptr);
    // The request's first two bytes are its code. The parked task keeps the whole request in its
    // argument record, where the completion can find it.
    EXPECT_EQ(
        FieldAt<int16_t>(
            std::vector<uint8_t>(task->requestArgument->data, task->requestArgument->data + 2), 0),
        c.code);
    EXPECT_EQ(InUse(), inUse + 1) << "the record waits with the task";
    // The fixture's destructor does not empty MotionWaitList, so each case puts its own task back.
    env.Locked([task] { CommandPool.MoveCommand(MotionWaitList, ProcessStepList, task); });
  }
}

// Each wait kind's completion reports its own text when the request ends with a status.
TEST_F(MotionTest, EachWaitEndsWithItsKindsMessageOnAFailedStatus) {
  struct Case {
    const char* line;
    int16_t code;
    const char* message;
  };
  // Messages of the axis moves add the axis name on a second line; the others end after the
  // status.
  const Case cases[] = {
      {"-MOV/X,1", 5, "Errore in attesa MOV:7\rNome  asse: X"},
      {"-STC/1", 1, "Errore in attesa STC:7"},
      {"-HLC/", 4, "Errore in attesa HLC:7"},
      {"-ABC/", 12, "Errore in attesa ABC:7"},
      {"-SFP/1", 3, "Errore in attesa SFP:7"},
      {"-MOR/X,1:2", 28, "Errore in attesa MOR:7\rNome  asse: X"},
      {"-GRM/0: 1", 30, "Errore in attesa GRM:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The first answer parks the task, and the second, read when the event is handled, ends the
    // request with status 7.
    driver.Answer(c.code, {{0, 1}, {7, 0}});
    CommandRecord* task = Task(c.line);
    // Saved while the task is alive: once its record is recycled the pointer can no longer be read
    // from it, and the test frees the block itself.
    GpInstruction* instruction = task->instruction;
    ASSERT_EQ(Run(task), 0);
    ASSERT_EQ(task->owner, MotionWaitList);
    HandleMotionEvent();  // the failed wait ends its task: the record is recycled
    EXPECT_EQ(MotionWaitList->list.count, 0);
    EXPECT_NE(env.Log().find(c.message), std::string::npos) << env.Log();
    win32::Guard guard(AllocatorLock());
    ReleaseBlock(instruction);
  }
}

// A MOV while the servo on runs at the driver waits for it, a tick at a time, and then moves:
// nothing is sent before, the program's next line runs only after the move.
TEST_F(MotionTest, AMoveWhileTheServoOnRunsWaitsForItThenMoves) {
  constexpr uint32_t kPollMs = 10;  // the wait's tick
  // The stopwatch is the witness here. SWA/1 on the second line starts it, so state 0 proves that
  // the program has not gone past its move.
  ResetStopwatches();
  Write("SERVO.PP", "-MOV/X,1\r\n-SWA/1\r\n-END\r\n");
  ServoOnPending = 1;
  ASSERT_EQ(Start("SERVO.PP"), 0);
  CommandRecord* task = FirstOf(ProcessStepList);
  // The move turns into a timed wait before anything is built for the driver, and the same line is
  // taken up again when the time is over.
  ASSERT_TRUE(PassUntil([task] { return task->owner == TimedWaitList; }));
  // Five ticks with three passes each give the task several chances to look at the flag and find
  // it still set.
  for (int i = 0; i < 5; ++i) {
    env.Tick(kPollMs);
    for (int n = 0; n < 3; ++n) env.Pass();
  }
  EXPECT_TRUE(driver.WithCode(5).empty()) << "sent before the servo on ended";
  EXPECT_EQ(Stopwatches[0].state, 0) << "the program ran past its MOV";
  ServoOnPending = 0;
  // Clearing the flag does not wake the task by itself; it notices when its current wait runs out,
  // so one more tick is needed.
  env.Tick(kPollMs);
  ASSERT_TRUE(RunToEnd());
  // The line has been tried several times by now, but only the last try may produce a request.
  ASSERT_EQ(driver.WithCode(5).size(), 1u) << "the MOV was not sent once";
  EXPECT_EQ(NameAt(driver.WithCode(5)[0].bytes, 82), "X");
  EXPECT_EQ(Stopwatches[0].state, 1);
}

TEST_F(MotionTest, TheCoreRulesOfNamingDispatchAndTheServoOn) {
  EXPECT_EQ(Run(Task("-QQQ/X,1")), -9999);
  ServoOnPending = 1;
  // This task has no program, so there is no line to come back to after a wait. It is refused at
  // once instead.
  CommandRecord* single = NewTask("-MOV/X,1", nullptr);
  EXPECT_EQ(Run(single), -105) << "a single instruction cannot wait for the servo on";
  ServoOnPending = 0;
  EXPECT_TRUE(driver.Commands().empty());

  struct Named {
    double g1;
    const char* name;
  };
  // A variable in place of a name gives the axis number. The fraction is cut off, so 1.9 means
  // axis 1, and 6 and 7 reach the two halves of the pair.
  for (const Named& n : {Named{3.0, "Z"}, Named{6.0, "A"}, Named{7.0, "B"}, Named{1.9, "X"}}) {
    GlobalVariables[1] = n.g1;
    ASSERT_EQ(Run(Task("-MOV/G1,10")), 0);
    EXPECT_EQ(NameAt(driver.Commands().back().bytes, 82), n.name) << n.g1;
  }
  // The fixture defines axes 1, 2, 3 and 5 and the pair 6 and 7, which leaves 4 as a gap.
  GlobalVariables[1] = 4.0;
  EXPECT_EQ(Run(Task("-MOV/G1,10")), -105) << "no axis 4";
  GlobalVariables[1] = 0.0;
}

TEST_F(MotionTest, AFailedStatusIsLoggedOnceWithTheTasksLocationUnlessLatched) {
  Write("MOVE.PP", "-MOV/X,100\r\n");
  // Two answers for two runs: each start of the program sends one move and uses up one of them.
  driver.Answer(5, {{1001, 0}, {19, 0}});
  ASSERT_EQ(Start("MOVE.PP"), 0);
  ASSERT_TRUE(RunToEnd());
  const std::string location = "\rPart Pogram:MOVE.PP\rLinea: 1\rCodice: -MOV/X,100";
  EXPECT_NE(env.Log().find("Anomalia movimentazione assi:1001" + location + "\r\n"),
            std::string::npos)
      << env.Log();
  // The driver failure has already been logged with its place in the program, so the general
  // execution error must not add a second entry.
  EXPECT_EQ(env.Log().find("Errore nell'esecuzione"), std::string::npos) << "logged once";
  ASSERT_EQ(Start("MOVE.PP"), 0);
  ASSERT_TRUE(RunToEnd());
  // Status 19 has a text of its own and is logged without its number, while 1001 falls back to the
  // general text that includes it.
  EXPECT_NE(env.Log().find("Asse in oltre corsa" + location + "\r\n"), std::string::npos);

  const std::string before = env.Log();
  // While an alarm is latched the instruction still fails with -113, so the caller sees the error,
  // but the log is left as it was.
  AlarmLatched = 1;
  driver.Answer(5, {{1001, 0}});
  EXPECT_EQ(Run(Task("-MOV/X,1")), -113);
  EXPECT_EQ(env.Log(), before);
}

TEST_F(MotionTest, ModulesTakeRequestsInTheirOrderAndTheirDoneCallbackEndsTheWait) {
  // A module gets the offer before the driver. LIN is offered as type 30, although without modules
  // it goes out with the same code 5 as MOV.
  modules.Load(DriveModule::TwinCat);
  EXPECT_EQ(Run(Task("-LIN/X,10")), 0);
  EXPECT_EQ(Run(Task("-MOV/X,10")), 0);
  const auto offers = modules.Offers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].type, 30);
  EXPECT_EQ(offers[1].type, 5);

  modules.Load(DriveModule::CanOpen);
  // Makes the module accept the next type 5 offer with status 0. The task then waits on that
  // module's own list and not on MotionWaitList.
  modules.Take(DriveModule::CanOpen, 5, 0);
  const size_t sent = driver.Commands().size();
  CommandRecord* task = Task("-MOV/X,10");
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(task->owner, CanOpenWaitList);
  EXPECT_EQ(task->commandCode, 1);
  const int token = modules.Offers().back().token;
  EXPECT_NE(token, 0) << "the module is told whose request it is, by a token";
  EXPECT_EQ(task->moduleToken, token);
  EXPECT_EQ(driver.Commands().size(), sent) << "no driver call";
  // The module reports only the token. The callback finds the waiting task by it and moves the
  // task back to the list it came from.
  DriveDoneCallbackCanOpen(token);
  EXPECT_EQ(task->owner, ProcessStepList);
  DriveDoneCallbackCanOpen(token);
  EXPECT_EQ(task->owner, ProcessStepList) << "a second report of the token finds nothing";

  // With CANopen loaded an output option goes as given, level 1.
  modules.Take(DriveModule::CanOpen, 5, 0);
  // Output 9 is not in the fixture's table and no level is given. The number passes through
  // unchanged and the level becomes 1.
  CommandRecord* lit = Task("-MOV/X,10 : 9");
  ASSERT_EQ(Run(lit), 0);
  ASSERT_NE(lit->requestArgument, nullptr);
  EXPECT_EQ(std::memcmp(lit->requestArgument->data + 59, "\x09\x00\x01", 3), 0);

  // A module's non-zero status is a failure, reported.
  modules.Take(DriveModule::CanOpen, 5, 33);
  const int inUse = InUse();
  EXPECT_EQ(Run(Task("-MOV/X,10")), -113);
  EXPECT_EQ(InUse(), inUse);
  EXPECT_NE(env.Log().find("Anomalia movimentazione assi:33"), std::string::npos);
}

TEST_F(MotionTest, SettingsReachEveryModulesHandlerDriveButPellorThenTheDriver) {
  // All five modules are loaded and four calls are expected, so Pellor is the one passed over.
  for (DriveModule m : {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen,
                        DriveModule::Pellor, DriveModule::Controller}) {
    handlers.Load(m);
  }
  ASSERT_EQ(Run(Task("-SFP/6000,10000,10000")), 0);
  ASSERT_EQ(handlers.calls.size(), 4u);
  EXPECT_EQ(handlers.calls[3].module, DriveModule::Controller);
  EXPECT_EQ(handlers.calls[0].type, 3);
  // The modules do not take the request away from the driver: a setting has to reach both.
  ASSERT_EQ(driver.Commands().size(), 1u);
  EXPECT_EQ(driver.Commands()[0].Code(), 3);

  // A refused set, handle abort or machine-wide rate is reported, not read as done.
  driver.Answer(30, {{5, 0}});
  driver.Answer(12, {{6, 0}});
  driver.Answer(-20, {{8, 0}});
  EXPECT_EQ(Run(Task("-GRM/0: 1")), -113);
  EXPECT_EQ(Run(Task("-ABC/")), -113);
  EXPECT_EQ(Run(Task("-CFR/1: 50")), -113);
  for (const char* status : {"assi:5", "assi:6", "assi:8"}) {
    EXPECT_NE(env.Log().find(std::string("Anomalia movimentazione ") + status), std::string::npos)
        << status;
  }
}

TEST_F(MotionTest, AJogStartsAndTheTaskGoesOnAtOnce) {
  CommandRecord* task = Task("-MMA/1: X,250");
  EXPECT_EQ(Run(task), 0);
  // Nothing is waited for: the jog goes on by itself while the program continues with its next
  // line.
  EXPECT_EQ(task->owner, ProcessStepList);
  const auto jogs = driver.WithCode(-8);
  // The jog leaves as one request under code -8, with the axis name at the same offset as in a
  // move and the 250 at offset 16.
  ASSERT_EQ(jogs.size(), 1u);
  EXPECT_EQ(NameAt(jogs[0].bytes, 82), "X");
  EXPECT_EQ(FieldAt<double>(jogs[0].bytes, 16), 250.0);
}

}  // namespace

// ---- TKM ----

namespace {

// Forwards to the automation runtime and records the channels a kill releases.
class ChannelRecordingRuntime final : public LanguageRuntime {
 public:
  // This and the next two calls go straight to the real runtime, so programs and contexts are
  // opened and freed as usual while the test listens.
  ExecutionContext* OpenGpProgram(const char* path, const char* name) override {
    return TheAutomationRuntime().OpenGpProgram(path, name);
  }
  void UnloadGpProgram(CompiledProgram* program) override {
    TheAutomationRuntime().UnloadGpProgram(program);
  }
  void FreeExecutionContext(ExecutionContext* context) override {
    TheAutomationRuntime().FreeExecutionContext(context);
  }
  // Only recorded and not forwarded: the test wants to know which tasks were asked for, in what
  // order.
  void ReleaseTaskChannel(CommandRecord* command) override { released.push_back(command); }
  std::vector<CommandRecord*> released;
};

class TaskManagementTest : public MotionTest {
 protected:
  // A task running PROGA.PP (a line that does nothing) with its handle.
  CommandRecord* Target(int16_t handle = 300, const char* program = "PROGA.PP") {
    // The program text is written before the task that names it is made. Two lines leave a
    // position past the first one to be at.
    Write(program, "-NEX\r\n-NEX\r\n");
    CommandRecord* task = NewTask("-NEX", program);
    task->handle = handle;
    return task;
  }
  // The issuing task is separate from the target and has handle 200, so requests can be told apart
  // by the handle they carry.
  int16_t Tkm(const char* line) { return Exec(Task(line), ExecTaskManagementInstruction); }
  void MoveTo(CommandRecord* task, CommandList* list) {
    // Takes the source list from the task itself, so a caller needs to know only where the task
    // should go.
    env.Locked([&] { CommandPool.MoveCommand(task->owner, list, task); });
  }
};

TEST_F(TaskManagementTest, BadArgumentsGiveMinus105AndChangeNothing) {
  CommandRecord* target = Target();
  // Each line has one fault: an unknown operation, an option a hold does not have, a result that
  // is no variable, one argument too many, or a value that cannot be evaluated. All are found
  // before the target is touched.
  for (const char* line :
       {"-TKM/9,,PROGA,G1", "-TKM/1,,PROGA:3", "-TKM/1,,PROGA,5", "-TKM/1,,PROGA,G1,G2",
        "-TKM/1,,PROGA,(1/", "-TKM/(1/,,PROGA", "-TKM/1,,PROGA,1,7", "-TKM/5,,PROGA,(1/"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Tkm(line), -105);
    EXPECT_EQ(target->owner, ProcessStepList);
    EXPECT_EQ(target->resumeMode, 0);
  }
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(TaskManagementTest, OnItselfAKillEndsTheTaskAndAResumeWithOptionFourOnlyAsksTheCore) {
  CommandRecord* self = Task("-TKM/0,,ONE");
  // The code tells the step that the task is finished. Removing the record here would pull it from
  // under the step that is still using it.
  EXPECT_EQ(Exec(self, ExecTaskManagementInstruction), 6666) << "it ends as at its END";
  EXPECT_EQ(self->owner, ProcessStepList) << "its record is the one running: left to the step";

  CommandRecord* target = Target(300);
  ASSERT_EQ(Tkm("-TKM/2,,PROGA:4"), 0);
  ASSERT_EQ(driver.WithCode(29).size(), 1u);
  // Operation and option share one field: the option goes in the upper four bits and the operation
  // in the lower four. Option 4 with resume, 2, gives 0x42.
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29)[0].bytes, 12), 0x42);
  EXPECT_EQ(target->owner, ProcessStepList) << "nothing moves";
}

// A task waiting for the ETEL module is held, resumed and killed through that module.
TEST_F(TaskManagementTest, ATaskOnAModulesListIsHeldResumedAndKilledThroughTheModule) {
  handlers.Load(DriveModule::Etel);
  CommandRecord* target = Target(300);
  // A parked task needs a list to return to; MoveTo changes only the owner.
  target->returnList = ProcessStepList;
  MoveTo(target, EtelWaitList);
  // A module that refuses the hold leaves the task on its list, and the 123 in resumeMode keeps a
  // mark of it.
  handlers.refusal = 1;
  ASSERT_EQ(Tkm("-TKM/1,,PROGA"), 0);
  EXPECT_EQ(target->resumeMode, 123) << "the module refused the hold";
  EXPECT_EQ(target->owner, EtelWaitList);
  handlers.refusal = 0;

  // Held while its module request completed: parked with ETEL's code, resumed through it.
  env.Locked([&] {
    // Builds by hand the state left when a request completed during the hold: the task sits in the
    // held list with mode 69 and the list it should go on to.
    target->resumeMode = 69;
    target->savedList = ProcessStepList;
    CommandPool.MoveCommand(EtelWaitList, HeldCommandList, target);
  });
  handlers.calls.clear();
  ASSERT_EQ(Tkm("-TKM/2,,PROGA"), 0);
  // The resume goes by the mode and not by savedList: the task returns to the module's list first,
  // and savedList becomes its returnList.
  EXPECT_EQ(target->owner, EtelWaitList);
  EXPECT_EQ(target->returnList, ProcessStepList);
  ASSERT_EQ(handlers.calls.size(), 1u);
  EXPECT_EQ(handlers.calls[0].type, 29);
  // The module receives the operation at offset 12 and the handle of the target, not of the
  // issuer, at 14.
  EXPECT_EQ(FieldAt<int16_t>(handlers.calls[0].bytes, 12), 2);
  EXPECT_EQ(FieldAt<int16_t>(handlers.calls[0].bytes, 14), 300);

  handlers.calls.clear();
  ASSERT_EQ(Tkm("-TKM/0,,PROGA"), 0);
  // A task that a module is still working for cannot be ended on the spot. It is marked with -99
  // and stays on the module's list until the completion arrives.
  EXPECT_EQ(target->resumeMode, -99) << "the module's done callback ends it";
  EXPECT_EQ(target->owner, EtelWaitList);
  ASSERT_EQ(handlers.calls.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(handlers.calls[0].bytes, 12), 0);
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(TaskManagementTest, NoTargetWritesZeroAndAFoundOneWritesOne) {
  // Neither 0 nor 1, so both results below are shown to be written by the instruction.
  GlobalVariables[10] = 5.0;
  EXPECT_EQ(Tkm("-TKM/0,,NOBODY,G10"), 0);
  EXPECT_EQ(GlobalVariables[10], 0.0);
  CommandRecord* target = Target();
  // With the inhibit set, a hold leaves only a request on the task. The target was still found, so
  // the result variable receives 1.
  target->holdInhibit = 1;
  EXPECT_EQ(Tkm("-TKM/1,,PROGA,G10"), 0);
  EXPECT_EQ(GlobalVariables[10], 1.0);
  EXPECT_EQ(target->holdRequest, 1) << "a hold while inhibited is asked for, not done";
  EXPECT_EQ(target->resumeMode, 0);
  EXPECT_EQ(target->owner, ProcessStepList);
  EXPECT_TRUE(driver.Commands().empty());

  // A local result without context: -8888, and the operation still runs.
  target->holdInhibit = 0;
  // The issuer has no context, so L1 does not exist for it. The error concerns only the result,
  // and the target is held all the same.
  CommandRecord* bare = NewTask("-TKM/1,,PROGA,L1", nullptr);
  EXPECT_EQ(Exec(bare, ExecTaskManagementInstruction), -8888);
  EXPECT_EQ(target->owner, HeldCommandList);
}

TEST_F(TaskManagementTest, AHeldWinWaitKeepsItsTimeLeftAcrossTheHold) {
  handlers.Load(DriveModule::Etel);
  CommandRecord* target = Target();
  const uint32_t now = win32::CurrentClock().TickCount();
  env.Locked([&] {
    target->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    auto* wait = reinterpret_cast<IoWaitRecord*>(target->requestArgument->data);
    wait->code = WaitCode("WIN ");
    wait->startTick = now - 500;
    // The wait began half a second ago and has four seconds to go. The hold must preserve those
    // four seconds and not the absolute end.
    wait->endTick = now + 4000;
    std::memcpy(wait->label, "LATE", 4);
    target->returnList = ProcessStepList;
  });
  MoveTo(target, IoWaitList);
  ASSERT_EQ(Tkm("-TKM/1,,PROGA"), 0);
  EXPECT_EQ(target->owner, HeldCommandList);
  // The held task remembers which list it was waiting on, and the resume uses this to put it back
  // there.
  EXPECT_EQ(target->savedList, IoWaitList);
  EXPECT_EQ(target->resumeMode, 1);
  // A full minute is far beyond the original end, so an end tick left alone would be long past at
  // the resume.
  env.clock.Advance(60000);
  ASSERT_EQ(Tkm("-TKM/2,,PROGA"), 0);
  EXPECT_EQ(target->owner, IoWaitList);
  EXPECT_EQ(target->resumeMode, 0);
  const auto* wait = reinterpret_cast<const IoWaitRecord*>(target->requestArgument->data);
  // The end is counted again from the moment of the resume. The unsigned subtraction also gives
  // the right distance if the tick count wraps round.
  EXPECT_EQ(wait->endTick - win32::CurrentClock().TickCount(), 4000u);
  EXPECT_TRUE(driver.Commands().empty()) << "with ETEL the driver hears nothing";
}

TEST_F(TaskManagementTest, StopAndHoldAndValueRequestsCarryTheirModesAndValues) {
  CommandRecord* target = Target(300);
  ASSERT_EQ(Tkm("-TKM/3,,PROGA:1"), 0);
  EXPECT_EQ(target->owner, HeldCommandList);
  ASSERT_EQ(driver.WithCode(29).size(), 1u);
  const Bytes stop = driver.WithCode(29)[0].bytes;
  EXPECT_EQ(stop.size(), 56u);
  EXPECT_EQ(FieldAt<int16_t>(stop, 2), 200) << "the issuer's handle";
  // Option 1 in the upper four bits and operation 3 in the lower: 0x13.
  EXPECT_EQ(FieldAt<int16_t>(stop, 12), 0x13);
  EXPECT_EQ(FieldAt<int16_t>(stop, 14), 300);
  EXPECT_EQ(FieldAt<double>(stop, 16), 100.0);

  handlers.Load(DriveModule::TwinCat);
  handlers.Load(DriveModule::Controller);
  // The three values land at offsets 24, 32 and 40, and both loaded modules and the driver get the
  // same numbers.
  ASSERT_EQ(Tkm("-TKM/5,,PROGA,1.5,2.5,3.5"), 0);
  ASSERT_EQ(handlers.calls.size(), 2u);
  for (const auto& call : handlers.calls) {
    EXPECT_EQ(call.type, 29);
    EXPECT_EQ(FieldAt<int16_t>(call.bytes, 12), 5);
    EXPECT_EQ(FieldAt<double>(call.bytes, 24), 1.5);
    EXPECT_EQ(FieldAt<double>(call.bytes, 32), 2.5);
    EXPECT_EQ(FieldAt<double>(call.bytes, 40), 3.5);
  }
  ASSERT_EQ(driver.WithCode(29).size(), 2u);
  EXPECT_EQ(FieldAt<double>(driver.WithCode(29)[1].bytes, 40), 3.5);
  ASSERT_EQ(Tkm("-TKM/6,,PROGA,7"), 0);
  const Bytes six = driver.WithCode(29)[2].bytes;
  EXPECT_EQ(FieldAt<double>(six, 24), 7.0);
  // Operation 6 was given one value; the next field goes out as 100 and not as zero.
  EXPECT_EQ(FieldAt<double>(six, 32), 100.0);
}

TEST_F(TaskManagementTest, ARestartUnwindsAHeldTaskToItsTopAtItsStart) {
  Write("SUB.PP", "-NEX\r\n");
  CommandRecord* target = Target(0, "DEEP.PP");
  ExecutionContext* top = target->programContext;
  top->startPosition = 1;
  // The counter is past the start position. After the restart it must equal startPosition, 1, and
  // not simply 0.
  top->programCounter = 2;
  env.Locked([&] {
    ExecutionContext* middle = OpenGpProgram("C:\\GP\\DEEP.PP", "DEEP.PP");
    ExecutionContext* deepest = OpenGpProgram("C:\\GP\\SUB.PP", "SUB.PP");
    // Builds a program called from a program called from the top one. Both links must lead to the
    // caller, because the restart walks from the deepest context back to the top.
    middle->caller = middle->next = top;
    middle->nestingLevel = 1;
    deepest->caller = deepest->next = middle;
    deepest->nestingLevel = 2;
    target->programContext = deepest;
    // These two fields are what a hold leaves behind. They are set by hand so that the restart
    // also has something to clear.
    target->resumeMode = 1;
    target->savedList = ProcessStepList;
  });
  MoveTo(target, HeldCommandList);
  ASSERT_EQ(Tkm("-TKM/4,,DEEP"), 0);
  EXPECT_EQ(target->programContext, top);
  EXPECT_EQ(top->nestingLevel, 0);
  EXPECT_EQ(top->caller, nullptr);
  EXPECT_EQ(top->programCounter, 1);
  EXPECT_EQ(target->owner, ProcessStepList);
  EXPECT_EQ(target->resumeMode, 0);
}

TEST_F(TaskManagementTest, AKillWithoutModulesStopsAPendingMoveAndTheIssuerWaits) {
  CommandRecord* target = Target(300);
  MoveTo(target, MotionWaitList);
  // The driver accepts the stop but has not finished it, so the issuer has to wait as well.
  driver.Answer(29, {{0, 1}});
  CommandRecord* issuer = Task("-TKM/0,,PROGA:2,G10");
  ASSERT_EQ(Exec(issuer, ExecTaskManagementInstruction), 0);
  // The move is still running at the driver, so the target is only marked. Taking it off the list
  // now would leave its completion without a task.
  EXPECT_EQ(target->resumeMode, -99) << "its completion ends it";
  EXPECT_EQ(target->owner, MotionWaitList);
  ASSERT_EQ(driver.WithCode(29).size(), 1u);
  // Option 2 with operation 0, the kill, is 0x20.
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29)[0].bytes, 12), 0x20);
  EXPECT_EQ(issuer->owner, MotionWaitList);
  EXPECT_EQ(issuer->commandCode, 17);
  EXPECT_EQ(GlobalVariables[10], 1.0);
  // Both tasks are still waiting on MotionWaitList, which the fixture does not empty, so they are
  // put back here.
  env.Locked([&] {
    CommandPool.MoveCommand(MotionWaitList, ProcessStepList, issuer);
    CommandPool.MoveCommand(MotionWaitList, ProcessStepList, target);
  });
}

TEST_F(TaskManagementTest, WithEtelAKillEndsTheTasksTheTargetStarted) {
  handlers.Load(DriveModule::Etel);
  CommandRecord* target = Target(300);
  CommandRecord* sending = Target(0, "SEND.PP");
  CommandRecord* held = Target(0, "HELD.PP");
  // The starter link, and not the call chain, ties a started task to the target. Both tasks have
  // it, and only the lists they wait on differ.
  sending->programContext->starter = target->programContext;
  held->programContext->starter = target->programContext;
  held->resumeMode = 1;
  sending->returnList = ProcessStepList;  // as a task waiting on a transfer has it
  MoveTo(sending, TransmitList);
  MoveTo(held, HeldCommandList);
  // Both instruction pointers are taken before the kill, because the records of the ended tasks
  // can no longer be asked for them.
  GpInstruction* sendingLine = sending->instruction;
  GpInstruction* targetLine = target->instruction;
  ChannelRecordingRuntime runtime;
  CommandRecord* issuer = Task("-TKM/0,,PROGA");
  // Replaced only around the kill, after all tasks have been made, and put back before the local
  // object goes out of scope.
  SetLanguageRuntime(&runtime);
  const int16_t result = Exec(issuer, ExecTaskManagementInstruction);
  SetLanguageRuntime(&TheAutomationRuntime());
  EXPECT_EQ(result, 0);
  ASSERT_EQ(runtime.released.size(), 1u);
  // A task that ends while it is sending must give up its channel; the call names the started task
  // and not the target.
  EXPECT_EQ(runtime.released[0], sending);
  EXPECT_EQ(TransmitList->list.count, 0) << "the sending task ended";
  EXPECT_EQ(held->owner, HeldCommandList) << "outside the module lists: left as it is";
  EXPECT_EQ(ProcessStepList->list.count, 1) << "only the issuer is left";
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(sendingLine);
  ReleaseBlock(targetLine);
}

// ---- TKM on an ISO process ----

class IsoProcessTest : public TaskManagementTest {
 protected:
  // A CNC channel command driving heads 3 and 4 (handles 401, 402).
  void MakeProcess() {
    env.Locked([this] {
      channel = CommandPool.NewCommand(CncChannelList);
      // Builds the least a process needs: a channel command, its channel record, and two head
      // commands linked into it.
      channel->ownerKind = kOwnerCncHead;
      channel->cncChannel = AllocIsoChannelRecord();
      for (int i = 0; i < 2; ++i) {
        heads[i] = CommandPool.NewCommand(CncChannelList);
        heads[i]->handle = static_cast<int16_t>(401 + i);
        // Each head has its own bit, 1 and 2. Head numbers begin at 3, so number, bit, handle and
        // array index all differ and cannot be mixed up unnoticed.
        ChannelHeadRecord* node = AddChannelHead(channel->cncChannel, channel, heads[i], 1u << i);
        node->headNumber = static_cast<int16_t>(3 + i);
        // The link runs both ways, from the channel's list to the head and from the head to its
        // node, so either end can find the other.
        heads[i]->cncHeadLink = node;
      }
    });
  }
  // Runs before MotionTest's destructor moves the commands off CncChannelList, so the ISO fields
  // are dropped while the records still belong to the process.
  ~IsoProcessTest() override {
    for (CommandRecord* head : heads) ForgetIsoFields(head);
    ForgetIsoFields(channel);
  }
  // The head's tapping cycle record (freed with the head command).
  void Tapping(CommandRecord* head, int16_t phase, int16_t synchronous) {
    auto* cycle = static_cast<CannedCycleRecord*>(AllocateBlock(sizeof(CannedCycleRecord)));
    // Five bytes: the four characters of the word and the terminating zero.
    std::memcpy(cycle->cycleWord, "G84 ", 5);
    cycle->phase = phase;
    cycle->synchronous = synchronous;
    head->cannedCycle = cycle;
  }

  server_testing::FakeExecutiveServices executive;
  CommandRecord* channel = nullptr;
  CommandRecord* heads[2] = {};
};

TEST_F(IsoProcessTest, AKillLeavesATappingHeadToFinishAndTheIssuerWaitsForTheChannel) {
  MakeProcess();
  Tapping(heads[0], 2, 0);  // not to be broken
  Tapping(heads[1], 5, 1);  // rigid, phase 5: broken off
  // The line names head 4, yet the marks below appear on head 3 and on the channel too: any head
  // of a process stands for the whole process.
  CommandRecord* issuer = Task("-TKM/0,4:0,G10");
  ASSERT_EQ(Exec(issuer, ExecTaskManagementInstruction), 0);
  EXPECT_EQ(GlobalVariables[10], 1.0);
  EXPECT_EQ(heads[0]->resumeMode, -99);
  EXPECT_EQ(channel->resumeMode, -99);
  const auto sent = driver.Commands();
  ASSERT_EQ(sent.size(), 1u) << "the tapping head gets nothing";
  EXPECT_EQ(sent[0].Code(), 12);
  // The one request goes to handle 402, the second head. Breaking off its rigid tapping uses the
  // abort code 12, the same as ABC.
  EXPECT_EQ(sent[0].Id(), 402);
  EXPECT_EQ(FieldAt<double>(sent[0].bytes, 12), 10.0);
  EXPECT_EQ(issuer->owner, ParkedHandleList);
  EXPECT_EQ(static_cast<uint32_t>(issuer->commandCode), 0x71A0AB0Fu);
  // The channel keeps a pointer to the issuer, so whoever ends the channel later can find the task
  // to wake. For the moment nothing has been ended.
  EXPECT_EQ(IsoFields(channel).stopWaiter, issuer);
  EXPECT_TRUE(executive.CallsOf("EndIsoProcessCnc").empty());
}

TEST_F(IsoProcessTest, AKillThatEndsTheChannelLetsTheIssuerGoOn) {
  MakeProcess();
  // The second head has no cycle this time, so it can be stopped directly and does not have to be
  // waited for.
  Tapping(heads[0], 2, 0);
  CommandRecord* issuer = Task("-TKM/0,3:1");
  ASSERT_EQ(Exec(issuer, ExecTaskManagementInstruction), 0);
  EXPECT_EQ(heads[0]->resumeMode, -99) << "ends by itself when its cycle does";
  ASSERT_EQ(driver.WithCode(29).size(), 1u);
  // Option 1 with the kill is 0x10, sent for the second head only.
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29)[0].bytes, 12), 0x10);
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29)[0].bytes, 14), 402);
  // The channel is ended inside the instruction, so the issuer has nothing to wait for and stays
  // on its own list.
  EXPECT_EQ(executive.CallsOf("EndIsoProcessCnc").size(), 1u);
  EXPECT_EQ(issuer->owner, ProcessStepList);
  EXPECT_EQ(heads[0]->cncHeadLink, nullptr) << "its link into the freed head list is gone";
  // Cleared because the destructor would otherwise use a record that has already gone back to the
  // pool.
  channel = nullptr;  // recycled
}

// The hold charges the tool's worked minutes and takes its motion-program task along; the
// resume restarts the tool's clock, so the time held does not count.
TEST_F(IsoProcessTest, AHoldChargesToolLifeAndTakesTheMotionProgramTaskAlong) {
  MakeProcess();
  CommandRecord* motionTask = Target(0, "MOTION.PP");
  channel->linkedSubCommand = motionTask;
  // Tool life is kept by head area. The channel's own number, 5, selects it, and not the numbers 3
  // and 4 of the heads.
  channel->cncChannel->headNumber = 5;
  HeadArea* area = GetHeadArea(5);
  ASSERT_NE(area, nullptr);
  // The area is shared data outside the fixture, so the whole record is copied now and written
  // back at the end.
  const HeadArea saved = *area;
  const uint32_t now = win32::CurrentClock().TickCount();
  area->toolLifeSwitch = 1;
  area->toolInSpindle = 1;
  area->toolInSpindleRow = 0;
  area->tools[0].number = 1;
  area->tools[0].MaxLife = 100.0;
  area->tools[0].RealLife = 50.0;
  area->toolLifeStamp = now - 120000;  // two minutes of work

  ASSERT_EQ(Tkm("-TKM/1,3"), 0);
  // 120000 ms since the stamp are two minutes, and 50 minus 2 leaves 48.
  EXPECT_DOUBLE_EQ(area->tools[0].RealLife, 48.0);
  EXPECT_EQ(motionTask->owner, HeldCommandList);
  EXPECT_EQ(motionTask->resumeMode, 2);
  env.clock.Advance(60000);
  ASSERT_EQ(Tkm("-TKM/2,3"), 0);
  // The stamp moves to the time of the resume. Without that, the next charge would count the
  // minute spent on hold as work.
  EXPECT_EQ(area->toolLifeStamp, win32::CurrentClock().TickCount()) << "the held minute is free";
  EXPECT_DOUBLE_EQ(area->tools[0].RealLife, 48.0);
  EXPECT_EQ(motionTask->owner, ProcessStepList);
  // Unlinked so that the channel does not keep a pointer to a task that the teardown handles
  // separately.
  channel->linkedSubCommand = nullptr;
  *area = saved;
}

TEST_F(IsoProcessTest, AHoldParksTheChannelAndItsHeadsAndADeferredHeadIsAsked) {
  MakeProcess();
  heads[1]->holdInhibit = 1;
  ASSERT_EQ(Tkm("-TKM/1,3"), 0);
  EXPECT_EQ(channel->owner, HeldCommandList);
  // Tasks of an ISO process are held with mode 2, where the ordinary task above had mode 1.
  EXPECT_EQ(channel->resumeMode, 2);
  EXPECT_EQ(heads[0]->owner, HeldCommandList);
  EXPECT_EQ(heads[0]->resumeMode, 2);
  EXPECT_EQ(heads[1]->owner, CncChannelList);
  // The inhibited head stays where it is and remembers the kind of hold asked for, the same 2, to
  // be carried out later.
  EXPECT_EQ(heads[1]->holdRequest, 2);
  // One request for two heads: the driver is told only about the head that is really held.
  ASSERT_EQ(driver.WithCode(29).size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29)[0].bytes, 12), 1);
  EXPECT_EQ(FieldAt<double>(driver.WithCode(29)[0].bytes, 16), 10.0);
  ASSERT_EQ(Tkm("-TKM/2,3"), 0);
  EXPECT_EQ(channel->owner, CncChannelList);
  EXPECT_EQ(heads[0]->owner, CncChannelList);
  // The resume clears the mode and returns each record to the list it was taken from.
  EXPECT_EQ(heads[0]->resumeMode, 0);
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29).back().bytes, 12), 2);
  EXPECT_EQ(Tkm("-TKM/1,3:3"), -105) << "option 3 means something to a resume only";
}

// A head between the phases of a canned cycle that holds only at its end is asked, not parked.
TEST_F(IsoProcessTest, AHoldAsksAHeadInACycleToHoldAtItsEnd) {
  MakeProcess();
  // Being inside a cycle has the same effect as the inhibit flag in the test above: the other head
  // is parked, and this one only gets the request.
  heads[1]->inCycle = 1;
  ASSERT_EQ(Tkm("-TKM/1,3"), 0);
  EXPECT_EQ(heads[0]->owner, HeldCommandList);
  EXPECT_EQ(heads[1]->owner, CncChannelList);
  EXPECT_EQ(heads[1]->holdRequest, 2);
  ASSERT_EQ(Tkm("-TKM/2,3"), 0);
}

// A held channel that has read into a subprogram of its own file, and from there into another
// program, starts again at its program's first line: both call levels are gone (the other
// program's file record with them) and the main context reads from the top.
TEST_F(IsoProcessTest, ARestartUnwindsTheChannelsCallsAndRewindsItsProgram) {
  MakeProcess();
  ExecutionContext* main = nullptr;
  ExecutionContext* sameFile = nullptr;
  ExecutionContext* otherProgram = nullptr;
  // A baseline, because the list may already hold records; the checks below look at the
  // difference.
  const int32_t filesBefore = CncProgramFileList->list.count;
  env.Locked([&] {
    main = CreateIsoContextOnHandle(-1);
    ASSERT_NE(main, nullptr);
    // A subprogram in the same file shares the program record and adds no file record, which is
    // why three contexts add only two to the count.
    sameFile = NewIsoContext(main->program);
    otherProgram = CreateIsoContextOnHandle(-1);
    ASSERT_NE(sameFile, nullptr);
    ASSERT_NE(otherProgram, nullptr);
  });
  sameFile->caller = main;
  sameFile->nestingLevel = 1;
  // The main context also points down to its callee. The restart has to clear this link, or the
  // main context would keep pointing at a freed one.
  IsoState(main)->callee = sameFile;
  otherProgram->caller = sameFile;
  otherProgram->nestingLevel = 2;
  channel->programContext = otherProgram;
  main->program->currentSourceLine = 7;  // read past the start
  // A position inside the file: the restart must go back to startOffset, which need not be 0.
  main->program->currentFileOffset = main->program->startOffset + 60;
  ASSERT_EQ(CncProgramFileList->list.count, filesBefore + 2);

  // The hold has to come first, because a restart rewinds only a channel that is held; the second
  // half of the test shows the difference.
  ASSERT_EQ(Tkm("-TKM/1,3"), 0);
  ASSERT_EQ(Tkm("-TKM/4,3"), 0);
  EXPECT_EQ(channel->owner, CncChannelList);
  ASSERT_EQ(channel->programContext, main) << "the pointer follows to the main context";
  EXPECT_EQ(main->caller, nullptr);
  EXPECT_EQ(main->nestingLevel, 0);
  EXPECT_EQ(IsoState(main)->callee, nullptr);
  EXPECT_EQ(main->program->currentSourceLine, 0);
  EXPECT_EQ(main->program->currentFileOffset, main->program->startOffset) << "its first line next";
  // One of the two file records remains, the main program's, which is still in use.
  EXPECT_EQ(CncProgramFileList->list.count, filesBefore + 1) << "the other program's file freed";
  EXPECT_EQ(heads[0]->owner, CncChannelList);
  // The driver is told of the restart as well, with operation 4 and no option.
  EXPECT_EQ(FieldAt<int16_t>(driver.WithCode(29).back().bytes, 12), 4);

  // A channel that is not held keeps its reading.
  env.Locked([&] {
    // A fresh call level is needed, since the restart above freed the first one.
    sameFile = NewIsoContext(main->program);
    ASSERT_NE(sameFile, nullptr);
  });
  sameFile->caller = main;
  channel->programContext = sameFile;
  main->program->currentSourceLine = 3;
  ASSERT_EQ(Tkm("-TKM/4,3"), 0);
  // The channel is running, so the restart leaves its call level and its line, 3, alone.
  EXPECT_EQ(channel->programContext, sameFile);
  EXPECT_EQ(main->program->currentSourceLine, 3);
  // Given the deepest context, this frees the main one as well: the count falls back to the
  // baseline.
  env.Locked([&] { FreeIsoContextCnc(channel->programContext); });
  // The context is freed, so the channel must not carry the pointer into the fixture's teardown.
  channel->programContext = nullptr;
  EXPECT_EQ(CncProgramFileList->list.count, filesBefore);
}

}  // namespace
