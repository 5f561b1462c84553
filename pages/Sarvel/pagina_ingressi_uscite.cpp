#include "pages/Sarvel/pagina_ingressi_uscite.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "pages/common/griglia_osservazione.h"

namespace {

// A point whose read failed: the off LED on grey, until a read succeeds.
constexpr COLORREF kColoreIgnoto = RGB(224, 224, 224);
// Consecutive points read with one call (ReadIO value kind 3 packs up to 16).
constexpr int kPuntiPerLettura = 16;

// The texts of the server's list of points, pairs of number and name; empty when the answer
// is not an array of texts.
std::vector<com::Bstr> ListaPunti(IVelomarch* server, int tipoElemento) {
  if (!server) return {};
  int numero = 0, errore = 0;
  com::VARIANT lista;
  if (server->GetNumberAndNameKindElement(tipoElemento, &numero, &lista, &errore) != com::S_OK)
    return {};
  const com::SafeArray* array = lista.IsArray() ? lista.ArrayValue() : nullptr;
  const std::vector<com::Bstr>* testi = array ? array->Texts() : nullptr;
  return testi ? *testi : std::vector<com::Bstr>{};
}

std::string CampoIO(IVelomarch* server, int tipoNome, const std::string& nome, int numero,
                    int tipoIO, int tipoValore) {
  com::BSTR testo;
  int errore = 0;
  server->ReadFieldIO(tipoNome, com::BSTR(nome.c_str()), numero, tipoIO, tipoValore, &testo,
                      &errore);
  return BstrToAnsi(testo);
}

int NumeroRiga(const mfc::GridCtrl& g, int riga) {
  return std::atoi(g.GetItemText(riga, 0).Str().c_str());
}

}  // namespace

CPaginaIngressiUscite::CPaginaIngressiUscite(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo),
      m_ingressi{nullptr,      4, 1, RGB(128, 255, 128), RGB(192, 255, 192), 1, {19, 17, 21},
                 {50, 90, 277}},
      m_uscite{nullptr,      5, 2, RGB(255, 128, 128), RGB(255, 192, 192), 2, {20, 18, 22},
               {50, 90, 278}} {}

CPaginaIngressiUscite::~CPaginaIngressiUscite() { m_timer.KillTimer(kTimerAggiorna); }

bool CPaginaIngressiUscite::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  const int stringhe[12] = {1, 2, 12, 12, 12, 12, 12, 8, 10, 11, 13, 14};
  std::vector<CString> didascalie;
  for (int s : stringhe) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  SetTastoColoreTesto(7, RGB(255, 255, 0));
  SetTastoColoreTesto(8, RGB(0, 255, 255));
  SetTastoColoreTesto(9, RGB(255, 0, 0));
  OnInitialUpdate();
  return true;
}

void CPaginaIngressiUscite::OnInitialUpdate() {
  m_ingressi.griglia = osservazione::CreaGriglia(
      this, kIdIngressi, QRect(QPoint(10, 10), QPoint(450, 567)), m_ingressi.spento);
  m_uscite.griglia = osservazione::CreaGriglia(
      this, kIdUscite, QRect(QPoint(460, 10), QPoint(901, 567)), m_uscite.spento);
  m_led.Create(CaricaBitmap(131), 13, mfc::kMaskMagenta);
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  for (Griglia* g : {&m_ingressi, &m_uscite}) {
    const size_t testi = ListaPunti(server, g->tipoElemento).size();
    const int n = testi > 0 ? static_cast<int>((testi - 1) / 2 + 1) : 0;
    g->griglia->SetImageList(&m_led);
    g->griglia->SetRowCount(std::max(n + 1, 22));
    g->griglia->SetColumnCount(3);
    g->griglia->SetFixedRowCount(1);
    g->griglia->SetFixedColumnCount(1);
    const int tasto = g == &m_ingressi ? 1 : 2;
    g->griglia->notifica = [this, tasto](int codice, int, int) {
      if (codice == mfc::kNotificaDoppioClic) OnTasto(tasto);
    };
  }
  RiempiGriglia(m_ingressi);
  RiempiGriglia(m_uscite);
  LeggiNomi(m_ingressi);
  LeggiNomi(m_uscite);
  m_timer.SetTimer(kTimerAggiorna, kPeriodoMs);
}

