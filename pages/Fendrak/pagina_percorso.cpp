/*
 * Runs a CNC panel page that starts, holds, steps and kills a program in graphic simulation and
 * draws its path. OnInitialUpdate loads settings and processes, the keys act on ProcessoAttivo,
 * and OnTimer brings the page into line with what the server reports. Path elements arrive through
 * OnCompleteElement, while the timer draws the tool. m_iTestaDisegnata links the two: -1 means no
 * drawing is under way, another value is the head being followed. The three cycle flags decide
 * which keys are enabled and are saved per process, so the key and timer handlers that change them
 * then call ScriviStatoProcsso and SettaTastiFunzione.
 */
#include "pages/Fendrak/pagina_percorso.h"

#include <cmath>
#include <map>

#include "hmibase/cartelle.h"
#include "hmibase/comandi_testa.h"
#include "hmibase/dati_globali.h"
#include "hmibase/dlg_comm.h"
#include "hmibase/dlg_seleziona_programma.h"
#include "hmibase/elementi_percorso.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "hmibase/library_dialogs.h"
#include "hmibase/pagina_processo.h"
#include "platform/com/safearray.h"
#include "platform/mfc/messages.h"

namespace {
constexpr int kTimerPagina = 1;
constexpr int kPeriodoTimerMs = 250;
constexpr uint32_t kMsgCartellaCambiata = mfc::WM_USER + 2;
constexpr int kTasti = 12;
// Entries count from 0 but OnTasto counts keys from 1: entry 1 holds string 2, the same as
// kStringaAvvio, and belongs to key 2. The calls that colour, label or enable a key take the entry
// index.
constexpr int kStringheTasti[kTasti] = {1, 2, 12, 4, 12, 6, 12, 8, 10, 11, 13, 14};
constexpr int kStringaVuota = 52;
constexpr int kStringaRipresa = 34;
constexpr int kStringaAvvio = 2;
constexpr int kStringaMonoCnc = 63;
constexpr int kStringaProgramma = 67;
constexpr int kStringaProcesso = 68;
constexpr int kStringaBloccoPlc = 41;
constexpr int kStringaAvvioBloccato = 42;
constexpr int kStringaRipresaBloccata = 43;
constexpr int kStringaAvvioNonRiuscito = 79;
constexpr int kStringaServoAttivo = 85;
constexpr int kServoAttivo = 0x8;  // GetSystemStatus: servo on
constexpr mfc::CRect kRettangoloVista{10, 10, 902, 577};
constexpr COLORREF kVerde = RGB(0, 255, 0);
constexpr COLORREF kGiallo = RGB(255, 255, 0);

// Only the backslash separates: "PP\A.PRG" gives "A.PRG", a name without one comes back whole, and
// a path ending in one gives an empty name.
std::string NomeFile(const std::string& path) {
  const size_t barra = path.find_last_of('\\');
  return barra == std::string::npos ? path : path.substr(barra + 1);
}
}  // namespace

// ---- the page ----

CPaginaPercorso::CPaginaPercorso(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

// The timer and the folder watcher go first because both call back into this page, and OnTimer
// works on a process taken from Processi.
CPaginaPercorso::~CPaginaPercorso() {
  m_timer.KillTimer(kTimerPagina);
  m_pControllo.reset();
  Processi.clear();
}

bool CPaginaPercorso::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int id : kStringheTasti) didascalie.push_back(CaricaStringa(id));
  // The keys must exist before OnInitialUpdate runs, since it relabels entry 9 and ends in
  // SettaTastiFunzione, which does nothing while there are fewer than kTasti keys.
  CreaTasti(didascalie, -1);
  SetTastoColoreTesto(0, kVerde);
  SetTastoColoreTesto(1, kVerde);
  SetTastoColoreTesto(5, RGB(0, 255, 255));
  SetTastoColoreTesto(7, RGB(255, 128, 64));
  SetTastoColoreTesto(8, kGiallo);
  m_iTestaDisegnata = -1;
  m_bAvviatoDaPagina = m_bUtensile = false;
  OnInitialUpdate();
  return true;
}

