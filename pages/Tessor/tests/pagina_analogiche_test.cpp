// The analog I/O watch page on the FakeServer: its grids, the values it shows, and key 1's
// dialog, whose value is written only when it is a number an analog output can hold.
#include "pages/Tessor/pagina_analogiche.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

#include "hmibase/plugin.h"
#include "hmibase/visualizzatore_msg.h"
#include "pages/Tessor/dlg_valore_output.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/device_context.h"

namespace {

using Punto = tavix::testing::FakeServer::DigitalPoint;

// Numbers the points from 1 and repeats the number in the name: Punti(2, "AI_") gives AI_1 and
// AI_2. The last field, which the grid shows as the description, stays empty.
std::vector<Punto> Punti(int quanti, const std::string& prefisso) {
  std::vector<Punto> p;
  for (int i = 1; i <= quanti; ++i) p.push_back({i, prefisso + std::to_string(i), "", ""});
  return p;
}

// Runs the page with a message line of its own, so that a refusal can be read back from riga_, and
// answers the dialog from a hook instead of an operator.
class TessorTest : public osservazione::testing::PaginaOsservazioneTest<CPaginaAnalogiche> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    dati_.m_pVisualizzatoreMsg = &riga_;
  }
  void TearDown() override {
    // The hook is static and would outlast the test, while its lambda holds references to the
    // arguments of an Imposta call that has already returned.
    mfc::Dialog::SetModalHook({});
    PaginaOsservazioneTest::TearDown();
  }
  CPaginaAnalogiche& Page() { return PaginaOsservazioneTest::Page("Tessor.dll"); }
  // Key 1 with the dialog answered: the value typed, then OK or Cancel.
  void Imposta(const std::string& valore, int esito, CDlgValoreOutput* visto = nullptr) {
    // Capturing by reference works because Premi(1) runs the hook before Imposta returns. When key
    // 1 stops before opening the dialog, the hook is not run and the value goes nowhere.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      // The cast relies on the page opening no other kind of dialog for this key.
      auto& dialogo = static_cast<CDlgValoreOutput&>(d);
      // Read before the new text goes in, so visto receives what OnInitDialog put in the edits.
      // The object passed is never opened; it just carries the three strings.
      if (visto) {
        visto->m_strNumero = dialogo.Item<QLineEdit>(5002)->text().toStdString();
        visto->m_strDescrizione = dialogo.Item<QLineEdit>(5001)->text().toStdString();
        visto->m_strValore = dialogo.Item<QLineEdit>(5000)->text().toStdString();
      }
      dialogo.Item<QLineEdit>(5000)->setText(QString::fromStdString(valore));
      if (esito == mfc::IDOK)
        dialogo.OnOK();
      else
        dialogo.OnCancel();
    });
    Premi(1);
  }

  CVisualizzatoreMsg riga_;
};

TEST_F(TessorTest, TheGridsListThePointsAndTheirValues) {
  // Kind 3 feeds the inputs' grid and kind 4 the outputs', the same tipoIO numbers the page passes
  // to ReadIO.
  server_.SetDigitalPoints(3, {{1, "AI_1", "", "Sonda"}, {2, "AI_2", "", ""}});
  server_.SetDigitalPoints(4, Punti(40, "AO_"));
  server_.SetIO(3, "AI_1", -1234.0);
  server_.SetIO(3, "AI_2", 17.9);
  CPaginaAnalogiche& page = Page();
  const mfc::GridCtrl& in = *page.GrigliaIngressi();
  // Two points and the header need 3 rows, so the minimum of 30 applies; the 40 outputs go past it
  // and get 41.
  EXPECT_EQ(in.rowCount(), 30);
  EXPECT_EQ(page.GrigliaUscite()->rowCount(), 41);
  EXPECT_EQ(in.GetItemText(0, 3).Str(), "Valore");
  EXPECT_EQ(in.GetItemText(1, 1).Str() + "|" + in.GetItemText(1, 2).Str(), "AI_1|Sonda");
  EXPECT_TRUE(in.GetItemText(1, 3).Str().empty()) << "no value before the first refresh";
  page.Attiva();
  ASSERT_TRUE(Tick());
  // Aggiorna reads the inputs first, from row 1 down, so the first call is for point 1 of kind 3.
  EXPECT_EQ(Chiamate("ReadIO")[0], "ReadIO(2, \"\", 1, 3, 3)");
  EXPECT_EQ(in.GetItemText(1, 3).Str(), "-1234");
  EXPECT_EQ(in.GetItemText(2, 3).Str(), "17") << "truncated toward zero";
  EXPECT_EQ(in.GetItemFormat(1, 3) & mfc::DT_CENTER, mfc::DT_CENTER);
  // The count of cells redrawn so far in both grids. The values stay the same between the two
  // ticks, so the second refresh must not raise it.
  const int celle = in.RedrawnCells() + page.GrigliaUscite()->RedrawnCells();
  ASSERT_TRUE(Tick());
  EXPECT_EQ(in.RedrawnCells() + page.GrigliaUscite()->RedrawnCells(), celle);
}

