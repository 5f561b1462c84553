/*
 * Lets the operator type or pick a command, checks its name against the list in Command.ini and
 * starts its part program. OnInitDialog loads the list and the last accepted line. OnOK splits the
 * typed line and, when the name is known, stores the program and parameters in the dialog and
 * closes it. EseguiComando takes them from there, and does nothing while no program is stored or
 * there is no server.
 */
#include "hmibase/dlg_comm.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "hmibase/comandi_testa.h"
#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "platform/mfc/messages.h"

namespace {
constexpr int kIdLista = 1006;
constexpr int kIdRiga = 5075;
constexpr size_t kLunghezzaValore = 127;
constexpr size_t kLunghezzaRiga = 255;
constexpr int kValoriSequenza = 16;

}  // namespace

std::vector<VoceComando> LeggiComandi(const std::string& fileComandiWindows) {
  FileImpostazioni file(fileComandiWindows);
  // The count is cut to 16 bits, and a negative one gives no commands: 40000 becomes -25536.
  const int numero =
      static_cast<int16_t>(NumeroIntero(file.Leggi("Parameter", "NumberCommand", "0")));
  std::vector<VoceComando> comandi;
  for (int k = 1; k <= numero; ++k) {
    char sezione[32];
    std::snprintf(sezione, sizeof sezione, "Command_%02d", k);
    // A missing key reads as empty and the entry is still added, so entry k - 1 always belongs to
    // section k.
    auto leggi = [&](const char* chiave) {
      return file.Leggi(sezione, chiave, "").substr(0, kLunghezzaValore);
    };
    comandi.push_back({leggi("Name"), leggi("Description"), leggi("PartProgram")});
  }
  return comandi;
}

// Blanks are dropped and empty fields skipped, not read as zero: "DRILL, 10 ,, 2.5" gives the name
// DRILL and the parameters 10 and 2.5.
RigaComando AnalizzaRigaComando(const std::string& riga) {
  std::string compatta;
  for (char c : riga.substr(0, kLunghezzaRiga)) {
    if (!std::isspace(static_cast<unsigned char>(c))) compatta += c;
  }
  RigaComando risultato;
  bool nome = true;
  size_t inizio = 0;
  // Equality lets an empty line or a trailing comma pass through as one empty field; inizio then
  // lies past the end and the loop stops.
  while (inizio <= compatta.size()) {
    size_t fine = compatta.find(',', inizio);
    if (fine == std::string::npos) fine = compatta.size();
    const std::string campo = compatta.substr(inizio, fine - inizio);
    inizio = fine + 1;
    if (campo.empty()) continue;
    if (nome) {
      risultato.nome = campo;
      nome = false;
    } else if (risultato.parametri.size() < kMassimoParametriComando) {
      // A field that is not a number gives 0; fields beyond the maximum are dropped.
      risultato.parametri.push_back(std::atof(campo.c_str()));
    }
  }
  return risultato;
}

CDlgComm::CDlgComm(QWidget* parent, std::string pathUtente, std::function<CString(int)> stringa,
                   StringheComm stringhe)
    : mfc::Dialog(5001, parent),
      m_pathUtente(std::move(pathUtente)),
      m_stringa(std::move(stringa)),
      m_stringhe(stringhe) {}

CDlgComm::~CDlgComm() = default;

// Joined without a separator, so the path must already end with one.
std::string CDlgComm::FileComandi() const { return m_pathUtente + "Command.ini"; }

void CDlgComm::BuildForm() {
  SetFormSize(265, 179, "COMM");
  m_lista = AddReportList(kIdLista, 7, 7, 251, 110);
  m_lista->header()->setSectionsClickable(false);
  AddStatic(-1, "COMM", 7, 121, 251, 10);
  m_riga = AddEdit(kIdRiga, 7, 132, 251, 16);
  AddButton(mfc::IDOK, "Esegui", 7, 156, 60, 16, true);
  AddButton(mfc::IDCANCEL, "Annulla", 198, 156, 60, 16, false);
  connect(m_lista, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // The item is null when the list no longer has a current row; the typed line is then left
    // alone.
    if (item) ScegliRiga(m_lista->indexOfTopLevelItem(item));
  });
}

bool CDlgComm::OnInitDialog() {
  QFont font("Courier");
  font.setPixelSize(18);
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  m_riga->setFont(font);
  FileImpostazioni file(FileComandi());
  m_riga->setText(
      mfc::ToQString(file.Leggi("Parameter", "LastCommand", "").substr(0, kLunghezzaRiga)));
  Comandi = LeggiComandi(FileComandi());
  m_lista->setColumnCount(2);
  m_lista->setHeaderLabels({mfc::ToQString(m_stringa(m_stringhe.comando).Str()),
                            mfc::ToQString(m_stringa(m_stringhe.descrizione).Str())});
  m_lista->setColumnWidth(0, 100);
  m_lista->setColumnWidth(1, 250);
  for (const VoceComando& c : Comandi) {
    // Rows are added in the order of Comandi, because ScegliRiga uses the row number as its index.
    m_lista->addTopLevelItem(
        new QTreeWidgetItem({mfc::ToQString(c.Name), mfc::ToQString(c.Description)}));
  }
  return true;
}

void CDlgComm::ScegliRiga(int riga) {
  if (riga < 0 || riga >= static_cast<int>(Comandi.size())) return;
  // Replaces the whole line, including parameters already typed.
  m_riga->setText(mfc::ToQString(Comandi[static_cast<size_t>(riga)].Name));
}

void CDlgComm::OnOK() {
  const std::string testo = mfc::FromQString(m_riga->text()).Str();
  const RigaComando riga = AnalizzaRigaComando(testo);
  NumeroParametri = static_cast<int32_t>(riga.parametri.size());
  // A refused line leaves the dialog open, so values from that attempt are cleared before the new
  // ones go in.
  Parametri.fill(0.0);
  for (size_t i = 0; i < riga.parametri.size(); ++i) Parametri[i] = riga.parametri[i];
  const std::string nome = Maiuscolo(riga.nome);
  for (const VoceComando& c : Comandi) {
    // Case is ignored, and the first command with the name wins.
    if (Maiuscolo(c.Name) != nome) continue;
    // Saved as typed, blanks included, and only once the name is accepted; the next opening shows
    // it again.
    FileImpostazioni(FileComandi())
        .Scrivi("Parameter", "LastCommand", testo.substr(0, kLunghezzaRiga));
    ProgrammaComando = c.PartProgram;
    EndDialog(mfc::IDOK);
    return;
  }
  // No EndDialog here: the dialog stays open with the line for correction.
  mfc::MessageBox(this, m_stringa(m_stringhe.nonCorretto), CString("VelomarchStation"),
                  mfc::MB_ICONWARNING | mfc::MB_OK);
}

void EseguiComando(CDatiGlobali& dati, const CDlgComm& dialogo) {
  if (dialogo.ProgrammaComando.empty() || !dati.m_pServer) return;
  com::tagLOCALI blocco;
  for (int i = 0; i < dialogo.NumeroParametri; ++i)
    blocco.dLocali[i] = dialogo.Parametri[static_cast<size_t>(i)];
  int errore = 0;
  dati.m_pServer->ExecSubSystemSequence(1, BSTR(dati.m_strPathPartProgramGP.Str()),
                                        BSTR(dialogo.ProgrammaComando.c_str()), BSTR("0"), 0,
                                        kValoriSequenza, &blocco, 0, &errore, -1);
}
