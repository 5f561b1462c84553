// The program file list: patterns, the folder stack, sorting and the size texts.
#include "hmibase/list_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <string>
#include <vector>

#include "hmibase/tests/view_fixture.h"

namespace {

class ListFileTest : public tavix::testing::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // The sizes sit around the rounding of the size column: 2500, 999 and 1000 bytes. Upper and
    // lower case names are mixed to try the pattern, and the folder Zeta.PRG looks like a program.
    folder_.Write("c/CNC/A.PRG", std::string(2500, 'x'));
    folder_.Write("c/CNC/b.prg", std::string(999, 'x'));
    folder_.Write("c/CNC/c.txt", "");
    folder_.Write("c/CNC/Sub/Deep/d.prg", std::string(1000, 'x'));
    folder_.Write("c/CNC/Sub/e.txt", "e");
    folder_.Write("c/CNC/.hidden", "h");
    std::filesystem::create_directories(folder_.File("c/CNC/Zeta.PRG"));
  }
  std::vector<std::string> Rows(int column = 0) const {
    std::vector<std::string> rows;
    for (int i = 0; i < list_.topLevelItemCount(); ++i)
      rows.push_back(list_.topLevelItem(i)->text(column).toStdString());
    return rows;
  }
  void Select(const std::string& name) {
    for (int i = 0; i < list_.topLevelItemCount(); ++i) {
      if (list_.topLevelItem(i)->text(0).toStdString() == name) {
        // The old selection is dropped first, so that the named row is the only one ApriSelezione
        // can act on.
        list_.clearSelection();
        list_.topLevelItem(i)->setSelected(true);
        return;
      }
    }
    ADD_FAILURE() << "no row " << name;
  }

  CListFile list_;
};

using Names = std::vector<std::string>;

TEST_F(ListFileTest, TheTopFolderWithItsPatternThenSubfoldersWithEverythingAndFolderUpFirst) {
  ASSERT_EQ(list_.Crea("C:\\CNC\\*.PRG", {0, 0, 400, 300}, page_.get()), 1);
  // Folders first; the folder "Zeta.PRG" matches the pattern; dot entries are not listed.
  EXPECT_EQ(Rows(), (Names{"Zeta.PRG", "A.PRG", "b.prg"}));
  // 2500 bytes show as 2 KB, cut down, while 999 show as 1 KB, since a file that is not empty
  // shows at least 1. A folder shows no size.
  EXPECT_EQ(Rows(1), (Names{"", "2 KB", "1 KB"}));
  EXPECT_EQ(Rows(2), (Names{"", "0", "0"}));
  EXPECT_EQ(list_.DammiFileSelezionato(), "");  // the first row is a folder
  list_.MuoviGiu();
  EXPECT_EQ(list_.DammiFileSelezionato(), "C:\\CNC\\A.PRG");
  list_.MuoviGiu();
  list_.MuoviGiu();  // at the last row: stays
  EXPECT_EQ(list_.DammiFileSelezionato(), "C:\\CNC\\b.prg");

  list_.Aggiorna();  // every entry of the top folder, the stack unchanged
  // Sub and c.txt appear because the reload ignores the *.PRG pattern, though the pattern stays on
  // the stack.
  EXPECT_EQ(Rows(), (Names{"Sub", "Zeta.PRG", "A.PRG", "b.prg", "c.txt"}));
  EXPECT_EQ(list_.PilaCartelle(), (std::vector<CString>{"C:\\CNC\\*.PRG"}));
  Select("Sub");
  list_.ApriSelezione();
  EXPECT_EQ(Rows(), (Names{"Folder Up", "Deep", "e.txt"}));
  EXPECT_TRUE(list_.IsCartellaSu(list_.topLevelItem(0)));
  EXPECT_EQ(list_.CartellaCorrente(), "C:\\CNC\\Sub\\");
  // The first sorted entry is selected, not the folder-up row.
  EXPECT_EQ(list_.currentItem()->text(0).toStdString(), "Deep");
  // Opens Deep without a Select, relying on the selection left by the load before.
  list_.ApriSelezione();
  EXPECT_EQ(Rows(), (Names{"Folder Up", "d.prg"}));
  EXPECT_EQ(list_.DammiFileSelezionato(), "C:\\CNC\\Sub\\Deep\\d.prg");
  EXPECT_EQ(Rows(1), (Names{"", "1 KB"}));
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(&list_, &enter);  // Enter on a file: nothing
  // Three levels: the top, Sub and Deep. Enter on d.prg must not have added a fourth.
  EXPECT_EQ(list_.PilaCartelle().size(), 3u);
  Select("Folder Up");
  EXPECT_EQ(list_.DammiFileSelezionato(), "");
  list_.ApriSelezione();
  Select("Folder Up");
  QApplication::sendEvent(&list_, &enter);  // Enter opens as a double click does
  // Back at the top the pattern on the stack applies again, so Sub and c.txt are gone.
  EXPECT_EQ(Rows(), (Names{"Zeta.PRG", "A.PRG", "b.prg"}));
  EXPECT_EQ(list_.PilaCartelle().size(), 1u);
}

