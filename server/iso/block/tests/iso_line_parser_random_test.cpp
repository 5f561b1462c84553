// Seeded random lines through both CNC dialects, and through the drilling dialect and the two
// lathe dialects with alphabets of their own, in sequences on one head, so that the comment flag,
// the pending message, the remembered arc and the variables carry over from line to line. Every
// line must end with a code of the parsers' table or with a block that keeps the record's
// invariants, every text NUL-terminated within its field. A watchdog names the line when one takes
// more than 30 s: a hang, not a speed figure (a loaded machine can stall a process for seconds).
//
// VELOMARCH_ISO_RANDOM_LINES gives more lines (the default is 200000, for each lathe dialect
// 300000).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "server/iso/testing/iso_parser_fixture.h"

namespace server_testing {
namespace {

// RandomLine draws pieces with equal odds, so an entry listed twice comes up twice as often: the
// blank stands three times, the quote and both parentheses twice. Openers such as "(CLS," and "?="
// are whole pieces because single draws would rarely spell them.
const char* const kPieces[] = {
    "E",     "e",     "P",     "p",     "L",     "l",     "G",    "g",    "M",      "m",
    "X",     "x",     "Y",     "y",     "Z",     "A",     "b",    "C",    "U",      "v",
    "W",     "D",     "d",     "DX",    "dy",    "F",     "f",    "H",    "I",      "i",
    "J",     "K",     "k",     "N",     "n",     "O",     "Q",    "S",    "s",      "T",
    "t",     "R",     "r",     " ",     " ",     " ",     "\t",   "/*",   "*/",     "\"",
    "\"",    "(",     ")",     "(",     ")",     "{",     "}",    "?=",   "?",      "=",
    "=",     "<",     ">",     ",",     "/",     "$",     "#",    "&",    ";",      "[",
    "]",     "%",     ">",     "+",     "-",     ".",     "^",    "*",    "INPUT(", "OUTPUT(",
    "(CLS,", "(DIS,", "(OUT,", "(RQP,", "(UAO,", "(GTO,", "\x1A", "OUT1", "IN1",    "IN3",
    "LOOP",  ":",     "E1",    "L100",  "I2",    "G2",    "G3",   "G80",  "G0",     "T5.3",
    "M30",
};

// The brackets, "$" and "=" are doubled to raise their odds, and the comparisons "<>", ">=" and
// "<=" are single pieces, so that whole conditions turn up often enough to get behind the first
// check of a word.
const char* const kDrillPieces[] = {
    "E",   "e",   "L",   "l",   "G",   "g",       "M",   "X",    "x",       "Y",    "Z",   "A",
    "b",   "C",   "U",   "v",   "W",   "D",       "DX",  "dy",   "F",       "H",    "I",   "i",
    "J",   "K",   "N",   "n",   "O",   "P",       "p",   "Q",    "R",       "r",    "S",   "T",
    " ",   " ",   "\t",  "/*",  "*/",  "\"",      "(",   ")",    "[",       "]",    "[",   "]",
    "$",   "$",   "$=",  "=",   "=",   "<",       ">",   "<>",   ">=",      "<=",   "/",   ";",
    "%",   "+",   "-",   ".",   "^",   "*",       ":",   "\x1A", "OUTPUT(", "OUT1", "G77", "G79",
    "G64", "G2",  "G80", "G90", "G91", "N10",     "N20", "E5",   "E1005",   "L0",   "L1",  "T5.3",
    "M30", "H12", "S3",  "E5>", "L0=", "$Depth:",
};

// The lathe's two dialects, each alphabet with a share of the other's characters.
const char* const kLatheMode1Pieces[] = {
    "E",  "e",    "P",      "p",    "G",      "g",       "L",          "l",     "X",     "x",
    "Y",  "Z",    "A",      "C",    "U",      "W",       "D",          "DX",    "dy",    "F",
    "H",  "I",    "i",      "J",    "K",      "N",       "O",          "Q",     "S",     "T",
    "R",  "r",    "M",      " ",    " ",      "\t",      "/*",         "*/",    "\"",    "\"",
    "(",  ")",    "[",      "]",    "[",      "]",       "{",          "}",     "=",     "=",
    "<",  ">",    "<>",     ">=",   "/",      "$",       ";",          "%",     "+",     "-",
    ".",  "*",    "^",      "\x1A", "INPUT(", "OUTPUT(", "OUT1",       "IN1",   "IN3",   "LOOP",
    "P1", "P2=",  "G1105=", "G7=",  "G2",     "G3",      "G52",        "G80",   "LSUB",  "L=",
    "K3", "T5.3", "M30",    "EA",   "NC",     "$>",      "OUTPUT(3]=", "[2*3]", "{P1>=",
};

// Pieces that open a construct without closing it, such as "{P1=" and "OUTPUT(1]=", leave the rest
// to the draws that follow, so both finished and broken forms appear.
const char* const kLatheMode2Pieces[] = {
    "E",    "e",       "L",    "l",   "G",   "g",    "M",     "X",          "x",       "Y",   "Z",
    "A",    "C",       "U",    "W",   "D",   "d",    "DX",    "dy",         "F",       "H",   "I",
    "i",    "J",       "K",    "N",   "n",   "O",    "P",     "p",          "Q",       "R",   "r",
    "S",    "T",       " ",    " ",   "\t",  "/*",   "*/",    "\"",         "(",       ")",   "[",
    "]",    "[",       "]",    "$",   "$",   "$=",   "=",     "=",          "<",       ">",   "<>",
    ">=",   "<=",      "/",    ";",   "%",   "+",    "-",     ".",          "^",       "*",   ":",
    "\x1A", "OUTPUT(", "OUT1", "G77", "G79", "G64",  "G48",   "G4",         "G2",      "G80", "G90",
    "G91",  "G33",     "G23",  "N10", "N20", "NC",   "NC3",   "E5",         "E11005=", "L0",  "L1",
    "T5.3", "M30",     "M823", "H12", "S3",  "E5>",  "L0=",   "$Depth:",    "$>",      "$<",  "ET",
    "ES",   "E+",      "E-",   "EA",  "EB",  "D3.2", "D3.05", "OUTPUT(1]=", "{P1=",
};

// Builds 1 to 60 characters that look like a number but often are none, such as "3.-1.7". The
// upper end goes past the 49 characters that the CNC parsers still take as one number.
std::string RandomNumber(std::mt19937& rng) {
  std::string number;
  const int length = 1 + static_cast<int>(rng() % 60);
  while (static_cast<int>(number.size()) < length) {
    const unsigned pick = rng() % 16;
    // Of 16 picks, 12 give a digit, two a point and one each a sign. Picks 10 and 11 wrap round to
    // '0' and '1', which are therefore twice as likely as the other digits.
    number += pick < 12    ? static_cast<char>('0' + pick % 10)
              : pick < 14  ? '.'
              : pick == 14 ? '-'
                           : '+';
  }
  return number;
}

// N is deduced from the array, so an alphabet can grow without a count to keep in step. The result
// has 0 to 127 characters, and 127 is the longest line the CNC parsers accept.
template <size_t N>
std::string RandomLine(std::mt19937& rng, const char* const (&pieces)[N]) {
  const size_t length = rng() % 128;
  std::string line;
  while (line.size() < length) {
    // Half of the draws take a piece, three in ten a number and two in ten a raw byte.
    const unsigned kind = rng() % 10;
    if (kind < 5) {
      line += pieces[rng() % N];
    } else if (kind < 8) {
      line += RandomNumber(rng);
    } else {
      // The byte runs from 1 to 255. A zero would end the line early for a parser that takes a C
      // string, and the rest would go untested.
      line += static_cast<char>(1 + rng() % 255);
    }
  }
  // The last addition may overrun the length and is cut back: with length 10 and 9 characters
  // present, "OUTPUT(" leaves just its "O". Lines thus also end in the middle of a word.
  line.resize(length);
  return line;
}

// The search is bounded by the field's size, so a field without a NUL gives false instead of a
// read beyond it, as strlen would do.
bool Terminated(const char* field, size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

// The codes -18 and -19 lie in the gap and count as unknown, so a parser that returns them fails
// the test.
bool KnownError(int16_t code) { return (code <= -1 && code >= -17) || code == -20; }
bool KnownDrillError(int16_t code) {
  return (code <= -1 && code >= -17) || (code <= -20 && code >= -22);
}
// Mode 2 adds four codes to those of mode 1. -23 is left out between them and is refused in both
// modes.
bool KnownLatheError(int16_t code, int mode) {
  if ((code <= -1 && code >= -17) || code == -20) return true;
  return mode == 2 && (code == -21 || code == -22 || code == -24 || code == -25);
}

// Zero passes whatever the list says, as it stands for a slot that the line did not set. A field
// that must be set needs a check of its own, as prompt.kind gets below.
bool OneOf(int16_t value, std::initializer_list<int> allowed) {
  if (value == 0) return true;
  for (int a : allowed)
    if (value == a) return true;
  return false;
}

// Meant for a block whose parse returned 1. The checks are EXPECTs, so one bad line reports each
// rule it breaks before RunRandomLines stops.
void CheckBlock(const IsoBlock& b) {
  const IsoAddressWords& w = b.words;
  EXPECT_TRUE(w.motionFlag == 0 || w.motionFlag == 1);
  for (const int16_t* flag : {&w.mA1Flag, &w.mA2Flag, &w.mB1Flag, &w.mB2Flag})
    EXPECT_TRUE(*flag == 0 || *flag == 1);
  // The second slot of an M pair may be filled only when the first is. "M3 M8", for example, fills
  // mA1 and then mA2.
  EXPECT_TRUE(w.mA2Flag == 0 || w.mA1Flag == 1);
  EXPECT_TRUE(w.mB2Flag == 0 || w.mB1Flag == 1);
  EXPECT_GE(b.valuelessAxisCount, 0);
  EXPECT_LE(b.valuelessAxisCount, kIsoBlockAxes);
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    // Flag 2 marks an axis letter without a value, and its ordinal is its place among such
    // letters, counted from 1. "G18 X Z" gives X 1 and Z 2 with a count of 2, so an ordinal above
    // the count is wrong.
    if (b.axisFlag[axis] == 2) {
      EXPECT_GE(b.axisOrdinal[axis], 1);
      EXPECT_LE(b.axisOrdinal[axis], b.valuelessAxisCount);
    }
  }
  if (b.prompt.flag != 0) {
    EXPECT_GE(b.prompt.kind, 1);
    EXPECT_LE(b.prompt.kind, 3);
  }
  const auto oneOf = OneOf;
  EXPECT_TRUE(oneOf(b.gPlane, {17, 18, 19}));
  EXPECT_TRUE(oneOf(b.gCompSide, {41, 42}));
  EXPECT_TRUE(oneOf(b.g50, {50, 51}));
  EXPECT_TRUE(oneOf(b.g90, {90, 91}));
  EXPECT_TRUE(oneOf(b.g70, {70, 71}));
  // Each of the seven codes has its own slot at its number less 53: G54 stands at index 1, so that
  // slot holds 54 or 0.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(oneOf(b.g53to59[i], {53 + i}));
  // A parsed line has to leave the stream fields at zero. Another value here means that a write
  // landed in a part of the record that these dialects do not fill.
  EXPECT_EQ(b.streamValue, 0);
  EXPECT_EQ(b.streamFlag, 0);
  EXPECT_EQ(b.stream.code, 0);
  EXPECT_EQ(b.stream.key, 0);
  EXPECT_EQ(b.stream.name[0], '\0');
}

// What the drilling and the lathe records keep alike.
template <class Block>
void CheckDrillFamilyBlock(const Block& b) {
  // The two record types are separate. The template needs only that the members used here have the
  // same names in both, so a field renamed in one record stops the build.
  const IsoAddressWords& w = b.words;
  EXPECT_TRUE(w.motionFlag == 0 || w.motionFlag == 1);
  EXPECT_TRUE(w.mA2Flag == 0 || w.mA1Flag == 1);
  EXPECT_TRUE(w.mB2Flag == 0 || w.mB1Flag == 1);
  for (int axis = 0; axis < kIsoBlockAxes; ++axis) {
    EXPECT_TRUE(b.axisFlag[axis] >= 0 && b.axisFlag[axis] <= 2);
    // An axis value is taken either under G90 or under G91, so both marks on one axis contradict
    // each other. Neither mark is allowed.
    EXPECT_FALSE(b.axisUnderG90[axis] != 0 && b.axisUnderG91[axis] != 0);
  }
  if (b.prompt.flag != 0) {
    EXPECT_GE(b.prompt.kind, 1);
    EXPECT_LE(b.prompt.kind, 3);
  }
  EXPECT_TRUE(OneOf(b.jumpKind, {1, 2, 67})) << b.jumpKind;
  EXPECT_TRUE(OneOf(b.g77, {77, 79}));
  EXPECT_TRUE(OneOf(b.gPlane, {17, 18, 19}));
  EXPECT_TRUE(OneOf(b.gCompSide, {41, 42}));
  EXPECT_TRUE(OneOf(b.g50, {50, 51}));
  EXPECT_TRUE(OneOf(b.g90, {90, 91}));
  EXPECT_TRUE(OneOf(b.g70, {70, 71}));
  // A second end without a first is refused, and the ends must stand in rising order. Equal ends
  // are a valid range.
  if (b.nRangeSecondFlag != 0) {
    EXPECT_EQ(b.nRangeFirstFlag, 1);
    EXPECT_LE(b.nRangeFirst, b.nRangeSecond);
  }
  // These two texts are checked just for lines that were read, while the tests check text and
  // text2 after failed lines too.
  EXPECT_TRUE(Terminated(b.targetText, sizeof b.targetText));
  EXPECT_TRUE(Terminated(b.labelText, sizeof b.labelText));
  EXPECT_EQ(b.streamFlag, 0);
  EXPECT_EQ(b.stream.code, 0);
}

void CheckDrillBlock(const IsoBlockForatrice& b) {
  CheckDrillFamilyBlock(b);
  // This record keeps 53 and 54 in one slot, where the later wins or the line fails, and gives 55
  // to 59 a slot each; the loop's index is the code less 55.
  EXPECT_TRUE(OneOf(b.g53, {53, 54}));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(OneOf(b.g55to59[i], {55 + i}));
  if (b.labelDefined != 0) {
    EXPECT_NE(b.labelText[0], '\0');
  }
  EXPECT_EQ(b.rapidFlag, 0);
  // Comparing doubles exactly is right here: the elements must be untouched zeros, not results of
  // arithmetic.
  for (double element : b.libraryElements) EXPECT_EQ(element, 0.0);
}

// One check serves both lathe modes. Slots that just one mode fills, such as g53Mode2, pass as 0
// in the other.
void CheckLatheBlock(const IsoBlockTornio& b) {
  CheckDrillFamilyBlock(b);
  // The value is streamed because a failure reports this one place for whichever slot broke, and
  // the number helps to tell which it was.
  const auto slot = [](int16_t field, std::initializer_list<int> allowed) {
    EXPECT_TRUE(OneOf(field, allowed)) << field;
  };
  slot(b.g48, {48});
  slot(b.g6, {6});
  slot(b.g49Motion, {49});
  slot(b.g49, {49});
  slot(b.g40, {40});
  slot(b.g92, {92});
  slot(b.g78, {78, 79});
  slot(b.g60, {60, 61});
  slot(b.g62, {62});
  slot(b.g75, {75, 76});
  slot(b.g64, {64});
  slot(b.g80, {80});
  slot(b.g52, {52});
  slot(b.g53Mode2, {53, 54});
  slot(b.g96, {96});
  slot(b.g23, {23});
  slot(b.g32, {32, 33});
  // The sign fields hold 1 or -1 once set, and 0 while unset.
  slot(b.etSign, {1, -1});
  slot(b.esSign, {1, -1});
  slot(b.eSign, {1, -1});
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(OneOf(b.g53to59[i], {53 + i}));
  // The slot check above lets eSign be 0, so a set flag with no sign has to be caught separately.
  if (b.eSignFlag != 0) {
    EXPECT_NE(b.eSign, 0);
  }
  if (b.ebFlag != 0) {
    EXPECT_GT(b.ebValue, 0.001);
  }
  if (b.dSuffixFlag != 0) {
    EXPECT_GE(b.dSuffix, 1.0);
    EXPECT_LE(b.dSuffix, 9.0);
  }
  // The label may stand in text2 or in labelText. The rule is broken only when both are empty.
  if (b.labelDefined != 0 && b.text2[0] == '\0') {
    EXPECT_NE(b.labelText[0], '\0');
  }
  EXPECT_EQ(b.streamValue, 0);
  EXPECT_EQ(b.motionRingMark, 0);
  EXPECT_EQ(b.stream.key, 0);
  EXPECT_EQ(b.stream.name[0], '\0');
  EXPECT_EQ(b.preparationWord, 0);
}

class IsoLineParserRandomTest : public IsoParserFixture {
 protected:
  IsoLineParserRandomTest() {
    for (auto& point : points_) point->taskSet = 0;  // no task per line written
  }

