// The head loaders on small sistema.txt files: the element blocks of
// data/head_elements.txt followed by the head sections of each test.
#include "server/config/head_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"
#include "server/testing/event_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Indices of the elements of data/head_elements.txt.
constexpr int16_t kAxisX = 0, kAxisY = 1, kAxisZ = 2, kAxisVA = 3, kAxisZF1 = 4, kAxisZF3 = 6,
                  kLastSrv = 8;
// Indices of the virtual axis pairs. Both names of a pair share its index and differ in kind: P
// and Q both give 1, P with kind 2 and Q with kind 3.
constexpr int16_t kPairVA = 0, kPairPQ = 1;
// Indices into the spindle table, which is numbered apart from the axes.
constexpr int16_t kSpindleS1 = 0, kSpindleSF1 = 2;

// The last line gets its "\r\n" too, so the result can be followed by more text without joining
// two lines.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Turns a fixed-size char field into a string, because EXPECT_EQ on a char array would compare
// addresses and not characters.
std::string Field(const char* field, size_t size) {
  return std::string(win32::FieldText(field, size));
}
// A macro and not a function: sizeof needs the array itself, and as a pointer parameter the field
// would give the size of a pointer.
#define FIELD(f) Field(f, sizeof(f))

// Points the process-wide paths at a temporary drive C, writes sistema.txt there and runs the
// loaders on it. The head and element tables are global, so each test has to leave them freed,
// which the destructor checks by counting live blocks.
class HeadSettingsTest : public ::testing::Test {
 protected:
  // The current paths are saved before they are overwritten, and the folder has to exist before it
  // is set as the system folder.
  HeadSettingsTest() : registry_(folder_) {
    savedPaths_ = Paths();
    Paths().PathSistema = "C:\\SISTEMA\\";
    Paths().PathDefault = "C:\\DEFAULT\\";
    Paths().FileSistemaTxt = "C:\\SISTEMA\\sistema.txt";
    Paths().FileServizi = "C:\\SISTEMA\\servizi.txt";
    systemFolder_ = registry_.DriveC() + "/SISTEMA";
    std::filesystem::create_directories(systemFolder_);
    SetSystemFolder(systemFolder_);
    // Taken last, before a test loads anything, so that a higher count at the end means a record
    // that was not freed.
    liveBlocksBefore_ = LiveBlockCount();
  }

  // The tables are freed before the count is compared, and the global paths are put back so that
  // the next test starts from the same state.
  ~HeadSettingsTest() override {
    FreeHeadTables();
    FreeSystemElementTables();
    EXPECT_EQ(LiveBlockCount(), liveBlocksBefore_);
    SetSystemFolder("");
    Paths() = savedPaths_;
  }

  std::string SistemaPath() const { return systemFolder_ + "/sistema.txt"; }

  // Writes the elements and the given head lines, then loads elements and the head kinds.
  void Write(const std::vector<std::string>& headLines) {
    // Element blocks come first and the head lines after them, in one file that replaces the
    // previous one.
    server_testing::WriteWholeFile(
        SistemaPath(),
        server_testing::ReadWholeFile(SERVER_TEST_DATA "/head_elements.txt") + Crlf(headLines));
  }
  void LoadElements() {
    FreeSystemElementTables();
    ZeroSystemElementCounters();
    LoadSystemElementsFromFile(SistemaPath());
    // The index constants at the top depend on these counts: kLastSrv is 8, the last of 9 axes. A
    // failed assertion here leaves just this method, and the caller goes on.
    ASSERT_EQ(AxisCount, 9);
    ASSERT_EQ(SpindleCount, 4);
  }
  // Elements have to be loaded before heads, because a head stores the table index of the axis,
  // spindle or point it names. The three head loaders then run in the order CNC, lathe, drilling,
  // which decides the result for values they share.
  void LoadAll(const std::vector<std::string>& headLines) {
    Write(headLines);
    LoadElements();
    ZeroHeadCounters();
    LoadCncHeadSettings();
    LoadLatheHeadSettings();
    LoadDrillHeadSettings();
  }

  // Reads the file anew on each call. std::nullopt means the key is absent, which is a different
  // result from a key written back as "-999".
  std::optional<std::string> Stored(const std::string& section, const std::string& key) const {
    return win32::ProfileFile(SistemaPath()).ReadString(section, key);
  }
  // The log lies in the system folder of the test, so it holds what this test's loaders refused.
  std::string Log() const { return server_testing::ReadWholeFile(systemFolder_ + "/VosError.txt"); }

  // folder_ has to stay above registry_: members are built in the order they are declared, and
  // registry_ is built from folder_.
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_;
  win32::testing::ScopedRecordingNotifier notifier_;
  ServerPaths savedPaths_;
  std::string systemFolder_;
  int64_t liveBlocksBefore_ = 0;
};

