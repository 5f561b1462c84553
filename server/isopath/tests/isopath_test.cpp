// isopath, the toolpath printer, run as a program on the sample machine (machine/) and on
// copies of it: the printed toolpaths of fixture programs against golden files whose end
// points and centres were worked out by hand (data/isopath/*.txt beside the programs), each
// arc's start and end at one distance from its printed centre, a bad line ending the run
// with 1 and message 180, and the usage errors. With the drilling library (the test fake) in
// the copy's module folder, the machine's PLATE.F is the library's and prints its two holes,
// and a text program the library does not take runs as text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/iso/testing/compensation_contours.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using win32::testing::TempFolder;

const fs::path kData =
    fs::path(SERVER_TEST_DATA) / ".." / ".." / "iso" / "testing" / "data" / "isopath";

struct IsopathRun {
  int code = -1;
  std::string out;
  std::string err;
};

IsopathRun RunIsopath(const std::vector<std::string>& args) {
  TempFolder folder;
  const std::string out = folder.File("out");
  const std::string err = folder.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{ISOPATH_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  IsopathRun run;
  if (posix_spawn(&pid, ISOPATH_PROGRAM, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = TempFolder::Read(out);
  run.err = TempFolder::Read(err);
  return run;
}

// A copy of the sample machine with some of its files replaced.
class MachineCopy {
 public:
  explicit MachineCopy(const std::map<std::string, std::string>& files = {}) {
    fs::copy(VELOMARCH_MACHINE_DIR, Path(), fs::copy_options::recursive);
    for (const auto& [name, bytes] : files) folder_.Write("machine/" + name, bytes);
  }
  std::string Path() const { return folder_.File("machine"); }
  // sistema.txt with one key's value replaced in its section.
  static std::string Sistema(const std::string& section, const std::string& key,
                             const std::string& value) {
    std::string text = TempFolder::Read(std::string(VELOMARCH_MACHINE_DIR) + "/sistema.txt");
    const size_t at = text.find("[" + section + "]");
    const size_t line = text.find(key + "=", at);
    const size_t end = text.find_first_of("\r\n", line);
    if (at == std::string::npos || line == std::string::npos) return text;
    return text.replace(line, end - line, key + "=" + value);
  }

 private:
  TempFolder folder_;
};

// Positions per axis letter, from a line's "X1.0 Y2.0" words (C and F words apart).
std::map<char, double> AxisWords(const std::string& line, std::map<char, double>* centre) {
  std::map<char, double> axes;
  std::istringstream words(line);
  std::string word;
  words >> word >> word;  // the line number, the kind
  while (words >> word) {
    if (word[0] == 'C' && centre != nullptr && word.size() > 2) {
      (*centre)[word[1]] = std::stod(word.substr(2));
    } else if (word[0] != 'F') {
      axes[word[0]] = std::stod(word.substr(1));
    }
  }
  return axes;
}

// The elements of a toolpath (origin lines and comments aside): line, kind, end, centre.
struct PrintedElement {
  std::string line;
  std::string kind;
  std::map<char, double> end;
  std::map<char, double> centre;
};
std::vector<PrintedElement> PrintedElements(const std::string& toolpath) {
  std::vector<PrintedElement> elements;
  std::istringstream lines(toolpath);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, kind;
    words >> number >> kind;
    if (number == ";" || kind == "O" || kind == "OUT" || kind == "IN") continue;
    PrintedElement e{line, kind, {}, {}};
    e.end = AxisWords(line, &e.centre);
    elements.push_back(e);
  }
  return elements;
}

// Every arc: its start (the previous element's end, the origin before the first) and its end
// at one distance from its printed centre.
void ExpectArcsRound(const std::string& toolpath) {
  std::map<char, double> at;
  for (const PrintedElement& e : PrintedElements(toolpath)) {
    if (e.kind == "G2" || e.kind == "G3") {
      ASSERT_EQ(e.centre.size(), 2u) << e.line;
      const auto radius = [&](std::map<char, double> p) {
        double sum = 0.0;
        for (const auto& [axis, c] : e.centre) sum += (p[axis] - c) * (p[axis] - c);
        return std::sqrt(sum);
      };
      EXPECT_NEAR(radius(at), radius(e.end), 1e-6) << e.line;
    }
    at = e.end;
  }
}

struct Fixture {
  const char* program;  // in data/isopath (a bare name: the machine's own program)
  const char* head;     // isopath's head argument
  const char* machine;  // "" the sample machine, else the copy's variant
};

// The machine copies the fixtures run on.
std::string MachineFor(const std::string& variant, std::unique_ptr<MachineCopy>& copy) {
  if (variant.empty()) return VELOMARCH_MACHINE_DIR;
  if (variant == "inch") {
    copy = std::make_unique<MachineCopy>(std::map<std::string, std::string>{
        {"sistema.txt", MachineCopy::Sistema("AbbinamentoInch", "Base_INCH", "1")}});
  } else if (variant == "lathe1") {
    copy = std::make_unique<MachineCopy>(std::map<std::string, std::string>{
        {"sistema.txt", MachineCopy::Sistema("InterpreteTORNIO", "Base_Interprete", "1")}});
  } else if (variant == "origin") {  // origin 1 at X10 Y5, tool 1 of length 50
    copy = std::make_unique<MachineCopy>(std::map<std::string, std::string>{
        {"origin.dat",
         "[ParametriGeneraliOrigini]\r\nNumeroOrigini=33\r\n[O1]\r\nX=10\r\nY=5\r\nZ=0\r\n"},
        {"tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T1]\r\nRT=0\r\nLC=50\r\n"}});
  } else if (variant == "library") {  // the drilling library (its test fake) in PathModuli
    std::string sistema = TempFolder::Read(std::string(VELOMARCH_MACHINE_DIR) + "/sistema.txt");
    const std::string section = "[ParametriGenerali]\r\n";
    sistema.insert(sistema.find(section) + section.size(),
                   std::string("PathModuli=") + VELOMARCH_TEST_MODULE_DIR + "\r\n");
    copy =
        std::make_unique<MachineCopy>(std::map<std::string, std::string>{{"sistema.txt", sistema}});
  } else if (variant == "tool2") {  // tool 2 of radius 2
    copy = std::make_unique<MachineCopy>(std::map<std::string, std::string>{
        {"tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T2]\r\nRT=2\r\nLC=0\r\n"}});
  }
  return copy->Path();
}

class IsopathGoldenTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(IsopathGoldenTest, PrintsTheHandWorkedToolpath) {
  const Fixture& f = GetParam();
  std::unique_ptr<MachineCopy> copy;
  const std::string machine = MachineFor(f.machine, copy);
  // A fixture of data/isopath, else a program of the machine's own folders.
  const std::string program =
      fs::exists(kData / f.program) ? (kData / f.program).string() : std::string(f.program);
  const IsopathRun run = RunIsopath({machine, program, f.head});
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string golden = (kData / (fs::path(f.program).stem().string() + ".txt")).string();
  EXPECT_EQ(run.out, TempFolder::Read(golden)) << "stderr: " << run.err;
  ExpectArcsRound(run.out);
}

// CNC head 0 (X Y Z), drilling head 0 (XF YF), lathe head 2 (XT as X, ZT as Z). PLATE.F on the
// machine as it ships is read by the shipped drilling library, ByTheLibrary by its test fake.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, IsopathGoldenTest,
    ::testing::Values(Fixture{"DEMO.PRG", "cnc", ""}, Fixture{"G17.PRG", "cnc", ""},
                      Fixture{"G18.PRG", "cnc", ""}, Fixture{"G19.PRG", "cnc", ""},
                      Fixture{"RBIG.PRG", "cnc", ""}, Fixture{"HELIX.PRG", "cnc", ""},
                      Fixture{"CIRCLE.PRG", "cnc", ""}, Fixture{"G91.PRG", "cnc", ""},
                      Fixture{"INCH.PRG", "cnc", "inch"}, Fixture{"MIRROR.PRG", "cnc", ""},
                      Fixture{"G41.PRG", "cnc", "tool2"}, Fixture{"ORIGIN.PRG", "cnc", "origin"},
                      Fixture{"DRILL.F", "drill", ""}, Fixture{"DRILLG91.F", "drill", ""},
                      Fixture{"DRILLMIR.F", "drill", ""}, Fixture{"PLACED.F", "drill", ""},
                      Fixture{"DRILLG42.F", "drill", ""}, Fixture{"PLATE.F", "drill", "library"},
                      Fixture{"PLATE.F", "drill", ""}, Fixture{"DRILL.F", "drill", "library"},
                      Fixture{"SHAFT.PRG", "lathe", ""}, Fixture{"LATHE2.PRG", "lathe", ""},
                      Fixture{"LATHE1.PRG", "lathe", "lathe1"}, Fixture{"G23.PRG", "lathe", ""},
                      Fixture{"AIDS.PRG", "lathe", ""}, Fixture{"CORNER.PRG", "lathe", ""},
                      Fixture{"G42.PRG", "lathe", ""}, Fixture{"ROUGH.PRG", "lathe", ""}),
    [](const ::testing::TestParamInfo<Fixture>& info) {
      const std::string stem = fs::path(info.param.program).stem().string();
      return info.param.machine == std::string("library") ? stem + "ByTheLibrary" : stem;
    });

// Read as the next block, or read ahead by the compensation of a G41 path.
TEST(IsopathTest, ABadLineEndsTheRunWithOneAndMessage180WithTheLine) {
  struct Case {
    const char* program;
    const char* line;
    const char* after;  // the first line that must not run
  };
  for (const Case& c : {Case{"BAD.PRG", "Codice: G1 X20 !", "\n3 "},
                        Case{"BADG41.PRG", "Codice: G1 Y30 !", "\n5 "}}) {
    const IsopathRun run = RunIsopath({VELOMARCH_MACHINE_DIR, (kData / c.program).string()});
    EXPECT_EQ(run.code, 1) << c.program;
    EXPECT_NE(run.err.find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(c.after), std::string::npos) << c.program << " ran on:\n" << run.out;
  }
}

// A part program written beside the test, run on the sample machine.
IsopathRun RunProgramText(const std::string& name, const std::string& text, const char* head) {
  TempFolder folder;
  return RunIsopath({VELOMARCH_MACHINE_DIR, folder.Write(name, text), head});
}

// Arcs whose centre does not fit their ends, on every head kind: the run ends with 1 at the arc
// with message 180 quoting it and its cause, and nothing of that line or after it is printed.
// Lathe head: X a diameter, the plane Z-X.
TEST(IsopathTest, ArcsWhoseCentreDoesNotFitTheirEndsAreRefusedOnEveryHeadKind) {
  struct Case {
    const char* head;
    const char* arc;  // line 3, from (0, 0) on CNC and drilling heads, Z-10 X20 on the lathe
    const char* cause;
  };
  const Case cases[] = {
      {"cnc", "G2 X20 Y0", "arc without centre or radius"},
      {"cnc", "G2 X20 Y0 I5 J3", "arc centre not at one distance from its start and end"},
      {"cnc", "G2 X20 Y0 I10.02 J0", "arc centre not at one distance from its start and end"},
      {"cnc", "G2 X200 Y0 R10", "arc radius smaller than half the chord"},
      {"cnc", "G2 X0 Y0 R10", "full circle by radius"},
      {"drill", "G2 X20 Y0", "arc without centre or radius"},
      {"drill", "G2 X20 Y0 I5 J3", "arc centre not at one distance from its start and end"},
      {"drill", "G2 X200 Y0 R10", "arc radius smaller than half the chord"},
      {"lathe", "G3 X60 Z-30", "arc without centre or radius"},
      {"lathe", "G3 X60 Z-30 I40 K-33", "arc centre not at one distance from its start and end"},
      {"lathe", "G3 X60 Z-300 R5", "arc radius smaller than half the chord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + ": " + c.arc);
    const bool lathe = std::string(c.head) == "lathe";
    const std::string program =
        std::string(lathe ? "G0 X20 Z2\r\nG1 Z-10 F300\r\n" : "G0 X0 Y0\r\nG1 X0 F300\r\n") +
        c.arc + "\r\nG1 X30\r\nM30\r\n";
    const IsopathRun run = RunProgramText(lathe ? "ARC.PRG" : "ARC.F", program, c.head);
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string quoted = std::string("Codice: ") + c.arc + " (" + c.cause + ")";
    EXPECT_NE(run.err.find(quoted), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("\n3 "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\n4 "), std::string::npos) << run.out;
  }
}

// G41/G42 without a tool radius (no tool selected, a tool the table does not hold) on every
// head kind: the run ends with 1 at the G41/G42 line with message 180 quoting it and the
// cause, and nothing of the compensated path is printed. Lathe head: X a diameter, the plane
// Z-X. The sample tables hold no tool 7; a CNC table takes in any number up to its count as a
// row of its own, of radius 0.
TEST(IsopathTest, CompensationWithoutAToolRadiusIsRefusedOnEveryHeadKind) {
  struct Case {
    const char* head;
    const char* tool;  // line 2, or none
    const char* cause;
  };
  constexpr const char* kNoTool = "G41/G42 without a tool radius: no tool selected";
  constexpr const char* kNoRow = "G41/G42 without a tool radius: the tool is not in the tool table";
  constexpr const char* kZero = "G41/G42 with a tool radius of 0";
  const Case cases[] = {
      {"cnc", nullptr, kNoTool},  {"cnc", "T7", kZero},        {"drill", nullptr, kNoTool},
      {"drill", "T7 M6", kNoRow}, {"lathe", nullptr, kNoTool}, {"lathe", "T7", kNoRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + ": " + (c.tool != nullptr ? c.tool : "no tool"));
    const bool lathe = std::string(c.head) == "lathe";
    const std::string start = lathe ? "G0 X20 Z2" : "G0 X0 Y0";
    const std::string side = lathe ? "G42 G1 X20 Z0 F300" : "G41 G1 X10 Y10 F300";
    const std::string path = lathe ? "G1 Z-10\r\nG1 X40 Z-20\r\nG40 G1 X50 Z-25\r\n"
                                   : "G1 X30\r\nG1 Y30\r\nG40 G1 X0 Y0\r\n";
    const std::string program = start + "\r\n" + (c.tool != nullptr ? c.tool : start) + "\r\n" +
                                side + "\r\n" + path + "M30\r\n";
    const IsopathRun run = RunProgramText(lathe ? "SIDE.PRG" : "SIDE.F", program, c.head);
    EXPECT_EQ(run.code, 1) << run.err;
    const std::string quoted = "Codice: " + side + " (" + c.cause + ")";
    EXPECT_NE(run.err.find(quoted), std::string::npos) << run.err;
    for (const char* line : {"\n3 ", "\n4 ", "\n5 ", "\n6 "}) {
      EXPECT_EQ(run.out.find(line), std::string::npos) << run.out;
    }
  }
}

// G91 centres count from the arc's start; an arc within the tolerance runs; the centre words of
// a plane named by its axes (G18 X Z: X then Z) follow the names.
TEST(IsopathTest, ArcCentresFollowG91TheToleranceAndTheNamedPlane) {
  const IsopathRun run = RunProgramText("CENTRES.PRG",
                                        "G0 X10 Y10 Z0\r\n"
                                        "G91\r\n"
                                        "G2 X10 Y0 I5 J0 F100\r\n"
                                        "G90\r\n"
                                        "G2 X40 Y10 I30.004 J10\r\n"
                                        "G18 X Z\r\n"
                                        "G2 X60 Z0 I50 K0\r\n"
                                        "M30\r\n",
                                        "cnc");
  ASSERT_EQ(run.code, 0) << run.err;
  for (const char* element :
       {"\n3 G2 X20.000000 Y10.000000 Z0.000000 CX15.000000 CY10.000000 F100.000000\n",
        "\n5 G2 X40.000000 Y10.000000 Z0.000000 CX30.004000 CY10.000000 F100.000000\n",
        "\n7 G2 X60.000000 Y10.000000 Z0.000000 CX50.000000 CZ0.000000 F100.000000\n"}) {
    EXPECT_NE(run.out.find(element), std::string::npos) << element << "in\n" << run.out;
  }
}

// Output words act in the motion's order: the point switches once the element before its line
// has gone out and before the element after it, also where the reader reads the lines far ahead
// of the motion (G41 reads ahead to its ring's depth). Each kind's block step writes them.
TEST(IsopathTest, OutputWordsSwitchBetweenTheElementsAroundTheirLine) {
  struct Case {
    const char* head;
    const char* name;
    const char* program;
    const char* path;  // the elements around each switch, as printed
  };
  const Case cases[] = {
      {"cnc", "OUT.PRG",
       "T2 M6\r\nG0 X0 Y-10 Z0\r\nG41 G1 X0 Y0 F1000\r\nG1 X10 Y0\r\nG1 X20 Y0\r\n"
       "OUTPUT(OUT_COOL)=1\r\nG1 X20 Y10\r\nG1 X30 Y10\r\nOUTPUT(OUT_COOL)=0\r\n"
       "G40 G1 X40 Y20\r\nM30\r\n",
       "5 G1 X18.000000 Y2.000000 Z0.000000 F1000.000000\n"
       "6 OUT OUT_COOL 1\n"
       "7 G1 X18.000000 Y12.000000 Z0.000000 F1000.000000\n"
       "8 G1 X30.000000 Y12.000000 Z0.000000 F1000.000000\n"
       "9 OUT OUT_COOL 0\n"
       "10 G1 X40.000000 Y20.000000 Z0.000000 F1000.000000\n"},
      {"drill", "OUT.F",
       "G0 X0 Y0\r\nG1 X10 F500\r\nOUTPUT(OUT_COOL)=1\r\nG1 X20\r\nOUTPUT(OUT_COOL)=0\r\n"
       "M30\r\n",
       "2 G1 X10.000000 Y0.000000 F500.000000\n3 OUT OUT_COOL 1\n"
       "4 G1 X20.000000 Y0.000000 F500.000000\n"
       "5 OUT OUT_COOL 0\n"},
      {"lathe", "OUT.PRG",
       "G0 X20 Z2\r\nG1 Z-10 F300\r\nOUTPUT(OUT_COOL)=1\r\nG1 Z-20\r\nOUTPUT(OUT_COOL)=0\r\n"
       "M30\r\n",
       "2 G1 X10.000000 Z-10.000000 F300.000000\n3 OUT OUT_COOL 1\n"
       "4 G1 X10.000000 Z-20.000000 F300.000000\n5 OUT OUT_COOL 0\n"},
  };
  for (const Case& c : cases) {
    const IsopathRun run = RunProgramText(c.name, c.program, c.head);
    EXPECT_EQ(run.code, 0) << c.head << ": " << run.err;
    EXPECT_NE(run.out.find(c.path), std::string::npos) << c.head << ":\n" << run.out;
  }
}

// T1 M6 on a head without a tool-change program changes the tool at once: the G41 square runs
// tool 1's radius (2) inside it.
TEST(IsopathTest, M6WithoutAToolProgramChangesTheToolAtOnce) {
  const std::string square =
      "G0 X0 Y0 Z0\r\nT1 M6\r\nG41 G1 X10 Y0 F100\r\nG1 X10 Y10\r\nG1 X0 Y10\r\n"
      "G40 G1 X0 Y0\r\nM30\r\n";
  MachineCopy tool1(
      {{"tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T1]\r\nRT=2\r\nLC=0\r\n"}});
  TempFolder folder;
  const std::string program = folder.Write("SQUARE.PRG", square);
  const IsopathRun run = RunIsopath({tool1.Path(), program});
  ASSERT_EQ(run.code, 0) << run.err;
  for (const char* element : {"\n3 G1 X8.000000 Y2.000000 Z0.000000 F100.000000\n",
                              "\n4 G1 X8.000000 Y8.000000 Z0.000000 F100.000000\n",
                              "\n5 G1 X0.000000 Y8.000000 Z0.000000 F100.000000\n"}) {
    EXPECT_NE(run.out.find(element), std::string::npos) << element << "in\n" << run.out;
  }
}

// G92 makes the point the head stands on 0 (register 9 takes the shift, the moves stay as
// written); G92 without words keeps that zero and clears the preset values in G90; in G91 a
// G92 X5 adds the head's position and 5 to the shift.
TEST(IsopathTest, G92ShiftsTheMovesThatFollowByRegister9) {
  const IsopathRun run = RunProgramText("PRESET.PRG",
                                        "G0 X50 Y50 Z0\r\nG92 X0 Y0\r\nG1 X10 Y10 F1000\r\n"
                                        "G92\r\nG1 X20\r\nG91\r\nG92 X5\r\nG1 X1\r\nM30\r\n",
                                        "cnc");
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string expected =
      "2 O X50.000000 Y50.000000 Z0.000000\n"
      "3 G1 X10.000000 Y10.000000 Z0.000000 F1000.000000\n"
      "4 O X50.000000 Y50.000000 Z0.000000\n"
      "5 G1 X20.000000 Y10.000000 Z0.000000 F1000.000000\n"
      "7 O X75.000000 Y50.000000 Z0.000000\n"
      "8 G1 X1.000000 Y10.000000 Z0.000000 F1000.000000\n";
  EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
}

// A body that calls itself (the sample head reads the older dialect) runs 64 levels deep; the
// call at level 65 ends the run with 1 and its message, every level freed (the sanitizer
// build's isopath would exit with its own code on a leak).
TEST(IsopathTest, ASelfCallingProgramEndsAtTheNestingLimit) {
  const IsopathRun run =
      RunProgramText("SELF.PRG", "N1 X1\r\nLSUB\r\nM30\r\nL=SUB\r\nX2\r\nLSUB\r\nG32\r\n", "cnc");
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("Codice: LSUB (subprograms nested deeper than 64)"), std::string::npos)
      << run.err;
  size_t levels = 0;
  for (size_t at = run.out.find("\n5 G1 X2."); at != std::string::npos;
       at = run.out.find("\n5 G1 X2.", at + 1)) {
    ++levels;
  }
  EXPECT_EQ(levels, 64u);
}

// The roughing elements of the machine's ROUGH.PRG as isopath prints them (X as a radius): every
// move after the approach stays within the stock (Z -40 to -8, X 0 to 25) and on or outside
// the part (the face at Z-10, X10 to Z-30, then the arc about Z-40 X10 up to X20), every arc is
// the part's own, and the cuts from the face run at levels one depth (2) apart down to the
// bottom. ZT's travel ends at 0: the program stays below it.
TEST(IsopathTest, TheRoughingPassesStayBetweenTheStockAndThePart) {
  const IsopathRun run = RunIsopath({VELOMARCH_MACHINE_DIR, "ROUGH.PRG", "lathe"});
  ASSERT_EQ(run.code, 0) << run.err;
  constexpr double kTol = 1e-5;  // the print's six decimals
  const auto partRadius = [](double z) {
    if (z > -10.0 - kTol) return 0.0;  // ahead of the face
    if (z >= -30.0) return 10.0;
    const double dz = z + 40.0;
    return 10.0 + std::sqrt(std::max(0.0, 100.0 - dz * dz));
  };
  const auto expectBetween = [&](double z, double x, const std::string& line) {
    EXPECT_TRUE(z <= -8.0 + kTol && z >= -40.0 - kTol && x <= 25.0 + kTol && x >= -kTol)
        << "outside the stock: " << line;
    EXPECT_GE(x, partRadius(z) - kTol) << "inside the part: " << line;
  };
  std::istringstream lines(run.out);
  std::string line;
  std::map<char, double> at;
  std::vector<double> levels;
  int elements = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, kind;
    words >> number >> kind;
    if (number == ";") continue;
    std::map<char, double> centre;
    std::map<char, double> end = AxisWords(line, &centre);
    if (number == "6") {  // the G80 block's elements
      ++elements;
      if (kind == "G2" || kind == "G3") {
        EXPECT_NEAR(centre['Z'], -40.0, kTol) << line;
        EXPECT_NEAR(centre['X'], 10.0, kTol) << line;
      }
      // Along a straight move; an arc runs on the part itself (its chord would cut into it).
      // Its start is the previous end; the first rapid comes from where the head stood, so
      // only its end is on the stock.
      const int samples = elements > 1 && (kind == "G0" || kind == "G1") ? 50 : 1;
      for (int i = 1; i <= samples; ++i) {
        const double t = static_cast<double>(i) / samples;
        expectBetween(at['Z'] + t * (end['Z'] - at['Z']), at['X'] + t * (end['X'] - at['X']), line);
      }
      if (kind == "G1" && std::abs(at['Z'] + 8.0) < kTol) levels.push_back(end['X']);
    }
    at = end;
  }
  EXPECT_GT(elements, 10);
  ASSERT_EQ(levels.size(), 13u) << run.out;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    EXPECT_NEAR(levels[i], 23.0 - 2.0 * static_cast<double>(i), kTol) << "pass " << i;
  }
  EXPECT_NEAR(levels.back(), 0.0, kTol) << "the last pass at the stock's bottom";
  EXPECT_NEAR(at['X'], 1.0, kTol) << "the last element ends off the face";
  EXPECT_NEAR(at['Z'], -8.0, kTol);
}

// The drilling G42 fixture with T3 (radius 3): the tool left of travel, every move from the
// first corner to the last contour element one radius from the contour at its middle and
// nowhere nearer (sampled), each arc starting and ending on its circle; the entry from the
// programmed start and the G40 exit aside.
TEST(IsopathTest, TheDrillingG42PathRunsOneRadiusFromItsContour) {
  using server_testing::ContourElement;
  using server_testing::Move;
  using server_testing::Pt;
  const IsopathRun run =
      RunIsopath({VELOMARCH_MACHINE_DIR, (kData / "DRILLG42.F").string(), "drill"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<ContourElement> contour = {
      {Pt(0, 0), Pt(0, 20), 1, {}},          {Pt(0, 20), Pt(30, 20), 1, {}},
      {Pt(30, 20), Pt(50, 0), 2, Pt(30, 0)}, {Pt(50, 0), Pt(50, -20), 1, {}},
      {Pt(50, -20), Pt(20, -20), 1, {}},     {Pt(20, -20), Pt(20, -5), 1, {}},
      {Pt(20, -5), Pt(5, -5), 1, {}}};
  std::vector<Move> moves;
  for (PrintedElement& e : PrintedElements(run.out)) {
    moves.push_back({e.end['X'], e.end['Y'], static_cast<int16_t>(e.kind == "G2" ? 2 : 1),
                     e.centre['X'], e.centre['Y']});
  }
  ASSERT_EQ(moves.size(), 9u) << run.out;
  // Move 1 (from the programmed start to the first corner) and 8 (the G40 exit) aside.
  server_testing::ExpectClearOfContour(moves, 2, 8, contour, 3.0);
  for (size_t i = 2; i < 8; ++i) {
    const Move& from = moves[i - 1];
    const Move& to = moves[i];
    PlanePoint middle = Pt((from.x + to.x) / 2, (from.y + to.y) / 2);
    if (to.kind == 2) {  // the middle of the arc: its chord's middle moved out onto the circle
      const double r = std::hypot(to.x - to.cp, to.y - to.cq);
      const double d = std::hypot(middle.p - to.cp, middle.q - to.cq);
      middle = Pt(to.cp + (middle.p - to.cp) * r / d, to.cq + (middle.q - to.cq) * r / d);
    }
    double nearest = 1e300;
    for (const ContourElement& e : contour) {
      nearest = std::min(nearest, server_testing::DistanceToElement(middle, e));
    }
    EXPECT_NEAR(nearest, 3.0, 1e-6) << "move " << i;
  }
}

// ---- compensated contours ----

// The tool-centre path of a polyline under the compensation, worked out here: a rapid to the
// first point, the entry ramp from there to the first corner, each corner the crossing of the
// two offset lines (inside, or outside up to a right angle), an arc of the radius about the
// corner from one plain offset end to the next (outside, wider than a right angle) or the
// plain offset end (collinear), the last line ending at its plain offset end, then the exit.
// A line between two crossings that would run backwards on its offset (shorter than its
// corners need) is left out, its neighbours meeting where their offsets cross.
// r > 0 keeps the tool left of travel (G41), r < 0 right (G42).
std::vector<server_testing::Move> PolylinePath(const std::vector<PlanePoint>& points, double r,
                                               const PlanePoint& exit) {
  using server_testing::Move;
  const auto unit = [](const PlanePoint& a, const PlanePoint& b) {
    const double l = std::hypot(b.p - a.p, b.q - a.q);
    return PlanePoint{(b.p - a.p) / l, (b.q - a.q) / l, 0.0};
  };
  const auto plainEnd = [&](size_t line) {  // of the line from points[line]
    const PlanePoint u = unit(points[line], points[line + 1]);
    return PlanePoint{points[line + 1].p - r * u.q, points[line + 1].q + r * u.p, 0.0};
  };
  const auto plainStart = [&](size_t line) {
    const PlanePoint u = unit(points[line], points[line + 1]);
    return PlanePoint{points[line].p - r * u.q, points[line].q + r * u.p, 0.0};
  };
  // The corner from line a into line b: the point the tool leaves a at, and the arc after it.
  struct Corner {
    PlanePoint at;
    bool arc = false;
    PlanePoint to{};  // the arc's end
    PlanePoint centre{};
  };
  const auto corner = [&](size_t a, size_t b) {
    const PlanePoint u = unit(points[a], points[a + 1]);
    const PlanePoint v = unit(points[b], points[b + 1]);
    const double turn = u.p * v.q - u.q * v.p;  // > 0: a left turn
    const double dot = u.p * v.p + u.q * v.q;
    Corner c;
    if (std::fabs(turn) < 1e-12 && dot > 0) {
      c.at = plainEnd(a);
    } else if (b == a + 1 && turn * r < 0 && dot < -1e-9) {  // outside, wider than a right angle
      c = {plainEnd(a), true, plainStart(b), points[b]};
    } else {
      c.at = server_testing::OffsetCrossing(points[a], points[a + 1], points[b], points[b + 1], r);
    }
    return c;
  };
  const size_t lines = points.size() - 1;
  std::vector<size_t> kept;
  for (size_t k = 0; k < lines; ++k) kept.push_back(k);
  std::vector<Corner> corners;
  for (bool dropped = true; dropped;) {
    dropped = false;
    corners.clear();
    for (size_t k = 1; k < kept.size(); ++k) corners.push_back(corner(kept[k - 1], kept[k]));
    // A line between two crossings, the first and last aside: where does it run?
    for (size_t k = 1; k + 1 < kept.size() && !dropped; ++k) {
      const Corner& in = corners[k - 1];
      const Corner& out = corners[k];
      if (in.arc || out.arc) continue;
      const PlanePoint u = unit(points[kept[k]], points[kept[k] + 1]);
      if ((out.at.p - in.at.p) * u.p + (out.at.q - in.at.q) * u.q < 0) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
        dropped = true;
      }
    }
  }
  std::vector<Move> moves{{points[0].p, points[0].q, 0, 0, 0}};
  for (const Corner& c : corners) {
    moves.push_back({c.at.p, c.at.q, 1, 0, 0});
    if (c.arc)
      moves.push_back(
          {c.to.p, c.to.q, static_cast<int16_t>(r > 0 ? 2 : 3), c.centre.p, c.centre.q});
  }
  const PlanePoint last = plainEnd(kept.back());
  moves.push_back({last.p, last.q, 1, 0, 0});
  moves.push_back({exit.p, exit.q, 1, 0, 0});
  return moves;
}

// A polyline as a program's lines: T, a rapid to its first point, G41/G42 on the second, lines
// to the rest, G40 to the exit; the points as the text writes them (six decimals).
std::string PolylineProgram(int tool, int side, std::vector<PlanePoint>& points, PlanePoint& exit) {
  const auto written = [](double v) { return std::round(v * 1e6) / 1e6; };
  char line[160];
  std::string text = "T" + std::to_string(tool) + "\r\n";
  for (size_t k = 0; k < points.size(); ++k) {
    points[k] = {written(points[k].p), written(points[k].q), 0.0};
    const char* words = k == 0 ? "G0 " : k == 1 ? (side == 41 ? "G41 G1 " : "G42 G1 ") : "G1 ";
    std::snprintf(line, sizeof line, "%sX%.6f Y%.6f%s\r\n", words, points[k].p, points[k].q,
                  k == 1 ? " F1000" : "");
    text += line;
  }
  exit = {written(exit.p), written(exit.q), 0.0};
  std::snprintf(line, sizeof line, "G40 G1 X%.6f Y%.6f\r\n", exit.p, exit.q);
  return text + line;
}

// The printed moves (a move of no length aside: a cut-out element trimmed to a point).
std::vector<server_testing::Move> PrintedMoves(const std::string& toolpath) {
  std::vector<server_testing::Move> moves;
  for (PrintedElement& e : PrintedElements(toolpath)) {
    const int16_t kind = e.kind == "G0" ? 0 : e.kind == "G2" ? 2 : e.kind == "G3" ? 3 : 1;
    if (!moves.empty() && kind == 1 &&
        std::hypot(e.end['X'] - moves.back().x, e.end['Y'] - moves.back().y) < 1e-9) {
      continue;
    }
    moves.push_back({e.end['X'], e.end['Y'], kind, e.centre['X'], e.centre['Y']});
  }
  return moves;
}

void ExpectMoves(const std::vector<server_testing::Move>& printed,
                 const std::vector<server_testing::Move>& expected, const std::string& out) {
  ASSERT_EQ(printed.size(), expected.size()) << out;
  for (size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE("move " + std::to_string(i));
    EXPECT_NEAR(printed[i].x, expected[i].x, 1e-6) << out;
    EXPECT_NEAR(printed[i].y, expected[i].y, 1e-6) << out;
    EXPECT_EQ(printed[i].kind, expected[i].kind) << out;
    if (expected[i].kind >= 2) {
      EXPECT_NEAR(printed[i].cp, expected[i].cp, 1e-6) << out;
      EXPECT_NEAR(printed[i].cq, expected[i].cq, 1e-6) << out;
    }
  }
}

// Tools 3 and 5 of radius 3 and 5.
std::unique_ptr<MachineCopy> ContourMachine() {
  return std::make_unique<MachineCopy>(std::map<std::string, std::string>{
      {"tool.dat",
       "[ParametriGeneraliTool]\r\nNumeroTool=99\r\n[T3]\r\nRT=3\r\nLC=0\r\n[T5]\r\nRT=5\r\n"
       "LC=0\r\n"}});
}

// Polylines through isopath against the path worked out above: the corner right after the
// start at 158 and 177.7 degrees (an arc about it on the outside, as at any later corner; the
// crossing on the inside), G41 and, mirrored, G42; a square and a triangle inside and outside.
TEST(IsopathTest, ACompensatedPolylineRunsOnItsOffset) {
  constexpr double kPi = 3.141592653589793;
  struct Case {
    const char* name;
    int tool;
    std::vector<PlanePoint> points;
    PlanePoint exit;
  };
  const auto turned = [&](double degrees) {  // from (0, 0) up to (0, 50), then turned
    const double heading = (90.0 - degrees) * kPi / 180.0;
    const PlanePoint peak{0, 50, 0};
    const PlanePoint down{50 * std::cos(heading), 50 + 50 * std::sin(heading), 0};
    return std::vector<PlanePoint>{{0, 0, 0}, peak, down, {down.p + 20, down.q, 0}};
  };
  const std::vector<PlanePoint> square = {
      {0, 0, 0}, {20, 0, 0}, {20, 20, 0}, {0, 20, 0}, {0, 0, 0}};
  const std::vector<PlanePoint> triangle = {{0, 0, 0}, {30, 0, 0}, {15, 26, 0}, {0, 0, 0}};
  const std::vector<Case> cases = {
      {"158", 5, turned(158.0), {40, -60, 0}},
      {"177.7", 5, {{0, 0, 0}, {0, 50, 0}, {2, 0, 0}, {20, 0, 0}}, {20, -20, 0}},
      {"177.7 R3", 3, {{0, 0, 0}, {0, 50, 0}, {2, 0, 0}, {20, 0, 0}}, {20, -20, 0}},
      {"square", 3, square, {-10, -10, 0}},
      {"square R5", 5, square, {-10, -10, 0}},
      {"triangle", 3, triangle, {-10, -10, 0}},
  };
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  // Every case in one program per side, each contour mirrored in X in one of the two.
  for (const int side : {41, 42}) {
    for (const double mirror : {1.0, -1.0}) {
      SCOPED_TRACE(std::string("G") + std::to_string(side) + (mirror < 0 ? " mirrored" : ""));
      std::string text;
      std::vector<server_testing::Move> expected;
      for (const Case& c : cases) {
        std::vector<PlanePoint> points = c.points;
        for (PlanePoint& x : points) x.p *= mirror;
        PlanePoint exit{mirror * c.exit.p, c.exit.q, 0};
        text += PolylineProgram(c.tool, side, points, exit);
        const auto path = PolylinePath(points, side == 41 ? c.tool : -c.tool, exit);
        expected.insert(expected.end(), path.begin(), path.end());
      }
      const IsopathRun run = RunIsopath({machine->Path(), folder.Write("C.PRG", text + "M30\r\n")});
      ASSERT_EQ(run.code, 0) << run.err;
      ExpectMoves(PrintedMoves(run.out), expected, run.out);
    }
  }
}

// Contours whose paths are worked out by hand: the slot right after the start element cut out
// under R 3 and R 5 (the path stays one radius above the line, the slot's walls untouched; a
// wall that also moves Z moves Z alone), a
// full circle entered from a line (the crossing of the line's offset and the circle's, then the
// circle round to its plain offset end), and an inside arc of radius 3 under R 5: refused with
// 180 and its line, nothing of it or of the corner leading into it run.
TEST(IsopathTest, CompensatedContoursRunOnTheirOffsetOrAreRefused) {
  using server_testing::Move;
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  const std::string slot =
      "G0 X-10 Y0 Z0\r\nG41 G1 X0 Y0 F1000\r\nG1 X20\r\nG1 Y-10\r\nG1 X24\r\nG1 Y0\r\n"
      "G1 X40\r\nG40 G1 X40 Y20\r\nM30\r\n";
  for (const double r : {3.0, 5.0}) {
    SCOPED_TRACE(r);
    const std::string program =
        folder.Write("SLOT.PRG", "T" + std::to_string(static_cast<int>(r)) + "\r\n" + slot);
    const IsopathRun run = RunIsopath({machine->Path(), program});
    ASSERT_EQ(run.code, 0) << run.err;
    ExpectMoves(PrintedMoves(run.out),
                {{-10, 0, 0, 0, 0},
                 {0, r, 1, 0, 0},
                 {24 - r, r, 1, 0, 0},
                 {40, r, 1, 0, 0},
                 {40, 20, 1, 0, 0}},
                run.out);
  }
  {
    // A wall cut out of the path that also moves Z: Z alone moves, where the tool stands.
    SCOPED_TRACE("slot with Z");
    std::string text = "T3\r\n" + slot;
    text.replace(text.find("G1 Y-10"), 7, "G1 Y-10 Z-2");
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("SLOTZ.PRG", text)});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("\n5 G1 X21.000000 Y3.000000 Z-2.000000 "), std::string::npos)
        << run.out;
    ExpectMoves(
        PrintedMoves(run.out),
        {{-10, 0, 0, 0, 0}, {0, 3, 1, 0, 0}, {21, 3, 1, 0, 0}, {40, 3, 1, 0, 0}, {40, 20, 1, 0, 0}},
        run.out);
  }
  {
    SCOPED_TRACE("full circle");
    const IsopathRun run =
        RunIsopath({machine->Path(),
                    folder.Write("CIRCLE.PRG",
                                 "T3\r\nG0 X0 Y0 Z0\r\nG41 G1 X10 Y0 F1000\r\nG2 X10 Y0 I20 J0\r\n"
                                 "G40 G1 X0 Y0\r\nM30\r\n")});
    ASSERT_EQ(run.code, 0) << run.err;
    // The line's offset y = 3 meets the circle of radius 13 about (20, 0) at x = 20 - sqrt(160).
    ExpectMoves(
        PrintedMoves(run.out),
        {{0, 0, 0, 0, 0}, {20 - std::sqrt(160.0), 3, 1, 0, 0}, {7, 0, 2, 20, 0}, {0, 0, 1, 0, 0}},
        run.out);
  }
  {
    SCOPED_TRACE("inside arc r 3 under R 5");
    const IsopathRun run = RunIsopath(
        {machine->Path(), folder.Write("INARC.PRG",
                                       "T5\r\nG0 X0 Y0 Z0\r\nG41 G1 X10 Y0 F1000\r\nG1 X20\r\n"
                                       "G3 X26 Y0 I23 J0\r\nG1 X40\r\nG40 G1 X40 Y20\r\nM30\r\n")});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("G3 X26 Y0 I23 J0 (tool larger than the arc)"), std::string::npos)
        << run.err;
    // Refused as the start is delivered, the arc a few elements ahead: the rapid alone ran.
    ExpectMoves(PrintedMoves(run.out), {{0, 0, 0, 0, 0}}, run.out);
  }
}

