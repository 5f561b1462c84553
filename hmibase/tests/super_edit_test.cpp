// The part-program editor: colouring, line marks, notices, line ends and the edit menu.
#include "hmibase/super_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <string>
#include <vector>

#include "hmibase/tests/view_fixture.h"

namespace {

using Blocks = std::vector<std::pair<int, int>>;

// Checks the part-program editor on two levels. The line parser is called directly with a start
// state and must return the expected colour blocks and end state. The other tests create a real
// editor inside a page that records its notices, then drive it with key events, commands and files
// in a temporary folder. Results are read from the editor, from the page's notices, from the saved
// bytes and, for colours, from a grabbed image. The keyword table below serves both levels.
char kG01[] = "G01";
// The table ends with a null pointer, since no length is passed along with it. The words are
// writable arrays because a string literal does not convert to char*.
char* kKeywords[] = {kG01, nullptr};
char kPi[] = "PI";
char* kConstants[] = {kPi, nullptr};

// Blocks are held as (start position, colour index) pairs, so a whole line can be compared at
// once.
struct Parsed {
  Blocks blocks;
  DWORD state;
};

// Parses one line twice, first with a block buffer and then with none, and checks that both give
// the same end state.
Parsed Parse(DWORD state, const std::string& line, char comment = ';') {
  // The buffer is sized from the line length and its size is passed on as the limit. Just the
  // first count entries are read afterwards.
  std::vector<mfc::TEXTBLOCK> blocks(
      static_cast<size_t>(mfc::TextBlockCapacity(static_cast<int>(line.size()))));
  int count = 0;
  Parsed out;
  out.state =
      ParseLineSuperEdit(state, line.data(), static_cast<int>(line.size()), kKeywords, kConstants,
                         comment, blocks.data(), static_cast<int>(blocks.size()), count);
  for (int i = 0; i < count; ++i)
    out.blocks.emplace_back(blocks[i].m_nCharPos, blocks[i].m_nColorIndex);
  // The state-only pass ends in the same state.
  int none = 0;
  EXPECT_EQ(ParseLineSuperEdit(state, line.data(), static_cast<int>(line.size()), kKeywords,
                               kConstants, comment, nullptr, 0, none),
            out.state)
      << line;
  return out;
}

// Short names keep each row of the table below readable as position and colour.
constexpr int N = mfc::COLORINDEX_NORMALTEXT, K = mfc::COLORINDEX_KEYWORD,
              C = mfc::COLORINDEX_COMMENT, U = mfc::COLORINDEX_NUMBER, S = mfc::COLORINDEX_STRING,
              D = mfc::COLORINDEX_PREPROCESSOR, T = mfc::COLORINDEX_CONSTANT;

TEST(ParseLineTest, BlocksAndEndStatesOfOneLine) {
  struct Case {
    DWORD in;
    std::string line;
    char comment;
    Blocks blocks;
    DWORD out;
  };
  // A line starting in state 0 opens with a normal block at 0, so a keyword at the start gives two
  // blocks at the same position. A word directly before a comment or quote gets no keyword block
  // there, as "G01;x" shows, while a single slash ends the word and it is coloured. A # counts as
  // preprocessor just as the first non-blank character. 0x1F is a number; 0X1F, 1_000 and X10 are
  // not.
  const Case cases[] = {
      {0, "", ';', {}, 0},
      {4 | 8 | 2, "", ';', {}, 4},
      {0, "G01 X10 ; rapid", ';', {{0, N}, {0, K}, {3, N}, {7, N}, {8, C}}, 0},
      {0, "G01 X10 ( rapid", '(', {{0, N}, {0, K}, {3, N}, {7, N}, {8, C}}, 0},
      {0, "G01;x", ';', {{0, N}, {3, C}}, 0},
      // Not tested at the quote; at the later blank, with what stood between.
      {0, "G01\"a\" G01", ';', {{0, N}, {3, S}, {6, N}, {6, N}, {7, K}}, 0},
      {0, "G01'a' X", ';', {{0, N}, {3, S}, {6, N}, {6, N}}, 0},
      {0, "G01/*c*/ G01", ';', {{0, N}, {3, C}, {8, N}, {8, N}, {9, K}}, 0},
      {0, "G01/2", ';', {{0, N}, {0, K}, {3, N}, {4, U}}, 0},
      {0, "X PI", ';', {{0, N}, {1, N}, {2, T}}, 0},
      {0, "X PI Y", ';', {{0, N}, {1, N}, {2, T}, {4, N}}, 0},
      {0, "  #x y", ';', {{0, N}, {2, D}}, 0},
      {0, "X1 #2", ';', {{0, N}, {2, N}, {4, U}}, 0},
      {0, "\"abc\\", ';', {{0, N}, {0, S}}, 8},
      {0, "\"abc", ';', {{0, N}, {0, S}}, 0},
      {8, "de\" X", ';', {{0, S}, {3, N}}, 0},
      {0, "X /* open", ';', {{0, N}, {1, N}, {2, C}}, 4},
      {4, "still */ G01", ';', {{0, C}, {8, N}, {9, K}}, 0},
      {0,
       "1.5e 0x1F 0X1F 1_000 X10 7",
       ';',
       {{0, N}, {0, U}, {4, N}, {5, U}, {9, N}, {14, N}, {20, N}, {24, N}, {25, U}},
       0},
      {0, "G01 ; note \\", ';', {{0, N}, {0, K}, {3, N}, {4, C}}, 1},
      {1, "rest", ';', {{0, C}, {0, C}}, 0},
      {0,
       "X\xe9"
       "1 G01",
       ';',
       {{0, N}, {1, N}, {2, U}, {3, N}, {4, K}},
       0},
  };
  // The row with \xe9 is written as two literals because a hex escape would otherwise take in the
  // following digit 1. It also covers a byte above 127 inside a word.
  for (const Case& c : cases) {
    const Parsed p = Parse(c.in, c.line, c.comment);
    EXPECT_EQ(p.blocks, c.blocks) << "line \"" << c.line << "\"";
    EXPECT_EQ(p.state, c.out) << "line \"" << c.line << "\"";
  }
}

// A page that records what its editor tells it.
class EditorPage : public tavix::testing::RecordingPage {
 public:
  using RecordingPage::RecordingPage;
  // The flag is kept in order of arrival: 1 when the text becomes modified, 0 when it matches the
  // saved state again.
  void EditModificato(int flag) override { notices.push_back(flag); }
  std::vector<int> notices;
};

// Receives the caret callback. The editor hands back the long given at registration, which here is
// the address of this object, so the function has to be static.
struct Caret {
  std::vector<std::pair<int, int>> calls;
  static void Record(long data, int character, int line) {
    reinterpret_cast<Caret*>(data)->calls.emplace_back(character, line);
  }
};

class SuperEditTest : public tavix::testing::ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    editorPage_ = std::make_unique<EditorPage>(&dati_, "TestPage.dll", std::vector<CString>{});
    editorPage_->resize(640, 520);
    editorPage_->show();
    edit_ = new CSuperEdit;
    // The keyword table is set before the window is created.
    edit_->SetKeywordList(kKeywords);
    ASSERT_EQ(edit_->Crea({0, 0, 400, 300}, editorPage_.get()), 1);
  }
  std::string Host(const std::string& relative) { return folder_.File("c/" + relative); }
  // Sends the whole text as a single key press with key code 0. sendEvent returns after the event
  // is handled, so a test can check the result on the next line.
  void Type(const QString& text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(edit_, &press);
  }
  // A window whose client area shows that many whole lines.
  void ShowLines(int lines) {
    // The frame is what the widget needs beyond its text area. Adding it makes the viewport
    // exactly the given number of lines high.
    const int frame = edit_->height() - edit_->viewport()->height();
    edit_->resize(400, lines * edit_->GetLineHeight() + frame);
    ASSERT_EQ(edit_->GetScreenLines(), lines);
  }

  std::unique_ptr<EditorPage> editorPage_;
  CSuperEdit* edit_ = nullptr;  // the page's child
};

