/*
 * Takes one CNC instruction from the operator and later sends it to the machine. OnInitDialog
 * binds the history to the combo box and shows the text held in the page's m_stato.stringaMDI;
 * OnOK checks the length, stores the text back there and adds it to the history. The dialog itself
 * sends nothing: InviaIstruzioneMdi reads the same field, so it has to run after OnOK.
 */
#include "pages/CNC/dlg_mdi.h"

#include <QComboBox>
#include <QLineEdit>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "pages/CNC/pagina_cnc.h"

namespace {
constexpr int kIdIstruzione = 5002;
constexpr int kIdTastiera = 5132;
constexpr int kIdAzzera = 5131;
constexpr int kStringaTroppoLunga = 76;
using T = TipoControlloDlg;
constexpr ControlloDlg kForm[] = {
    {-1, T::Gruppo, "Istruzione CNC", 7, 4, 295, 40},
    {kIdIstruzione, T::Combo, "", 14, 17, 281, 18},
    {mfc::IDOK, T::Predefinito, "Esegui", 7, 56, 70, 30},
    {mfc::IDCANCEL, T::Pulsante, "Annulla", 84, 56, 70, 30},
    {kIdTastiera, T::Tastiera, "Tastiera", 161, 56, 60, 30},
    {kIdAzzera, T::Pulsante, "Azzera storico\nMDI", 228, 56, 74, 30},
};
}  // namespace

bool IstruzioneMdiAccettata(CPaginaCNC& pagina, QWidget* parent, const std::string& testo) {
  if (testo.size() <= kLunghezzaMdi) return true;
  mfc::MessageBox(parent, pagina.CaricaStringa(kStringaTroppoLunga), CString(kCaptionStazione),
                  mfc::MB_ICONWARNING);
  return false;
}

CDlgMdi::CDlgMdi(CPaginaCNC* pagina) : CDialogoCNC(5000, pagina) {}

void CDlgMdi::BuildForm() {
  SetFormSize(309, 95, "MDI CNC");
  CreaControlli(kForm);
  Item<QComboBox>(kIdIstruzione)->setMaxVisibleItems(10);
  Comando(kIdAzzera, [this] { AzzeraStoricoMdi(); });
  Comando(kIdTastiera, [this] { ApriTastiera(Dati()); });
}

bool CDlgMdi::OnInitDialog() {
  m_fontIstruzione = QFont("Courier", 8);
  m_fontIstruzione.setPixelSize(18);
  m_fontIstruzione.setStyleHint(QFont::TypeWriter);
  m_fontIstruzione.setFixedPitch(true);
  auto* combo = Item<QComboBox>(kIdIstruzione);
  // The history gets its combo and the active process's file before it is loaded; with no active
  // process the file name is empty.
  m_storico.Collega(combo, Pagina->ProcessoAttivo ? Pagina->ProcessoAttivo->FileServizi : "");
  CaricaStoricoMdi();
  combo->setFont(m_fontIstruzione);
  // Set after the history load, so the edit line ends up with the page's text whatever the load
  // left there.
  combo->setEditText(mfc::ToQString(Pagina->m_stato.stringaMDI));
  return true;
}

void CDlgMdi::OnOK() {
  const std::string testo = Testo(kIdIstruzione);
  // A refused text leaves the dialog open and the page's text unchanged, so the operator can
  // shorten it.
  if (!IstruzioneMdiAccettata(*Pagina, this, testo)) return;
  Pagina->m_stato.stringaMDI = testo;
  if (!m_storico.Contiene(testo)) m_storico.Aggiungi(testo);
  EndDialog(mfc::IDOK);
}

void InviaIstruzioneMdi(CPaginaCNC& pagina) {
  CProcessCNC* p = pagina.ProcessoAttivo;
  const std::string& testo = pagina.m_stato.stringaMDI;
  // With no active process or an empty text nothing is sent, and the saved entry keeps its earlier
  // value.
  if (!p || testo.empty()) return;
  TestaServer(pagina.DatiGlobali()->m_pServer, p->NumeroTesta).Istruzione(testo);
  FileImpostazioni(pagina.m_szFileImpostazioni).Scrivi(p->NomeProcesso, "StringaMDI", testo);
}
