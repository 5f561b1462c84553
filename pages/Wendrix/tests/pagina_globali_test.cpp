// The global-variable watch page on the FakeServer: the list files it loads and saves, the
// values of the rows on screen, the sorts, and the value cell's write, taken only when it is
// a number.
#include "pages/Wendrix/pagina_globali.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTreeWidget>
#include <filesystem>
#include <tuple>

#include "hmibase/file_selection.h"
#include "hmibase/plugin.h"
#include "hmibase/tasto.h"
#include "hmibase/visualizzatore_msg.h"
#include "pages/common/tests/pagina_osservazione_fixture.h"
#include "platform/mfc/messages.h"

namespace {

// Relative to the fixture's temporary folder, where c/ stands for drive C:. A test writes
// c/L/lunga.glb and the page is given C:\L\lunga.glb.
constexpr const char* kUtente = "c/VelomarchStation/Utente/";

// The count and the entries are independent, so a list can announce more or fewer entries than it
// holds, or leave gaps. The number is passed as text, so that "0012", "abc" or an empty one
// reaches the file as it stands.
std::string Lista(int numero, const std::vector<std::tuple<int, std::string, std::string>>& voci) {
  std::string s = "[NumeroGlobali]\r\nNumeroGlobali=" + std::to_string(numero) + "\r\n";
  for (const auto& [k, n, nome] : voci) {
    // The key is padded to three digits, the form the page reads: 1 gives [Globale_001], 500 gives
    // [Globale_500].
    char sezione[32];
    std::snprintf(sezione, sizeof sezione, "[Globale_%03d]", k);
    s += std::string(sezione) + "\r\nNumero=" + n + "\r\nNome=" + nome + "\r\nDescrizione=D" +
         nome + "\r\n";
  }
  return s;
}

class WendrixTest : public osservazione::testing::PaginaOsservazioneTest<CPaginaGlobali> {
 protected:
  void SetUp() override {
    PaginaOsservazioneTest::SetUp();
    // Set before a page exists, so that what the page reports to the operator lands in riga_,
    // where the tests read it.
    dati_.m_pVisualizzatoreMsg = &riga_;
    frame_.resize(925, 650);
    // Shown, so that the grid lays out its viewport and scrolls.
    frame_.show();
  }
  void TearDown() override {
    // The seam outlives a test, while the lambdas put into it capture the test's locals by
    // reference. Left in place, it would point at dead variables.
    mfc::SetMessageBoxSeam({});
    PaginaOsservazioneTest::TearDown();
  }
  // Replaces the whole settings file. To count, it has to be written before Page(), which brings
  // the page up with these settings.
  void Impostazioni(const std::string& testo) {
    folder_.Write(std::string(kUtente) + "calvorin.ini", testo);
  }
  CPaginaGlobali& Page() {
    // The qualified name is needed: this Page() hides the fixture's one, which takes the module
    // name.
    CPaginaGlobali& p = PaginaOsservazioneTest::Page("Wendrix.dll");
    p.setGeometry(0, 0, 925, 650);
    p.Attiva();
    return p;
  }
  // Without a FileName the page loads Globali.GLB of the user folder, so both files must be in
  // place before Page() runs.
  CPaginaGlobali& Editing(const std::string& lista) {
    Impostazioni("[Wendrix]\r\nApri=1\r\n");
    folder_.Write(std::string(kUtente) + "Globali.GLB", lista);
    return Page();
  }
  // Joins the cells of rows da to a with commas. An empty cell leaves nothing between its commas,
  // so five rows always give four commas: "7,0012,,," is two filled rows and three empty ones. Row
  // 0 is the header.
  std::string Colonna(int c, int da, int a) {
    std::string s;
    for (int r = da; r <= a; ++r)
      s += (r > da ? "," : "") + page_->Griglia()->GetItemText(r, c).Str();
    return s;
  }
  // The value cell of a row edited as the operator does: a double-click, the text, Enter.
  void Modifica(int riga, int colonna, const std::string& testo) {
    mfc::GridCtrl& g = *page_->Griglia();
    emit g.cellDoubleClicked(riga, colonna);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_NE(g.TextEditor(), nullptr);
    g.TextEditor()->setText(QString::fromStdString(testo));
    QKeyEvent invio(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers at once, so the edit is committed, and any write to the server made, by
    // the time the helper returns.
    QApplication::sendEvent(g.TextEditor(), &invio);
  }

  CVisualizzatoreMsg riga_;
};

TEST_F(WendrixTest, AListFileFillsItsRowsUpToItsCountAndAtMost500) {
  folder_.Write(std::string(kUtente) + "Globali.GLB",
                Lista(3, {{1, "7", "a"}, {2, "0012", "b"}, {3, "0", "zero"}, {5, "9", "c"}}));
  CPaginaGlobali& page = Page();
  EXPECT_FALSE(page.ModoModifica());
  // Row 3 stays empty because its number is 0, and row 5 because the list announces only 3
  // entries. The text "0012" keeps its zeros.
  EXPECT_EQ(Colonna(0, 1, 5), "7,0012,,,");
  EXPECT_EQ(Colonna(1, 1, 3), "a,b,");
  EXPECT_EQ(Colonna(2, 1, 2), "Da,Db");
  EXPECT_EQ(page.Griglia()->GetItemText(0, 3).Str(), "Valore");

  // FileName names the list to load; 600 entries read as 500.
  folder_.Write("c/L/lunga.glb", Lista(600, {{500, "4", "ultima"}, {501, "5", "oltre"}}));
  Impostazioni("[Wendrix]\r\nFileName=C:\\L\\lunga.glb\r\n");
  CPaginaGlobali& lunga = Page();
  // The header row and 500 list rows; the announced 600 is cut to that.
  EXPECT_EQ(lunga.Griglia()->rowCount(), 501);
  EXPECT_EQ(lunga.Griglia()->GetItemText(500, 1).Str(), "ultima");
  // An entry goes to the row of its section number, so [Globale_500] fills row 500 and the rows
  // without a section stay empty.
  EXPECT_EQ(Colonna(0, 1, 3), ",,");
  // A file that is not there loads nothing.
  Impostazioni("[Wendrix]\r\nFileName=C:\\L\\nessuna.glb\r\n");
  Page();
  EXPECT_EQ(Colonna(0, 1, 3), ",,");
}

TEST_F(WendrixTest, TheFreshSettingsGainApriOnly) {
  // Only the folder is made, without calvorin.ini, so whatever the file holds afterwards was
  // written by the page.
  std::filesystem::create_directories(folder_.File(kUtente));
  Page();
  const std::string ini =
      win32::testing::TempFolder::Read(folder_.File(std::string(kUtente) + "calvorin.ini"));
  EXPECT_NE(ini.find("Apri=0"), std::string::npos) << "[" << ini << "]";
  EXPECT_EQ(ini.find("FileName"), std::string::npos) << ini;
}

TEST_F(WendrixTest, TheRowsOnScreenShowTheirGlobals) {
  folder_.Write(std::string(kUtente) + "Globali.GLB",
                Lista(5, {{1, "7", "a"}, {2, "8", "b"}, {3, "9", "c"}, {4, "abc", "d"}}));
  server_.SetGlobal(7, 2.0);
  server_.SetGlobal(8, 2.5);
  server_.SetGlobal(9, -0.25);
  CPaginaGlobali& page = Page();
  ASSERT_TRUE(Tick());
  // A whole value is shown without decimals, any other with three. Row 4 has the number "abc" and
  // row 5 none, so neither gets a value.
  EXPECT_EQ(Colonna(3, 1, 5), "2,2.500,-0.250,,");
  server_.SetAnswerError(3);
  ASSERT_TRUE(Tick());
  // The error replaces the old values, but only in rows that name a global; row 4 stays empty.
  EXPECT_EQ(Colonna(3, 1, 4), "Error,Error,Error,");
  // Hidden, it reads nothing.
  server_.ClearCalls();
  page.Disattiva();
  // The result is not asserted, as a hidden page need not have a refresh to run. The check is that
  // no read was made since ClearCalls.
  Tick();
  EXPECT_TRUE(Chiamate("GetSubSystemRegistry").empty());
}

// 500 listed globals: one read a row on screen, none for the rows below; scrolled to the end,
// the last rows are read.
TEST_F(WendrixTest, OnlyTheVisibleRowsAreRead) {
  std::vector<std::tuple<int, std::string, std::string>> voci;
  // Row k lists global k, so the arguments of a recorded call tell which row it was made for.
  for (int k = 1; k <= 500; ++k) voci.emplace_back(k, std::to_string(k), "g");
  folder_.Write(std::string(kUtente) + "Globali.GLB", Lista(500, voci));
  CPaginaGlobali& page = Page();
  ASSERT_TRUE(Tick());
  const std::vector<std::string> letti = Chiamate("GetSubSystemRegistry");
  ASSERT_GT(letti.size(), 5u);
  // The bounds are loose because the number of rows on screen depends on the row height; what
  // matters is that it is far below 500.
  EXPECT_LT(letti.size(), 60u);
  EXPECT_EQ(letti.front(), "GetSubSystemRegistry(1, \"Global\", 1, 1)");
  page.Griglia()->scrollToBottom();
  server_.ClearCalls();
  ASSERT_TRUE(Tick());
  // Rows are read from top to bottom, so the last call belongs to the last row on screen.
  EXPECT_EQ(Chiamate("GetSubSystemRegistry").back(),
            "GetSubSystemRegistry(1, \"Global\", 500, 500)");
  EXPECT_EQ(page.Griglia()->GetItemText(500, 3).Str(), "0");
}

TEST_F(WendrixTest, HeaderClicksSortTheFilledRows) {
  // Entry 5 is left out on purpose: the empty row 5 ends the filled rows, and the sort must not
  // reach row 6 behind it.
  CPaginaGlobali& page = Editing(
      Lista(6, {{1, "10", "b"}, {2, "9", "c"}, {3, "100", "a"}, {4, "20", "B"}, {6, "1", "dopo"}}));
  CGrigliaGlobali& g = *page.Griglia();
  g.ClickHeader(0);
  // As text the order would be 10, 100, 20, 9.
  EXPECT_EQ(Colonna(0, 1, 6), "9,10,20,100,,1") << "numbers, not text; row 6 stays";
  EXPECT_EQ(Colonna(1, 1, 4), "c,b,B,a") << "the rows move whole";
  // A second click on the same header reverses the order; the first click on another header starts
  // ascending again.
  g.ClickHeader(0);
  EXPECT_EQ(Colonna(0, 1, 4), "100,20,10,9");
  g.ClickHeader(1);
  // Capitals come before small letters in byte order, so "B" precedes "a".
  EXPECT_EQ(Colonna(1, 1, 4), "B,a,b,c") << "text, byte by byte";
  EXPECT_EQ(Colonna(1, 6, 6), "dopo");
  // The value column by number.
  server_.SetGlobal(100, -3);
  server_.SetGlobal(20, 0.5);
  server_.SetGlobal(10, 12);
  server_.SetGlobal(9, 2);
  // The sort works on the texts in the cells, so the values must have been read into column 3
  // before the click.
  ASSERT_TRUE(Tick());
  g.ClickHeader(3);
  EXPECT_EQ(Colonna(3, 1, 4), "-3,0.500,2,12");
  EXPECT_EQ(g.GetFocusCell(), std::pair(-1, -1));
  // The numeric sort's own limits.
  EXPECT_FALSE(g.SortNumericItems(4, true, 1, 4));
  // A single row leaves nothing to sort. Column 4 is refused above because the grid's columns end
  // at 3.
  EXPECT_FALSE(g.SortNumericItems(0, true, 3, 3));
}

TEST_F(WendrixTest, AnEmptyGridSavesEmptySectionsAndLoadsBackEmpty) {
  CPaginaGlobali& page = Editing("");
  const std::string host = folder_.File("c/L/vuota.glb");
  // This file only brings the folder c/L into being, so that the save has somewhere to write.
  folder_.Write("c/L/x", "");
  page.SalvaFileGlobali("C:\\L\\vuota.glb");
  const std::string testo = win32::testing::TempFolder::Read(host);
  // The count saved is the grid's number of rows, not the number of filled ones.
  EXPECT_NE(testo.find("NumeroGlobali=500"), std::string::npos);
  EXPECT_NE(testo.find("[Globale_500]"), std::string::npos);
  EXPECT_NE(testo.find("[Globale_001]\r\nNumero=\r\nNome=\r\nDescrizione="), std::string::npos)
      << testo.substr(0, 200);
  page.CaricaFileGlobali("C:\\L\\vuota.glb");
  EXPECT_EQ(Colonna(0, 1, 500), std::string(499, ','));
}

// Key 2 saves the list under a typed name, key 1 opens another and remembers it in FileName,
// key 3 clears the grid on Yes only; no key while another dialog of the station is open.
TEST_F(WendrixTest, KeysSaveOpenAndClearInEditingMode) {
  CPaginaGlobali& page = Editing(Lista(2, {{1, "7", "a"}, {2, "8", "b"}}));
  // Tasto() counts from 0 while Premi() counts from 1: Tasto(0) is the key pressed by Premi(1).
  EXPECT_EQ(page.Tasto(0)->Didascalia().Str(), "Apri");
  EXPECT_EQ(page.Tasto(2)->Didascalia().Str(), "Cancella|griglia");
  folder_.Write("c/L/altra.glb", Lista(1, {{1, "33", "x"}}));
  // Plays the operator in the next file dialog. The hook runs after scegli has returned, so it
  // holds nome as a copied pointer, which is good for the string literals passed here.
  const auto scegli = [&](const char* nome) {
    mfc::Dialog::SetModalHook([this, nome](mfc::Dialog& d) {
      // The cast to a reference throws if the key opened another kind of dialog.
      auto& scelta = dynamic_cast<CFileSelection&>(d);
      EXPECT_TRUE(dati_.m_bDialogoAperto);
      QTreeWidgetItem* cartella = scelta.CercaCartella("C:\\L\\");
      ASSERT_NE(cartella, nullptr);
      scelta.Albero()->setCurrentItem(cartella);
      // One dialog class serves both keys: saving takes a typed name, opening a file selected in
      // the list.
      if (scelta.m_bSalva) {
        scelta.Nome()->setText(nome);
      } else {
        for (int i = 0; i < scelta.Lista()->topLevelItemCount(); ++i)
          if (scelta.Lista()->topLevelItem(i)->text(0).toStdString() == nome)
            scelta.Lista()->topLevelItem(i)->setSelected(true);
      }
      scelta.OnOK();
    });
  };
  scegli("copia");
  Premi(2);
  EXPECT_FALSE(dati_.m_bDialogoAperto);
  // The name was typed without an extension; the saved file has .GLB.
  const std::string copia = win32::testing::TempFolder::Read(folder_.File("c/L/copia.GLB"));
  EXPECT_NE(copia.find("[Globale_002]\r\nNumero=8\r\nNome=b\r\nDescrizione=Db"), std::string::npos)
      << copia.substr(0, 300);
  scegli("altra.glb");
  Premi(1);
  EXPECT_EQ(Colonna(0, 1, 2), "33,") << "the old list gone";
  const std::string ini =
      win32::testing::TempFolder::Read(folder_.File(std::string(kUtente) + "calvorin.ini"));
  EXPECT_NE(ini.find("FileName=C:\\L\\altra.glb"), std::string::npos) << ini;

  std::vector<unsigned> chieste;
  // Captured by reference, so changing it later changes the answer without a new seam.
  int risposta = mfc::IDNO;
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& testo, const CString&, unsigned tipo) {
    EXPECT_EQ(testo.Str(), "Sei sicuro di voler cancellare tutti i dati dalla griglia ?");
    chieste.push_back(tipo);
    return risposta;
  });
  Premi(3);
  EXPECT_EQ(Colonna(0, 1, 1), "33");
  risposta = mfc::IDYES;
  Premi(3);
  EXPECT_EQ(Colonna(0, 1, 1), "");
  EXPECT_EQ(page.Griglia()->GetItemText(0, 1).Str(), "Nome") << "the header back";
  EXPECT_EQ(chieste.size(), 2u);

