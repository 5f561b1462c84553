// The toolpath page on the FakeServer: its process list, keys, the simulation start, the
// elements it draws, the run flags and the folder watcher.
#include "pages/Fendrak/pagina_percorso.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <thread>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/plugin.h"
#include "hmibase/tasto.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/timers.h"
#include "platform/win32/profile_file.h"

namespace {

// The smallest useful Sistema.txt: one process, FRESA, on head 1 with three axes. Tests that need
// more heads insert their lines just before [AbbinamentoNumeroTesta], which keeps them inside the
// process name section; other sections are appended at the end.
constexpr const char* kFresa =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=1\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\n";

// Joins a page to a fake server and a temporary station folder. A test writes its settings with
// Utente, builds the page with Page, acts through Premi, Elemento or the timer, then checks the
// server's calls, the page's fields and the files.
class PercorsoTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    // Message boxes are answered OK at once and their text is kept, so a test can check a refusal
    // without a window waiting for a click.
    mfc::SetMessageBoxSeam([this](QWidget*, const CString& testo, const CString&, unsigned) {
      messaggi_.push_back(testo.Str());
      return mfc::IDOK;
    });
  }
  void TearDown() override {
    // The hook holds this fixture's address, so it goes first. The page goes next, while the timer
    // test mode it was built under still holds.
    mfc::SetMessageBoxSeam({});
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  void Utente(const std::string& name, const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/" + name, text);
  }
  // Opens the file afresh at each call, so it sees what the page has written since. A missing key
  // reads as "(none)", which tells it apart from an empty value.
  std::string Leggi(const std::string& file, const std::string& section, const std::string& key) {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/" + file))
        .ReadString(section, key)
        .value_or("(none)");
  }
  CPaginaPercorso& Page(const std::string& sistema = kFresa) {
    Utente("Sistema.txt", sistema);
    // Sistema.txt must be written before this. On a second call in one test, the new page is
    // constructed before the assignment destroys the old one.
    page_ = std::make_unique<CPaginaPercorso>(&dati_, "Fendrak.dll");
    EXPECT_EQ(page_->Crea(&frame_), 1);
    // Calls made while the page was being created are dropped, so the tests compare only those
    // they cause.
    server_.ClearCalls();
    return *page_;
  }
  std::vector<std::string> Chiamate(const std::string& prefisso) {
    std::vector<std::string> out;
    for (const std::string& c : server_.Calls())
      if (c.rfind(prefisso, 0) == 0) out.push_back(c);
    return out;
  }
  // Keys count from 1 here, while Tasto() on the page takes an index from 0: key 10 is Tasto(9).
  void Premi(int tasto) { InoltroEventi::OnTasto(*page_, tasto); }
  // The type comes before the motion in the arguments, though it has the higher slot: Elemento(1,
  // 2, 0) is head 1, type 2, motion 0.
  void Elemento(double testa, double tipo, double moto, double x = 0) {
    tagELEMENTS e;
    e.dElements[0] = testa;
    e.dElements[2] = moto;
    e.dElements[3] = tipo;
    e.dElements[11] = x;
    InoltroEventi::OnCompleteElement(*page_, "", 0, 195122, 32, &e);
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  // Declared after the server, the global data and the frame, so that it is destroyed before them
  // even if TearDown has not released it.
  std::unique_ptr<CPaginaPercorso> page_;
  std::vector<std::string> messaggi_;
};

TEST_F(PercorsoTest, AnEmptySistemaGivesTheBaseProcessAndWritesOnlyItsKeys) {
  CPaginaPercorso& page = Page("");
  ASSERT_EQ(page.NumeroProcessi, 1);
  const CProcessoDati& p = *page.Processo(0);
  EXPECT_EQ(p.NomeProcesso, "MONO_CNC");
  EXPECT_EQ(p.NumeroTesta, 0);
  EXPECT_EQ(p.DirectoryPP, dati_.m_strPathPartProgramCNC.Str());
  EXPECT_EQ(p.ScalaVisualizzata, 1.0);
  EXPECT_TRUE(p.AssiTesta.empty());
  const std::string sistema =
      win32::testing::TempFolder::Read(folder_.File("c/VelomarchStation/Utente/Sistema.txt"));
  // An unset number is stored in the file as -999, while the process in memory works with a usable
  // value: the scale is 1.0 above.
  for (const char* scritta : {"Base_NOME_PROCESSO=MONO_CNC", "Base_Globale_Coppia=-999",
                              "Base_ScalaVisualizzata=-999", "Base_Directory_PP="})
    EXPECT_NE(sistema.find(scritta), std::string::npos) << scritta;
  for (const char* assente : {"VisualizzaAssiTeste", "Base_FILE_Servizi", "Globale_Disabilitazione",
                              "GlobaleMoltiplicatoreFeed"})
    EXPECT_EQ(sistema.find(assente), std::string::npos) << assente;
}

TEST_F(PercorsoTest, HeadsAndAxesAsConfigured) {
  CPaginaPercorso& page = Page(
      "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=B\r\nTesta1_NOME_PROCESSO=T1\r\n"
      "Testa3_NOME_PROCESSO=T3\r\n"
      "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\nBase_A=A\r\nBase_B=B\r\n"
      "Base_C=C\r\nBase_U=U\r\n");
  ASSERT_EQ(page.NumeroProcessi, 3);
  EXPECT_EQ(page.Processo(0)->IndiceTesta, 0);
  EXPECT_EQ(page.Processo(1)->IndiceTesta, 1);
  // Testa2 is missing, and the gap does not end the list: the third process keeps its configured
  // head number 3, not its position 2.
  EXPECT_EQ(page.Processo(2)->IndiceTesta, 3);
  const CProcessoDati& b = *page.Processo(0);
  ASSERT_EQ(b.AssiTesta.size(), 7u);  // a seventh axis has its entries too
  EXPECT_EQ(b.IndiceAsse[6], 6);
  // Entry 3 is A, the first axis after X, Y and Z.
  EXPECT_EQ(b.Rotativo[3], 1);
  // The section is the process name B, which here is also the name of an axis.
  EXPECT_EQ(Leggi("calvorin.ini", "B", "TeoricheU"), "1");
}

TEST_F(PercorsoTest, KeyTenIsBlankAndInertWithOneProcessOrBreak) {
  // The first pass has one process. The second has two, so there only Break=1 can keep the key
  // blank.
  for (const std::string& sistema :
       {std::string(kFresa),
        std::string(kFresa).insert(std::string(kFresa).find("[AbbinamentoNumeroTesta]"),
                                   "Testa2_NOME_PROCESSO=D\r\n") +
            "[ParametriCNC]\r\nBreak=1\r\n"}) {
    CPaginaPercorso& page = Page(sistema);
    EXPECT_EQ(page.Tasto(9)->Didascalia(), CString(" "));
    mfc::Dialog::SetModalHook([](mfc::Dialog&) { ADD_FAILURE() << "a chooser opened"; });
    Premi(10);
    mfc::Dialog::SetModalHook({});
  }
}

TEST_F(PercorsoTest, TheLastProcessOutsideTheListShowsTheFirst) {
  // Three processes give the valid indices 0 to 2, so 7 must fall back to 0.
  Utente("calvorin.ini", "[ParametriCNC]\r\nUltimoProcessoSceltoFendrak=7\r\n");
  std::string sistema = kFresa;
  sistema.insert(sistema.find("[AbbinamentoNumeroTesta]"),
                 "Testa1_NOME_PROCESSO=T1\r\nTesta2_NOME_PROCESSO=T2\r\n");
  CPaginaPercorso& page = Page(sistema);
  ASSERT_EQ(page.NumeroProcessi, 3);
  EXPECT_EQ(page.ProcessoAttivo, page.Processo(0));
}

TEST_F(PercorsoTest, KeyTwoStartsASimulationAndAFailedStartIsNotLeftRunning) {
  Utente("calvorin.ini",
         "[FRESA]\r\nUltimoProgrammaSceltoFendrak=C:\\CNC\\DEMO.PRG\r\nEseguiSlash=1\r\n"
         "StarNumeroBlocco=1\r\nNumeroBlocco=0\r\n");
  CPaginaPercorso& page = Page();
  Premi(2);
  // The program's path is split after its last backslash into folder and file name.
  EXPECT_EQ(server_.Calls(), (std::vector<std::string>{
                                 "ExecSubSystemProcess(-1, \"C:\\CNC\\\", \"DEMO.PRG\", \"0\", "
                                 "0x20100, 4, [0.0, 0.0, 0.0, 0.0], 0, -1)"}));
  EXPECT_EQ(page.m_iCicloInCorso, 1);
  EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "CicloInCorsoFendrak"), "1");
  // Step by step tells the server to step.
  page.m_iCicloInCorso = 0;
  // The option is changed in the file and not in the page's field, so the start has to read it
  // again when the key is pressed.
  FileImpostazioni(page.m_szFileImpostazioni).Scrivi("FRESA", "Esecuzione", "2");
  // S_FALSE is a success code in COM, so a check for failure codes alone would take this start as
  // good.
  server_.SetAnswer("ExecSubSystemProcess", com::S_FALSE, 5);
  server_.ClearCalls();
  Premi(2);
  ASSERT_EQ(server_.Calls().size(), 1u);
  EXPECT_NE(server_.Calls()[0].find("0x20101"), std::string::npos) << server_.Calls()[0];
  EXPECT_EQ(page.m_iCicloInCorso, 0);
  EXPECT_EQ(page.m_iCicloInPassoPasso, 0);
  EXPECT_EQ(messaggi_, std::vector<std::string>{"Part program non trovato"});
}

