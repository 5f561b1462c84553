/*
 * Shows how far a load has come, in a window that does not block its caller. Create locks the
 * owner's top-level window and builds the form, SetPos then moves the bar and the text, and
 * DestroyWindow unlocks the owner and hides the dialog.
 */
#include "pages/Durvane/dlg_avanzamento.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <string>
#include <utility>

#include "platform/mfc/controls.h"
#include "platform/mfc/resources.h"

namespace {
constexpr int kBarra = 1003, kTesto = 1004, kTitoloPredefinito = 104;
}

CDlgAvanzamento::CDlgAvanzamento(int titolo)
    : Dialog(kTemplate, nullptr), idTitolo(titolo ? titolo : kTitoloPredefinito) {}

CDlgAvanzamento::~CDlgAvanzamento() { DestroyWindow(); }

void CDlgAvanzamento::BuildForm() {
  SetFormSize(222, 62, "");
  AddStatic(kTesto, " 0 %", 7, 7, 208, 10);
  auto* barra = new QProgressBar(this);
  barra->setGeometry(mfc::DluRect(7, 20, 208, 12));
  barra->setTextVisible(false);
  mfc::SetDlgCtrlID(barra, kBarra);
  AddButton(mfc::IDCANCEL, "Annulla", 86, 40, 50, 14, false)->setEnabled(false);
}

bool CDlgAvanzamento::OnInitDialog() {
  auto* barra = Item<QProgressBar>(kBarra);
  barra->setRange(minimo, massimo);
  barra->setValue(minimo);
  posizione_ = minimo;
  setWindowTitle(mfc::ToQString(mfc::LoadString(idTitolo)));
  return true;
}

int CDlgAvanzamento::Create(QWidget* parent) {
  owner_ = parent ? parent->window() : nullptr;
  // A window that is already disabled is left alone and not noted, so closing this dialog cannot
  // enable what someone else had locked.
  if (owner_ && owner_->isEnabled()) {
    owner_->setEnabled(false);
    disabilitato_ = true;
  }
  setParent(parent, Qt::Dialog);
  BuildForm();
  OnInitDialog();
  show();
  return 1;
}

void CDlgAvanzamento::SetRange(int min, int max) {
  minimo = min, massimo = max;
  // Before Create there is no bar yet; the range is just stored and OnInitDialog applies it.
  if (auto* barra = Item<QProgressBar>(kBarra)) barra->setRange(min, max);
}

int CDlgAvanzamento::SetPos(int posizione) {
  const int vecchia = std::exchange(posizione_, posizione);
  if (auto* barra = Item<QProgressBar>(kBarra)) barra->setValue(posizione);
  // In a range of 0 to 400, position 100 gives 25. An empty range gives 0 instead of dividing by
  // zero.
  int percento = massimo != minimo ? (posizione - minimo) * 100 / (massimo - minimo) : 0;
  if (percento != 100) percento %= 100;
  const QString testo = QString::number(percento) + '%';
  if (auto* etichetta = Item<QLabel>(kTesto); etichetta && etichetta->text() != testo)
    etichetta->setText(testo);
  return vecchia;
}

void CDlgAvanzamento::DestroyWindow() {
  if (disabilitato_ && owner_) owner_->setEnabled(true);
  // Clearing the flag makes a second call, such as the destructor's, leave the owner as it is.
  disabilitato_ = false;
  hide();
}
