/*
 * Starts, runs and ends the operator station's application object. InitInstance claims the
 * single-instance socket, loads parameters and language, connects to the server, builds the
 * environments and pages from the registry and then makes the frame; later steps use what earlier
 * ones stored in members. Key events enter through eventFilter, which passes what it does not
 * handle to PreTranslateMessage, where the current page is changed or given the function keys.
 * Connetti and DisconnettiServer keep the server, the sink and the raw pointer in m_pDatiGlobali
 * in step. ExitInstance follows ownership: windows, then modules, then the connection, the data
 * last.
 */
#include "station/app_stazione.h"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTranslator>
#include <cstring>
#include <filesystem>
#include <map>

#include "hmibase/helpers.h"
#include "hmibase/log.h"
#include "hmibase/pagina_ocx.h"
#include "hmibase/stato_processo.h"
#include "hmibase/visualizzatore_msg.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "station/dialoghi_stazione.h"
#include "station/dlg_valori.h"
#include "station/eventi_server.h"
#include "station/logo_filtro.h"
#include "station/main_frame.h"
#include "station/registro_stazione.h"
#include "station/risorse_stazione.h"
#include "station/stringhe.h"
#include "station/utenti.h"
#include "station/vista_principale.h"

namespace {

constexpr const char* kNomeIstanza = "VelomarchStationApp";
// Includes the closing zero, so a setting holds at most 127 characters; a longer one arrives cut.
constexpr DWORD kBufferImpostazioni = 128;
constexpr const char* kMancante = "-999";

// Reads one setting with kMancante as the answer for an absent key, so an empty value still counts
// as present. An absent key with a default is written back, and the file then shows the value in
// use; a null default writes nothing and gives an empty text. A stored value of -999 counts as
// absent too.
CString Impostazione(const CString& file, const char* key, const char* defaultValue) {
  char buffer[kBufferImpostazioni] = {};
  win32::GetPrivateProfileString(kSezioneGenerale, key, kMancante, buffer, kBufferImpostazioni,
                                 file);
  if (std::string(buffer) != kMancante) return buffer;
  if (defaultValue == nullptr) return "";
  win32::WritePrivateProfileString(kSezioneGenerale, key, defaultValue, file);
  return defaultValue;
}

// Bounds a count read from the registry before it drives a loop: 300 is logged and becomes 256,
// while 256 passes unchanged.
DWORD Conta(const char* what, DWORD n) {
  if (n <= kMaxAmbientiPagine) return n;
  tavix::LogOnce(std::string("count:") + what, std::string("VelomarchStation: ") + what + " " +
                                                   std::to_string(n) + " cut to " +
                                                   std::to_string(kMaxAmbientiPagine));
  return kMaxAmbientiPagine;
}

}  // namespace

CMainFrame* CAppStazione::Frame() const { return static_cast<CMainFrame*>(m_pMainFrame.data()); }

CAppStazione::CAppStazione(ServiziStazione servizi) : m_servizi(std::move(servizi)) {}

// Covers an owner that never called ExitInstance; m_bUscita keeps the teardown from running twice.
CAppStazione::~CAppStazione() {
  if (!m_bUscita) ExitInstance();
}

// Falls back to the base resources while m_hRisorse is unset, so a text can be asked for before
// CaricaLinguaStazione has chosen the language.
CString CAppStazione::CaricaStringa(int id) const {
  mfc::ResourceScope scope(m_hRisorse ? m_hRisorse : RisorseStazione());
  return mfc::LoadString(id);
}

// The folder comes from the services, else from XDG_RUNTIME_DIR, else from the temporary
// directory. Only the last adds the user number, because users share that directory: for user 1000
// the name ends in -1000, and two users' stations do not collide.
std::string CAppStazione::PercorsoIstanza() const {
  std::string folder = m_servizi.cartellaIstanza;
  if (folder.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
      folder = runtime;
    } else {
      return (std::filesystem::temp_directory_path() /
              (std::string(kNomeIstanza) + "-" + std::to_string(getuid())))
          .string();
    }
  }
  return (std::filesystem::path(folder) / kNomeIstanza).string();
}