TEST_F(PercorsoTest, ASimulationIsNotStartedWhileTheServoIsOn) {
  Utente("calvorin.ini", "[FRESA]\r\nUltimoProgrammaSceltoFendrak=C:\\CNC\\DEMO.PRG\r\n");
  CPaginaPercorso& page = Page();
  // Bit 8 is the one that blocks: the status goes from 15 to 7 further down, and the same key then
  // starts the program.
  server_.SetSystemStatus(8 | 7);
  (void)page.m_Grafica.grab();  // the view has painted once
  ASSERT_TRUE(page.m_Grafica.Dipinta());
  const QImage& image = page.m_Grafica.Immagine();
  const QRect bottom(0, image.height() - 18, image.width(), 18);
  // A deep copy, needed because image is a reference to the picture that the refusal changes.
  const QImage before = image.copy(bottom);
  Premi(2);
  EXPECT_TRUE(Chiamate("ExecSubSystemProcess").empty());
  EXPECT_EQ(page.m_iCicloInCorso, 0);
  EXPECT_NE(page.m_Grafica.m_strTestoBasso.Str().find("servo"), std::string::npos);
  // The refusal is in the view's image at once, not at its next draw.
  EXPECT_NE(page.m_Grafica.Immagine().copy(bottom), before);
  server_.SetSystemStatus(7);
  Premi(2);
  EXPECT_EQ(Chiamate("ExecSubSystemProcess").size(), 1u);
}

