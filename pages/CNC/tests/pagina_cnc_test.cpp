// The CNC page on the FakeServer: its module, soft keys, process records and timer.
#include "pages/CNC/pagina_cnc.h"

#include <gtest/gtest.h>

#include "hmibase/dati_globali.h"
#include "hmibase/plugin.h"
#include "hmibase/tasto.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/win32/profile_file.h"

namespace {

constexpr const char* kSistemaFresa =
    "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\n"
    "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\n"
    "[AbbinamentoMandrinoTeste]\r\nBase_Mandrino=S1\r\n"
    "[AbbinamentoAssiTeste]\r\nBase_X=X\r\nBase_Y=Y\r\nBase_Z=Z\r\n";

class PaginaCNCTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    frame_.resize(1000, 700);
  }
  void TearDown() override {
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  void Utente(const std::string& name, const std::string& text) {
    folder_.Write("c/VelomarchStation/Utente/" + name, text);
  }
  CPaginaCNC& Page() {
    page_ = std::make_unique<CPaginaCNC>(&dati_, "CNC.dll");
    EXPECT_EQ(page_->Crea(&frame_), 1);
    return *page_;
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  std::unique_ptr<CPaginaCNC> page_;
};

TEST_F(PaginaCNCTest, SetUpReadsKeysAndTheMillingHead) {
  Utente("Sistema.txt", kSistemaFresa);
  Utente("SFK_CONF.TXT", "[CNC_MENU]\r\nF3_Testo=Dati|MDI\r\n");
  CPaginaCNC& page = Page();
  ASSERT_EQ(page.NumeroProcessi, 1);
  ASSERT_EQ(page.ProcessoAttivo, page.Processo(0));
  const CProcessCNC& p = *page.ProcessoAttivo;
  EXPECT_EQ(p.NomeProcesso, "FRESA");
  EXPECT_EQ(p.AssiTesta, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_EQ(p.Mandrino, "S1");
  EXPECT_EQ(server_.Calls().front(), "GetSubSystemProcessRecord(-2, \"\", \"0\", \"PARAMETERS\")");
  ASSERT_EQ(page.NumeroTasti(), 12);
  EXPECT_EQ(page.Tasto(0)->Didascalia().Str(), "Selezione|program.");
  EXPECT_EQ(page.Tasto(2)->Didascalia().Str(), "Dati|MDI");
  EXPECT_EQ(page.Tasto(4)->Didascalia().Str(), "Manuale");
  EXPECT_EQ(page.Tasto(9)->Didascalia().Str(), "BREAK");  // one process
  // No cycle: key 9 (hold) waits for a cycle, the others are usable.
  EXPECT_TRUE(page.Tasto(0)->isEnabled());
  EXPECT_FALSE(page.Tasto(8)->isEnabled());
  EXPECT_TRUE(page.m_timer.IsRunning(1));
  EXPECT_EQ(page.m_timer.Period(1), 250);
  // The files gained their defaults.
  win32::ProfileFile sfk(folder_.File("c/VelomarchStation/Utente/SFK_CONF.TXT"));
  EXPECT_EQ(sfk.KeyNames("CNC_MENU").size(), 300u);
  win32::ProfileFile calvorin(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  EXPECT_EQ(calvorin.ReadString("FRESA", "TeoricheZ"), "1");
  EXPECT_EQ(calvorin.ReadString("ParametriCNC", "UltimoProcessoScelto"), "0");
  EXPECT_EQ(page.m_parametri.m_sScrittaAttivaStatoPLC, "Attivo");
}

TEST_F(PaginaCNCTest, TheLastChosenProcessIsShown) {
  Utente("Sistema.txt",
         "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\nTesta1_NOME_PROCESSO=TRE\r\n");
  struct Case {
    const char* stored;
    int shown;
  };
  for (const Case& c : {Case{"1", 1}, Case{"2", 0}, Case{"-1", 0}, Case{"65537", 0}}) {
    SCOPED_TRACE(c.stored);
    Utente("calvorin.ini",
           std::string("[ParametriCNC]\r\nUltimoProcessoScelto=") + c.stored + "\r\n");
    CPaginaCNC& page = Page();
    EXPECT_EQ(page.ProcessoAttivo, page.Processo(c.shown));
  }
}

TEST_F(PaginaCNCTest, IntegratedKeyRunsItsCommandOnTheNextTick) {
  Utente("Sistema.txt", kSistemaFresa);
  Utente("SFK_CONF.TXT",
         "[CNC_MENU]\r\nF3_IntegrazionePlc=1\r\nF3_TipoIOAvvisoPremutoA_Plc=2\r\n"
         "F3_NomeIOAvvisoPremutoA_Plc=AVVISO_MDI\r\n");
  CPaginaCNC& page = Page();
  std::vector<int> commands;
  page.m_comandoTasto = [&](int tasto) { commands.push_back(tasto); };
  page.Tasto(2)->OnClicked();
  EXPECT_TRUE(commands.empty());
  server_.ClearCalls();
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(commands, std::vector<int>{3});
  std::vector<std::string> writes;
  for (const std::string& call : server_.Calls()) {
    if (call.rfind("WriteIO", 0) == 0) writes.push_back(call);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"WriteIO(1, \"AVVISO_MDI\", 0, 2, 1, 1.0)",
                                              "WriteIO(1, \"AVVISO_MDI\", 0, 2, 1, 0.0)",
                                              "WriteIO(1, \"AVVISO_MDI\", 0, 2, 1, 0.0)"}));
  // A key outside the handshake runs at once.
  page.Tasto(0)->OnClicked();
  EXPECT_EQ(commands, (std::vector<int>{3, 1}));
}

// A page of the station that records the calls from its environment.
class AltraPagina : public CPagina {
 public:
  using CPagina::CPagina;
  long ChiamataDaAmbiente(short codice, unsigned int p1, long p2) override {
    chiamate.push_back(std::to_string(codice) + "," + std::to_string(p1) + "," +
                       std::to_string(p2));
    return 0;
  }
  std::vector<std::string> chiamate;
};

TEST_F(PaginaCNCTest, ThePlcChoosesTheShownHead) {
  Utente("Sistema.txt",
         "[AbbinamentoNomeProcesso]\r\nBase_NOME_PROCESSO=FRESA\r\nTesta1_NOME_PROCESSO=TRE\r\n"
         "[AbbinamentoNumeroTesta]\r\nBase_NumeroTesta=0\r\nTesta1_NumeroTesta=3\r\n");
  Utente("calvorin.ini", "[TRE]\r\nCicloInCorso=1\r\n");
  CPaginaCNC& page = Page();
  ASSERT_EQ(page.NumeroProcessi, 2);
  AltraPagina altra(&dati_, "CNC.dll");
  dati_.m_arrayPagine = {&altra};
  page.m_iGlobaleUnitaSelezionabileDaPLC = 77;
  {
    SCOPED_TRACE("an unknown head changes nothing and is tried again");
    server_.SetGlobal(77, 5.0);
    page.GestionePlc();
    EXPECT_EQ(page.ProcessoAttivo, page.Processo(0));
    EXPECT_TRUE(altra.chiamate.empty());
    EXPECT_EQ(page.m_iNumeroTestaDaPlc, 0);
  }
  server_.SetGlobal(77, 3.7);
  page.GestionePlc();
  EXPECT_EQ(page.ProcessoAttivo, page.Processo(1));
  EXPECT_EQ(page.m_iNumeroTestaDaPlc, 3);
  EXPECT_EQ(altra.chiamate, std::vector<std::string>{"4,1,0"});
  win32::ProfileFile calvorin(folder_.File("c/VelomarchStation/Utente/calvorin.ini"));
  EXPECT_EQ(calvorin.ReadString("ParametriCNC", "UltimoProcessoScelto"), "1");
  // Its cycle state came with it: a running cycle leaves key 1 to its Default.
  EXPECT_EQ(page.m_iCicloInCorso, 1);
  EXPECT_FALSE(page.Tasto(0)->isEnabled());
  // The same head again does nothing more.
  page.GestionePlc();
  EXPECT_EQ(altra.chiamate.size(), 1u);
  dati_.m_arrayPagine.clear();
}

TEST_F(PaginaCNCTest, StationLoadsThePlugIn) {
  Utente("Sistema.txt", kSistemaFresa);
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\CNC.dll", CNC_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  delete plugin.pagina;
}

}  // namespace
