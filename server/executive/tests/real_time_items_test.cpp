// The watched real-time items: values refreshed each tick, display texts and colours, and
// the keys kept in vosbl.ini.
#include "server/executive/real_time_items.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>

#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/executive/language_runtime.h"
#include "server/executive/worker_threads.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/testing/machine_folder.h"
#include "server/testing/real_time_environment.h"

namespace {

using server_testing::RealTimeEnvironment;
using server_testing::ScopedMachineFolder;

// This is the path handed to the server code. VosblPath gives the place of the same file in the
// test's machine folder, for the std::filesystem calls.
constexpr char kVosbl[] = "C:\\SISTEMA\\vosbl.ini";

// Fills a fixed-size text field of a record and cuts longer text to N - 1 characters without a
// message. strncpy also pads the rest with zeros, so nothing of an earlier, longer text stays
// behind the new one.
template <size_t N>
void Set(char (&field)[N], const std::string& text) {
  std::strncpy(field, text.c_str(), N - 1);
  // strncpy writes no terminator when the text has N - 1 characters or more, so the last byte is
  // set by hand.
  field[N - 1] = '\0';
}

class RealTimeItemsTest : public ::testing::Test {
 protected:
  // Runs before each test, so the unusable path that the failed-write test sets cannot carry over
  // into another test.
  RealTimeItemsTest() { Paths().FileVosbl = kVosbl; }
  // The global variables outlive the fixture, and index 7 is the one these tests write.
  ~RealTimeItemsTest() override { GlobalVariables[7] = 0.0; }

  // An absent key comes back as "missing", so a key that was not written cannot be taken for one
  // written with an empty value.
  static std::string Key(const char* section, const std::string& key) {
    return ReadSettingRaw(kVosbl, section, key, "missing");
  }
  std::string VosblPath() const { return machine_.SystemFile("vosbl.ini"); }
  // Formats with the digit and decimal settings in force, so the expected texts do not depend on a
  // fixed number of decimals.
  static std::string Formatted(double value) {
    return FormatNumberField(Settings().NumeriCifreDRT, Settings().NumeriDecimaliDRT, value);
  }

