/*
 * Turns the text of a drilling list into two vectors of instructions, each in text order.
 * ReadListText cuts the text at newlines and counts the lines, Tokens splits each line into words,
 * and ReadLine checks the words against kKeywords and fills one Instruction. The first refused
 * line ends the read, and what was gathered so far is dropped. Tokens are views into the caller's
 * text, while an Instruction holds only numbers, so the result does not depend on that text
 * afterwards.
 */
#include "modules/gorvel/drill_list_text.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace gorvel {
namespace {

struct Keyword {
  std::string_view name;
  Kind kind;
  std::string_view required;  // letters each line of the kind must hold, in any order
  // Letters a line may add, each at most once; a letter in neither set refuses the line.
  std::string_view optional;
};
// TOOL and PRESELECT take their number bare, after the keyword.
constexpr std::array<Keyword, 4> kKeywords = {{
    {"TOOL", Kind::Tool, "", "VA"},
    {"PRESELECT", Kind::Preselect, "", ""},
    {"HOLE", Kind::Hole, "XY", "D"},
    {"MEASURE", Kind::Measure, "XY", "KD"},
}};

// Counting '\r' as blank lets text with CRLF line ends read the same, since lines are cut at '\n'
// only.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// std::toupper is undefined for negative values other than EOF, so a char above 127 must pass
// through unsigned char first.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Splits the line (its comment dropped) into blank-separated tokens.
std::vector<std::string_view> Tokens(std::string_view line) {
  const size_t comment = line.find(';');
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  std::vector<std::string_view> tokens;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && Blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !Blank(line[end])) ++end;
    // Trailing blanks leave end equal to at. Skipping that case keeps empty tokens out, which
    // ReadLine relies on when it takes word[0].
    if (end > at) tokens.push_back(line.substr(at, end - at));
    at = end;
  }
  return tokens;
}

std::optional<double> Number(std::string_view text) {
  // std::from_chars takes a minus sign but no leading plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  // The whole text must be consumed, so "12mm" is refused; from_chars also reads "inf" and "nan",
  // hence the finite check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A whole number that fits the record's 32-bit fields.
std::optional<int32_t> Whole(std::string_view text) {
  const std::optional<double> value = Number(text);
  // The 1e9 bound keeps the cast within int32_t. "3.0" and "1e3" pass as 3 and 1000, "2.5" does
  // not.
  if (!value || *value != std::trunc(*value) || std::abs(*value) > 1e9) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// The instruction of one line's tokens, or the reason it is refused.
std::optional<Instruction> ReadLine(const std::vector<std::string_view>& tokens, int32_t number,
                                    std::string& why) {
  // Needs at least one token; ReadListText skips empty lines before calling.
  const Keyword* keyword = nullptr;
  for (const Keyword& k : kKeywords) {
    if (SameText(tokens[0], k.name)) keyword = &k;
  }
  if (keyword == nullptr) {
    why = "unknown instruction '" + std::string(tokens[0]) + "'";
    return std::nullopt;
  }
  Instruction out;
  out.kind = keyword->kind;
  out.line = number;
  size_t next = 1;
  if (keyword->kind == Kind::Tool || keyword->kind == Kind::Preselect) {
    const std::optional<int32_t> tool =
        tokens.size() > 1 ? Whole(tokens[1]) : std::optional<int32_t>();
    if (!tool || *tool < 1 || *tool > 32767) {
      why = std::string(keyword->name) + " needs a tool number from 1 to 32767";
      return std::nullopt;
    }
    out.tool = *tool;
    next = 2;
  }
  // Letters met so far, used both to refuse repeats and to find missing required ones.
  std::string seen;
  for (; next < tokens.size(); ++next) {
    const std::string_view word = tokens[next];
    const char letter = Upper(word[0]);
    const bool allowed = keyword->required.find(letter) != std::string_view::npos ||
                         keyword->optional.find(letter) != std::string_view::npos;
    // The number must be joined to its letter: "X10" reads, while "X 10" makes the token "X",
    // which is too short.
    if (!allowed || word.size() < 2) {
      why = "'" + std::string(word) + "' is not a word of " + std::string(keyword->name);
      return std::nullopt;
    }
    if (seen.find(letter) != std::string::npos) {
      why = std::string(1, letter) + " given twice";
      return std::nullopt;
    }
    seen += letter;
    const std::string_view digits = word.substr(1);
    const bool whole = letter == 'A' || letter == 'K';
    std::optional<double> value = Number(digits);
    // An empty result from Whole also clears value, so "A2.5" is refused although Number read it.
    if (whole) value = Whole(digits);
    if (!value) {
      why = "'" + std::string(word) + "' does not hold a finite " +
            (whole ? "whole number" : "number");
      return std::nullopt;
    }
    switch (letter) {
      case 'X':
        out.x = *value;
        break;
      case 'Y':
        out.y = *value;
        break;
      // V and D can share a field because no keyword allows both.
      case 'V':
      case 'D':
        out.value = *value;
        break;
      case 'A':
        out.allowance = static_cast<int32_t>(*value);
        break;
      case 'K':
        out.holeType = static_cast<int32_t>(*value);
        break;
      default:
        break;
    }
  }
  // Checked only after all words are read, so their order is free; "HOLE X10" ends with "HOLE
  // lacks its Y".
  for (const char letter : keyword->required) {
    if (seen.find(letter) == std::string::npos) {
      why = std::string(keyword->name) + " lacks its " + std::string(1, letter);
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<ListText> ReadListText(std::string_view text, std::string* why) {
  ListText list;
  int32_t number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Without a final newline this lands one past the size, which still ends the loop.
    at = end + 1;
    if (number == std::numeric_limits<int32_t>::max()) break;
    // Blank and comment lines count too, so numbers match the lines of the text.
    ++number;
    const std::vector<std::string_view> tokens = Tokens(line);
    if (tokens.empty()) continue;
    std::string reason;
    const std::optional<Instruction> instruction = ReadLine(tokens, number, reason);
    if (!instruction) {
      if (why != nullptr) *why = "line " + std::to_string(number) + ": " + reason;
      return std::nullopt;
    }
    (instruction->kind == Kind::Measure ? list.measurement : list.drilling).push_back(*instruction);
  }
  // A text with no instructions gives an empty list, not a refusal.
  return list;
}

}  // namespace gorvel
