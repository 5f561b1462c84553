// The station's dialogs on the FakeServer with test timers: the values grid and its command
// line, the system-error window, the keyboard-input window, the language and about boxes.
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <filesystem>

#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "station/dialoghi_stazione.h"
#include "station/dlg_valori.h"
#include "station/eventi_server.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::Layout;
using station::testing::StationTest;

// Takes the mapped hostPath as it comes, so paths must be under a drive the test folder maps, as
// the C:\\VelomarchStation constants below are.
std::string HostOf(const std::string& windowsPath) {
  return win32::MapWindowsPath(windowsPath).hostPath;
}

// The helpers the dialog tests share: one starts a station with a quiet call list, the others open
// and read the values grid. Grid rows count from 1 here, like the [Riga_001] sections of the names
// file. Columns count from 0 in pairs, a name and then its value: 0/1 global, 2/3 input, 4/5
// output, 6/7 event.
class DialogsTest : public StationTest {
 protected:
  // stationValues is raw registry text, quoted names and \r\n line ends included, that goes into
  // the installed layout before the station starts. An ASSERT failing in here leaves only this
  // helper; the test that called it goes on.
  void StartStation(const std::string& stationValues = "") {
    InstallStation(Layout({1}, stationValues));
    ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
    ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
    ASSERT_TRUE(Start());
    // Drops the calls made while starting, so that a test can compare whole call lists with its
    // own actions alone.
    server_->ClearCalls();
  }
  // The reference holds only while app_->m_pDlgValori does. After the dialog closes that pointer
  // is null, and a test has to open again and take the new reference.
  CDlgValori& OpenValues() {
    Frame().OnVisualizzaValori();
    EXPECT_NE(app_->m_pDlgValori, nullptr);
    return *app_->m_pDlgValori;
  }
  // Row 1 is item row 0 and row 19 the last one. The item has to exist, as its text is read
  // without a check.
  static QString Cell(CDlgValori& d, int row, int column) {
    return d.Griglia()->item(row - 1, column)->text();
  }
  // Sets the item's text directly instead of sending keys, so the edit flags of the cell play no
  // part.
  static void Type(CDlgValori& d, int row, int column, const char* text) {
    d.Griglia()->item(row - 1, column)->setText(text);
  }
  static std::string Read(const std::string& windowsPath) {
    return win32::testing::TempFolder::Read(HostOf(windowsPath));
  }
};

constexpr const char* kValDeb = "C:\\VelomarchStation\\Sistema\\ValDeb.txt";
constexpr const char* kVosMdi = "C:\\VelomarchStation\\Sistema\\VosMdi.lst";