  // Four seeded runs of the lines make(rng) gives; parse(line, rng, i) parses and checks the
  // i-th line of a run and returns the parser's result. Both results must be common, or the
  // alphabet tests one path only. A watchdog aborts with the line when one takes over 30 s.
  template <class Make, class Parse>
  void RunRandomLines(Make make, Parse parse, long lines = 200000) {
    // The variable replaces the count of each call, so the lathe test applies it once per mode.
    // Text that is no number gives 0, and then one line per seed is run.
    long total = lines;
    if (const char* more = std::getenv("VELOMARCH_ISO_RANDOM_LINES")) total = std::atol(more);

    // The mutex guards the text of the current line, which both threads use. The start time and
    // the end mark are atomics and need no lock.
    std::mutex mutex;
    std::string current;
    // -1 means that no line is being parsed, so the watchdog ignores the time spent making lines.
    std::atomic<int64_t> startedNs{-1};
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t started = startedNs.load();
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        // The limit is 30 s in nanoseconds, so the steady clock's ticks have to be nanoseconds as
        // well.
        if (started >= 0 && now - started > 30'000'000'000) {
          std::lock_guard<std::mutex> lock(mutex);
          std::fprintf(stderr, "one line took over 30 s:");
          // Lines hold control bytes and bytes above 127, so they are printed in hex. As unsigned
          // char, 0xC3 prints as c3 and not as a sign-extended negative.
          for (unsigned char c : current) std::fprintf(stderr, " %02x", c);
          std::fprintf(stderr, "\n");
          // A parser stuck in a loop cannot be stopped from another thread, so the whole process
          // is ended.
          std::abort();
        }
      }
    });

