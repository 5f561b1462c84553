// The library's helpers and small dialogs.
#include "hmibase/helpers.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "hmibase/keyboard_hook.h"
#include "hmibase/library_dialogs.h"
#include "hmibase/tests/tavix_fixture.h"
#include "platform/mfc/messages.h"
#include "platform/win32/keyboard_hook.h"

namespace {

TEST(ArrotondaTest, HalvesGoAwayFromZero) {
  // The halves tell this rule from its neighbours: round-half-to-even would give 2 for 2.5, and
  // floor(x + 0.5) would give -2 for -2.5.
  const std::pair<double, long> cases[] = {{2.5, 3}, {-2.5, -3}, {2.4, 2}, {-0.5, -1}, {0.49, 0},
                                           {0.0, 0}, {-2.4, -2}, {7.0, 7}, {-7.0, -7}, {0.5, 1}};
  for (const auto& [x, expected] : cases) EXPECT_EQ(Arrotonda(x), expected) << x;
}

TEST(BstrToAnsiTest, ConvertsAndNeverWritesPastTheTarget) {
  EXPECT_EQ(BstrToAnsi(BSTR()), "");
  // The accented letter comes back as the single byte E9, so the result is in a one-byte Western
  // code page; UTF-8 would need two bytes for it.
  EXPECT_EQ(BstrToAnsi(BSTR("Perché")), "Perch\xE9");
  char target[6];
  // The filler makes a write past the limit visible. With a limit of 4 the ten letters are cut to
  // three plus the NUL, and target[4], the first byte after the limit, must still hold its x.
  std::memset(target, 'x', sizeof target);
  BstrToAnsi(BSTR("abcdefghij"), target, 4);
  EXPECT_STREQ(target, "abc");
  EXPECT_EQ(target[4], 'x');
  BstrToAnsi(BSTR("abc"), target, 0);  // nothing to write into
  // The text of the earlier call is still there: with a limit of 0 not even a NUL is written.
  EXPECT_STREQ(target, "abc");
  BstrToAnsi(BSTR(), target, sizeof target);
  EXPECT_STREQ(target, "");
}

TEST(LogNTEventTest, CapsTheTextAndReportsTheType) {
  std::vector<std::pair<int, std::string>> seen;
  // The sink holds a reference to the local vector, so it has to be taken out before the test
  // ends; a later log call would otherwise write into a dead object.
  SetEventLogSink(
      [&](int priority, const std::string& text) { seen.emplace_back(priority, text); });
  EXPECT_TRUE(LogNTEvent("breve", EVENTLOG_ERROR_TYPE, 7));
  EXPECT_TRUE(LogNTEvent(std::string(40000, 'a').c_str(), EVENTLOG_WARNING_TYPE, 8));
  // A null text is logged as an empty one and still counts as success.
  EXPECT_TRUE(LogNTEvent(nullptr, EVENTLOG_INFORMATION_TYPE, 9));
  SetEventLogSink({});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>(LOG_ERR, "breve")));
  EXPECT_EQ(seen[1].first, LOG_WARNING);
  EXPECT_EQ(seen[1].second.size(), kLogNTEventMaxChars);
  EXPECT_EQ(seen[2], (std::pair<int, std::string>(LOG_INFO, "")));
}

class RegistryHelpersTest : public tavix::testing::TavixTest {};

