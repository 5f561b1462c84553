// The lathe page on the FakeServer: set-up, the key 10 caption, the mouse over the plotter,
// code 7, the tick with its hooks, and the page after replaying a trace file.
#include "pages/Tornio/pagina_tornio.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <array>
#include <fstream>

#include "hmibase/dati_globali.h"
#include "hmibase/plugin.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"
#include "hmibase/tests/traccia_tornio.h"
#include "platform/win32/profile_file.h"

namespace {

using tavix::testing::CountColour;

// Two heads whose entries are joined across the sections by their key prefix: Base is TORNIO on
// head 0 with spindle S2 and axes XT and ZT, Testa1 is TORNIO2 on head 1 with X2 alone. Having two
// processes keeps Break off key 10 while the setting is 0.
constexpr const char* kDueTorni =
    "[AbbinamentoNomeProcessoTORNIO]\r\nBase_NOME_PROCESSO=TORNIO\r\nTesta1_NOME_PROCESSO="
    "TORNIO2\r\n"
    "[AbbinamentoNumeroTestaTORNIO]\r\nBase_NumeroTesta=0\r\nTesta1_NumeroTesta=1\r\n"
    "[AbbinamentoMandrinoTesteTORNIO]\r\nBase_Mandrino=S2\r\n"
    "[AbbinamentoAssiTesteTORNIO]\r\nBase_X=XT\r\nBase_Z=ZT\r\nTesta1_X=X2\r\n";

// A lathe page as a plug-in would derive it: ten soft keys and the hooks recorded.
class PaginaTornioProva : public CPaginaTornio {
 public:
  using CPaginaTornio::CPaginaTornio;
  // The three records grow for the life of a page and are not reset, so the tests compare sizes or
  // note a count before they act.
  std::vector<unsigned> timer;
  std::vector<std::pair<unsigned, QPoint>> premuti;
  int tasti = 0;

  void SettaTastiFunzione() override { ++tasti; }
  void TimerRoutine(unsigned int id) override { timer.push_back(id); }
  void LButtonDownRoutine(unsigned int flags, QPoint p) override { premuti.push_back({flags, p}); }

 protected:
  // The keys have to be made here, ahead of the set-up: TastoBreak does nothing unless it finds at
  // least ten.
  bool OnCreate() override {
    if (!CPaginaTornio::OnCreate()) return false;
    std::vector<CString> didascalie;
    for (int k = 1; k <= 10; ++k) didascalie.push_back(CString(("K" + std::to_string(k)).c_str()));
    CreaTasti(didascalie, -1);
    return true;
  }
};

using tavix::testing::Traccia;

// Prepares the data, the fake server and a frame, but leaves the page to Shown(), so that a test
// can write its files and registers first.
class PaginaTornioTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    // Switched on before a page exists, so that its timer starts in test mode and the ticks come
    // from Fire(1) in the tests.
    mfc::SetTimerTestMode(true);
    ASSERT_TRUE(dati_.CaricaParametri());
    // The page copies this pointer in its set-up and again on each tick.
    dati_.m_pServer = &server_;
    frame_.resize(1000, 700);
  }
  void TearDown() override {
    // The page goes first, while test mode is still on, because its destructor stops the timer it
    // started.
    page_.reset();
    mfc::SetTimerTestMode(false);
    TavixTest::TearDown();
  }
  void Utente(const std::string& name, const std::string& text) {
    // The folder c/ stands for drive C, so this is the user folder C:\VelomarchStation\Utente as
    // the page sees it.
    folder_.Write("c/VelomarchStation/Utente/" + name, text);
  }
  // Has to come before Shown(), as the page reads Sistema.txt in its set-up.
  void SampleMachine() {
    Utente("Sistema.txt",
           win32::testing::TempFolder::Read(VELOMARCH_MACHINE_DIR "/UTENTE/Sistema.txt"));
  }
  PaginaTornioProva& Shown() {
    page_ = std::make_unique<PaginaTornioProva>(&dati_, "Tornio.dll");
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a reference.
    EXPECT_EQ(page_->Crea(&frame_), 1);
    page_->setGeometry(0, 0, 1000, 700);
    frame_.show();
    page_->Attiva();
    return *page_;
  }
  QString Text(int id) {
    auto* label = qobject_cast<QLabel*>(page_->DammiDlgItem(id));
    // A wrong id or a control of another kind yields a text such as "no label 5045", which the
    // failure message then shows, instead of a null dereference.
    return label ? label->text() : QString("no label %1").arg(id);
  }
  win32::ProfileFile File(const std::string& name) const {
    return win32::ProfileFile(folder_.File("c/VelomarchStation/Utente/" + name));
  }

  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  // Declared after frame_ and so destroyed before it: the page is a child of the frame, which
  // would otherwise delete it while this pointer still held it.
  std::unique_ptr<PaginaTornioProva> page_;
};

