/*
 * Builds the operator's main window, lays out its bars and pages, and routes page choices, posted
 * messages, menu commands and closing. The constructor only stores the application pointer; Crea
 * makes the parts and must succeed before the other methods are used, since several use the bars
 * without a null test. Page choices come back from the outlook bar to OnSelezionePagina, which
 * swaps the current page held in m_pApp; messages enter through event(), and menu commands are
 * queued by AccodaComando. State shared with the rest of the station sits in m_pApp and its
 * m_pDatiGlobali, which the destructor still reads.
 */
#include "station/main_frame.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "hmibase/helpers.h"
#include "hmibase/log.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "station/log_giornaliero.h"
#include "station/logo_filtro.h"
#include "station/messaggi_attivi.h"
#include "station/registro_stazione.h"
#include "station/risorse_stazione.h"
#include "station/stato_stazione.h"
#include "station/stringhe.h"
#include "station/utenti.h"
#include "station/vista_principale.h"

namespace {

constexpr int kLarghezza = 1024;
constexpr int kAltezza = 768;
constexpr int kIdOutlookBar = 101;
constexpr int kIdBarraTastiSK = 102;
constexpr int kIdStatusBar = 0xE801;
constexpr int kIdPulsanteMessaggi = 256;
constexpr int kIdPower = 257, kIdStart = 258, kIdHold = 259, kIdFeed = 260;

// A key calls a plain function with one long, so the frame's address travels as that long;
// CreaPannelloComandi hands over both.
void Power(long frame) { reinterpret_cast<CMainFrame*>(frame)->OnTastoPower(); }
void Start(long frame) { reinterpret_cast<CMainFrame*>(frame)->OnTastoStart(); }
void Hold(long frame) { reinterpret_cast<CMainFrame*>(frame)->OnTastoHold(); }

// A missing key reads as "-999": the default 1 is then written to the file, where it can be
// edited, and minimising is allowed. A present value allows it only when it reads as 1, so "0",
// "2" or a text without a number turns it off.
bool MinimizzazioneAbilitata(const CString& file) {
  char buffer[16] = {};
  win32::GetPrivateProfileString(kSezioneGenerale, "AbilitaMinimizzazione", "-999", buffer,
                                 sizeof buffer, file);
  if (std::string(buffer) == "-999") {
    win32::WritePrivateProfileString(kSezioneGenerale, "AbilitaMinimizzazione", "1", file);
    return true;
  }
  return std::atoi(buffer) == 1;
}

}  // namespace

CMainFrame::CMainFrame(CStatoStazione* app)
    : QWidget(nullptr),
      m_timer([this](int id) {
        if (id == kTimerOrologio) AggiornaOrologio();
      }),
      m_pApp(app) {}

CMainFrame::~CMainFrame() {
  m_timer.KillTimer(kTimerOrologio);
  // The message line is a child widget and dies with the frame, so the shared pointer to it is
  // cleared here.
  if (m_pApp && m_pApp->m_pDatiGlobali) m_pApp->m_pDatiGlobali->m_pVisualizzatoreMsg = nullptr;
}