TEST_F(PercorsoTest, TheLockBlocksStartHoldAndCommButNotNextStep) {
  Utente("calvorin.ini", "[FRESA]\r\nUltimoProgrammaSceltoFendrak=C:\\CNC\\DEMO.PRG\r\n");
  CPaginaPercorso& page =
      Page(std::string(kFresa) + "[ParametriCNC]\r\nGlobaleStatoMacchina=5\r\n");
  // The setting names global number 5 and this gives it the locking value, so all three keys below
  // must be refused with one message each.
  server_.SetGlobal(5, -1.0);
  mfc::Dialog::SetModalHook([](mfc::Dialog&) { ADD_FAILURE() << "COMM opened"; });
  Premi(2);
  Premi(9);
  Premi(4);
  mfc::Dialog::SetModalHook({});
  EXPECT_TRUE(Chiamate("ExecSubSystemProcess").empty());
  EXPECT_TRUE(Chiamate("SubSystemCommand").empty());
  EXPECT_EQ(messaggi_.size(), 3u);
  // With both flags set, key 2 asks for the next step instead of a start, and the lock, still on,
  // must let it through.
  page.m_iCicloInCorso = page.m_iCicloInPassoPasso = 1;
  Premi(2);
  EXPECT_EQ(Chiamate("SubSystemCommand"),
            std::vector<std::string>{"SubSystemCommand(-1, \"NEXTSTEP\", \"\", 0, -)"});
}