// ---- the head series -------------------------------------------------------------------

TEST_F(HeadSettingsTest, NoKeyOfHeadZeroGivesNoCncHeadAndWritesItsKeysBack) {
  // Head 1 has valid keys, but the series starts at head 0, and without a counting key there it
  // ends at once.
  LoadAll(
      {"[AbbinamentoAssiTeste]", "Testa1_X=X", "[AbbinamentoNumeroTesta]", "Testa1_NumeroTesta=1"});
  EXPECT_EQ(CncHeadCount, 0);
  EXPECT_EQ(CncHeadTable[0], nullptr);
  // Every written-back key of head 0 stands with "-999"; the others are not written.
  for (const char* letter : {"X", "Y", "Z", "A", "B", "C", "U", "V", "W"}) {
    EXPECT_EQ(Stored("AbbinamentoAssiTeste", std::string("Base_") + letter), "-999") << letter;
  }
  EXPECT_EQ(Stored("AbbinamentoMandrinoTeste", "Base_Mandrino"), "-999");
  EXPECT_EQ(Stored("AbbinamentoNumeroTesta", "Base_NumeroTesta"), "-999");
  EXPECT_EQ(Stored("AbbinamentoTOOL", "Base_FILE_TOOL"), "-999");
  EXPECT_EQ(Stored("ModePartProgramMotion", "Base_PartProgramMotion"), "-999");
  EXPECT_EQ(Stored("NamePartProgramMotion", "Base_PartProgramMotion"), "-999");
  EXPECT_EQ(Stored("AbbinamentoInputDigitaleCicloFisso", "Base_InputDigitaleCicloFisso"),
            std::nullopt);
  EXPECT_EQ(Stored("AbbinamentoNumeroBitControllo", "Base_NumeroBitControllo"), std::nullopt);
  // This key gets a default path and not "-999", yet the head count is still 0: a default does not
  // make a head exist.
  EXPECT_EQ(Stored("AbbinamentoFileServizi", "Base_FILE_Servizi"), "C:\\SISTEMA\\servizi.txt");
  // Head 1 is never tried: its keys stay as they were, nothing of it is added.
  EXPECT_EQ(Stored("AbbinamentoAssiTeste", "Testa1_X"), "X");
  EXPECT_EQ(Stored("AbbinamentoAssiTeste", "Testa1_Y"), std::nullopt);
  // A second load reads "-999" everywhere and changes nothing.
  const std::string before = server_testing::ReadWholeFile(SistemaPath());
  FreeHeadTables();
  LoadCncHeadSettings();
  EXPECT_EQ(CncHeadCount, 0);
  EXPECT_EQ(server_testing::ReadWholeFile(SistemaPath()), before);
}

TEST_F(HeadSettingsTest, SeriesEndsAtTheFirstHeadWithoutACountingKey) {
  // Heads 0 and 1 have an axis, head 2 has none. Head 3 has one again but lies behind the gap, so
  // the count is 2.
  LoadAll({"[AbbinamentoAssiTeste]", "Base_X=X", "Testa1_X=Y", "Testa3_X=Z"});
  ASSERT_EQ(CncHeadCount, 2);
  EXPECT_EQ(CncHeadTable[0]->axisIndex[0], kAxisX);
  EXPECT_EQ(CncHeadTable[1]->axisIndex[0], kAxisY);
  EXPECT_EQ(CncHeadTable[2], nullptr);
  // Head 2 is the first missing one: its keys are written back, head 3's are never read.
  EXPECT_EQ(Stored("AbbinamentoAssiTeste", "Testa2_X"), "-999");
  EXPECT_EQ(Stored("AbbinamentoAssiTeste", "Testa3_Y"), std::nullopt);
}

TEST_F(HeadSettingsTest, HeadsAreFoundByNumeroTestaLowestSlotFirst) {
  LoadAll({"[AbbinamentoNumeroTesta]", "Base_NumeroTesta=5", "Testa1_NumeroTesta=5",
           "Testa2_NumeroTesta=7", "[AbbinamentoAssiTeste]", "Testa3_X=X"});
  ASSERT_EQ(CncHeadCount, 4);
  // Heads 0 and 1 both carry number 5, and the search returns the lower slot.
  EXPECT_EQ(FindCncHead(5), CncHeadTable[0]);
  EXPECT_EQ(FindCncHead(7), CncHeadTable[2]);
  EXPECT_EQ(FindCncHead(0), CncHeadTable[3]);  // NumeroTesta not assigned: head number 0
  EXPECT_EQ(FindCncHead(9), nullptr);
  // Lathe heads are searched in their own table, so a CNC head with the same number is not found
  // here.
  EXPECT_EQ(FindLatheHead(5), nullptr);
}

