/*
 * Drives one axis of the active head by hand, with its spindle and coolant, and shows position and
 * speed while it does so. The choice of axis sets the physical name, maximum speed, units and
 * display mode that the motion commands and the 100 ms timer then work with. Settings go to
 * calvorin.ini as the operator changes them, in the section of the process, and OnInitDialog reads
 * them back. Homing runs on a handle of its own and ends through server notifications, which are
 * posted back to the dialog as messages. The ways out of the dialog go through FermaMovimenti, so
 * no jog outlives it.
 */
#include "pages/CNC/dlg_jog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "pages/CNC/pagina_cnc.h"

namespace {
constexpr double kMmInPollici = 0.03937007874015748;
constexpr int kIdAssi = 1035;
constexpr int kIdQuota = 1016;
constexpr int kIdVelocitaMandrino = 1019;
constexpr int kStringaAzzeramentoFallito = 82;
constexpr int kBitAzzerato = 0x4;                        // axis status word: referenced
constexpr const char* kVelocitaJogNonAzzerato = "1000";  // mm/min
constexpr int kIdOrientamento = 5104;
constexpr int kIdSliderAsse = 1048;
constexpr int kIdSliderMandrino = 1055;
constexpr int kIdPasso = 1026;
constexpr int kIdQuotaPosizione = 1024;
constexpr int kIdAngolo = 1027;
constexpr int kIdHoming = 5095;
constexpr int kIdRelativo = 1033;
constexpr int kIdAzzeramento = 1034;
constexpr int kIdPassoCostante = 1025;
constexpr int kIdM19 = 1053;
constexpr int kIdM07 = 1017, kIdM08 = 1018, kIdM09 = 1020;
constexpr int kStringaAnomalia = 40;

using T = TipoControlloDlg;
// The two jog buttons are not in this table: they are of a class of their own, and BuildForm
// creates them after the rest.
constexpr ControlloDlg kForm[] = {
    {-1, T::Gruppo, "Asse ", 7, 4, 200, 252},
    {-1, T::Statico, "Seleziona asse", 14, 18, 56, 10},
    {kIdAssi, T::ComboLista, "", 76, 16, 40, 13},
    {kIdQuota, T::Statico, "Quota X", 14, 30, 186, 34},
    {5075, T::Scelta, "Reale", 14, 67, 50, 10},
    {5076, T::Scelta, "Teorica", 66, 67, 50, 10},
    {5077, T::Scelta, "Errore", 118, 67, 50, 10},
    {5074, T::Scelta, "pollici", 14, 79, 50, 10},
    {5073, T::Scelta, "mm", 66, 79, 40, 10},
    {5080, T::Scelta, "diametro", 118, 79, 46, 10},
    {5081, T::Scelta, "raggio", 165, 79, 38, 10},
    {kIdPassoCostante, T::Check, "posizionamento a passo costante", 14, 126, 150, 10},
    {-1, T::Statico, "Valore passo", 14, 140, 50, 10},
    {kIdPasso, T::Edit, "", 66, 138, 60, 12},
    {kIdSliderAsse, T::Slider, "", 14, 154, 150, 14},
    {1041, T::Statico, "101.000", 168, 154, 32, 10},
    {1047, T::Statico, "120.000", 168, 166, 32, 10},
    {2001, T::Nascosto, "IDB_VELOCITA", 14, 170, 79, 10},
    {-1, T::Statico, "Valore quota", 14, 186, 50, 10},
    {kIdQuotaPosizione, T::Edit, "", 66, 184, 60, 12},
    {1052, T::Pulsante, "Posizionamento", 130, 182, 70, 16},
    {kIdRelativo, T::Check, "Relativo all'azz.", 14, 204, 80, 10},
    {kIdAzzeramento, T::Pulsante, "Azzeramento quota", 100, 201, 100, 16},
    {5098, T::Scelta, "Posizione attuale", 14, 221, 80, 10},
    {5096, T::Scelta, "Classica", 100, 221, 60, 10},
    {kIdHoming, T::Pulsante, "Inizializzazione (Homing)", 14, 234, 186, 18},
    {-1, T::Gruppo, "Mandrino", 212, 4, 200, 172},
    {5097, T::Scelta, "Rotazione Oraria", 220, 18, 100, 10},
    {5106, T::Statico, "M03", 330, 18, 30, 10},
    {5099, T::Scelta, "Rotazione Antioraria", 220, 30, 100, 10},
    {5107, T::Statico, "M04", 330, 30, 30, 10},
    {5100, T::Scelta, "Arresto rotazione", 220, 42, 100, 10},
    {5108, T::Statico, "M05", 330, 42, 30, 10},
    {kIdVelocitaMandrino, T::Statico, "", 220, 56, 186, 34},
    {5078, T::Scelta, "Velocit\xE0 Reale", 220, 93, 80, 10},
    {5079, T::Scelta, "Velocit\xE0 Teorica", 305, 93, 90, 10},
    {kIdSliderMandrino, T::Slider, "", 220, 106, 186, 14},
    {5105, T::Statico, "0", 220, 122, 30, 10},
    {1054, T::Statico, "0", 290, 122, 40, 10},
    {1058, T::Statico, "0", 370, 122, 36, 10},
    {2000, T::Nascosto, "IDB_VELOCITA", 220, 134, 79, 10},
    {5103, T::Statico, "M19", 220, 153, 20, 10},
    {kIdOrientamento, T::Statico, "", 242, 153, 40, 10},
    {kIdAngolo, T::Edit, "", 284, 151, 30, 12},
    {kIdM19, T::Pulsante, "Posizionamento in gradi", 318, 149, 90, 16},
    {-1, T::Gruppo, "Servizi", 212, 180, 200, 76},
    {kIdM07, T::Pulsante, "Accensione Refrigerante sec. M07 ", 220, 192, 186, 13},
    {kIdM08, T::Pulsante, "Accensione Refrigerante prim.  M08 ", 220, 207, 186, 13},
    {kIdM09, T::Pulsante, "Spegnimento Refrigeranti   M09 ", 220, 222, 186, 13},
    {1021, T::Pulsante, "Servizio generico M98", 220, 237, 91, 13},
    {1022, T::Pulsante, "Servizio generico M99", 315, 237, 91, 13},
    {mfc::IDOK, T::Predefinito, "Esci", 7, 262, 70, 22},
    {5132, T::Tastiera, "Tastiera", 84, 262, 60, 22},
};

// The radio handlers: what each sets (members by the dialog, keys with the axis letter).
struct SceltaJog {
  int id;
  std::initializer_list<int> spenti;  // the other buttons of its group
};

// "%g" but never with an exponent: "S1.5e+06" would be read as another word.
std::string NumeroParola(double v) {
  std::string testo = Formato("%g", v);
  // 1500000 comes out of "%g" as "1.5e+06" and is rewritten as "1500000"; 0.5 has no exponent and
  // stays "0.5".
  if (testo.find_first_of("eE") != std::string::npos) testo = Formato("%.0lf", v);
  return testo;
}

std::string Intero(long v) { return std::to_string(v); }

// A value for a head's per-axis arrays at index i, when i is one of them.
template <class A, class V>
void Imposta(A& arr, int i, V v) {
  // An index outside the array, negative ones included, is ignored, so a head with shorter arrays
  // needs no test in the caller.
  if (i >= 0 && i < static_cast<int>(arr.size())) arr[static_cast<size_t>(i)] = v;
}
}  // namespace

