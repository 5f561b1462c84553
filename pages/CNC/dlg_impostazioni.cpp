/*
 * Two dialogs let the operator set up a CNC head: one for the workpiece (tool lengths, correctors,
 * origins), the other for the data of a tool. A common base class handles what they share: the
 * origin number, the axis buttons and the working plane. On opening, each reads the last used
 * numbers from the user's ini file and checks its table files. From then on a change of number
 * loads a row, the store buttons compute values from the head's registers and write that row, and
 * the activate buttons store first and then send a T, D or O instruction. The tool axis comes from
 * the plane the head reports, so it must be worked out again after each plane change. A table's
 * row count has to be read before its first write, because the write compares against it.
 */
#include "pages/CNC/dlg_impostazioni.h"

#include <QGroupBox>
#include <QLineEdit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_batch.h"

namespace {
// Position in this array is the axis index within the head, so index 0 is button 5077 and index 3
// is 5079. The ids are not consecutive, so an index can't be turned into an id by adding.
constexpr int kAssiPulsanti[6] = {5077, 5076, 5065, 5079, 5080, 5081};
// Each pair ties a button id to the G number it selects, for example 5096 to 18; Piano() turns the
// number into the text "G18" that is sent, stored and compared.
constexpr Scelta kPiani[3] = {{5094, 17}, {5096, 18}, {5097, 19}};
constexpr int kIdNumeroO = 5004, kIdOffsetO = 5005, kIdMemorizzaQuota = 5073, kIdAttivaO = 5091;
constexpr int kStringaTool = 36, kStringaOrigine = 37, kStringaCorrettore = 38;
constexpr int kStringaAsse = 39, kStringaNonPossibile = 59, kStringaOrigini = 60;
constexpr int kStringaUtensili = 61, kStringaDataTool = 75, kStringaScrittura = 78;
constexpr int kOrigineMassima = 32;
constexpr int kRigaMassima = 99;

std::string Piano(int n) { return "G" + std::to_string(n); }

}  // namespace

// Seven characters at least, with four decimals: 1.5 becomes " 1.5000" and 12.34567 becomes
// "12.3457". Anything stored in the tables is rounded this way.
std::string ValoreTabella(double v) { return Formato("%7.4lf", v); }

// ---- the head's tables ----

double TabellaTesta::Leggi(int n, const std::string& chiave) const {
  // A missing key reads as 0, so a row that was never written gives zeros and no error.
  return DecimaleCampo(::FileImpostazioni(file).Leggi(Sezione(n), chiave, "0"));
}

// Loads the row count kept in the general section. Scrivi compares against it, so this has to run
// after the file name is set and before the first store.
void TabellaTesta::LeggiNumero() {
  const long n = NumeroIntero(::FileImpostazioni(file).Leggi(sezioneGenerale, chiaveNumero, "0"));
  numero = static_cast<int16_t>(n);
}

namespace {
// A path that can't be mapped to the host counts as a failed write, so callers have one result to
// check.
bool ScriviSezione(const std::string& file, win32::ProfileSectionBatch batch) {
  const win32::MappedPath mapped = win32::MapWindowsPath(file);
  return mapped.ok && win32::UpdateProfileSection(mapped.hostPath, batch);
}
}  // namespace

// Writes the given keys of row n, first raising the stored row count when n lies beyond it. With a
// count of 5, storing row 8 writes 8 as the new count and then the row; storing row 3 leaves the
// count alone.
bool TabellaTesta::Scrivi(int n, const std::vector<std::pair<std::string, std::string>>& chiavi) {
  if (n > numero) {
    win32::ProfileSectionBatch conto{sezioneGenerale, false, {}};
    conto.steps.push_back(
        {win32::ProfileBatchStep::Action::Write, chiaveNumero, std::to_string(n)});
    // The row isn't touched if the count can't be written, and the count in memory changes only
    // once the file holds it.
    if (!ScriviSezione(file, conto)) return false;
    numero = static_cast<int16_t>(n);
  }
  win32::ProfileSectionBatch riga{Sezione(n), false, {}};
  for (const auto& [chiave, valore] : chiavi)
    riga.steps.push_back({win32::ProfileBatchStep::Action::Write, chiave, valore});
  return ScriviSezione(file, riga);
}

// ---- what both dialogs share ----

CDlgImpostazioni::CDlgImpostazioni(int templateId, CPaginaCNC* pagina, const char* chiavePiano,
                                   std::vector<int> controlliOrigine)
    : CDialogoCNC(templateId, pagina),
      chiavePiano_(chiavePiano),
      controlliOrigine_(std::move(controlliOrigine)) {}

std::string CDlgImpostazioni::LeggiImp(const std::string& chiave, const std::string& predefinito) {
  return LeggiOScriviChiave(FileImpostazioni, SezioneImpostazioni, chiave, predefinito);
}

void CDlgImpostazioni::ScriviImp(const std::string& chiave, long valore) {
  ::FileImpostazioni(FileImpostazioni).Scrivi(SezioneImpostazioni, chiave, std::to_string(valore));
}

// Reads a field as a decimal integer: "05" gives 5, while an empty field or plain letters give 0.
// Callers therefore treat 0 as "no number" or as the cancelling row, and rely on the result
// fitting an int when they cast it.
long CDlgImpostazioni::NumeroCampo(int id) const {
  const std::string testo = Testo(id);
  // strtol sets errno only on overflow and never clears it, so an old ERANGE would otherwise make
  // a good number look out of range.
  errno = 0;
  const long n = std::strtol(testo.c_str(), nullptr, 10);
  // Long digit strings are held at the int limits, so 99999999999 becomes INT_MAX and then fails
  // the callers' upper limit instead of wrapping into a valid row.
  if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return n < 0 ? INT_MIN : INT_MAX;
  return n;
}

double CDlgImpostazioni::ValoreCampo(int id) const { return DecimaleCampo(Testo(id)); }

void CDlgImpostazioni::MessaggioNumero(int id, int stringa) { Avviso(Testo(id), Stringa(stringa)); }

// Tests that the file can be opened, without looking at its content. An empty name is refused
// before any mapping is tried.
bool CDlgImpostazioni::Leggibile(const std::string& file) const {
  if (file.empty()) return false;
  const win32::MappedPath mapped = win32::MapWindowsPath(file);
  return mapped.ok && std::ifstream(mapped.hostPath).good();
}

void CDlgImpostazioni::ErroreScrittura(const TabellaTesta& tabella) {
  Avviso(tabella.file, Stringa(kStringaScrittura));
}

