// The line reader, the classifier, the file and block loops and the switch-port resolvers
// of sistema.txt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "server/config/config_line.h"
#include "server/config/system_elements.h"
#include "server/testing/element_tables_environment.h"

using namespace server_testing;

namespace {

// Tests the reading of sistema.txt from the bottom up: bytes become lines of at most 127
// characters, a line becomes a classified ConfigLine, and the file and block loops turn those into
// records in the global element tables. The later tests load whole texts and then query the tables
// by name, number or kind. Since tables and counters are shared, a test that compares two loads
// resets them in between. The order inside a text matters too: a switch port finds only points
// defined above it, and axis numbers follow the order of storing.
class ConfigBlockReaderTest : public ElementTablesTest {
 protected:
  // Every line ReadConfigLine gives for the bytes, until end of file.
  std::vector<std::string> Lines(const std::string& bytes) {
    ConfigFile& file = OpenText(bytes);
    std::vector<std::string> lines;
    char line[kConfigLineBytes];
    while (ReadConfigLine(line, file) == 1) {
      lines.emplace_back(line);
      if (lines.size() > 1000) break;  // a reader that never ends fails the test, not hangs
    }
    return lines;
  }
};

std::string AxisName(int index) {
  return std::string(win32::FieldText(AxisTable[index]->name, 32));
}

// ---------------------------------------------------------------------------------------
// ReadConfigLine

TEST_F(ConfigBlockReaderTest, FixtureLinesAreCutAt127AndKeepTheirContent) {
  ConfigFile file;
  ASSERT_TRUE(file.Open(TestDataPath("config_lines.txt")));
  std::vector<std::string> lines;
  char line[kConfigLineBytes];
  while (ReadConfigLine(line, file) == 1) lines.emplace_back(line);

  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].size(), 127u);  // 200 characters: 127 ...
  EXPECT_EQ(lines[1].size(), 73u);   // ... and the 73 after them
  // Joining the two pieces shows that the cut neither loses nor repeats a character: 127 + 73 =
  // 200.
  EXPECT_EQ(lines[0] + lines[1], [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += static_cast<char>('A' + i % 26);
    return s;
  }());
  EXPECT_EQ(lines[2].size(), 127u);    // exactly 127: no empty line follows
  EXPECT_EQ(lines[3], "after Tab Z");  // tab and Ctrl-Z read as blanks
  EXPECT_EQ(lines[4], "");             // a real empty line stays
  EXPECT_EQ(lines[5], "last");
  EXPECT_EQ(ReadConfigLine(line, file), 0);
}

TEST_F(ConfigBlockReaderTest, EveryLineEndReadsTheSame) {
  // The empty second entry matters in each variant: CR LF together is one line end, while CR CR,
  // LF LF or CR LF LF are two and so enclose an empty line.
  const std::vector<std::string> expected = {"one", "", "two", "three"};
  EXPECT_EQ(Lines("one\r\n\r\ntwo\r\nthree\r\n"), expected);
  EXPECT_EQ(Lines("one\n\ntwo\nthree\n"), expected);
  EXPECT_EQ(Lines("one\r\rtwo\rthree\r"), expected);
  EXPECT_EQ(Lines("one\r\n\ntwo\rthree"), expected);  // mixed, last line without an end
  EXPECT_TRUE(Lines("").empty());
  // With exactly 127 characters the buffer is full before the line end is seen. That end must
  // still be consumed with the line, or an empty line would appear before "b".
  EXPECT_EQ(Lines(std::string(127, 'a') + "\n" + "b"),
            (std::vector<std::string>{std::string(127, 'a'), "b"}));
  // Here both bytes of the first CR LF belong to the full line, and only the second CR LF yields
  // an empty line.
  EXPECT_EQ(Lines(std::string(127, 'a') + "\r\n\r\n"),
            (std::vector<std::string>{std::string(127, 'a'), ""}));
}

// ---------------------------------------------------------------------------------------
// ClassifyConfigLine

struct LineCase {
  const char* line;
  // 0 goes together with kind None, as for blank and section lines; an ignored line still returns
  // 1.
  int16_t result;
  ConfigLineKind kind;
  // Filled in upper case even for a header that is then refused, whereas text stays empty and
  // number 0.
  const char* key;
  const char* text;
  int16_t number;
};