// Direzione is 1 for plus and 2 for minus, the two values PremiJog and RilasciaJog accept.
void CPulsanteJog::Collega(CDlgJog* dialogo, int direzione) {
  Dialogo = dialogo;
  Direzione = direzione;
  premuto = [this] { Dialogo->PremiJog(Direzione); };
  rilasciato = [this] { Dialogo->RilasciaJog(Direzione); };
}

CDlgJog::CDlgJog(CPaginaCNC* pagina) : CDialogoCNC(5003, pagina) {}

// Repeats the clean-up for a dialog destroyed without a finished modal run. After DoModal it finds
// IdTimer at 0 and HandleMoto at -1 and has nothing left to release.
CDlgJog::~CDlgJog() { OnDestroy(); }

int CDlgJog::DoModal() {
  const int risultato = CDialogoCNC::DoModal();
  OnDestroy();
  return risultato;
}

// The run's end: no timer, no motion handle, nothing left moving, the page told.
void CDlgJog::OnDestroy() {
  FermaMovimenti();
  if (IdTimer != 0) m_timer.KillTimer(1);
  IdTimer = 0;
  ChiudiHandle();
  // Cleared only when the page still points to this dialog, so that the registration of another
  // one is not wiped out.
  if (Pagina && Pagina->m_pDialogoJog == this) Pagina->m_pDialogoJog = nullptr;
}

void CDlgJog::BuildForm() {
  SetFormSize(420, 290, "JOG");
  CreaControlli(kForm);
  PulsantePiu = new CPulsanteJog(Text(1004, "Mov +"), this);
  PulsanteMeno = new CPulsanteJog(Text(1005, "Mov -"), this);
  const std::pair<CPulsanteJog*, int> pulsanti[] = {{PulsantePiu, 1004}, {PulsanteMeno, 1005}};
  int x = 14;
  for (auto [p, id] : pulsanti) {
    p->setGeometry(mfc::DluRect(x, 92, 88, 30));
    // Keeps Enter on a focused jog button from counting as a press, which would start a motion.
    p->setAutoDefault(false);
    mfc::SetDlgCtrlID(p, id);
    // The buttons are 88 units wide and start at 14 and 112, which leaves a gap of 10 between
    // them.
    x += 98;
  }
  Comando(1052, [this] { OnPosizionamento(); });
  Comando(kIdAzzeramento, [this] { OnAzzeramento(); });
  Comando(kIdRelativo, [this] { OnRelativo(); });
  Comando(kIdPassoCostante, [this] { OnPassoCostante(); });
  Comando(kIdHoming, [this] { OnHoming(); });
  Comando(5132, [this] { ApriTastiera(Dati()); });
  for (int id : {5075, 5076, 5077, 5074, 5073, 5080, 5081, 5078, 5079, 5098, 5096})
    Comando(id, [this, id] { OnScelta(id); });
  for (int id : {5097, 5099, 5100, kIdM19}) Comando(id, [this, id] { OnMandrino(id); });
  for (int id : {kIdM07, kIdM08, kIdM09}) Comando(id, [this, id] { OnRefrigerante(id); });
  Comando(1021, [this] { Istruzione("M98"); });
  Comando(1022, [this] { Istruzione("M99"); });
  for (int id : {kIdSliderAsse, kIdSliderMandrino}) {
    connect(Item<QSlider>(id), &QSlider::valueChanged, this,
            [this, id](int posizione) { OnSlider(id, posizione); });
  }
  // The activated signal comes only from a choice by the operator, not from setCurrentIndex. That
  // is why OnInitDialog calls OnSelezioneAsse itself.
  connect(Item<QComboBox>(kIdAssi), &QComboBox::activated, this, [this] { OnSelezioneAsse(); });
}

