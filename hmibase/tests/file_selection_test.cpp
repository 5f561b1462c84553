// The file chooser on the scratch drive C:, driven through its modal hook.
#include "hmibase/file_selection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "hmibase/tests/tavix_fixture.h"
#include "platform/mfc/messages.h"
#include "platform/win32/profile_file.h"

namespace {

using Names = std::vector<std::string>;

// Each test runs CFileSelection on a small folder tree that stands for drive C:, with a modal hook
// playing the operator. The hook's callback picks a folder in Albero, which fills Lista, selects
// files or types a name, and ends with OnOK or OnCancel. After DoModal returns, the test reads the
// chosen paths from the chooser. The last folder lives in calvorin.ini and links one run to the
// next: tests preset it before a run or read it back with LastFolder. TearDown checks that the
// process's current folder is unchanged.
class FileSelectionTest : public tavix::testing::TavixTest {
 protected:
  void SetUp() override {
    TavixTest::SetUp();
    Install();
    ASSERT_TRUE(dati_.CaricaParametri());
    // The sizes matter to the size column: 2500 bytes show as 2 KB, 999 and even a single byte as
    // 1 KB, and an empty file as blank.
    folder_.Write("c/CNC/a.prg", std::string(2500, 'x'));
    folder_.Write("c/CNC/B.PRG", "");
    // This name and c.backup.prg have two dots. The extension counts from the first one, giving
    // .prg.bak and .backup.prg, so a .PRG filter leaves both out.
    folder_.Write("c/CNC/a.prg.bak", "x");
    folder_.Write("c/CNC/c.backup.prg", "x");
    folder_.Write("c/CNC/note.txt", std::string(999, 'x'));
    folder_.Write("c/CNC/Sub/z.prg", "z");
    std::filesystem::create_directories(folder_.File("c/.hidden"));
    // calvorin.ini is kept in this folder.
    std::filesystem::create_directories(folder_.File("c/VelomarchStation/Utente"));
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    cwd_ = here;
  }
  void TearDown() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // A mismatch is reported without leaving the method, so the base teardown still runs.
    EXPECT_EQ(std::string(here), cwd_) << "the chooser changed the current folder";
    TavixTest::TearDown();
  }
  // Rows come in the order shown, so comparing them checks the sorting as well as the content.
  static Names Rows(const QTreeWidget* list, int column = 0) {
    Names rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      rows.push_back(list->topLevelItem(i)->text(column).toStdString());
    return rows;
  }
  static Names Children(const QTreeWidgetItem* item) {
    Names rows;
    for (int i = 0; i < item->childCount(); ++i)
      rows.push_back(item->child(i)->text(0).toStdString());
    return rows;
  }
  // Names are matched exactly, case included, and one that is not listed is passed over without a
  // failure. Items are selected in list order, whatever the order of names.
  static void Select(QTreeWidget* list, const std::vector<std::string>& names) {
    list->clearSelection();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      for (const std::string& name : names)
        if (list->topLevelItem(i)->text(0).toStdString() == name)
          list->topLevelItem(i)->setSelected(true);
    }
  }
  std::string LastFolder() const {
    char buffer[128] = {};
    // The default tells a missing key from one stored with an empty value.
    win32::GetPrivateProfileString("FileSelection", "UltimoPathScelto", "<none>", buffer,
                                   sizeof buffer, "C:\\VelomarchStation\\Utente\\calvorin.ini");
    return buffer;
  }
  // The hook refers to drive, which lives only as long as this call, so start every chooser
  // through Run. The cast also requires that the modal dialog is a CFileSelection.
  int Run(CFileSelection& chooser, const std::function<void(CFileSelection&)>& drive) {
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) { drive(static_cast<CFileSelection&>(d)); });
    return chooser.DoModal();
  }

  CDatiGlobali dati_;
  std::string cwd_;
};

