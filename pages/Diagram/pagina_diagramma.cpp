/*
 * Runs the oscilloscope page: captures three values per sample from the motion server, keeps the
 * settings in an ini file, and draws, saves, loads and prints the record. Crea reads the axis
 * names, the sample time and the settings, in that order, before anything is drawn. A capture
 * passes from Acquisisci through OnTimer and LeggiCampioni to Visualizza; m_stato is 1 while
 * waiting for the start, 2 while running and 0 after Ferma. Visualizza prepares the chart, and
 * Traccia turns the samples into lines. The label callbacks read the sample time and record length
 * from variables shared by the whole module.
 */
#include "pages/Diagram/pagina_diagramma.h"

#include <QPrinter>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "chart/draw.h"
#include "chart/graph_wnd.h"
#include "hmibase/dati_globali.h"
#include "hmibase/file_selection.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "pages/Diagram/dlg_definizione_grafici.h"
#include "pages/Diagram/traccia_file.h"
#include "platform/mfc/control_classes.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/print_dialog.h"
#include "platform/win32/path_map.h"

namespace diagramma {
namespace {
double g_dt = 100.0;  // the module's sample time in seconds until a page reads its own
size_t g_n = 0;       // the record shown, for the frequency labels

// The text is cut to fit and stays terminated. A size of 0 or less must stop here, since a
// negative one would become a huge size_t.
void Scrivi(char* out, int size, const std::string& testo) {
  if (size <= 0) return;
  std::snprintf(out, static_cast<size_t>(size), "%s", testo.c_str());
}
// The chart takes plain functions, with no page among their arguments, so the sample time has to
// come from g_dt. The last argument goes unused.
void EtichettaTempo(char* out, int size, double v, int decimali, unsigned long) {
  Scrivi(out, size, TestoTempo(v, decimali, g_dt));
}
void EtichettaFrequenza(char* out, int size, double v, int decimali, unsigned long) {
  Scrivi(out, size, TestoFrequenza(v, decimali, g_n, g_dt));
}
void EtichettaSemplice(char* out, int size, double v, int decimali, unsigned long) {
  Scrivi(out, size, TestoSemplice(v, decimali));
}
}  // namespace

// Crea sets the sample time with an empty record, and Traccia sets the record length before
// drawing. Both values belong to the module, not to one page.
void ImpostaModulo(double dt, size_t n) { g_dt = dt, g_n = n; }

}  // namespace diagramma

