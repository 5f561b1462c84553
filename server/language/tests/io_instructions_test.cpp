// The IO family on the FakeDriver: its batch requests and the states it answers.
#include "server/language/io_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "server/com/system_status_methods.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/worker_threads.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/command_lists.h"

namespace {

using win32::testing::FakePatch;
using win32::testing::Word;

// The control code under which the fake device is given its answers and its recorded requests are
// picked out.
constexpr uint32_t kPlc = 0x222004;
constexpr uint32_t kEntryValueAt = 12;  // entries[k].value at 12 + 4k
constexpr int16_t kDriverBoard = 7;

// Runs single IO instructions against a scripted device. Declare fills the point tables by which
// names and numbers resolve, Answer sets what the device returns, Run executes one line, and
// Requests decodes what was sent. Most tests compare both sides: the result or global on one hand,
// the batch on the other.
class IoInstructionsTest : public language_testing::TaskTest {
 protected:
  IoInstructionsTest() {
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    // The instruction code reaches the device through this shared handle. The fake device is a
    // member and therefore exists before the constructor body opens it by name.
    DriverDevice().main = win32::CreateFile(device_.Name());
    Declare(DigitalInputTable, &DigitalInputTop, IoPointKind::DigitalInput, "X", 1, 20);
    Declare(DigitalOutputTable, &DigitalOutputTop, IoPointKind::DigitalOutput, "Y", 1, 20);
    Declare(AnalogInputTable, &AnalogInputTop, IoPointKind::AnalogInput, "AI", 1, 4);
    Declare(AnalogOutputTable, &AnalogOutputTop, IoPointKind::AnalogOutput, "AO", 1, 4);
    // Slot 4 is input number 5. Its new name matches no output, which lets the SDO test tell a
    // search in the inputs from one in the outputs.
    std::strcpy(DigitalInputTable[4]->name, "ONLY_IN");
    // A mark that no reading in these tests yields, so a global still at -7 was not written.
    for (int g = 1; g <= 10; ++g) GlobalVariables[g] = -7.0;
  }
  ~IoInstructionsTest() override {
    // Tasks left waiting go back to the process-step list, which the fixture empties.
    env.Locked([] {
      // Taking the first entry until the list is empty works because each move removes that entry.
      // A task left here would remain in a shared list after its test.
      for (CommandList* list : {IoWaitList, IoWaitList2, WinWaitList}) {
        while (CommandRecord* task = CommandPool.ListGetAt(list, 1)) {
          CommandPool.MoveCommand(list, ProcessStepList, task);
        }
      }
    });
    // The tables hold bare pointers into points_, which is destroyed after this body, so the slots
    // are emptied first.
    for (auto* table : {DigitalInputTable, DigitalOutputTable}) {
      for (int slot = 0; slot < kDigitalPointSlots; ++slot) table[slot] = nullptr;
    }
    for (auto* table : {AnalogInputTable, AnalogOutputTable}) {
      for (int slot = 0; slot < kAnalogPointSlots; ++slot) table[slot] = nullptr;
    }
    DigitalInputTop = DigitalOutputTop = AnalogInputTop = AnalogOutputTop = 0;
    // Closed while device_ still exists; the handles are then reset so that later code does not
    // find a closed one.
    win32::CloseHandle(DriverDevice().main);
    DriverDevice() = DriverHandles{};
  }

