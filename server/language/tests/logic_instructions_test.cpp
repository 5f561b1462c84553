// The relay-logic family on the FakeDriver: single instructions on one task's logic state,
// and programs run by the process-step thread.
#include "server/language/logic_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/com_object_state.h"
#include "server/executive/timed_wait_timer.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/tests/language_fixture.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"

namespace {

using win32::testing::FakePatch;
using win32::testing::Word;

// Feeds relay-logic lines to a single task through the dispatch table and checks its logic word,
// timers, counters and the point requests reaching a fake driver device. The first Run creates the
// task and a successful NET gives it its PlTaskState, so State and Top may be used only after
// that. Tests often set the logic word by hand, run a line and read the word again; its bit 0 is
// the top of the stack. Point names are looked up in global tables that the fixture fills and
// empties. The last test runs a whole program on the process-step thread instead.
constexpr uint32_t kPlc = 0x222004;
constexpr uint32_t kEntryValueAt = 12;

class LogicInstructionsTest : public language_testing::TaskTest {
 protected:
  LogicInstructionsTest() {
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    DriverDevice().main = win32::CreateFile(device_.Name());
    Declare(DigitalInputTable, &DigitalInputTop, IoPointKind::DigitalInput, "IN.", 20);
    Declare(DigitalOutputTable, &DigitalOutputTop, IoPointKind::DigitalOutput, "OUT.", 20);
    // Slot 2 holds point 3, so this renames IN.3. The compare table later loads C33 and must get
    // the input, not a counter.
    std::strcpy(DigitalInputTable[2]->name, "C33");               // a name that is no counter
    std::strcpy(DigitalInputTable[3]->name, "SIXTEEN_LETTERS_");  // past a point name's 15
  }
  ~LogicInstructionsTest() override {
    // The tables hold bare pointers into points_, which is destroyed after this body, so they are
    // emptied here.
    for (int slot = 0; slot < kDigitalPointSlots; ++slot) {
      DigitalInputTable[slot] = DigitalOutputTable[slot] = nullptr;
    }
    DigitalInputTop = DigitalOutputTop = 0;
    win32::CloseHandle(DriverDevice().main);
    DriverDevice() = DriverHandles{};
  }

