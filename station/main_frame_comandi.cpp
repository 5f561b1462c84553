// The frame's keyboard commands (WM_USER+2): overrides, panel keys, environment and page,
// batch files; the clock's refresh of the status and the power keys.
#include <QApplication>
#include <algorithm>
#include <cmath>

#include "hmibase/pagina.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"
#include "station/ambienti.h"
#include "station/dialoghi_stazione.h"
#include "station/dlg_valori.h"
#include "station/main_frame.h"
#include "station/risorse_stazione.h"
#include "station/stato_stazione.h"
#include "station/stringhe.h"
#include "station/vista_principale.h"

namespace {

// A signed 8-bit step carried in a byte.
int Passo(intptr_t lParam) {
  if (lParam < 128) return static_cast<int>(lParam);
  return static_cast<int16_t>(lParam - 256);
}

// Clamped only on the side of the step.
int Applica(int value, int step) {
  const int next = value + step;
  if (step > 0) return std::min(next, 100);
  return std::max(next, 0);
}

double Percento(intptr_t thousandths) {
  return std::clamp(static_cast<double>(thousandths) * 0.001, 0.0, 100.0);
}

// Panel key codes.
enum PannelloTasto : int {
  kPrimoAmbiente = 88,
  kReset = 107,
  kStart = 110,
  kHold = 113,
  kAmbienteSuccessivo = 114,
  kPaginaSuccessiva = 115,
};

}  // namespace

intptr_t CMainFrame::OnComandoTastiera(uintptr_t wParam, intptr_t lParam) {
  switch (static_cast<ComandoTastiera>(wParam)) {
    case ComandoTastiera::Speed:
      Step(Passo(lParam), true);
      break;
    case ComandoTastiera::Feed:
      Step(Passo(lParam), false);
      break;
    case ComandoTastiera::Tasto:
      TastoPannello(static_cast<int>(lParam));
      break;
    case ComandoTastiera::AbsSpeed: {
      const double value = Percento(lParam);
      if (value == m_dUltimaSpeedAssoluta) break;
      m_dUltimaSpeedAssoluta = value;
      const int whole = static_cast<int>(value);
      if (whole != m_nSpeed) {
        m_nSpeed = whole;
        ScriviSpeed();
      }
      int error = 0;
      if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
        server->ChangeDinamicParameterSpeedSystem(value, &error);
      break;
    }
    case ComandoTastiera::AbsFeed:
      FeedAssoluto(Percento(lParam));
      break;
    case ComandoTastiera::FeedPercento: {
      const int value = static_cast<int>(std::clamp<intptr_t>(lParam, 0, 100));
      if (value != m_sliderFeed->value()) ImpostaFeed(value);
      break;
    }
    case ComandoTastiera::Pagina: {
      CAmbiente* env = m_pApp->m_pAmbienteCorrente;
      if (env == nullptr) break;
      m_pApp->DisattivaPaginaCorrente();
      const int pages = static_cast<int>(env->m_arrayPagineVisualizzate.size());
      const int index = lParam >= 0 && lParam < pages ? static_cast<int>(lParam) : 0;
      env->m_nPaginaCorrente = static_cast<WORD>(index);
      m_wndOutlookBar->SetHighlightItem(index);
      m_wndOutlookBar->Invalida();
      m_pApp->m_pPaginaCorrente = index < pages ? env->m_arrayPagineVisualizzate[index] : nullptr;
      m_pApp->AttivaPaginaCorrente();
      break;
    }
    case ComandoTastiera::Ambiente: {
      const intptr_t envs = static_cast<intptr_t>(m_pApp->m_arrayAmbientiVisualizzati.size());
      if (lParam < 0 || lParam >= envs) break;
      m_pApp->m_nAmbienteCorrente = static_cast<WORD>(lParam);
      m_wndOutlookBar->SetSelFolder(static_cast<int>(lParam));
      break;
    }
    case ComandoTastiera::Menu:
      m_wndBarraTastiSK->SelezionaMenu(static_cast<int>(std::clamp<intptr_t>(lParam, -1, 1 << 20)));
      break;
    case ComandoTastiera::Utente:
      ApplicaLivelloUtente(static_cast<int>(lParam));
      break;
    case ComandoTastiera::EseguiApp:
      EseguiBatch(static_cast<int>(lParam));
      break;
    case ComandoTastiera::ChiudiTastiera:
      ChiudiTastiera(lParam);
      break;
    default:  // 3, 4, 6, 8 and unknown codes
      break;
  }
  return 0;
}