  // Points go in at number - 1, and top becomes the highest number declared: 20 inputs fill slots
  // 0 to 19 and set top to 20. The tests for missing points rely on number 21 having no entry.
  void Declare(IoPointDefinition** table, int16_t* top, IoPointKind kind, const char* prefix,
               int first, int count) {
    for (int number = first; number < first + count; ++number) {
      // Each point has its own allocation, so the pointers in the tables stay valid when the
      // vector grows.
      points_.push_back(std::make_unique<IoPointDefinition>());
      IoPointDefinition* point = points_.back().get();
      std::memset(point, 0, sizeof *point);
      point->number = static_cast<int16_t>(number);
      point->pointKind = static_cast<int16_t>(kind);
      point->kindBoard = kDriverBoard;
      std::snprintf(point->name, sizeof point->name, "%s%d", prefix, number);
      table[number - 1] = point;
    }
    *top = static_cast<int16_t>(first + count - 1);
  }
  // The driver answers each entry k with values[k].
  void Answer(const std::vector<int32_t>& values) {
    std::vector<FakePatch> patches;
    for (size_t k = 0; k < values.size(); ++k) {
      // Entry 2, for example, is patched at byte 20. The script stays in force until the next
      // Answer, which lets a test poll or run several times on one state.
      patches.push_back(Word(static_cast<uint32_t>(kEntryValueAt + 4 * k), values[k]));
    }
    device_->Script(kPlc, patches);
  }
  int16_t Run(const char* line) { return Exec(NewTask(line), ExecIoInstruction); }
  // (code, count, points and values) of each I/O request.
  struct Sent {
    int16_t code;
    int16_t count;
    // First the point number, then its value word. For reads the numbers are what matters, since
    // the states come back in the answer.
    std::vector<std::pair<int16_t, int16_t>> entries;
  };
  // Reads the code at byte 0, the count at byte 8 and the entries from byte 10, four bytes each.
  // Calling it also empties the record, so each call returns what was sent since the last one.
  std::vector<Sent> Requests() {
    std::vector<Sent> out;
    for (const auto& request : device_->RequestsWithCode(kPlc)) {
      auto word = [&](size_t at) {
        // The words are little-endian and signed, so 0xFFFF reads as -1.
        return static_cast<int16_t>(request.input[at] | request.input[at + 1] << 8);
      };
      Sent sent{word(0), word(8), {}};
      // Entry k ends at byte 14 + 4k. The size check stops the loop when the count promises more
      // entries than the request holds.
      for (int k = 0; k < sent.count && static_cast<size_t>(14 + 4 * k) <= request.input.size();
           ++k) {
        sent.entries.emplace_back(word(10 + 4 * k), word(12 + 4 * k));
      }
      out.push_back(sent);
    }
    device_->ClearRequests();
    return out;
  }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  std::vector<std::unique_ptr<IoPointDefinition>> points_;
};

// RBD fills the bits above the highest one read with its state: 1,0,1,1 is 13, and the filled bits
// make it 0xFFFD, stored as 65533. With 1,0,1,0 the top bit is 0 and 5 remains. A single GAI reads
// its word unsigned, RAI signed.
TEST_F(IoInstructionsTest, PatternsAndAnalogWordsAreStoredAsThePartSays) {
  struct Case {
    const char* line;
    std::vector<int32_t> answer;
    int16_t result;
    double g1;
  };
  const Case cases[] = {
      {"-RBD/4,G1,X1", {1, 0, 1, 1}, 0, 65533},  // the highest bit read fills bits 4-15
      {"-RBD/4,G1,X1", {1, 0, 1, 0}, 0, 5},
      {"-BPI/16,G1,1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 32768},
      {"-RBD/17,G1,X1", {}, -105, -7},
      {"-RBD/4,G1,X18", {}, -105, -7},  // X21 does not exist
      {"-RBD/0,G1,X1", {}, 0, -7},
      {"-RBD/4,5,X1", {}, -102, -7},
      {"-GAI/G1,AI1", {0xFFFF}, 0, 65535},
      {"-RAI/G1,AI1", {0xFFFF}, 0, -1},
      {"-GAI/G1,AI1,G2,AI1", {0xFFFF, 0xFFFF}, 0, -1},  // a batch reads signed words
      {"-GAI/G1,AI9", {}, -105, -7},
      {"-GAI/5,AI1", {}, -102, -7},
  };
  for (const Case& c : cases) {
    // Set again for each row, so a refused line cannot pass on the value of the row before.
    GlobalVariables[1] = -7;
    Answer(c.answer);
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    EXPECT_DOUBLE_EQ(GlobalVariables[1], c.g1) << c.line;
    const auto sent = Requests();
    // A width of 0 succeeds without reading, so an empty answer in the table also stands for no
    // request.
    if (c.result != 0 || c.answer.empty()) {
      EXPECT_TRUE(sent.empty()) << c.line << ": nothing read";
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.line << ": one request";
    }
  }
}

// The whole list is resolved before anything is sent. It must fit the outputs or, failing that,
// the inputs; a mix such as Y1 with ONLY_IN fits neither and is refused.
TEST_F(IoInstructionsTest, SdoWritesOneBatchOrForcesTheInputsAndChecksFirst) {
  EXPECT_EQ(Run("-SDO/Y1,1,Y3,0"), 0);
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 5);
  EXPECT_EQ(sent[0].entries, (std::vector<std::pair<int16_t, int16_t>>{{1, 1}, {3, 0}}));

  // Because the name is an input, the bare number 2 in the same list means input 2 as well.
  EXPECT_EQ(Run("-SDO/ONLY_IN,1,2,0"), 0) << "a name only an input has";
  sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 7) << "the inputs are forced";
  EXPECT_EQ(sent[0].entries, (std::vector<std::pair<int16_t, int16_t>>{{5, 1}, {2, 0}}));
  EXPECT_EQ(Run("-SDO/Y1,1,ONLY_IN,1"), -105) << "Y1 is no input: the list is found in neither";