std::string CDlgJog::Leggi(const std::string& chiave, const std::string& predefinito) {
  return LeggiOScriviChiave(FileImpostazioni, SezioneProcesso, chiave, predefinito);
}

// The member string FileImpostazioni hides the class of the same name, hence the leading :: in the
// line below.
void CDlgJog::Scrivi(const std::string& chiave, const std::string& valore) {
  ::FileImpostazioni(FileImpostazioni).Scrivi(SezioneProcesso, chiave, valore);
}

bool CDlgJog::OnInitDialog() {
  // Leaves before the page is told of the dialog and before the timer starts, because everything
  // further down needs an active process.
  if (!Pagina->ProcessoAttivo) {  // the page has no head to work on
    EndDialog(mfc::IDCANCEL);
    return true;
  }
  PulsantePiu->Collega(this, 1);
  PulsanteMeno->Collega(this, 2);
  Pagina->m_pDialogoJog = this;
  CProcessoDati& p = Processo();
  FileImpostazioni = std::string(Dati().m_strPathUtente.Str()) + "calvorin.ini";
  SezioneProcesso = p.NomeProcesso;
  m_fontGrande = QFont("Arial");
  m_fontGrande.setPixelSize(50);
  for (int id : {kIdQuota, kIdVelocitaMandrino}) GetDlgItem(id)->setFont(m_fontGrande);
  SetTesto(kIdQuota, "0.000");
  SetTesto(kIdVelocitaMandrino, "0");
  SetTesto(kIdOrientamento, "0");

  // The X in these keys is a fixed part of the name, not the chosen axis: step, slider, target and
  // zero are single values shared by whichever axis is selected.
  Relativo = static_cast<int16_t>(NumeroIntero(Leggi("RelativoX", "0")));
  PassoCostante = static_cast<int16_t>(NumeroIntero(Leggi("IncrementoMovimentoX", "0")));
  // These three general modes are only a start: OnSelezioneAsse, called further down, replaces
  // them with the keys that carry the axis letter, such as "RealiY".
  ModoReale = static_cast<int16_t>(NumeroIntero(Leggi("Reali", "0")));
  ModoTeorico = static_cast<int16_t>(NumeroIntero(Leggi("Teoriche", "1")));
  ModoErrore = static_cast<int16_t>(NumeroIntero(Leggi("Errore", "0")));
  ModoRealeMandrino = static_cast<int16_t>(NumeroIntero(Leggi("RealiMand", "0")));
  ModoTeoricoMandrino = static_cast<int16_t>(NumeroIntero(Leggi("TeoricheMand", "1")));
  HomingPosizione = static_cast<int16_t>(NumeroIntero(Leggi("HomingPos", "0")));
  HomingClassico = static_cast<int16_t>(NumeroIntero(Leggi("HomingClassi", "1")));
  PercentualeAsse = static_cast<int32_t>(NumeroIntero(Leggi("PosizioneAsseX", "50")));
  PercentualeMandrino = static_cast<int32_t>(NumeroIntero(Leggi("PosizioneAsseMandrino", "50")));
  LetteraAsse = Leggi("NomeAsseX", "");
  Leggi("NomeAsseMandrino", "");
  SetTesto(kIdQuotaPosizione, Leggi("QuotaPosizioneAsseX", "0"));
  SetTesto(kIdAngolo, Leggi("QuotaPosizioneAsseMandrino", "0"));
  SetTesto(kIdPasso, Leggi("QuotaIncrementoPosizioneAsseX", "0"));
  QuotaZero = DecimaleCampo(Leggi("QuotaZeroAsseX", "0"));

  MandrinoFisico = p.Mandrino;
  auto* assi = Item<QComboBox>(kIdAssi);
  int scelto = 0;
  for (size_t i = 0; i < p.AssiTesta.size(); ++i) {
    assi->addItem(mfc::ToQString(p.AssiTesta[i]));
    // A result of 0 means either the first axis or no match, and both lead to the first entry.
    // Once a match is found the later axes no longer count.
    if (scelto == 0 && i > 0 && p.AssiTesta[i] == LetteraAsse) scelto = static_cast<int>(i);
  }
  assi->setCurrentIndex(p.AssiTesta.empty() ? -1 : scelto);
  if (!p.AssiFisiciTesta.empty())
    AsseFisico = p.AssiFisiciTesta[std::min(p.AssiFisiciTesta.size() - 1, size_t(scelto))];
  OnSelezioneAsse();

  Marca(kIdRelativo, Relativo != 0);
  Abilita(kIdAzzeramento, Relativo != 0);
  // Has to come before the labels below, since it reads the VelocitaMaxMandrino that the spindle
  // speed is worked out from.
  AggiornaMandrino();
  {
    // Blocking the signals keeps setValue from running OnSlider, which would write the values just
    // read back to the file. The two speed labels are therefore filled by hand below.
    const QSignalBlocker a(Item<QSlider>(kIdSliderAsse));
    const QSignalBlocker m(Item<QSlider>(kIdSliderMandrino));
    Item<QSlider>(kIdSliderAsse)->setValue(PercentualeAsse);
    Item<QSlider>(kIdSliderMandrino)->setValue(PercentualeMandrino);
  }
  SetTesto(1041, Formato("%lg", PercentualeAsse * VelocitaMaxAsse * 0.01));
  SetTesto(1054, Formato("%lg", PercentualeMandrino * VelocitaMaxMandrino * 0.01));
  Marca(kIdPassoCostante, PassoCostante != 0);
  Marca(5075, ModoReale != 0);
  Marca(5076, ModoTeorico != 0);
  Marca(5077, ModoErrore != 0);
  Marca(5078, ModoRealeMandrino != 0);
  Marca(5079, ModoTeoricoMandrino != 0);
  Marca(5098, HomingPosizione != 0);
  Marca(5096, HomingClassico != 0);

  const std::array<double, 32> parametri = Testa().Parametri();
  const int mandrino = Troncato(parametri[12]);
  // Entry 12 carries the number of the spindle's M word: 3 marks clockwise, 4 anticlockwise, 0 and
  // 5 both mark the stop. With another number the three buttons are left unmarked.
  if (mandrino == 0 || mandrino == 5 || mandrino == 3 || mandrino == 4) {
    Marca(5097, mandrino == 3);
    Marca(5099, mandrino == 4);
    Marca(5100, mandrino == 0 || mandrino == 5);
  }
  // The coolant states are in two entries, 7 in entry 13 and 8 in entry 14, so M07 and M08 can
  // both appear pressed. M09 is drawn only when neither is on.
  if (parametri[13] == 7) DisegnaPremuto(kIdM07, true);
  if (parametri[14] == 8) {
    DisegnaPremuto(kIdM08, true);
  } else if ((parametri[14] == 9 || parametri[14] == 0) && parametri[13] == 0) {
    DisegnaPremuto(kIdM09, true);
  }
  // A head without a spindle gets its whole spindle group disabled, and OnTimer skips the speed as
  // well.
  if (MandrinoFisico.empty()) {
    for (int id : {5105, 1054, 1058, 5106, 5107, 5108, 1019, 5097, 5099, 5100, 5078, 5079, 1055})
      Abilita(id, false);
  }
  // ParametriTesta names the element that OnTimer and AggiornaMandrino read for the orientation;
  // empty means the head cannot orient its spindle.
  const bool orientamento = !p.ParametriTesta.empty();
  for (int id : {5103, 5104, 1027, 1053}) Abilita(id, orientamento);
  // Started last, when the axis, the modes and the spindle names that OnTimer reads are in place.
  IdTimer = static_cast<unsigned>(m_timer.SetTimer(1, 100));
  return true;
}