// A running station answers on the socket: this start knocks and ends. A socket nobody
// answers is stale and taken over.
bool CAppStazione::IstanzaSingola() {
  const QString path = QString::fromStdString(PercorsoIstanza());
  {
    // The inner block closes the knocking socket before the path is removed and listened on.
    QLocalSocket knock;
    knock.connectToServer(path);
    if (knock.waitForConnected(1000)) {
      // The connection itself is the signal: RichiamoIstanza never reads this byte.
      knock.write("1", 1);
      knock.waitForBytesWritten(1000);
      knock.disconnectFromServer();
      return false;
    }
  }
  // A local socket leaves its file behind when its process dies, and listen would fail on that
  // file.
  QLocalServer::removeServer(path);
  m_istanza = std::make_unique<QLocalServer>();
  // Set before listen, since the access rights are applied when the socket is created.
  m_istanza->setSocketOptions(QLocalServer::UserAccessOption);
  // A failed listen gives the same answer as a running station: InitInstance ends and
  // m_bPrimaIstanza stays false.
  if (!m_istanza->listen(path)) {
    m_istanza.reset();
    return false;
  }
  connect(m_istanza.get(), &QLocalServer::newConnection, this, [this] { RichiamoIstanza(); });
  return true;
}

// Takes every waiting connection, since one newConnection signal may find several queued. Each is
// counted, also while there is no frame to bring forward.
void CAppStazione::RichiamoIstanza() {
  while (QLocalSocket* socket = m_istanza ? m_istanza->nextPendingConnection() : nullptr) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    ++m_nRichiamiIstanza;
    // Goes on rather than returns, so the remaining connections are still taken from the queue.
    if (m_bUscita || !m_pMainFrame) continue;
    if (m_pMainFrame->isMinimized()) m_pMainFrame->showNormal();
    m_pMainFrame->raise();
    m_pMainFrame->activateWindow();
  }
}

// Leaves m_hRisorse on the base resources unless a language module other than the base one is
// named and loads. A failed load is not reported: the station goes on with the base texts. Needs
// m_strLingua and m_strPathModuli, hence CaricaParametri first.
void CAppStazione::CaricaLinguaStazione() {
  m_hRisorse = RisorseStazione();
  const CString module = NomeModuloLingua(m_pDatiGlobali->m_strLingua, "VelomarchStation.dll");
  if (!(module == "VelomarchStation.dll")) {
    const std::string path =
        (std::filesystem::path(m_pDatiGlobali->m_strPathModuli.Str()) / FileLinguaRcc(module))
            .string();
    std::string error;
    m_linguaStazione = mfc::ResourceModule::LoadLanguage(path, RisorseStazione(), &error);
    if (m_linguaStazione) m_hRisorse = m_linguaStazione.get();
  }
  mfc::AfxSetResourceHandle(m_hRisorse);
}

namespace {

// Qt's texts of the standard buttons (context QPlatformTheme) from the station's catalogue.
class TraduttorePulsanti : public QTranslator {
 public:
  // Copies the texts, so the translator keeps no reference to the application. The keys are Qt's
  // source texts with their ampersands, which translate must match exactly.
  explicit TraduttorePulsanti(const CAppStazione& app) {
    const std::pair<const char*, int> pulsanti[] = {
        {"&Yes", IDS_PULSANTE_SI}, {"&No", IDS_PULSANTE_NO}, {"Cancel", IDS_PULSANTE_ANNULLA}};
    for (const auto& [sorgente, id] : pulsanti) {
      const CString testo = app.CaricaStringa(id);
      // An empty text is left out; translate then finds nothing and Qt goes on to its own wording.
      if (testo.GetLength() > 0) testi_[sorgente] = mfc::ToQString(testo.Str());
    }
  }
  // The base class looks only at loaded translation data, which this class never has, so the map
  // must answer instead.
  bool isEmpty() const override { return testi_.empty(); }
  QString translate(const char* context, const char* sourceText, const char*, int) const override {
    if (context == nullptr || sourceText == nullptr || std::strcmp(context, "QPlatformTheme") != 0)
      return {};
    // A null QString means "not translated here" and lets Qt ask the next translator.
    const auto it = testi_.find(sourceText);
    return it == testi_.end() ? QString() : it->second;
  }

