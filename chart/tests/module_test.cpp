/*
 * Checks the chart's small helpers one by one: numbers, times and colours to and from text,
 * rounding and comparing, reading items from a stream, string resources and message boxes. Most
 * tests run a table of inputs against wanted results. Two pieces of state reach beyond a single
 * call: the process's numeric locale, which one test changes and must restore, and the ring of
 * buffers behind FormatText, whose texts are overwritten in turn. The box tests read what would
 * have been displayed from a recorded list.
 */
#include "chart/module.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "chart/tests/recorded_boxes.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

TEST(FormatNumber, FixedOrExponentWithTheDecimalsThatMatter) {
  // A value that is whole, or as near as 3.0000001, loses its decimals, while 2.5 with 3 keeps
  // them as "2.500". Large values lose decimals first: 1234.56789 with 6 gives "1234.568". The
  // same 0.00005 is "5E-05" with 6 decimals but "0.00" with 2.
  const struct {
    double value;
    int decimals;
    const char* want;
  } cases[] = {
      {2.0, 3, "2"},
      {2.5, 3, "2.500"},
      {123456.7, 2, "123457"},
      {0.00005, 6, "5E-05"},
      {12345678.0, 0, "1.23457E+07"},
      {-2.5, 1, "-2.5"},
      {0, 4, "0"},
      {1234.56789, 6, "1234.568"},
      {0.00005, 2, "0.00"},
      {3.0000001, 3, "3"},
      {2.5, -1, "2"},
  };
  for (const auto& c : cases) {
    char out[32];
    FormatNumber(out, sizeof out, c.value, c.decimals);
    EXPECT_STREQ(out, c.want) << c.value << " with " << c.decimals;
  }
}

// An Italian numeric locale, generated for the test when the machine has none installed.
bool UseItalianNumbers() {
  // Success changes the numeric locale of the whole process, so the caller must save the old one
  // beforehand.
  if (std::setlocale(LC_NUMERIC, "it_IT.UTF-8") != nullptr) return true;
  const std::string dir = ::testing::TempDir() + "chart_locales";
  const std::string command = "mkdir -p '" + dir + "' && localedef -i it_IT -f UTF-8 '" + dir +
                              "/it_IT.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // LOCPATH tells the C library where to find the locale just generated. It is needed only during
  // setlocale and is removed at once.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool set = std::setlocale(LC_NUMERIC, "it_IT.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return set;
}

TEST(FormatNumber, WritesThePointUnderAUserLocale) {
  // Qt takes the user's locale at start; the chart's numbers keep the point.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the string it returned.
  const std::string keep = saved ? saved : "C";
  if (!UseItalianNumbers()) GTEST_SKIP() << "no Italian locale and no localedef";
  char comma[16];
  // Plain snprintf follows the locale, so its "2,5" proves that the change took effect and that
  // the other results mean something.
  std::snprintf(comma, sizeof comma, "%g", 2.5);
  char out[32];
  FormatNumber(out, sizeof out, 2.5, 1);
  char trimmed[32];
  FormatTrimmed(trimmed, 2.5);
  const std::string formatted = FormatText("%g", 2.5);
  // Restored before the checks, since a failing ASSERT leaves the test and would pass the Italian
  // locale on to the next ones.
  std::setlocale(LC_NUMERIC, keep.c_str());
  ASSERT_STREQ(comma, "2,5");  // the locale took
  EXPECT_STREQ(out, "2.5");
  EXPECT_STREQ(trimmed, "2.5");
  EXPECT_EQ(formatted, "2.5");
}

TEST(FormatTrimmed, DropsTrailingZerosAndPoint) {
  // Zeros go only after the point: 10 and 100 keep theirs.
  const struct {
    double value;
    const char* want;
  } cases[] = {{0.1, "0.1"}, {10, "10"}, {2.5, "2.5"}, {3, "3"}, {-0.25, "-0.25"}, {100, "100"}};
  for (const auto& c : cases) {
    char out[32];
    FormatTrimmed(out, c.value);
    EXPECT_STREQ(out, c.want) << c.value;
  }
}