  EXPECT_EQ(Run("-SDO/Y1,2"), -105);
  EXPECT_EQ(Run("-SDO/NONE,1"), -105);
  EXPECT_EQ(Run("-SDO/Y1,(1/"), 0);
  EXPECT_EQ(Run("-SDI/X1,(1/"), -103);
  // Seventeen pairs, one more than the sixteen entries that a WBD request carries.
  std::string seventeen = "-SDO/";
  for (int i = 1; i <= 17; ++i) seventeen += "Y" + std::to_string(i) + ",1,";
  EXPECT_EQ(Run(seventeen.c_str()), -105);
  // Requests was last emptied before these lines, so this one check covers all of them.
  EXPECT_TRUE(Requests().empty()) << "nothing written";

  // The pattern form spreads bits over consecutive outputs, lowest first: 0x5 is 1,0,1,0 for Y2 to
  // Y5.
  EXPECT_EQ(Run("-SDO/4:Y2,0x5"), 0);
  sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].entries,
            (std::vector<std::pair<int16_t, int16_t>>{{2, 1}, {3, 0}, {4, 1}, {5, 0}}));
}

TEST_F(IoInstructionsTest, AnalogWritesGoOneOrAsABatch) {
  // Analog values are cut to whole numbers, so 12.9 is sent as 12.
  GlobalVariables[1] = 12.9;
  EXPECT_EQ(Run("-SAC/AO1,G1,AO2,7"), 0);
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 11);
  EXPECT_EQ(sent[0].entries, (std::vector<std::pair<int16_t, int16_t>>{{1, 12}, {2, 7}}));
  EXPECT_EQ(Run("-SAO/AO1,(1/"), -103);
  EXPECT_EQ(Run("-SAO/AO9,1"), -105);
  EXPECT_TRUE(Requests().empty());
}

// The text serves as a place to find labels. The tests execute the task's own line and then look
// at the program counter, so the LET lines do not run.
constexpr const char* kBranches = "-NEX\r\n-LET/G1,1\r\n-END\r\nHIT -LET/G1,2\r\n-END\r\n";

// IDI and IDO jump when the point has the given state, TDI and TDO when it has the other one. TAI
// jumps from the level upwards: 1000 does, 999 does not.
TEST_F(IoInstructionsTest, BranchesJumpOnTheStateOrTheLevel) {
  Write("BR.PP", kBranches);
  struct Case {
    const char* line;
    int32_t answer;
    bool jumps;
  };
  const Case cases[] = {
      {"-IDI/X1,1,HIT", 1, true},        {"-IDI/X1,1,HIT", 0, false},
      {"-TDI/X1,1,HIT", 1, false},       {"-TDI/X1,1,HIT", 0, true},
      {"-IDO/Y1,0,HIT", 0, true},        {"-TDO/Y1,0,HIT", 1, true},
      {"-TAI/AI1,1000,HIT", 1000, true}, {"-TAI/AI1,1000,HIT", 999, false},
  };
  for (const Case& c : cases) {
    Answer({c.answer});
    CommandRecord* task = NewTask(c.line, "BR.PP");
    const int32_t before = task->programContext->programCounter;
    EXPECT_EQ(Exec(task, ExecIoInstruction), 0) << c.line;
    EXPECT_EQ(task->programContext->programCounter != before, c.jumps) << c.line;
  }
  Answer({1});
  // The scripted 1 makes the condition true, so the label is needed and its absence is reported.
  EXPECT_EQ(Run("-IDI/X1,1,NOWHERE"), -101);
  EXPECT_EQ(Run("-IDI/X1,2,HIT"), 0) << "a state other than 0 or 1 does nothing";
  EXPECT_EQ(Run("-IDI/X99,1,HIT"), -105);
}

