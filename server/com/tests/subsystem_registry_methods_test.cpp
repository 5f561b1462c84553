// GetSubSystemRegistry: the global variables and the watched items' display texts and
// colours, the refusals in their order, and the display lock the real-time tick writes under.
#include "server/com/subsystem_registry_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/executive/real_time_items.h"
#include "server/executive/variable_recorder.h"
#include "server/language/display_lines.h"
#include "server/language/plc_memory.h"
#include "server/records/setpoint_array.h"

namespace {

// A missing array, or one that holds no texts, gives an empty vector, so a wrong result type shows
// as a failed comparison and not as a null dereference.
std::vector<std::string> TextsOf(const com::VARIANT& var) {
  std::vector<std::string> out;
  const com::SafeArray* array = var.ArrayValue();
  if (array == nullptr || array->Texts() == nullptr) return out;
  for (const com::Bstr& text : *array->Texts()) out.push_back(text.ToCp1252());
  return out;
}

// Returns a copy, empty when the variant holds no doubles. Tests that index the result first
// assert that the call was Done or check the count.
std::vector<double> DoublesOf(const com::VARIANT& var) {
  const com::SafeArray* array = var.ArrayValue();
  if (array == nullptr || array->Doubles() == nullptr) return {};
  return *array->Doubles();
}

// The displays and globals are process-wide, so the fixture resets the displays on both sides of a
// test and zeroes four globals afterwards. A test that writes another global, such as 32767 or 7,
// has to put it back itself.
class SubSystemRegistryTest : public ::testing::Test {
 protected:
  SubSystemRegistryTest() { ResetRealTimeDisplays(); }
  ~SubSystemRegistryTest() override {
    ResetRealTimeDisplays();
    GlobalVariables[1] = GlobalVariables[2] = GlobalVariables[32765] = GlobalVariables[32766] = 0.0;
  }
  // Preloads the results with values that the method must overwrite or leave alone: a count or
  // error still at -1 was not written, and a variant still at 42 was not touched.
  RegistryOutcome Get(int sub, const char* name, int first, int last) {
    count_ = -1;
    error_ = -1;
    var_ = com::VARIANT::Int16(42);
    return GetSubSystemRegistryMethod(sub, name, first, last, &count_, &var_, &error_);
  }
  int count_ = -1;
  int error_ = -1;
  com::VARIANT var_;
};

TEST_F(SubSystemRegistryTest, DisplayTextsAndColoursOfBothItemKinds) {
  // Display elements count from 1 while the arrays count from 0, so index 1 here is read below as
  // element 2.
  std::strcpy(RealTimeDisplays[1].displayText, "Val: 2");
  RealTimeDisplays[1].colour = 0x800080;
  std::strcpy(RealTimePlcItems[0].displayText, "# 1");
  RealTimePlcItems[0].colour = 0x8000;

  ASSERT_EQ(Get(1, "drt", 2, 3), RegistryOutcome::Done);  // names are upper-cased
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(count_, 2);
  // Both ends of the range are included: 2 to 3 gives two texts, the second empty since the
  // fixture's reset.
  EXPECT_EQ(TextsOf(var_), (std::vector<std::string>{"Val: 2", ""}));

  ASSERT_EQ(Get(1, "DRT_COLOR", 2, 2), RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var_), std::vector<double>{0x800080});

  // The same name reads another array for sub-system 3: RealTimePlcItems in place of
  // RealTimeDisplays.
  ASSERT_EQ(Get(3, "DRT", 1, 1), RegistryOutcome::Done);
  EXPECT_EQ(TextsOf(var_), std::vector<std::string>{"# 1"});
  ASSERT_EQ(Get(3, "Drt_Color", 1, 6), RegistryOutcome::Done);
  EXPECT_EQ(count_, 6);
  EXPECT_EQ(DoublesOf(var_), (std::vector<double>{0x8000, 0, 0, 0, 0, 0}));
}

TEST_F(SubSystemRegistryTest, DisplayLinesOfTheAutomationAndThePlcDisplays) {
  ClearDisplayLines();
  WriteDisplayLine(3, -1, "HELLO");
  WriteDisplayLine(16, -1, std::string(130, 'x'));
  SetPlcTextSlot(0, "PLC text");
  ASSERT_EQ(Get(1, "DIS", 4, 4), RegistryOutcome::Done);
  EXPECT_EQ(TextsOf(var_), std::vector<std::string>{"HELLO"}) << "element n is line n-1";
  ASSERT_EQ(Get(1, "dis", 16, 17), RegistryOutcome::Done);
  EXPECT_EQ(TextsOf(var_), (std::vector<std::string>{"", std::string(127, 'x')}));
  // Sub-system 3 answers the same name from the PLC text slots, so HELLO and the long line must
  // not show up in these 17 elements.
  ASSERT_EQ(Get(3, "DIS", 1, 17), RegistryOutcome::Done);
  EXPECT_EQ(count_, 17);
  const std::vector<std::string> slots = TextsOf(var_);
  ASSERT_EQ(slots.size(), 17u);
  EXPECT_EQ(slots[0], "PLC text");
  EXPECT_EQ(slots[1], "");
  ClearDisplayLines();
  SetPlcTextSlot(0, "");
}

