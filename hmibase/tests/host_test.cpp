// A host as the station is one: the global data from the installation, the TestPage plug-in
// in a frame with a message line, on the FakeServer.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "hmibase/file_selection.h"
#include "hmibase/grafica.h"
#include "hmibase/grafica_2d_fresa.h"
#include "hmibase/plugin.h"
#include "hmibase/super_edit.h"
#include "hmibase/tests/fakes/fake_server.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"
#include "hmibase/tests/test_page/test_page.h"  // TestPageProbe
#include "hmibase/visualizzatore_msg.h"
#include "platform/win32/registry_store.h"

namespace {

using tavix::testing::CountColour;
using tavix::testing::Mouse;

// Builds a small station around one plug-in page: global data, fake server, message line and a
// pane to hold the page. SetUp wires these together, Load brings the page up inside them, and the
// tests then click its keys and look at the server's calls, the page's own event record or the
// painted pixels.
class HostTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    CopyKeyFaces();
    // The installation has to be in place before CaricaParametri reads from it.
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    dati_.m_pServer = &server_;
    frame_.resize(900, 520);
    line_ = new CVisualizzatoreMsg(&frame_);
    line_->setGeometry(0, 0, 900, 40);
    line_->m_pDatiGlobali = &dati_;
    dati_.m_pVisualizzatoreMsg = line_;
    pane_ = new QWidget(&frame_);
    pane_->setGeometry(0, 40, 900, 480);
  }
  void TearDown() override {
    // The page goes first because its code, its destructor included, lives in the module; after
    // the unload there would be nothing left to call. Deleting it also takes it out of pane_, so
    // frame_ does not delete it again.
    delete plugin_.pagina;
    plugin_.modulo.reset();
    TavixTest::TearDown();
  }
  // Gives null when the plug-in makes no page or Crea fails. In the second case plugin_ already
  // holds the page, so TearDown still frees it.
  CPagina* Load() {
    plugin_ = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\TestPage.dll", HMIBASE_TEST_MODULE_DIR);
    CPagina* page = plugin_.pagina;
    if (page == nullptr) return nullptr;
    dati_.m_arrayPagine.push_back(page);
    if (page->Crea(pane_) == 0) return nullptr;
    page->setGeometry(0, 0, 900, 480);
    frame_.show();
    page->Attiva();
    return page;
  }
  // Asks the plug-in for its record through an exported function and returns a copy. A missing
  // export gives an empty list, not a failure.
  std::vector<std::string> Events(CPagina* page) const {
    auto events =
        plugin_.modulo->Bind<const std::vector<std::string>* (*)(CPagina*)>("TestPageEvents");
    return events ? *events(page) : std::vector<std::string>{};
  }
  static QString Label(CPagina* page) {
    auto* label = dynamic_cast<QLabel*>(page->DammiDlgItem(1100));
    return label ? label->text() : QString("no label");
  }

  // Members are destroyed from the bottom up, so frame_ deletes line_ while dati_, which it points
  // to, still exists, and dati_ goes before server_.
  tavix::testing::FakeServer server_;
  CDatiGlobali dati_;
  QWidget frame_;
  CVisualizzatoreMsg* line_ = nullptr;
  QWidget* pane_ = nullptr;
  PaginaPlugin plugin_;
};

TEST_F(HostTest, ThePlugInSharesTheHostsPlatform) {
  ASSERT_NE(Load(), nullptr);
  auto probe = plugin_.modulo->Bind<TestPageProbe (*)()>("ProbeTestPage");
  ASSERT_NE(probe, nullptr);
  // Sets a known handle first, so that the plug-in can report the same one only by reading the
  // host's own state.
  mfc::AfxSetResourceHandle(RisorseLibreria());
  const TestPageProbe seen = probe();
  // Addresses are compared, not contents: a plug-in with its own copy of the platform would hold
  // an equal-looking registry at another address.
  EXPECT_EQ(seen.registry, &win32::CurrentRegistry());
  EXPECT_EQ(seen.resources, RisorseLibreria());
  EXPECT_EQ(seen.libraryResources, RisorseLibreria());
}

