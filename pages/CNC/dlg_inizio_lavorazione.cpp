/*
 * Walks the machine back to the restart point the server left in puntoinizio.txt. OnInitDialog
 * reads head, axis names and target positions, and fills the per-axis arrays the other methods
 * index with 0, 1 and 2. From then on a 100 ms timer refreshes position and distance, stops an
 * axis that has reached its target and enables "OK" once the present axes have arrived. A held
 * button sends one move to the target; its release, arrival, loss of activation or the dialog's
 * end sends the stop.
 */
#include "pages/CNC/dlg_inizio_lavorazione.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "pages/CNC/dlg_mdi.h"
#include "pages/CNC/pagina_cnc.h"

namespace {
constexpr const char* kSezione = "InfoBloccoCNC";
// Serves both as the default for a key that is not there and as the mark of an absent axis or
// head, so a key holding -999 reads the same as a missing one.
constexpr const char* kMancante = "-999";
constexpr double kTolleranza = 0.01;
constexpr double kMmInPollici = 0.03937007874015748;
constexpr int kIdSlider = 1048;
constexpr int kIdMdi = 5002;
constexpr int kStringaComandiBloccati = 41;
constexpr int kStringaAvvioNonPossibile = 42;
constexpr int kStringaPuntoMancante = 77;

struct ControlliAsse {
  int pulsante, quota, lavoro, distanza, etichetta;
  const char* nome;
  const char* posizione;
};
// The row number is the axis index used throughout. The fifth number is the first of three
// consecutive caption ids: 5150 stands for 5150, 5151 and 5152, which OnInitDialog disables
// together.
constexpr ControlliAsse kAssi[3] = {
    {5137, 5134, 5143, 5144, 5150, "NomeAsseX", "PosizioneAsseX"},
    {5139, 5135, 5145, 5146, 5153, "NomeAsseY", "PosizioneAsseY"},
    {5141, 5136, 5147, 5148, 5156, "NomeAsseZ", "PosizioneAsseZ"},
};

using T = TipoControlloDlg;
constexpr ControlloDlg kForm[] = {
    {5150, T::Statico, "Quota reale", 64, 7, 80, 10},
    {5151, T::Statico, "Quota inzio lavorazione", 150, 7, 90, 10},
    {5152, T::Statico, "Distanza", 246, 7, 80, 10},
    {5134, T::Statico, "Quota X", 64, 19, 80, 22},
    {5143, T::Statico, "Lavoro X", 150, 19, 90, 22},
    {5144, T::Statico, "Distanza X", 246, 19, 80, 22},
    {5153, T::Statico, "Quota reale", 64, 57, 80, 10},
    {5154, T::Statico, "Quota inzio lavorazione", 150, 57, 90, 10},
    {5155, T::Statico, "Distanza", 246, 57, 80, 10},
    {5135, T::Statico, "Quota Y", 64, 69, 80, 22},
    {5145, T::Statico, "Lavoro Y", 150, 69, 90, 22},
    {5146, T::Statico, "Distanza Y", 246, 69, 80, 22},
    {5156, T::Statico, "Quota reale", 64, 107, 80, 10},
    {5157, T::Statico, "Quota inzio lavorazione", 150, 107, 90, 10},
    {5158, T::Statico, "Distanza", 246, 107, 80, 10},
    {5136, T::Statico, "Quota Z", 64, 119, 80, 22},
    {5147, T::Statico, "Lavoro Z", 150, 119, 90, 22},
    {5148, T::Statico, "Distanza Z", 246, 119, 80, 22},
    {5137, T::Mantenuto, "X", 7, 7, 50, 40},
    {5139, T::Mantenuto, "Y ", 7, 57, 50, 40},
    {5141, T::Mantenuto, "Z ", 7, 107, 50, 40},
    {kIdSlider, T::Slider, "", 7, 158, 200, 16},
    {1041, T::Statico, "100", 212, 161, 30, 10},
    {2000, T::Nascosto, "IDB_VELOCITA", 7, 176, 79, 10},
    {kIdMdi, T::Combo, "", 7, 194, 240, 16},
    {5130, T::Pulsante, "Esegui MDI", 252, 192, 74, 16},
    {5131, T::Pulsante, "Azzera storico MDI", 252, 210, 74, 16},
    {5132, T::Tastiera, "Tastiera", 252, 232, 74, 22},
    {mfc::IDOK, T::Predefinito, "OK", 7, 232, 70, 22},
    {mfc::IDCANCEL, T::Pulsante, "Annulla", 84, 232, 70, 22},
};

// A position as the file holds it: a number, blanks around it allowed, nothing else.
bool LeggiNumero(const std::string& testo, double* valore) {
  const char* inizio = testo.c_str();
  char* fine = nullptr;
  errno = 0;
  const double v = std::strtod(inizio, &fine);
  // Text with no number, a value out of double's range, infinity and NaN are refused; *valore is
  // then left as it was.
  if (fine == inizio || errno == ERANGE || !std::isfinite(v)) return false;
  while (*fine == ' ' || *fine == '\t') ++fine;
  // "12.5 " passes, while "12.5mm" fails here because the rest of the text is not blank.
  if (*fine != '\0') return false;
  *valore = v;
  return true;
}
}  // namespace