TEST(RoundToSignificant, CountsAHairBelowAPowerInTheNextDecade) {
  // Each row holds the value, the digits to keep and the wanted result. 12345 with 2 digits gives
  // 12000. The tolerance grows with the result, as the rounding error does.
  const double cases[][3] = {{0.12345, 3, 0.123},    {987.6, 3, 988}, {0.9996, 3, 1},
                             {-987.6, 3, -988},      {0, 3, 0},       {12345, 2, 12000},
                             {0.0004567, 2, 0.00046}};
  for (const auto& c : cases)
    EXPECT_NEAR(RoundToSignificant(c[0], static_cast<int>(c[1])), c[2],
                1e-12 * (1 + std::fabs(c[2])))
        << c[0];
}

TEST(NearlyEqual, RelativeToTheFirst) {
  EXPECT_EQ(NearlyEqual(0, 0), 1);
  // The limit lies between 4e-6 and 6e-6 of the first value. With 0 first there is no room at all,
  // so even 1e-300 differs, and 1e-9 against -1e-9 fails however small both are.
  EXPECT_EQ(NearlyEqual(1, 1 + 4e-6), 1);
  EXPECT_EQ(NearlyEqual(1, 1 + 6e-6), 0);
  EXPECT_EQ(NearlyEqual(-1, -1 - 4e-6), 1);
  EXPECT_EQ(NearlyEqual(1e-9, -1e-9), 0);
  EXPECT_EQ(NearlyEqual(0, 1e-300), 0);
}

TEST(ColorFromName, FirstNameTheTextBeginsWith) {
  // Matching ignores case and whatever follows the name, so "DarkRed2" is dark red. Null, empty
  // and unknown texts give the fallback, and so does a number written in hex.
  const COLORREF fallback = 0x123456;
  const struct {
    const char* text;
    COLORREF want;
  } cases[] = {{"WHITE", 0xFFFFFF},   {"darkred", 0x000080},  {"DarkRed2", 0x000080},
               {"Grayish", 0xC0C0C0}, {"DarkGray", 0x808080}, {"Purple", fallback},
               {"", fallback},        {nullptr, fallback},    {"0x0000FF", fallback}};
  for (const auto& c : cases)
    EXPECT_EQ(ColorFromName(c.text, fallback), c.want) << (c.text ? c.text : "null");
}

TEST(Palette, TwentyColoursInLineOrder) {
  EXPECT_EQ(GetPaletteColor(0), 0x000000u);
  EXPECT_EQ(GetPaletteColor(3), 0x0000FFu);
  EXPECT_EQ(GetPaletteColor(19), 0xA4A0A0u);
  EXPECT_STREQ(GetPaletteColorName(15), "White");
  // Past the end the colour is 0, the same as black at index 0, so only the empty name tells the
  // two apart.
  EXPECT_EQ(GetPaletteColor(20), 0u);
  EXPECT_STREQ(GetPaletteColorName(-1), "");
  // Every palette name reads back as its own colour.
  for (int i = 0; i < kPaletteColors; ++i)
    EXPECT_EQ(ColorFromName(GetPaletteColorName(i), 0xFFFFFFFF), GetPaletteColor(i)) << i;
}

TEST(TextItem, ReadAfterANumberSkipsTheRestOfItsLine) {
  // Reading 12 leaves its line end in the stream. ReadTextItem must skip that before taking the
  // next line, and it trims spaces, tabs and the carriage return around the text.
  std::istringstream in("12\r\n  Pressure  \r\n3.5\r\n\tbar\n");
  int number = 0;
  mfc::CString name, unit;
  double value = 0;
  in >> number;
  ASSERT_TRUE(ReadTextItem(in, name));
  in >> value;
  ASSERT_TRUE(ReadTextItem(in, unit));
  EXPECT_EQ(number, 12);
  EXPECT_EQ(name.Str(), "Pressure");
  EXPECT_EQ(value, 3.5);
  EXPECT_EQ(unit.Str(), "bar");

  std::ostringstream out;
  WriteTextItem(out, mfc::CString("a b"));
  EXPECT_EQ(out.str(), "a b");
}

