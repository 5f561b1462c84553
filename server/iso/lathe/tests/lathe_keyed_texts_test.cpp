#include "server/iso/lathe/lathe_keyed_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/head_areas.h"

namespace {

constexpr int16_t kHead = 3;

class KeyedTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    InitKeyedTextLists();
    area_ = GetHeadArea(kHead);
    area_->keyedTextKey = 7;
    area_->keyedReplay = 1;
    area_->keyedReplayRun = 1;
  }
  void TearDown() override {
    FreeKeyedTextLists();
    *area_ = HeadArea{};
  }
  // Every answer of NextKeyedText until the first 0, and that one.
  std::vector<std::string> Replay() {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      char text[kKeyedTextChars];
      const int16_t result = NextKeyedText(text, sizeof text, kHead);
      out.push_back(std::string(text) + (result == 0 ? "|0" : ""));
      if (result == 0) break;
    }
    return out;
  }
  HeadArea* area_ = nullptr;
};

TEST_F(KeyedTexts, KeyWithoutListChangesNothingAndEndsTheReplay) {
  EXPECT_EQ(AppendKeyedText("G1 X1", kHead), 0);
  EXPECT_EQ(FirstKeyedText(kHead), 1);
  EXPECT_EQ(DropKeyedTextList(kHead), 1);
  EXPECT_EQ(CountKeyedTexts(kHead).lists, 0);
  EXPECT_EQ(CountKeyedTexts(kHead).pooled, 0);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"M823|0"}));
  EXPECT_EQ(area_->keyedTextKey, 0);
  EXPECT_EQ(area_->keyedReplay, 0);
  EXPECT_EQ(area_->keyedReplayRun, 0);
}

// Every recorded line comes back, in order, and only then the end marker.
TEST_F(KeyedTexts, ThreeTextsReplayInOrderThenTheEnd) {
  RestartKeyedTextList(kHead);
  for (const char* line : {"G1 X10 Z-5", "G1 X20", "G0 Z0"}) {
    EXPECT_EQ(AppendKeyedText(line, kHead), 1);
  }
  FirstKeyedText(kHead);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"G1 X10 Z-5", "G1 X20", "G0 Z0", "M823|0"}));
  // The list stays: a second replay gives the same lines.
  area_->keyedTextKey = 7;
  FirstKeyedText(kHead);
  EXPECT_EQ(Replay().size(), 4u);
}

TEST_F(KeyedTexts, ListsWithoutTextsOrCursorReplayAsExhausted) {
  RestartKeyedTextList(kHead);
  FirstKeyedText(kHead);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"M823|0"}));
  area_->keyedTextKey = 7;
  AppendKeyedText("G1 X1", kHead);
  EXPECT_EQ(Replay(), (std::vector<std::string>{"M823|0"}));  // FirstKeyedText not called
}

TEST_F(KeyedTexts, RestartTwiceLeavesOneEmptyList) {
  RestartKeyedTextList(kHead);
  AppendKeyedText("G1 X1", kHead);
  RestartKeyedTextList(kHead);
  const KeyedTextCounts counts = CountKeyedTexts(kHead);
  EXPECT_EQ(counts.lists, 1);
  EXPECT_EQ(counts.texts, 0);
}

TEST_F(KeyedTexts, PoolReusesRecordsInTheOrderTheyWereDropped) {
  area_->keyedTextKey = 1;
  RestartKeyedTextList(kHead);
  const void* first = KeyedTextListIdentity(kHead);
  area_->keyedTextKey = 2;
  RestartKeyedTextList(kHead);
  const void* second = KeyedTextListIdentity(kHead);
  area_->keyedTextKey = 1;
  DropKeyedTextList(kHead);
  area_->keyedTextKey = 2;
  DropKeyedTextList(kHead);
  EXPECT_EQ(CountKeyedTexts(kHead).pooled, 2);
  area_->keyedTextKey = 5;
  RestartKeyedTextList(kHead);
  EXPECT_EQ(KeyedTextListIdentity(kHead), first);
  area_->keyedTextKey = 6;
  RestartKeyedTextList(kHead);
  EXPECT_EQ(KeyedTextListIdentity(kHead), second);
  EXPECT_EQ(CountKeyedTexts(kHead).pooled, 0);
}

TEST_F(KeyedTexts, KeyZeroActsAsAKeyWithoutAList) {
  area_->keyedTextKey = 0;
  EXPECT_EQ(RestartKeyedTextList(kHead), 1);
  EXPECT_EQ(AppendKeyedText("G1 X1", kHead), 0);
  EXPECT_EQ(CountKeyedTexts(kHead).lists, 0);
}

TEST_F(KeyedTexts, LongTextsAndSmallBuffersAreCut) {
  RestartKeyedTextList(kHead);
  const std::string longLine(300, 'X');
  AppendKeyedText(longLine.c_str(), kHead);
  FirstKeyedText(kHead);
  char small[8];
  EXPECT_EQ(NextKeyedText(small, sizeof small, kHead), 1);
  EXPECT_EQ(std::string(small), "XXXXXXX");
  FirstKeyedText(kHead);
  char full[200];
  NextKeyedText(full, sizeof full, kHead);
  EXPECT_EQ(std::string(full).size(), kKeyedTextChars - 1);
}

// Lists with texts and pooled records at shutdown: ASan reports anything left.
TEST_F(KeyedTexts, FreeLeavesNothing) {
  for (int16_t key = 1; key <= 4; ++key) {
    area_->keyedTextKey = key;
    RestartKeyedTextList(kHead);
    AppendKeyedText("G1 X1", kHead);
    AppendKeyedText("G1 X2", kHead);
  }
  DropKeyedTextList(kHead);
  FreeKeyedTextLists();
  EXPECT_EQ(CountKeyedTexts(kHead).lists, 0);
  EXPECT_EQ(CountKeyedTexts(kHead).pooled, 0);
  EXPECT_EQ(AppendKeyedText("G1", kHead), 0);  // no table: nothing to append to
}

}  // namespace
