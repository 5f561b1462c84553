/*
 * Builds a one-field form, copies Nome into the field when the dialog opens and copies the field
 * back into Nome before closing with OK. Nome must therefore be set before the dialog runs, and a
 * cancelled dialog leaves it as it was.
 */
#include "hmibase/dlg_salva_file.h"

#include <QLineEdit>

CDlgSalvaFile::CDlgSalvaFile(QWidget* parent) : Dialog(kTemplate, parent) {
  // The template's MS Sans Serif 8 at 96 dpi: its texts fit their rectangles.
  QFont carattere = font();
  carattere.setPixelSize(11);
  setFont(carattere);
}

void CDlgSalvaFile::BuildForm() {
  SetFormSize(186, 68, "Save File");
  AddEdit(kNome, 7, 7, 172, 14);
  AddButton(mfc::IDOK, "OK", 7, 47, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 129, 47, 50, 14, false);
}

bool CDlgSalvaFile::OnInitDialog() {
  SetTesto(kNome, Nome);
  return true;
}

std::string CDlgSalvaFile::Testo(int id) const {
  auto* campo = Item<QLineEdit>(id);
  // A form without this field reads as empty text.
  return campo ? mfc::FromQString(campo->text()).Str() : std::string();
}

void CDlgSalvaFile::SetTesto(int id, const std::string& testo) {
  if (auto* campo = Item<QLineEdit>(id)) campo->setText(mfc::ToQString(testo));
}

void CDlgSalvaFile::OnOK() {
  Nome = Testo(kNome);
  EndDialog(mfc::IDOK);
}