namespace {

using diagramma::kTracce;

constexpr const char* kSezione = "Diagramma";
// The string numbers of the twelve key captions, in key order; 2 is skipped.
constexpr int kStringheTasti[12] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// Colours are COLORREF values with red in the lowest byte, so 0x0000FF is red and 0xFF0000 blue.
struct DatiTraccia {
  const char* nome;
  COLORREF colore;
  const char* cursore;  // time chart
  const char* unita;
  const char* voce;  // the frequency chart's cursor texts' start
};
// Rows are indexed by trace position, like kChiaviGrafici and m_linee, so the three must keep the
// same order.
constexpr DatiTraccia kTabella[kTracce] = {
    {"Posizione reale", 0xFFFFFF, "Posizione reale @ymm al tempo @x", "mm", "Posizione reale"},
    {"Posizione teorica", 0x00FF00, "Posizione teorica @ymm al tempo @x", "mm",
     "Posizione teorica"},
    {"Errore", 0x0000FF, "Errore @ymm al tempo @x", "mm", "Errore"},
    {"Velocità", 0xFFFF00, "Velocità @ymm/min al tempo @x", "mm/min", "Velocità"},
    {"Accelerazione", 0x00FFFF, "Accelerazione @ymm/sec2 al tempo @x", "mm/sec2", "Accelerazione"},
    {"Comando", 0xFF00FF, "Valore del comando @yunità al tempo @x", "unità", "Valore del comando"},
    {"Velocità teorica", 0xC0C0C0, "Velocità teorica @ymm/min al tempo @x", "mm/min",
     "Velocità teorica"},
    {"Accelerazione teorica", 0xFF0000, "Accelerazione teorica @ymm/sec2 al tempo @x", "mm/sec2",
     "Accelerazione teorica"},
};
// The keys of the trace flags by trace position.
constexpr const char* kChiaviGrafici[kTracce] = {"GrafPosizioneReale",  "GrafPosizioneTeorica",
                                                 "GrafErrore",          "GrafVelocita",
                                                 "GrafAccelerazione",   "GrafComando",
                                                 "GrafVelocitaTeorica", "GrafAccelerazioneTeorica"};
// Index i here, in kChiaviMagMin and in m_imp.trigger stands for flagTrigger i + 1: real position,
// theoretical position, command.
constexpr const char* kChiaviTrigger[3] = {"TriggerPosReale", "TriggerPosTeorica",
                                           "TriggerPosComando"};
constexpr const char* kChiaviMagMin[3] = {"FlagMagMinPosReale", "FlagMagMinPosTeorica",
                                          "FlagMagMinPosComando"};

std::string Intero(long v) { return std::to_string(v); }

// The names of the server's physical axes (at most 128); none when the list cannot be read.
std::vector<std::string> NomiAssi(IVelomarch* server) {
  std::vector<std::string> out;
  int numero = 0, errore = 0;
  com::VARIANT lista;
  if (!server || server->GetNumberAndNameKindElement(1, &numero, &lista, &errore) != com::S_OK)
    return out;
  const com::SafeArray* a = lista.IsArray() ? lista.ArrayValue() : nullptr;
  if (const std::vector<com::Bstr>* testi = a ? a->Texts() : nullptr)
    for (size_t i = 1; i < testi->size() && out.size() < 128; i += 2)
      out.push_back(BstrToAnsi((*testi)[i]));
  return out;
}
// Six significant digits without trailing zeros: 12.5 stays "12.5". Both the settings file and the
// capture's trigger text use it.
std::string FormatoG(double v) {
  char t[64];
  std::snprintf(t, sizeof t, "%g", v);
  return t;
}

}  // namespace

CPaginaDiagramma::CPaginaDiagramma(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo), m_grafico(0x10080020, 9, diagrex::LineNone, "Graph") {
  // Full size from the start, because LeggiCampioni stores by index and does not grow the vectors;
  // m_campioni.n tells how many entries are real samples.
  m_campioni.x.assign(diagramma::kMassimoCampioni, 0.0);
  m_campioni.t.assign(diagramma::kMassimoCampioni, 0.0);
  m_campioni.c.assign(diagramma::kMassimoCampioni, 0.0);
  diagrex::CGraphWnd::InitializeGraphs(m_hRisorse, m_hRisorse);
}

CPaginaDiagramma::~CPaginaDiagramma() {
  // The timer stops first, so that no tick can reach a page being taken apart. The lines come off
  // the chart while m_linee still exists, since the chart was given pointers into it.
  m_timer.KillTimer(kTimer);
  TogliLinee();
  m_grafico.DetachControl();
}

IVelomarch* CPaginaDiagramma::Server() const { return m_pDatiGlobali->m_pServer; }

double CPaginaDiagramma::TempoCampione() const { return diagramma::g_dt; }

bool CPaginaDiagramma::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int s : kStringheTasti) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  // Here and in AbilitaTasto the keys count from 0, while OnTasto counts from 1: 7, 8 and 9 are
  // the keys that OnTasto handles as 8, 9 and 10.
  SetTastoColoreTesto(7, 0x00FFFF);
  SetTastoColoreTesto(8, 0xFFFF00);
  SetTastoColoreTesto(9, 0x0000FF);
  // The stop key stays off until Acquisisci starts a capture.
  AbilitaTasto(6, false);
  QWidget* controllo =
      mfc::CreateControl("KadrelGraph", this, kIdGrafico, mfc::DluRect(7, 7, 594, 330));
  if (controllo) diagrex::DDX_Graph(this, kIdGrafico, m_grafico);
  return true;
}

