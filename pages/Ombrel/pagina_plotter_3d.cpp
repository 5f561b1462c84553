/*
 * Extends the common plotter page with a third axis and an adjustable projection. Saved settings
 * supply the angles and factors at start-up, key 2 edits them through a modal dialog, and Leggi
 * turns axis registers into points. The values live in the plotter object, which the dialog
 * changes directly; the page then saves them and redraws.
 */
#include "pages/Ombrel/pagina_plotter_3d.h"

#include <QComboBox>
#include <QGroupBox>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "pages/Ombrel/dlg_coefficienti.h"
#include "platform/mfc/controls.h"

namespace {
// Index i of these tables goes with m_angoli[i] and m_coefficienti[i]: abscissa, ordinate, height.
constexpr const char* kAngoli[3] = {"AngoloAscisse", "AngoloOrdinate", "AngoloAltezza"};
constexpr const char* kPredefinitiAngoli[3] = {"-150", "-30", "90"};
constexpr const char* kCoefficienti[3] = {"CoefficienteAscissa", "CoefficienteOrdinata",
                                          "CoefficienteAltezza"};
}  // namespace

CPaginaPlotter3D::CPaginaPlotter3D(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaPlotter(datiGlobali, modulo, "Plotter3D", 3), m_plotter(new CPlotter3D(this)) {}

void CPaginaPlotter3D::ColoriTasti() {
  CPaginaPlotter::ColoriTasti();
  SetTastoColoreTesto(6, RGB(128, 128, 0));
}

void CPaginaPlotter3D::CreaTerzaColonna() {
  auto* g = new QGroupBox("Altezza", this);
  g->setGeometry(mfc::DluRect(485, 67, 116, 28));
  g->show();
  g->lower();
  auto* c = new QComboBox(this);
  mfc::SetDlgCtrlID(c, kIdTerzo);
  c->setGeometry(mfc::DluRect(491, 77, 104, 14));
  c->show();
  m_combo[2] = c;
}

void CPaginaPlotter3D::OnInitialUpdate() {
  CPaginaPlotter::OnInitialUpdate();
  double angoli[3];
  for (int i = 0; i < 3; ++i) {
    // The qualified name is needed: the override Leggi() without parameters hides the base's
    // two-argument Leggi inside this class.
    angoli[i] = NumeroDecimale(CPaginaPlotter::Leggi(kAngoli[i], kPredefinitiAngoli[i]));
    m_plotter->m_coefficienti[i] = NumeroDecimale(CPaginaPlotter::Leggi(kCoefficienti[i], "1"));
  }
  m_plotter->SetAngoli(angoli[0], angoli[1], angoli[2]);
  m_plotter->Ridisegna();
}

void CPaginaPlotter3D::Coefficienti() {
  CDlgCoefficienti dialogo(m_plotter, this);
  AttivaRisorse();
  const int esito = dialogo.DoModal();
  DisattivaRisorse();
  // The dialog writes to the plotter only in OnOK, so after any other result there is nothing to
  // undo, save or redraw.
  if (esito != mfc::IDOK) return;
  for (int i = 0; i < 3; ++i) {
    Scrivi(kAngoli[i], plotter::FormatoG(m_plotter->m_angoli[i]));
    Scrivi(kCoefficienti[i], plotter::FormatoG(m_plotter->m_coefficienti[i]));
  }
  m_plotter->Ridisegna();
}

void CPaginaPlotter3D::OnTasto(int tasto) {
  if (tasto == 2) {
    Coefficienti();
  } else {
    CPaginaPlotter::OnTasto(tasto);
  }
}

void CPaginaPlotter3D::Leggi() {
  CPlotter3D& f = *m_plotter;
  const bool coppia = f.CoppiaAttiva();
  for (int traccia : {CFinestraPlotter::kReale, CFinestraPlotter::kTeorica}) {
    if (!(traccia == CFinestraPlotter::kReale ? m_bReale : m_bTeorico)) continue;
    // With absolute positions or a mechanism pair the real trace reads kind 3 and the theoretical
    // one kind 4, otherwise 1 and 0; a pair thus reads kind 3 even with m_bAssoluto off.
    const int tipo = traccia == CFinestraPlotter::kReale ? (m_bAssoluto || coppia ? 3 : 1)
                                                         : (m_bAssoluto || coppia ? 4 : 0);
    double v[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) Registro(m_nomi[static_cast<size_t>(i)], tipo, &v[i]);
    if (coppia) LeggiComponenti(traccia, tipo);
    f.AggiungiPunto(traccia, v[0], v[1], v[2]);
  }
}