TEST_F(RegistryHelpersTest, WritesReadBackAndFailuresAreFalse) {
  Install();
  ASSERT_TRUE(RegyWriteString("SOFTWARE\\Orvo\\Prova", "Testo", "ciao"));
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  ASSERT_TRUE(RegyReadString("SOFTWARE\\Orvo\\Prova", "Testo", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "ciao");
  // With its NUL "ciao" takes five bytes. A size of 4 makes the read fail, unlike BstrToAnsi,
  // which cuts the text to fit.
  EXPECT_FALSE(RegyReadString("SOFTWARE\\Orvo\\Prova", "Testo", buffer, 4));  // no room for NUL
  EXPECT_FALSE(RegyReadString("SOFTWARE\\Orvo\\Prova", "Manca", buffer, sizeof buffer));
  EXPECT_FALSE(RegyReadString(nullptr, "Testo", buffer, sizeof buffer));

  ASSERT_TRUE(RegyWriteDWord("SOFTWARE\\Orvo\\Prova", "Numero", 0xDEADBEEF));
  DWORD value = 0;
  ASSERT_TRUE(RegyReadDWord("SOFTWARE\\Orvo\\Prova", "Numero", &value));
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_FALSE(RegyReadDWord("SOFTWARE\\Orvo\\Manca", "Numero", &value));
  EXPECT_FALSE(RegyWriteString("SOFTWARE\\Orvo\\Prova", "Testo", nullptr));
}

// Feeds scan codes through the hook chain and watches three results: Deliver returns which codes
// were swallowed, reached_ holds those that got past the library's hook, and posted_ holds the
// messages that hook sent to the window. A key is judged by comparing them.
class KeyboardHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last hook in the chain: what passes the library's hook reaches it.
    passed_ = win32::SetKeyboardHook([this](int, uintptr_t, const win32::KeyboardEvent& e) {
      reached_.push_back(e.scanCode);
      return intptr_t{0};
    });
    // The newest hook is called first, so the library's hook has to be installed second to stand
    // in front of the recording one.
    ASSERT_NE(AttivaHookTastiera(nullptr, &window_, mfc::WM_USER + 2), 0u);
  }
  void TearDown() override {
    // Both hooks go before the fixture's members do, because the recording one writes to reached_
    // and the library's one posts to window_.
    DisattivaHookTastiera();
    win32::UnhookKeyboardHook(passed_);
  }
  std::vector<bool> Deliver(std::initializer_list<uint32_t> codes) {
    std::vector<bool> swallowed;
    for (uint32_t code : codes) swallowed.push_back(win32::DeliverKeyboardEvent(code, false));
    // No event loop runs here, so posted messages wait in the queue until this call hands them to
    // window_; without it posted_ would stay empty.
    QCoreApplication::sendPostedEvents(&window_);
    return swallowed;
  }

  std::vector<std::pair<uintptr_t, intptr_t>> posted_;
  std::vector<uint32_t> reached_;
  mfc::MessageWindow window_{[this](uint32_t message, uintptr_t w, intptr_t l) {
    EXPECT_EQ(message, mfc::WM_USER + 2);
    posted_.emplace_back(w, l);
  }};
  win32::KeyboardHookHandle passed_ = 0;
};

TEST_F(KeyboardHookTest, AFullSequencePostsFeedRapidSpeedAndPassesEveryEvent) {
  // 0x57 opens the sequence and 0x76 closes it; the six codes between are hex digits in pairs. By
  // the digit table 2E 05 is 0x15, 67 14 is 0x0C and 2D 39 is 0x29. The messages come in another
  // order than the pairs: the third pair first, as 2, then the first as 6 and the second as 1.
  const auto swallowed = Deliver({0x57, 0x2E, 0x05, 0x67, 0x14, 0x2D, 0x39, 0x76});
  EXPECT_EQ(swallowed, std::vector<bool>(8, false));
  EXPECT_EQ(reached_, (std::vector<uint32_t>{0x57, 0x2E, 0x05, 0x67, 0x14, 0x2D, 0x39, 0x76}));
  EXPECT_EQ(posted_,
            (std::vector<std::pair<uintptr_t, intptr_t>>{{2, 0x29}, {6, 0x15}, {1, 0x0C}}));
  // Another sequence after it decodes afresh.
  posted_.clear();
  Deliver({0x57, 0x67, 0x2E, 0x67, 0x2E, 0x67, 0x2E, 0x76});
  EXPECT_EQ(posted_, (std::vector<std::pair<uintptr_t, intptr_t>>{{2, 1}, {6, 1}, {1, 1}}));
}

