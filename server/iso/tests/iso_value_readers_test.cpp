// The number behind an address letter: read bit for bit as the C library's from_chars reads
// it, over seeded random texts of digits with and without a point (short and long, leading
// and trailing zeros, many digits behind the point), with a sign or none, ended by the line or
// by what may follow it there; also where the line's buffer lets a number be looked at eight
// characters at a time, with stale bytes behind the line's NUL.
#include "server/iso/iso_value_readers.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "server/iso/iso_block.h"
#include "server/iso/tests/iso_parser_fixture.h"

namespace server_testing {
namespace {

class IsoValueReadersTest : public IsoParserFixture {};

// The line in a buffer of a parser's size whose bytes behind its NUL are left from before.
struct RoomyLine {
  char text[kIsoLineChars];
  RoomyLine(const std::string& line, std::mt19937& random) {
    for (char& c : text) c = static_cast<char>(random());
    std::memcpy(text, line.c_str(), line.size() + 1);
  }
};

std::string RandomNumberText(std::mt19937& random) {
  std::uniform_int_distribution<int> length(1, 26);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> percent(0, 99);
  std::string text;
  const int n = length(random);
  const int point = percent(random) < 30 ? -1 : std::uniform_int_distribution<int>(0, n)(random);
  for (int i = 0; i < n; ++i) {
    if (i == point) text += '.';
    // Runs of zeros now and then: leading, trailing and inner ones.
    text += percent(random) < 25 ? '0' : static_cast<char>('0' + digit(random));
  }
  if (point == n) text += '.';
  return text;
}

TEST_F(IsoValueReadersTest, NumbersReadAsFromCharsReadsThem) {
  std::mt19937 random(20261217u);
  // What may follow a number in a line and ends it (a second point only where it has one).
  const char* const tails[] = {"", "X", " 7", "-", ".", ".5"};
  for (int round = 0; round < 1000000; ++round) {
    const std::string digits = RandomNumberText(random);
    const char* sign = round % 3 == 0 ? "-" : (round % 3 == 1 ? "+" : "");
    const bool hasPoint = digits.find('.') != std::string::npos;
    const std::string tail = tails[(round / 3) % (hasPoint ? 6 : 4)];
    const std::string text = std::string(sign) + digits;
    const std::string line = text + tail;
    const IsoLineScan scan{kIsoDialectFull, Area(), kParseExecute, line.c_str(),
                           static_cast<int>(line.size())};
    const RoomyLine roomy(line, random);
    const IsoLineScan roomyScan{
        kIsoDialectFull, Area(), kParseExecute, roomy.text, static_cast<int>(line.size()),
        kIsoLineChars};
    double expected = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                              expected, std::chars_format::fixed);
    ASSERT_EQ(error, std::errc()) << text;
    ASSERT_EQ(end, digits.data() + digits.size()) << text;
    if (sign[0] == '-') expected = -expected;
    for (const IsoValue value : {ParseWordValue(scan, 0), ParseWordValue(roomyScan, 0)}) {
      ASSERT_EQ(value.kind, IsoValueKind::Ok) << line;
      ASSERT_EQ(value.next, static_cast<int>(text.size())) << line;
      ASSERT_EQ(std::bit_cast<uint64_t>(value.value), std::bit_cast<uint64_t>(expected)) << line;
    }
  }
  // A point alone, or a sign with one, is no number.
  for (const std::string text : {".", "-.", "+."}) {
    const IsoLineScan scan{kIsoDialectFull, Area(), kParseExecute, text.c_str(),
                           static_cast<int>(text.size())};
    EXPECT_EQ(ParseWordValue(scan, 0).kind, IsoValueKind::Failed) << text;
  }
}

// Blanks before a value, up to the line's end or not: the buffer holds blanks and a digit behind
// the line's NUL, which no read may reach.
TEST_F(IsoValueReadersTest, BlanksBeforeAValueStopAtTheLineEnd) {
  struct Case {
    const char* line;
    int pos;
    IsoValueKind kind;
    double value;
    int next;
  };
  const Case cases[] = {
      {"X   ", 1, IsoValueKind::NoText, 0.0, 1}, {"X \t7", 1, IsoValueKind::Ok, 7.0, 4},
      {"X  -2.5", 1, IsoValueKind::Ok, -2.5, 7}, {"X -", 1, IsoValueKind::NoText, 0.0, 1},
      {"X", 1, IsoValueKind::NoText, 0.0, 1},    {"X 1", 3, IsoValueKind::NoText, 0.0, 3},
  };
  for (const Case& c : cases) {
    char buffer[kIsoLineChars];
    std::memset(buffer, ' ', sizeof buffer);
    buffer[sizeof buffer - 2] = '5';
    const int length = static_cast<int>(std::strlen(c.line));
    std::memcpy(buffer, c.line, static_cast<size_t>(length) + 1);
    for (const int readable : {0, kIsoLineChars}) {
      const IsoLineScan scan{kIsoDialectOlder, Area(), kParseExecute, buffer, length, readable};
      const IsoValue value = ParseWordValue(scan, c.pos);
      EXPECT_EQ(value.kind, c.kind) << c.line;
      EXPECT_EQ(value.value, c.value) << c.line;
      EXPECT_EQ(value.next, c.next) << c.line;
    }
  }
}

// Short texts of digits, points, signs, blanks, letters, NUL and bytes above 0x7F, each read from
// its own end and from a roomy buffer: the same kind, end and value bits.
TEST_F(IsoValueReadersTest, NumbersReadEightAtATimeAsOneAtATime) {
  std::mt19937 random(20261218u);
  static constexpr char kAlphabet[] = "0123456789.0123456789.-+X \t\0\xff\xfa:/@";
  for (int round = 0; round < 2000000; ++round) {
    std::string line;
    const int n = static_cast<int>(random() % 14);
    for (int i = 0; i < n; ++i) line += kAlphabet[random() % (sizeof kAlphabet - 1)];
    line.resize(std::strlen(line.c_str()));  // up to a NUL drawn
    const RoomyLine roomy(line, random);
    const int length = static_cast<int>(line.size());
    const IsoLineScan tight{kIsoDialectFull, Area(), kParseLabels, line.c_str(), length};
    const IsoLineScan wide{kIsoDialectFull, Area(), kParseLabels,
                           roomy.text,      length, kIsoLineChars};
    const IsoValue one = ParseWordValue(tight, 0);
    const IsoValue eight = ParseWordValue(wide, 0);
    ASSERT_EQ(one.kind, eight.kind) << line;
    ASSERT_EQ(one.next, eight.next) << line;
    ASSERT_EQ(std::bit_cast<uint64_t>(one.value), std::bit_cast<uint64_t>(eight.value)) << line;
  }
}

// An axis value and the I behind it against the value reader and the general look for the I:
// seeded texts of a number, blanks, letters (I among them), signs, points and brackets. The same
// kind, value bits and mark, and the same next word once the blanks are passed over.
TEST_F(IsoValueReadersTest, AxisValuesMarkedIncrementalAsByTheGeneralLook) {
  std::mt19937 random(20261219u);
  static constexpr char kAlphabet[] = "  \tIiXyJ1.-+(;";
  for (int round = 0; round < 500000; ++round) {
    std::string line = std::to_string(random() % 2000) + (random() % 2 == 0 ? ".5" : "");
    const int n = static_cast<int>(random() % 6);
    for (int i = 0; i < n; ++i) line += kAlphabet[random() % (sizeof kAlphabet - 1)];
    const IsoDialect& dialect = random() % 2 == 0 ? kIsoDialectFull : kIsoDialectOlder;
    const IsoLineScan scan{dialect, Area(), kParseExecute, line.c_str(),
                           static_cast<int>(line.size())};
    bool incremental = true;
    const IsoValue value = ParseAxisValue(scan, 0, incremental);
    IsoValue expected = ParseWordValue(scan, 0);
    const int markEnd = IsoIncrementalMarkEnd(scan, expected.next);
    const bool expectedIncremental = markEnd >= 0;
    if (expectedIncremental) expected.next = markEnd;
    ASSERT_EQ(value.kind, expected.kind) << line;
    ASSERT_EQ(std::bit_cast<uint64_t>(value.value), std::bit_cast<uint64_t>(expected.value))
        << line;
    ASSERT_EQ(incremental, expectedIncremental) << line;
    ASSERT_GE(value.next, expected.next) << line;
    ASSERT_EQ(SkipIsoBlanks(scan, value.next), SkipIsoBlanks(scan, expected.next)) << line;
  }
}

}  // namespace
}  // namespace server_testing
