// Pages of kind 3 with the TestControl plug-in, and pages of kind 2 on local documents.
#include "hmibase/pagina_ocx.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStringList>
#include <algorithm>
#include <map>

#include "hmibase/pagina_html.h"
#include "hmibase/tests/page_support.h"
#include "hmibase/tests/tavix_fixture.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/sys_colors.h"

namespace {

// ProgIDs registered as the control's classes are: the class id, then its module.
std::string Control(const std::string& progID, const std::string& clsid,
                    const std::string& module) {
  // Inside a quoted .reg value each backslash is doubled, so the path needs four in the C++
  // literal, while the key names in brackets need two. The registry thus yields
  // C:\Controls\TestControl.dll for the first control, as ModuloControllo is expected to return
  // below.
  std::string lines = "[HKEY_CLASSES_ROOT\\" + progID + "\\CLSID]\n@=\"" + clsid + "\"\n";
  if (!module.empty())
    lines += "[HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32]\n@=\"C:\\\\Controls\\\\" +
             module + "\"\n";
  return lines;
}

// The most frequent colour with its alpha masked off, so results compare with 0xRRGGBB values. The
// image needs at least one pixel, because the result is read through the iterator from
// max_element. On a tie the lowest value wins: the map is sorted and the first maximum is kept.
QRgb Dominant(const QImage& image) {
  std::map<QRgb, int> count;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++count[image.pixel(x, y) & 0xFFFFFF];
  return std::max_element(count.begin(), count.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

class PaginaOcxTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    std::string lines = tavix::testing::ReadData("velomarch.reg");
    // The text ahead of the first section is cut off, so the data file must contain a '['. Of the
    // four added ProgIDs, only the one with an empty module gets no InprocServer32 section.
    lines =
        lines.substr(lines.find('[')) + "\n" +
        Control("Velomarch.TestControl", "{11111111-0000-0000-0000-000000000001}",
                "TestControl.dll") +
        Control("Velomarch.NoTable", "{11111111-0000-0000-0000-000000000002}",
                "TestControlNoTable.dll") +
        Control("Velomarch.Unregistered", "{11111111-0000-0000-0000-000000000003}", "") +
        Control("Velomarch.Missing", "{11111111-0000-0000-0000-000000000004}", "NoSuchControl.dll");
    Install(lines,
            tavix::testing::ReadData("sistema.txt") + "PathModuli=" HMIBASE_TEST_MODULE_DIR "\r\n");
    // A failed assertion here ends SetUp, and gtest then skips the test body.
    ASSERT_TRUE(dati_.CaricaParametri());
    line_ = new CVisualizzatoreMsg(&frame_);
    dati_.m_pVisualizzatoreMsg = line_;
    frame_.resize(1100, 900);
  }
  std::unique_ptr<CPaginaOCX> Page(const char* progID) {
    auto page = std::make_unique<CPaginaOCX>(&dati_, "Tavix.dll");
    page->m_strProgID = progID;
    return page;
  }
  // The control's window records the calls it receives in its "calls" property, as id(argument)
  // strings. It can be read only after Crea succeeded, when there is a control with a window.
  static QStringList Calls(CPaginaOCX& page) {
    return page.Controllo().Controllo()->Finestra()->property("calls").toStringList();
  }

  // Declared ahead of frame_ and so destroyed after it; the pages, which are given its address,
  // are locals of the tests and go before both.
  CDatiGlobali dati_;
  QWidget frame_;
  CVisualizzatoreMsg* line_ = nullptr;
};

TEST_F(PaginaOcxTest, TheControlConfiguresTheKeysAtTheFirstPaint) {
  auto page = Page("Velomarch.TestControl");
  ASSERT_EQ(page->Crea(&frame_), 1);
  EXPECT_EQ(page->Controllo().m_dispidButtonPressed, 11);
  EXPECT_EQ(page->Controllo().m_dispidChangeButton, 21);
  // Shown before the first paint: the control hears nothing of it.
  page->Attiva();
  page->Disattiva();
  EXPECT_TRUE(Calls(*page).isEmpty());
  page->Attiva();
  (void)page->grab();
  EXPECT_FALSE(page->PrimoDisegno());
  ASSERT_EQ(page->NumeroTasti(), 12);
  // Thirteen entries: call 12 once for each key with its number from 1 to 12, then 13(1) for the
  // page being active. Tasto() counts from 0, so 12(1) belongs to Tasto(0).
  QStringList expected;
  for (int k = 1; k <= 12; ++k) expected << QString("12(%1)").arg(k);
  expected << "13(1)";
  EXPECT_EQ(Calls(*page), expected);
  EXPECT_EQ(page->Tasto(0)->Didascalia(), "Uno");
  EXPECT_EQ(page->Tasto(1)->Didascalia(), "Due");
  EXPECT_EQ(page->Tasto(4)->Didascalia(), "Cinque");
  // Keys without a caption keep the default colours: key 3's most common colour, the
  // background, is every other one's.
  const QRgb blank = Dominant(tavix::testing::Grab(page->Tasto(2)));
  // The indices left out are 0, 1 and 4, the keys with captions.
  for (int k : {2, 3, 5, 6, 7, 8, 9, 10, 11}) {
    EXPECT_TRUE(page->Tasto(k)->Didascalia().IsEmpty()) << k;
    EXPECT_EQ(Dominant(tavix::testing::Grab(page->Tasto(k))), blank) << k;
  }
  // Key 1's background is the button face, key 2's its own green.
  const QImage one = tavix::testing::Grab(page->Tasto(0));
  const QRgb face = mfc::ToQColor(mfc::GetSysColor(mfc::COLOR_BTNFACE)).rgb() & 0xFFFFFF;
  EXPECT_EQ(Dominant(one), face);
  EXPECT_NE(blank, 0x008000u);
  EXPECT_GT(tavix::testing::CountColour(tavix::testing::Grab(page->Tasto(1)), 0x008000), 0);
  // As 32 bits this is 0x8000000F: the high bit marks an OLE colour as a system colour index, and
  // the low part, 15, is COLOR_BTNFACE.
  EXPECT_EQ(ColoreControllo(-2147483633L), mfc::GetSysColor(mfc::COLOR_BTNFACE));

  page->Disattiva();
  page->Attiva();
  // mid(13) skips the entries checked above. Hiding and showing again adds one call each and no
  // second round of 12(k), so the keys are configured only once.
  EXPECT_EQ(Calls(*page).mid(13), (QStringList{"13(0)", "13(1)"}));
}

TEST_F(PaginaOcxTest, AKeyPressReachesTheControlWhichChangesTheKeyAndTheMessageLine) {
  auto page = Page("Velomarch.TestControl");
  ASSERT_EQ(page->Crea(&frame_), 1);
  // The click needs the configured keys, so the first paint, forced by grab(), has to come before
  // it.
  page->Attiva();
  (void)page->grab();
  tavix::testing::Click(page->Tasto(0), QPoint(10, 10));
  // 11 is the value checked for m_dispidButtonPressed in the test above, and the argument is the
  // key's number from 1.
  EXPECT_TRUE(Calls(*page).contains("11(1)"));
  EXPECT_EQ(page->Tasto(0)->Didascalia(), "Premuto");
  EXPECT_EQ(line_->Messaggio(), "Tasto premuto");
  EXPECT_FALSE(line_->Lampeggia());
  EXPECT_EQ(line_->ColoreTesto(), RGB(255, 255, 0));
  EXPECT_EQ(line_->ColoreSfondo(), RGB(0, 0, 128));
}

// The chain breaks at a different place for each ProgID: a class id without a module, a module
// file that does not exist, a ProgID that SetUp does not add, an empty one.
TEST_F(PaginaOcxTest, ControlsThatCannotRunGiveAFailedPage) {
  for (const char* progID : {"Velomarch.NoTable", "Velomarch.Unregistered", "Velomarch.Missing",
                             "Velomarch.NotAClass", ""}) {
    auto page = Page(progID);
    EXPECT_EQ(page->Crea(&frame_), 0) << progID;
  }
  EXPECT_EQ(ModuloControllo("Velomarch.TestControl"), "C:\\Controls\\TestControl.dll");
}

TEST_F(PaginaOcxTest, AnHtmlPageShowsALocalDocumentAndOnlyTheAddressOfOthers) {
  folder_.Write("c/VelomarchStation/Aiuto/Guida.htm",
                "<html><body><h1>Foratura</h1><p>testo</p></body></html>");
  // A local is destroyed before the fixture's frame_ and leaves its parent then, so the frame does
  // not try to delete it.
  CPaginaHTML page;
  page.setParent(&frame_);
  EXPECT_TRUE(page.Navigate("C:\\VelomarchStation\\Aiuto\\Guida.htm"));
  EXPECT_TRUE(page.toPlainText().contains("Foratura"));
  // The same document as a file: URL. The temporary string behind c_str() lives until the whole
  // call has returned.
  EXPECT_TRUE(page.Navigate(QUrl::fromLocalFile(QString::fromStdString(folder_.File(
                                                    "c/VelomarchStation/Aiuto/Guida.htm")))
                                .toString()
                                .toStdString()
                                .c_str()));
  EXPECT_FALSE(page.Navigate("http://example.com/manual.html"));
  EXPECT_EQ(page.toPlainText(), "http://example.com/manual.html");
  EXPECT_FALSE(page.isVisible());
  // The frame is never shown here; the pane id follows Attiva and Disattiva regardless.
  page.Attiva();
  EXPECT_EQ(mfc::GetDlgCtrlID(&page), mfc::AFX_IDW_PANE_FIRST);
  page.Disattiva();
  EXPECT_EQ(mfc::GetDlgCtrlID(&page), mfc::AFX_IDW_PANE_HIDDEN);
}

}  // namespace