TEST(ClassifyConfigLineTest, MarksCommentsAndHeaders) {
  using K = ConfigLineKind;
  // Header numbers are integer expressions, so 10+2 gives 12 and 10/4 gives 2, and the result must
  // lie in 1 to 32767. Axis and spindle headers may omit the number, which then reads as 0. Point
  // names allow much more punctuation than axis names: "X-1" is refused for an axis, but a point
  // name may contain "-", though not "+", a backslash or a byte above ASCII.
  const LineCase cases[] = {
      {"", 0, K::None, "", "", 0},
      {"    ", 0, K::None, "", "", 0},
      {"[X]", 0, K::None, "", "", 0},
      {"b= {", 0, K::None, "", "", 0},  // a blank after the prefix: nothing
      {"b={", 1, K::BlockOpen, "", "", 0},
      {"  { whatever", 1, K::BlockOpen, "", "", 0},
      {"e=}", 1, K::BlockClose, "", "", 0},
      {"/* x */", 1, K::CommentOpen, "", "", 0},
      {" */ end", 1, K::CommentClose, "", "", 0},
      {"; note", 1, K::Ignored, "", "", 0},
      {"  // note", 1, K::Ignored, "", "", 0},
      {"physical_axis_name ( 3 , \"X\" )", 1, K::AxisHeader, "PHYSICAL_AXIS_NAME", "X", 3},
      {"PHYSICAL_AXIS_NAME(\"X\")", 1, K::AxisHeader, "PHYSICAL_AXIS_NAME", "X", 0},
      {"i=PHYSICAL_AXIS_NAME(\"X 2_b\") trailing", 1, K::AxisHeader, "PHYSICAL_AXIS_NAME", "X 2_b",
       0},
      {"PHYSICAL_AXIS_NAME(\"X-1\")", 1, K::Ignored, "PHYSICAL_AXIS_NAME", "", 0},
      {"PHYSICAL_AXIS_NAME(\"\")", 1, K::Ignored, "PHYSICAL_AXIS_NAME", "", 0},
      {"PHYSICAL_AXIS_NAME(\"X\"", 1, K::Ignored, "PHYSICAL_AXIS_NAME", "", 0},
      {"PHYSICAL_AXIS_NAME(32767,\"X\")", 1, K::AxisHeader, "PHYSICAL_AXIS_NAME", "X", 32767},
      {"PHYSICAL_AXIS_NAME(32768,\"X\")", 1, K::Ignored, "PHYSICAL_AXIS_NAME", "", 0},
      {"SPINDLE_NAME(2,\"S1\")", 1, K::SpindleHeader, "SPINDLE_NAME", "S1", 2},
      {"IO_NAME(10+2,\"IN\")", 1, K::IoPointHeader, "IO_NAME", "IN", 12},
      {"IO_NAME( 10/4 , \"A.b!#&*='%$[]<>?-/()@\")", 1, K::IoPointHeader, "IO_NAME",
       "A.b!#&*='%$[]<>?-/()@", 2},
      {"IO_NAME(10 \"IN\")", 1, K::Ignored, "IO_NAME", "", 0},
      {"IO_NAME(2-2,\"IN\")", 1, K::Ignored, "IO_NAME", "", 0},    // 0: outside 1-32767
      {"IO_NAME(32768,\"IN\")", 1, K::Ignored, "IO_NAME", "", 0},  // no wrap to negative
      {"IO_NAME(1/0,\"IN\")", 1, K::Ignored, "IO_NAME", "", 0},
      {"IO_NAME(5,\"A+B\")", 1, K::Ignored, "IO_NAME", "", 0},
      {"IO_NAME(5,\"A\\B\")", 1, K::Ignored, "IO_NAME", "", 0},
      {"IO_NAME(5,\"\xE8\")", 1, K::Ignored, "IO_NAME", "", 0},
  };
  for (const LineCase& c : cases) {
    // A fresh line for each case, so that nothing left by the case before can satisfy an
    // expectation.
    ConfigLine line;
    EXPECT_EQ(ClassifyConfigLine(c.line, line), c.result) << c.line;
    EXPECT_EQ(line.kind, c.kind) << c.line;
    EXPECT_STREQ(line.key, c.key) << c.line;
    EXPECT_STREQ(line.text, c.text) << c.line;
    EXPECT_EQ(line.number, c.number) << c.line;
  }
}