TEST_F(SubSystemRegistryTest, GlobalsOfSubSystemOneAndVariablesOfTwoAndFour) {
  GlobalVariables[1] = 1.5;
  GlobalVariables[2] = -2.0;
  GlobalVariables[32766] = 7.0;
  // Globals are not shifted as the display elements are: element n is GlobalVariables[n], so 1 to
  // 2 reads indexes 1 and 2.
  ASSERT_EQ(Get(1, "GLOBAL", 1, 2), RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var_), (std::vector<double>{1.5, -2.0}));
  // VARIABLE of sub-system 4 reads the same global array. Element 32765 was never set and gives
  // 0.0, 32766 gives the 7.0 stored above.
  ASSERT_EQ(Get(4, "VARIABLE", 32765, 32766), RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var_), (std::vector<double>{0.0, 7.0}));
  GlobalVariables[32767] = 9.0;
  ASSERT_EQ(Get(1, "GLOBAL", 1, 32767), RegistryOutcome::Done);
  EXPECT_EQ(count_, 32767);
  EXPECT_EQ(DoublesOf(var_).back(), 9.0) << "the last global is reachable";
  GlobalVariables[32767] = 0.0;
}

TEST_F(SubSystemRegistryTest, RefusalsInTheirOrderAndAreasTheSubSystemLacks) {
  struct Case {
    int sub;
    const char* name;
    int first, last;
    RegistryOutcome outcome;
    int error;
  };
  // The table fixes the error codes: 4 for a reversed range, 1 for an unknown sub-system, 5 for an
  // element out of bounds, 2 for a name the sub-system does not have. The first row breaks two
  // rules at once, sub-system 9 and a range of 2 to 1, and must give 4.
  const Case cases[] = {
      {9, "GLOBAL", 2, 1, RegistryOutcome::Refused, 4},  // last below first comes first
      {5, "GLOBAL", 1, 1, RegistryOutcome::Refused, 1},
      {0, "GLOBAL", 1, 1, RegistryOutcome::Refused, 1},
      {1, "GLOBAL", 1, 32768, RegistryOutcome::Refused, 5},
      {1, "GLOBAL", 0, 1, RegistryOutcome::Refused, 5},
      {1, "DRT", 1, 7, RegistryOutcome::Refused, 5},
      {2, "GLOBAL", 1, 1, RegistryOutcome::Refused, 2},  // sub-system 2 knows only VARIABLE
      {1, "VARIABLE", 1, 1, RegistryOutcome::Refused, 2},
      {4, "DRT", 1, 1, RegistryOutcome::Refused, 2},
      {1, "NOPE", 1, 1, RegistryOutcome::Refused, 2},
      {1, "DIS", 1, 18, RegistryOutcome::Refused, 5},
      {3, "DIS", 0, 17, RegistryOutcome::Refused, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + c.name);
    EXPECT_EQ(Get(c.sub, c.name, c.first, c.last), c.outcome);
    EXPECT_EQ(error_, c.error);
    // A refusal still writes the count, 0 over the preloaded -1, but leaves the client's variant
    // alone.
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(var_.AsInt16(), 42) << "nothing returned";
  }
}