 private:
  std::map<std::string, QString> testi_;
};

}  // namespace

// Must follow CaricaLinguaStazione, as the new translator reads its texts at once from the
// resources chosen there. The old one leaves Qt's list before the assignment destroys it.
void CAppStazione::TraduciPulsanti() {
  if (m_traduttorePulsanti) QCoreApplication::removeTranslator(m_traduttorePulsanti.get());
  m_traduttorePulsanti = std::make_unique<TraduttorePulsanti>(*this);
  QCoreApplication::installTranslator(m_traduttorePulsanti.get());
}

void CAppStazione::CaricaRegLingue() {
  const auto text = LeggiFileWindows(m_pDatiGlobali->m_strPathUtente.Str() + "RegLingue.txt");
  // A missing file leaves the table as it was; it is not an error.
  if (!text) return;
  m_mappaTraduzioni = LeggiTraduzioni(*text);
}

// Takes the flags and the PLC program from the station's registry key and the rest from the system
// settings file, where absent keys with a default are written. Runs before AvviaProgrammaPLC and
// the error catalogue, which depend on these members.
void CAppStazione::LeggiImpostazioni() {
  m_bGestioneErrori = LeggiFlagStazione("GestioneErrori", false);
  m_bTastiPotenza = LeggiFlagStazione("TastiPotenza", true);
  m_bHideExit = LeggiFlagStazione("HideExit", false);
  m_bNoPowerOffOnExit = LeggiFlagStazione("NoPowerOffOnExit", false);
  m_bNoAskOnExit = LeggiFlagStazione("NoAskOnExit", false);
  m_bBloccaTastiWindows = LeggiFlagStazione("BloccaTastiWindows", false);
  m_bLog = LeggiFlagStazione("Log", false);
  if (!LeggiTestoStazione(kChiaveStazione, "ProgrammaPLC", &m_strProgrammaPLC))
    m_strProgrammaPLC = "";

  const CString& file = m_pDatiGlobali->m_strFileSistemaCNF;
  // atoi turns text that is not a number into 0, not into the default; the default serves only for
  // an absent key.
  m_nTempoLatenzaErrori = std::atoi(Impostazione(file, "TempoLatenzaErrori", "1"));
  m_nDisabilitaFeedSeVariataDaPLC =
      std::atoi(Impostazione(file, "DisabilitaFeedSeVariataDaPLC", "1"));
  m_strFileSystem = Impostazione(file, "FileSystem", nullptr);
  // A leading % switches the replacement on, and then every % in the text becomes the default
  // path. With C:\CN as that path, %\PRG becomes C:\CN\PRG, while D:\A%B stays as it is.
  if (m_strFileSystem.GetLength() > 0 && m_strFileSystem.Str()[0] == '%') {
    std::string replaced;
    for (char c : m_strFileSystem.Str()) {
      if (c == '%')
        replaced += m_pDatiGlobali->m_strPathDefault.Str();
      else
        replaced += c;
    }
    m_strFileSystem = replaced;
  }
  m_bLogSystemErrors = std::atoi(Impostazione(file, "LogSystemErrors", "0")) != 0;
  m_nGlobaleLivelloUtente = std::atoi(Impostazione(file, "GlobaleLivelloUtente", "0"));
}

