// The set-up table files: what a save writes (every row up to the last filled one, the constant
// keys, "0" for empty numbers, one replace of the file) and what a read shows (cut at the
// capacity and at 127 characters, counts that are no number read nothing).
#include "pages/Setup/tabelle_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace {

// Files live in a scratch folder, and Valore reads them through the profile reader instead of
// LeggiTabella, so a save is checked without relying on the table's own reading.
class TabelleSetupTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& nome) { return folder_.File(nome); }
  std::string Valore(const std::string& file, const std::string& sezione,
                     const std::string& chiave) {
    // The marker tells a key that is missing from one written with an empty value, which several
    // checks expect.
    return win32::ProfileFile(Path(file)).ReadString(sezione, chiave).value_or("<assente>");
  }
  // A blank table has every row of the capacity, so index 3 is always entry 4.
  static RigheTabella Vuote(TipoTabella tipo) {
    return RigheTabella(static_cast<size_t>(Forma(tipo).capacita),
                        std::vector<std::string>(static_cast<size_t>(Forma(tipo).colonne)));
  }
  win32::testing::TempFolder folder_;
};

TEST_F(TabelleSetupTest, AGapIsWrittenAsAnEmptyEntrySoTheToolKeepsItsNumber) {
  RigheTabella righe = Vuote(TipoTabella::Utensili);
  righe[0][0] = "Fresa";
  righe[3][0] = "Punta";
  righe[3][3] = "12.5";  // LC of T4
  // T2 stays empty in the table while the file already holds a 7 for it; the save must replace
  // that with "0" instead of leaving it.
  folder_.Write("tool.dat", "[T2]\r\nLC_O=7\r\n");
  ASSERT_TRUE(ScriviTabella(TipoTabella::Utensili, Path("tool.dat"), righe, nullptr));
  EXPECT_EQ(Valore("tool.dat", "ParametriGeneraliTool", "NumeroTool"), "4");
  EXPECT_EQ(Valore("tool.dat", "T4", "Descrizione"), "Punta");
  EXPECT_EQ(Valore("tool.dat", "T4", "LC"), "12.5");
  // A row with only its description: "0" in every number, the part program empty.
  EXPECT_EQ(Valore("tool.dat", "T1", "PartProgramGAL"), "");
  for (const char* k : {"Diametro", "LC", "LC_O", "LC_I", "RT", "Free4"})
    EXPECT_EQ(Valore("tool.dat", "T1", k), "0") << k;
  EXPECT_EQ(Valore("tool.dat", "T2", "Descrizione"), "");
  EXPECT_EQ(Valore("tool.dat", "T2", "LC_O"), "0") << "whatever the file held";
  const RigheTabella letto = LeggiTabella(TipoTabella::Utensili, Path("tool.dat"));
  EXPECT_EQ(letto[3][0], "Punta");
  // T3 was blank when saved but its LC reads back as "0": empty numbers do not come back empty.
  EXPECT_EQ(letto[2][3], "0");
}

TEST_F(TabelleSetupTest, OriginsBeyondTheCapacityAreNeitherShownNorTouched) {
  std::string testo = "[ParametriGeneraliOrigini]\r\nNumeroOrigini=40\r\n";
  // Forty entries against a capacity of 32. X_O is 5 in each, so the "0" found after the save must
  // have been written by it.
  for (int i = 1; i <= 40; ++i)
    testo += "[O" + std::to_string(i) + "]\r\nDescrizione=o" + std::to_string(i) +
             "\r\nX=" + std::to_string(i) + "\r\nX_O=5\r\n";
  folder_.Write("origin.dat", testo);
  RigheTabella righe = LeggiTabella(TipoTabella::Origini, Path("origin.dat"));
  ASSERT_EQ(righe.size(), 32u);
  EXPECT_EQ(righe[31][0], "o32");
  EXPECT_EQ(righe[1][1], "2");
  EXPECT_EQ(righe[1][2], "0") << "a missing number reads 0";
  ASSERT_TRUE(ScriviTabella(TipoTabella::Origini, Path("origin.dat"), righe, nullptr));
  // The count drops to the 32 rows saved, while the sections O33 to O40 stay in the file beyond
  // the count.
  EXPECT_EQ(Valore("origin.dat", "ParametriGeneraliOrigini", "NumeroOrigini"), "32");
  EXPECT_EQ(Valore("origin.dat", "O40", "X"), "40");
  for (const char* k : {"X_O", "Y_O", "W_O"}) EXPECT_EQ(Valore("origin.dat", "O2", k), "0") << k;
}

