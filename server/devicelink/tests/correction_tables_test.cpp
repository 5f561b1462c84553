/*
 * Checks how text blocks of axis corrections become driver commands, one record for each block
 * that is sent. The text goes through the reader, which evaluates the points, and a recording link
 * keeps the resulting bytes for the tests to read at fixed offsets. A physical record has a
 * 32-byte header and 16 bytes a point, a matrix record 64 and 48. Trouble shows up elsewhere, as
 * notices to the user or as log lines. The drive buses are shared state, so the fixture resets
 * them before and after a test.
 */
#include "server/devicelink/correction_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/system_elements.h"
#include "server/devicelink/axis_declarations.h"
#include "server/devicelink/drive_buses.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/machine_folder.h"
#include "server/testing/recording_driver_link.h"

namespace {

using server_testing::Crlf;
using server_testing::FieldAt;
using server_testing::NameAt;
using server_testing::RecordedCommand;

constexpr int16_t kPhysical = -18;
constexpr int16_t kMatrix = -22;

// n physical point lines "i=i*2", i from 1.
std::string PhysicalPoints(int n) {
  std::string lines;
  for (int i = 1; i <= n; ++i) lines += std::to_string(i) + "=" + std::to_string(i) + "*2\r\n";
  return lines;
}

// n matrix point lines "i,i=i" (two inputs, one corrected).
std::string MatrixPoints(int n) {
  std::string lines;
  for (int i = 1; i <= n; ++i)
    lines += std::to_string(i) + "," + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  return lines;
}

// A which of 0 is the value left of "=", 1 the one right of it. Points count from 0, so the 2000th
// starts at byte 32 + 16 x 1999 = 32016.
double PhysicalValue(const RecordedCommand& table, int point, int which) {
  return FieldAt<double>(table.bytes, 32 + 16 * point + 8 * which);
}

// A point is six doubles, three input slots and then three corrected ones, however few names the
// block has. The first corrected value is therefore which 3, even with one input.
double MatrixValue(const RecordedCommand& table, int point, int which) {
  return FieldAt<double>(table.bytes, 64 + 48 * point + 8 * which);
}

class CorrectionTablesTest : public server_testing::ElementTablesTest {
 protected:
  CorrectionTablesTest() { ResetDriveBuses(); }
  ~CorrectionTablesTest() override { ResetDriveBuses(); }
  void Send(const std::string& text) {
    CorrectionTextInput input(text);
    SendAxisCorrectionTables(input);
  }
  std::vector<win32::Notice> Notices() { return notifier_->Notices(); }