TEST_F(KeyboardHookTest, ANonDigitSpoilsTheSequence) {
  // 0x01 stands where the second digit should be and is not in the digit table, so none of the
  // three values is posted, not even those whose digits are good.
  Deliver({0x57, 0x2E, 0x01, 0x67, 0x14, 0x2D, 0x39, 0x76});
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(reached_.size(), 8u);
  // The spoiled sequence still counts one more event down; then panel keys work again.
  EXPECT_EQ(Deliver({0x58}), std::vector<bool>{false});
  EXPECT_TRUE(posted_.empty());
  // The first 0x58 was used up by the old sequence's count and passed on; this second one is
  // treated as a panel key again.
  EXPECT_EQ(Deliver({0x58}), std::vector<bool>{true});
  EXPECT_EQ(posted_, (std::vector<std::pair<uintptr_t, intptr_t>>{{5, 0x58}}));
}

TEST_F(KeyboardHookTest, PanelKeysAreSwallowedOtherCodesPass) {
  EXPECT_EQ(Deliver({0x58, 0x79, 0x1E}), (std::vector<bool>{true, true, false}));
  // A panel key is posted as 5 with its own scan code as the second value. As it is swallowed, it
  // must not show up in reached_.
  EXPECT_EQ(posted_, (std::vector<std::pair<uintptr_t, intptr_t>>{{5, 0x58}, {5, 0x79}}));
  EXPECT_EQ(reached_, std::vector<uint32_t>{0x1E});
}

TEST_F(KeyboardHookTest, OneHookPerProcess) {
  // While one hook stands, a second activation gives 0 and leaves the first in place, which the
  // successful removal on the next line shows.
  EXPECT_EQ(AttivaHookTastiera(nullptr, &window_, 1), 0u);
  EXPECT_TRUE(DisattivaHookTastiera());
  EXPECT_FALSE(DisattivaHookTastiera());
  EXPECT_EQ(Deliver({0x58}), std::vector<bool>{false});
  // After a removal the hook can be installed again.
  EXPECT_NE(AttivaHookTastiera(nullptr, &window_, mfc::WM_USER + 2), 0u);
}

TEST(DecodificaCifraTest, TheDigitTable) {
  // The position in the array is the digit's value: 0x67 is 0, 0x39 is 9 and 0x5D is 15. The codes
  // that open and close a sequence give -1, so they cannot be taken for digits.
  const uint32_t codes[] = {0x67, 0x2E, 0x2D, 0x20, 0x12, 0x05, 0x04, 0x5C,
                            0x68, 0x39, 0x2F, 0x21, 0x14, 0x13, 0x06, 0x5D};
  for (int d = 0; d < 16; ++d) EXPECT_EQ(DecodificaCifraTastiera(codes[d]), d);
  EXPECT_EQ(DecodificaCifraTastiera(0x57), -1);
  EXPECT_EQ(DecodificaCifraTastiera(0x76), -1);
}

class LibraryDialogsTest : public tavix::testing::TavixTest {};

TEST_F(LibraryDialogsTest, ProcessSelectionWithoutNamesLeavesMinusOne) {
  CProcessSelection dialog;
  // Starts at -1 so that a hook that never ran cannot pass for an empty list.
  int rows = -1;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    rows = d.Item<QTreeWidget>(1010)->topLevelItemCount();
    d.Item<QPushButton>(mfc::IDOK)->click();
  });
  EXPECT_EQ(dialog.DoModal(), mfc::IDOK);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(dialog.m_nSelezionato, -1);
}

