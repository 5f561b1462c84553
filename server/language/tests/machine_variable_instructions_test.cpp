// The machine-management operations on variables: dates on the manual clock in a fixed time
// zone, sorting against a plain bubble sort, the number of locals, and timer, counter and
// driver reads; and the family's code table.
#include "server/language/machine_variable_instructions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/logic_instructions.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/general_parameters.h"

namespace {

// TZ for one test, restored after.
class ScopedTimeZone {
 public:
  // Keeps a copy of the old value, or the fact that there was none, so the destructor can put back
  // either state. Use one per scope: in the GAT test the UTC guard ends before the Rome guard
  // begins.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, because the pointer getenv returned may no longer hold the old text
    // once the variable changes.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own zone data, so it has to be told to read TZ again, here and after
    // the restore.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // A variable that was not set is removed rather than set to an empty text, which the C
      // library could read as a zone of its own.
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

class MachineVariableTest : public language_testing::TaskTest {
 protected:
  MachineVariableTest() {
    // -1 is a value none of the operations below is expected to store in these slots, so a global
    // that still holds it was not written.
    for (int n = 1; n <= 20; ++n) GlobalVariables[n] = -1.0;
    // Local time 18:30:15.250 on 16 December 2026. Read as UTC this is second 1797445815:
    // 1767225600 for 1 January, plus 349 days of 86400, plus 66615 for the time of day.
    env.clock.SetLocalTime({2026, 12, 16, 18, 30, 15, 250});
    Settings().NumeroLocali = 8;  // the contexts the tasks open
  }
  ~MachineVariableTest() override { Settings().NumeroLocali = savedLocals_; }
  // Runs one instruction as a new task. Passing nullptr as the program gives a task without a
  // context, so it has no locals; the cases that name L variables use this.
  int16_t Run(const char* line, const char* program = "ONE.PP") {
    return Exec(NewTask(line, program), ExecMachineInstruction);
  }

