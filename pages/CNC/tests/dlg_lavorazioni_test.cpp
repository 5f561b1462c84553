// The jobs dialog over the page on the FakeServer: job names, the grid, saving, building and
// activating a job.
#include "pages/CNC/dlg_lavorazioni.h"

#include <QComboBox>
#include <QListWidget>

#include "hmibase/dlg_salva_file.h"
#include "pages/CNC/tests/dialoghi_fixture.h"
#include "platform/mfc/grid.h"

namespace {

using cnc::testing::DialoghiTest;

// An extension is added when the typed name has none, compared without regard to case, so "a.job"
// stays as typed. ".JOB" has nothing before its extension and therefore gets a second one.
// "X.job.JOB" already ends in the extension and is left alone.
TEST(NomeLavorazioneTest, NamesAsOneTable) {
  const std::pair<const char*, const char*> casi[] = {
      {"A", "A.JOB"}, {"a.job", "a.job"}, {".JOB", ".JOB.JOB"}, {"X.job.JOB", "X.job.JOB"}};
  for (auto [digitato, atteso] : casi) {
    std::string nome;
    EXPECT_TRUE(NomeLavorazione(digitato, &nome)) << digitato;
    EXPECT_EQ(nome, atteso);
  }
  // A job name must stay a plain file name: path separators, a drive colon, ".." even in the
  // middle of a name, and an empty text are all refused.
  for (const char* rifiutato : {"..\\x", "../x", "C:x", "a\\b", "a..b", ""}) {
    std::string nome;
    EXPECT_FALSE(NomeLavorazione(rifiutato, &nome)) << rifiutato;
  }
}

class LavorazioniTest : public DialoghiTest {
 protected:
  // Builds a page with a second head, SECONDA, next to the base one. A line inserted just before a
  // section header becomes the last line of the section above it, so both headers have to be
  // present in kSistemaFresa: with find giving npos, insert would throw.
  CPaginaCNC& Due() {
    std::string sistema = cnc::testing::kSistemaFresa;
    sistema.insert(sistema.find("[AbbinamentoNumeroTesta]"), "Testa2_NOME_PROCESSO=SECONDA\r\n");
    sistema.insert(sistema.find("[AbbinamentoMandrinoTeste]"), "Testa2_NumeroTesta=2\r\n");
    // Each head has its own program folder, which the tests fill through c/CNC and c/CNC2.
    sistema +=
        "[AbbinamentoDirectoryPP]\r\nBase_Directory_PP=C:\\CNC\\\r\nTesta2_Directory_PP=C:"
        "\\CNC2\r\n";
    return Page(sistema);
  }
  std::string Lavoro(const std::string& nome) {
    return win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/CNC/" + nome));
  }
  // Name dialogs answered in order with the texts; every confirmation with Yes.
  void Rispondi(std::vector<std::string> nomi) {
    // The list is copied into the hook and the index lives in it, so answers go on across several
    // dialogs; past the end the answer is an empty name. The proposed name is recorded before it
    // is overwritten.
    mfc::Dialog::SetModalHook([this, nomi, i = size_t{0}](mfc::Dialog& d) mutable {
      auto* nome = dynamic_cast<CDlgSalvaFile*>(&d);
      ASSERT_NE(nome, nullptr);
      richiesti_.push_back(nome->Testo(1036));
      nome->SetTesto(1036, i < nomi.size() ? nomi[i++] : "");
      nome->OnOK();
    });
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& t, const CString&, unsigned) {
      messaggi_.push_back(t.Str());
      return mfc::IDYES;
    });
  }
  std::vector<std::string> richiesti_;
};