// Runs once, in a fixed order: the bars come before the pages that fill them, and the soft-key
// menus before the layout that depends on them. It needs m_pApp and m_pDatiGlobali to be set. A
// page that cannot be created ends it early with false, before the clock timer is started.
bool CMainFrame::Crea() {
  CDatiGlobali& dati = *m_pApp->m_pDatiGlobali;
  // The window: 1024 x 768 in the middle of the screen, no close button; minimise only when
  // the settings allow it.
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (MinimizzazioneAbilitata(dati.m_strFileSistemaCNF)) flags |= Qt::WindowMinimizeButtonHint;
  setWindowFlags(flags);
  resize(kLarghezza, kAltezza);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // On a 1920 x 1080 screen the corner lands at (448, 156).
    move((area.width() - kLarghezza) / 2, (area.height() - kAltezza) / 2);
    // A larger screen (in both directions) holds it maximised (the geometry too, for a
    // display without a window manager to do it).
    const QRect available = screen->availableGeometry();
    // Both sides must be strictly larger: 1280 x 1024 is maximised, 1024 x 1280 keeps the fixed
    // size.
    if (available.width() > kLarghezza && available.height() > kAltezza) {
      setGeometry(available);
      setWindowState(windowState() | Qt::WindowMaximized);
    }
  }
  setWindowTitle("VelomarchStation");
  CreaMenu();

  m_pVistaPrincipale = new CVistaPrincipale(this);
  mfc::SetDlgCtrlID(m_pVistaPrincipale, mfc::AFX_IDW_PANE_FIRST);

  m_wndStatusBar = new CBarraStato(this);
  mfc::SetDlgCtrlID(m_wndStatusBar, kIdStatusBar);
  m_wndStatusBar->Indicatori().Crea(m_wndStatusBar, 5, 1);
  EtichettePannelli();

  m_wndBarraDestra = new QWidget(this);
  m_wndBarraDestra->setAutoFillBackground(true);
  m_btnMenu = new QPushButton("Menu", m_wndBarraDestra);
  mfc::SetDlgCtrlID(m_btnMenu, 1000);
  m_btnMenu->setGeometry(mfc::DluRect(4, 6, 29, 20));
  m_btnSK = new QPushButton("SK", m_wndBarraDestra);
  mfc::SetDlgCtrlID(m_btnSK, 1001);
  m_btnSK->setGeometry(mfc::DluRect(34, 6, 29, 20));
  m_wndOutlookBar = new mfc::OutlookBar(m_wndBarraDestra);
  mfc::SetDlgCtrlID(m_wndOutlookBar, kIdOutlookBar);
  m_wndOutlookBar->SetImageList(&m_pApp->m_immaginiPagine);
  // The outlook bar reports through this callback, which uses the frame and must not be called
  // after the frame is gone.
  m_wndOutlookBar->SetOwner([this](uintptr_t w, intptr_t l) { return OnSelezionePagina(w, l); });
  m_wndBarraTastiSK = new CBarraTastiSK(m_wndBarraDestra, &dati);
  mfc::SetDlgCtrlID(m_wndBarraTastiSK, kIdBarraTastiSK);
  // The soft-key bar shares its place with the outlook bar, so it starts hidden and disabled;
  // OnMostraTastiSK swaps the two.
  m_wndBarraTastiSK->hide();
  m_wndBarraTastiSK->setEnabled(false);
  QObject::connect(m_btnMenu, &QPushButton::clicked, this, [this] { OnMostraMenu(); });
  QObject::connect(m_btnSK, &QPushButton::clicked, this, [this] { OnMostraTastiSK(); });

  m_wndBarraAlta = new QWidget(this);
  CreaPannelloComandi();

  // 12: the initial overrides.
  int error = 0;
  // The fourth argument is the feed, here 100 to agree with the slider's first position. The
  // station also starts without a server.
  if (dati.m_pServer) dati.m_pServer->ChangeDinamicParameterSystem(0, 0, 0, 100, 100, 100, &error);

  if (!CreaPagine()) return false;
  // The first environment's first page; an environment without pages leaves the home view.
  if (!m_pApp->m_arrayAmbienti.empty()) {
    CAmbiente* first = m_pApp->m_arrayAmbienti.front().get();
    m_pApp->m_pAmbienteCorrente = first;
    // AttivaPaginaCorrente takes no argument, so the current environment and page must be in place
    // before the call.
    m_pApp->m_pPaginaCorrente =
        first->m_arrayPagine.empty() ? nullptr : first->m_arrayPagine.front().get();
    m_pApp->AttivaPaginaCorrente();
    m_pApp->m_nAmbienteCorrente = 0;
    m_wndOutlookBar->SetSelFolder(0);
  }
  // 15: the icon.
  CString iconFile;
  QIcon icon;
  if (LeggiTestoStazione(kChiaveStazione, "Icona", &iconFile)) {
    const win32::MappedPath path = win32::MapWindowsPath(iconFile.Str());
    if (path.ok) icon = QIcon(QString::fromStdString(path.hostPath));
    // An icon made from a file name is not null even when the file cannot be read, but it then
    // offers no sizes. Resetting it lets the null test below choose the built-in icon.
    if (icon.availableSizes().isEmpty()) icon = QIcon();
  }
  if (icon.isNull()) icon = RisorseStazione()->Icon(IDI_STAZIONE);
  setWindowIcon(icon);
  ScriviSpeed();
  // 18: without an exit, "&Esci" and the separator above it go.
  if (m_pApp->m_bHideExit) {
    QMenu* file = m_wndMenu->actions().front()->menu();
    const QList<QAction*> items = file->actions();
    for (int position : {3, 2}) {
      if (position < items.size()) file->removeAction(items[position]);
    }
  }
  CString title;
  if (LeggiTestoStazione(kChiaveStazione, "Titolo", &title))
    setWindowTitle(mfc::ToQString(title.Str()));
  // AggiornaOrologio stops this timer on entry and starts it again at its end, so a slow server
  // answer does not pile up ticks.
  m_timer.SetTimer(kTimerOrologio, 1000);
  // The maximum is only ever raised here. OnVisualizzaValori compares the user's level with it, so
  // a maximum below the highest user's would open the values dialog to lower levels.
  dati.m_nLivelloMassimo = std::max(dati.m_nLivelloMassimo, LivelloMassimoUtenti());
  // Must come before RecalcLayout, which reads m_bMenuTastiPresenti to place the outlook bar.
  CaricaMenuTasti();
  ApplicaLivelloUtente(1);
  ScriviLog(m_pApp->CaricaStringa(IDS_INIZIATO));
  RecalcLayout();
  return true;
}