TEST_F(HostTest, PlugInsThatGiveNoPageAreLoggedOnce) {
  for (const char* file : {"NullPage.dll", "NoOpen.dll", "Missing.dll"}) {
    for (int run = 0; run < 2; ++run) {
      PaginaPlugin plugin = CaricaPaginaPlugin(&dati_, file, HMIBASE_TEST_MODULE_DIR);
      EXPECT_EQ(plugin.pagina, nullptr) << file;
      EXPECT_EQ(plugin.modulo, nullptr) << file;
    }
  }
  // Six loads leave three lines, one for each file, in the order the files were tried.
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_NE(log_[0].find("Open made no page"), std::string::npos) << log_[0];
  EXPECT_NE(log_[1].find("has no Open"), std::string::npos) << log_[1];
  EXPECT_NE(log_[2].find("does not load"), std::string::npos) << log_[2];
}

TEST_F(HostTest, KeyOneJogsXWhilePressedAndKeyTwoReadsIt) {
  CPagina* page = Load();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Label(page), "Pagina di prova");
  server_.SetAxisRegister("X", 1, 12.3456);
  // Tasto counts keys from 0 while the page's events count them from 1, so Tasto(0) is reported as
  // key 1.
  Mouse(page->Tasto(0), QEvent::MouseButtonPress, QPoint(20, 20));
  // Checked before the release, to show that the press alone starts the move. The release then
  // adds a second command, with 2 in place of 1 and 0.0 in place of 500.0.
  EXPECT_EQ(server_.Calls(),
            std::vector<std::string>{"SendCommandAxis(1, \"X\", 0, 1, 0.0, 0, 500.0, 0.0, 0.0)"});
  Mouse(page->Tasto(0), QEvent::MouseButtonRelease, QPoint(20, 20));
  tavix::testing::Click(page->Tasto(1), QPoint(20, 20));
  EXPECT_EQ(server_.Calls(),
            (std::vector<std::string>{"SendCommandAxis(1, \"X\", 0, 1, 0.0, 0, 500.0, 0.0, 0.0)",
                                      "SendCommandAxis(1, \"X\", 0, 2, 0.0, 0, 0.0, 0.0, 0.0)",
                                      "ReadAxisRegister(1, \"X\", 0, 1)"}));
  // The label rounds to three decimals: 12.3456 shows as 12.346.
  EXPECT_EQ(Label(page), "X 12.346");
  EXPECT_EQ(Events(page),
            (std::vector<std::string>{"OnTastoGiu(1)", "OnTastoSu(1)", "OnTasto(1)",
                                      "OnTastoGiu(2)", "OnTastoSu(2)", "OnTasto(2)"}));
}