void CDlgJog::OnSelezioneAsse() {
  CProcessoDati& p = Processo();
  const std::string lettera = Testo(kIdAssi);
  size_t i = 0;
  while (i < p.AssiTesta.size() && p.AssiTesta[i] != lettera) ++i;
  // A letter that is not in the head's list, as with an empty box, leaves the current selection
  // untouched.
  if (i == p.AssiTesta.size()) return;
  // The place in the list is not the place in the process's per-axis arrays: this index leads from
  // one to the other, and OnScelta writes with it.
  IndiceAsseSelezionato = i < p.IndiceAsse.size() ? p.IndiceAsse[i] : 0;
  AsseRotativo = i < p.Rotativo.size() && p.Rotativo[i] != 0 ? 1 : 0;
  TipoMovimento = AsseRotativo ? 'r' : 'l';
  // With no physical name at this place the axis letter itself is used as the name.
  AsseFisico = i < p.AssiFisiciTesta.size() ? p.AssiFisiciTesta[i] : lettera;
  // Another axis: no button may stay held for the one before.
  FermaMovimenti();
  PulsantePiu->setText(mfc::ToQString(lettera + " +"));
  PulsanteMeno->setText(mfc::ToQString(lettera + " -"));
  LetteraAsse = lettera;
  Scrivi("NomeAsseX", lettera);
  // Forces the position to be written at the next tick, even if the new axis stands at the very
  // value the old one showed.
  AggiornaQuota = 1;
  VelocitaMaxAsse = Testa().RegistroOZero(AsseFisico, 25);
  SetTesto(1047, Formato("%lg", VelocitaMaxAsse));
  // Comes before the speed label because it may lower PercentualeAsse, and the label has to show
  // the reduced speed.
  LimitaVelocitaNonAzzerato();
  SetTesto(1041, Formato("%lg", PercentualeAsse * VelocitaMaxAsse * 0.01));
  ModoReale = static_cast<int16_t>(NumeroIntero(Leggi("Reali" + lettera, "0")));
  ModoTeorico = static_cast<int16_t>(NumeroIntero(Leggi("Teoriche" + lettera, "0")));
  ModoErrore = static_cast<int16_t>(NumeroIntero(Leggi("Errore" + lettera, "0")));
  const bool lineare = AsseRotativo == 0;
  for (int id : {5074, 5073, 5080, 5081}) Mostra(id, lineare);
  // Inches and diameter have no meaning for a rotary axis. Clearing both flags keeps the choice
  // made for a linear axis from altering its angle.
  if (!lineare) {
    InDiametro = false;
    InPollici = false;
  } else {
    InPollici = NumeroIntero(Leggi("Pollici" + lettera, "0")) != 0;
    InDiametro = NumeroIntero(Leggi("Diametro" + lettera, "0")) != 0;
    Marca(5074, InPollici);
    Marca(5073, !InPollici);
    Marca(5080, InDiametro);
    Marca(5081, !InDiametro);
  }
  Marca(5075, ModoReale != 0);
  Marca(5076, ModoTeorico != 0);
  Marca(5077, ModoErrore != 0);
}

