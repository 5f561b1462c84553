/*
 * Runs the CNC page: its creation, the shown process, the periodic tick and the function keys.
 * OnCreate makes keys and form, then OnInitialUpdate loads the settings and processes and starts
 * the timer last. The cycle fields exist twice, in the page and in m_stato, and each tick copies
 * them to m_stato before the poll and back after it. Key commands, those from the PLC included,
 * pass through OnTasto, which checks the consent and handles the handshake. Open hands a new page
 * to whoever loads the module.
 */
#include "pages/CNC/pagina_cnc.h"

#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "hmibase/accesso_processo.h"
#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/pagina_processo.h"
#include "hmibase/super_edit.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/clock.h"

// C linkage keeps the exported name unmangled and the visibility attribute keeps it in the
// library's symbol table, so it can be looked up by its plain name.
#define CNC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kTimerPagina = 1;
constexpr int kPeriodoTimerMs = 250;
constexpr int kStringaMonoCnc = 63;
constexpr int kStringaAttesaConsenso = 81;
constexpr int kTastoAvvio = 2;  // its command ends the handshake itself

// Text colours of the keys at creation (keys 1, 2, 7, 8, 9); -1 keeps the key's own.
constexpr COLORREF kColoriTasti[kTastiCNC] = {
    RGB(0, 255, 0),   RGB(0, 255, 0),    0xFFFFFFFFu,      0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
    RGB(0, 255, 255), RGB(255, 128, 64), RGB(255, 255, 0), 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
}  // namespace

CPaginaCNC::CPaginaCNC(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo), VistaControlliProcesso(*this, m_pLista) {}

CPaginaCNC::~CPaginaCNC() = default;

bool CPaginaCNC::OnCreate() {
  // A failure of the base creation stops here, before any key or control is made.
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int k = 0; k < kTastiCNC; ++k) didascalie.push_back(CaricaStringa(StringaTasto(k)));
  CreaTasti(didascalie, -1);
  for (int k = 0; k < kTastiCNC; ++k) {
    if (kColoriTasti[k] != 0xFFFFFFFFu) SetTastoColoreTesto(static_cast<short>(k), kColoriTasti[k]);
  }
  m_font = CreaFontCNC();
  CreaFormCNC(this, m_font);
  // The cast gives null when the control is absent or of another kind; the button is then simply
  // not connected.
  if (auto* g = qobject_cast<QPushButton*>(DammiDlgItem(kIdMostraGrafica)))
    QObject::connect(g, &QPushButton::clicked, this, [this] { OnMostraGrafica(); });
  if (auto* e = qobject_cast<QPushButton*>(DammiDlgItem(kIdMostraListato)))
    QObject::connect(e, &QPushButton::clicked, this, [this] { OnMostraListato(); });
  m_bLineaEvidenziata = false;
  m_bUnitaDisabilitataMostrata = false;
  // Comes after the keys and the form, because it sets key texts and colours the controls by id.
  OnInitialUpdate();
  return true;
}

// The listing and, over the same rectangle, the toolpath view; the listing lies on top.
void CPaginaCNC::CreaListato() {
  auto* lista = new CSuperEdit;
  lista->SetCarattereCommento('[');
  lista->SetKeywordList(ParoleChiaveListato());
  lista->SetKostantList(CostantiListato());
  m_bLineaEvidenziata = false;
  // m_pLista is assigned only after a successful creation, and the methods that switch the views
  // test it first. On failure the new object is deleted here, and the toolpath view is not created
  // either.
  if (!lista->Crea(kRettangoloListato, this)) {
    delete lista;
    return;
  }
  m_pLista = lista;
  m_pLista->SetReadOnly(true);
  m_Grafica.Crea(kRettangoloListato, this);
  m_pLista->raise();
}

