/*
 * Fills two grids, inputs on the left and outputs on the right, from the server's element lists,
 * then rewrites just their value column at each refresh. OnInitialUpdate creates and fills both
 * grids before it starts the refresh, because Aggiorna dereferences their pointers untested. Key 1
 * takes the focused output's row to the dialog, checks the text and sends it to the server;
 * ImpostaUscita does not touch the grid, where the new value appears once a refresh reads it back.
 */
#include "pages/Tessor/pagina_analogiche.h"

#include <cmath>
#include <string>
#include <vector>

#include "pages/Tessor/dlg_valore_output.h"
#include "pages/common/griglia_osservazione.h"
#include "platform/mfc/device_context.h"

namespace {
// The strings of the refusals on the message line.
constexpr int kStringaNonNumero = 40, kStringaFuoriCampo = 41, kStringaErroreServer = 42;
}  // namespace

CPaginaAnalogiche::CPaginaAnalogiche(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaOsservazione(datiGlobali, modulo) {}

std::vector<int> CPaginaAnalogiche::StringheTasti() const {
  return {1, 12, 12, 12, 12, 12, 12, 8, 9, 10, 11, 13};
}

void CPaginaAnalogiche::OnInitialUpdate() {
  // QRect counts both corners as inside, so the grids are 441 and 442 pixels wide; the outputs'
  // third column, 231 against 230, takes up the difference.
  m_ingressi = osservazione::CreaGriglia(this, kIdIngressi, QRect(QPoint(10, 10), QPoint(450, 567)),
                                         RGB(192, 255, 192));
  m_uscite = osservazione::CreaGriglia(this, kIdUscite, QRect(QPoint(460, 10), QPoint(901, 567)),
                                       RGB(255, 192, 192));
  Riempi(*m_ingressi, 6, 3, {19, 17, 21, 23}, {50, 80, 230, 57});
  Riempi(*m_uscite, 7, 4, {20, 18, 22, 24}, {50, 80, 231, 57});
  AvviaAggiornamento();
}

void CPaginaAnalogiche::Riempi(mfc::GridCtrl& g, int tipoElemento, int tipoIO,
                               const int (&stringhe)[4], const int (&larghezze)[4]) {
  IVelomarch* server = Server();
  const std::vector<std::string> testi = osservazione::ListaElementi(server, tipoElemento);
  // One extra row for the header, and at least 30 in all, so a short list leaves empty rows below
  // its points.
  g.SetRowCount(std::max(osservazione::RigheLista(testi.size()) + 1, 30));
  g.SetColumnCount(4);
  g.SetFixedRowCount(1);
  g.SetFixedColumnCount(1);
  for (int c = 0; c < 4; ++c) {
    g.SetColumnWidth(c, larghezze[c]);
    osservazione::ScriviCentrata(g, 0, c, CaricaStringa(stringhe[c]));
  }
  osservazione::RiempiCoppie(g, testi, 1, [&](const std::string& nome) {
    return osservazione::Campo(server, 1, nome, 0, tipoIO, 2);
  });
}

void CPaginaAnalogiche::Aggiorna() {
  Valori(*m_ingressi, 3);
  Valori(*m_uscite, 4);
}

void CPaginaAnalogiche::Valori(mfc::GridCtrl& g, int tipoIO) {
  IVelomarch* server = Server();
  const int righe = osservazione::RigheRiempite(g);
  for (int r = 1; r <= righe; ++r) {
    // Reset on each row, so a read that leaves it unset shows 0 and not the value of the row
    // before.
    double v = 0.0;
    int errore = 0;
    server->ReadIO(2, BSTR(""), osservazione::NumeroRiga(g, r), tipoIO, 3, &v, &errore);
    // Truncation drops the fraction toward zero: 17.9 shows 17, -0.5 shows 0. NaN and infinity are
    // sorted out first, as converting them to an integer is undefined in C++; they show 0 too.
    const long long intero = std::isfinite(v) ? static_cast<long long>(std::trunc(v)) : 0;
    osservazione::AggiornaCella(g, r, 3, CString(std::to_string(intero)), mfc::DT_CENTER);
  }
}

// The value typed must be a whole number's worth for the output's 16-bit word: anything else
// is said on the message line and nothing is written.
void CPaginaAnalogiche::ImpostaUscita() {
  const auto [riga, colonna] = m_uscite->GetFocusCell();
  (void)colonna;
  // Row 0 is the header, and a row without a number in column 0 is one of the empty rows below the
  // last point.
  if (riga <= 0 || m_uscite->GetItemText(riga, 0).GetLength() == 0) return;
  AttivaRisorse();
  CDlgValoreOutput dialogo(nullptr);
  dialogo.m_strNumero = m_uscite->GetItemText(riga, 0).Str();
  dialogo.m_strDescrizione = m_uscite->GetItemText(riga, 2).Str();
  dialogo.m_strValore = m_uscite->GetItemText(riga, 3).Str();
  const int esito = dialogo.DoModal();
  // Called before the result is tested, so that the early return on Cancel also leaves the pair
  // with AttivaRisorse balanced.
  DisattivaRisorse();
  if (esito != mfc::IDOK) return;
  double valore = 0.0;
  if (!osservazione::NumeroDigitato(dialogo.m_strValore, &valore)) {
    osservazione::Messaggio(m_pDatiGlobali, CaricaStringa(kStringaNonNumero).Str() + " \"" +
                                                dialogo.m_strValore + "\"");
    return;
  }
  // Both bounds are accepted. The test is on the double, so a fraction passes and is sent as it
  // is: 12.5 goes out as 12.5.
  if (valore < -32768.0 || valore > 32767.0) {
    osservazione::Messaggio(m_pDatiGlobali,
                            CaricaStringa(kStringaFuoriCampo).Str() + " " + dialogo.m_strValore);
    return;
  }
  int errore = 0;
  IVelomarch* server = Server();
  if (!server) return;
  const com::HRESULT hr = server->WriteIO(2, BSTR(""), osservazione::NumeroRiga(*m_uscite, riga), 4,
                                          3, valore, &errore);
  // The call itself can fail or the server can answer with a code; either is reported, and the
  // message carries the code.
  if (hr != com::S_OK || errore != 0)
    osservazione::Messaggio(
        m_pDatiGlobali, CaricaStringa(kStringaErroreServer).Str() + " " + std::to_string(errore));
}

// Key 1 also goes on to TastoMacchina, but only once the dialog has closed, since DoModal blocks
// until then.
void CPaginaAnalogiche::OnTasto(int tasto) {
  if (tasto == 1) ImpostaUscita();
  TastoMacchina(tasto);
}
