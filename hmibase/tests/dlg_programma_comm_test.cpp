// The program selection and COMM dialogs on a scratch drive: the list's texts, sorting and
// preselection, "Sfoglia", the command line and what a command sends.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "hmibase/dati_globali.h"
#include "hmibase/dlg_comm.h"
#include "hmibase/dlg_seleziona_programma.h"
#include "hmibase/impostazioni.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/tavix_fixture.h"

namespace {

// timegm reads the fields as UTC, so the file dates do not depend on the time zone of the machine
// running the tests. The year counts from 1900 and the month from 0, hence the two subtractions.
std::time_t Utc(int anno, int mese, int giorno, int ora, int minuto) {
  std::tm t{};
  t.tm_year = anno - 1900, t.tm_mon = mese - 1, t.tm_mday = giorno, t.tm_hour = ora,
  t.tm_min = minuto;
  return timegm(&t);
}

class DialoghiProgrammaTest : public tavix::testing::TavixTest {
 protected:
  // The base set-up must come first, and the data must be loaded before a test runs, because
  // Contesto takes the user folder from it.
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
  }
  void Scrivi(const std::string& nome, size_t byte, std::time_t quando) {
    const std::string path = folder_.Write("c/CNC/" + nome, std::string(byte, 'x'));
    // File times have their own clock, whose epoch may differ from the system clock's, so the time
    // is converted before it is set.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                               std::chrono::system_clock::from_time_t(quando)));
  }
  // The context keeps a pointer to the fixture's data, and its texts are just their own numbers,
  // so no test depends on a language's wording.
  ContestoSelezioneProgramma Contesto(const std::string& corrente = "") {
    ContestoSelezioneProgramma c;
    c.dati = &dati_;
    c.fileImpostazioni = std::string(dati_.m_strPathUtente.Str()) + "calvorin.ini";
    c.sezione = "FRESA";
    c.directoryPP = "C:\\CNC\\";
    c.nomeProgrammaCorrente = corrente;
    c.stringa = [](int id) { return CString(std::to_string(id).c_str()); };
    return c;
  }
  // click() does nothing on a disabled button, as for a user, so an effect seen afterwards also
  // shows that the button was enabled.
  static void Clic(mfc::Dialog& d, int id) {
    qobject_cast<QPushButton*>(d.GetDlgItem(id))->click();
  }
  static std::vector<std::string> Colonna(QTreeWidget* lista, int c) {
    std::vector<std::string> out;
    for (int i = 0; i < lista->topLevelItemCount(); ++i)
      out.push_back(lista->topLevelItem(i)->text(c).toStdString());
    return out;
  }
  template <class D>
  int Run(D& d, const std::function<void(D&)>& corpo) {
    // The body drives the dialog from inside DoModal, in place of a user. The cast holds because
    // the dialog being run is d itself.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& dialog) { corpo(static_cast<D&>(dialog)); });
    const int r = d.DoModal();
    // The hook refers to locals of this call, so it must be gone before another dialog runs.
    mfc::Dialog::SetModalHook({});
    return r;
  }

  // Declared before dati_ and so destroyed after it: the data's server pointer stays valid for as
  // long as the data exists.
  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
};

