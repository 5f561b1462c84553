/*
 * Runs the page that opens a DXF drawing, shows and zooms it, and converts it into an ISO program.
 * A load runs on a worker thread that reaches the page only through calls queued to the UI thread:
 * Avanzamento for progress, then FineCaricamento, which hands the drawing to the page and its
 * view. While m_pCaricamento is set, keys, wheel zoom and a second load are ignored. Conversion
 * settings live in an ini file and the program texts in a file beside it; both are read at start
 * and written when the parameter dialog is accepted.
 */
#include "pages/Durvane/pagina_durvane.h"

#include <QWheelEvent>
#include <cstdio>
#include <system_error>
#include <thread>

#include "conversion_settings.h"
#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"
#include "pages/Durvane/dlg_avanzamento.h"
#include "pages/Durvane/dlg_parametri_conversione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "platform/win32/path_map.h"
#include "program_texts.h"

namespace {
constexpr int kTasti = 12;
// String ids of the key captions, in key order. OnTasto acts on keys 1, 2, 4, 6, 7 and 8 and
// ignores other numbers.
constexpr int kStringheTasti[kTasti] = {1, 2, 13, 4, 13, 6, 7, 8, 13, 13, 14, 15};
constexpr int kIdFinestra = 1004;
constexpr int kStringaTitolo = 104;
constexpr const char* kSezione = "Durvane";
constexpr double kZoomAvanti = 1.5;
// The inverse of 1.5, so one step in and one step out cancel.
constexpr double kZoomIndietro = 0.6666666666666666;

// A Windows path ("C:\CNC\A.PRG") as its host file, found without regard to case as the
// chooser found it; other paths as they are, empty when the path does not map.
std::string FileHost(const std::string& path) {
  if (path.find('\\') == std::string::npos) return path;
  const win32::MappedPath mappato = win32::MapWindowsPath(path);
  return mappato.ok ? mappato.hostPath : std::string();
}
}  // namespace

// One load: the worker owns everything here but `dialogo` until it posts its end; the UI
// thread reads the rest only after that.
struct CPaginaDurvane::Caricamento {
  std::string file;
  std::unique_ptr<durvane::DxfDrawing> disegno;
  durvane::LoadReport rapporto;
  // Stays 0 until the worker stores what Load returned.
  int esito = 0;
  std::unique_ptr<CDlgAvanzamento> dialogo;
  // Must be joined before this struct is destroyed: destroying a joinable std::thread ends the
  // program.
  std::thread worker;
};

CPaginaDurvane::CPaginaDurvane(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaDurvane::~CPaginaDurvane() {
  // The worker posts to this page: it ends before the page goes (its posts go with the page).
  if (m_pCaricamento) {
    // Waits for the whole load, since nothing here interrupts it.
    m_pCaricamento->worker.join();
    m_pCaricamento->dialogo->DestroyWindow();
    m_pCaricamento.reset();
  }
  // The view was given a plain pointer to the drawing, which the page owns and is about to free.
  m_FinestraDisegno.SetDisegno(nullptr);
}

bool CPaginaDurvane::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int id : kStringheTasti) didascalie.push_back(CaricaStringa(id));
  CreaTasti(didascalie, -1);
  // Set before OnInitialUpdate, whose warning already uses it as the message title.
  m_strTitolo = CaricaStringa(kStringaTitolo);
  m_FinestraDisegno.setParent(this);
  m_FinestraDisegno.setGeometry(mfc::DluToPixelsX(7), mfc::DluToPixelsY(7), mfc::DluToPixelsX(594),
                                mfc::DluToPixelsY(350));
  mfc::SetDlgCtrlID(&m_FinestraDisegno, kIdFinestra);
  m_FinestraDisegno.SetDisegno(nullptr);
  m_FinestraDisegno.show();
  OnInitialUpdate();
  return true;
}

void CPaginaDurvane::OnInitialUpdate() {
  const std::string utente = m_pDatiGlobali->m_strPathUtente.Str();
  m_PathIni = utente + "calvorin.ini";
  m_Parametri = durvane::ParametriConversione{};
  std::vector<std::string> avvisi;
  {
    FileImpostazioni ini(m_PathIni);
    avvisi = durvane::ReadConversionSettings(
        [&](const char* chiave) -> std::optional<std::string> {
          // "-999" is the default that marks a missing key, so a key stored with that very value
          // counts as missing too.
          std::string v = ini.Leggi(kSezione, chiave, "-999");
          if (v == "-999") return std::nullopt;
          return v;
        },
        [&](const char* chiave, const std::string& valore) {
          ini.Scrivi(kSezione, chiave, valore);
        },
        m_Parametri);
  }
  m_PathTesti = FileHost(utente + "Durvane.txt");
  // The result can be ignored: a missing file leaves the texts empty.
  durvane::ReadProgramTexts(m_PathTesti.c_str(), m_Parametri);
  if (!avvisi.empty()) {
    std::string testo = "Valori troppo lunghi in " + m_PathIni + ", usati i predefiniti:";
    for (const std::string& chiave : avvisi) testo += " " + chiave;
    Mostra(testo);
  }
}