// Reads a key from the section of the active process. "-999" marks a missing key, so that text
// cannot be used as a real value; the default is then written back and later reads find it in the
// file. With no active process the default is returned and nothing is written.
std::string CPaginaPercorso::Chiave(const std::string& chiave, const char* predefinito) {
  if (!ProcessoAttivo) return predefinito;
  FileImpostazioni file(m_szFileImpostazioni);
  std::string v = file.Leggi(ProcessoAttivo->NomeProcesso, chiave, "-999");
  if (v == "-999") {
    v = predefinito;
    file.Scrivi(ProcessoAttivo->NomeProcesso, chiave, v);
  }
  return v;
}

void CPaginaPercorso::OnInitialUpdate() {
  const std::string utente = m_pDatiGlobali->m_strPathUtente.Str();
  m_szFileImpostazioni = utente + "calvorin.ini";
  m_sCartellaProgrammi = m_pDatiGlobali->m_strPathPartProgramCNC.Str();
  m_Grafica.Crea(kRettangoloVista, this);
  m_timer.SetTimer(kTimerPagina, kPeriodoTimerMs);
  // The callback captures this, so the watcher must not outlive the page. It only counts and posts
  // a message, which event() then consumes.
  m_pControllo = std::make_unique<ControllaCartellaProgrammi>(
      CartellaHost(CString(m_sCartellaProgrammi)), [this] {
        ++m_iNotificheCartella;
        mfc::PostMessage(this, kMsgCartellaCambiata, 0, 0);
      });
  m_iEsecuzione = 1, m_iFunzionamento = 1, m_iStarNumeroBlocco = 0, m_iNumeroBlocco = 0;
  m_iTestaDisegnata = -1;

  FileImpostazioni calvorin(m_szFileImpostazioni);
  std::string ultimo = calvorin.Leggi("ParametriCNC", "UltimoProcessoSceltoFendrak", "-999");
  // Same convention as Chiave, but in a fixed section, because no process has been chosen yet.
  if (ultimo == "-999") {
    ultimo = "0";
    calvorin.Scrivi("ParametriCNC", "UltimoProcessoSceltoFendrak", ultimo);
  }
  m_iUltimoProcessoScelto = static_cast<int>(NumeroIntero(ultimo));
  {
    // These settings belong to the whole machine, so they live in a second file and in one
    // section. Each missing key is created with its default on the first run.
    FileImpostazioni sistema(utente + "Sistema.txt");
    auto leggi = [&](const char* chiave, const std::string& predefinito) {
      std::string v = sistema.Leggi("ParametriCNC", chiave, "-999");
      if (v == "-999") {
        v = predefinito;
        sistema.Scrivi("ParametriCNC", chiave, v);
      }
      return v;
    };
    auto numero = [&](const char* chiave) {
      return static_cast<int>(NumeroIntero(leggi(chiave, "0")));
    };
    auto testo = [&](int id) { return std::string(CaricaStringa(id).Str()); };
    ImpostazioniPercorso& s = m_impostazioni;
    s.Break = numero("Break");
    s.EstensioneNomeFileProgrammi = leggi("EstensioneNomeFileProgrammi", "PRG");
    // Makes the extension start with a dot: "PRG" becomes ".PRG" and ".PRG" stays as it is. The
    // empty test has to come first, as it guards the access to character 0.
    if (s.EstensioneNomeFileProgrammi.empty() || s.EstensioneNomeFileProgrammi[0] != '.')
      s.EstensioneNomeFileProgrammi = "." + s.EstensioneNomeFileProgrammi;
    s.GlobaleStatoPLC = numero("GlobaleStatoPLC");
    s.ScrittaAttivaStatoPLC = leggi("ScrittaAttivaStatoPLC", testo(56));
    s.ScrittaNonAttivaStatoPLC = leggi("ScrittaNonAttivaStatoPLC", testo(55));
    s.GlobaleComandoPLC = numero("GlobaleComandoPLC");
    s.ScrittaAttivaComandoPLC = leggi("ScrittaAttivaComandoPLC", testo(57));
    s.ScrittaNonAttivaComandoPLC = leggi("ScrittaNonAttivaComandoPLC", testo(58));
    s.GlobaleStatoMacchina = numero("GlobaleStatoMacchina");
    s.GlobaleProtezioni = numero("GlobaleProtezioni");
    s.GlobaleComandiMacchina = numero("GlobaleComandiMacchina");
    s.GlobaleServizi = numero("GlobaleServizi");
    s.GlobaleUnitaSelezionata = numero("GlobaleUnitaSelezionata");
  }
  if (m_impostazioni.Break != 0) {
    SetTastoStringa(9, CaricaStringa(kStringaVuota));
    SetTastoColoreTesto(9, kGiallo);
  }
  CaricaConfigurazioneProcessi();
  if (NumeroProcessi != 0) {
    // The saved index may no longer fit the configuration: with 2 processes a saved 3 falls back
    // to 0. The file keeps the old number until another choice is made with the key.
    const int i = m_iUltimoProcessoScelto >= 0 && m_iUltimoProcessoScelto < NumeroProcessi
                      ? m_iUltimoProcessoScelto
                      : 0;
    ProcessoAttivo = Processo(i);
  }
  DefinisciProcsso();
  // With nothing to choose from, the process key gets the blank label. SettaTastiFunzione still
  // leaves it enabled, so TastoProcesso repeats the same test and returns.
  if (m_impostazioni.Break != 0 || NumeroProcessi <= 1) {
    SetTastoStringa(9, CaricaStringa(kStringaVuota));
    SetTastoColoreTesto(9, kGiallo);
  }
  m_iTestaDisegnata = -1;
  m_bAvviatoDaPagina = false;
  // The page starts with the flags at zero, not with the saved ones. If the server lists a running
  // program, a later OnTimer raises m_iCicloInCorso again.
  m_iCicloInCorso = m_iCicloInPassoPasso = m_iCicloInHold = 0;
  SettaTastiFunzione();
}

