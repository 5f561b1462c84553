// The soft-key bar on the FakeServer with test timers: SFK_CONF.TXT's key lines, captions by
// language, press and the 150 ms release, menu switches, the LED poll and the key faces.
#include <QKeyEvent>
#include <filesystem>

#include "hmibase/tests/page_support.h"
#include "platform/win32/profile_file.h"
#include "station/barra_tasti_sk.h"
#include "station/eventi_server.h"
#include "station/tests/station_fixture.h"

namespace {

using station::testing::Layout;
using station::testing::StationTest;

// Windows form of the path that StartWith fills as c/VelomarchStation/Sistema/SFK_CONF.TXT in the
// scratch folder. Tests read it back through the profile call to see which keys start-up has
// written.
constexpr const char* kSfk = "C:\\VelomarchStation\\Sistema\\SFK_CONF.TXT";

// A key line is split into output, LED input, five captions, next menu and image, in that order. A
// run of commas counts as one separator, so a field cannot be left empty in the middle: in
// "O1,,I1,,,Uno" the text Uno lands in the third field, the Italian caption, not in the sixth.
TEST(SoftKeyLineTest, FieldsGoInOrderAndRunsOfCommasMoveThemUp) {
  struct Case {
    const char* line;
    const char *output, *led, *ita, *eng, *fra, *ger, *spa;
    int next;
    const char* image;
  };
  // The last two rows cover the tail of the line: a next menu that is not a number reads as 0,
  // meaning no switch, and whatever follows the image is dropped.
  const Case cases[] = {
      {"OUT_START,IN_START,Avvio|ciclo,Cycle|start", "OUT_START", "IN_START", "Avvio|ciclo",
       "Cycle|start", "", "", "", 0, ""},
      {"O1,I1,Uno,One,Un,Eins,Uno,2", "O1", "I1", "Uno", "One", "Un", "Eins", "Uno", 2, ""},
      {"O1,,I1,,,Uno", "O1", "I1", "Uno", "", "", "", "", 0, ""},
      {"O,I,a,b,c,d,e,menu,x.bmp", "O", "I", "a", "b", "c", "d", "e", 0, "x.bmp"},
      {"O,I,a,b,c,d,e,3,x.bmp,ignored", "O", "I", "a", "b", "c", "d", "e", 3, "x.bmp"},
  };
  for (const Case& c : cases) {
    const CVoceTastoSK voce = VoceDaRigaSK(c.line);
    EXPECT_EQ(voce.m_strUscita, c.output) << c.line;
    EXPECT_EQ(voce.m_strIngresso, c.led) << c.line;
    EXPECT_EQ(voce.m_strItaliano, c.ita) << c.line;
    EXPECT_EQ(voce.m_strInglese, c.eng) << c.line;
    EXPECT_EQ(voce.m_strFrancese, c.fra) << c.line;
    EXPECT_EQ(voce.m_strTedesco, c.ger) << c.line;
    EXPECT_EQ(voce.m_strSpagnolo, c.spa) << c.line;
    EXPECT_EQ(voce.m_nMenuSuccessivo, c.next) << c.line;
    EXPECT_EQ(voce.m_strImmagine, c.image) << c.line;
  }
  const CVoceTastoSK voce = VoceDaRigaSK("O,I,Ita,Eng,Fra,Ger,Spa");
  // An unlisted language such as POR falls back to Italian. A listed language whose caption is
  // absent does not: it stays empty, as the FRA case of the menu test below shows.
  const std::pair<const char*, const char*> languages[] = {{"ITA", "Ita"}, {"ENG", "Eng"},
                                                           {"FRA", "Fra"}, {"GER", "Ger"},
                                                           {"SPA", "Spa"}, {"POR", "Ita"}};
  for (auto [language, caption] : languages) EXPECT_EQ(voce.Didascalia(language), caption);
}

class SoftKeysTest : public StationTest {
 protected:
  // Lays down one environment with one page, then the levels, the key file and the bitmaps, and
  // starts the station last, because the bar is filled during start-up. An empty sfk means no file
  // at all, not an empty one.
  void StartWith(const std::string& sfk, bool faces = true) {
    InstallStation(Layout({1}));
    // Page 0 stands for the environment itself, so these two lines give level 1 to the environment
    // and to its only page.
    ASSERT_TRUE(SalvaLivelloMinimo(1, 0, 1));
    ASSERT_TRUE(SalvaLivelloMinimo(1, 1, 1));
    if (!sfk.empty()) folder_.Write("c/VelomarchStation/Sistema/SFK_CONF.TXT", sfk);
    if (faces) {
      for (const char* name : {"TastoSuSK.bmp", "TastoGiuSK.bmp", "TastoSuAccesoSK.bmp",
                               "TastoGiuAccesoSK.bmp", "Immagine.bmp"})
        std::filesystem::copy_file(std::string(STATION_TEST_DATA) + "/" + name,
                                   folder_.File(std::string("cwd/") + name));
    }
    ASSERT_TRUE(Start());
    // Drops the calls made during start-up, so that Writes() and the ReadIO counts begin at the
    // test's own actions.
    server_->ClearCalls();
  }
  CBarraTastiSK& Bar() { return *Frame().m_wndBarraTastiSK; }
  std::vector<std::string> Writes() { return server_->CallsOf("WriteIO"); }
  // Sends the press straight to the frame and handles it before returning. In these tests Alt+S
  // brings up the soft-key bar and Alt+M puts the outlook bar back.
  void Key(int key, Qt::KeyboardModifiers mods) {
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(&Frame(), &press);
  }
};

// Each key of menu 1 serves a case: key 1 has just two captions, key 2 leads to menu 2, key 3 has
// a bitmap that StartWith copies and key 4 one that it does not. Menu 2 reuses position 1 with
// another output, which the menu-switch test needs.
constexpr const char* kDueMenu =
    "[MenuSK]\r\nNumeroMenuSK=2\r\n"
    "[MenuSK_1]\r\nTasto1=OUT_START,IN_START,Avvio|ciclo,Cycle|start\r\n"
    "Tasto2=O1,I1,Uno,One,Un,Eins,Uno,2\r\nTasto3=O3,I3,Immagine,Image,Image,Bild,Imagen,0,"
    "Immagine.bmp\r\n"
    "Tasto4=O4,I4,Quattro,Four,Quatre,Vier,Cuatro,0,Manca.bmp\r\n"
    "[MenuSK_2]\r\nTasto1=O21,I21,Secondo,Second\r\n";

TEST_F(SoftKeysTest, TheFileFillsTheMenusAndTheCaptionsFollowTheLanguage) {
  StartWith(kDueMenu);
  ASSERT_TRUE(Frame().m_bMenuTastiPresenti);
  EXPECT_EQ(Bar().NumeroMenu(), 2);
  EXPECT_EQ(Bar().MenuCorrente(), 1);
  EXPECT_EQ(mfc::GetDlgCtrlID(&Bar()), 102);
  // Having menus only reveals the button that leads to the bar; the bar itself stays hidden and
  // disabled until it is asked for.
  EXPECT_FALSE(Bar().isVisible());
  EXPECT_FALSE(Bar().isEnabled());
  EXPECT_FALSE(Frame().m_btnSK->isHidden());
  EXPECT_EQ(Bar().Tasto(1)->Didascalia(), "Avvio|ciclo");
  // The bar character that breaks the caption into lines becomes a space in the tooltip.
  EXPECT_EQ(Bar().Tasto(1)->toolTip(), "Avvio ciclo");
  EXPECT_TRUE(Bar().Tasto(3)->HaImmagine());
  EXPECT_FALSE(Bar().Tasto(1)->HaImmagine());
  EXPECT_FALSE(Bar().Tasto(4)->HaImmagine());  // its bitmap is missing: the caption
  EXPECT_EQ(Bar().Tasto(4)->Didascalia(), "Quattro");
  EXPECT_EQ(Bar().Tasto(8)->Didascalia(), "");
  // Key 5 lies four steps of 79 below the first top of 4, so at 320. With a height of 74, each
  // step leaves 5 pixels between neighbours.
  EXPECT_EQ(Bar().Tasto(5)->geometry(), QRect(3, 4 + 79 * 4, 83, 74));
  // DefaultSK was missing: written back as 0, the outlook bar stays.
  char value[16] = {};
  // The "?" default tells a key that is still absent from one written back as 0.
  win32::GetPrivateProfileString("MenuSK", "DefaultSK", "?", value, sizeof value, kSfk);
  EXPECT_STREQ(value, "0");
  for (auto [language, caption] :
       {std::pair{"ENG", "Cycle|start"}, {"FRA", ""}, {"POR", "Avvio|ciclo"}}) {
    app_->m_pDatiGlobali->m_strLingua = language;
    // Captions are refilled by selecting a menu, so menu 1 is selected again after each change of
    // language although it is already the current one.
    Bar().SelezionaMenu(1);
    EXPECT_EQ(Bar().Tasto(1)->Didascalia(), caption) << language;
  }
}

TEST_F(SoftKeysTest, AKeyHoldsItsOutputUntilTheReleaseTimerAndThenSwitchesMenu) {
  StartWith(kDueMenu);
  Key(Qt::Key_S, Qt::AltModifier);
  CTastoSK* key = Bar().Tasto(2);
  // Every key has a release timer of its own, numbered from kTimerRilascio by the key's position,
  // so one key's release does not disturb another's.
  const int timer = CBarraTastiSK::kTimerRilascio + 2;
  tavix::testing::Mouse(key, QEvent::MouseButtonPress, QPoint(10, 10));
  EXPECT_EQ(Writes(), std::vector<std::string>{"WriteIO(1, \"O1\", 0, 2, 1, 1.0)"});
  tavix::testing::Mouse(key, QEvent::MouseButtonRelease, QPoint(10, 10));
  EXPECT_EQ(Writes().size(), 1u);  // released at once: still 1
  ASSERT_TRUE(Bar().Timer().IsRunning(timer));
  EXPECT_EQ(Bar().Timer().Period(timer), 150);
  EXPECT_EQ(Bar().MenuCorrente(), 1);
  // Pressed again before the timer: no 0 until its own release and 150 ms.
  tavix::testing::Mouse(key, QEvent::MouseButtonPress, QPoint(10, 10));
  // The second press must stop the pending timer; otherwise it would write 0 while the key is held
  // down.
  EXPECT_FALSE(Bar().Timer().IsRunning(timer));
  EXPECT_EQ(Writes().back(), "WriteIO(1, \"O1\", 0, 2, 1, 1.0)");
  tavix::testing::Mouse(key, QEvent::MouseButtonRelease, QPoint(10, 10));
  // Two writes so far, both 1.0, one for each press. Neither release has written anything.
  EXPECT_EQ(Writes().size(), 2u);
  ASSERT_TRUE(Bar().Timer().Fire(timer));
  EXPECT_EQ(Writes().back(), "WriteIO(1, \"O1\", 0, 2, 1, 0.0)");
  EXPECT_EQ(Writes().size(), 3u);
  EXPECT_FALSE(Bar().Timer().IsRunning(timer));  // single shot
  // The menu change waits for the timer as well: it was still 1 after the first release, and
  // becomes 2 together with the write of 0.
  EXPECT_EQ(Bar().MenuCorrente(), 2);
  EXPECT_EQ(Bar().Tasto(1)->Didascalia(), "Secondo");
}

// Position 1 drives OUT_START in menu 1 and O21 in menu 2. If the release looked up the output in
// the menu now shown, O21 would get the 0 and OUT_START would stay at 1.
TEST_F(SoftKeysTest, TheReleaseWritesZeroToTheOutputItsPressDroveAfterAMenuSwitch) {
  StartWith(kDueMenu);
  Key(Qt::Key_S, Qt::AltModifier);
  tavix::testing::Mouse(Bar().Tasto(1), QEvent::MouseButtonPress, QPoint(10, 10));
  Sink().Evento(1, com::BSTR("KYB_MESSAGE_CHANGE_MENU"), 2);  // while the key is held
  Deliver();
  ASSERT_EQ(Bar().MenuCorrente(), 2);
  tavix::testing::Mouse(Bar().Tasto(1), QEvent::MouseButtonRelease, QPoint(10, 10));
  ASSERT_TRUE(Bar().Timer().Fire(CBarraTastiSK::kTimerRilascio + 1));
  EXPECT_EQ(Writes(), (std::vector<std::string>{"WriteIO(1, \"OUT_START\", 0, 2, 1, 1.0)",
                                                "WriteIO(1, \"OUT_START\", 0, 2, 1, 0.0)"}));
}

TEST_F(SoftKeysTest, TheServerSwitchesMenusOnlyWithinTheCount) {
  StartWith(kDueMenu);
  // The rows run in order on one bar, so each starts from the menu the last one left. With two
  // menus, 0, 3 and -1 leave menu 1 in place, 2 switches, and 7 then leaves menu 2.
  for (auto [value, menu] :
       {std::pair{0.0, 1}, {3.0, 1}, {-1.0, 1}, {2.0, 2}, {7.0, 2}, {1.0, 1}}) {
    Sink().Evento(1, com::BSTR("KYB_MESSAGE_CHANGE_MENU"), value);
    Deliver();
    EXPECT_EQ(Bar().MenuCorrente(), menu) << value;
  }
}

TEST_F(SoftKeysTest, LedsArePolledOnlyWhileTheBarIsShownAndRepaintOnChange) {
  StartWith(kDueMenu);
  server_->inputs["IN_START"] = 1.0;
  // The LED timer runs from start-up, whether or not the bar is shown; it is the tick that does
  // nothing while the bar is disabled.
  ASSERT_TRUE(Bar().Timer().IsRunning(CBarraTastiSK::kTimerLed));
  EXPECT_EQ(Bar().Timer().Period(CBarraTastiSK::kTimerLed), 250);
  Bar().Timer().Fire(CBarraTastiSK::kTimerLed);
  EXPECT_TRUE(server_->CallsOf("ReadIO").empty());  // the bar is disabled
  Key(Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(Bar().isEnabled());
  EXPECT_TRUE(Bar().isVisibleTo(&Frame()));
  EXPECT_FALSE(Frame().m_wndOutlookBar->isVisibleTo(&Frame()));
  Bar().Timer().Fire(CBarraTastiSK::kTimerLed);
  const auto reads = server_->CallsOf("ReadIO");
  // One read for each of the eight positions, although menu 1 defines only four keys.
  ASSERT_EQ(reads.size(), 8u);
  EXPECT_EQ(reads[0], "ReadIO(1, \"IN_START\", 0, 1, 1)");
  EXPECT_EQ(reads[7], "ReadIO(1, \"\", 0, 1, 1)");
  EXPECT_TRUE(Bar().Tasto(1)->Led());
  EXPECT_FALSE(Bar().Tasto(2)->Led());  // I1 cannot be read: off
  // Key 1 went from off to on and was repainted once. Key 2 was off and stayed off after its
  // failed read, so it was not.
  EXPECT_EQ(Bar().Tasto(1)->Ridisegni(), 1);
  EXPECT_EQ(Bar().Tasto(2)->Ridisegni(), 0);
  Bar().Timer().Fire(CBarraTastiSK::kTimerLed);
  EXPECT_EQ(Bar().Tasto(1)->Ridisegni(), 1);  // unchanged: not repainted
  server_->inputs["IN_START"] = 0.0;
  Bar().Timer().Fire(CBarraTastiSK::kTimerLed);
  EXPECT_FALSE(Bar().Tasto(1)->Led());
  EXPECT_EQ(Bar().Tasto(1)->Ridisegni(), 2);
  Key(Qt::Key_M, Qt::AltModifier);
  EXPECT_FALSE(Bar().isEnabled());
  EXPECT_TRUE(Frame().m_wndOutlookBar->isVisibleTo(&Frame()));
}

TEST_F(SoftKeysTest, KeysOnlyInTheSecondMenuShowTheFirstEmpty) {
  // Presence of keys is judged over all the menus, while the bar still opens on menu 1 even when
  // that one is empty. Tasto4 keeps position 4; the gap before it is not closed.
  StartWith("[MenuSK]\r\nNumeroMenuSK=2\r\nDefaultSK=1\r\n[MenuSK_2]\r\nTasto4=O,I,Quattro\r\n");
  EXPECT_TRUE(Frame().m_bMenuTastiPresenti);
  EXPECT_EQ(Bar().MenuCorrente(), 1);
  for (int k = 1; k <= kTastiSK; ++k) EXPECT_EQ(Bar().Tasto(k)->Didascalia(), "") << k;
  // DefaultSK 1: the bar instead of the outlook bar from the start.
  EXPECT_TRUE(Bar().isEnabled());
  EXPECT_FALSE(Frame().m_wndOutlookBar->isVisibleTo(&Frame()));
  Bar().SelezionaMenu(2);
  EXPECT_EQ(Bar().Tasto(4)->Didascalia(), "Quattro");
}

TEST_F(SoftKeysTest, WithoutAFileTheDefaultsAreWrittenAndBothButtonsHidden) {
  StartWith("");
  EXPECT_FALSE(Frame().m_bMenuTastiPresenti);
  // With no menus there is nothing to switch between, so the buttons for both directions are
  // hidden.
  EXPECT_TRUE(Frame().m_btnMenu->isHidden());
  EXPECT_TRUE(Frame().m_btnSK->isHidden());
  EXPECT_FALSE(Frame().m_btnSK->isEnabled());
  char value[16] = {};
  win32::GetPrivateProfileString("MenuSK", "NumeroMenuSK", "?", value, sizeof value, kSfk);
  EXPECT_STREQ(value, "0");
  // Alt+S does nothing without menus.
  Key(Qt::Key_S, Qt::AltModifier);
  EXPECT_FALSE(Bar().isEnabled());
  EXPECT_EQ(Bar().NumeroMenu(), 0);
}

TEST_F(SoftKeysTest, AWildMenuCountIsCutTo256AndLogged) {
  StartWith("[MenuSK]\r\nNumeroMenuSK=100000\r\n[MenuSK_1]\r\nTasto1=O,I,Uno\r\n");
  EXPECT_EQ(Bar().NumeroMenu(), 256);
  ASSERT_FALSE(log_.empty());
  // The log line carries both the number found in the file and the one used.
  EXPECT_NE(log_.back().find("NumeroMenuSK 100000 cut to 256"), std::string::npos);
}

TEST_F(SoftKeysTest, KeysDrawTheirFaceByLedAndPressOrFlatWithoutTheBitmaps) {
  const auto centre = [](QWidget* w) {
    // The grab is converted to RGB32 so that its pixels compare directly with qRgb values.
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return image.pixel(4, 4);  // a corner of the face, clear of the caption
  };
  StartWith(kDueMenu);
  server_->inputs["IN_START"] = 1.0;
  Key(Qt::Key_S, Qt::AltModifier);
  // The lit face needs a poll first: until this tick key 1 does not know that its input is 1.
  Bar().Timer().Fire(CBarraTastiSK::kTimerLed);
  EXPECT_EQ(centre(Bar().Tasto(1)), qRgb(0x20, 0xC0, 0x20));  // lit up
  EXPECT_EQ(centre(Bar().Tasto(2)), qRgb(0x30, 0x50, 0xA0));  // up
  Bar().Tasto(2)->setDown(true);
  EXPECT_EQ(centre(Bar().Tasto(2)), qRgb(0x20, 0x30, 0x60));  // down
  Bar().Tasto(2)->setDown(false);
  // The image centred with its magenta left out.
  const QImage image = Bar().Tasto(3)->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The centre is (41, 37) by integer division. Eight pixels to the left, at x = 33, the image is
  // magenta, so the colour of the unlit key shows through.
  EXPECT_EQ(image.pixel(83 / 2, 74 / 2), qRgb(0xFF, 0x80, 0x00));
  EXPECT_EQ(image.pixel(83 / 2 - 8, 74 / 2), qRgb(0x30, 0x50, 0xA0));
}

TEST_F(SoftKeysTest, WithoutTheFourBitmapsKeysAreFlat) {
  StartWith(kDueMenu, false);
  EXPECT_FALSE(Bar().BitmapCaricate());
  const QImage image = Bar().Tasto(1)->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // Flat keys take the system's button-face colour, whatever their LED or press state would have
  // chosen among the bitmaps.
  EXPECT_EQ(image.pixel(6, 6), mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNFACE)).rgb());
}

}  // namespace