bool CAppStazione::InitInstance() {
  // 2-3: one station per user session.
  if (!IstanzaSingola()) return false;
  // From here on ExitInstance does the full teardown; a start that was turned away has nothing to
  // undo and must not touch the running station's socket.
  m_bPrimaIstanza = true;
  // 4-6
  m_pDatiGlobali = std::make_unique<CDatiGlobali>();
  // Comes before the language, the translation table and the settings, which take their paths and
  // language from these data.
  m_pDatiGlobali->CaricaParametri();
  // Only with an on-screen keyboard: the pages hide their keyboard buttons without one.
  if (TastieraVideoConfigurata())
    m_pDatiGlobali->m_apriTastieraVideo = [this] { ApriTastieraVideo(m_servizi.avviaProcesso); };
  CaricaLinguaStazione();
  CaricaRegLingue();
  TraduciPulsanti();
  // 7
  MostraLogo(nullptr);
  // 10-11
  LeggiImpostazioni();
  // 13
  if (!ConnettiServer()) {
    if (m_bLogoVisualizzato) NascondiLogo(&m_bLogoVisualizzato, nullptr);
    return false;
  }
  AvviaProgrammaPLC();
  // 14
  if (m_pDatiGlobali->m_nGlobaleNumeroAllarmi >= 0)
    ScriviGlobale(m_pDatiGlobali->m_nGlobaleNumeroAllarmi, m_pDatiGlobali->m_nNumeroAllarmi);
  // 15-16
  CaricaAmbienti();
  if (m_bGestioneErrori)
    m_arrayErrori = CaricaCatalogo(m_pDatiGlobali->m_strPathUtente, m_pDatiGlobali->m_strLingua);
  // 17
  qApp->installEventFilter(this);
  auto* frame = new CMainFrame(this);
  // Stored before Crea, so Frame() already answers for code that runs while the frame builds its
  // windows.
  m_pMainFrame = frame;
  if (!frame->Crea()) {
    // m_pMainFrame is a QPointer and clears itself here, so ExitInstance does not delete the frame
    // again.
    delete frame;
    if (m_bLogoVisualizzato) NascondiLogo(&m_bLogoVisualizzato, nullptr);
    return false;
  }
  // 18
  if (m_bLogoVisualizzato) NascondiLogo(&m_bLogoVisualizzato, frame);
  frame->show();
  frame->repaint();
  return true;
}

// Entries are numbered from 1, and page number 0 stands for the environment's own key. An entry
// that cannot be read is skipped, so positions in the arrays may differ from registry numbers: if
// Ambiente2 fails, Ambiente3 sits at index 1 but keeps m_nIndice 3. An environment whose pages all
// fail is still added.
void CAppStazione::CaricaAmbienti() {
  DWORD count = 0;
  if (!LeggiDwordStazione(kChiaveStazione, "NumeroAmbienti", &count) || count == 0) return;
  count = Conta("NumeroAmbienti", count);
  for (int e = 1; e <= static_cast<int>(count); ++e) {
    WORD level = 0;
    if (!LeggiLivelloMinimo(e, 0, &level)) continue;
    const std::string key = ChiaveAmbientePagina(e, 0);
    CString name;
    DWORD pages = 0;
    if (!LeggiTestoStazione(key, "Nome", &name) ||
        !LeggiDwordStazione(key, "NumeroPagine", &pages) || pages == 0)
      continue;
    pages = Conta("NumeroPagine", pages);
    auto ambiente = std::make_unique<CAmbiente>();
    ambiente->m_strNome = name;
    ambiente->m_nLivelloMinimo = level;
    ambiente->m_nIndice = e;
    for (int p = 1; p <= static_cast<int>(pages); ++p) {
      WORD pageLevel = 0;
      if (!LeggiLivelloMinimo(e, p, &pageLevel)) continue;
      CaricaPagina(*ambiente, e, p, pageLevel);
    }
    // The raw pointer is taken before the move; it stays valid because moving the unique_ptr does
    // not move the object.
    m_arrayAmbientiVisualizzati.push_back(ambiente.get());
    m_arrayAmbienti.push_back(std::move(ambiente));
  }
}

