#pragma once
// Process records of the process pages (one per machining head) and their one reader, driven
// by a key set: the lathe's TORNIO sections or the CNC's own, each with its letter order.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hmibase/tavix.h"

inline constexpr int kAssiProcesso = 9;
inline constexpr int kTesteProcesso = 31;  // heads 1 ... 31 beside the base process

// What both records hold; a member that only one page kind reads keeps its initial value in
// the other.
class CProcessoDati {
 public:
  std::string NomeProcesso;
  std::vector<std::string> AssiVisualizzati;
  std::vector<std::string> NomiVisualizzati;
  std::vector<std::string> AssiFisiciVisualizzati;
  std::vector<std::string> AssiTesta;
  std::vector<std::string> AssiFisiciTesta;
  std::string Mandrino;
  std::string ParametriTesta;
  std::string DirectoryPP;
  std::string DirectoryRUN;
  std::string FileOrigine;
  std::string FileTool;
  std::string FileParametri;
  std::string FileFunzioniMG;
  std::string FileCorrezioni;
  std::string FileDataTool;
  std::string FileServizi;  // CNC only
  // CNC only: the point the head's control word reads its run consent from (bit 0), as the
  // server's AbbinamentoInputDigitaleControllo names it; empty: not told.
  std::string InputDigitaleControllo;
  std::array<int16_t, kAssiProcesso> TipoAsse{};
  std::array<uint8_t, kAssiProcesso> Diametro{};
  std::array<uint8_t, kAssiProcesso> Rotativo{};
  std::array<uint8_t, kAssiProcesso> Pollici{};
  std::array<int16_t, kAssiProcesso> IndiceAsse{};
  std::array<int16_t, kAssiProcesso> Reali{};
  std::array<int16_t, kAssiProcesso> StatoAsse = Riempito<int16_t>(-1);
  std::array<int16_t, kAssiProcesso> Teoriche{};
  std::array<int16_t, kAssiProcesso> Errore{};
  std::array<int32_t, kAssiProcesso> ColoreAsse = Riempito<int32_t>(-1);
  int32_t GlobaleCoppia = 0;
  int32_t GlobaleDisabilitazione = 0;
  int32_t NumeroTesta = 0;
  int32_t IndiceTesta = 0;
  // Lathe only.
  uint8_t XRadialeAssente = 1;
  int32_t Interprete = 1;
  // CNC only.
  int32_t TipoMacchina = 0;
  double ScalaVisualizzata = 1.0;
  int32_t GlobaleMoltiplicatoreFeed = 0;

  size_t NumeroAssi() const { return AssiTesta.size(); }

 private:
  template <class T>
  static std::array<T, kAssiProcesso> Riempito(T value) {
    std::array<T, kAssiProcesso> a{};
    a.fill(value);
    return a;
  }
};

class CProcessTornio : public CProcessoDati {};

// The key set of one page kind. Percorso, the toolpath page, reads a part of the CNC keys and
// no display rows; Editore, the ISO program editor, only the name, the head number and the
// program folder, and a missing base name is no process; Setup, the set-up page, the name, the
// head number and the five table files, writing nothing back.
enum class TipoPaginaProcesso { Tornio, CNC, Percorso, Editore, Setup };

struct ChiaviProcesso {
  TipoPaginaProcesso tipo;
  std::array<char, kAssiProcesso> lettere;  // reading order of display rows and head axes
  int sottosistemaTesta;                    // GetSubSystemProcessRecord: a head by number
};

const ChiaviProcesso& ChiaviTornio();
const ChiaviProcesso& ChiaviCNC();
const ChiaviProcesso& ChiaviPercorso();
const ChiaviProcesso& ChiaviEditore();
const ChiaviProcesso& ChiaviSetup();

// Kind code of an axis letter (X 0, Y 1, Z 2, A 3, B 4, C 5, U 6, V 7, W 8); -1 otherwise.
int TipoAsseLettera(char lettera);
bool AsseRotativo(char lettera);

// Where the reader reads: Windows paths and the page's texts.
struct AmbienteProcessi {
  std::string pathUtente;          // folder of "Sistema.txt", ends with its separator
  std::string pathDefault;         // replaces "%" in a path that starts with "%"
  std::string pathPartProgramCNC;  // part-program folder of a head without one
  std::string fileCalvorin;        // the page's calvorin.ini
  std::string nomeBase;            // the page's string 63
  IVelomarch* server = nullptr;
};

// Reads the base process and heads 1-31; every record comes from make (the page's own class).
// Missing keys are written back as the page kinds expect.
std::vector<std::unique_ptr<CProcessoDati>> LeggiProcessi(const ChiaviProcesso& chiavi,
                                                          const AmbienteProcessi& ambiente,
                                                          std::unique_ptr<CProcessoDati> (*make)());

template <class Record>
std::vector<std::unique_ptr<CProcessoDati>> LeggiProcessi(const ChiaviProcesso& chiavi,
                                                          const AmbienteProcessi& ambiente) {
  return LeggiProcessi(chiavi, ambiente, []() -> std::unique_ptr<CProcessoDati> {
    return std::make_unique<Record>();
  });
}

// "%" rule: a path starting with "%" has every "%" replaced by pathDefault.
std::string RegolaPercorso(const std::string& path, const std::string& pathDefault);