// ---- associations ----------------------------------------------------------------------

TEST_F(HeadSettingsTest, AxisLettersResolvePhysicalAxesFirstThenVirtualNames) {
  // NOAXIS names nothing, and "x" differs from the axis X by its case, so both stay unassigned.
  LoadAll({"[AbbinamentoAssiTeste]", "Base_X=X", "Base_Y=P", "Base_Z=Q", "Base_A=VA", "Base_B=VB",
           "Base_C=NOAXIS", "Base_U=x"});
  ASSERT_EQ(CncHeadCount, 1);
  const HeadSettings& h = *CncHeadTable[0];
  struct Case {
    int letter;
    int16_t assigned, kind, index;
  };
  // Each row holds letter, assigned, kind and index, with the letters numbered X, Y, Z, A, B, C,
  // U, V, W from 0. Kind 1 is a physical axis, 2 and 3 are the two names of a virtual pair. An
  // unresolved letter has zeros throughout, and since 0 is also the index of X, assigned has to be
  // tested first.
  const Case cases[] = {
      {0, 1, 1, kAxisX},  {1, 1, 2, kPairPQ}, {2, 1, 3, kPairPQ},
      {3, 1, 1, kAxisVA},  // a physical axis and a virtual abscissa of one name: the axis
      {4, 1, 3, kPairVA}, {5, 0, 0, 0},       {6, 0, 0, 0},  // names compare exactly
      {7, 0, 0, 0},       {8, 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(h.axisAssigned[c.letter], c.assigned) << c.letter;
    EXPECT_EQ(h.axisKind[c.letter], c.kind) << c.letter;
    EXPECT_EQ(h.axisIndex[c.letter], c.index) << c.letter;
  }
  // Counts the letters that resolved, X, Y, Z, A and B, and not the seven keys given.
  EXPECT_EQ(h.axisCount, 5);
}

TEST_F(HeadSettingsTest, PointsResolveInTheOrderOfTheirKey) {
  // SHARED names both an input and an output. Which one a head gets depends on the key, so the
  // same text is used for a coolant and for a control input.
  LoadAll({"[AbbinamentoRefrigerantePrincipale]", "Base_RefrigerantePrimario=COOL_IN",
           "[AbbinamentoRefrigeranteSecondario]", "Base_RefrigeranteSecondario=SHARED",
           "[AbbinamentoInputDigitaleControllo]", "Base_InputDigitaleControllo=SHARED",
           "[AbbinamentoOutputDigitaleControllo]", "Base_OutputDigitaleControllo=CTRL_OUT",
           "[AbbinamentoOutputDigitaleCicloFisso]", "Base_OutputDigitaleCicloFisso=CTRL_IN",
           "[AbbinamentoOutputAnalogicoCicloFisso]", "Base_OutputAnalogicoCicloFisso=COOL_OUT",
           "[AbbinamentoInputAnalogicoCicloFisso]", "Base_InputAnalogicoCicloFisso=AIN"});
  ASSERT_EQ(CncHeadCount, 1);
  const HeadSettings& h = *CncHeadTable[0];
  struct Case {
    const char* what;
    IoTriple got, want;
  };
  // The wanted triples are assigned, kind and slot. Kind 1 is a digital input, 2 a digital output
  // and 3 an analog input. SHARED gives output slot 4 to the coolant but input slot 2 to the
  // control input.
  const Case cases[] = {
      {"coolant naming only an input", h.primaryCoolant, {1, 1, 0}},
      {"coolant: the output of a shared name", h.secondaryCoolant, {1, 2, 4}},
      {"control input: the input of a shared name", h.controlInput, {1, 1, 2}},
      {"control output", h.controlOutput, {1, 2, 1}},
      {"fixed-cycle output naming an input", h.fixedCycleOutput, {1, 1, 1}},
      {"analog output naming a digital output", h.fixedCycleAnalogOutput, {0, 0, 0}},
      {"analog input", h.fixedCycleAnalogInput, {1, 3, 0}},
      {"not given", h.fixedCycleInput, {0, 0, 0}}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.assigned, c.want.assigned) << c.what;
    EXPECT_EQ(c.got.kind, c.want.kind) << c.what;
    EXPECT_EQ(c.got.slot, c.want.slot) << c.what;
  }
}