int CPaginaDiagramma::Crea(QWidget* parent) {
  if (!CPagina::Crea(parent)) return 0;
  // Must precede LeggiImpostazioni, which checks the stored axis against this list.
  m_assi = NomiAssi(Server());
  // The sample time: Campionatura of sistema.txt, in microseconds (1 when missing).
  ::FileImpostazioni sistema(m_pDatiGlobali->m_strPathSistema.Str() + "sistema.txt");
  // "-999" marks a missing key, here and in LeggiImpostazioni.
  std::string campionatura = sistema.Leggi("ParametriGenerali", "Campionatura", "-999");
  if (campionatura == "-999") campionatura = "1";
  // A Campionatura of 1000 gives 0.001 s. The record length of 0 makes frequency labels read 0 Hz
  // until Traccia sets the real one.
  diagramma::ImpostaModulo(NumeroDecimale(campionatura) * 1e-6, 0);
  m_file = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  LeggiImpostazioni();
  m_campioni.n = m_mostrati = 0;
  m_inserite.fill(false);
  // Prepares an empty time chart; the lines come with the first Visualizza.
  ImpostaGrafico(false);
  return 1;
}

void CPaginaDiagramma::LeggiImpostazioni() {
  ::FileImpostazioni f(m_file);
  f.Rinvia();
  // A missing key gets its default and is also written back, so the file is complete after the
  // first run. A stored "-999" counts as missing as well.
  auto leggi = [&](const char* chiave, const std::string& predefinito) {
    std::string v = f.Leggi(kSezione, chiave, "-999");
    if (v.size() > 64) v.resize(64);
    if (v == "-999") {
      v = predefinito;
      f.Scrivi(kSezione, chiave, v);
    }
    return v;
  };
  for (int t = 0; t < kTracce; ++t)
    m_imp.grafici[static_cast<size_t>(t)] =
        static_cast<int>(NumeroIntero(leggi(kChiaviGrafici[t], "0")));
  // The default is the server's first axis, or an empty name when there is no list.
  const std::string primo = m_assi.empty() ? "" : m_assi[0];
  std::string asse = leggi("Asse", primo);
  if (asse.size() > 31) asse.resize(31);
  // The name goes into the capture's instruction text: only an axis of the server's table
  // may (a ',' or '/' in it would rewrite the instruction).
  bool noto = false;
  for (const std::string& a : m_assi) noto |= a == asse;
  // An unknown name is replaced in the file too, not just in memory. With an empty list no name is
  // known, so the axis becomes empty.
  if (!noto) {
    asse = primo;
    f.Scrivi(kSezione, "Asse", asse);
  }
  m_imp.asse = asse;
  m_imp.tempoCampionatura = NumeroIntero(leggi("TempoCampionatura", "2000"));
  m_imp.tempoDA = NumeroIntero(leggi("TempoDA", "0"));
  m_imp.tempoA = NumeroIntero(leggi("TempoA", "2000"));
  m_imp.frequenzaDA = NumeroIntero(leggi("FrequenzaDA", "0"));
  m_imp.frequenzaA = NumeroIntero(leggi("FrequenzaA", "2000"));
  m_imp.mediaAR = NumeroIntero(leggi("MediaAR", "1"));
  m_imp.flagFFT = NumeroIntero(leggi("FlagFFT", "0"));
  m_imp.flagTrigger = NumeroIntero(leggi("FlagTrigger", "0"));
  for (int i = 0; i < 3; ++i)
    m_imp.trigger[static_cast<size_t>(i)] = NumeroDecimale(leggi(kChiaviTrigger[i], "0.0"));
  for (int i = 0; i < 3; ++i)
    m_imp.magMin[static_cast<size_t>(i)] = NumeroIntero(leggi(kChiaviMagMin[i], "0"));
  f.Salva();
}