// Appends to the list and raises NumeroProcessi with it, so the count can serve as the limit for
// indices passed to Processo. A second call would add the processes again.
void CPaginaPercorso::CaricaConfigurazioneProcessi() {
  const AmbienteProcessi ambiente = AmbienteProcessiPagina(*m_pDatiGlobali, m_szFileImpostazioni,
                                                           CaricaStringa(kStringaMonoCnc).Str());
  for (auto& p : LeggiProcessi<CProcessoPercorso>(ChiaviPercorso(), ambiente)) {
    Processi.push_back(std::move(p));
    ++NumeroProcessi;
  }
}

CProcessoPercorso* CPaginaPercorso::Processo(int i) const {
  return ProcessoIndice<CProcessoPercorso>(Processi, i);
}

void CPaginaPercorso::LeggiOpzioni() {
  m_sStringaMDI = Chiave("StringaMDIFendrak", "");
  m_iEsecuzione = static_cast<int>(NumeroIntero(Chiave("Esecuzione", "1")));
  m_iEseguiSlash = static_cast<int>(NumeroIntero(Chiave("EseguiSlash", "0")));
  m_iFunzionamento = static_cast<int>(NumeroIntero(Chiave("Funzionamento", "1")));
  m_iStarNumeroBlocco = static_cast<int>(NumeroIntero(Chiave("StarNumeroBlocco", "1")));
  m_iNumeroBlocco = static_cast<int>(NumeroIntero(Chiave("NumeroBlocco", "0")));
}

// Brings the title, scale, last program and options over from the section of ProcessoAttivo, which
// must be set beforehand. Cycle flags are not touched here; ScegliProcesso reads them separately.
void CPaginaPercorso::DefinisciProcsso() {
  if (!ProcessoAttivo) return;
  m_Grafica.m_strTestoAlto =
      CaricaStringa(kStringaProcesso) + CString(ProcessoAttivo->NomeProcesso);
  m_Grafica.SetFattoreScala(ProcessoAttivo->ScalaVisualizzata);
  m_sProgramma = Chiave("UltimoProgrammaSceltoFendrak", "");
  m_Grafica.m_strTestoBasso = CaricaStringa(kStringaProgramma) + CString(NomeFile(m_sProgramma));
  m_Grafica.CancellaTutto(true);
  LeggiOpzioni();
}