// Finds the tool axis from the plane reported by the head: parameter 6 equal to 2 gives Y, 3 gives
// X, and any other value gives Z. Each dialog calls this from its own CalcolaAsseUtensile and then
// enables its controls by AsseUtensileTrovato.
void CDlgImpostazioni::CalcolaAsseUtensileBase() {
  const std::array<double, 32> parametri = Testa().Parametri();
  const int piano = Troncato(parametri[6]);
  LetteraAsseUtensile = piano == 2 ? "Y" : piano == 3 ? "X" : "Z";
  // The results are cleared first because the head may have no axis with that letter; a result
  // left from the previous plane would then be used to store lengths.
  AsseUtensileTrovato = false;
  AsseFisicoUtensile.clear();
  IndiceAsseUtensile = -1;
  const CProcessoDati& p = Processo();
  for (size_t i = 0; i < p.AssiTesta.size(); ++i) {
    if (p.AssiTesta[i] == LetteraAsseUtensile) {
      AsseUtensileTrovato = true;
      // The physical names may be fewer than the letters. The axis then counts as found but has an
      // empty physical name.
      AsseFisicoUtensile = i < p.AssiFisiciTesta.size() ? p.AssiFisiciTesta[i] : "";
      IndiceAsseUtensile = static_cast<int>(i);
    }
    // There are six buttons, so further axes get none, though they can still be found as the tool
    // axis. Buttons start hidden and are shown here only for axes the head has.
    if (i < 6) {
      SetTesto(kAssiPulsanti[i], p.AssiTesta[i]);
      Mostra(kAssiPulsanti[i], true);
    }
  }
}

// Sends the plane to the head, remembers it under this dialog's own key, marks the matching button
// and recomputes the tool axis. The instruction has to go first, since the axis is derived from
// parameters read back from the head.
void CDlgImpostazioni::OnPiano(const std::string& piano) {
  Testa().Istruzione(piano);
  ::FileImpostazioni(FileImpostazioni).Scrivi(SezioneImpostazioni, chiavePiano_, piano);
  for (const Scelta& s : kPiani) Marca(s.id, Piano(s.valore) == piano);
  // The tool axis follows the plane the head reports back.
  CalcolaAsseUtensile();
}

// Changing axis keeps the origin number but shows another offset, so the last step runs the number
// handler again to reload the field for the new axis.
void CDlgImpostazioni::OnAsse(int indice) {
  IndiceAsseScelto = static_cast<int16_t>(indice);
  for (int i = 0; i < 6; ++i) Marca(kAssiPulsanti[i], i == indice);
  ScriviImp("Imp_IndiceAsse", indice);
  OnCambioNumeroO();
}

// The stored plane (sent to the head) and the stored axis, as the dialog opens.
void CDlgImpostazioni::ApriPianoEAsse() {
  // Text other than G18 or G19 falls back to G17. Because OnPiano also stores what it is given, a
  // bad stored value is replaced on opening.
  const std::string piano = LeggiImp(chiavePiano_, "G17");
  for (const Scelta& s : kPiani) Marca(s.id, false);
  OnPiano(piano == "G18" || piano == "G19" ? piano : "G17");
  const long indice = NumeroIntero(LeggiImp("Imp_IndiceAsse", "0"));
  const long assi = static_cast<long>(Processo().AssiTesta.size());
  // The stored index may come from a head with more axes. For example, 4 on a head with three axes
  // selects axis 0, so the index stays inside AssiTesta unless that list is empty.
  IndiceAsseScelto = static_cast<int16_t>(indice >= 0 && indice < assi ? indice : 0);
  for (int i = 0; i < 6; ++i) Marca(kAssiPulsanti[i], i == IndiceAsseScelto);
}

// An origin row holds two keys for each axis, named by its letter: "X" for the value and "X_O" for
// the offset. An index outside the head's axes gives 0, which also covers the -1 of a tool axis
// that wasn't found.
double CDlgImpostazioni::LeggiOrigine(int n, int asse, bool offset) const {
  const std::vector<std::string>& lettere = Processo().AssiTesta;
  if (asse < 0 || static_cast<size_t>(asse) >= lettere.size()) return 0;
  return Origini.Leggi(n, lettere[static_cast<size_t>(asse)] + (offset ? "_O" : ""));
}

// Value and offset go out in one write because they belong together: their sum is the stored
// position. A failed write is reported here, so callers need no message of their own; a bad axis
// index returns false silently.
bool CDlgImpostazioni::ScriviOrigine(int n, int asse, double valore, double offset) {
  const std::vector<std::string>& lettere = Processo().AssiTesta;
  if (asse < 0 || static_cast<size_t>(asse) >= lettere.size()) return false;
  const std::string& l = lettere[static_cast<size_t>(asse)];
  if (Origini.Scrivi(n, {{l + "_O", ValoreTabella(offset)}, {l, ValoreTabella(valore)}}))
    return true;
  ErroreScrittura(Origini);
  return false;
}

// Runs on each edit of the origin number. For 1 to 32 it enables the origin controls and shows the
// offset of the chosen axis; otherwise it disables them and shows 0.
void CDlgImpostazioni::OnCambioNumeroO() {
  const long n = NumeroCampo(kIdNumeroO);
  if (n <= 0 || n > kOrigineMassima) {
    for (int id : controlliOrigine_) Abilita(id, false);
    for (int id : kAssiPulsanti) Abilita(id, false);
    SetTesto(kIdOffsetO, "0");
    // Origin 0 can be activated but not stored, so only its activate button stays enabled. An
    // empty field also reads as 0, which is why clearing it to type a new number brings no
    // warning.
    Abilita(kIdAttivaO, n == 0);
    if (n != 0) MessaggioNumero(kIdNumeroO, kStringaOrigine);
    return;
  }
  for (int id : controlliOrigine_) Abilita(id, true);
  for (int id : kAssiPulsanti) Abilita(id, true);
  Abilita(kIdAttivaO, true);
  SetTesto(kIdOffsetO, Formato("%g", LeggiOrigine(static_cast<int>(n), IndiceAsseScelto, true)));
}

// Stores the present position of the chosen axis as the origin. The position is register 0, plus
// register 5 if it can be read, less what DaSottrarreOrigine returns. With 150, 2 and nothing to
// subtract, an offset of 10 stores value 142 and offset 10, which together give back 152.
void CDlgImpostazioni::OnMemorizzaQuota() {
  const long n = NumeroCampo(kIdNumeroO);
  if (n == 0) return;
  if (n < 0 || n > kOrigineMassima) {
    MessaggioNumero(kIdNumeroO, kStringaOrigine);
    return;
  }
  // The number is remembered before the head is read, so it is kept for the next opening even if
  // no position can be stored.
  ScriviImp("Imp_NumeroO", n);
  const CProcessoDati& p = Processo();
  // The cast also turns a negative index into a huge one, so this single test covers both ends of
  // the list.
  if (static_cast<size_t>(IndiceAsseScelto) >= p.AssiFisiciTesta.size()) return;
  const std::string& asse = p.AssiFisiciTesta[static_cast<size_t>(IndiceAsseScelto)];
  const TestaServer testa = Testa();
  double posizione = 0;
  // Without register 0 there is no position to store, so nothing is written. Register 5, by
  // contrast, is an optional addition.
  if (!testa.Registro(asse, 0, &posizione)) return;
  const std::array<double, 32> parametri = testa.Parametri();
  double aggiunta = 0;
  if (testa.Registro(asse, 5, &aggiunta)) posizione += aggiunta;
  posizione -= DaSottrarreOrigine(parametri);
  const double offset = ValoreCampo(kIdOffsetO);
  ScriviOrigine(static_cast<int>(n), IndiceAsseScelto, posizione - offset, offset);
}