CDlgInizioLavorazione::CDlgInizioLavorazione(CPaginaCNC* pagina) : CDialogoCNC(5008, pagina) {}

// DoModal has already run OnDestroy after a modal run; this call covers a dialog destroyed without
// one. IdTimer at 0 keeps the timer from being killed twice.
CDlgInizioLavorazione::~CDlgInizioLavorazione() { OnDestroy(); }

int CDlgInizioLavorazione::DoModal() {
  const int risultato = CDialogoCNC::DoModal();
  OnDestroy();
  return risultato;
}

void CDlgInizioLavorazione::OnDestroy() {
  FermaMovimenti();
  if (IdTimer != 0) m_timer.KillTimer(1);
  IdTimer = 0;
}

void CDlgInizioLavorazione::BuildForm() {
  SetFormSize(333, 262, "Inizio lavorazione");
  CreaControlli(kForm);
  for (int a = 0; a < 3; ++a) {
    // The cast relies on the three ids being T::Mantenuto rows of kForm. The pointers are kept
    // because FermaMovimenti has to end a hold itself.
    auto* p = dynamic_cast<PulsanteMantenuto*>(GetDlgItem(kAssi[a].pulsante));
    m_pulsanti[static_cast<size_t>(a)] = p;
    p->premuto = [this, a] { PremiAsse(a); };
    p->rilasciato = [this, a] { RilasciaAsse(a); };
  }
  // The new percentage counts from the next press: a move under way keeps the speed PremiAsse sent
  // with it.
  connect(Item<QSlider>(kIdSlider), &QSlider::valueChanged, this, [this](int posizione) {
    PercentualeVelocita = posizione;
    SetTesto(1041, Formato("%lg", PercentualeVelocita));
  });
  Comando(5130, [this] { OnEseguiMdi(); });
  Comando(5131, [this] { m_storico.AzzeraStoricoMdi(); });
  Comando(5132, [this] { ApriTastiera(Dati()); });
}

std::string CDlgInizioLavorazione::LeggiChiave(const char* chiave) const {
  char testo[64];
  win32::GetPrivateProfileString(kSezione, chiave, kMancante, testo, sizeof testo,
                                 FilePuntoInizio.c_str());
  return testo;
}

// The restart point of another head: the page shows that head first.
void CDlgInizioLavorazione::CambiaTesta(int testa) {
  CPaginaCNC& pagina = *Pagina;
  for (int i = 0; i < pagina.NumeroProcessi; ++i) {
    // When no process has this head number the loop runs out and the page stays on the head it was
    // showing.
    if (pagina.Processo(i)->NumeroTesta != testa) continue;
    pagina.m_iNumeroTestaDaPlc = testa;
    pagina.AttivaProcesso(i);
    for (CPagina* p : Dati().m_arrayPagine) {
      if (p) p->ChiamataDaAmbiente(4, static_cast<unsigned int>(i), 0);
    }
    pagina.DefinisciProcsso();
    pagina.m_stato.AquisisciStatoProcsso();
    // The three cycle flags are copies of m_stato, so they are taken only after
    // AcquisisciStatoProcsso has run for the newly activated process.
    pagina.m_iCicloInCorso = pagina.m_stato.cicloInCorso;
    pagina.m_iCicloInPassoPasso = pagina.m_stato.cicloInPassoPasso;
    pagina.m_iCicloInHold = pagina.m_stato.cicloInHold;
    return;
  }
}

