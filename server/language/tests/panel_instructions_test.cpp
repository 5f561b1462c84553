// OHI and IHI against recording panel entries: what reaches the module, and nothing while the
// panel is not open.
#include "server/language/panel_instructions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/global_variables.h"
#include "server/devicelink/drive_buses.h"
#include "server/language/display_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/testing/event_test_support.h"

namespace {

// The fakes are plain functions handed over as pointers and have no object to write to, so the
// calls are collected here. The fixture clears the list for each test.
std::vector<std::string> g_calls;

// The entries with the prototypes the panel module exports.
int FakeSetText(int line, int column, const char* text, int length) {
  // The text is taken by its length, so the record shows exactly the characters the instruction
  // counted, without relying on a terminator.
  g_calls.push_back("SetText " + std::to_string(line) + " " + std::to_string(column) + " " +
                    std::string(text, static_cast<size_t>(length)));
  return 0;
}
int FakeSetLed(int value) {
  g_calls.push_back("SetLed " + std::to_string(value));
  return 0;
}
int FakeSetFont(int code, const unsigned char* rows) {
  std::string text = "SetFont " + std::to_string(code);
  // A character is eight rows of one byte; the fake reads all eight, so the caller must supply
  // that many.
  for (int i = 0; i < 8; ++i) text += " " + std::to_string(rows[i]);
  g_calls.push_back(text);
  return 0;
}
int FakeKeys(unsigned char* a, unsigned char* b) {
  // Two bytes of the first buffer and one of the second are set. The second byte of b is left
  // alone, so it shows what the caller had put there.
  a[0] = 7;
  a[1] = 200;
  b[0] = 9;
  g_calls.push_back("isLedNotify");
  return 3;
}

using Untyped = int (*)(...);

// Puts the fakes into the global module table. The table is copied in the initializer, before the
// body changes it, and the destructor writes the copy back.
class PanelInstructionsTest : public language_testing::TaskTest {
 protected:
  PanelInstructionsTest() : saved_(OtherModules()) {
    g_calls.clear();
    Settings().ModuloHID = kModuleOpen;
    OtherModulesApi& api = OtherModules();
    api.SetText = reinterpret_cast<Untyped>(&FakeSetText);
    api.SetLed = reinterpret_cast<Untyped>(&FakeSetLed);
    api.SetFont = reinterpret_cast<Untyped>(&FakeSetFont);
    api.isLedNotify = reinterpret_cast<Untyped>(&FakeKeys);
    // Each variable holds its own number. That supplies the font rows 1 to 8 and shows afterwards
    // which variables were left untouched.
    for (int n = 1; n <= 12; ++n) GlobalVariables[n] = n;
  }
  ~PanelInstructionsTest() override { OtherModules() = saved_; }
  // Panel lines are run through the display family's entry, so its dispatch to the panel code is
  // tested as well.
  int16_t Run(const char* line) { return Exec(NewTask(line), ExecDisplayInstruction); }

  server_testing::ScopedSettings settings;
  OtherModulesApi saved_;
};

TEST_F(PanelInstructionsTest, OhiDrivesThePanelAndIhiStoresItsKeys) {
  struct Case {
    const char* line;
    int16_t result;
    const char* call;  // null: none
  };
  // Rows and columns count from 1 in the line and from 0 in the module: 2:5 becomes 1 4, and a
  // missing column means the first. Text outside the panel and an entry the module lacks return 0
  // without a call, whereas an unknown name or a font without its last variable is an error.
  const Case cases[] = {
      {"-OHI/TEXT,2:5:Hi", 0, "SetText 1 4 Hi"},
      {"-OHI/TEXT,1,N,2.5,4,1", 0, "SetText 0 0 N   2.5"},
      {"-OHI/TEXT,3,Out", 0, nullptr},     // no row 3
      {"-OHI/TEXT,1:21:Out", 0, nullptr},  // past column 20
      {"-OHI/SETLCD,1,6", 0, "SetLed 6"},  // the last value counts
      {"-OHI/SETFONT,65,G1,G10", 0, "SetFont 65 1 2 3 4 5 6 7 8"},
      {"-OHI/SETFONT,65,G1", -105, nullptr},
      {"-OHI/SETRELAY,1", 0, nullptr},  // the module lacks the entry
      {"-OHI/BLINK,1", -105, nullptr},
      {"-OHI/5", -105, nullptr},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    // The whole list is compared, so an extra call fails the case just as a missing one does.
    EXPECT_EQ(g_calls,
              c.call != nullptr ? std::vector<std::string>{c.call} : std::vector<std::string>{})
        << c.line;
  }
  // G1 gets the return value 3, then come two bytes from each buffer. 200 stays positive because
  // the bytes are unsigned, and G5 reads 0 because the caller's buffer was zero where the fake
  // wrote nothing.
  ASSERT_EQ(Run("-IHI/ISKEYNOTIFY,G1,G2,G3,G4,G5"), 0);
  EXPECT_EQ(GlobalVariables[1], 3.0);
  EXPECT_EQ(GlobalVariables[2], 7.0);
  EXPECT_EQ(GlobalVariables[3], 200.0);
  EXPECT_EQ(GlobalVariables[4], 9.0);
  EXPECT_EQ(GlobalVariables[5], 0.0);
  // A constant cannot take the result, and G1,G3,G2 breaks the unbroken run of variables that the
  // accepted line has.
  EXPECT_EQ(Run("-IHI/ISKEYNOTIFY,5"), -105);
  EXPECT_EQ(Run("-IHI/ISKEYNOTIFY,G1,G3,G2"), -105);
}

TEST_F(PanelInstructionsTest, WhileThePanelIsOffNothingIsCalled) {
  // The panel state is looked at before the line: BLINK gives -105 on an open panel but 0 here, so
  // a program written for a panel still runs without one. IHI leaves its variables as they were.
  Settings().ModuloHID = 0;
  EXPECT_EQ(Run("-OHI/TEXT,1,Hi"), 0);
  EXPECT_EQ(Run("-OHI/BLINK"), 0);
  EXPECT_EQ(Run("-IHI/ISKEYNOTIFY,G1,G2,G3"), 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(GlobalVariables[1], 1.0);
  EXPECT_EQ(GlobalVariables[2], 2.0);
}

}  // namespace
