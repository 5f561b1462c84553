// The number behind an address letter: read bit for bit as the C library's from_chars reads
// it, over seeded random texts of digits with and without a point (short and long, leading
// and trailing zeros, many digits behind the point), with a sign or none, ended by the line or
// by what may follow it there; also where the line's buffer lets a number be looked at eight
// characters at a time, with stale bytes behind the line's NUL.
#include "server/iso/block/iso_value_readers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "server/iso/block/iso_block.h"
#include "server/iso/testing/iso_parser_fixture.h"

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

// The word value's reader as it was before its eight-character read took the top bits as marks
// and its sign without a branch: the reference every new form must match bit for bit.
bool ReferenceDigitsOfEight(const char* text, uint64_t& digits, int& length, int& fraction) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  uint64_t word = 0;
  std::memcpy(&word, text, sizeof word);
  const uint64_t values = word ^ (0x30 * kOnes);
  uint64_t others = (values | (values + 6 * kOnes)) & (0xF0 * kOnes);
  if (others == 0) return false;
  int end = std::countr_zero(others) / 8;
  int point = -1;
  if (static_cast<uint8_t>(values >> (8 * end)) == ('.' ^ 0x30)) {
    point = end;
    others &= ~(uint64_t{0xFF} << (8 * end));
    if (others == 0) return false;
    end = std::countr_zero(others) / 8;
  }
  const int count = point < 0 ? end : end - 1;
  if (count == 0) return false;
  uint64_t packed = values;
  if (point >= 0) {
    const uint64_t below = (uint64_t{1} << (8 * point)) - 1;
    packed = (values & below) | ((values >> 8) & ~below);
  }
  packed <<= 8 * (8 - count);
  packed = packed * 10 + (packed >> 8);
  constexpr uint64_t kPairs = 0x000000FF000000FFu;
  packed = ((packed & kPairs) * (100 + (uint64_t{1000000} << 32)) +
            ((packed >> 16) & kPairs) * (1 + (uint64_t{10000} << 32))) >>
           32;
  digits = packed;
  length = end;
  fraction = point < 0 ? 0 : end - point - 1;
  return true;
}

IsoValue ReferenceWordValue(const IsoLineScan& scan, int pos) {
  if (pos >= scan.length) return ParseOtherWordValue(scan, pos, pos, false);
  const char* const text = scan.text;
  int p = pos;
  while (IsIsoBlank(text[p])) ++p;
  const bool negative = text[p] == '-';
  if (negative) ++p;
  uint64_t digits = 0;
  int length = 0;
  int fraction = 0;
  if (!(p + 8 <= scan.readable && ReferenceDigitsOfEight(text + p, digits, length, fraction))) {
    const int start = p;
    const auto readDigits = [text, &p, &digits] {
      for (;; ++p) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[p]) - '0');
        if (digit > 9) break;
        digits = digits * 10 + digit;
      }
    };
    readDigits();
    int point = -1;
    if (text[p] == '.') {
      point = p++;
      readDigits();
    }
    const int count = p - start - (point < 0 ? 0 : 1);
    if (count < 1 || count > 15) return ParseOtherWordValue(scan, pos, start, negative);
    length = p - start;
    fraction = point < 0 ? 0 : p - point - 1;
    p = start;
  }
  const double value =
      static_cast<double>(static_cast<int64_t>(digits)) / kIsoPowersOfTen[fraction];
  IsoValue result;
  result.kind = text[p + length] == '.' ? IsoValueKind::Failed : IsoValueKind::Ok;
  result.value = negative ? -value : value;
  result.next = p + length;
  return result;
}

// A word's value text: blanks, signs, then digits (any count, zeros leading and trailing runs)
// with points anywhere, or bytes of every sort, then what may end it.
std::string RandomWordText(std::mt19937& random) {
  static constexpr char kGarbage[] =
      "0123456789..--++  \t\tXxIiYe(:/@`{\x7f\x80\x89\x8a\xc9\xfa\xff";
  std::string text;
  for (int blanks = static_cast<int>(random() % 4); blanks > 0; --blanks)
    text += random() % 2 == 0 ? ' ' : '\t';
  static const char* const kSigns[] = {"", "", "-", "-", "+", "--", "-+", "- "};
  text += kSigns[random() % 8];
  if (random() % 4 == 0) {
    for (int n = static_cast<int>(random() % 12); n > 0; --n)
      text += kGarbage[random() % (sizeof kGarbage - 1)];
  } else {
    const int n = static_cast<int>(random() % 26);
    const int point = random() % 3 == 0 ? -1 : static_cast<int>(random() % (n + 1));
    const int zeros = random() % 3 == 0 ? static_cast<int>(random() % (n + 1)) : 0;
    for (int i = 0; i < n; ++i) {
      if (i == point) text += '.';
      text += i < zeros || random() % 5 == 0 ? '0' : static_cast<char>('0' + random() % 10);
    }
    if (point == n) text += '.';
  }
  static const char* const kTails[] = {"",  "",   "X", " Y", "I",    " I",   ".", ".5",
                                       "-", "\t", ":", "/",  "\xff", "\xfa", "e", " 7"};
  text += kTails[random() % 16];
  return text;
}