// A pocket 60 x 20 whose top side has a half-round bump of radius 16 about (30, 20), which comes
// within 4 of the bottom: narrower than the tool of radius 3 or 5. Entered on the bottom side
// right of the bump, the path runs round the right part and over the bump to where its offset
// meets the bottom's, then on along the bottom: the part beyond the neck (left of it) is left,
// not reached through the neck.
TEST(IsopathTest, APocketPartBeyondANeckNarrowerThanTheToolIsLeft) {
  using server_testing::Move;
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (const int tool : {3, 5}) {
    SCOPED_TRACE(tool);
    const double r = tool;
    const std::string text = "T" + std::to_string(tool) +
                             "\r\nG0 X50 Y0 Z0\r\nG41 G1 X60 Y0 F1000\r\nG1 Y20\r\nG1 X46\r\n"
                             "G2 X14 Y20 I30 J20\r\nG1 X0\r\nG1 Y0\r\nG1 X50\r\nG40 G1 X45 Y10\r\n"
                             "M30\r\n";
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("NECK.PRG", text)});
    ASSERT_EQ(run.code, 0) << run.err;
    // The bump's offset: radius 16 + r about (30, 20); the sides' offsets r inside.
    const double R = 16.0 + r;
    ExpectMoves(PrintedMoves(run.out),
                {{50, 0, 0, 0, 0},
                 {60.0 - r, r, 1, 0, 0},
                 {60.0 - r, 20.0 - r, 1, 0, 0},
                 {30 + std::sqrt(R * R - r * r), 20.0 - r, 1, 0, 0},
                 {30 + std::sqrt(R * R - (20.0 - r) * (20.0 - r)), r, 2, 30, 20},
                 {50, r, 1, 0, 0},
                 {45, 10, 1, 0, 0}},
                run.out);
  }
}