  int dialoghi = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog&) { ++dialoghi; });
  // Stands for a dialog opened elsewhere in the station; keys 1 and 2 must then open none.
  dati_.m_bDialogoAperto = true;
  Premi(1);
  Premi(2);
  EXPECT_EQ(dialoghi, 0);
}

TEST_F(WendrixTest, AValueTypedWholeIsWrittenAndAnyOtherEditWritesNothing) {
  CPaginaGlobali& page = Editing(Lista(2, {{1, "12", "a"}, {2, "13", "b"}}));
  mfc::GridCtrl& g = *page.Griglia();
  ASSERT_TRUE(g.IsEditable());
  // A null scritto means that no write may reach the server.
  struct Caso {
    int colonna;
    const char* testo;
    const char* scritto;
    const char* messaggio;
  };
  // A comma is taken as the decimal point and blanks around the number are ignored, but "1x" is
  // refused whole rather than written as 1. An edit in column 1 changes the list only.
  const Caso casi[] = {
      {3, "3,5", "SetSubSystemRegistry(1, \"Global\", 12, 12, 1, [3.5])", ""},
      {3, " -2 ", "SetSubSystemRegistry(1, \"Global\", 12, 12, 1, [-2.0])", ""},
      {3, "abc", nullptr, "Valore non numerico, globale non scritta: \"abc\""},
      {3, "1x", nullptr, "Valore non numerico, globale non scritta: \"1x\""},
      {1, "nuovo", nullptr, ""},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.testo);
    server_.ClearCalls();
    riga_.VisualizzaMessaggio("");
    Modifica(1, c.colonna, c.testo);
    EXPECT_EQ(Chiamate("SetSubSystemRegistry"),
              c.scritto ? std::vector<std::string>{c.scritto} : std::vector<std::string>{});
    EXPECT_EQ(riga_.Messaggio().Str(), c.messaggio);
    EXPECT_TRUE(page.m_timer.IsRunning(CPaginaGlobali::kTimerAggiorna)) << "the refresh again";
  }
  EXPECT_EQ(g.GetItemText(1, 1).Str(), "nuovo");
  // While the edit is open the refresh stands still; Esc drops the text and restarts it.
  emit g.cellDoubleClicked(2, 3);
  // A refresh during the edit could put the server's value into the cell being typed in.
  EXPECT_FALSE(page.m_timer.IsRunning(CPaginaGlobali::kTimerAggiorna));
  g.TextEditor()->setText("99");
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(g.TextEditor(), &esc);
  EXPECT_TRUE(page.m_timer.IsRunning(CPaginaGlobali::kTimerAggiorna));
  EXPECT_EQ(g.GetItemText(2, 3).Str(), "");
  // A server that refuses is said.
  server_.SetAnswerError(4);
  Modifica(2, 3, "1");
  // The message names the global, 13 from column 0 of row 2, and the error code the server gave.
  EXPECT_EQ(riga_.Messaggio().Str(), "Globale non scritta, errore del server per la globale 13: 4");
}

