/*
 * Converts set-up tables between profile files and rows of text cells. Forma gives a table's size,
 * headings and widths, while TracciatoDi tells which section and key feed each column; the two
 * must agree on the column numbers. LeggiTabella returns a full-size block, blank beyond the
 * stored count, and ScriviTabella turns such a block into one batch update ending with the new
 * count. Entries are numbered from 1 in the file and from 0 in the rows. Parameters are the
 * exception in layout: their entries are slots inside the count's own section.
 */
#include "pages/Setup/tabelle_setup.h"

#include <algorithm>
#include <cstdlib>

#include "platform/win32/profile_batch.h"
#include "platform/win32/profile_file.h"

namespace {

// Applied to each value as it is read, the count included. A parameter slot is cut before it is
// split, so its name, comma and value share the 127 characters.
constexpr size_t kMaxValore = 127;

// One key of an entry: the grid column it shows (0: a constant "0"), whether it is descriptive
// (empty stays empty, missing reads empty).
struct Chiave {
  const char* nome;
  // Counted from 1, as in the grid, where column 0 holds the row number; the row vector uses
  // colonna - 1.
  int colonna;
  bool descrittiva = false;
};

// Where a table lives in the file: the section and key of its count, then the prefix that forms
// one section per entry, so prefix T and entry 5 give section T5.
struct Tracciato {
  const char* sezioneConteggio;
  const char* chiaveConteggio;
  const char* prefisso;  // "O%d" ...
  std::vector<Chiave> chiavi;
};

const Tracciato& TracciatoDi(TipoTabella tipo) {
  // Each axis key has a partner ending in _O with no column: it is skipped on reading and written
  // as 0. Row 3, column 4 of the grid is key Z in section O3.
  static const Tracciato origini{"ParametriGeneraliOrigini",
                                 "NumeroOrigini",
                                 "O",
                                 {{"Descrizione", 1, true},
                                  {"X", 2},
                                  {"X_O", 0},
                                  {"Y", 3},
                                  {"Y_O", 0},
                                  {"Z", 4},
                                  {"Z_O", 0},
                                  {"A", 5},
                                  {"A_O", 0},
                                  {"B", 6},
                                  {"B_O", 0},
                                  {"C", 7},
                                  {"C_O", 0},
                                  {"U", 8},
                                  {"U_O", 0},
                                  {"V", 9},
                                  {"V_O", 0},
                                  {"W", 10},
                                  {"W_O", 0}}};
  // Two keys are descriptive here, so an empty PartProgramGAL stays empty, while an empty Diametro
  // is written as 0.
  static const Tracciato utensili{"ParametriGeneraliTool",
                                  "NumeroTool",
                                  "T",
                                  {{"Descrizione", 1, true},
                                   {"PartProgramGAL", 2, true},
                                   {"Diametro", 3},
                                   {"LC", 4},
                                   {"LC_O", 0},
                                   {"LC_I", 0},
                                   {"RT", 5},
                                   {"Passo", 6},
                                   {"FlagMMInchPasso", 7},
                                   {"MaxLife", 8},
                                   {"MinLife", 9},
                                   {"RealLife", 10},
                                   {"CP", 11},
                                   {"SC", 12},
                                   {"NM", 13},
                                   {"PM", 14},
                                   {"PD", 15},
                                   {"Spec", 16},
                                   {"Size", 17},
                                   {"Free1", 18},
                                   {"Free2", 19},
                                   {"Free3", 20},
                                   {"Free4", 21}}};
  static const Tracciato correttori{"ParametriGeneraliCorrettori",
                                    "NumeroCorrettori",
                                    "C",
                                    {{"Descrizione", 1, true},
                                     {"LC", 2},
                                     {"LC_O", 0},
                                     {"LC_I", 0},
                                     {"RT", 3},
                                     {"Free1", 4},
                                     {"Free2", 5},
                                     {"Free3", 6},
                                     {"Free4", 7}}};
  // No prefix and no keys: LeggiTabella and ScriviTabella treat this type apart and build the
  // Slot_ names themselves.
  static const Tracciato parametri{"ParametriGenerali", "NumeroParametri", "", {}};
  switch (tipo) {
    case TipoTabella::Origini:
      return origini;
    case TipoTabella::Utensili:
      return utensili;
    case TipoTabella::Correttori:
      return correttori;
    case TipoTabella::Parametri:
      break;
  }
  return parametri;
}

std::string Taglia(std::string v) {
  if (v.size() > kMaxValore) v.resize(kMaxValore);
  return v;
}

// The count as a number of entries: a text that is not a whole number reads none.
int Conteggio(const std::string& testo) {
  char* fine = nullptr;
  // strtol stops at the first character that is not part of a number: "12abc" gives 12, while
  // "abc" and "-3" give 0.
  const long n = std::strtol(testo.c_str(), &fine, 10);
  if (fine == testo.c_str() || n <= 0) return 0;
  // The ceiling keeps the conversion to int in range; LeggiTabella then lowers the result to the
  // table's capacity.
  return n > 100000 ? 100000 : static_cast<int>(n);
}

}  // namespace