// The bump pocket above entered on its bottom side itself, the entry's line running on past
// the bump: the bump's offset crosses the entry's twice, a neck narrower than the tool (of
// radius 3 or 5) between them. The entry runs to the first crossing, where it meets the bump's
// offset, and the path goes on round the part before the neck; the part beyond it is left.
TEST(IsopathTest, ANeckBetweenAnArcAndTheEntrysLineEndsTheEntryAtTheNeck) {
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (const int tool : {3, 5}) {
    SCOPED_TRACE(tool);
    const double r = tool;
    const std::string text = "T" + std::to_string(tool) +
                             "\r\nG0 X10 Y0 Z0\r\nG41 G1 X60 Y0 F1000\r\nG1 Y20\r\nG1 X46\r\n"
                             "G2 X14 Y20 I30 J20\r\nG1 X0\r\nG1 Y0\r\nG1 X10\r\nG40 G1 X10 Y10\r\n"
                             "M30\r\n";
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("NECKIN.PRG", text)});
    ASSERT_EQ(run.code, 0) << run.err;
    const double R = 16.0 + r;  // the bump's offset about (30, 20)
    ExpectMoves(PrintedMoves(run.out),
                {{10, 0, 0, 0, 0},
                 {30 - std::sqrt(R * R - (20.0 - r) * (20.0 - r)), r, 1, 0, 0},
                 {30 - std::sqrt(R * R - r * r), 20.0 - r, 2, 30, 20},
                 {r, 20.0 - r, 1, 0, 0},
                 {r, r, 1, 0, 0},
                 {10, r, 1, 0, 0},
                 {10, 10, 1, 0, 0}},
                run.out);
  }
}