TEST_F(SuperEditTest, TheExecutionLineIsCentredOnceAndMarksStayInRange) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "N" + std::to_string(i) + "\r\n";
  // The last CR LF is cut off, because a final line end would count as a further empty line and
  // give 201.
  folder_.Write("c/CNC/LONG.PRG", text.substr(0, text.size() - 2));
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\LONG.PRG"), 1);
  ASSERT_EQ(edit_->DammiNumeroLinee(), 200);
  ShowLines(20);
  edit_->EvidenziaLinea(3);
  EXPECT_EQ(edit_->GetTopLine(), 0);
  edit_->EvidenziaLinea(100);
  // The line is placed in the middle: 100 minus half of the 20 visible lines gives 90.
  EXPECT_EQ(edit_->GetTopLine(), 90);
  edit_->ScrollToLine(90);
  edit_->EvidenziaLinea(100);  // already in the middle: no scroll
  EXPECT_EQ(edit_->GetTopLine(), 90);
  // Lines count from 0, so 199 is the last one and 200 is already outside.
  edit_->EvidenziaLinea(200);  // past the end: the mark stays
  auto* buffer = edit_->Buffer();
  EXPECT_EQ(buffer->FindNextLineWithFlag(0, mfc::LF_EXECUTION), 100);
  EXPECT_EQ(buffer->FindNextLineWithFlag(101, mfc::LF_EXECUTION), -1);  // one at a time
  edit_->RemoveExecutionLine(100);
  EXPECT_EQ(buffer->FindNextLineWithFlag(0, mfc::LF_EXECUTION), -1);

  edit_->SetBreakPoint(5, true);
  edit_->SetBreakPoint(7, true);
  edit_->SetBreakPoint(5, false);
  // Setting a mark outside 0 to 199 is ignored, and asking for one there gives false.
  edit_->SetBreakPoint(-1, true);
  edit_->SetBreakPoint(200, true);
  EXPECT_FALSE(edit_->GetBreakPoint(5));
  EXPECT_TRUE(edit_->GetBreakPoint(7));
  EXPECT_FALSE(edit_->GetBreakPoint(-1));
  EXPECT_FALSE(edit_->GetBreakPoint(200));

  edit_->Goto(150);
  EXPECT_EQ(edit_->GetCursorPos(), QPoint(0, 150));
  EXPECT_EQ(edit_->GetTopLine(), 140);
  edit_->Goto(500);
  EXPECT_EQ(edit_->GetCursorPos(), QPoint(0, 150));
  // Marks do not survive a load.
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\LONG.PRG"), 1);
  EXPECT_FALSE(edit_->GetBreakPoint(7));
}

