// The automation program editor on the FakeServer: the .PP name rule, the server told after a
// real write (a running program restarted, stopped or left as the operator answers, another
// one's compiled copy dropped), every page told the saved name, the font in EditGP.
#include "pages/Pennal/pagina_editor_pp.h"

#include <sys/stat.h>

#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_editore_fixture.h"
#include "platform/mfc/font_dialog.h"

namespace {

// Adds to the shared editor fixture a view of the server's calls and the steps that make a new
// program, so a test can compare what was saved, what was sent and what the pages were told.
class PennalTest : public editore::testing::PaginaEditoreTest<CPaginaEditorPP> {
 protected:
  CPaginaEditorPP& Page() { return PaginaEditoreTest::Page("Pennal.dll"); }
  // Keeps the calls in their order. rfind with position 0 matches at the start alone, so the Get
  // and Set calls for process parameters stay apart.
  std::vector<std::string> ChiamateServer(const std::string& prefisso) const {
    std::vector<std::string> out;
    for (const std::string& c : server_.Calls())
      if (c.rfind(prefisso, 0) == 0) out.push_back(c);
    return out;
  }
  // The program made with key 6 and saved with key 3.
  void NuovoESalva(const std::string& nome) {
    Nome(nome);
    Premi(6);
    Digita("LD 1");
    Premi(3);
  }
};

// MAIN becomes MAIN.PP, while prova.pp keeps its name: the extension counts in either case and
// isn't added twice. Each record of the witness reads code, second argument, name, as in
// 5:0:MAIN.PP.
TEST_F(PennalTest, SavesGiveTheNamesTheirExtensionAndTellEveryPageTheName) {
  Scrivi("GP/prova.pp", "");
  CPaginaEditorPP& page = Page();
  EXPECT_EQ(Elenco(), std::vector<std::string>{"prova.pp"});
  NuovoESalva("MAIN");
  EXPECT_EQ(Leggi("GP/MAIN.PP"), "LD 1");
  NuovoESalva("XY");
  EXPECT_TRUE(Esiste("GP/XY.PP"));
  Seleziona("prova.pp");
  Premi(1);
  Digita("END ");
  Premi(3);
  EXPECT_EQ(Leggi("GP/prova.pp"), "END ");
  EXPECT_FALSE(Esiste("GP/prova.pp.PP"));
  EXPECT_EQ(testimone_->chiamate,
            (std::vector<std::string>{"5:0:MAIN.PP", "5:0:XY.PP", "5:0:prova.pp"}));
  EXPECT_FALSE(page.InModifica());
}

TEST_F(PennalTest, ARunningProgramIsRestartedStoppedOrLeftAsTheOperatorAnswers) {
  Scrivi("GP/CICLO.PP", "");
  // A program counter in the answer makes the server report the program as running, which leads to
  // the question.
  server_.SetProgramCounter({3});
  struct Caso {
    int risposta;
    const char* comando;  // null: nothing sent
  };
  Page();
  for (const Caso& c : {Caso{mfc::IDYES, "CLOSE_START_PROGRAM"}, Caso{mfc::IDNO, "CLOSEPROGRAM"},
                        Caso{mfc::IDCANCEL, nullptr}}) {
    SCOPED_TRACE(c.risposta);
    // Calls and messages are emptied for each answer, so the counts below belong to one save. The
    // witness's list is left to grow, and holds three entries at the end.
    server_.ClearCalls();
    messaggi_.clear();
    unsigned tipo = 0;
    // Holds this round's tipo and c by reference, so it is set anew in each round before key 3 can
    // raise the box.
    rispostaBox_ = [&](unsigned t) {
      tipo = t;
      return c.risposta;
    };
    Seleziona("CICLO.PP");
    Premi(1);
    Digita(";");
    Premi(3);
    EXPECT_EQ(ChiamateServer("GetSubSystemProcessParameters"),
              std::vector<std::string>{"GetSubSystemProcessParameters(1, "
                                       "\"C:\\VelomarchStation\\GP\\\", \"CICLO.PP\", "
                                       "\"PROGRAMCOUNTER\", 1, 1, 4)"});
    ASSERT_EQ(messaggi_.size(), 1u);
    // The entry carries more after the bar; the text before it is what is compared.
    EXPECT_EQ(messaggi_[0].substr(0, messaggi_[0].find('|')),
              "Programma in ciclo ( modifiche salvate )");
    EXPECT_EQ(tipo, mfc::MB_YESNOCANCEL | mfc::MB_ICONWARNING);
    const std::vector<std::string> inviati = ChiamateServer("SetSubSystemProcessParameters");
    if (c.comando) {
      EXPECT_EQ(inviati,
                std::vector<std::string>{"SetSubSystemProcessParameters(1, "
                                         "\"C:\\VelomarchStation\\GP\\\", \"CICLO.PP\", \"" +
                                         std::string(c.comando) + "\", 0, 0, 0, 0)"});
    } else {
      // Cancel concerns the running program and not the file: the save stands and the server gets
      // no command.
      EXPECT_TRUE(inviati.empty());
    }
  }
  EXPECT_EQ(testimone_->chiamate.size(), 3u) << "every save tells the pages";
}

// No program counter is scripted here, so the page takes the program as not running and sends
// CLOSEPROGRAM without asking.
TEST_F(PennalTest, AProgramThatDoesNotRunIsDroppedWithoutAQuestionAndAFailedSaveTellsNobody) {
  Scrivi("GP/A.PP", "vecchio");
  Page();
  Seleziona("A.PP");
  Premi(1);
  Digita(";");
  Premi(3);
  EXPECT_TRUE(messaggi_.empty());
  const std::vector<std::string> inviati = ChiamateServer("SetSubSystemProcessParameters");
  ASSERT_EQ(inviati.size(), 1u);
  EXPECT_NE(inviati[0].find("\"CLOSEPROGRAM\""), std::string::npos);
  // A write that fails: message, no server call, no page call, the edit state kept.
  ASSERT_EQ(::chmod(Host("GP/A.PP").c_str(), 0444), 0);
  // The first save's calls are emptied, so the empty lists below speak of the failed save alone.
  // The failure comes from the read-only mode set above, which holds for an account bound by file
  // permissions; root would still write.
  server_.ClearCalls();
  testimone_->chiamate.clear();
  Digita(";");
  Premi(3);
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("NON e' stato salvato"), std::string::npos);
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_TRUE(testimone_->chiamate.empty());
  EXPECT_TRUE(page_->InModifica());
  // The file holds the first save, the semicolon typed before "vecchio"; the second semicolon is
  // still in the editor alone.
  EXPECT_EQ(Leggi("GP/A.PP"), ";vecchio");
}