    const unsigned seeds[] = {11, 22, 33, 44};
    // The added 1 makes up for the division's rounding: 200000 lines give 50001 per seed and
    // 200004 in all, so the count checked at the end is reached.
    const long perSeed = total / 4 + 1;
    long parsed = 0;
    long read = 0;
    for (unsigned seed : seeds) {
      // The standard fixes the output of mt19937, and the code takes remainders instead of library
      // distributions, so a seed gives the same lines on each platform. The parse step draws from
      // the same generator: adding a draw there changes the lines that follow.
      std::mt19937 rng(seed);
      // The loop ends at the first failing line, since later lines would start from the state it
      // left. The counts at the end may then fail too, as a consequence.
      for (long i = 0; i < perSeed && !HasFailure(); ++i) {
        if (i % 40 == 0) device_->ClearRequests();
        const std::string line = make(rng);
        {
          // The lock covers just the assignment. Held during the parse, it would keep the watchdog
          // from printing the line that hangs.
          std::lock_guard<std::mutex> lock(mutex);
          current = line;
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " line " + std::to_string(i) + ": " + line);
        // Stored after the text is in place, so a time set here belongs to the line the watchdog
        // would print.
        startedNs.store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (parse(line, rng, i) == 1) ++read;
        startedNs.store(-1);
        ++parsed;
        // The pending message lives on the head and not in the block, so it is checked after
        // refused lines as well.
        EXPECT_TRUE(Terminated(Area().PendingMessage, sizeof Area().PendingMessage));
      }
    }
    // The thread must be told to end and be joined. A return before this point would destroy a
    // joinable thread, which terminates the process.
    finished.store(true);
    watchdog.join();
    EXPECT_GE(parsed, total);
    // More than one line in a hundred must be read, and as many refused. With 200004 lines that is
    // at least 2001 of each.
    EXPECT_GT(read, parsed / 100);
    EXPECT_GT(parsed - read, parsed / 100);
  }
};

