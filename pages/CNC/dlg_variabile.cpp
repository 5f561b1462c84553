/*
 * Edits the number and name of one watched variable, P or G according to the page's
 * m_iVariabileScelta, which must be set before the dialog opens. OnInitDialog reads both from the
 * process's section of the ini file, ControllaNumero guards the number during typing, and OnOK
 * stores them and puts the name on the page's label. With any other choice nothing is loaded or
 * stored.
 */
#include "pages/CNC/dlg_variabile.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "pages/CNC/pagina_cnc.h"

namespace {
constexpr int kIdGruppo = 5114;
constexpr int kIdEtichettaNome = 5115;
constexpr int kIdNome = 5116;
constexpr int kIdEtichettaNumero = 5117;
constexpr int kIdNumero = 5118;
constexpr int kIdVariabileP = 5111;
constexpr int kIdVariabileG = 5112;
constexpr size_t kLunghezzaValore = 63;
using T = TipoControlloDlg;
constexpr ControlloDlg kForm[] = {
    {kIdGruppo, T::Gruppo, "Variabile", 7, 7, 190, 70},
    {kIdEtichettaNome, T::Statico, "Nome Variabile", 14, 19, 176, 9},
    {kIdNome, T::Edit, "", 14, 29, 176, 13},
    {kIdEtichettaNumero, T::Statico, "Numero Variabile", 14, 46, 176, 9},
    {kIdNumero, T::Edit, "", 14, 56, 60, 13},
    {mfc::IDOK, T::Predefinito, "Attiva", 7, 85, 60, 18},
    {mfc::IDCANCEL, T::Pulsante, "Annulla", 137, 85, 60, 18},
};
}  // namespace

int NumeroVariabile(const std::string& testo, bool variabileP) {
  const long long n = NumeroIntero(testo);
  const long long massimo = variabileP ? 256 : 32767;
  // The range is checked before the narrowing to int, so 4294967297 gives 0 instead of wrapping to
  // 1. For P, 256 passes and 257 gives 0.
  return n >= 1 && n <= massimo ? static_cast<int>(n) : 0;
}

CDlgDatiVariabile::CDlgDatiVariabile(CPaginaCNC* pagina) : CDialogoCNC(5006, pagina) {}

bool CDlgDatiVariabile::VariabileP() const { return Pagina->m_iVariabileScelta == 1; }
bool CDlgDatiVariabile::VariabileG() const { return Pagina->m_iVariabileScelta == 2; }

void CDlgDatiVariabile::BuildForm() {
  SetFormSize(204, 110, "Dati Variabile");
  CreaControlli(kForm);
  auto* numero = Item<QLineEdit>(kIdNumero);
  // The pattern takes digits only but also an empty text, so the field can be cleared before a new
  // number is typed.
  numero->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), numero));
  connect(numero, &QLineEdit::textChanged, this, [this] { ControllaNumero(); });
}

bool CDlgDatiVariabile::OnInitDialog() {
  // The member hides the class of the same name, hence the leading :: where the class is meant.
  FileImpostazioni = std::string(Dati().m_strPathUtente.Str()) + "calvorin.ini";
  if (!VariabileP() && !VariabileG()) return true;
  const bool p = VariabileP();
  // Each kind has three consecutive strings: 46 to 48 for P, 49 to 51 for G.
  const int primo = p ? 46 : 49;
  SetTesto(kIdGruppo, Stringa(primo));
  SetTesto(kIdEtichettaNome, Stringa(primo + 1));
  SetTesto(kIdEtichettaNumero, Stringa(primo + 2));
  const std::string& sezione = Processo().NomeProcesso;
  ::FileImpostazioni file(FileImpostazioni);
  std::string numero = file.Leggi(sezione, p ? "Var_P" : "Var_G", "-999");
  // The fallback -999 marks an absent entry; a default is then written, so the next opening finds
  // one.
  if (numero == "-999") {
    numero = "0";
    file.Scrivi(sezione, p ? "Var_P" : "Var_G", numero);
  }
  std::string nome = file.Leggi(sezione, p ? "NomeVar_P" : "NomeVar_G", "-999");
  if (nome == "-999") {
    nome = Stringa(p ? kStringaVariabileP : kStringaVariabileG);
    file.Scrivi(sezione, p ? "NomeVar_P" : "NomeVar_G", nome);
  }
  SetTesto(kIdNumero, numero.substr(0, kLunghezzaValore));
  SetTesto(kIdNome, nome.substr(0, kLunghezzaValore));
  return true;
}

void CDlgDatiVariabile::ControllaNumero() {
  if (!VariabileP() && !VariabileG()) return;
  const std::string testo = Testo(kIdNumero);
  // Typing 300 for a P variable turns the field to 0 at the third digit. The change this makes to
  // the text ends here in turn, because 0 is not replaced again.
  if (NumeroIntero(testo) != 0 && NumeroVariabile(testo, VariabileP()) == 0)
    SetTesto(kIdNumero, "0");
}

void CDlgDatiVariabile::OnOK() {
  if (!VariabileP() && !VariabileG()) {
    EndDialog(mfc::IDOK);
    return;
  }
  const bool p = VariabileP();
  std::string numero = Testo(kIdNumero).substr(0, kLunghezzaValore);
  const int valore = NumeroVariabile(numero, p);
  // The text is forced to 0 together with the value, so the ini file and the page's state agree.
  if (valore == 0) numero = "0";
  (p ? Pagina->m_stato.varP : Pagina->m_stato.varG) = valore;
  const std::string nome = Testo(kIdNome).substr(0, kLunghezzaValore);
  const std::string& sezione = Processo().NomeProcesso;
  ::FileImpostazioni file(FileImpostazioni);
  file.Scrivi(sezione, p ? "Var_P" : "Var_G", numero);
  // The cast gives null when the page has no such label; the name is still saved below.
  if (auto* etichetta =
          qobject_cast<QLabel*>(Pagina->DammiDlgItem(p ? kIdVariabileP : kIdVariabileG)))
    etichetta->setText(mfc::ToQString(nome));
  file.Scrivi(sezione, p ? "NomeVar_P" : "NomeVar_G", nome);
  EndDialog(mfc::IDOK);
}
