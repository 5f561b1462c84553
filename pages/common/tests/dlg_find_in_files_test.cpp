// "Find in Files" on the scratch drive C:, driven through its modal hook: the rows as the
// search finds them, the text in either case, "Cancel" with the same button, closing refused
// while it runs, and a double click that opens only the page's programs.
#include "pages/common/dlg_find_in_files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hmibase/tests/tavix_fixture.h"

namespace {

using Righe = std::vector<std::vector<std::string>>;

class FindInFilesTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    folder_.Write("c/CNC/A.PRG", "N10 G01 X10");
    folder_.Write("c/CNC/P.PRG.BAK", "M30");
    folder_.Write("c/CNC/x.PRG.exe", "g01 x10");
    folder_.Write("c/CNC/nota.txt", "G01 X10");
    folder_.Write("c/CNC/SUB/C.PRG", std::string(10230, ' ') + "G01 X10xyz");  // 10240 bytes
  }
  // The dialog's queued calls handled until its search has ended (a guard, never a speed).
  static bool Attendi(CDlgFindInFiles& d) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (d.Cercando()) {
      if (std::chrono::steady_clock::now() > limite) return false;
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QCoreApplication::processEvents();
    return true;
  }
  static Righe Tabella(const CDlgFindInFiles& d, int colonne = 3) {
    Righe righe;
    for (int i = 0; i < d.Lista()->topLevelItemCount(); ++i) {
      std::vector<std::string> riga;
      for (int c = 0; c < colonne; ++c)
        riga.push_back(d.Lista()->topLevelItem(i)->text(c).toStdString());
      righe.push_back(riga);
    }
    return righe;
  }
  static std::string Stato(const CDlgFindInFiles& d) {
    return d.Item<QLabel>(1011)->text().toStdString();
  }
  // Runs the dialog on C:\CNC\ with drive as its loop.
  static void Esegui(const std::function<void(CDlgFindInFiles&)>& drive,
                     std::function<void(const CString&)> apri = {}) {
    CDlgFindInFiles d;
    d.m_strCartella = "C:\\CNC";
    d.apri = std::move(apri);
    mfc::Dialog::SetModalHook(
        [&](mfc::Dialog& dialog) { drive(static_cast<CDlgFindInFiles&>(dialog)); });
    d.DoModal();
    mfc::Dialog::SetModalHook({});
  }
};

TEST_F(FindInFilesTest, TheNamesHoldingTheExtensionAndTheTextInEitherCase) {
  Esegui([](CDlgFindInFiles& d) {
    EXPECT_EQ(Stato(d), "0 items found");
    d.Item<QPushButton>(mfc::IDOK)->click();
    EXPECT_EQ(d.Item<QPushButton>(mfc::IDOK)->text().toStdString(), "Cancel");
    ASSERT_TRUE(Attendi(d));
    EXPECT_EQ(d.Item<QPushButton>(mfc::IDOK)->text().toStdString(), "Search");
    // The subfolder's rows before the folder's own; sizes in bytes under 10 KB.
    EXPECT_EQ(Tabella(d), (Righe{{"C.PRG", "C:\\CNC\\SUB\\", "10 KB"},
                                 {"A.PRG", "C:\\CNC\\", "11 B"},
                                 {"P.PRG.BAK", "C:\\CNC\\", "3 B"},
                                 {"x.PRG.exe", "C:\\CNC\\", "7 B"}}));
    EXPECT_EQ(Stato(d), "4 items found");
    EXPECT_EQ(d.Lista()->topLevelItem(0)->text(3).size(), 19);  // dd-mm-yyyy hh:mm AM
    d.Item<QLineEdit>(1003)->setText("g01 X10");
    d.Item<QPushButton>(mfc::IDOK)->click();
    ASSERT_TRUE(Attendi(d));
    EXPECT_EQ(Tabella(d, 1), (Righe{{"C.PRG"}, {"A.PRG"}, {"x.PRG.exe"}}));
    EXPECT_EQ(Stato(d), "3 items found");
    d.OnCancel();
    EXPECT_FALSE(d.Running());
  });
}

TEST_F(FindInFilesTest, CancelStopsTheSearchAndADoubleClickOpensOnlyPrograms) {
  for (int i = 0; i < 300; ++i)
    folder_.Write("c/CNC/MOLTI/F" + std::to_string(i) + ".PRG", std::string(2000, 'x'));
  std::vector<CString> aperti;
  Esegui(
      [](CDlgFindInFiles& d) {
        d.Item<QLineEdit>(1003)->setText("G01");
        d.Item<QPushButton>(mfc::IDOK)->click();
        // Its end is a queued call: the search is under way until this thread handles it.
        ASSERT_TRUE(d.Cercando());
        d.Item<QPushButton>(mfc::IDCANCEL)->click();  // "Exit" refused while it runs
        EXPECT_TRUE(d.Running());
        d.Item<QPushButton>(mfc::IDOK)->click();  // "Cancel"
        ASSERT_TRUE(Attendi(d));
        const int righe = d.Lista()->topLevelItemCount();
        EXPECT_LE(righe, 3);
        EXPECT_EQ(Stato(d), std::to_string(righe) + " items found");
        // A search to its end, then the rows opened.
        d.Item<QPushButton>(mfc::IDOK)->click();
        ASSERT_TRUE(Attendi(d));
        ASSERT_EQ(Tabella(d, 1), (Righe{{"C.PRG"}, {"A.PRG"}, {"x.PRG.exe"}}));
        d.OnDblclkList(d.Lista()->topLevelItem(2));  // "x.PRG.exe": no program of the page
        d.OnDblclkList(d.Lista()->topLevelItem(0));
        d.OnDblclkList(d.Lista()->topLevelItem(1));
        d.Item<QPushButton>(mfc::IDCANCEL)->click();
      },
      [&](const CString& percorso) { aperti.push_back(percorso); });
  EXPECT_EQ(aperti, (std::vector<CString>{"C:\\CNC\\SUB\\C.PRG", "C:\\CNC\\A.PRG"}));
}

}  // namespace