// A closed contour with a half-round notch right before a hairpin (a seeded random contour),
// under a tool of radius 3 with a ring eight deep: the notch's offset and that of the line after
// the hairpin cross, but the path ran on round the notch and back into the part (3 mm). The
// move round the notch would cut into the contour: it is refused with its line, the moves
// before it having run clear of every element.
TEST(IsopathTest, AContourWhosePathWouldCutIntoItIsRefusedWhereItWould) {
  using server_testing::ContourElement;
  using server_testing::Pt;
  struct Step {
    int g;  // 1 a line, 2 or 3 an arc about (i, j)
    double x, y, i, j;
  };
  const Step steps[] = {
      {1, 7.1557, 34.1941, 0, 0},
      {1, -12.5292, 19.4226, 0, 0},
      {1, -17.6671721634, 21.0136891828, 0, 0},
      {2, -28.9304278366, 24.5016108172, -23.2988, 22.75765},
      {1, -34.0684, 26.0927, 0, 0},
      {1, -29.2842905297, 15.1845453687, 0, 0},
      {3, -25.9305094703, 7.5376546313, -27.6074, 11.3611},
      {1, -21.1464, -3.3705, 0, 0},
      {2, -14.3006759552, -29.8140038906, -47.836, -24.3878},
      {1, -8.0902175332, -26.8466441193, 0, 0},
      {3, -1.5452584220, -23.7194597713, -4.8177379776, -25.2830519453},
      {1, 4.6652, -20.7521, 0, 0},
      {3, 17.5673514606, -13.5688098926, 9.9778, -15.1156},
      {1, 47.0632, 16.5752, 0, 0},
      {1, 27.10945, 25.38465, 0, 0},
  };
  std::vector<ContourElement> contour;
  PlanePoint at = Pt(27.10945, 25.38465);
  std::string text = "T3\r\nG0 X27.10945 Y25.38465 Z0\r\n";
  char line[160];
  for (const Step& s : steps) {
    if (s.g == 1) {
      std::snprintf(line, sizeof line, "%sG1 X%.10f Y%.10f F1000\r\n",
                    contour.empty() ? "G41 K8 " : "", s.x, s.y);
    } else {
      std::snprintf(line, sizeof line, "G%d X%.10f Y%.10f I%.10f J%.10f\r\n", s.g, s.x, s.y, s.i,
                    s.j);
    }
    text += line;
    contour.push_back({at, Pt(s.x, s.y), static_cast<int16_t>(s.g), Pt(s.i, s.j)});
    at = Pt(s.x, s.y);
  }
  text += "G40 G1 X0 Y0\r\nM30\r\n";
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  const IsopathRun run = RunIsopath({machine->Path(), folder.Write("NOTCH.PRG", text)});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("G2 X-28.9304278366 Y24.5016108172 I-23.2988000000 J22.7576500000 "
                         "(tool path cuts into the contour)"),
            std::string::npos)
      << run.err;
  const auto moves = PrintedMoves(run.out);
  ASSERT_EQ(moves.size(), 4u) << run.out;
  server_testing::ExpectClearOfContour(moves, 2, moves.size(), contour, 3.0, 1e-6);
}

