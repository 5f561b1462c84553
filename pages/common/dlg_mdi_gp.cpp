/*
 * Lets the operator type or recall one instruction, then runs it on the server. EseguiMdi shows
 * the dialog modally: OnInitDialog loads the history, OnOK hands the text back through
 * m_pIstruzione and saves it if it is new, and the instruction is executed and remembered only
 * once the dialog is gone. m_storico holds the loaded entries in file order, which SalvaStorico
 * relies on.
 */
#include "pages/common/dlg_mdi_gp.h"

#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <filesystem>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/pagina.h"
#include "platform/win32/path_map.h"

namespace {

constexpr const char* kSezione = "COMANDI_MDI";
constexpr int kStringaErrore = 15;

// Two digits: 1 gives "Stringa_01" and 10 gives "Stringa_10", so no entry collides with
// "Stringa_0", which holds the number of the highlighted one.
std::string Chiave(int k) {
  char t[16];
  std::snprintf(t, sizeof t, "Stringa_%02d", k);
  return t;
}

std::string Taglia(std::string testo, size_t massimo) {
  if (testo.size() > massimo) testo.resize(massimo);
  return testo;
}

std::string Calvorin(CDatiGlobali& dati) { return dati.m_strPathUtente.Str() + "calvorin.ini"; }

}  // namespace

CDlgMdiGP::CDlgMdiGP(std::string fileStorico, std::string* istruzione, QWidget* parent)
    : Dialog(kTemplate, parent), m_fileStorico(std::move(fileStorico)), m_pIstruzione(istruzione) {}

void CDlgMdiGP::BuildForm() {
  SetFormSize(309, 95, "MDI GP");
  auto* gruppo = new QGroupBox(Text(1, "Istruzione GP"), this);
  gruppo->setGeometry(mfc::DluRect(7, 15, 295, 41));
  auto* combo = new QComboBox(this);
  combo->setEditable(true);
  combo->setGeometry(mfc::DluRect(15, 28, 280, 14));
  combo->setInsertPolicy(QComboBox::NoInsert);
  mfc::SetDlgCtrlID(combo, kCombo);
  AddButton(mfc::IDOK, "Esegui", 35, 62, 50, 20, true);
  AddButton(mfc::IDCANCEL, "Annulla", 134, 62, 50, 20, false);
  QPushButton* azzera = AddButton(kAzzera, "Azzera storico", 233, 62, 50, 20, false);
  connect(azzera, &QPushButton::clicked, this, [this] { OnAzzeraStorico(); });
}

QComboBox* CDlgMdiGP::Combo() const { return Item<QComboBox>(kCombo); }

bool CDlgMdiGP::OnInitDialog() {
  QFont font("Courier");
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPixelSize(18);
  CaricaStorico();
  Combo()->setFont(font);
  // Set after the history is loaded, because selecting an entry there also fills the edit field;
  // the page's text must win.
  Combo()->setEditText(mfc::ToQString(*m_pIstruzione));
  return true;
}

void CDlgMdiGP::CaricaStorico() {
  QComboBox* combo = Combo();
  combo->clear();
  m_storico.clear();
  FileImpostazioni file(m_fileStorico);
  for (int k = 1; k <= kMassimoStorico; ++k) {
    // "-999" is the default for a missing key. A gap is skipped and the later keys are still read.
    const std::string voce = file.Leggi(kSezione, Chiave(k), "-999");
    // An entry the dialog could not run whole is not offered.
    if (voce == "-999" || voce.size() > kMassimoIstruzione) continue;
    combo->addItem(mfc::ToQString(voce));
    m_storico.push_back(voce);
  }
  // The stored number counts from 1 among the entries accepted above: "3" selects index 2. A
  // number outside the list selects nothing here.
  const long evidenziata = NumeroIntero(file.Leggi(kSezione, "Stringa_0", "1")) - 1;
  if (evidenziata >= 0 && evidenziata < combo->count())
    combo->setCurrentIndex(static_cast<int>(evidenziata));
}

void CDlgMdiGP::OnOK() {
  *m_pIstruzione = Taglia(mfc::FromQString(Combo()->currentText()).Str(), kMassimoIstruzione);
  // An instruction already in the list is not saved again, and the file keeps its order.
  for (const std::string& voce : m_storico) {
    if (voce == *m_pIstruzione) {
      EndDialog(mfc::IDOK);
      return;
    }
  }
  // Appended last because SalvaStorico takes the last element as the newest; it needs at least
  // one.
  m_storico.push_back(*m_pIstruzione);
  SalvaStorico();
  EndDialog(mfc::IDOK);
}

// The newest first, the others in their order, at most ten.
void CDlgMdiGP::SalvaStorico() {
  FileImpostazioni file(m_fileStorico);
  file.Rinvia();
  const size_t n = m_storico.size();
  file.Scrivi(kSezione, Chiave(1), m_storico[n - 1]);
  // With ten loaded entries and a new one, n is 11: key 1 gets element 10, keys 2 to 10 get
  // elements 0 to 8, and element 9, the oldest, drops out.
  for (size_t i = 1; i < n && i <= kMassimoStorico - 1; ++i)
    file.Scrivi(kSezione, Chiave(static_cast<int>(i) + 1), m_storico[i - 1]);
  file.Salva();
}

void CDlgMdiGP::OnAzzeraStorico() {
  const win32::MappedPath host = win32::MapWindowsPath(m_fileStorico);
  std::error_code errore;
  if (host.ok) std::filesystem::remove(host.hostPath, errore);
  QComboBox* combo = Combo();
  // Read before the clear, which empties the edit field as well, so that what the operator was
  // typing survives.
  const QString testo = combo->currentText().left(127);
  combo->clear();
  combo->setEditText(testo);
}

bool EseguiMdi(CPagina& pagina, CDatiGlobali& dati, std::string& istruzione,
               const std::string& fileStorico) {
  pagina.AttivaRisorse();
  int risposta = mfc::IDCANCEL;
  {
    // The inner block destroys the dialog while the page's resources are still current.
    CDlgMdiGP dialogo(fileStorico, &istruzione, &pagina);
    risposta = dialogo.DoModal();
  }
  pagina.DisattivaRisorse();
  // OnOK is the dialog's only writer of the buffer, so after a cancel the page's instruction is
  // unchanged.
  if (risposta != mfc::IDOK) return false;
  if (istruzione.empty()) return true;
  // Without a server nothing runs, yet the instruction is still remembered below.
  if (IVelomarch* server = dati.m_pServer) {
    com::VARIANT parametro = com::VARIANT::Double(0.0);
    int errore = 0;
    const com::HRESULT esito = server->ExecSubSystemInstruction(
        1, com::BSTR(istruzione.c_str()), com::BSTR(""), 0, 0, &parametro, 0, 0, &errore, -1);
    if (esito != com::S_OK) mfc::AfxMessageBox(pagina.CaricaStringa(kStringaErrore), mfc::MB_OK);
  }
  FileImpostazioni(Calvorin(dati)).Scrivi("ParametriCiclo", "StringaMDI", istruzione);
  return true;
}

std::string LeggiStringaMdi(CDatiGlobali& dati) {
  return Taglia(FileImpostazioni(Calvorin(dati)).Leggi("ParametriCiclo", "StringaMDI", ""),
                CDlgMdiGP::kMassimoIstruzione);
}