// Builds one page record and adds it to the environment only when complete; an unreadable type or
// file, an unknown type or a plugin without a page adds nothing. Every check that can refuse the
// page comes before the title and icon are set.
void CAppStazione::CaricaPagina(CAmbiente& ambiente, int e, int p, WORD livello) {
  const std::string key = ChiaveAmbientePagina(e, p);
  DWORD tipo = 0;
  if (!LeggiDwordStazione(key, "Tipo", &tipo)) return;
  CString file;
  if (!LeggiTestoStazione(key, "File", &file)) return;
  auto voce = std::make_unique<CVocePagina>();
  voce->m_nLivelloMinimo = livello;
  voce->m_nIndice = p;
  if (tipo == static_cast<DWORD>(TipoPagina::Plugin)) {
    PaginaPlugin plugin =
        CaricaPaginaPlugin(m_pDatiGlobali.get(), file, m_pDatiGlobali->m_strPathModuli.Str());
    // The module is kept even if it gave no page. It holds the page's code, so it must stay loaded
    // until the frame has deleted the page.
    if (plugin.modulo) m_arrayLibrerie.push_back(std::move(plugin.modulo));
    if (plugin.pagina == nullptr) return;
    voce->m_pPagina = plugin.pagina;
  } else if (tipo == static_cast<DWORD>(TipoPagina::Html)) {
    voce->m_pPaginaHTML = new CPaginaHTML();  // the frame's child once it is made
    voce->m_pPaginaHTML->m_strURL = file;
  } else if (tipo == static_cast<DWORD>(TipoPagina::ActiveX)) {
    auto* pagina = new CPaginaOCX(m_pDatiGlobali.get(), "Tavix.dll");
    pagina->m_strProgID = file;
    voce->m_pPagina = pagina;
  } else {
    return;
  }
  // The cast is sound only here, after the branches above have turned away other numbers.
  voce->m_nTipo = static_cast<TipoPagina>(tipo);
  CString title;
  (voce->m_pPagina ? voce->m_pPagina->m_strTitolo : voce->m_pPaginaHTML->m_strTitolo) =
      LeggiTestoStazione(key, "Titolo", &title) ? title : CaricaStringa(IDS_DESCRIZIONE_ASSENTE);
  CString iconFile;
  QIcon icon;
  if (LeggiTestoStazione(key, "Icona", &iconFile)) {
    const win32::MappedPath path = win32::MapWindowsPath(iconFile.Str());
    if (path.ok) icon = QIcon(QString::fromStdString(path.hostPath));
    // An icon made from a file name is not null even if the file cannot be read; without this test
    // the station's own icon would not replace it.
    if (icon.availableSizes().isEmpty()) icon = QIcon();
  }
  if (icon.isNull()) icon = RisorseStazione()->Icon(IDI_STAZIONE);
  (voce->m_pPagina ? voce->m_pPagina->m_hIcona : voce->m_pPaginaHTML->m_hIcona) = icon;
  m_immaginiPagine.push_back(icon);
  // Only plugin pages enter the shared list; types 2 and 3 are reached through their environment
  // alone.
  if (voce->m_nTipo == TipoPagina::Plugin) m_pDatiGlobali->m_arrayPagine.push_back(voce->m_pPagina);
  ambiente.m_arrayPagineVisualizzate.push_back(voce.get());
  ambiente.m_arrayPagine.push_back(std::move(voce));
}

bool CAppStazione::ConnettiServer() {
  if (Connetti()) return true;
  mfc::MessageBox(nullptr, CaricaStringa(IDS_AVVIO_SERVER), "VelomarchStation", mfc::MB_OK);
  return false;
}

// Returns true only after the new server has also answered a call, since a connection alone does
// not show that it works. The old server goes into m_serverPersi first, so dropping m_pServer does
// not release the last reference to it. On failure the station is left disconnected, and this can
// be called again.
bool CAppStazione::RiconnettiServer() {
  if (m_pServer) m_serverPersi.push_back(m_pServer);
  DisconnettiServer();
  if (!Connetti()) return false;
  int status = 0, errors = 0;
  double sample = 0.0, used = 0.0;
  if (m_pServer->GetInformations(&status, &errors, &sample, &used) != com::S_OK) {
    DisconnettiServer();
    return false;
  }
  AvviaProgrammaPLC();
  return true;
}