// The states 1,0,1,1 give plain 13 here, where RBD would store 65533 for the same bits.
TEST_F(IoInstructionsTest, DigitalReadsStoreStatesOrAPatternWithoutFill) {
  Answer({1, 0, 1, 1});
  EXPECT_EQ(Run("-RBI/4:G1,10"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 13.0) << "inputs 10-13 as bits 0-3, no fill";
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 4);
  EXPECT_EQ(sent[0].entries.front().first, 10);
  EXPECT_EQ(sent[0].entries.back().first, 13);

  Answer({1, 0});
  EXPECT_EQ(Run("-GDO/G2,Y1,G3,Y2"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 0.0);
  sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 6);

  EXPECT_EQ(Run("-GDI/17:G1,1"), -105);
  // Four inputs from 18 would reach 21, one beyond the last declared.
  EXPECT_EQ(Run("-GDI/4:G1,18"), -105);
  EXPECT_EQ(Run("-GDI/5,X1"), -102);
  EXPECT_TRUE(Requests().empty());
}

// The value is a signed 16-bit word spread over more outputs than it has bits. In 0x8001 bits 0
// and 15 are set, so Y1 and Y16 go on, and Y17 to Y20 repeat bit 15.
TEST_F(IoInstructionsTest, WbdWritesItsOutputsInRequestsOfSixteen) {
  EXPECT_EQ(Run("-WBD/20,0x8001,Y1"), 0);
  const auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].count, 16);
  ASSERT_EQ(sent[1].count, 4);
  EXPECT_EQ(sent[0].entries[0], (std::pair<int16_t, int16_t>{1, 1}));
  EXPECT_EQ(sent[0].entries[1].second, 0);
  EXPECT_EQ(sent[0].entries[15], (std::pair<int16_t, int16_t>{16, 1}));
  for (const auto& entry : sent[1].entries) EXPECT_EQ(entry.second, 1) << "the sign bit";
  EXPECT_EQ(Run("-WBD/4,1,Y18"), -105) << "Y21 does not exist";
  EXPECT_EQ(Run("-WBD/4,(1/,Y1"), -105);
  EXPECT_TRUE(Requests().empty());
}