void CPaginaCNC::OnInitialUpdate() {
  const std::string utente = m_pDatiGlobali->m_strPathUtente.Str();
  m_TastiConfigurati.LeggiConfigurazioneTasti(utente + "SFK_CONF.TXT");
  m_TastiConfigurati.ImpostaTestiTasti();
  m_parametri = LeggiParametriCNC(utente + "Sistema.txt",
                                  [this](int id) { return std::string(CaricaStringa(id).Str()); });
  m_iGlobaleUnitaSelezionabileDaPLC = m_parametri.m_iGlobaleUnitaSelezionabileDaPLC;
  m_szFileImpostazioni = utente + "calvorin.ini";
  // m_stato and the poll take their settings from m_parametri, so this block stands after the
  // reading of the parameters and before a process is activated.
  m_stato.server = m_pDatiGlobali->m_pServer;
  m_stato.fileImpostazioni = m_szFileImpostazioni;
  m_stato.globaleComandiMacchina = m_parametri.m_iGlobaleComandiMacchina;
  m_stato.globaleStatoMacchina = m_parametri.m_iGlobaleStatoMacchina;
  m_stato.globaleUnitaSelezionata = m_parametri.m_iGlobaleUnitaSelezionata;
  m_poll.impostazioni = ImpostazioniDelPoll(m_parametri);
  CreaListato();
  // The processes are loaded before the remembered index is used, since its range check needs
  // NumeroProcessi.
  CaricaConfigurazioneProcessi();
  // The process shown last; an index outside the list shows process 0.
  FileImpostazioni calvorin(m_szFileImpostazioni);
  std::string ultimo = calvorin.Leggi("ParametriCNC", "UltimoProcessoScelto", "-999");
  // The fallback -999 marks an absent entry; 0 is then written, so the next start finds a value.
  if (ultimo == "-999") {
    ultimo = "0";
    calvorin.Scrivi("ParametriCNC", "UltimoProcessoScelto", ultimo);
  }
  const long indice = NumeroIntero(ultimo);
  if (NumeroProcessi != 0) {
    // With three processes, 0 to 2 are taken as they stand, while 3 or -1 give process 0.
    AttivaProcesso(indice >= 0 && indice < NumeroProcessi ? static_cast<int>(indice) : 0);
    DefinisciProcsso();
  }
  m_TastiConfigurati.ImpostaTastoBreak(m_parametri.m_iBreak != 0 || NumeroProcessi < 2);
  // Cleared before AggiornaTasti, which sets the keys from these fields.
  m_iCicloInCorso = m_iStatoMacchina = m_iCicloInPassoPasso = m_iCicloInHold = 0;
  AggiornaTasti();
  ApplicaColori();
  // Started last, so no tick can find the page half prepared.
  m_timer.SetTimer(kTimerPagina, kPeriodoTimerMs);
}

void CPaginaCNC::DefinisciProcsso() { m_stato.DefinisciProcsso(); }
void CPaginaCNC::CaricaProgramma(const std::string& path) { m_stato.CaricaProgramma(path); }
void CPaginaCNC::RicaricaUltimoProgramma() { m_stato.RicaricaUltimoProgramma(); }

// Both views share one rectangle. The one being left is hidden and disabled, the other is shown,
// enabled, raised and given the focus, so keyboard input goes to the view the operator sees.
// OnMostraListato does the reverse.
void CPaginaCNC::OnMostraGrafica() {
  if (!m_pLista) return;
  m_pLista->hide();
  m_pLista->setEnabled(false);
  QWidget& vista = m_Grafica;
  vista.show();
  vista.setEnabled(true);
  vista.raise();
  vista.setFocus(Qt::OtherFocusReason);
}

void CPaginaCNC::OnMostraListato() {
  if (!m_pLista) return;
  QWidget& vista = m_Grafica;
  vista.hide();
  vista.setEnabled(false);
  m_pLista->show();
  m_pLista->setEnabled(true);
  m_pLista->raise();
  m_pLista->setFocus(Qt::OtherFocusReason);
}

// Works out the colours of one control from the present poll, process and PLC state without
// changing the page, so ApplicaColori can ask for the whole table on each tick.
ColoriControllo CPaginaCNC::OnCtlColor(int id) const {
  return ColoriControlloProcesso(
      id, StatoColori{DescrizioneCNC(), m_poll, ProcessoAttivo, m_parametri.m_bTestiPLC,
                      m_bStatoPLCAttivo, m_bComandoPLCAttivo, m_iStatoMacchina, RGB(0, 128, 128)});
}