TEST_F(HeadSettingsTest, SpindleCarriesItsServoAxisTheLastOfEqualNames) {
  // Head 3 names a spindle that does not exist, so its NumeroTesta key is what keeps it in the
  // series.
  LoadAll({"[AbbinamentoMandrinoTeste]", "Base_Mandrino=S1", "Testa1_Mandrino=SF3",
           "Testa2_Mandrino=S2", "Testa3_Mandrino=NONE", "[AbbinamentoNumeroTesta]",
           "Testa3_NumeroTesta=3"});
  ASSERT_EQ(CncHeadCount, 4);
  const HeadSettings& h0 = *CncHeadTable[0];
  EXPECT_EQ(h0.spindle.assigned, 1);
  EXPECT_EQ(h0.spindle.kind, 4);
  EXPECT_EQ(h0.spindle.slot, kSpindleS1);
  EXPECT_EQ(h0.spindleServoAxis.assigned, 1);
  EXPECT_EQ(h0.spindleServoAxis.kind, 1);
  // The servo axis is an index into the axis table with kind 1, while the spindle's own slot has
  // kind 4 and refers to the spindle table.
  EXPECT_EQ(h0.spindleServoAxis.slot, kAxisZ);
  EXPECT_EQ(CncHeadTable[1]->spindleServoAxis.slot, kLastSrv);
  EXPECT_EQ(CncHeadTable[2]->spindle.assigned, 1);
  EXPECT_EQ(CncHeadTable[2]->spindleServoAxis.assigned, 0);  // S2 has no servo axis
  EXPECT_EQ(CncHeadTable[3]->spindle.assigned, 0);
}

TEST_F(HeadSettingsTest, TextsPathsAndIntegersOfAHead) {
  LoadAll({"[AbbinamentoTOOL]",
           "Base_FILE_TOOL=%tool.dat",
           "[AbbinamentoORIGINI]",
           "Base_FILE_ORIGINE=D:\\ORIG\\orig.txt",
           "[AbbinamentoDirectoryPP]",
           "Base_DIRECTORY_PP=PP\\",
           "[AbbinamentoNomeProcesso]",
           "Base_NOME_PROCESSO=Fresa 1",
           "[AbbinamentoChiaveInputControllo]",
           "Base_ChiaveInputControllo=K1",
           "[AbbinamentoInch]",
           "Base_INCH=1 inch",
           "[Interprete]",
           "Base_Interprete=abc",
           "[TipologiaMacchina]",
           "Base_Tipo=-4",
           "[AbbinamentoNumeroBitControllo]",
           "Base_NumeroBitControllo=99999",
           "[ModePartProgramMotion]",
           "Base_PartProgramMotion=2",
           "[NamePartProgramMotion]",
           "Base_PartProgramMotion=MOTION.GP",
           "[NamePartProgramTool]",
           "Base_PartProgramTool=TOOL.GP",
           "[AbbinamentoFileServizi]",
           "Base_FILE_Servizi=-999"});
  ASSERT_EQ(CncHeadCount, 1);
  const HeadSettings& h = *CncHeadTable[0];
  // "%" is replaced by the default folder, a full path stays as it is, and the program folder is
  // taken as written, with no folder put before it.
  EXPECT_EQ(FIELD(h.toolFile), "C:\\DEFAULT\\tool.dat");
  EXPECT_EQ(FIELD(h.originFile), "D:\\ORIG\\orig.txt");
  EXPECT_EQ(FIELD(h.programFolder), "PP\\");
  EXPECT_EQ(FIELD(h.processName), "Fresa 1");
  EXPECT_EQ(FIELD(h.controlInputKey), "K1");
  EXPECT_EQ(h.inch, 1);         // the leading integer
  EXPECT_EQ(h.interpreter, 0);  // no integer: 0, and the key counts
  EXPECT_EQ(h.type, -4);
  EXPECT_EQ(h.controlBitCount, 32767);  // saturated, never wrapped
  EXPECT_EQ(h.motionProgramMode, 2);
  EXPECT_EQ(FIELD(h.motionProgram), "MOTION.GP");
  EXPECT_EQ(FIELD(h.toolProgram), "TOOL.GP");
  EXPECT_EQ(FIELD(h.restartBlockFile), "");  // "-999": no restart-block file
  EXPECT_EQ(h.radialX, 0);
}

TEST_F(HeadSettingsTest, AModeWithoutAProgramNameIsClearedAndDoesNotCount) {
  // A mode of 3 with no program name is dropped. As the head's one key, it would otherwise have
  // made head 0 count.
  LoadAll({"[ModePartProgramMotion]", "Base_PartProgramMotion=3"});
  EXPECT_EQ(CncHeadCount, 0);
  // The missing name is still written back.
  EXPECT_EQ(Stored("NamePartProgramMotion", "Base_PartProgramMotion"), "-999");
}

