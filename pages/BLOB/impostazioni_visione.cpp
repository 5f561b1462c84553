/*
 * Reads the vision page's settings from a profile file and writes single keys back.
 * LeggiImpostazioni passes one Lettore through the section readers, each of which gets its text
 * from LeggiChiave and converts it to the field's type. Since a missing key is written at the
 * moment it is read, the order of the reads shapes a new file, and reading a key matters even when
 * its value is dropped. Failed writes are collected in the Lettore and reported once at the end.
 */
#include "pages/BLOB/impostazioni_visione.h"

#include <cstdlib>
#include <cstring>

#include "hmibase/log.h"
#include "platform/win32/profile_file.h"

namespace visione {

// Asks for the marker instead of the real default, which tells a missing key from one whose value
// happens to equal the default. The default is returned uncut, and it must not be null.
std::string LeggiChiave(const char* sezione, const char* chiave, const char* predefinito,
                        const std::string& fileWindows, bool* scritturaFallita) {
  // One byte more than the longest value, for the terminating zero.
  char buffer[kLunghezzaValore + 1] = {};
  win32::GetPrivateProfileString(sezione, chiave, kMancante, buffer, sizeof buffer,
                                 fileWindows.c_str());
  if (std::strcmp(buffer, kMancante) != 0) return buffer;
  // The flag is only ever raised, never cleared, so one variable can gather the outcome of many
  // calls. Null means the caller does not want to know.
  if (!win32::WritePrivateProfileString(sezione, chiave, predefinito, fileWindows.c_str()) &&
      scritturaFallita) {
    *scritturaFallita = true;
  }
  return predefinito;
}

namespace {

// Keeps a reference to the file name, so that string must live as long as the reader. Once
// fallita_ is set by a failed write it stays set.
class Lettore {
 public:
  explicit Lettore(const std::string& file) : file_(file) {}
  std::string Testo(const char* sezione, const char* chiave, const char* predefinito) {
    return LeggiChiave(sezione, chiave, predefinito, file_, &fallita_);
  }
  // The default covers a missing key only. Text that is present but not a number gives 0, and
  // trailing characters are ignored: "12px" reads as 12.
  int Intero(const char* sezione, const char* chiave, const char* predefinito) {
    return std::atoi(Testo(sezione, chiave, predefinito).c_str());
  }
  // Keeps the low 16 bits without a range check, so 70000 becomes 70000 - 65536 = 4464.
  short Corto(const char* sezione, const char* chiave, const char* predefinito) {
    return static_cast<short>(Intero(sezione, chiave, predefinito));
  }
  // The decimal sign follows the C locale; under the default one it is the point, and "0,9" reads
  // as 0.
  double Reale(const char* sezione, const char* chiave, const char* predefinito) {
    return std::atof(Testo(sezione, chiave, predefinito).c_str());
  }
  bool Fallita() const { return fallita_; }