TEST_F(IsoValueReadersTest, NumbersReadAsFromCharsReadsThem) {
  std::mt19937 random(20261217u);
  // What may follow a number in a line and ends it; a second point, only where it has one,
  // fails it.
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
    // A second point behind the number's own makes it none (1.2.3).
    const IsoValueKind kind = tail[0] == '.' ? IsoValueKind::Failed : IsoValueKind::Ok;
    for (const IsoValue value : {ParseWordValue(scan, 0), ParseWordValue(roomyScan, 0)}) {
      ASSERT_EQ(value.kind, kind) << line;
      ASSERT_EQ(value.next, static_cast<int>(text.size())) << line;
      if (kind != IsoValueKind::Ok) continue;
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

// Seeded words against the reader as it was: each after a run of filler that puts it anywhere
// in a line up to the buffer's last bytes, read with and without the room behind the line's
// NUL (stale bytes there, the line cut at a NUL drawn). The same kind, end and value bits.
TEST_F(IsoValueReadersTest, WordValuesReadAsTheReaderBeforeThem) {
  std::mt19937 random(20261220u);
  std::mt19937_64 stale(20261221u);
  for (int round = 0; round < 2000000; ++round) {
    const int filler = random() % 4 == 0 ? static_cast<int>(random() % 127) : 1;
    std::string line(static_cast<size_t>(filler), 'G');
    line += RandomWordText(random);
    line.resize(std::min<size_t>(std::strlen(line.c_str()), kIsoLineChars - 1));
    const int pos = std::min(filler, static_cast<int>(line.size()));
    char buffer[kIsoLineChars];
    for (int i = 0; i < kIsoLineChars; i += 8) {
      const uint64_t bytes = stale();
      std::memcpy(buffer + i, &bytes, sizeof bytes);
    }
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    const int length = static_cast<int>(line.size());
    for (const int readable : {0, kIsoLineChars}) {
      const IsoLineScan scan{kIsoDialectOlder, Area(), kParseLabels, buffer, length, readable};
      const IsoValue value = ParseWordValue(scan, pos);
      const IsoValue expected = ReferenceWordValue(scan, pos);
      ASSERT_EQ(value.kind, expected.kind) << line;
      ASSERT_EQ(value.next, expected.next) << line;
      ASSERT_EQ(std::bit_cast<uint64_t>(value.value), std::bit_cast<uint64_t>(expected.value))
          << line;
      // pos stands within the line or at its NUL, as behind an axis letter.
      const IsoValue inLine = ParseWordValueInLine(scan, pos);
      ASSERT_EQ(inLine.kind, expected.kind) << line;
      ASSERT_EQ(inLine.next, expected.next) << line;
      ASSERT_EQ(std::bit_cast<uint64_t>(inLine.value), std::bit_cast<uint64_t>(expected.value))
          << line;
    }
  }
}

// An axis value and the I behind it against the value reader and the general look for the I:
// seeded texts of a number, blanks, letters (I among them), signs, points and brackets. The same
// kind, value bits and mark, and the same next word once the blanks are passed over.
TEST_F(IsoValueReadersTest, AxisValuesMarkedIncrementalAsByTheGeneralLook) {
  std::mt19937 random(20261219u);
  static constexpr char kAlphabet[] = "  \tIiXyJzA1.-+(;@[`{\xc9\xe9";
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

// A negative short number is its digits divided by the negated power: against the quotient
// negated after the division, for no digits, one, fifteen and seeded counts between, at every
// power. The same bits, -0 included.
TEST(IsoSignedPowersOfTen, DividingByTheNegatedPowerIsTheNegatedQuotient) {
  std::mt19937_64 random(20261222u);
  for (int fraction = 0; fraction < kIsoPowerCount; ++fraction) {
    ASSERT_EQ(kIsoSignedPowersOfTen[fraction], kIsoPowersOfTen[fraction]);
    for (int round = 0; round < 20000; ++round) {
      const int64_t digits = round == 0   ? 0
                             : round == 1 ? 999999999999999
                                          : static_cast<int64_t>(random() >> (14 + round % 50));
      const double magnitude = static_cast<double>(digits) / kIsoPowersOfTen[fraction];
      const double negated =
          static_cast<double>(digits) / kIsoSignedPowersOfTen[kIsoPowerCount + fraction];
      ASSERT_EQ(std::bit_cast<uint64_t>(negated), std::bit_cast<uint64_t>(-magnitude))
          << digits << " " << fraction;
    }
  }
}

}  // namespace
}  // namespace server_testing