TEST_F(DialogsTest, TheGridAsksEachNameOfTheServerAndShowsItsValue) {
  StartStation();
  com::VARIANT global = com::Variant::Array(com::SafeArray::FromDoubles({3.25}));
  // The array is registered under index 12, both first and last, which is the pair the grid must
  // ask for when Globale is "12".
  server_->SetSubSystemRegistry(1, com::BSTR("Global"), 12, 12, 1, &global, nullptr);
  // The second input is keyed by the text "7", although the grid asks for it with an empty name
  // and the number 7.
  server_->inputs = {{"IN_START", 1.0}, {"7", 0.0}};
  server_->outputs = {{"OUT_COOL", 1.0}};
  // Event n is read as system parameter -n, so this is the value of event 3. Event 4 has none and
  // must show Error.
  server_->parameters = {{-3, 42.9}};
  // Written before the dialog opens, since the names are loaded on opening. Row 3 has no Output
  // key at all, which must give an empty name and an empty value, not an error.
  folder_.Write("c/VelomarchStation/Sistema/ValDeb.txt",
                "[Riga_001]\r\nGlobale=12\r\nInput=IN_START\r\nOutput=OUT_COOL\r\nEvento=3\r\n"
                "[Riga_002]\r\nGlobale=1a\r\nInput=7\r\nOutput=OUT_NONE\r\nEvento=x\r\n"
                "[Riga_003]\r\nGlobale=12x\r\nInput=1.5\r\nEvento=4\r\n");
  server_->ClearCalls();
  CDlgValori& d = OpenValues();
  EXPECT_EQ(Cell(d, 1, 0), "12");
  EXPECT_TRUE(d.Timer().IsRunning(CDlgValori::kTimerValori));
  EXPECT_EQ(d.Timer().Period(CDlgValori::kTimerValori), 250);
  // The test timer ticks only when fired by hand, so one call stands for one 250 ms period and
  // nothing waits.
  d.Timer().Fire(CDlgValori::kTimerValori);
  struct Case {
    int row, column;
    const char* shown;
  };
  // Traced for one tick: 3.25 gains three decimals, and 42.9 loses its fraction to become 42.
  // "1a", "12x", "1.5" and "x" are refused by the grid itself, while OUT_NONE and event 4 are
  // asked and fail at the server. Both ways end in the same "Error".
  const Case cases[] = {
      {1, 1, "3.250"}, {1, 3, "1"},     {1, 5, "1"},     {1, 7, "42"},
      {2, 1, "Error"}, {2, 3, "0"},     {2, 5, "Error"}, {2, 7, "Error"},
      {3, 1, "Error"}, {3, 3, "Error"}, {3, 5, ""},      {3, 7, "Error"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Cell(d, c.row, c.column), c.shown) << c.row << "," << c.column;
  // Letters in G and Events and texts that are no whole number never reach the server.
  EXPECT_EQ(server_->CallsOf("GetSubSystemRegistry"),
            std::vector<std::string>{"GetSubSystemRegistry(1, \"Global\", 12, 12)"});
  // The first argument is 1 for a name and 2 for a number, the fourth 1 for an input and 2 for an
  // output. The order shows the grid going row by row, input before output. "1.5" is missing
  // because it is not a whole number.
  EXPECT_EQ(server_->CallsOf("ReadIO"),
            (std::vector<std::string>{
                "ReadIO(1, \"IN_START\", 0, 1, 1)", "ReadIO(1, \"OUT_COOL\", 0, 2, 1)",
                "ReadIO(2, \"\", 7, 1, 1)", "ReadIO(1, \"OUT_NONE\", 0, 2, 1)"}));
  EXPECT_EQ(server_->CallsOf("GetSystemParameters"),
            (std::vector<std::string>{"GetSystemParameters(-3)", "GetSystemParameters(-4)"}));
  // A cleared name clears its value at the next tick.
  Type(d, 1, 2, "");
  EXPECT_EQ(Cell(d, 1, 3), "1");
  d.Timer().Fire(CDlgValori::kTimerValori);
  EXPECT_EQ(Cell(d, 1, 3), "");
  // Name cells are the operator's, value cells are not.
  EXPECT_TRUE(d.Griglia()->item(0, 0)->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(d.Griglia()->item(0, 1)->flags() & Qt::ItemIsEditable);
  EXPECT_EQ(d.Griglia()->item(0, 1)->background().color(), QColor(0xE0, 0xE0, 0xFF));
  EXPECT_EQ(d.Griglia()->item(0, 2)->background().color(), QColor(0xE0, 0xFF, 0xE0));
  // Row 1 holds a good output value, "1", so the red here does not stand for an error.
  EXPECT_EQ(d.Griglia()->item(0, 5)->foreground().color(), QColor(0xCC, 0, 0));
  EXPECT_EQ(d.Griglia()->horizontalHeaderItem(6)->text(), "Events");
  EXPECT_EQ(d.Griglia()->rowCount(), 19);
}

TEST_F(DialogsTest, ClosingWritesEveryNameCellBackAndAgainOpensNothingTwice) {
  StartStation();
  CDlgValori& d = OpenValues();
  Frame().OnVisualizzaValori();
  EXPECT_EQ(app_->m_pDlgValori, &d);  // one at a time
  Type(d, 1, 0, "5");
  Type(d, 19, 6, "9");
  // The click alone does not finish the closing: the pointer is checked after Deliver has run the
  // queued events. From then on d must not be used.
  d.Item<QPushButton>(mfc::IDOK)->click();
  Deliver();
  EXPECT_EQ(app_->m_pDlgValori, nullptr);
  const std::string text = Read(kValDeb);
  // A row with a single name still gets all four keys, the empty ones included, so a name deleted
  // in the grid is deleted in the file too.
  EXPECT_NE(text.find("[Riga_001]\r\nGlobale=5\r\nInput=\r\nOutput=\r\nEvento=\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Riga_019]\r\nGlobale=\r\nInput=\r\nOutput=\r\nEvento=9\r\n"),
            std::string::npos);
  // Opened again: the names come back.
  CDlgValori& again = OpenValues();
  EXPECT_EQ(Cell(again, 1, 0), "5");
  // Clearing the grid asks first.
  answer_ = mfc::IDNO;
  again.OnCancellaGriglia();
  EXPECT_EQ(Cell(again, 1, 0), "5");
  answer_ = mfc::IDYES;
  again.OnCancellaGriglia();
  EXPECT_EQ(Cell(again, 1, 0), "");
  EXPECT_EQ(boxes_.back(), "Sei sicuro di voler cancellare tutti i dati dalla griglia ?");
}

TEST_F(DialogsTest, RunKeepsTheNewestInstructionFirstAndRunsNothingEmpty) {
  StartStation();
  // The profile functions create a missing file but not a missing folder, and the run writes
  // calvorin.ini in this one.
  std::filesystem::create_directories(folder_.File("c/VelomarchStation/AWL"));
  // Stringa_02 is left out on purpose: the gap closes on loading, giving Z and Y, and the second
  // of them is the current entry.
  folder_.Write("c/VelomarchStation/Sistema/VosMdi.lst",
                "[COMANDI_MDI]\r\nStringa_0=2\r\nStringa_01=Z\r\nStringa_03=Y\r\n");
  CDlgValori& d = OpenValues();
  EXPECT_EQ(d.Storia(), (QStringList{"Z", "Y"}));
  EXPECT_EQ(d.Comandi()->currentIndex(), 1);
  // Puts the line in the edit field as if typed, without choosing a history entry, then clicks the
  // run button.
  const auto run = [&](const char* text) {
    d.Comandi()->setEditText(text);
    d.Item<QPushButton>(1005)->click();
  };
  run("A");
  run("B");
  // Reads the file through the profile functions, as a fresh start would. The fixed "Stringa_0"
  // prefix makes this good for positions 1 to 9 only.
  const auto history = [&](int position) {
    char value[128] = {};
    win32::GetPrivateProfileString("COMANDI_MDI", ("Stringa_0" + std::to_string(position)).c_str(),
                                   "", value, sizeof value, kVosMdi);
    return std::string(value);
  };
  // Each new line goes in front and the rest are renumbered: Y, stored as 03 before, is 04 after A
  // and B.
  EXPECT_EQ(history(1), "B");
  EXPECT_EQ(history(2), "A");
  EXPECT_EQ(history(3), "Z");
  EXPECT_EQ(history(4), "Y");
  const std::string after = Read(kVosMdi);
  // Running a line already kept sends it to the server again but does not move it to the front, so
  // the file stays the same byte for byte.
  run("A");
  EXPECT_EQ(Read(kVosMdi), after);  // already in the history
  EXPECT_EQ(server_->CallsOf("ExecSubSystemInstruction").size(), 3u);
  EXPECT_EQ(server_->CallsOf("ExecSubSystemInstruction").back(),
            "ExecSubSystemInstruction(1, \"A\", \"\", 0, 0, 0, 0, -1)");
  // The last line run is kept apart from the history. It reads "A" although "B" is the newest
  // history entry.
  char last[64] = {};
  win32::GetPrivateProfileString("ParametriCiclo", "StringaMDI", "", last, sizeof last,
                                 "C:\\VelomarchStation\\AWL\\calvorin.ini");
  EXPECT_STREQ(last, "A");
  EXPECT_TRUE(boxes_.empty());
  // A line the server does not compile (2), or any other refusal, says so.
  server_->instructionError = 2;
  run("MOV X,");
  server_->instructionError = 5;
  run("A");
  server_->instructionError = 0;
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Istruzione non corretta: MOV X,",
                                              "Istruzione non eseguita (errore 5): A"}));
  const std::string beforeEmpty = Read(kVosMdi);
  run("");
  // The five are A, B, A, "MOV X," and A: refused lines count as calls, the empty one adds none.
  EXPECT_EQ(server_->CallsOf("ExecSubSystemInstruction").size(), 5u);
  EXPECT_EQ(Read(kVosMdi), beforeEmpty);
  // Eleven entries keep ten.
  for (const char* text : {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}) run(text);
  // Nine new lines join at least four already kept (B, A, Z, Y), so the limit has to drop the
  // oldest.
  EXPECT_EQ(d.Storia().size(), 10);
  EXPECT_EQ(d.Storia().front(), "c9");
  EXPECT_EQ(Read(kVosMdi).find("Stringa_11"), std::string::npos);
}