void CMainFrame::Step(int passo, bool velocita) {
  const int current = velocita ? m_nSpeed : m_sliderFeed->value();
  const int next = Applica(current, passo);
  if (next == current) return;
  if (!velocita) {
    ImpostaFeed(next);
    return;
  }
  m_nSpeed = next;
  ScriviSpeed();
  int error = 0;
  if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
    server->ChangeDinamicParameterSpeedSystem(next, &error);
}

void CMainFrame::ImpostaFeed(int valore) {
  m_sliderFeed->setValue(valore);
  m_labelFeed->setText(QString("Feed %1%").arg(valore));
  int error = 0;
  if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
    server->ChangeDinamicParameterSystem(0, 0, 0, valore, 100, 100, &error);
}

void CMainFrame::FeedAssoluto(double valore) {
  if (valore == m_dUltimoFeedAssoluto) return;
  m_dUltimoFeedAssoluto = valore;
  const int whole = static_cast<int>(valore);
  if (whole != m_sliderFeed->value()) {
    m_sliderFeed->setValue(whole);
    m_labelFeed->setText(QString("Feed %1%").arg(whole));
  }
  int error = 0;
  if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
    server->ChangeDinamicParameterSystem(0, 0, 0, valore, 100, 100, &error);
  if (m_pApp->m_nDisabilitaFeedSeVariataDaPLC != 0) m_sliderFeed->setEnabled(false);
}

void CMainFrame::TastoPannello(int codice) {
  switch (codice) {
    case kPrimoAmbiente:
    case kReset:
    case kStart:
    case kHold:
    case kAmbienteSuccessivo:
    case kPaginaSuccessiva:
      break;
    default:
      return;  // the latch stays as it is
  }
  // The panel sends each key going down and coming up: every other message acts.
  if (m_nLatch != 0) {
    m_nLatch = 0;
    return;
  }
  m_nLatch = static_cast<WORD>(codice);
  auto& envs = m_pApp->m_arrayAmbientiVisualizzati;
  switch (codice) {
    case kPrimoAmbiente:
      if (envs.empty()) return;
      envs.front()->m_nPaginaCorrente = 0;
      m_pApp->m_nAmbienteCorrente = 0;
      m_wndOutlookBar->SetSelFolder(0, false);
      break;
    case kReset:
      if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer) server->SystemCommand(3);
      break;
    case kStart:
      OnTastoStart();
      break;
    case kHold:
      OnTastoHold();
      break;
    case kAmbienteSuccessivo:
      if (envs.empty()) return;
      m_pApp->m_nAmbienteCorrente =
          static_cast<WORD>((m_pApp->m_nAmbienteCorrente + 1) % envs.size());
      m_wndOutlookBar->SetSelFolder(m_pApp->m_nAmbienteCorrente);
      break;
    case kPaginaSuccessiva:
      PaginaSuccessiva();
      break;
  }
}

void CMainFrame::PaginaSuccessiva() {
  CAmbiente* env = m_pApp->m_pAmbienteCorrente;
  if (env == nullptr) return;
  const size_t pages = env->m_arrayPagineVisualizzate.size();
  m_pApp->DisattivaPaginaCorrente();
  env->m_nPaginaCorrente = pages == 0 ? 0 : static_cast<WORD>((env->m_nPaginaCorrente + 1) % pages);
  m_wndOutlookBar->SetHighlightItem(env->m_nPaginaCorrente);
  m_wndOutlookBar->Invalida();
  m_pApp->m_pPaginaCorrente =
      pages == 0 ? nullptr : env->m_arrayPagineVisualizzate[env->m_nPaginaCorrente];
  m_pApp->AttivaPaginaCorrente();
}

void CMainFrame::EseguiBatch(int numero) {
  CString file;
  file.Format("%sVelomarchExecuteApp%d.bat", m_pApp->m_pDatiGlobali->m_strPathSistema.GetString(),
              numero);
  const win32::MappedPath path = win32::MapWindowsPath(file.Str());
  const std::string host = path.ok ? path.hostPath : file.Str();
  // /bin/sh with the path as its one argument: never a command line.
  const auto& spawn = m_pApp->Servizi().avviaProcesso;
  if (spawn)
    spawn({"/bin/sh", host});
  else
    AvviaProcesso({"/bin/sh", host});
}

namespace {
// Panes 2, 3 and 4: the sample-error count, the sample time and the used time.
constexpr int kEtichettePannelli[3] = {IDS_ERRORI_CAMPIONE, IDS_TEMPO_CAMPIONE, IDS_TEMPO_USATO};
}  // namespace

