/*
 * Keeps a program's cells in one flat vector and turns them into comma-joined text lines and back.
 * Leggi cuts each text line into pieces and hands them to LeggiRiga, which fills the table through
 * Imposta; Scrivi joins TestoRiga's lines into one string before ScriviTesto touches the disk.
 * Reader and writer depend on each other's treatment of a blank field, so a change to one needs
 * the same change in the other.
 */
#include "pages/Marsel/programma_punti.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace punti {

namespace {
// Cella returns a reference, so its out-of-range answer must be an object that outlives the call.
const std::string kVuota;
}

void Tabella::Pulisci(int colonne) {
  colonne_ = colonne < 0 ? 0 : colonne;
  celle_.assign(static_cast<size_t>(kRighe) * static_cast<size_t>(colonne_), std::string());
}

const std::string& Tabella::Cella(int riga, int colonna) const {
  if (riga < 1 || riga > kRighe || colonna < 1 || colonna > colonne_) return kVuota;
  return celle_[static_cast<size_t>(riga - 1) * static_cast<size_t>(colonne_) +
                static_cast<size_t>(colonna - 1)];
}

void Tabella::Imposta(int riga, int colonna, std::string testo) {
  if (riga < 1 || riga > kRighe || colonna < 1 || colonna > colonne_) return;
  celle_[static_cast<size_t>(riga - 1) * static_cast<size_t>(colonne_) +
         static_cast<size_t>(colonna - 1)] = std::move(testo);
}

bool Tabella::RigaVuota(int riga) const {
  for (int c = 1; c <= colonne_; ++c)
    if (!Cella(riga, c).empty()) return false;
  return true;
}

int Tabella::UltimaRiga() const {
  for (int r = kRighe; r >= 1; --r)
    if (!RigaVuota(r)) return r;
  return 0;
}

bool CellaAccettabile(const std::string& testo) { return testo.find(',') == std::string::npos; }

std::string TestoRiga(const Tabella& t, int riga) {
  std::string out;
  for (int c = 1; c <= t.Colonne(); ++c) {
    if (c > 1) out += ',';
    const std::string& cella = t.Cella(riga, c);
    // The blank holds the column: LeggiRiga skips zero-length fields, so ",," would move the later
    // cells left.
    out += cella.empty() ? " " : cella;
  }
  return out;
}

namespace {

// One program line from a piece of text: fields split at ",", empty ones skipped.
void LeggiRiga(const std::string& pezzo, int riga, Tabella& t) {
  int colonna = 1;
  size_t da = 0;
  while (da <= pezzo.size() && colonna <= t.Colonne()) {
    size_t a = pezzo.find(',', da);
    if (a == std::string::npos) a = pezzo.size();
    std::string campo = pezzo.substr(da, a - da);
    if (!campo.empty()) {
      // The column advances only on a non-empty field, so "1,,2" fills columns 1 and 2. A single
      // blank takes its column but is stored as empty.
      t.Imposta(riga, colonna++, campo == " " ? std::string() : campo);
    }
    da = a + 1;
  }
}

}  // namespace

bool Leggi(const std::string& percorsoHost, Tabella& t) {
  std::ifstream file(percorsoHost, std::ios::binary);
  if (!file) return false;
  // Clears only once the file is open, and keeps the column count the caller chose.
  t.Pulisci(t.Colonne());
  std::string linea;
  int riga = 1;
  while (riga <= kRighe && std::getline(file, linea)) {
    // The line end: a trailing LF or CR, then once more.
    for (int k = 0; k < 2 && !linea.empty() && (linea.back() == '\r' || linea.back() == '\n'); ++k)
      linea.pop_back();
    size_t da = 0;
    // The body runs at least once, so an empty text line still uses up a program line number. A
    // line of 300 characters becomes two program lines, of 255 and 45.
    do {
      LeggiRiga(linea.substr(da, kPezzo), riga++, t);
      da += kPezzo;
    } while (da < linea.size() && riga <= kRighe);
  }
  return true;
}

bool ScriviTesto(const std::string& percorsoHost, const std::string& testo) {
  // Through a temporary file and a rename, so a failed write leaves the old file whole.
  const std::string temporaneo = percorsoHost + ".tmp";
  {
    std::ofstream file(temporaneo, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << testo;
    file.flush();
    // Checked after the flush, so an error in the buffered output shows before the rename.
    if (!file) {
      file.close();
      ::unlink(temporaneo.c_str());
      return false;
    }
  }
  if (std::rename(temporaneo.c_str(), percorsoHost.c_str()) != 0) {
    ::unlink(temporaneo.c_str());
    return false;
  }
  return true;
}

bool Scrivi(const std::string& percorsoHost, const Tabella& t) {
  std::string testo;
  const int ultima = t.UltimaRiga();
  for (int r = 1; r <= ultima; ++r) testo += TestoRiga(t, r) + "\r\n";
  return ScriviTesto(percorsoHost, testo);
}

std::string TestoPartProgram(const Tabella& t, const std::vector<std::string>& assiFisici,
                             int colonnaFunzione) {
  std::string out = "G1\r\n";
  const int ultima = t.UltimaRiga();
  for (int r = 1; r <= ultima; ++r) {
    std::string linea;
    for (size_t a = 0; a < assiFisici.size(); ++a) {
      // Axis a is read from column a + 1, so assiFisici must be in column order.
      const std::string& cella = t.Cella(r, static_cast<int>(a) + 1);
      if (!cella.empty()) linea += assiFisici[a] + cella;
    }
    linea += t.Cella(r, colonnaFunzione);
    if (!linea.empty()) out += linea + "\r\n";
  }
  return out;
}

std::string NomePartProgram(const std::string& nome, const std::string& estensione) {
  std::string maiuscolo = nome;
  for (char& c : maiuscolo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t punto = maiuscolo.find(".TCH");
  if (punto == std::string::npos) return nome;
  // Upper-casing byte by byte keeps positions, so the one found in the copy is valid in nome. Text
  // after the extension stays: "a.tch.b" gives "a.PRG.b".
  return nome.substr(0, punto) + "." + estensione + nome.substr(punto + 4);
}

}  // namespace punti