TEST_F(SuperEditTest, ThePageHearsOfEditsUndoLoadsSavesAndFocus) {
  CSuperEdit orphan;  // no window: no document
  EXPECT_EQ(orphan.Crea({0, 0, 10, 10}, nullptr), 0);
  EXPECT_EQ(orphan.GetDocument(), nullptr);
  EXPECT_EQ(orphan.LeggiFile("C:\\CNC\\A.PRG"), 0);
  EXPECT_EQ(edit_->Crea({0, 0, 10, 10}, editorPage_.get()), 0);  // created once
  EXPECT_TRUE(editorPage_->notices.empty());                     // the text Crea makes says nothing
  Type("G");
  EXPECT_EQ(editorPage_->notices, (std::vector<int>{1}));
  ASSERT_EQ(edit_->Nuovo(), 1);
  // Nuovo reports 0 because the new text counts as unmodified.
  EXPECT_EQ(editorPage_->notices, (std::vector<int>{1, 0}));
  Type("X");
  EXPECT_EQ(editorPage_->notices.back(), 1);
  edit_->OnCommand(mfc::ID_EDIT_UNDO);  // back to the saved text
  EXPECT_EQ(editorPage_->notices.back(), 0);
  edit_->OnCommand(mfc::ID_EDIT_REDO);
  EXPECT_EQ(editorPage_->notices.back(), 1);

  folder_.Write("c/CNC/A.PRG", "G01 X1\r\nG01 X2");
  editorPage_->notices.clear();
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\A.PRG"), 1);
  // A load reports 1 while the text is being replaced and then 0, so the page must go by the last
  // notice.
  EXPECT_EQ(editorPage_->notices, (std::vector<int>{1, 0}));
  Type("Z");
  EXPECT_EQ(edit_->ScriviFile("C:\\CNC\\A.PRG"), 1);
  EXPECT_EQ(editorPage_->notices.back(), 0);
  // A save that fails keeps the text modified.
  Type("Y");
  // A directory with the target's name makes opening the file for writing fail.
  std::filesystem::create_directories(Host("CNC/ADIR"));
  EXPECT_EQ(edit_->ScriviFile("C:\\CNC\\ADIR"), 0);
  EXPECT_TRUE(edit_->GetDocument()->IsModified());
  // A file that cannot be opened: 0 and the text as it was.
  const CString before = edit_->GetLineChars(0);
  EXPECT_EQ(edit_->LeggiFile("C:\\CNC\\MISSING.PRG"), 0);
  EXPECT_EQ(edit_->GetLineChars(0), before);

  edit_->setFocus();
  QApplication::processEvents();
  // The focus events are sent directly, so the check does not depend on the window system giving
  // this window the focus.
  QFocusEvent in(QEvent::FocusIn);
  QApplication::sendEvent(edit_, &in);
  EXPECT_TRUE(editorPage_->EditAttivo());
  QFocusEvent out(QEvent::FocusOut);
  QApplication::sendEvent(edit_, &out);
  EXPECT_FALSE(editorPage_->EditAttivo());
}

