// The number behind an address letter: read bit for bit as the C library's from_chars reads
// it, over seeded random texts of digits with and without a point (short and long, leading
// and trailing zeros, many digits behind the point), with a sign or none, ended by the line or
// by what may follow it there.
#include "server/iso/iso_value_readers.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include "server/iso/tests/iso_parser_fixture.h"

namespace server_testing {
namespace {

class IsoValueReadersTest : public IsoParserFixture {};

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
    const IsoValue value = ParseWordValue(scan, 0);
    double expected = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                              expected, std::chars_format::fixed);
    ASSERT_EQ(error, std::errc()) << text;
    ASSERT_EQ(end, digits.data() + digits.size()) << text;
    if (sign[0] == '-') expected = -expected;
    ASSERT_EQ(value.kind, IsoValueKind::Ok) << line;
    ASSERT_EQ(value.next, static_cast<int>(text.size())) << line;
    ASSERT_EQ(std::bit_cast<uint64_t>(value.value), std::bit_cast<uint64_t>(expected)) << line;
  }
  // A point alone, or a sign with one, is no number.
  for (const std::string text : {".", "-.", "+."}) {
    const IsoLineScan scan{kIsoDialectFull, Area(), kParseExecute, text.c_str(),
                           static_cast<int>(text.size())};
    EXPECT_EQ(ParseWordValue(scan, 0).kind, IsoValueKind::Failed) << text;
  }
}

}  // namespace
}  // namespace server_testing