TEST_F(DialogsTest, TheValuesDialogOpensOnlyFromTheHighestLevel) {
  StartStation();
  // The level needed comes from the global data, not from a constant: with a maximum of 5, level 4
  // is refused and level 5 is enough.
  app_->m_pDatiGlobali->m_nLivelloMassimo = 5;
  app_->m_nLivelloUtente = 4;
  QKeyEvent key(QEvent::KeyPress, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
  // sendEvent handles the key at once, but the dialog opens from the event loop. Without Deliver
  // the null check below would pass whatever the level.
  QApplication::sendEvent(&Frame(), &key);
  Deliver();
  EXPECT_EQ(app_->m_pDlgValori, nullptr);
  app_->m_nLivelloUtente = 5;
  QApplication::sendEvent(&Frame(), &key);
  Deliver();
  ASSERT_NE(app_->m_pDlgValori, nullptr);
  EXPECT_TRUE(app_->m_pDlgValori->isVisible());
}

TEST_F(DialogsTest, TheAcceleratorsOpenTheirDialogsBackInTheEventLoop) {
  StartStation();
  std::vector<int> opened;
  // The hook plays the user: it gets each modal dialog as it opens, notes its template and has to
  // end it.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    opened.push_back(d.TemplateId());
    d.OnCancel();
  });
  for (Qt::Key key : {Qt::Key_L, Qt::Key_U}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier | Qt::AltModifier);
    QApplication::sendEvent(&Frame(), &press);
  }
  EXPECT_TRUE(opened.empty());  // not inside the key's handling
  Deliver();
  // Ctrl+Alt+L opens 138, the dialog that the menu's "&Cambia utente" opens as well, and
  // Ctrl+Alt+U opens 8605, in the order the keys came.
  EXPECT_EQ(opened, (std::vector<int>{138, 8605}));
}