// Stores the position first, so that the head is told to use a row already holding the new values.
// With 0 the store step returns without writing and "O0" alone is sent.
void CDlgImpostazioni::OnAttivaO() {
  OnMemorizzaQuota();
  const long n = NumeroCampo(kIdNumeroO);
  if (n < 0 || n > kOrigineMassima) {
    MessaggioNumero(kIdNumeroO, kStringaOrigine);
    return;
  }
  // The number in decimal: "05" is origin 5.
  Testa().Istruzione("O" + std::to_string(n));
  ScriviImp("Imp_NumeroO", n);
}

// Connects the controls that both forms contain under the same ids, so each BuildForm must have
// created them before calling this.
void CDlgImpostazioni::CollegaComuni() {
  for (int i = 0; i < 6; ++i) Comando(kAssiPulsanti[i], [this, i] { OnAsse(i); });
  for (const Scelta& s : kPiani) Comando(s.id, [this, v = s.valore] { OnPiano(Piano(v)); });
  Comando(kIdMemorizzaQuota, [this] { OnMemorizzaQuota(); });
  Comando(kIdAttivaO, [this] { OnAttivaO(); });
  // textChanged also fires when code changes the text, so filling in the stored number on opening
  // loads the offset without a separate call.
  connect(Item<QLineEdit>(kIdNumeroO), &QLineEdit::textChanged, this,
          [this] { OnCambioNumeroO(); });
}

// ---- the workpiece set-up ----

namespace {
using T = TipoControlloDlg;
// Each entry gives id, kind, label, position and size within the 281 by 270 form. Entries with -1
// are never addressed by the code; any control that is read, enabled or renamed needs a real id.
constexpr ControlloDlg kFormPezzo[] = {
    {5085, T::Gruppo, "Correttore lunghezza utensile  T", 7, 7, 267, 61},
    {5039, T::Statico, "Numero T", 10, 21, 51, 16},
    {5078, T::Edit, "", 63, 22, 31, 16},
    {5001, T::Edit, "", 104, 22, 53, 16},
    {5095, T::Pulsante, "Memorizza Offset", 158, 19, 52, 20},
    {5071, T::Pulsante, "Memorizza Lunghezza", 215, 19, 52, 20},
    {5089, T::Pulsante, "Attiva T", 12, 43, 82, 20},
    {5087, T::Statico, "incremento", 102, 46, 51, 16},
    {5006, T::Edit, "", 161, 46, 53, 16},
    {5074, T::Pulsante, "Memorizza Incremento", 215, 45, 52, 20},
    {5086, T::Gruppo, "Correttore lunghezza utensile D", 7, 70, 267, 61},
    {5082, T::Statico, "Numero D", 10, 85, 51, 16},
    {5002, T::Edit, "", 63, 85, 31, 16},
    {5003, T::Edit, "", 104, 85, 53, 16},
    {5098, T::Pulsante, "Memorizza Offset", 158, 83, 52, 20},
    {5072, T::Pulsante, "Memorizza Lunghezza", 215, 83, 52, 20},
    {5090, T::Pulsante, "Attiva D", 12, 106, 82, 20},
    {5088, T::Statico, "incremento", 102, 108, 51, 16},
    {5007, T::Edit, "", 161, 110, 53, 16},
    {5075, T::Pulsante, "Memorizza Incremento", 215, 108, 52, 20},
    {-1, T::Gruppo, "Origine O", 7, 132, 267, 75},
    {-1, T::Statico, "Numero O", 10, 151, 51, 16},
    {5004, T::Edit, "", 63, 150, 31, 16},
    {5005, T::Edit, "", 104, 150, 53, 16},
    {5099, T::Pulsante, "Memorizza Offset", 158, 148, 52, 20},
    {5073, T::Pulsante, "Memorizza Quota", 215, 148, 52, 20},
    {5091, T::Pulsante, "Attiva O", 12, 181, 82, 20},
    {5077, T::SceltaPulsante, "&X", 104, 174, 53, 15},
    {5076, T::SceltaPulsante, "&Y", 159, 174, 53, 15},
    {5065, T::SceltaPulsante, "&Z", 214, 174, 53, 15},
    {5079, T::SceltaPulsante, "A", 104, 190, 53, 15},
    {5080, T::SceltaPulsante, "B", 159, 190, 53, 15},
    {5081, T::SceltaPulsante, "C", 214, 190, 53, 15},
    {-1, T::Gruppo, "Piano di lavoro", 7, 208, 267, 29},
    {5094, T::SceltaPulsante, "X-Y ( G17 )", 23, 218, 68, 17},
    {5096, T::SceltaPulsante, "Z-X ( G18 )", 106, 217, 68, 17},
    {5097, T::SceltaPulsante, "Y-Z ( G19 )", 189, 217, 68, 17},
    {5133, T::Tastiera, "Tastiera", 219, 243, 55, 20},
    {mfc::IDOK, T::Predefinito, "Esci", 113, 243, 55, 20},
};
// These lists cover a whole group, including its number field and title. OnCambioNumero uses a
// shorter set that leaves the number field usable, since the operator must be able to correct a
// wrong number.
constexpr int kListaT[] = {5078, 5001, 5006, 5071, 5074, 5095, 5089, 5039, 5087, 5085};
constexpr int kListaD[] = {5002, 5003, 5007, 5072, 5075, 5098, 5090, 5082, 5088, 5086};
}  // namespace

// The tool (T) and corrector (D) parts: the same controls and rules on two tables.
struct CDlgImpostazioniPezzo::Parte {
  // Control ids of one part, followed by the string number of its warning. MemorizzaLunghezza,
  // MemorizzaParte and OnCambioNumero work only through these, so one body serves both T and D.
  int numero, offset, incremento, memorizzaOffset, memorizzaLunghezza, memorizzaIncremento, attiva,
      etichettaIncremento, messaggio;
  const char* chiave;
  int minimo;                // what a store accepts from
  int attivoAltro, origine;  // "PARAMETERS": the other part's active row, the origin
};

namespace {
// Indexes into the head's parameters, where the row in use is read; 0 found there means none is
// active.
constexpr int kAttivoTool = 7, kAttivoCorrettore = 8, kAttivaOrigine = 9;
}