TEST_F(WendrixTest, OutsideEditingModeTheKeysAndCellsAreInert) {
  folder_.Write(std::string(kUtente) + "Globali.GLB", Lista(1, {{1, "12", "a"}}));
  CPaginaGlobali& page = Page();
  EXPECT_FALSE(page.Griglia()->IsEditable());
  for (int k = 0; k < 12; ++k) EXPECT_EQ(page.Tasto(k)->Didascalia().Str(), " ") << k;
  int dialoghi = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    ++dialoghi;
    d.EndDialog(mfc::IDCANCEL);
  });
  mfc::SetMessageBoxSeam([&](QWidget*, const CString&, const CString&, unsigned) {
    ++dialoghi;
    // Yes is the answer that would let a clear go ahead, so the row checked below would show it.
    return mfc::IDYES;
  });
  for (int k = 1; k <= 12; ++k) Premi(k);
  EXPECT_EQ(dialoghi, 0);
  emit page.Griglia()->cellDoubleClicked(1, 3);
  EXPECT_EQ(page.Griglia()->TextEditor(), nullptr);
  EXPECT_EQ(page.Griglia()->GetItemText(1, 0).Str(), "12");
  EXPECT_TRUE(Chiamate("SystemCommand").empty());
}

// Answers of another shape: global 8 answered without a value keeps its cell, global 9's call
// failing shows "Error".
class ServerRisposte : public tavix::testing::FakeServer {
 public:
  com::HRESULT GetSubSystemRegistry(int sub, const com::BSTR& nome, int primo, int ultimo,
                                    int* numero, com::VARIANT* var, int* errore) override {
    if (primo == 8) {
      *numero = 0;
      *errore = 0;
      // Success with a count of 0 and var left untouched: the call went well but brought no value.
      return com::S_OK;
    }
    if (primo == 9) return com::E_FAIL;
    return FakeServer::GetSubSystemRegistry(sub, nome, primo, ultimo, numero, var, errore);
  }
};
using WendrixRisposteTest =
    osservazione::testing::PaginaOsservazioneTest<CPaginaGlobali, ServerRisposte>;