TEST_F(IsoLineParserRandomTest, RandomLinesEndWithACodeOrAConsistentBlock) {
  RunRandomLines([](std::mt19937& rng) { return RandomLine(rng, kPieces); },
                 [this](const std::string& line, std::mt19937& rng, long i) {
                   const int mode = (i / 40) % 2;  // sequences of 40 lines per dialect
                   // The draw is cast to int before 1 is taken off, which gives -1, 0 or 1. In
                   // unsigned arithmetic 0 - 1 would wrap round to a huge value.
                   const auto parseMode = static_cast<int16_t>(static_cast<int>(rng() % 3) - 1);
                   const int16_t result = Parse(line, mode, parseMode);
                   // Both texts are checked before the result is looked at, because a refused line
                   // must leave them terminated too.
                   EXPECT_TRUE(Terminated(block_.text, sizeof block_.text));
                   EXPECT_TRUE(Terminated(block_.text2, sizeof block_.text2));
                   if (result == 1) {
                     EXPECT_EQ(error_, 0);
                     CheckBlock(block_);
                   } else {
                     EXPECT_EQ(result, 0);
                     EXPECT_TRUE(KnownError(error_)) << error_;
                   }
                   return result;
                 });
}

TEST_F(IsoLineParserRandomTest, RandomDrillingLinesEndWithACodeOrAConsistentBlock) {
  Area().ParameterCount = 2;
  RunRandomLines([](std::mt19937& rng) { return RandomLine(rng, kDrillPieces); },
                 [this](const std::string& line, std::mt19937& rng, long) {
                   const auto parseMode = static_cast<int16_t>(static_cast<int>(rng() % 3) - 1);
                   const int16_t result = ParseDrill(line, parseMode);
                   EXPECT_TRUE(Terminated(drill_.text, sizeof drill_.text));
                   EXPECT_TRUE(Terminated(drill_.text2, sizeof drill_.text2));
                   if (result == 1) {
                     EXPECT_EQ(error_, 0);
                     CheckDrillBlock(drill_);
                   } else {
                     EXPECT_EQ(result, 0);
                     EXPECT_TRUE(KnownDrillError(error_)) << error_;
                   }
                   return result;
                 });
}

