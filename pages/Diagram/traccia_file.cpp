/*
 * Writes captured samples to a text file and reads such a file back into three parallel buffers
 * that share one count. The writer's header starts with a letter, which is what makes the reader
 * pass over it, and fields are parted by blanks or tabs, so either can follow the number.
 */
#include "pages/Diagram/traccia_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace diagramma {
namespace {
constexpr size_t kRigaMassima = 255;
}

bool SalvaTraccia(const std::string& percorso, const Campioni& s) {
  std::FILE* f = std::fopen(percorso.c_str(), "wb");
  if (!f) return false;
  std::fputs("N PosizioneReale PosizioneTeorica Comando\r\n", f);
  for (size_t i = 0; i < s.n && i < s.x.size() && i < s.t.size() && i < s.c.size(); ++i)
    std::fprintf(f, "%ld\t%34.25lf %34.25lf %12.5lf\r\n", static_cast<long>(i + 1), s.x[i], s.t[i],
                 s.c[i]);
  // Closing flushes what is still buffered, so a failure of that last write makes the result
  // false.
  return std::fclose(f) == 0;
}

bool CaricaTraccia(const std::string& percorso, Campioni* s) {
  std::ifstream f(percorso, std::ios::binary);
  if (!f) return false;
  s->x.resize(kMassimoCampioni), s->t.resize(kMassimoCampioni), s->c.resize(kMassimoCampioni);
  s->n = 0;
  std::string riga;
  while (s->n < kMassimoCampioni && std::getline(f, riga)) {
    // Only the line end comes off: a last line without one keeps its last digit.
    while (!riga.empty() && (riga.back() == '\r' || riga.back() == '\n')) riga.pop_back();
    if (riga.size() > kRigaMassima || riga.empty() || riga[0] < '0' || riga[0] > '9') continue;
    size_t campo = 0, i = 0;
    while (i < riga.size()) {
      while (i < riga.size() && (riga[i] == ' ' || riga[i] == '\t')) ++i;
      if (i >= riga.size()) break;
      const size_t inizio = i;
      while (i < riga.size() && riga[i] != ' ' && riga[i] != '\t') ++i;
      const double v = std::atof(riga.substr(inizio, i - inizio).c_str());
      if (campo == 1) s->x[s->n] = v;
      if (campo == 2) s->t[s->n] = v;
      if (campo == 3) {
        s->c[s->n] = v;
        // Only here does a sample count: a line that ends after two or three fields leaves values
        // in slot n, and the next line overwrites them.
        ++s->n;
        break;
      }
      ++campo;
    }
  }
  return true;
}

}  // namespace diagramma
