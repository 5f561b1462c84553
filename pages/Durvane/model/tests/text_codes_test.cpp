/*
 * Runs ConvertiCodiciTesto over a table of texts, including incomplete codes at the end, and
 * checks the returned length against the converted text.
 */
#include "text_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace durvane {
namespace {

TEST(TextCodesTest, ControlCodesReplaced) {
  // Some literals are split because a hex escape would swallow the digits after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%%c25",
       "\xD8"
       "25"},
      {"%%C25",
       "\xD8"
       "25"},
      {"90%%d", "90\xB0"},
      {"%%P0.1",
       "\xB1"
       "0.1"},
      {"50%%%", "50%"},
      {"%%oover%%O and %%uunder%%U", "over and under"},
      {"%%x", "x"},
      {"5% off", "5% off"},
      {"%", "%"},
      {"%%", "%%"},
      {"ab%%", "ab%%"},
      {"%%%%c", "%%c"},  // "%%%" then a lone "%"
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    // Old content shows that the output is replaced, not appended to.
    std::string out = "stale";
    EXPECT_EQ(ConvertiCodiciTesto(in, out), expected.size()) << in;
    EXPECT_EQ(out, expected) << in;
    EXPECT_LE(out.size(), in.size()) << in;
  }
}

}  // namespace
}  // namespace durvane