TEST_F(ListFileTest, AHeaderClickSortsDescendingFirstThenAscendingAndFolderUpStaysOnTop) {
  folder_.Write("c/CNC/Sub/big.txt", std::string(7000, 'x'));
  std::filesystem::create_directories(folder_.File("c/CNC/Sub/Aaa"));
  ASSERT_EQ(list_.Crea("C:\\CNC\\Sub\\*.*", {0, 0, 400, 300}, page_.get()), 1);
  // No folder-up row, although Sub has a parent on the disk: the row depends on folders opened
  // from the list, and here Sub itself is the top.
  EXPECT_EQ(Rows(), (Names{"Aaa", "Deep", "big.txt", "e.txt"}));
  list_.OnColumnClick(1);  // descending: files largest first, then the folders
  // The two folders have no size to compare and keep the order Aaa, Deep in both directions.
  EXPECT_EQ(Rows(), (Names{"big.txt", "e.txt", "Aaa", "Deep"}));
  list_.OnColumnClick(1);
  EXPECT_EQ(Rows(), (Names{"Aaa", "Deep", "e.txt", "big.txt"}));
  list_.OnColumnClick(0);  // another column: descending again
  // Descending also turns the groups round, so files come before folders.
  EXPECT_EQ(Rows(), (Names{"e.txt", "big.txt", "Deep", "Aaa"}));
  // The direction holds for the next load; the folder-up item stays first.
  Select("Deep");
  list_.ApriSelezione();
  folder_.Write("c/CNC/Sub/Deep/a.prg", "a");
  // a.prg was written after the folder was loaded, so only a reload can list it.
  list_.Aggiorna();
  EXPECT_EQ(Rows(), (Names{"Folder Up", "d.prg", "a.prg"}));
  // The same column as the last click, though in another folder, so the direction flips to
  // ascending.
  list_.OnColumnClick(0);
  EXPECT_EQ(Rows(), (Names{"Folder Up", "a.prg", "d.prg"}));
}

TEST_F(ListFileTest, SizeTextsAndPatterns) {
  EXPECT_EQ(TestoDimensione(0, "0 KB"), "0 KB");
  EXPECT_EQ(TestoDimensione(1, "0 KB"), "1 KB");
  EXPECT_EQ(TestoDimensione(999, "0 KB"), "1 KB");
  EXPECT_EQ(TestoDimensione(1000, "0 KB"), "1 KB");
  EXPECT_EQ(TestoDimensione(2500, "0 KB"), "2 KB");
  EXPECT_EQ(TestoDimensione(0, ""), "");
  EXPECT_TRUE(CorrispondeAlPattern("a.prg", "*.PRG"));
  EXPECT_FALSE(CorrispondeAlPattern("a.prg.bak", "*.PRG"));
  // As on Windows, *.* matches a name without a dot as well.
  EXPECT_TRUE(CorrispondeAlPattern("README", "*.*"));
  EXPECT_TRUE(CorrispondeAlPattern("P12.PRG", "P??.prg"));
  EXPECT_FALSE(CorrispondeAlPattern("P1.PRG", "P??.prg"));
  // The star has to give up its first try: at the first "ab" the ? takes the c and "abd" is left
  // over, so it must stretch over "abc" instead.
  EXPECT_TRUE(CorrispondeAlPattern("abcabd", "*ab?"));
  EXPECT_FALSE(CorrispondeAlPattern(std::string(5000, 'a').c_str(), "*b*b*b*b*b"));
}

TEST_F(ListFileTest, AFolderThatCannotBeReadListsNothing) {
  // Crea still reports success for a folder that does not exist; only a null parent makes it
  // return 0.
  ASSERT_EQ(list_.Crea("C:\\NOWHERE\\*.PRG", {0, 0, 400, 300}, page_.get()), 1);
  EXPECT_EQ(list_.topLevelItemCount(), 0);
  EXPECT_EQ(list_.DammiFileSelezionato(), "");
  list_.MuoviGiu();
  EXPECT_EQ(list_.DammiFileSelezionato(), "");
  CListFile orphan;
  EXPECT_EQ(orphan.Crea("C:\\CNC\\*.PRG", {0, 0, 10, 10}, nullptr), 0);
}

TEST_F(ListFileTest, TheFolderUpImageIsTheLibrarysOwn) {
  ASSERT_EQ(list_.Crea("C:\\CNC\\Sub\\*.*", {0, 0, 400, 300}, page_.get()), 1);
  list_.Aggiorna();
  Select("Deep");
  list_.ApriSelezione();
  const QIcon icon = list_.topLevelItem(0)->icon(0);
  ASSERT_FALSE(icon.isNull());
  // Icons cannot be compared directly, so both are drawn at 16 by 16 and brought to one pixel
  // format first.
  EXPECT_EQ(icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32),
            RisorseLibreria()->Icon(1000).pixmap(16, 16).toImage().convertToFormat(
                QImage::Format_ARGB32));
}

}  // namespace