// Derives the key states from the three cycle flags alone, so it has to be called after they
// change.
void CPaginaPercorso::SettaTastiFunzione() {
  if (NumeroTasti() < kTasti) return;
  if (m_iCicloInCorso != 0) {
    AbilitaTasto(0, false);
    if (m_iCicloInPassoPasso != 0 || m_iCicloInHold != 0) {
      // The label is left alone here. A free run has already set it to kStringaRipresa, so a hold
      // shows that text on the enabled key; a stepped start comes from idle and keeps
      // kStringaAvvio.
      AbilitaTasto(1, true);
    } else {
      SetTastoStringa(1, CaricaStringa(kStringaRipresa));
      AbilitaTasto(1, false);
    }
    AbilitaTasto(2, false);
    AbilitaTasto(3, false);
    AbilitaTasto(7, true);
    // Hold is offered only in a free run: a cycle already held or advancing by steps has it
    // disabled.
    AbilitaTasto(8, m_iCicloInPassoPasso == 0 && m_iCicloInHold == 0);
  } else {
    AbilitaTasto(0, true);
    SetTastoStringa(1, CaricaStringa(kStringaAvvio));
    AbilitaTasto(1, true);
    AbilitaTasto(2, true);
    AbilitaTasto(3, true);
    AbilitaTasto(7, false);
    AbilitaTasto(8, false);
  }
  AbilitaTasto(9, true);
}

// Counterpart of ScriviStatoProcsso. The flags in memory describe only the active process, so they
// are reloaded whenever ScegliProcesso changes it.
void CPaginaPercorso::AquisisciStatoProcsso() {
  m_iCicloInCorso = static_cast<int>(NumeroIntero(Chiave("CicloInCorsoFendrak", "0")));
  m_iCicloInPassoPasso = static_cast<int>(NumeroIntero(Chiave("CicloInPassoPassoFendrak", "0")));
  m_iCicloInHold = static_cast<int>(NumeroIntero(Chiave("CicloInHoldFendrak", "0")));
}

void CPaginaPercorso::ScriviStatoProcsso() {
  if (!ProcessoAttivo) return;
  FileImpostazioni file(m_szFileImpostazioni);
  const std::string& s = ProcessoAttivo->NomeProcesso;
  file.Scrivi(s, "CicloInCorsoFendrak", std::to_string(m_iCicloInCorso));
  file.Scrivi(s, "CicloInPassoPassoFendrak", std::to_string(m_iCicloInPassoPasso));
  file.Scrivi(s, "CicloInHoldFendrak", std::to_string(m_iCicloInHold));
}

// Returns true, after telling the operator, only when the configured global reads exactly -1.0. A
// global number of 0 turns the check off. The caller passes the string that says what was refused.
bool CPaginaPercorso::BloccatoDaPlc(int stringa) {
  const int globale = m_impostazioni.GlobaleStatoMacchina;
  if (globale == 0 || LeggiGlobale(m_pDatiGlobali->m_pServer, globale) != -1.0) return false;
  mfc::MessageBox(this, CaricaStringa(stringa), CaricaStringa(kStringaBloccoPlc),
                  mfc::MB_ICONWARNING | mfc::MB_OK);
  return true;
}

void CPaginaPercorso::ComandoTesta(const char* comando) {
  // The leading :: selects the free function; without it the name would resolve to this
  // one-argument member and the call would not compile.
  if (ProcessoAttivo)
    ::ComandoTesta(m_pDatiGlobali->m_pServer, ProcessoAttivo->NumeroTesta, comando);
}