 private:
  // Initialised before the constructor body runs, so it holds the setting from before the body
  // changes it to 8.
  int32_t savedLocals_ = Settings().NumeroLocali;
};

TEST_F(MachineVariableTest, TheFamilyAnswersUnknownCodesAndReachesItsExecutors) {
  EXPECT_EQ(Run("-QQQ/1"), -9999);
  EXPECT_EQ(Run("-ESE/1,2"), 0);  // no such axis on the node road: nothing, no -9000
  // Through the dispatch: MM now reaches its executor.
  CommandRecord* task = NewTask("-GLN/G1");
  // Starts at 1 so that the 0 checked below can only have come from the dispatch.
  int16_t result = 1;
  env.Locked([&] { result = DispatchGpInstruction(task); });
  EXPECT_EQ(result, 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 8.0);
}

TEST_F(MachineVariableTest, GdtWritesTheDateFieldsTheRangeHolds) {
  ScopedTimeZone utc("UTC");
  // The width of the range decides how many fields are written: G1 to G3 takes year, month and
  // day, and G4 keeps its -1.
  ASSERT_EQ(Run("-GDT/G1,G3"), 0);
  EXPECT_EQ(GlobalVariables[1], 2026.0);
  EXPECT_EQ(GlobalVariables[2], 12.0);
  EXPECT_EQ(GlobalVariables[3], 16.0);
  EXPECT_EQ(GlobalVariables[4], -1.0);
  ASSERT_EQ(Run("-GDT/G11,G20"), 0);
  // Ten slots for eight fields: the seven parts of the local time down to milliseconds, then the
  // seconds since 1970. The two slots left over stay at -1.
  const double expected[] = {2026, 12, 16, 18, 30, 15, 250, 1797445815.0, -1, -1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(GlobalVariables[11 + i], expected[i]) << i;

  for (int n = 1; n <= 20; ++n) GlobalVariables[n] = -1.0;
  struct Case {
    const char* line;
    int16_t result;
  };
  // A reversed range, a third operand or a single operand returns 0 and still writes nothing; an
  // operand that is not a variable, or none at all, gives -102. The loop after the calls confirms
  // that no global changed.
  const Case bad[] = {
      {"-GDT/G3,G1", 0}, {"-GDT/G1,G2,G3", 0}, {"-GDT/G1", 0}, {"-GDT/G1,5", -102}, {"-GDT/", -102},
  };
  for (const Case& c : bad) EXPECT_EQ(Run(c.line), c.result) << c.line;
  EXPECT_EQ(Run("-GDT/L1,L2", nullptr), -8888);
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(GlobalVariables[n], -1.0) << n;
}

TEST_F(MachineVariableTest, GatTurnsALocalDateIntoSecondsInTheZone) {
  {
    ScopedTimeZone utc("UTC");
    // The last three values are day, month and year, and the one before them is the hour. Midnight
    // on 1 January 1970 in UTC is second 0.
    ASSERT_EQ(Run("-GAT/G1,0,0,0,1,1,1970"), 0);
    EXPECT_EQ(GlobalVariables[1], 0.0);
    // With no date the clock's own time is used, and its 250 ms are dropped.
    ASSERT_EQ(Run("-GAT/G2"), 0);
    EXPECT_EQ(GlobalVariables[2], 1797445815.0) << "now, whole seconds";
    ASSERT_EQ(Run("-GAT/G3,0,0,0,32,12,2025"), 0);
    EXPECT_EQ(GlobalVariables[3], 1767225600.0) << "32 December is 1 January";
  }
  {
    ScopedTimeZone rome("Europe/Rome");
    ASSERT_EQ(Run("-GAT/G1,0,0,0,1,1,1970"), 0);
    // Rome is one hour ahead of UTC in winter, so its midnight comes 3600 seconds before the
    // epoch.
    EXPECT_EQ(GlobalVariables[1], -3600.0);
    ASSERT_EQ(Run("-GAT/G4,0,0,12,1,7,2026"), 0);
    // Noon in Rome on 1 July is 10:00 UTC: 1782864000 for the day plus 36000.
    EXPECT_EQ(GlobalVariables[4], 1782900000.0) << "summer time: UTC+2";
  }
  GlobalVariables[5] = -1.0;
  // A destination that is not a variable gives -102. A value that cannot be evaluated, or a
  // seventh value after the destination, gives -103. G5 must come through all of these unchanged.
  EXPECT_EQ(Run("-GAT/5,0"), -102);
  EXPECT_EQ(Run("-GAT/"), -102);
  EXPECT_EQ(Run("-GAT/G5,(1/"), -103);
  EXPECT_EQ(Run("-GAT/G5,0,0,0,1,1,1970,9"), -103);
  EXPECT_EQ(Run("-GAT/L1", nullptr), -8888);
  EXPECT_EQ(GlobalVariables[5], -1.0);
}

// The language's sort as written: passes of adjacent swaps until one swaps nothing.
void BubbleSort(std::vector<double>& v, bool ascending) {
  // Written as pass + 1 < size because size() is unsigned: size() - 1 would wrap round for an
  // empty vector.
  for (size_t pass = 0; pass + 1 < v.size(); ++pass) {
    bool swapped = false;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      // The comparison is strict, so equal neighbours stay put and a pass over sorted values swaps
      // nothing, which is what ends the sort.
      if (ascending ? v[i] > v[i + 1] : v[i] < v[i + 1]) {
        std::swap(v[i], v[i + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
}

TEST_F(MachineVariableTest, SorOrdersARangeAsTheBubbleSortDoes) {
  const auto set = [](std::vector<double> v) {
    for (size_t i = 0; i < v.size(); ++i) GlobalVariables[1 + i] = v[i];
  };
  set({3, 1, 2, 2});
  ASSERT_EQ(Run("-SOR/1,G1,G4"), 0);
  // The end pointer is one past the last element, so +1 to +5 covers G1 to G4.
  EXPECT_EQ(std::vector<double>(GlobalVariables + 1, GlobalVariables + 5),
            (std::vector<double>{1, 2, 2, 3}));
  set({3, 1, 2, 2});
  ASSERT_EQ(Run("-SOR/0,G1,G4"), 0);
  EXPECT_EQ(std::vector<double>(GlobalVariables + 1, GlobalVariables + 5),
            (std::vector<double>{3, 2, 2, 1}));
  // A range of one variable is valid and changes nothing, unlike a reversed one, which is refused
  // below.
  EXPECT_EQ(Run("-SOR/1,G5,G5"), 0);
  EXPECT_EQ(GlobalVariables[5], -1.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is checked apart from the reference sort, which cannot order it: every comparison with NaN
  // is false, so {2, NaN, 1, 3} would pass through BubbleSort without one swap.
  for (const char* line : {"-SOR/1,G1,G4", "-SOR/-1,G1,G4"}) {
    set({2, nan, 1, 3});
    ASSERT_EQ(Run(line), 0);
    EXPECT_TRUE(std::isnan(GlobalVariables[4])) << line << ": NaN sorts last";
  }

  // 3000 values with repeats, from a fixed seed, both ways.
  std::mt19937 random(64);
  std::uniform_int_distribution<int> draw(0, 200);
  for (const bool ascending : {true, false}) {
    std::vector<double> values(3000);
    // Only 201 different values are possible in 3000 draws, so repeats are certain. Halves are
    // exact in a double, so the vectors can be compared with plain equality.
    for (double& v : values) v = draw(random) * 0.5;
    for (size_t i = 0; i < values.size(); ++i) GlobalVariables[100 + i] = values[i];
    ASSERT_EQ(Run(ascending ? "-SOR/1,G100,G3099" : "-SOR/0,G100,G3099"), 0);
    BubbleSort(values, ascending);
    EXPECT_EQ(std::vector<double>(GlobalVariables + 100, GlobalVariables + 3100), values);
  }
  // All globals.
  for (int n = 1; n <= kHighestGlobalVariable; ++n) GlobalVariables[n] = (n * 7919) % 1000;
  ASSERT_EQ(Run("-SOR/1,G1,G32767"), 0);
  EXPECT_TRUE(std::is_sorted(GlobalVariables + 1, GlobalVariables + kHighestGlobalVariable + 1));
  // The globals outlive the test, so the sorted values are cleared away.
  for (int n = 1; n <= kHighestGlobalVariable; ++n) GlobalVariables[n] = 0.0;

  set({3, 1, 2, 2});
  struct Case {
    const char* line;
    int16_t result;
  };
  const Case bad[] = {
      {"-SOR/", -102},        {"-SOR/1+*,G1,G4", -102},  {"-SOR/1,G1,4", -102},
      {"-SOR/1,G4,G1", -102}, {"-SOR/1,G1,G4,G5", -102}, {"-SOR/1,G1", -102},
  };
  for (const Case& c : bad) EXPECT_EQ(Run(c.line), c.result) << c.line;
  EXPECT_EQ(Run("-SOR/1,L1,L4", nullptr), -8888);
  // None of the refused lines may have moved a value, so the unsorted order set above must still
  // be there.
  EXPECT_EQ(std::vector<double>(GlobalVariables + 1, GlobalVariables + 5),
            (std::vector<double>{3, 1, 2, 2}));
}

TEST_F(MachineVariableTest, SorSortsLocalsOfTheTask) {
  CommandRecord* task = NewTask("-SOR/1,L1,L3");
  ASSERT_NE(task->programContext, nullptr);
  // Three locals are sorted and a fourth stands guard behind them, so the context must have at
  // least four.
  ASSERT_GE(task->programContext->localCount, 4);
  double* locals = task->programContext->locals;
  locals[0] = 9;
  locals[1] = 4;
  locals[2] = 6;
  // The guard is the smallest value: a sort that ran one element too far would carry it to the
  // front.
  locals[3] = 1;
  ASSERT_EQ(Exec(task, ExecMachineInstruction), 0);
  EXPECT_EQ(locals[0], 4);
  EXPECT_EQ(locals[1], 6);
  EXPECT_EQ(locals[2], 9);
  EXPECT_EQ(locals[3], 1);
}

TEST_F(MachineVariableTest, GlnStoresTheNumberOfLocalsIntoTheLastVariable) {
  CommandRecord* task = NewTask("-GLN/G2,G1");
  ASSERT_EQ(Exec(task, ExecMachineInstruction), 0);
  // With two variables named only the last receives the count, which is the 8 set in the fixture's
  // constructor.
  EXPECT_EQ(GlobalVariables[1], 8.0);
  EXPECT_EQ(GlobalVariables[2], -1.0);
  EXPECT_EQ(Run("-GLN/G1,5"), -102);
  EXPECT_EQ(Run("-GLN/"), -102);
  EXPECT_EQ(Run("-GLN/L1", nullptr), 0) << "a local of a task without context: nothing";
  EXPECT_EQ(Run("-GLN/G3", nullptr), 0);
  // A task without a context has no locals, so a global receives 0, while a local destination has
  // nowhere to go and is skipped.
  EXPECT_EQ(GlobalVariables[3], 0.0);
}

TEST_F(MachineVariableTest, RtcReadsZerosWithoutLogicStateAndChecksItsTables) {
  struct Case {
    const char* line;
    int16_t result;
    double g1, g2, g3;  // afterwards
  };
  // The last three columns show how far an instruction got before it stopped. T200 is past the
  // last timer, yet G1 is already 0 when -105 comes back; C33 leaves both G1 and G2 at 0. A line
  // refused for its form leaves all three at -1.
  const Case cases[] = {
      {"-RTC/G1,T5,G2,G3", 0, 0, 0, 0},    {"-RTC/G1,T200", -105, 0, -1, -1},
      {"-RTC/G1,c32,G2", 0, 0, 0, -1},     {"-RTC/G1,C33,G2", -105, 0, 0, -1},
      {"-RTC/1:G1,128,G2,G3", 0, 0, 0, 0}, {"-RTC/1:G1,0", -105, 0, -1, -1},
      {"-RTC/2:G1,33", -105, 0, -1, -1},   {"-RTC/2:9:G1,5", 0, 0, -1, -1},
      {"-RTC/G1,5", -105, -1, -1, -1},     {"-RTC/4:G1,T5", 0, 0, -1, -1},
      {"-RTC/7:G1,5", -105, -1, -1, -1},   {"-RTC/(1/:G1,5", -103, -1, -1, -1},
      {"-RTC/", -102, -1, -1, -1},         {"-RTC/5,T1", -102, -1, -1, -1},
      {"-RTC/G1,T1,7", -102, -1, -1, -1},  {"-RTC/1:", -102, -1, -1, -1},
      {"-RTC/3:G1,7,G2,G3", 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    GlobalVariables[1] = GlobalVariables[2] = GlobalVariables[3] = -1.0;
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    EXPECT_EQ(GlobalVariables[1], c.g1) << c.line;
    EXPECT_EQ(GlobalVariables[2], c.g2) << c.line;
    EXPECT_EQ(GlobalVariables[3], c.g3) << c.line;
  }
}

TEST(TimerCounterOperand, NamesTimersCountersAndConditions) {
  struct Case {
    const char* text;
    int form;
    int32_t index;
  };
  // The name counts from 1 and the index from 0, so t128 gives 127 and C32 gives 31. Form 4 is a
  // timer, 3 a counter, 5 the # form, and 0 means not recognised. A leading zero, as in T01, is
  // not accepted.
  const Case cases[] = {
      {"T1", 4, 0},   {"t128", 4, 127}, {"T129", 0, 0}, {"T0", 0, 0}, {"C32", 3, 31},
      {"c1", 3, 0},   {"C33", 0, 0},    {"T", 0, 0},    {"TX", 0, 0}, {"#2-2", 5, 0},
      {"#3-1", 5, 1}, {"#(", 0, 0},     {"G1", 0, 0},   {"", 0, 0},   {"T01", 0, 0},
  };
  for (const Case& c : cases) {
    // A starting value that no case expects, so the index of 0 for unrecognised text is shown to
    // be written by the parser.
    int32_t index = -7;
    EXPECT_EQ(ParseLogicInput(nullptr, c.text, &index), c.form) << c.text;
    EXPECT_EQ(index, c.index) << c.text;
  }
}

}  // namespace