TEST_F(PaginaTornioTest, SetUpShowsTheSampleLatheWithItsPlotterInPlaceOfTheListing) {
  SampleMachine();
  PaginaTornioProva& page = Shown();
  ASSERT_EQ(page.NumeroProcessi, 2);  // TORNIO, and TORNIOB, the lathe process without axes
  ASSERT_NE(page.ProcessoAttivo, nullptr);
  EXPECT_EQ(Text(5045), "TORNIO");
  EXPECT_EQ(Text(5001), "X");  // XT, ZT under their letters
  EXPECT_EQ(Text(5002), "Z");
  for (int id : {5001, 5002, 5007, 5008}) EXPECT_TRUE(page.DammiDlgItem(id)->isVisible()) << id;
  // The sample lathe has two axes, so they fill the first two of the six name labels and the other
  // four stay hidden.
  for (int id : {5003, 5004, 5005, 5006}) EXPECT_FALSE(page.DammiDlgItem(id)->isVisible()) << id;
  // The page's settings in their own section, without the CNC's program extension.
  const win32::ProfileFile sistema = File("Sistema.txt");
  EXPECT_EQ(sistema.ReadString("ParametriTORNIO", "Break"), "0");
  EXPECT_EQ(sistema.ReadString("ParametriTORNIO", "GlobaleComandoPLC"), "0");
  // nullopt means the key is absent, which an empty value would not show.
  EXPECT_EQ(sistema.ReadString("ParametriTORNIO", "EstensioneNomeFileProgrammi"), std::nullopt);
  EXPECT_EQ(sistema.ReadString("ParametriCNC", "Break"), std::nullopt);
  // This test chose no process beforehand, so the page found its default of -999 and stored 0 in
  // its place.
  EXPECT_EQ(File("calvorin.ini").ReadString("ParametriTORNIO", "UltimoProcessoScelto"), "0");
  // The plotter stands in frame 1022, 891 pixels wide; the listing exists hidden and disabled.
  ASSERT_NE(page.m_Plotter, nullptr);
  EXPECT_EQ(page.DammiDlgItem(kIdPlotter), page.m_Plotter);
  // A horizontal dialog unit is a quarter of the base width 6, that is 1.5 pixels: 594 units make
  // 891.
  EXPECT_EQ(page.m_Plotter->width(), 891);
  EXPECT_DOUBLE_EQ(page.m_Plotter->Scala, 10.0);
  EXPECT_EQ(page.m_Plotter->FileTraccia, folder_.File("c/VelomarchStation/Utente/TORNIO.BIN"));
  ASSERT_NE(page.m_pLista, nullptr);
  EXPECT_FALSE(page.m_pLista->isVisible());
  EXPECT_FALSE(page.m_pLista->isEnabled());
  EXPECT_EQ(page.m_nTimer, 1);
  EXPECT_TRUE(page.m_timer.IsRunning(1));
  // The process name red, the axis values on white.
  EXPECT_EQ(page.OnCtlColor(5045).testo, RGB(255, 0, 0));
  EXPECT_EQ(page.OnCtlColor(5012).sfondo, RGB(255, 255, 255));
  EXPECT_EQ(page.OnCtlColor(5013).sfondo, std::nullopt);
}

