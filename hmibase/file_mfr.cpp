/*
 * Loads a file of lettered words and '>' lines into a header, a list of points, a list of repeated
 * shapes and a summary of hole counts per tool. Leggi runs Apri, LeggiHeader and LeggiFile in that
 * order over lines held in memory. They share the cursor m_nRiga, which the header reader steps
 * back when it meets a line that belongs to the body. Coordinates, tool, diameter and depth mode
 * carry over from line to line. DammiStruttureDati gives the lists away and resets the object,
 * whereas the other getters copy.
 */
#include "hmibase/file_mfr.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>

namespace {

// A word's number is collected up to this many characters; the rest of a longer run is
// skipped, so it cannot overrun and never becomes a word of its own.
constexpr size_t kMaxNumero = 127;

const char* SaltaSpazi(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// The standard decimal conversions from p on: blanks, an optional sign, then what fits.
double Reale(const char* p) {
  p = SaltaSpazi(p);
  // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
  if (*p == '+') ++p;
  double valore = 0;
  const char* fine = p + std::strlen(p);
  // Text that holds no number leaves valore at 0.
  std::from_chars(p, fine, valore);
  return valore;
}

int Intero(const char* p) {
  p = SaltaSpazi(p);
  if (*p == '+') ++p;
  long long valore = 0;
  const auto [resto, errore] = std::from_chars(p, p + std::strlen(p), valore);
  (void)resto;
  // A number too long even for long long leaves valore at 0, so the sign picks the limit.
  // 3000000000 still parses and is clamped to INT_MAX by the next line.
  if (errore == std::errc::result_out_of_range) return *p == '-' ? INT_MIN : INT_MAX;
  return static_cast<int>(std::clamp<long long>(valore, INT_MIN, INT_MAX));
}

// The value right after key in line, when line holds key.
bool Chiave(const std::string& riga, const char* chiave, const char** valore) {
  // The key may stand anywhere in the line, not just at its start.
  const size_t at = riga.find(chiave);
  if (at == std::string::npos) return false;
  *valore = riga.c_str() + at + std::strlen(chiave);
  return true;
}

bool Contiene(const std::string& riga, const char* testo) {
  return riga.find(testo) != std::string::npos;
}

int Tronca(double valore) {
  // Only NaN differs from itself; clamp would let it through and the cast would be undefined.
  if (!(valore == valore)) return 0;
  return static_cast<int>(std::clamp(valore, double(INT_MIN), double(INT_MAX)));
}

int Satura(long long valore) {
  return static_cast<int>(std::clamp<long long>(valore, INT_MIN, INT_MAX));
}

}  // namespace

// Finds the first lettera from text on and reads the number behind it. On success *resto points
// behind that number; on failure it is text again, so after a missing optional word the search for
// the next letter starts from the same place.
bool CercaElemento(const char* text, const char** resto, char lettera, double* valore) {
  *resto = text;
  const char* p = std::strchr(text, lettera);
  if (!p) return false;
  ++p;
  p = SaltaSpazi(p);
  auto cifra = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; };
  char numero[kMaxNumero + 1];
  size_t n = 0;
  // The whole run of digits, dots and signs is consumed, though Reale may use only its start:
  // "1.5-2" gives 1.5 and the "-2" is skipped.
  while (cifra(*p)) {
    if (n < kMaxNumero) numero[n++] = *p;
    ++p;
  }
  numero[n] = '\0';
  *valore = Reale(numero);
  *resto = p;
  return true;
}

// Keeps the running total of the current tool in one entry that is replaced as holes are added.
// With 10 holes listed for tool 3 of diameter 0.8, 5 more turn "3,0.800,10" into "3,0.800,15".
void RiepilogoUtensili::Parola(CStringArray& riepilogo, int utensile, double diametro, bool cambio,
                               const long long* fori) {
  if (cambio) Azzera();
  // Null means that the line had no '#' word: no entry is written, but a tool change has already
  // taken effect.
  if (!fori) return;
  // Added as long long and then limited, so the total stops at INT_MAX instead of overflowing.
  m_nConteggio = Satura(m_nConteggio + *fori);
  if (m_nIndice >= 0 && m_nIndice < static_cast<int>(riepilogo.size()))
    riepilogo.erase(riepilogo.begin() + m_nIndice);
  CString voce;
  voce.Format("%d,%.3lf,%d", utensile, diametro, m_nConteggio);
  riepilogo.push_back(voce);
  m_nIndice = static_cast<int>(riepilogo.size()) - 1;
}