// The two parts refer to each other: T carries the index of the active corrector and D that of the
// active tool, because each length is stored net of the other. The minimum differs too, so row 0
// can be stored for D but not for T.
const CDlgImpostazioniPezzo::Parte& CDlgImpostazioniPezzo::ParteDi(bool tool) const {
  static const Parte t{5078,          5001, 5006,         5095,          5071, 5074,
                       5089,          5087, kStringaTool, "Imp_NumeroT", 1,    kAttivoCorrettore,
                       kAttivaOrigine};
  static const Parte d{
      5002,          5003, 5007,        5098,          5072, 5075, 5090, 5088, kStringaCorrettore,
      "Imp_NumeroC", 0,    kAttivoTool, kAttivaOrigine};
  return tool ? t : d;
}

// The listed controls are those disabled while the origin number is not between 1 and 32. The
// activate button is left out because it follows its own rule for 0.
CDlgImpostazioniPezzo::CDlgImpostazioniPezzo(CPaginaCNC* pagina)
    : CDlgImpostazioni(5005, pagina, "Imp_PianoLavoro", {kIdOffsetO, 5099, kIdMemorizzaQuota}) {}

void CDlgImpostazioniPezzo::BuildForm() {
  SetFormSize(281, 270, "Impostazioni pezzo");
  CreaControlli(kFormPezzo);
  CollegaComuni();
  // The flag is captured by value, so each handler keeps its own part after the loop has ended.
  for (bool tool : {true, false}) {
    const Parte& p = ParteDi(tool);
    Comando(p.memorizzaLunghezza, [this, tool] { MemorizzaLunghezza(tool); });
    Comando(p.memorizzaOffset, [this, tool] { MemorizzaParte(tool, false); });
    Comando(p.memorizzaIncremento, [this, tool] { MemorizzaParte(tool, true); });
    connect(Item<QLineEdit>(p.numero), &QLineEdit::textChanged, this,
            [this, tool] { OnCambioNumero(tool); });
  }
  Comando(5099, [this] { OnMemorizzaOffsetO(); });
  Comando(5089, [this] { OnAttivaT(); });
  Comando(5090, [this] { OnAttivaD(); });
  Comando(5133, [this] { ApriTastiera(Dati()); });
}

// Sets the file names, finds the tool axis, restores the plane and axis, and then fills in the
// numbers, whose change handlers load the rows. That order matters: the handlers need the table
// files, the chosen axis and the result of the axis search.
bool CDlgImpostazioniPezzo::OnInitDialog() {
  if (!Pagina->ProcessoAttivo) {  // the page has no head to work on
    EndDialog(mfc::IDCANCEL);
    return true;
  }
  const CProcessoDati& p = Processo();
  FileImpostazioni = std::string(Dati().m_strPathUtente.Str()) + "calvorin.ini";
  SezioneImpostazioni = p.NomeProcesso;
  Origini.file = p.FileOrigine;
  Tool.file = p.FileTool;
  Correttori.file = p.FileCorrezioni;
  move(322, 133);
  IndiceAsseScelto = 0;
  for (int id : kAssiPulsanti) Mostra(id, false);
  // The plain titles are saved before the first CalcolaAsseUtensile, which adds the axis letter to
  // them. Saved later, they would already carry a letter and gain another with each plane change.
  TitoloGruppoT = Testo(5085);
  TitoloGruppoD = Testo(5086);
  CalcolaAsseUtensile();
  ApriPianoEAsse();
  SetTesto(5078, LeggiImp("Imp_NumeroT", "1"));
  SetTesto(5002, LeggiImp("Imp_NumeroC", "1"));
  SetTesto(kIdNumeroO, LeggiImp("Imp_NumeroO", "1"));
  // The counts must be loaded before any button can store, or a write to an existing row could
  // lower the stored count.
  Origini.LeggiNumero();
  Tool.LeggiNumero();
  Correttori.LeggiNumero();
  EsitoControlloFile = ControllaFile();
  if (EsitoControlloFile == 1 || EsitoControlloFile == 2) {
    EndDialog(mfc::IDOK);
    return true;
  }
  if (EsitoControlloFile == 3) {
    // A missing corrector file costs only the D group. The axis search above may have enabled it
    // already, so it is disabled explicitly; later searches leave it disabled by checking the same
    // result.
    for (int id : kListaD) Abilita(id, false);
  }
  const std::string nascondi =
      LeggiOScriviChiave(Dati().m_strFileSistemaCNF.Str(), "ParametriCNC", "NascondiTeD", "0");
  if (NumeroIntero(nascondi) == 1) {
    // The plane buttons are disabled along with T and D because changing plane recomputes the tool
    // axis, and that would enable both groups again.
    for (const Scelta& s : kPiani) Abilita(s.id, false);
    for (int id : kListaT) Abilita(id, false);
    for (int id : kListaD) Abilita(id, false);
  }
  return true;
}

// Returns 0 when the three files can be read, 1 for a missing origin file, 2 for a missing tool
// file and 3 when only the corrector file is missing. The caller closes the dialog on 1 and 2; 3
// gives no message.
int16_t CDlgImpostazioniPezzo::ControllaFile() {
  // A missing origin or tool file ends the dialog whatever the corrector file does.
  if (!Leggibile(Origini.file)) {
    Avviso(Stringa(kStringaOrigini), Stringa(kStringaNonPossibile));
    return 1;
  }
  if (!Leggibile(Tool.file)) {
    Avviso(Stringa(kStringaUtensili), Stringa(kStringaNonPossibile));
    return 2;
  }
  return Leggibile(Correttori.file) ? 0 : 3;
}

void CDlgImpostazioniPezzo::CalcolaAsseUtensile() {
  CalcolaAsseUtensileBase();
  for (int id : kListaT) Abilita(id, AsseUtensileTrovato);
  for (int id : kListaD) Abilita(id, AsseUtensileTrovato && EsitoControlloFile != 3);
  // The title is rebuilt from the saved text each time, so going from G17 to G18 replaces Z with Y
  // instead of adding to it.
  const std::string coda = " " + Stringa(kStringaAsse) + LetteraAsseUtensile;
  SetTesto(5085, TitoloGruppoT + coda);
  SetTesto(5086, TitoloGruppoD + coda);
}

// Shows the offset and increment of the row just typed, for the T or the D part. Outside 1 to 99
// the part's store controls are disabled and both fields show 0.
void CDlgImpostazioniPezzo::OnCambioNumero(bool tool) {
  const Parte& p = ParteDi(tool);
  const long n = NumeroCampo(p.numero);
  const int parti[] = {p.memorizzaLunghezza, p.memorizzaIncremento, p.offset,
                       p.incremento,         p.memorizzaOffset,     p.etichettaIncremento};
  if (n <= 0 || n > kRigaMassima) {
    for (int id : parti) Abilita(id, false);
    SetTesto(p.offset, "0");
    SetTesto(p.incremento, "0");
    if (n == 0) {
      // Number 0 means switching the tool or corrector off, so it can be activated, without a
      // warning, as long as the tool axis is known.
      Abilita(p.attiva, AsseUtensileTrovato);
    } else {
      Abilita(p.attiva, false);
      MessaggioNumero(p.numero, p.messaggio);
    }
    return;
  }
  // For D the corrector file must exist as well, otherwise typing a number would enable controls
  // that were disabled on opening.
  if (AsseUtensileTrovato && (tool || EsitoControlloFile != 3)) {
    Abilita(p.attiva, true);
    for (int id : parti) Abilita(id, true);
  }
  const TabellaTesta& tabella = tool ? Tool : Correttori;
  SetTesto(p.offset, Formato("%g", tabella.Leggi(static_cast<int>(n), "LC_O")));
  SetTesto(p.incremento, Formato("%g", tabella.Leggi(static_cast<int>(n), "LC_I")));
}