void CMainFrame::CreaMenu() {
  m_wndMenu = new QMenuBar(this);
  const auto item = [this](QMenu* menu, const char* text, int id) {
    QAction* action = menu->addAction(QString::fromUtf8(text));
    action->setData(id);
    QObject::connect(action, &QAction::triggered, this, [this, id] { AccodaComando(id); });
  };
  QMenu* file = m_wndMenu->addMenu("&File");
  item(file, "&Cambia utente", 32772);
  if (TastieraVideoConfigurata()) item(file, "&Tastiera", 32774);
  file->addSeparator();
  item(file, "&Esci", 57665);
  item(m_wndMenu->addMenu("&Opzioni"), "Cambia &lingua", 32776);
  item(m_wndMenu->addMenu("&?"), "Infor&mazioni su VelomarchStation...", 57664);
}

void CMainFrame::AccodaComando(int id) {
  // The command runs on a later turn of the event loop; if the frame is destroyed before that,
  // this pointer reads null and the command is dropped.
  QPointer<CMainFrame> frame = this;
  QMetaObject::invokeMethod(
      this,
      [frame, id] {
        if (frame) frame->OnComando(id);
      },
      Qt::QueuedConnection);
}

// Fills the top bar with the message line, then either the three power keys or a logo in the same
// place, then the feed slider with its label. Parts that the settings leave out keep their null
// pointer, which is why RecalcLayout tests each one.
void CMainFrame::CreaPannelloComandi() {
  CDatiGlobali& dati = *m_pApp->m_pDatiGlobali;
  m_wndPannello = new QWidget(m_wndBarraAlta);
  m_pVisualizzatoreMsg = new CVisualizzatoreMsg(m_wndPannello);
  mfc::SetDlgCtrlID(m_pVisualizzatoreMsg, 0xFFFF);
  m_pVisualizzatoreMsg->m_pDatiGlobali = &dati;
  m_pVisualizzatoreMsg->VisualizzaMessaggio(kMessaggioAssiNonAzzerati);
  dati.m_pVisualizzatoreMsg = m_pVisualizzatoreMsg;
  if (m_pApp->m_bGestioneErrori) {
    m_pulsanteMessaggi = new CPulsante(m_pVisualizzatoreMsg);
    mfc::SetDlgCtrlID(m_pulsanteMessaggi, kIdPulsanteMessaggi);
    // The function and its argument go in as a pair: ScorriMessaggi gets the application, not the
    // frame, as its long.
    m_pulsanteMessaggi->AssegnaFunzione(reinterpret_cast<void*>(&ScorriMessaggi),
                                        reinterpret_cast<long>(m_pApp));
  }
  if (m_pApp->m_bTastiPotenza) {
    // One row per key. The first field is the address of the member pointer, so the loop below
    // creates the key and stores it in m_tastoPower, m_tastoStart or m_tastoHold.
    struct Key {
      CTastoLed** key;
      int id;
      COLORREF lit, unlit;
      const char *litText, *unlitText;
      void (*action)(long);
    };
    const Key keys[] = {
        {&m_tastoPower, kIdPower, 0xFF0000, 0x7F0000, "OFF", "Power", Power},
        {&m_tastoStart, kIdStart, 0x00FF00, 0x007F00, "Start", "Start", Start},
        {&m_tastoHold, kIdHold, 0x00FFFF, 0x007F7F, "Hold", "Hold", Hold},
    };
    for (const Key& k : keys) {
      *k.key = new CTastoLed(m_wndPannello);
      mfc::SetDlgCtrlID(*k.key, k.id);
      (*k.key)->SetColoriTestoLed(k.lit, k.unlit, k.litText, k.unlitText);
      (*k.key)->AssegnaFunzione(reinterpret_cast<void*>(k.action), reinterpret_cast<long>(this));
    }
  } else {
    const QImage logo = mfc::LoadBitmapFile("Logo.bmp");
    if (!logo.isNull()) {
      m_logo = new QLabel(m_wndPannello);
      mfc::SetDlgCtrlID(m_logo, 0xFFFF);
      m_logo->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      m_logo->setPixmap(QPixmap::fromImage(logo));
      // Ends at x = 170, just before the message line, which RecalcLayout starts at 175.
      m_logo->setGeometry(5, 0, 165, 40);
    }
  }
  m_sliderFeed = new CSliderLed(m_wndPannello);
  mfc::SetDlgCtrlID(m_sliderFeed, kIdFeed);
  m_sliderFeed->setOrientation(Qt::Horizontal);
  m_sliderFeed->setRange(0, 100);
  m_sliderFeed->setTickInterval(10);
  m_sliderFeed->setTickPosition(QSlider::TicksAbove);
  m_sliderFeed->setValue(100);
  m_labelFeed = new QLabel("Feed 100%", m_wndPannello);
  mfc::SetDlgCtrlID(m_labelFeed, kIdFeed);
  m_labelFeed->setFont(mfc::MakeFont("Arial", 12));
  m_labelFeed->setAlignment(Qt::AlignLeft | Qt::AlignTop);  // a static's text starts at its top
  m_sliderFeed->m_pFinestraCollegata = m_labelFeed;
  // The operator's moves of the slider.
  QObject::connect(m_sliderFeed, &QSlider::sliderMoved, this, [this](int position) {
    m_labelFeed->setText(QString("Feed %1%").arg(position));
    int error = 0;
    if (IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer)
      server->ChangeDinamicParameterSystem(0, 0, 0, position, 100, 100, &error);
  });
}