void CDlgJog::AggiornaMandrino() {
  // The spindle's register 25 is scaled by 0.001, the axis's is not. A register of 6000000 gives a
  // maximum of 6000, and the slider at 50 shows 3000.
  VelocitaMaxMandrino = Testa().RegistroOZero(MandrinoFisico, 25) * 0.001;
  const std::string& orientamento = Processo().ParametriTesta;
  if (!orientamento.empty()) VelocitaMaxOrientamento = Testa().RegistroOZero(orientamento, 25);
  SetTesto(1058, Formato("%lg", VelocitaMaxMandrino));
  SetTesto(1054, Formato("%lg", PercentualeMandrino * VelocitaMaxMandrino * 0.01));
}

void CDlgJog::OnTimer() {
  // The later tests override the earlier ones: error wins over theoretical, theoretical over real.
  // With no mode set the theoretical register 0 is read.
  int tipo = 0;
  if (ModoReale) tipo = 1;
  if (ModoTeorico) tipo = 0;
  if (ModoErrore) tipo = 2;
  const TestaServer testa = Testa();
  double stato = 0;
  // The status word is read before the position because its bit 2 decides both whether to redraw
  // now and, through m_statoAsse, the colour chosen at the end of the tick.
  m_statoLetto = testa.Registro(AsseFisico, 12, &stato);
  m_statoAsse = Troncato(stato);
  const bool bit2 = (m_statoAsse & 4) != 0;
  if (bit2 && UltimoBit2 == 0.0) {
    UltimoBit2 = 1.0;
    AggiornaQuota = 1;
  } else if (!bit2 && UltimoBit2 == 1.0) {
    UltimoBit2 = 0.0;
    AggiornaQuota = 1;
  }
  double v = 0;
  const bool letta = testa.Registro(AsseFisico, tipo, &v);
  if (!letta) v = UltimaQuota;
  if (AggiornaQuota || v != UltimaQuota) {
    // Holds the raw register value, before diameter, zero and inches are applied. OnAzzeramento
    // depends on that and does its own doubling.
    UltimaQuota = v;
    AggiornaQuota = 0;
    if (!letta) {
      SetTesto(kIdQuota, "?.???");
    } else {
      // The order matters, since QuotaZero is stored already doubled. Zeroed at 10 on a diameter
      // axis it is 20; at 12 the value becomes 24 - 20 and reads 4.000. Inches come last, on the
      // finished figure.
      if (InDiametro) v *= 2;
      if (Relativo) v -= QuotaZero;
      if (TipoMovimento == 'l' && InPollici) {
        SetTesto(kIdQuota, Formato("%.4lf", v * kMmInPollici) + "\"");
      } else {
        SetTesto(kIdQuota, Formato("%.3lf", v));
      }
    }
  }
  if (ModoRealeMandrino)
    tipo = 1;
  else if (ModoTeoricoMandrino)
    tipo = 0;
  // Spindle speed and orientation share this step. The flag and the last value come in by
  // reference, so each element keeps its own pair, and the text is written only on a change or
  // when the flag asks for it.
  const auto valore = [&](const std::string& elemento, int id, int16_t& aggiorna, double& ultimo) {
    double x = 0;
    const bool ok = testa.Registro(elemento, tipo, &x);
    if (!ok) x = ultimo;
    if (!aggiorna && x == ultimo) return;
    ultimo = x;
    aggiorna = 0;
    SetTesto(id, ok ? Formato("%.0lf", x) : "?");
  };
  if (!MandrinoFisico.empty())
    valore(MandrinoFisico, kIdVelocitaMandrino, AggiornaVelocita, UltimaVelocita);
  if (!Processo().ParametriTesta.empty())
    valore(Processo().ParametriTesta, kIdOrientamento, AggiornaOrientamento, UltimoOrientamento);
  ColoriValori();
}

// The order sets the priority: green for a relative value hides everything else, red for an axis
// not referenced hides the display mode. Below these, magenta is error, blue theoretical and black
// real.
COLORREF CDlgJog::ColoreQuota() const {
  if (Relativo) return RGB(0, 128, 0);
  if (!(m_statoAsse & 4)) return RGB(255, 0, 0);
  if (ModoErrore) return RGB(255, 0, 255);
  if (ModoTeorico) return RGB(0, 0, 255);
  return RGB(0, 0, 0);
}

void CDlgJog::ColoriValori() {
  const COLORREF quota = ColoreQuota();
  const COLORREF mandrino = ModoRealeMandrino ? RGB(0, 0, 0) : RGB(0, 0, 255);
  // Only the axis colour is compared. A change of spindle mode still gets through because OnScelta
  // resets m_coloreMostrato.
  if (quota == m_coloreMostrato) return;
  m_coloreMostrato = quota;
  const std::pair<int, COLORREF> colori[] = {
      {kIdQuota, quota}, {kIdVelocitaMandrino, mandrino}, {kIdOrientamento, mandrino}};
  for (auto [id, colore] : colori) {
    QWidget* w = GetDlgItem(id);
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, mfc::ToQColor(colore));
    w->setPalette(palette);
  }
}