// Checks a number before a store. For T, 0 is refused silently because the minimum is 1; for D it
// is accepted. Negative numbers and those above 99 bring the part's warning.
bool CDlgImpostazioniPezzo::NumeroMemorizzabile(bool tool, long n, int idCampo) {
  if (n >= ParteDi(tool).minimo && n <= kRigaMassima) return true;
  if (n != 0) MessaggioNumero(idCampo, ParteDi(tool).messaggio);
  return false;
}

// Derives a length from the tool axis and stores it. Register 0 at 250, register 5 at 5, an active
// origin of 100 and another active length of 20 give 135. With offset 1 and increment 0.5, LC
// becomes 133.5, so that LC, LC_O and LC_I add up to 135 again.
void CDlgImpostazioniPezzo::MemorizzaLunghezza(bool tool) {
  const Parte& p = ParteDi(tool);
  const long n = NumeroCampo(p.numero);
  if (!NumeroMemorizzabile(tool, n, p.numero)) return;
  ScriviImp(p.chiave, n);
  if (!AsseUtensileTrovato) return;
  const TestaServer testa = Testa();
  double lunghezza = 0;
  if (!testa.Registro(AsseFisicoUtensile, 0, &lunghezza)) return;
  const std::array<double, 32> parametri = testa.Parametri();
  const int altro = Troncato(parametri[static_cast<size_t>(p.attivoAltro)]);
  const int origine = Troncato(parametri[static_cast<size_t>(p.origine)]);
  double aggiunta = 0;
  if (testa.Registro(AsseFisicoUtensile, 5, &aggiunta)) lunghezza += aggiunta;
  // The origin's value along the tool axis, whichever axis button is chosen.
  if (origine != 0) lunghezza -= LeggiOrigine(origine, IndiceAsseUtensile, false);
  // The length of the other part is already contained in the reading, so it is taken off to avoid
  // counting it in both tables.
  if (altro != 0) lunghezza -= (tool ? Correttori : Tool).Leggi(altro, "LC");
  const double offset = ValoreCampo(p.offset);
  const double incremento = ValoreCampo(p.incremento);
  TabellaTesta& tabella = tool ? Tool : Correttori;
  if (!tabella.Scrivi(static_cast<int>(n),
                      {{"LC_O", ValoreTabella(offset)},
                       {"LC_I", ValoreTabella(incremento)},
                       {"LC", ValoreTabella(lunghezza - offset - incremento)}}))
    ErroreScrittura(tabella);
}

// Changes only the offset or the increment while keeping the total length. With LC 100 and LC_O 2,
// a new offset of 5 stores LC 97, and the sum stays 102. The old values come from the table, not
// from the form, and the head's position isn't read.
void CDlgImpostazioniPezzo::MemorizzaParte(bool tool, bool incremento) {
  const Parte& p = ParteDi(tool);
  const long n = NumeroCampo(p.numero);
  if (!NumeroMemorizzabile(tool, n, p.numero)) return;
  ScriviImp(p.chiave, n);
  if (!AsseUtensileTrovato) return;
  TabellaTesta& tabella = tool ? Tool : Correttori;
  const char* chiave = incremento ? "LC_I" : "LC_O";
  const double nuovo = ValoreCampo(incremento ? p.incremento : p.offset);
  const int riga = static_cast<int>(n);
  const double lc = tabella.Leggi(riga, "LC") + tabella.Leggi(riga, chiave) - nuovo;
  if (!tabella.Scrivi(riga, {{"LC", ValoreTabella(lc)}, {chiave, ValoreTabella(nuovo)}}))
    ErroreScrittura(tabella);
}

// Gives the length to take off a position before it is stored as an origin. An active corrector
// has precedence over an active tool; the two are never added together.
double CDlgImpostazioniPezzo::DaSottrarreOrigine(const std::array<double, 32>& parametri) {
  // A length lies along the tool axis only: an origin on another axis keeps its position.
  if (IndiceAsseScelto != IndiceAsseUtensile) return 0;
  const int correttore = Troncato(parametri[kAttivoCorrettore]);
  const int tool = Troncato(parametri[kAttivoTool]);
  if (correttore != 0) return Correttori.Leggi(correttore, "LC");
  if (tool != 0) return Tool.Leggi(tool, "LC");
  return 0;
}

// Replaces the offset of an origin without moving it. Value 50 with offset 3 and a new offset of
// 10 stores 43 and 10, still 53 in all. Unlike OnMemorizzaQuota, it uses only the table and the
// field.
void CDlgImpostazioniPezzo::OnMemorizzaOffsetO() {
  const long n = NumeroCampo(kIdNumeroO);
  if (n == 0) return;
  if (n < 0 || n > kOrigineMassima) {
    MessaggioNumero(kIdNumeroO, kStringaOrigine);
    return;
  }
  ScriviImp("Imp_NumeroO", n);
  const int riga = static_cast<int>(n);
  const double nuovo = ValoreCampo(kIdOffsetO);
  const double valore = LeggiOrigine(riga, IndiceAsseScelto, false) +
                        LeggiOrigine(riga, IndiceAsseScelto, true) - nuovo;
  ScriviOrigine(riga, IndiceAsseScelto, valore, nuovo);
}

// Stores the length of the tool and then selects it. The D field is set to 0 first, which also
// runs its change handler and clears the offset and increment shown there.
void CDlgImpostazioniPezzo::OnAttivaT() {
  SetTesto(5002, "0");
  MemorizzaLunghezza(true);
  const long n = NumeroCampo(5078);
  // T0 stores no length because the tool minimum is 1. It also cancels the corrector on the head
  // and in the remembered settings before T0 itself is sent.
  if (n == 0) {
    Testa().Istruzione("D0");
    ScriviImp("Imp_NumeroC", 0);
  }
  if (n < 0 || n > kRigaMassima) {
    MessaggioNumero(5078, kStringaTool);
    return;
  }
  Testa().Istruzione("T" + std::to_string(n));
  ScriviImp("Imp_NumeroT", n);
}

// Stores the length before the D instruction, so the head is told to use a row that has just been
// updated. The number is remembered only once it has passed the range check.
void CDlgImpostazioniPezzo::OnAttivaD() {
  MemorizzaLunghezza(false);
  const long n = NumeroCampo(5002);
  if (n < 0 || n > kRigaMassima) {
    MessaggioNumero(5002, kStringaCorrettore);
    return;
  }
  Testa().Istruzione("D" + std::to_string(n));
  ScriviImp("Imp_NumeroC", n);
}

