// The log viewer on the test's installation: the logs newest first, a log shown read-only from
// its end, rename and copy with .TXT, the keys without action, the font shared with the
// automation editor, print to PDF, find over the records of one kind.
#include "pages/Log/pagina_log.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <filesystem>

#include "hmibase/super_edit.h"
#include "pages/common/tests/pagina_editore_fixture.h"
#include "platform/mfc/font_dialog.h"

namespace {

class LogTest : public editore::testing::PaginaEditoreTest<CPaginaLog> {
 protected:
  CPaginaLog& Page() { return PaginaEditoreTest::Page("Log.dll"); }
  // The page shown at its size, the first log of the list opened with key 1.
  CPaginaLog& Aperta() {
    CPaginaLog& page = Page();
    page.resize(915, 620);
    page.show();
    Premi(1);
    QApplication::processEvents();
    return page;
  }
};

TEST_F(LogTest, TheLogsAreListedNewestFirstAndAFolderNamedLikeALogIsNot) {
  for (const char* n : {"2024-01-02.txt", "2024-01-10.TXT", "2023-12-31.txt", "note.ini"})
    Scrivi(std::string("Log/") + n, "");
  std::filesystem::create_directories(Host("Log/X.TXT"));
  Page();
  EXPECT_EQ(Elenco(),
            (std::vector<std::string>{"2024-01-10.TXT", "2024-01-02.txt", "2023-12-31.txt"}));
  EXPECT_EQ(page_->Lista()->currentRow(), 0);
}

TEST_F(LogTest, ALongLogOpensAtItsEndAndTypingChangesNothing) {
  std::string testo;
  for (int i = 1; i <= 500; ++i) testo += "riga " + std::to_string(i) + "\r\n";
  Scrivi("Log/2024-01-02.txt", testo);
  CPaginaLog& page = Aperta();
  EXPECT_EQ(page.Editor()->GetCursorPos().y(), 500) << "the caret on the last line";
  EXPECT_GT(page.Editor()->GetTopLine(), 400);
  for (QChar c : QString("xyz")) {
    QKeyEvent tasto(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(page.Editor(), &tasto);
  }
  EXPECT_EQ(Testo(), testo);
  EXPECT_FALSE(page.InModifica());
  const std::string calvorin = Leggi("Utente/calvorin.ini");
  EXPECT_NE(calvorin.find("[ViewFile]"), std::string::npos);
  EXPECT_NE(calvorin.find("StringaLancio=2024-01-02.txt"), std::string::npos);
}

// Key 12 on a log of several kinds of records, opened at its end: the find dialog's text picks
// the records of one kind, the first from the top, F3 the next and after the last the first
// again; the records of other kinds are passed over, a kind the log lacks moves nothing.
TEST_F(LogTest, FindPicksTheRecordsOfOneKindFromTheTopAndWrapsAfterTheLast) {
  const std::string log =
      "2024-01-02 08:00:01 INFO avvio\r\n"
      "2024-01-02 08:00:05 ALLARME 17 pressione aria\r\n"
      "2024-01-02 08:01:00 INFO ciclo\r\n"
      "2024-01-02 08:02:00 ERRORE 180 riga 12\r\n"
      "2024-01-02 08:03:00 ALLARME 21 porta aperta\r\n"
      "2024-01-02 08:04:00 INFO fine\r\n";
  Scrivi("Log/2024-01-02.txt", log);
  CPaginaLog& page = Aperta();
  ASSERT_EQ(page.Editor()->GetCursorPos().y(), 6) << "opened at its end";
  auto cerca = [&](const char* testo) {
    mfc::Dialog::SetModalHook([testo](mfc::Dialog& d) {
      d.Item<QLineEdit>(1152)->setText(testo);
      d.OnOK();
    });
    Premi(12);
    mfc::Dialog::SetModalHook(nullptr);
  };
  auto scelto = [&] {
    QPoint inizio, fine;
    page.Editor()->GetSelection(inizio, fine);
    std::string testo;
    if (page.Editor()->IsSelection())
      testo = page.Editor()->textCursor().selectedText().toStdString();
    return std::make_pair(inizio.y(), testo);
  };
  cerca("allarme");
  EXPECT_EQ(scelto(), std::make_pair(1, std::string("ALLARME")));
  std::vector<int> righe;
  for (Qt::KeyboardModifier verso : {Qt::NoModifier, Qt::NoModifier, Qt::ShiftModifier}) {
    QKeyEvent f3(QEvent::KeyPress, Qt::Key_F3, verso);
    QApplication::sendEvent(page.Editor(), &f3);
    righe.push_back(scelto().first);
  }
  EXPECT_EQ(righe, (std::vector<int>{4, 1, 4}))
      << "the other kinds passed over, then the top; backwards from the top the last";
  cerca("ERRORE 180");
  EXPECT_EQ(scelto(), std::make_pair(3, std::string("ERRORE 180")));
  cerca("AVVISO");
  EXPECT_EQ(scelto(), std::make_pair(3, std::string("ERRORE 180"))) << "nothing found: kept";
  EXPECT_EQ(Testo(), log);
  EXPECT_FALSE(page.InModifica());
}

TEST_F(LogTest, RenameAndCopyGiveTheNameTxtUnlessItEndsWithIt) {
  Scrivi("Log/a.txt", "A");
  Scrivi("Log/b.txt", "B");
  Page();
  struct Caso {
    int tasto;
    const char* sorgente;
    const char* digitato;
    const char* atteso;
  };
  for (const Caso& c :
       {Caso{4, "a.txt", "OLD", "Log/OLD.TXT"}, Caso{4, "b.txt", "old2.txt", "Log/old2.txt"},
        Caso{5, "OLD.TXT", ".TXT", "Log/.TXT.TXT"}, Caso{5, "OLD.TXT", "abcd", "Log/abcd.TXT"}}) {
    SCOPED_TRACE(c.digitato);
    Nome(c.sorgente);
    Rispondi(c.digitato);
    Premi(c.tasto);
    EXPECT_TRUE(Esiste(c.atteso));
  }
  EXPECT_FALSE(Esiste("Log/a.txt"));
  EXPECT_EQ(Leggi("Log/abcd.TXT"), "A");
  EXPECT_EQ(titoli_.front(), "Nome file da rinominare");
  EXPECT_TRUE(messaggi_.empty());
}

TEST_F(LogTest, KeysWithoutActionDoNothingTheFontIsSharedAndPrintWritesAPdf) {
  Scrivi("Log/a.txt", "riga\r\n");
  Page();
  Premi(1);
  Nome("a.txt");
  int dialoghi = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    ++dialoghi;
    if (auto* font = dynamic_cast<mfc::CFontDialog*>(&d)) {
      font->m_lf.lfFaceName = "Monospace";
      font->m_lf.lfHeight = 14;
      d.EndDialog(mfc::IDOK);
    }
  });
  for (int tasto : {2, 3, 6, 11}) Premi(tasto);
  EXPECT_EQ(dialoghi, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Host("Log")), {}), 1);
  EXPECT_EQ(Leggi("Log/a.txt"), "riga\r\n");
  Premi(8);
  EXPECT_NE(Leggi("Utente/calvorin.ini").find("[EditGP]"), std::string::npos);
  // The next start reads the font chosen here, from the section the automation editor reads.
  page_.reset();
  CPaginaLog& altra = Page();
  EXPECT_EQ(altra.Editor()->GetFont().lfFaceName, "Monospace");
  EXPECT_EQ(altra.Editor()->GetFont().lfHeight, 14);
  altra.Editor()->m_strPrintFile = Host("stampa.pdf");
  Premi(1);
  Premi(10);
  ASSERT_TRUE(Esiste("stampa.pdf"));
  EXPECT_EQ(Leggi("stampa.pdf").substr(0, 5), "%PDF-");
}

}  // namespace