TEST(ClassifyConfigLineTest, VirtualAxesHeaderTakesTwoNames) {
  ConfigLine line;
  ASSERT_EQ(ClassifyConfigLine("VIRTUAL_AXES_NAME(\"A\",\"O\")", line), 1);
  EXPECT_EQ(line.kind, ConfigLineKind::VirtualAxesHeader);
  EXPECT_STREQ(line.text, "A");
  EXPECT_STREQ(line.secondText, "O");
  // Without numbers in the header both stay 0.
  EXPECT_EQ(line.number, 0);
  EXPECT_EQ(line.secondNumber, 0);

  // With numbers, each name has its own in front of it, and blanks around the commas do not
  // matter.
  ASSERT_EQ(ClassifyConfigLine("VIRTUAL_AXES_NAME( 3 ,\"A\" , 4, \"O\")", line), 1);
  EXPECT_EQ(line.kind, ConfigLineKind::VirtualAxesHeader);
  EXPECT_EQ(line.number, 3);
  EXPECT_EQ(line.secondNumber, 4);

  ASSERT_EQ(ClassifyConfigLine("VIRTUAL_AXES_NAME(\"A\" \"O\")", line), 1);
  EXPECT_EQ(line.kind, ConfigLineKind::Ignored);  // the comma between the names is required
}

// A key line offers its value in three forms at once, text, real and integer, and they can
// disagree: "0x1F" is kept as text, is 0 as a real and 31 as an integer.
struct ValueCase {
  const char* line;
  ConfigLineKind kind;
  const char* text;
  double realValue;
  int32_t integerValue;
};

TEST(ClassifyConfigLineTest, KeyLineValues) {
  using K = ConfigLineKind;
  // An unquoted value ends at the first blank, a quoted one may contain blanks but then is no
  // number. Reals are truncated toward zero for the integer, so -2.7 gives -2. 5000000000 -
  // 4294967296 leaves 705032704, while a hexadecimal value that is too long saturates to all 32
  // bits set, which reads as -1. An expression that fails, such as 1/0, gives 0 in both numeric
  // forms but keeps its text.
  const ValueCase cases[] = {
      {"Kind_Axis=\"ARM\"", K::KeyLine, "ARM", 0, 0},
      {"Vel_max = 20000", K::KeyLine, "20000", 20000, 20000},
      {"K=1.5 // comment", K::KeyLine, "1.5", 1.5, 1},
      {"K=\"20 000\"", K::KeyLine, "20 000", 0, 0},
      {"K=\"a//b\"", K::KeyLine, "a", 0, 0},  // "//" ends a quoted value too
      {"K=", K::Ignored, "", 0, 0},
      {"K= ", K::Ignored, "", 0, 0},
      {"K 5", K::Ignored, "", 0, 0},
      {"K=0x1F", K::KeyLine, "0x1F", 0, 31},  // hexadecimal reaches the integer only
      {"K=X1", K::KeyLine, "X1", 0, 1},
      {"K=0x1x", K::KeyLine, "0x1x", 0, 0},                   // two x: no numeric value
      {"K=0xFFFFFFFFFF", K::KeyLine, "0xFFFFFFFFFF", 0, -1},  // saturated to 32 bits
      {"K=10+2", K::KeyLine, "10+2", 12, 12},
      {"K=-2.7", K::KeyLine, "-2.7", -2.7, -2},
      {"K=5000000000", K::KeyLine, "5000000000", 5e9, 705032704},  // low 32 bits of int64
      {"K=1/0", K::KeyLine, "1/0", 0, 0},
      {"K=Servo_On", K::KeyLine, "Servo_On", 0, 0},  // keeps its case, does not evaluate
      {"K=  7   rest", K::KeyLine, "7", 7, 7},
  };
  for (const ValueCase& c : cases) {
    ConfigLine line;
    ASSERT_EQ(ClassifyConfigLine(c.line, line), 1) << c.line;
    EXPECT_EQ(line.kind, c.kind) << c.line;
    // The expected key is everything before the first blank or "=", so Kind_Axis becomes
    // KIND_AXIS; this holds for ignored lines as well.
    const std::string firstWord(c.line, std::strcspn(c.line, " ="));
    EXPECT_EQ(line.key, win32::ToUpperAscii(firstWord)) << c.line;
    EXPECT_STREQ(line.text, c.text) << c.line;
    EXPECT_DOUBLE_EQ(line.realValue, c.realValue) << c.line;
    EXPECT_EQ(line.integerValue, c.integerValue) << c.line;
  }
}

