/*
 * Checks how a text table of instructions is loaded and searched. A test writes the text into a
 * machine folder, loads it, looks names up and compares the codes, the row count or the event log
 * with fixed values. The first line of the text gives the number of rows and how many bytes of a
 * name are compared; each further line holds a name, a caret, the family and the code. Rows are
 * expected in ascending byte order, and a break in it is logged while the rows stay as written.
 */
#include "server/config/instruction_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/records/event_log.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

using server_testing::ReadWholeFile;

// The folder is declared before the table, so it is built first and destroyed last; TearDown
// empties the table while the folder still exists.
class InstructionTableTest : public ::testing::Test {
 protected:
  void TearDown() override { table.Clear(); }

  // Writes the file into the system folder and loads it.
  void LoadText(const std::string& bytes) {
    machine.WriteSystemFile("TabIstr.txt", bytes);
    table.Load("C:\\SISTEMA\\TabIstr.txt");
  }
  // Key zero-filled behind its text, as the compilers pass it.
  bool Finds(const std::string& name, uint32_t* family = nullptr, uint32_t* code = nullptr) {
    // At most 23 bytes are copied, so the last of the 24 stays zero. With width 3, "ON" is
    // compared as O, N, 0 and differs from a row whose name ends in a blank.
    char key[24] = {};
    std::memcpy(key, name.data(), std::min(name.size(), sizeof key - 1));
    uint32_t f = 0, c = 0;
    const int found = table.Find(key, &f, &c);
    if (family != nullptr) *family = f;
    if (code != nullptr) *code = c;
    return found == 1;
  }
  std::string Log() const {
    const std::string path = EventLogPath();
    // Without a log file the text is empty, so a check that a word is absent also holds when
    // nothing was logged.
    return server_testing::FileExists(path) ? ReadWholeFile(path) : std::string();
  }

  server_testing::ScopedMachineFolder machine;
  CInstructionTable table;
};

TEST_F(InstructionTableTest, CodesPackTheirLettersFromTheLowestByteBlankFilled) {
  // P (0x50) fills the lowest byte, C (0x43) the next, and blanks (0x20) the upper two.
  EXPECT_EQ(PackInstructionCode("PC"), 0x20204350u);
  EXPECT_EQ(PackInstructionCode("LM"), 0x20204D4Cu);
  EXPECT_EQ(PackInstructionCode("END"), 0x20444E45u);
  EXPECT_EQ(PackInstructionCode("A"), 0x20202041u);
  EXPECT_EQ(PackInstructionCode("LBLN"), 0x4E4C424Cu);
}

TEST_F(InstructionTableTest, CrAndCrLfFilesGiveTheSameRowsAndALastRowWithoutCrStaysEmpty) {
  const std::string rows[] = {"3,3", "END^PC END", "LET^LM LET", "MOV^MO MOV"};
  std::string cr, crlf;
  for (const std::string& row : rows) {
    cr += row + "\r";
    crlf += row + "\r\n";
  }
  // The header still promises three rows: MOV is not taken over, yet its zeroed row is counted.
  cr.pop_back();  // the last row loses its CR
  crlf.resize(crlf.size() - 2);
  for (const std::string& file : {cr, crlf}) {
    LoadText(file);
    ASSERT_EQ(table.RowCount(), 3);
    EXPECT_EQ(table.CompareWidth(), 3);
    uint32_t family = 0, code = 0;
    EXPECT_TRUE(Finds("END", &family, &code));
    EXPECT_EQ(family, 0x20204350u);
    EXPECT_EQ(code, 0x20444E45u);
    EXPECT_TRUE(Finds("LET", &family, &code));
    EXPECT_EQ(family, 0x20204D4Cu);
    EXPECT_FALSE(Finds("MOV"));
    const InstructionTableRow& last = table.Rows()[2];
    EXPECT_EQ(last.name[0], '\0');
    EXPECT_EQ(last.familyCode, 0u);
  }
}