TEST_F(DialogsTest, TheInputWindowAnswersOnlyWhenItGoesAndNeverWithANonNumber) {
  StartStation();
  // Event 6 opens the window: the text becomes its label and the name written back, the number its
  // starting value.
  Sink().Evento(6, com::BSTR("Quota"), 12.5);
  CDlgInputTastiera* d = app_->m_pDlgInputTastiera;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Campo()->text(), "12.5");
  EXPECT_EQ(d->Item<QLabel>(1000)->text(), "Quota");
  // Escape and the close box leave it open.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(d, &escape);
  d->close();
  Deliver();
  // An ASSERT, because d is used right after and must still be the same open window.
  ASSERT_EQ(app_->m_pDlgInputTastiera, d);
  EXPECT_TRUE(d->isVisible());
  // Covers plain text, a decimal comma, trailing characters, nothing at all, and "nan", which
  // common number parsers accept.
  for (const char* text : {"abc", "1,5", "2.5x", "", "nan"}) {
    d->Campo()->setText(text);
    d->Item<QPushButton>(mfc::IDOK)->click();
    Deliver();
    ASSERT_EQ(app_->m_pDlgInputTastiera, d) << text;
    // A refused text stays in the field fully selected, so the next key typed replaces it.
    EXPECT_EQ(d->Campo()->selectedText(), text);
  }
  EXPECT_TRUE(server_->CallsOf("WriteServiceElementAndContinue").empty());
  // Exponents are accepted: -2.5e1 reaches the server as -25.0.
  d->Campo()->setText("-2.5e1");
  d->Item<QPushButton>(mfc::IDOK)->click();
  Deliver();
  EXPECT_EQ(app_->m_pDlgInputTastiera, nullptr);
  EXPECT_EQ(server_->CallsOf("WriteServiceElementAndContinue"),
            std::vector<std::string>{
                "WriteServiceElementAndContinue(1, \"Quota\", -9696, -9696, 1, -25.0, rest 0.0)"});
}

