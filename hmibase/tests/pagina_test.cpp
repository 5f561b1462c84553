// The page base, its soft keys and the panel widgets.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QFrame>
#include <QWidget>

#include "hmibase/plugin.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"

namespace {

using tavix::testing::Click;
using tavix::testing::CountColour;
using tavix::testing::Grab;
using tavix::testing::LibraryPage;
using tavix::testing::Mouse;
using tavix::testing::RecordingPage;
using tavix::testing::RowsWith;

// A COLORREF holds red in its low byte, a QRgb holds blue there and an opaque alpha on top:
// RGB(90, 91, 92) is 0x005C5B5A and becomes 0xFF5A5B5C. The result therefore compares directly
// with QImage::pixel.
QRgb Q(COLORREF c) { return mfc::ToQColor(c).rgb(); }

// Holds the plug-in module for the length of each test, so that pages built under the name
// TestPage.dll find its strings and bitmaps. The pages come from Page() or are locals, and are
// gone before TearDown releases the module.
class PaginaTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    // The test plug-in carries the resources the pages below use ("TestPage").
    plugin_ = CaricaPaginaPlugin(&dati_, "C:\\Pagine\\TestPage.dll", HMIBASE_TEST_MODULE_DIR);
    ASSERT_NE(plugin_.pagina, nullptr);
    frame_.resize(900, 500);
  }
  void TearDown() override {
    // The page goes before its module, since its destructor is code in that module. After a failed
    // SetUp the pointer may be null, which delete accepts.
    delete plugin_.pagina;
    plugin_.modulo.reset();
    TavixTest::TearDown();
  }
  // The tests call this before they construct a page, and make a new page for each language.
  void SetLanguage(const char* language) { dati_.m_strLingua = language; }
  // A created page in the frame.
  std::unique_ptr<RecordingPage> Page(std::vector<CString> captions, int bitmap = -1) {
    auto page =
        std::make_unique<RecordingPage>(&dati_, "TestPage.dll", std::move(captions), bitmap);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has one. A failed creation is therefore reported, but the test goes on with
    // the page.
    EXPECT_EQ(page->Crea(&frame_), 1);
    return page;
  }

  CDatiGlobali dati_;
  PaginaPlugin plugin_;
  QWidget frame_;
};

TEST_F(PaginaTest, TheLanguageFileOrTheModulesOwnTexts) {
  SetLanguage("ENG");
  // The module may be named with a full Windows path or by its bare file name, as the next pages
  // do; both find the same resources.
  RecordingPage english(&dati_, "C:\\Pagine\\TestPage.dll", {});
  EXPECT_EQ(english.CaricaStringa(1), "Test page");
  EXPECT_EQ(english.CaricaStringa(2), "Asse X");  // untranslated
  EXPECT_EQ(english.CaricaStringa(99), "");
  SetLanguage("FRA");  // no TestPageFrench.rcc
  RecordingPage french(&dati_, "TestPage.dll", {});
  // With no file for the language, the module's own Italian texts serve, and the log names the
  // file that was looked for.
  EXPECT_EQ(french.CaricaStringa(1), "Pagina di prova");
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("TestPageFrench.rcc"), std::string::npos) << log_.back();
  SetLanguage("ITA");
  RecordingPage italian(&dati_, "TestPage.dll", {});
  EXPECT_EQ(italian.CaricaStringa(1), "Pagina di prova");
  // A module that is not there leaves the page without resources: texts come back empty and
  // bitmaps null, with no failure for the caller to handle.
  RecordingPage unknown(&dati_, "NoResources.dll", {});
  EXPECT_EQ(unknown.Risorse(), nullptr);
  EXPECT_EQ(unknown.CaricaStringa(1), "");
  EXPECT_TRUE(unknown.CaricaBitmap(200).isNull());
}