TEST_F(HeadSettingsTest, TooLongTextsAndPathsAreRefusedAndLogged) {
  const std::string longProcess(34, 'P');  // the field holds 33
  const std::string fittingProcess(33, 'P');
  // 251 characters as written. With "%" replaced by the 11 characters of "C:\DEFAULT\" the path
  // grows to 261, so the length has to be checked after the replacement.
  const std::string longDefaultPath =
      "%" + std::string(250, 'f');  // fits as written, not after "%"
  // Base_X keeps head 0 in the series although both of its texts are refused. Otherwise head 1
  // would never be read.
  LoadAll({"[AbbinamentoNomeProcesso]", "Base_NOME_PROCESSO=" + longProcess,
           "Testa1_NOME_PROCESSO=" + fittingProcess, "[AbbinamentoTOOL]",
           "Base_FILE_TOOL=" + longDefaultPath, "[AbbinamentoAssiTeste]", "Base_X=X"});
  ASSERT_EQ(CncHeadCount, 2);
  // A text that is too long leaves the field empty and is not cut to fit.
  EXPECT_EQ(FIELD(CncHeadTable[0]->processName), "");
  EXPECT_EQ(FIELD(CncHeadTable[0]->toolFile), "");
  EXPECT_EQ(FIELD(CncHeadTable[1]->processName), fittingProcess);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Base_NOME_PROCESSO"));
  EXPECT_THAT(log, HasSubstr("Base_FILE_TOOL"));
  // 33 characters fill the field exactly and are accepted, so nothing is logged for head 1.
  EXPECT_THAT(log, Not(HasSubstr("Testa1_NOME_PROCESSO")));
}

TEST_F(HeadSettingsTest, ARefusedValueDoesNotCount) {
  // The refused name is the one key given for head 0, so the series ends there with a count of 0.
  LoadAll({"[NamePartProgramTool]", "Base_PartProgramTool=" + std::string(130, 'T')});
  EXPECT_EQ(CncHeadCount, 0);
  EXPECT_THAT(Log(), HasSubstr("Base_PartProgramTool"));
}

// ---- channel sections ------------------------------------------------------------------

TEST_F(HeadSettingsTest, MaxCompensationBlocksAreNormalised) {
  struct Case {
    const char* value;
    int32_t blocks;
    int16_t flag;
  };
  // 3 and -1 give 128 blocks and set the flag, and 0 gives 128 without it. 5000 is limited to
  // 2048, and 2, 100 and 2048 are taken as they are.
  const Case cases[] = {{"3", 128, 1},     {"-1", 128, 1},  {"0", 128, 0}, {"5000", 2048, 0},
                        {"2048", 2048, 0}, {"100", 100, 0}, {"2", 2, 0}};
  for (const Case& c : cases) {
    // No elements are loaded here: the channel section names no axes, so the CNC loader can run on
    // the file alone.
    Write({"[ParametriCNC]", std::string("NumMaxBlocchiG42G41=") + c.value});
    LoadCncHeadSettings();
    EXPECT_EQ(CncChannelSettings().NumMaxBlocchiG42G41, c.blocks) << c.value;
    EXPECT_EQ(CncChannelSettings().FlagNumMaxBlocchiG42G41, c.flag) << c.value;
  }
}

TEST_F(HeadSettingsTest, ChannelSectionsGetTheirDefaultsWrittenBack) {
  LoadAll({"[ParametriCNC]", "EstensioneNomeFileProgrammi=ISO", "[ParametriTORNIO]",
           "EstensioneNomeFileProgrammi=.NC", "Feed=-999"});
  // The same key has a different default in each section: 1 for CNC, 0 for lathe and drilling.
  EXPECT_EQ(Stored("ParametriCNC", "AvviamentoInG1"), "1");
  EXPECT_EQ(Stored("ParametriTORNIO", "AvviamentoInG1"), "0");
  EXPECT_EQ(Stored("ParametriForatrice", "AvviamentoInG1"), "0");
  EXPECT_EQ(CncChannelSettings().AvviamentoInG1, 1);
  EXPECT_EQ(LatheChannelSettings().AvviamentoInG1, 0);
  EXPECT_EQ(Stored("ParametriCNC", "FlagFreccia"), "0");
  EXPECT_EQ(Stored("ParametriTORNIO", "FlagFreccia"), std::nullopt);  // not a lathe setting
  EXPECT_EQ(Stored("ParametriForatrice", "ValoreFreccia"), std::nullopt);
  // The stored "-999" is replaced by the default 5000, in the file and in memory alike.
  EXPECT_EQ(Stored("ParametriTORNIO", "Feed"), "5000");  // "-999" is the missing marker
  EXPECT_EQ(LatheChannelSettings().Feed, 5000.0);
  EXPECT_EQ(Stored("ParametriCNC", "Multiprocesso"), "1");
  EXPECT_EQ(Stored("ParametriCNC", "X_offsetTavola"), "0");
  // An extension without a dot gets one, ".NC" keeps its single dot, and the drilling section,
  // which gives none, falls back to ".PRG".
  EXPECT_EQ(FIELD(CncChannelSettings().EstensioneNomeFileProgrammi), ".ISO");
  EXPECT_EQ(FIELD(LatheChannelSettings().EstensioneNomeFileProgrammi), ".NC");
  EXPECT_EQ(FIELD(DrillChannelSettings().EstensioneNomeFileProgrammi), ".PRG");
}