// Break shows when the setting is not 0 or when there is at most one process. The first case has
// neither, and each of the others has exactly one of the two.
TEST_F(PaginaTornioTest, KeyTenIsBreakWithOneProcessOrTheSettingAndKeepsItsCaptionOtherwise) {
  struct Case {
    const char* what;
    const char* sistema;
    const char* breakValue;
    bool breakCaption;
  } cases[] = {
      {"two processes, Break 0", kDueTorni, "0", false},
      {"two processes, Break 1", kDueTorni, "1", true},
      {"one process, Break 0", "", "0", true},
  };
  for (const Case& c : cases) {
    Utente("Sistema.txt",
           std::string(c.sistema) + "[ParametriTORNIO]\r\nBreak=" + c.breakValue + "\r\n");
    PaginaTornioProva& page = Shown();
    // Stops here if a key is missing, since Tasto(9) below needs the tenth.
    ASSERT_EQ(page.NumeroTasti(), 10) << c.what;
    // Comparing with the expected flag checks both directions: the first case fails if the caption
    // does turn into BREAK.
    EXPECT_EQ(page.Tasto(9)->Didascalia() == "BREAK", c.breakCaption) << c.what;
    if (c.breakCaption) {
      EXPECT_EQ(page.Tasto(9)->ColoreTesto(), RGB(255, 255, 0)) << c.what;
    }
    // The settings are read only when a page is set up, so each case needs a new page after its
    // file is written.
    page_.reset();
  }
}

