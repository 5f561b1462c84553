// The CNC page's soft-key commands: program choice, cycle start, resume, step, hold and
// cancel on the shown head, the page's dialogs and the process chooser, and the globals
// that tell the PLC what the operator does.
#include <QApplication>
#include <map>

#include "hmibase/comandi_testa.h"
#include "hmibase/dati_globali.h"
#include "hmibase/dlg_comm.h"
#include "hmibase/dlg_seleziona_programma.h"
#include "hmibase/impostazioni.h"
#include "hmibase/library_dialogs.h"
#include "pages/CNC/dlg_impostazioni.h"
#include "pages/CNC/dlg_jog.h"
#include "pages/CNC/dlg_lavorazioni.h"
#include "pages/CNC/dlg_mdi.h"
#include "pages/CNC/dlg_modalita.h"
#include "pages/CNC/pagina_cnc.h"
#include "platform/com/safearray.h"

namespace {
// ComandoTasto turns a key number into a handler, and most handlers test their guards first, then
// call the server or run a dialog, and then write the PLC's globals. The flags m_iCicloInCorso,
// m_iCicloInHold and m_iCicloInPassoPasso are shared between them and change what a key does: the
// start key also resumes or steps, and the settings key also switches step mode. After a
// successful change of these flags the handler calls ScriviStatoProcsso, which stores the state
// and refreshes the keys. TastoProcesso goes the other way: it changes the active process, reads
// its state and takes the flags from there.
constexpr int kStringaBloccoPlc = 41;
constexpr int kStringaAvvioBloccato = 42;
constexpr int kStringaRipresaBloccata = 43;
constexpr int kStringaServoOff = 16;
constexpr int kStringaNonCorretto = 18;
constexpr int kStringaNonTrovato = 19;
constexpr int kStringaGiaAttivo = 23;
constexpr int kStringaAvvioNonRiuscito = 79;
constexpr int kStringaPassoPasso = 26;
constexpr int kStringaNoCnc = 28;
constexpr int kStringaGrafico = 29;

// The globals' values for the PLC.
constexpr double kCicloAvviato = 1;
// kServizio and kComandoAvvio are both 3 but go to different globals: the first to the machine
// state, the second to the machine commands.
constexpr double kServizio = 3;
constexpr double kComandoAvvio = 3;
constexpr double kComandoAnnullato = 0;
constexpr double kComandoHold = 11;
constexpr double kComandoProcessoDaPlc = 10;
}  // namespace

// Scope guard: the destructor undoes what the constructor set, so an early return cannot leave the
// page marked as busy. inCorso_ keeps the earlier m_bDialogoInCorso, so guards can be nested.
CPaginaCNC::AperturaDialogo::AperturaDialogo(CPaginaCNC& pagina, bool dialogoAperto)
    : pagina_(pagina), dialogoAperto_(dialogoAperto), inCorso_(pagina.m_bDialogoInCorso) {
  pagina_.AttivaRisorse();
  if (dialogoAperto_) pagina_.m_pDatiGlobali->m_bDialogoAperto = true;
  pagina_.m_bDialogoInCorso = true;
}

CPaginaCNC::AperturaDialogo::~AperturaDialogo() {
  pagina_.m_bDialogoInCorso = inCorso_;
  // Set to false, not to an earlier value: whoever asks for this flag must have checked before
  // that no other dialog holds it.
  if (dialogoAperto_) pagina_.m_pDatiGlobali->m_bDialogoAperto = false;
  pagina_.DisattivaRisorse();
}

// Number 0 stands for a global that is not configured. The write is skipped, so callers can pass
// the parameters' numbers without testing them.
void CPaginaCNC::SetGVar(int numero, double valore) {
  if (numero != 0) m_stato.SetGVar(numero, valore);
}

