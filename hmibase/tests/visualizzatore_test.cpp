// The message line and its dialog of active messages.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTreeWidget>

#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"
#include "hmibase/visualizzatore_msg.h"

namespace {

// All bits set, a value RGB() cannot produce because it leaves the top byte 0.
constexpr COLORREF kNone = static_cast<COLORREF>(-1);

// Line, global data and fake server are joined by plain pointers. Members are destroyed in reverse
// order, so line_ goes before the data and the server it points to. SetUp does not call Install,
// so a test that needs drive C: has to do it.
class VisualizzatoreTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    line_.resize(600, 40);
    line_.m_pDatiGlobali = &dati_;
    dati_.m_pServer = &server_;
  }
  // Active messages, the newest first as the station keeps them.
  void Raise(CVoceErrore* voce) {
    // The list keeps the pointer, so the entry must outlive its place there; the tests use locals
    // of their own body.
    dati_.m_listMessaggi.push_front(voce);
    dati_.m_posMessaggioCorrente = dati_.m_listMessaggi.begin();
    ++dati_.m_nNumeroAllarmi;
    // Only the text is passed on. An entry's own colours and blinking reach the line when it
    // becomes current after a removal.
    line_.VisualizzaMessaggio(voce->m_strMessaggio);
  }
  // The number has to be a single digit, as it also forms the minutes: 3 gives "10:03:00".
  static CVoceErrore Voce(int number, const char* text) {
    CVoceErrore voce;
    voce.m_nNumero = number;
    voce.m_strMessaggio = text;
    voce.m_strData = "2026-12-16";
    voce.m_strOra = "10:0" + std::to_string(number) + ":00";
    return voce;
  }
  // Call it after the text is set, since a new text clears both the colours and the blinking.
  void Blink() {
    line_.SetColori(RGB(255, 0, 0), RGB(0, 0, 255));
    line_.AbilitaLampeggio(true);
  }
  // Fires the timer by hand instead of waiting half a second, and fails if it is not running. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void Tick() { ASSERT_TRUE(line_.Timer().Fire(1)); }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  CVisualizzatoreMsg line_;
};

TEST_F(VisualizzatoreTest, TheSameTextKeepsBlinkAndColoursAlsoInTheHiddenHalf) {
  line_.VisualizzaMessaggio("Allarme");
  Blink();
  EXPECT_EQ(line_.Timer().Period(1), 500);
  line_.VisualizzaMessaggio("Allarme");
  EXPECT_TRUE(line_.Lampeggia());
  Tick();
  EXPECT_TRUE(line_.Nascosto());
  EXPECT_EQ(line_.Messaggio(), "");
  // The shown text is empty now, so the comparison has to use the saved one; otherwise the
  // repeated alarm would count as new and lose its colours.
  line_.VisualizzaMessaggio("Allarme");
  EXPECT_TRUE(line_.Lampeggia());
  EXPECT_TRUE(line_.Nascosto());
  EXPECT_EQ(line_.ColoreTesto(), RGB(255, 0, 0));
  Tick();
  EXPECT_EQ(line_.Messaggio(), "Allarme");
}

TEST_F(VisualizzatoreTest, ANewTextStopsBlinkingAndRestoresTheDefaultColours) {
  line_.VisualizzaMessaggio("Allarme");
  Blink();
  Tick();  // hidden
  // Stopping the blink first puts "Allarme" back, so this also checks that the new text is the one
  // that remains.
  line_.VisualizzaMessaggio("Nuovo");
  EXPECT_FALSE(line_.Lampeggia());
  EXPECT_FALSE(line_.Nascosto());
  EXPECT_EQ(line_.Messaggio(), "Nuovo");
  EXPECT_EQ(line_.ColoreTesto(), kNone);
  EXPECT_EQ(line_.ColoreSfondo(), kNone);
  const QImage image = tavix::testing::Grab(&line_);
  // At x 300 the short text has ended, and y 8 lies inside the 6-pixel frame, so this pixel shows
  // the plain background.
  EXPECT_EQ(image.pixel(300, 8), mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNSHADOW)).rgb());
  // The rectangle begins at 7 to keep the frame's light edges out of the count of white text
  // pixels.
  EXPECT_GT(tavix::testing::CountColour(image, qRgb(255, 255, 255), QRect(7, 7, 580, 26)), 0);
}