// The catalogue's text is not a format: its "%d" and "%%" are replaced, nothing else read.
std::string CMainFrame::TestoSpeed(const CString& formato, int percento) {
  std::string text = formato.Str();
  if (const size_t at = text.find("%d"); at != std::string::npos)
    text.replace(at, 2, std::to_string(percento));
  if (const size_t at = text.find("%%"); at != std::string::npos) text.replace(at, 2, "%");
  return text;
}

void CMainFrame::ScriviSpeed() {
  ScriviStato(CString(TestoSpeed(m_pApp->CaricaStringa(IDS_SPEED), m_nSpeed)), 1);
}

void CMainFrame::ScriviPannello(int pannello, const char* valore) {
  const CString label = m_pApp->CaricaStringa(kEtichettePannelli[pannello - 2]);
  m_wndStatusBar->SetPaneText(pannello, CString(label.Str() + " " + valore));
}

void CMainFrame::EtichettePannelli() {
  // Wide enough for their label and the widest value they show.
  const char* widest[3] = {"999999", "99.999 s", "99.999 s"};
  m_wndStatusBar->AdattaPannello(1, CString(TestoSpeed(m_pApp->CaricaStringa(IDS_SPEED), 100)));
  for (int pane = 2; pane <= 4; ++pane) {
    const CString label = m_pApp->CaricaStringa(kEtichettePannelli[pane - 2]);
    m_wndStatusBar->AdattaPannello(pane, CString(label.Str() + " " + widest[pane - 2]));
    ScriviPannello(pane, "---");
  }
}

void CMainFrame::StatoSconosciuto() {
  m_wndStatusBar->Indicatori().Sconosciuto();
  for (CTastoLed* key : {m_tastoPower, m_tastoStart, m_tastoHold})
    if (key) key->AccendiTasto(false);
  for (int pane = 2; pane <= 4; ++pane) ScriviPannello(pane, "---");
}

void CMainFrame::AggiornaOrologio() {
  m_timer.KillTimer(kTimerOrologio);
  const win32::LocalTime now = win32::CurrentClock().Now();
  CString text;
  if (now.day != m_ultimaData.day || now.month != m_ultimaData.month) {
    text.Format("%02d/%02d/%d", now.day, now.month, now.year);
    m_wndStatusBar->SetPaneText(5, text);
    m_ultimaData = now;
  }
  text.Format("%02d:%02d:%02d", now.hour, now.minute, now.second);
  m_wndStatusBar->SetPaneText(6, text);

  int status = 0, errors = 0;
  double sample = 0.0, used = 0.0;
  IVelomarch* server = m_pApp->m_pDatiGlobali ? m_pApp->m_pDatiGlobali->m_pServer : nullptr;
  ++m_nChiamateInformazioni;
  // A server that does not answer shows "unknown", never a state it did not report.
  bool answered =
      server != nullptr && server->GetInformations(&status, &errors, &sample, &used) == com::S_OK;
  if (!answered && (server != nullptr || m_bServerPerso)) {
    // Lost: said once; every tick then asks the bus for a server (it starts one).
    if (!m_bServerPerso) {
      m_bServerPerso = true;
      m_pVisualizzatoreMsg->VisualizzaMessaggio(m_pApp->CaricaStringa(IDS_SERVER_PERSO));
    }
    if (m_pApp->RiconnettiServer()) {
      m_bServerPerso = false;
      // A new server: the machine is off and no axis is referenced.
      m_pVisualizzatoreMsg->VisualizzaMessaggio(m_pApp->CaricaStringa(IDS_SERVER_RIPARTITO));
      server = m_pApp->m_pDatiGlobali->m_pServer;
      answered = server != nullptr &&
                 server->GetInformations(&status, &errors, &sample, &used) == com::S_OK;
    }
  }
  if (m_pApp->m_pDatiGlobali) m_pApp->m_pDatiGlobali->m_bMacchinaInHold = answered && (status & 2);
  if (!answered) {
    StatoSconosciuto();
  } else {
    const bool servo = status & 1;
    bool hold = status & 2, run = status & 4;
    // The page's process, when it shows one, is what the operator runs: its cycle lights the
    // lamps, held by its own keys or by the machine's hold (bit 1, the server's hold state,
    // which rises with the frame's Hold key); bit 2 does not tell a head's run (the core sets it
    // at rest too, while an axis handle is open and nothing is held).
    // A page that shows none (the toolpath page) leaves them to the first page that shows one.
    bool inCorso = false, inHold = false;
    const CVocePagina* voce = m_pApp->m_pPaginaCorrente;
    bool shown = voce && voce->m_pPagina && voce->m_pPagina->StatoCiclo(&inCorso, &inHold);
    for (const CPagina* page : m_pApp->m_pDatiGlobali->m_arrayPagine) {
      if (shown) break;
      shown = page && page->StatoCiclo(&inCorso, &inHold);
    }
    if (shown) {
      hold = inCorso && (inHold || (status & 2) != 0);
      run = inCorso && !hold;
    }
    m_wndStatusBar->Indicatori().Aggiorna(servo, hold, run);
    if (m_pApp->m_bTastiPotenza) {
      m_tastoPower->AccendiTasto(servo);
      m_tastoStart->AccendiTasto(run);
      m_tastoHold->AccendiTasto(hold);
    }
    // The server answers both times in seconds.
    text.Format("%d", errors);
    ScriviPannello(2, text.Str().c_str());
    text.Format("%.3lf s", sample);
    ScriviPannello(3, text.Str().c_str());
    text.Format("%.3lf s", used);
    ScriviPannello(4, text.Str().c_str());
  }
  m_timer.SetTimer(kTimerOrologio, 1000);
}