void CPaginaDiagramma::ScriviImpostazioni() {
  ::FileImpostazioni f(m_file);
  f.Rinvia();
  // The order of the dialog's boxes, not of the positions. Key and value are both looked up by t,
  // so they stay together in any order.
  for (int t : {0, 1, 2, 3, 4, 6, 7, 5})
    f.Scrivi(kSezione, kChiaviGrafici[t], Intero(m_imp.grafici[static_cast<size_t>(t)]));
  f.Scrivi(kSezione, "TempoCampionatura", Intero(m_imp.tempoCampionatura));
  f.Scrivi(kSezione, "TempoDA", Intero(m_imp.tempoDA));
  f.Scrivi(kSezione, "TempoA", Intero(m_imp.tempoA));
  f.Scrivi(kSezione, "FrequenzaDA", Intero(m_imp.frequenzaDA));
  f.Scrivi(kSezione, "FrequenzaA", Intero(m_imp.frequenzaA));
  f.Scrivi(kSezione, "MediaAR", Intero(m_imp.mediaAR));
  f.Scrivi(kSezione, "Asse", m_imp.asse);
  f.Scrivi(kSezione, "FlagFFT", Intero(m_imp.flagFFT));
  f.Scrivi(kSezione, "FlagTrigger", Intero(m_imp.flagTrigger));
  for (int i = 0; i < 3; ++i)
    f.Scrivi(kSezione, kChiaviMagMin[i], Intero(m_imp.magMin[static_cast<size_t>(i)]));
  for (int i = 0; i < 3; ++i)
    f.Scrivi(kSezione, kChiaviTrigger[i], FormatoG(m_imp.trigger[static_cast<size_t>(i)]));
  f.Salva();
}

void CPaginaDiagramma::OnTasto(int tasto) {
  switch (tasto) {
    case 1:
      Apri();
      break;
    case 2:
      Stampa();
      break;
    case 3:
      SetUp();
      break;
    case 4:
      Acquisisci();
      break;
    case 5:
      Visualizza();
      break;
    case 6:
      Salva();
      break;
    case 7:
      Ferma();
      break;
    case 8:
    case 9:
    case 10:
      // Keys 8, 9 and 10 send the system commands 3, 2 and 1; without a server they do nothing.
      if (IVelomarch* server = Server()) server->SystemCommand(tasto == 8 ? 3 : tasto == 9 ? 2 : 1);
      break;
    default:
      break;
  }
}

void CPaginaDiagramma::SetUp() {
  // The flag lives in the global data, so a dialog opened elsewhere under the same flag also
  // blocks this one.
  if (m_pDatiGlobali->m_bDialogoAperto) return;
  m_pDatiGlobali->m_bDialogoAperto = true;
  {
    // The inner block destroys the dialog before the flag is cleared.
    CDefinizioneGrafici dialogo(this);
    dialogo.m_pPagina = this;
    // The dialog's BuildForm takes its bitmaps from the current resource module, so the page's own
    // must be active while it runs.
    AttivaRisorse();
    dialogo.DoModal();
    DisattivaRisorse();
  }
  m_pDatiGlobali->m_bDialogoAperto = false;
  // Reached after Cancel as well; m_imp is then unchanged and the same values are written again.
  ScriviImpostazioni();
  Visualizza();
}