TEST_F(HeadSettingsTest, TableOffsetsAreOneValueAndTheDrillingSectionHolds) {
  LoadAll({"[ParametriCNC]", "X_offsetTavola=1", "Y_offsetTavola=-999", "[ParametriTORNIO]",
           "X_offsetTavola=2", "Y_offsetTavola=-999", "[ParametriForatrice]", "X_offsetTavola=3.5",
           "Y_offsetTavola=-999", "Z_offsetTavola=-999999"});
  // Each of the three loaders sets the same offset. Drilling runs last in LoadAll, so its 3.5
  // replaces the 1 and the 2. A different order of loaders would change the result.
  EXPECT_EQ(TableOffset().x, 3.5);
  // -999 is a possible offset, so it is kept as a number here, whereas Z's "-999999" counts as
  // missing and becomes 0.
  EXPECT_EQ(TableOffset().y, -999.0);  // these keys' marker is "-999999"
  EXPECT_EQ(TableOffset().z, 0.0);
  EXPECT_EQ(Stored("ParametriForatrice", "Z_offsetTavola"), "0");
}

// ---- lathe and drilling heads ----------------------------------------------------------

TEST_F(HeadSettingsTest, LatheHeadsReadTheirOwnSections) {
  // The last section belongs to the CNC heads. Its Testa2_X must neither add a third lathe head
  // nor start a CNC series, which has no head 0.
  LoadAll({"[AsseXRadialeTORNIO]", "Base_X_Radiale=1", "[AbbinamentoAssiTesteTORNIO]", "Testa1_X=X",
           "[AbbinamentoTOOL_TORNIO]", "Testa1_FILE_TOOL=lathe.tool", "[TipologiaTORNIO]",
           "Testa1_Tipo=2", "[AbbinamentoAssiTeste]", "Testa2_X=X"});
  EXPECT_EQ(CncHeadCount, 0);
  ASSERT_EQ(LatheHeadCount, 2);  // head 0 has only X_Radiale, which counts
  EXPECT_EQ(LatheHeadTable[0]->radialX, 1);
  EXPECT_EQ(LatheHeadTable[1]->axisIndex[0], kAxisX);
  EXPECT_EQ(FIELD(LatheHeadTable[1]->toolFile), "lathe.tool");
  EXPECT_EQ(LatheHeadTable[1]->type, 2);
  EXPECT_EQ(Stored("AbbinamentoFileServiziTORNIO", "Base_FILE_Servizi"),
            "C:\\SISTEMA\\servizi.txt");
  // Head 2 is the first missing lathe head. Its keys are written back before the series ends, as
  // in the CNC series.
  EXPECT_EQ(Stored("AbbinamentoMandrinoTesteTORNIO", "Testa2_Mandrino"), "-999");
}

