/*
 * Builds one form whose height, edit id and keyboard button come from the derived class, and
 * carries m_strNome into the edit at the start and back out on OK.
 */
#include "pages/common/dlg_nome.h"

#include <QLineEdit>
#include <QPushButton>

#include "pages/common/nomi_programmi.h"
#include "platform/mfc/controls.h"

CDlgNome::CDlgNome(int templateId, int idNome, int altezza, bool tastiera, QWidget* parent)
    : Dialog(templateId, parent), idNome_(idNome), altezza_(altezza), tastiera_(tastiera) {}

void CDlgNome::BuildForm() {
  SetFormSize(186, altezza_, "");
  AddEdit(idNome_, 7, 14, 172, 12)->setMaxLength(static_cast<int>(kMaxNomeDigitato));
  AddButton(mfc::IDOK, "OK", 36, altezza_ - 21, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 100, altezza_ - 21, 50, 14, false);
  if (tastiera_) {
    QPushButton* tasto =
        AddButton(CDlgNomeFile::kTastiera, "...", 160, altezza_ - 21, 19, 14, false);
    connect(tasto, &QPushButton::clicked, this, [this] {
      if (apriTastiera) apriTastiera();
    });
  }
}

bool CDlgNome::OnInitDialog() {
  setWindowTitle(mfc::ToQString(m_strTitolo.Str()));
  auto* nome = Item<QLineEdit>(idNome_);
  nome->setText(mfc::ToQString(m_strNome.Str()));
  // A name left from an earlier OK would lock the edit, so the page must empty m_strNome before
  // asking for a new one.
  nome->setEnabled(m_strNome.IsEmpty());
  // Decided when the dialog opens, as apriTastiera is assigned after construction. The form
  // without the button yields null.
  if (auto* tasto = GetDlgItem(CDlgNomeFile::kTastiera)) tasto->setVisible(bool(apriTastiera));
  return true;
}

void CDlgNome::OnOK() {
  std::string nome = mfc::FromQString(Item<QLineEdit>(idNome_)->text()).Str();
  if (nome.size() > kMaxNomeDigitato) nome.resize(kMaxNomeDigitato);
  m_strNome = nome;
  EndDialog(mfc::IDOK);
}