void CPaginaDiagramma::Acquisisci() {
  IVelomarch* server = Server();
  if (!server) return;
  // Asked only when there is something to lose. The old record is not cleared here but in
  // LeggiCampioni, so a capture stopped by Ferma before that point leaves it intact.
  if (m_campioni.n > 0 &&
      mfc::MessageBox(this, "I dati precedenti saranno cancellati", "Acquisizione nuovi dati",
                      mfc::MB_YESNO | mfc::MB_ICONWARNING) != mfc::IDYES)
    return;
  // Key indices from 0: the capture key goes off and the stop key on. Ferma and the end of OnTimer
  // reverse this.
  AbilitaTasto(3, false);
  AbilitaTasto(6, true);
  int errore = 0;
  const std::string& asse = m_imp.asse;
  server->CommandMotionAxes(-1, com::BSTR("CAP"), com::BSTR(("51:" + asse + ",-1").c_str()), 0,
                            &errore, -1);
  if (m_imp.flagTrigger != 0) {
    std::string testo = "52:" + asse;
    // The source number picks the code, threshold and comparison; a flag outside 1 .. 3 sends the
    // instruction with the axis alone.
    if (m_imp.flagTrigger >= 1 && m_imp.flagTrigger <= 3) {
      const size_t i = static_cast<size_t>(m_imp.flagTrigger - 1);
      static constexpr int kCodici[3] = {1, 2, 17};
      // The sign carries the comparison: positive for ">=", negative for "<=". Source 2 with "<="
      // and 12.5 on axis X gives "52:X,-2,X,12.5".
      const int codice = m_imp.magMin[i] != 0 ? -kCodici[i] : kCodici[i];
      testo += "," + std::to_string(codice) + "," + asse + "," + FormatoG(m_imp.trigger[i]);
    }
    server->CommandMotionAxes(-1, com::BSTR("CAP"), com::BSTR(testo.c_str()), 0, &errore, -1);
  }
  // Started after the capture and trigger instructions have been sent, so both precede the buffer.
  server->StartAxisBuffer(1, com::BSTR(asse.c_str()), 0, 3, 1, 0, 6, 0, &errore);
  m_stato = 1;
  m_timer.SetTimer(kTimer, kPeriodoMs);
}

void CPaginaDiagramma::OnTimer() {
  IVelomarch* server = Server();
  if (!server) return;
  // State 1 polls register 50 until it turns positive. A failed read counts as "not yet", and the
  // wait has no limit of its own: Ferma ends it.
  if (m_stato == 1) {
    double valore = 0;
    int errore = 0;
    if (server->ReadAxisRegister(1, com::BSTR(m_imp.asse.c_str()), 0, 50, &valore, &errore) ==
            com::S_OK &&
        valore > 0) {
      m_stato = 2;
      m_conteggio = 0;
    }
    return;  // the host arms the timer again
  }
  // A tick that arrives in another state, such as after Ferma, just switches the timer off.
  if (m_stato != 2) {
    m_timer.KillTimer(kTimer);
    return;
  }
  ++m_conteggio;
  const long tc = m_imp.tempoCampionatura;
  // One tick for every 100 ms of capture time: 2000 ms gives a limit of 20, and reading begins at
  // the 21st tick. A time outside 1 .. 100000 also counts as 20.
  const long limite = tc >= 1 && tc <= 100000 ? static_cast<long>(tc * 0.01) : 20;
  if (m_conteggio <= limite) return;
  // m_stato stays 2 from here on, but with the timer stopped nothing happens until Acquisisci sets
  // it to 1 again.
  m_timer.KillTimer(kTimer);
  LeggiCampioni();
  AbilitaTasto(3, true);
  AbilitaTasto(6, false);
  if (m_campioni.n > 0) Visualizza();
}

// Each answer holds whole samples of three values; an incomplete tail is dropped. The loop
// ends at 10 000 samples (what follows is read and dropped, so that the driver's buffer
// empties) or after 10 000 calls, so that a server answering anything but arrays cannot
// hang the station.
void CPaginaDiagramma::LeggiCampioni() {
  IVelomarch* server = Server();
  int errore = 0;
  server->StopAxisBuffer(&errore);
  // The previous record is given up at this point, even if the server then delivers nothing.
  m_campioni.n = 0;
  for (size_t chiamate = 0; chiamate < kMassimoChiamate; ++chiamate) {
    com::VARIANT valori;
    int numero = 0;
    // A failed call or a count of 0 ends the reading; an answer without an array of doubles is
    // skipped but still counts towards the limit of calls.
    if (server->ReadAxesBuffer(&valori, &numero, &errore) != com::S_OK || numero == 0) break;
    const com::SafeArray* a = valori.IsArray() ? valori.ArrayValue() : nullptr;
    const std::vector<double>* d = a ? a->Doubles() : nullptr;
    if (!d) continue;
    // Seven values give two samples, and the seventh is left out. Each triple is real position,
    // theoretical position, command.
    for (size_t i = 0; i + 2 < d->size() && m_campioni.n < diagramma::kMassimoCampioni; i += 3) {
      m_campioni.x[m_campioni.n] = (*d)[i];
      m_campioni.t[m_campioni.n] = (*d)[i + 1];
      m_campioni.c[m_campioni.n] = (*d)[i + 2];
      ++m_campioni.n;
    }
    if (m_campioni.n >= diagramma::kMassimoCampioni) break;
  }
}