 private:
  const std::string& file_;
  bool fallita_ = false;
};

// One index ties together the key table, the array and the enum in ParametriFFT. A key added or
// moved in one of them has to be added or moved in all three.
void LeggiFFT(Lettore& l, ParametriFFT& f) {
  for (size_t i = 0; i < f.interruttori.size(); ++i)
    f.interruttori[i] = l.Intero(kSezioneFFT, kInterruttoriFFT[i], "0");
  for (size_t i = 0; i < f.testi.size(); ++i) {
    // The text is stored beside the number, so the wording in the file, such as "1.50", is not
    // lost in the conversion.
    f.testi[i] = l.Testo(kSezioneFFT, kValoriFFT[i], "0");
    f.valori[i] = std::atof(f.testi[i].c_str());
  }
  f.testiPsf[ParametriFFT::Righe] = l.Testo(kSezioneFFT, "ValoreFFTRighe", "10");
  f.testiPsf[ParametriFFT::Colonne] = l.Testo(kSezioneFFT, "ValoreFFTColonne", "10");
  for (size_t i = 0; i < f.psf.size(); ++i) f.psf[i] = std::atoi(f.testiPsf[i].c_str());
}

// The calibration keys: kept in the file for the machine's other tools, unused here.
void LeggiTarature(Lettore& l) {
  static constexpr const char* kTarature[7][2] = {
      {"CollimazioneSogliaNeroX", "205"}, {"CollimazioneSogliaDecPixelX", "25"},
      {"CollimazioneSogliaNeroZ", "205"}, {"CollimazioneSogliaDecPixelZ", "25"},
      {"CollimazioneSogliaNeroC", "205"}, {"CollimazioneSogliaDecPixelC", "25"},
      {"CollimazioneIsteresi", "1"}};
  // The returned text is dropped on purpose; the call is made for its side effect of adding the
  // key when it is missing.
  for (const auto& t : kTarature) l.Testo("Tarature", t[0], t[1]);

  static constexpr const char* kSezioni[4] = {"Caratterizzazione", "Caratterizzazione_2",
                                              "Caratterizzazione_3", "Caratterizzazione_4"};
  l.Testo(kSezioni[0], "TolleranzaRapporto", "0.01");
  for (const char* s : kSezioni) {
    l.Testo(s, "Rapporto X", "0.008888");
    l.Testo(s, "Rapporto Y", "0.008888");
  }
  for (const char* s : kSezioni) {
    l.Testo(s, "Centro X", "320");
    l.Testo(s, "Centro Y", "244");
  }
  for (const char* s : kSezioni) {
    for (const char* k : {"X_offset", "Z_offset", "A_offset", "R_offset"}) l.Testo(s, k, "0.0");
  }
  for (const char* s : kSezioni) l.Testo(s, "Angolo", "0.0");
  l.Testo(kSezioni[0], "TolleranzaRapporto", "0.01");
  l.Testo(kSezioni[0], "ErroreFormaRetta", " 1.0");
  l.Testo(kSezioni[0], "ErroreFormaCerchio", " 1.0");
  l.Testo(kSezioni[0], "ConvergenzaRetta", "1.0");
  l.Testo(kSezioni[0], "ConvergenzaCerchio", "1.0");
  for (const char* t : {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8"})
    l.Testo("MisuraBase", t, "");
}

// The default texts match the member initialisers of ParametriBlob; change both together, or a
// fresh struct and a fresh file will disagree.
void LeggiBlob(Lettore& l, ParametriBlob& b) {
  const char* s = kSezioneBlob;
  b.ValoreFiltro = l.Corto(s, "ValoreFiltro", "50");
  b.ValoreRaggioInterno = l.Corto(s, "ValoreRaggioInterno", "0");
  b.ValoreSigma = l.Reale(s, "ValoreSigma", "2");
  b.TipoFiltro = l.Corto(s, "TipoFiltro", "0");
  b.Cerchi = l.Corto(s, "Cerchi", "0");
  b.Angoli = l.Corto(s, "Angoli", "0");
  b.Ellisse = l.Corto(s, "Ellisse", "0");
  b.ValorePerc = l.Corto(s, "ValorePerc", "0");
  b.BordoInternoROI = l.Corto(s, "BordoInternoROI", "0");
  b.BordoROI = l.Corto(s, "BordoROI", "0");
  b.BlobPieno = l.Corto(s, "BlobPieno", "0");
  b.ROIcircolare = l.Corto(s, "ROIcircolare", "0");
  b.AreaMinima = l.Corto(s, "AreaMinima", "200");
  b.SogliaMinima = l.Corto(s, "SogliaMinima", "90");
  b.SogliaMassima = l.Corto(s, "SogliaMassima", "100");
  b.Manuale = l.Corto(s, "Manuale", "0");
  b.Automatico = l.Corto(s, "Automatico", "0");
  b.Bianco = l.Corto(s, "Bianco", "1");
  b.SogliaAutomatica = l.Corto(s, "SogliaAutomatica", "100");
  b.SogliaCorrettoreAutomatica = l.Reale(s, "SogliaCorrettoreAutomatica", "0.9");
  b.Gap = l.Reale(s, "Gap", "0.");
  b.Nero = l.Corto(s, "Nero", "0");
  b.Interno = l.Corto(s, "Interno", "0");
  b.Esterno = l.Corto(s, "Esterno", "0");
  // Reduced to 0 or 1 before it is stored in an unsigned char, where a value such as 256 would
  // otherwise turn into 0.
  b.FlagRettangolo = l.Intero(s, "FlagRettangolo", "0") != 0 ? 1 : 0;
  b.Xiniziale = l.Corto(s, "Xiniziale", "0");
  b.Yiniziale = l.Corto(s, "Yiniziale", "0");
  b.Xfinale = l.Corto(s, "Xfinale", "0");
  b.Yfinale = l.Corto(s, "Yfinale", "0");
  b.Chiave = l.Intero(s, "Chiave", "12");
  // A value of -1 means no type chosen: MostraLive then skips the step, and the automatic modes of
  // the shape and blob views take their branch without a type.
  b.TipoSoglia = l.Intero(s, "TipoSoglia", "-1");
  b.TipoEdge = l.Intero(s, "TipoEdge", "-1");
}

}  // namespace

bool ScriviChiave(const char* sezione, const char* chiave, const std::string& testo,
                  const std::string& fileWindows) {
  if (win32::WritePrivateProfileString(sezione, chiave, testo.c_str(), fileWindows.c_str()))
    return true;
  // The log key holds the file but not the setting, so the line names just the first key that
  // failed; callers must use the return value for the others.
  tavix::LogOnce("vision.ini write:" + fileWindows,
                 "vision: cannot write " + std::string(chiave) + " into " + fileWindows);
  return false;
}

// Always returns a complete set of settings, since neither a missing file nor a failed write stops
// the reading.
ImpostazioniVisione LeggiImpostazioni(const std::string& fileWindows) {
  ImpostazioniVisione v;
  Lettore l(fileWindows);
  LeggiFFT(l, v.fft);
  v.NumeroTelecamere = l.Corto("ParametriVisione", "NumeroTelecamere", "0");
  // Corrected in memory only: 6 becomes 4 and -1 becomes 0, while the file keeps its text. The
  // value read is saved first because the message reports both numbers.
  if (v.NumeroTelecamere < 0 || v.NumeroTelecamere > kMaxTelecamere) {
    const short letto = v.NumeroTelecamere;
    v.NumeroTelecamere = letto < 0 ? 0 : kMaxTelecamere;
    tavix::LogOnce("vision.ini cameras:" + fileWindows,
                   "vision: NumeroTelecamere " + std::to_string(letto) + " of " + fileWindows +
                       " is outside 0-4; " + std::to_string(v.NumeroTelecamere) + " is used");
  }
  v.Progressiva = l.Corto("ParametriVisione", "Progressiva", "0");
  v.SchedaDoppia = l.Corto("ParametriVisione", "SchedaDoppia", "0");
  // Fills no field of the result; it stands here to keep its keys at this place in the reading
  // order.
  LeggiTarature(l);
  LeggiBlob(l, v.blob);
  v.pm.AngoloIniziale = l.Reale(kSezionePM, "AngoloIniziale", "0");
  v.pm.AngoloFinale = l.Reale(kSezionePM, "AngoloFinale", "0");
  v.pm.MinScore = l.Reale(kSezionePM, "MinScore", "0.9");
  // Checked after the last read, so that one message covers a failure in any section.
  if (l.Fallita()) {
    tavix::LogOnce("vision.ini:" + fileWindows, "cannot write the vision settings into " +
                                                    fileWindows +
                                                    "; the defaults are used in memory");
  }
  return v;
}

}  // namespace visione
