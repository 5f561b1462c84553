// The MDI and operating-mode dialogs over the page on the FakeServer.
#include "pages/CNC/dlg_mdi.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "pages/CNC/dlg_modalita.h"
#include "pages/CNC/tests/dialoghi_fixture.h"

namespace {

using cnc::testing::DialoghiTest;

// Builds the services file of a history with n entries, numbered from 01 with two digits.
// Storico(2) gives the section header, then Stringa_01=G0X1 and Stringa_02=G0X2, each line ending
// in CRLF, so the result can be compared with the file byte for byte.
std::string Storico(int n, const char* prefix = "G0X") {
  std::string s = "[COMANDI_MDI]\r\n";
  for (int k = 1; k <= n; ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "Stringa_%02d=%s%d\r\n", k, prefix, k);
    s += line;
  }
  return s;
}

class MdiTest : public DialoghiTest {
 protected:
  // Opens the dialog, types text and presses "Esegui"; then the page's part of OK.
  int Esegui(const std::string& servizi, const std::string& testo) {
    // The services file is written before the dialog exists, so that the dialog finds this history
    // when it opens. A page already built is used again; otherwise one is made here.
    Utente("servizi.ini", servizi);
    CPaginaCNC& page = page_ ? *page_ : Page();
    CDlgMdi dlg(&page);
    const int r = Run<CDlgMdi>(dlg, [&](CDlgMdi& d) {
      d.Item<QComboBox>(5002)->setEditText(QString::fromStdString(testo));
      d.Clicca(1);
    });
    // The dialog stores the text and closes; sending to the head is a separate step of the page,
    // made here as the page makes it and only after OK.
    if (r == mfc::IDOK) InviaIstruzioneMdi(page);
    return r;
  }
};