// A true condition writes the states as listed; a false one writes each inverted, or nothing if
// the flag after the colon is 0. Points and states are checked before any output is written.
TEST_F(IoInstructionsTest, EdoWritesTheOutputsAsListedOrInverted) {
  struct Case {
    const char* line;
    int16_t result;
    std::vector<std::pair<int16_t, int16_t>> written;
  };
  GlobalVariables[1] = 3.0;
  const Case cases[] = {
      {"-EDO/G1,3,Y1,1,Y2,0", 0, {{1, 1}, {2, 0}}},
      {"-EDO/G1,4,Y1,1,Y2,0", 0, {{1, 0}, {2, 1}}},  // the else flag defaults to 1
      {"-EDO/G1,4,Y1,1,Y2,0:0", 0, {}},              // false, else flag 0: nothing
      {"-EDO/G1,3,Y1,1,Y2,0:0", 0, {{1, 1}, {2, 0}}},
      {"-EDO/G1,3,Y1,2", -105, {}},
      {"-EDO/G1,3,Y99,1", -105, {}},
      {"-EDO/X1,2,Y1,1", -105, {}},
      {"-EDO/G1,3,Y1,(1/", -103, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    const auto sent = Requests();
    // An empty list stands both for refused lines and for a false condition without an else part.
    if (c.written.empty()) {
      EXPECT_TRUE(sent.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.line;
    EXPECT_EQ(sent[0].code, 5) << c.line;
    EXPECT_EQ(sent[0].entries, c.written) << c.line;
  }
  Answer({1});
  EXPECT_EQ(Run("-EDO/X1,1,Y1,1"), 0) << "an input as the condition";
  const auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u) << "the input read, then the output written";
  EXPECT_EQ(sent[0].code, 4);
  EXPECT_EQ(sent[1].entries, (std::vector<std::pair<int16_t, int16_t>>{{1, 1}}));
}

constexpr const char* kWaits = "-NEX\r\n-END\r\nHIT -END\r\n";

// Takes a wait through its life by hand: Wait executes the line, which parks the task, and Poll
// does one pass of the wait thread's work. Time moves when a test advances the fake clock, so
// limits can be checked to the millisecond.
class IoWaitsTest : public IoInstructionsTest {
 protected:
  IoWaitsTest() { Write("W.PP", kWaits); }
  CommandRecord* Wait(const char* line) {
    CommandRecord* task = NewTask(line, "W.PP");
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // task is still returned.
    EXPECT_EQ(Exec(task, ExecIoInstruction), 0) << line;
    return task;
  }
  void Poll(CommandRecord* task) {
    // The pass moves the task between command lists, so it runs under the lock.
    env.Locked([task] { RunIoWaitCommand(task); });
  }
  static bool Jumped(const CommandRecord* task) {
    return task->programContext->programCounter != 0;
  }
};

// The level counts as reached when it is equal: 99 leaves the task waiting, 100 sends it on to the
// next line without a jump.
TEST_F(IoWaitsTest, AnInputAlreadyThereCompletesOnTheFirstPass) {
  CommandRecord* task = Wait("-WAI/AI1,100");
  ASSERT_EQ(task->owner, IoWaitList);
  Answer({99});
  Poll(task);
  EXPECT_EQ(task->owner, IoWaitList);
  Answer({100});
  Poll(task);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_FALSE(Jumped(task));
}

// The stored position counts from 1, so X3 in a list of three gives 3 and 0 is free to mean that
// none came.
TEST_F(IoWaitsTest, AinStoresThePositionOrZeroAndJumpsAtItsTimeOut) {
  GlobalVariables[5] = -1;
  CommandRecord* task = Wait("-AIN/1: X1,X2,X3: G5,2000,HIT");
  Answer({0, 0, 1});
  Poll(task);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 3.0);

  task = Wait("-AIN/1: X1,X2,X3: G5,2000,HIT");
  Answer({0, 0, 0});
  // One millisecond short of the limit, then exactly on it: the time-out takes effect at 2000 and
  // not after it.
  env.clock.Advance(1999);
  Poll(task);
  EXPECT_EQ(task->owner, IoWaitList);
  env.clock.Advance(1);
  Poll(task);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 0.0);
  EXPECT_TRUE(Jumped(task));
}

// With a fourth argument the branch decides over a window. IDI jumps if the state held for all 500
// ms; TDI jumps as soon as it is lost. In both a loss at 200 ms ends the wait early.
TEST_F(IoWaitsTest, IdiAndTdiWatchTheirWindow) {
  struct Case {
    const char* line;
    int32_t fallsAt;  // ms after the start; -1 never
    bool jumps;
  };
  const Case cases[] = {
      {"-IDI/X1,1,HIT,500", 200, false},
      {"-IDI/X1,1,HIT,500", -1, true},
      {"-TDI/X1,1,HIT,500", 200, true},
      {"-TDI/X1,1,HIT,500", -1, false},
  };
  for (const Case& c : cases) {
    // The input starts in the state asked for, since it is the loss of that state that the window
    // looks for.
    Answer({1});
    CommandRecord* task = Wait(c.line);
    ASSERT_EQ(task->owner, IoWaitList) << c.line;
    // Ends after five passes or once the task has left the wait list. A wait that outlasts its
    // window therefore fails the check below instead of looping on.
    for (int ms = 100; ms <= 500 && task->owner == IoWaitList; ms += 100) {
      env.clock.Advance(100);
      if (c.fallsAt >= 0 && ms >= c.fallsAt) Answer({0});
      Poll(task);
    }
    EXPECT_EQ(task->owner, ProcessStepList) << c.line;
    EXPECT_EQ(Jumped(task), c.jumps) << c.line;
  }
}