void CPaginaPercorso::OnTasto(int tasto) {
  switch (tasto) {
    case 1:
      TastoProgramma();
      break;
    case 2:
      TastoAvvio();
      break;
    case 4:
      TastoComm();
      break;
    case 6:
      // Forgetting the head also stops the position requests in OnTimer until the next path
      // element sets it again.
      m_iTestaDisegnata = -1;
      m_bAvviatoDaPagina = false;
      m_Grafica.CancellaTutto(false);
      break;
    case 8:
      TastoAnnulla();
      break;
    case 9:
      if (!ProcessoAttivo || BloccatoDaPlc(kStringaAvvioBloccato)) break;
      ComandoTesta("HOLD");
      // The flag is set without waiting for the server. From here SettaTastiFunzione enables key
      // 2, and TastoAvvio takes its resume branch.
      m_iCicloInHold = 1;
      ScriviStatoProcsso();
      SettaTastiFunzione();
      break;
    case 10:
      TastoProcesso();
      break;
    default:
      break;
  }
}

void CPaginaPercorso::TastoProgramma() {
  if (!ProcessoAttivo || m_pDatiGlobali->m_bDialogoAperto) return;
  ContestoSelezioneProgramma contesto;
  contesto.dati = m_pDatiGlobali;
  contesto.fileImpostazioni = m_szFileImpostazioni;
  contesto.sezione = ProcessoAttivo->NomeProcesso;
  contesto.chiaveUltimo = "UltimoProgrammaSceltoFendrak";
  contesto.directoryPP = ProcessoAttivo->DirectoryPP;
  contesto.estensione = m_impostazioni.EstensioneNomeFileProgrammi;
  contesto.nomeProgrammaCorrente = NomeFile(m_sProgramma);
  contesto.stringaNome = 80, contesto.stringaDimensione = 81, contesto.stringaData = 82;
  contesto.stringa = [this](int id) { return CaricaStringa(id); };
  // The flag is shared through the global data and keeps a second dialog from opening over this
  // one, so it must be cleared on the cancelled path too. That is why the result is tested only
  // after the clean-up.
  m_pDatiGlobali->m_bDialogoAperto = true;
  AttivaRisorse();
  int risultato = mfc::IDCANCEL;
  std::string scelto;
  {
    // The inner block destroys the dialog before DisattivaRisorse is called, so the result and the
    // path are copied out first.
    CDlgSelezionaProgramma dialogo(5004, this, std::move(contesto));
    dialogo.PercorsoScelto = ProcessoAttivo->DirectoryPP;
    risultato = dialogo.DoModal();
    scelto = dialogo.PercorsoScelto;
  }
  DisattivaRisorse();
  m_pDatiGlobali->m_bDialogoAperto = false;
  if (risultato != mfc::IDOK) return;
  m_sProgramma = scelto;
  m_Grafica.m_strTestoBasso = CaricaStringa(kStringaProgramma) + CString(NomeFile(m_sProgramma));
  m_Grafica.CancellaTutto(false);
  FileImpostazioni file(m_szFileImpostazioni);
  file.Scrivi(ProcessoAttivo->NomeProcesso, "UltimoProgrammaSceltoFendrak", m_sProgramma);
  // Called for its side effect: it creates a key named after the program with value "0" if there
  // is none, and leaves an existing value alone.
  Chiave(NomeFile(m_sProgramma), "0");
}