TEST(ClassifyConfigLineTest, TextLongerThanALineIsBounded) {
  // ReadConfigLine does not deliver lines this long, but the classifier also takes text directly
  // and must keep within the fields of ConfigLine.
  const std::string longKey(300, 'K');
  const std::string longValue = "K=" + std::string(300, '7');
  ConfigLine line;
  EXPECT_EQ(ClassifyConfigLine(longKey.c_str(), line), 1);
  EXPECT_EQ(line.kind, ConfigLineKind::Ignored);
  EXPECT_EQ(std::strlen(line.key), kConfigLineMaxChars);
  ASSERT_EQ(ClassifyConfigLine(longValue.c_str(), line), 1);
  // "K=" uses two of the characters that are taken from the line, so the value gets two fewer than
  // the maximum.
  EXPECT_EQ(std::strlen(line.text), kConfigLineMaxChars - 2);
}

// ---------------------------------------------------------------------------------------
// The file loop, the block loop and the resolvers

TEST_F(ConfigBlockReaderTest, SampleFileFillsEveryTable) {
  LoadFixture("elements_sample.txt");

  ASSERT_EQ(AxisCount, 5);
  // X and Y take 1 and 2, the virtual pair 3 and 4, Z 5. U carries its explicit 10 but is the
  // sixth number handed out, so V gets 6 + 1 = 7.
  const std::vector<std::pair<std::string, int>> axes = {
      {"X", 1}, {"Y", 2}, {"Z", 5}, {"U", 10}, {"V", 7}};
  for (int i = 0; i < AxisCount; ++i) {
    EXPECT_EQ(AxisName(i), axes[i].first);
    EXPECT_EQ(AxisTable[i]->number, axes[i].second) << axes[i].first;
  }
  // Five axes at 1 each plus one pair at 2; U's explicit 10 does not raise it.
  EXPECT_EQ(AxisNumberCounter, 7);
  ASSERT_EQ(VirtualAxesCount, 1);
  EXPECT_EQ(VirtualAxesTable[0]->number, 3);
  EXPECT_DOUBLE_EQ(VirtualAxesTable[0]->lengthArm1, 250.5);
  ASSERT_EQ(SpindleCount, 2);
  EXPECT_EQ(SpindleTable[1]->number, 2);

  const AxisDefinition& x = *AxisTable[0];
  EXPECT_STREQ(x.description, "Asse X");
  EXPECT_DOUBLE_EQ(x.velMax, 20000);
  EXPECT_EQ(x.numberServoSwitchPort, 1);  // "SERVO", output 1
  EXPECT_EQ(x.numberOmoSwitchPort, 1);    // "HOME_X", input 1
  EXPECT_EQ(x.numberDrvOkSwitchPort, 2);  // "DRIVE_OK": no such input, output 2
  EXPECT_EQ(x.machineGroupMask, 4u);
  EXPECT_EQ(SpindleTable[0]->numberDacSwitchPort, 3);  // analog output "AO1"
  EXPECT_EQ(SpindleTable[0]->numberAcdSwitchPort, 1);  // analog input "AI1"

  // A top is the highest point number and not a count, so 17 does not mean that seventeen inputs
  // exist.
  EXPECT_EQ(DigitalInputTop, 17);
  EXPECT_EQ(DigitalOutputTop, 2);
  EXPECT_EQ(AnalogInputTop, 1);
  EXPECT_EQ(AnalogOutputTop, 3);
  // Point 3 lies in slot 2, since slots start at 0.
  ASSERT_NE(AnalogOutputTable[2], nullptr);
  EXPECT_EQ(AnalogOutputTable[3], nullptr);  // an analog WORD is one point
  EXPECT_EQ(FindAxisIndex("Q"), -1);         // commented out
  // Nothing is wrong with the file; its axes have no scale, so each says it cannot move.
  EXPECT_EQ(LogCount("/*"), 5) << Log();
  EXPECT_EQ(LogCount(": STEP is 0: its motion is refused"), 5) << Log();
  // Each of the five log entries is also shown to the operator.
  EXPECT_EQ(notifier_->Notices().size(), 5u);
}