TEST(TextItem, ALineTooLongFailsTheStream) {
  std::istringstream in(std::string(1500, 'x') + "\nnext\n");
  mfc::CString text("old");
  EXPECT_FALSE(ReadTextItem(in, text));
  // The old content is cleared on failure, so a caller cannot mistake it for the item read.
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_TRUE(in.fail());

  std::istringstream fits(std::string(1023, 'y') + "\n");
  EXPECT_TRUE(ReadTextItem(fits, text));
  EXPECT_EQ(text.GetLength(), 1023);
}

TEST(Ring, TheNinthTextReusesTheFirstBuffer) {
  const char* first = FormatText("%d", 1);
  std::vector<const char*> texts{first};
  // Fills the remaining buffers, so that the next call wraps round to the first. A text must be
  // copied if it has to outlive kRingTexts further calls.
  for (int i = 2; i <= kRingTexts; ++i) texts.push_back(FormatText("%d", i));
  const char* ninth = FormatText("%d", 9);
  EXPECT_EQ(ninth, first);
  EXPECT_STREQ(first, "9");
  EXPECT_STREQ(texts[1], "2");
  for (size_t i = 1; i < texts.size(); ++i) EXPECT_NE(texts[i], first);
}

TEST(FormatTimeText, DateThenTime) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 7;
  local.tm_sec = 9;
  // Lets mktime work out daylight saving. Building the time from local fields makes the test
  // independent of the machine's time zone.
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  EXPECT_STREQ(FormatTimeText(3, &t), "24/03/05 14:07:09");
  // Bit 1 asks for the date and bit 2 for the time, so 3 gives both.
  EXPECT_STREQ(FormatTimeText(1, &t), "24/03/05");
  EXPECT_STREQ(FormatTimeText(2, &t), "14:07:09");
  const std::time_t invalid = -1;
  EXPECT_STREQ(FormatTimeText(3, &invalid), "Invalid Time");
}

TEST(CountOccurrences, NonOverlappingLeftToRight) {
  // Matches at 0 and 2; counting overlaps would give 3. An empty search text counts as 0.
  EXPECT_EQ(CountOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(CountOccurrences("a;b;c", ";"), 2);
  EXPECT_EQ(CountOccurrences("abc", "x"), 0);
  EXPECT_EQ(CountOccurrences("abc", ""), 0);
}

class Boxes : public RecordedBoxes {};

TEST_F(Boxes, MissingStringResourceWarnsAndGivesEmpty) {
  EXPECT_STREQ(LoadResString(4711, nullptr), "");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Impossible to load string resource 4711");
  EXPECT_EQ(shown[0].type, mfc::MB_ICONWARNING);
}

TEST_F(Boxes, StringResourcesOfTheHostOrTheCurrentModule) {
  mfc::ResourceModule* host = mfc::ResourceModule::Own("ChartTest");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(LoadResString(1, host), "Scala");
  EXPECT_EQ(std::string(LoadResString(2, host)), std::string(255, 'L'));  // cut to 255
  {
    mfc::ResourceScope current(host);
    // Without a module argument the text comes from whichever module is current, here the host for
    // the length of the scope.
    EXPECT_STREQ(LoadResString(1), "Scala");
  }
  EXPECT_TRUE(shown.empty());
  EXPECT_STREQ(LoadResString(3, host), "");
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(Boxes, FormattedBoxesCutTheirTextAndType) {
  EXPECT_EQ(ErrorBoxF("axis %d", 3), 0);
  EXPECT_EQ(InfoBoxF("%s", std::string(400, 'z').c_str()), 0);
  // The high bits of the type are dropped: 0x12340000 with MB_YESNO is recorded as MB_YESNO alone.
  EXPECT_EQ(MessageBoxF(0x12340000u | mfc::MB_YESNO, "Chart", "%s", "sure?"), mfc::IDOK);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "axis 3");
  EXPECT_EQ(shown[0].type, mfc::MB_ICONERROR);
  EXPECT_EQ(shown[1].text.size(), 255u);
  EXPECT_EQ(shown[1].type, mfc::MB_ICONINFORMATION);
  EXPECT_EQ(shown[2].caption, "Chart");
  EXPECT_EQ(shown[2].type, mfc::MB_YESNO);
}

}  // namespace
}  // namespace diagrex