// Headings and widths need one entry more than the column count, because CaricaTabella indexes
// them from 0, the number column, up to colonne. The origins have 10 columns and 11 of each. The
// tables are static, so the returned reference stays valid.
const FormaTabella& Forma(TipoTabella tipo) {
  static const FormaTabella origini{
      32,
      10,
      {"N.", "Descrizione", "X", "Y", "Z", "A", "B", "C", "U", "V", "W"},
      {40, 139, 75, 75, 75, 75, 75, 75, 75, 75, 75}};
  static const FormaTabella utensili{
      99,
      21,
      {"N.",
       "Descrizione",
       "PartProgramGAL",
       "Diametro",
       "LC - Correzione Lunghezza Utensile",
       "RT - Correzione Raggio Utensile",
       "Passo",
       "Inch - Passo Inch",
       "MaxLife - Vita Massima (min)",
       "MinLife - Vita Minima (min)",
       "RealLife - Vita Residua (min)",
       "CP - Capostipite",
       "SC - Scaduto",
       "NM - Numero Magazzino",
       "PM - Posizione Magazzino",
       "PD - Posizione Intermedia",
       "Spec - Speciale",
       "Size - Taglia",
       "Free 1",
       "Free 2",
       "Free 3",
       "Free 4"},
      {50, 90, 90, 52, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50}};
  static const FormaTabella parametri{
      256, 3, {"N.", "Parametro", "Valore", "Descrizione"}, {50, 100, 100, 604}};
  static const FormaTabella correttori{
      99,
      7,
      {"N.", "Descrizione", "LC - Correzione Lunghezza Utensile", "RT - Correzione Raggio Utensile",
       "Free 1", "Free 2", "Free 3", "Free 4"},
      {50, 204, 100, 100, 100, 100, 100, 100}};
  switch (tipo) {
    case TipoTabella::Origini:
      return origini;
    case TipoTabella::Utensili:
      return utensili;
    case TipoTabella::Correttori:
      return correttori;
    case TipoTabella::Parametri:
      break;
  }
  return parametri;
}

// The result has capacita rows of colonne cells whatever the file holds, so callers can index it
// without checking sizes. An empty path gives the blank table.
RigheTabella LeggiTabella(TipoTabella tipo, const std::string& hostPath) {
  const FormaTabella& forma = Forma(tipo);
  const Tracciato& t = TracciatoDi(tipo);
  RigheTabella righe(static_cast<size_t>(forma.capacita),
                     std::vector<std::string>(static_cast<size_t>(forma.colonne)));
  if (hostPath.empty()) return righe;
  const win32::ProfileFile file(hostPath);
  auto leggi = [&](const std::string& sezione, const std::string& chiave, const char* predefinito) {
    // The default stands in only when no value is found for the key.
    return Taglia(file.ReadString(sezione, chiave).value_or(predefinito));
  };
  // A stored count above the capacity is cut to it: 120 tools read as 99, which keeps the row
  // index below in range.
  const int n =
      std::min(Conteggio(leggi(t.sezioneConteggio, t.chiaveConteggio, "0")), forma.capacita);
  for (int i = 1; i <= n; ++i) {
    std::vector<std::string>& riga = righe[static_cast<size_t>(i - 1)];
    if (tipo == TipoTabella::Parametri) {
      const std::string slot = leggi(t.sezioneConteggio, "Slot_" + std::to_string(i), "");
      // Split at the first comma: "A,1,2" gives "A" and "1,2". Without a comma both cells stay
      // blank, but the description is still read from its own key.
      const size_t virgola = slot.find(',');
      if (virgola != std::string::npos) {
        riga[0] = slot.substr(0, virgola);
        riga[1] = slot.substr(virgola + 1);
      }
      riga[2] = leggi(t.sezioneConteggio, "Slot_Descriz_" + std::to_string(i), "");
      continue;
    }
    const std::string sezione = t.prefisso + std::to_string(i);
    for (const Chiave& c : t.chiavi) {
      // Keys with column 0 have no cell to fill. For the others, a missing number reads as 0 and a
      // missing description as empty, so a row within the count can show zeros where rows beyond
      // it are blank.
      if (c.colonna > 0)
        riga[static_cast<size_t>(c.colonna - 1)] = leggi(sezione, c.nome, c.descrittiva ? "" : "0");
    }
  }
  return righe;
}