bool CMainFrame::CreaPagine() {
  // Counts on across the folders while position restarts in each: with environments of 2 and 3
  // pages the items are 0, 1 and then 2, 3, 4.
  int item = 0;
  for (const auto& ambiente : m_pApp->m_arrayAmbienti) {
    const int folder = m_wndOutlookBar->AddFolder(Traduci(ambiente->m_strNome));
    int position = 0;
    for (const auto& voce : ambiente->m_arrayPagine) {
      m_wndOutlookBar->InsertItem(folder, position++, Traduci(voce->Titolo()), item++);
      // An entry holds either an HTML page or a native one. The HTML page is adopted by the frame
      // and starts loading, and its result is not looked at; only a native page whose Crea answers
      // 0 makes the whole creation fail.
      if (CPaginaHTML* html = voce->m_pPaginaHTML) {
        html->setParent(this);
        mfc::SetDlgCtrlID(html, mfc::AFX_IDW_PANE_HIDDEN);
        html->Navigate(html->m_strURL);
      } else if (voce->m_pPagina->Crea(this) == 0) {
        return false;
      }
    }
  }
  return true;
}

QRect CMainFrame::AreaClient() const {
  const int top = m_wndMenu ? m_wndMenu->sizeHint().height() : 0;
  // With a frame 768 high and a menu bar of 24 this is 744 high, starting at y = 24. The height
  // stops at 0 when the frame is lower than its menu.
  return QRect(0, top, width(), std::max(0, height() - top));
}