void CPaginaIngressiUscite::RiempiGriglia(Griglia& g) {
  mfc::GridCtrl& griglia = *g.griglia;
  for (int c = 0; c < 3; ++c) {
    griglia.SetColumnWidth(c, g.larghezze[c]);
    osservazione::ScriviCentrata(griglia, 0, c, CaricaStringa(g.stringhe[c]));
  }
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  const std::vector<com::Bstr> testi = ListaPunti(server, g.tipoElemento);
  int r = 1;
  for (size_t i = 0; i < testi.size() && r < griglia.rowCount(); ++i) {
    const std::string testo = BstrToAnsi(testi[i]);
    if (i % 2 == 0) {
      osservazione::ScriviCentrata(griglia, r, 0,
                                   CString(std::to_string(std::atoi(testo.c_str()))));
      continue;
    }
    osservazione::ScriviASinistra(griglia, r, 1, CString(testo));
    std::string descrizione = CampoIO(server, 1, testo, 0, g.tipoIO, 3);
    if (descrizione.empty()) descrizione = CampoIO(server, 1, testo, 0, g.tipoIO, 2);
    osservazione::ScriviASinistra(griglia, r, 2, CString(descrizione));
    ++r;
  }
}

void CPaginaIngressiUscite::LeggiNomi(Griglia& g) {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  if (!server) return;
  const int righe = osservazione::RigheRiempite(*g.griglia);
  for (int r = 1; r <= righe; ++r) {
    osservazione::ScriviASinistra(
        *g.griglia, r, 1, CString(CampoIO(server, 2, "", NumeroRiga(*g.griglia, r), g.tipoIO, 1)));
  }
}

void CPaginaIngressiUscite::OnTimer(int) {
  if (!m_bAttiva || !m_pDatiGlobali->m_pServer) return;
  Aggiorna(m_ingressi);
  Aggiorna(m_uscite);
}

// Rows of consecutive numbers are read in runs of up to 16 with one call; a run whose read
// fails is read point by point.
void CPaginaIngressiUscite::Aggiorna(Griglia& g) {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  const mfc::GridCtrl& griglia = *g.griglia;
  const int righe = osservazione::RigheRiempite(griglia);
  for (int r = 1; r <= righe;) {
    const int primo = NumeroRiga(griglia, r);
    int fine = r + 1;
    while (fine <= righe && fine - r < kPuntiPerLettura &&
           NumeroRiga(griglia, fine) == primo + (fine - r))
      ++fine;
    double valore = 0.0;
    int errore = 0;
    if (server->ReadIO(2, com::BSTR(""), primo, g.tipoIO, 3, &valore, &errore) == com::S_OK &&
        errore == 0) {
      const unsigned bit = static_cast<unsigned>(valore);
      for (int k = r; k < fine; ++k) Mostra(g, k, (bit >> (k - r)) & 1u ? 1 : 0);
    } else {
      for (int k = r; k < fine; ++k) {
        double v = 0.0;
        int e = 0;
        const bool letto = server->ReadIO(2, com::BSTR(""), NumeroRiga(griglia, k), g.tipoIO, 1, &v,
                                          &e) == com::S_OK &&
                           e == 0;
        Mostra(g, k, letto ? (v != 0.0 ? 1 : 0) : -1);
      }
    }
    r = fine;
  }
}

void CPaginaIngressiUscite::Mostra(Griglia& g, int riga, int stato) {
  const COLORREF colore = stato > 0 ? g.acceso : stato == 0 ? g.spento : kColoreIgnoto;
  mfc::GridCtrl& griglia = *g.griglia;
  if (griglia.GetItemBkColour(riga, 1) == colore) return;
  griglia.SetItemBkColour(riga, 1, colore);
  griglia.SetItemImage(riga, 1, stato > 0 ? g.immagineAccesa : 0);
  griglia.SetItemBkColour(riga, 2, colore);
  griglia.RedrawRow(riga);
}

// The focused point to the state opposite the one its LED shows; a row without a point is
// left alone (its number would be read as 0).
void CPaginaIngressiUscite::Forza(Griglia& g) {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  const auto [riga, colonna] = g.griglia->GetFocusCell();
  (void)colonna;
  if (!server || riga <= 0 || g.griglia->GetItemText(riga, 0).GetLength() == 0) return;
  const double valore = g.griglia->GetItemImage(riga, 1) != 0 ? 0.0 : 1.0;
  int errore = 0;
  server->WriteIO(2, com::BSTR(""), NumeroRiga(*g.griglia, riga), g.tipoIO, 1, valore, &errore);
}

void CPaginaIngressiUscite::OnTasto(int tasto) {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  switch (tasto) {
    case 1:
      Forza(m_ingressi);
      break;
    case 2:
      Forza(m_uscite);
      break;
    case 8:
    case 9:
    case 10:
      if (server) server->SystemCommand(tasto == 8 ? 3 : tasto == 9 ? 2 : 1);
      break;
    default:
      break;
  }
}