void CPaginaDiagramma::Ferma() {
  IVelomarch* server = Server();
  // Timer and state are reset even without a server, so the page always leaves the capture.
  m_timer.KillTimer(kTimer);
  m_stato = 0;
  if (server) {
    int errore = 0;
    server->StopAxisBuffer(&errore);
    // Empties the buffer without storing anything: m_campioni is not touched, and the earlier
    // record can still be shown or saved. The call limit ends the loop if the server never reports
    // 0.
    for (size_t chiamate = 0; chiamate < kMassimoChiamate; ++chiamate) {
      com::VARIANT valori;
      int numero = 0;
      if (server->ReadAxesBuffer(&valori, &numero, &errore) != com::S_OK || numero == 0) break;
    }
  }
  AbilitaTasto(3, true);
  AbilitaTasto(6, false);
}

void CPaginaDiagramma::Visualizza() {
  // m_mostrati fixes the length that is drawn. An empty record returns before the chart is
  // touched, so what was there remains.
  m_mostrati = m_campioni.n;
  if (m_mostrati == 0) return;
  // Phase (1) and magnitude (2) both use the frequency axis.
  const bool frequenza = m_imp.flagFFT != 0;
  // Has to come before Traccia, whose own scale would otherwise be overwritten by the default one
  // set here.
  ImpostaGrafico(frequenza);
  Traccia(frequenza);
}

void CPaginaDiagramma::ImpostaGrafico(bool frequenza) {
  diagrex::CCartesianGraph& g = m_grafico;
  g.SetColors(0xFF0000, 0x00FF00, 0x000000, mfc::GetSysColor(mfc::COLOR_BTNFACE),
              g.GetSelectionColor());
  g.SetLabelColors(0xC0C0C0, 0xC0C0C0);
  // A provisional range: Traccia replaces it once a trace is shown.
  g.SetScale(0, 360, 0, 0, 0);
  g.SetLabelFont(7, "Arial", 0);
  g.SetCursorFont(8, "Arial", 0);
  g.SetLabelDecimals(0, 2);
  g.SetCursorDecimals(0, 3);
  g.SetTimeExtent(360, 60);
  g.TimeSet(-1);
  // The X positions are point indices in both domains; the callback turns them into milliseconds
  // or hertz.
  g.SetLabelFunctionX(frequenza ? diagramma::EtichettaFrequenza : diagramma::EtichettaTempo, 0);
  g.GetDrawElement()->SetLabelFunctionY(diagramma::EtichettaSemplice, 0);
  // Added to the present style, so that the other bits survive.
  g.SetStyle(g.GetStyle() | 0x10000);
  g.SetMillimeterMargins(12, 4, 5, 7);
  g.SetIntervalsX(15, 45, 45);
  g.SetNumbersY(10, 5, 5);
  g.SetMaximumIntervals(8, 10);
  const std::string asse = m_imp.asse;
  g.SetUnits(((frequenza ? "Frequenza ( Asse = " : "Millisecondi ( Asse = ") + asse + ")").c_str(),
             "");
  g.SetName(("Grafici dell'asse = " + asse).c_str());
  g.SetCursorStep(1);
}