void CMainFrame::OnTastoPower() {
  IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer;
  if (server == nullptr) return;
  int status = 0, errors = 0;
  double sample = 0.0, used = 0.0;
  // Without an answer the servo's state is not known: nothing is sent.
  if (server->GetInformations(&status, &errors, &sample, &used) != com::S_OK) return;
  server->SystemCommand((status & 1) ? 1 : 2);
}

void CMainFrame::OnTastoStart() {
  // A cycle the shown page holds is resumed by the page, which knows whose hold holds it (the
  // machine's or its head's own: the machine's cycle start does not lift a head's hold).
  const CVocePagina* voce = m_pApp->m_pPaginaCorrente;
  if (voce && voce->m_pPagina && voce->m_pPagina->RiprendiCiclo()) return;
  int error = 0;
  com::VARIANT none;
  m_pApp->m_pDatiGlobali->m_bMacchinaInHold = false;
  if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
    server->SubSystemCommand(1, com::BSTR("CYCLESTART"), com::BSTR(""), 0, &none, &error);
}

void CMainFrame::OnTastoHold() {
  int error = 0;
  com::VARIANT none;
  if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
    server->SubSystemCommand(1, com::BSTR("HOLD"), com::BSTR(""), 0, &none, &error);
}

void CMainFrame::ChiudiTastiera(intptr_t lParam) {
  CDlgInputTastiera* dialog = m_pApp->m_pDlgInputTastiera;
  if (dialog == nullptr) return;
  dialog->Chiudi(static_cast<double>(lParam) * 0.001);
  delete dialog;  // the pointer clears itself
}

void CMainFrame::OnVisualizzaValori() {
  if (m_pApp->m_pDlgValori) return;
  // Over a modal dialog (the users') it could not be used: one dialog at a time.
  if (QApplication::activeModalWidget() != nullptr) return;
  // The grid runs any automation instruction: only from the highest level.
  if (m_pApp->m_nLivelloUtente < m_pApp->m_pDatiGlobali->m_nLivelloMassimo) return;
  mfc::ResourceScope scope(m_pApp->m_hRisorse ? m_pApp->m_hRisorse : RisorseStazione());
  auto* dialog = new CDlgValori(this, m_pApp->m_pDatiGlobali.get());
  m_pApp->m_pDlgValori = dialog;
  dialog->Crea();
}

bool CMainFrame::OnCambiaLingua() {
  mfc::ResourceScope scope(m_pApp->m_hRisorse ? m_pApp->m_hRisorse : RisorseStazione());
  CDlgLingua dialog(this, m_pApp->m_pDatiGlobali.get());
  if (dialog.DoModal() != mfc::IDOK || dialog.m_strScelta == dialog.m_strLetta) return false;
  mfc::MessageBox(this, m_pApp->CaricaStringa(IDS_CAMBIO_LINGUA), "VelomarchStation",
                  mfc::MB_OK | mfc::MB_ICONINFORMATION);
  return true;
}

void CMainFrame::OnInformazioni() {
  mfc::ResourceScope scope(m_pApp->m_hRisorse ? m_pApp->m_hRisorse : RisorseStazione());
  CDlgInformazioni dialog(this);
  dialog.DoModal();
}

bool CMainFrame::OnComando(int id) {
  switch (id) {
    case 32771:
      OnGestioneUtenti();
      return true;
    case 32772:
    case 32773:
      OnCambiaUtente();
      return true;
    case 32774:
      ApriTastieraVideo(m_pApp->Servizi().avviaProcesso);
      return true;
    case 32775:
      OnVisualizzaValori();
      return true;
    case 32776:
      OnCambiaLingua();
      return true;
    case 57664:
      OnInformazioni();
      return true;
    case 57665:
      // The exit closes through the closing rules.
      close();
      return true;
    default:
      return false;
  }
}
