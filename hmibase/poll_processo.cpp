/*
 * Refreshes one process's page on each Tick, reading through stato_ and its server and showing the
 * results through vista_ by control number. Remembered values, or the control's own text, are
 * compared first so that most controls are touched only on a change. While the page is hidden only
 * the parameters and the running program are read, which is enough to notice the start and end of
 * a cycle. The order in Tick matters: Mandrino and Blocco leave the speed and feed that Parametri
 * turns into bars, and the parameters carry the run time that ProgrammaInCorso hands to FineCiclo.
 */
#include "hmibase/poll_processo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hmibase/accesso_processo.h"
#include "hmibase/impostazioni.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace {

// Marks a remembered state as not yet shown, so that the next ordinary reading differs from it and
// is written.
constexpr int kIntero = 2147483647;
constexpr int kCodiciMassimi = 9;
// Last index of the 32 elements of a record.
constexpr int kUltimoElemento = 31;

// snprintf cuts a text longer than 63 characters, so a huge value in "%.3lf" is shortened rather
// than overrunning the buffer.
std::string Formato(const char* formato, double v) {
  char testo[64];
  std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

std::string Intero(const char* formato, int v) {
  char testo[32];
  std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

// ceil(v), within int.
int Percento(double v) { return Troncato(std::ceil(v)); }
// A bar's position: ceil(v) within its range 0-100 (not a number: 0).
int PercentoBarra(double v) { return std::isfinite(v) ? Percento(std::clamp(v, 0.0, 100.0)) : 0; }

// The feed label: a value no feed can have (not a number, below 0, more digits than the
// label holds) shows dashes, never the raw word.
constexpr double kFeedMassimo = 99999.0;
// The limits apply before rounding: 99999 is shown, 99999.2 gives dashes although it would round
// to five digits.
std::string TestoFeed(double f) {
  if (!std::isfinite(f) || f < 0.0 || f > kFeedMassimo) return "-----";
  return Formato("%.0lf", f);
}

}  // namespace

// Forgets what was shown so that the next Tick writes it afresh. Texts set through Scrivi need no
// reset, as that compares with the control itself.
void PollProcesso::Invalida() {
  posizione_.fill(kValoreForzato);
  distanza_.fill(kValoreForzato);
  rigaPosizione_.fill(kValoreForzato);
  rigaDistanza_.fill(kValoreForzato);
  statoBit2.fill(-1);
  rigaBit2.fill(-1);
  rigaAllarme.fill(-1);
  comando_ = statoPLC_ = statoMostrato_ = kIntero;
  varG_ = varP_ = mandrino_ = feed_ = kValoreForzato;
}

std::string PollProcesso::Testa() const { return std::to_string(stato_.processo->NumeroTesta); }

// Returns true only when the text changed; Parametri relies on this to write its file on changes
// alone.
bool PollProcesso::Scrivi(int id, const std::string& testo) {
  if (vista_.Testo(id) == testo) return false;
  vista_.SetTesto(id, testo);
  return true;
}

void PollProcesso::Barra(int id, int testo, int posizione, int* ricordata) {
  // Compared with the position last set: a value beyond the range keeps the bar full and is
  // not set again every tick.
  if (posizione == *ricordata) return;
  *ricordata = posizione;
  vista_.SetBarra(id, posizione);
  vista_.SetTesto(testo, Intero("%d %%", posizione));
}

// Without a server, or on a refused call, every element is 0, so a caller such as Blocco may read
// them without looking at the result.
bool PollProcesso::Record(const char* nome, com::tagELEMENTS* e) {
  *e = com::tagELEMENTS{};
  if (!stato_.server) return false;
  com::BSTR testo;
  int errore = 0;
  if (stato_.server->GetSubSystemProcessRecord(descrizione_.sottosistemaTesta, com::BSTR(""),
                                               com::BSTR(Testa()), com::BSTR(nome), &testo, e,
                                               &errore) != com::S_OK) {
    *e = com::tagELEMENTS{};
    return false;
  }
  return true;
}

void PollProcesso::Tick() {
  if (!stato_.processo) return;
  com::tagELEMENTS parametri;
  // A hidden page still follows the cycle; element 1 is the run time in seconds that is stored if
  // the cycle ends now.
  if (!vista_.Mostrata()) {
    LeggiParametri(&parametri);
    ProgrammaInCorso(false, parametri.dElements[1]);
    return;
  }
  Assi();
  Indicatore(impostazioni.globaleComandoPLC, impostazioni.tipoIOHold, impostazioni.nomeIOHold,
             impostazioni.scrittaAttivaComandoPLC, impostazioni.scrittaNonAttivaComandoPLC, 5121,
             &comando_, &comandoPLCAttivo);
  Indicatore(impostazioni.globaleStatoPLC, impostazioni.tipoIOFeedHold, impostazioni.nomeIOFeedHold,
             impostazioni.scrittaAttivaStatoPLC, impostazioni.scrittaNonAttivaStatoPLC, 5120,
             &statoPLC_, &statoPLCAttivo);
  StatoMacchina();
  Variabili();
  Mandrino();
  double percento = 0.0;
  // Leaves the feed in feed_ and hands percento to the manual feed reading; Parametri needs both,
  // so it has to come later.
  Blocco(&percento);
  LeggiParametri(&parametri);
  Parametri(parametri, percento);
  if (descrizione_.posizioni) Utensile();
  ProgrammaInCorso(true, parametri.dElements[1]);
  Coppia();
  Disabilitazione();
}

void PollProcesso::Assi() {
  const CProcessoDati& p = *stato_.processo;
  const size_t slot = std::min(descrizione_.slot.size(), static_cast<size_t>(kSlotPoll));
  // The loop stops at the shortest of the axis lists and slots, and slot never exceeds kSlotPoll.
  // Only the position read carries a status memory; the distance read passes none.
  for (size_t i = 0; i < p.AssiTesta.size() && i < slot && i < p.AssiFisiciTesta.size(); ++i) {
    const SlotAsse& s = descrizione_.slot[i];
    const std::string& nome = p.AssiFisiciTesta[i];
    const int indice = p.IndiceAsse[i];
    stato_.AxisValueRefresh(nome, s[1], &posizione_[i], indice, false, 0, &statoBit2[i], 0);
    stato_.AxisValueRefresh(nome, s[3], &distanza_[i], indice, false, 0, nullptr, 32);
  }
  // The displayed axes have their own remembered values, apart from the head's axes above, and an
  // alarm memory as well.
  for (size_t j = 0;
       j < p.AssiVisualizzati.size() && j < slot && j < p.AssiFisiciVisualizzati.size(); ++j) {
    const SlotAsse& s = descrizione_.slot[j];
    const std::string& nome = p.AssiFisiciVisualizzati[j];
    stato_.DisplayAxisValueRefresh(nome, s[1], &rigaPosizione_[j], false, 0, &rigaBit2[j], 0,
                                   &rigaAllarme[j]);
    stato_.DisplayAxisValueRefresh(nome, s[3], &rigaDistanza_[j], false, 0, nullptr, 32, nullptr);
  }
}

void PollProcesso::Indicatore(int globale, int tipoIO, const std::string& nomeIO,
                              const std::string& attiva, const std::string& nonAttiva, int id,
                              int* ricordato, bool* attivo) {
  // An input (1) or output (2) replaces the value of the global. With none of them configured the
  // value stays 0 and the inactive text is shown.
  double v = globale != 0 ? stato_.GetGVar(globale) : 0.0;
  if (tipoIO == 1) v = GetInput(stato_.server, nomeIO);
  if (tipoIO == 2) v = GetOutput(stato_.server, nomeIO);
  const int t = Troncato(v);
  if (t == *ricordato) return;
  *ricordato = t;
  *attivo = t != 0;
  vista_.SetTesto(id, *attivo ? attiva : nonAttiva);
}

// Without a PLC global the state is the one InizioCiclo and FineCiclo set. They run later in the
// same Tick, so their change shows at the next one.
void PollProcesso::StatoMacchina() {
  if (impostazioni.globaleStatoMacchinaDaPLC != 0)
    stato_.statoMacchina = Troncato(stato_.GetGVar(impostazioni.globaleStatoMacchinaDaPLC));
  if (stato_.statoMacchina == statoMostrato_) return;
  statoMostrato_ = stato_.statoMacchina;
  const int stringa = statoMostrato_ == 0    ? kStringaMan
                      : statoMostrato_ == -1 ? kStringaSemiAuto
                                             : kStringaAuto;
  vista_.SetTesto(5122, vista_.Stringa(stringa));
}

void PollProcesso::Variabili() {
  const double g = stato_.varG != 0 ? stato_.GetGVar(stato_.varG) : 0.0;
  if (g != varG_) {
    varG_ = g;
    vista_.SetTesto(5113, Formato("%g", g));
  }
  // With variabileP0 variable 0 can be shown and a negative number means none; otherwise 0 means
  // none.
  const bool leggiP = descrizione_.variabileP0 ? stato_.varP >= 0 : stato_.varP != 0;
  const double p = leggiP ? stato_.GetPVar(stato_.varP) : 0.0;
  if (p != varP_) {
    varP_ = p;
    vista_.SetTesto(5110, Formato("%g", p));
  }
}

void PollProcesso::Mandrino() {
  const std::string& mandrino = stato_.processo->Mandrino;
  if (mandrino.empty()) return;
  double v = 0.0;
  int errore = 0;
  // A failed read leaves mandrino_ as it was, and the spindle bar goes on using it.
  if (!stato_.LeggiAsse(mandrino, 0, &v, &errore)) {
    vista_.SetTesto(5018, "Errore = " + std::to_string(errore));
    // The next good read shows its value, even the one shown before the failure.
    mandrinoInErrore_ = true;
    return;
  }
  if (v == mandrino_ && !mandrinoInErrore_) return;
  mandrinoInErrore_ = false;
  mandrino_ = v;
  vista_.SetTesto(5018, Formato("%.0lf", v));
}

void PollProcesso::Blocco(double* percento) {
  com::tagELEMENTS blocco;
  const bool letto = Record("INSTRUCTIONINPROGRESS", &blocco);
  const double* e = blocco.dElements;
  // The block's own feed counts only while a cycle runs and the record was read; in all other
  // cases the manual feed is taken.
  double f = letto && stato_.cicloInCorso == 1 ? e[31] : stato_.GetFeedManual(percento);
  const int numero = Troncato(e[0]);
  // Zero or less shows as blank, so a failed record empties the block number and the M and G
  // fields.
  Scrivi(5046, numero > 0 ? std::to_string(numero) : "");
  const int m = Troncato(e[3]), g = Troncato(e[4]);
  Scrivi(5125, m > 0 ? Intero("%02d", m) : "");
  Scrivi(5124, g > 0 ? Intero("%02d", g) : "");
  Scrivi(5049, Formato("%.3lf", e[21]));
  Scrivi(5055, Formato("%.3lf", e[20]));
  const int moltiplicatore = stato_.processo->GlobaleMoltiplicatoreFeed;
  // The scaled feed is what feed_ keeps, so the label and the feed bar both use it: 200 with a
  // multiplier of 2 becomes 400.
  if (descrizione_.moltiplicatoreFeed && moltiplicatore != 0) f *= stato_.GetGVar(moltiplicatore);
  if (f != feed_) {
    feed_ = f;
    vista_.SetTesto(5028, TestoFeed(f));
  }
}

// testaInPollici becomes 1 or 0 from element 3, or -1 when the record could not be read and the
// unit is unknown.
void PollProcesso::LeggiParametri(com::tagELEMENTS* parametri) {
  testaInPollici = Record("PARAMETERS", parametri) ? Troncato(parametri->dElements[3]) != 0 : -1;
}

void PollProcesso::Parametri(const com::tagELEMENTS& parametri, double percento) {
  const double* e = parametri.dElements;
  const int statoTesta = Troncato(e[0]);
  // The test on cicloInHold makes this run once per hold, not on every tick the head stays in
  // state 5.
  if (statoTesta == 5 && stato_.cicloInHold == 0) {
    stato_.cicloInHold = 1;
    if (stato_.globaleComandiMacchina != 0) stato_.SetGVar(stato_.globaleComandiMacchina, 11.0);
    stato_.ScriviStatoProcsso();
    vista_.SettaTastiFunzione();
  } else if (statoTesta != 5 && statoTestaPrima_ == 5 && stato_.cicloInHold == 1 &&
             stato_.cicloInCorso == 1) {
    // The head left the hold it was seen in: resumed from another key row (the frame's Start,
    // a panel key) than the page's, whose keys follow.
    stato_.cicloInHold = 0;
    if (stato_.globaleComandiMacchina != 0) stato_.SetGVar(stato_.globaleComandiMacchina, 3.0);
    stato_.ScriviStatoProcsso();
    vista_.SettaTastiFunzione();
  }
  // Kept for the next tick: a hold is released only after the head was seen in state 5, so one
  // already flagged but not yet reported by the head is not cancelled.
  statoTestaPrima_ = statoTesta;
  const int s = std::max(0, Troncato(e[1]));
  char tempo[48];
  // 3725 seconds give 01:02:05; negative times were raised to 0 above.
  std::snprintf(tempo, sizeof tempo, "%02d:%02d:%02d", s / 3600, (s % 3600) / 60, s % 60);
  Scrivi(5057, tempo);

  // Tool, origin, corrector and plane; the CNC keeps them for the next process switch.
  FileImpostazioni file(stato_.fileImpostazioni);
  // Shows the bare number but stores it with its letter: 12 for the tool appears as "12" and is
  // filed as "T12" under the process name. Nothing is filed while the label stays the same.
  const auto dato = [&](int id, double valore, const char* chiave, const char* lettera) {
    const std::string testo = std::to_string(Troncato(valore));
    if (Scrivi(id, testo) && descrizione_.scriviDatiTesta)
      file.Scrivi(stato_.processo->NomeProcesso, chiave, lettera + testo);
  };
  dato(5047, e[7], "Tool", "T");
  Scrivi(5052, std::to_string(Troncato(e[5])));
  Scrivi(5051, std::to_string(Troncato(e[4])));
  dato(5040, e[9], "Origine", "O");
  dato(5058, e[8], "Correttore", "D");
  const int piano = Troncato(e[6]);
  const char* testoPiano = "X-Y";
  const char* codicePiano = "G17";
  // 2 is Z-X, 3 is Y-Z and the rest X-Y. With pianoZXPredefinito only 1 gives X-Y, and an unknown
  // value such as 0 gives Z-X.
  if (piano == 2 || (descrizione_.pianoZXPredefinito && piano != 1 && piano != 3)) {
    testoPiano = "Z-X", codicePiano = "G18";
  } else if (piano == 3) {
    testoPiano = "Y-Z", codicePiano = "G19";
  }
  if (Scrivi(5056, testoPiano) && descrizione_.scriviDatiTesta)
    file.Scrivi(stato_.processo->NomeProcesso, "Piano", codicePiano);

  // Modal codes: the count's codes within the 32 elements, nine at most.
  const std::string dopo = descrizione_.dopoCodice;
  std::string codiciM;
  const int numeroM = Troncato(e[11]);
  // A zero uses up a place of the count but not one of the nine: count 3 with 3, 0, 8 gives M03
  // and M08.
  for (int k = 12, n = 0; k - 12 < numeroM && k <= kUltimoElemento && n < kCodiciMassimi; ++k) {
    const int codice = Troncato(e[k]);
    if (codice == 0) continue;
    codiciM += Intero("M%02d", codice) + dopo;
    ++n;
  }
  Scrivi(5054, codiciM);
  std::string codiciG;
  const int numeroG = Troncato(e[21]);
  for (int k = 22, n = 0; k - 22 < numeroG && k <= kUltimoElemento && n < kCodiciMassimi; ++k) {
    const int codice = Troncato(e[k]);
    if (codice == 0) continue;
    // 999 in the first place stands for G00. It is not counted in n, so nine more codes can
    // follow, which fills elements 22 to 31 exactly.
    if (k == 22 && e[22] == 999.0) {
      codiciG += "G00" + dopo;
      continue;
    }
    codiciG += Intero("G%02d", codice) + dopo;
    ++n;
  }
  Scrivi(5053, codiciG);

  int barra = 0;
  // In a cycle the bar is the real feed over the programmed one, rounded up: 150 of 400 is 37.5
  // and shows 38. A programmed feed that truncates to 0 is never divided by and leaves the bar at
  // 0.
  if (stato_.cicloInCorso == 0) {
    barra = Percento(percento);  // the manual override, which may pass 100
  } else if (Troncato(e[4]) != 0) {
    barra = PercentoBarra(feed_ / e[4] * 100.0);
  }
  Barra(5031, 5032, barra, &barraFeed_);
  if (vista_.Abilitato(5029)) {
    // Speed over programmed speed in the same way, 750 of 1000 giving 75; a negative ratio is held
    // at 0.
    const int b = Troncato(e[5]) != 0 ? PercentoBarra(mandrino_ / e[5] * 100.0) : 0;
    Barra(5029, 5030, b, &barraMandrino_);
  }
}

void PollProcesso::Utensile() {
  com::tagELEMENTS posizione;
  if (!Record("POSITIONS", &posizione)) return;
  const double* e = posizione.dElements;
  const int moto = Troncato(e[2]);
  // Drawn on every tick that meets these conditions, with no comparison against the last position.
  if (Troncato(e[3]) == 3 && moto >= 2 && moto <= 4) vista_.DisegnaUtensile(e[11], e[12], e[5]);
}

// Sets path only for InCorso, from the last entry of the list. An empty list, an empty last entry
// or an answer that holds no texts counts as nothing running.
PollProcesso::Programma PollProcesso::LeggiProgramma(std::string* path) {
  if (!stato_.server) return Programma::Ignoto;
  int numero = 0, errore = 0;
  com::VARIANT lista;
  const com::HRESULT hr = stato_.server->GetSubSystemRunningProcesses(
      descrizione_.sottosistemaProgrammi(stato_.processo->NumeroTesta), &numero, &lista, &errore);
  if (hr == com::S_OK) {
    const com::SafeArray* array = lista.ArrayValue();
    const std::vector<com::Bstr>* testi = array ? array->Texts() : nullptr;
    if (!testi || testi->empty() || testi->back().Utf8().empty()) return Programma::Nessuno;
    *path = testi->back().Utf8();
    return Programma::InCorso;
  }
  // Only the server's own "nothing runs" ends a cycle; a refusal of another kind or a lost
  // connection says nothing of the head.
  if (hr == com::S_FALSE && errore == 3) return Programma::Nessuno;
  return Programma::Ignoto;
}

void PollProcesso::ProgrammaInCorso(bool mostrata, double tempo) {
  std::string path;
  const Programma programma = LeggiProgramma(&path);
  // An unknown answer changes nothing, so a cycle neither starts nor ends on a lost connection.
  if (programma == Programma::Ignoto) return;
  if (!stato_.programmaAnnullato.empty()) {
    // A cancelled program may still be listed for a while; without this wait it would be taken for
    // a new cycle. The mark is dropped once the list shows another program or none.
    if (programma == Programma::InCorso && path == stato_.programmaAnnullato &&
        stato_.cicloInCorso == 0)
      return;
    stato_.programmaAnnullato.clear();
  }
  if (programma == Programma::Nessuno) {
    // The flag makes the highlight move to the listing's last line once, not at every idle tick.
    if (mostrata && lineaEvidenziata) {
      lineaEvidenziata = false;
      if (vista_.ListatoPresente()) vista_.EvidenziaLinea(vista_.NumeroLineeListato() - 1);
    }
    if (stato_.cicloInCorso == 1) FineCiclo(tempo);
    return;
  }
  // A program started from elsewhere is picked up here as well, since only the running list is
  // consulted.
  if (stato_.cicloInCorso == 0) InizioCiclo();
  programmaCiclo_ = path;
  if (!mostrata) return;
  std::string cartella, nome;
  EstraiNomePatheFile(path, &cartella, &nome);
  // A hidden page has returned before this point, so a program change it missed is caught up here
  // when it is shown again.
  if (path != stato_.percorsoProgramma) {
    stato_.percorsoProgramma = path;
    if (vista_.ListatoPresente()) vista_.LeggiListato(path);
    if (descrizione_.nomeProgrammaInCorso) Scrivi(5044, nome);
  }
  if (!vista_.ListatoPresente() || !stato_.server) return;
  int numero = 0, errore = 0;
  com::VARIANT righe;
  // A refused or lost answer keeps the cycle: only the running list ends it.
  if (stato_.server->GetSubSystemProcessParameters(
          descrizione_.sottosistemaTesta, com::BSTR(cartella), com::BSTR(Testa()),
          com::BSTR("PROGRAMCOUNTER"), 1, 1, 4, &numero, &righe, &errore) != com::S_OK)
    return;
  const com::SafeArray* array = righe.ArrayValue();
  const std::vector<double>* linee = array ? array->Doubles() : nullptr;
  if (!linee) return;
  for (double linea : *linee) {
    lineaEvidenziata = true;
    vista_.EvidenziaLinea(Troncato(linea));
  }
}

void PollProcesso::InizioCiclo() {
  // The same global gets 11 on a hold, 3 again on the resume and 0 in FineCiclo; a global number
  // of 0 means none is configured.
  if (stato_.globaleComandiMacchina != 0) stato_.SetGVar(stato_.globaleComandiMacchina, 3.0);
  stato_.cicloInCorso = 1;
  stato_.statoMacchina = 1;
  stato_.ScriviStatoProcsso();
  vista_.SettaTastiFunzione();
}

void PollProcesso::FineCiclo(double tempo) {
  // The run time goes under the program that ran, also when the page was hidden meanwhile
  // and its listing still holds another.
  std::string nome;
  // Falls back on the page's program when no tick has recorded a path for this cycle.
  EstraiNomePatheFile(programmaCiclo_.empty() ? stato_.percorsoProgramma : programmaCiclo_, nullptr,
                      &nome);
  stato_.ScriviTempo(tempo, nome);
  stato_.statoMacchina = 0;
  stato_.cicloInCorso = 0;
  if (stato_.globaleComandiMacchina != 0) stato_.SetGVar(stato_.globaleComandiMacchina, 0.0);
  stato_.cicloInPassoPasso = 0;
  stato_.cicloInHold = 0;
  if (stato_.globaleStatoMacchina != 0) stato_.SetGVar(stato_.globaleStatoMacchina, 3.0);
  stato_.ScriviStatoProcsso();
  vista_.SettaTastiFunzione();
  // Cleared only after its name was used for the run time, so that the next cycle cannot inherit
  // it.
  programmaCiclo_.clear();
}

void PollProcesso::Coppia() {
  const int globale = stato_.processo->GlobaleCoppia;
  double v = globale != 0 ? stato_.GetGVar(globale) : 0.0;
  // A value out of range counts as 0 rather than being held at the limit: 160 shows 0, not 150.
  if (v < 0 || v > 150) v = 0;
  Barra(5071, 5072, Troncato(v), &barraCoppia_);
}

void PollProcesso::Disabilitazione() {
  const int globale = stato_.processo->GlobaleDisabilitazione;
  // Without a global the unit counts as enabled. Only an exact 0 disables it, and the banner is
  // switched at the transitions alone.
  const double v = globale != 0 ? stato_.GetGVar(globale) : 1.0;
  if (v == 0.0) {
    if (!unitaDisabilitataMostrata) {
      unitaDisabilitataMostrata = true;
      vista_.Banner(true);
    }
  } else if (unitaDisabilitataMostrata) {
    unitaDisabilitataMostrata = false;
    vista_.Banner(false);
  }
}