// The PLC blocks a command by holding -1 in the machine state global; with global number 0 nothing
// is blocked. The box's answer is not examined: OK and Cancel both give true, and the caller must
// then return without acting.
bool CPaginaCNC::BloccatoDaPlc(int stringa) {
  const int globale = m_parametri.m_iGlobaleStatoMacchina;
  if (globale == 0 || m_stato.GetGVar(globale) != -1.0) return false;
  mfc::MessageBox(this, CaricaStringa(stringa), CaricaStringa(kStringaBloccoPlc),
                  mfc::MB_ICONWARNING | mfc::MB_OKCANCEL | 0x100 /* MB_DEFBUTTON2 */);
  return true;
}

// CicloAlloStato comes before the write and the keys come last. TastoProcesso mirrors this: it
// reads m_stato first and calls CicloDalloStato after.
void CPaginaCNC::ScriviStatoProcsso() {
  CicloAlloStato();
  m_stato.ScriviStatoProcsso();
  AggiornaTasti();
}

void CPaginaCNC::ChiamaPagine(short codice, unsigned valore, long parametro) {
  // A copy: a page may change the station's list while it answers.
  const std::vector<CPagina*> pagine = m_pDatiGlobali->m_arrayPagine;
  for (CPagina* pagina : pagine) {
    if (pagina) pagina->ChiamataDaAmbiente(codice, valore, parametro);
  }
}

// The leading :: calls the free function of the same name, which this method would otherwise hide.
// Without an active process nothing is sent.
void CPaginaCNC::ComandoTesta(const char* comando) {
  if (ProcessoAttivo)
    ::ComandoTesta(m_pDatiGlobali->m_pServer, ProcessoAttivo->NumeroTesta, comando);
}

// Keys count from 1, their configuration from 0: key 10 is described by Tasto(9).
void CPaginaCNC::ComandoTasto(int tasto) {
  const int k = tasto - 1;
  const bool predefinito = m_TastiConfigurati.Tasto(k).Default != 0;
  switch (tasto) {
    // Keys 10 to 12 come before the Default test, because they can have something to tell the PLC
    // even when they are not configured as default keys.
    case 10:
      TastoProcesso();
      return;
    case 11:
    case 12:
      // The PLC gets 100 plus the key: 111 for key 11, 112 for key 12.
      SetGVar(m_parametri.m_iGlobaleComandiMacchina, 100 + tasto);
      return;
    default:
      break;
  }
  if (!predefinito) return;
  switch (tasto) {
    case 1:
      TastoProgramma();
      break;
    case 2:
      TastoAvvio();
      break;
    case 3:
      TastoMdi();
      break;
    case 4:
      TastoComm();
      break;
    case 5:
      TastoJog();
      break;
    case 6:
      TastoImpostazioni();
      break;
    case 7:
      TastoModalita();
      break;
    case 8:
      TastoAnnulla();
      break;
    case 9:
      TastoHold();
      break;
    default:
      break;
  }
}

void CPaginaCNC::TastoProgramma() {
  if (m_pDatiGlobali->m_bDialogoAperto || NumeroProcessi == 0 || !ProcessoAttivo) return;
  std::string cartella, nome;
  EstraiNomePatheFile(m_stato.ultimoProgrammaScelto, &cartella, &nome);
  ContestoSelezioneProgramma contesto;
  contesto.dati = m_pDatiGlobali;
  contesto.fileImpostazioni = m_szFileImpostazioni;
  contesto.sezione = ProcessoAttivo->NomeProcesso;
  contesto.directoryPP = ProcessoAttivo->DirectoryPP;
  contesto.estensione = m_parametri.m_sEstensioneNomeFileProgrammi;
  contesto.nomeProgrammaCorrente = nome;
  contesto.lavorazioni = NumeroProcessi > 1;
  // The same global decides in TastoAvvio whether the head may start: it must hold 1. The dialog
  // writes it through contesto.unita, and number 0 means the head has none.
  contesto.pulsantiUnita = ProcessoAttivo->GlobaleDisabilitazione != 0;
  contesto.stringa = [this](int id) { return CaricaStringa(id); };
  contesto.unita = [this](double v) { SetGVar(ProcessoAttivo->GlobaleDisabilitazione, v); };
  contesto.apriLavorazioni = [this] {
    CDlgLavorazioni lavorazioni(this);
    lavorazioni.DoModal();
  };
  CDlgSelezionaProgramma dialogo(5231, this, std::move(contesto));
  // This field works both ways: it enters with the head's program folder and, after OK, holds the
  // path to load.
  dialogo.PercorsoScelto = ProcessoAttivo->DirectoryPP;
  if (EseguiDialogo(dialogo, true) == mfc::IDOK) CaricaProgramma(dialogo.PercorsoScelto);
}