void CPaginaDiagramma::TogliLinee() {
  for (int t = 0; t < kTracce; ++t) {
    // m_inserite records which lines the chart holds, so a line never inserted is not deleted. The
    // line objects stay in m_linee and are reused by the next Traccia.
    if (!m_inserite[static_cast<size_t>(t)]) continue;
    m_grafico.DeleteLine(&m_linee[static_cast<size_t>(t)]);
    m_inserite[static_cast<size_t>(t)] = false;
  }
}

void CPaginaDiagramma::Traccia(bool frequenza) {
  // The old lines go first, so the early returns below leave a chart without lines and not one
  // with outdated curves.
  TogliLinee();
  const size_t n = m_mostrati;
  const double dt = diagramma::g_dt;
  diagramma::ImpostaModulo(dt, n);
  const long tc = m_imp.tempoCampionatura;
  // Written as !(dt > 0) so that a NaN is refused too.
  if (n == 0 || !(dt > 0) || tc < 1 || tc > 100000) return;
  m_finestra = frequenza ? diagramma::FinestraFrequenza(n, dt, m_imp.frequenzaDA, m_imp.frequenzaA)
                         : diagramma::FinestraTempo(n, dt, m_imp.tempoDA, m_imp.tempoA);
  if (m_finestra.vuota) return;
  // valori owns the numbers and mostrati points to those shown, with null for a hidden trace. The
  // array does not move, so the pointers hold until the end of the function.
  std::array<std::vector<double>, kTracce> valori;
  std::array<const std::vector<double>*, kTracce> mostrati{};
  for (int t = 0; t < kTracce; ++t) {
    if (!m_imp.grafici[static_cast<size_t>(t)]) continue;
    std::vector<double>& v = valori[static_cast<size_t>(t)];
    if (frequenza) {
      // The transform covers the whole record and the window is cut out afterwards, so zooming
      // does not change the resolution. FinestraFrequenza limits the window to the n / 2 + 1
      // points returned here.
      const std::vector<double> spettro =
          diagramma::CalcolaBode(m_campioni, n, dt, static_cast<int>(m_imp.flagFFT), t);
      v.assign(spettro.begin() + static_cast<long>(m_finestra.inizio),
               spettro.begin() + static_cast<long>(m_finestra.fine));
    } else {
      v = diagramma::ValoriTempo(m_campioni, n, dt, t, m_finestra, m_imp.mediaAR);
    }
    mostrati[static_cast<size_t>(t)] = &v;
  }
  // Needs the values of all shown traces together, which is why the lines are built in a second
  // loop.
  m_scala = diagramma::Scalatura(mostrati);
  const int punti = static_cast<int>(m_finestra.Punti());
  const std::string unitaFrequenza = m_imp.flagFFT == 2 ? "db" : "gradi";
  for (int t = 0; t < kTracce; ++t) {
    if (!mostrati[static_cast<size_t>(t)]) continue;
    diagrex::CPointsLine& linea = m_linee[static_cast<size_t>(t)];
    const DatiTraccia& d = kTabella[t];
    m_grafico.InsertLine(t, &linea);
    m_inserite[static_cast<size_t>(t)] = true;
    // The line receives its number of points and its X range here, before the values are stored by
    // index further down.
    linea.SetLine(punti, static_cast<double>(m_finestra.inizio),
                  static_cast<double>(m_finestra.fine), d.colore, 8 /* LS_INTERPOLATE */);
    linea.SetName(d.nome);
    const std::string unita = frequenza ? unitaFrequenza : d.unita;
    // For the error trace in magnitude mode this gives "Errore @ydb a @x"; the time texts stand
    // ready in kTabella.
    linea.SetCursorFormatText(frequenza ? std::string(d.voce) + " @y" + unitaFrequenza + " a @x"
                                        : std::string(d.cursore));
    linea.SetLabelFunction(diagramma::EtichettaSemplice, 0);
    linea.SetUnits(unita);
    linea.SetIntegralUnit(unita);
    linea.SetIntegralFactor(1.0);
    const std::vector<double>& v = valori[static_cast<size_t>(t)];
    // The points keep their own units; the factor that fits them into the common band is passed
    // separately to SetScaling.
    for (int j = 0; j < punti; ++j) linea[j] = v[static_cast<size_t>(j)];
    linea.SetNumIntervals(punti);
    linea.SetScaling(m_scala.fattori[static_cast<size_t>(t)], 0.0);
  }
  // Without a shown trace the range from ImpostaGrafico stays.
  if (m_scala.scala)
    m_grafico.SetScale(static_cast<double>(m_finestra.inizio), static_cast<double>(m_finestra.fine),
                       m_scala.yMin, m_scala.yMax, 0);
  m_grafico.ResetCursorLine();
  // The cursor starts at the window's first point, since the former position may lie outside the
  // new range.
  m_grafico.ShowCursor(static_cast<double>(m_finestra.inizio));
  m_grafico.Update(0);
}

