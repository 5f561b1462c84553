/*
 * Builds a form for a 3D plotter's angles and factors, fills it from the plotter's own arrays and,
 * in OnOK, writes the typed values back into the same object. Nothing is redrawn or saved here:
 * the page that opens the dialog does both once DoModal returns IDOK.
 */
#include "pages/Ombrel/dlg_coefficienti.h"

#include <QGroupBox>
#include <QLineEdit>

#include "hmibase/impostazioni.h"
#include "pages/common/finestra_plotter.h"
#include "pages/common/pagina_plotter.h"

CDlgCoefficienti::CDlgCoefficienti(CPlotter3D* plotter, QWidget* parent)
    : mfc::Dialog(137, parent), m_plotter(plotter) {}

void CDlgCoefficienti::BuildForm() {
  SetFormSize(186, 110, "Coefficenti");
  const char* righe[3] = {"Ascisse", "Ordinate", "Altezza"};
  auto* angoli = new QGroupBox(Text(1, "Angoli"), this);
  angoli->setGeometry(mfc::DluRect(7, 7, 84, 72));
  auto* coefficienti = new QGroupBox(Text(2, "Coefficenti"), this);
  coefficienti->setGeometry(mfc::DluRect(95, 7, 84, 72));
  for (int i = 0; i < 3; ++i) {
    AddStatic(-1, righe[i], 12, 20 + 18 * i, 34, 10);
    // Row i uses ids 1085 + i and 1088 + i. The two ranges touch, so a fourth row's angle would
    // take 1088, the id of the first factor.
    AddEdit(kIdAngoli + i, 46, 18 + 18 * i, 40, 12);
    AddEdit(kIdCoefficienti + i, 130, 18 + 18 * i, 40, 12);
    AddStatic(-1, righe[i], 100, 20 + 18 * i, 28, 10);
  }
  AddButton(mfc::IDOK, "OK", 40, 88, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 96, 88, 50, 14, false);
}

bool CDlgCoefficienti::OnInitDialog() {
  for (int i = 0; i < 3; ++i) {
    Item<QLineEdit>(kIdAngoli + i)
        ->setText(QString::fromStdString(plotter::FormatoG(m_plotter->m_angoli[i])));
    Item<QLineEdit>(kIdCoefficienti + i)
        ->setText(QString::fromStdString(plotter::FormatoG(m_plotter->m_coefficienti[i])));
  }
  return true;
}

void CDlgCoefficienti::OnOK() {
  double angoli[3];
  for (int i = 0; i < 3; ++i) {
    angoli[i] = NumeroDecimale(Item<QLineEdit>(kIdAngoli + i)->text().toStdString());
    m_plotter->m_coefficienti[i] =
        NumeroDecimale(Item<QLineEdit>(kIdCoefficienti + i)->text().toStdString());
  }
  // The factors went straight into the plotter, but the angles are gathered first because
  // SetAngoli takes all three in one call.
  m_plotter->SetAngoli(angoli[0], angoli[1], angoli[2]);
  EndDialog(mfc::IDOK);
}