// All records of the tables as bytes, to compare two loads.
std::string TableImage() {
  std::string image;
  auto add = [&image](const void* record, size_t size) {
    image.append(static_cast<const char*>(record), size);
  };
  for (int i = 0; i < AxisCount; ++i) add(AxisTable[i], sizeof(AxisDefinition));
  for (int i = 0; i < VirtualAxesCount; ++i)
    add(VirtualAxesTable[i], sizeof(VirtualAxisDefinition));
  for (int i = 0; i < SpindleCount; ++i) add(SpindleTable[i], sizeof(SpindleDefinition));
  // The tops go into the image too, because a wrong top would not change any record.
  for (ElementKind kind : {ElementKind::DigitalInput, ElementKind::DigitalOutput,
                           ElementKind::AnalogInput, ElementKind::AnalogOutput}) {
    const IoPointTable table = IoPointTableOf(kind);
    image += "top" + std::to_string(*table.top);
    // Walks every slot and not just those up to the top, so that a record stored beyond the top
    // would also make two images differ.
    for (int slot = 0; slot < table.slotCount; ++slot) {
      if (table.slots[slot] != nullptr) add(table.slots[slot], sizeof(IoPointDefinition));
    }
  }
  // The counter can be wrong while all records agree, so it is compared as well.
  return image + "counter" + std::to_string(AxisNumberCounter);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would match at every position
  // and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(ConfigBlockReaderTest, LineFeedAndCarriageReturnTwinsGiveTheSameTables) {
  const std::string crlf = ReadWholeFile(TestDataPath("elements_sample.txt"));
  // Without CR LF in the fixture both replacements would change nothing, and the comparisons below
  // would prove nothing.
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  LoadText(crlf);
  const std::string expected = TableImage();
  // Makes sure that the reference is a filled set of tables; two empty loads would also be equal.
  ASSERT_EQ(AxisCount, 5);

  ResetTables();
  LoadText(Replace(crlf, "\r\n", "\n"));
  EXPECT_EQ(TableImage(), expected);

  ResetTables();
  LoadText(Replace(crlf, "\r\n", "\r"));
  EXPECT_EQ(TableImage(), expected);
}

TEST_F(ConfigBlockReaderTest, FaultyBlocksCostOnlyTheirElement) {
  LoadFixture("elements_faults.txt");

  ASSERT_EQ(AxisCount, 3);
  EXPECT_EQ(AxisName(0), "NEXT");  // its keys, its name: not stored under "OPEN"
  EXPECT_DOUBLE_EQ(AxisTable[0]->velMax, 4);
  EXPECT_EQ(AxisName(1), "LATE");
  // A name that is not known yet gives port 0 and is not looked up again once the output has been
  // stored.
  EXPECT_EQ(AxisTable[1]->numberServoSwitchPort, 0);  // its output stands later in the file
  EXPECT_EQ(AxisName(2), "SHOWN");                    // "HIDDEN" lies in the comment
  // SHOWN is the third axis stored and has number 3, so the dropped blocks used up no numbers.
  EXPECT_EQ(AxisTable[2]->number, 3);
  // Output 7 itself is stored normally, in slot 6; only the axis above it could not see it.
  EXPECT_NE(DigitalOutputTable[6], nullptr);

  // Every dropped element is reported exactly once by its name, so the operator can find it in the
  // file.
  for (const char* dropped : {"\"BLANK\"", "\"SPACED\"", "\"OPEN\"", "\"CUT\""}) {
    EXPECT_EQ(LogCount(dropped), 1) << dropped;
  }
  // NEXT, stored, says only that without a scale it cannot move.
  EXPECT_EQ(LogCount("\"NEXT\""), LogCount("\"NEXT\": STEP is 0: its motion is refused"));
  // A block inside a comment is not an element at all, so it is not reported as dropped.
  EXPECT_EQ(LogCount("\"HIDDEN\""), 0);
}

