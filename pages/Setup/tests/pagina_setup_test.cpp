// The set-up page on the test's installation: the process list, a tab's own modified state
// and the keys that follow the shown tab, saves said when they fail, no edit dropped without a
// question, export and import of the five files, the tab and cell colours of a grab.
#include "pages/Setup/pagina_setup.h"

#include <sys/stat.h>

#include <QImage>
#include <QTableWidget>
#include <filesystem>

#include "hmibase/library_dialogs.h"
#include "hmibase/tasto.h"
#include "pages/common/tests/pagina_editore_fixture.h"

namespace {

// Tabs are numbered 0 origins, 1 tools, 2 slot parameters, 3 correctors. Rows and columns passed
// to Edita and Cella are grid coordinates with the headings at 0, so row 3 is entry 3 and column 1
// its first data cell.
class SetupTest : public editore::testing::PaginaEditoreTest<CPaginaSetup> {
 protected:
  // Two processes: FRESA's files in the default folder ("%"), SECONDA's in T1.
  CPaginaSetup& Page(bool dueProcessi = true) {
    std::string sistema = "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n";
    if (dueProcessi) sistema += "Testa1_NOME_PROCESSO=SECONDA\r\n";
    // Each row gives the section, the key's tail and the file name. The slotgm.dat file has no tab
    // in these tests, but export and import copy it with the other four.
    const char* sezioni[5][3] = {{"AbbinamentoORIGINI", "FILE_ORIGINE", "origin.dat"},
                                 {"AbbinamentoTOOL", "FILE_TOOL", "tool.dat"},
                                 {"AbbinamentoPARAMETRI", "FILE_PARAMETRI", "slot.dat"},
                                 {"AbbinamentoFUNZIONI_MG", "FILE_FUNZIONI_MG", "slotgm.dat"},
                                 {"AbbinamentoCORREZ", "FILE_CORREZIONI", "correz.dat"}};
    for (auto& s : sezioni) {
      // For the origins this gives Base_FILE_ORIGINE=%origin.dat and
      // Testa1_FILE_ORIGINE=C:\VelomarchStation\T1\origin.dat. The Testa1 file keys are written
      // even when dueProcessi is false; only that head's name is then left out.
      sistema += std::string("[") + s[0] + "]\r\nBase_" + s[1] + "=%" + s[2] + "\r\nTesta1_" +
                 s[1] + "=C:\\VelomarchStation\\T1\\" + s[2] + "\r\n";
      // Each file starts as one line naming itself: it holds no count, so its table reads empty,
      // and a copied or untouched file can be told by its text.
      Scrivi(s[2], std::string("; ") + s[2] + "\r\n");
      Scrivi(std::string("T1/") + s[2], std::string("; T1 ") + s[2] + "\r\n");
    }
    ScriviSistema(sistema);
    // The base name is needed because this class's own Page hides the fixture's.
    return PaginaEditoreTest::Page("Setup.dll");
  }
  void Mostra(int tab) { page_->Foglio()->setCurrentIndex(tab); }
  // The tab is shown first because a table is loaded when its tab is first shown; the text then
  // goes into a loaded grid.
  void Edita(int tab, int riga, int colonna, const std::string& testo) {
    Mostra(tab);
    page_->Tab(tab)->Griglia()->item(riga, colonna)->setText(QString::fromStdString(testo));
  }
  std::string Cella(int tab, int riga, int colonna) const {
    return page_->Tab(tab)->Griglia()->item(riga, colonna)->text().toStdString();
  }
  // Keys are counted from 1 in the tests and from 0 in the page, so Abilitato(1) looks at
  // Tasto(0).
  bool Abilitato(int tasto) const { return page_->Tasto(tasto - 1)->isEnabled(); }
};

// Only a leading percent sign stands for the installation folder: "%TABELLE\tool.dat" is expanded,
// while the one inside "C:\100%\origin.dat" stays as it is.
TEST_F(SetupTest, TheProcessListTakesTheNamedHeadsAndThePercentRule) {
  ScriviSistema(
      "[AbbinamentoNomeProcesso]\r\nTesta3_NOME_PROCESSO=TERZA\r\n"
      "[AbbinamentoTOOL]\r\nTesta3_FILE_TOOL=%TABELLE\\tool.dat\r\n"
      "[AbbinamentoORIGINI]\r\nTesta3_FILE_ORIGINE=C:\\100%\\origin.dat\r\n");
  const std::string prima = Leggi("Utente/Sistema.txt");
  // The fixture's Page is called directly, since this class's Page would replace the Sistema.txt
  // just written with its own processes.
  CPaginaSetup& page = PaginaEditoreTest::Page("Setup.dll");
  ASSERT_EQ(page.NumeroProcessi(), 1);
  EXPECT_EQ(page.Processo(0)->IndiceTesta, 3);
  EXPECT_EQ(page.ProcessoCorrente(), page.Processo(0));
  EXPECT_EQ(page.Processo(0)->FileTool, "C:\\VelomarchStation\\TABELLE\\tool.dat");
  EXPECT_EQ(page.Processo(0)->FileOrigine, "C:\\100%\\origin.dat");
  EXPECT_EQ(Leggi("Utente/Sistema.txt"), prima) << "the page never writes Sistema.txt";
  EXPECT_EQ(page.Tasto(9)->Didascalia().Str(), " ");
  size_t righe = 0;
  // The hook takes the place of the operator: it notes the length of the list and cancels. As
  // righe starts at 0, the 1 expected below also proves that the dialog opened.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    righe = static_cast<CProcessSelection&>(d).m_arrayNomi.size();
    d.OnCancel();
  });
  Premi(10);
  EXPECT_EQ(righe, 1u);
}