// Gathers all changes first and hands them over in a single UpdateProfileSections call. Returns
// false with the reason in errore, which may be null.
bool ScriviTabella(TipoTabella tipo, const std::string& hostPath, const RigheTabella& righe,
                   std::string* errore) {
  const Tracciato& t = TracciatoDi(tipo);
  // Up to the last row that holds anything: a gap is no end.
  int ultima = 0;
  // With rows 1 and 4 filled, ultima is 4 and the empty rows 2 and 3 are written too, so row 4
  // keeps its number. A blank table gives 0, and just the count is written.
  for (size_t i = 0; i < righe.size(); ++i) {
    for (const std::string& cella : righe[i])
      if (!cella.empty()) ultima = static_cast<int>(i + 1);
  }
  // Takes row and column counted from 1; a row shorter than the table yields an empty string
  // instead of an access past its end.
  auto cella = [&](int riga, int colonna) -> std::string {
    const std::vector<std::string>& r = righe[static_cast<size_t>(riga - 1)];
    return colonna - 1 < static_cast<int>(r.size()) ? r[static_cast<size_t>(colonna - 1)] : "";
  };
  using Passo = win32::ProfileBatchStep;
  std::vector<win32::ProfileSectionBatch> lotti;
  win32::ProfileSectionBatch generale{t.sezioneConteggio, false, {}};
  for (int i = 1; i <= ultima; ++i) {
    if (tipo == TipoTabella::Parametri) {
      // An empty slot is written as a lone comma, which LeggiTabella splits back into two empty
      // cells.
      generale.steps.push_back(
          {Passo::Action::Write, "Slot_" + std::to_string(i), cella(i, 1) + "," + cella(i, 2)});
      generale.steps.push_back(
          {Passo::Action::Write, "Slot_Descriz_" + std::to_string(i), cella(i, 3)});
      continue;
    }
    win32::ProfileSectionBatch sezione{t.prefisso + std::to_string(i), false, {}};
    for (const Chiave& c : t.chiavi) {
      // Column 0 marks a key with no cell, which gets the constant. A blank cell also becomes 0
      // unless the key is descriptive, matching the defaults used on reading.
      std::string v = c.colonna > 0 ? cella(i, c.colonna) : "0";
      if (v.empty() && !c.descrittiva) v = "0";
      sezione.steps.push_back({Passo::Action::Write, c.nome, v});
    }
    lotti.push_back(std::move(sezione));
  }
  // The count is the last row written, not the number of filled ones. Entries beyond it are not
  // part of the batch; the lower count is what keeps them out of the next read.
  generale.steps.push_back({Passo::Action::Write, t.chiaveConteggio, std::to_string(ultima)});
  // Moved in only now that it holds the count and, for parameters, the slots as well; generale
  // must not be used after this.
  lotti.push_back(std::move(generale));
  std::string perche;
  // Host gives an empty path when the mapping fails; this supplies the reason that SalvaTabella
  // shows in its message.
  if (hostPath.empty()) {
    perche = "no file";
  } else if (win32::UpdateProfileSections(hostPath, lotti, &perche)) {
    return true;
  }
  if (errore) *errore = perche;
  return false;
}