// What the top bar, the right bar and the status bar leave over. The sizes must match those in
// RecalcLayout, or the page would overlap a bar or leave a gap.
QRect CMainFrame::RettangoloPannello() const {
  const int statusHeight = CBarraStato::kAltezza;
  const QRect client = AreaClient();
  return QRect(0, client.top() + kAltezzaBarraAlta,
               std::max(0, client.width() - kLarghezzaBarraDestra),
               std::max(0, client.height() - kAltezzaBarraAlta - statusHeight));
}

// Places everything from the current size alone, so it can be called again at any time. Children
// of a bar are placed in that bar's own coordinates, which is why only the frame's direct children
// add the menu height.
void CMainFrame::RecalcLayout() {
  // The layout's sizes are those of the area below the menu bar.
  const QRect client = AreaClient();
  const int top = client.top(), cx = client.width(), cy = client.height();
  const int W = kLarghezzaBarraDestra, H = kAltezzaBarraAlta;
  const int statusHeight = CBarraStato::kAltezza;
  if (m_wndMenu) m_wndMenu->setGeometry(0, 0, cx, top);
  if (m_wndStatusBar) m_wndStatusBar->setGeometry(0, top + cy - statusHeight, cx, statusHeight);
  if (m_wndBarraDestra) m_wndBarraDestra->setGeometry(cx - W, top, W, cy - statusHeight);
  if (m_wndBarraAlta) m_wndBarraAlta->setGeometry(0, top, cx - W, H + 5);
  if (m_wndOutlookBar) {
    // With soft keys the bar starts at 50, leaving room for the Menu and SK buttons; without them
    // it starts at 5. Both end at cy - 30: with cy = 744, 50 + 664 and 5 + 709 both give 714.
    if (m_bMenuTastiPresenti) {
      m_wndOutlookBar->setGeometry(5, 50, W - 10, cy - 80);
      if (m_wndBarraTastiSK) m_wndBarraTastiSK->setGeometry(5, 50, W - 10, cy - 80);
    } else {
      m_wndOutlookBar->setGeometry(5, 5, W - 10, cy - 35);
    }
  }
  if (m_wndPannello) m_wndPannello->setGeometry(0, 5, cx - W, H);
  // Ends at cx - W - 125, three pixels before the slider at cx - W - 122.
  if (m_pVisualizzatoreMsg) m_pVisualizzatoreMsg->setGeometry(175, 0, cx - W - 300, H - 10);
  // The button is a child of the message line, so x counts from that line's left edge: it ends 6
  // pixels before the line's right edge.
  if (m_pulsanteMessaggi) m_pulsanteMessaggi->setGeometry(cx - W - 330, 6, 24, H - 22);
  int x = 5;
  for (CTastoLed* key : {m_tastoPower, m_tastoStart, m_tastoHold}) {
    if (key) key->setGeometry(x, 0, 50, H - 10);
    // Advances for a missing key too, so each key keeps its own place: 5, 60 and 115.
    x += 55;
  }
  if (m_sliderFeed) m_sliderFeed->setGeometry(cx - W - 122, -5, 120, H - 10);
  if (m_labelFeed) m_labelFeed->setGeometry(cx - W - 80, 30, 120, H - 10);
  // The main pane: the current page or the home view.
  if (QWidget* pane = mfc::GetDlgItem(this, mfc::AFX_IDW_PANE_FIRST))
    pane->setGeometry(RettangoloPannello());
}

void CMainFrame::resizeEvent(QResizeEvent*) { RecalcLayout(); }

bool CMainFrame::event(QEvent* event) {
  // A message event ends here even when its number is neither of the two; other events must go on
  // to QWidget, which also delivers resizing and closing.
  if (event->type() == mfc::MessageEvent::Kind()) {
    auto* message = static_cast<mfc::MessageEvent*>(event);
    if (message->Message() == WM_COMANDO_TASTIERA)
      OnComandoTastiera(message->WParam(), message->LParam());
    else if (message->Message() == WM_MESSAGGIO_ALLARME)
      OnMessaggioAllarme(message->WParam(), message->LParam());
    return true;
  }
  return QWidget::event(event);
}