TEST_F(SetupTest, EachTabKeepsItsOwnEditsAndKeyOneWritesOnlyTheShownTable) {
  CPaginaSetup& page = Page();
  EXPECT_FALSE(Abilitato(1));
  EXPECT_TRUE(Abilitato(3));
  Edita(1, 3, 1, "Punta");
  EXPECT_TRUE(Abilitato(1));
  EXPECT_FALSE(Abilitato(3));
  Mostra(0);
  EXPECT_FALSE(Abilitato(1)) << "the keys follow the shown tab";
  const std::string utensili = Leggi("tool.dat");
  // The origins tab is shown, so this save leaves tool.dat alone although the tools are modified.
  // The empty origins table is still written, with a count of 0 that the file did not have before.
  Premi(1);
  EXPECT_EQ(Leggi("tool.dat"), utensili);
  EXPECT_NE(Leggi("origin.dat").find("NumeroOrigini=0"), std::string::npos);
  Mostra(1);
  EXPECT_TRUE(Abilitato(1)) << "the tools' edit is still there, unsaved";
  Premi(1);
  // The only edit is in grid row 3, so the count is 3 and T1 and T2 are written as empty entries.
  EXPECT_NE(Leggi("tool.dat").find("NumeroTool=3"), std::string::npos);
  EXPECT_NE(Leggi("tool.dat").find("[T2]"), std::string::npos) << "the gap before T3 kept";
  EXPECT_FALSE(Abilitato(1));
  EXPECT_TRUE(messaggi_.empty());
  EXPECT_FALSE(page.Tab(1)->Modificata());
}

TEST_F(SetupTest, RestoreAnsweredNoKeepsTheCellsAndReturnsTheKeys) {
  Page();
  Edita(0, 1, 1, "Zero pezzo");
  // The answer is set before the key is pressed because the question is answered from inside
  // Premi.
  rispostaBox_ = [](unsigned) { return mfc::IDNO; };
  Premi(2);
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_EQ(messaggi_[0], "VelomarchStation|Sei sicuro di voler ripristinare la tabella ?");
  EXPECT_EQ(Cella(0, 1, 1), "Zero pezzo");
  EXPECT_FALSE(Abilitato(1));
  EXPECT_FALSE(Abilitato(2));
  rispostaBox_ = [](unsigned) { return mfc::IDYES; };
  Premi(2);
  // After Yes the table is read again from origin.dat, which holds no entry, so the cell comes
  // back empty.
  EXPECT_EQ(Cella(0, 1, 1), "");
}