bool CDlgInizioLavorazione::OnInitDialog() {
  // The server writes the restart point into its own system folder.
  FilePuntoInizio = std::string(Dati().m_strPathSistema.Str()) + "puntoinizio.txt";
  m_font18 = QFont("Arial");
  m_font18.setPixelSize(18);
  m_font20 = QFont("Arial");
  m_font20.setPixelSize(20);
  for (int id : {1, 2, 5137, 5139, 5141}) GetDlgItem(id)->setFont(m_font18);
  for (const ControlliAsse& c : kAssi) {
    for (int id : {c.quota, c.lavoro, c.distanza}) {
      GetDlgItem(id)->setFont(m_font20);
      SetTesto(id, "0.000");
    }
  }
  UltimaQuota = UltimaDistanza = {};
  StatoBit2 = Arrivato = {};
  // Neither 0 nor 1, so the first tick finds a difference and sets the "OK" button whatever the
  // outcome.
  StatoOK = -1;

  const std::string testa = LeggiChiave("NumeroTesta");
  PuntoMancante = testa == kMancante;
  if (PuntoMancante) {
    Avviso(Stringa(kStringaPuntoMancante), kCaptionStazione);
  } else if (Pagina->ProcessoAttivo && std::atoi(testa.c_str()) != Processo().NumeroTesta) {
    // The change of head comes before the MDI history and the axis lookup below, because both go
    // through Processo() and must get the restart point's head.
    CambiaTesta(std::atoi(testa.c_str()));
  }
  auto* combo = Item<QComboBox>(kIdMdi);
  m_storico.Collega(combo, Pagina->ProcessoAttivo ? Processo().FileServizi : "");
  m_storico.CaricaStoricoMdi();
  combo->setFont(m_font18);
  combo->setEditText(mfc::ToQString(Pagina->m_stato.stringaMDI));

  for (size_t a = 0; a < 3; ++a) {
    const ControlliAsse& c = kAssi[a];
    // Without a restart point the three axes count as absent, and their controls are disabled in
    // the loop below.
    const std::string nome = PuntoMancante ? kMancante : LeggiChiave(c.nome);
    if (nome == kMancante) {
      Presente[a] = 0;
      for (int id : {c.pulsante, c.quota, c.lavoro, c.distanza, c.etichetta, c.etichetta + 1,
                     c.etichetta + 2})
        Abilita(id, false);
      continue;
    }
    Presente[a] = 1;
    NomeAsse[a] = nome;
    const std::string posizione = LeggiChiave(c.posizione);
    SetTesto(c.lavoro, posizione);
    // A position that is not a number would send the axis to 0: it cannot be moved to.
    PosizioneValida[a] = LeggiNumero(posizione, &QuotaLavoro[a]);
    if (!PosizioneValida[a]) Abilita(c.pulsante, false);
    // Stays -1 when the head does not list the axis. TipoRegistro then answers 0, and the inch and
    // diameter conversions are skipped.
    IndiceInTesta[a] = -1;
    if (!Pagina->ProcessoAttivo) continue;
    const std::vector<std::string>& fisici = Processo().AssiFisiciTesta;
    for (size_t i = 0; i < fisici.size() && i < Processo().NumeroAssi(); ++i) {
      if (fisici[i] == nome) {
        IndiceInTesta[a] = static_cast<int>(i);
        break;
      }
    }
    // The file holds millimetres: an axis shown in inches shows its restart position so too,
    // beside its position and distance.
    const int i = IndiceInTesta[a];
    const auto& pollici = Processo().Pollici;
    // The conversion is for display only: 50.8 is shown as 2.0000", while QuotaLavoro keeps the
    // millimetres that the move and the arrival test use.
    if (PosizioneValida[a] && i >= 0 && static_cast<size_t>(i) < pollici.size() &&
        pollici[static_cast<size_t>(i)] != 0) {
      SetTesto(c.lavoro, Formato("%.4lf", QuotaLavoro[a] * kMmInPollici) + "\"");
    }
  }
  {
    auto* slider = Item<QSlider>(kIdSlider);
    // With its signals blocked the slider does not run the valueChanged handler, so the label and
    // PercentualeVelocita are set by hand below.
    const QSignalBlocker blocco(slider);
    slider->setValue(10);
  }
  SetTesto(1041, Formato("%lg", 10.0));
  PercentualeVelocita = 10.0;
  // Register 25 is kept divided by 1000 and PremiAsse multiplies by the percentage and by 10. With
  // 6000 in the register and the slider at 10, that is 6 * 10 * 10 = 600, a tenth of the maximum.
  for (size_t a = 0; a < 3; ++a)
    VelocitaMaxAsse[a] = Testa().RegistroOZero(NomeAsse[a], 25) * 0.001;
  // The timer starts last, since OnTimer needs the names, targets and indices filled in above.
  IdTimer = static_cast<unsigned>(m_timer.SetTimer(1, 100));
  return true;
}