TEST_F(IsoLineParserRandomTest, RandomLatheLinesEndWithACodeOrAConsistentBlock) {
  Area().ParameterCount = 2;
  // Both modes run on the same head, so mode 2 starts with the comment flag, message and variables
  // that mode 1 left. If mode 1 failed, mode 2 parses no lines and its counts fail as well.
  for (int mode : {1, 2}) {
    SCOPED_TRACE("lathe mode " + std::to_string(mode));
    RunRandomLines(
        [mode](std::mt19937& rng) {
          // The choice is made between two calls because the alphabets differ in length and each
          // call deduces its own N. A pointer to the chosen array would lose that length.
          return mode == 1 ? RandomLine(rng, kLatheMode1Pieces)
                           : RandomLine(rng, kLatheMode2Pieces);
        },
        [this, mode](const std::string& line, std::mt19937& rng, long i) {
          const auto parseMode = static_cast<int16_t>(static_cast<int>(rng() % 3) - 1);
          Area().profileCycleState = static_cast<int16_t>((i / 40) % 3);  // none, 1, 2
          const int16_t result = ParseLathe(line, mode, parseMode);
          EXPECT_TRUE(Terminated(lathe_.text, sizeof lathe_.text));
          EXPECT_TRUE(Terminated(lathe_.text2, sizeof lathe_.text2));
          if (result == 1) {
            EXPECT_EQ(error_, 0);
            CheckLatheBlock(lathe_);
          } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(KnownLatheError(error_, mode)) << error_;
          }
          return result;
        },
        300000);  // 100000 per parse mode
  }
}

}  // namespace
}  // namespace server_testing