CFileMFR::CFileMFR(CString path) : m_strPath(std::move(path)) { InizializzaStruttureDati(); }

CFileMFR::~CFileMFR() = default;

// Puts the object back to its unread state but keeps the path, so the file can be read again.
// m_header stays until Apri renews it.
void CFileMFR::InizializzaStruttureDati() {
  m_righe.clear();
  m_bAperto = false;
  m_dX = m_dY = m_dD = m_dK = 0;
  m_nUtensile = 0;
  m_riepilogo.Azzera();
  m_bProfondita = m_bHeaderLetto = m_bFileLetto = false;
  m_pListaPunti = std::make_unique<CListaPunti>();
  m_pListaShape = std::make_unique<CListaShape>();
}

bool CFileMFR::Apri() {
  m_righe.clear();
  m_bAperto = false;
  m_nRiga = 0;
  // A new pass over the file knows nothing of an earlier one.
  m_header = CHeaderMFR();
  m_bProfondita = false;
  m_dK = 0;
  std::ifstream file(m_strPath.Str());
  if (!file) return false;
  // Whole lines, whatever their length; a CR before the LF is part of the line end.
  std::string riga;
  while (std::getline(file, riga)) {
    if (!riga.empty() && riga.back() == '\r') riga.pop_back();
    m_righe.push_back(std::move(riga));
  }
  // getline also stops on a read error; without this test a half-read file would pass as complete.
  if (file.bad()) return false;
  m_bAperto = true;
  return true;
}

bool CFileMFR::LeggiRiga(std::string& riga) {
  if (m_nRiga >= m_righe.size()) return false;
  riga = m_righe[m_nRiga++];
  return true;
}