void CDlgJog::LimitaVelocitaNonAzzerato() {
  // An axis not referenced may be anywhere, its limits not yet trusted: it starts at the slow
  // speed of VelocitaJogNonAzzerato (mm/min, [ParametriCNC] of the page's Sistema.txt).
  const int stato = static_cast<int>(Testa().RegistroOZero(AsseFisico, 12));
  // The second test also protects the division below from a maximum speed of 0, which is what an
  // unread register gives.
  if ((stato & kBitAzzerato) != 0 || VelocitaMaxAsse <= 0) return;
  const std::string sistema = std::string(Dati().m_strPathUtente.Str()) + "Sistema.txt";
  const double lenta = std::max(
      0.0, DecimaleCampo(LeggiOScriviChiave(sistema, "ParametriCNC", "VelocitaJogNonAzzerato",
                                            kVelocitaJogNonAzzerato)));
  // With 1000 mm/min and a maximum of 20000 the limit is 5 percent. With 200000 it would round
  // down to 0 and the axis could not move, so it is raised to 1.
  const int massima = std::max(1, static_cast<int>(std::floor(lenta * 100.0 / VelocitaMaxAsse)));
  // The percentage is only ever lowered here; a slower setting chosen by the operator stays.
  if (PercentualeAsse <= massima) return;
  PercentualeAsse = massima;
  // Without the block OnSlider would save the reduced percentage, and the operator's own setting
  // would be lost for the next opening.
  const QSignalBlocker bloccato(Item<QSlider>(kIdSliderAsse));
  Item<QSlider>(kIdSliderAsse)->setValue(PercentualeAsse);
}

double CDlgJog::VelocitaAsse() const { return PercentualeAsse * VelocitaMaxAsse * 0.01; }

void CDlgJog::PremiJog(int direzione) {
  if (direzione != 1 && direzione != 2) return;
  bool& inMovimento = direzione == 1 ? InMovimentoPiu : InMovimentoMeno;
  // A second press in the same direction is ignored while the first is still in progress.
  if (inMovimento) return;
  const double segno = direzione == 1 ? 1.0 : -1.0;
  if (PassoCostante) {
    const std::string testo = Testo(kIdPasso).substr(0, 59);
    double passo = DecimaleCampo(testo);
    // The step is typed in the unit shown, the head wants millimetres: 0.5 inches is sent as 12.7.
    // The file keeps the text as typed.
    if (TipoMovimento == 'l' && InPollici) passo *= 25.4;
    Scrivi("QuotaIncrementoPosizioneAsseX", testo);
    if (PercentualeAsse == 0) return;
    inMovimento = true;
    // The 0 makes the value a distance from where the axis is, so the direction goes in its sign.
    // Releasing the button stops the axis, so a step lasts only while the button is held.
    Testa().Comando(AsseFisico, 3, segno * passo, 0, VelocitaAsse());
    return;
  }
  // A continuous jog has no target: the direction goes in the sign of the speed, and the stop sent
  // on release is what ends it.
  inMovimento = true;
  // The jog runs at the speed the dialog shows (label 1041), as steps and positioning do.
  Testa().Comando(AsseFisico, 1, 0, 0, segno * VelocitaAsse());
}

void CDlgJog::RilasciaJog(int direzione) {
  if (direzione == 1) {
    InMovimentoPiu = false;
  } else if (direzione == 2) {
    InMovimentoMeno = false;
  } else {
    return;
  }
  Testa().Ferma(AsseFisico);
}

void CDlgJog::FermaMovimenti() {
  const bool tenuti =
      (PulsantePiu && PulsantePiu->Tenuto()) || (PulsanteMeno && PulsanteMeno->Tenuto());
  // With nothing held and nothing moving no command is sent. This allows the call from every
  // closing path, even when the page had no head and AsseFisico is empty.
  if (!tenuti && !InMovimentoPiu && !InMovimentoMeno) return;
  InMovimentoPiu = InMovimentoMeno = false;
  for (CPulsanteJog* p : {PulsantePiu, PulsanteMeno}) {
    if (p) p->Interrompi();
  }
  if (!AsseFisico.empty()) Testa().Ferma(AsseFisico);
}

void CDlgJog::OnPosizionamento() {
  const std::string testo = Testo(kIdQuotaPosizione).substr(0, 59);
  double v = DecimaleCampo(testo);
  if (TipoMovimento == 'l' && InPollici) v *= 25.4;
  Scrivi("QuotaPosizioneAsseX", testo);
  if (PercentualeAsse == 0) return;
  // The 1 makes the value an absolute position, unlike the step in PremiJog. No jog flag is set,
  // so FermaMovimenti does not stop this motion on its account.
  Testa().Comando(AsseFisico, 3, v, 1, VelocitaAsse());
}

void CDlgJog::OnAzzeramento() {
  // The zero is the value as shown (a diameter doubled), so the relative value reads 0.
  QuotaZero = InDiametro ? UltimaQuota * 2 : UltimaQuota;
  AggiornaQuota = 1;
  Scrivi("QuotaZeroAsseX", Formato("%lg", QuotaZero));
}