// Finds the event connection point, registers the sink, and only then stores the connection
// members. A failure at any step releases m_pServer through fail, so the caller sees either a full
// connection or none.
bool CAppStazione::Connetti() {
  const auto fail = [this] {
    m_pServer.reset();
    return false;
  };
  // Events are queued onto this thread, in arrival order.
  com::bus::Executor executor = [](std::function<void()> work) {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  };
  std::shared_ptr<com::IVelomarch> server;
  com::HRESULT hr = com::E_FAIL;
  // A factory in the services replaces the bus proxy and receives the same executor.
  if (m_servizi.creaServer) {
    hr = m_servizi.creaServer(&server, executor);
  } else {
    std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
    hr = com::bus::BusVelomarchProxy::Create(&proxy, executor);
    server = proxy;
  }
  if (hr != com::S_OK || !server) return fail();
  m_pServer = server;
  auto container =
      com::QueryAs<com::IConnectionPointContainer>(*server, com::IID_IConnectionPointContainer);
  if (!container) return fail();
  std::shared_ptr<com::IConnectionPoint> point;
  if (container->FindConnectionPoint(com::IID__IVelomarchEventi, &point) != com::S_OK || !point)
    return fail();
  auto sink = std::make_shared<CEventiServer>(this);
  uint32_t cookie = 0;
  if (point->Advise(sink, &cookie) != com::S_OK) return fail();
  m_pConnectionPoint = point;
  m_dwCookie = cookie;
  m_pEventi = sink;
  sink->m_pDatiGlobali = m_pDatiGlobali.get();
  // A borrowed pointer: DisconnettiServer must clear it before m_pServer is released.
  m_pDatiGlobali->m_pServer = m_pServer.get();
  return true;
}

void CAppStazione::AvviaProgrammaPLC() {
  if (!m_pServer || m_strProgrammaPLC.GetLength() == 0) return;
  std::string cartella, nome;
  EstraiNomePatheFile(m_strProgrammaPLC.Str(), &cartella, &nome);
  if (nome.empty()) return;
  // Sub-system 3 runs one PLC program: when it (or another) runs already the server refuses
  // with 11 or 12 and the running one goes on, which is what a station start wants.
  int error = 0;
  com::VARIANT none;
  m_pServer->ExecSubSystemProcess(3, com::BSTR(cartella.c_str()), com::BSTR(nome.c_str()),
                                  com::BSTR(""), 0, 0, &none, 0, &error, -1);
}

// Each member is tested before use, so this also serves when nothing is connected or when called
// twice.
void CAppStazione::DisconnettiServer() {
  if (m_pEventi) {
    // The sink is cut off first: whoever still holds a reference to it then finds no application
    // or data behind it.
    m_pEventi->m_pApp = nullptr;
    m_pEventi->m_pDatiGlobali = nullptr;
  }
  if (m_pConnectionPoint) {
    m_pConnectionPoint->Unadvise(m_dwCookie);
    m_pConnectionPoint.reset();
  }
  m_pEventi.reset();
  if (m_pDatiGlobali) m_pDatiGlobali->m_pServer = nullptr;
  m_pServer.reset();
}

// Sends the value as an array of one double. Without a server it does nothing, and the error code
// is not passed on to the caller.
void CAppStazione::ScriviGlobale(int numero, double valore) {
  if (!m_pServer) return;
  com::VARIANT values = com::Variant::Array(com::SafeArray::FromDoubles({valore}));
  int error = 0;
  m_pServer->SetSubSystemRegistry(1, com::BSTR("Global"), numero, numero, 1, &values, &error);
}

void CAppStazione::DisattivaPaginaCorrente() {
  if (m_pPaginaCorrente && m_pPaginaCorrente->m_pPagina) m_pPaginaCorrente->m_pPagina->Disattiva();
  if (m_pPaginaCorrente && m_pPaginaCorrente->m_pPaginaHTML)
    m_pPaginaCorrente->m_pPaginaHTML->Disattiva();
}

// The main view gives up its place before the page is activated, and the layout is computed last,
// once it is settled which window fills the frame.
void CAppStazione::AttivaPaginaCorrente() {
  if (!m_pPaginaCorrente || !(m_pPaginaCorrente->m_pPagina || m_pPaginaCorrente->m_pPaginaHTML))
    return;
  // isHidden tells whether the view itself was hidden, so the test also works while the frame is
  // not yet on screen.
  if (m_pMainFrame && Frame()->m_pVistaPrincipale && !Frame()->m_pVistaPrincipale->isHidden()) {
    mfc::SetDlgCtrlID(Frame()->m_pVistaPrincipale, mfc::AFX_IDW_PANE_HIDDEN);
    Frame()->m_pVistaPrincipale->hide();
  }
  if (m_pPaginaCorrente->m_pPagina) m_pPaginaCorrente->m_pPagina->Attiva();
  if (m_pPaginaCorrente->m_pPaginaHTML) m_pPaginaCorrente->m_pPaginaHTML->Attiva();
  if (m_pMainFrame) Frame()->RecalcLayout();
}