bool CPaginaDiagramma::SalvaSu(const std::string& percorso) {
  return diagramma::SalvaTraccia(percorso, m_campioni);
}

bool CPaginaDiagramma::CaricaDa(const std::string& percorso) {
  // A failed load returns before the redraw, so the chart on screen stays as it was.
  if (!diagramma::CaricaTraccia(percorso, &m_campioni)) return false;
  Visualizza();
  return true;
}

void CPaginaDiagramma::Salva() {
  CFileSelection dialogo(false, m_pDatiGlobali, this);
  dialogo.AddFileType("File grafici (*.txt)|.txt");
  dialogo.AddFileType("Tutti i file (*.*)|*.*");
  dialogo.m_bSalva = true;
  dialogo.m_strEstensione = ".txt";
  dialogo.m_strCartellaIniziale = m_pDatiGlobali->m_strPathUtente;
  if (dialogo.DoModal() != mfc::IDOK) return;
  // The dialog gives a Windows-style path, which has to be mapped to one of the host; if that
  // fails, nothing is written.
  const win32::MappedPath file = win32::MapWindowsPath(dialogo.GetPathName().Str());
  if (file.ok) SalvaSu(file.hostPath);
}

void CPaginaDiagramma::Apri() {
  CFileSelection dialogo(false, m_pDatiGlobali, this);
  dialogo.AddFileType("File grafici (*.txt)|.txt");
  dialogo.AddFileType("Tutti i file (*.*)|*.*");
  dialogo.m_strCartellaIniziale = m_pDatiGlobali->m_strPathUtente;
  if (dialogo.DoModal() != mfc::IDOK) return;
  const win32::MappedPath file = win32::MapWindowsPath(dialogo.GetPathName().Str());
  // As in Salva, a path that cannot be mapped ends the command without a change.
  if (file.ok) CaricaDa(file.hostPath);
}

bool CPaginaDiagramma::StampaSu(QPrinter& printer) {
  // Landscape for this job only: the printer's defaults stay as they are.
  printer.setPageOrientation(QPageLayout::Landscape);
  mfc::PrinterDC documento;
  // Takes a ready printer and shows no dialog, so it can also be called apart from Stampa. A
  // document that does not start prints nothing and returns false.
  if (!documento.StartDoc(printer)) return false;
  mfc::DeviceContext& dc = *documento.Dc();
  // Leaves 5 device units free on each side of the page.
  const mfc::CRect area{5, 5, dc.GetDeviceCaps(mfc::HORZRES) - 5,
                        dc.GetDeviceCaps(mfc::VERTRES) - 5};
  m_grafico.OnPrint(&dc, &area, 0, nullptr, 0, nullptr);
  return documento.EndDoc();
}

void CPaginaDiagramma::Stampa() {
  QPrinter printer(QPrinter::HighResolution);
  // Refusing the dialog leaves before any document is started.
  if (!mfc::RunPrintDialog(this, printer)) return;
  StampaSu(printer);
}