void CDlgJog::OnRelativo() {
  Relativo = Marcato(kIdRelativo) ? 1 : 0;
  Abilita(kIdAzzeramento, Relativo != 0);
  Scrivi("RelativoX", Intero(Relativo));
  AggiornaQuota = 1;
}

void CDlgJog::OnPassoCostante() {
  PassoCostante = Marcato(kIdPassoCostante) ? 1 : 0;
  Scrivi("IncrementoMovimentoX", Intero(PassoCostante));
  Scrivi("QuotaIncrementoPosizioneAsseX", Testo(kIdPasso).substr(0, 59));
}

// Only the stored percentage, label and file change; no command is sent, so a motion already
// running keeps its speed until the next one.
void CDlgJog::OnSlider(int id, int posizione) {
  if (id == kIdSliderAsse) {
    PercentualeAsse = posizione;
    SetTesto(1041, Formato("%lg", posizione * VelocitaMaxAsse * 0.01));
    Scrivi("PosizioneAsseX", Intero(posizione));
  } else {
    PercentualeMandrino = posizione;
    SetTesto(1054, Formato("%lg", posizione * VelocitaMaxMandrino * 0.01));
    Scrivi("PosizioneAsseMandrino", Intero(posizione));
  }
}

void CDlgJog::OnScelta(int id) {
  CProcessoDati& p = Processo();
  const int i = IndiceAsseSelezionato;
  const std::string& l = LetteraAsse;
  // A display mode lives in four places that must agree: the members, the three buttons, the keys
  // with the axis letter and the process's arrays. The restart dialog takes its mode from those
  // arrays.
  const auto modo = [&](int16_t reale, int16_t teorico, int16_t errore) {
    ModoReale = reale;
    ModoTeorico = teorico;
    ModoErrore = errore;
    Marca(5075, reale != 0);
    Marca(5076, teorico != 0);
    Marca(5077, errore != 0);
    Scrivi("Reali" + l, Intero(reale));
    Scrivi("Teoriche" + l, Intero(teorico));
    Scrivi("Errore" + l, Intero(errore));
    Imposta(p.Reali, i, reale);
    Imposta(p.Teoriche, i, teorico);
    Imposta(p.Errore, i, errore);
    AggiornaQuota = 1;
  };
  switch (id) {
    case 5075:
      modo(1, 0, 0);
      break;
    case 5076:
      modo(0, 1, 0);
      break;
    case 5077:
      modo(0, 0, 1);
      AggiornaVelocita = AggiornaOrientamento = 1;
      break;
    case 5074:
    case 5073:
      InPollici = id == 5074;
      Marca(5074, InPollici);
      Marca(5073, !InPollici);
      Scrivi("Pollici" + l, InPollici ? "1" : "0");
      Imposta(p.Pollici, i, InPollici ? 1 : 0);
      AggiornaQuota = 1;
      break;
    case 5080:
    case 5081:
      InDiametro = id == 5080;
      Marca(5080, InDiametro);
      Marca(5081, !InDiametro);
      Scrivi("Diametro" + l, InDiametro ? "1" : "0");
      Imposta(p.Diametro, i, InDiametro ? 1 : 0);
      AggiornaQuota = 1;
      break;
    case 5078:
    case 5079:
      // The spindle's mode is saved without an axis letter and is not copied into the per-axis
      // arrays.
      ModoRealeMandrino = id == 5078 ? 1 : 0;
      ModoTeoricoMandrino = id == 5079 ? 1 : 0;
      Marca(5078, ModoRealeMandrino != 0);
      Marca(5079, ModoTeoricoMandrino != 0);
      Scrivi("RealiMand", Intero(ModoRealeMandrino));
      Scrivi("TeoricheMand", Intero(ModoTeoricoMandrino));
      AggiornaVelocita = 1;
      break;
    case 5098:
    case 5096:
      HomingPosizione = id == 5098 ? 1 : 0;
      HomingClassico = id == 5096 ? 1 : 0;
      Marca(5098, HomingPosizione != 0);
      Marca(5096, HomingClassico != 0);
      Scrivi("HomingPos", Intero(HomingPosizione));
      Scrivi("HomingClassi", Intero(HomingClassico));
      break;
    default:
      break;
  }
  // A value RGB never produces, since it leaves the top byte at 0. The next tick therefore finds a
  // difference and colours all three values again.
  m_coloreMostrato = 0xFFFFFFFFu;
}

void CDlgJog::ChiudiHandle() {
  if (HandleMoto == -1) return;
  int errore = 0;
  if (IVelomarch* server = Dati().m_pServer) server->CloseHandleAxes(HandleMoto, &errore);
  // Marked as closed even when there is no server to ask, so that later calls return at once.
  HandleMoto = -1;
}

void CDlgJog::OnHoming() {
  // After a server error the first press only clears the flag, which lets Evento report errors
  // again. The next press starts the homing.
  if (ErroreServer) {
    ErroreServer = false;
    return;
  }
  DisegnaPremuto(kIdHoming, true);
  // Releases the handle of an earlier homing, so that the dialog holds one at most.
  ChiudiHandle();
  IVelomarch* server = Dati().m_pServer;
  if (!server) return;
  int errore = 0;
  int handle = -1;
  if (server->OpenHandleAxes(&handle, &errore) == com::S_OK) HandleMoto = handle;
  // For the physical axis X this gives "3:X" when homing at the current position and plain "X" for
  // the classic way.
  const std::string parametro = HomingPosizione ? "3:" + AsseFisico : AsseFisico;
  AggiornaQuota = 1;
  // The button stays drawn as pressed after this call. OnCompleteCommand recognises the end by
  // kNotificaHoming and has it released.
  server->CommandMotionAxes(HandleMoto, com::BSTR("HOM"), com::BSTR(parametro), kNotificaHoming,
                            &errore, -1);
}