intptr_t CMainFrame::OnMessaggioAllarme(uintptr_t wParam, intptr_t lParam) {
  // lParam carries the message for actions 1 and 2; action 3 does not read it, and other values do
  // nothing.
  switch (wParam) {
    case 1:
      ImpostaMessaggioAttivo(*m_pApp, static_cast<int>(lParam));
      break;
    case 2:
      RimuoviMessaggioAttivo(*m_pApp, static_cast<double>(lParam));
      break;
    case 3:
      RimuoviTuttiMessaggi(*m_pApp);
      break;
    default:
      break;
  }
  return 0;
}

// The exit command calls close(), so the menu and the window system both pass through the rules of
// OnClose.
void CMainFrame::closeEvent(QCloseEvent* event) {
  if (OnClose())
    event->accept();
  else
    event->ignore();
}

// The checks run from the silent one to the question, and the first refusal ends them, so an
// operator is not asked about leaving when the exit is barred anyway. The end is logged only once
// all have passed.
bool CMainFrame::OnClose() {
  if (m_pApp->m_bHideExit) return false;
  IVelomarch* server = m_pApp->m_pDatiGlobali->m_pServer;
  if (!m_pApp->m_bNoPowerOffOnExit && server) {
    // Only the bit of value 8 counts: a status of 9 refuses the exit, a status of 7 goes on to the
    // question.
    int status = 0;
    // A server that cannot answer does not keep the station open.
    if (server->GetSystemStatus(&status) == com::S_OK && (status & 8) != 0) {
      mfc::MessageBox(this, m_pApp->CaricaStringa(IDS_POWER_OFF), "VelomarchStation",
                      mfc::MB_OK | mfc::MB_ICONERROR);
      return false;
    }
  }
  // With m_bNoAskOnExit set the first operand is false, so the box is not even shown. Any answer
  // but Yes keeps the station open.
  if (!m_pApp->m_bNoAskOnExit &&
      mfc::MessageBox(this, m_pApp->CaricaStringa(IDS_USCIRE), "VelomarchStation",
                      mfc::MB_YESNO | mfc::MB_ICONWARNING) != mfc::IDYES)
    return false;
  ScriviLog(m_pApp->CaricaStringa(IDS_TERMINATO));
  return true;
}

void CMainFrame::ScriviLog(const CString& testo) {
  if (!m_pApp->m_bLog) return;
  ScriviLogGiornaliero(m_pApp->m_pDatiGlobali->m_strPathLogErrori, testo);
}

CString CMainFrame::Traduci(const CString& testo) const {
  // The leading :: is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return ::Traduci(m_pApp->m_mappaTraduzioni, m_pApp->m_pDatiGlobali->m_strLingua, testo);
}

void CMainFrame::ScriviStato(const CString& testo, int pannello) {
  if (pannello == 1)
    m_wndStatusBar->SetTestoPannello1(testo, 0xFF0000);
  else
    m_wndStatusBar->SetPaneText(pannello, testo);
}