  // Keeps recording across calls of Send, so the counts in a test that sends twice are totals.
  server_testing::RecordingDriverLink link_;
};

// The header and 3 x 16 bytes make 80, which the record repeats in its size field at 10. A left
// side that does not evaluate counts as 0 and does not cost the block its point.
TEST_F(CorrectionTablesTest, AThreePointPhysicalBlockIsOneRecordOf80Bytes) {
  Send(Crlf({"// table of X", "PHYSICAL_AXIS_NAME( CORRECTED = \"X\" , INPUT = \"Y\" )", "{",
             "1 = 0.5", "X=10*2", "-3=-(1+1)", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  const RecordedCommand& table = tables[0];
  EXPECT_EQ(table.Code(), kPhysical);
  EXPECT_EQ(table.Id(), -1);
  ASSERT_EQ(table.bytes.size(), 80u);
  EXPECT_EQ(FieldAt<uint16_t>(table.bytes, 10), 80);
  EXPECT_EQ(FieldAt<int16_t>(table.bytes, 12), 0);
  EXPECT_EQ(NameAt(table.bytes, 14), "X");
  EXPECT_EQ(NameAt(table.bytes, 22), "Y");
  EXPECT_EQ(FieldAt<int16_t>(table.bytes, 30), 3);
  EXPECT_DOUBLE_EQ(PhysicalValue(table, 0, 0), 1.0);
  EXPECT_DOUBLE_EQ(PhysicalValue(table, 0, 1), 0.5);
  EXPECT_DOUBLE_EQ(PhysicalValue(table, 1, 0), 0.0);  // "X" does not evaluate
  EXPECT_DOUBLE_EQ(PhysicalValue(table, 1, 1), 20.0);
  EXPECT_DOUBLE_EQ(PhysicalValue(table, 2, 0), -3.0);
  EXPECT_DOUBLE_EQ(PhysicalValue(table, 2, 1), -2.0);
  EXPECT_TRUE(Notices().empty());
}

// Marker and plain forms share a command code, so the field at 12 has to tell them apart, 1
// against 0.
TEST_F(CorrectionTablesTest, MarkerFormsSendKindOne) {
  Send(Crlf({"PHYSICAL_AXIS_NAME_MARKER(CORRECTED=\"Z\",INPUT=\"Z\")", "{", "1=2", "}",
             "MATRIX_AXIS_NAME_MARKER(CORRECTED=\"Z\",INPUT=\"Z\")", "{", "1=2", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].Code(), kPhysical);
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 12), 1);
  EXPECT_EQ(tables[1].Code(), kMatrix);
  EXPECT_EQ(FieldAt<int16_t>(tables[1].bytes, 12), 1);
}

// The limit is 2000 points, 32 + 16 x 2000 = 32032 bytes. The line after them closes the block,
// and stray points must then be skipped up to the next header, or Y would hold more than its one
// point.
TEST_F(CorrectionTablesTest, TwoThousandPointsAreSentAtTheNextLineWithoutAClosingBrace) {
  Send("PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")\r\n{\r\n" + PhysicalPoints(2000) +
       "9999=9999\r\n5=5\r\n" +  // the first ends the block; both are outside it
       Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"Y\",INPUT=\"Y\")", "{", "7=8", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_EQ(tables[0].bytes.size(), 32032u);
  EXPECT_EQ(FieldAt<uint16_t>(tables[0].bytes, 10), 32032);
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 30), 2000);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 1999, 0), 2000.0);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 1999, 1), 4000.0);
  EXPECT_EQ(NameAt(tables[1].bytes, 14), "Y");
  EXPECT_EQ(FieldAt<int16_t>(tables[1].bytes, 30), 1);
}

// The names decide the slots: one input and two corrected axes make three values a point, so 1, 2
// and 3 go to slots 0, 3 and 4. A comma and "=" separate values alike.
TEST_F(CorrectionTablesTest, MatrixValuesBeyondTheNamesAreZero) {
  Send(Crlf({"MATRIX_AXIS_NAME(CORRECTED=\"X,Y\",INPUT=\"Z\")", "{", "1,2,3", "4=5,6", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  const RecordedCommand& table = tables[0];
  EXPECT_EQ(table.Code(), kMatrix);
  ASSERT_EQ(table.bytes.size(), 64u + 2 * 48u);
  EXPECT_EQ(FieldAt<int16_t>(table.bytes, 12), 0);
  EXPECT_EQ(NameAt(table.bytes, 14), "X");
  EXPECT_EQ(NameAt(table.bytes, 22), "Y");
  EXPECT_EQ(NameAt(table.bytes, 30), "");
  EXPECT_EQ(NameAt(table.bytes, 38), "Z");
  EXPECT_EQ(NameAt(table.bytes, 46), "");
  EXPECT_EQ(NameAt(table.bytes, 54), "");
  EXPECT_EQ(FieldAt<int16_t>(table.bytes, 62), 2);
  const double expected[2][6] = {{1, 0, 0, 2, 3, 0}, {4, 0, 0, 5, 6, 0}};
  for (int point = 0; point < 2; ++point) {
    for (int value = 0; value < 6; ++value) {
      EXPECT_DOUBLE_EQ(MatrixValue(table, point, value), expected[point][value])
          << point << "/" << value;
    }
  }
}

// The size field has 16 bits: 64 + 48 x 1363 = 65488 fits, while one point more makes 65536, which
// does not. The shortened table is still sent, and the notice ends in code 0 as no refusal was set
// up.
TEST_F(CorrectionTablesTest, AMatrixBlockIsCutAt1363PointsAndTheCutReported) {
  Send("MATRIX_AXIS_NAME(CORRECTED=\"Z\",INPUT=\"X,Y\")\r\n{\r\n" + MatrixPoints(1400) + "}\r\n");
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(tables[0].bytes.size(), 65488u);
  EXPECT_EQ(FieldAt<uint16_t>(tables[0].bytes, 10), 65488);
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 62), 1363);
  EXPECT_DOUBLE_EQ(MatrixValue(tables[0], 1362, 0), 1363.0);
  EXPECT_DOUBLE_EQ(MatrixValue(tables[0], 1362, 3), 1363.0);
  const std::vector<win32::Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, "Periferiche Velomarch\x99");
  // Three corrected names are listed, each followed by a return, so the two empty ones leave bare
  // returns.
  EXPECT_EQ(notices[0].text, "Errore nel caricamento correzioni asse:\rZ\r\r\rCodice errore:0");
}