TEST_F(HeadSettingsTest, DrillingZAxesComeFromTheirSection) {
  // A drilling head's Z key names a section that lists its Z axes, each with a spindle, and not an
  // axis.
  LoadAll({"[AbbinamentoAssiTesteForatrice]", "Base_X=X", "Base_Y=Y", "Base_Z=ZTESTA0",
           "Testa1_Z=ZTESTA1", "Testa2_Z=ZTESTA2", "[ZTESTA0]", "NumAssiZ=3", "AsseZ_1=ZF1",
           "MandrinoZ_1=SF1", "AsseZ_2=NOAXIS", "MandrinoZ_2=SF1", "AsseZ_3=ZF3", "MandrinoZ_3=SF3",
           "[ZTESTA1]", "NumAssiZ=0", "[ZTESTA2]", "AsseZ_1=ZF1"});
  ASSERT_EQ(DrillHeadCount, 2);  // head 2's section has no NumAssiZ: its Z key does not count
  const DrillHeadSettings& h = *DrillHeadTable[0];
  // X and Y. The Z axes are counted apart in zAxisCount.
  EXPECT_EQ(h.axisCount, 2);
  EXPECT_EQ(FIELD(h.zSection), "ZTESTA0");
  // Stays at NumAssiZ even though the second axis does not resolve. Entries keep their position,
  // so code that walks them has to test zAssigned for each one.
  EXPECT_EQ(h.zAxisCount, 3);
  EXPECT_EQ(h.zAssigned[0], 1);
  EXPECT_EQ(h.zIndex[0], kAxisZF1);
  EXPECT_EQ(h.zSpindleAssigned[0], 1);
  EXPECT_EQ(h.zSpindleKind[0], 4);
  EXPECT_EQ(h.zSpindleIndex[0], kSpindleSF1);
  EXPECT_EQ(h.zServoAssigned[0], 1);
  // The servo axis comes from the spindle and need not be the Z axis itself: for SF1 both are ZF1,
  // while the third entry has axis ZF3 and servo axis kLastSrv.
  EXPECT_EQ(h.zServoIndex[0], kAxisZF1);
  EXPECT_EQ(h.zAssigned[1], 0);
  EXPECT_EQ(h.zSpindleAssigned[1], 0);  // no axis: its spindle is not read
  EXPECT_EQ(h.zAssigned[2], 1);
  EXPECT_EQ(h.zIndex[2], kAxisZF3);
  EXPECT_EQ(h.zServoIndex[2], kLastSrv);
  EXPECT_EQ(DrillHeadTable[1]->zAxisCount, 0);  // NumAssiZ 0 counts, with no Z axes
  EXPECT_EQ(FIELD(DrillHeadTable[1]->zSection), "ZTESTA1");
  // Z keys are never written back, nor the keys of the Z section.
  EXPECT_EQ(Stored("AbbinamentoAssiTesteForatrice", "Testa3_Z"), std::nullopt);
  EXPECT_EQ(Stored("ZTESTA2", "NumAssiZ"), std::nullopt);
  // A drilling head reads no spindle and no letters beyond X and Y.
  EXPECT_EQ(Stored("AbbinamentoAssiTesteForatrice", "Base_A"), std::nullopt);
  EXPECT_EQ(Stored("AbbinamentoMandrinoTesteForatrice", "Base_Mandrino"), std::nullopt);
}

TEST_F(HeadSettingsTest, MoreThan32ZAxesReadTheFirst32AndLogTheRest) {
  std::vector<std::string> lines = {"[AbbinamentoAssiTesteForatrice]", "Base_Z=ZMANY", "[ZMANY]",
                                    "NumAssiZ=40"};
  // The same axis may stand in several entries, so one element is enough to fill the list.
  for (int n = 1; n <= 40; ++n) lines.push_back("AsseZ_" + std::to_string(n) + "=ZF1");
  LoadAll(lines);
  ASSERT_EQ(DrillHeadCount, 1);
  EXPECT_EQ(DrillHeadTable[0]->zAxisCount, 32);
  // Index 31 is the last entry read: the limit drops entries 33 to 40 but not the 32nd.
  EXPECT_EQ(DrillHeadTable[0]->zAssigned[31], 1);
  // The log gives the count from the file, not the limited one.
  EXPECT_THAT(Log(), HasSubstr("NumAssiZ 40"));
}

TEST_F(HeadSettingsTest, DrillingProgramsAndDatabaseFile) {
  // Start has a mode and a name, End a mode with the name marked missing, Canc a name without a
  // mode, and Measure a mode without a name.
  LoadAll({"[ModePartProgramForatrice]", "Base_Start=1", "Base_End=2", "Base_Measure=4",
           "[PartProgramForatrice]", "Base_Start=START.GP", "Base_End=-999", "Base_Canc=CANC.GP",
           "[AbbinamentoMaxForiMinuto_Foratrice]", "Base_Fori=120", "[AbbinamentoFileDB]",
           "Testa1_File_DB=-999", "[AbbinamentoTOOL_Foratrice]", "Testa1_FILE_TOOL=t"});
  ASSERT_EQ(DrillHeadCount, 2);
  const DrillHeadSettings& h = *DrillHeadTable[0];
  EXPECT_EQ(h.programMode[0], 1);
  EXPECT_EQ(FIELD(h.program[0]), "START.GP");
  EXPECT_EQ(h.programMode[1], 0);  // no name: mode cleared too
  EXPECT_EQ(FIELD(h.program[1]), "");
  // A name without a mode is kept with mode 0. The reverse, a mode without a name, is cleared.
  EXPECT_EQ(h.programMode[2], 0);
  EXPECT_EQ(FIELD(h.program[2]), "CANC.GP");
  EXPECT_EQ(h.programMode[3], 0);
  EXPECT_EQ(h.holesPerMinute, 120);
  // An absent database key gets the default path, which is also written back. Head 1 states "-999"
  // itself and so has no database file: for this key the marker in the file is not the same as a
  // missing key.
  EXPECT_EQ(FIELD(h.databaseFile), "C:\\DEFAULT\\foratrice.txt");
  EXPECT_EQ(Stored("AbbinamentoFileDB", "Base_File_DB"), "C:\\DEFAULT\\foratrice.txt");
  EXPECT_EQ(Stored("PartProgramForatrice", "Base_Measure"), "-999");
  EXPECT_EQ(Stored("ModePartProgramForatrice", "Base_Canc"), "-999");
  EXPECT_EQ(FIELD(DrillHeadTable[1]->databaseFile), "");
  EXPECT_EQ(Stored("AbbinamentoFileServiziForatrice", "Base_FILE_Servizi"),
            "C:\\SISTEMA\\servizi.txt");
}

