#pragma once
// Gorvel's drilling lists: the text a drilling program is written in, read into instructions.
// One instruction a line, a keyword and its words (letter and number), ";" to the line's end a
// comment, case ignored, numbers in the C locale:
//
//   TOOL n [V value] [A allowance]        change to tool n
//   PRESELECT n                           preselect tool n
//   HOLE X x Y y [D diameter]             a hole: a rapid to (x, y), then the head's cycle
//   MEASURE X x Y y [K type] [D diameter] a reference hole, measured before the first hole
//
// An instruction's number is its line's. A line that does not read refuses the whole list,
// naming the line (the list is built whole or not at all).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gorvel {

enum class Kind { Tool, Preselect, Hole, Measure };

struct Instruction {
  Kind kind = Kind::Hole;
  int32_t line = 0;
  int32_t tool = 0;
  double x = 0.0;
  double y = 0.0;
  double value = 0.0;  // a tool's value; a hole's diameter
  int32_t allowance = 0;
  int32_t holeType = 0;
};

struct ListText {
  std::vector<Instruction> drilling;     // TOOL, PRESELECT and HOLE, in order
  std::vector<Instruction> measurement;  // MEASURE, in order
};

// The list of a text, or nothing with *why naming the line and what is wrong.
std::optional<ListText> ReadListText(std::string_view text, std::string* why);

}  // namespace gorvel