TEST_F(MdiTest, TheHistoryAndWhatIsSentAsOneTable) {
  struct Case {
    const char* name;
    std::string servizi;
    std::string testo;
    std::string dopo;  // the services file after the run
    bool inviata;
  };
  const std::string dieci = Storico(10);
  // The new entry takes 01 and each old one moves down by one: entry 02 holds G0X1, entry 10 holds
  // G0X9, and G0X10 falls off the end.
  std::string nuovoDieci = "[COMANDI_MDI]\r\nStringa_01=G1Y5\r\n";
  for (int k = 2; k <= 10; ++k)
    nuovoDieci += "Stringa_" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "=G0X" +
                  std::to_string(k - 1) + "\r\n";
  // In the third case the entries A and B, found at 01 and 05, are read as a list without the gap.
  // With C in front the list is C, A, B and goes to 01, 02 and 03. Key 05 is not touched, and the
  // new keys 02 and 03 land after it because they are added at the end of the section.
  const Case cases[] = {
      {"already in the history: sent, file unchanged", dieci, "G0X4", dieci, true},
      {"new with ten entries: newest first, the tenth dropped", dieci, "G1Y5", nuovoDieci, true},
      {"01 and 05 only: 01-03 written, 05 stays",
       "[COMANDI_MDI]\r\nStringa_01=A\r\nStringa_05=B\r\n", "C",
       "[COMANDI_MDI]\r\nStringa_01=C\r\nStringa_05=B\r\nStringa_02=A\r\nStringa_03=B\r\n", true},
      {"empty: an empty entry stored, nothing sent", "[COMANDI_MDI]\r\nStringa_01=A\r\n", "",
       "[COMANDI_MDI]\r\nStringa_01=\r\nStringa_02=A\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a newly built page, because Esegui goes on with the one in page_ and the MDI
    // text of the case before would still be in its state.
    page_.reset();
    Page();
    EXPECT_EQ(Esegui(c.servizi, c.testo), mfc::IDOK);
    EXPECT_EQ(FileUtente("servizi.ini"), c.dopo);
    const auto sent = server_.Calls({"ExecSubSystemInstruction"});
    if (c.inviata) {
      EXPECT_EQ(sent, std::vector<std::string>{"ExecSubSystemInstruction(-1, \"" + c.testo +
                                               "\", \"\", 0, 0, 0, 0, -1)"});
      EXPECT_EQ(Leggi("calvorin.ini", "FRESA", "StringaMDI"), c.testo);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // The page takes over the text also when it is empty and nothing is sent.
    EXPECT_EQ(page_->m_stato.stringaMDI, c.testo);
  }
}

// The entry holding -999 counts as no entry, and the gap after it does not end the reading, so 07
// is still found. Stringa_0 lacks the two-digit number and is not part of the history.
TEST_F(MdiTest, OpeningListsTheHistoryAndShowsThePagesText) {
  CPaginaCNC& page = Page();
  Utente("servizi.ini",
         "[COMANDI_MDI]\r\nStringa_01=A\r\nStringa_02=-999\r\nStringa_07=B\r\n"
         "Stringa_0=2\r\n");
  // The page's text is set before the dialog is built, since the dialog shows it on opening; "M3"
  // need not be in the history.
  page.m_stato.stringaMDI = "M3";
  CDlgMdi dlg(&page);
  Run<CDlgMdi>(dlg, [&](CDlgMdi& d) {
    EXPECT_EQ(d.Storico(), (std::vector<std::string>{"A", "B"}));
    auto* combo = d.Item<QComboBox>(5002);
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentText(), "M3");
    EXPECT_EQ(combo->font().pixelSize(), 18);
    // "Azzera storico MDI" deletes the entries it listed and keeps the typed text.
    combo->setEditText("G0Z1");
    d.Clicca(5131);
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(combo->currentText(), "G0Z1");
    EXPECT_TRUE(d.Storico().empty());
    d.Clicca(2);
  });
  EXPECT_EQ(FileUtente("servizi.ini"), "[COMANDI_MDI]\r\nStringa_07=B\r\nStringa_0=2\r\n");
  EXPECT_EQ(page.m_stato.stringaMDI, "M3");  // cancel keeps it
}

// The limit is 125 characters. One more is refused with a message while the dialog stays open, so
// the test has to leave it with Cancel.
TEST_F(MdiTest, AnInstructionOverTheLimitIsRefusedAndWholeOnesReadBackWhole) {
  const std::string lunga(126, 'X');
  const std::string giusta(125, 'Y');
  Page();
  {
    SCOPED_TRACE("126 characters: refused, nothing stored or sent");
    Utente("servizi.ini", "");
    CDlgMdi dlg(page_.get());
    const int r = Run<CDlgMdi>(dlg, [&](CDlgMdi& d) {
      d.Item<QComboBox>(5002)->setEditText(QString::fromStdString(lunga));
      d.Clicca(1);
      EXPECT_TRUE(d.Running());
      d.Clicca(2);
    });
    EXPECT_EQ(r, mfc::IDCANCEL);
    ASSERT_EQ(messaggi_.size(), 1u);
    EXPECT_EQ(messaggi_[0],
              "VelomarchStation: Istruzione MDI troppo lunga: al massimo 125 caratteri");
    EXPECT_EQ(FileUtente("servizi.ini"), "");
  }
  // Exactly 125 characters pass, and a second dialog must read the stored entry back without
  // cutting it.
  EXPECT_EQ(Esegui("", giusta), mfc::IDOK);
  CDlgMdi dlg(page_.get());
  Run<CDlgMdi>(dlg, [&](CDlgMdi& d) { EXPECT_EQ(d.Storico(), std::vector<std::string>{giusta}); });
}

TEST_F(MdiTest, TastieraCallsTheStationsKeyboard) {
  Page();
  int aperture = 0;
  // The launcher is a callback of the station's data. Two clicks make two calls: the dialog does
  // not remember that the keyboard was opened.
  dati_.m_apriTastieraVideo = [&] { ++aperture; };
  Utente("servizi.ini", "");
  CDlgMdi dlg(page_.get());
  Run<CDlgMdi>(dlg, [&](CDlgMdi& d) {
    EXPECT_FALSE(d.Item<QPushButton>(5132)->icon().isNull());  // icon 5009 of the page
    d.Clicca(5132);
    d.Clicca(5132);
  });
  EXPECT_EQ(aperture, 2);  // the station's launcher raises a running keyboard
}

// Without the station's launcher (no on-screen keyboard) the button is not offered.
TEST_F(MdiTest, WithoutAKeyboardTheButtonIsHidden) {
  Page();
  dati_.m_apriTastieraVideo = nullptr;
  Utente("servizi.ini", "");
  CDlgMdi dlg(page_.get());
  Run<CDlgMdi>(dlg, [&](CDlgMdi& d) { EXPECT_TRUE(d.Item<QPushButton>(5132)->isHidden()); });
}

// ---- operating modes ----

TEST_F(MdiTest, ModesAsOneTable) {
  // The cases share one page, and the five numbers of each are the state expected in it after the
  // dialog closes.
  CPaginaCNC& page = Page();
  struct Case {
    const char* name;
    std::function<void(CDlgModalitaOperative&)> body;
    int esecuzione, funzionamento, star, blocco, slash;
  };
  const Case cases[] = {
      {"a block number that is not a number gives 0",
       [](CDlgModalitaOperative& d) {
         d.Clicca(5069);
         d.Item<QLineEdit>(5000)->setText("abc");
         d.Clicca(1);
       },
       2, 3, 1, 0, 1},
      {"PRIMO keeps the typed number and disables the edit",
       [](CDlgModalitaOperative& d) {
         // The edit yields the leading digits, so "42x" is 42 while "abc" in the case above is 0.
         // Choosing 5068 disables the edit but the number is still stored. The other clicks turn
         // execution from 2 to 1, functioning from 3 to 1 and the slash choice from 1 to 0.
         d.Clicca(5069);
         d.Item<QLineEdit>(5000)->setText("42x");
         d.Clicca(5068);
         EXPECT_FALSE(d.Abilitato(5000));
         EXPECT_EQ(d.Testo(5000), "42");
         d.Clicca(5063);
         d.Clicca(5067);
         d.Clicca(5070);
         d.Clicca(1);
       },
       1, 1, 0, 42, 0},
      {"Ultimo Blocco keeps the number",
       [](CDlgModalitaOperative& d) {
         // Choosing 5072 unmarks 5069 and stores -1 as the star value, next to the typed 17.
         d.Item<QLineEdit>(5000)->setText("17");
         d.Clicca(5072);
         EXPECT_TRUE(d.Marcato(5072));
         EXPECT_FALSE(d.Marcato(5069));
         d.Clicca(1);
       },
       2, 3, -1, 17, 1},
      {"Annulla leaves all five",
       [](CDlgModalitaOperative& d) {
         d.Clicca(5063);
         d.Clicca(5066);
         d.Clicca(5068);
         d.Clicca(5070);
         d.Clicca(2);
       },
       2, 3, 1, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatoProcesso& s = page.m_stato;
    // All five fields are set again for each case, because the dialog of the case before wrote its
    // result into the same state.
    s.esecuzione = 2;
    s.funzionamento = 3;
    s.starNumeroBlocco = 1;
    s.numeroBlocco = 9;
    s.eseguiSlash = 1;
    CDlgModalitaOperative dlg(&page);
    Run<CDlgModalitaOperative>(dlg, [&](CDlgModalitaOperative& d) {
      // Before the case acts, the dialog must show the state just set: 5064 stands for execution
      // 2, 5065 for functioning 3, 5069 for star 1 and 5071 for slash 1.
      EXPECT_TRUE(d.Marcato(5064));
      EXPECT_TRUE(d.Marcato(5065));
      EXPECT_TRUE(d.Marcato(5069));
      EXPECT_TRUE(d.Marcato(5071));
      EXPECT_EQ(d.Testo(5000), "9");
      EXPECT_TRUE(d.Abilitato(5000));
      c.body(d);
    });
    EXPECT_EQ(s.esecuzione, c.esecuzione);
    EXPECT_EQ(s.funzionamento, c.funzionamento);
    EXPECT_EQ(s.starNumeroBlocco, c.star);
    EXPECT_EQ(s.numeroBlocco, c.blocco);
    EXPECT_EQ(s.eseguiSlash, c.slash);
  }
}

}  // namespace