// Reads '>' lines until one that belongs to the body: a shape, a depth switch, or a line starting
// with N or X. A file that ends before that fails. Unknown '>' lines are skipped here, whereas
// LeggiFile refuses them.
bool CFileMFR::LeggiHeader() {
  std::string riga;
  while (true) {
    const size_t inizio = m_nRiga;
    if (!LeggiRiga(riga)) return false;
    if (riga.empty()) continue;
    if (riga[0] == '>') {
      const char* v = nullptr;
      if (Contiene(riga, "Shape")) {
        // LeggiFile must see this line itself to read the shape, so the cursor goes back to it.
        m_nRiga = inizio;
        m_bHeaderLetto = true;
        return true;
      } else if (Chiave(riga, "TotalHoles = ", &v)) {
        m_header.SetNumeroFori(Intero(v));
      } else if (Chiave(riga, "Xmin = ", &v)) {
        m_header.SetXmin(Reale(v));
      } else if (Chiave(riga, "Xmax = ", &v)) {
        m_header.SetXmax(Reale(v));
      } else if (Chiave(riga, "Ymin = ", &v)) {
        m_header.SetYmin(Reale(v));
      } else if (Chiave(riga, "Ymax = ", &v)) {
        m_header.SetYmax(Reale(v));
      } else if (Chiave(riga, "TotalTools = ", &v)) {
        m_header.SetNumeroUtensili(Intero(v));
      } else if (Chiave(riga, "HeadsNumber = ", &v)) {
        m_header.SetNumeroTeste(Intero(v));
      } else if (Contiene(riga, "Unit = ")) {
        std::string minuscola = riga;
        std::transform(minuscola.begin(), minuscola.end(), minuscola.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // "mm" is looked for in the whole line and in either case; any other unit counts as
        // inches.
        m_header.SetUnitaMisura(Contiene(minuscola, "mm") ? "mm" : "inches");
      } else if (Chiave(riga, "FiducialsEnable = ", &v)) {
        m_header.SetAbilitaFiduciari(Intero(v) != 0);
      } else if (Chiave(riga, "X1fiducial = ", &v)) {
        m_header.SetFiduciario1X(Reale(v));
      } else if (Chiave(riga, "Y1fiducial = ", &v)) {
        m_header.SetFiduciario1Y(Reale(v));
      } else if (Chiave(riga, "D1fiducial = ", &v)) {
        m_header.SetFiduciario1D(Reale(v));
      } else if (Chiave(riga, "X2fiducial = ", &v)) {
        m_header.SetFiduciario2X(Reale(v));
      } else if (Chiave(riga, "Y2fiducial = ", &v)) {
        m_header.SetFiduciario2Y(Reale(v));
      } else if (Chiave(riga, "D2fiducial = ", &v)) {
        m_header.SetFiduciario2D(Reale(v));
      } else if (Chiave(riga, "Xoffset = ", &v)) {
        m_header.SetOffsetX(Reale(v));
      } else if (Chiave(riga, "Yoffset = ", &v)) {
        m_header.SetOffsetY(Reale(v));
      } else if (Contiene(riga, "Depth = ")) {
        // As in the body: ON switches depth mode on, anything else off.
        m_bProfondita = Contiene(riga, "ON");
        // The cursor stays behind this line, since its mode has been taken over already.
        return true;
      }
    } else if (riga[0] == 'N' || riga[0] == 'X') {
      m_nRiga = inizio;
      m_bHeaderLetto = true;
      return true;
    }
  }
}

// Continues from where LeggiHeader left the cursor. The depth mode is not reset, because the
// header may have switched it on.
bool CFileMFR::LeggiFile() {
  m_dX = m_dY = m_dD = 0;
  m_nUtensile = 0;
  m_riepilogo.Azzera();
  std::string riga;
  while (LeggiRiga(riga)) {
    if (!riga.empty() && riga[0] == '>') {
      const char* v = nullptr;
      if (Chiave(riga, "Shape = ", &v)) {
        if (!ElaboraShape(Intero(v))) return false;
      } else if (Contiene(riga, "Depth = ")) {
        m_bProfondita = Contiene(riga, "ON");
      } else {
        return false;
      }
    } else {
      ElaboraLinea(riga, false, 1);
    }
  }
  m_bFileLetto = true;
  return true;
}

// Turns one line into a point. Words are searched in the order X, Y, K, T, D, #, each from behind
// the last one found, so a word out of order is missed: in "Y5X3" the Y is not seen. A line
// without X gives no point and changes no value.
void CFileMFR::ElaboraLinea(const std::string& riga, bool inShape, int moltiplicatore) {
  if (!riga.empty() && (riga[0] == ';' || riga[0] == '>')) {
    if (Contiene(riga, "Depth = ")) m_bProfondita = Contiene(riga, "ON");
    return;
  }
  const char* p = riga.c_str();
  double valore = 0;
  if (!CercaElemento(p, &p, 'X', &valore)) return;
  m_dX = valore;
  // A missing word keeps its earlier value: after "X10Y5", the line "X20" gives the point (20, 5).
  if (CercaElemento(p, &p, 'Y', &valore)) m_dY = valore;
  if (CercaElemento(p, &p, 'K', &valore)) m_dK = valore;
  if (CercaElemento(p, &p, 'T', &valore)) {
    const int utensile = Tronca(valore);
    const bool cambio = utensile != m_nUtensile;
    m_nUtensile = utensile;
    // D and # are looked for only behind a T word.
    if (CercaElemento(p, &p, 'D', &valore)) m_dD = valore;
    long long fori = 0;
    const bool conta = CercaElemento(p, &p, '#', &valore);
    // Lines of a shape count once per repetition: #12 in a shape repeated 4 times adds 48.
    if (conta) fori = static_cast<long long>(Tronca(valore)) * moltiplicatore;
    m_riepilogo.Parola(m_arrDiametri, m_nUtensile, m_dD, cambio, conta ? &fori : nullptr);
  }
  auto punto = std::make_unique<SPunto>();
  punto->dX = m_dX;
  punto->dY = m_dY;
  punto->dDiametro = m_dD;
  punto->nUtensile = m_nUtensile;
  // K is remembered even while depth mode is off, but the point then carries kProfonditaAssente.
  punto->dProfondita = m_bProfondita ? m_dK : kProfonditaAssente;
  (inShape ? m_listaShapeCorrente : *m_pListaPunti).push_back(std::move(punto));
}

// Reads a shape in a fixed order: four box lines, one offset line per repetition, then its lines
// up to EndShape. A missing line or an unexpected key fails the whole read.
bool CFileMFR::ElaboraShape(int ripetizioni) {
  m_listaShapeCorrente.clear();
  // The shape joins the list before it is filled, so a failed read leaves a partial one there
  // until Leggi clears the lists.
  m_pListaShape->push_back(std::make_unique<SShape>());
  SShape& shape = *m_pListaShape->back();
  shape.nRipetizioni = ripetizioni;
  std::string riga;
  const char* v = nullptr;
  const char* chiavi[] = {"Xmin = ", "Xmax = ", "Ymin = ", "Ymax = "};
  double* box[] = {&shape.dXmin, &shape.dXmax, &shape.dYmin, &shape.dYmax};
  for (int i = 0; i < 4; ++i) {
    if (!LeggiRiga(riga) || !Chiave(riga, chiavi[i], &v)) return false;
    *box[i] = Reale(v);
  }
  // Every offset is used; the first 255 are kept. A huge count ends with the file.
  std::vector<double> offset;
  for (int k = 1; k <= ripetizioni; ++k) {
    char chiave[32];
    // The comma closes the number, so the key for offset 1 does not match the line of offset 10.
    std::snprintf(chiave, sizeof chiave, "Xoffset = %d,", k);
    if (!LeggiRiga(riga) || !Chiave(riga, chiave, &v)) return false;
    offset.push_back(Reale(v));
    if (k <= kMaxOffsetShape) shape.dOffsetX[k - 1] = offset.back();
  }
  while (true) {
    if (!LeggiRiga(riga)) return false;
    if (!riga.empty() && riga[0] == '>') {
      if (Contiene(riga, "EndShape")) break;
      if (!Contiene(riga, "Depth = ")) return false;
      m_bProfondita = Contiene(riga, "ON");
    } else {
      // The points go to m_listaShapeCorrente as a pattern, which is copied into the main list
      // once the shape is complete.
      ElaboraLinea(riga, true, ripetizioni);
    }
  }
  // The heads drill h copies side by side.
  const int teste = m_header.GetNumeroTeste();
  // With 2 heads, 5 repetitions and points A and B the order is A0 A1 B0 B1, A2 A3 B2 B3, A4 B4.
  // The counter is long long so that adding teste near INT_MAX cannot overflow.
  for (long long c = 0; c < ripetizioni; c += teste) {
    for (const auto& p : m_listaShapeCorrente) {
      for (int i = 0; i < teste && c + i < ripetizioni; ++i) {
        auto copia = std::make_unique<SPunto>(*p);
        // An offset moves X only; the copies share the same Y.
        copia->dX = offset[static_cast<size_t>(c + i)] + p->dX;
        // Overwritten by each copy, so the shape ends up with the tool of its last point.
        shape.nUtensile = copia->nUtensile;
        m_pListaPunti->push_back(std::move(copia));
      }
    }
  }
  return true;
}

// Reads just the header when none is held yet. Leggi opens the file again from the top, so a call
// here does not disturb a later full read.
bool CFileMFR::DammiIntestazione(CHeaderMFR& header) {
  if (!m_bHeaderLetto) {
    if (!Apri() || !LeggiHeader()) return false;
  }
  header = m_header;
  return true;
}

bool CFileMFR::Leggi() {
  // A file read successfully is not parsed again; the getters work from the stored lists.
  if (m_bFileLetto) return true;
  // Every read starts from empty lists, so a failed read leaves nothing to repeat.
  m_pListaPunti->clear();
  m_pListaShape->clear();
  m_listaShapeCorrente.clear();
  m_arrDiametri.clear();
  return Apri() && LeggiHeader() && LeggiFile();
}

// Appends copies to the caller's list without emptying it first, and starts the read itself if
// needed.
bool CFileMFR::DammiListaPunti(CListaPunti* lista) {
  if (!Leggi()) return false;
  for (const auto& p : *m_pListaPunti) {
    auto copia = std::make_unique<SPunto>();
    copia->dX = p->dX;
    copia->dY = p->dY;
    copia->dDiametro = p->dDiametro;
    copia->nUtensile = p->nUtensile;
    copia->dProfondita = p->dProfondita;
    lista->push_back(std::move(copia));
  }
  return true;
}

// Needs an earlier successful read, since a const method cannot start one; the caller's array is
// replaced.
bool CFileMFR::DammiListaDiametri(CStringArray& diametri) const {
  if (!m_bFileLetto) return false;
  diametri = m_arrDiametri;
  return true;
}

// Also needs an earlier read, but appends copies to what the caller's list already holds.
bool CFileMFR::DammiListaShape(CListaShape* lista) const {
  if (!m_bFileLetto) return false;
  for (const auto& s : *m_pListaShape) lista->push_back(std::make_unique<SShape>(*s));
  return true;
}

bool CFileMFR::DammiStruttureDati(CHeaderMFR& header, std::unique_ptr<CListaPunti>& punti,
                                  std::unique_ptr<CListaShape>& shape, CStringArray& diametri) {
  if (!Leggi()) return false;
  header = m_header;
  punti = std::move(m_pListaPunti);
  shape = std::move(m_pListaShape);
  diametri = m_arrDiametri;
  m_arrDiametri.clear();
  // The list pointers are null after the moves. This makes new lists and clears m_bFileLetto, so
  // the next request reads the file again.
  InizializzaStruttureDati();
  return true;
}