// A triangular pocket entered on its first side 8 mm before a corner of 26.6 degrees, which the
// tool of radius 3 reaches only 12.7 mm short of: the entry runs to where the offsets of the
// side and of the next one cross, and the last line, back along the first side, ends there,
// where the cut began, not at its plain offset end 0.9 mm from the next side; so at every
// look-ahead depth, the element after the entry run (K3, K4) or not yet (the default) at G40.
TEST(IsopathTest, APocketEnteredBeforeACornerTooNarrowForTheToolEndsWhereItsCutBegan) {
  using server_testing::Move;
  const double root5 = std::sqrt(5.0);
  // The offsets y = 3, x = 3 and the side (40, 0) - (0, 20) moved 3 to its left.
  const PlanePoint k1{34.0 - 3.0 * root5, 3.0, 0.0};
  const PlanePoint k2{3.0, (37.0 - 3.0 * root5) / 2.0, 0.0};
  const std::vector<Move> expected = {{32, 0, 0, 0, 0},      {k1.p, k1.q, 1, 0, 0},
                                      {k2.p, k2.q, 1, 0, 0}, {3, 3, 1, 0, 0},
                                      {k1.p, k1.q, 1, 0, 0}, {20, 5, 1, 0, 0}};
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (const char* depth : {"", "K3 ", "K4 "}) {
    SCOPED_TRACE(depth);
    const std::string text = std::string("T3\r\nG0 X32 Y0 Z0\r\nG41 ") + depth +
                             "G1 X40 Y0 F1000\r\nG1 X0 Y20\r\nG1 X0 Y0\r\nG1 X32 Y0\r\n"
                             "G40 G1 X20 Y5\r\nM30\r\n";
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("POCKET.PRG", text)});
    ASSERT_EQ(run.code, 0) << run.err;
    ExpectMoves(PrintedMoves(run.out), expected, run.out);
  }
}