TEST_F(FileSelectionTest, TheExtensionFromTheFirstDotFiltersAndTheChoiceComesBackInWindowsForm) {
  // With false the chooser returns one file; the one built with true further down returns several.
  CFileSelection chooser(false, &dati_);
  chooser.AddFileType("Part program (*.PRG)|.PRG");
  chooser.AddFileType("no bar is ignored");
  chooser.AddFileType("Text|.txt");
  const int result = Run(chooser, [&](CFileSelection& d) {
    // Three types were added, but the one without a bar makes no entry.
    EXPECT_EQ(d.Tipi()->count(), 2);
    ASSERT_EQ(d.Albero()->topLevelItemCount(), 1);  // the registry's one drive
    QTreeWidgetItem* drive = d.Albero()->topLevelItem(0);
    EXPECT_EQ(drive->text(0).toStdString(), "C:");
    EXPECT_EQ(LastFolder(), "");  // the empty default written back
    d.OnOK();                     // nothing listed: stays open
    EXPECT_TRUE(d.Running());
    d.Tipi()->setCurrentIndex(1);  // before any listing: nothing
    EXPECT_EQ(d.Lista()->topLevelItemCount(), 0);
    d.Tipi()->setCurrentIndex(0);
    // The search ignores case: this lower-case path finds CNC, and the folder is then stored under
    // its name on disk.
    QTreeWidgetItem* cnc = d.CercaCartella("C:\\cnc\\");
    ASSERT_NE(cnc, nullptr);
    EXPECT_EQ(Children(drive), (Names{"CNC", "VelomarchStation"}));  // no dot folders
    d.Albero()->setCurrentItem(cnc);
    // The folder is stored as soon as it is selected, before any OK.
    EXPECT_EQ(LastFolder(), "C:\\CNC\\");
    // The filter ignores case, so .PRG accepts a.prg too. Before any column click, capitals sort
    // ahead of small letters.
    EXPECT_EQ(Rows(d.Lista()), (Names{"B.PRG", "a.prg"}));
    EXPECT_EQ(Rows(d.Lista(), 1), (Names{"", "2 KB"}));  // an empty file has no size
    d.Tipi()->setCurrentIndex(1);                        // after a listing: refilled at once
    EXPECT_EQ(Rows(d.Lista()), (Names{"note.txt"}));
    EXPECT_EQ(Rows(d.Lista(), 1), (Names{"1 KB"}));
    d.Tipi()->setCurrentIndex(0);
    Select(d.Lista(), {"a.prg", "B.PRG"});  // single selection: the list takes one
    d.OnOK();
  });
  ASSERT_EQ(result, mfc::IDOK);
  EXPECT_EQ(chooser.GetPath(), "C:\\CNC\\");
  std::vector<CString> paths;
  chooser.GetPathsNames(paths);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(chooser.GetPathName(), paths[0]);
  // Of the two names given to Select, the result is the one higher in the list.
  EXPECT_EQ(chooser.GetPathName(), "C:\\CNC\\B.PRG");
  EXPECT_EQ(chooser.m_strPathAlbero, "C:\\CNC\\");

  // The next chooser reopens there; a cancel keeps nothing of its run.
  CFileSelection again(true, &dati_);
  again.AddFileType("Part program (*.PRG)|.PRG");
  ASSERT_EQ(Run(again,
                [&](CFileSelection& d) {
                  EXPECT_EQ(Rows(d.Lista()), (Names{"B.PRG", "a.prg"}));
                  Select(d.Lista(), {"a.prg", "B.PRG"});
                  d.OnOK();
                }),
            mfc::IDOK);
  std::vector<CString> names;
  again.GetFilesNames(names);
  EXPECT_EQ(names, (std::vector<CString>{"B.PRG", "a.prg"}));  // list order
  EXPECT_EQ(Run(again, [](CFileSelection& d) { d.OnCancel(); }), mfc::IDCANCEL);
  // The cancelled run leaves the earlier choice in place, and with two files chosen this gives the
  // first.
  EXPECT_EQ(again.GetFileName(), "B.PRG");
}

TEST_F(FileSelectionTest, ColumnsSortAscendingThenDescendingAndTheOrderHoldsOnRefill) {
  CFileSelection chooser(false, &dati_);
  Run(chooser, [&](CFileSelection& d) {
    d.Albero()->setCurrentItem(d.CercaCartella("C:\\CNC\\"));
    // No type was added, so all five files of CNC are listed, but not its subfolder.
    EXPECT_EQ(Rows(d.Lista()), (Names{"B.PRG", "a.prg", "a.prg.bak", "c.backup.prg", "note.txt"}));
    d.OnColumnClick(1);
    // The first click on a column sorts ascending, with the empty file below 1 KB; a second click
    // on it reverses the order.
    EXPECT_EQ(Rows(d.Lista(), 1), (Names{"", "1 KB", "1 KB", "1 KB", "2 KB"}));
    d.OnColumnClick(1);
    EXPECT_EQ(Rows(d.Lista(), 1), (Names{"2 KB", "1 KB", "1 KB", "1 KB", ""}));
    d.OnColumnClick(0);
    // Coming from another column, the sort starts ascending again. A click on the name column
    // ignores case, so B.PRG now falls between the a and c files, unlike in the first listing.
    EXPECT_EQ(Rows(d.Lista()), (Names{"a.prg", "a.prg.bak", "B.PRG", "c.backup.prg", "note.txt"}));
    d.OnColumnClick(3);  // all written now: equal, the order stays
    EXPECT_EQ(Rows(d.Lista()), (Names{"a.prg", "a.prg.bak", "B.PRG", "c.backup.prg", "note.txt"}));
    // Column 3 was sorted last, so the first click gives ascending and the second descending.
    d.OnColumnClick(0);
    d.OnColumnClick(0);
    // Leaving the folder and coming back forces the list to be filled anew.
    d.Albero()->setCurrentItem(d.CercaCartella("C:\\"));
    d.Albero()->setCurrentItem(d.CercaCartella("C:\\CNC\\"));
    EXPECT_EQ(Rows(d.Lista()).front(), "note.txt");  // still descending by name
    d.OnCancel();
  });
}