// Gives the register number that holds the position in the axis's display mode: 1 real, 0
// theoretical, 2 error. If several modes are set the first one tested wins; with none set, or an
// axis the head does not list, it is 0.
int CDlgInizioLavorazione::TipoRegistro(int a) const {
  const int i = IndiceInTesta[static_cast<size_t>(a)];
  if (i < 0 || !Pagina->ProcessoAttivo) return 0;
  const CProcessoDati& p = *Pagina->ProcessoAttivo;
  const size_t k = static_cast<size_t>(i);
  if (k < p.Reali.size() && p.Reali[k]) return 1;
  if (k < p.Teoriche.size() && p.Teoriche[k]) return 0;
  if (k < p.Errore.size() && p.Errore[k]) return 2;
  return 0;
}

void CDlgInizioLavorazione::AggiornaQuotaAsse(int a, bool distanza) {
  const size_t k = static_cast<size_t>(a);
  const ControlliAsse& c = kAssi[k];
  const int id = distanza ? c.distanza : c.quota;
  double& cache = distanza ? UltimaDistanza[k] : UltimaQuota[k];
  const TestaServer testa = Testa();
  double v = 0;
  int errore = 0;
  if (!testa.Registro(NomeAsse[k], TipoRegistro(a), &v, &errore)) {
    SetTesto(id, "Errore = " + std::to_string(errore));
    return;
  }
  // The distance has no sign: it is the same on either side of the target.
  if (distanza) v = std::fabs(v - QuotaLavoro[k]);
  const int s = Troncato(testa.RegistroOZero(NomeAsse[k], 12));
  CProcessoDati* p = Pagina->ProcessoAttivo;
  const int i = IndiceInTesta[k];
  const bool inTesta = p && i >= 0 && static_cast<size_t>(i) < p->StatoAsse.size();
  const size_t j = static_cast<size_t>(i);
  const int16_t allarme = (s & 0x0C000000) != 0 ? 1 : 0;
  // StatoAsse belongs to the process, not to this dialog. A change of the two alarm bits
  // overwrites the cached value, so the text is written again even if the axis has not moved.
  if (inTesta && allarme != p->StatoAsse[j]) {
    p->StatoAsse[j] = allarme;
    cache = kValoreForzato;
  }
  if (!distanza) {
    const int16_t bit2 = (s & 4) != 0 ? 1 : 0;
    if (bit2 != StatoBit2[k]) {
      StatoBit2[k] = bit2;
      cache = kValoreForzato;
    }
    // Bit 2 set: the colour of the display mode; clear: red.
    COLORREF colore = RGB(255, 0, 0);
    if (bit2) {
      const int tipo = TipoRegistro(a);
      colore = tipo == 1 ? RGB(0, 0, 0) : tipo == 2 ? RGB(255, 0, 255) : RGB(0, 0, 255);
    }
    QWidget* w = GetDlgItem(id);
    QPalette palette = w->palette();
    // The palette is set only when the colour really changes, which spares a repaint on each of
    // the ten ticks a second.
    if (palette.color(QPalette::WindowText) != mfc::ToQColor(colore)) {
      palette.setColor(QPalette::WindowText, mfc::ToQColor(colore));
      w->setPalette(palette);
    }
  }
  // Doubling comes before the comparison with the cache, so the cache holds the value as shown
  // before any inch conversion: 12.5 on a diameter axis is kept as 25.
  if (inTesta && p->Diametro[j]) v *= 2;
  if (v == cache) return;
  cache = v;
  if (inTesta && p->Pollici[j]) {
    SetTesto(id, Formato("%.4lf", v * kMmInPollici) + "\"");
  } else {
    SetTesto(id, Formato("%.3lf", v));
  }
}