// A subprogram called twice within one compensated contour gives the same offsets both
// times, whatever the look-ahead's depth (K3 to K8 on G41, so that the look-ahead meets the
// subprogram's line again while the reader runs it the first time): the meander (0,0) (10,0)
// (10,10) (20,10) (20,0) (30,0) (30,10) (40,10), its two rises the subprogram's one line.
TEST(IsopathTest, ASubprogramCalledTwiceUnderCompensationGivesTheSameOffsets) {
  const std::vector<PlanePoint> meander = {{0, 0, 0},  {10, 0, 0}, {10, 10, 0}, {20, 10, 0},
                                           {20, 0, 0}, {30, 0, 0}, {30, 10, 0}, {40, 10, 0}};
  const PlanePoint exit{40, -10, 0};
  std::string text = "T3\r\n";
  std::vector<server_testing::Move> expected;
  for (int depth = 3; depth <= 8; ++depth) {
    text += "G0 X0 Y0 Z0\r\nG41 K" + std::to_string(depth) +
            " G1 X10 Y0 F1000\r\nLSUB\r\nG1 X20\r\nG1 Y0\r\nG1 X30\r\nLSUB\r\nG1 X40\r\n"
            "G40 G1 X40 Y-10\r\n";
    const auto path = PolylinePath(meander, 3.0, exit);
    expected.insert(expected.end(), path.begin(), path.end());
  }
  text += "M30\r\nL=SUB\r\nG1 Y10\r\nG32\r\n";
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  const IsopathRun run = RunIsopath({machine->Path(), folder.Write("SUB.PRG", text)});
  ASSERT_EQ(run.code, 0) << run.err;
  ExpectMoves(PrintedMoves(run.out), expected, run.out);
}

// One line run twice in a row under compensation, by a subprogram of one line called twice and
// by one call repeated (K2): the reader takes each pass's own ring entry, so the line runs
// twice, each time on its offset, and not a third time (the second pass's entry taken for the
// first, the line then read again from the file, uncompensated, into the part).
TEST(IsopathTest, ALineRunTwiceInARowUnderCompensationRunsTwiceOnItsOffset) {
  const std::vector<PlanePoint> stairs = {
      {0, 0, 0}, {10, 0, 0}, {20, 10, 0}, {30, 20, 0}, {40, 20, 0}};
  const PlanePoint exit{40, 30, 0};
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (const char* calls : {"LSUB\r\nLSUB\r\n", "LSUB K2\r\n"}) {
    SCOPED_TRACE(calls);
    const std::string text = std::string("T3\r\nG90 G0 X0 Y0 Z0\r\nG41 K8 G1 X10 Y0 F1000\r\n") +
                             calls +
                             "G90 G1 X40 Y20\r\nG40 G1 X40 Y30\r\nM30\r\nL=SUB\r\n"
                             "G91 G1 X10 Y10\r\nG32\r\n";
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("TWICE.PRG", text)});
    ASSERT_EQ(run.code, 0) << run.err;
    ExpectMoves(PrintedMoves(run.out), PolylinePath(stairs, 3.0, exit), run.out);
  }
}

// A subprogram written in G91 that ends with a G90 line of its own (no axis words), called
// twice under compensation, against the same meander written in G90 in the main program: the
// same path as the test's offsetter's, at every look-ahead depth, and no point of it nearer
// the contour than the radius. The main program's lines after each call name one axis only.
TEST(IsopathTest, AnIncrementalSubprogramUnderCompensationCutsAsTheContourInG90) {
  using server_testing::ContourElement;
  using server_testing::Pt;
  const std::vector<PlanePoint> meander = {{0, 0, 0},  {10, 0, 0}, {10, 10, 0}, {20, 10, 0},
                                           {20, 0, 0}, {30, 0, 0}, {30, 10, 0}, {40, 10, 0},
                                           {40, 0, 0}, {50, 0, 0}};
  const PlanePoint exit{50, -10, 0};
  std::vector<ContourElement> contour;
  for (size_t k = 1; k < meander.size(); ++k) {
    contour.push_back({meander[k - 1], meander[k], 1, {}});
  }
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (int depth = 3; depth <= 8; ++depth) {
    SCOPED_TRACE(depth);
    const std::string start =
        "T3\r\nG90 G0 X0 Y0 Z0\r\nG41 K" + std::to_string(depth) + " G1 X10 Y0 F1000\r\n";
    const std::string absolute = start +
                                 "G1 Y10\r\nG1 X20\r\nG1 Y0\r\nG1 X30\r\nG1 Y10\r\nG1 X40\r\n"
                                 "G1 Y0\r\nG1 X50\r\nG40 G1 X50 Y-10\r\nM30\r\n";
    const std::string incremental = start +
                                    "LSUB\r\nG1 X30\r\nLSUB\r\nG1 X50\r\nG40 G1 X50 Y-10\r\nM30\r\n"
                                    "L=SUB\r\nG91\r\nG1 Y10\r\nG1 X10\r\nG1 Y-10\r\nG90\r\nG32\r\n";
    const IsopathRun plain = RunIsopath({machine->Path(), folder.Write("ABS.PRG", absolute)});
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("INC.PRG", incremental)});
    ASSERT_EQ(plain.code, 0) << plain.err;
    ASSERT_EQ(run.code, 0) << run.err;
    const auto expected = PolylinePath(meander, 3.0, exit);
    ExpectMoves(PrintedMoves(plain.out), expected, plain.out);
    const auto moves = PrintedMoves(run.out);
    ExpectMoves(moves, expected, run.out);
    if (moves.size() == expected.size()) {
      server_testing::ExpectClearOfContour(moves, 2, moves.size() - 1, contour, 3.0, 1e-6);
    }
  }
}

// Lines without a move (a G90 line alone) right after the start line of the compensation, at
// a start that puts an element of its own into the ring before the next block (the arc a
// rapid approach leads to, the element after a Q3 approach line): the path is the one the
// program without them runs. The element went in behind those lines, where the reader did
// not find it: the arc or the first element ran nowhere.
TEST(IsopathTest, LinesWithoutAMoveAfterTheCompensationsStartLeaveItsPath) {
  struct Case {
    const char* name;
    std::string head;  // up to the start line
    std::string rest;  // the contour after it, and its exit
  };
  const std::vector<Case> cases = {
      {"arc start", "T3\r\nG90 G0 X0 Y0 Z0\r\nG41 G2 X20 Y0 I10 J0 F1000\r\n",
       "G1 X20 Y-20\r\nG1 X0 Y-20\r\nG40 G1 X-10 Y-20\r\nM30\r\n"},
      {"Q3 start", "T3\r\nG90 G0 X0 Y0 Z0\r\nG1 X0 Y10 F1000\r\nG41 Q3 G1 X20 Y10\r\n",
       "G1 X20 Y0\r\nG1 X0 Y-10\r\nG40 G1 X-10 Y-10\r\nM30\r\n"},
  };
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IsopathRun plain = RunIsopath({machine->Path(), folder.Write("P.PRG", c.head + c.rest)});
    ASSERT_EQ(plain.code, 0) << plain.err;
    for (const std::string blanks : {"G90\r\n", "G90\r\nG90\r\n"}) {
      const IsopathRun run =
          RunIsopath({machine->Path(), folder.Write("B.PRG", c.head + blanks + c.rest)});
      ASSERT_EQ(run.code, 0) << run.err;
      ExpectMoves(PrintedMoves(run.out), PrintedMoves(plain.out), run.out);
    }
  }
}