// One key with three meanings, tested in this order: resume a held cycle, advance a stepped one,
// or start the chosen program. Hold comes first, so with both flags set the cycle is resumed
// before it is stepped.
void CPaginaPercorso::TastoAvvio() {
  if (!ProcessoAttivo) return;
  if (m_iCicloInHold != 0) {
    if (BloccatoDaPlc(kStringaRipresaBloccata)) return;
    ComandoTesta("CYCLESTART");
    m_iCicloInHold = 0;
    ScriviStatoProcsso();
    SettaTastiFunzione();
    return;
  }
  if (m_iCicloInPassoPasso != 0) {
    ComandoTesta("NEXTSTEP");
    return;
  }
  if (m_sProgramma.empty()) return;
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  // A simulation with the servo on would move the axes: not started, and the view says why.
  int stato = 0;
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  if (server && server->GetSystemStatus(&stato) == com::S_OK && (stato & kServoAttivo) != 0) {
    m_Grafica.m_strTestoBasso = CaricaStringa(kStringaServoAttivo);
    m_Grafica.Disegna();  // the text lives in the view's image: drawn now, not at its next draw
    return;
  }
  std::vector<double> valori(3, 0.0);
  if (m_iStarNumeroBlocco == 1) valori.push_back(m_iNumeroBlocco);
  LeggiOpzioni();
  const size_t barra = m_sProgramma.find_last_of('\\');
  // The folder keeps its final backslash: "PP\A.PRG" splits into "PP\" and "A.PRG". Without a
  // backslash the folder is empty.
  const std::string cartella = barra == std::string::npos ? "" : m_sProgramma.substr(0, barra + 1);
  const std::string nome = NomeFile(m_sProgramma);
  int modo = 0x100;  // graphic simulation
  if (m_iEsecuzione == 1) m_iCicloInPassoPasso = 0;
  if (m_iEsecuzione == 2) {
    m_iCicloInPassoPasso = 1;
    modo |= 0x1;  // the server steps as the page shows
  }
  // The bits add up: a stepped start with m_iEseguiSlash at 1 passes 0x100 + 0x1 + 0x20000 =
  // 0x20101.
  if (m_iEseguiSlash == 1) modo |= 0x20000;
  // Drawing and cycle state are prepared before the server call and undone below if it fails. The
  // -1 makes the first element of the new run wipe the old picture.
  m_iTestaDisegnata = -1;
  m_bAvviatoDaPagina = true;
  m_bUtensile = false;
  m_iCicloInCorso = 1;
  // The count must be taken before the vector is moved into the array. It is 3, or 4 when the
  // block number was added.
  const int numero = static_cast<int>(valori.size());
  com::Variant parametri = com::Variant::Array(com::SafeArray::FromDoubles(std::move(valori)));
  int errore = 0;
  // A missing server counts as E_FAIL and so follows the same path as a refused start.
  const com::HRESULT risultato =
      server ? server->ExecSubSystemProcess(-ProcessoAttivo->NumeroTesta, BSTR(cartella.c_str()),
                                            BSTR(nome.c_str()), BSTR("0"), modo, numero, &parametri,
                                            0, &errore, -1)
             : com::E_FAIL;
  if (risultato == com::S_OK) {
    ScriviStatoProcsso();
    SettaTastiFunzione();
    return;
  }
  // Not started: the page does not wait for a poll to say so.
  m_iCicloInPassoPasso = 0;
  m_iCicloInCorso = 0;
  m_bAvviatoDaPagina = false;
  static const std::map<int, int> kStringhe = {{4, 16}, {5, 19}, {6, 20}, {7, 18}, {12, 20}};
  const CString testo = TestoAvvioFallito(risultato, errore, kStringhe, kStringaAvvioNonRiuscito,
                                          [this](int id) { return CaricaStringa(id); });
  // State and keys are put right before the message box, because the page's timer can still fire
  // while the box is open.
  ScriviStatoProcsso();
  SettaTastiFunzione();
  mfc::AfxMessageBox(testo, mfc::MB_OK);
}

void CPaginaPercorso::TastoComm() {
  if (BloccatoDaPlc(kStringaAvvioBloccato)) return;
  if (NumeroProcessi == 0 || m_pDatiGlobali->m_bDialogoAperto) return;
  m_pDatiGlobali->m_bDialogoAperto = true;
  AttivaRisorse();
  {
    CDlgComm dialogo(
        this, m_pDatiGlobali->m_strPathUtente.Str(), [this](int id) { return CaricaStringa(id); },
        StringheComm{83, 84, 24});
    // The command is run inside the block because it reads its data from the dialog object, which
    // must still exist.
    if (dialogo.DoModal() == mfc::IDOK) EseguiComando(*m_pDatiGlobali, dialogo);
  }
  DisattivaRisorse();
  m_pDatiGlobali->m_bDialogoAperto = false;
}