TEST_F(LavorazioniTest, ACreatedJobNamesTheMatchingProgramsAndKeepsForeignSections) {
  CPaginaCNC& page = Due();
  folder_.Write("c/CNC/pezzo.prg", "M30\r\n");
  folder_.Write("c/CNC2/PEZZO.PRG", "M30\r\n");
  // Section 9 belongs to neither head of this page, and there is no section for head 2.
  folder_.Write("c/VelomarchStation/CNC/VECCHIO.JOB",
                "[Processo_9]\r\nProgramma=ALTRO.PRG\r\n[Processo_1]\r\nProgramma=X.PRG\r\n");
  CDlgLavorazioni d(&page);
  Run<CDlgLavorazioni>(d, [&](CDlgLavorazioni& d) {
    ASSERT_EQ(d.Elenco()->count(), 1);
    EXPECT_EQ(d.Griglia()->GetItemText(1, 1), CString("FRESA"));
    EXPECT_TRUE(d.Griglia()->IsItemReadOnly(2, 0));
    // "..\fuori" is refused with one message and the dialog asks again; "pezzo" then becomes
    // "pezzo.JOB".
    Rispondi({"..\\fuori", "pezzo"});
    d.OnCreaLavorazione();
    EXPECT_EQ(messaggi_.size(), 1u);  // the name outside the folder refused, asked again
    EXPECT_EQ(d.Griglia()->GetItemText(1, 2), CString("PEZZO.PRG"));
    EXPECT_EQ(d.Griglia()->GetItemText(2, 2), CString("PEZZO.PRG"));
    EXPECT_EQ(d.NomeLavorazioneCorrente, "pezzo.JOB");
    EXPECT_EQ(d.Elenco()->count(), 2);
    // The old job loaded and saved again: its foreign head's section stays.
    d.Elenco()->setCurrentItem(d.Elenco()->findItems("VECCHIO.JOB", Qt::MatchExactly).value(0));
    d.SelezionaLavorazione();
    EXPECT_EQ(d.Griglia()->GetItemText(1, 2), CString("X.PRG"));
    EXPECT_EQ(d.Griglia()->GetItemText(2, 2), CString(""));
    // A new call replaces the hook, so its answers start again from the first.
    Rispondi({"VECCHIO"});
    d.OnSalva();
    EXPECT_EQ(richiesti_.back(), "VECCHIO");
    d.EndDialog(mfc::IDCANCEL);
  });
  mfc::Dialog::SetModalHook({});
  EXPECT_NE(Lavoro("pezzo.JOB").find("Programma=PEZZO.PRG"), std::string::npos);
  const std::string vecchio = Lavoro("VECCHIO.JOB");
  EXPECT_NE(vecchio.find("[Processo_9]\r\nProgramma=ALTRO.PRG"), std::string::npos) << vecchio;
  // The second head gets its section on saving although its cell is empty.
  EXPECT_NE(vecchio.find("[Processo_2]"), std::string::npos) << vecchio;
  EXPECT_EQ(Leggi("calvorin.ini", "CNC", "LavorazioneSelezionata"), "VECCHIO.JOB");
}

TEST_F(LavorazioniTest, ActivatingAJobRemembersEachProgramAndAnEmptyCellGivesNone) {
  CPaginaCNC& page = Due();
  folder_.Write("c/CNC/A.PRG", "G1 X1\r\n");
  folder_.Write("c/CNC2/B.PRG", "G1 X2\r\n");
  CDlgLavorazioni d(&page);
  Run<CDlgLavorazioni>(d, [&](CDlgLavorazioni& d) {
    mfc::GridCtrl& g = *d.Griglia();
    // The drop-down offers no program and the folder's files; a pick enables "Salva".
    ASSERT_TRUE(g.ModificaCella(1, 2));
    ASSERT_NE(g.Editor(), nullptr);
    // Row 1 is the head whose folder is C:\CNC, so B.PRG from the other folder is not offered.
    EXPECT_EQ(d.ProgrammiDisponibili, (std::vector<CString>{CString(""), CString("A.PRG")}));
    EXPECT_FALSE(d.Abilitato(5129));
    // Entry 0 is the empty choice, so entry 1 is A.PRG.
    g.ScegliVoce(1);
    EXPECT_EQ(g.GetItemText(1, 2), CString("A.PRG"));
    EXPECT_TRUE(d.Abilitato(5129));
    EXPECT_FALSE(g.ModificaCella(1, 1));  // read-only
    Rispondi({});
    d.OnAttiva();
    d.EndDialog(mfc::IDCANCEL);
  });
  // The stored value is the head's folder joined to the cell's name; the untouched second row
  // stores an empty one.
  EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "UltimoProgrammaScelto"), "C:\\CNC\\A.PRG");
  EXPECT_EQ(Leggi("calvorin.ini", "SECONDA", "UltimoProgrammaScelto"), "");
  EXPECT_EQ(page.m_stato.ultimoProgrammaScelto, "C:\\CNC\\A.PRG");
}

}  // namespace