// The driver's 1001 appears in the notice as its error code. NoMessageBox silences the notice
// only: the second table is still sent.
TEST_F(CorrectionTablesTest, ARefusedMatrixTableIsReportedUnlessNoMessageBox) {
  link_.Answer(kMatrix, {{1001, 0}});
  const std::string block =
      Crlf({"MATRIX_AXIS_NAME(CORRECTED=\"A,B,C\",INPUT=\"D\")", "{", "1=2,3,4", "}"});
  Send(block);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].text,
            "Errore nel caricamento correzioni asse:\rA\rB\rC\rCodice errore:1001");

  Settings().NoMessageBox = 1;
  Send(block);
  EXPECT_EQ(Notices().size(), 1u);
  EXPECT_EQ(link_.WithCode(kMatrix).size(), 2u);
}

// The same 1001 that brings up a notice for a matrix table passes without one here.
TEST_F(CorrectionTablesTest, ARefusedPhysicalTableIsNotReported) {
  link_.Answer(kPhysical, {{1001, 0}});
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "1=2", "}"}));
  EXPECT_EQ(link_.Commands().size(), 1u);
  EXPECT_TRUE(Notices().empty());
}

// The axis declared with 262 holds a block back both as corrected axis and as input. Its points
// must still be consumed: the one record sent starts with 3, not 1.
TEST_F(CorrectionTablesTest, ABlockOfAnEtelAxisIsReadButNotSent) {
  LoadText(Crlf({"i=PHYSICAL_AXIS_NAME(\"E1\")", "b={", "KIND_BOARD_TRANSDUCERPOSITION=262", "e=}",
                 "i=PHYSICAL_AXIS_NAME(\"X\")", "b={", "KIND_BOARD_TRANSDUCERPOSITION=5", "e=}"}));
  ASSERT_EQ(AxisCount, 2);
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"E1\",INPUT=\"X\")", "{", "1=2", "}",
             "PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"E1\")", "{", "1=2", "}",
             "PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "3=4", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 0, 0), 3.0);
}

// A name field has 8 bytes, 14 to 21, so seven characters and a terminator fit. One overlong input
// is enough to hold back a matrix block. The notice lists the corrected axes, hence X and not
// LONGNAME, and has no error code because nothing was sent.
TEST_F(CorrectionTablesTest, ANameOfEightCharactersKeepsItsBlockFromTheDriver) {
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"ABCDEFGH\",INPUT=\"X\")", "{", "1=2", "}",
             "MATRIX_AXIS_NAME(CORRECTED=\"X\",INPUT=\"Y,LONGNAME\")", "{", "1,2=3", "}",
             "PHYSICAL_AXIS_NAME(CORRECTED=\"ABCDEFG\",INPUT=\"X\")", "{", "5=6", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(NameAt(tables[0].bytes, 14), "ABCDEFG");
  const std::vector<win32::Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].text, "Errore nel caricamento correzioni asse:\rABCDEFGH\r");
  EXPECT_EQ(notices[1].text, "Errore nel caricamento correzioni asse:\rX\r\r\r");
}

// A point is complete by its number of values, not by the end of a line. The matrix block needs
// three and gathers 7, 8 and 9 from three lines into one point.
TEST_F(CorrectionTablesTest, MissingValuesComeFromTheNextLine) {
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "1=", "2", "3=4", "}",
             "MATRIX_AXIS_NAME(CORRECTED=\"X,Y\",INPUT=\"Z\")", "{", "7,", "8", "9", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_EQ(FieldAt<int16_t>(tables[0].bytes, 30), 2);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 0, 0), 1.0);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 0, 1), 2.0);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 1, 0), 3.0);
  ASSERT_EQ(FieldAt<int16_t>(tables[1].bytes, 62), 1);
  EXPECT_DOUBLE_EQ(MatrixValue(tables[1], 0, 0), 7.0);
  EXPECT_DOUBLE_EQ(MatrixValue(tables[1], 0, 3), 8.0);
  EXPECT_DOUBLE_EQ(MatrixValue(tables[1], 0, 4), 9.0);
}