TEST_F(PaginaTornioTest, TheLeftButtonPansTheRightMeasuresAndEveryPressReachesTheHook) {
  SampleMachine();
  PaginaTornioProva& page = Shown();
  CPlotter2DTornio& plotter = *page.m_Plotter;
  const QPoint inside = plotter.geometry().center();
  const QPoint origine = plotter.OrigineVista;
  // A press without button flags starts nothing, and still reaches the hook.
  page.OnLButtonDown(0, inside);
  EXPECT_FALSE(plotter.Trascinamento);
  ASSERT_EQ(page.premuti.size(), 1u);
  EXPECT_EQ(page.premuti[0].first, 0u);
  // The move carries the left button, but no drag was begun, so the view has to stay where it is.
  page.OnMouseMove(kMkLButton, inside + QPoint(5, 0));
  EXPECT_EQ(plotter.OrigineVista, origine);
  // 5 pixels right move the view by 2, then 5 left by -2.
  page.OnLButtonDown(kMkLButton, inside);
  EXPECT_TRUE(plotter.Trascinamento);
  page.OnMouseMove(kMkLButton, inside + QPoint(5, 0));
  EXPECT_EQ(plotter.OrigineVista, origine + QPoint(2, 0));
  // The anchor followed the first move, so the way back is a step of -5 and not 0; -5 / 2 is -2,
  // which cancels the 2 from before.
  page.OnMouseMove(kMkLButton, inside);
  EXPECT_EQ(plotter.OrigineVista, origine);
  page.OnLButtonUp(0, inside);
  EXPECT_FALSE(plotter.Trascinamento);
  // A press outside the plotter still reaches the hook, and starts no drag.
  const QPoint outside(20, 600);
  page.OnLButtonDown(kMkLButton, outside);
  EXPECT_FALSE(plotter.Trascinamento);
  // The press with flags 0, the one that began the drag and this one outside.
  EXPECT_EQ(page.premuti.size(), 3u);
  // The right button outside changes nothing; inside it measures until released.
  const Qt::CursorShape before = page.cursor().shape();
  page.OnRButtonDown(kMkRButton, outside);
  EXPECT_FALSE(page.m_bMisura);
  EXPECT_EQ(page.cursor().shape(), before);
  page.OnRButtonDown(kMkRButton, inside);
  EXPECT_TRUE(page.m_bMisura);
  EXPECT_TRUE(plotter.TestoBianco || plotter.EtichettaQuote->isVisible());
  page.OnRButtonUp(0, inside);
  EXPECT_FALSE(page.m_bMisura);
  // Through the window's own mouse messages: a drag of 5 pixels right.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(inside), QPointF(inside), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // sendEvent returns after the handlers have run, so the plotter can be checked at once. This way
  // also covers the conversion of Qt's buttons into flags.
  QApplication::sendEvent(&page, &press);
  // A move has no button of its own; the held one is in the buttons argument, which is what the
  // page reads.
  QMouseEvent move(QEvent::MouseMove, QPointF(inside + QPoint(5, 0)),
                   QPointF(inside + QPoint(5, 0)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&page, &move);
  EXPECT_EQ(plotter.OrigineVista, origine + QPoint(2, 0));
  EXPECT_EQ(page.premuti.back().first, kMkLButton);
}

TEST_F(PaginaTornioTest, CodeSevenReloadsTheListingAndOtherCodesDoNothing) {
  SampleMachine();
  Utente("calvorin.ini",
         "[TORNIO]\r\nUltimoProgrammaScelto=C:\\VelomarchStation\\CNC\\ALBERO.PRG\r\n");
  folder_.Write("c/VelomarchStation/CNC/ALBERO.PRG", "G00 X0\r\nM30");
  PaginaTornioProva& page = Shown();
  // The set-up has already loaded the program named in calvorin.ini.
  ASSERT_EQ(page.m_pLista->DammiNumeroLinee(), 2);
  // The file grows from two lines to three without the page being told, so the line count shows
  // whether a code made it read the file again.
  folder_.Write("c/VelomarchStation/CNC/ALBERO.PRG", "G00 X0\r\nG01 Z-5\r\nM30");
  for (short code : {0, 4, 6, 8}) {
    EXPECT_EQ(page.ChiamataDaAmbiente(code, 1, 2), 0) << code;
    EXPECT_EQ(page.m_pLista->DammiNumeroLinee(), 2) << code;
  }
  EXPECT_EQ(page.ChiamataDaAmbiente(7, 0, 0), 0);
  EXPECT_EQ(page.m_pLista->DammiNumeroLinee(), 3);
  // Lines count from 0, so index 1 is the line just inserted.
  EXPECT_EQ(page.m_pLista->GetLineChars(1), "G01 Z-5");
}

TEST_F(PaginaTornioTest, ATickFollowsTheLatheHeadAndEndsWithTheRoutine) {
  SampleMachine();
  server_.SetAxisRegister("XT", 0, 12.5);
  server_.SetAxisRegister("ZT", 0, -3.25);
  for (const char* axis : {"XT", "ZT"}) {
    server_.SetAxisRegister(axis, 12, 4);  // referenced
    server_.SetAxisRegister(axis, 32, 0.0);
  }
  server_.SetRunning({"C:\\VelomarchStation\\CNC\\ALBERO.PRG"});
  server_.SetProgramCounter({1});
  PaginaTornioProva& page = Shown();
  // The set-up may already have called the hook, so only the growth during the tick counts.
  const int tasti = page.tasti;
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(Text(5007), "12.50000");
  EXPECT_EQ(Text(5008), "-3.25000");
  EXPECT_EQ(page.timer, std::vector<unsigned>{1});
  EXPECT_EQ(page.m_stato.cicloInCorso, 1);
  EXPECT_GT(page.tasti, tasti);  // the cycle start reached the derived page's keys
  EXPECT_EQ(Text(5044), "ALBERO.PRG");
  ASSERT_TRUE(page.m_timer.Fire(1));
  EXPECT_EQ(Text(5122), "AUTO");
  // Two ticks, two entries: the routine runs once for each.
  EXPECT_EQ(page.timer.size(), 2u);
}

TEST_F(PaginaTornioTest, ThePageAfterReplayingItsTraceFile) {
  SampleMachine();
  // The scale is read from the section named after the process; 1.0 replaces the 10.0 that the
  // first test finds.
  Utente("calvorin.ini", "[TORNIO]\r\nScalaPlotterTORNIO=1.0\r\n");
  Traccia()
      .Add({{2, 2}, {3, 1}, {9, 100}, {11, 0}, {12, 45}, {23, -100}, {24, 45}})  // feed line
      .Add({{2, 2}, {3, 1}, {9, 0}, {11, 0}, {12, 30}, {23, -100}, {24, 30}})    // rapid line
      .Add({{2, 2}, {3, 21}, {11, 60}, {12, 20}})                                // Sv point
      .Add({{2, 4}, {3, 22}, {11, 20}, {12, 20}, {20, 40}, {21, 20}})            // Sv arc
      .Write(folder_.File("c/VelomarchStation/Utente/TORNIO.BIN"));
  PaginaTornioProva& page = Shown();
  CPlotter2DTornio& plotter = *page.m_Plotter;
  ASSERT_DOUBLE_EQ(plotter.Scala, 1.0);
  const QImage image = frame_.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // QImage::save does not create missing folders.
  QDir().mkpath(TORNIO_SCREENS);
  ASSERT_TRUE(image.save(TORNIO_SCREENS "/lathe.png"));
  // The window pixel of a machine point, in the frame.
  const auto at = [&](double z, double x) {
    // The plotter gives pixels of its own window, and pos() moves them into the frame, where the
    // page sits at 0, 0. The mask drops the alpha byte, leaving 0xRRGGBB to compare.
    return image.pixel(plotter.Pixel(plotter.Logico(z), plotter.Logico(x)) + plotter.pos()) &
           0xFFFFFF;
  };
  const auto in = [&](QRgb colour, double z1, double x1, double z2, double x2) {
    const QPoint a = plotter.Pixel(plotter.Logico(z1), plotter.Logico(x1)) + plotter.pos();
    const QPoint b = plotter.Pixel(plotter.Logico(z2), plotter.Logico(x2)) + plotter.pos();
    // Either corner may end up to the left of or above the other on screen, and a rectangle with
    // negative size would cover nothing, hence normalized().
    return CountColour(image, colour, QRect(a, b).normalized());
  };
  // -50 lies halfway along the line from 0 to -100, clear of its ends.
  EXPECT_EQ(at(-50, 45), 0xFFFFFFu);  // the feed line and its mirror white
  EXPECT_EQ(at(-50, -45), 0xFFFFFFu);
  EXPECT_EQ(at(-50, 30), 0x00FFFFu);  // the rapid line cyan, without its mirror
  EXPECT_NE(at(-50, -30), 0x00FFFFu);
  // A curve's exact pixels depend on rounding, so the test counts the colour inside a box instead
  // of naming one point.
  EXPECT_GT(in(0xFF00FF, 30, 35, 50, 42), 5);  // the arc and its mirror magenta
  EXPECT_GT(in(0xFF00FF, 30, -42, 50, -35), 5);
}

TEST_F(PaginaTornioTest, TheStationLoadsThePlugIn) {
  SampleMachine();
  PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\Tornio.dll", TORNIO_MODULE_DIR);
  ASSERT_NE(plugin.pagina, nullptr);
  EXPECT_EQ(plugin.pagina->Crea(&frame_), 1);
  // Shows that the module returned this very page type and not just some CPagina.
  EXPECT_NE(dynamic_cast<CPaginaTornio*>(plugin.pagina), nullptr);
  // Open made the page with new and no smart pointer holds it here, so the test deletes it, before
  // plugin goes out of scope.
  delete plugin.pagina;
}

}  // namespace
