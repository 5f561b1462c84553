#pragma once
// vision.ini: every setting of the vision page, read once at start; a key that is missing
// (or holds "-999") gets its default, which is written back, so that after the first start
// the file lists every key in the order it is read.
#include <array>
#include <string>

namespace visione {

// The marker a missing key reads as.
inline constexpr const char* kMancante = "-999";
// Values longer than this are cut, as the 64-character buffer of the profile read cuts them.
inline constexpr size_t kLunghezzaValore = 63;
// The grabber's inputs: a camera count beyond them is held to them.
inline constexpr short kMaxTelecamere = 4;

inline constexpr const char* kSezioneFFT = "ParametriFFT";
inline constexpr const char* kSezioneBlob = "ParametriBlob";
inline constexpr const char* kSezionePM = "ParametriPM";
// The keys of ParametriFFT's switches and numbers, in the order of ParametriFFT's arrays.
inline constexpr const char* kInterruttoriFFT[18] = {
    "AttivaFrequenziale", "AttivaMoltiplicazione", "AttivaSoglia",    "AttivaMatrice",
    "AttivaImmagine",     "CheckZeroR1",           "CheckR1r2",       "CheckR2",
    "RadioPassabasso",    "RadioPassaalto",        "RadioPassabanda", "RadioEliminabanda",
    "RadioCalcolaIpf",    "RadioCalcolaIdf",       "RadioPsfIpf",     "RadioPsfIdf",
    "RadioDisplayNorm",   "RadioDisplayModulo"};
inline constexpr const char* kValoriFFT[13] = {
    "ValoreFFTAmp", "ValoreFFTVTP", "ValoreFFTCamera", "ValoreFFTR1", "ValoreFFTR2",
    "ValoreFFTIA",  "ValoreFFTIB",  "ValoreFFTIC",     "ValoreFFTID", "ValoreFFTRA",
    "ValoreFFTRB",  "ValoreFFTRC",  "ValoreFFTRD"};

struct ParametriFFT {
  // AttivaFrequenziale ... RadioDisplayModulo, in the file's order.
  std::array<int, 18> interruttori{};
  // ValoreFFTAmp, VTP, Camera, R1, R2, IA, IB, IC, ID, RA, RB, RC, RD: text and number.
  std::array<std::string, 13> testi;
  std::array<double, 13> valori{};
  // ValoreFFTRighe, ValoreFFTColonne.
  std::array<std::string, 2> testiPsf;
  std::array<int, 2> psf{};

  enum Interruttore {
    AttivaFrequenziale,
    AttivaMoltiplicazione,
    AttivaSoglia,
    AttivaMatrice,
    AttivaImmagine,
    CheckZeroR1,
    CheckR1r2,
    CheckR2,
    RadioPassabasso,
    RadioPassaalto,
    RadioPassabanda,
    RadioEliminabanda,
    RadioCalcolaIpf,
    RadioCalcolaIdf,
    RadioPsfIpf,
    RadioPsfIdf,
    RadioDisplayNorm,
    RadioDisplayModulo
  };
  enum Valore { Amp, VTP, Camera, R1, R2, IA, IB, IC, ID, RA, RB, RC, RD };
  enum Psf { Righe, Colonne };
};

struct ParametriBlob {
  short ValoreFiltro = 50, ValoreRaggioInterno = 0;
  double ValoreSigma = 2;
  short TipoFiltro = 0, Cerchi = 0, Angoli = 0, Ellisse = 0, ValorePerc = 0, BordoInternoROI = 0,
        BordoROI = 0, BlobPieno = 0, ROIcircolare = 0, AreaMinima = 200, SogliaMinima = 90,
        SogliaMassima = 100, Manuale = 0, Automatico = 0, Bianco = 1, SogliaAutomatica = 100;
  double SogliaCorrettoreAutomatica = 0.9, Gap = 0;
  short Nero = 0, Interno = 0, Esterno = 0;
  unsigned char FlagRettangolo = 0;
  short Xiniziale = 0, Yiniziale = 0, Xfinale = 0, Yfinale = 0;
  int Chiave = 12, TipoSoglia = -1, TipoEdge = -1;
};

struct ParametriPM {
  double AngoloIniziale = 0, AngoloFinale = 0, MinScore = 0.9;
};

struct ImpostazioniVisione {
  ParametriFFT fft;
  short NumeroTelecamere = 0, Progressiva = 0, SchedaDoppia = 0;
  ParametriBlob blob;
  ParametriPM pm;
};

// Reads the whole file at the Windows path (defaults written back key by key). When the
// defaults cannot be written (the folder is missing) they stay in memory and one line is
// logged; a camera count outside 0-4 is held to that range, logged.
ImpostazioniVisione LeggiImpostazioni(const std::string& fileWindows);

// One key read by the rule above: the text (cut to 63 characters) or the default.
std::string LeggiChiave(const char* sezione, const char* chiave, const char* predefinito,
                        const std::string& fileWindows, bool* scritturaFallita = nullptr);

// One key written into the file at the Windows path; false when it cannot be written (logged
// once per file).
bool ScriviChiave(const char* sezione, const char* chiave, const std::string& testo,
                  const std::string& fileWindows);

}  // namespace visione