TEST_F(PennalTest, TheTenthKeyDoesNothingAndTheFontGoesToEditGP) {
  CPaginaEditorPP& page = Page();
  // Tasto counts from 0 and Premi from 1, so Tasto(9) is the key pressed below as 10.
  EXPECT_EQ(page.Tasto(9)->Didascalia().Str(), " ");
  int dialoghi = 0;
  // Counts every modal dialog but answers the font dialog alone, as if the operator had chosen
  // Monospace at -15 and confirmed.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    ++dialoghi;
    if (auto* font = dynamic_cast<mfc::CFontDialog*>(&d)) {
      font->m_lf.lfFaceName = "Monospace";
      font->m_lf.lfHeight = -15;
      d.EndDialog(mfc::IDOK);
    }
  });
  // Key 10 goes first, while the count is still 0; the one dialog counted afterwards then belongs
  // to key 8.
  Premi(10);
  EXPECT_EQ(dialoghi, 0);
  Premi(8);
  EXPECT_EQ(dialoghi, 1);
  // The choice must reach both the settings file and the open editor. The height keeps its minus
  // sign, which in a Windows font means character height rather than cell height.
  const std::string calvorin = Leggi("Utente/calvorin.ini");
  EXPECT_NE(calvorin.find("[EditGP]"), std::string::npos);
  EXPECT_NE(calvorin.find("FontName=Monospace"), std::string::npos);
  EXPECT_NE(calvorin.find("FontSize=-15"), std::string::npos);
  EXPECT_EQ(page.Editor()->GetFont().lfHeight, -15);
}

}  // namespace