void CPaginaCNC::ApplicaColori() {
  for (const ControlloCNC& controllo : ControlliCNC())
    ApplicaColoriControllo(*this, DammiDlgItem(controllo.id), OnCtlColor(controllo.id));
}

// The position area white, below the frame's caption.
void CPaginaCNC::OnPaint(QPainter& painter) {
  DipingiPaginaProcesso(*this, painter, kIdGruppoPosizioni, m_poll.unitaDisabilitataMostrata,
                        m_font);
}

void CPaginaCNC::paintEvent(QPaintEvent* event) {
  // The base paints first and the page draws over it. The painter is made after that call because
  // Qt allows one active painter on a widget at a time.
  CPagina::paintEvent(event);
  QPainter painter(this);
  OnPaint(painter);
}

void CPaginaCNC::CaricaConfigurazioneProcessi() {
  const AmbienteProcessi ambiente = AmbienteProcessiPagina(*m_pDatiGlobali, m_szFileImpostazioni,
                                                           CaricaStringa(kStringaMonoCnc).Str());
  for (auto& p : LeggiProcessi<CProcessCNC>(ChiaviCNC(), ambiente)) {
    // Each process is moved into Processi and counted in the same step: the loops over the
    // processes take NumeroProcessi as their limit, so the two must change together.
    Processi.push_back(std::move(p));
    ++NumeroProcessi;
  }
}

CProcessCNC* CPaginaCNC::Processo(int i) const { return ProcessoIndice<CProcessCNC>(Processi, i); }

void CPaginaCNC::AttivaProcesso(int indice) {
  CProcessCNC* p = Processo(indice);
  // An index without a process leaves the active one as it was.
  if (!p) return;
  ProcessoAttivo = p;
  m_stato.AttivaProcesso(p);
}

// The PLC chooses the shown process by head number through a global variable.
void CPaginaCNC::ProcessoDaPlc() {
  if (m_iGlobaleUnitaSelezionabileDaPLC == 0) return;
  const double valore = m_stato.GetGVar(m_iGlobaleUnitaSelezionabileDaPLC);
  // Written as a negation so that NaN is refused too. The upper bound is 2 to the 31st, the first
  // value the cast to int could not hold.
  if (!(valore > 0) || valore >= 2147483648.0) return;
  const int testa = static_cast<int>(valore);
  // Only a change of the number acts; while the PLC keeps the same one, a process chosen in
  // another way stays shown.
  if (testa == m_iNumeroTestaDaPlc) return;
  for (int i = 0; i < NumeroProcessi; ++i) {
    if (Processo(i)->NumeroTesta != testa) continue;
    // Remembered only when a process has that head, so an unknown number is searched again at the
    // next tick.
    m_iNumeroTestaDaPlc = testa;
    AttivaProcesso(i);
    DefinisciProcsso();
    // The other pages learn the new process index through call 4; this page's own
    // ChiamataDaAmbiente ignores that code.
    for (CPagina* pagina : m_pDatiGlobali->m_arrayPagine) {
      if (pagina) pagina->ChiamataDaAmbiente(4, static_cast<unsigned int>(i), 0);
    }
    FileImpostazioni(m_szFileImpostazioni)
        .Scrivi("ParametriCNC", "UltimoProcessoScelto", std::to_string(i));
    // The new process's state is read at once and its cycle fields copied to the page. Without the
    // copies, CicloAlloStato later in the same tick would write the former process's cycle over
    // the new state, and the keys would show it.
    m_stato.AquisisciStatoProcsso();
    m_iCicloInCorso = m_stato.cicloInCorso;
    m_iCicloInPassoPasso = m_stato.cicloInPassoPasso;
    m_iCicloInHold = m_stato.cicloInHold;
    AggiornaTasti();
    return;
  }
}

void CPaginaCNC::GestionePlc() {
  ProcessoDaPlc();
  m_TastiConfigurati.GestionePlcTasti();
}