TEST_F(SubSystemRegistryTest, AnArrayThatCannotBeMadeGivesErrorThreeAndAShortZero) {
  // The predicate accepts every type and size, so each array creation fails until this object goes
  // out of scope.
  com::ScopedSafeArrayFailure failure([](com::VarType, size_t) { return true; });
  EXPECT_EQ(Get(1, "DRT", 1, 2), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(count_, 0);
  EXPECT_FALSE(var_.IsArray());
  // Here the variant is written, unlike in the other refusals: the preloaded 42 has become 0.
  EXPECT_EQ(var_.AsInt16(), 0);
}

// The tick writes a display text under the display lock; a read meanwhile waits for it and
// sees the whole new text, never the old one or a mix.
TEST_F(SubSystemRegistryTest, TheTextsAreReadUnderTheDisplayLock) {
  std::strcpy(RealTimeDisplays[0].displayText, "Val: old");
  std::vector<std::string> read;
  // Declared outside the locked block so that it can be joined after the lock is released. A join
  // inside the block would deadlock, with the reader waiting for the lock this thread holds.
  std::thread reader;
  {
    // Taken before the reader starts, otherwise the reader could get in first and rightly return
    // the old text.
    win32::Guard tick(RealTimeDisplayLock());
    // Uses its own count, error and variant, not the fixture's. Only the vector is shared, and the
    // test looks at it after the join.
    reader = std::thread([&] {
      int count = 0, error = 0;
      com::VARIANT var;
      (void)GetSubSystemRegistryMethod(1, "DRT", 1, 1, &count, &var, &error);
      read = TextsOf(var);
    });
    // Gives a reader that ignored the lock the time to read the old text; one that takes
    // the lock waits here whatever the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::strcpy(RealTimeDisplays[0].displayText, "Val: new");
  }
  reader.join();
  EXPECT_EQ(read, std::vector<std::string>{"Val: new"});
}

}  // namespace