// Clearing m_pPaginaCorrente also stops PreTranslateMessage, which handles no key without a
// current page.
void CAppStazione::MostraVistaPrincipale() {
  DisattivaPaginaCorrente();
  m_pPaginaCorrente = nullptr;
  if (!m_pMainFrame || !Frame()->m_pVistaPrincipale) return;
  mfc::SetDlgCtrlID(Frame()->m_pVistaPrincipale, mfc::AFX_IDW_PANE_FIRST);
  Frame()->m_pVistaPrincipale->show();
  Frame()->RecalcLayout();
  Frame()->m_pVistaPrincipale->setFocus();
}

bool CAppStazione::SpegniSistema() {
  Spegnimento* off = m_servizi.spegnimento;
  if (off == nullptr) {
    // Held in a member so that the borrowed pointer stays valid through the call.
    m_spegnimentoLogind = SpegnimentoLogind();
    off = m_spegnimentoLogind.get();
  }
  return off->Spegni();
}

// Runs once; the flag is set first, so a call made during the teardown returns at once. The order
// matters: pages die with the frame while their modules are loaded, and m_pDatiGlobali outlives
// the windows and the disconnection that use it.
int CAppStazione::ExitInstance() {
  if (m_bUscita) return 0;
  m_bUscita = true;
  if (!m_bPrimaIstanza) return 0;
  qApp->removeEventFilter(this);
  if (m_traduttorePulsanti) QCoreApplication::removeTranslator(m_traduttorePulsanti.get());
  AbilitaFiltroTastiera(false);
  // The frame's windows go first: the pages with them, before their modules.
  delete m_pMainFrame.data();
  m_istanza.reset();
  m_mappaTraduzioni.clear();
  m_arrayErrori.clear();
  m_pPaginaCorrente = nullptr;
  m_pAmbienteCorrente = nullptr;
  // The shown list only borrows its pointers, so it is emptied before the list that owns the
  // environments.
  m_arrayAmbientiVisualizzati.clear();
  m_arrayAmbienti.clear();
  if (m_pDatiGlobali) {
    m_pDatiGlobali->m_arrayPagine.clear();
    m_pDatiGlobali->m_pVisualizzatoreMsg = nullptr;
    m_pDatiGlobali->m_listMessaggi.clear();
    m_pDatiGlobali->m_posMessaggioCorrente.reset();
  }
  m_arrayLibrerie.clear();
  // Otherwise the global handle would point to the module freed on the next line.
  if (mfc::AfxGetResourceHandle() == m_linguaStazione.get()) mfc::AfxSetResourceHandle(nullptr);
  m_linguaStazione.reset();
  DisconnettiServer();
  // Copied now, because the data holding the flag are gone by the time the machine is switched
  // off.
  const bool spegni = m_pDatiGlobali && m_pDatiGlobali->m_bSpegnimentoWindows;
  // The frame owned the modeless dialogs; one that outlived it goes now, before the data.
  delete m_pDlgErroreSistema.data();
  delete m_pDlgInputTastiera.data();
  delete m_pDlgValori.data();
  m_pDatiGlobali.reset();
  if (spegni) SpegniSistema();
  return 0;
}

// Installed on the application, so it sees the keys of every window first; true stops the event
// there. The keyboard filter comes before the accelerators, and those before the page keys.
bool CAppStazione::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (FiltroTastieraAttivo() && FiltroTastiera(*key)) return true;
  // The frame's accelerators, queued: their dialogs never run inside this filter.
  const Qt::KeyboardModifiers mods = key->modifiers();
  if (event->type() == QEvent::KeyPress && (mods & Qt::ControlModifier) &&
      (mods & Qt::AltModifier) && Frame()) {
    const std::pair<int, int> accelerators[] = {
        {Qt::Key_U, 32771}, {Qt::Key_L, 32773}, {Qt::Key_D, 32775}};
    for (auto [qtKey, command] : accelerators) {
      if (key->key() != qtKey) continue;
      Frame()->AccodaComando(command);
      return true;
    }
  }
  return PreTranslateMessage(key);
}