TEST_F(HostTest, KeyFourListsAChosenProgramAndKeyTwoDrawsTheMoveOfX) {
  folder_.Write("c/VelomarchStation/CNC/P1.PRG", "G01 X10 ; rapid\r\nG00 X0");
  CPagina* page = Load();
  ASSERT_NE(page, nullptr);
  auto* listing = tavix::testing::FindChild<CSuperEdit>(page);
  auto* toolpath = tavix::testing::FindChild<CGrafica2DFresa>(page);
  ASSERT_NE(listing, nullptr);
  ASSERT_NE(toolpath, nullptr);
  mfc::Dialog::SetModalHook([](mfc::Dialog& dialog) {
    // The cast to a reference throws if the key opens some other dialog.
    auto& chooser = dynamic_cast<CFileSelection&>(dialog);
    chooser.Albero()->setCurrentItem(chooser.CercaCartella("C:\\VelomarchStation\\CNC\\"));
    ASSERT_EQ(chooser.Lista()->topLevelItemCount(), 1);
    chooser.Lista()->topLevelItem(0)->setSelected(true);
    chooser.OnOK();
  });
  tavix::testing::Click(page->Tasto(3), QPoint(20, 20));
  ASSERT_EQ(listing->DammiNumeroLinee(), 2);
  EXPECT_EQ(listing->GetLineChars(0), "G01 X10 ; rapid");

  (void)frame_.grab();  // the first paint
  server_.SetAxisRegister("X", 1, 0.0);
  tavix::testing::Click(page->Tasto(1), QPoint(20, 20));
  // The first read only fixes the starting point; a line needs two. The read at 80 then makes the
  // single element from 0 to 80.
  EXPECT_EQ(toolpath->NumeroElementi(), 0u);  // where the path starts
  server_.SetAxisRegister("X", 1, 80.0);
  tavix::testing::Click(page->Tasto(1), QPoint(20, 20));
  ASSERT_EQ(toolpath->NumeroElementi(), 1u);
  const QImage& image = toolpath->Immagine();
  const QPoint from = toolpath->PixelDi(0, 0), to = toolpath->PixelDi(80, 0);
  // Half way is X 40, on the drawn move, hence yellow. X -40 lies outside the move, so the green
  // of the axis shows there. The mask drops the alpha byte.
  EXPECT_EQ(image.pixel((from + to) / 2) & 0xFFFFFF, 0xFFFF00u);
  EXPECT_EQ(image.pixel(toolpath->PixelDi(-40, 0)) & 0xFFFFFF, 0x00FF00u);  // the axis only
}

// A drilling program of the CNC folder stands grey in the preview; key 5 drills one hole a
// press, in the program's order.
TEST_F(HostTest, KeyFiveMarksOneHoleOfTheDrillingPreviewDrilledPerPress) {
  // The holes are deliberately not in order of X, so that marking by program order (500, 100, 300)
  // differs from marking left to right.
  folder_.Write("c/VelomarchStation/CNC/FORI.MFR",
                ">Depth = ON\r\nX500Y100K-5T3D20#3\r\nX100Y100K-5\r\nX300Y100K-5\r\n");
  CPagina* page = Load();
  ASSERT_NE(page, nullptr);
  auto* preview = tavix::testing::FindChild<CGraficaWnd>(page);
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(preview->isVisible());
  EXPECT_FALSE(tavix::testing::FindChild<CSuperEdit>(page)->isVisible());  // in its place
  const double xs[] = {500, 100, 300};
  const auto centre = [&](double x) { return preview->Schermo().pixel(preview->Pixel(x, 100)); };
  for (double x : xs) EXPECT_EQ(centre(x) & 0xFFFFFF, 0x808080u) << x;
  // Four presses for three holes. After the second, 500 and 100 are green and 300 is still grey;
  // the fourth finds no hole left and must change nothing.
  for (size_t press = 0; press < 4; ++press) {
    tavix::testing::Click(page->Tasto(4), QPoint(20, 20));
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(centre(xs[i]) & 0xFFFFFF, i <= press ? 0x00FF00u : 0x808080u) << press << i;
  }
  EXPECT_EQ(Events(page).back(), "OnTasto(5)");
}

TEST_F(HostTest, ServerEventsReachThePageThroughTheForwarder) {
  CPagina* page = Load();
  ASSERT_NE(page, nullptr);
  InoltroEventi::Evento(*page, 1, "FEED", 50.0);
  InoltroEventi::EventoDoppio(*page, 1, "XY", 1.0, 2.0);
  InoltroEventi::OnCompleteCommand(*page, "MOV", 3, 4, 0, nullptr);
  // No key was pressed, so the record holds just the three forwarded events. The null last
  // argument of OnCompleteCommand leaves no trace in it.
  EXPECT_EQ(Events(page), (std::vector<std::string>{"Evento(1, FEED, 50.000000)",
                                                    "EventoDoppio(1, XY, 1.000000, 2.000000)",
                                                    "OnCompleteCommand(MOV, 3, 4, 0)"}));
}