// Codes 6 and 12 lead to the same text.
void CPaginaCNC::ErroreAvvio(com::HRESULT risultato, int errore) {
  // 12: the head runs a program already.
  static const std::map<int, int> kStringhe = {{4, kStringaServoOff},
                                               {5, kStringaNonTrovato},
                                               {6, kStringaGiaAttivo},
                                               {7, kStringaNonCorretto},
                                               {12, kStringaGiaAttivo}};
  mfc::AfxMessageBox(TestoAvvioFallito(risultato, errore, kStringhe, kStringaAvvioNonRiuscito,
                                       [this](int id) { return CaricaStringa(id); }),
                     mfc::MB_OK);
}

// One key with three meanings, tested in this order: resume a held run, take the next step, start
// a program. A step-by-step run that is held therefore needs two presses to move on: the first
// clears m_iCicloInHold, the second sends NEXTSTEP.
void CPaginaCNC::TastoAvvio() {
  if (NumeroProcessi == 0 || !ProcessoAttivo) return;
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  // A run held by the machine's hold (the frame's Hold key) resumes with the machine's cycle
  // start; one held by the head's own hold with the head's.
  const bool macchinaInHold = m_iCicloInCorso == 1 && MacchinaInHold();
  // Both holds can be on together. One press then lifts both, the machine's first and the head's
  // after it.
  if (m_iCicloInHold == 1 || macchinaInHold) {
    if (BloccatoDaPlc(kStringaRipresaBloccata)) return;
    if (macchinaInHold) {
      int errore = 0;
      com::VARIANT nessuno;
      server->SubSystemCommand(1, BSTR("CYCLESTART"), BSTR(""), 0, &nessuno, &errore);
      // Lifted now: the keys follow at once, not at the frame's next reading.
      m_pDatiGlobali->m_bMacchinaInHold = false;
    }
    if (m_iCicloInHold == 1) ComandoTesta("CYCLESTART");
    m_iCicloInHold = 0;
    // Resuming sends the PLC the same command, 3, as a new start.
    SetGVar(m_parametri.m_iGlobaleComandiMacchina, kComandoAvvio);
    ScriviStatoProcsso();
    return;
  }
  if (m_iCicloInPassoPasso == 1) {
    ComandoTesta("NEXTSTEP");
    return;
  }
  if (m_stato.ultimoProgrammaScelto.empty()) return;
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  // A head with an enabling global starts only while it holds 1. The refusal is silent, unlike the
  // PLC's block above.
  if (ProcessoAttivo->GlobaleDisabilitazione != 0 &&
      m_stato.GetGVar(ProcessoAttivo->GlobaleDisabilitazione) != 1.0)
    return;
  // The program gets three zeros and, for a restart, the block as a fourth value. With
  // starNumeroBlocco 1 and numeroBlocco 120 the array is 0, 0, 0, 120 and numero is 4; with
  // starNumeroBlocco 0 it stays at three.
  std::vector<double> valori(3, 0.0);
  const int star = m_stato.starNumeroBlocco;
  if (star != 0) valori.push_back(star == 1 ? m_stato.numeroBlocco : star == -1 ? -65.0 : 0.0);
  std::string cartella, nome;
  EstraiNomePatheFile(m_stato.ultimoProgrammaScelto, &cartella, &nome);
  // The start mode is gathered bit by bit. Step by step (0x1) with funzionamento 3 (0x100) and
  // eseguiSlash 1 (0x20000) gives 0x20101.
  int modo = 0;
  if (m_stato.esecuzione == 1) {
    m_iCicloInPassoPasso = 0;
  } else if (m_stato.esecuzione == 2) {
    modo = 0x1;
    m_iCicloInPassoPasso = 1;
  }
  if (m_stato.funzionamento == 2) modo |= 0x200;
  if (m_stato.funzionamento == 3) modo |= 0x100;
  // Block 1 is the program's beginning, so it does not set the restart bit, although its number
  // still travels as the fourth value.
  if ((star == 1 && m_stato.numeroBlocco > 1) || star == -1) modo |= 0x10000;
  if (m_stato.eseguiSlash == 1) modo |= 0x20000;
  CancellaGrafica();
  // The count is taken before valori is moved into the array; afterwards the vector's size can no
  // longer be relied on.
  const int numero = static_cast<int>(valori.size());
  com::Variant parametri = com::Variant::Array(com::SafeArray::FromDoubles(std::move(valori)));
  int errore = 0;
  // The head goes to the server as a negative number: head 2 is -2. Without a server the result is
  // E_FAIL, so both failures take the same path below.
  const com::HRESULT risultato =
      server ? server->ExecSubSystemProcess(-ProcessoAttivo->NumeroTesta, BSTR(cartella.c_str()),
                                            BSTR(nome.c_str()), BSTR("0"), modo, numero, &parametri,
                                            0, &errore, -1)
             : com::E_FAIL;
  // The step flag was set before the call and is taken back here. No global has been written yet,
  // so the PLC does not hear of a start that failed.
  if (risultato != com::S_OK) {
    m_iCicloInPassoPasso = 0;
    ErroreAvvio(risultato, errore);
    return;
  }
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kCicloAvviato);
  SetGVar(m_parametri.m_iGlobaleComandiMacchina, kComandoAvvio);
  // Forgetting the cancelled program lets the poll count it as running again, even when the
  // operator restarts the very one just stopped.
  m_stato.programmaAnnullato.clear();
  m_iCicloInCorso = 1;
  m_iStatoMacchina = 1;
  ScriviStatoProcsso();
}