// Rows are sorted by unsigned bytes: a name with a byte above 0x7F sorts after the letters.
TEST_F(InstructionTableTest, NamesCompareAsUnsignedBytes) {
  // As a signed char 0xC0 would be -64 and sort before A (65), and this file would be logged as
  // out of order.
  LoadText("4,3\r\nABC^LM ABC\r\nMOV^MO MOV\r\nZZZ^LM ZZZ\r\n\xC0XY^LM HIG\r\n");
  ASSERT_EQ(table.RowCount(), 4);
  uint32_t code = 0;
  for (const char* name : {"ABC", "MOV", "ZZZ"}) EXPECT_TRUE(Finds(name)) << name;
  EXPECT_TRUE(Finds("\xC0XY", nullptr, &code));
  EXPECT_EQ(code, PackInstructionCode("HIG"));
  EXPECT_FALSE(Finds("\xC0XZ"));
  EXPECT_EQ(Log().find("non in ordine"), std::string::npos) << Log();
}

TEST_F(InstructionTableTest, TheWidthDecidesHowMuchOfTheKeyIsCompared) {
  LoadText("2,3\r\nMOV^MO MOV\r\nON ^IO ON\r\n");
  uint32_t code = 0;
  EXPECT_TRUE(Finds("MOVX", nullptr, &code));
  EXPECT_EQ(code, 0x20564F4Du);
  EXPECT_TRUE(Finds("ON ", nullptr, &code));
  EXPECT_EQ(code, 0x20204E4Fu);  // two letters, two blanks
  EXPECT_FALSE(Finds("ON"));     // the zero behind it is compared
}

TEST_F(InstructionTableTest, EmptyMissingAndOddFilesFindNothingOrAreCut) {
  table.Load("C:\\SISTEMA\\NONE.txt");
  EXPECT_EQ(table.RowCount(), 0);
  EXPECT_FALSE(Finds("MOV"));
  EXPECT_NE(Log().find("NONE.txt"), std::string::npos) << Log();

  LoadText("0,3\r\nMOV^MO MOV\r\n");
  EXPECT_EQ(table.RowCount(), 0);
  EXPECT_FALSE(Finds("MOV"));
  LoadText("-4,3\r\nMOV^MO MOV\r\n");
  EXPECT_EQ(table.RowCount(), 0);
  LoadText("1,3");  // no CR: the first line is not read
  EXPECT_EQ(table.RowCount(), 0);

  // Width 40 is cut to 24, the size of the key in Finds, so the zeros behind MOV are compared too.
  LoadText("1,40\r\nMOV^MO MOV\r\n");
  EXPECT_EQ(table.CompareWidth(), 24);
  EXPECT_TRUE(Finds("MOV"));

  // A name over 23 characters is cut; a line over 127 is cut and the rest of it skipped.
  const std::string longName(30, 'N');
  LoadText("2,24\r\n" + longName + "^LM LET\r\n" + "ZZZ^LM SET" + std::string(200, ' ') +
           "TAIL\r\n");
  EXPECT_EQ(std::string(table.Rows()[0].name), std::string(23, 'N'));
  EXPECT_TRUE(Finds(std::string(23, 'N')));
  EXPECT_TRUE(Finds("ZZZ"));
  EXPECT_EQ(table.Rows()[1].instructionCode, 0x20544553u);
}

TEST_F(InstructionTableTest, AnUnsortedFileIsLoggedAtItsFirstBadRowAndKeptAsWritten) {
  LoadText("4,3\r\nEND^PC END\r\nMOV^MO MOV\r\nLET^LM LET\r\nADD^LM ADD\r\n");
  EXPECT_EQ(table.RowCount(), 4);
  EXPECT_STREQ(table.Rows()[2].name, "LET");
  const std::string log = Log();
  EXPECT_NE(log.find("riga 4 (LET)"), std::string::npos) << log;
  EXPECT_EQ(log.find("ADD"), std::string::npos) << "only the first bad row: " << log;
}

}  // namespace