// Kills by head, folder and name, split from m_sProgramma just as TastoAvvio does. If the server
// refuses, the flags and keys stay as they were, since the cycle may still be running.
void CPaginaPercorso::TastoAnnulla() {
  if (!ProcessoAttivo || m_sProgramma.empty()) return;
  const size_t barra = m_sProgramma.find_last_of('\\');
  const std::string cartella = barra == std::string::npos ? "" : m_sProgramma.substr(0, barra + 1);
  int errore = 0;
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  const com::HRESULT risultato =
      server ? server->KillSubSystemProcess(-ProcessoAttivo->NumeroTesta, BSTR(cartella.c_str()),
                                            BSTR(NomeFile(m_sProgramma).c_str()), &errore)
             : com::E_FAIL;
  if (risultato != com::S_OK) {
    mfc::AfxMessageBox(CaricaStringa(19), mfc::MB_OK);
    return;
  }
  m_iTestaDisegnata = -1;
  m_bAvviatoDaPagina = false;
  m_iCicloInCorso = m_iCicloInPassoPasso = m_iCicloInHold = 0;
  ScriviStatoProcsso();
  SettaTastiFunzione();
}

// The order matters: DefinisciProcsso and AquisisciStatoProcsso read the section of
// ProcessoAttivo, and the keys depend on the flags just read.
void CPaginaPercorso::ScegliProcesso(int indice) {
  ProcessoAttivo = Processo(indice);
  DefinisciProcsso();
  AquisisciStatoProcsso();
  SettaTastiFunzione();
}

void CPaginaPercorso::TastoProcesso() {
  if (m_impostazioni.Break != 0 || NumeroProcessi < 2 || m_pDatiGlobali->m_bDialogoAperto) return;
  CProcessSelection scelta(nullptr);
  for (int i = 0; i < NumeroProcessi; ++i) {
    // Names and numbers are added in process order, so the selected row is also the index that
    // Processo expects.
    scelta.m_arrayNomi.emplace_back(Processo(i)->NomeProcesso.c_str());
    scelta.m_arrayID.emplace_back(std::to_string(Processo(i)->NumeroTesta).c_str());
  }
  m_pDatiGlobali->m_bDialogoAperto = true;
  const int risultato = scelta.DoModal();
  m_pDatiGlobali->m_bDialogoAperto = false;
  if (risultato != mfc::IDOK || scelta.m_nSelezionato < 0 ||
      scelta.m_nSelezionato >= NumeroProcessi)
    return;
  // The saved index is the one OnInitialUpdate reads to choose the starting process.
  FileImpostazioni(m_szFileImpostazioni)
      .Scrivi("ParametriCNC", "UltimoProcessoSceltoFendrak", std::to_string(scelta.m_nSelezionato));
  ScegliProcesso(scelta.m_nSelezionato);
}

// Lets the host select a process by index on code 4. Other codes and indices out of range are
// ignored, and the result is 0 either way. Unlike TastoProcesso, it does not save the choice.
long CPaginaPercorso::ChiamataDaAmbiente(short codice, unsigned int indice, long) {
  if (codice == 4 && indice < static_cast<unsigned>(NumeroProcessi))
    ScegliProcesso(static_cast<int>(indice));
  return 0;
}

// Accepts only path elements whose first value is the active process's head number. The first one
// after a reset clears the view; the following ones add to the picture.
void CPaginaPercorso::OnCompleteElement(CString, int, int p2, int, tagELEMENTS* elementi) {
  if (p2 != kChiaveElementiPercorso || !elementi || !ProcessoAttivo) return;
  if (elementi->dElements[0] != ProcessoAttivo->NumeroTesta) return;
  if (m_iTestaDisegnata == -1) m_Grafica.CancellaTutto(false);
  m_iTestaDisegnata = ProcessoAttivo->NumeroTesta;
  const ElementoDisegnato disegnato = DisegnaElementoPercorso(*elementi, m_Grafica);
  // Remembered because OnTimer draws the tool only once an element of this type has arrived.
  if (disegnato.tipo == 1) m_bUtensile = true;
  if (disegnato.esito == EsitoElemento::FineMoto) {
    // The finished path stays visible: going back to -1 clears nothing now, but makes the next
    // element begin a new picture.
    m_iTestaDisegnata = -1;
    m_bAvviatoDaPagina = false;
    m_bUtensile = false;
  }
}