TEST_F(FileSelectionTest, ALastFolderThatIsGoneStopsAtItsNearestAncestor) {
  // The entry must be stored before the chooser runs, because that is when it picks its starting
  // folder.
  win32::WritePrivateProfileString("FileSelection", "UltimoPathScelto", "C:\\CNC\\Gone\\Deeper\\",
                                   "C:\\VelomarchStation\\Utente\\calvorin.ini");
  CFileSelection chooser(false, &dati_);
  Run(chooser, [&](CFileSelection& d) {
    ASSERT_NE(d.Albero()->currentItem(), nullptr);
    // Neither Gone nor Deeper exists, so the walk down the stored path ends at CNC, whose files
    // are listed.
    EXPECT_EQ(d.Albero()->currentItem()->text(0).toStdString(), "CNC");
    EXPECT_EQ(Rows(d.Lista()).size(), 5u);
    d.OnCancel();
  });
}

TEST_F(FileSelectionTest, ARootFolderLeavesTheLastFolderAloneAndAFolderMayBeChosen) {
  win32::WritePrivateProfileString("FileSelection", "UltimoPathScelto", "C:\\VelomarchStation\\",
                                   "C:\\VelomarchStation\\Utente\\calvorin.ini");
  CFileSelection chooser(false, &dati_);
  // The root replaces the drives at the top of the tree and is also the starting folder, whatever
  // calvorin.ini says.
  chooser.m_strCartellaRadice = "C:\\CNC\\";
  chooser.m_bSoloCartella = 1;
  chooser.AddFileType("Part program (*.PRG)|.PRG");
  ASSERT_EQ(Run(chooser,
                [&](CFileSelection& d) {
                  ASSERT_EQ(d.Albero()->topLevelItemCount(), 1);
                  EXPECT_EQ(d.Albero()->topLevelItem(0)->text(0).toStdString(), "CNC");
                  EXPECT_EQ(Rows(d.Lista()), (Names{"B.PRG", "a.prg"}));
                  // With a root set, tree paths begin with the root's own name, not with the
                  // drive.
                  QTreeWidgetItem* sub = d.CercaCartella("CNC\\Sub\\");
                  ASSERT_NE(sub, nullptr);
                  d.Albero()->setCurrentItem(sub);
                  d.Lista()->clearSelection();
                  d.OnOK();  // a folder without a file
                }),
            mfc::IDOK);
  // The tree path starts at the root's name, while GetPath gives the full path with its drive.
  EXPECT_EQ(chooser.m_strPathAlbero, "CNC\\Sub\\");
  EXPECT_EQ(chooser.GetPath(), "C:\\CNC\\Sub\\");
  EXPECT_EQ(chooser.GetPathName(), "");
  EXPECT_EQ(chooser.m_bSoloCartella, 1);
  EXPECT_EQ(LastFolder(), "C:\\VelomarchStation\\");

  ASSERT_EQ(Run(chooser,
                [&](CFileSelection& d) {
                  d.Albero()->setCurrentItem(d.CercaCartella("CNC\\Sub\\"));
                  Select(d.Lista(), {"z.prg"});
                  d.OnOK();
                }),
            mfc::IDOK);
  EXPECT_EQ(chooser.GetPathName(), "C:\\CNC\\Sub\\z.prg");
  // The flag is a result as well as a setting: it stays 1 when a folder was chosen and drops to 0
  // when a file was.
  EXPECT_EQ(chooser.m_bSoloCartella, 0);  // files were chosen
  EXPECT_EQ(LastFolder(), "C:\\VelomarchStation\\");
}

TEST_F(FileSelectionTest, WithoutTypesEveryFileIsOffered) {
  CFileSelection chooser(false, &dati_);
  Run(chooser, [&](CFileSelection& d) {
    ASSERT_EQ(d.Tipi()->count(), 1);
    EXPECT_EQ(d.Tipi()->itemText(0).toStdString(), "All Files (*.*)");
    d.OnCancel();
  });
  // Nothing was ever chosen, so both getters return empty text.
  EXPECT_EQ(chooser.GetPathName(), "");
  EXPECT_EQ(chooser.GetFileName(), "");
}