// ---- the data set-up ----

namespace {
// The shared controls keep the ids of the workpiece form, as CollegaComuni requires. Other ids
// change role: 5003 holds the radius here, but a corrector offset there.
constexpr ControlloDlg kFormDati[] = {
    {5086, T::Gruppo, "Dati utensile D", 7, 7, 230, 66},
    {5082, T::Statico, "Numero D", 10, 24, 36, 16},
    {5002, T::Edit, "", 48, 24, 31, 16},
    {5084, T::Statico, "Raggio", 92, 26, 27, 14},
    {5003, T::Edit, "", 126, 24, 61, 16},
    {5072, T::Pulsante, "Memorizza dati utensile", 190, 22, 44, 20},
    {5090, T::Pulsante, "Attiva D", 13, 45, 72, 20},
    {-1, T::Gruppo, "Origine O", 7, 75, 230, 75},
    {-1, T::Statico, "Numero O", 10, 92, 36, 16},
    {5004, T::Edit, "", 48, 93, 31, 16},
    {5092, T::Statico, "offset aggiuntivo", 94, 92, 35, 20},
    {5005, T::Edit, "", 134, 93, 53, 16},
    {5073, T::Pulsante, "Memorizza Quota", 190, 91, 44, 20},
    {5091, T::Pulsante, "Attiva O", 13, 124, 72, 20},
    {5077, T::SceltaPulsante, "&X", 91, 117, 47, 15},
    {5076, T::SceltaPulsante, "&Y", 139, 117, 47, 15},
    {5065, T::SceltaPulsante, "&Z", 187, 117, 47, 15},
    {5079, T::SceltaPulsante, "A", 91, 133, 47, 15},
    {5080, T::SceltaPulsante, "B", 139, 133, 47, 15},
    {5081, T::SceltaPulsante, "C", 187, 133, 47, 15},
    {-1, T::Gruppo, "Piano di lavoro", 7, 151, 230, 34},
    {5094, T::SceltaPulsante, "X-Y ( G17 )", 13, 161, 68, 17},
    {5096, T::SceltaPulsante, "Z-X ( G18 )", 88, 161, 68, 17},
    {5097, T::SceltaPulsante, "Y-Z ( G19 )", 163, 161, 68, 17},
    {mfc::IDOK, T::Predefinito, "Esci", 94, 205, 55, 20},
};
constexpr int kListaDati[] = {5002, 5003, 5072, 5082, 5084, 5086, 5090};
// The index of a letter is also its index in the row's V and V_O arrays, and the first three serve
// D as well. Changing the order would change which key each value is stored under.
constexpr char kLettere[] = "XYZABCUVW";
constexpr size_t kAssiFisiciMassimi = 128;
constexpr size_t kCoppieMassime = 32;

// A name of the configuration: between its first two quotes, after a lone one, or whole.
std::string NomeSenzaVirgolette(const std::string& valore) {
  const size_t a = valore.find('"');
  if (a == std::string::npos) return valore;
  const size_t b = valore.find('"', a + 1);
  // Examples: "M1",5 with its quotes gives M1, and a lone opening quote followed by M1 also gives
  // M1, because npos as the length takes the rest of the text.
  return valore.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// A value that isn't an array of strings gives an empty list. Callers check sizes before reading
// elements, so an unexpected answer simply adds nothing.
std::vector<std::string> Testi(const VARIANT& v) {
  std::vector<std::string> testi;
  const com::SafeArray* a = v.ArrayValue();
  if (!v.IsArray() || v.BaseType() != com::VarType::Bstr || !a || !a->Texts()) return testi;
  for (const com::Bstr& t : *a->Texts()) testi.push_back(t.Utf8());
  return testi;
}
}  // namespace

// The plane has its own key here, so the two dialogs remember different planes, while the axis
// index and origin number use the same keys in both.
CDlgImpostazioniDati::CDlgImpostazioniDati(CPaginaCNC* pagina)
    : CDlgImpostazioni(5232, pagina, "Imp_PianoDataTool", {kIdOffsetO, 5092, kIdMemorizzaQuota}) {}

void CDlgImpostazioniDati::BuildForm() {
  SetFormSize(244, 231, "Impostazioni Dati ");
  CreaControlli(kFormDati);
  CollegaComuni();
  Comando(5072, [this] { OnMemorizzaDatiUtensile(); });
  Comando(5090, [this] { OnAttivaD(); });
  connect(Item<QLineEdit>(5002), &QLineEdit::textChanged, this, [this] { OnCambioNumeroD(); });
}

// Returns 0 when both tables can be read, 1 without the origin file and 2 without the tool data
// file. Here any result other than 0 closes the dialog.
int16_t CDlgImpostazioniDati::ControllaFile() {
  if (!Leggibile(Origini.file)) {
    Avviso(Stringa(kStringaOrigini), Stringa(kStringaNonPossibile));
    return 1;
  }
  if (!Leggibile(DataTool.file)) {
    Avviso(Stringa(kStringaDataTool), Stringa(kStringaNonPossibile));
    return 2;
  }
  return 0;
}

bool CDlgImpostazioniDati::OnInitDialog() {
  if (!Pagina->ProcessoAttivo) {  // the page has no head to work on
    EndDialog(mfc::IDCANCEL);
    return true;
  }
  const CProcessoDati& p = Processo();
  FileImpostazioni = std::string(Dati().m_strPathUtente.Str()) + "calvorin.ini";
  SezioneImpostazioni = p.NomeProcesso;
  Origini.file = p.FileOrigine;
  DataTool.file = p.FileDataTool;
  move(322, 133);
  IndiceAsseScelto = 0;
  for (int id : kAssiPulsanti) Mostra(id, false);
  TitoloGruppoD = Testo(5086);
  // Before any row is read: loading a row writes its missing keys, which would make a
  // missing table file.
  EsitoControlloFile = ControllaFile();
  if (EsitoControlloFile != 0) {
    EndDialog(mfc::IDOK);
    return true;
  }
  // The server's axes must be known before CalcolaAsseUtensile, which looks up the head's axis
  // names in them.
  LeggiAssiServer();
  Riga = RigaDataTool{};
  CalcolaAsseUtensile();
  ApriPianoEAsse();
  // Filling in the number runs OnCambioNumeroD, which loads the row into Riga; the table file and
  // the axis search must be ready by now.
  SetTesto(5002, LeggiImp("Imp_NumeroDataTool", "1"));
  SetTesto(kIdNumeroO, LeggiImp("Imp_NumeroO", "1"));
  Origini.LeggiNumero();
  DataTool.LeggiNumero();
  TipoTool = static_cast<int16_t>(NumeroIntero(
      ::FileImpostazioni(DataTool.file).Leggi(DataTool.sezioneGenerale, "TipoTool", "0")));
  return true;
}

// Reads from the server the physical axes, the virtual pairs and then the configuration of each
// pair. AnalizzaAssiVirtuali later works from these lists without asking the server again. With no
// server both stay empty.
void CDlgImpostazioniDati::LeggiAssiServer() {
  AssiFisici.clear();
  CoppieVirtuali.clear();
  IVelomarch* server = Dati().m_pServer;
  if (!server) return;
  int numero = 0;
  int errore = 0;
  VARIANT assi;
  if (server->GetNumberAndNameKindElement(1, &numero, &assi, &errore) == com::S_OK) {
    const std::vector<std::string> t = Testi(assi);
    // The texts come flat, as number and name in turn, so five texts give two axes and the
    // unpaired last one is dropped. The vector's own order matters later, since motors are kept as
    // indexes into it.
    for (size_t i = 0; i + 1 < t.size() && AssiFisici.size() < kAssiFisiciMassimi; i += 2)
      AssiFisici.push_back({static_cast<int16_t>(std::atoi(t[i].c_str())), t[i + 1]});
  }
  VARIANT coppie;
  if (server->GetNumberAndNameKindElement(2, &numero, &coppie, &errore) == com::S_OK) {
    const std::vector<std::string> t = Testi(coppie);
    // Each pair takes four texts: first name, number, second name and one that isn't used here. An
    // incomplete final group is skipped.
    for (size_t i = 0; i + 3 < t.size() && CoppieVirtuali.size() < kCoppieMassime; i += 4) {
      CoppiaVirtuale c;
      c.primo = t[i];
      c.numero = static_cast<int16_t>(std::atoi(t[i + 1].c_str()));
      c.secondo = t[i + 2];
      CoppieVirtuali.push_back(c);
    }
  }
  for (CoppiaVirtuale& c : CoppieVirtuali) {
    VARIANT configurazione;
    // If a configuration can't be read, only that pair goes without kind and motor names; the
    // others are still read.
    if (server->ReadElementConfiguration(2, 2, 0, com::BSTR(c.primo), &numero, &configurazione,
                                         &errore) != com::S_OK)
      continue;
    const std::vector<std::string> t = Testi(configurazione);
    // Kind_Axis_0 at 3, the motors at 11 and 13: a shorter answer is not used.
    if (t.size() < 14) continue;
    // The text is hexadecimal. strtoul is used so that a value with the top bit set, such as
    // 80000000, isn't limited to the largest signed long where long has 32 bits.
    c.Kind_Axis_0 = static_cast<int32_t>(std::strtoul(t[3].c_str(), nullptr, 16));
    c.Axis_name_1 = NomeSenzaVirgolette(t[11]);
    c.Axis_name_2 = NomeSenzaVirgolette(t[13]);
  }
}

void CDlgImpostazioniDati::CalcolaAsseUtensile() {
  CalcolaAsseUtensileBase();
  const std::vector<std::string>& fisici = Processo().AssiFisiciTesta;
  // The first three physical axes are copied before AnalizzaAssiVirtuali, which reads them.
  // Missing ones become empty strings, which it skips.
  for (size_t k = 0; k < 3; ++k) AssiFisiciPrincipali[k] = k < fisici.size() ? fisici[k] : "";
  AnalizzaAssiVirtuali();
  for (int id : kListaDati) Abilita(id, AsseUtensileTrovato);
  SetTesto(5086, TitoloGruppoD);
}

// Works out where each axis and motor belongs in a tool row. PosizioneV holds the types of the
// three main axes at 0 to 2 and of a pair's motors at 3 and 4, with -1 for none. It also detects
// two main axes driven by the same two motors, which OnMemorizzaDatiUtensile then reads
// separately.
void CDlgImpostazioniDati::AnalizzaAssiVirtuali() {
  PosizioneV.fill(-1);
  CoppiaCinematica = false;
  const CProcessoDati& p = Processo();
  const auto tipoDi = [&](const std::string& fisico) -> int16_t {
    for (size_t i = 0; i < p.AssiFisiciTesta.size() && i < p.TipoAsse.size(); ++i) {
      if (p.AssiFisiciTesta[i] == fisico) return p.TipoAsse[i];
    }
    return -1;
  };
  const auto fisico = [&](const std::string& nome) -> int {
    for (size_t i = 0; i < AssiFisici.size(); ++i) {
      if (AssiFisici[i].nome == nome) return static_cast<int>(i);
    }
    return -1;
  };
  struct Coppia {
    int m1 = -1, m2 = -1, classe = 0;
  };
  std::array<Coppia, 3> coppie;
  for (size_t k = 0; k < 3; ++k) {
    const std::string& n = AssiFisiciPrincipali[k];
    if (n.empty()) continue;
    // A name that isn't a physical axis may be either side of a virtual pair; the first pair that
    // matches is used. With no match, the axis keeps -1 and is left out of the stored values.
    if (fisico(n) < 0) {
      const CoppiaVirtuale* c = nullptr;
      for (const CoppiaVirtuale& v : CoppieVirtuali) {
        if (v.primo == n || v.secondo == n) {
          c = &v;
          break;
        }
      }
      if (!c) continue;
      if (c->Kind_Axis_0 & (0x70000 | 0x380000)) {
        const int m1 = fisico(c->Axis_name_1);
        const int m2 = fisico(c->Axis_name_2);
        if (m1 >= 0 && m2 >= 0) {
          const int32_t kind = c->Kind_Axis_0;
          // The tests run in order and the first hit decides. A kind of 0x120000 is class 1
          // although 0x100000 is set as well, and 0x300000 is class 3. Class 2 remains for 0x80000
          // alone, since the mask above allows no other bit.
          coppie[k] = {m1, m2,
                       (kind & 0x70000)    ? 1
                       : (kind & 0x100000) ? 3
                       : (kind & 0x200000) ? 4
                                           : 2};
        }
        if (m1 >= 0) PosizioneV[3] = tipoDi(AssiFisici[static_cast<size_t>(m1)].nome);
        if (m2 >= 0) PosizioneV[4] = tipoDi(AssiFisici[static_cast<size_t>(m2)].nome);
      }
    }
    PosizioneV[k] = tipoDi(n);
  }
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = a + 1; b < 3; ++b) {
      // The check on m1 keeps out axes with no pair, which would otherwise match each other with
      // -1 on both sides. X and Y both on motors 3 and 4 with the same class count as one
      // kinematic pair.
      if (coppie[a].m1 >= 0 && coppie[a].m1 == coppie[b].m1 && coppie[a].m2 == coppie[b].m2 &&
          coppie[a].classe == coppie[b].classe) {
        CoppiaCinematica = true;
        MotoriCoppia = {static_cast<int16_t>(coppie[a].m1), static_cast<int16_t>(coppie[a].m2)};
      }
    }
  }
}

