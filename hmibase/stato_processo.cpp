/*
 * Keeps a machining process's page in step with its settings files and with the numerical control
 * server. AttivaProcesso comes first, since it sets the processo pointer that most other methods
 * test and return without; DefinisciProcsso then fills the page state from the files and pushes
 * texts to the view. The refresh methods are called repeatedly after that: they read a register,
 * compare it with the value the caller remembers and write the control only on a change.
 * Differences between lathe and CNC pages come from the description passed at construction. The
 * free functions at the end read and write the server's global variables and also work without a
 * StatoProcesso.
 */
#include "hmibase/stato_processo.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "hmibase/comandi_testa.h"
#include "hmibase/impostazioni.h"
#include "hmibase/log.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace {

// These go in as the tipo of a register read, the same argument that takes 0, 1 or 2 in
// AxisValueRefresh.
constexpr int kRegistroStato = 12;
constexpr int kRegistroRiferimentoFeed = 25;
constexpr int kRegistroFeed = 62;
// Multiplies millimetres to give inches: 25.4 becomes 1.0.
constexpr double kMmPerPollice = 0.03937007874015748;

// Index 0 of a returned array of doubles; 0.0 for anything else.
double PrimoValore(int numero, const com::VARIANT& var) {
  // The count returned by the server decides first; with 0 the array is not looked at.
  if (numero == 0) return 0.0;
  const com::SafeArray* array = var.ArrayValue();
  if (!array || !array->Doubles() || array->Doubles()->empty()) return 0.0;
  return array->Doubles()->front();
}

}  // namespace

int Troncato(double v) {
  // Casting a double that does not fit an int is undefined, so the range is tested first. The
  // bounds allow for truncation toward zero: 2147483647.9 still gives 2147483647, and
  // -2147483648.5 still gives -2147483648.
  if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return 0;
  return static_cast<int>(v);
}