TEST_F(PaginaTest, ResourcesAreBracketedAndAnUnmatchedEndDoesNothing) {
  RecordingPage page(&dati_, "TestPage.dll", {});
  // The library's module plays the caller's part: it is current beforehand and has to be current
  // again after each closed bracket.
  mfc::ResourceModule* station = RisorseLibreria();
  mfc::AfxSetResourceHandle(station);
  page.DisattivaRisorse();  // nothing saved
  EXPECT_EQ(mfc::AfxGetResourceHandle(), station);
  page.AttivaRisorse();
  EXPECT_EQ(mfc::AfxGetResourceHandle(), page.Risorse());
  // Brackets do not count their depth. A second AttivaRisorse keeps the handle saved by the first,
  // so the single DisattivaRisorse that follows already restores the station's module. Saving
  // again would have stored the page's own module as the one to go back to.
  page.AttivaRisorse();  // already current: nothing saved again
  page.DisattivaRisorse();
  EXPECT_EQ(mfc::AfxGetResourceHandle(), station);
  page.DisattivaRisorse();
  EXPECT_EQ(mfc::AfxGetResourceHandle(), station);
  // A load in between leaves the caller's module current, inside a bracket as outside it.
  EXPECT_EQ(page.CaricaStringa(1), "Pagina di prova");
  EXPECT_EQ(mfc::AfxGetResourceHandle(), station);
  page.AttivaRisorse();
  EXPECT_EQ(page.CaricaStringa(1), "Pagina di prova");
  (void)page.CaricaBitmap(200);
  EXPECT_EQ(mfc::AfxGetResourceHandle(), page.Risorse()) << "the page's bracket still holds";
  page.DisattivaRisorse();
  EXPECT_EQ(mfc::AfxGetResourceHandle(), station);
}

// resourcesAtCreate holds the module that was current while the page was being created: the
// library's language module for a LibraryPage, the page's own for a plain one. Afterwards the
// handle is null again, so creation closes its bracket.
TEST_F(PaginaTest, ALibraryPageIsCreatedOnTheLibrarysResources) {
  LibraryPage library(&dati_, "TestPage.dll");
  ASSERT_EQ(library.Crea(&frame_), 1);
  EXPECT_EQ(library.resourcesAtCreate, RisorseLinguaLibreria());
  auto plain = Page({"A"});
  EXPECT_EQ(plain->resourcesAtCreate, plain->Risorse());
  EXPECT_EQ(mfc::AfxGetResourceHandle(), nullptr);
}

// A control found once is found again quickly, but never after it went, moved or changed id.
TEST_F(PaginaTest, AControlByIdIsTheOneThatHoldsItNow) {
  auto page = Page({"A"});
  auto* first = new QWidget(page.get());
  mfc::SetDlgCtrlID(first, 5000);
  EXPECT_EQ(page->DammiDlgItem(5000), first);
  // The lookup just before has found this widget, so a remembered pointer would now dangle; the
  // next lookup has to notice that it is gone.
  delete first;
  EXPECT_EQ(page->DammiDlgItem(5000), nullptr);
  auto* second = new QWidget(page.get());
  mfc::SetDlgCtrlID(second, 5000);
  EXPECT_EQ(page->DammiDlgItem(5000), second);
  mfc::SetDlgCtrlID(second, 5001);
  EXPECT_EQ(page->DammiDlgItem(5000), nullptr);
  EXPECT_EQ(page->DammiDlgItem(5001), second);
  // Still alive and still holding id 5001, but no longer inside the page, so the page must not
  // return it.
  second->setParent(&frame_);
  EXPECT_EQ(page->DammiDlgItem(5001), nullptr);
  delete second;
}