// Lines without a move that fill the look-ahead right after the start line, so that the start
// has not seen the next element when its block runs: the first
// corner, outside and wider than a right angle, must not run as the straight line between the
// two offset ends (0.69 from the corner under the radius 3). The run takes the path of the
// program without those lines, or is refused before that move, every move before it (after
// the entry) clear of the contour.
TEST(IsopathTest, LinesWithoutAMoveFillingTheLookAheadAtTheStartCutNoCorner) {
  using server_testing::ContourElement;
  using server_testing::Pt;
  struct Case {
    const char* name;
    int depth;
    int blanks;        // G90 lines after the start line
    std::string head;  // up to the start line, with "%K" for the depth word
    std::string rest;  // the contour after it, and its exit
    std::vector<ContourElement> contour;
  };
  const std::vector<ContourElement> q3 = {
      {Pt(0, 10), Pt(20, 10), 1, {}}, {Pt(20, 10), Pt(0, 0), 1, {}}, {Pt(0, 0), Pt(-10, 0), 1, {}}};
  const std::vector<ContourElement> line = {{Pt(0, 0), Pt(20, 0), 1, {}},
                                            {Pt(20, 0), Pt(0, -10), 1, {}},
                                            {Pt(0, -10), Pt(-10, -10), 1, {}}};
  const std::string q3Head = "T3\r\nG90 G0 X0 Y0 Z0\r\nG1 X0 Y10 F1000\r\nG41 %K Q3 G1 X20 Y10\r\n";
  const std::string q3Rest = "G1 X0 Y0\r\nG1 X-10 Y0\r\nG40 G1 X-10 Y-10\r\nM30\r\n";
  const std::string lineHead = "T3\r\nG90 G0 X0 Y0 Z0\r\nG41 %K G1 X20 Y0 F1000\r\n";
  const std::string lineRest = "G1 X0 Y-10\r\nG1 X-10 Y-10\r\nG40 G1 X-10 Y-20\r\nM30\r\n";
  const std::vector<Case> cases = {
      {"Q3 start K4, two lines", 4, 2, q3Head, q3Rest, q3},
      {"Q3 start K4, three lines", 4, 3, q3Head, q3Rest, q3},
      {"Q3 start K12, eleven lines", 12, 11, q3Head, q3Rest, q3},
      {"line start K4, three lines", 4, 3, lineHead, lineRest, line},
      {"line start K12, eleven lines", 12, 11, lineHead, lineRest, line},
  };
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = c.head;
    head.replace(head.find("%K"), 2, "K" + std::to_string(c.depth));
    std::string blanks;
    for (int k = 0; k < c.blanks; ++k) blanks += "G90\r\n";
    const IsopathRun plain = RunIsopath({machine->Path(), folder.Write("P.PRG", head + c.rest)});
    ASSERT_EQ(plain.code, 0) << plain.err;
    const IsopathRun run =
        RunIsopath({machine->Path(), folder.Write("B.PRG", head + blanks + c.rest)});
    const auto moves = PrintedMoves(run.out);
    if (run.code == 0) {
      ExpectMoves(moves, PrintedMoves(plain.out), run.out);
      continue;
    }
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("(tool path cuts into the contour)"), std::string::npos) << run.err;
    // The moves up to the entry's end: the rapid, the Q3 start's approach line, the entry.
    const size_t entered = c.head == q3Head ? 3 : 2;
    ASSERT_GE(moves.size(), entered) << run.out;
    server_testing::ExpectClearOfContour(moves, entered, moves.size(), c.contour, 3.0, 1e-6);
  }
}

// A ring whose places left the line read ahead after lines without a move (two G90 lines at
// K5) and a start that puts an element before it: the line waits for room rather than lose its
// own element to the start's element and its corner arc (the tool went from the corner arc
// straight to the next element's end). Every element's end runs, at each depth. (At K4 the
// two lines fill the look-ahead: see the test above.)
TEST(IsopathTest, TheLineReadAheadAfterLinesWithoutAMoveKeepsItsElement) {
  const std::unique_ptr<MachineCopy> machine = ContourMachine();
  TempFolder folder;
  for (int depth = 5; depth <= 6; ++depth) {
    SCOPED_TRACE(depth);
    const std::string program = "T3\r\nG90 G0 X0 Y0 Z0\r\nG1 X0 Y10 F1000\r\nG41 K" +
                                std::to_string(depth) +
                                " Q3 G1 X20 Y10\r\nG90\r\nG90\r\nG1 X0 Y0\r\nG1 X0 Y-10\r\n"
                                "G40 G1 X-10 Y-10\r\nM30\r\n";
    const IsopathRun run = RunIsopath({machine->Path(), folder.Write("K.PRG", program)});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto moves = PrintedMoves(run.out);
    ASSERT_GE(moves.size(), 3u) << run.out;
    // The corner of X0 Y0's element with the next, that element's plain end, the exit.
    const server_testing::Move tail[] = {
        {3.0, -1.854102, 1, 0, 0}, {3.0, -10.0, 1, 0, 0}, {-10.0, -10.0, 1, 0, 0}};
    for (size_t k = 0; k < 3; ++k) {
      const server_testing::Move& m = moves[moves.size() - 3 + k];
      EXPECT_NEAR(m.x, tail[k].x, 1e-6) << run.out;
      EXPECT_NEAR(m.y, tail[k].y, 1e-6) << run.out;
    }
  }
}

// ---- lathe roughing ----

// A roughing program over a profile of blocks N100 to N200 (given in order) of the stock of
// ROUGH.PRG (Z -40 to -8, X up to 50) with P2.
std::string RoughingProgram(const std::vector<std::string>& profile) {
  std::string text =
      "N10 G0 X60 Z-5 F300\r\nN20 G64 N200 N100 P2\r\nN30 X50 Z-40\r\nN40 X50 Z-8\r\n"
      "N50 X0 Z-8\r\nN60 G80\r\nN70 M30\r\n";
  for (const std::string& line : profile) text += line + "\r\n";
  return text;
}

// The passes of a printed roughing (cuts along Z from the stock's face at Z-8): their X levels.
std::vector<double> PassLevels(const std::string& toolpath) {
  std::vector<double> levels;
  std::map<char, double> at;
  for (PrintedElement& e : PrintedElements(toolpath)) {
    if (e.kind == "G1" && std::fabs(e.end['X'] - at['X']) < 1e-9 && std::fabs(at['Z'] + 8) < 1e-9) {
      levels.push_back(e.end['X']);
    }
    at = e.end;
  }
  return levels;
}

// A profile written from either end is roughed alike: ROUGH.PRG's own profile and a plain
// shoulder (face at Z-10 up to X30, then X30 to Z-40), each forwards and backwards, give the
// same print; each pass at most P (2) below the one before; the shoulder's passes above it run
// to its far end Z-40, those below it to the face.
TEST(IsopathTest, ARoughingProfileWrittenFromEitherEndGivesTheSamePasses) {
  struct Case {
    const char* name;
    std::vector<std::string> forwards;
    std::vector<std::string> backwards;
  };
  const std::vector<Case> cases = {
      {"ROUGH.PRG",
       {"N100 G0 X0 Z-10", "N110 G1 X20", "N120 Z-30", "N200 G3 X40 Z-40 I20 K-40"},
       {"N100 G0 X40 Z-40", "N110 G2 X20 Z-30 I20 K-40", "N120 G1 Z-10", "N200 X0"}},
      {"shoulder",
       {"N100 G0 X0 Z-10", "N110 G1 X30", "N200 Z-40"},
       {"N100 G0 X30 Z-40", "N110 G1 Z-10", "N200 X0"}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto print = [&](const std::vector<std::string>& profile) {
      const IsopathRun run = RunIsopath(
          {VELOMARCH_MACHINE_DIR, folder.Write("R.PRG", RoughingProgram(profile)), "lathe"});
      EXPECT_EQ(run.code, 0) << run.err;
      return run.out.substr(run.out.find('\n'));  // the header names the file
    };
    const std::string forwards = print(c.forwards);
    EXPECT_EQ(print(c.backwards), forwards);
    const std::vector<double> levels = PassLevels(forwards);
    ASSERT_GT(levels.size(), 5u) << forwards;
    for (size_t i = 1; i < levels.size(); ++i) {
      EXPECT_LE(levels[i - 1] - levels[i], 2.0 + 1e-6) << "pass " << i << "\n" << forwards;
    }
  }
  const IsopathRun shoulder = RunIsopath(
      {VELOMARCH_MACHINE_DIR, folder.Write("S.PRG", RoughingProgram(cases[1].backwards)), "lathe"});
  std::map<char, double> at;
  for (PrintedElement& e : PrintedElements(shoulder.out)) {
    if (e.kind == "G1" && std::fabs(e.end['X'] - at['X']) < 1e-9 && std::fabs(at['Z'] + 8) < 1e-9) {
      EXPECT_NEAR(e.end['Z'], e.end['X'] >= 15.0 ? -40.0 : -10.0, 1e-6) << e.line;
    }
    at = e.end;
  }
}

// A profile's jumps and calls are followed as the reader follows them: a jump over a line, a
// call of a range written after the profile, a call of another program file (its end the
// return) each rough as the profile written out.
TEST(IsopathTest, ARoughingProfileFollowsItsJumpsAndCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> profile;
  };
  const std::vector<Case> cases = {
      {"a jump over a line",
       {"N100 G0 X0 Z-10", "N110 G1 X20", "N112 G79 N120", "N114 G1 X99 Z-99", "N120 Z-30",
        "N200 G3 X40 Z-40 I20 K-40"}},
      {"a range call",
       {"N100 G0 X0 Z-10", "N110 G1 X20", "N115 G77 N300 N300", "N200 G3 X40 Z-40 I20 K-40",
        "N300 G1 Z-30"}},
      {"a call of another file",
       {"N100 G0 X0 Z-10", "N110 G1 X20", "N115 G77 H7", "N200 G3 X40 Z-40 I20 K-40"}},
  };
  // The called file in the lathe's program folder.
  const MachineCopy machine({{"TORNIO/7.PRG", "G1 X20\r\nZ-30\r\n"}});
  TempFolder folder;
  const auto print = [&](const std::vector<std::string>& profile) {
    const IsopathRun run =
        RunIsopath({machine.Path(), folder.Write("R.PRG", RoughingProgram(profile)), "lathe"});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out.substr(std::min(run.out.size(), run.out.find('\n')));
  };
  const std::string written =
      print({"N100 G0 X0 Z-10", "N110 G1 X20", "N120 Z-30", "N200 G3 X40 Z-40 I20 K-40"});
  ASSERT_GT(PassLevels(written).size(), 5u) << written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(print(c.profile), written);
  }
}

