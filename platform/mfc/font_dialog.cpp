/*
 * Lets the user choose a fixed-pitch face, a height and bold for the font in m_lf. OnInitDialog
 * loads the controls from m_lf on each run and OnOK writes them back before it ends the run, so a
 * cancelled run leaves m_lf as it was.
 */
#include "platform/mfc/font_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLineEdit>

namespace mfc {

CFontDialog::CFontDialog(const LOGFONT& font, QWidget* parent)
    : Dialog(kTemplate, parent), m_lf(font) {}

QStringList CFontDialog::FacceFisse() {
  QStringList facce;
  for (const QString& famiglia : QFontDatabase::families()) {
    if (QFontDatabase::isFixedPitch(famiglia) && !QFontDatabase::isPrivateFamily(famiglia))
      facce << famiglia;
  }
  facce.sort(Qt::CaseInsensitive);
  return facce;
}

void CFontDialog::BuildForm() {
  SetFormSize(220, 80, "Carattere");
  AddStatic(0xFFFF, "&Carattere:", 7, 7, 100, 9);
  auto* facce = new QComboBox(this);
  facce->setGeometry(DluRect(7, 18, 120, 12));
  SetDlgCtrlID(facce, kFaccia);
  AddStatic(0xFFFE, "&Dimensione:", 135, 7, 60, 9);
  AddEdit(kAltezza, 135, 18, 40, 12);
  auto* grassetto = new QCheckBox(Text(kGrassetto, "&Grassetto"), this);
  grassetto->setGeometry(DluRect(7, 36, 100, 10));
  SetDlgCtrlID(grassetto, kGrassetto);
  AddButton(IDOK, "OK", 100, 59, 50, 14, true);
  AddButton(IDCANCEL, "Annulla", 160, 59, 50, 14, false);
}

bool CFontDialog::OnInitDialog() {
  auto* facce = Item<QComboBox>(kFaccia);
  facce->clear();
  facce->addItems(FacceFisse());
  // MatchFixedString compares the whole name without regard to case, so "courier new" finds
  // "Courier New".
  const int at = facce->findText(ToQString(m_lf.lfFaceName), Qt::MatchFixedString);
  if (at >= 0) facce->setCurrentIndex(at);
  Item<QLineEdit>(kAltezza)->setText(QString::number(m_lf.lfHeight));
  // The box knows two weights: a font of weight 600 shows unticked and becomes 400 on OK.
  Item<QCheckBox>(kGrassetto)->setChecked(m_lf.lfWeight >= 700);
  return true;
}

void CFontDialog::OnOK() {
  auto* facce = Item<QComboBox>(kFaccia);
  if (facce->currentIndex() >= 0) m_lf.lfFaceName = FromQString(facce->currentText()).Str();
  bool ok = false;
  const QString testo = Item<QLineEdit>(kAltezza)->text().trimmed();
  const int altezza = testo.toInt(&ok);
  if (ok) {
    const bool segno = testo.startsWith('-') || testo.startsWith('+');
    // A height without a sign keeps the direction of the old one: from -13, typing 16 gives -16,
    // while +16 gives 16. Text that is not a whole number leaves the height unchanged.
    m_lf.lfHeight = !segno && m_lf.lfHeight < 0 ? -altezza : altezza;
  }
  m_lf.lfWeight = Item<QCheckBox>(kGrassetto)->isChecked() ? 700 : 400;
  EndDialog(IDOK);
}

}  // namespace mfc