// Loads the row for the number typed and shows its radius. It runs at each change of the text, so
// typing 12 loads row 1 and then row 12. For 0 or a number out of range, Riga keeps the row loaded
// before.
void CDlgImpostazioniDati::OnCambioNumeroD() {
  const long n = NumeroCampo(5002);
  if (n <= 0 || n > kRigaMassima) {
    for (int id : {5072, 5003, 5084}) Abilita(id, false);
    SetTesto(5003, "0");
    if (n == 0) {
      Abilita(5090, AsseUtensileTrovato);
    } else {
      Abilita(5090, false);
      MessaggioNumero(5002, kStringaCorrettore);
    }
    return;
  }
  if (AsseUtensileTrovato) {
    for (int id : {5090, 5072, 5003, 5084}) Abilita(id, true);
  }
  LeggiRigaDataTool(static_cast<int>(n));
  SetTesto(5003, Formato("%g", Riga.Raggio));
}

namespace {
// The keys of a tool-data row in their order, each with its field.
template <class Riga, class F>
void ChiaviRiga(Riga& r, F&& f) {
  // Reading and writing a row both go through this sequence, so a key added here is handled by
  // both. The order is VX, VX_O, DX, VY and so on, with D for X, Y and Z only. The fields are
  // passed by reference, which lets the caller either fill or read them.
  for (size_t i = 0; i < 9; ++i) {
    const std::string v = std::string("V") + kLettere[i];
    f(v, r.V[i]);
    f(v + "_O", r.V_O[i]);
    if (i < 3) f(std::string("D") + kLettere[i], r.D[i]);
  }
  f("R", r.R);
  f("C", r.C);
  f("H", r.H);
  f("Raggio", r.Raggio);
  for (size_t k = 0; k < 3; ++k) {
    f("V_L" + std::to_string(k + 1), r.V_L[k]);
    f("V_O_L" + std::to_string(k + 1), r.V_O_L[k]);
  }
  for (size_t k = 0; k < 4; ++k) f("V_shift_" + std::to_string(k + 1), r.V_shift[k]);
}
}  // namespace

