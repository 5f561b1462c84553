#pragma once
// Point programs (*.TCH) of the teach-points page and the part program written beside them for
// program kind 1. A point program is up to 2000 lines of cells, one text line each: the cells
// joined by ",", an empty cell written as one blank. The format has no escape, so no cell may
// hold a ",": such an edit is refused, and positions are always written in the C locale.
//
// Lines keep their numbers: every line up to the last one with text is written, an empty one as
// blanks and commas, so a gap in a program never loses the lines after it.
#include <string>
#include <vector>

namespace punti {

inline constexpr int kRighe = 2000;
inline constexpr size_t kPezzo = 255;  // a longer text line is read as lines of this length

// The cells of a program: kRighe lines of colonne cells.
class Tabella {
 public:
  explicit Tabella(int colonne = 0) { Pulisci(colonne); }
  void Pulisci(int colonne);
  int Colonne() const { return colonne_; }
  // Line 1..kRighe, column 1..Colonne(); outside: an empty text, writes ignored.
  const std::string& Cella(int riga, int colonna) const;
  void Imposta(int riga, int colonna, std::string testo);
  bool RigaVuota(int riga) const;
  // The last line with any text (0 when none).
  int UltimaRiga() const;

 private:
  int colonne_ = 0;
  std::vector<std::string> celle_;
};

// Whether a typed cell can be stored: the format has no escape for ",".
bool CellaAccettabile(const std::string& testo);

// The text line of a program line: cells joined by ",", an empty one as " ".
std::string TestoRiga(const Tabella& t, int riga);
// Reads a file into a cleared table; false (table untouched) when it cannot be opened.
bool Leggi(const std::string& percorsoHost, Tabella& t);
// Writes lines 1 .. the last with text; false when the file cannot be written (the old one
// then stays whole).
bool Scrivi(const std::string& percorsoHost, const Tabella& t);

// Kind 1: "G1", then each line that yields text: the axes' words (physical name and cell) in
// column order, then the function column's text.
std::string TestoPartProgram(const Tabella& t, const std::vector<std::string>& assiFisici,
                             int colonnaFunzione);
bool ScriviTesto(const std::string& percorsoHost, const std::string& testo);

// The part program's file name: ".TCH" (in any case) replaced by "." + the extension; a name
// without it unchanged.
std::string NomePartProgram(const std::string& nome, const std::string& estensione);

}  // namespace punti
