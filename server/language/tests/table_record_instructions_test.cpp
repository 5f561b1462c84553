// The table-record operations on a machine copy whose sistema.txt links two heads to their
// tool, corrector, origin and parameter-slot files.
#include "server/language/table_record_instructions.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/profile_file.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/language/machine_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/testing/machine_folder.h"

namespace {

// Each test runs ROP or OTC lines through ExecMachineInstruction on a scratch machine folder, then
// compares the return code, the GlobalVariables and the keys left in the table files. A head named
// in a line leads through sistema.txt to the file that holds its records, so the fixture has to
// write that file and the tables before any line runs. Variables 1 to 20 start at -1, which makes
// a value that was never stored recognisable. The head areas are shared state outside the fixture,
// and the destructor puts the active numbers of head 0 back to zero.
constexpr const char* kTools = "C:\\SISTEMA\\tool.dat";
constexpr const char* kOrigins = "C:\\SISTEMA\\origin.dat";
constexpr const char* kCorrectors = "C:\\SISTEMA\\correz.dat";
constexpr const char* kSlots = "C:\\SISTEMA\\slotparam.dat";

// An absent key comes back as "missing", so a test can tell it from a key that exists with an
// empty value. Values longer than 127 characters would be cut by the buffer.
std::string Key(const char* section, const char* key, const char* path) {
  char buffer[128];
  win32::GetPrivateProfileString(section, key, "missing", buffer, sizeof buffer, path);
  return buffer;
}
// Only for keys that must exist: std::stod throws on "missing" or on an empty value, which fails
// the test.
double Number(const char* section, const char* key, const char* path) {
  return std::stod(Key(section, key, path));
}

class TableRecordTest : public language_testing::TaskTest {
 protected:
  TableRecordTest() {
    // No table below holds -1, so a -1 found later means that nothing was stored.
    for (int n = 1; n <= 20; ++n) GlobalVariables[n] = -1.0;
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    Paths().PathDefault = "C:\\SISTEMA\\";
    // Base is head 0, Testa1 head 2 and Testa2 head 40. The gaps are deliberate: Testa2 has no
    // tool file, and Testa3 has a process name but no number. The "%" links, one with leading
    // blanks, must resolve to the PathDefault folder set above.
    machine.WriteSystemFile("sistema.txt",
                            "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\n"
                            "Testa1_NumeroTesta=2\r\nTesta2_NumeroTesta=40\r\n"
                            "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
                            "Testa1_NOME_PROCESSO=TORNIO\r\nTesta3_NOME_PROCESSO=SENZA\r\n"
                            "[AbbinamentoTOOL]\r\nBase_FILE_TOOL=C:\\SISTEMA\\tool.dat\r\n"
                            "Testa1_FILE_TOOL=  %tool2.dat\r\n"
                            "[AbbinamentoORIGINI]\r\nBase_FILE_ORIGINE=C:\\SISTEMA\\origin.dat\r\n"
                            "Testa1_FILE_ORIGINE=C:\\SISTEMA\\none.dat\r\n"
                            "[AbbinamentoCORREZ]\r\nBase_FILE_CORREZIONI=%correz.dat\r\n"
                            "[AbbinamentoPARAMETRI]\r\n"
                            "Base_FILE_PARAMETRI=C:\\SISTEMA\\slotparam.dat\r\n");
    std::string tools = "[ParametriGeneraliTool]\r\nNumeroTool=10\r\n";
    // LC equals the record number, so a value read back tells which record it came from. Inch=7 is
    // a decoy beside FlagMMInchPasso=1: reading the field Inch must give 1.
    for (int n = 1; n <= 10; ++n) {
      tools += "[T" + std::to_string(n) + "]\r\nDescrizione=Tool " + std::to_string(n) +
               "\r\nLC=" + std::to_string(n) + "\r\nInch=7\r\nFlagMMInchPasso=1\r\n";
    }
    machine.WriteSystemFile("tool.dat", tools);
    // LC=22 occurs in no other tool record, so it proves that the file of head 2 was used.
    machine.WriteSystemFile("tool2.dat",
                            "[ParametriGeneraliTool]\r\nNumeroTool=1\r\n[T1]\r\nLC=22\r\n");
    // The total of X is split over two keys, X=10 plus X_O=1, which reads as 11. O2 is within the
    // count but has no section, so it stands for an empty record.
    machine.WriteSystemFile("origin.dat",
                            "[ParametriGeneraliOrigini]\r\nNumeroOrigini=2\r\n"
                            "[O1]\r\nX=10\r\nX_O=1\r\nY=3\r\nY_O=0\r\n");
    machine.WriteSystemFile("correz.dat",
                            "[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=3\r\n"
                            "[C1]\r\nLC=1\r\n[C3]\r\nLC=33\r\nRT=1.5\r\n");
    // The slot number differs from the parameter number: Slot_3 holds parameter 5, with an
    // expression as its value. Slot_2 is left out although the count is 3, so a search has to pass
    // over a gap.
    machine.WriteSystemFile("slotparam.dat",
                            "[ParametriGenerali]\r\nNumeroParametri=3\r\nSlot_1=4,1.5\r\n"
                            "Slot_3=5,2.5*2\r\n");
    // GetHeadArea may return null for a number, and that head then simply stays without an area.
    for (int head : {0, 2, 40}) {
      if (HeadArea* area = GetHeadArea(head)) area->headNumber = static_cast<int16_t>(head);
    }
  }
  // The area outlives the fixture, so numbers set by one test would otherwise be seen by the next.
  ~TableRecordTest() override {
    HeadArea* area = GetHeadArea(0);
    area->activeOrigin = 0;
    area->programmedTool = 0;
    area->activeCorrector = 0;
  }
  // Each line gets a task of its own; the return value is the instruction's result code, with 0
  // for success.
  int16_t Run(const std::string& line) {
    return Exec(NewTask(line.c_str()), ExecMachineInstruction);
  }
  std::string File(const char* name) const {
    return server_testing::ReadWholeFile(machine.SystemFile(name));
  }
};

TEST_F(TableRecordTest, HeadsAreFoundByNumberAndByProcessNameThroughTheLinks) {
  struct Case {
    const char* head;
    int16_t result;
    double lc;
  };
  // The lc column gives the file reached: 1 for tool.dat, 22 for tool2.dat and -1 when the head
  // was refused and the variable kept its value. "1+1" shows that the head may be an expression,
  // here head 2.
  const Case cases[] = {
      {"0", 0, 1.0},      {"FRESA", 0, 1.0},     {"BASE", 0, 1.0},  // the Base prefix
      {"2", 0, 22.0},     {"TORNIO", 0, 22.0},                      // Testa1, a "%" path
      {"1+1", 0, 22.0},   {"fresa", -105, -1.0},                    // names are compared as written
      {"5", -105, -1.0},  {"SENZA", -105, -1.0},                    // no NumeroTesta for Testa3
      {"40", -105, -1.0},                                           // no tool file for Testa2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // Set again for each case, because a successful case before it leaves 1 or 22 behind.
    GlobalVariables[1] = -1.0;
    EXPECT_EQ(Run(std::string("-ROP/") + c.head + ",T,1,G1,LC"), c.result);
    EXPECT_DOUBLE_EQ(GlobalVariables[1], c.lc);
  }
}

TEST_F(TableRecordTest, RopReadsFieldsByNameAndCode) {
  EXPECT_EQ(Run("-ROP/0,T,2,G1,Inch,G2,LC,G3,(11),G14,5"), 0);  // Inch is FlagMMInchPasso, (11) NM
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 2.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 0.0);    // a missing key reads 0
  EXPECT_DOUBLE_EQ(GlobalVariables[14], -1.0);  // a plain number as field: pair ignored
  GlobalVariables[20] = 3.7;                    // a code from a variable, truncated: Z
  EXPECT_EQ(Run("-ROP/0,o,1,G4,x,G5,cx,G6,Y,G7,G(20)"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[4], 11.0);  // X + X_O
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 1.0);   // X_O alone
  EXPECT_DOUBLE_EQ(GlobalVariables[6], 3.0);
  // O1 has no Z key, so 0 instead of the initial -1 proves that the pair was recognised and
  // stored.
  EXPECT_DOUBLE_EQ(GlobalVariables[7], 0.0);
  EXPECT_EQ(Run("-ROP/0,C,3,G8,LC,G9,RT"), 0);  // section C3, not C1
  EXPECT_DOUBLE_EQ(GlobalVariables[8], 33.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[9], 1.5);
  // The value text 2.5*2 gives 5; a reader that stopped at the first number would give 2.5.
  EXPECT_EQ(Run("-ROP/0,P,5,G10"), 0);  // the slot whose index is 5, evaluated
  EXPECT_DOUBLE_EQ(GlobalVariables[10], 5.0);
  EXPECT_EQ(Run("-ROP/0,P,6,G11"), 0);  // no slot: nothing stored
  EXPECT_DOUBLE_EQ(GlobalVariables[11], -1.0);
  // A record past the count: -999 in the first variable, the others untouched.
  EXPECT_EQ(Run("-ROP/0,T,11,G12,LC,G13,RT"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[12], -999.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[13], -1.0);
}

TEST_F(TableRecordTest, RopRefusesBadArgumentsAndNeverTouchesTheFiles) {
  const std::string before = File("tool.dat") + File("origin.dat") + File("correz.dat");
  const struct {
    const char* line;
    int16_t result;
  } cases[] = {
      {"-ROP/0,T,1,G1,(99)", -103},       {"-ROP/0,C,1,G1,(7)", -103}, {"-ROP/0,O,1,G1,(20)", -103},
      {"-ROP/0,T,1,G1,NOPE", -103},       {"-ROP/0,T,1,5,LC", -102},   {"-ROP/0,T,0,G1,LC", -105},
      {"-ROP/0,T,NOPE,G1,LC", -103},      {"-ROP/0,Q,1,G1,LC", -105},  {"-ROP/0,O,1,G1,(10)", -105},
      {"-ROP/0,T,1,G2,LC,G1,(99)", -103},  // nothing read before the error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line), c.result);
    EXPECT_DOUBLE_EQ(GlobalVariables[1], -1.0);
    // In the last case G2,LC is valid but stands before the bad code 99. G2 staying at -1 shows
    // that all fields are checked before the first store.
    EXPECT_DOUBLE_EQ(GlobalVariables[2], -1.0);
  }
  EXPECT_EQ(Exec(NewTask("-ROP/0,T,1,L1,LC", nullptr), ExecMachineInstruction), -8888);
  // A linked file that does not exist reads as an empty table and is not created.
  EXPECT_EQ(Run("-ROP/2,O,1,G3,X"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], -999.0);
  // none.dat is the origin file linked to head 2; a read must not leave an empty file behind.
  EXPECT_FALSE(server_testing::FileExists(machine.SystemFile("none.dat")));
  EXPECT_EQ(File("tool.dat") + File("origin.dat") + File("correz.dat"), before);
}

TEST_F(TableRecordTest, OtcOriginFieldsKeepOrReplaceTheComponent) {
  // CX sets the offset and keeps the total: 10 + 1 = 11, so with an offset of 5 the X key becomes
  // 11 - 5 = 6.
  EXPECT_EQ(Run("-OTC/0,O,1,CX,5"), 0);
  EXPECT_DOUBLE_EQ(Number("O1", "X", kOrigins), 6.0);
  EXPECT_DOUBLE_EQ(Number("O1", "X_O", kOrigins), 5.0);
  EXPECT_EQ(Run("-ROP/0,O,1,G1,X"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 11.0);  // the total stays
  // Plain X replaces the total: the new value goes to X and the offset is zeroed, otherwise the
  // origin would read 7 + 5 = 12.
  EXPECT_EQ(Run("-OTC/0,O,1,X,7"), 0);
  EXPECT_DOUBLE_EQ(Number("O1", "X", kOrigins), 7.0);
  EXPECT_DOUBLE_EQ(Number("O1", "X_O", kOrigins), 0.0);
  // Origin 10 has no key: the pairs before it stay written.
  EXPECT_EQ(Run("-OTC/0,O,1,Y,8,(10),1,Z,9"), -105);
  // A failing return does not mean an unchanged file here. An unknown code such as 99 is refused
  // before anything is written, but this error is met while the pairs are being written.
  EXPECT_DOUBLE_EQ(Number("O1", "Y", kOrigins), 8.0);
  EXPECT_EQ(Key("O1", "Z", kOrigins), "missing");
}

TEST_F(TableRecordTest, OtcExtendsTheToolTableAndLeavesTheOtherRecords) {
  const std::string before = File("tool.dat");
  // The comparison starts at [T1] because the record count in the section before it is expected to
  // change.
  const std::string records = before.substr(before.find("[T1]"));
  // G(1+1) is variable 2, still at its initial -1, which is the value Diametro must receive below.
  EXPECT_EQ(Run("-OTC/0,T,12,LC,3.5,Diametro,G(1+1)"), 0);
  EXPECT_EQ(Key("ParametriGeneraliTool", "NumeroTool", kTools), "12");
  // T11 was not named in the line, yet it is filled with defaults too, so that the table has no
  // hole below its new count of 12.
  for (const char* section : {"T11", "T12"}) {
    // An empty string means that the key was written empty; a key never written would read
    // "missing".
    EXPECT_EQ(Key(section, "Descrizione", kTools), "");
    EXPECT_EQ(Key(section, "PartProgramGAL", kTools), "");
    EXPECT_DOUBLE_EQ(Number(section, "RealLife", kTools), 0.0);
    EXPECT_DOUBLE_EQ(Number(section, "Free4", kTools), 0.0);
  }
  EXPECT_DOUBLE_EQ(Number("T11", "LC", kTools), 0.0);
  EXPECT_DOUBLE_EQ(Number("T12", "LC", kTools), 3.5);
  EXPECT_DOUBLE_EQ(Number("T12", "Diametro", kTools), -1.0);
  // Records 1-10 are byte for byte what they were.
  const std::string after = File("tool.dat");
  // Cutting to the old length leaves out the new sections, which must therefore follow the old
  // ones.
  EXPECT_EQ(after.substr(after.find("[T1]"), records.size()), records);
}

TEST_F(TableRecordTest, OtcClearsAndSwapsToolRecords) {
  EXPECT_EQ(Run("-OTC/0,T,3,-999,0"), 0);
  EXPECT_EQ(Key("T3", "Descrizione", kTools), "");
  EXPECT_DOUBLE_EQ(Number("T3", "LC", kTools), 0.0);
  EXPECT_DOUBLE_EQ(Number("T3", "FlagMMInchPasso", kTools), 0.0);

  // A field equal to the table's own letter swaps the record with the one numbered in the value.
  EXPECT_EQ(Run("-OTC/0,T,1,T,4"), 0);
  EXPECT_EQ(Key("T1", "Descrizione", kTools), "Tool 4");
  EXPECT_EQ(Key("T4", "Descrizione", kTools), "Tool 1");
  EXPECT_DOUBLE_EQ(Number("T1", "LC", kTools), 4.0);
  EXPECT_DOUBLE_EQ(Number("T4", "LC", kTools), 1.0);
  // Keys neither record had now exist with their defaults in both.
  EXPECT_EQ(Key("T1", "RealLife", kTools), "0");
  EXPECT_EQ(Key("T4", "PartProgramGAL", kTools), "");
  // Origins swap with O (either case); a target outside the table changes nothing.
  EXPECT_EQ(Run("-OTC/0,O,2,o,1"), 0);
  EXPECT_DOUBLE_EQ(Number("O2", "X", kOrigins), 10.0);
  // O2 had no section, so after the swap O1 holds default values.
  EXPECT_DOUBLE_EQ(Number("O1", "X", kOrigins), 0.0);
  // The offsets move with their records, so each component keeps its total.
  EXPECT_EQ(Run("-ROP/0,O,2,G1,X,G2,CX"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 11.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 1.0);
  EXPECT_EQ(Run("-OTC/0,O,2,-999,0"), 0);
  EXPECT_EQ(Run("-ROP/0,O,2,G3,X"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 0.0);
  const std::string tools = File("tool.dat");
  // The targets 0 and 101 are both refused, and the file must stay identical, with neither record
  // half moved.
  EXPECT_EQ(Run("-OTC/0,T,1,T,0"), -105);
  EXPECT_EQ(Run("-OTC/0,T,1,T,101"), -105);
  EXPECT_EQ(File("tool.dat"), tools);
}

TEST_F(TableRecordTest, OtcRefusalsWriteNothing) {
  const std::string before =
      File("tool.dat") + File("origin.dat") + File("correz.dat") + File("slotparam.dat");
  // The unknown table letter Q returns 0 here, whereas ROP refuses it with -105. Tables may grow
  // past their count, as tool 12 does above, but 101 for tools and correctors and 34 for origins
  // are refused.
  const struct {
    const char* line;
    int16_t result;
  } cases[] = {
      {"-OTC/0,Q,1,LC,5", 0},           {"-OTC/0,5,1,LC,5", -105},
      {"-OTC/0,T,101,LC,5", -105},      {"-OTC/0,C,101,LC,5", -105},
      {"-OTC/0,O,34,X,5", -105},        {"-OTC/0,C,1,-999,0", -103},  // no clear for correctors
      {"-OTC/0,C,1,C,2", -103},         {"-OTC/0,T,1,LC,NOPE", -103},
      {"-OTC/0,T,1,LC,5,(99),1", -103}, {"-OTC/0,T,0,LC,5", -105},
      {"-OTC/9,T,1,LC,5", -105},        {"-OTC/0,R,5", -102},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line), c.result);
  }
  EXPECT_EQ(File("tool.dat") + File("origin.dat") + File("correz.dat") + File("slotparam.dat"),
            before);
}

TEST_F(TableRecordTest, OtcWritesCorrectorsAndParameterSlotsTheReadersReadBack) {
  EXPECT_EQ(Run("-OTC/0,C,3,RT,2.25"), 0);
  EXPECT_DOUBLE_EQ(Number("C3", "RT", kCorrectors), 2.25);
  EXPECT_DOUBLE_EQ(Number("C3", "LC", kCorrectors), 33.0);
  EXPECT_EQ(Run("-OTC/0,P,5,9"), 0);
  // The slot keeps its parameter number, and the old expression is replaced by the number with
  // four decimals.
  EXPECT_EQ(Key("ParametriGenerali", "Slot_3", kSlots), "5,9.0000");
  EXPECT_EQ(Run("-ROP/0,P,5,G1"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 9.0);
  EXPECT_EQ(Run("-OTC/0,P,7,1"), 0);  // no slot 7: nothing
  // Slot_1 belongs to parameter 4 and shows that neither write landed in the wrong slot.
  EXPECT_EQ(Key("ParametriGenerali", "Slot_1", kSlots), "4,1.5");
}

TEST_F(TableRecordTest, ActiveNumbersComeFromTheHeadsArea) {
  HeadArea* area = GetHeadArea(0);
  // Three different numbers, so that a mix-up of origin, tool and corrector shows in the results.
  area->activeOrigin = 3;
  area->programmedTool = 7;
  area->activeCorrector = 2;
  EXPECT_EQ(Run("-ROP/0,G1,O"), 0);
  EXPECT_EQ(Run("-ROP/FRESA,G2,t"), 0);
  EXPECT_EQ(Run("-ROP/BASE,G3,C"), 0);  // BASE has Base_NumeroTesta's number
  EXPECT_EQ(Run("-ROP/0,G4,P"), 0);     // P stores nothing
  // R stores the active origin, the same 3 that ROP gives for O.
  EXPECT_EQ(Run("-OTC/0,R,G5"), 0);
  EXPECT_DOUBLE_EQ(GlobalVariables[1], 3.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[2], 7.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[3], 2.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[4], -1.0);
  EXPECT_DOUBLE_EQ(GlobalVariables[5], 3.0);
  // Head 40 is linked but no area holds that number: nothing stored.
  EXPECT_EQ(Run("-ROP/40,G6,O"), -105);
  EXPECT_EQ(Run("-OTC/40,R,G6"), -105);
  EXPECT_DOUBLE_EQ(GlobalVariables[6], -1.0);
  // The same kind of task and variable gives -8888 when ROP reads a record, but this form returns
  // 0.
  EXPECT_EQ(Exec(NewTask("-OTC/0,R,L1", nullptr), ExecMachineInstruction), 0);
}

TEST(SplitFolderAndFileNameTest, SplitsAtTheLastBackslash) {
  const struct {
    const char* path;
    const char* folder;
    const char* file;
  } cases[] = {
      {"C:\\CNC\\PROG\\A.ISO", "C:\\CNC\\PROG\\", "A.ISO"},
      {"A.ISO", "", "A.ISO"},
      {"C:\\CNC\\", "C:\\CNC\\", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both strings start filled, so the rows with an empty part prove that the output is
    // overwritten and not just left alone. In each row folder and file joined give the path again.
    std::string folder = "x";
    std::string file = "y";
    SplitFolderAndFileName(c.path, folder, file);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(file, c.file);
  }
}

}  // namespace