TEST_F(DialogsTest, TheInputWindowClosedFromOutsideAnswersWithTheValueItHolds) {
  StartStation();
  Sink().Evento(6, com::BSTR("Pezzi"), 3);
  // The number sent with CLOSE_KYB replaces the one in the window: it opened with 3, but 1.5 is
  // written back.
  Sink().Evento(1, com::BSTR("CLOSE_KYB"), 1.5);
  Deliver();
  EXPECT_EQ(app_->m_pDlgInputTastiera, nullptr);
  EXPECT_EQ(server_->CallsOf("WriteServiceElementAndContinue"),
            std::vector<std::string>{
                "WriteServiceElementAndContinue(1, \"Pezzi\", -9696, -9696, 1, 1.5, rest 0.0)"});
  // CLOSE_KYB with no window does nothing; the frame closing answers with the default.
  Sink().Evento(1, com::BSTR("CLOSE_KYB"), 2);
  Deliver();
  Sink().Evento(6, com::BSTR("Giri"), 7);
  // Drops the answer for "Pezzi", so that the list below can hold only what closing the frame
  // sends.
  server_->ClearCalls();
  // Destroys the application with the window still open. The answer, the starting value 7, must go
  // out during that, so the server has to outlive app_.
  app_.reset();
  EXPECT_EQ(server_->CallsOf("WriteServiceElementAndContinue"),
            std::vector<std::string>{
                "WriteServiceElementAndContinue(1, \"Giri\", -9696, -9696, 1, 7.0, rest 0.0)"});
}

TEST_F(DialogsTest, ASystemErrorOpensOneWindowWhoseLogViewLoadsOnce) {
  StartStation();
  // The log is in the single-byte Windows code page, where \xE0 is "à". Read as UTF-8 it would not
  // match the text expected below.
  folder_.Write("c/VelomarchStation/Sistema/VosError.txt", "Riga 1\r\nCitt\xE0 2\r\n");
  Sink().Evento(5, com::BSTR("Errore grave"), 0);
  CDlgErroreSistema* d = app_->m_pDlgErroreSistema;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Item<QLabel>(1000)->text(), "Errore grave");
  EXPECT_EQ(d->size(), QSize(482, 290));
  // A second error while the window is open neither opens another nor changes the text, so the
  // first one stays readable.
  Sink().Evento(5, com::BSTR("Altro"), 0);
  EXPECT_EQ(app_->m_pDlgErroreSistema, d);
  EXPECT_EQ(d->Item<QLabel>(1000)->text(), "Errore grave");
  // This button makes the window taller, from 290 to 550, loads the log and then disables itself,
  // which is what limits loading to once.
  QPushButton* errors = d->Item<QPushButton>(1003);
  errors->click();
  EXPECT_FALSE(errors->isEnabled());
  EXPECT_EQ(d->size(), QSize(482, 550));
  EXPECT_EQ(d->Log()->toPlainText(), QString::fromUtf8("Riga 1\r\nCittà 2\r\n").replace("\r", ""));
  EXPECT_TRUE(d->Log()->isReadOnly());
  // The cursor is at the very end, so the newest lines show. Qt counts one closing separator more
  // than the text: 15 characters here give a count of 16 and a position of 15.
  EXPECT_EQ(d->Log()->textCursor().position(), d->Log()->document()->characterCount() - 1);
  // Deletes the log file. Control numbers belong to their dialog: 1005 is the run button in the
  // values dialog.
  d->Item<QPushButton>(1005)->click();
  EXPECT_FALSE(std::filesystem::exists(folder_.File("c/VelomarchStation/Sistema/VosError.txt")));
  d->Item<QPushButton>(mfc::IDOK)->click();
  Deliver();
  EXPECT_EQ(app_->m_pDlgErroreSistema, nullptr);
  // A missing log leaves the view as it was.
  CEditFile view;
  view.setPlainText("prima");
  // The file is missing because the button above has just deleted it; this check relies on that
  // order.
  EXPECT_FALSE(view.CaricaFile("C:\\VelomarchStation\\Sistema\\VosError.txt"));
  EXPECT_EQ(view.toPlainText(), "prima");
}

