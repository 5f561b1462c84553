/*
 * Edits six motion limits in a modal form. OnInitDialog fills the fields from the values given to
 * the constructor, and OnOK replaces them only after all six have parsed. A refused or cancelled
 * form therefore leaves Valori() as it was at the start.
 */
#include "pages/Manual/dlg_limiti.h"

#include <QLabel>
#include <QLineEdit>
#include <cstdio>
#include <string>

#include "pages/common/pagina_osservazione.h"

namespace {
// The position here is also the index in the array and the offset from kIdPrimo; OnOK treats the
// values from index 3 on as percentages.
const char* const kNomi[6] = {"Velocit\xE0 Massima",     "Accel. Massima",  "Decel. Massima",
                              "Velocit\xE0% ( 1 -100 )", "Accel.% (1-100)", "Decel.% (1-100)"};
}  // namespace

CDlgLimiti::CDlgLimiti(QWidget* parent, const std::array<double, 6>& limiti)
    : mfc::Dialog(1001, parent), m_valori(limiti) {}

void CDlgLimiti::BuildForm() {
  SetFormSize(200, 150, "Valori limite sistema di movimentazione");
  for (int k = 0; k < 6; ++k) {
    AddStatic(-1, kNomi[k], 7, 9 + 18 * k, 90, 12);
    AddEdit(kIdPrimo + k, 100, 7 + 18 * k, 90, 14);
  }
  AddStatic(kIdErrore, "", 7, 114, 186, 12);
  AddButton(mfc::IDOK, "OK", 40, 130, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 110, 130, 50, 14, false);
}

bool CDlgLimiti::OnInitDialog() {
  for (int k = 0; k < 6; ++k) {
    char testo[64];
    std::snprintf(testo, sizeof testo, "%g", m_valori[static_cast<size_t>(k)]);
    Item<QLineEdit>(kIdPrimo + k)->setText(testo);
  }
  return true;
}

// Limits the server would take for what they are not ("abc" as 0, a negative speed) are
// refused here, before they reach the motion.
void CDlgLimiti::OnOK() {
  // Collected apart from m_valori, so that a bad fifth field leaves the first four unstored too.
  std::array<double, 6> valori{};
  for (int k = 0; k < 6; ++k) {
    QLineEdit* campo = Item<QLineEdit>(kIdPrimo + k);
    double v = 0.0;
    const std::string testo = mfc::FromQString(campo->text().left(126)).Str();
    const bool percentuale = k >= 3;
    if (!osservazione::NumeroDigitato(testo, &v) || v < 0.0 ||
        (percentuale && (v < 1.0 || v > 100.0))) {
      Item<QLabel>(kIdErrore)->setText(QString("Valore non valido: ") + mfc::ToQString(kNomi[k]));
      // The text is selected so that typing replaces it.
      campo->setFocus();
      campo->selectAll();
      return;
    }
    valori[static_cast<size_t>(k)] = v;
  }
  m_valori = valori;
  mfc::Dialog::OnOK();
}