// Needs a current page, an environment and a frame; otherwise the key goes on to its window. Page
// and environment keys are consumed even at either end of the list, so the focused window does not
// scroll instead.
bool CAppStazione::PreTranslateMessage(QKeyEvent* event) {
  if (!m_pPaginaCorrente || !m_pAmbienteCorrente || !m_pMainFrame) return false;
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool ctrl = mods & Qt::ControlModifier, shift = mods & Qt::ShiftModifier,
             alt = mods & Qt::AltModifier;
  const int key = event->key();
  const bool fkey = key >= Qt::Key_F1 && key <= Qt::Key_F12;
  // Qt and Windows both number F1 to F12 in sequence, so the offset carries over: F5 is VK_F1 + 4.
  const WORD vk = fkey ? static_cast<WORD>(VK_F1 + (key - Qt::Key_F1)) : 0;
  CAmbiente& env = *m_pAmbienteCorrente;
  mfc::OutlookBar* bar = Frame()->m_wndOutlookBar;

  if (event->type() == QEvent::KeyRelease) {
    if (fkey && !ctrl && !alt && !shift && vk == m_nTastoFunzionePremuto) {
      // Auto-repeat delivers releases while the key is still down; they are consumed, but the page
      // hears only of the real one.
      if (event->isAutoRepeat()) return true;
      m_nTastoFunzionePremuto = 0;
      if (m_pPaginaCorrente->m_pPagina) m_pPaginaCorrente->m_pPagina->RilasciaTasto(vk);
      return true;
    }
    return false;
  }
  // The index must lie within the shown pages; both callers check it. The old page is deactivated
  // first, because DisattivaPaginaCorrente works on m_pPaginaCorrente, which changes below.
  const auto moveTo = [&](int index) {
    DisattivaPaginaCorrente();
    env.m_nPaginaCorrente = static_cast<WORD>(index);
    bar->SetHighlightItem(index);
    bar->Invalida();
    m_pPaginaCorrente = env.m_arrayPagineVisualizzate[index];
    AttivaPaginaCorrente();
  };
  // Signed on purpose: with no pages shownPages - 1 is -1 and the test below fails, where an
  // unsigned size would wrap to a huge number.
  const int shownPages = static_cast<int>(env.m_arrayPagineVisualizzate.size());
  const int shownEnvs = static_cast<int>(m_arrayAmbientiVisualizzati.size());
  if (alt && !ctrl && (key == Qt::Key_M || key == Qt::Key_S) && Frame()->m_bMenuTastiPresenti) {
    if (key == Qt::Key_M)
      Frame()->OnMostraMenu();
    else
      Frame()->OnMostraTastiSK();
    return true;
  }
  if (ctrl && key == Qt::Key_PageUp) {
    if (env.m_nPaginaCorrente > 0) moveTo(env.m_nPaginaCorrente - 1);
    return true;
  }
  if (ctrl && key == Qt::Key_PageDown) {
    if (env.m_nPaginaCorrente < shownPages - 1) moveTo(env.m_nPaginaCorrente + 1);
    return true;
  }
  if (shift && key == Qt::Key_PageUp) {
    // Only the index and the bar's folder change here; the current page is not touched by this
    // code.
    if (m_nAmbienteCorrente > 0) bar->SetSelFolder(--m_nAmbienteCorrente);
    return true;
  }
  if (shift && key == Qt::Key_PageDown) {
    if (m_nAmbienteCorrente < shownEnvs - 1) bar->SetSelFolder(++m_nAmbienteCorrente);
    return true;
  }
  if (fkey && !ctrl && !alt && !shift) {
    if (event->isAutoRepeat()) return vk == m_nTastoFunzionePremuto;
    // One function key at a time: a second one pressed before the first is released goes on to its
    // window.
    if (m_nTastoFunzionePremuto != 0) return false;
    m_nTastoFunzionePremuto = vk;
    // An HTML page gets no function key from here, yet the key still counts as consumed.
    if (m_pPaginaCorrente->m_pPagina) m_pPaginaCorrente->m_pPagina->PremiTasto(vk);
    return true;
  }
  return false;
}
