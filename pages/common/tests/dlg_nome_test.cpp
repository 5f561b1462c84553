// The name dialogs through the modal hook: a typed name, a preset one shown and locked, the
// typed name cut to 127 characters, the keyboard button only where there is a keyboard.
#include "pages/common/dlg_nome.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "hmibase/tests/tavix_fixture.h"

namespace {

class DlgNomeTest : public tavix::testing::TavixTest {};

TEST_F(DlgNomeTest, TypedPresetAndCut) {
  CDlgNomeFile dlg;
  dlg.m_strTitolo = "Nome file da creare";
  int tastiere = 0;
  dlg.apriTastiera = [&] { ++tastiere; };
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    EXPECT_EQ(d.windowTitle().toStdString(), "Nome file da creare");
    auto* nome = d.Item<QLineEdit>(CDlgNomeFile::kNome);
    ASSERT_NE(nome, nullptr);
    EXPECT_TRUE(nome->isEnabled());
    ASSERT_TRUE(d.GetDlgItem(CDlgNomeFile::kTastiera)->isVisibleTo(&d));
    d.Item<QPushButton>(CDlgNomeFile::kTastiera)->click();
    nome->setText(QString(200, 'N'));
    d.Item<QPushButton>(mfc::IDOK)->click();
  });
  ASSERT_EQ(dlg.DoModal(), mfc::IDOK);
  EXPECT_EQ(dlg.m_strNome.Str(), std::string(127, 'N'));
  EXPECT_EQ(tastiere, 1);
  // A preset name is shown locked; Cancel keeps it.
  CDlgNomeLog log;
  log.m_strNome = "2024-01-02.txt";
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    auto* nome = d.Item<QLineEdit>(CDlgNomeLog::kNome);
    ASSERT_NE(nome, nullptr);
    EXPECT_EQ(nome->text().toStdString(), "2024-01-02.txt");
    EXPECT_FALSE(nome->isEnabled());
    EXPECT_EQ(d.GetDlgItem(CDlgNomeFile::kTastiera), nullptr);  // no keyboard button
    d.EndDialog(mfc::IDCANCEL);
  });
  EXPECT_EQ(log.DoModal(), mfc::IDCANCEL);
  EXPECT_EQ(log.m_strNome, "2024-01-02.txt");
  // Outside the station there is no keyboard: no button either.
  CDlgNomeFile senza;
  mfc::Dialog::SetModalHook([&](mfc::Dialog& d) {
    EXPECT_FALSE(d.GetDlgItem(CDlgNomeFile::kTastiera)->isVisibleTo(&d));
    d.EndDialog(mfc::IDCANCEL);
  });
  senza.DoModal();
  mfc::Dialog::SetModalHook({});
}

}  // namespace