namespace {

// Adds the PLC image, the recorders and the setpoints to the state that is put back. This
// destructor runs before the base one, which then resets the displays and the globals.
class PlcAreasTest : public SubSystemRegistryTest {
 protected:
  PlcAreasTest() { ClearPlcMemory(); }
  ~PlcAreasTest() override {
    ClearPlcMemory();
    // The recorders back to the globals they follow at start-up, their rings empty.
    for (int r = 1; r <= kBufferedEventCount; ++r) SelectBufferedEvent(r, "GLOBAL", r);
    for (int i = 0; i < kSetpointSlots; ++i) SetpointArray[i] = SetpointSlot{};
  }
  // Takes the variant by reference, so a null variant can only be tested by calling the method
  // directly.
  RegistryOutcome Set(int sub, const char* name, int first, int last, const com::VARIANT& var) {
    error_ = -1;
    return SetSubSystemRegistryMethod(sub, name, first, last, &var, &error_);
  }
  static com::VARIANT Doubles(std::vector<double> values) {
    return com::VARIANT::Array(com::SafeArray::FromDoubles(std::move(values)));
  }
  static com::VARIANT Texts(std::vector<std::string> values) {
    std::vector<com::Bstr> texts;
    for (const std::string& v : values) texts.push_back(com::Bstr::FromCp1252(v));
    return com::VARIANT::Array(com::SafeArray::FromTexts(std::move(texts)));
  }
};

TEST_F(PlcAreasTest, EveryEntryOfTheImageIsReachableAndWritesConvert) {
  PlcMemoryImage& m = PlcMemory();
  m.input[0] = 1;
  m.input[15] = 0xFF;
  ASSERT_EQ(Get(3, "digital input", 1, 16), RegistryOutcome::Done);
  ASSERT_EQ(count_, 16);
  EXPECT_EQ(DoublesOf(var_)[0], 1.0);
  EXPECT_EQ(DoublesOf(var_)[15], 255.0);
  // A signed 32-bit -1 has all bits set, which read as unsigned is 4294967295.
  m.accumulator[15] = -1;
  ASSERT_EQ(Get(3, "ACCUMULATOR", 1, 16), RegistryOutcome::Done);
  EXPECT_EQ(count_, 16);
  EXPECT_EQ(DoublesOf(var_)[15], 4294967295.0) << "read unsigned";
  struct Bound {
    const char* name;
    int last;
  };
  // For each area the last element is accepted and one more is refused. The refused range starts
  // at 1, which shows that a range running over the end is turned down whole and not shortened.
  for (const Bound& b : {Bound{"COUNTER", 64}, Bound{"TIMER", 64}, Bound{"DIGITAL OUTPUT", 1024},
                         Bound{"ANALOG INPUT", 64}, Bound{"ANALOG OUTPUT", 64},
                         Bound{"MERKER", 512}, Bound{"VARIABLE", 2048}, Bound{"ACCUMULATOR", 16}}) {
    EXPECT_EQ(Get(3, b.name, b.last, b.last), RegistryOutcome::Done) << b.name;
    EXPECT_EQ(Get(3, b.name, 1, b.last + 1), RegistryOutcome::Refused) << b.name;
    EXPECT_EQ(error_, 5) << b.name;
  }

  struct Write {
    const char* name;
    double value;
    double stored;
  };
  // Each area converts in its own way. The analog words are limited to 0..65535, so 70000 gives
  // 65535 and -3 gives 0. MERKER and VARIABLE keep the low byte: -1.5 is cut to -1 and stored as
  // 255, and 258 leaves 2. ACCUMULATOR takes signed and unsigned values alike, so -1 and
  // 4294967295 store the same bits. The order matters too: 7.9 is the last accumulator row and
  // leaves the 7 checked further down.
  const Write writes[] = {
      {"ANALOG OUTPUT", 300.0, 300},
      {"ANALOG OUTPUT", 70000.0, 65535},
      {"ANALOG INPUT", -3.0, 0},
      {"MERKER", -1.5, 255},
      {"VARIABLE", 258.0, 2},
      {"ACCUMULATOR", 4294967295.0, 4294967295},
      {"ACCUMULATOR", -1.0, 4294967295},
      {"ACCUMULATOR", 7.9, 7},
      {"ANALOG OUTPUT", 1e12, 65535},
      {"COUNTER", std::nan(""), 0},
      {"DIGITAL OUTPUT", 1.0, 1},
  };
  for (const Write& w : writes) {
    ASSERT_EQ(Set(3, w.name, 1, 1, Doubles({w.value})), RegistryOutcome::Done) << w.name;
    ASSERT_EQ(Get(3, w.name, 1, 1), RegistryOutcome::Done);
    EXPECT_EQ(DoublesOf(var_)[0], w.stored) << w.name << " " << w.value;
  }
  // A value a 32-bit register cannot hold is refused, not cut, and nothing of the array lands.
  for (const double wide : {1e12, 4294967296.0, -2147483649.0, std::nan("")}) {
    // The good 3.0 stands before the bad value, so a method that checked while it wrote would
    // leave 3 in the first register. 4294967296 is one above the unsigned maximum and -2147483649
    // one below the signed minimum.
    EXPECT_EQ(Set(3, "ACCUMULATOR", 1, 2, Doubles({3.0, wide})), RegistryOutcome::Refused) << wide;
    EXPECT_EQ(error_, 5);
    EXPECT_EQ(m.accumulator[0], 7) << "the first value was written";
  }
  // A long array stops at the range; another type writes nothing.
  ASSERT_EQ(Set(3, "MERKER", 511, 512, Doubles({1, 2, 3})), RegistryOutcome::Done);
  EXPECT_EQ(m.marker[510], 1);
  EXPECT_EQ(m.marker[511], 2);
  EXPECT_EQ(Set(3, "MERKER", 2, 2, com::VARIANT::Int16(7)), RegistryOutcome::Done);
  EXPECT_EQ(m.marker[1], 0);
  // The range is judged by its bounds and not by the data: the single value would fit into element
  // 512, yet the call is refused for element 513.
  EXPECT_EQ(Set(3, "MERKER", 512, 513, Doubles({1})), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(SetSubSystemRegistryMethod(3, "MERKER", 1, 1, nullptr, &error_),
            RegistryOutcome::Refused);
  EXPECT_EQ(error_, 1);
  ASSERT_EQ(Set(1, "GLOBAL", 32767, 32767, Doubles({2.5})), RegistryOutcome::Done);
  EXPECT_EQ(GlobalVariables[32767], 2.5);
  GlobalVariables[32767] = 0.0;
  // A name that exists but cannot be written is accepted and ignored, while an unknown name is
  // refused with error 2.
  EXPECT_EQ(Set(1, "DRT", 1, 1, Doubles({1})), RegistryOutcome::Done) << "read only";
  EXPECT_EQ(Set(1, "NOPE", 1, 1, Doubles({1})), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 2);
  // A global that is not a finite number: the whole write refused, nothing written.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(Set(1, "GLOBAL", 10, 11, Doubles({1.0, bad})), RegistryOutcome::Refused) << bad;
    EXPECT_EQ(error_, 7);
    EXPECT_EQ(GlobalVariables[10], 0.0) << "written before the refusal";
  }
}

TEST_F(PlcAreasTest, RecordersAreSelectedAndRead) {
  // A selection is exactly two texts, the kind and then the index as digits. Three texts give
  // error 5, an array of doubles error 6.
  const com::VARIANT select = Texts({"global", "7"});
  ASSERT_EQ(Set(3, "SET BUFFERED EVENT", 2, 2, select), RegistryOutcome::Done);
  EXPECT_EQ(BufferedEvents[1].Kind(), PlcVariableKind::Global);
  EXPECT_EQ(BufferedEvents[1].Index(), 7);
  EXPECT_EQ(Set(3, "SET BUFFERED EVENT", 2, 2, Texts({"GLOBAL", "7", "8"})),
            RegistryOutcome::Refused);
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(Set(3, "SET BUFFERED EVENT", 2, 2, Doubles({1, 7})), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 6);
  EXPECT_EQ(Set(3, "SET BUFFERED EVENT", 1, 1, Texts({"NOSUCHKIND", "1"})),
            RegistryOutcome::Refused);
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(Set(3, "SET BUFFERED EVENT", 4, 4, select), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 5) << "three recorders";

  // A recorder without samples is no error: the call is Done with a count of 0.
  ASSERT_EQ(Get(3, "READ BUFFERED EVENT", 2, 3), RegistryOutcome::Done);
  EXPECT_EQ(count_, 0) << "no sample yet";
  GlobalVariables[7] = 4.5;
  ASSERT_EQ(SampleBufferedEvent(2), 1);
  // Recorder 3 gets a sample as well, so the count of 2 below shows that a range returns its first
  // recorder only.
  ASSERT_EQ(SampleBufferedEvent(3), 1);
  ASSERT_EQ(Get(3, "READ BUFFERED EVENT", 2, 3), RegistryOutcome::Done);
  ASSERT_EQ(count_, 2) << "recorder 2 only: value and tick";
  EXPECT_EQ(DoublesOf(var_)[0], 4.5);
  EXPECT_EQ(Get(3, "READ BUFFERED EVENT", 4, 4), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 5);
  GlobalVariables[7] = 0.0;
}

TEST_F(PlcAreasTest, SetpointsRowByRow) {
  for (int i = 0; i < kSetpointSlots; ++i) {
    // Each value spells out its place, row index times 1000 plus pair index, so 1004 is row 2,
    // column 5 in the counting of the calls.
    for (int j = 0; j < kSetpointPairs; ++j) SetpointArray[i].pairs[j].value = i * 1000 + j;
  }
  std::strcpy(SetpointArray[1].pairs[4].axisName, "X");
  SetpointArray[1].count = 3;
  int count = -1;
  int error = -1;
  com::VARIANT var;
  // Two rows of three columns come back as one flat array of six, the whole first row before the
  // second.
  ASSERT_EQ(GetSubSystemArrayMethod(1, "setpoint", 2, 3, 5, 7, &count, &var, &error),
            RegistryOutcome::Done);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(DoublesOf(var), (std::vector<double>{1004, 1005, 1006, 2004, 2005, 2006}));
  // The far corner: row index 31 and pair index 127 give 31127.
  ASSERT_EQ(GetSubSystemArrayMethod(1, "SETPOINT", 32, 32, 128, 128, &count, &var, &error),
            RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var), std::vector<double>{31127});
  EXPECT_EQ(GetSubSystemArrayMethod(1, "SETPOINT", 1, 33, 1, 1, &count, &var, &error),
            RegistryOutcome::Refused);
  EXPECT_EQ(error, 5);
  EXPECT_EQ(GetSubSystemArrayMethod(1, "SETPOINT", 2, 1, 1, 1, &count, &var, &error),
            RegistryOutcome::Refused);
  EXPECT_EQ(error, 4);
  // A sub-system without setpoints answers Done with a count of 0, where the one-dimensional read
  // refuses an unknown name with error 2.
  EXPECT_EQ(GetSubSystemArrayMethod(2, "SETPOINT", 1, 1, 1, 1, &count, &var, &error),
            RegistryOutcome::Done);
  EXPECT_EQ(count, 0);

  const com::VARIANT four = PlcAreasTest::Doubles({-1, -2, -3, -4});
  // Four values for six places: the first three fill columns 5 to 7 of row 2, the fourth goes to
  // column 5 of row 3, and the last two columns stay as they were.
  ASSERT_EQ(SetSubSystemArrayMethod(1, "SETPOINT", 2, 3, 5, 7, &four, &error),
            RegistryOutcome::Done);
  EXPECT_EQ(SetpointArray[1].pairs[4].value, -1);
  EXPECT_EQ(SetpointArray[1].pairs[6].value, -3);
  EXPECT_EQ(SetpointArray[2].pairs[4].value, -4);
  EXPECT_EQ(SetpointArray[2].pairs[5].value, 2005) << "fewer values: the rest keep theirs";
  EXPECT_EQ(SetpointArray[1].count, 3) << "a write never changes the count";
  EXPECT_STREQ(SetpointArray[1].pairs[4].axisName, "X");
  EXPECT_EQ(SetSubSystemArrayMethod(1, "SETPOINT", 1, 1, 1, 1, nullptr, &error),
            RegistryOutcome::Refused);
  EXPECT_EQ(error, 1);
}

}  // namespace