TEST_F(ConfigBlockReaderTest, MissingFileIsLoggedAndLeavesTablesEmpty) {
  LoadSystemElementsFromFile(folder_.File("no-such-sistema.txt"));
  EXPECT_EQ(AxisCount, 0);
  EXPECT_EQ(DigitalInputTop, 0);
  EXPECT_EQ(LogCount("no-such-sistema.txt"), 1);
  EXPECT_EQ(notifier_->Notices().size(), 1u);  // an error of the first seconds shows a box

  LoadSystemElementsFromFile(folder_.Path());  // a folder is no file
  // The closing quote in the searched text matters: the entry above holds the folder path too, but
  // followed by the file name, and must not be counted here.
  EXPECT_EQ(LogCount(folder_.Path() + "\""), 1);
}

// What the reader reports names the file and the line of sistema.txt (a line cut after 127
// characters goes on on the same line) and comes to the operator as the server's, never as
// a part-program error.
TEST_F(ConfigBlockReaderTest, ProblemsNameTheFileAndTheLine) {
  const std::string path = folder_.File("sistema.txt");
  LoadText(Crlf({
      "[ParametriGenerali]",                             // 1
      "DESCRIPTION=" + std::string(140, 'd'),            // 2: read as two lines
      "PHYSICAL_AXIS_NAME(\"CUT\")",                     // 3
      "{",                                               // 4
      "",                                                // 5: ends CUT's block
      "PHYSICAL_AXIS_NAME(\"X\")",                       // 6
      "{",                                               // 7
      "STEP=0.001",                                      // 8
      "VEL_MAX=20000",                                   // 9
      "ACC_MAX=2000",                                    // 10
      "DEC_MAX=2000",                                    // 11
      "TASKERRORNAME=\"" + std::string(40, 'n') + "\"",  // 12: longer than its field
      "}",                                               // 13
  }));
  // CUT is dropped by the blank line, while X loses only the one key and is stored.
  EXPECT_EQ(AxisCount, 1);
  EXPECT_EQ(LogCount(path + ", line 5: axis \"CUT\": a blank or section line"), 1) << Log();
  EXPECT_EQ(LogCount(path + ", line 12: axis \"X\": key TASKERRORNAME ignored"), 1) << Log();
  // One notice for the dropped axis and one for the ignored key; the long description causes none.
  ASSERT_EQ(notifier_->Notices().size(), 2u);
  for (const auto& notice : notifier_->Notices()) {
    EXPECT_EQ(notice.caption, "VelomarchSRV");
    // A reverse search limited to position 0 that returns 0 means that the text begins with this
    // prefix.
    EXPECT_EQ(notice.text.rfind(path + ", line ", 0), 0u) << notice.text;
  }
}

// An axis whose scale or limits cannot move it is stored as the file gives it and reported
// at its "}" with its name and key: its motion is refused later with the same reason.
TEST_F(ConfigBlockReaderTest, AnAxisThatCannotMoveIsReportedWithItsKey) {
  // The varied line comes last, and since the later value of a key wins, it overrides the valid
  // one above it. Each axis thus has at most one fault.
  auto axis = [](const std::string& name, const std::string& line) {
    return std::vector<std::string>{"PHYSICAL_AXIS_NAME(\"" + name + "\")",
                                    "{",
                                    "STEP=0.001",
                                    "VEL_MAX=20000",
                                    "ACC_MAX=2000",
                                    "DEC_MAX=2000",
                                    line,
                                    "}"};
  };
  std::vector<std::string> lines;
  for (const auto& block :
       {axis("A", "STEP=0"), axis("B", "VEL_MAX=-1"), axis("C", "ACC_MAX=0"),
        axis("D", "DEC_MAX=-0.5"), axis("E", "STEP=-0.001"), axis("F", "KP=1")}) {
    lines.insert(lines.end(), block.begin(), block.end());
  }
  LoadText(Crlf(lines));
  ASSERT_EQ(AxisCount, 6);
  const std::string path = folder_.File("sistema.txt");
  EXPECT_EQ(LogCount(path + ", line 8: axis \"A\": STEP is 0: its motion is refused"), 1) << Log();
  EXPECT_EQ(LogCount(path + ", line 16: axis \"B\": VEL_MAX is -1: its motion is refused"), 1);
  EXPECT_EQ(LogCount("axis \"C\": ACC_MAX is 0"), 1);
  EXPECT_EQ(LogCount("axis \"D\": DEC_MAX is -0.5"), 1);
  EXPECT_EQ(LogCount("\"E\""), 0) << "a negative scale only turns the counting direction";
  EXPECT_EQ(LogCount("\"F\""), 0);
  // Gives the same reason as the log but without the file, the axis name or the ending; an empty
  // text means that the axis can move.
  EXPECT_EQ(AxisMotionProblem(*AxisTable[1]), "VEL_MAX is -1");
  EXPECT_EQ(AxisMotionProblem(*AxisTable[4]), "");

  // A copy, so the record in the table keeps its values.
  AxisDefinition nan = *AxisTable[5];
  // Comparisons such as "NaN <= 0" are false, so a plain test for values at or below zero would
  // let NaN through.
  nan.velMax = std::nan("");
  EXPECT_EQ(AxisMotionProblem(nan), "VEL_MAX is nan");
}

