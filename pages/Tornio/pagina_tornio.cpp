/*
 * Builds the lathe page and connects its three sources of events: the timer, the mouse and the
 * codes from the station. Crea makes the window and its controls, then OnInitialUpdate adds the
 * hidden listing and the plotter, reads the settings and processes, and starts the timer. Each
 * tick hands the current server to the state, polls, recolours the controls and ends in the
 * derived page's routine. Mouse events become handlers taking flags and a point, which drive the
 * plotter through its public fields and m_bMisura.
 */
#include "pages/Tornio/pagina_tornio.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include "hmibase/accesso_processo.h"
#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/super_edit.h"
#include "hmibase/tasto.h"
#include "platform/win32/path_map.h"

#define TORNIO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kTimerPagina = 1;
constexpr int kPeriodoTimerMs = 250;
constexpr int kStringaMonoCnc = 63;
constexpr int kStringaBreak = 52;
constexpr int kStringaPrefissoProgramma = 67;
constexpr int kStringaPrefissoProcesso = 68;
constexpr int kTastoBreak = 9;  // key 10
constexpr int kCodiceRicaricaListato = 7;
constexpr const char* kSezione = "ParametriTORNIO";
constexpr COLORREF kGiallo = RGB(255, 255, 0);

// Left gives 1, right 2, both 3. Other buttons give 0, so the handlers treat a middle press as no
// button at all.
unsigned Pulsanti(Qt::MouseButtons b) {
  return (b & Qt::LeftButton ? kMkLButton : 0u) | (b & Qt::RightButton ? kMkRButton : 0u);
}
}  // namespace

CPaginaTornio::CPaginaTornio(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo), VistaControlliProcesso(*this, m_pLista) {}

CPaginaTornio::~CPaginaTornio() {
  // The id stays 0 until OnInitialUpdate has started the timer, so a page destroyed earlier has
  // nothing to stop.
  if (m_nTimer != 0) m_timer.KillTimer(m_nTimer);
  m_nTimer = 0;
}

bool CPaginaTornio::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  m_font = CreaFontProcesso();
  CreaFormTornio(this, m_font);
  // Without tracking Qt sends moves only while a button is down, and the branch of OnMouseMove for
  // flags 0 would get none from the window.
  setMouseTracking(true);
  return true;
}

int CPaginaTornio::Crea(QWidget* parent) {
  if (!CPagina::Crea(parent)) return 0;
  OnInitialUpdate();
  return 1;
}

// The listing exists for the running program and code 7 but is never shown: the plotter
// stands where it would.
void CPaginaTornio::CreaListato() {
  auto* lista = new CSuperEdit;
  lista->SetCarattereCommento('(');
  lista->SetKeywordList(ParoleChiaveListato());
  lista->SetKostantList(CostantiListato());
  // m_pLista is set only after a successful Crea; null therefore means no listing, which
  // ChiamataDaAmbiente tests before it reloads.
  if (!lista->Crea(kRettangoloListatoTornio, this)) {
    delete lista;
    return;
  }
  m_pLista = lista;
  m_pLista->SetReadOnly(true);
  m_pLista->hide();
  m_pLista->setEnabled(false);
}