// Full reset used by OnTimer: it ends the cycle and also the drawing, so no more positions are
// requested.
void CPaginaPercorso::Ferma() {
  m_iCicloInCorso = m_iCicloInPassoPasso = m_iCicloInHold = 0;
  m_iTestaDisegnata = -1;
  m_bAvviatoDaPagina = false;
  ScriviStatoProcsso();
  SettaTastiFunzione();
}

void CPaginaPercorso::OnTimer(int) {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  if (!ProcessoAttivo || !server) return;
  int numero = 0, errore = 0;
  com::VARIANT lista;
  const com::HRESULT hr =
      server->GetSubSystemRunningProcesses(-ProcessoAttivo->NumeroTesta, &numero, &lista, &errore);
  std::string inCorso;
  if (hr == com::S_OK) {
    const com::SafeArray* a = lista.ArrayValue();
    const std::vector<com::Bstr>* testi = a ? a->Texts() : nullptr;
    // Only whether this text is empty matters below; it stays empty for an empty list or a call
    // that did not return S_OK.
    if (testi && !testi->empty()) inCorso = BstrToAnsi(testi->back());
  }
  // The server's own "nothing runs" is an empty list, not a failure.
  const bool fallita = hr != com::S_OK && !(hr == com::S_FALSE && errore == 3);
  if (!IsAttiva()) {
    // While the page is not active only a failed call ends the cycle. A program that finishes
    // normally is noticed at the first tick after the page becomes active.
    if (fallita && m_iCicloInCorso != 0) Ferma();
    return;
  }
  if (fallita) {
    if (m_iCicloInCorso != 0) {
      m_iCicloInCorso = m_iCicloInPassoPasso = m_iCicloInHold = 0;
      // A drawing started from this page keeps its head even though the cycle flags are cleared,
      // so its positions are still requested below.
      if (!m_bAvviatoDaPagina) m_iTestaDisegnata = -1;
      ScriviStatoProcsso();
      SettaTastiFunzione();
    }
  } else if (!inCorso.empty() && m_iCicloInCorso == 0) {
    // The server runs something the page did not know about, so the page adopts it as a cycle in
    // progress and the hold and cancel keys become available.
    m_iCicloInCorso = 1;
    ScriviStatoProcsso();
    SettaTastiFunzione();
  } else if (inCorso.empty() && m_iCicloInCorso != 0) {
    Ferma();
  }
  if (m_iTestaDisegnata == -1) return;
  com::BSTR testo;
  tagELEMENTS e;
  if (server->GetSubSystemProcessRecord(-2, BSTR(""),
                                        BSTR(std::to_string(m_iTestaDisegnata).c_str()),
                                        BSTR("POSITIONS"), &testo, &e, &errore) != com::S_OK)
    return;
  const double* v = e.dElements;
  // Finiteness is tested before the cast, since converting NaN to int is undefined. Writing !(v[8]
  // > 1.0) rejects NaN as well, which v[8] <= 1.0 would let through.
  if (!std::isfinite(v[3]) || static_cast<int>(v[3]) != 3 || !(v[8] > 1.0) || !m_bUtensile) return;
  // A value that is not finite becomes 0, which matches neither branch, so nothing is drawn and
  // tracking goes on.
  const int moto = std::isfinite(v[2]) ? static_cast<int>(v[2]) : 0;
  if (moto >= 2 && moto <= 4 && std::isfinite(v[11]) && std::isfinite(v[12]) &&
      std::isfinite(v[5])) {
    m_Grafica.DisegnaUtensile(v[11], v[12], v[5]);
  } else if (moto == 99) {
    m_iTestaDisegnata = -1;
    m_bUtensile = false;
  }
}

bool CPaginaPercorso::event(QEvent* e) {
  // The test looks at the event kind, not at the message number, so any other message delivered as
  // a MessageEvent also ends here without reaching CPagina.
  if (e->type() == mfc::MessageEvent::Kind()) return true;  // WM_USER+2: nothing to do
  return CPagina::event(e);
}
