/*
 * Lays out one grid for axes and one for spindles, then keeps their number cells current.
 * OnInitialUpdate sizes both from the server's lists, writes headers, physical rows and virtual
 * pairs, and starts the refresh last, when the rows are in place. From then on Aggiorna walks the
 * filled rows and Valori reads four registers for each. The grids are the page's own record of
 * what to read: the number or name written in a row is what later identifies it to the server.
 */
#include "pages/Axes/pagina_assi.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hmibase/tavix.h"
#include "pages/common/griglia_osservazione.h"
#include "platform/mfc/device_context.h"

namespace {

// The registers each row reads (theoretical, real, voltage, maximum speed) and the columns
// that show them.
constexpr int kRegistri[4] = {0, 1, 6, 25};
// Matched by index with kRegistri, so the two must change together: register 0 goes to column 4, 1
// to 3, 6 to 5 and 25 to 6.
constexpr int kColonne[4] = {4, 3, 5, 6};

// Rows of a kind's list: its texts two to a row (a virtual pair's four texts are two rows).
int Righe(IVelomarch* server, int tipoElemento) {
  return osservazione::RigheLista(osservazione::ListaElementi(server, tipoElemento).size());
}

}  // namespace

CPaginaAssi::CPaginaAssi(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaOsservazione(datiGlobali, modulo) {}

std::vector<int> CPaginaAssi::StringheTasti() const {
  // One string number per key, in key order; string 12 fills keys 2 to 7.
  return {1, 12, 12, 12, 12, 12, 12, 8, 9, 10, 11, 13};
}

void CPaginaAssi::OnInitialUpdate() {
  m_assi = osservazione::CreaGriglia(this, kIdAssi, QRect(QPoint(10, 10), QPoint(900, 396)),
                                     RGB(192, 255, 192));
  m_mandrini = osservazione::CreaGriglia(
      this, kIdMandrini, QRect(QPoint(10, 403), QPoint(900, 580)), RGB(255, 192, 192));
  IVelomarch* server = Server();
  const int assi = Righe(server, 1) + Righe(server, 2);
  const int mandrini = Righe(server, 3);
  // One row more for the header, and at least 21 so that a short list still fills the grid: three
  // axes and two virtual ones need 6 and get 21.
  m_assi->SetRowCount(std::max(assi + 1, 21));
  m_mandrini->SetRowCount(std::max(mandrini + 1, 10));
  for (mfc::GridCtrl* g : {m_assi, m_mandrini}) {
    g->SetColumnCount(7);
    g->SetFixedRowCount(1);
    g->SetFixedColumnCount(1);
  }
  Intestazioni(*m_assi, {19, 17, 21, 23, 25, 27, 29}, {50, 70, 387, 90, 90, 60, 120});
  // Riempi returns the next free row, 4 after three axes, where the virtual pairs go on.
  int r = Riempi(*m_assi, 1, 6, 1);
  // Virtual pairs: first name, its number, second name, its number; two rows tinted.
  const std::vector<std::string> coppie = osservazione::ListaElementi(server, 2);
  for (size_t nome = 0; nome < coppie.size() && r < m_assi->rowCount(); nome += 2, ++r) {
    // With XT, 10, ZT, 11 the names stand at 0 and 2, giving 0 and 1, so the descriptions come
    // from I/O kinds 7 and 8.
    const int seconda = static_cast<int>(nome / 2 % 2);  // the pair's second axis
    osservazione::ScriviASinistra(*m_assi, r, 1, CString(coppie[nome]));
    osservazione::ScriviASinistra(
        *m_assi, r, 2, CString(osservazione::Campo(server, 1, coppie[nome], 0, 7 + seconda, 2)));
    if (nome + 1 < coppie.size())
      osservazione::ScriviCentrata(*m_assi, r, 0,
                                   CString(std::to_string(std::atoi(coppie[nome + 1].c_str()))));
    // Column 0 is left out, so the number keeps the fixed column's colour.
    for (int c = 1; c < 7; ++c) m_assi->SetItemBkColour(r, c, kColoreVirtuali);
  }
  Intestazioni(*m_mandrini, {20, 18, 22, 24, 26, 28, 30}, {50, 85, 372, 90, 90, 60, 120});
  Riempi(*m_mandrini, 3, 9, 1);
  AvviaAggiornamento();
}

void CPaginaAssi::Intestazioni(mfc::GridCtrl& g, const int (&stringhe)[7],
                               const int (&larghezze)[7]) {
  for (int c = 0; c < 7; ++c) {
    g.SetColumnWidth(c, larghezze[c]);
    osservazione::ScriviCentrata(g, 0, c, CaricaStringa(stringhe[c]));
  }
}

int CPaginaAssi::Riempi(mfc::GridCtrl& g, int tipoElemento, int tipoIO, int r) {
  IVelomarch* server = Server();
  return osservazione::RiempiCoppie(
      g, osservazione::ListaElementi(server, tipoElemento), r,
      [&](const std::string& nome) { return osservazione::Campo(server, 1, nome, 0, tipoIO, 2); });
}

// An axis row is read by its number, a spindle row by its name; a value unread shows as the
// server left it (0.0).
void CPaginaAssi::Aggiorna() {
  // The first empty number ends the reading, so rows must be filled without gaps. Virtual rows are
  // read like physical ones.
  for (int r = 1; r < m_assi->rowCount() && m_assi->GetItemText(r, 0).GetLength() > 0; ++r)
    Valori(*m_assi, r, 2, "", osservazione::NumeroRiga(*m_assi, r));
  for (int r = 1; r < m_mandrini->rowCount() && m_mandrini->GetItemText(r, 1).GetLength() > 0; ++r)
    Valori(*m_mandrini, r, 1, m_mandrini->GetItemText(r, 1).Str(), 0);
}

void CPaginaAssi::Valori(mfc::GridCtrl& g, int riga, int tipoNome, const std::string& nome,
                         int numero) {
  IVelomarch* server = Server();
  double valori[4] = {};
  for (int k = 0; k < 4; ++k) {
    int errore = 0;
    server->ReadAxisRegister(tipoNome, BSTR(nome.c_str()), numero, kRegistri[k], &valori[k],
                             &errore);
  }
  // Written after all four readings, so the cells of a row change together.
  for (int k = 0; k < 4; ++k) {
    char testo[64];
    std::snprintf(testo, sizeof testo, "%.3lf", valori[k]);
    osservazione::AggiornaCella(g, riga, kColonne[k], CString(testo), mfc::DT_RIGHT);
  }
}

void CPaginaAssi::OnTasto(int tasto) { TastoMacchina(tasto); }