TEST_F(WendrixRisposteTest, AnAnswerWithoutAValueKeepsTheCellAFailedCallIsAnError) {
  folder_.Write(std::string(kUtente) + "Globali.GLB",
                Lista(3, {{1, "7", "a"}, {2, "8", "b"}, {3, "9", "c"}}));
  frame_.resize(925, 650);
  frame_.show();
  CPaginaGlobali& page = Page("Wendrix.dll");
  page.setGeometry(0, 0, 925, 650);
  page.Attiva();
  server_.SetGlobal(7, 1.5);
  // A text the refresh could not produce, so finding it afterwards proves the cell was left alone.
  page.Griglia()->SetItemText(2, 3, "prima");
  ASSERT_TRUE(Tick());
  EXPECT_EQ(page.Griglia()->GetItemText(1, 3).Str(), "1.500");
  EXPECT_EQ(page.Griglia()->GetItemText(2, 3).Str(), "prima");
  EXPECT_EQ(page.Griglia()->GetItemText(3, 3).Str(), "Error");
}

TEST_F(WendrixTest, StationLoadsThePlugIn) {
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Wendrix.dll", WENDRIX_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  EXPECT_EQ(plugin.pagina->NumeroTasti(), 12);
  // The page from the plug-in belongs to the caller.
  delete plugin.pagina;
}

}  // namespace