void CPaginaCNC::TastoMdi() {
  if (NumeroProcessi == 0 || !ProcessoAttivo) return;
  CDlgMdi dialogo(this);
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  // The services global names the open dialog: 1 MDI, 2 command, 3 jog, 4 settings, 5 modes. Each
  // handler must put it back to 0 at its end, whatever the dialog's result.
  SetGVar(m_parametri.m_iGlobaleServizi, 1);
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kServizio);
  if (EseguiDialogo(dialogo, false) == mfc::IDOK) InviaIstruzioneMdi(*this);
  SetGVar(m_parametri.m_iGlobaleServizi, 0);
}

void CPaginaCNC::TastoComm() {
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  if (m_pDatiGlobali->m_bDialogoAperto || NumeroProcessi == 0) return;
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kServizio);
  SetGVar(m_parametri.m_iGlobaleServizi, 2);
  CDlgComm dialogo(this, m_pDatiGlobali->m_strPathUtente.Str(),
                   [this](int id) { return CaricaStringa(id); });
  // OK with an empty command runs nothing, but the services global still returns to 0.
  if (EseguiDialogo(dialogo, true) == mfc::IDOK && !dialogo.ProgrammaComando.empty())
    EseguiComando(*m_pDatiGlobali, dialogo);
  SetGVar(m_parametri.m_iGlobaleServizi, 0);
}

void CPaginaCNC::TastoJog() {
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  if (m_pDatiGlobali->m_bDialogoAperto || NumeroProcessi == 0 || !ProcessoAttivo) return;
  SetGVar(m_parametri.m_iGlobaleServizi, 3);
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kServizio);
  // A head without axes gets no dialog; the PLC then sees the services global go to 3 and straight
  // back to 0.
  if (!ProcessoAttivo->AssiTesta.empty()) {
    CDlgJog dialogo(this);
    if (EseguiDialogo(dialogo, true) == mfc::IDOK) {
      // After OK the three display choices are read again from the settings file. Missing keys are
      // created with 0, 1 and 0, so by default only Teoriche is on.
      const std::string& sezione = ProcessoAttivo->NomeProcesso;
      m_stato.reali = static_cast<int>(
          NumeroIntero(LeggiOScriviChiave(m_szFileImpostazioni, sezione, "Reali", "0")));
      m_stato.teoriche = static_cast<int>(
          NumeroIntero(LeggiOScriviChiave(m_szFileImpostazioni, sezione, "Teoriche", "1")));
      m_stato.errore = static_cast<int>(
          NumeroIntero(LeggiOScriviChiave(m_szFileImpostazioni, sezione, "Errore", "0")));
      m_poll.Invalida();
    }
    // The dialog is local to this block, so the page's pointer is cleared before the object dies,
    // after Cancel as well as after OK.
    m_pDialogoJog = nullptr;
  }
  SetGVar(m_parametri.m_iGlobaleServizi, 0);
}