TEST_F(SuperEditTest, FilesKeepTheirLineEndsAndANewTextIsCrLf) {
  folder_.Write("c/CNC/DOS.PRG", "A\r\nB\xe9\r\n");
  folder_.Write("c/CNC/UNIX.PRG", "A\nB\n");
  // The length is given because the text contains a zero byte, where the constructor without a
  // length would stop.
  folder_.Write("c/CNC/BIN.PRG", std::string("\x01\x02\0\xff", 4));
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\DOS.PRG"), 1);
  // Two line ends give three lines, the last one empty. That empty line is what brings the final
  // CR LF back on saving, and the byte \xe9 comes through unchanged.
  EXPECT_EQ(edit_->DammiNumeroLinee(), 3);
  EXPECT_EQ(edit_->GetLineChars(1), "B\xe9");
  ASSERT_EQ(edit_->ScriviFile("C:\\CNC\\DOS2.PRG"), 1);
  EXPECT_EQ(win32::testing::TempFolder::Read(Host("CNC/DOS2.PRG")), "A\r\nB\xe9\r\n");
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\UNIX.PRG"), 1);
  ASSERT_EQ(edit_->ScriviFile("C:\\CNC\\UNIX2.PRG"), 1);
  EXPECT_EQ(win32::testing::TempFolder::Read(Host("CNC/UNIX2.PRG")), "A\nB\n");
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\BIN.PRG"), 1);  // loads as text
  edit_->Nuovo();
  Type("N1");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(edit_, &enter);
  Type("N2");
  ASSERT_EQ(edit_->ScriviFile("C:\\CNC\\NEW.PRG"), 1);
  // Return gives CR LF in a new text, and no line end is added after the last line.
  EXPECT_EQ(win32::testing::TempFolder::Read(Host("CNC/NEW.PRG")), "N1\r\nN2");
  // Read-only holds across a load and Nuovo clears it.
  edit_->SetReadOnly(true);
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\DOS.PRG"), 1);
  EXPECT_TRUE(edit_->isReadOnly());
  edit_->Nuovo();
  EXPECT_FALSE(edit_->isReadOnly());
  edit_->Pulisci();
  // After Pulisci there is no line at all, not even an empty one.
  EXPECT_EQ(edit_->DammiNumeroLinee(), 0);
}

TEST_F(SuperEditTest, TheCaretCallbackFollowsEveryCaretUpdate) {
  Caret caret;
  edit_->AssegnaCallBackCurPos(reinterpret_cast<void*>(&Caret::Record),
                               reinterpret_cast<long>(&caret));
  Type("G0");
  ASSERT_FALSE(caret.calls.empty());
  EXPECT_EQ(caret.calls.back(), (std::pair{2, 0}));
  edit_->OnCommand(mfc::ID_EDIT_SELECT_ALL);
  EXPECT_TRUE(edit_->IsSelection());
  QPoint start, end;
  // Points hold the character in x and the line in y. The end lies after the last selected
  // character, so 0 to 2 covers "G0".
  edit_->GetSelection(start, end);
  EXPECT_EQ(start, QPoint(0, 0));
  EXPECT_EQ(end, QPoint(2, 0));
  CString text;
  edit_->GetText(start, end, text);
  EXPECT_EQ(text, "G0");
  // A null function removes the callback. The caret command below then has to leave the number of
  // recorded calls unchanged.
  edit_->AssegnaCallBackCurPos(nullptr, 0);
  const size_t calls = caret.calls.size();
  edit_->OnCommand(mfc::ID_EDIT_TEXT_END);
  EXPECT_EQ(caret.calls.size(), calls);
}