void CDlgImpostazioniDati::LeggiRigaDataTool(int n) {
  ::FileImpostazioni f(DataTool.file);
  f.Rinvia();  // the missing keys written back in one replace
  const std::string sezione = DataTool.Sezione(n);
  const auto leggi = [&](const std::string& chiave, const char* predefinito) {
    // The text -999 stands for a missing key, which is then created with its default.
    // ScriviRigaDataTool writes four decimals, so a real value of -999 is stored as -999.0000 and
    // isn't mistaken for it.
    std::string v = f.Leggi(sezione, chiave, "-999");
    if (v == "-999") {
      v = predefinito;
      f.Scrivi(sezione, chiave, v);
    }
    return v;
  };
  Riga.Descrizione = leggi("Descrizione", "");
  ChiaviRiga(Riga, [&](const std::string& chiave, double& campo) {
    campo = DecimaleCampo(leggi(chiave, "0"));
  });
}

// Writes the whole row, not just the changed fields, so Riga must already hold row n; the values
// the dialog doesn't show are carried over from there.
bool CDlgImpostazioniDati::ScriviRigaDataTool(int n) {
  std::vector<std::pair<std::string, std::string>> chiavi = {{"Descrizione", Riga.Descrizione}};
  ChiaviRiga(Riga, [&](const std::string& chiave, double& campo) {
    chiavi.emplace_back(chiave, ValoreTabella(campo));
  });
  if (DataTool.Scrivi(n, chiavi)) return true;
  ErroreScrittura(DataTool);
  return false;
}

// Stores the tool data of the number shown. With TipoTool 2 it also records register 4 of the main
// axes and of the pair's motors; with other types only the radius changes and the rest of the row
// goes back as it was loaded.
void CDlgImpostazioniDati::OnMemorizzaDatiUtensile() {
  const long n = NumeroCampo(5002);
  if (n < 0 || n > kRigaMassima) {
    MessaggioNumero(5002, kStringaCorrettore);
    return;
  }
  ScriviImp("Imp_NumeroDataTool", n);
  const TestaServer testa = Testa();
  if (TipoTool == 2) {
    std::array<double, 3> a{};
    for (size_t k = 0; k < 3; ++k) {
      if (!AssiFisiciPrincipali[k].empty()) a[k] = testa.RegistroOZero(AssiFisiciPrincipali[k], 4);
    }
    double m1 = 0, m2 = 0;
    // MotoriCoppia is used only when a shared pair was found in the last axis analysis; otherwise
    // both motor values stay 0.
    if (CoppiaCinematica) {
      m1 = testa.RegistroOZero(AssiFisici[static_cast<size_t>(MotoriCoppia[0])].nome, 4);
      m2 = testa.RegistroOZero(AssiFisici[static_cast<size_t>(MotoriCoppia[1])].nome, 4);
    }
    Riga.Raggio = ValoreCampo(5003);
    Riga.V_L = {m1, m2, 0};
    // With motors at 20 and 35, V_L becomes 20, 35, 0 and V_O_L becomes 120, 135, 0.
    Riga.V_O_L = {m1 + 100.0, m2 + 100.0, 0};
    for (size_t k = 0; k < 3; ++k) {
      // For the main axes the entry only tells whether the axis has a known type; the value goes
      // to index k. An axis marked -1 keeps the value loaded from the file.
      if (PosizioneV[k] != -1) Riga.V[k] = a[k];
    }
    // For the motors the entry is itself the index, so a type of 5 puts the value in V[5]. This
    // runs after the main axes, so a motor overwrites a main axis value at the same index, and -1
    // writes nothing.
    const auto motore = [&](int16_t posizione, double valore) {
      if (posizione >= 0 && posizione < static_cast<int16_t>(Riga.V.size()))
        Riga.V[static_cast<size_t>(posizione)] = valore;
    };
    motore(PosizioneV[3], m1);
    motore(PosizioneV[4], m2);
    ScriviRigaDataTool(static_cast<int>(n));
    return;
  }
  if (!AsseUtensileTrovato) return;
  double v = 0;
  if (!testa.Registro(AsseFisicoUtensile, 0, &v)) return;
  Riga.Raggio = ValoreCampo(5003);
  ScriviRigaDataTool(static_cast<int>(n));
}

// Stores the row before selecting it, so the head is told to use data already on file. The number
// is sent in plain decimal, so "07" goes out as D7, and is remembered only if it lies between 0
// and 99.
void CDlgImpostazioniDati::OnAttivaD() {
  const long n = NumeroCampo(5002);
  // Row 0 is never loaded: storing it would write the row last loaded under D0.
  if (n != 0) OnMemorizzaDatiUtensile();
  if (n < 0 || n > kRigaMassima) {
    MessaggioNumero(5002, kStringaCorrettore);
    return;
  }
  Testa().Istruzione("D" + std::to_string(n));
  ScriviImp("Imp_NumeroDataTool", n);
}
