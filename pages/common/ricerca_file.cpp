/*
 * Walks a folder tree and collects the paths whose names and properties pass the request, then
 * formats results for display. A search clears the stop flag, lists a folder, recurses into its
 * subfolders, and then tests the folder's own entries, appending those that pass. The results and
 * the current folder are shared with other threads under one mutex, while the stop flag is atomic.
 * Results pile up from one search to the next until they are cleared, and the progress callback
 * has no lock, so it must be set before a search starts.
 */
#include "pages/common/ricerca_file.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr size_t kBloccoLettura = 64 * 1024;

// Changes only a to z, whatever the locale; accented letters and UTF-8 bytes pass unchanged and so
// compare exactly.
char Maiuscola(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Maiuscole(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), Maiuscola);
  return s;
}

// One entry of a folder as the tests read it.
struct Voce {
  std::string nome;
  bool cartella = false;
  struct stat st {};
};

// A folder's entries, sorted by name without regard to case; empty when it cannot be read.
std::vector<Voce> Elenca(const std::string& cartella) {
  std::vector<Voce> voci;
  std::error_code errore;
  fs::directory_iterator it(cartella, fs::directory_options::skip_permission_denied, errore);
  // An error while stepping ends the loop, and the entries read so far are kept.
  for (; !errore && it != fs::directory_iterator(); it.increment(errore)) {
    Voce v;
    v.nome = it->path().filename().string();
    // lstat sees the link itself, which stat would hide; an entry deleted since the listing fails
    // here and is skipped.
    if (lstat(it->path().c_str(), &v.st) != 0) continue;
    if (S_ISLNK(v.st.st_mode)) {
      // A link to a file is its file; a link to a folder is not entered.
      if (stat(it->path().c_str(), &v.st) != 0 || S_ISDIR(v.st.st_mode)) continue;
    }
    // For a link, st now describes its target, so size and times are the target's. Linked folders
    // were dropped above, which keeps the recursion free of link cycles.
    v.cartella = S_ISDIR(v.st.st_mode);
    voci.push_back(std::move(v));
  }
  std::stable_sort(voci.begin(), voci.end(), [](const Voce& a, const Voce& b) {
    return Maiuscole(a.nome) < Maiuscole(b.nome);
  });
  return voci;
}

// Both ends count; a range whose start is after its end matches nothing.
bool Entro(std::time_t t, std::time_t da, std::time_t a) { return da <= t && t <= a; }

}  // namespace

OpzioniRicerca::OpzioniRicerca() {
  const std::time_t adesso = std::time(nullptr);
  creatoDa = creatoA = modificatoDa = modificatoA = accedutoDa = accedutoA = adesso;
}

void RicercaFile::CancellaRisultati() {
  const std::lock_guard<std::mutex> lock(mutex_);
  risultati_.clear();
}

int RicercaFile::NumeroRisultati() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(risultati_.size());
}

// Returns a copy made under the lock, because the search may append and move the strings while the
// caller reads.
std::string RicercaFile::Risultato(int indice) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return indice >= 0 && indice < static_cast<int>(risultati_.size()) ? risultati_[indice]
                                                                     : std::string();
}

std::string RicercaFile::CartellaInRicerca() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return cartella_;
}

void RicercaFile::ImpostaAvanzamento(std::function<void(int)> avanzamento) {
  avanzamento_ = std::move(avanzamento);
}

int RicercaFile::Cerca(const OpzioniRicerca& opzioni) {
  // A stop requested before this point is forgotten; only one made during the search counts.
  fermo_ = false;
  CercaIn(opzioni);
  return NumeroRisultati();
}

void RicercaFile::CercaIn(const OpzioniRicerca& richiesta) {
  OpzioniRicerca opzioni = richiesta;
  std::string& base = opzioni.cartellaBase;
  // An empty base becomes "/", the root of the file system.
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
  const std::vector<Voce> voci = Elenca(base);
  if (opzioni.sottocartelle) {
    for (const Voce& v : voci) {
      if (fermo_) return;
      if (!v.cartella) continue;
      // Each level works on its own copy, so the parent's base stays intact for the entries tested
      // after the recursion.
      OpzioniRicerca sotto = opzioni;
      sotto.cartellaBase = base + v.nome;
      CercaIn(sotto);
    }
  }
  if (fermo_) return;
  {
    // Set after the subfolders, whose own calls overwrote it. The lock is released before the
    // callback, which may then call the locking getters without deadlock.
    const std::lock_guard<std::mutex> lock(mutex_);
    cartella_ = base;
  }
  Avanza(kCartella);
  for (const Voce& v : voci) {
    if (fermo_) return;
    if (!Corrisponde(v.nome, opzioni.maschera)) continue;
    const uint32_t attributi =
        v.cartella ? OpzioniRicerca::kAttributoCartella : OpzioniRicerca::kAttributoArchivio;
    const uint64_t dimensione = v.cartella ? 0 : static_cast<uint64_t>(v.st.st_size);
    const uint32_t o = opzioni.opzioni;
    // A test whose bit is clear passes. The text test comes last, so a file is opened only once
    // the cheaper tests have passed.
    const bool passa =
        (!(o & OpzioniRicerca::kAttributi) || (attributi & opzioni.attributi) != 0) &&
        (!(o & OpzioniRicerca::kDimensione) ||
         (opzioni.dimensioneMinima <= dimensione && dimensione <= opzioni.dimensioneMassima)) &&
        (!(o & OpzioniRicerca::kModifica) ||
         Entro(v.st.st_mtime, opzioni.modificatoDa, opzioni.modificatoA)) &&
        (!(o & OpzioniRicerca::kCreazione) ||
         Entro(v.st.st_ctime, opzioni.creatoDa, opzioni.creatoA)) &&
        (!(o & OpzioniRicerca::kAccesso) ||
         Entro(v.st.st_atime, opzioni.accedutoDa, opzioni.accedutoA)) &&
        (!(o & OpzioniRicerca::kTesto) ||
         (!v.cartella && CercaTesto(base + v.nome, opzioni.testo)));
    if (!passa) {
      Avanza(kScartato);
      continue;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The final slash marks a folder; PercorsoFile then yields an empty title and the whole path
      // as directory.
      risultati_.push_back(base + v.nome + (v.cartella ? "/" : ""));
    }
    Avanza(kTrovato);
  }
}