TEST_F(PaginaTest, CreatedHiddenThenShownAsTheMainPaneAndHiddenAgain) {
  auto page = Page({"A"});
  EXPECT_EQ(mfc::GetDlgCtrlID(page.get()), mfc::AFX_IDW_PANE_HIDDEN);
  // isVisibleTo tells whether the page would appear once the frame is shown. Plain isVisible would
  // be false here in any case, as the frame is still hidden.
  EXPECT_FALSE(page->isVisibleTo(&frame_));
  frame_.show();
  page->Attiva();
  EXPECT_TRUE(page->IsAttiva());
  EXPECT_EQ(mfc::GetDlgItem(&frame_, mfc::AFX_IDW_PANE_FIRST), page.get());
  EXPECT_TRUE(page->isVisible());
  // focusWidget gives the child that last received focus within the frame, so the check does not
  // depend on the window being active on the desktop.
  EXPECT_EQ(frame_.focusWidget(), page.get());
  page->Disattiva();
  EXPECT_FALSE(page->IsAttiva());
  EXPECT_EQ(mfc::GetDlgCtrlID(page.get()), mfc::AFX_IDW_PANE_HIDDEN);
  EXPECT_FALSE(page->isVisible());
}

TEST_F(PaginaTest, TheKeyBarStaysAtTheBottomAndChangesColourWithTheSystem) {
  auto page = Page({"A", "B"});
  frame_.show();
  page->Attiva();  // a hidden widget is told its size when shown
  page->resize(800, 600);
  // The bar keeps 10 pixels free on either side and is 60 high: 800 - 20 = 780 wide, with its top
  // at 600 - 60 = 540. At 500 by 300 the same sums give 480 and 240.
  EXPECT_EQ(page->BarraTasti()->geometry(), QRect(10, 540, 780, 60));
  page->resize(500, 300);
  EXPECT_EQ(page->BarraTasti()->geometry(), QRect(10, 240, 480, 60));
  EXPECT_EQ(page->Tasto(1)->geometry(), QRect(82, 5, 68, 46));
  EXPECT_EQ(mfc::GetDlgCtrlID(page->Tasto(1)), 101);
  EXPECT_EQ(page->ColoreBarra(), RGB(255, 255, 255));
  EXPECT_EQ(page->BarraTasti()->palette().color(QPalette::Window).rgb(), Q(RGB(255, 255, 255)));
  // The change must reach both the stored colour and the palette of the existing bar, without the
  // page being shown again or resized.
  mfc::SetSysColors({{mfc::COLOR_BTNSHADOW, RGB(90, 91, 92)}});
  EXPECT_EQ(page->ColoreBarra(), RGB(90, 91, 92));
  EXPECT_EQ(page->BarraTasti()->palette().color(QPalette::Window).rgb(), Q(RGB(90, 91, 92)));
}

// Function key VK_F1 + n belongs to the key at index n. Pressing only sets the key down; the
// release raises OnTasto with the number n + 1, so F2 gives OnTasto(2). Unlike the mouse, this
// path reports no OnTastoGiu or OnTastoSu.
TEST_F(PaginaTest, FunctionKeysReachEnabledKeysOnly) {
  auto page = Page({"A", "B", "C", "D"});
  page->RilasciaTasto(VK_F1 + 4);  // F5: no fifth key
  page->AbilitaTasto(1, false);
  page->PremiTasto(VK_F1 + 1);
  EXPECT_FALSE(page->Tasto(1)->isDown());
  // A release whose press was ignored must be ignored too, or a disabled key would still act.
  page->RilasciaTasto(VK_F1 + 1);
  page->RilasciaTasto(0x41);  // not a function key
  EXPECT_TRUE(page->events.empty());
  page->AbilitaTasto(1, true);
  page->PremiTasto(VK_F1 + 1);
  EXPECT_TRUE(page->Tasto(1)->isDown());
  page->RilasciaTasto(VK_F1 + 1);
  EXPECT_FALSE(page->Tasto(1)->isDown());
  EXPECT_EQ(page->events, std::vector<std::string>{"OnTasto(2)"});
}