// The plotter takes the place of frame 1022; the page gets its mouse messages.
void CPaginaTornio::CreaPlotter() {
  m_Plotter = new CPlotter2DTornio(this);
  mfc::SetDlgCtrlID(m_Plotter, kIdPlotter);
  m_Plotter->setGeometry(kRettangoloPlotter.ToQRect());
  m_Plotter->setAttribute(Qt::WA_TransparentForMouseEvents);
  m_Plotter->show();
  m_Plotter->Inizializza(this);
  // findChildren returns only the widgets that exist by now, so the loop has to follow
  // Inizializza.
  for (QWidget* figlio : m_Plotter->findChildren<QWidget*>())
    figlio->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CPaginaTornio::TastoBreak() {
  // Indices start at 0, so index 9 needs ten keys: with nine, 9 <= 9 holds and nothing is set.
  // This page creates no keys of its own.
  if (NumeroTasti() <= kTastoBreak) return;
  SetTastoStringa(kTastoBreak, CaricaStringa(kStringaBreak));
  SetTastoColoreTesto(kTastoBreak, kGiallo);
}

void CPaginaTornio::OnInitialUpdate() {
  m_stato.esecuzione = 1;
  m_stato.funzionamento = 1;
  m_stato.eseguiSlash = m_stato.starNumeroBlocco = m_stato.numeroBlocco = 0;
  const std::string utente = m_pDatiGlobali->m_strPathUtente.Str();
  m_szFileImpostazioni = utente + "calvorin.ini";
  CreaListato();
  // The plotter has to exist before a process is activated, because ImpostaGrafica returns at once
  // while m_Plotter is null and the captions, scale and trace file would not be set.
  CreaPlotter();
  FileImpostazioni calvorin(m_szFileImpostazioni);
  std::string ultimo = calvorin.Leggi(kSezione, "UltimoProcessoScelto", "-999");
  // -999 is the default for an absent key; the page then stores 0, so the file names a process
  // from the first start on.
  if (ultimo == "-999") {
    ultimo = "0";
    calvorin.Scrivi(kSezione, "UltimoProcessoScelto", ultimo);
  }
  m_parametri = LeggiParametriPagina(utente + "Sistema.txt", kSezione, false,
                                     [this](int id) { return Stringa(id); });
  if (m_parametri.m_iBreak != 0) TastoBreak();
  m_stato.server = m_pDatiGlobali->m_pServer;
  m_stato.fileImpostazioni = m_szFileImpostazioni;
  m_stato.globaleComandiMacchina = m_parametri.m_iGlobaleComandiMacchina;
  m_stato.globaleStatoMacchina = m_parametri.m_iGlobaleStatoMacchina;
  m_stato.globaleUnitaSelezionata = m_parametri.m_iGlobaleUnitaSelezionata;
  m_poll.impostazioni = ImpostazioniDelPoll(m_parametri);
  CaricaConfigurazioneProcessi();
  const long indice = NumeroIntero(ultimo);
  if (NumeroProcessi != 0) {
    // A stored index that no longer fits falls back to the first process: with two processes, 5 or
    // -1 shows process 0. With no processes ProcessoAttivo stays null.
    AttivaProcesso(indice >= 0 && indice < NumeroProcessi ? static_cast<int>(indice) : 0);
    DefinisciProcsso();
  }
  // Repeated here because only now is the number of processes known: with one or none, key 10
  // becomes Break even when the setting is 0.
  if (m_parametri.m_iBreak != 0 || NumeroProcessi <= 1) TastoBreak();
  // Starting from 0 lets the first tick see a cycle that was already running as a change.
  m_stato.cicloInCorso = m_stato.statoMacchina = m_stato.cicloInPassoPasso = m_stato.cicloInHold =
      0;
  ApplicaColori();
  // Started after the processes and the plotter are in place, since OnTimer uses them; 250 ms
  // makes four ticks a second.
  m_nTimer = m_timer.SetTimer(kTimerPagina, kPeriodoTimerMs);
  m_Plotter->ImpostazioneTestiProcessi(Stringa(kStringaPrefissoProgramma),
                                       Stringa(kStringaPrefissoProcesso),
                                       static_cast<short>(NumeroProcessi));
  m_Plotter->Clean();
}

// Appends, and counts NumeroProcessi along with the vector so that the two agree. A second call
// would add the same processes again.
void CPaginaTornio::CaricaConfigurazioneProcessi() {
  const AmbienteProcessi ambiente =
      AmbienteProcessiPagina(*m_pDatiGlobali, m_szFileImpostazioni, Stringa(kStringaMonoCnc));
  for (auto& p : LeggiProcessi<CProcessTornio>(ChiaviTornio(), ambiente)) {
    Processi.push_back(std::move(p));
    ++NumeroProcessi;
  }
}

CProcessTornio* CPaginaTornio::Processo(int i) const {
  return ProcessoIndice<CProcessTornio>(Processi, i);
}

void CPaginaTornio::AttivaProcesso(int indice) {
  CProcessTornio* p = Processo(indice);
  if (!p) return;
  // Processi owns the object; ProcessoAttivo only points to it. It changes together with the
  // state, so that the colours and the poll speak of the same process.
  ProcessoAttivo = p;
  m_stato.AttivaProcesso(p);
}

void CPaginaTornio::DefinisciProcsso() { m_stato.DefinisciProcsso(); }

long CPaginaTornio::ChiamataDaAmbiente(short codice, unsigned int, long) {
  if (codice != kCodiceRicaricaListato || !m_pLista) return 0;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Qt lets only a visible widget grab the mouse, so the grab and its release both depend on
  // visibility.
  if (isVisible()) grabMouse();
  if (!m_stato.percorsoProgramma.empty())
    m_pLista->LeggiFile(m_stato.percorsoProgramma.c_str());
  else
    m_pLista->Nuovo();
  if (isVisible()) releaseMouse();
  QApplication::restoreOverrideCursor();
  return 0;
}

// A tick: the status poll, the colours it left, then the derived page's routine.
void CPaginaTornio::OnTimer(int id) {
  m_stato.server = m_pDatiGlobali->m_pServer;  // a new one after the station reconnected
  m_poll.Tick();
  ApplicaColori();
  TimerRoutine(static_cast<unsigned int>(id));
}

ColoriControllo CPaginaTornio::OnCtlColor(int id) const {
  return ColoriControlloProcesso(
      id, StatoColori{DescrizioneTornio(), m_poll, ProcessoAttivo, m_parametri.m_bTestiPLC,
                      m_poll.statoPLCAttivo, m_poll.comandoPLCAttivo, m_stato.statoMacchina,
                      RGB(255, 0, 0)});
}

void CPaginaTornio::ApplicaColori() {
  for (const ControlloTornio& controllo : ControlliTornio()) {
    // Frames without an id share -1 and cannot be looked up one by one.
    if (controllo.id == -1) continue;
    ApplicaColoriControllo(*this, DammiDlgItem(controllo.id), OnCtlColor(controllo.id));
  }
}

void CPaginaTornio::OnPaint(QPainter& painter) {
  DipingiPaginaProcesso(*this, painter, kIdGruppoPosizioniTornio, m_poll.unitaDisabilitataMostrata,
                        m_font);
}

void CPaginaTornio::paintEvent(QPaintEvent* event) {
  // The base paints first, so that what OnPaint draws lies on top.
  CPagina::paintEvent(event);
  QPainter painter(this);
  OnPaint(painter);
}

bool CPaginaTornio::SulPlotter(QPoint punto) const {
  // isVisibleTo(this) asks whether the plotter itself was hidden, so the answer holds even while
  // the page is not on screen. The geometry is in page coordinates, like the point.
  return m_Plotter && m_Plotter->isVisibleTo(const_cast<CPaginaTornio*>(this)) &&
         m_Plotter->geometry().contains(punto);
}

void CPaginaTornio::Cursore(const QCursor& cursore) { setCursor(cursore); }

void CPaginaTornio::OnLButtonDown(unsigned flags, QPoint punto) {
  if (flags != 0 && SulPlotter(punto)) {
    // A left press ends a measure in progress, otherwise OnMouseMove would go on measuring instead
    // of panning.
    m_bMisura = false;
    m_Plotter->PuntoTrascinamento = punto;
    m_Plotter->Trascinamento = true;
    Cursore(m_Plotter->CursoreTrascina);
  }
  // Outside the if on purpose of the hook's contract: it gets presses beside the plotter and those
  // with flags 0 too.
  LButtonDownRoutine(flags, punto);
}

// The flags are ignored: at a release Qt's buttons() no longer contains the released button, so
// they are 0 when it was the only one.
void CPaginaTornio::OnLButtonUp(unsigned, QPoint punto) {
  if (!SulPlotter(punto)) return;
  m_bMisura = false;
  m_Plotter->Trascinamento = false;
  Cursore(m_Plotter->CursoreNormale);
  m_Plotter->Clean();
}

void CPaginaTornio::OnRButtonDown(unsigned flags, QPoint punto) {
  if (flags == 0 || !SulPlotter(punto)) return;
  m_bMisura = true;
  Cursore(m_Plotter->CursoreMisura);
  m_Plotter->VisualizzaPunto(punto.x(), punto.y());
  m_Plotter->VisualizzaPuntoDistanza(punto.x(), punto.y());
  m_Plotter->VisualizzaCroceDistanza(punto.x(), punto.y());
}

void CPaginaTornio::OnRButtonUp(unsigned, QPoint punto) {
  if (!SulPlotter(punto)) return;
  m_bMisura = false;
  Cursore(m_Plotter->CursoreNormale);
  m_Plotter->TogliQuote();
  m_Plotter->VisualizzaPuntoRop();
}

void CPaginaTornio::OnMouseMove(unsigned flags, QPoint punto) {
  if (!SulPlotter(punto)) return;
  // Measuring is tested first, so it excludes both hovering and panning. After it, a move without
  // buttons only hovers, and one with a button pans only if a left press on the plotter began a
  // drag.
  if (m_bMisura) {
    if (flags == 0) return;
    m_Plotter->VisualizzaPunto(punto.x(), punto.y());
    m_Plotter->VisualizzaPuntoDistanza(punto.x(), punto.y());
    return;
  }
  if (flags == 0) {
    m_Plotter->VisualizzaPuntoBordo(punto.x(), punto.y());
    return;
  }
  if (!m_Plotter->Trascinamento) return;
  // Half the movement, each difference truncated toward zero.
  const QPoint d = punto - m_Plotter->PuntoTrascinamento;
  // The anchor then moves to the present point, so each step is halved by itself: a step of (5,
  // -3) shifts the view by (2, -1), a step of one pixel by 0.
  m_Plotter->OrigineVista += QPoint(d.x() / 2, d.y() / 2);
  m_Plotter->PuntoTrascinamento = punto;
  m_Plotter->Pulisci();
}

bool CPaginaTornio::OnSetCursor(QPoint punto) {
  if (!SulPlotter(punto)) return false;
  Cursore(m_Plotter->Trascinamento ? m_Plotter->CursoreTrascina
          : m_bMisura              ? m_Plotter->CursoreMisura
                                   : m_Plotter->CursoreNormale);
  return true;
}

void CPaginaTornio::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // At a press buttons() already includes the button pressed, so a left or right press arrives
  // here with flags other than 0.
  const unsigned flags = Pulsanti(event->buttons());
  if (event->button() == Qt::LeftButton) OnLButtonDown(flags, p);
  if (event->button() == Qt::RightButton) OnRButtonDown(flags, p);
  CPagina::mousePressEvent(event);
}