TEST_F(DialogsTest, TheLanguageIsWrittenOnlyWhenItChanges) {
  StartStation();
  const auto choose = [&](int radio, bool ok) {
    // radio and ok are captured by value because the hook stays set after this lambda has
    // returned.
    mfc::Dialog::SetModalHook([radio, ok](mfc::Dialog& d) {
      d.Item<QRadioButton>(radio)->setChecked(true);
      if (ok)
        d.OnOK();
      else
        d.OnCancel();
    });
    boxes_.clear();
    return Frame().OnCambiaLingua();
  };
  const std::string before = Settings();
  // The return value tells whether the language changed, not whether OK was pressed: choosing the
  // current one again gives false, writes nothing and shows no message.
  EXPECT_FALSE(choose(1006, true));  // ITA again
  EXPECT_EQ(Settings(), before);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(choose(1007, false));  // cancelled
  EXPECT_EQ(Settings(), before);
  EXPECT_TRUE(choose(1007, true));
  EXPECT_NE(Settings().find("Lingua=ENG\r\n"), std::string::npos);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Per rendere effettivo il cambio di lingua occorre "
                                             "riavviare l'applicazione."});
  // Read back upper-cased; an unknown code selects Italian.
  for (auto [stored, radio] : {std::pair{"ger", 1008}, {"XYZ", 1006}}) {
    // Written straight to the settings file behind the station's back, so the dialog must read the
    // file each time it opens.
    win32::WritePrivateProfileString("ParametriGenerali", "Lingua", stored,
                                     app_->m_pDatiGlobali->m_strFileSistemaCNF);
    // Stays 0 if the hook never runs or no radio button is checked, and no expected value is 0.
    int checked = 0;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      for (int id = 1006; id <= 1010; ++id)
        if (d.Item<QRadioButton>(id)->isChecked()) checked = id;
      // Cancelling leaves the stored code alone, so the check is about reading only.
      d.OnCancel();
    });
    Frame().OnCambiaLingua();
    EXPECT_EQ(checked, radio) << stored;
  }
}

TEST_F(DialogsTest, TheAboutBoxShowsTheNameAndTheMenuCommandsReachTheDialogs) {
  StartStation();
  QString texts;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    for (QLabel* label : d.findChildren<QLabel*>()) texts += label->text() + "|";
    EXPECT_EQ(d.TemplateId(), 100);
    d.OnOK();
  });
  // Called directly, the command opens its dialog before returning, so texts is filled without a
  // Deliver. The result is true for a command the frame knows.
  EXPECT_TRUE(Frame().OnComando(57664));
  EXPECT_TRUE(texts.contains("VelomarchStation"));
  // Opens the values dialog, a command that the menu bar does not offer.
  EXPECT_TRUE(Frame().OnComando(32775));
  EXPECT_NE(app_->m_pDlgValori, nullptr);
  EXPECT_FALSE(Frame().OnComando(12345));
}

// The menu bar's pop-ups with each item's text and command (0: a separator).
std::vector<std::vector<std::pair<QString, int>>> MenuOf(const QMenuBar& bar) {
  std::vector<std::vector<std::pair<QString, int>>> popups;
  for (QAction* popup : bar.actions()) {
    // The reference stays good through the inner loop, because popups grows only at the next outer
    // step.
    auto& items = popups.emplace_back();
    // Each list starts with the pop-up's own title under command 0, so an expected list has one
    // entry more than the pop-up has items.
    items.emplace_back(popup->text(), 0);
    for (QAction* item : popup->menu()->actions())
      items.emplace_back(item->text(), item->isSeparator() ? 0 : item->data().toInt());
  }
  return popups;
}

// Gives the first item with the command, or null when no pop-up holds it, which the tests use to
// show that an item is absent. Separators are passed over, as they carry no command.
QAction* MenuItem(const QMenuBar& bar, int command) {
  for (QAction* popup : bar.actions()) {
    for (QAction* item : popup->menu()->actions())
      if (!item->isSeparator() && item->data().toInt() == command) return item;
  }
  return nullptr;
}

// The pages' "Tastiera" buttons reach the station's keyboard launcher through the global data.
TEST_F(DialogsTest, ThePagesKeyboardButtonsStartTheStationsKeyboard) {
  StartStation("\"TastieraVideo\"=\"/usr/bin/onboard\"\r\n");
  ASSERT_TRUE(app_->m_pDatiGlobali->m_apriTastieraVideo);
  app_->m_pDatiGlobali->m_apriTastieraVideo();
  // One process with the configured path as its only argument.
  EXPECT_EQ(spawned_, (std::vector<std::vector<std::string>>{{"/usr/bin/onboard"}}));
}