bool RicercaFile::CercaTesto(const std::string& file, const std::string& testo) {
  if (testo.empty()) return false;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"),
                                                          &std::fclose);
  if (!f) return false;
  const std::string cercato = Maiuscole(testo);
  const size_t l = cercato.size();
  // The stream is searched as passes of max(128, 2l) characters would search it, each behind
  // the last l characters of the one before (spaces before the first), with NULs dropped and
  // letters upper-cased; it is read in blocks, so that a pass is no call of its own. A long
  // file reports every ten passes' worth of bytes.
  const size_t passo = std::max<size_t>(128, 2 * l) - l;
  std::vector<char> blocco(kBloccoLettura);
  // Room for the l kept characters plus a full block, the most one round can hold.
  std::vector<char> finestra(l + kBloccoLettura, ' ');
  size_t tenuti = l;  // characters of the window from the last block
  uint64_t letti = 0;
  for (;;) {
    const size_t n = std::fread(blocco.data(), 1, blocco.size(), f.get());
    char* fuori = finestra.data() + tenuti;
    for (size_t i = 0; i < n; ++i) {
      const char c = blocco[i];
      *fuori = Maiuscola(c);
      // A NUL does not advance the pointer, so the next character overwrites it.
      fuori += c != '\0';
    }
    const size_t pieni = static_cast<size_t>(fuori - finestra.data());
    if (memmem(finestra.data(), pieni, cercato.data(), l) != nullptr) return true;
    // With l = 5, passo is 123 and a report falls due every 1230 bytes, so the first full block of
    // 65536 gives 53.
    const uint64_t prima = letti / (10 * passo);
    letti += n;
    // A short read means end of file or a read error. A stop also answers false, so the entry in
    // hand counts as discarded.
    if (n < blocco.size() || fermo_) return false;
    for (uint64_t k = prima; k < letti / (10 * passo); ++k) Avanza(kLettura);
    // Keeping the last l characters lets a match that straddles two blocks be found in the next
    // round.
    tenuti = std::min(pieni, l);
    std::memmove(finestra.data(), finestra.data() + pieni - tenuti, tenuti);
  }
}

// For "aab" against "*ab", the star first takes nothing, "a" matches and "b" fails on the second
// "a"; the walk then returns to just after the star with one more character swallowed, and "ab"
// matches.
bool RicercaFile::Corrisponde(const std::string& nome, const std::string& maschera) {
  if (maschera == "*.*") return true;
  // Greedy wildcard walk with one back-track point, the last "*".
  size_t n = 0, m = 0, stella = std::string::npos, ripresa = 0;
  while (n < nome.size()) {
    if (m < maschera.size() &&
        (maschera[m] == '?' || Maiuscola(maschera[m]) == Maiuscola(nome[n]))) {
      ++n, ++m;
    } else if (m < maschera.size() && maschera[m] == '*') {
      stella = m++;
      ripresa = n;
    } else if (stella != std::string::npos) {
      m = stella + 1;
      n = ++ripresa;
    } else {
      return false;
    }
  }
  while (m < maschera.size() && maschera[m] == '*') ++m;
  // The name is used up, so any mask left over besides stars means no match.
  return m == maschera.size();
}

// "C:/prg/a.b.txt" gives unita "C:", cartella "\prg\", titolo "a.b" and estensione "txt"; only the
// last point splits the name.
PercorsoFile::PercorsoFile(const std::string& percorso) {
  std::string resto = percorso;
  if (resto.size() >= 2 && resto[1] == ':') {
    unita = resto.substr(0, 2);
    resto.erase(0, 2);
  }
  std::replace(resto.begin(), resto.end(), '/', '\\');
  const size_t barra = resto.find_last_of('\\');
  cartella = barra == std::string::npos ? std::string() : resto.substr(0, barra + 1);
  const std::string nome = barra == std::string::npos ? resto : resto.substr(barra + 1);
  const size_t punto = nome.find_last_of('.');
  titolo = punto == std::string::npos ? nome : nome.substr(0, punto);
  estensione = punto == std::string::npos ? std::string() : nome.substr(punto + 1);
}

std::string PercorsoFile::Nome() const {
  return estensione.empty() ? titolo : titolo + "." + estensione;
}

std::string PercorsoFile::Cartella() const { return unita + cartella; }

std::string DimensioneRisultato(uint64_t byte) {
  char testo[32];
  // The division truncates: 10239 prints as "10239 B", while 10240 and 11263 both print as "10
  // KB".
  if (byte / 1024 >= 10)
    std::snprintf(testo, sizeof testo, "%llu KB", static_cast<unsigned long long>(byte / 1024));
  else
    std::snprintf(testo, sizeof testo, "%llu B", static_cast<unsigned long long>(byte));
  return testo;
}

std::string ModificaRisultato(std::time_t quando) {
  std::tm utc{};
  // A time whose year does not fit the tm structure gives an empty string.
  if (!gmtime_r(&quando, &utc)) return {};
  char testo[64];
  return std::strftime(testo, sizeof testo, "%d-%m-%Y %I:%M %p", &utc) ? testo : "";
}