TEST_F(PaginaTest, TheMouseOnAKeyReachesThePage) {
  auto page = Page({"A", "B"});
  frame_.show();
  page->Attiva();
  Click(page->Tasto(0), QPoint(10, 10));
  // The order matters to pages: down, up, and only then the command.
  EXPECT_EQ(page->events,
            (std::vector<std::string>{"OnTastoGiu(1)", "OnTastoSu(1)", "OnTasto(1)"}));
}

TEST_F(PaginaTest, KeySettersOutsideTheKeysDoNothing) {
  auto page = Page({"A"});
  // The page has one key, so index 0 is the only valid one. The calls try indices just past it,
  // far past it and negative, and key 0 must not even be repainted.
  page->SetTastoStringa(5, "x");
  page->SetToolTipTasto(-1, "x");
  page->SetTastoColoreTesto(1, 0);
  page->SetTastoColoreSfondo(7, 0);
  page->SetTastoColoreF(12, 0);
  page->AbilitaTasto(3, false);
  page->SKBistableDOWN(2);
  page->SKBistableUP(-4);
  EXPECT_EQ(page->NumeroTasti(), 1);
  EXPECT_EQ(page->Tasto(0)->Ridisegni(), 0);
}

TEST_F(PaginaTest, FiveCaptionsAndThreeImages) {
  auto page = Page({"1", "2", "3", "4", "5"}, 200);
  ASSERT_EQ(page->ImmaginiTasti().GetImageCount(), 3);
  // Images are handed out in order, so keys 0 to 2 get images 0 to 2, and keys 3 and 4 get -1,
  // which means the caption is drawn.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page->Tasto(i)->m_nImmagine, i < 3 ? i : -1) << i;
  // A bitmap that is not there: captions, logged once.
  auto none = Page({"1"}, 999);
  EXPECT_EQ(none->Tasto(0)->m_nImmagine, -1);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("999"), std::string::npos);
}

TEST_F(PaginaTest, ACaptionWithABarTakesTwoLinesAndTheTooltipABlank) {
  auto page = Page({"Avvio|ciclo", "Avvio"});
  EXPECT_EQ(page->Tasto(0)->toolTip(), "Avvio ciclo");
  page->SetToolTipTasto(1, "Uno|due");
  // A tooltip set by the program stays when the caption changes later: it still reads "Uno due",
  // not "Altro testo".
  page->SetTastoStringa(1, "Altro|testo");
  EXPECT_EQ(page->Tasto(1)->toolTip(), "Uno due");
  const COLORREF red = RGB(255, 0, 0);
  page->SetTastoColoreTesto(0, red);
  const QImage face = Grab(page->Tasto(0));
  // The caption's room lies below the F label: line 1 above its middle, line 2 below it.
  const int middle = page->Tasto(0)->AreaDidascalia().center().y();
  // The colour was set for the caption alone, so red rows are caption rows. The rectangle leaves
  // out the first three columns and the last three of the 68 pixel wide key.
  const auto rows = RowsWith(face, Q(red), QRect(3, 0, 62, 46));
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.front(), middle - 4);
  EXPECT_GT(rows.back(), middle + 4);
}

// Every caption of the CNC page's keys fits its key whole, below the F label: each line's
// advance in the caption's font within the caption's room, the lines' height within it too.
TEST_F(PaginaTest, CaptionsFitTheirKeysWholeBelowTheFLabel) {
  // The captions are single-byte text, in which \xE0 is an accented a. The bar after it also ends
  // the hex escape, as it is not a hex digit.
  const std::vector<CString> captions = {
      "Selezione|program.", "Modalit\xE0|ciclo", "Imposta|pezzo", "Selezione|processo",
      "Completa|ciclo",     "Prossimo|blocco",   "Manuale",       "MDI"};
  auto page = Page(captions);
  for (int i = 0; i < static_cast<int>(captions.size()); ++i) {
    const CTasto& key = *page->Tasto(i);
    const QRect room = key.AreaDidascalia();
    const QFontMetrics metrics(key.FontDidascalia());
    const QString text = mfc::ToQString(captions[static_cast<size_t>(i)].Str());
    const QStringList lines = text.split('|');
    SCOPED_TRACE(text.toStdString());
    EXPECT_GE(key.FontDidascalia().pixelSize(), 13);  // still readable
    // Lines are spaced by the ascent and only the last needs its full height, so two lines take
    // ascent + height.
    EXPECT_LE(metrics.ascent() * (lines.size() - 1) + metrics.height(), room.height());
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), room.width());
    EXPECT_GE(room.top(), QFontMetrics(mfc::MakeFont("Arial", 12)).ascent());  // below "F1"
    // QRect::right() is the last column inside the rectangle, so width() - 1 is the furthest it
    // may reach.
    EXPECT_LE(room.right(), key.width() - 1);
  }
}