TEST_F(VisualizzatoreTest, TheEmptyTextWhileHiddenStaysEmpty) {
  line_.VisualizzaMessaggio("Allarme");
  Blink();
  Tick();
  // The shown text is already empty here. Comparing with it would end the call early, and the next
  // tick would bring the alarm back.
  line_.VisualizzaMessaggio("");
  EXPECT_EQ(line_.Messaggio(), "");
  EXPECT_FALSE(line_.Lampeggia());
  EXPECT_FALSE(line_.Timer().Fire(1));  // no tick brings it back
  EXPECT_EQ(line_.Messaggio(), "");
}

TEST_F(VisualizzatoreTest, StoppingInTheHiddenHalfShowsTheTextSteady) {
  line_.VisualizzaMessaggio("Allarme");
  Blink();
  Tick();
  // The saved text must return at once, because no further tick will come to restore it.
  line_.AbilitaLampeggio(false);
  EXPECT_EQ(line_.Messaggio(), "Allarme");
  EXPECT_FALSE(line_.Nascosto());
  EXPECT_FALSE(line_.Timer().IsRunning(1));
}

TEST_F(VisualizzatoreTest, TheDialogListsTheActiveMessagesOldestFirst) {
  CVoceErrore a = Voce(1, "Primo"), b = Voce(2, "Secondo"), c = Voce(3, "Terzo");
  // The list now runs Terzo, Secondo, Primo, so the dialog has to walk it from the back to give
  // the expected rows.
  Raise(&a), Raise(&b), Raise(&c);
  QStringList rows;
  QString shown, date, time;
  bool removeOneChecked = false;
  // The hook acts as the user while the dialog is up. Contents are copied out because the dialog
  // is a local of OnClicked and is gone once that returns.
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto* list = d.Item<QTreeWidget>(1006);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QStringList cells;
      for (int col = 0; col < 4; ++col) cells << list->topLevelItem(i)->text(col);
      rows << cells.join("|");
    }
    shown = d.Item<QLabel>(1000)->text();
    date = d.Item<QLabel>(1001)->text();
    time = d.Item<QLabel>(1004)->text();
    removeOneChecked = d.Item<QRadioButton>(1002)->isChecked();
    d.Item<QPushButton>(mfc::IDCANCEL)->click();
  });
  line_.OnClicked();
  EXPECT_EQ(rows,
            (QStringList{"1|1|Primo|2026-12-16 / 10:01:00", "2|2|Secondo|2026-12-16 / 10:02:00",
                         "3|3|Terzo|2026-12-16 / 10:03:00"}));
  // The labels show the current message, the newest, although the table begins with the oldest.
  EXPECT_EQ(shown, "Terzo");
  EXPECT_EQ(date, "2026-12-16");
  EXPECT_EQ(time, "10:03:00");
  EXPECT_TRUE(removeOneChecked);
  // Annulla removes nothing.
  EXPECT_EQ(dati_.m_listMessaggi.size(), 3u);
  EXPECT_EQ(dati_.m_nNumeroAllarmi, 3);
  EXPECT_EQ(line_.Messaggio(), "Terzo");
  EXPECT_TRUE(server_.Calls().empty());
}

TEST_F(VisualizzatoreTest, RemovingTheOnlyMessageWithoutACountVariableSendsNothing) {
  CVoceErrore a = Voce(1, "Primo");
  Raise(&a);
  // OK with the radio buttons untouched takes the default choice, which removes the current
  // message only.
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) { d.Item<QPushButton>(mfc::IDOK)->click(); });
  line_.OnClicked();
  EXPECT_TRUE(dati_.m_listMessaggi.empty());
  EXPECT_FALSE(dati_.m_posMessaggioCorrente);
  EXPECT_EQ(dati_.m_nNumeroAllarmi, 0);
  EXPECT_EQ(line_.Messaggio(), "");
  // No variable number was set, so the new count of 0 stays local.
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_EQ(a.m_strMessaggio, "Primo");  // the entry is the station's
}