TEST_F(DialoghiProgrammaTest, TheListShowsSizesAndUtcDatesAndSortsByEachColumn) {
  Scrivi("B.PRG", 999, Utc(2004, 3, 5, 9, 7));
  Scrivi("a.prg", 0, Utc(2010, 1, 1, 0, 0));
  Scrivi("C.PRG", 12345, Utc(1999, 12, 31, 23, 59));
  // Another extension, which must not appear in the list.
  Scrivi("D.TXT", 1, Utc(2000, 1, 1, 0, 0));
  CDlgSelezionaProgramma d(5231, nullptr, Contesto("b.PRG"));
  Run<CDlgSelezionaProgramma>(d, [&](CDlgSelezionaProgramma& d) {
    QTreeWidget* lista = d.Lista();
    EXPECT_EQ(Colonna(lista, 0), (std::vector<std::string>{"a.prg", "B.PRG", "C.PRG"}));
    // 999 bytes show as 1 KB, where cutting would give 0, and 12345 bytes as 12 KB, where rounding
    // up would give 13.
    EXPECT_EQ(Colonna(lista, 1), (std::vector<std::string>{"0 KB", "1 KB", "12 KB"}));
    // Day and month have two digits but the hour is not padded, and a dot precedes the minutes.
    EXPECT_EQ(Colonna(lista, 2)[1], "05/03/2004 9.07");
    // The current program in another case is selected.
    ASSERT_EQ(lista->selectedItems().size(), 1);
    EXPECT_EQ(lista->selectedItems()[0]->text(0), "B.PRG");
    d.OnColumnClick(0);  // already by name: descending
    EXPECT_EQ(Colonna(lista, 0), (std::vector<std::string>{"C.PRG", "B.PRG", "a.prg"}));
    d.OnColumnClick(0);
    EXPECT_EQ(Colonna(lista, 0), (std::vector<std::string>{"a.prg", "B.PRG", "C.PRG"}));
    d.OnColumnClick(1);  // by the number before the unit
    EXPECT_EQ(Colonna(lista, 0), (std::vector<std::string>{"a.prg", "B.PRG", "C.PRG"}));
    // As text, 01/01/2010 would come first and 31/12/1999 last. The expected order is the reverse,
    // so the dates themselves are compared.
    d.OnColumnClick(2);  // by date and time
    EXPECT_EQ(Colonna(lista, 0), (std::vector<std::string>{"C.PRG", "B.PRG", "a.prg"}));
    d.OnOK();
  });
  // The preselected row is still the chosen one after five sorts.
  EXPECT_EQ(d.PercorsoScelto, "C:\\CNC\\B.PRG");
}

// The folder lists "Z.PRG" first (byte order) and the dialog sorts it last (case aside): the
// preselected row is scrolled into view where the sort put it, as the shown dialog shows it.
TEST_F(DialoghiProgrammaTest, TheCurrentProgramFarDownTheListIsScrolledIntoView) {
  for (int i = 0; i < 60; ++i) {
    char nome[16];
    std::snprintf(nome, sizeof nome, "a%02d.prg", i);
    Scrivi(nome, 10, Utc(2020, 1, 1, 0, 0));
  }
  Scrivi("Z.PRG", 10, Utc(2020, 1, 1, 0, 0));
  CDlgSelezionaProgramma d(5231, nullptr, Contesto("z.prg"));
  Run<CDlgSelezionaProgramma>(d, [&](CDlgSelezionaProgramma& d) {
    // Row rectangles mean something only once the dialog is shown and its pending layout events
    // have been handled.
    d.show();
    QCoreApplication::processEvents();
    QTreeWidget* lista = d.Lista();
    ASSERT_EQ(lista->topLevelItemCount(), 61);
    QTreeWidgetItem* ultimo = lista->topLevelItem(60);
    ASSERT_EQ(ultimo->text(0), "Z.PRG");
    EXPECT_TRUE(ultimo->isSelected());
    const QRect riga = lista->visualItemRect(ultimo);
    EXPECT_TRUE(!riga.isEmpty() && lista->viewport()->rect().contains(riga))
        << "row at " << riga.y() << ", view " << lista->viewport()->height() << " high";
    // The first row must be out of view; otherwise a view tall enough for all 61 rows would pass
    // without scrolling.
    EXPECT_FALSE(
        lista->visualItemRect(lista->topLevelItem(0)).intersects(lista->viewport()->rect()))
        << "the list was not scrolled";
    d.EndDialog(mfc::IDCANCEL);
  });
}

