/*
 * Edits the run settings of the shown process on copies held by the dialog. OnInitDialog fills the
 * members from Pagina->m_stato, the button commands change only the members and the marks, and
 * OnOK alone writes them back. Each group of buttons is a table of control id and value, used both
 * to wire the buttons and to mark the chosen one.
 */
#include "pages/CNC/dlg_modalita.h"

#include "hmibase/impostazioni.h"
#include "pages/CNC/pagina_cnc.h"

namespace {
constexpr int kIdBlocco = 5000;
constexpr Scelta kEsecuzione[] = {{5063, 1}, {5064, 2}};
// Ids and values run in opposite directions here (5067 is 1, 5065 is 3), so a value cannot be
// computed from its id.
constexpr Scelta kFunzionamento[] = {{5067, 1}, {5066, 2}, {5065, 3}};
constexpr Scelta kBlocco[] = {{5068, 0}, {5069, 1}, {5072, -1}};
constexpr Scelta kSlash[] = {{5070, 0}, {5071, 1}};
using T = TipoControlloDlg;
constexpr ControlloDlg kForm[] = {
    {-1, T::Gruppo, "Esecuzione", 7, 7, 237, 46},
    {5063, T::Scelta, "AUTO", 15, 19, 60, 12},
    {-1, T::Statico, "Automatica", 85, 21, 150, 10},
    {5064, T::Scelta, "PASSO", 15, 35, 60, 12},
    {-1, T::Statico, "Passo passo", 85, 37, 150, 10},
    {-1, T::Gruppo, "Funzionamento", 7, 58, 237, 62},
    {5067, T::Scelta, "CNC", 15, 70, 60, 12},
    {-1, T::Statico, "Normale con assi e funzioni M", 85, 72, 155, 10},
    {5066, T::Scelta, "NO-CNC", 15, 86, 60, 12},
    {-1, T::Statico, "Simulato senza assi e senza funzioni M", 85, 88, 155, 10},
    {5065, T::Scelta, "GRAFICO", 15, 102, 60, 12},
    {-1, T::Statico, "Solo grafico", 85, 104, 155, 10},
    {-1, T::Gruppo, "Numero blocco inizio lavorazione", 7, 125, 237, 62},
    {5068, T::Scelta, "PRIMO", 15, 137, 60, 12},
    {-1, T::Statico, "Primo blocco", 85, 139, 150, 10},
    {5069, T::Scelta, "Blocco->", 15, 153, 60, 12},
    {-1, T::Statico, "da  cui iniziare N:", 85, 155, 80, 10},
    {kIdBlocco, T::Edit, "", 170, 152, 66, 14},
    {5072, T::Scelta, "Ultimo Blocco", 15, 169, 66, 12},
    {-1, T::Statico, "Ultimo blocco lavorato", 85, 171, 150, 10},
    {-1, T::Gruppo, "Esecuzione blocchi con slash \"/\"", 7, 192, 237, 46},
    {5070, T::Scelta, "NO /", 15, 204, 60, 12},
    {-1, T::Statico, "Non eseguire i blocchi con slash \"/\"", 85, 206, 155, 10},
    {5071, T::Scelta, "SI /", 15, 220, 60, 12},
    {-1, T::Statico, "Esegui blocchi con slash \"/\"", 85, 222, 155, 10},
    {mfc::IDOK, T::Predefinito, "Attualizza", 7, 250, 70, 30},
    {mfc::IDCANCEL, T::Pulsante, "Annulla", 90, 250, 70, 30},
    {5132, T::Tastiera, "Tastiera", 174, 250, 70, 30},
};
}  // namespace

CDlgModalitaOperative::CDlgModalitaOperative(CPaginaCNC* pagina) : CDialogoCNC(5002, pagina) {}

void CDlgModalitaOperative::BuildForm() {
  SetFormSize(251, 289, "Modalit\xE0 operative");
  CreaControlli(kForm);
  Comando(5132, [this] { ApriTastiera(Dati()); });
  // These groups only store a value and mark its button; kBlocco is wired apart because its choice
  // also rewrites and enables the number field.
  const std::pair<std::span<const Scelta>, int16_t*> gruppi[] = {
      {kEsecuzione, &Esecuzione}, {kFunzionamento, &Funzionamento}, {kSlash, &EseguiSlash}};
  for (auto [gruppo, membro] : gruppi) {
    for (const Scelta& s : gruppo) {
      // Everything is captured by value because the command runs after this loop's variables are
      // gone; membro stays valid since it points into the dialog itself.
      Comando(s.id, [this, gruppo = gruppo, membro = membro, v = s.valore] {
        *membro = static_cast<int16_t>(v);
        Segna(gruppo, v);
      });
    }
  }
  for (auto [id, v] : kBlocco)
    Comando(id, [this, v = v] { SceltaBlocco(static_cast<int16_t>(v)); });
}

void CDlgModalitaOperative::Segna(std::span<const Scelta> gruppo, int valore) {
  // Marks the button whose value matches and clears the rest; a value missing from the table, such
  // as 0 for kEsecuzione, leaves the whole group unmarked.
  for (const Scelta& s : gruppo) Marca(s.id, s.valore == valore);
}

int32_t CDlgModalitaOperative::BloccoScritto() const {
  return static_cast<int32_t>(NumeroIntero(Testo(kIdBlocco).substr(0, 59)));
}

void CDlgModalitaOperative::SceltaBlocco(int16_t valore) {
  StarNumeroBlocco = valore;
  Segna(kBlocco, valore);
  // The typed number is read and rewritten on each choice, so the field shows what the member
  // holds. A number typed before switching to the first or last block is kept; its field is only
  // disabled.
  NumeroBlocco = BloccoScritto();
  SetTesto(kIdBlocco, std::to_string(NumeroBlocco));
  Abilita(kIdBlocco, valore == 1);
}

bool CDlgModalitaOperative::OnInitDialog() {
  const StatoProcesso& s = Pagina->m_stato;
  Esecuzione = static_cast<int16_t>(s.esecuzione);
  Funzionamento = static_cast<int16_t>(s.funzionamento);
  StarNumeroBlocco = static_cast<int16_t>(s.starNumeroBlocco);
  NumeroBlocco = s.numeroBlocco;
  EseguiSlash = static_cast<int16_t>(s.eseguiSlash);
  Segna(kEsecuzione, Esecuzione);
  Segna(kFunzionamento, Funzionamento);
  Segna(kSlash, EseguiSlash);
  Segna(kBlocco, StarNumeroBlocco);
  SetTesto(kIdBlocco, std::to_string(NumeroBlocco));
  Abilita(kIdBlocco, StarNumeroBlocco == 1);
  return true;
}

void CDlgModalitaOperative::OnOK() {
  // Read again here because typing does not update NumeroBlocco; only a click on a block choice
  // does.
  NumeroBlocco = BloccoScritto();
  StatoProcesso& s = Pagina->m_stato;
  s.esecuzione = Esecuzione;
  s.funzionamento = Funzionamento;
  s.starNumeroBlocco = StarNumeroBlocco;
  s.numeroBlocco = NumeroBlocco;
  s.eseguiSlash = EseguiSlash;
  EndDialog(mfc::IDOK);
}
