/*
 * Shows an output's number and description beside an editable value. The caller fills the three
 * strings before DoModal; OnInitDialog copies them into the edits, and only OnOK copies the value
 * back, so after a Cancel m_strValore still holds what the caller put there.
 */
#include "pages/Tessor/dlg_valore_output.h"

#include <QLineEdit>

namespace {
constexpr int kIdValore = 5000, kIdDescrizione = 5001, kIdNumero = 5002;
}

CDlgValoreOutput::CDlgValoreOutput(QWidget* parent) : mfc::Dialog(5000, parent) {}

void CDlgValoreOutput::BuildForm() {
  SetFormSize(232, 107, "Valore Output");
  // The value first, for the tab order and the focus.
  AddEdit(kIdValore, 84, 52, 45, 15);
  AddStatic(-1, "Valore Output", 7, 53, 68, 14);
  AddStatic(-1, "Numero Output", 7, 7, 68, 14);
  AddEdit(kIdNumero, 84, 6, 45, 15)->setReadOnly(true);
  AddStatic(-1, "Descrizione Output", 7, 30, 68, 14);
  AddEdit(kIdDescrizione, 84, 29, 141, 15)->setReadOnly(true);
  AddButton(mfc::IDOK, "OK", 50, 86, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 132, 86, 50, 14, false);
}

bool CDlgValoreOutput::OnInitDialog() {
  Item<QLineEdit>(kIdNumero)->setText(QString::fromLatin1(m_strNumero.c_str()));
  Item<QLineEdit>(kIdDescrizione)->setText(QString::fromLatin1(m_strDescrizione.c_str()));
  Item<QLineEdit>(kIdValore)->setText(QString::fromLatin1(m_strValore.c_str()));
  Item<QLineEdit>(kIdValore)->setFocus();
  return true;
}

void CDlgValoreOutput::OnOK() {
  // Stored as typed, with no check: the caller tests the number and can still quote the raw text
  // in its message.
  m_strValore = Item<QLineEdit>(kIdValore)->text().toLatin1().toStdString();
  mfc::Dialog::OnOK();
}