  // Fills slots 0 to count - 1 with points 1 to count. points_ owns the definitions through
  // unique_ptr, so their addresses stay valid when the vector grows.
  void Declare(IoPointDefinition** table, int16_t* top, IoPointKind kind, const char* prefix,
               int count) {
    for (int number = 1; number <= count; ++number) {
      points_.push_back(std::make_unique<IoPointDefinition>());
      IoPointDefinition* point = points_.back().get();
      std::memset(point, 0, sizeof *point);
      point->number = static_cast<int16_t>(number);
      point->pointKind = static_cast<int16_t>(kind);
      point->kindBoard = 7;
      point->taskChangeValue = -1;
      std::snprintf(point->name, sizeof point->name, "%s%d", prefix, number);
      table[number - 1] = point;
    }
    *top = static_cast<int16_t>(count);
  }
  // Every single-point read answers value.
  void Answer(int32_t value) {
    device_->Script(kPlc, std::vector<FakePatch>{Word(kEntryValueAt, value)});
  }
  // (point, value) of each single-point request since the last call.
  std::vector<std::pair<int16_t, int16_t>> Sent() {
    // Reads two little-endian 16-bit words, the point at byte 10 and the value at byte 12; bytes
    // 04 00 01 00 there give (4, 1). Requests under 14 bytes are skipped, which keeps the reads in
    // bounds. Clearing at the end makes the next call report only new requests.
    std::vector<std::pair<int16_t, int16_t>> out;
    for (const auto& request : device_->RequestsWithCode(kPlc)) {
      auto word = [&](size_t at) {
        return static_cast<int16_t>(request.input[at] | request.input[at + 1] << 8);
      };
      if (request.input.size() >= 14) out.emplace_back(word(10), word(12));
    }
    device_->ClearRequests();
    return out;
  }
  // The line as the task's instruction, run through the dispatch's family table.
  int16_t Run(const char* line) {
    // The task's own NET line is compiled but not executed here, so plTaskState stays null until a
    // test runs a NET. The same task serves every later call, which keeps timers and counters
    // between lines.
    if (task_ == nullptr) task_ = NewTask("-NET/0");
    int16_t result = 0;
    env.Locked([&] {
      // The task's own instruction is set aside and put back, because the fixture's destructor
      // releases whatever the task holds. The line compiled here is released here.
      GpInstruction* own = task_->instruction;
      task_->instruction = CompileGpLine(line);
      result = DispatchEmbeddedInstruction(*task_);
      ReleaseBlock(task_->instruction);
      task_->instruction = own;
    });
    return result;
  }
  PlTaskState& State() { return *task_->plTaskState; }
  uint32_t Top() { return State().logic & 1u; }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  std::vector<std::unique_ptr<IoPointDefinition>> points_;
  CommandRecord* task_ = nullptr;
};

TEST_F(LogicInstructionsTest, NetworksContactsAndCompares) {
  GlobalVariables[9] = 0;
  EXPECT_EQ(Run("-LD/1"), -105) << "no state before the first NET";
  EXPECT_EQ(task_->plTaskState, nullptr);
  // Network numbers run from 0 to 127. A refused NET must not create the state either.
  EXPECT_EQ(Run("-NET/128"), -105);
  EXPECT_EQ(task_->plTaskState, nullptr);
  EXPECT_EQ(Run("-NET/1,2"), -105);
  ASSERT_EQ(Run("-NET/127"), 0);
  ASSERT_NE(task_->plTaskState, nullptr);
  EXPECT_EQ(State().network, 127u);

  ASSERT_EQ(Run("-NET/3"), 0);
  Answer(1);
  EXPECT_EQ(Run("-LD/#1,#0,#1"), 0);
  EXPECT_EQ(Top(), 1u);
  // Each operand is shifted in from the right: 1, then 10, then 101. LDN/2 then reads 1, inverts
  // it and shifts in 0, giving 1010.
  EXPECT_EQ(State().history[3], 0b101u);
  EXPECT_EQ(Run("-LDN/2"), 0) << "a number is a point: IN.2 answers 1";
  EXPECT_EQ(State().history[3], 0b1010u);

  struct Case {
    const char* line;
    int16_t result;
    uint32_t top;
  };
  // The order matters, since all the lines act on one logic word and a refused line leaves the top
  // as it was. For example, NOT turns the 0 left by LEQ into 1, and LD/NOSUCH keeps the 1 that
  // LD/C33 loaded.
  const Case cases[] = {
      {"-LGE/2,2", 0, 1},
      {"-LNE/2,2", 0, 0},
      {"-OEQ/1,1,1", -108, 0},
      {"-OEQ/1,1", 0, 1},
      {"-AGE/1,2", 0, 0},
      {"-LLE/1,(1/", -103, 0},
      {"-LEQ/5", 0, 0},
      {"-NOT", 0, 1},
      {"-LD/#3-2", 0, 1},
      {"-LDN/#3-2", 0, 0},
      {"-OR/#G9+1", 0, 1},
      {"-NAN/#1", 0, 0},
      {"-NOR/#0", 0, 1},
      {"-AND/T1", 0, 0},
      {"-LD/C33", 0, 1},  // IN.3's name
      {"-LD/NOSUCH", -105, 1},
      {"-LD/#1,NOSUCH", -105, 1},
      {"-LD/1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", -105, 1},
      {"-LDN/SIXTEEN_LETTERS_", -105, 1},  // IN.4 answers 1, but the name is too long
      {"-LDN/4", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    EXPECT_EQ(Top(), c.top) << c.line;
  }
}

TEST_F(LogicInstructionsTest, TheLogicWordStackAndEdges) {
  ASSERT_EQ(Run("-NET/0"), 0);
  // The rightmost bit is the top. LPS pushes a copy of it, so 10 becomes 100. ALD and OLD merge
  // the top two bits: 11 gives 1, and 110 gives 11. LRD overwrites the top with the bit below, 110
  // to 111, and LPP drops the top.
  State().logic = 0b10;
  EXPECT_EQ(Run("-LPS"), 0);
  EXPECT_EQ(State().logic, 0b100u);
  State().logic = 0b11;
  EXPECT_EQ(Run("-ALD"), 0);
  EXPECT_EQ(State().logic, 0b1u);
  State().logic = 0b110;
  EXPECT_EQ(Run("-OLD"), 0);
  EXPECT_EQ(State().logic, 0b11u);
  State().logic = 0b110;
  EXPECT_EQ(Run("-LRD"), 0);
  EXPECT_EQ(State().logic, 0b111u);
  EXPECT_EQ(Run("-LPP"), 0);
  EXPECT_EQ(State().logic, 0b11u);

  // EU: a rise between two passes of the same place.
  State().history[0] = 0;
  State().logic = 1;
  EXPECT_EQ(Run("-EU"), 0);
  EXPECT_EQ(Top(), 1u);
  State().history[0] <<= 1;  // the next pass's load
  State().logic = 1;
  EXPECT_EQ(Run("-EU"), 0);
  EXPECT_EQ(Top(), 0u) << "still on";
  State().history[0] = 0b10;
  State().logic = 0;
  EXPECT_EQ(Run("-ED"), 0);
  EXPECT_EQ(Top(), 1u);
  // NET reloads the logic word from its network's history.
  State().history[5] = 0b1010;
  ASSERT_EQ(Run("-NET/5"), 0);
  EXPECT_EQ(State().logic, 0b1010u);
}

TEST_F(LogicInstructionsTest, TargetsWritePointsAndVariables) {
  ASSERT_EQ(Run("-NET/0"), 0);
  (void)Sent();
  // A value that is neither 0 nor 1 makes sure that the write by EQU is noticed.
  GlobalVariables[7] = -1;
  State().logic = 1;
  EXPECT_EQ(Run("-EQU/OUT.4,#G7"), 0);
  EXPECT_EQ(GlobalVariables[7], 1.0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(int16_t{4}, int16_t{1}));
  // Edge values are indexed by slot, one less than the point number.
  EXPECT_EQ(LastEdgeValue(3), 1) << "the edge task was told OUT.4 and 1";
  State().logic = 0;
  // EQU writes the top whether it is 0 or 1, unlike SIO and RIO below, which change nothing when
  // the top is 0.
  EXPECT_EQ(Run("-EQU/5"), 0) << "a number: the output first";
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(int16_t{5}, int16_t{0}));
  EXPECT_EQ(LastEdgeValue(4), 0);

  // Targets are checked before the top is looked at, so a bad target is an error even when nothing
  // would be written.
  EXPECT_EQ(Run("-SIO/C1"), -105) << "with the top 0 too";
  EXPECT_EQ(Run("-EQU/T2"), -105);
  EXPECT_EQ(Run("-SIO/#G7"), 0);
  EXPECT_EQ(GlobalVariables[7], 1.0) << "top 0";
  State().counters[0].count = 9;
  State().counters[0].output = 1;
  EXPECT_EQ(Run("-RIO/C1,#G7,OUT.2"), 0);
  EXPECT_EQ(State().counters[0].count, 9) << "top 0 changes nothing";
  EXPECT_TRUE(Sent().empty());
  State().logic = 1;
  State().timers[1].elapsed = 50;
  EXPECT_EQ(Run("-RIO/C1,T2,#G7,OUT.2"), 0);
  EXPECT_EQ(State().counters[0].count, 0);
  EXPECT_EQ(State().counters[0].output, 0);
  EXPECT_EQ(State().timers[1].elapsed, 0u);
  EXPECT_EQ(GlobalVariables[7], 0.0);
  sent = Sent();
  // Four targets but one request: the counter, the timer and the variable are kept in memory, and
  // only OUT.2 goes to the device.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::make_pair(int16_t{2}, int16_t{0}));
  EXPECT_EQ(Run("-SIO/#L1,IN.6"), 0);
  EXPECT_EQ(Local(task_, 1), 1.0);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << "an input is forced";
  EXPECT_EQ(sent[0], std::make_pair(int16_t{6}, int16_t{1}));
  EXPECT_EQ(Run("-SIO/#G0"), -105);
  EXPECT_EQ(Run("-SIO/NOSUCH"), -105);
  EXPECT_TRUE(Sent().empty());

  ExecutionContext* context = task_->programContext;
  // Locals live in the program context, so without one #L1 has nowhere to go and the result is
  // -8888. The context is put back afterwards so that the task ends with it.
  task_->programContext = nullptr;
  EXPECT_EQ(Run("-SIO/#L1"), -8888);
  task_->programContext = context;
}

TEST_F(LogicInstructionsTest, TimersAndCountersAreTheTasksOwn) {
  ASSERT_EQ(Run("-NET/0"), 0);
  State().logic = 1;
  ASSERT_EQ(Run("-TON/3,1000"), 0);
  // The first run starts the timing and later runs update it: 999 is one short of the preset, and
  // one more tick reaches 1000 and sets the output. Timer 3 is timers[2].
  env.clock.Advance(999);
  ASSERT_EQ(Run("-TON/3,1000"), 0);
  EXPECT_EQ(State().timers[2].elapsed, 999u);
  EXPECT_EQ(State().timers[2].output, 0);
  env.clock.Advance(1);
  ASSERT_EQ(Run("-TON/3,1000"), 0);
  EXPECT_EQ(State().timers[2].output, 1) << "the task's on value";
  EXPECT_EQ(Run("-LD/T3"), 0);
  EXPECT_EQ(Top(), 1u);
  GlobalVariables[1] = GlobalVariables[2] = GlobalVariables[3] = -1;
  EXPECT_EQ(Run("-RTC/G1,T3,G2,G3"), 0) << "RTC reads the task's timers";
  // RTC fills its variables in the order elapsed time, preset, output: 1000, 1000 and 1.
  EXPECT_EQ(GlobalVariables[1], 1000.0);
  EXPECT_EQ(GlobalVariables[2], 1000.0);
  EXPECT_EQ(GlobalVariables[3], 1.0);
  for (const char* bad : {"-TON/0,10", "-TON/129,10", "-TON/1", "-TON/1,2,3,4", "-TOR/(1/,5",
                          "-CLU/33,1", "-CLU/1,2,3", "-CUD/1,2,3,4"}) {
    EXPECT_EQ(Run(bad), -105) << bad;
  }
  // CLU: bit 1 counts, bit 0 resets.
  for (uint32_t word : {0b10u, 0b00u, 0b10u}) {
    State().logic = word;
    ASSERT_EQ(Run("-CLU/2,2"), 0);
  }
  EXPECT_EQ(State().counters[1].count, 2);
  EXPECT_EQ(State().counters[1].output, 1);
  // The prefix 2 makes RTC read a counter instead of a timer, and G1 gets its count.
  EXPECT_EQ(Run("-RTC/2:G1,2,G2,G3"), 0);
  EXPECT_EQ(GlobalVariables[1], 2.0);
  EXPECT_EQ(GlobalVariables[3], 1.0);
  State().logic = 1;
  ASSERT_EQ(Run("-CLU/2,2"), 0);
  EXPECT_EQ(State().counters[1].count, 0);
  ASSERT_EQ(Run("-CUD/4,5,0"), 0);
  EXPECT_EQ(State().counters[3].kind, 3) << "a third operand: quadrature";
}

TEST_F(LogicInstructionsTest, AnEmbeddedInstructionRunsWhenTheLogicAllows) {
  ASSERT_EQ(Run("-NET/0"), 0);
  State().logic = 0;
  // Taken after NET has created the state, so any difference at the end comes from the PEX lines
  // alone.
  const int64_t blocks = LiveBlockCount();
  EXPECT_EQ(Run("-PEX/-TIM/(1/"), 0) << "the top 0 compiles nothing";
  State().logic = 1;
  EXPECT_EQ(Run("-PEX/-TIM/(1/"), -105) << "the embedded instruction's result";
  EXPECT_EQ(Run("-PEX/-TIM/0"), 0);
  EXPECT_EQ(Run("-PEX/"), -105) << "no line";
  EXPECT_EQ(LiveBlockCount(), blocks) << "each compiled line is freed";
}

TEST_F(LogicInstructionsTest, ATaskStateGoesWithItsCommand) {
  // LD puts a 1 on top, which lets PEX run its TIM and park the task for 1000 ms. That 1 is also
  // the only bit shifted into the history of network 2.
  Write("LOGIC.PP", "-NET/2\r\n-LD/#1\r\n-TON/1,500\r\n-PEX/-TIM/1000\r\n-END\r\n");
  ASSERT_EQ(Start("LOGIC.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TimedWaitList));
  CommandRecord* task = FirstOf(TimedWaitList);
  ASSERT_NE(task, nullptr) << "the embedded TIM parks the task";
  ASSERT_NE(task->plTaskState, nullptr);
  EXPECT_EQ(task->plTaskState->history[2], 1u);
  env.Tick(1000);
  ASSERT_TRUE(RunToEnd());
  // An empty log shows that the program ran to its end without an error being reported.
  EXPECT_EQ(env.Log(), "");
}

}  // namespace