TEST_F(HostTest, Screenshot) {
  CPagina* page = Load();
  ASSERT_NE(page, nullptr);
  // A lit and an unlit LED key on the page, as the station's panel has them.
  auto* lit = new CTastoLed(page);
  lit->setGeometry(300, 100, 90, 50);
  lit->SetColoriTestoLed(RGB(0, 255, 0), RGB(0, 127, 0), "On", "Off");
  lit->AccendiTasto(true);
  auto* unlit = new CTastoLed(page);
  unlit->setGeometry(400, 100, 90, 50);
  unlit->SetColoriTestoLed(RGB(0, 255, 0), RGB(0, 127, 0), "On", "Off");
  // Widgets added to a parent that is already visible stay hidden until shown.
  lit->show(), unlit->show();
  // Far too long for the line, so that the cut before the right margin is really put to work.
  line_->VisualizzaMessaggio(std::string(200, 'W').c_str());
  // These colours have red in the lowest byte, the reverse of qRgb: 0x0000FF is red and 0x00FFFF
  // is yellow.
  line_->SetColori(0x0000FF, 0x00FFFF);

  const QImage image = frame_.grab().toImage().convertToFormat(QImage::Format_RGB32);
  QDir().mkpath(HMIBASE_SCREENS);
  ASSERT_TRUE(image.save(HMIBASE_SCREENS "/page.png"));

  const QPoint barAt = page->BarraTasti()->mapTo(&frame_, QPoint(0, 0));
  // Key 3: the image, with no magenta left.
  const QRect key3(barAt + page->Tasto(2)->pos(), page->Tasto(2)->size());
  EXPECT_EQ(CountColour(image, qRgb(255, 0, 255), key3), 0);
  // Guards the check before it: a key without its picture would have no magenta either.
  EXPECT_GT(CountColour(image, qRgb(0, 200, 200), key3), 200);
  // Key 1: white caption pixels above and below its middle, on the key face.
  const QRect key1(barAt + page->Tasto(0)->pos(), page->Tasto(0)->size());
  const int middle = key1.center().y();
  // Leaves out 3 pixels at each side and 16 at the top, and ends one row above the middle. The
  // second area begins one row below it, so the middle row counts for neither.
  EXPECT_GT(CountColour(image, qRgb(255, 255, 255),
                        QRect(key1.left() + 3, key1.top() + 16, key1.width() - 6,
                              middle - key1.top() - 16)),
            0);
  EXPECT_GT(
      CountColour(image, qRgb(255, 255, 255),
                  QRect(key1.left() + 3, middle + 1, key1.width() - 6, key1.bottom() - middle - 1)),
      0);
  // The line: yellow inside its frame, red text, cut before the right margin.
  const QRect inside(7, 7, 886, 26);
  // More than half of the area, 11518 of 23036 pixels, has to be ground colour.
  EXPECT_GT(CountColour(image, qRgb(255, 255, 0), inside), 886 * 26 / 2);
  EXPECT_GT(CountColour(image, qRgb(255, 0, 0), inside), 100);
  const int margin = line_->RettangoloTesto().right;
  EXPECT_EQ(CountColour(image, qRgb(255, 0, 0), QRect(margin, 0, 900 - margin, 40)), 0);
  // The LED bars.
  const QPoint litAt = lit->mapTo(&frame_, QPoint(0, 0)),
               unlitAt = unlit->mapTo(&frame_, QPoint(0, 0));
  // The point is centred across the 90 pixel width and 42 down of 50, where the bar lies.
  EXPECT_EQ(image.pixel(litAt + QPoint(45, 42)), qRgb(0, 255, 0));
  EXPECT_EQ(image.pixel(unlitAt + QPoint(45, 42)), qRgb(0, 127, 0));
}

}  // namespace