TEST_F(VisualizzatoreTest, RemovingTheShownMessageShowsTheNewestAndWritesTheCount) {
  // Number of the global variable that receives the count; it appears as both first and last index
  // in the expected calls.
  dati_.m_nGlobaleNumeroAllarmi = 5;
  CVoceErrore a = Voce(1, "Primo"), b = Voce(2, "Secondo");
  // These belong to the older message, so they can show up only if the removal passes its
  // attributes to the line.
  a.m_coloreTesto = RGB(1, 2, 3);
  a.m_coloreSfondo = RGB(4, 5, 6);
  a.m_bLampeggio = true;
  Raise(&a), Raise(&b);
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) { d.Item<QPushButton>(mfc::IDOK)->click(); });
  line_.OnClicked();
  EXPECT_EQ(line_.Messaggio(), "Primo");
  EXPECT_EQ(line_.ColoreTesto(), RGB(1, 2, 3));
  EXPECT_EQ(line_.ColoreSfondo(), RGB(4, 5, 6));
  EXPECT_TRUE(line_.Lampeggia());
  EXPECT_EQ(dati_.m_nNumeroAllarmi, 1);
  // The hook is still installed, so this click confirms again and removes the last message.
  line_.OnClicked();
  EXPECT_EQ(line_.Messaggio(), "");
  // One write for each removal, with the count already lowered: 2 to 1, then 1 to 0.
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{"SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [1.0])",
                                      "SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [0.0])"}));
}

TEST_F(VisualizzatoreTest, RemoveAllEmptiesTheList) {
  dati_.m_nGlobaleNumeroAllarmi = 5;
  CVoceErrore a = Voce(1, "Primo"), b = Voce(2, "Secondo");
  Raise(&a), Raise(&b);
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    // OnOK looks at button 1002 alone, so this works because radio buttons of one parent exclude
    // each other.
    d.Item<QRadioButton>(1003)->setChecked(true);
    d.Item<QPushButton>(mfc::IDOK)->click();
  });
  line_.OnClicked();
  EXPECT_TRUE(dati_.m_listMessaggi.empty());
  EXPECT_EQ(dati_.m_nNumeroAllarmi, 0);
  // Two messages go but the count is written once, after the list is empty.
  EXPECT_EQ(server_.Calls(),
            std::vector<std::string>{"SetSubSystemRegistry(1, \"Global\", 5, 5, 1, [0.0])"});
}

TEST_F(VisualizzatoreTest, AClickWithNoCurrentMessageOpensNothing) {
  int opened = 0;
  mfc::Dialog::SetModalHook([&](mfc::Dialog&) { ++opened; });
  line_.OnClicked();
  // The same through a real mouse click, which reaches OnClicked by way of the release event.
  tavix::testing::Click(&line_, QPoint(20, 20));
  // The pointer has to be tested before the current position is read through it.
  line_.m_pDatiGlobali = nullptr;
  line_.OnClicked();
  EXPECT_EQ(opened, 0);
}

TEST_F(VisualizzatoreTest, TheHelpPageIsShownWhenItsFileOpens) {
  // Drive C: must exist in the scratch folder for the help path to map to a real file.
  Install();
  // The closing backslash is needed, because the dialog appends the file name directly.
  dati_.m_strPathFileErrori = "C:\\VelomarchStation\\Aiuto\\";
  folder_.Write("c/VelomarchStation/Aiuto/E1.html", "<html><body>Aiuto uno</body></html>");
  CVoceErrore a = Voce(1, "Primo"), b = Voce(2, "Secondo");
  a.m_strFileAiuto = "E1.html";
  // Named but not written, so opening it fails and the browser has to stay empty.
  b.m_strFileAiuto = "Manca.html";
  QString help;
  mfc::Dialog::SetModalHook(
      [&](mfc::Dialog& d) { help = d.Item<QTextBrowser>(mfc::AFX_IDW_PANE_FIRST)->toPlainText(); });
  Raise(&a);
  line_.OnClicked();
  EXPECT_EQ(help, "Aiuto uno");
  Raise(&b);
  line_.OnClicked();
  EXPECT_EQ(help, "");
}

}  // namespace