TEST_F(PaginaTest, WithoutThePressedFaceAKeyHasARaisedEdgeAndNoDownState) {
  // The faces are put in place before the page is created, here and in the next test.
  CopyKeyFaces(/*both=*/false);
  auto page = Page({"A"});
  page->SKBistableDOWN(0);
  const QImage face = Grab(page->Tasto(0));
  EXPECT_EQ(face.pixel(0, 0), Q(mfc::GetSysColor(mfc::COLOR_3DLIGHT)));
  // The last pixel of a 68 by 46 key. Light at the top left and dark at the bottom right make a
  // raised edge, even though the key was just set down.
  EXPECT_EQ(face.pixel(67, 45), Q(mfc::GetSysColor(mfc::COLOR_3DDKSHADOW)));
  EXPECT_EQ(face.pixel(60, 40), Q(mfc::GetSysColor(mfc::COLOR_BTNFACE)));
}

TEST_F(PaginaTest, WithBothFacesTheDownStateShowsThePressedOne) {
  CopyKeyFaces();
  auto page = Page({"A"});
  ASSERT_TRUE(page->HaBitmapTasti());
  EXPECT_EQ(Grab(page->Tasto(0)).pixel(60, 40), qRgb(40, 60, 160));
  // Repaints are compared with this starting count, because creating and grabbing the key may
  // already have added some.
  const int before = page->Tasto(0)->Ridisegni();
  page->SKBistableDOWN(0);
  page->SKBistableDOWN(0);  // already down: no repaint
  EXPECT_EQ(page->Tasto(0)->Ridisegni(), before + 1);
  EXPECT_EQ(Grab(page->Tasto(0)).pixel(60, 40), qRgb(160, 40, 40));
  page->SKBistableUP(0);
  EXPECT_EQ(page->Tasto(0)->Ridisegni(), before + 2);
  EXPECT_EQ(Grab(page->Tasto(0)).pixel(60, 40), qRgb(40, 60, 160));
}

TEST_F(PaginaTest, ADisabledKeyDrawsItsLabelAndCaptionBlack) {
  auto page = Page({"MMMM"});
  const COLORREF red = RGB(255, 0, 0), green = RGB(0, 200, 0);
  page->SetTastoColoreTesto(0, red);
  page->SetTastoColoreF(0, green);
  QImage face = Grab(page->Tasto(0));
  EXPECT_GT(CountColour(face, Q(red)), 0);
  EXPECT_GT(CountColour(face, Q(green)), 0);
  page->AbilitaTasto(0, false);
  face = Grab(page->Tasto(0));
  EXPECT_EQ(CountColour(face, Q(red)), 0);
  EXPECT_EQ(CountColour(face, Q(green)), 0);
  // The rectangle keeps clear of the key's border, so the black counted is that of the label and
  // the caption.
  EXPECT_GT(CountColour(face, qRgb(0, 0, 0), QRect(3, 2, 62, 42)), 20);
}