// A roughing cycle that cannot rough is refused with 180 and its line, the run ending with 1:
// the program's end before G80 and a stock of two points.
TEST(IsopathTest, ARoughingCycleWithoutG80OrWithoutStockIsRefused) {
  struct Case {
    const char* name;
    std::string program;
    const char* line;
  };
  const std::string profile =
      "N100 G0 X0 Z-10\r\nN110 G1 X20\r\nN120 Z-30\r\nN200 G3 X40 Z-40 I20 K-40\r\n";
  const std::vector<Case> cases = {
      {"no G80",
       "N10 G0 X60 Z-5 F300\r\nN20 G64 N200 N100 P2\r\nN30 X50 Z-40\r\nN40 X50 Z-8\r\n"
       "N50 X0 Z-8\r\nN70 M30\r\n" +
           profile,
       "N70 M30 (G64 without G80)"},
      {"two stock points",
       "N10 G0 X60 Z-5 F300\r\nN20 G64 N200 N100 P2\r\nN30 X50 Z-40\r\nN40 X50 Z-8\r\n"
       "N60 G80\r\nN70 M30\r\n" +
           profile,
       "N60 G80 (fewer than three stock points)"},

  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IsopathRun run =
        RunIsopath({VELOMARCH_MACHINE_DIR, folder.Write("R.PRG", c.program), "lathe"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("Errore nell'interpretazione dell'istruzione ISO"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("\n6 "), std::string::npos) << "no roughing ran:\n" << run.out;
  }
}

// N10 G79 N10 jumps to itself for ever: the run is given up with 3, the channel ended (no
// leak). A loop that moves is given up at the block bound of sistema.txt's [Isopath].
TEST(IsopathTest, ARunThatDoesNotEndIsGivenUpWithThree) {
  const IsopathRun run = RunIsopath({VELOMARCH_MACHINE_DIR, (kData / "LOOP.F").string(), "drill"});
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.err.find("an endless jump"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("1 G0 X1.000000 Y1.000000"), std::string::npos) << run.out;

  MachineCopy bounded(
      {{"sistema.txt", TempFolder::Read(std::string(VELOMARCH_MACHINE_DIR) + "/sistema.txt") +
                           "[Isopath]\r\nMaxBlocchi=50\r\n"}});
  TempFolder folder;
  const std::string program =
      folder.Write("MOVES.F", "N10 G1 X1 F100\r\nG1 X2\r\nG79 N10\r\nM30\r\n");
  const IsopathRun moving = RunIsopath({bounded.Path(), program, "drill"});
  EXPECT_EQ(moving.code, 3) << moving.err;
  EXPECT_NE(moving.err.find("did not end within 50 blocks"), std::string::npos) << moving.err;
}

// A dwell, by its default second and by a time, passes: the device answers it at once.
TEST(IsopathTest, ADwellPassesOnEveryHeadKind) {
  struct Case {
    const char* head;
    const char* name;
    const char* program;
    const char* after;  // the element behind the dwell
  };
  for (const Case& c :
       {Case{"cnc", "DWELL.PRG", "G0 X0 Y0 Z0\r\nG1 X10 F100\r\nG4 P1\r\nG4\r\nG1 X20\r\nM30\r\n",
             "\n5 G1 X20.000000"},
        Case{"drill", "DWELL.F", "G0 X0 Y0\r\nG1 X10 F100\r\nG4 P1\r\nG4\r\nG1 X20\r\nM30\r\n",
             "\n5 G1 X20.000000"},
        Case{"lathe", "DWELL.PRG", "G0 X20 Z2\r\nG1 Z-10 F300\r\nG4 F1\r\nG4\r\nG1 Z-20\r\nM30\r\n",
             "\n5 G1 X10.000000 Z-20.000000"}}) {
    const IsopathRun run = RunProgramText(c.name, c.program, c.head);
    EXPECT_EQ(run.code, 0) << c.head << ": " << run.err;
    EXPECT_NE(run.out.find(c.after), std::string::npos) << c.head << ":\n" << run.out;
  }
}

// Program texts at the edges of what the readers take, on every head kind: each ends as a
// program does (0 with its elements, or 1 with message 180 quoting the refused line), never
// by the sanitizer build's abort.
TEST(IsopathTest, ProgramsAtTheReadersEdgesEndCleanlyOnEveryHeadKind) {
  struct Case {
    const char* head;
    const char* program;
    int code;
    const char* printed;  // in the toolpath (code 0) or on stderr (code 1)
  };
  const Case cases[] = {
      // A block number past 32 bits: its block still moves.
      {"cnc", "N11111111111 G1 X1 F100\r\nM30\r\n", 0,
       "\n1 G1 X1.000000 Y0.000000 Z0.000000 F100.000000\n"},
      {"drill", "N11111111111 G1 X1 F100\r\nM30\r\n", 0,
       "\n1 G1 X1.000000 Y0.000000 F100.000000\n"},
      {"lathe", "N11111111111 G1 X1 F100\r\nM30\r\n", 0,
       "\n1 G1 X0.500000 Z0.000000 F100.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + ": " + c.program);
    const bool drill = std::string(c.head) == "drill";
    const IsopathRun run = RunProgramText(drill ? "EDGE.F" : "EDGE.PRG", c.program, c.head);
    EXPECT_EQ(run.code, c.code) << run.err;
    const std::string& printed = c.code == 0 ? run.out : run.err;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << run.out << run.err;
  }
}

// The queue query answers the moves each handle was sent as read: the drilling head's motion
// ring passes its blocks and never overflows (which would be logged) on a long program.
TEST(IsopathTest, ALongDrillingProgramPassesItsMotionBlocks) {
  TempFolder folder;
  std::string text = "G0 X0 Y0\r\nG1 X1 F500\r\n";
  for (int i = 2; i < 202; ++i) {
    text += "G1 X" + std::to_string(i) + " Y" + std::to_string(i % 2) + "\r\n";
  }
  const std::string program = folder.Write("MANY.F", text + "M30\r\n");
  const IsopathRun run = RunIsopath({VELOMARCH_MACHINE_DIR, program, "drill"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "") << "nothing logged";
  EXPECT_NE(run.out.find("\n202 G1 X201.000000 Y1.000000 F500.000000\n"), std::string::npos);
}

TEST(IsopathTest, AMissingProgramOrHeadExitsWithOne) {
  const IsopathRun program = RunIsopath({VELOMARCH_MACHINE_DIR, "NONE.PRG"});
  EXPECT_EQ(program.code, 1);
  EXPECT_NE(program.err.find("no program NONE.PRG"), std::string::npos) << program.err;
  const IsopathRun head = RunIsopath({VELOMARCH_MACHINE_DIR, "DEMO.PRG", "lathe7"});
  EXPECT_EQ(head.code, 1);
  EXPECT_NE(head.err.find("no such head"), std::string::npos) << head.err;
}

TEST(IsopathTest, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {VELOMARCH_MACHINE_DIR},
                                               {VELOMARCH_MACHINE_DIR, "DEMO.PRG", "planer"},
                                               {"/nonexistent", "DEMO.PRG"}}) {
    const IsopathRun run = RunIsopath(args);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("usage: isopath"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
}

TEST(IsopathTest, TheMachineFolderIsLeftAsItWas) {
  MachineCopy copy;
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(copy.Path())) {
      if (entry.is_regular_file()) files[entry.path().string()] = TempFolder::Read(entry.path());
    }
    return files;
  };
  const auto before = snapshot();
  ASSERT_EQ(RunIsopath({copy.Path(), "DEMO.PRG"}).code, 0);
  EXPECT_EQ(snapshot(), before) << "tables, restart block and log went to the scratch copy";
}

}  // namespace