TEST_F(DialoghiProgrammaTest, TheRememberedProgramsFolderIsListedAndButtonsFollowTheCaller) {
  Scrivi("Sub/X.PRG", 10, Utc(2020, 1, 1, 0, 0));
  Scrivi("Y.PRG", 10, Utc(2020, 1, 1, 0, 0));
  // The remembered program lies in a subfolder of directoryPP. Its folder wins, so X.PRG is listed
  // and Y.PRG, in the parent, is not.
  folder_.Write("c/VelomarchStation/Utente/calvorin.ini",
                "[FRESA]\r\nUltimoProgrammaScelto=C:\\CNC\\Sub\\X.PRG\r\n");
  ContestoSelezioneProgramma c = Contesto();
  std::vector<double> unita;
  c.unita = [&](double v) { unita.push_back(v); };
  c.pulsantiUnita = true;
  CDlgSelezionaProgramma d(5231, nullptr, std::move(c));
  const int r = Run<CDlgSelezionaProgramma>(d, [&](CDlgSelezionaProgramma& d) {
    EXPECT_EQ(d.Cartella, "C:\\CNC\\Sub\\");
    EXPECT_EQ(Colonna(d.Lista(), 0), std::vector<std::string>{"X.PRG"});
    // With this context button 5067 is neither visible nor enabled, while pulsantiUnita enables
    // 5068.
    EXPECT_FALSE(d.GetDlgItem(5067)->isVisible() || d.GetDlgItem(5067)->isEnabled());
    EXPECT_TRUE(d.GetDlgItem(5068)->isEnabled());
    Clic(d, 5068);
    Clic(d, 5069);
    d.Lista()->clearSelection();
    d.OnOK();  // nothing selected: stays open
    EXPECT_TRUE(d.Running());
    d.EndDialog(mfc::IDCANCEL);
  });
  EXPECT_EQ(r, mfc::IDCANCEL);
  // Button 5068 passes 1.0 and 5069 passes 0.0, in the order clicked.
  EXPECT_EQ(unita, (std::vector<double>{1.0, 0.0}));
}

// Every caption of the program dialog, buttons shown, and the chosen name show whole (the
// label's text in its width, the button's with a margin each side) and no two controls overlap.
TEST_F(DialoghiProgrammaTest, EveryCaptionShowsWhole) {
  Scrivi("UN_NOME_DI_PROGRAMMA_LUNGO.PRG", 10, Utc(2020, 1, 1, 0, 0));
  ContestoSelezioneProgramma c = Contesto("UN_NOME_DI_PROGRAMMA_LUNGO.PRG");
  c.pulsantiUnita = true;
  c.lavorazioni = true;
  c.apriLavorazioni = [] {};
  CDlgSelezionaProgramma d(5231, nullptr, std::move(c));
  Run<CDlgSelezionaProgramma>(d, [&](CDlgSelezionaProgramma& d) {
    std::vector<QWidget*> shown;
    for (QLabel* label : d.findChildren<QLabel*>()) {
      // The dialog is never shown here, so isVisible would be false throughout; isVisibleTo tells
      // whether the control would appear along with the dialog.
      if (label->text().isEmpty() || !label->isVisibleTo(&d)) continue;
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
          << label->text().toStdString();
      shown.push_back(label);
    }
    for (QPushButton* button : d.findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(&d)) continue;
      // The style's minimum width aside: the caption and a margin each side.
      const QString text = QString(button->text()).remove('&');
      // The ampersand that marks a shortcut letter is not drawn, so it is left out of the measured
      // text. The 12 pixels are six on each side.
      EXPECT_LE(button->fontMetrics().horizontalAdvance(text) + 12, button->width())
          << text.toStdString();
      shown.push_back(button);
    }
    // Guards the checks around it: with few or no controls found, they would pass without testing
    // anything.
    EXPECT_GE(shown.size(), 8u);
    for (size_t i = 0; i < shown.size(); ++i)
      for (size_t j = i + 1; j < shown.size(); ++j)
        EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
            << shown[i]->objectName().toStdString() << " " << shown[j]->objectName().toStdString();
    d.EndDialog(mfc::IDCANCEL);
  });
}

TEST_F(DialoghiProgrammaTest, TheCommandLineAsOneTable) {
  struct Caso {
    const char* riga;
    const char* nome;
    std::vector<double> parametri;
  };
  // Blanks around a field are trimmed and empty fields skipped, so ",,Y,,3," gives Y and 3. A
  // number is read up to its first foreign character, 12abc as 12 and abc as 0. Of the sixteen
  // parameters in the second case the last is dropped.
  const std::vector<Caso> casi = {
      {" home, 10 , 2.5 ", "home", {10, 2.5}},
      {"A,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16",
       "A",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"X,12abc,abc", "X", {12, 0}},
      {",,Y,,3,", "Y", {3}},
      {"", "", {}},
  };
  for (const Caso& c : casi) {
    SCOPED_TRACE(c.riga);
    const RigaComando r = AnalizzaRigaComando(c.riga);
    EXPECT_EQ(r.nome, c.nome);
    EXPECT_EQ(r.parametri, c.parametri);
  }
}

