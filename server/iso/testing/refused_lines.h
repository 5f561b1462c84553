#pragma once
// Lines a block reader refuses whole (the program ends there, nothing of the line runs), each
// with the parse code it leaves, and their legal neighbours, per dialect: the block reader
// tests of each head kind run every line between two good ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace server_testing {

struct ReaderLine {
  std::string line;
  int code;  // the family's parse error cell after the refusal; 0 for a line refused unread
};

// 128 characters: one more than the line buffer holds. Its tail would move Z and X.
inline std::string TooLongLine(const std::string& head) {
  std::string line = head;
  line.resize(128 - 13, ' ');
  return line + "G0 Z-100 X200";
}
// 127 characters, the buffer's own length.
inline std::string FullLine(const std::string& head) {
  std::string line = head;
  line.resize(127, ' ');
  return line;
}

// The head has two parameters (the fixture's): parameter 9 is out of range.
inline std::vector<ReaderLine> RefusedLines(const std::string& dialect) {
  const bool drillWords = dialect == "drill" || dialect == "lathe2";
  const std::string open = dialect == "cnc1" || dialect == "cnc0" ? "(" : "[";
  const std::string close = open == "(" ? ")" : "]";
  const std::string parameter = dialect == "cnc1" ? "E9" : (drillWords ? "L9" : "P9");
  std::vector<ReaderLine> lines = {
      {"G1 X20 Z", -15},                         // an axis letter without its value
      {"G Y20", -4},                             // G without a number
      {"X1.2.3", -16},                           // two points
      {"X" + open + "1+" + close, -16},          // an expression that does not evaluate
      {"X" + open + "0/0" + close, -16},         // one whose value is no number
      {"X" + open + parameter + close, -16},     // a parameter out of the head's range
      {"X-" + parameter, -16},                   // the same without brackets
      {"G1 X20 F0", -10},                        // a feed of 0 would run at the rapid speed
      {TooLongLine("G1 X10 ;"), 0},              // refused whole, its tail too
      {TooLongLine(drillWords ? "(" : ";"), 0},  // a comment's tail is no block either
  };
  if (dialect == "cnc1") {
    lines.push_back({"X1 P3", -1});           // P is no letter of this dialect
    lines.push_back({"G1 X[1+", -15});        // '[' ends the line: X had no value
    lines.push_back({"G2 X10 Y0 J0 I", -6});  // a centre word without its value
    lines.push_back({"G1 X(1+", -16});
  }
  if (dialect == "cnc0") {
    lines.push_back({"G2 X10 Y0 J", -7});
    lines.push_back({"G1 X(1+", -16});
  }
  if (drillWords) lines.push_back({"G1 X(5", -15});  // '(' opens a comment: X had no value
  return lines;
}

// Lines next to the refused ones that run.
inline std::vector<std::string> LegalNeighbours(const std::string& dialect) {
  const bool drillWords = dialect == "drill" || dialect == "lathe2";
  std::vector<std::string> lines = {
      "X-0",  "X.5",        "G01 X1",           "X1.",
      "X-.5", "G1 X2 F0.5", FullLine("G1 X10"), FullLine(drillWords ? "(" : ";")};
  if (dialect == "cnc1" || dialect == "cnc0") lines.push_back("G18 X Z");  // names the plane
  return lines;
}

// Runs every refused line and every legal neighbour of dialect between the lines first and
// after: reload(line) loads the program first, line, after, M30; run() gives the texts of the
// blocks delivered, log() the event log so far; cell is the family's parse error cell. A
// refused line delivers first alone and logs message 180 quoting it, with its code in the cell;
// a legal one delivers all four lines.
template <class Reload, class Run, class Log>
void ExpectRefusalsAndNeighbours(const std::string& dialect, const std::string& first,
                                 const std::string& after, Reload reload, Run run, Log log,
                                 const int16_t& cell) {
  for (const ReaderLine& refused : RefusedLines(dialect)) {
    SCOPED_TRACE(dialect + ": " + refused.line);
    reload(refused.line);
    const size_t logged = log().size();
    EXPECT_EQ(run(), std::vector<std::string>{first});
    const std::string added = log().substr(logged);
    EXPECT_NE(added.find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos);
    EXPECT_NE(added.find("Codice: " + refused.line.substr(0, 127)), std::string::npos) << added;
    if (refused.code != 0) EXPECT_EQ(cell, refused.code);
  }
  for (const std::string& legal : LegalNeighbours(dialect)) {
    SCOPED_TRACE(dialect + ": " + legal);
    reload(legal);
    const std::vector<std::string> texts = run();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], after);
  }
}

}  // namespace server_testing
