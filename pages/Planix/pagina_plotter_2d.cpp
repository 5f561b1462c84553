/*
 * Each tick reads the chosen axes from the server for the real and then the theoretical trace, and
 * hands each point to the plotter window that draws it. The window also holds the state shared by
 * the controls and the reading: tool size, rotating axis flag, mechanism points and their
 * validity. The controls change that state, store the setting and redraw. A trace's mechanism and
 * rotation must be in place before its point is added, since the drawing depends on them.
 */
#include "pages/Planix/pagina_plotter_2d.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "platform/mfc/controls.h"

CPaginaPlotter2D::CPaginaPlotter2D(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaPlotter(datiGlobali, modulo, "Plotter", 2), m_plotter(new CPlotter2D(this)) {
  m_b2D = true;
}

void CPaginaPlotter2D::CreaTerzaColonna() {
  auto* g = new QGroupBox("Asse rotante", this);
  g->setGeometry(mfc::DluRect(485, 67, 116, 52));
  g->show();
  // Puts the group box behind the controls laid over its area; they are its siblings, not its
  // children.
  g->lower();
  m_rotante = new QComboBox(this);
  mfc::SetDlgCtrlID(m_rotante, kIdRotante);
  m_rotante->setGeometry(mfc::DluRect(491, 77, 104, 14));
  m_rotante->show();
  // activated fires on the operator's choice and not on setCurrentIndex, so filling the list at
  // the start stores nothing.
  connect(m_rotante, &QComboBox::activated, this, [this] { SelezioneRotante(); });
  m_editTool = new QLineEdit(this);
  mfc::SetDlgCtrlID(m_editTool, kIdEditTool);
  m_editTool->setGeometry(mfc::DluRect(491, 97, 50, 12));
  m_editTool->show();
  m_tool = new QPushButton("Dim. Tool", this);
  mfc::SetDlgCtrlID(m_tool, kIdTool);
  m_tool->setGeometry(mfc::DluRect(545, 96, 50, 14));
  m_tool->show();
  connect(m_tool, &QPushButton::clicked, this, [this] { ClickDimTool(); });
}

void CPaginaPlotter2D::OnInitialUpdate() {
  CPaginaPlotter::OnInitialUpdate();
  m_plotter->m_dDimTool = NumeroDecimale(CPaginaPlotter::Leggi("DimTool", "10.0"));
  m_editTool->setText(QString::fromStdString(plotter::FormatoG(m_plotter->m_dDimTool)));
  const std::string rotante = CPaginaPlotter::Leggi("AsseRotante", nullptr);
  // A missing name or one that is no axis turns the rotating axis off; unlike a choice in the
  // list, this leaves the settings file as it is.
  m_plotter->m_bAsseRotante = IndiceAsse(rotante) >= 0;
  m_nomeRotante = m_plotter->m_bAsseRotante ? rotante : "";
  m_rotante->clear();
  m_rotante->addItem("");
  for (const DatiAsse& a : m_assi) m_rotante->addItem(QString::fromStdString(a.nome));
  // With no rotating axis the empty name finds the empty entry at index 0. With axes X, Y, C, the
  // name C gives index 3.
  m_rotante->setCurrentIndex(m_rotante->findText(QString::fromStdString(m_nomeRotante)));
  m_editTool->setEnabled(m_plotter->m_bAsseRotante);
  m_tool->setEnabled(m_plotter->m_bAsseRotante);
  m_plotter->Ridisegna();
}

void CPaginaPlotter2D::SelezioneRotante() {
  const std::string nome = m_rotante->currentText().toStdString();
  m_plotter->m_bAsseRotante = IndiceAsse(nome) >= 0;
  m_nomeRotante = m_plotter->m_bAsseRotante ? nome : "";
  Scrivi("AsseRotante", m_nomeRotante);
  m_editTool->setEnabled(m_plotter->m_bAsseRotante);
  m_tool->setEnabled(m_plotter->m_bAsseRotante);
  m_plotter->Ridisegna();
}

void CPaginaPlotter2D::ClickDimTool() {
  std::string testo = m_editTool->text().toStdString();
  if (testo.size() > 59) testo.resize(59);
  m_plotter->m_dDimTool = NumeroDecimale(testo);
  // Stores the number as parsed, so the file matches what is drawn even when the typed text held
  // more.
  Scrivi("DimTool", plotter::FormatoG(m_plotter->m_dDimTool));
  m_plotter->Ridisegna();
}

void CPaginaPlotter2D::LeggiTraccia(int traccia) {
  CPlotter2D& f = *m_plotter;
  const bool coppia = f.CoppiaAttiva();
  // The real trace reads kind 3 or 1, the theoretical 4 or 0. A mechanism pair takes 3 or 4 even
  // with the absolute option off; that option still goes to the server below.
  const int tipo = traccia == CFinestraPlotter::kReale ? (m_bAssoluto || coppia ? 3 : 1)
                                                       : (m_bAssoluto || coppia ? 4 : 0);
  double x = 0, y = 0;
  Registro(m_nomi[0], tipo, &x);
  Registro(m_nomi[1], tipo, &y);
  if (coppia) {
    LeggiComponenti(traccia, tipo);
    com::tagELEMENTS blocco;
    int errore = 0;
    const com::HRESULT esito = Server()->GetVirtualAxesPositions(
        com::BSTR(m_nomi[0].c_str()), com::BSTR(m_nomi[1].c_str()), f.m_dDimTool,
        m_bAssoluto ? 1 : 0, traccia, &blocco, &errore);
    // One flag serves both traces, so it is set anew for each before its point is added. On
    // failure the old five points stay in m_meccanismo, and the flag marks them as not to be used.
    f.m_bMeccanismoNonValido = esito != com::S_OK || errore != 0;
    if (!f.m_bMeccanismoNonValido)
      std::copy(std::begin(blocco.dElements), std::end(blocco.dElements), f.m_meccanismo[traccia]);
  }
  if (f.m_bAsseRotante) {
    Registro(m_nomeRotante, tipo, &f.m_rotante[traccia]);
  } else {
    // Clears the angle left from an axis chosen earlier.
    f.m_rotante[traccia] = 0;
  }
  f.AggiungiPunto(traccia, x, y);
}

void CPaginaPlotter2D::Leggi() {
  if (m_bReale) LeggiTraccia(CFinestraPlotter::kReale);
  if (m_bTeorico) LeggiTraccia(CFinestraPlotter::kTeorica);
}