namespace {

std::string Formato(const char* formato, double v) {
  // snprintf cuts the text at 63 characters, so a huge value is shortened and cannot overrun the
  // buffer.
  char testo[64];
  std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

}  // namespace

// Lathe heads from 1 are minus (10000 + n); -10000 would name CNC head 10000, so head 0 lists
// sub-system 4, every lathe program.
static int ProgrammiTornio(int testa) { return testa >= 1 ? -(10000 + testa) : 4; }
// A CNC head is named by its negated number: head 3 gives -3, where the lathe form gives -10003.
static int ProgrammiCNC(int testa) { return -testa; }

// Built once, on the first call, and alive until the program ends, which matters because
// StatoProcesso keeps only a reference to it. Row i of slot belongs to axis i of the process.
const DescrizionePagina& DescrizioneTornio() {
  static const DescrizionePagina d{.sottosistemaTesta = -4,
                                   .formatoQuota = "%.5lf",
                                   .slot = {{5001, 5007, 5013, 5016},
                                            {5002, 5008, 5014, 5022},
                                            {5003, 5009, 5015, 5023},
                                            {5004, 5010, 5019, 5024},
                                            {5005, 5011, 5020, 5025},
                                            {5006, 5012, 5021, 5026}},
                                   .istruzioniTesta = false,
                                   .bitmapFeed = 0,
                                   .bitmapMandrino = 0,
                                   .impostazioniInServizi = false,
                                   .ripresaCiclo = false,
                                   .numeroVariabileG = true,
                                   .tooltipProgramma = false,
                                   .scalaPlotter = true,
                                   .sottosistemaProgrammi = ProgrammiTornio,
                                   .posizioni = false,
                                   .dopoCodice = " ",
                                   .pianoZXPredefinito = true,
                                   .variabileP0 = true,
                                   .scriviDatiTesta = false,
                                   .moltiplicatoreFeed = false,
                                   .nomeProgrammaInCorso = true};
  return d;
}

// The control ids do not follow the row number: the fifth row starts at 5077, while 5005 belongs
// to the sixth. They have to be looked up in this table, not computed.
const DescrizionePagina& DescrizioneCNC() {
  static const DescrizionePagina d{.sottosistemaTesta = -2,
                                   .formatoQuota = "%.3lf",
                                   .slot = {{5001, 5007, 5013, 5016},
                                            {5002, 5008, 5014, 5022},
                                            {5003, 5009, 5015, 5023},
                                            {5004, 5010, 5019, 5024},
                                            {5077, 5078, 5020, 5025},
                                            {5005, 5011, 5021, 5026},
                                            {5006, 5012, 5086, 5089},
                                            {5073, 5075, 5087, 5090},
                                            {5074, 5076, 5088, 5091}},
                                   .istruzioniTesta = true,
                                   .bitmapFeed = 5129,
                                   .bitmapMandrino = 5127,
                                   .impostazioniInServizi = true,
                                   .ripresaCiclo = true,
                                   .numeroVariabileG = false,
                                   .tooltipProgramma = true,
                                   .scalaPlotter = false,
                                   .sottosistemaProgrammi = ProgrammiCNC,
                                   .posizioni = true,
                                   .dopoCodice = "",
                                   .pianoZXPredefinito = false,
                                   .variabileP0 = false,
                                   .scriviDatiTesta = true,
                                   .moltiplicatoreFeed = true,
                                   .nomeProgrammaInCorso = false};
  return d;
}

// The key picks the letter the value must start with, and at least one digit must follow: for
// "Tool", "T12" passes while "T", "T-1" and "D1" fail. An unknown key leaves lettera at 0 and is
// refused.
bool IstruzioneProcessoValida(const std::string& chiave, const std::string& valore) {
  if (chiave == "Piano") return valore == "G17" || valore == "G18" || valore == "G19";
  const char lettera = chiave == "Origine"      ? 'O'
                       : chiave == "Tool"       ? 'T'
                       : chiave == "Correttore" ? 'D'
                                                : 0;
  if (lettera == 0 || valore.size() < 2 || valore[0] != lettera) return false;
  for (size_t i = 1; i < valore.size(); ++i) {
    if (valore[i] < '0' || valore[i] > '9') return false;
  }
  return true;
}

// Infinity also becomes 10.0; the test for a positive number alone would let it through.
double ScalaPlotterValida(double scala) { return std::isfinite(scala) && scala > 0 ? scala : 10.0; }

// The comparison is exact, so a scale must be the very double the literal gives: 1.0 - 0.9 is not
// 0.1 and yields -1.
int IndiceScalaPlotter(double scala) {
  if (scala == 100.0) return 100;
  if (scala == 10.0) return 10;
  if (scala == 1.0) return 1;
  if (scala == 0.1) return 0;
  return -1;
}

namespace {

// A key of a process section: "-999" or missing is the default, written back at once.
std::string LeggiOScrivi(FileImpostazioni& file, const std::string& sezione, const char* chiave,
                         const std::string& predefinito) {
  std::string v = file.Leggi(sezione, chiave, "-999");
  if (v == "-999") {
    v = predefinito;
    file.Scrivi(sezione, chiave, v);
  }
  return v;
}

// A number outside 32 bits becomes 0 and is not clamped to the nearest limit. Where long itself
// has 32 bits the test cannot be true, and the result is whatever NumeroIntero returns.
int Intero32(const std::string& testo) {
  const long v = NumeroIntero(testo);
  return v > INT32_MAX || v < INT32_MIN ? 0 : static_cast<int>(v);
}

// The default is text because it is written to the file as it stands when the key is missing.
int Intero(FileImpostazioni& file, const std::string& sezione, const char* chiave,
           const char* predefinito) {
  return Intero32(LeggiOScrivi(file, sezione, chiave, predefinito));
}

// 3725 seconds give "(01:02:05)". Hours do not wrap at a day: 90000 seconds give "(25:00:00)".
std::string Ora(int s) {
  char testo[48];
  std::snprintf(testo, sizeof testo, "(%02d:%02d:%02d)", s / 3600, (s % 3600) / 60, s % 60);
  return testo;
}

}  // namespace

// Makes nuovo the shown process; null leaves the current one in place. Only the pointer is kept,
// so the record must outlive its use here. The files are not loaded by this call, apart from the
// start block on a CNC page.
void StatoProcesso::AttivaProcesso(CProcessoDati* nuovo) {
  if (!nuovo) return;
  // Hiding every row first is needed because the loops below only show rows: a process with fewer
  // axes than the previous one would keep the extra rows on screen.
  for (const SlotAsse& slot : descrizione_.slot) {
    for (int id : slot) vista_.Mostra(id, false);
  }
  processo = nuovo;
  vista_.SetTesto(5045, processo->NomeProcesso);
  // The same caption goes to the value and to the distance. The two value controls are only made
  // visible, and their text comes from the refresh methods.
  auto mostraSlot = [&](size_t i, const std::string& didascalia) {
    const SlotAsse& slot = descrizione_.slot[i];
    for (int id : slot) vista_.Mostra(id, true);
    vista_.SetTesto(slot[0], didascalia);
    vista_.SetTesto(slot[2], didascalia);
  };
  for (size_t i = 0; i < processo->AssiTesta.size() && i < descrizione_.slot.size(); ++i) {
    mostraSlot(i, processo->AssiTesta[i]);
  }
  const bool feed = !processo->AssiTesta.empty();
  vista_.Mostra(5028, feed);
  vista_.Mostra(5032, feed);
  vista_.Abilita(5027, feed);
  vista_.Abilita(5031, feed);
  if (descrizione_.bitmapFeed) vista_.Mostra(descrizione_.bitmapFeed, feed);
  // Runs after the axis loop so that a display name replaces the axis name in the same row. With
  // axes X1 and Z1 and the single display name X, the captions end as X and Z1.
  for (size_t i = 0; i < processo->NomiVisualizzati.size() && i < descrizione_.slot.size(); ++i) {
    mostraSlot(i, processo->NomiVisualizzati[i]);
  }
  const bool mandrino = !processo->Mandrino.empty();
  vista_.Mostra(5018, mandrino);
  vista_.Mostra(5030, mandrino);
  vista_.Abilita(5017, mandrino);
  vista_.Abilita(5029, mandrino);
  if (descrizione_.bitmapMandrino && !mandrino) vista_.Mostra(descrizione_.bitmapMandrino, false);
  const bool coppia = processo->GlobaleCoppia != 0;
  vista_.Mostra(5072, coppia);
  vista_.Abilita(5065, coppia);
  // Read here so that numeroBlocco already belongs to the new process before DefinisciProcsso,
  // which reads the same key again.
  if (descrizione_.impostazioniInServizi) {
    FileImpostazioni servizi(processo->FileServizi);
    numeroBlocco = Intero(servizi, processo->NomeProcesso, "NumeroBlocco", "0");
  }
}

// Shared by the load of a process and the load of a program. It updates the members and the view
// but writes no file; nome must not be null, since the caption is taken from it.
void StatoProcesso::MostraProgramma(const std::string& p, std::string* nome) {
  ultimoProgrammaScelto = p;
  EstraiNomePatheFile(p, nullptr, nome);
  vista_.SetTesto(5044, *nome);
  if (descrizione_.tooltipProgramma) vista_.SetToolTip(5061, p);
  percorsoProgramma = p;
}

// The key is the program's file name without its folder, inside the section of the process, the
// same place ScriviTempo is meant to fill. The caller must have checked processo.
void StatoProcesso::MostraTempoProgramma(FileImpostazioni& file, const std::string& nome) {
  // Without a program there is no time key (an empty key cannot be stored).
  if (nome.empty()) {
    vista_.SetTesto(kIdTempoEsecuzione, Ora(0));
    return;
  }
  const double secondi =
      NumeroDecimale(LeggiOScrivi(file, processo->NomeProcesso, nome.c_str(), "0"));
  vista_.SetTesto(kIdTempoEsecuzione, Ora(Troncato(secondi)));
}

// Works on the process set by AttivaProcesso. The program, the MDI text and the display options
// come from the page's own file; the run modes and the start block come from the file that modi
// refers to.
void StatoProcesso::DefinisciProcsso() {
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  const std::string& sezione = processo->NomeProcesso;
  if (descrizione_.scalaPlotter) {
    scalaPlotter = ScalaPlotterValida(
        NumeroDecimale(LeggiOScrivi(file, sezione, "ScalaPlotterTORNIO", "10.0")));
    indiceScala = IndiceScalaPlotter(scalaPlotter);
  }
  std::string nome;
  MostraProgramma(LeggiOScrivi(file, sezione, "UltimoProgrammaScelto", ""), &nome);
  // An empty path is not tried, and a failed read also empties the listing, so the previous
  // process's program does not stay on screen under the new name.
  if (percorsoProgramma.empty() || !vista_.LeggiListato(percorsoProgramma)) vista_.SvuotaListato();
  vista_.ImpostaGrafica(*processo, nome,
                        descrizione_.scalaPlotter ? scalaPlotter : processo->ScalaVisualizzata);

  // The services file is opened only when the description asks for it. Declared before modi, which
  // may refer to it, so it stays alive for as long as modi is used.
  std::optional<FileImpostazioni> servizi;
  if (descrizione_.impostazioniInServizi) servizi.emplace(processo->FileServizi);
  FileImpostazioni& modi = servizi ? *servizi : file;
  esecuzione = Intero(modi, sezione, "Esecuzione", "1");
  eseguiSlash = Intero(modi, sezione, "EseguiSlash", "0");
  funzionamento = Intero(modi, sezione, "Funzionamento", "1");
  starNumeroBlocco = Intero(modi, sezione, "StarNumeroBlocco", "1");
  // Kept as text because 5064 below shows what the file holds, while numeroBlocco takes the
  // number.
  std::string bloccoLetto;
  if (servizi) {
    bloccoLetto = LeggiOScrivi(modi, sezione, "NumeroBlocco", "0");
    stringaMDI = LeggiOScrivi(file, sezione, "StringaMDI", "");
  } else {
    stringaMDI = LeggiOScrivi(file, sezione, "StringaMDI", "");
    bloccoLetto = LeggiOScrivi(modi, sezione, "NumeroBlocco", "0");
  }
  numeroBlocco = Intero32(bloccoLetto);
  // The strings have consecutive ids, so mode 1 takes 25 and mode 2 takes 26. Any other stored
  // value leaves the control's text alone, which also keeps unrelated strings from being picked.
  if (esecuzione == 1 || esecuzione == 2)
    vista_.SetTesto(5062, vista_.Stringa(kStringaAutomatica + esecuzione - 1));
  if (funzionamento >= 1 && funzionamento <= 3)
    vista_.SetTesto(5063, vista_.Stringa(kStringaCnc + funzionamento - 1));
  // Mode 0 shows "0" even if another block number is stored. On a page without ripresaCiclo, -1
  // falls through to the last branch and shows the stored block.
  if (starNumeroBlocco == 0) {
    vista_.SetTesto(5064, "0");
  } else if (starNumeroBlocco == -1 && descrizione_.ripresaCiclo) {
    vista_.SetTesto(5064, "Rip.C.");
  } else {
    vista_.SetTesto(5064, bloccoLetto);
  }

  reali = Intero(file, sezione, "Reali", "0");
  teoriche = Intero(file, sezione, "Teoriche", "1");
  errore = Intero(file, sezione, "Errore", "0");
  varG = Intero(file, sezione, "Var_G", "0");
  const std::string nomeG =
      LeggiOScrivi(file, sezione, "NomeVar_G", vista_.Stringa(kStringaVariabileG));
  varP = Intero(file, sezione, "Var_P", "0");
  const std::string nomeP =
      LeggiOScrivi(file, sezione, "NomeVar_P", vista_.Stringa(kStringaVariabileP));
  if (descrizione_.numeroVariabileG) {
    // The hundreds of varG move up to the thousands and the last two digits stay: 305 gives 3 *
    // 1000 + 5, shown as 3005.
    vista_.SetTesto(5112, nomeG + std::to_string((varG / 100) * 1000 + varG % 100));
    vista_.SetTesto(5111, nomeP + std::to_string(varP));
  } else {
    vista_.SetTesto(5112, nomeG);
    vista_.SetTesto(5111, nomeP);
  }
  MostraTempoProgramma(file, nome);
  vista_.InvalidaValoriMostrati();
  // A global number of 0 means there is none to write, here and in AquisisciStatoProcsso.
  if (globaleUnitaSelezionata != 0) SetGVar(globaleUnitaSelezionata, processo->NumeroTesta);
  InviaIstruzioniProcesso();
}

// Without a process the program is still shown and listed, but nothing is stored. The drawing is
// cleared because it belongs to the program shown before.
void StatoProcesso::CaricaProgramma(const std::string& p) {
  std::string nome;
  MostraProgramma(p, &nome);
  vista_.LeggiListato(p);
  vista_.CancellaGrafica();
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  file.Scrivi(processo->NomeProcesso, "UltimoProgrammaScelto", p);
  MostraTempoProgramma(file, nome);
}

// Takes the path from the file and not from ultimoProgrammaScelto. A missing key gives an empty
// path, which CaricaProgramma then shows and stores like any other.
void StatoProcesso::RicaricaUltimoProgramma() {
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  CaricaProgramma(file.Leggi(processo->NomeProcesso, "UltimoProgrammaScelto", ""));
}

// Goes through the four keys in the order of the table. A missing key gets its default, both in
// the file and in what is sent.
void StatoProcesso::InviaIstruzioniProcesso() {
  if (!processo || !descrizione_.istruzioniTesta) return;
  FileImpostazioni file(fileImpostazioni);
  static constexpr std::array<std::array<const char*, 2>, 4> kIstruzioni = {
      {{"Origine", "O0"}, {"Tool", "T0"}, {"Correttore", "D0"}, {"Piano", "G17"}}};
  for (const auto& [chiave, predefinito] : kIstruzioni) {
    std::string valore = file.Leggi(processo->NomeProcesso, chiave, "-999");
    if (valore == "-999") {
      valore = predefinito;
      file.Scrivi(processo->NomeProcesso, chiave, valore);
    }
    // The text would reach the head as an instruction, so a value in another form is logged once
    // and skipped, and the remaining keys still go out.
    if (!IstruzioneProcessoValida(chiave, valore)) {
      tavix::LogOnce("istruzione:" + processo->NomeProcesso + ":" + chiave,
                     "process " + processo->NomeProcesso + ": " + chiave + " \"" + valore +
                         "\" is not an instruction the page sends");
      continue;
    }
    // Tested inside the loop so that defaults are written and bad values logged even with no
    // server connected.
    if (!server) continue;
    com::VARIANT parametri = com::Variant::Double(0.0);
    // Hides the member errore, which is a display option and not an error code.
    int errore = 0;
    server->ExecSubSystemInstruction(-processo->NumeroTesta, com::BSTR(valore), com::BSTR(""), 0, 0,
                                     &parametri, 0, 0, &errore, -1);
  }
}

// Restores the three cycle flags from the file and copies two of them to the server's globals. A
// missing flag counts as 0 and is written back.
void StatoProcesso::AquisisciStatoProcsso() {
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  const std::string& sezione = processo->NomeProcesso;
  auto leggi = [&](const char* chiave) {
    std::string v = file.Leggi(sezione, chiave, "-999");
    if (v == "-999") {
      v = "0";
      file.Scrivi(sezione, chiave, v);
    }
    return static_cast<int>(NumeroIntero(v));
  };
  cicloInCorso = leggi("CicloInCorso");
  if (globaleComandiMacchina != 0) SetGVar(globaleComandiMacchina, cicloInCorso);
  statoMacchina = cicloInCorso;
  cicloInPassoPasso = leggi("CicloInPassoPasso");
  cicloInHold = leggi("CicloInHold");
  // This global carries the hold flag, while the member statoMacchina took cicloInCorso above.
  if (globaleStatoMacchina != 0) SetGVar(globaleStatoMacchina, cicloInHold);
}

// Writes the three keys that AquisisciStatoProcsso reads back. statoMacchina is not stored,
// because that method derives it from cicloInCorso.
void StatoProcesso::ScriviStatoProcsso() {
  if (!processo) return;
  FileImpostazioni file(fileImpostazioni);
  file.Scrivi(processo->NomeProcesso, "CicloInCorso", std::to_string(cicloInCorso));
  file.Scrivi(processo->NomeProcesso, "CicloInPassoPasso", std::to_string(cicloInPassoPasso));
  file.Scrivi(processo->NomeProcesso, "CicloInHold", std::to_string(cicloInHold));
}

void StatoProcesso::ScriviTempo(double secondi, const std::string& chiave) {
  // Without a program's name there is no key to store the time under.
  if (processo && !chiave.empty()) {
    FileImpostazioni file(fileImpostazioni);
    file.Scrivi(processo->NomeProcesso, chiave, Formato("%g", secondi));
  }
  vista_.SetTesto(kIdTempoEsecuzione, Ora(Troncato(secondi)));
}

bool StatoProcesso::LeggiAsse(const std::string& asse, int tipo, double* valore, int* errore) {
  return LeggiRegistro(asse, tipo, valore, errore);
}

// Success is judged by the call's result alone. Without a server neither output is touched, so
// callers set both before calling.
bool StatoProcesso::LeggiRegistro(const std::string& asse, int tipo, double* valore, int* errore) {
  if (!server) return false;
  return server->ReadAxisRegister(1, com::BSTR(asse), 0, tipo, valore, errore) == com::S_OK;
}

bool StatoProcesso::LeggiValore(const std::string& asse, int id, int tipo, double* ultimo,
                                double* valore) {
  int errore = 0;
  if (LeggiRegistro(asse, tipo, valore, &errore)) return true;
  // With no server the code is still the initial 0, and the control reads "Errore = 0".
  vista_.SetTesto(id, "Errore = " + std::to_string(errore));
  // So the next good read shows its value, even the one shown before the failure.
  *ultimo = kValoreForzato;
  return false;
}

// The status word arrives as a double and is turned into an int so that callers can test its bits.
// The read's result is not checked; without a server the word is 0, with no flag set.
int StatoProcesso::ParolaStato(const std::string& asse) {
  double w = 0.0;
  int errore = 0;
  LeggiRegistro(asse, kRegistroStato, &w, &errore);
  return Troncato(w);
}

// Returns the highest feed among the head's physical axes and, through percento, that feed against
// the axis's reference register. With feeds of 300 and 500 and references of 1000 and 2000, the
// percentage goes from 30 to 25 and the result is 500. Axes that cannot be read are skipped, a
// reference of 0 is never divided by, and percento may be null.
double StatoProcesso::GetFeedManual(double* percento) {
  double massimo = 0.0;
  double pct = 0.0;
  if (processo) {
    for (const std::string& nome : processo->AssiFisiciTesta) {
      double v = 0.0;
      int errore = 0;
      if (!LeggiRegistro(nome, kRegistroFeed, &v, &errore)) continue;
      if (v > massimo) {
        massimo = v;
        double r = 0.0;
        if (LeggiRegistro(nome, kRegistroRiferimentoFeed, &r, &errore) && r > 0) {
          pct = massimo / r * 100.0;
        }
      }
    }
  }
  if (percento) *percento = pct;
  return massimo;
}

// A tipo of 0 means the quantity chosen in the process record, together with a check of the axis
// status; any other tipo is read as given, without the status. An index outside the record's
// arrays does nothing.
void StatoProcesso::AxisValueRefresh(const std::string& asse, int id, double* ultimo, int i,
                                     bool sottrai, double offset, short* statoBit2, int tipo) {
  if (!processo || i < 0 || i >= kAssiProcesso) return;
  const size_t k = static_cast<size_t>(i);
  bool leggiStato = false;
  if (tipo == 0) {
    // Remembered here because the next line may set tipo to 0 again, this time as a register type.
    leggiStato = true;
    // The first flag set wins: real before theoretical before error. With none set, the
    // theoretical register is read.
    tipo = processo->Reali[k] ? 1 : processo->Teoriche[k] ? 0 : processo->Errore[k] ? 2 : 0;
  }
  double v = 0.0;
  if (!LeggiValore(asse, id, tipo, ultimo, &v)) return;
  if (leggiStato) {
    const int w = ParolaStato(asse);
    // Either of bits 26 and 27 raises the alarm flag. A changed flag resets *ultimo before the
    // comparison below, so the text is written again even if the value has not moved.
    const int16_t allarme = (w & ((1 << 26) | (1 << 27))) ? 1 : 0;
    if (allarme != processo->StatoAsse[k]) {
      processo->StatoAsse[k] = allarme;
      *ultimo = kValoreForzato;
    }
    const short b = (w & (1 << 2)) ? 1 : 0;
    if (statoBit2 && *statoBit2 != b) {
      *statoBit2 = b;
      *ultimo = kValoreForzato;
    }
  }
  // Doubling comes before the offset, so the offset must already be a diameter: a reading of 10
  // with an offset of 5 shows 15, not 10.
  if (processo->Diametro[k]) v = 2 * v;
  if (sottrai) v -= offset;
  // The remembered value is the one before conversion to inches. A change of Pollici alone
  // therefore rewrites nothing until the value moves or *ultimo is forced.
  if (v == *ultimo) return;
  *ultimo = v;
  if (processo->Pollici[k]) {
    vista_.SetTesto(id, Formato("%.4lf", v * kMmPerPollice) + "\"");
  } else {
    vista_.SetTesto(id, Formato(descrizione_.formatoQuota, v));
  }
}

// The variant that needs no process record: the caller holds the alarm flag, there is no doubling
// or conversion to inches, and the text has three decimals whatever the description says. Here a
// tipo of 0 is read as it is, and also asks for the status. Both status pointers may be null.
void StatoProcesso::DisplayAxisValueRefresh(const std::string& asse, int id, double* ultimo,
                                            bool sottrai, double offset, short* statoBit2, int tipo,
                                            short* statoAllarme) {
  const bool leggiStato = tipo == 0;
  double v = 0.0;
  if (!LeggiValore(asse, id, tipo, ultimo, &v)) return;
  if (leggiStato) {
    const int w = ParolaStato(asse);
    const short allarme = (w & ((1 << 26) | (1 << 27))) ? 1 : 0;
    const short b = (w & (1 << 2)) ? 1 : 0;
    if (statoAllarme && *statoAllarme != allarme) {
      *statoAllarme = allarme;
      *ultimo = kValoreForzato;
    }
    if (statoBit2 && *statoBit2 != b) {
      *statoBit2 = b;
      *ultimo = kValoreForzato;
    }
  }
  if (sottrai) v -= offset;
  if (v == *ultimo) return;
  *ultimo = v;
  vista_.SetTesto(id, Formato("%.3lf", v));
}

// Asks for the range n to n, a single value, of the process's head. A missing server or process
// and an empty answer all give 0.0, which cannot be told from a variable that holds 0.
double StatoProcesso::GetPVar(int n) {
  if (!server || !processo) return 0.0;
  int numero = 0;
  int errore = 0;
  com::VARIANT var;
  server->GetSubSystemProcessParameters(descrizione_.sottosistemaTesta, com::BSTR(""),
                                        com::BSTR(std::to_string(processo->NumeroTesta)),
                                        com::BSTR("VALUE_P"), n, n, 0, &numero, &var, &errore);
  return PrimoValore(numero, var);
}

// A failed read also gives 0.0; LeggiGlobaleErrore is the one to use where that difference
// matters.
double LeggiGlobale(IVelomarch* server, int n) {
  if (!server) return 0.0;
  int numero = 0;
  int errore = 0;
  com::VARIANT var;
  server->GetSubSystemRegistry(1, com::BSTR("Global"), n, n, &numero, &var, &errore);
  return PrimoValore(numero, var);
}

LetturaGlobale LeggiGlobaleErrore(IVelomarch* server, int n) {
  LetturaGlobale out;
  if (!server) return out;
  int numero = 0;
  int errore = 0;
  com::VARIANT var;
  if (server->GetSubSystemRegistry(1, com::BSTR("Global"), n, n, &numero, &var, &errore) !=
      com::S_OK)
    return out;
  // Copied before the array is examined, so the caller gets the server's code even when no value
  // came and letto is not set.
  out.errore = errore;
  const com::SafeArray* array = var.ArrayValue();
  if (numero != 0 && array && array->Doubles() && !array->Doubles()->empty()) {
    out.letto = true;
    out.valore = array->Doubles()->front();
  }
  return out;
}

// Sends the value as an array of one double. kNonRaggiunto covers both a null server and a failed
// call; otherwise the result is the error code the server filled in.
int ScriviGlobale(IVelomarch* server, int n, double valore) {
  if (!server) return kNonRaggiunto;
  int errore = 0;
  com::VARIANT var = com::Variant::Array(com::SafeArray::FromDoubles({valore}));
  if (server->SetSubSystemRegistry(1, com::BSTR("Global"), n, n, 1, &var, &errore) != com::S_OK)
    return kNonRaggiunto;
  return errore;
}

double StatoProcesso::GetGVar(int n) { return LeggiGlobale(server, n); }

// The outcome is dropped; a caller that must know whether the write arrived uses ScriviGlobale
// directly.
void StatoProcesso::SetGVar(int n, double valore) { ScriviGlobale(server, n, valore); }

// For "C:\prog\a.nc" the path is "C:\prog\" and the name "a.nc". Without a backslash the whole
// text is the name, and text ending in one gives an empty name. Either output may be null.
void EstraiNomePatheFile(const std::string& completo, std::string* percorso, std::string* nome) {
  const size_t at = completo.rfind('\\');
  if (at == std::string::npos) {
    if (percorso) percorso->clear();
    if (nome) *nome = completo;
    return;
  }
  if (percorso) *percorso = completo.substr(0, at + 1);
  if (nome) *nome = completo.substr(at + 1);
}