// Reads the soft-key menus from SFK_CONF.TXT, writing defaults for missing settings, and decides
// whether the SK bar is offered at all. It adds to m_arrayMenu without emptying it first, so it is
// meant for one call per frame.
void CMainFrame::CaricaMenuTasti() {
  const std::string file = m_pApp->m_pDatiGlobali->m_strPathSistema.Str() + "SFK_CONF.TXT";
  char buffer[kMaxCampoSK + 1] = {};
  // Each result is copied out of the shared buffer, so the next read cannot change a string
  // returned earlier.
  const auto read = [&](const char* section, const char* key, const char* missing) {
    win32::GetPrivateProfileString(section, key, missing, buffer, sizeof buffer, file.c_str());
    return std::string(buffer);
  };
  std::string count = read("MenuSK", "NumeroMenuSK", "-999");
  if (count == "-999") {
    win32::WritePrivateProfileString("MenuSK", "NumeroMenuSK", "0", file.c_str());
    count = "0";
  }
  // A negative count or a text without a number becomes 0 and gives no menus; a count above
  // kMaxMenuSK is cut and logged.
  int menus = std::max(0, std::atoi(count.c_str()));
  if (menus > kMaxMenuSK) {
    tavix::LogOnce("count:NumeroMenuSK", "VelomarchStation: NumeroMenuSK " + std::to_string(menus) +
                                             " cut to " + std::to_string(kMaxMenuSK));
    menus = kMaxMenuSK;
  }
  m_bMenuTastiPresenti = false;
  for (int n = 1; n <= menus; ++n) {
    auto menu = std::make_unique<CMenuTasti>();
    const std::string section = "MenuSK_" + std::to_string(n);
    for (int k = 1; k <= kTastiSK; ++k) {
      const std::string line = read(section.c_str(), ("Tasto" + std::to_string(k)).c_str(), "");
      if (line.empty()) continue;
      // The file counts keys from 1 and the array from 0: Tasto1 goes to m_voci[0]. A key with no
      // line keeps its default entry.
      menu->m_voci[static_cast<size_t>(k - 1)] = VoceDaRigaSK(line);
      m_bMenuTastiPresenti = true;
    }
    // A menu without keys is added too, so MenuSK_3 stays the third entry even when MenuSK_2 is
    // empty.
    m_wndBarraTastiSK->m_arrayMenu.push_back(std::move(menu));
  }
  if (m_bMenuTastiPresenti) {
    m_wndBarraTastiSK->SelezionaMenu(1);
    std::string shown = read("MenuSK", "DefaultSK", "-999");
    if (shown == "-999") {
      win32::WritePrivateProfileString("MenuSK", "DefaultSK", "0", file.c_str());
      shown = "0";
    }
    if (std::atoi(shown.c_str()) != 0) OnMostraTastiSK();
    return;
  }
  // Without a single key there is nothing to switch to, so both buttons go and the outlook bar
  // takes their room.
  for (QPushButton* button : {m_btnMenu, m_btnSK}) {
    button->setEnabled(false);
    button->hide();
  }
}

// Both bars lie on the same rectangle, so one is always hidden and disabled as the other is shown;
// OnMostraTastiSK is the mirror image.
void CMainFrame::OnMostraMenu() {
  m_wndOutlookBar->setEnabled(true);
  m_wndOutlookBar->show();
  m_wndBarraTastiSK->setEnabled(false);
  m_wndBarraTastiSK->hide();
}

void CMainFrame::OnMostraTastiSK() {
  m_wndBarraTastiSK->setEnabled(true);
  m_wndBarraTastiSK->show();
  m_wndOutlookBar->setEnabled(false);
  m_wndOutlookBar->hide();
}

// Only notice 1 is a selection; 2 to 4 are answered with 1 and the rest with 0. For a selection,
// lParam is -1 when a folder was chosen, otherwise the index of the page within it. Folder and
// page numbers count the shown entries, not the full lists that CreaPagine walks.
intptr_t CMainFrame::OnSelezionePagina(uintptr_t wParam, intptr_t lParam) {
  if (wParam >= 2 && wParam <= 4) return 1;
  if (wParam != 1) return 0;
  const int folder = m_wndOutlookBar->GetSelFolder();
  auto& shown = m_pApp->m_arrayAmbientiVisualizzati;
  if (folder < 0 || folder >= static_cast<int>(shown.size())) return 0;
  CAmbiente* env = shown[folder];
  m_pApp->m_pAmbienteCorrente = env;
  // Must run while m_pPaginaCorrente still points to the old page, since it takes no argument.
  m_pApp->DisattivaPaginaCorrente();
  const int pages = static_cast<int>(env->m_arrayPagineVisualizzate.size());
  if (lParam == -1) {
    const int index = env->m_nPaginaCorrente;
    // The folder reopens on the page it last showed. If fewer pages are shown now, say 2 with a
    // remembered index of 2, there is no current page.
    m_pApp->m_pPaginaCorrente = index < pages ? env->m_arrayPagineVisualizzate[index] : nullptr;
    m_wndOutlookBar->SetHighlightItem(index);
    m_wndOutlookBar->Invalida();
  } else {
    if (lParam < 0 || lParam >= pages) return 0;
    m_pApp->m_pPaginaCorrente = env->m_arrayPagineVisualizzate[lParam];
    // Remembered per environment, for the next time its folder is chosen.
    env->m_nPaginaCorrente = static_cast<WORD>(lParam);
  }
  m_pApp->AttivaPaginaCorrente();
  return 0;
}