void CPaginaTornio::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  const unsigned flags = Pulsanti(event->buttons());
  if (event->button() == Qt::LeftButton) OnLButtonUp(flags, p);
  if (event->button() == Qt::RightButton) OnRButtonUp(flags, p);
  CPagina::mouseReleaseEvent(event);
}

void CPaginaTornio::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  OnMouseMove(Pulsanti(event->buttons()), p);
  // Off the plotter the page gives up its own cursor and shows its parent's again.
  if (!OnSetCursor(p)) unsetCursor();
  CPagina::mouseMoveEvent(event);
}

// The plotter's captions and scale, the process's trace file, its shift cleared.
void CPaginaTornio::ImpostaGrafica(const CProcessoDati& processo, const std::string& nomeProgramma,
                                   double scala) {
  if (!m_Plotter) return;
  m_Plotter->TestoProcesso(processo.NomeProcesso);
  m_Plotter->TestoPartProgram(nomeProgramma);
  m_Plotter->Scala = scala;
  const std::string traccia =
      m_pDatiGlobali->m_strPathUtente.Str() + processo.NomeProcesso + ".BIN";
  const win32::MappedPath host = win32::MapWindowsPath(traccia);
  // A path that cannot be mapped empties FileTraccia, so the former process's trace is not kept
  // under the new name. Process TORNIO gives TORNIO.BIN in the user folder.
  m_Plotter->FileTraccia = host.ok ? host.hostPath : std::string();
  m_Plotter->Compensa(0.0, 0);
}

void CPaginaTornio::CancellaGrafica() {
  if (m_Plotter) m_Plotter->Clean();
}

// C linkage and default visibility keep the plain name Open in the library's symbols. The caller
// receives a page from new and has to see to its deletion.
TORNIO_EXPORT CPagina* Open(CDatiGlobali* datiGlobali, const char* modulo) {
  return new CPaginaTornio(datiGlobali, modulo);
}
