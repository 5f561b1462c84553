/*
 * Runs the inputs and the outputs through the same code: each Griglia record holds what differs
 * between the two, and the private helpers take the record. OnInitialUpdate builds and fills both
 * grids and then starts the refresh, whose Aggiorna reads the states and hands each one to Mostra.
 * Forza goes the other way and takes the present state from the LED image Mostra stored, not from
 * the server. The point numbers written in column 0 are the key for the later name reads, state
 * reads and writes, so a grid has to be filled before it is used.
 */
#include "pages/Sarvel/pagina_ingressi_uscite.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "pages/common/griglia_osservazione.h"

namespace {

// A point whose read failed: the off LED on grey, until a read succeeds.
constexpr COLORREF kColoreIgnoto = RGB(224, 224, 224);
// Consecutive points read with one call (ReadIO value kind 3 packs up to 16).
constexpr int kPuntiPerLettura = 16;

}  // namespace

// The initialisers follow the field order of Griglia. The grid pointers stay null until
// OnInitialUpdate, so GrigliaIngressi and GrigliaUscite return null before it has run.
CPaginaIngressiUscite::CPaginaIngressiUscite(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaOsservazione(datiGlobali, modulo),
      m_ingressi{nullptr,      4, 1, RGB(128, 255, 128), RGB(192, 255, 192), 1, {19, 17, 21},
                 {50, 90, 277}},
      m_uscite{nullptr,      5, 2, RGB(255, 128, 128), RGB(255, 192, 192), 2, {20, 18, 22},
               {50, 90, 278}} {}

// One string number for each of the twelve keys, in key order: the eighth entry captions key 8,
// Reset, and keys 3 to 7, which do nothing, share string 12.
std::vector<int> CPaginaIngressiUscite::StringheTasti() const {
  return {1, 2, 12, 12, 12, 12, 12, 8, 10, 11, 13, 14};
}

void CPaginaIngressiUscite::OnInitialUpdate() {
  m_ingressi.griglia = osservazione::CreaGriglia(
      this, kIdIngressi, QRect(QPoint(10, 10), QPoint(450, 567)), m_ingressi.spento);
  m_uscite.griglia = osservazione::CreaGriglia(
      this, kIdUscite, QRect(QPoint(460, 10), QPoint(901, 567)), m_uscite.spento);
  m_led.Create(CaricaBitmap(131), 13, mfc::kMaskMagenta);
  IVelomarch* server = Server();
  for (Griglia* g : {&m_ingressi, &m_uscite}) {
    const int n =
        osservazione::RigheLista(osservazione::ListaElementi(server, g->tipoElemento).size());
    g->griglia->SetImageList(&m_led);
    // One row more than the points, for the header, and never fewer than 22: 3 points give 22
    // rows, 30 give 31.
    g->griglia->SetRowCount(std::max(n + 1, 22));
    g->griglia->SetColumnCount(3);
    g->griglia->SetFixedRowCount(1);
    g->griglia->SetFixedColumnCount(1);
    // Worked out here and captured by value because g changes with the loop; the double-click then
    // takes the same path as the key.
    const int tasto = g == &m_ingressi ? 1 : 2;
    g->griglia->notifica = [this, tasto](int codice, int, int) {
      if (codice == mfc::kNotificaDoppioClic) OnTasto(tasto);
    };
  }
  // RiempiGriglia must come before LeggiNomi, which finds its rows and their numbers in the grid
  // itself.
  RiempiGriglia(m_ingressi);
  RiempiGriglia(m_uscite);
  LeggiNomi(m_ingressi);
  LeggiNomi(m_uscite);
  AvviaAggiornamento();
}

void CPaginaIngressiUscite::RiempiGriglia(Griglia& g) {
  mfc::GridCtrl& griglia = *g.griglia;
  for (int c = 0; c < 3; ++c) {
    griglia.SetColumnWidth(c, g.larghezze[c]);
    osservazione::ScriviCentrata(griglia, 0, c, CaricaStringa(g.stringhe[c]));
  }
  IVelomarch* server = Server();
  const std::vector<std::string> testi = osservazione::ListaElementi(server, g.tipoElemento);
  // The point's "Description", or its configured description when that is empty.
  osservazione::RiempiCoppie(griglia, testi, 1, [&](const std::string& nome) {
    std::string descrizione = osservazione::Campo(server, 1, nome, 0, g.tipoIO, 3);
    return descrizione.empty() ? osservazione::Campo(server, 1, nome, 0, g.tipoIO, 2) : descrizione;
  });
}

// Replaces column 1 with the name the server gives for each row's number. The point is addressed
// by number here (2, with an empty name), while RiempiGriglia addresses it by name (1, with number
// 0).
void CPaginaIngressiUscite::LeggiNomi(Griglia& g) {
  IVelomarch* server = Server();
  if (!server) return;
  const int righe = osservazione::RigheRiempite(*g.griglia);
  for (int r = 1; r <= righe; ++r) {
    osservazione::ScriviASinistra(
        *g.griglia, r, 1,
        CString(osservazione::Campo(server, 2, "", osservazione::NumeroRiga(*g.griglia, r),
                                    g.tipoIO, 1)));
  }
}

void CPaginaIngressiUscite::Aggiorna() {
  Aggiorna(m_ingressi);
  Aggiorna(m_uscite);
}

// Rows of consecutive numbers are read in runs of up to 16 with one call; a run whose read
// fails is read point by point.
void CPaginaIngressiUscite::Aggiorna(Griglia& g) {
  IVelomarch* server = Server();
  const mfc::GridCtrl& griglia = *g.griglia;
  const int righe = osservazione::RigheRiempite(griglia);
  for (int r = 1; r <= righe;) {
    const int primo = osservazione::NumeroRiga(griglia, r);
    int fine = r + 1;
    // Extends the run while the numbers stay consecutive; fine ends one past its last row. Points
    // 1 to 18 and 40 give the runs 1-16, 17-18 and 40, hence three calls.
    while (fine <= righe && fine - r < kPuntiPerLettura &&
           osservazione::NumeroRiga(griglia, fine) == primo + (fine - r))
      ++fine;
    double valore = 0.0;
    int errore = 0;
    if (server->ReadIO(2, com::BSTR(""), primo, g.tipoIO, 3, &valore, &errore) == com::S_OK &&
        errore == 0) {
      // Bit 0 is the run's first point: a value of 5 over three rows means on, off, on.
      const unsigned bit = static_cast<unsigned>(valore);
      for (int k = r; k < fine; ++k) Mostra(g, k, (bit >> (k - r)) & 1u ? 1 : 0);
    } else {
      // Reading singly keeps one unreadable point from greying its whole run, at the price of up
      // to 16 further calls.
      for (int k = r; k < fine; ++k) {
        double v = 0.0;
        int e = 0;
        const bool letto = server->ReadIO(2, com::BSTR(""), osservazione::NumeroRiga(griglia, k),
                                          g.tipoIO, 1, &v, &e) == com::S_OK &&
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
  // The background doubles as the stored state, since on, off and unread have different colours in
  // either grid. Giving two states the same colour would leave the LED stale.
  if (griglia.GetItemBkColour(riga, 1) == colore) return;
  griglia.SetItemBkColour(riga, 1, colore);
  griglia.SetItemImage(riga, 1, stato > 0 ? g.immagineAccesa : 0);
  griglia.SetItemBkColour(riga, 2, colore);
  griglia.RedrawRow(riga);
}

// The focused point to the state opposite the one its LED shows; a row without a point is
// left alone (its number would be read as 0).
void CPaginaIngressiUscite::Forza(Griglia& g) {
  IVelomarch* server = Server();
  const auto [riga, colonna] = g.griglia->GetFocusCell();
  (void)colonna;
  if (!server || riga <= 0 || g.griglia->GetItemText(riga, 0).GetLength() == 0) return;
  // Image 0 is the unlit LED; 1 and 2 are the lit ones of inputs and outputs, so a lit point is
  // written 0.0.
  const double valore = g.griglia->GetItemImage(riga, 1) != 0 ? 0.0 : 1.0;
  int errore = 0;
  server->WriteIO(2, com::BSTR(""), osservazione::NumeroRiga(*g.griglia, riga), g.tipoIO, 1, valore,
                  &errore);
}

void CPaginaIngressiUscite::OnTasto(int tasto) {
  if (tasto == 1) Forza(m_ingressi);
  if (tasto == 2) Forza(m_uscite);
  // Receives every key, 1 and 2 included; keys 8, 9 and 10 end up as system commands 3, 2 and 1.
  TastoMacchina(tasto);
}