// A tick: the PLC routine, then the status poll; the colours follow the state it found.
void CPaginaCNC::OnTimer(int) {
  m_stato.server = m_pDatiGlobali->m_pServer;  // a new one after the station reconnected
  // Stands before the copy to m_stato because it can change the shown process and, through a PLC
  // key press, the cycle fields.
  GestionePlc();
  CicloAlloStato();
  m_poll.Tick();
  TracciaDopoIlCiclo();
  CicloDalloStato();
  // The machine-wide hold can change while the cycle fields stay the same, so it is compared with
  // the value the keys were last set for.
  if (m_bHoldMacchinaTasti != m_pDatiGlobali->m_bMacchinaInHold) AggiornaTasti();
  ConsensoTesta();
  StatoAzzeramento();
  ApplicaColori();
}

// The head's record goes with its program, whose last move may still run: the trail follows
// the head's first two axes until the tool is there. Their registers hold millimetres, the
// blocks the head's unit: with the unit unread the trail waits.
void CPaginaCNC::TracciaDopoIlCiclo() {
  if (m_iCicloInCorso != 0 || m_traccia.InAttesa() == 0 || !ProcessoAttivo || !IsAttiva() ||
      m_poll.testaInPollici < 0)
    return;
  const CProcessCNC& p = *ProcessoAttivo;
  // The loop below indexes the first two axes, so a head with fewer has no trail to follow.
  if (p.AssiFisiciTesta.size() < 2) return;
  double q[2] = {};
  int errore = 0;
  for (size_t i = 0; i < 2; ++i) {
    // One failed reading drops the whole position; a point with one coordinate left at 0 would
    // draw a move that never took place.
    if (!m_stato.LeggiAsse(p.AssiFisiciTesta[i], 0, &q[i], &errore)) return;
    // Only linear axes are converted: 50.8 becomes 2, while a rotary axis passes unchanged.
    if (m_poll.testaInPollici == 1 && p.Rotativo[i] == 0) q[i] /= 25.4;
  }
  m_traccia.Utensile(q[0], q[1], m_Grafica);
}

void CPaginaCNC::StatoAzzeramento() {
  CVisualizzatoreMsg* riga = m_pDatiGlobali->m_pVisualizzatoreMsg;
  if (!riga || !ProcessoAttivo) return;
  const size_t assi = std::min(ProcessoAttivo->AssiTesta.size(), m_poll.statoBit2.size());
  if (assi == 0) return;
  bool azzerati = true;
  for (size_t i = 0; i < assi; ++i) {
    // A negative entry is not a known state, so the message line is left as it is until each axis
    // can be judged.
    if (m_poll.statoBit2[i] < 0) return;
    if (m_poll.statoBit2[i] == 0) azzerati = false;
  }
  // The line is shared with other messages: this one is written only when the line is empty and
  // removed only while it is still the one shown.
  if (azzerati && riga->Messaggio() == kMessaggioAssiNonAzzerati)
    riga->VisualizzaMessaggio("");
  else if (!azzerati && riga->Messaggio().GetLength() == 0)
    riga->VisualizzaMessaggio(kMessaggioAssiNonAzzerati);
}

void CPaginaCNC::ConsensoTesta() {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  CString testo;
  // Only a running cycle that is not held can be waiting for the consent. In the other cases testo
  // stays empty, which withdraws an earlier message below.
  if (server && ProcessoAttivo && m_iCicloInCorso == 1 && m_iCicloInHold == 0 &&
      !ProcessoAttivo->InputDigitaleControllo.empty()) {
    const std::string& punto = ProcessoAttivo->InputDigitaleControllo;
    // An output (read back, as the head does) or an input; a point neither reads says nothing.
    for (int tipo : {2, 1}) {
      double valore = 0.0;
      int errore = 0;
      if (server->ReadIO(1, BSTR(punto.c_str()), 0, tipo, 1, &valore, &errore) != com::S_OK ||
          errore != 0)
        continue;
      if (valore == 0.0) {
        std::string t = CaricaStringa(kStringaAttesaConsenso).Str();
        // The first %s is replaced by the point's name; a string without it is shown as it stands.
        if (const size_t at = t.find("%s"); at != std::string::npos) t.replace(at, 2, punto);
        testo = t;
      }
      // The first successful reading decides, so the input is tried only when the output could not
      // be read.
      break;
    }
  }
  // Without a change the line is not touched, so a message another part has put there is not
  // overwritten at each tick.
  if (testo == m_strAttesaConsenso) return;
  CVisualizzatoreMsg* riga = m_pDatiGlobali->m_pVisualizzatoreMsg;
  // Cleared only while the line still shows it: a message set since stays.
  if (riga && testo.GetLength() > 0)
    riga->VisualizzaMessaggio(testo);
  else if (riga && riga->Messaggio() == m_strAttesaConsenso)
    riga->VisualizzaMessaggio("");
  m_strAttesaConsenso = testo;
}