void CDlgInizioLavorazione::OnTimer() {
  int presenti = 0;
  int arrivati = 0;
  for (int a = 0; a < 3; ++a) {
    const size_t k = static_cast<size_t>(a);
    if (!Presente[k]) continue;
    ++presenti;
    AggiornaQuotaAsse(a, false);
    AggiornaQuotaAsse(a, true);
    const double d = UltimaQuota[k] - QuotaLavoro[k];
    // With a target of 100.000 a value of 100.008 counts as arrived and 100.020 does not. An axis
    // whose target was not a number can never arrive, which keeps "OK" disabled.
    if (PosizioneValida[k] && std::fabs(d) <= kTolleranza) {
      Abilita(kAssi[k].pulsante, false);
      Arrivato[k] = 1;
      InMovimento[k] = false;
      Testa().Ferma(NomeAsse[k]);
    } else {
      Arrivato[k] = 0;
    }
    arrivati += Arrivato[k];
  }
  // PuntoMancante has to be tested as well: with no axis present both counts are 0 and would
  // compare equal.
  const int16_t ok = !PuntoMancante && presenti == arrivati ? 1 : 0;
  if (ok != StatoOK) {
    StatoOK = ok;
    Abilita(mfc::IDOK, ok != 0);
  }
}

void CDlgInizioLavorazione::PremiAsse(int a) {
  const size_t k = static_cast<size_t>(a);
  // InMovimento makes a repeated press harmless, and a slider at 0 sends no command at all.
  if (!Presente[k] || !PosizioneValida[k] || InMovimento[k] || PercentualeVelocita == 0) return;
  // Only an axis whose position the server answers is moved.
  double v = 0;
  if (!Testa().Registro(NomeAsse[k], TipoRegistro(a), &v)) return;
  InMovimento[k] = true;
  // The target is absolute, marked by the 1 that CDlgJog::OnPosizionamento passes too, so pressing
  // again after a stop simply goes on to the same point.
  Testa().Comando(NomeAsse[k], 3, QuotaLavoro[k], 1, VelocitaMaxAsse[k] * PercentualeVelocita * 10);
}

void CDlgInizioLavorazione::RilasciaAsse(int a) {
  const size_t k = static_cast<size_t>(a);
  InMovimento[k] = false;
  Testa().Ferma(NomeAsse[k]);
}

void CDlgInizioLavorazione::FermaMovimenti() {
  for (int a = 0; a < 3; ++a) {
    PulsanteMantenuto* p = m_pulsanti[static_cast<size_t>(a)];
    // The hold is read before Interrompi is called. It is tested beside InMovimento because
    // OnTimer clears that flag on arrival while the operator may still be holding the button.
    const bool tenuto = p && p->Tenuto();
    if (p) p->Interrompi();
    if (tenuto || InMovimento[static_cast<size_t>(a)]) RilasciaAsse(a);
  }
}

void CDlgInizioLavorazione::changeEvent(QEvent* e) {
  if (e->type() == QEvent::ActivationChange && !isActiveWindow()) FermaMovimenti();
  CDialogoCNC::changeEvent(e);
}

void CDlgInizioLavorazione::paintEvent(QPaintEvent* e) {
  CDialogoCNC::paintEvent(e);
  DisegnaVelocita({2000});
}

void CDlgInizioLavorazione::OnEseguiMdi() {
  if (Pagina->NumeroProcessi == 0) {
    Avviso(Stringa(kStringaAvvioNonPossibile), Stringa(kStringaComandiBloccati));
    return;
  }
  const std::string testo = Testo(kIdMdi);
  // A refused line changes nothing: the page's MDI string, the history and the head are reached
  // only past this test.
  if (!IstruzioneMdiAccettata(*Pagina, this, testo)) return;
  Pagina->m_stato.stringaMDI = testo;
  if (!m_storico.Contiene(testo)) m_storico.Aggiungi(testo);
  // An accepted empty line still replaces the page's MDI string, but no instruction goes to the
  // head.
  if (!testo.empty()) Testa().Istruzione(testo);
}

void CDlgInizioLavorazione::OnOK() {
  FermaMovimenti();
  StatoProcesso& s = Pagina->m_stato;
  // The block number goes back to 0 in three places that must agree: the page's state, the head's
  // service file and the label on the page. OnCancel leaves all three alone.
  s.numeroBlocco = 0;
  s.starNumeroBlocco = 0;
  if (Pagina->ProcessoAttivo) {
    FileImpostazioni servizi(Processo().FileServizi);
    servizi.Scrivi(Processo().NomeProcesso, "StarNumeroBlocco", "0");
    servizi.Scrivi(Processo().NomeProcesso, "NumeroBlocco", "0");
  }
  if (auto* blocco = qobject_cast<QLabel*>(Pagina->DammiDlgItem(5064))) blocco->setText("0");
  EndDialog(mfc::IDOK);
}

void CDlgInizioLavorazione::OnCancel() {
  FermaMovimenti();
  CDialogoCNC::OnCancel();
}