// The 500 in the first line has no effect because there is no label to go to. In the acknowledge
// form the end of the window posts an event with both values and parks the task in WinWaitList
// until it is released.
TEST_F(IoWaitsTest, WdiWithoutLabelNeverTimesOutAndTheAcknowledgeFormPostsBothValues) {
  Answer({0});
  CommandRecord* plain = Wait("-WDI/X1,1:500");
  env.clock.Advance(100000);
  Poll(plain);
  EXPECT_EQ(plain->owner, IoWaitList) << "no label: no time-out";

  CommandRecord* task = Wait("-WDI/X1,1:500:,NOTE,Press the key,5,6");
  ASSERT_EQ(task->owner, IoWaitList);
  // The parsed options are kept in the task's request argument, where the later passes find them.
  const auto* wait = reinterpret_cast<const IoWaitRecord*>(task->requestArgument->data);
  EXPECT_EQ(wait->eventOption, 1);
  EXPECT_STREQ(wait->acknowledgeText, "Press the key");
  EXPECT_EQ(wait->twoValueFlag, 1);
  EXPECT_EQ(wait->timeoutMs, 500);
  env.clock.Advance(500);
  Poll(task);
  EXPECT_EQ(task->owner, WinWaitList);
  // Without the flag the loop would also pass when no such event had been posted.
  bool posted = false;
  for (const server_testing::FiredEvent& event : env.Events()) {
    if (event.name != "EventoDoppio") continue;
    EXPECT_EQ(event.text, "NOTE");
    EXPECT_DOUBLE_EQ(event.value, 5.0);
    EXPECT_DOUBLE_EQ(event.secondValue, 6.0);
    posted = true;
  }
  EXPECT_TRUE(posted);
}

// Command 4 posts the acknowledge text and returns the task to its input wait with a fresh window.
// This can repeat: the second window runs out like the first, and after another release the input
// itself ends the wait.
TEST_F(IoWaitsTest, SystemCommandFourReArmsAnAcknowledgeWait) {
  Answer({0});
  CommandRecord* task = Wait("-WDI/X1,1:500:,NOTE,Press the key,5,6");
  env.clock.Advance(500);
  Poll(task);
  ASSERT_EQ(task->owner, WinWaitList);

  ASSERT_EQ(SystemCommandMethod(4), 0);
  EXPECT_EQ(task->owner, IoWaitList) << "back to its wait";
  bool acknowledged = false;
  for (const server_testing::FiredEvent& event : env.Events()) {
    if (event.name == "Evento" && event.text == "Press the key") {
      EXPECT_DOUBLE_EQ(event.value, 5.0);
      acknowledged = true;
    }
  }
  EXPECT_TRUE(acknowledged) << "the acknowledge text posted";
  env.clock.Advance(499);
  Poll(task);
  EXPECT_EQ(task->owner, IoWaitList) << "a new window of 500 ms from the release";
  env.clock.Advance(1);
  Poll(task);
  EXPECT_EQ(task->owner, WinWaitList) << "parked again at the end of the new window";

  ASSERT_EQ(SystemCommandMethod(4), 0);
  // After this release the input has the state asked for, so the pass completes the wait instead
  // of parking the task again.
  Answer({1});
  Poll(task);
  EXPECT_EQ(task->owner, ProcessStepList) << "the input came: the wait is over";
  EXPECT_FALSE(Jumped(task));
}