TEST_F(ConfigBlockReaderTest, AFileWithoutElementsSaysSo) {
  // Sections and their keys are not elements, so this file is readable and filled but defines
  // none.
  LoadText(Crlf({"[ParametriGenerali]", "NumeroLocali=32"}));
  EXPECT_EQ(LogCount("sistema.txt " + folder_.File("sistema.txt") +
                     ": no axis, virtual axis, spindle or I/O point is defined"),
            1)
      << Log();
}

TEST_F(ConfigBlockReaderTest, SwitchPortsTakeNumbersOrEarlierNames) {
  // IN is the name of input 6 and of output 7, so the number that comes back tells which table was
  // searched first.
  LoadText(Crlf({"IO_NAME(5,\"OUT\")", "{", "KIND_SENSOR=\"DIGITAL_OUTPUT\"", "}",
                 "IO_NAME(6,\"IN\")", "{", "KIND_SENSOR=\"DIGITAL_INPUT\"", "}",
                 "IO_NAME(7,\"IN\")", "{", "KIND_SENSOR=\"DIGITAL_OUTPUT\"", "}",
                 "IO_NAME(2,\"AN\")", "{", "KIND_SENSOR=\"ANALOG_OUTPUT\"", "}"}));
  // A number other than 0 is returned without a look at the tables, so 900 comes back although no
  // such point is stored. A name evaluates to 0 and leads to the search: "AN" exists only among
  // the analog outputs, and the other three resolvers give 0.
  const struct {
    const char* line;
    int32_t output, input, analogOutput, analogInput;
  } cases[] = {
      {"P=\"OUT\"", 5, 5, 0, 0},  // inputs fall back to outputs
      {"P=\"IN\"", 7, 6, 0, 0},   // an input first, where one bears the name
      {"P=\"out\"", 0, 0, 0, 0},  // case counts
      {"P=\"AN\"", 0, 0, 2, 0},   {"P=900", 900, 900, 900, 900},  // a number is taken as it stands
      {"P=\"NONE\"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ConfigLine line;
    ASSERT_EQ(ClassifyConfigLine(c.line, line), 1);
    EXPECT_EQ(ResolveOutputPort(line), c.output) << c.line;
    EXPECT_EQ(ResolveInputPort(line), c.input) << c.line;
    EXPECT_EQ(ResolveAnalogOutputPort(line), c.analogOutput) << c.line;
    EXPECT_EQ(ResolveAnalogInputPort(line), c.analogInput) << c.line;
  }
}

TEST_F(ConfigBlockReaderTest, NamesResolveToTheirKind) {
  // X names both an axis and the abscissa of the first pair, which puts the search order to the
  // test.
  LoadText(Crlf({"PHYSICAL_AXIS_NAME(\"X\")", "{", "}", "VIRTUAL_AXES_NAME(\"X\",\"O\")", "{", "}",
                 "VIRTUAL_AXES_NAME(\"A2\",\"B2\")", "{", "}", "SPINDLE_NAME(\"S1\")", "{", "}",
                 "IO_NAME(3,\"LAMP\")", "{", "KIND_SENSOR=\"ANALOG_INPUT\"", "}"}));
  EXPECT_EQ(FindAxisName("X").kind, AxisNameKind::PhysicalAxis);  // the axis wins
  EXPECT_EQ(FindAxisName("O").kind, AxisNameKind::Ordinate);
  // The index is that of the pair, so both names of a pair give the same one; the kind tells them
  // apart.
  EXPECT_EQ(FindAxisName("O").index, 0);
  EXPECT_EQ(FindAxisName("A2").kind, AxisNameKind::Abscissa);
  EXPECT_EQ(FindAxisName("A2").index, 1);
  EXPECT_EQ(FindAxisName("x").kind, AxisNameKind::None);
  // The ordinate name alone is enough to identify the pair.
  EXPECT_EQ(ElementKindOfName("B2"), ElementKind::VirtualAxes);
  EXPECT_EQ(ElementKindOfName("S1"), ElementKind::Spindle);
  EXPECT_EQ(ElementKindOfName("LAMP"), ElementKind::AnalogInput);
  // The slot is the point number less 1, so LAMP with number 3 is in slot 2.
  EXPECT_EQ(FindIoPointSlot(ElementKind::AnalogInput, "LAMP"), 2);
  EXPECT_EQ(FindIoPoint(ElementKind::AnalogInput, 3), AnalogInputTable[2]);
  // The analog tables have 64 slots, so 65 must be turned down before it is used as an index.
  EXPECT_EQ(FindIoPoint(ElementKind::AnalogInput, 65), nullptr);
  EXPECT_EQ(ElementKindOfName("nothing"), ElementKind::None);
}

TEST_F(ConfigBlockReaderTest, TablesAreBoundedAndCountersStay) {
  std::string text;
  // Two axes more than the table holds: A0 to A127 fit, A128 and A129 do not. Of 34 spindles and
  // 34 pairs, the last two of each are left over.
  for (int i = 0; i < 130; ++i)
    text += Crlf({"PHYSICAL_AXIS_NAME(\"A" + std::to_string(i) + "\")", "{", "}"});
  for (int i = 0; i < 34; ++i) {
    text += Crlf({"SPINDLE_NAME(\"S" + std::to_string(i) + "\")", "{", "}"});
    text +=
        Crlf({"VIRTUAL_AXES_NAME(\"V" + std::to_string(i) + "\",\"W" + std::to_string(i) + "\")",
              "{", "}"});
  }
  LoadText(text);
  EXPECT_EQ(AxisCount, 128);
  EXPECT_EQ(SpindleCount, 32);
  EXPECT_EQ(VirtualAxesCount, 32);
  // Elements that found no slot do not advance the counter: 128 + 64 = 192.
  EXPECT_EQ(AxisNumberCounter, 128 + 2 * 32);
  EXPECT_EQ(AxisName(127), "A127");
  // An element beyond the table is reported by name, once, and the loading goes on with the next
  // block.
  EXPECT_EQ(LogCount("\"A128\""), 1);
  EXPECT_EQ(LogCount("\"S32\""), 1);
  EXPECT_EQ(LogCount("\"V33\""), 1);
}

TEST_F(ConfigBlockReaderTest, ABlockReaderStopsAtItsClose) {
  // VEL_MAX=9 stands before the block opens and VEL_MAX=8 inside a comment, so neither may reach
  // the record. STEP=2 is valid at first, but the second "{" discards it.
  ConfigFile& file = OpenText(Crlf({"// before the open", "VEL_MAX=9", "{", "/*", "VEL_MAX=8", "*/",
                                    "STEP=2", "{", "VEL_MAX=1", "}", "after"}));
  // Called without the file loop, so the name and number that a header line would supply are
  // passed by hand; 1 means that the axis was stored.
  EXPECT_EQ(ReadAxisBlock(file, "R", 0), 1);
  ASSERT_EQ(AxisCount, 1);
  EXPECT_DOUBLE_EQ(AxisTable[0]->velMax, 1);  // a second "{" starts afresh
  EXPECT_DOUBLE_EQ(AxisTable[0]->step, 0);
  char line[kConfigLineBytes];
  // The block reader consumes its "}" and nothing more. If it read ahead, the file loop would lose
  // the line that follows, which may be the next header.
  ASSERT_EQ(ReadConfigLine(line, file), 1);
  EXPECT_STREQ(line, "after");

  ConfigFile& early = OpenText(Crlf({"}", "{", "}"}));
  // The early "}" ends the block with nothing stored, even though a proper "{" and "}" follow; the
  // count stays at 1 and the axis is logged by name.
  EXPECT_EQ(ReadAxisBlock(early, "EARLY", 0), 0);  // "}" before any "{"
  EXPECT_EQ(AxisCount, 1);
  EXPECT_EQ(LogCount("\"EARLY\""), 1);
}

}  // namespace