TEST_F(DialogsTest, TheMenuBarHoldsTheFramesCommandsAndRunsThemBackInTheEventLoop) {
  StartStation("\"TastieraVideo\"=\"/usr/bin/onboard\"\r\n");
  using Items = std::vector<std::pair<QString, int>>;
  // Compares the whole bar, so texts, command numbers, separators and order are all fixed here.
  // "&Tastiera" is present only because the keyboard path is set above.
  EXPECT_EQ(MenuOf(*Frame().m_wndMenu),
            (std::vector<Items>{{{"&File", 0},
                                 {"&Cambia utente", 32772},
                                 {"&Tastiera", 32774},
                                 {"", 0},
                                 {"&Esci", 57665}},
                                {{"&Opzioni", 0}, {"Cambia &lingua", 32776}},
                                {{"&?", 0}, {"Infor&mazioni su VelomarchStation...", 57664}}}));
  std::vector<int> opened;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    opened.push_back(d.TemplateId());
    d.OnCancel();
  });
  for (int command : {32772, 32776, 57664}) {
    QAction* item = MenuItem(*Frame().m_wndMenu, command);
    ASSERT_NE(item, nullptr) << command;
    item->trigger();
  }
  EXPECT_TRUE(opened.empty());  // not inside the menu's handling
  Deliver();
  // The commands were triggered together before any ran, and they still open in that order: 32772
  // gives 138, 32776 gives 8609 and 57664 gives 100.
  EXPECT_EQ(opened, (std::vector<int>{138, 8609, 100}));

  MenuItem(*Frame().m_wndMenu, 32774)->trigger();
  Deliver();
  EXPECT_EQ(spawned_, (std::vector<std::vector<std::string>>{{"/usr/bin/onboard"}}));

  // The exit closes through the closing rules: asked, No keeps the station open.
  answer_ = mfc::IDNO;
  MenuItem(*Frame().m_wndMenu, 57665)->trigger();
  Deliver();
  EXPECT_EQ(boxes_, std::vector<std::string>{"Sei sicuro di voler uscire dal programma ?"});
  EXPECT_TRUE(Frame().isVisible());
}

TEST_F(DialogsTest, WithoutAnExitTheFileMenuLosesEsciAndTheSeparatorAbove) {
  StartStation("\"HideExit\"=dword:00000001\r\n\"TastieraVideo\"=\"/usr/bin/onboard\"\r\n");
  using Items = std::vector<std::pair<QString, int>>;
  const auto menu = MenuOf(*Frame().m_wndMenu);
  // An ASSERT, because menu[0] is read next. The pop-up count stays three: only the contents of
  // File change.
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0], (Items{{"&File", 0}, {"&Cambia utente", 32772}, {"&Tastiera", 32774}}));
  EXPECT_EQ(MenuItem(*Frame().m_wndMenu, 57665), nullptr);
}

// Without an on-screen keyboard (TastieraVideo unset) nothing offers one: File loses
// "&Tastiera", the login's keyboard button is hidden and the pages get no launcher (their
// dialogs hide their buttons).
TEST_F(DialogsTest, WithoutAnOnScreenKeyboardNoKeyboardButtonShows) {
  StartStation();
  EXPECT_EQ(MenuItem(*Frame().m_wndMenu, 32774), nullptr);
  EXPECT_NE(MenuItem(*Frame().m_wndMenu, 32772), nullptr);
  EXPECT_FALSE(app_->m_pDatiGlobali->m_apriTastieraVideo);
  bool hidden = false;
  // isHidden is true only for a widget hidden itself, whereas isVisible would be false as well
  // when just the dialog is not on screen. If the button is not found, hidden stays false and the
  // test fails.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    if (auto* keyboard = d.Item<QPushButton>(1007)) hidden = keyboard->isHidden();
    d.OnCancel();
  });
  MenuItem(*Frame().m_wndMenu, 32772)->trigger();
  Deliver();
  // Removes the hook while the local it refers to, hidden, still exists.
  mfc::Dialog::SetModalHook({});
  EXPECT_TRUE(hidden);
}

}  // namespace