  RealTimeEnvironment env_;
  ScopedMachineFolder machine_;
};

// Slots count from 0 and the keys from 1, so slot 0 is kept under the keys that end in 1.
TEST_F(RealTimeItemsTest, GlobalItemIsWrittenOnceAndRedrawnOnlyWhenItsValueChanges) {
  RealTimeItem& item = RealTimeItems[0];
  item.kind = 2;
  item.index = 7;
  Set(item.label, "G7: ");
  Set(item.name, "giri");
  // The flag asks for the file write. The refresh clears it after a successful write, which is why
  // the second refresh below leaves the file alone.
  RealTimeDisplays[0].changed = 1;
  GlobalVariables[7] = 1.5;
  RefreshWatchedItems();
  EXPECT_EQ(Key("DatiRealTime", "iTipoCosa1"), "2");
  EXPECT_EQ(Key("DatiRealTime", "iValoreCosa1"), "7");
  EXPECT_EQ(Key("DatiRealTime", "sNomeCosa1"), "giri");
  EXPECT_EQ(Key("DatiRealTime", "sFincatura1"), "G7:");  // read back trimmed
  EXPECT_EQ(RealTimeDisplays[0].changed, 0);
  EXPECT_EQ(item.lastValue, 1.5);
  EXPECT_EQ(std::string(RealTimeDisplays[0].displayText), ("G7: " + Formatted(1.5)).substr(0, 12));
  EXPECT_EQ(RealTimeDisplays[0].colour, 0x800080);

  // Unchanged: no file write, no new display text.
  std::filesystem::remove(VosblPath());
  // A marker the refresh would not produce itself. If it is still there after the tick, the text
  // was not rebuilt, because the value 1.5 equals lastValue.
  Set(RealTimeDisplays[0].displayText, "untouched");
  RefreshWatchedItems();
  EXPECT_FALSE(std::filesystem::exists(VosblPath()));
  EXPECT_STREQ(RealTimeDisplays[0].displayText, "untouched");

  // 2.25 differs from the stored 1.5, so the text is rebuilt. The changed flag is still 0, so the
  // removed file is not created again.
  GlobalVariables[7] = 2.25;
  RefreshWatchedItems();
  EXPECT_EQ(std::string(RealTimeDisplays[0].displayText), ("G7: " + Formatted(2.25)).substr(0, 12));
  EXPECT_FALSE(std::filesystem::exists(VosblPath()));  // a value is not a set-up change
}

// Each kind reads its own axis value: kind 3 takes the one stored under 1 (11), kind 4 the one
// under 2 (22) and kind 5 the one under 14 (33). The colour follows from the kind too.
TEST_F(RealTimeItemsTest, ItemKindsGiveTheirValuesAndColours) {
  env_.AddAxis(0, "X", 1, 1);
  env_.driver.axisValues[{"X", 1}] = 11;
  env_.driver.axisValues[{"X", 2}] = 22;
  env_.driver.axisValues[{"X", 14}] = 33;
  struct Case {
    int16_t kind;
    double value;
    int32_t colour;
  };
  const Case cases[] = {{3, 11, 0}, {4, 22, 0x8000}, {5, 33, 0x80}};
  for (int i = 0; i < 3; ++i) {
    RealTimeItems[i].kind = cases[i].kind;
    Set(RealTimeItems[i].name, "X");
    Set(RealTimeItems[i].label, "X:");
    // -1 differs from all three axis values, so the first refresh has to draw each item.
    RealTimeItems[i].lastValue = -1;
  }
  // The refresh turns kind 0 into kind 1 and gives it a default text with the slot number counted
  // from 1, so slot 3 shows "Val: 4".
  RealTimeItems[3].kind = 0;  // not yet shown
  RealTimeItems[4].kind = 9;  // not refreshed
  Set(RealTimeDisplays[4].displayText, "kept");
  RefreshWatchedItems();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ(RealTimeItems[i].lastValue, cases[i].value);
    EXPECT_EQ(std::string(RealTimeDisplays[i].displayText),
              ("X:" + Formatted(cases[i].value)).substr(0, 12));
    EXPECT_EQ(RealTimeDisplays[i].colour, cases[i].colour);
  }
  EXPECT_EQ(RealTimeItems[3].kind, 1);
  EXPECT_STREQ(RealTimeDisplays[3].displayText, "Val: 4");
  EXPECT_EQ(RealTimeDisplays[3].colour, 0x800080);
  EXPECT_STREQ(RealTimeDisplays[4].displayText, "kept");
}

// The flag is the only sign that a write is still due. It must survive a failed write, or the
// set-up would be lost without a further attempt.
TEST_F(RealTimeItemsTest, FailedWriteKeepsTheChangedFlagForTheNextTick) {
  RealTimeItems[1].kind = 2;
  RealTimeItems[1].index = 7;
  RealTimeDisplays[1].changed = 1;
  // The folder does not exist, so the write fails while the item itself is valid. Once the path is
  // put back, the next refresh writes the keys with no new change to the item.
  Paths().FileVosbl = "C:\\NOFOLDER\\vosbl.ini";
  RefreshWatchedItems();
  EXPECT_EQ(RealTimeDisplays[1].changed, 1);
  Paths().FileVosbl = kVosbl;
  RefreshWatchedItems();
  EXPECT_EQ(RealTimeDisplays[1].changed, 0);
  EXPECT_EQ(Key("DatiRealTime", "iTipoCosa2"), "2");

  // A text item with its flag: written once, not on every tick.
  RealTimeItems[2].kind = 0;
  // The key holds 0, the kind set here, although a refresh turns an item of kind 0 into kind 1, as
  // slot 3 showed in the test of the kinds.
  RealTimeDisplays[2].changed = 1;
  RefreshWatchedItems();
  EXPECT_EQ(RealTimeDisplays[2].changed, 0);
  EXPECT_EQ(Key("DatiRealTime", "iTipoCosa3"), "0");
}

