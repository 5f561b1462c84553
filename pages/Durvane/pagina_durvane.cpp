#include "pages/Durvane/pagina_durvane.h"

#include <QWheelEvent>
#include <cstdio>

#include "conversion_settings.h"
#include "hmibase/cartelle.h"
#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/impostazioni.h"
#include "pages/Durvane/dlg_avanzamento.h"
#include "pages/Durvane/dlg_parametri_conversione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "program_texts.h"

namespace {
constexpr int kTasti = 12;
constexpr int kStringheTasti[kTasti] = {1, 2, 13, 4, 13, 6, 7, 8, 13, 13, 14, 15};
constexpr int kIdFinestra = 1004;
constexpr int kStringaTitolo = 104;
constexpr const char* kSezione = "Durvane";
constexpr double kZoomAvanti = 1.5;
constexpr double kZoomIndietro = 0.6666666666666666;

// A Windows path ("C:\CNC\A.PRG") as its host file; other paths as they are, empty when the
// folder does not map.
std::string FileHost(const std::string& path) {
  const size_t barra = path.find_last_of('\\');
  if (barra == std::string::npos) return path;
  std::string cartella = CartellaHost(CString(path.substr(0, barra + 1)));
  if (cartella.empty()) return {};
  if (cartella.back() != '/') cartella += '/';
  return cartella + path.substr(barra + 1);
}
}  // namespace

CPaginaDurvane::CPaginaDurvane(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaDurvane::~CPaginaDurvane() { m_FinestraDisegno.SetDisegno(nullptr); }

bool CPaginaDurvane::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int id : kStringheTasti) didascalie.push_back(CaricaStringa(id));
  CreaTasti(didascalie, -1);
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
  if (m_pDatiGlobali->m_bDialogoAperto) return;
  m_pDatiGlobali->m_bDialogoAperto = true;
  AttivaRisorse();
  CDlgParametriConversione dialogo;
  dialogo.parametri = &m_Parametri;
  if (dialogo.DoModal() == mfc::IDOK) {
    {
      FileImpostazioni ini(m_PathIni);
      durvane::WriteConversionSettings(
          [&](const char* chiave, const std::string& valore) {
            ini.Scrivi(kSezione, chiave, valore);
          },
          m_Parametri);
    }
    if (!durvane::WriteProgramTexts(m_PathTesti.c_str(), m_Parametri))
      Mostra("Testi non scritti in " + m_PathTesti);
  }
  DisattivaRisorse();
  m_pDatiGlobali->m_bDialogoAperto = false;
}

void CPaginaDurvane::Apri() {
  CFileSelection scelta(false, m_pDatiGlobali, nullptr);
  scelta.AddFileType("DXF file (*.DXF)|.DXF");
  if (scelta.DoModal() != mfc::IDOK) return;
  CaricaDisegno(FileHost(scelta.GetPathName().Str()));
}

int CPaginaDurvane::CaricaDisegno(const std::string& fileHost) {
  auto nuovo = std::make_unique<durvane::DxfDrawing>();
  if (!nuovo->Create()) return 0;
  m_avanzamento.clear();
  m_bPrincipaleBloccata = true;
  durvane::LoadReport rapporto;
  int caricato = 0;
  {
    CDlgAvanzamento avanzamento;
    AttivaRisorse();
    avanzamento.Create(this);
    DisattivaRisorse();
    avanzamento.SetRange(0, 100);
    // The load runs to its end without pumping messages: no handler runs inside it.
    caricato = nuovo->Load(
        fileHost.c_str(),
        [&](int percento) {
          avanzamento.SetPos(percento);
          m_avanzamento.push_back(percento);
          m_bPrincipaleBloccata = m_bPrincipaleBloccata && !window()->isEnabled();
        },
        &rapporto);
    avanzamento.DestroyWindow();
  }
  if (!caricato) {
    Mostra("Disegno non caricato: " +
           (rapporto.error.empty() ? std::string("cannot open ") + fileHost : rapporto.error));
    return 0;
  }
  m_FinestraDisegno.CancellaRettangolo();
  m_FinestraDisegno.SetDisegno(nuovo.get());
  m_pDisegno = std::move(nuovo);
  m_pDisegno->InitView(0, 0, m_FinestraDisegno.width(), m_FinestraDisegno.height());
  m_pDisegno->ZoomExtents();
  m_FinestraDisegno.Ridisegna();
  return 1;
}

int CPaginaDurvane::Converti() {
  if (!m_pDisegno) return 0;
  for (int i = 0; i < 4; ++i)
    m_Parametri.RettangoloZoom[i] = m_FinestraDisegno.rettangoloDisegno[i];
  m_Parametri.RettangoloValido = m_FinestraDisegno.rettangoloVisibile;
  durvane::ParametriConversione parametri = m_Parametri;
  const std::string host = FileHost(parametri.NomeFile);
  if (host.size() >= sizeof parametri.NomeFile) {
    Mostra(std::string("cannot write ") + m_Parametri.NomeFile);
    return 0;
  }
  std::snprintf(parametri.NomeFile, sizeof parametri.NomeFile, "%s", host.c_str());
  std::string rapporto;
  const int fatto = m_pDisegno->GenerateIso(parametri, [&](const std::string& m, uint32_t n) {
    rapporto += m + ": " + std::to_string(n) + "\n";
  });
  if (!fatto || !rapporto.empty())
    Mostra((fatto ? "Programma scritto in " : "Programma non scritto: ") +
           std::string(m_Parametri.NomeFile) + "\n" + rapporto);
  return fatto;
}

void CPaginaDurvane::Zoom(double fattore) {
  if (!m_pDisegno) return;
  m_pDisegno->SetZoom(m_pDisegno->GetZoom() * fattore);
  m_FinestraDisegno.Ridisegna();
}

void CPaginaDurvane::wheelEvent(QWheelEvent* e) {
  if (m_pDisegno) {
    m_FinestraDisegno.CancellaRettangolo();
    Zoom(e->angleDelta().y() > 0 ? kZoomAvanti : kZoomIndietro);
  }
  CPagina::wheelEvent(e);
}