void CPaginaDurvane::Mostra(const std::string& testo) {
  mfc::MessageBox(this, CString(testo), m_strTitolo, mfc::MB_OK | mfc::MB_ICONWARNING);
}

void CPaginaDurvane::OnTasto(int tasto) {
  if (m_pCaricamento) return;
  switch (tasto) {
    case 1:
      Apri();
      break;
    case 2:
      Converti();
      break;
    case 4:
      Parametri();
      break;
    case 6:
      Zoom(kZoomAvanti);
      break;
    case 7:
      Zoom(kZoomIndietro);
      break;
    case 8:
      if (m_pDisegno) {
        m_pDisegno->ZoomExtents();
        m_FinestraDisegno.Ridisegna();
      }
      break;
    default:
      break;
  }
}

void CPaginaDurvane::Parametri() {
  // The flag is shared through the global data and lets one dialog open at a time. Nothing between
  // setting and clearing it may return early, or later calls would find it still set.
  if (m_pDatiGlobali->m_bDialogoAperto) return;
  m_pDatiGlobali->m_bDialogoAperto = true;
  AttivaRisorse();
  CDlgParametriConversione dialogo;
  // The dialog gets the page's own parameters, not a copy; the same object is saved below.
  dialogo.parametri = &m_Parametri;
  dialogo.datiGlobali = m_pDatiGlobali;
  if (dialogo.DoModal() == mfc::IDOK) {
    {
      FileImpostazioni ini(m_PathIni);
      durvane::WriteConversionSettings(
          [&](const char* chiave, const std::string& valore) {
            ini.Scrivi(kSezione, chiave, valore);
          },
          m_Parametri);
    }
    // The ini file is already written by now, so a failure here concerns the texts alone, and
    // m_Parametri keeps them in memory.
    if (!durvane::WriteProgramTexts(m_PathTesti.c_str(), m_Parametri))
      Mostra("Testi non scritti in " + m_PathTesti);
  }
  DisattivaRisorse();
  m_pDatiGlobali->m_bDialogoAperto = false;
}

void CPaginaDurvane::Apri() {
  CFileSelection scelta(false, m_pDatiGlobali, nullptr);
  scelta.AddFileType("DXF file (*.DXF)|.DXF");
  // Cancelling leaves the present drawing in place, since CaricaDisegno is what drops it.
  if (scelta.DoModal() != mfc::IDOK) return;
  CaricaDisegno(FileHost(scelta.GetPathName().Str()));
}

// Starts a load and returns 1 once the worker runs, not once the drawing is read; that result
// arrives later in m_nEsitoCaricamento. Returns 0 when a load is under way, the new drawing cannot
// be created or the thread cannot start. In the last two cases the old drawing is already gone.
int CPaginaDurvane::CaricaDisegno(const std::string& fileHost) {
  if (m_pCaricamento) return 0;
  m_FinestraDisegno.CancellaRettangolo();
  // The view lets go of the drawing before the next line frees it.
  m_FinestraDisegno.SetDisegno(nullptr);
  m_pDisegno.reset();
  m_FinestraDisegno.Ridisegna();
  auto caricamento = std::make_unique<Caricamento>();
  caricamento->file = fileHost;
  caricamento->disegno = std::make_unique<durvane::DxfDrawing>();
  if (!caricamento->disegno->Create()) return 0;
  m_avanzamento.clear();
  // Starts true and is and-ed at each progress report, so it stays true only if the main window
  // was disabled at every one.
  m_bPrincipaleBloccata = true;
  caricamento->dialogo = std::make_unique<CDlgAvanzamento>();
  AttivaRisorse();
  caricamento->dialogo->Create(this);
  DisattivaRisorse();
  caricamento->dialogo->SetRange(0, 100);
  // Stays valid when the unique_ptr is moved into m_pCaricamento below: the owner changes, the
  // object does not.
  Caricamento* c = caricamento.get();
  try {
    c->worker = std::thread([this, c] {
      c->esito = c->disegno->Load(
          c->file.c_str(),
          [this](int percento) {
            // Load calls back on the worker thread, while widgets may be touched only on the UI
            // thread, hence the queued call.
            QMetaObject::invokeMethod(
                this, [this, percento] { Avanzamento(percento); }, Qt::QueuedConnection);
          },
          &c->rapporto);
      QMetaObject::invokeMethod(
          this, [this] { FineCaricamento(); }, Qt::QueuedConnection);
    });
  } catch (const std::system_error& e) {
    // No worker exists, so there is nothing to join, and m_pCaricamento is still empty, which
    // leaves the keys working.
    c->dialogo->DestroyWindow();
    Mostra(std::string("Disegno non caricato: ") + e.what());
    return 0;
  }
  // Setting this after the thread has started is in time: the queued calls run only when the UI
  // thread is back in its event loop.
  m_pCaricamento = std::move(caricamento);
  return 1;
}