TEST_F(TabelleSetupTest, SlotsSplitAtTheFirstCommaAndALoneCommaRoundTrips) {
  folder_.Write("slot.dat",
                "[ParametriGenerali]\r\nNumeroParametri=3\r\nSlot_1=A,B,C\r\nSlot_2=senza\r\n"
                "Slot_3=,\r\nSlot_Descriz_3=solo descrizione\r\n");
  RigheTabella righe = LeggiTabella(TipoTabella::Parametri, Path("slot.dat"));
  // Only the first comma divides: "A,B,C" becomes "A" and "B,C", and joining them with a comma on
  // saving gives the same text again.
  EXPECT_EQ(righe[0][0] + "|" + righe[0][1], "A|B,C");
  EXPECT_EQ(righe[1][0] + "|" + righe[1][1], "|") << "no comma: both empty";
  EXPECT_EQ(righe[2][2], "solo descrizione");
  // Slot 3 has only a description, which is enough to make it the last filled row, so the empty
  // slot 2 before it is written too, as a lone comma.
  ASSERT_TRUE(ScriviTabella(TipoTabella::Parametri, Path("slot.dat"), righe, nullptr));
  EXPECT_EQ(Valore("slot.dat", "ParametriGenerali", "Slot_3"), ",");
  EXPECT_EQ(Valore("slot.dat", "ParametriGenerali", "Slot_2"), ",");
  EXPECT_EQ(Valore("slot.dat", "ParametriGenerali", "Slot_1"), "A,B,C");
}

TEST_F(TabelleSetupTest, BadCountsReadNoEntryAndValuesAreCut) {
  // C1 has a description in each case, so an empty cell shows that the count decides what is read,
  // not the sections present.
  for (const char* conteggio : {"abc", "-3", "0", ""}) {
    SCOPED_TRACE(conteggio);
    folder_.Write("correz.dat", std::string("[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=") +
                                    conteggio + "\r\n[C1]\r\nDescrizione=x\r\n");
    EXPECT_EQ(LeggiTabella(TipoTabella::Correttori, Path("correz.dat"))[0][0], "");
  }
  folder_.Write("correz.dat",
                "[ParametriGeneraliCorrettori]\r\nNumeroCorrettori=1\r\n[C1]\r\n"
                "Descrizione=" +
                    std::string(200, 'd') + "\r\n");
  EXPECT_EQ(LeggiTabella(TipoTabella::Correttori, Path("correz.dat"))[0][0].size(), 127u);
  // A missing file still gives a table whose first row can be indexed.
  EXPECT_EQ(LeggiTabella(TipoTabella::Correttori, Path("manca.dat"))[0][0], "");
}

TEST_F(TabelleSetupTest, AFileThatCannotBeWrittenIsReportedAndKeptWhole) {
  folder_.Write("tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=0\r\n");
  ASSERT_EQ(::chmod(Path("tool.dat").c_str(), 0444), 0);
  RigheTabella righe = Vuote(TipoTabella::Utensili);
  righe[0][0] = "Fresa";
  std::string perche;
  // The row has text to save, so the refusal comes from the file; the reason must be filled in and
  // the old content kept.
  EXPECT_FALSE(ScriviTabella(TipoTabella::Utensili, Path("tool.dat"), righe, &perche));
  EXPECT_FALSE(perche.empty());
  EXPECT_EQ(win32::testing::TempFolder::Read(Path("tool.dat")),
            "[ParametriGeneraliTool]\r\nNumeroTool=0\r\n");
  // A missing folder fails too, and a null errore is accepted when the reason is not wanted.
  EXPECT_FALSE(ScriviTabella(TipoTabella::Utensili, Path("manca/tool.dat"), righe, nullptr));
}

}  // namespace