TEST_F(TessorTest, NoPointsGiveThirtyRows) {
  CPaginaAnalogiche& page = Page();
  EXPECT_EQ(page.GrigliaIngressi()->rowCount(), 30);
  EXPECT_EQ(page.GrigliaUscite()->rowCount(), 30);
}

// Key 1 writes the typed value to the focused output only when the whole text is a number of
// the output's 16-bit range; otherwise the message line says why and nothing is written.
TEST_F(TessorTest, KeyOneWritesACheckedValueToTheFocusedOutput) {
  server_.SetDigitalPoints(3, Punti(2, "AI_"));
  server_.SetDigitalPoints(4, {{1, "AO_S1", "", "Mandrino"}, {2, "AO_S2", "", ""}});
  server_.SetIO(4, "AO_S1", 250.0);
  CPaginaAnalogiche& page = Page();
  page.Attiva();
  ASSERT_TRUE(Tick());
  // With no focused output, key 1 returns before the dialog, so the OK prepared here is never
  // given.
  Imposta("5", mfc::IDOK);
  EXPECT_TRUE(Chiamate("WriteIO").empty()) << "no output clicked";
  page.GrigliaIngressi()->SetFocusCell(1, 1);
  Imposta("5", mfc::IDOK);
  EXPECT_TRUE(Chiamate("WriteIO").empty()) << "an input clicked changes nothing";
  // The column does not matter: the focus cell's row alone picks the output.
  page.GrigliaUscite()->SetFocusCell(1, 3);
  CDlgValoreOutput visto(nullptr);
  Imposta("5", mfc::IDCANCEL, &visto);
  EXPECT_EQ(visto.m_strNumero + "|" + visto.m_strDescrizione + "|" + visto.m_strValore,
            "1|Mandrino|250");
  EXPECT_TRUE(Chiamate("WriteIO").empty()) << "Cancel writes nothing";
  struct Caso {
    const char* testo;
    const char* scritto;  // the WriteIO call, or none
    const char* messaggio;
  };
  // The first three rows pass: a decimal comma, blanks around the number and the upper bound
  // itself. "1e3" is refused as text although C would read it as 1000, and it gets the first
  // message because the number check comes before the range check. -32769 is one below the lowest
  // value accepted.
  const Caso casi[] = {
      {"12,5", "WriteIO(2, \"\", 1, 4, 3, 12.5)", ""},
      {" -300 ", "WriteIO(2, \"\", 1, 4, 3, -300.0)", ""},
      {"32767", "WriteIO(2, \"\", 1, 4, 3, 32767.0)", ""},
      {"abc", nullptr, "Valore non numerico, output non scritto: \"abc\""},
      {"1e3", nullptr, "Valore non numerico, output non scritto: \"1e3\""},
      {"", nullptr, "Valore non numerico, output non scritto: \"\""},
      {"40000", nullptr, "Valore fuori da -32768..32767, output non scritto: 40000"},
      {"-32769", nullptr, "Valore fuori da -32768..32767, output non scritto: -32769"},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.testo);
    // Calls and message are cleared for each case, so that what the case before left behind cannot
    // satisfy this one. The focus stays on output 1 throughout.
    server_.ClearCalls();
    riga_.VisualizzaMessaggio("");
    Imposta(c.testo, mfc::IDOK);
    EXPECT_EQ(Chiamate("WriteIO"),
              c.scritto ? std::vector<std::string>{c.scritto} : std::vector<std::string>{});
    EXPECT_EQ(riga_.Messaggio().Str(), c.messaggio);
  }
  // A row without a point writes nothing.
  page.GrigliaUscite()->SetFocusCell(5, 1);
  server_.ClearCalls();
  Imposta("5", mfc::IDOK);
  EXPECT_TRUE(Chiamate("WriteIO").empty());
}

TEST_F(TessorTest, AServerRefusalIsShown) {
  server_.SetDigitalPoints(4, {{1, "AO_S1", "", ""}});
  CPaginaAnalogiche& page = Page();
  // No refresh has run, so the dialog opens on an empty value; the number in column 0, filled in
  // with the page, is enough for the write.
  page.GrigliaUscite()->SetFocusCell(1, 1);
  // Set once the page is built, so that the lists filling its grids are not answered with the
  // error.
  server_.SetAnswerError(5);
  Imposta("7", mfc::IDOK);
  EXPECT_EQ(riga_.Messaggio().Str(), "Output non scritto, errore del server 5");
}

TEST_F(TessorTest, StationLoadsThePlugIn) {
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Tessor.dll", TESSOR_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  // One key for each entry of StringheTasti.
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  // The page made by the plug-in belongs to the caller, who deletes it.
  delete plugin.pagina;
}

}  // namespace