bool CPaginaCNC::StatoCiclo(bool* inCorso, bool* inHold) const {
  // On false the two results are not written, so the caller must test the return value before
  // using them.
  if (NumeroProcessi == 0 || !ProcessoAttivo) return false;
  *inCorso = m_iCicloInCorso == 1;
  *inHold = CicloTenuto();
  return true;
}

bool CPaginaCNC::RiprendiCiclo() {
  // The start key's action is used only for a held cycle, so this call cannot start one that is
  // not held; false means nothing was done.
  if (NumeroProcessi == 0 || !ProcessoAttivo || !CicloTenuto()) return false;
  TastoAvvio();
  return true;
}

bool CPaginaCNC::CicloTenuto() const {
  // Held by its own flag, or by the machine-wide hold while it runs. A machine hold with no cycle
  // running does not count.
  return m_iCicloInHold == 1 || (m_iCicloInCorso == 1 && m_pDatiGlobali->m_bMacchinaInHold);
}

bool CPaginaCNC::MacchinaInHold() const {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  int status = 0, errori = 0;
  double campione = 0.0, usato = 0.0;
  // Tests the bit of value 2: a status of 6 gives true, 5 gives false. A missing server or a
  // failed call counts as not held.
  return server && server->GetInformations(&status, &errori, &campione, &usato) == com::S_OK &&
         (status & 2) != 0;
}

void CPaginaCNC::AggiornaTasti() {
  // Records the hold the keys are being set for, which OnTimer compares at each tick.
  m_bHoldMacchinaTasti = m_pDatiGlobali->m_bMacchinaInHold;
  m_TastiConfigurati.SettaTastiFunzione(m_iCicloInCorso, m_iCicloInPassoPasso,
                                        CicloTenuto() ? 1 : 0);
}

// A change the page made to its own fields since the last tick must reach m_stato here, or
// CicloDalloStato would overwrite it with the older value after the poll.
void CPaginaCNC::CicloAlloStato() {
  m_stato.cicloInCorso = m_iCicloInCorso;
  m_stato.cicloInPassoPasso = m_iCicloInPassoPasso;
  m_stato.cicloInHold = m_iCicloInHold;
  m_stato.statoMacchina = m_iStatoMacchina;
}

void CPaginaCNC::CicloDalloStato() {
  m_iCicloInCorso = m_stato.cicloInCorso;
  m_iCicloInPassoPasso = m_stato.cicloInPassoPasso;
  m_iCicloInHold = m_stato.cicloInHold;
  m_iStatoMacchina = m_stato.statoMacchina;
  // These four display flags travel only this way, from the poll to the page.
  m_bComandoPLCAttivo = m_poll.comandoPLCAttivo;
  m_bStatoPLCAttivo = m_poll.statoPLCAttivo;
  m_bLineaEvidenziata = m_poll.lineaEvidenziata;
  m_bUnitaDisabilitataMostrata = m_poll.unitaDisabilitataMostrata;
}

void CPaginaCNC::OnTasto(int tasto) {
  // Keys count from 1 and the key tables from 0, so key 1 is index 0.
  const int k = tasto - 1;
  if (k < 0 || k >= kTastiCNC) return;
  // A result other than 0 refuses the key: neither its command nor its handshake calls run.
  if (m_TastiConfigurati.ConsensoTasto(k) != 0) return;
  // Cleared before the command and closed after it, so the end is reported only once ComandoTasto
  // has returned.
  m_TastiConfigurati.AzzeraHandshake(k);
  ComandoTasto(tasto);
  if (tasto != kTastoAvvio) m_TastiConfigurati.FineComandoTasto(k);
}