TEST_F(SetupTest, NoUnsavedTabIsDroppedWithoutAQuestion) {
  CPaginaSetup& page = Page();
  // The edit is made on the correctors and another tab is then shown, so the question has to
  // consider hidden tabs too.
  Edita(3, 1, 2, "0.5");
  Mostra(0);
  // Code 4 outside the list changes nothing and asks nothing.
  page.ChiamataDaAmbiente(4, static_cast<unsigned>(-1), 0);
  // The two processes have indexes 0 and 1, so 2 is the first value past the list.
  page.ChiamataDaAmbiente(4, 2, 0);
  EXPECT_TRUE(messaggi_.empty());
  rispostaBox_ = [](unsigned) { return mfc::IDNO; };
  page.ChiamataDaAmbiente(4, 1, 0);
  page.ChiamataDaAmbiente(6, 0, 0);
  // Changing process (code 4) and reloading (code 6) each ask once. Both are refused, so the
  // process and the edit stay.
  EXPECT_EQ(messaggi_.size(), 2u);
  EXPECT_EQ(page.ProcessoCorrente(), page.Processo(0));
  EXPECT_EQ(Cella(3, 1, 2), "0.5");
  rispostaBox_ = [](unsigned) { return mfc::IDYES; };
  page.ChiamataDaAmbiente(4, 1, 0);
  EXPECT_EQ(page.ProcessoCorrente(), page.Processo(1));
  EXPECT_EQ(page.Tab(3)->m_strFile.Str(), "C:\\VelomarchStation\\T1\\correz.dat");
  // The second process's correz.dat holds only its naming line, so the same cell is empty after
  // the change.
  EXPECT_EQ(Cella(3, 1, 2), "");
}

TEST_F(SetupTest, CodeSixReloadsOnlyTheTabsAlreadyShown) {
  CPaginaSetup& page = Page();
  // The file changes after the page has loaded the origins, so the 7 can appear only if code 6
  // reads it again. Grid column 2 is X, after the description.
  Scrivi("origin.dat", "[ParametriGeneraliOrigini]\r\nNumeroOrigini=1\r\n[O1]\r\nX=7\r\n");
  page.ChiamataDaAmbiente(6, 0, 0);
  EXPECT_EQ(Cella(0, 1, 2), "7");
  EXPECT_FALSE(page.Tab(1)->m_bInizializzata);
  Scrivi("tool.dat", "[ParametriGeneraliTool]\r\nNumeroTool=1\r\n[T1]\r\nLC=3\r\n");
  Mostra(1);
  EXPECT_EQ(Cella(1, 1, 4), "3") << "loaded when first shown";
}

TEST_F(SetupTest, AToolsFileThatCannotBeWrittenSaysSoAndTheTabStaysModified) {
  CPaginaSetup& page = Page();
  // The read-only file makes the save fail. The tab must then stay modified and key 1 enabled, so
  // that the operator can try again without typing the edit anew.
  ASSERT_EQ(::chmod(Host("tool.dat").c_str(), 0444), 0);
  Edita(1, 1, 1, "Fresa");
  Premi(1);
  ASSERT_EQ(messaggi_.size(), 1u);
  EXPECT_NE(messaggi_[0].find("NON e' stata salvata"), std::string::npos);
  EXPECT_NE(messaggi_[0].find("tool.dat"), std::string::npos);
  EXPECT_EQ(Leggi("tool.dat"), "; tool.dat\r\n");
  EXPECT_TRUE(page.Tab(1)->Modificata());
  EXPECT_TRUE(Abilitato(1));
}

