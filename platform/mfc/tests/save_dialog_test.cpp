// The save-file dialog: the Windows filter text as the toolkit's filters, and the toolkit's
// own dialog (not the desktop's) answering a typed name with the default extension added.
#include "platform/mfc/save_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

namespace {

TEST(SaveDialogTest, TheWindowsFilterBecomesTheToolkitsFilters) {
  struct Caso {
    const char *windows, *qt;
  };
  // The Windows text alternates descriptions and patterns between bars. A description that already
  // shows its pattern is kept as it is, otherwise the pattern is added in brackets, with
  // semicolons turned into spaces: Testi with *.txt;*.log gives Testi (*.txt *.log). A description
  // without a pattern yields no filter.
  for (const Caso& c : {Caso{"Bitmap file (*.BMP)|*.BMP||", "Bitmap file (*.BMP)"},
                        Caso{"Part Program file (*.mfr)|*.mfr|Tutti i file (*.*)|*.*|",
                             "Part Program file (*.mfr);;Tutti i file (*.*)"},
                        Caso{"Testi|*.txt;*.log||", "Testi (*.txt *.log)"}, Caso{"", ""},
                        Caso{"senza coppia", ""}}) {
    EXPECT_EQ(mfc::ToNameFilters(c.windows), c.qt) << c.windows;
  }
}

TEST(SaveDialogTest, TheToolkitsDialogAddsTheDefaultExtensionAndCancelAnswersNothing) {
  QTemporaryDir cartella;
  ASSERT_TRUE(cartella.isValid());
  mfc::SaveDialogRequest richiesta;
  richiesta.defaultExtension = ".BMP";
  richiesta.filter = "Bitmap file (*.BMP)|*.BMP||";
  richiesta.flags = mfc::OFN_HIDEREADONLY | mfc::OFN_OVERWRITEPROMPT | mfc::OFN_PATHMUSTEXIST;
  richiesta.fileName = (cartella.path() + "/prova").toStdString();
  bool nativo = true;
  // Must be called before RunSaveDialog, which blocks until the dialog closes: the zero timer
  // fires inside the dialog's own event loop. The answer is captured by value because this lambda
  // has returned by then.
  const auto rispondi = [&](bool accetta) {
    QTimer::singleShot(0, [&, accetta] {
      auto* dialogo = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialogo, nullptr);
      nativo = !dialogo->testOption(QFileDialog::DontUseNativeDialog);
      if (accetta) {
        // accept is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own handling of the typed name still runs.
        static_cast<QDialog*>(dialogo)->accept();
      } else {
        static_cast<QDialog*>(dialogo)->reject();
      }
    });
  };
  rispondi(true);
  const std::optional<std::string> scelto = mfc::RunSaveDialog(nullptr, richiesta);
  ASSERT_TRUE(scelto.has_value());
  EXPECT_EQ(*scelto, (cartella.path() + "/prova.BMP").toStdString());
  EXPECT_FALSE(nativo);
  // The same request is used again, so the missing answer comes from the cancel alone.
  rispondi(false);
  EXPECT_FALSE(mfc::RunSaveDialog(nullptr, richiesta).has_value());
}

TEST(SaveDialogTest, ASeamAnswersInPlaceOfTheDialog) {
  mfc::SetSaveDialogSeam([](QWidget*, const mfc::SaveDialogRequest& r) {
    return std::optional<std::string>("/tmp/x" + r.defaultExtension);
  });
  mfc::SaveDialogRequest richiesta;
  richiesta.defaultExtension = ".mfr";
  EXPECT_EQ(mfc::RunSaveDialog(nullptr, richiesta), std::optional<std::string>("/tmp/x.mfr"));
  // The seam outlives this test, so it is cleared to keep it from answering for later ones.
  mfc::SetSaveDialogSeam({});
}

}  // namespace