// CPI waits for a change and not for a given pattern: 1,0,1 is 5 and keeps it waiting, then 1,1,1
// differs and is stored as 7.
TEST_F(IoWaitsTest, CpiStoresTheNewPatternAndOversizedWaitsAreRefused) {
  GlobalVariables[1] = -1;
  Answer({1, 0, 1});
  CommandRecord* task = Wait("-CPI/3,G1,X1");
  Poll(task);
  EXPECT_EQ(task->owner, IoWaitList);
  Answer({1, 1, 1});
  Poll(task);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 7.0);

  std::string many = "-WDI/";
  // Thirty-three conditions; CPI is refused below with the same number of inputs.
  for (int i = 0; i < 33; ++i) many += "X1,1,";
  EXPECT_EQ(Exec(NewTask(many.c_str(), "W.PP"), ExecIoInstruction), -105);
  EXPECT_EQ(Exec(NewTask("-CPI/33,G1,X1", "W.PP"), ExecIoInstruction), -105);
  EXPECT_EQ(Exec(NewTask("-WDI/X1,2", "W.PP"), ExecIoInstruction), 0);
  EXPECT_EQ(Exec(NewTask("-WAI/AI9,1", "W.PP"), ExecIoInstruction), -105);
  // More options than the form takes: the time-out and the label, or with the acknowledge
  // form the text and two values (FWI one).
  for (const char* line : {"-WDI/X1,1:500,NOTE,7", "-WDI/X1,1:500:,NOTE,Press,5,6,7",
                           "-FWI/X1,1:500:,NOTE,Press,5,6"}) {
    EXPECT_EQ(Exec(NewTask(line, "W.PP"), ExecIoInstruction), 0) << line;
  }
  EXPECT_EQ(IoWaitList->list.count, 0) << "nothing waits";
  // FWI tasks queue in this second list, so both lists must be empty to show that none of the
  // lines left a wait behind.
  EXPECT_EQ(IoWaitList2->list.count, 0) << "nothing waits";
}

// A task queued for a stopping thread would not be polled again. It therefore stays in the
// process-step list, and no request argument is left attached to it.
TEST_F(IoWaitsTest, AWaitWhoseThreadStopsIsNotQueued) {
  Worker(WorkerId::IoWait2).state = -1;
  CommandRecord* task = Wait("-FWI/X1,1");
  // The worker's state is shared, so it is restored before the checks and before the second FWI,
  // which must queue.
  Worker(WorkerId::IoWait2).state = 0;
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(task->requestArgument, nullptr);
  EXPECT_EQ(Wait("-FWI/X1,1")->owner, IoWaitList2);
}

// The clock is set 256 ms before the 32-bit tick count wraps, so the 500 ms window ends at tick
// 244. Comparing ticks directly would find that end already past; elapsed time has to be taken as
// a difference.
TEST_F(IoWaitsTest, AWindowAcrossTheTickWrapEndsOnTime) {
  env.clock.Advance(0xFFFFFF00u - win32::CurrentClock().TickCount());
  Answer({1});
  CommandRecord* task = Wait("-TDI/X1,1,HIT,500");
  env.clock.Advance(499);
  Poll(task);
  EXPECT_EQ(task->owner, IoWaitList);
  env.clock.Advance(1);
  Poll(task);
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_FALSE(Jumped(task));
}

constexpr const char* kStarts = "-NEX\r\n-END\r\nPartProgram[SUB1]\r\n-RET\r\n";

// Covers the instructions that start a section as a new task. Nothing steps the tasks unless a
// test does so, and a started task is seen as one more entry in the process-step list.
class IoTaskStartsTest : public IoInstructionsTest {
 protected:
  IoTaskStartsTest() { Write("S.PP", kStarts); }
  int16_t RunIn(CommandRecord* task) { return Exec(task, ExecIoInstruction); }
  // NewTask adds to this list too, so a count taken before a caller is created has to allow for
  // that caller.
  static int32_t Tasks() { return ProcessStepList->list.count; }
};

// The argument 10 is copied into the new task's L1. L3 is copied into its L2 together with the
// letter and the caller's index 3, which say where the value has to go back.
TEST_F(IoTaskStartsTest, RdiStartsTheCallersSectionWithValueAndReferenceParameters) {
  CommandRecord* caller = NewTask("-RDI/X1,1,SUB1: 10,L3", "S.PP");
  caller->programContext->locals[2] = 4.5;
  const int32_t before = Tasks();
  Answer({1});
  ASSERT_EQ(RunIn(caller), 0);
  ASSERT_EQ(Tasks(), before + 1);
  // List positions count from 1 and the new task is appended, so the count is also its position.
  CommandRecord* started = CommandPool.ListGetAt(ProcessStepList, Tasks());
  ExecutionContext* context = started->programContext;
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->program, caller->programContext->program);
  EXPECT_EQ(context->starter, caller->programContext);
  EXPECT_DOUBLE_EQ(context->locals[0], 10.0);
  EXPECT_EQ(context->localKind[0], 0) << "by value";
  EXPECT_DOUBLE_EQ(context->locals[1], 4.5);
  EXPECT_EQ(context->callerLocalIndex[1], 3) << "by reference";
  EXPECT_EQ(context->localKind[1], 'L');

  Answer({0});
  EXPECT_EQ(RunIn(NewTask("-RDO/Y1,1,SUB1", "S.PP")), 0);
  // The list also still holds the task started above, which makes two more than at the start.
  EXPECT_EQ(Tasks(), before + 2) << "only the new caller";

  std::string many = "-RDI/X1,0,SUB1:";
  for (int i = 0; i < 40; ++i) many += "1,";
  // Taken before NewTask runs, so the single extra entry below is the refused caller itself.
  const int32_t now = Tasks();
  EXPECT_EQ(RunIn(NewTask(many.c_str(), "S.PP")), -105);
  EXPECT_EQ(Tasks(), now + 1) << "nothing started";
  // The outputs and inputs still answer 0, so the condition holds and the start is tried: -116 is
  // a section that is not found, -106 a file.
  EXPECT_EQ(RunIn(NewTask("-RDI/X1,0,NOSUCH", "S.PP")), -116);
  EXPECT_EQ(RunIn(NewTask("-RDI/X1,0,SUB1,NOFILE", "S.PP")), -106);
}