TEST_F(SuperEditTest, TheMenuCarriesTheKitsCommandsAndBookmarksFindAndReplaceWork) {
  const std::unique_ptr<QMenu> menu = MenuModifica(editorPage_.get());
  std::vector<int> ids;
  // Separators and submenus carry no command of their own, so they are skipped and the remaining
  // ids are compared in menu order.
  for (QAction* action : menu->actions())
    if (!action->isSeparator() && !action->menu()) ids.push_back(action->data().toInt());
  EXPECT_EQ(ids, (std::vector<int>{57643, 57644, 57635, 57634, 57637, 37000, 57642, 57636, 57640,
                                   37126, 57641}));
  EXPECT_EQ(menu->actions().front()->text().toStdString(), "Ann&ulla\tCtrl+Z");

  folder_.Write("c/CNC/F.PRG", "G01 X1\r\nG00 X2\r\nG01 X3");
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\F.PRG"), 1);
  edit_->SetCursorPos(QPoint(0, 2));
  // Bookmark commands are numbered from a base, and the same offset, here 4, sets a bookmark and
  // jumps to it.
  edit_->OnCommand(mfc::ID_EDIT_TOGGLE_BOOKMARK0 + 4);
  edit_->SetCursorPos(QPoint(0, 0));
  edit_->OnCommand(mfc::ID_EDIT_GO_BOOKMARK0 + 4);
  EXPECT_EQ(edit_->GetCursorPos().y(), 2);
  EXPECT_TRUE(edit_->FindText("g00", false, false));
  EXPECT_EQ(edit_->GetCursorPos(), QPoint(3, 1));
  // The hook has to be in place before the command, which opens the dialog modally. It fills in
  // the search text and the replacement and confirms.
  mfc::Dialog::SetModalHook([](mfc::Dialog& d) {
    d.Item<QLineEdit>(1152)->setText("G01");
    d.Item<QLineEdit>(1153)->setText("G02");
    d.OnOK();
  });
  edit_->OnCommand(mfc::ID_EDIT_REPLACE);
  EXPECT_EQ(edit_->GetLineChars(0), "G02 X1");
  EXPECT_EQ(edit_->GetLineChars(2), "G02 X3");
  edit_->OnCommand(mfc::ID_EDIT_UNDO);  // one step
  EXPECT_EQ(edit_->GetLineChars(0), "G01 X1");
  EXPECT_EQ(edit_->GetLineChars(2), "G01 X3");
  // The output file is named before the print command, so the test can look for the result on
  // disk.
  edit_->m_strPrintFile = Host("print.pdf");
  edit_->OnCommand(mfc::ID_FILE_PRINT);
  EXPECT_TRUE(std::filesystem::exists(Host("print.pdf")));
}

TEST_F(SuperEditTest, KeywordsCommentsAndTheExecutionLineShowInTheirColours) {
  folder_.Write("c/CNC/C.PRG", "G01 X10 ; rapid\r\nG01 X20");
  ASSERT_EQ(edit_->LeggiFile("C:\\CNC\\C.PRG"), 1);
  edit_->EvidenziaLinea(1);
  const QImage image = tavix::testing::Grab(edit_);
  QDir().mkpath(HMIBASE_SCREENS);
  image.save(HMIBASE_SCREENS "/editor.png");
  const int h = edit_->GetLineHeight();
  // The image covers the whole widget, so the first text line starts below the viewport's offset
  // plus the document margin.
  const int top = edit_->viewport()->y() + static_cast<int>(edit_->document()->documentMargin());
  const QRect first(0, top, 400, h), second(0, top + h, 400, h);
  using tavix::testing::CountColour;
  // Text gives just a few pixels of its exact colour, hence the low limit of 5. A filled line
  // background must give more than 300.
  EXPECT_GT(CountColour(image, 0x0000FF, first), 5);   // keyword
  EXPECT_GT(CountColour(image, 0x008000, first), 5);   // comment
  EXPECT_EQ(CountColour(image, 0x0000FF, second), 0);  // the execution line: white on green
  // Comments and the execution background share this green. The higher limit is what tells a
  // filled line from coloured letters.
  EXPECT_GT(CountColour(image, 0x008000, second), 300);
  EXPECT_GT(CountColour(image, 0xFFFFFF, second), 5);
  // Execution wins over a breakpoint.
  edit_->SetBreakPoint(1, true);
  EXPECT_EQ(CountColour(tavix::testing::Grab(edit_), 0xFF0000, second), 0);
  // Both marks stay on the line together: once the execution mark is gone, the breakpoint's red
  // appears without being set again.
  edit_->RemoveExecutionLine(1);
  EXPECT_GT(CountColour(tavix::testing::Grab(edit_), 0xFF0000, second), 300);
}

}  // namespace