// During a run this key switches step mode. The step test comes before the hold test, so in a held
// run repeated presses alternate between REMOVESTEPBYSTEP and SETSTEPBYSTEP. The dialogs open only
// when no cycle is running or held.
void CPaginaCNC::TastoImpostazioni() {
  if (m_iCicloInPassoPasso == 1) {
    ComandoTesta("REMOVESTEPBYSTEP");
    m_iCicloInPassoPasso = 0;
    ScriviStatoProcsso();
    return;
  }
  if (m_iCicloInHold == 1) {
    ComandoTesta("SETSTEPBYSTEP");
    m_iCicloInPassoPasso = 1;
    ScriviStatoProcsso();
    return;
  }
  if (m_iCicloInCorso != 0) return;
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  if (m_pDatiGlobali->m_bDialogoAperto || NumeroProcessi == 0 || !ProcessoAttivo) return;
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kServizio);
  SetGVar(m_parametri.m_iGlobaleServizi, 4);
  if (!ProcessoAttivo->AssiTesta.empty()) {
    if (ProcessoAttivo->TipoMacchina == 1) {
      CDlgImpostazioniDati dialogo(this);
      EseguiDialogo(dialogo, true);
    } else {
      CDlgImpostazioniPezzo dialogo(this);
      EseguiDialogo(dialogo, true);
    }
    // The pages are told whatever the dialog returned, since its result is not examined.
    ChiamaPagine(6, 0, 0);
  }
  SetGVar(m_parametri.m_iGlobaleServizi, 0);
}

void CPaginaCNC::TastoModalita() {
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  if (m_pDatiGlobali->m_bDialogoAperto || NumeroProcessi == 0 || !ProcessoAttivo) return;
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kServizio);
  SetGVar(m_parametri.m_iGlobaleServizi, 5);
  CDlgModalitaOperative dialogo(this);
  if (EseguiDialogo(dialogo, true) == mfc::IDOK) {
    // The choices are kept in the head's services file, under the process name. TastoAvvio takes
    // them from m_stato when it builds the start mode.
    FileImpostazioni servizi(ProcessoAttivo->FileServizi);
    const std::string& sezione = ProcessoAttivo->NomeProcesso;
    servizi.Scrivi(sezione, "Esecuzione", std::to_string(m_stato.esecuzione));
    servizi.Scrivi(sezione, "EseguiSlash", std::to_string(m_stato.eseguiSlash));
    servizi.Scrivi(sezione, "Funzionamento", std::to_string(m_stato.funzionamento));
    servizi.Scrivi(sezione, "StarNumeroBlocco", std::to_string(m_stato.starNumeroBlocco));
    // The block number is brought in line with the restart choice before it is written: -1 forces
    // -65 and 0 forces 0, while 1 keeps the number chosen.
    if (m_stato.starNumeroBlocco == -1) m_stato.numeroBlocco = -65;
    if (m_stato.starNumeroBlocco == 0) m_stato.numeroBlocco = 0;
    servizi.Scrivi(sezione, "NumeroBlocco", std::to_string(m_stato.numeroBlocco));
    SetTesto(
        5062,
        CaricaStringa(m_stato.esecuzione == 2 ? kStringaPassoPasso : kStringaAutomatica).Str());
    const int funzionamento = m_stato.funzionamento == 2   ? kStringaNoCnc
                              : m_stato.funzionamento == 3 ? kStringaGrafico
                                                           : kStringaCnc;
    SetTesto(5063, CaricaStringa(funzionamento).Str());
    SetTesto(5064, m_stato.starNumeroBlocco == 0    ? std::string("0")
                   : m_stato.starNumeroBlocco == -1 ? std::string("Rip.C.")
                                                    : std::to_string(m_stato.numeroBlocco));
  }
  SetGVar(m_parametri.m_iGlobaleServizi, 0);
}