// Saving: the name typed in the selected folder, the default extension added to a name
// without a dot; a file of that name (in any case) is replaced only when the operator says
// so; an empty name, one that is no file name and a folder gone keep the chooser open.
TEST_F(FileSelectionTest, SavingTakesTheTypedNameAndAsksBeforeReplacing) {
  std::vector<std::string> boxes;
  int answer = mfc::IDNO;
  // Stands in for the message box: it records the text and gives the answer set for the current
  // case. It refers to locals of this test, so it has to be removed before they go.
  mfc::SetMessageBoxSeam([&](QWidget*, const CString& text, const CString&, unsigned) {
    boxes.push_back(text.Str());
    return answer;
  });
  CFileSelection chooser(false, &dati_);
  chooser.m_bSalva = true;
  chooser.m_strEstensione = ".PRG";
  chooser.AddFileType("Part program (*.PRG)|.PRG");
  // DXF1 has no dot and becomes DXF1.PRG, while " nota.txt " is only trimmed. Typing b.prg meets
  // the existing B.PRG, and after a yes the path keeps the case as typed.
  struct Case {
    const char* typed;
    int answer;
    const char* path;  // null: the chooser stays open
    const char* box;   // what the one message says, null for none
  } cases[] = {
      {"DXF1", mfc::IDNO, "C:\\CNC\\DXF1.PRG", nullptr},
      {" nota.txt ", mfc::IDNO, "C:\\CNC\\nota.txt", nullptr},
      {"", mfc::IDYES, nullptr, nullptr},
      {"a\\b", mfc::IDYES, nullptr, "non valido"},
      {"c:d", mfc::IDYES, nullptr, "non valido"},
      {"..", mfc::IDYES, nullptr, "non valido"},
      {"x\ty", mfc::IDYES, nullptr, "non valido"},
      {"Sub.", mfc::IDYES, nullptr, "non valido"},  // a folder of that name
      {"b.prg", mfc::IDNO, nullptr, "C:\\CNC\\b.prg esiste"},
      {"b.prg", mfc::IDYES, "C:\\CNC\\b.prg", "C:\\CNC\\b.prg esiste"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
    boxes.clear();
    answer = c.answer;
    // Sub. already contains a dot, so no extension is added and the typed name meets this folder.
    // It is made and removed in each round.
    std::filesystem::create_directories(folder_.File("c/CNC/Sub."));
    const int result = Run(chooser, [&](CFileSelection& d) {
      // Visibility is asked relative to the dialog, so the answer does not depend on whether the
      // dialog itself is on screen.
      ASSERT_TRUE(d.Nome()->isVisibleTo(&d));
      d.Albero()->setCurrentItem(d.CercaCartella("C:\\CNC\\"));
      d.Nome()->setText(c.typed);
      d.OnOK();
      // A refused name leaves the chooser running, and the cancel turns that into the IDCANCEL
      // expected below.
      if (d.Running()) d.OnCancel();
    });
    std::filesystem::remove(folder_.File("c/CNC/Sub."));
    EXPECT_EQ(result, c.path ? mfc::IDOK : mfc::IDCANCEL);
    // Checked only after an OK, since a cancelled run still reports the path chosen earlier.
    if (c.path) EXPECT_EQ(chooser.GetPathName(), c.path);
    if (!c.box) {
      EXPECT_TRUE(boxes.empty()) << boxes.front();
    } else {
      // Exactly one message: an invalid name is not followed by the question about replacing.
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_NE(boxes[0].find(c.box), std::string::npos) << boxes[0];
    }
  }
  // A listed file's name fills the name in; a folder that went meanwhile is refused.
  boxes.clear();
  EXPECT_EQ(Run(chooser,
                [&](CFileSelection& d) {
                  d.Albero()->setCurrentItem(d.CercaCartella("C:\\CNC\\Sub\\"));
                  Select(d.Lista(), {"z.prg"});
                  EXPECT_EQ(d.Nome()->text().toStdString(), "z.prg");
                  // The folder goes after its listing was filled, so OnOK has to look at the disk
                  // again and not rely on the tree.
                  std::filesystem::remove_all(folder_.File("c/CNC/Sub"));
                  d.OnOK();
                  EXPECT_TRUE(d.Running());
                  d.OnCancel();
                }),
            mfc::IDCANCEL);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Cartella inesistente"), std::string::npos) << boxes[0];
  // Removes the seam, which still refers to boxes and answer.
  mfc::SetMessageBoxSeam({});
  // A chooser that opens files shows no name.
  CFileSelection opener(false, &dati_);
  Run(opener, [](CFileSelection& d) {
    EXPECT_FALSE(d.Nome()->isVisibleTo(&d));
    d.OnCancel();
  });
}

}  // namespace
