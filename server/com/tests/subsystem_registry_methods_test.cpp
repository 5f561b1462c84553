// GetSubSystemRegistry: the global variables and the watched items' display texts and
// colours, the refusals in their order, and the display lock the real-time tick writes under.
#include "server/com/subsystem_registry_methods.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/executive/real_time_items.h"
#include "server/language/display_lines.h"
#include "server/language/plc_memory.h"

namespace {

std::vector<std::string> TextsOf(const com::VARIANT& var) {
  std::vector<std::string> out;
  const com::SafeArray* array = var.ArrayValue();
  if (array == nullptr || array->Texts() == nullptr) return out;
  for (const com::Bstr& text : *array->Texts()) out.push_back(text.ToCp1252());
  return out;
}

std::vector<double> DoublesOf(const com::VARIANT& var) {
  const com::SafeArray* array = var.ArrayValue();
  if (array == nullptr || array->Doubles() == nullptr) return {};
  return *array->Doubles();
}

class SubSystemRegistryTest : public ::testing::Test {
 protected:
  SubSystemRegistryTest() { ResetRealTimeDisplays(); }
  ~SubSystemRegistryTest() override {
    ResetRealTimeDisplays();
    GlobalVariables[1] = GlobalVariables[2] = GlobalVariables[32765] = GlobalVariables[32766] = 0.0;
  }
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
  std::strcpy(RealTimeDisplays[1].displayText, "Val: 2");
  RealTimeDisplays[1].colour = 0x800080;
  std::strcpy(RealTimePlcItems[0].displayText, "# 1");
  RealTimePlcItems[0].colour = 0x8000;

  ASSERT_EQ(Get(1, "drt", 2, 3), RegistryOutcome::Done);  // names are upper-cased
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(TextsOf(var_), (std::vector<std::string>{"Val: 2", ""}));

  ASSERT_EQ(Get(1, "DRT_COLOR", 2, 2), RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var_), std::vector<double>{0x800080});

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
  ASSERT_EQ(Get(1, "GLOBAL", 1, 2), RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var_), (std::vector<double>{1.5, -2.0}));
  ASSERT_EQ(Get(4, "VARIABLE", 32765, 32766), RegistryOutcome::Done);
  EXPECT_EQ(DoublesOf(var_), (std::vector<double>{0.0, 7.0}));
  ASSERT_EQ(Get(1, "GLOBAL", 1, 32766), RegistryOutcome::Done);
  EXPECT_EQ(count_, 32766);
}

TEST_F(SubSystemRegistryTest, RefusalsInTheirOrderAndAreasTheSubSystemLacks) {
  struct Case {
    int sub;
    const char* name;
    int first, last;
    RegistryOutcome outcome;
    int error;
  };
  const Case cases[] = {
      {9, "GLOBAL", 2, 1, RegistryOutcome::Refused, 4},  // last below first comes first
      {5, "GLOBAL", 1, 1, RegistryOutcome::Refused, 1},
      {0, "GLOBAL", 1, 1, RegistryOutcome::Refused, 1},
      {1, "GLOBAL", 1, 32767, RegistryOutcome::Refused, 5},
      {1, "GLOBAL", 0, 1, RegistryOutcome::Refused, 5},
      {1, "DRT", 1, 7, RegistryOutcome::Refused, 5},
      {2, "GLOBAL", 1, 1, RegistryOutcome::Done, 0},  // sub-system 2 knows only VARIABLE
      {1, "VARIABLE", 1, 1, RegistryOutcome::Done, 0},
      {4, "DRT", 1, 1, RegistryOutcome::Done, 0},
      {3, "MERKER", 1, 1, RegistryOutcome::NotOffered, 0},
      {1, "DIS", 1, 18, RegistryOutcome::Refused, 5},
      {3, "DIS", 0, 17, RegistryOutcome::Refused, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + c.name);
    EXPECT_EQ(Get(c.sub, c.name, c.first, c.last), c.outcome);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(var_.AsInt16(), 42) << "nothing returned";
  }
}

TEST_F(SubSystemRegistryTest, AnArrayThatCannotBeMadeGivesErrorThreeAndAShortZero) {
  com::ScopedSafeArrayFailure failure([](com::VarType, size_t) { return true; });
  EXPECT_EQ(Get(1, "DRT", 1, 2), RegistryOutcome::Refused);
  EXPECT_EQ(error_, 3);
  EXPECT_EQ(count_, 0);
  EXPECT_FALSE(var_.IsArray());
  EXPECT_EQ(var_.AsInt16(), 0);
}

// The tick writes a display text under the display lock; a read meanwhile waits for it and
// sees the whole new text, never the old one or a mix.
TEST_F(SubSystemRegistryTest, TheTextsAreReadUnderTheDisplayLock) {
  std::strcpy(RealTimeDisplays[0].displayText, "Val: old");
  std::vector<std::string> read;
  std::thread reader;
  {
    win32::Guard tick(RealTimeDisplayLock());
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