// Nothing is done in the notification itself: the messages posted here are handled in event(),
// from the dialog's own message loop.
void CDlgJog::OnCompleteCommand(CString sMsg, int, int iParam2, int, VARIANT*) {
  if (std::string(sMsg.Str()) != "CommandMotionAxes") return;
  if (ErroreServer) {
    mfc::PostMessage(this, kMsgChiudiHandle, 0, 0);
  } else if (iParam2 == kNotificaHoming) {
    mfc::PostMessage(this, kMsgFineHoming, 0, 0);
  }
}

void CDlgJog::Evento(short iEvento, CString sMsg, double) {
  if (iEvento != 5 || ErroreServer) return;
  // Set before the message box, whose own loop lets further server events in. They are dropped
  // until OnHoming clears the flag, so one error does not pile up boxes.
  ErroreServer = true;
  CString testo = sMsg;
  // During a homing the server's word ("Errore in attesa MOV:1004") says neither the axis nor
  // what to do: the message names both.
  if (DisegnatoPremuto(kIdHoming)) {
    std::string t = Pagina->CaricaStringa(kStringaAzzeramentoFallito).Str();
    // The first "%s" of the text takes the axis letter, the second the server's words. A text with
    // fewer places is used with what fits.
    if (const size_t at = t.find("%s"); at != std::string::npos) t.replace(at, 2, LetteraAsse);
    if (const size_t at = t.find("%s"); at != std::string::npos) t.replace(at, 2, sMsg.Str());
    testo = t;
  }
  mfc::MessageBox(this, testo, Pagina->CaricaStringa(kStringaAnomalia),
                  mfc::MB_ICONWARNING | 0x100u /* MB_DEFBUTTON2 */);
}

bool CDlgJog::event(QEvent* e) {
  if (e->type() == mfc::MessageEvent::Kind()) {
    const auto* m = static_cast<mfc::MessageEvent*>(e);
    if (m->Message() == kMsgFineHoming) {
      DisegnaPremuto(kIdHoming, false);
      AggiornaQuota = 1;
    } else if (m->Message() == kMsgChiudiHandle) {
      ChiudiHandle();
    }
    // Message events end here whether their number is known or not; the other events go on to the
    // base class.
    return true;
  }
  return CDialogoCNC::event(e);
}

void CDlgJog::paintEvent(QPaintEvent* e) {
  CDialogoCNC::paintEvent(e);
  DisegnaVelocita({2000, 2001});
}

void CDlgJog::changeEvent(QEvent* e) {
  // The operator can no longer hold the button once another window is active.
  if (e->type() == QEvent::ActivationChange && !isActiveWindow()) FermaMovimenti();
  CDialogoCNC::changeEvent(e);
}

void CDlgJog::OnOK() {
  FermaMovimenti();
  CDialogoCNC::OnOK();
}

void CDlgJog::OnCancel() {
  FermaMovimenti();
  CDialogoCNC::OnCancel();
}

void CDlgJog::Istruzione(const std::string& testo) { Testa().Istruzione(testo); }

void CDlgJog::OnMandrino(int id) {
  const bool orientamento = !Processo().ParametriTesta.empty();
  const int posizione = Item<QSlider>(kIdSliderMandrino)->value();
  switch (id) {
    case 5097:
    case 5099:
      // Orientation is offered only with the spindle stopped: M03 and M04 disable the button, M05
      // enables it again.
      if (orientamento) Abilita(kIdM19, false);
      // S is a thousand times the speed on the label. With the slider at 50 and a maximum of 6000
      // it is 50 * 6000 * 10, and NumeroParola writes "M03S3000000".
      Istruzione((id == 5097 ? "M03S" : "M04S") +
                 NumeroParola(posizione * VelocitaMaxMandrino * 10));
      Marca(5097, id == 5097);
      Marca(5099, id == 5099);
      Marca(5100, false);
      break;
    case 5100:
      if (orientamento) Abilita(kIdM19, true);
      Istruzione("M05");
      Marca(5097, false);
      Marca(5099, false);
      Marca(5100, true);
      break;
    case kIdM19:
      Istruzione("M19 " + Testo(kIdAngolo).substr(0, 59) + "I" +
                 Formato("%15.3lf", posizione * VelocitaMaxOrientamento * 0.01));
      break;
    default:
      break;
  }
}

void CDlgJog::OnRefrigerante(int id) {
  // M09 releases both coolant buttons. M07 and M08 release only M09, so the two can be on
  // together.
  if (id == kIdM09) {
    DisegnaPremuto(kIdM09, true);
    DisegnaPremuto(kIdM08, false);
    DisegnaPremuto(kIdM07, false);
    Istruzione("M09");
    return;
  }
  DisegnaPremuto(id, true);
  DisegnaPremuto(kIdM09, false);
  Istruzione(id == kIdM07 ? "M07" : "M08");
}