TEST_F(PercorsoTest, ElementsOfTheHeadAreDrawnTheFirstClearingTheOldDrawing) {
  CPaginaPercorso& page = Page();
  page.m_Grafica.AggiungiRetta(1, 1, 0, 0, 1, 1);  // an old run's drawing
  // Head 2 is not the configured head 1, so its element neither clears the old drawing nor adds to
  // it.
  Elemento(2, 1, 2);
  EXPECT_EQ(page.m_Grafica.NumeroElementi(), 1u);
  EXPECT_EQ(page.m_iTestaDisegnata, -1);
  Elemento(1, 1, 2, 5);
  EXPECT_EQ(page.m_Grafica.NumeroElementi(), 1u);  // the old one gone, the new one drawn
  EXPECT_EQ(page.m_iTestaDisegnata, 1);
  EXPECT_TRUE(page.m_bUtensile);
  Elemento(1, 2, 2, 6);
  EXPECT_EQ(page.m_Grafica.NumeroElementi(), 2u);
  Elemento(1, 2, 0);  // motion 0 ends the run's drawing
  EXPECT_EQ(page.m_iTestaDisegnata, -1);
  EXPECT_FALSE(page.m_bUtensile);
  // Type -1 empties the drawing.
  Elemento(1, -1, 0);
  EXPECT_EQ(page.m_Grafica.NumeroElementi(), 0u);
}

TEST_F(PercorsoTest, TheRunningFlagFollowsTheServersList) {
  CPaginaPercorso& page = Page();
  page.Attiva();
  server_.SetRunning({"C:\\CNC\\DEMO.PRG"});
  page.m_timer.Fire(1);
  EXPECT_EQ(page.m_iCicloInCorso, 1);
  // An empty list must clear the flag in the file too, not only in the page.
  server_.SetRunning({});
  page.m_timer.Fire(1);
  EXPECT_EQ(page.m_iCicloInCorso, 0);
  EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "CicloInCorsoFendrak"), "0");
}

TEST_F(PercorsoTest, AFileMadeInASubfolderReachesTheWatcherWhichEndsWithThePage) {
  const std::string cnc = folder_.File("c/VelomarchStation/CNC");
  // Made before the page, so that the folder is there when the watch starts.
  std::filesystem::create_directories(cnc + "/sotto");
  CPaginaPercorso& page = Page();
  ASSERT_TRUE(page.m_pControllo && page.m_pControllo->Attivo());
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The watch may start after the page: write until it is seen.
  for (int n = 0; page.m_iNotificheCartella == 0 && std::chrono::steady_clock::now() < limite;
       ++n) {
    // A new name each time makes every write a file creation. No events are processed in this
    // loop, so the count has to rise without them.
    folder_.Write("c/VelomarchStation/CNC/sotto/N" + std::to_string(n) + ".PRG", "M30\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(page.m_iNotificheCartella.load(), 0);
  // Delivers what is still queued while the page exists to receive it.
  QApplication::processEvents();
  page_.reset();  // joins the watcher
}

TEST_F(PercorsoTest, StationLoadsThePlugIn) {
  Utente("Sistema.txt", kFresa);
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Fendrak.dll", FENDRAK_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  // This page comes from the plug-in and not from Page(), so the test itself deletes it, before
  // the frame and the global data go.
  delete plugin.pagina;
}

}  // namespace