void CPaginaCNC::AbilitaTasto(int k, bool abilitato) {
  CPagina::AbilitaTasto(static_cast<short>(k), abilitato);
}
void CPaginaCNC::SetTestoTasto(int k, const std::string& testo) {
  SetTastoStringa(static_cast<short>(k), CString(testo.c_str()));
}
void CPaginaCNC::SetColoreTasto(int k, COLORREF colore) {
  SetTastoColoreTesto(static_cast<short>(k), colore);
}
double CPaginaCNC::LeggiPunto(int tipo, const std::string& nome) {
  if (tipo == 1) return GetInput(m_pDatiGlobali->m_pServer, nome);
  if (tipo == 2) return GetOutput(m_pDatiGlobali->m_pServer, nome);
  // Type 1 is an input and 2 an output; another type reads as 0, and ScriviPunto ignores it.
  return 0;
}

void CPaginaCNC::ScriviPunto(int tipo, const std::string& nome, double valore) {
  // The value is cut to a whole number, so 0.9 is written as 0.
  if (tipo == 1) SetInput(m_pDatiGlobali->m_pServer, nome, static_cast<int>(valore));
  if (tipo == 2) SetOutput(m_pDatiGlobali->m_pServer, nome, static_cast<int>(valore));
}

// A PLC press of keys 1-7 or 10 while one of the page's dialogs runs is refused, so the
// PLC cannot start a cycle or open a second dialog while the operator works in one.
void CPaginaCNC::EseguiTasto(int k) {
  const int tasto = k + 1;
  if (m_bDialogoInCorso && ((tasto >= 1 && tasto <= 7) || tasto == 10)) {
    // The refused press still has its handshake cleared, as OnTasto would do, but its command does
    // not run. Keys 8 and 9 are not refused and go on to OnTasto.
    m_TastiConfigurati.AzzeraHandshake(k);
    return;
  }
  OnTasto(tasto);
}

void CPaginaCNC::SetToolTip(int id, const std::string& testo) {
  if (QWidget* w = DammiDlgItem(id)) w->setToolTip(QString::fromStdString(testo));
}

void CPaginaCNC::ImpostaGrafica(const CProcessoDati&, const std::string&, double scala) {
  m_Grafica.SetFattoreScala(scala);
  // Cleared after the scale is set, so nothing drawn at the former scale stays in the view.
  CancellaGrafica();
}

void CPaginaCNC::CancellaGrafica() {
  // The waiting moves go together with the picture; if kept, they would later be drawn on the
  // emptied view.
  m_traccia.Svuota();
  m_Grafica.CancellaTutto(true);
}

void CPaginaCNC::InvalidaValoriMostrati() { m_poll.Invalida(); }

void CPaginaCNC::DisegnaUtensile(double x, double y, double dimensione) {
  // The trail first: drawn over the inverted tool circle it would spoil its removal.
  m_traccia.Utensile(x, y, m_Grafica);
  m_Grafica.DisegnaUtensile(x, y, dimensione);
}

void CPaginaCNC::Banner(bool mostrato) {
  m_bUnitaDisabilitataMostrata = mostrato;
  update();  // the paint draws it, or erases it
}

void CPaginaCNC::SettaTastiFunzione() {
  // Takes the values from m_stato first, so the keys can be refreshed before OnTimer makes its own
  // copy.
  CicloDalloStato();
  AggiornaTasti();
}
// A 32-bit count wraps around, so an interval should be taken as an unsigned difference of two
// readings.
uint32_t CPaginaCNC::TickCount() { return win32::CurrentClock().TickCount(); }

CNC_EXPORT CPagina* Open(CDatiGlobali* datiGlobali, const char* modulo) {
  // The caller receives a raw pointer; nothing here keeps the page or deletes it.
  return new CPaginaCNC(datiGlobali, modulo);
}