void CPaginaDurvane::Avanzamento(int percento) {
  if (!m_pCaricamento) return;
  m_pCaricamento->dialogo->SetPos(percento);
  m_avanzamento.push_back(percento);
  m_bPrincipaleBloccata = m_bPrincipaleBloccata && !window()->isEnabled();
}

void CPaginaDurvane::FineCaricamento() {
  if (!m_pCaricamento) return;
  // Taking the load out of the member first ends the loading state, so the page answers keys
  // again.
  const std::unique_ptr<Caricamento> c = std::move(m_pCaricamento);
  // The worker posts this call as its last act, so the wait is short. After it, the UI thread may
  // read all the worker wrote.
  c->worker.join();
  c->dialogo->DestroyWindow();
  c->dialogo.reset();
  m_nEsitoCaricamento = c->esito;
  if (!c->esito) {
    // What a failed load had read is dropped: half a drawing would convert into half a part.
    c->disegno = std::make_unique<durvane::DxfDrawing>();
    // After a failure the page holds an empty drawing rather than none.
    c->disegno->Create();
  }
  m_pDisegno = std::move(c->disegno);
  m_FinestraDisegno.SetDisegno(m_pDisegno.get());
  if (c->esito) {
    m_pDisegno->InitView(0, 0, m_FinestraDisegno.width(), m_FinestraDisegno.height());
    m_pDisegno->ZoomExtents();
  }
  m_FinestraDisegno.Ridisegna();
  // Shown last, when page and view already agree on the new drawing. A report without an error
  // text becomes "cannot open" and the file.
  if (!c->esito)
    Mostra("Disegno non caricato: " +
           (c->rapporto.error.empty() ? std::string("cannot open ") + c->file : c->rapporto.error));
}

int CPaginaDurvane::Converti() {
  if (!m_pDisegno) return 0;
  for (int i = 0; i < 4; ++i)
    m_Parametri.RettangoloZoom[i] = m_FinestraDisegno.rettangoloDisegno[i];
  m_Parametri.RettangoloValido = m_FinestraDisegno.rettangoloVisibile;
  // The conversion gets a copy with the host path as its file name; m_Parametri keeps the name as
  // entered, for messages and for saving.
  durvane::ParametriConversione parametri = m_Parametri;
  const std::string host = FileHost(parametri.NomeFile);
  // The terminator needs a place too, so a path as long as the array is already refused rather
  // than cut to another file's name.
  if (host.size() >= sizeof parametri.NomeFile) {
    Mostra(std::string("cannot write ") + m_Parametri.NomeFile);
    return 0;
  }
  std::snprintf(parametri.NomeFile, sizeof parametri.NomeFile, "%s", host.c_str());
  std::string rapporto;
  const int fatto = m_pDisegno->GenerateIso(parametri, [&](const std::string& m, uint32_t n) {
    // One line per message with its count, as in "message: 3".
    rapporto += m + ": " + std::to_string(n) + "\n";
  });
  // A conversion that succeeds with nothing to report stays silent.
  if (!fatto || !rapporto.empty())
    Mostra((fatto ? "Programma scritto in " : "Programma non scritto: ") +
           std::string(m_Parametri.NomeFile) + "\n" + rapporto);
  return fatto;
}

void CPaginaDurvane::Zoom(double fattore) {
  if (!m_pDisegno) return;
  // Factors multiply: two steps in give 2.25 times the zoom.
  m_pDisegno->SetZoom(m_pDisegno->GetZoom() * fattore);
  m_FinestraDisegno.Ridisegna();
}

void CPaginaDurvane::wheelEvent(QWheelEvent* e) {
  if (m_pDisegno && !m_pCaricamento) {
    m_FinestraDisegno.CancellaRettangolo();
    Zoom(e->angleDelta().y() > 0 ? kZoomAvanti : kZoomIndietro);
  }
  CPagina::wheelEvent(e);
}