// ---- the file --------------------------------------------------------------------------

TEST_F(HeadSettingsTest, AReadOnlyFileKeepsMissingKeysMissingAndUsesTheValuesRead) {
  Write({"[AbbinamentoAssiTeste]", "Base_X=X", "[ParametriCNC]", "Feed=1200"});
  LoadElements();
  const std::string before = server_testing::ReadWholeFile(SistemaPath());
  // The file and its folder are both closed to writing, since the writer makes its temporary file
  // in the folder.
  ASSERT_EQ(::chmod(SistemaPath().c_str(), 0444), 0);
  ASSERT_EQ(::chmod(systemFolder_.c_str(), 0555), 0);
  // With rights that ignore modes (root), a folder where the writer's temporary file would
  // go makes every write fail instead.
  const std::string blocker = systemFolder_ + "/.sistema.txt.tmp";
  // The file has mode 0444 by now, so access succeeds here just for a process that ignores modes.
  const bool privileged = ::access(SistemaPath().c_str(), W_OK) == 0;
  if (privileged) {
    // A folder with the temporary file's name cannot be opened for writing as a file, whatever
    // rights the process has.
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  }
  ZeroHeadCounters();
  LoadCncHeadSettings();
  // The blocker and the modes are undone before the first assertion on the results, because a
  // failed ASSERT leaves the test and would leave a folder that cannot be cleaned up.
  if (privileged) ::rmdir(blocker.c_str());
  ::chmod(systemFolder_.c_str(), 0755);
  ::chmod(SistemaPath().c_str(), 0644);
  ASSERT_EQ(CncHeadCount, 1);
  EXPECT_EQ(CncHeadTable[0]->axisIndex[0], kAxisX);
  EXPECT_EQ(CncChannelSettings().Feed, 1200.0);
  // Speed is not in the file and its default cannot be stored, but the value in memory is still
  // set.
  EXPECT_EQ(CncChannelSettings().Speed, 1000.0);
  EXPECT_EQ(server_testing::ReadWholeFile(SistemaPath()), before);
}

TEST_F(HeadSettingsTest, ALoadReplacesTheRecordsOfTheLastOne) {
  LoadAll({"[AbbinamentoAssiTeste]", "Base_X=X", "Testa1_X=Y"});
  ASSERT_EQ(CncHeadCount, 2);
  // Sets the counts to 0 while the table still holds the records. The next load must therefore
  // free by pointer and not by count, or the block count in the destructor would not match.
  ZeroHeadCounters();  // the loader's step: records still held are freed by the next load
  LoadCncHeadSettings();
  EXPECT_EQ(CncHeadCount, 2);
  // The fixture checks that every block is freed at the end.
}

TEST_F(HeadSettingsTest, HeadAreasTakeTheirNumbersAndTheCncFeeds) {
  PrepareHeadAreas();
  // The first, one in the middle and the last of the 32 areas. 32 and -1, just outside the range,
  // give a null pointer.
  for (int head : {0, 17, 31}) {
    const HeadArea* area = GetHeadArea(head);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->headNumber, head);
    // The maps start as the identity counted from 1: entry 0 holds 1 and entry 8 holds 9.
    EXPECT_EQ(area->axisIndexMap[0], 1);
    EXPECT_EQ(area->axisIndexMap2[8], 9);
    EXPECT_EQ(area->ParameterCount, 32);
  }
  EXPECT_EQ(GetHeadArea(32), nullptr);
  EXPECT_EQ(GetHeadArea(-1), nullptr);
  // The areas are already prepared. Loading the CNC settings passes the three feeds on to them,
  // seen here on area 5, without preparing them again.
  Write({"[ParametriCNC]", "Rapido=20000", "Feed=3000", "Speed=800"});
  LoadCncHeadSettings();
  EXPECT_EQ(GetHeadArea(5)->rapidFeed, 20000.0);
  EXPECT_EQ(GetHeadArea(5)->feed, 3000.0);
  EXPECT_EQ(GetHeadArea(5)->speed, 800.0);
  HeadArea& area = *GetHeadArea(3);
  area.runState[0] = 11;
  area.Parameters[4] = 2.5;
  // With true as the last argument the run state survives the clearing, while the parameters go
  // back to 0.
  ClearHeadArea(area, 3, true);
  EXPECT_EQ(area.runState[0], 11);
  EXPECT_EQ(area.Parameters[4], 0.0);
}

}  // namespace