TEST_F(SetupTest, ExportAndImportCopyTheFiveFilesInOrderAndSayWhichFailed) {
  CPaginaSetup& page = Page();
  std::vector<std::vector<CString>> mostrati;
  mfc::Dialog::SetModalHook({});
  // A folder given with and without its backslash.
  std::filesystem::create_directories(Host("Scambio"));
  page.Esporta(true, "C:\\VelomarchStation\\Scambio");
  for (const char* n : kNomiScambio) EXPECT_TRUE(Esiste(std::string("Scambio/") + n)) << n;
  EXPECT_EQ(Leggi("Scambio/SlotGM.dat"), "; slotgm.dat\r\n");
  EXPECT_TRUE(messaggi_.empty());
  // A target that cannot be replaced: one message, the others copied.
  std::filesystem::create_directories(Host("Altro/Tool.dat"));
  // A folder named Tool.dat stands where the third copy should go. The fifth file still arrives,
  // which shows that one failure does not end the run, and the failure is reported in a single
  // message.
  page.Esporta(true, "C:\\VelomarchStation\\Altro\\");
  EXPECT_EQ(messaggi_, std::vector<std::string>{"VelomarchStation|Errore esportazione file"});
  EXPECT_TRUE(Esiste("Altro/Correz.dat"));
  // Import: the exchange files over the process's files, a missing one said.
  messaggi_.clear();
  Scrivi("Scambio/Origin.dat", "[ParametriGeneraliOrigini]\r\nNumeroOrigini=0\r\n");
  // With its exchange copy gone, the process's own correz.dat must keep its text instead of being
  // emptied.
  std::filesystem::remove(Host("Scambio/Correz.dat"));
  page.Esporta(false, "C:\\VelomarchStation\\Scambio\\");
  EXPECT_EQ(Leggi("origin.dat"), "[ParametriGeneraliOrigini]\r\nNumeroOrigini=0\r\n");
  EXPECT_EQ(messaggi_, std::vector<std::string>{"VelomarchStation|Errore importazione file"});
  EXPECT_EQ(Leggi("correz.dat"), "; correz.dat\r\n");
}

TEST_F(SetupTest, TheShownFilesComeInTheExchangeOrder) {
  CPaginaSetup& page = Page();
  std::filesystem::create_directories(Host("Scambio"));
  CDlgEsportaTabelle dialogo("C:\\VelomarchStation\\Scambio\\", &page);
  dialogo.Esegui();
  // The order is that of kNomiScambio, not of the tabs: the slot parameters come before the tools.
  // The lines name the process's own files, not their exchange copies.
  ASSERT_EQ(dialogo.m_mostrati.size(), 5u);
  EXPECT_EQ(dialogo.m_mostrati[0].Str(), "File: C:\\VelomarchStation\\origin.dat");
  EXPECT_EQ(dialogo.m_mostrati[1].Str(), "File: C:\\VelomarchStation\\slot.dat");
  EXPECT_EQ(dialogo.m_mostrati[2].Str(), "File: C:\\VelomarchStation\\tool.dat");
  EXPECT_EQ(dialogo.m_mostrati[3].Str(), "File: C:\\VelomarchStation\\slotgm.dat");
  EXPECT_EQ(dialogo.m_mostrati[4].Str(), "File: C:\\VelomarchStation\\correz.dat");
}

TEST_F(SetupTest, TheGrabShowsTheSelectedTabInGreenAndTheCellsInTheirColour) {
  CPaginaSetup& page = Page();
  page.resize(915, 620);
  page.show();
  QApplication::processEvents();
  const QImage grab = page.grab().toImage();
  std::filesystem::create_directories(EDITORE_SCREENS);
  grab.save(EDITORE_SCREENS "/setup.png");
  // The tab's rectangle is in the tab bar's coordinates and the grab is in the page's, so it is
  // mapped before its pixels are read.
  const QRect tab = page.Foglio()->Tabs()->tabRect(0).translated(
      page.Foglio()->Tabs()->mapTo(&page, QPoint(0, 0)));
  // Only pixels of exactly this green are counted, so blended edges add nothing; more than five
  // are required.
  int verdi = 0;
  for (int y = tab.top(); y <= tab.bottom(); ++y)
    for (int x = tab.left(); x <= tab.right(); ++x)
      verdi += grab.pixelColor(x, y) == QColor(0, 127, 0);
  EXPECT_GT(verdi, 5);
  QTableWidget* griglia = page.Tab(0)->Griglia();
  // The cell's rectangle is relative to the grid's viewport, so it is mapped to the page as well.
  // The pixel is taken 20 to the right of the centre.
  const QPoint cella = griglia->viewport()->mapTo(
      &page, griglia->visualItemRect(griglia->item(2, 3)).center() + QPoint(20, 0));
  EXPECT_EQ(grab.pixelColor(cella), QColor(192, 255, 192));
}

}  // namespace