TEST_F(LibraryDialogsTest, ProcessSelectionListsTheNamesAndTakesTheSelectedRow) {
  CProcessSelection dialog;
  dialog.m_arrayNomi = {"Tornio", "Fresa", "Foratura"};
  dialog.m_arrayID = {"4", "7"};  // one short: that row shows no id
  QStringList shown;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto* list = d.Item<QTreeWidget>(1010);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      auto* row = list->topLevelItem(i);
      shown << row->text(0) + "|" + row->text(1) + "|" + row->text(2);
    }
    // Rows are numbered from 1 on the screen but from 0 in m_nSelezionato, so the row shown as 2
    // gives 1.
    list->topLevelItem(1)->setSelected(true);
    d.Item<QPushButton>(mfc::IDOK)->click();
  });
  EXPECT_EQ(dialog.DoModal(), mfc::IDOK);
  EXPECT_EQ(shown, (QStringList{"1|4|Tornio", "2|7|Fresa", "3||Foratura"}));
  EXPECT_EQ(dialog.m_nSelezionato, 1);
}

TEST_F(LibraryDialogsTest, GotoOpensOnOneAndTakesTheNumber) {
  CDlgGoto dialog;
  QString shown;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    shown = d.Item<QLineEdit>(4000)->text();
    d.Item<QLineEdit>(4000)->setText("42");
    d.Item<QPushButton>(mfc::IDOK)->click();
  });
  EXPECT_EQ(dialog.DoModal(), mfc::IDOK);
  EXPECT_EQ(shown, "1");
  EXPECT_EQ(dialog.m_nLinea, 42);
}

TEST_F(LibraryDialogsTest, GotoWithoutANumberStaysOpen) {
  int asked = 0;
  // The replacement answers the message box at once and counts it. It refers to a local, so the
  // old one is put back at the end.
  auto old = mfc::SetMessageBoxSeam([&](QWidget*, const CString&, const CString&, unsigned) {
    ++asked;
    return mfc::IDOK;
  });
  CDlgGoto dialog;
  bool stillRunning = false;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    d.Item<QLineEdit>(4000)->setText("");
    d.Item<QPushButton>(mfc::IDOK)->click();
    // Has to be read between the two clicks: OK with an empty field must leave the dialog up, and
    // only Cancel then ends it.
    stillRunning = d.Running();
    d.Item<QPushButton>(mfc::IDCANCEL)->click();
  });
  EXPECT_EQ(dialog.DoModal(), mfc::IDCANCEL);
  EXPECT_TRUE(stillRunning);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dialog.m_nLinea, 1);
  mfc::SetMessageBoxSeam(old);
}

TEST_F(LibraryDialogsTest, WithEnglishTheDialogsShowTheLanguageFilesTexts) {
  for (const char* language : {"ITA", "ENG"}) {
    InstallLanguage(language);
    CDatiGlobali dati;
    // The parameters are loaded anew in each round, after the language is installed and before a
    // dialog is built.
    ASSERT_TRUE(dati.CaricaParametri());
    // The station's own module is current meanwhile; the dialogs still find the library's.
    mfc::AfxSetResourceHandle(nullptr);
    QString caption, cancel, header;
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      caption = d.windowTitle();
      cancel = d.Item<QPushButton>(mfc::IDCANCEL)->text();
      d.EndDialog(mfc::IDCANCEL);
    });
    CDlgGoto go;
    go.DoModal();
    // Replaces the first hook, which looks only at the window title and the Cancel key; this one
    // needs the list's header.
    mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
      header = d.Item<QTreeWidget>(1010)->headerItem()->text(2);
      d.EndDialog(mfc::IDCANCEL);
    });
    CProcessSelection choose;
    choose.DoModal();
    if (std::string(language) == "ENG") {
      EXPECT_EQ(caption, "Go to");
      EXPECT_EQ(cancel, "Cancel");
      EXPECT_EQ(header, "Name");
    } else {
      EXPECT_EQ(caption, "Vai a");
      EXPECT_EQ(cancel, "Annulla");
      EXPECT_EQ(header, "Nome");
    }
    EXPECT_EQ(mfc::AfxGetResourceHandle(), nullptr);  // restored after the run
    ImpostaLinguaLibreria(nullptr);
  }
}

}  // namespace