// The label takes 10 of the 12 places, so just the first two characters of the formatted 123 fit.
// The label is kept whole and the number is cut.
TEST_F(RealTimeItemsTest, DisplayTextIsCutToTwelveCharacters) {
  RealTimeItems[0].kind = 2;
  RealTimeItems[0].index = 7;
  Set(RealTimeItems[0].label, "ABCDEFGHIJ");
  RealTimeDisplays[0].changed = 1;
  GlobalVariables[7] = 123;
  RefreshWatchedItems();
  EXPECT_EQ(std::string(RealTimeDisplays[0].displayText),
            ("ABCDEFGHIJ" + Formatted(123)).substr(0, 12));
  EXPECT_EQ(std::strlen(RealTimeDisplays[0].displayText), 12u);
}

// A PLC memory that answers one raw value for every operand.
class PlcMemory final : public LanguageRuntime {
 public:
  int ReadPlcMemory(int16_t area, int16_t, int32_t, int16_t, uint32_t* value) override {
    // Counts the reads, so a test can tell an item that was read and found unchanged from one that
    // was not read at all.
    ++reads;
    *value = area == 13 ? std::bit_cast<uint32_t>(2.5f) : raw;
    return 1;
  }
  // Set by the test. Area 13 ignores it and answers the bit pattern of the float 2.5, since a real
  // number also travels as a 32-bit word.
  uint32_t raw = 0;
  int reads = 0;
};

TEST_F(RealTimeItemsTest, PlcItemsReadThePlcMemoryAndKeepTheirKeys) {
  PlcMemory memory;
  SetLanguageRuntime(&memory);
  // With all 32 bits set, a signed reading would show -1. The expected text 4294967295 shows that
  // the word is taken as unsigned.
  memory.raw = 0xFFFFFFFFu;
  RealTimePlcItems[0].kind = 13;
  Set(RealTimePlcItems[0].label, "R:");
  RealTimePlcItems[0].changed = 1;
  RealTimePlcItems[1].kind = 6;
  RealTimePlcItems[1].number = 12;
  RealTimePlcItems[1].width = 32;
  RealTimePlcItems[1].bitNumber = 3;
  RealTimePlcItems[1].changed = 1;
  // Kind 0 becomes the text kind 14 here, not 1 as for the other items, and shows its slot number
  // counted from 1: "# 3".
  RealTimePlcItems[2].kind = 0;
  RealTimePlcItems[3].kind = 1;
  RealTimePlcItems[4].kind = 5;
  RealTimePlcItems[4].colour = 0x123456;
  RefreshPlcItems();
  EXPECT_EQ(RealTimePlcItems[0].lastValue, 2.5);
  EXPECT_EQ(std::string(RealTimePlcItems[0].displayText), ("R:" + Formatted(2.5)).substr(0, 12));
  EXPECT_EQ(RealTimePlcItems[0].colour, 0x800080);
  EXPECT_STREQ(RealTimePlcItems[1].lastText, "4294967295");
  EXPECT_EQ(Key("DatiRealTimePLC", "iTipoCosa2"), "6");
  EXPECT_EQ(Key("DatiRealTimePLC", "iValoreCosa2"), "12");
  EXPECT_EQ(Key("DatiRealTimePLC", "iDimensione2"), "32");
  EXPECT_EQ(Key("DatiRealTimePLC", "iNumeroBit2"), "3");
  EXPECT_EQ(RealTimePlcItems[1].changed, 0);
  EXPECT_EQ(RealTimePlcItems[2].kind, 14);
  EXPECT_STREQ(RealTimePlcItems[2].displayText, "# 3");
  EXPECT_EQ(RealTimePlcItems[3].colour, 0x8000);
  EXPECT_EQ(RealTimePlcItems[4].colour, 0x123456);  // kind 5 keeps its colour

  // Slots 0, 1, 3 and 4 account for the four further reads. Slot 2 has become a text item by now.
  const int reads = memory.reads;
  Set(RealTimePlcItems[1].displayText, "same");
  RefreshPlcItems();                   // unchanged values: nothing redrawn
  EXPECT_EQ(memory.reads, reads + 4);  // the area items are read; text items are not
  EXPECT_STREQ(RealTimePlcItems[1].displayText, "same");
  SetLanguageRuntime(&env_.tasks.language);
}

}  // namespace
