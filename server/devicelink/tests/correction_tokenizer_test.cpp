/*
 * Pins how correction text is split into lines and how those lines are then taken apart. Text goes
 * through an input into a reader, which hands out either raw lines or clean ones without blanks,
 * empty lines and comments. The marker, text and value functions work on the caller's string in
 * place: what has been used is cut off the front, so the next call goes on from the rest.
 */
#include "server/devicelink/correction_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every line the reader hands out, raw or clean.
std::vector<std::string> RawLines(const std::string& text) {
  CorrectionTextInput input(text);
  CorrectionReader reader(input);
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadCorrectionLine(line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> CleanLines(const std::string& text) {
  CorrectionTextInput input(text);
  CorrectionReader reader(input);
  std::vector<std::string> lines;
  std::string line;
  while (reader.NextCorrectionLine(line)) lines.push_back(line);
  // A false return has to mean that the text is used up, so this check guards each clean-line test
  // against a reader that stops early.
  EXPECT_TRUE(reader.AtEnd());
  return lines;
}

// Fails with a read error after the given bytes.
class FailingInput final : public CorrectionInput {
 public:
  FailingInput(std::string text) : text_(std::move(text)) {}
  int NextByte() override {
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed; only the
    // error result below should stand out from data.
    if (next_ < text_.size()) return static_cast<unsigned char>(text_[next_++]);
    return kReadError;
  }

 private:
  std::string text_;
  size_t next_ = 0;
};

TEST(CorrectionTokenizer, RawLinesEndAtCrIgnoreLfAndTurnTabsAndByte26IntoBlanks) {
  EXPECT_EQ(RawLines("a=1\r\nb=2\rc=3"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(RawLines("x\ty\x1Az\r"), (std::vector<std::string>{"x y z"}));
  // LF does not end a line, so both halves join, and the end of the input closes the line that has
  // no CR.
  EXPECT_EQ(RawLines("only\nlf\n"), (std::vector<std::string>{"onlylf"}));
  EXPECT_TRUE(RawLines("").empty());
}

TEST(CorrectionTokenizer, ALongLineIsCutAt127AndItsRestSkipped) {
  // The line has 134 characters: 127 are kept, and "REST=99" is dropped up to the CR, so it does
  // not turn up as a line of its own.
  const std::string longLine = std::string(127, 'a') + "REST=99";
  const std::vector<std::string> lines = RawLines(longLine + "\r\nnext\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(127, 'a'));
  EXPECT_EQ(lines[1], "next");
}

TEST(CorrectionTokenizer, CleanLinesLoseBlanksAndSkipEmptyAndCommentLines) {
  EXPECT_EQ(CleanLines("  1 = 2 \r\n\r\n   \r\n// comment\r\n  //indented comment\r\n3\t=\t4\r\n"),
            (std::vector<std::string>{"1=2", "3=4"}));
  EXPECT_TRUE(CleanLines("// only a comment\r\n\r\n").empty());
}

TEST(CorrectionTokenizer, AReadErrorKeepsThePartReadAndEndsTheReading) {
  FailingInput input("first\r\nsecond half");
  CorrectionReader reader(input);
  std::string line;
  ASSERT_TRUE(reader.NextCorrectionLine(line));
  EXPECT_EQ(line, "first");
  // The half line is not handed out as a line, since it may be incomplete; it stays readable
  // through ReadErrorText.
  EXPECT_FALSE(reader.NextCorrectionLine(line));
  EXPECT_TRUE(reader.HadReadError());
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadErrorText(), "second half");
  EXPECT_FALSE(reader.ReadCorrectionLine(line));
}

TEST(CorrectionTokenizer, MarkersAndTextsCutTheLine) {
  std::string line = "//xPHYSICAL_AXIS_NAME(CORRECTED=\"X\")";
  EXPECT_TRUE(FindBlockMarker(line, "PHYSICAL_AXIS_NAME("));
  EXPECT_EQ(line, "CORRECTED=\"X\")");
  EXPECT_FALSE(FindBlockMarker(line, "MATRIX_AXIS_NAME("));
  EXPECT_EQ(line, "CORRECTED=\"X\")");

  std::string text = "A=1,A=2,B";
  EXPECT_TRUE(CutAfterText(text, "A="));
  EXPECT_EQ(text, "2,B");  // after the last occurrence
  EXPECT_FALSE(CutAfterText(text, "C="));
  EXPECT_EQ(text, "2,B");
}

TEST(CorrectionTokenizer, ValuesAreEvaluatedAndTakenOffTheFront) {
  // A value ends at the first comma or equals sign, and that separator goes with it: "3*2=x,4"
  // gives 6 and leaves "x,4". Text that does not evaluate gives 0 but is still taken off, so the
  // position of later values holds.
  std::string matrix = "1+1,3*2=x,4";
  EXPECT_DOUBLE_EQ(ReadCorrectionValue(matrix), 2.0);
  EXPECT_EQ(matrix, "3*2=x,4");
  EXPECT_DOUBLE_EQ(ReadCorrectionValue(matrix), 6.0);
  EXPECT_DOUBLE_EQ(ReadCorrectionValue(matrix), 0.0);  // "x" does not evaluate
  EXPECT_DOUBLE_EQ(ReadCorrectionValue(matrix), 4.0);
  EXPECT_EQ(matrix, "");

  // A pair value ends at the equals sign alone, so the comma stays inside "X,1".
  std::string pair = "X,1=10*2";
  EXPECT_DOUBLE_EQ(ReadCorrectionPairValue(pair), 0.0);  // "X,1" does not evaluate
  EXPECT_EQ(pair, "10*2");
  EXPECT_DOUBLE_EQ(ReadCorrectionPairValue(pair), 20.0);
  EXPECT_EQ(pair, "");
}

TEST(CorrectionTokenizer, CopySubstringStaysInsideTheText) {
  struct Case {
    int start;
    int count;
    const char* expected;
  };
  // Positions count from 1, and start 0 gives an empty text. Count -1 means up to the end, and a
  // count that is too large is clipped: start 4, count 10 gives "def".
  const Case cases[] = {
      {1, 3, "abc"}, {2, -1, "bcdef"}, {4, 10, "def"}, {6, 1, "f"},
      {7, 1, ""},    {0, 2, ""},       {3, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopySubstring("abcdef", c.start, c.count), c.expected) << c.start << "," << c.count;
  }
}

}  // namespace