TEST_F(DialoghiProgrammaTest, CommRunsTheNamedCommandAndRemembersTheLineAsTyped) {
  const std::string utente = dati_.m_strPathUtente.Str();
  folder_.Write("c/VelomarchStation/Utente/Command.ini",
                "[Parameter]\r\nNumberCommand=3\r\nLastCommand=old\r\n"
                "[Command_01]\r\nName=Home\r\nDescription=Ricerca zero\r\nPartProgram=home.gp\r\n"
                "[Command_03]\r\nName=PARK\r\nPartProgram=park.gp\r\n");
  std::vector<std::string> messaggi;
  // Answers the message box at once and keeps its text; a real box would wait for a user.
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& t, const CString&, unsigned) {
    messaggi.push_back(t.Str());
    return mfc::IDOK;
  });
  auto stringa = [](int id) { return CString(id == 22 ? "Comando non corretto" : "T"); };
  CDlgComm d(nullptr, utente, stringa);
  const int r = Run<CDlgComm>(d, [&](CDlgComm& d) {
    EXPECT_EQ(d.Riga()->text(), "old");
    // The count comes from NumberCommand, not from the sections present, so the absent second
    // command still takes a row and Command_03 stays at index 2.
    ASSERT_EQ(d.Lista()->topLevelItemCount(), 3);
    EXPECT_EQ(d.Lista()->topLevelItem(1)->text(0), "");  // no Command_02
    d.Riga()->setText("pa");
    // Choosing a row replaces the half-typed text with the command's name.
    d.Lista()->setCurrentItem(d.Lista()->topLevelItem(2));
    EXPECT_EQ(d.Riga()->text(), "PARK");
    d.Riga()->setText("nessuno");
    // An unknown name gives the message and leaves the dialog open, so the next line can be tried
    // in the same run.
    d.OnOK();
    EXPECT_TRUE(d.Running());
    // Matches the command Home despite the leading blank and the different case.
    d.Riga()->setText(" home, 10 , 2.5 ");
    d.OnOK();
  });
  mfc::SetMessageBoxSeam({});
  EXPECT_EQ(r, mfc::IDOK);
  EXPECT_EQ(messaggi, std::vector<std::string>{"Comando non corretto"});
  EXPECT_EQ(d.ProgrammaComando, "home.gp");
  // As typed, inner spaces included (a profile read trims the ends, as Windows does).
  EXPECT_EQ(FileImpostazioni(utente + "Command.ini").Leggi("Parameter", "LastCommand", ""),
            "home, 10 , 2.5");
  // Only what EseguiComando sends should be counted below.
  server_.ClearCalls();
  EseguiComando(dati_, d);
  ASSERT_EQ(server_.Calls().size(), 1u);
  // The typed parameters open the array in their order, and the next place is filled with 0.0.
  EXPECT_NE(server_.Calls()[0].find("\"home.gp\", \"0\", 0, 16, [10.0, 2.5, 0.0"),
            std::string::npos)
      << server_.Calls()[0];
}

TEST_F(DialoghiProgrammaTest, WithoutCommandIniEveryNameIsRefused) {
  CDlgComm d(nullptr, dati_.m_strPathUtente.Str(), [](int) { return CString("no"); });
  int refusals = 0;
  mfc::SetMessageBoxSeam([&](QWidget*, const CString&, const CString&, unsigned) {
    ++refusals;
    return mfc::IDOK;
  });
  Run<CDlgComm>(d, [&](CDlgComm& d) {
    EXPECT_EQ(d.Lista()->topLevelItemCount(), 0);
    d.Riga()->setText("HOME");
    d.OnOK();
    // The refused name left the dialog running, so it has to be ended here.
    d.EndDialog(mfc::IDCANCEL);
  });
  mfc::SetMessageBoxSeam({});
  EXPECT_EQ(refusals, 1);
}

}  // namespace