// A reference parameter works on a copy while the task runs and is written to the caller at the
// end. SUB1 adds its L1 to its L2, 4.5 + 10, and the caller's L3 becomes 14.5.
TEST_F(IoTaskStartsTest, ARdiTasksReferenceLocalComesBackWhenItEnds) {
  Write("R.PP", "-NEX\r\n-END\r\nPartProgram[SUB1]\r\n-LET/L2,L2+L1\r\n-END\r\n");
  CommandRecord* caller = NewTask("-RDI/X1,1,SUB1: 10,L3", "R.PP");
  caller->programContext->locals[2] = 4.5;
  Answer({1});
  ASSERT_EQ(RunIn(caller), 0);
  // The caller waits elsewhere, so that only the started task runs.
  env.Locked([caller] { CommandPool.MoveCommand(ProcessStepList, TimedWaitList, caller); });
  ASSERT_EQ(Tasks(), 1);
  ASSERT_TRUE(RunToEnd());
  EXPECT_DOUBLE_EQ(caller->programContext->locals[2], 14.5) << "L3 = 4.5 + 10 from the task";
  EXPECT_DOUBLE_EQ(caller->programContext->locals[0], 0.0) << "a value parameter stays there";
}

// G1 receives the state and G2 the change: 1 for a rise, 2 for a fall, 0 for none. Input 1 on the
// first look already counts as a rise.
TEST_F(IoTaskStartsTest, CdiReportsChangesOnceAndAgainAfterARefusedStart) {
  Answer({1});
  CommandRecord* look = NewTask("-CDI/G1,G2,X1,:DOWN", "S.PP");
  const int32_t before = Tasks();
  ASSERT_EQ(RunIn(look), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 1.0) << "a rise";
  EXPECT_EQ(Tasks(), before) << "only a falling label";
  ASSERT_EQ(RunIn(look), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 0.0) << "unchanged";
  ASSERT_EQ(RunIn(look), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 0.0);

  // Uses X2, an input that the lines above have not looked at, so its first 1 is again a rise.
  CommandRecord* start = NewTask("-CDI/G1,G2,X2,SUB1:::2", "S.PP");
  const int32_t tasks = Tasks();
  ASSERT_EQ(RunIn(start), 0);
  EXPECT_EQ(Tasks(), tasks + 1) << "SUB1 started on the rise";
  Answer({0});
  ASSERT_EQ(RunIn(start), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 2.0) << "a fall, no falling label";
  Answer({1});
  // Nothing has stepped the task from the first rise, so SUB1 is still in the list and a second
  // start is refused.
  EXPECT_EQ(RunIn(start), -111) << "SUB1 still runs";
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 1.0);
  EXPECT_EQ(RunIn(start), -111);
  // A refused start leaves the change unconsumed. The next look sees the same rise and tries
  // again, so the event is not lost while SUB1 is busy.
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 1.0) << "the change is reported again";
  EXPECT_EQ(Tasks(), tasks + 1);
  EXPECT_EQ(RunIn(NewTask("-CDI/5,G2,X1,SUB1", "S.PP")), -105);
}

}  // namespace