void CPaginaCNC::TastoAnnulla() {
  if (!ProcessoAttivo) return;
  // While a cycle runs, the program the poll found running is the one to stop.
  const std::string& programma = m_iCicloInCorso != 0 && !m_stato.percorsoProgramma.empty()
                                     ? m_stato.percorsoProgramma
                                     : m_stato.ultimoProgrammaScelto;
  if (programma.empty()) return;
  std::string cartella, nome;
  EstraiNomePatheFile(programma, &cartella, &nome);
  int errore = 0;
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  const com::HRESULT risultato =
      server ? server->KillSubSystemProcess(-ProcessoAttivo->NumeroTesta, BSTR(cartella.c_str()),
                                            BSTR(nome.c_str()), &errore)
             : com::E_FAIL;
  // Any failure shows the same text and leaves flags and globals untouched, so the cycle still
  // counts as running and the key can be pressed again.
  if (risultato != com::S_OK) {
    mfc::AfxMessageBox(CaricaStringa(kStringaNonTrovato), mfc::MB_OK);
    return;
  }
  SetGVar(m_parametri.m_iGlobaleComandiMacchina, kComandoAnnullato);
  SetGVar(m_parametri.m_iGlobaleStatoMacchina, kServizio);
  // The server lists it until the head has stopped: no new cycle for the poll meanwhile.
  m_stato.programmaAnnullato = programma;
  // Step and hold are cleared too; otherwise the next press of the start key would resume or step
  // instead of starting.
  m_iCicloInCorso = m_iStatoMacchina = m_iCicloInPassoPasso = m_iCicloInHold = 0;
  ScriviStatoProcsso();
}

// The flag is set without waiting for an answer from the head. From here the start key resumes
// with CYCLESTART and the settings key switches step mode.
void CPaginaCNC::TastoHold() {
  if (!ProcessoAttivo) return;
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  ComandoTesta("HOLD");
  m_iCicloInHold = 1;
  SetGVar(m_parametri.m_iGlobaleComandiMacchina, kComandoHold);
  ScriviStatoProcsso();
}

void CPaginaCNC::TastoProcesso() {
  // With m_iBreak set, or fewer than two processes, there is nothing to choose here: the PLC
  // receives 10 and acts by itself.
  if (m_parametri.m_iBreak != 0 || NumeroProcessi < 2) {
    SetGVar(m_parametri.m_iGlobaleComandiMacchina, kComandoProcessoDaPlc);
    return;
  }
  if (m_TastiConfigurati.Tasto(9).Default == 0 || m_pDatiGlobali->m_bDialogoAperto) return;
  CProcessSelection scelta(nullptr);
  // The list is filled in process order, so the selected row is also the process index used below.
  for (int i = 0; i < NumeroProcessi; ++i) {
    scelta.m_arrayNomi.emplace_back(Processo(i)->NomeProcesso.c_str());
    scelta.m_arrayID.emplace_back(std::to_string(Processo(i)->NumeroTesta).c_str());
  }
  if (EseguiDialogo(scelta, true) != mfc::IDOK || scelta.m_nSelezionato < 0 ||
      scelta.m_nSelezionato >= NumeroProcessi)
    return;
  const int i = scelta.m_nSelezionato;
  AttivaProcesso(i);
  // The index is stored counting from 0: the third process is saved as "2".
  FileImpostazioni(m_szFileImpostazioni)
      .Scrivi("ParametriCNC", "UltimoProcessoScelto", std::to_string(i));
  // The order matters: the process is defined, then its state is read, then the cycle flags are
  // taken from that state, and only then can the keys follow them.
  DefinisciProcsso();
  m_stato.AquisisciStatoProcsso();
  CicloDalloStato();
  AggiornaTasti();
}