// The end of the input closes a block as a brace would. Two whole points give 32 + 2 x 16 = 64
// bytes.
TEST_F(CorrectionTablesTest, ABlockOpenAtTheEndIsSentAsReadWithoutItsUnfinishedPoint) {
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "1=2", "3=4", "5="}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 30), 2);
  EXPECT_EQ(tables[0].bytes.size(), 64u);
}

// A new header ends the block before it. A has not reached its "{" and is dropped with a log
// entry, while B is open and goes out with its one point. C has the brace on the header line
// itself.
TEST_F(CorrectionTablesTest, DamagedBlocksNeverTakeAnotherBlocksPoints) {
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"A\",INPUT=\"A\")",              // no "{": dropped
             "PHYSICAL_AXIS_NAME(CORRECTED=\"B\",INPUT=\"B\")", "{", "1=2",  // no "}"
             "PHYSICAL_AXIS_NAME(CORRECTED=\"C\",INPUT=\"C\"){", "3=4", "5=6", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(NameAt(tables[0].bytes, 14), "B");
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 30), 1);
  EXPECT_EQ(NameAt(tables[1].bytes, 14), "C");
  EXPECT_EQ(FieldAt<int16_t>(tables[1].bytes, 30), 2);
  EXPECT_NE(Log().find("has no \"{\""), std::string::npos);
}

// The comment runs to 155 characters and ends in the shape of a point. If its tail were taken for
// a line of its own, the count would be 3.
TEST_F(CorrectionTablesTest, ALongCommentInsideAPointListIsNoPoint) {
  Send(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "1=2",
             "//" + std::string(150, '-') + "7=7", "3=4", "}"}));
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 30), 2);
  EXPECT_DOUBLE_EQ(PhysicalValue(tables[0], 1, 0), 3.0);
}

// Fails with a read error after the given bytes.
class FailingInput final : public CorrectionInput {
 public:
  explicit FailingInput(std::string text) : text_(std::move(text)) {}
  int NextByte() override {
    // The cast keeps bytes above 127 from turning negative where char is signed, so they stay
    // apart from a negative status.
    if (next_ < text_.size()) return static_cast<unsigned char>(text_[next_++]);
    return kReadError;
  }

 private:
  std::string text_;
  size_t next_ = 0;
};

// The last line holds two values but no line end, so it is not taken as a point. What was read
// before it is still sent, and the notice quotes the unfinished text.
TEST_F(CorrectionTablesTest, AReadErrorReports177AndSendsTheOpenBlockAsRead) {
  FailingInput input(Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "1=2"}) +
                     "3=4.");
  SendAxisCorrectionTables(input);
  const std::vector<RecordedCommand> tables = link_.Commands();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(tables[0].bytes, 30), 1);  // the half-read line is not a point
  const std::vector<win32::Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Errore nella lettura dei parametri compensazione\r3=4.");
}

// The path is set once and used twice. The first call finds no file, the second does, so a failed
// opening must not be remembered between calls.
TEST(CorrectionFile, TheFileOfTheSettingsIsReadAndAMissingOneSendsNothing) {
  server_testing::ScopedMachineFolder machine;
  server_testing::RecordingDriverLink link;
  Settings().FileCorrezione = "Correz.txt";
  Settings().FileCorrezionePath = SettingsFilePath("Correz.txt");
  SendAxisCorrectionTables();
  EXPECT_TRUE(link.Commands().empty());

  machine.WriteSystemFile(
      "Correz.txt", Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"X\",INPUT=\"X\")", "{", "1=2", "}"}));
  SendAxisCorrectionTables();
  ASSERT_EQ(link.Commands().size(), 1u);
  EXPECT_EQ(link.Commands()[0].Code(), kPhysical);
}

}  // namespace