TEST_F(PaginaTest, AProgramsBackgroundSurvivesASystemColourChange) {
  auto page = Page({"A", "B"});
  // Key 0 gets a colour of its own, key 1 keeps the system's. After the change only key 1 may
  // follow COLOR_BTNFACE.
  page->SetTastoColoreSfondo(0, RGB(0, 0, 255));
  mfc::SetSysColors({{mfc::COLOR_BTNFACE, RGB(100, 100, 100)}});
  EXPECT_EQ(page->Tasto(0)->ColoreSfondo(), RGB(0, 0, 255));
  EXPECT_EQ(page->Tasto(1)->ColoreSfondo(), RGB(100, 100, 100));
  EXPECT_EQ(Grab(page->Tasto(0)).pixel(60, 40), qRgb(0, 0, 255));
}

TEST(PulsanteTest, ExactlyHalfHeightIsTheLowerHalf) {
  // Static, because a lambda must capture nothing to become a plain function pointer and can then
  // reach only static variables. It is cleared first, since it outlives a repeated run of the
  // test.
  static std::vector<std::pair<long, bool>> calls;
  calls.clear();
  CPulsante button;
  button.resize(40, 30);
  // The callback travels as a void*, so the compiler cannot check its signature: it has to match
  // the (long, bool) call that the button makes. The unary plus turns the lambda into a function
  // pointer, and 77 comes back as its first argument.
  button.AssegnaFunzione(
      reinterpret_cast<void*>(+[](long data, bool upper) { calls.emplace_back(data, upper); }), 77);
  // Half of the height of 30 is 15. A click at y = 15 counts as the lower half and y = 14 is the
  // last row of the upper one.
  Click(&button, QPoint(5, 15));
  EXPECT_FALSE(button.MetaSuperiore());
  Click(&button, QPoint(5, 14));
  EXPECT_TRUE(button.MetaSuperiore());
  EXPECT_EQ(calls, (std::vector<std::pair<long, bool>>{{77, false}, {77, true}}));
  // Drawn pressed in the lower half: mid colour in the lower band.
  Mouse(&button, QEvent::MouseButtonPress, QPoint(5, 20));
  const QImage pressed = Grab(&button);
  EXPECT_EQ(pressed.pixel(20, 20), Q(RGB(214, 211, 206)));
  EXPECT_EQ(pressed.pixel(0, 0), qRgb(0, 0, 0));
  // Ends the press begun for the drawing. The callback runs once more, after the recorded calls
  // were compared.
  Mouse(&button, QEvent::MouseButtonRelease, QPoint(5, 20));
}

TEST(TastoLedTest, EachReleaseFlipsTheLedEvenWithoutACallback) {
  CTastoLed key;
  key.resize(80, 50);
  key.SetColoriTestoLed(RGB(0, 255, 0), RGB(0, 127, 0), "Acceso", "Spento");
  // A point on the LED, near the bottom of the 80 by 50 key. It starts in the second colour, the
  // one for off.
  EXPECT_EQ(Grab(&key).pixel(40, 42), qRgb(0, 127, 0));
  Click(&key, QPoint(10, 10));
  EXPECT_TRUE(key.Acceso());
  EXPECT_EQ(Grab(&key).pixel(40, 42), qRgb(0, 255, 0));
  Click(&key, QPoint(10, 10));
  EXPECT_FALSE(key.Acceso());
  // Sets the state directly, with no click; two releases had left the LED off.
  key.AccendiTasto(true);
  EXPECT_TRUE(key.Acceso());
}

TEST(SliderLedTest, TheThumbIsAGreenLedWhileNotDragged) {
  CSliderLed slider;
  slider.resize(200, 30);
  QWidget linked;
  slider.m_pFinestraCollegata = &linked;
  const QImage image = Grab(&slider);
  // Colours are counted inside the thumb alone, so the rest of the slider cannot affect the
  // result.
  const QRect thumb = slider.ThumbRect().ToQRect();
  EXPECT_GT(CountColour(image, qRgb(0, 128, 0), thumb), 0);
  EXPECT_EQ(CountColour(image, qRgb(255, 0, 0), thumb), 0);
}

}  // namespace
