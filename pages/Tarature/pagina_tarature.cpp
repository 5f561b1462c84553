/*
 * Tunes seven control values and the "Mov" flag of one axis beside a read-only reference axis, and
 * traces an error and a voltage register of both. LeggiParametri brings the live registers into
 * the fields, ScriviParametri sends the fields to the registers, and Salva writes them to the
 * server's configuration; MostraConfigurati shows the configured values kept in m_assi. OnTimer
 * samples registers into the channels that CFinestraTraccia draws. Channel step, scales and
 * offsets are shared by sliders, trace and scale strip, and are kept in calvorin.ini. The form
 * must exist before OnInitialUpdate fills it.
 */
#include "pages/Tarature/pagina_tarature.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "hmibase/log.h"
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/device_context.h"

namespace {

constexpr const char* kSezione = "Parametri";
constexpr int kRegistroErrore = 2, kRegistroTensione = 6, kRegistroMov = 12;
// The same "Mov" flag has two places: bit 8 (256) of register 12, and bit 27 of Kind_axis_1 in the
// configuration. The masks cannot be exchanged.
constexpr uint32_t kBitMovRegistro = 0x100, kBitMovConfigurazione = 0x8000000;
constexpr int kStringaCampo = 30, kStringaScrittura = 31, kStringaConfigurazione = 32,
              kStringaNonLetto = 33;
// The fields' names on the page, in the order of kRegistri.
constexpr const char* kNomiCampi[7] = {"P", "I", "D", "D2", "Vff", "Aff", "Er.Max"};
// Configuration positions of the values, in the order of kRegistri.
constexpr int kPosizioni[7] = {27, 29, 31, 33, 41, 43, 35};
constexpr int kPosizioneKind = 5;
// "Attiva" writes 7, 8, 9, 10, 11, 14, 13: indexes into kRegistri.
constexpr int kOrdineAttiva[7] = {0, 1, 2, 4, 6, 5, 3};
// "Salva" writes Molt_VFF, KP, KI, KD, VoltMaxIntegratedError, Molt_AFF, KD2.
constexpr int kOrdineSalva[7] = {4, 0, 1, 2, 6, 5, 3};
// In the order of kRegistri like the names and positions above, so one index k selects the field,
// register, position and key of the same value.
constexpr const char* kChiavi[7] = {
    "KP", "KI", "KD", "KD2", "Molt_VFF", "Molt_AFF", "VoltMaxIntegratedError"};

// Gives the member for index k, which must be 0 to 6. The page has its own Campo for the edit
// fields, so its methods call this one as ::Campo.
double* Campo(DatiAsse& a, int k) {
  double* campi[7] = {
      &a.KP, &a.KI, &a.KD, &a.KD2, &a.Molt_VFF, &a.Molt_AFF, &a.VoltMaxIntegratedError};
  return campi[k];
}

// Three decimals, padded to ten characters: 1.5 becomes five blanks and "1.500". Those blanks
// reach the edit fields, and TestoNumero strips them before a value is saved.
std::string Formato(double v) {
  char t[64];
  std::snprintf(t, sizeof t, "%10.3lf", v);
  return t;
}

QString Q(const std::string& s) { return mfc::ToQString(s); }
std::string S(const QString& s) { return mfc::FromQString(s).Str(); }

template <class W>
W* Controllo(QWidget* pagina, int id, int x, int y, int w, int h) {
  // The parent owns the control, so nothing here deletes it. An id of 0 sets no control id, which
  // suits labels and frames that are not looked up later.
  auto* c = new W(pagina);
  if (id != 0) mfc::SetDlgCtrlID(c, id);
  c->setGeometry(x, y, w, h);
  return c;
}

QLabel* Etichetta(QWidget* pagina, const char* testo, int x, int y, int w, int h) {
  auto* l = Controllo<QLabel>(pagina, 0, x, y, w, h);
  l->setText(testo);
  return l;
}

// The field's text as the configuration takes it: no blanks around, a point for a comma.
std::string TestoNumero(std::string t) {
  const size_t da = t.find_first_not_of(" \t");
  // A text of blanks only must be caught first, because substr throws when it starts at npos. For
  // example, " 1,5 " becomes "1,5" here and "1.5" after the replacement.
  t = da == std::string::npos ? std::string() : t.substr(da, t.find_last_not_of(" \t") - da + 1);
  std::replace(t.begin(), t.end(), ',', '.');
  return t;
}

}  // namespace

// ---- the channels and the trace window ----

void CanaleTraccia::Pulisci() {
  // Clearing the marks is enough: the old values stay in memory, but neither the shift nor the
  // drawing goes past a count of 0.
  validi.fill(0);
  conteggio = 0;
  passo = 1;
}

// The newest sample sits at index 0 and the older ones at multiples of the step. With step 2 and
// count 4, index 2 moves to 4 and 0 to 2, then the new value enters at 0 and the count becomes 6.
// Moving from the oldest down keeps a value from being overwritten before it has moved.
void CanaleTraccia::Aggiungi(double valore) {
  const int s = std::max<int>(passo, 1);
  for (int d = conteggio - s; d >= 0; d -= s) {
    // Samples pushed past the end of the array are dropped.
    if (d + s >= kCampioni) continue;
    valori[static_cast<size_t>(d + s)] = valori[static_cast<size_t>(d)];
    validi[static_cast<size_t>(d + s)] = validi[static_cast<size_t>(d)];
  }
  valori[0] = valore;
  validi[0] = 1;
  // The window is 1000 units wide, so the count stops growing once it covers that width: with step
  // 1 it ends at 1001, indexes 0 to 1000.
  if (conteggio < s + 1000) conteggio = static_cast<short>(conteggio + s);
}

CFinestraTraccia::CFinestraTraccia(QWidget* parent) : QWidget(parent) {
  for (CanaleTraccia& c : canali) c.Pulisci();
}

void CFinestraTraccia::Pulisci() {
  for (CanaleTraccia& c : canali) c.Pulisci();
  Disegna();
}

// Maps a logical point to a pixel with the same settings as Disegna, and the two must be changed
// together. The image only gives the device context something to work on. In a window of 380 by
// 274, (500, 0) gives (190, 137).
QPoint CFinestraTraccia::Punto(int x, int y) const {
  QImage vuota(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  mfc::DeviceContext dc(vuota);
  dc.SetMapMode(mfc::MM_ANISOTROPIC);
  dc.SetWindowExt(1000, 1327);
  dc.SetViewportExt(width(), -height() / 2);
  dc.SetViewportOrg(0, height() / 2);
  return dc.LPtoDP(QPoint(x, y));
}

void CFinestraTraccia::Disegna() {
  const int w = std::max(width(), 1), h = std::max(height(), 1);
  if (m_immagine.size() != QSize(w, h)) m_immagine = QImage(w, h, QImage::Format_RGB32);
  {
    // The inner scope ends the device context before the image is handed on for painting.
    mfc::DeviceContext dc(m_immagine);
    dc.FillRect(mfc::CRect{0, 0, w, h}, RGB(0, 0, 0));
    const int salvato = dc.SaveDC();
    dc.SetMapMode(mfc::MM_ANISOTROPIC);
    dc.SetWindowExt(1000, 1327);
    // The negative extent makes positive values go up and the origin puts zero at half height;
    // 1327 logical units reach the upper edge.
    dc.SetViewportExt(w, -h / 2);
    dc.SetViewportOrg(0, h / 2);
    dc.SelectPen(RGB(0, 255, 0));
    dc.MoveTo(0, 0);
    dc.LineTo(1000, 0);
    struct Traccia {
      int canale;
      COLORREF colore;
      bool acceso;
    };
    // The reference traces follow the "Abilita" box. The axis traces are drawn even when their
    // sampling is off, so their last samples stay visible. Later entries are drawn over earlier
    // ones.
    const Traccia tracce[4] = {{ErroreAsse, RGB(255, 0, 0), true},
                               {TensioneAsse, RGB(255, 255, 0), true},
                               {ErroreRif, RGB(0, 0, 255), riferimento},
                               {TensioneRif, RGB(0, 255, 255), riferimento}};
    for (const Traccia& t : tracce) {
      if (!t.acceso) continue;
      const CanaleTraccia& c = canali[static_cast<size_t>(t.canale)];
      const bool asse = t.canale == ErroreAsse || t.canale == TensioneAsse;
      const double offset = asse ? offsetAsse : offsetRif;
      const double scala =
          t.canale == ErroreAsse || t.canale == ErroreRif ? scalaErrore : scalaTensione;
      dc.SelectPen(t.colore);
      bool inCorsa = false;
      const int s = std::max<int>(c.passo, 1);
      for (int i = 0; i < c.conteggio && i < CanaleTraccia::kCampioni; i += s) {
        if (!c.validi[static_cast<size_t>(i)]) {
          inCorsa = false;
          continue;
        }
        // The offset is added in the register's own unit before scaling. With scale 50 a value of
        // 1 gives 200 logical units, about 20 pixels in a window 274 high, which matches the
        // labels of DisegnaScala. The scale is a divisor and must not be 0; settings and sliders
        // keep it at 1 or more.
        const double y = (c.valori[static_cast<size_t>(i)] + offset) * 10000.0 / scala;
        // The limit comes before the cast because converting a double outside the range of int is
        // undefined.
        const int yi = static_cast<int>(std::clamp(y, -1e9, 1e9));
        if (inCorsa) {
          // Index 0 falls on the right edge and older samples lie further left.
          dc.LineTo(1000 - i, yi);
        } else {
          dc.MoveTo(1000 - i, yi);
          // A run's first sample has no line yet, so its pixel is set; otherwise a lone sample
          // would not show.
          dc.SetPixel(1000 - i, yi, t.colore);
        }
        inCorsa = true;
      }
    }
    dc.RestoreDC(salvato);
  }
  update();
}

void CFinestraTraccia::paintEvent(QPaintEvent*) {
  // After a resize the image is rebuilt here. Disegna asks for another paint, but by then the
  // sizes agree and the image is only copied.
  if (m_immagine.size() != size()) Disegna();
  QPainter p(this);
  p.drawImage(0, 0, m_immagine);
}

QImage BitmapScala() {
  QImage b(65, 274, QImage::Format_RGB32);
  b.fill(QColor(128, 128, 128));
  QPainter p(&b);
  // Two black columns, the left one for the error labels and the right one for the voltage labels,
  // with a tick every 10 pixels; DisegnaScala puts its labels 20 pixels apart.
  p.fillRect(2, 2, 29, 270, Qt::black);
  p.fillRect(34, 2, 29, 270, Qt::black);
  p.setPen(QColor(0, 100, 0));
  for (int y = 2; y < 272; y += 10) {
    p.drawLine(2, y, 6, y);
    p.drawLine(58, y, 62, y);
  }
  return b;
}

// ---- the page ----

CPaginaTarature::CPaginaTarature(CDatiGlobali* datiGlobali, const char* modulo)
    : CPagina(datiGlobali, modulo) {}

CPaginaTarature::~CPaginaTarature() { m_timer.KillTimer(kTimerAggiorna); }

bool CPaginaTarature::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int s : {12, 12, 3, 4, 5, 6, 7, 8, 10, 11, 14, 13}) didascalie.push_back(CaricaStringa(s));
  CreaTasti(didascalie, -1);
  SetTastoColoreTesto(0, RGB(0, 255, 0));
  SetTastoColoreTesto(7, RGB(255, 255, 0));
  SetTastoColoreTesto(8, RGB(0, 255, 255));
  SetTastoColoreTesto(9, RGB(255, 0, 0));
  // The controls come first: OnInitialUpdate fills the lists and sets sliders and boxes that this
  // call creates.
  CreaForm();
  OnInitialUpdate();
  return true;
}

// Null when no edit field has this id. Callers use the result directly, so each id in kCampiAsse
// and kCampiRif has to be created by CreaForm.
QLineEdit* CPaginaTarature::Campo(int id) const {
  return dynamic_cast<QLineEdit*>(mfc::GetDlgItem(this, id));
}

QSlider* CPaginaTarature::Slider(int id) const {
  return dynamic_cast<QSlider*>(mfc::GetDlgItem(this, id));
}

void CPaginaTarature::CreaForm() {
  // The same group is built twice, first for the axis and then, 455 pixels to the right, for the
  // reference.
  for (int g = 0; g < 2; ++g) {
    const bool rif = g == 1;
    const int x = 10 + 455 * g;
    Controllo<QGroupBox>(this, 0, x, 4, 445, 268)->setTitle(rif ? "Asse Riferimento" : "Asse");
    QComboBox* lista =
        Controllo<QComboBox>(this, rif ? kListaRif : kListaAsse, x + 10, 26, 160, 24);
    (rif ? m_pListaRif : m_pListaAsse) = lista;
    // The activated signal comes only from the operator's choice, so filling the list or setting
    // its index in code neither reads registers nor writes settings.
    connect(lista, QOverload<int>::of(&QComboBox::activated), this,
            [this, rif](int) { SelezionaAsse(rif); });
    QCheckBox* mov = Controllo<QCheckBox>(this, rif ? kMovRif : kMovAsse, x + 190, 26, 80, 24);
    mov->setText("Mov");
    connect(mov, &QCheckBox::clicked, this, [this, rif] { OnCasella(rif ? kMovRif : kMovAsse); });
    const int* campi = rif ? kCampiRif : kCampiAsse;
    for (int k = 0; k < 7; ++k) {
      // Two fields to a line: k = 5 (Aff) goes to the right column of the third line.
      const int colonna = k % 2, riga = k / 2;
      Etichetta(this, kNomiCampi[k], x + 10 + 215 * colonna, 62 + 36 * riga, 60, 24);
      QLineEdit* campo =
          Controllo<QLineEdit>(this, campi[k], x + 75 + 215 * colonna, 62 + 36 * riga, 130, 24);
      campo->setMaxLength(60);
      // The reference fields are for display only; sending and saving take the axis fields.
      campo->setEnabled(!rif);
    }
    if (rif) {
      m_pAbilita = Controllo<QCheckBox>(this, kAbilita, x + 280, 26, 100, 24);
      m_pAbilita->setText("Abilita");
      connect(m_pAbilita, &QCheckBox::clicked, this, [this] { OnCasella(kAbilita); });
      m_pMovRif = mov;
      m_pMovRif->setEnabled(false);
    } else {
      m_pMovAsse = mov;
    }
    Etichetta(this, "-        Offset       + ", x + 10, 206, 425, 20)
        ->setAlignment(Qt::AlignCenter);
    QSlider* offset =
        Controllo<QSlider>(this, rif ? kOffsetRif : kOffsetAsse, x + 10, 228, 425, 28);
    offset->setOrientation(Qt::Horizontal);
    // Position 13 is the middle and means no offset, so 1 to 26 stand for -12 to 13.
    offset->setRange(1, 26);
  }
  struct Cursore {
    int id;
    const char* titolo;
    int y, minimo, massimo;
  };
  for (const Cursore& c : {Cursore{kCampionatura, " Campionatura ", 286, 1, 20},
                           Cursore{kScalaErrore, " Errore ", 376, 1, 100},
                           Cursore{kScalaTensione, " Tensione ", 466, 1, 100}}) {
    Etichetta(this, c.titolo, 10, c.y, 200, 20);
    QSlider* s = Controllo<QSlider>(this, c.id, 10, c.y + 22, 300, 28);
    s->setOrientation(Qt::Horizontal);
    s->setRange(c.minimo, c.massimo);
  }
  m_pErrore = Controllo<QCheckBox>(this, kCasellaErrore, 320, 398, 110, 24);
  m_pErrore->setText("Errore");
  m_pTensione = Controllo<QCheckBox>(this, kCasellaTensione, 320, 488, 110, 24);
  m_pTensione->setText("Tensione");
  m_pValoreErrore = Controllo<QLabel>(this, kValoreErrore, 220, 376, 100, 20);
  m_pValoreTensione = Controllo<QLabel>(this, kValoreTensione, 220, 466, 100, 20);
  for (QLabel* l : {m_pValoreErrore, m_pValoreTensione}) l->setAlignment(Qt::AlignRight);
  connect(m_pErrore, &QCheckBox::clicked, this, [this] { OnCasella(kCasellaErrore); });
  connect(m_pTensione, &QCheckBox::clicked, this, [this] { OnCasella(kCasellaTensione); });
  // Settings are written when a slider is released, not at each step of the drag. The two scales
  // are also read by OnTimer, so a sampled trace follows them during the drag.
  for (int id : {kCampionatura, kScalaErrore, kScalaTensione, kOffsetRif, kOffsetAsse})
    connect(Slider(id), &QSlider::sliderReleased, this, [this, id] { RilasciaSlider(id); });
  m_pTraccia = new CFinestraTraccia(this);
  mfc::SetDlgCtrlID(m_pTraccia, kTraccia);
  // The window has the height and top of the scale strip, which is painted at 460, 281 and is 65
  // wide, so the labels stand level with the trace.
  m_pTraccia->setGeometry(530, 281, 380, 274);
}

std::string CPaginaTarature::Leggi(const char* chiave, const char* predefinito) {
  return osservazione::Impostazione(m_fileImpostazioni, kSezione, chiave, predefinito);
}

void CPaginaTarature::Scrivi(const char* chiave, const std::string& valore) {
  FileImpostazioni(m_fileImpostazioni).Scrivi(kSezione, chiave, valore);
}

void CPaginaTarature::Messaggio(const std::string& testo) {
  osservazione::Messaggio(m_pDatiGlobali, testo);
}

// Axes past 128 or with names past 31 characters are left out and logged; an axis whose
// configuration cannot be read stays listed, marked as not configured.
void CPaginaTarature::LeggiAssi() {
  m_assi.clear();
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  const std::vector<std::string> testi = osservazione::ListaElementi(server, 1);
  // The list alternates number and name, so it is taken in pairs; an unpaired last text is
  // ignored.
  for (size_t k = 0; k + 1 < testi.size(); k += 2) {
    if (m_assi.size() >= kMassimoAssi) {
      tavix::LogOnce("Tarature.assi", "Tarature: more than 128 axes, the rest left out");
      break;
    }
    if (testi[k + 1].size() > kMassimoNome) {
      tavix::LogOnce("Tarature.nome." + testi[k + 1],
                     "Tarature: axis name longer than 31 characters left out: " + testi[k + 1]);
      continue;
    }
    DatiAsse a;
    a.numero = static_cast<short>(std::atoi(testi[k].c_str()));
    a.nome = testi[k + 1];
    int numero = 0, errore = 0;
    com::VARIANT v;
    if (server && server->ReadElementConfiguration(1, 2, 0, com::BSTR::FromCp1252(a.nome), &numero,
                                                   &v, &errore) == com::S_OK) {
      const com::SafeArray* array = v.IsArray() ? v.ArrayValue() : nullptr;
      const std::vector<com::Bstr>* cfg = array ? array->Texts() : nullptr;
      // The highest position read is 43, so at least 44 texts are needed; a shorter array leaves
      // the axis not configured.
      if (cfg && cfg->size() > 43) {
        const auto testo = [&](int p) { return BstrToAnsi((*cfg)[static_cast<size_t>(p)]); };
        // Base 16 takes the text with or without "0x", so it also reads the form that Salva
        // writes.
        a.Kind_axis_1 =
            static_cast<uint32_t>(std::strtoul(testo(kPosizioneKind).c_str(), nullptr, 16));
        for (int i = 0; i < 7; ++i) *::Campo(a, i) = NumeroDecimale(testo(kPosizioni[i]));
        a.configurato = true;
      }
    }
    if (!a.configurato)
      tavix::LogOnce("Tarature.cfg." + a.nome,
                     "Tarature: configuration of " + a.nome + " not read");
    m_assi.push_back(std::move(a));
  }
}

void CPaginaTarature::LeggiImpostazioni() {
  const auto intero = [this](const char* k, const char* d) {
    return static_cast<int>(NumeroIntero(Leggi(k, d)));
  };
  // Settings can be edited by hand, so each is held to its slider's range. For the scales this
  // also keeps the trace from dividing by zero.
  m_pTraccia->scalaErrore = std::clamp(intero("ScalaErrore", "50"), 1, 100);
  m_pTraccia->scalaTensione = std::clamp(intero("ScalaTensione", "50"), 1, 100);
  m_pTraccia->offsetAsse = std::clamp(intero("Offset", "0"), -12, 13);
  m_pTraccia->offsetRif = std::clamp(intero("Offset2", "0"), -12, 13);
  const int campionatura = std::clamp(intero("ScalaCampionatura", "1"), 1, 20);
  m_pTraccia->errore = intero("Errore", "1") != 0;
  m_pTraccia->tensione = intero("Tensione", "1") != 0;
  m_pTraccia->riferimento = intero("CheckRiferimento", "1") != 0;
  m_strAsse = Leggi("Asse", "").substr(0, kMassimoNome);
  m_strRif = Leggi("AsseRiferimento", "").substr(0, kMassimoNome);
  m_pErrore->setChecked(m_pTraccia->errore);
  m_pTensione->setChecked(m_pTraccia->tensione);
  m_pAbilita->setChecked(m_pTraccia->riferimento);
  Slider(kCampionatura)->setValue(campionatura);
  Slider(kScalaTensione)->setValue(static_cast<int>(m_pTraccia->scalaTensione));
  Slider(kScalaErrore)->setValue(static_cast<int>(m_pTraccia->scalaErrore));
  // Offsets are stored as -12 to 13 and the slider runs from 1 to 26, hence the 13 added here and
  // taken off in RilasciaSlider.
  Slider(kOffsetAsse)->setValue(static_cast<int>(m_pTraccia->offsetAsse) + 13);
  Slider(kOffsetRif)->setValue(static_cast<int>(m_pTraccia->offsetRif) + 13);
}

void CPaginaTarature::OnInitialUpdate() {
  m_fileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  LeggiAssi();
  m_timer.SetTimer(kTimerAggiorna, kPeriodoTraccia);
  LeggiImpostazioni();
  std::vector<std::string> nomi;
  for (const DatiAsse& a : m_assi) nomi.push_back(a.nome);
  // The axis list is sorted by name, while the reference list keeps the server's order.
  std::vector<std::string> ordinati = nomi;
  std::sort(ordinati.begin(), ordinati.end());
  for (const std::string& n : ordinati) m_pListaAsse->addItem(Q(n));
  for (const std::string& n : nomi) m_pListaRif->addItem(Q(n));
  for (int g = 0; g < 2; ++g) {
    std::string& scelto = g == 0 ? m_strAsse : m_strRif;
    QComboBox* lista = g == 0 ? m_pListaAsse : m_pListaRif;
    if (scelto.empty() && !m_assi.empty()) scelto = m_assi.front().nome;
    for (int i = 0; i < lista->count(); ++i) {
      // The first entry that begins with the stored name is chosen, whatever its case, so a stored
      // "x" can select "X1". Without a match the list stays on its first entry, which Qt selects
      // when it is added.
      if (!scelto.empty() && lista->itemText(i).startsWith(Q(scelto), Qt::CaseInsensitive)) {
        lista->setCurrentIndex(i);
        break;
      }
    }
  }
  m_scala = BitmapScala();
  DisegnaScala();
  // These calls take the lists' actual selection as the chosen names, read the registers and store
  // the full names in place of a shortened or unknown setting.
  SelezionaAsse(false);
  SelezionaAsse(true);
}

// The match is exact. The pointer goes into m_assi and is good only until LeggiAssi fills it
// again; null means the name is not listed.
DatiAsse* CPaginaTarature::Cerca(const std::string& nome) {
  for (DatiAsse& a : m_assi)
    if (a.nome == nome) return &a;
  return nullptr;
}

void CPaginaTarature::SelezionaAsse(bool riferimento) {
  QComboBox* lista = riferimento ? m_pListaRif : m_pListaAsse;
  if (lista->currentIndex() < 0) return;
  const std::string nome = S(lista->currentText());
  if (!Cerca(nome)) return;
  (riferimento ? m_strRif : m_strAsse) = nome;
  // Both axes are read again, so values typed in the fields but not sent are replaced by those of
  // the registers.
  LeggiParametri();
  Scrivi(riferimento ? "AsseRiferimento" : "Asse", nome);
}

double CPaginaTarature::LeggiRegistro(const std::string& nome, int registro) {
  // With no server the result stays 0.0 and the fields show "0.000".
  double valore = 0.0;
  int errore = 0;
  if (IVelomarch* server = m_pDatiGlobali->m_pServer)
    server->ReadAxisRegister(1, com::BSTR::FromCp1252(nome), 0, registro, &valore, &errore);
  return valore;
}

void CPaginaTarature::LeggiParametriDi(const std::string& nome, const int* campi, QCheckBox* mov) {
  // Register order of the reads: 7, 8, 9, 10, 11, 13, 14.
  for (int k : {0, 1, 2, 4, 6, 3, 5})
    Campo(campi[k])->setText(Q(Formato(LeggiRegistro(nome, kRegistri[k]))));
  // The register arrives as a double and has to become an integer before its bit can be tested:
  // 256.0 and 257.0 both tick the box.
  const auto bit = static_cast<long long>(LeggiRegistro(nome, kRegistroMov));
  mov->setChecked((bit & kBitMovRegistro) != 0);
}

void CPaginaTarature::LeggiParametri() {
  if (!m_strAsse.empty()) LeggiParametriDi(m_strAsse, kCampiAsse, m_pMovAsse);
  if (!m_strRif.empty()) LeggiParametriDi(m_strRif, kCampiRif, m_pMovRif);
}

// All seven fields must be numbers of zero or more. The first one that is not is named in a
// message and ends the check; valori is then only partly filled, so callers stop on false.
bool CPaginaTarature::CampiValidi(std::array<double, 7>& valori) {
  for (int k = 0; k < 7; ++k) {
    double v = 0.0;
    if (!osservazione::NumeroDigitato(S(Campo(kCampiAsse[k])->text()), &v) || v < 0.0) {
      Messaggio(CaricaStringa(kStringaCampo).Str() + kNomiCampi[k]);
      return false;
    }
    valori[static_cast<size_t>(k)] = v;
  }
  return true;
}

void CPaginaTarature::ScriviParametri() {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  std::array<double, 7> valori{};
  // The fields are checked last, so no message about them appears when there is no server or no
  // axis to write to.
  if (!server || m_strAsse.empty() || !CampiValidi(valori)) return;
  std::string rifiutati;
  const com::BSTR nome = com::BSTR::FromCp1252(m_strAsse);
  const auto scrivi = [&](int registro, double v) {
    int errore = 0;
    // A write counts as refused if either the call or its error value says so. The others still go
    // on, and the register numbers are gathered into one message, such as "7, 13".
    if (server->WriteAxisRegister(1, nome, 0, registro, 1, v, &errore) != com::S_OK || errore != 0)
      rifiutati += (rifiutati.empty() ? "" : ", ") + std::to_string(registro);
  };
  for (int k : kOrdineAttiva) scrivi(kRegistri[k], valori[static_cast<size_t>(k)]);
  // 256 is 0x100, the bit that LeggiParametriDi tests when it reads this register back.
  scrivi(kRegistroMov, m_pMovAsse->isChecked() ? 256.0 : 0.0);
  if (!rifiutati.empty()) Messaggio(CaricaStringa(kStringaScrittura).Str() + rifiutati);
}

void CPaginaTarature::Salva() {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  DatiAsse* asse = Cerca(m_strAsse);
  if (!asse || !server) return;
  // Kind_axis_1 is written back as a whole, so without the value read from the server its other
  // bits would be lost; an axis that was not read is therefore refused.
  if (!asse->configurato) {
    Messaggio(CaricaStringa(kStringaNonLetto).Str() + asse->nome);
    return;
  }
  std::array<double, 7> valori{};
  if (!CampiValidi(valori)) return;
  // The copy in m_assi takes the new values here, and MostraConfigurati shows them from then on
  // without asking the server again.
  for (int k = 0; k < 7; ++k) *::Campo(*asse, k) = valori[static_cast<size_t>(k)];
  // Only the "Mov" bit changes: 0x00000010 becomes 0x08000010 when ticked, and the other bits
  // stay.
  if (m_pMovAsse->isChecked())
    asse->Kind_axis_1 |= kBitMovConfigurazione;
  else
    asse->Kind_axis_1 &= ~kBitMovConfigurazione;
  std::string rifiutati;
  const com::BSTR nome = com::BSTR::FromCp1252(asse->nome);
  const auto scrivi = [&](const char* chiave, const std::string& testo) {
    int errore = 0;
    if (server->EditElementConfiguration(1, 2, 0, nome, 1, com::BSTR(chiave),
                                         com::BSTR::FromCp1252(testo), &errore) != com::S_OK ||
        errore != 0)
      rifiutati += (rifiutati.empty() ? "" : ", ") + std::string(chiave);
  };
  // The text goes as typed, not through Formato, so "0.12345" keeps the decimals that three places
  // would cut.
  for (int k : kOrdineSalva) scrivi(kChiavi[k], TestoNumero(S(Campo(kCampiAsse[k])->text())));
  char kind[16];
  std::snprintf(kind, sizeof kind, "0x%08X", asse->Kind_axis_1);
  scrivi("Kind_axis_1", kind);
  if (!rifiutati.empty()) Messaggio(CaricaStringa(kStringaConfigurazione).Str() + rifiutati);
}

// The configured values; an axis whose configuration was not read shows nothing.
void CPaginaTarature::MostraConfigurati() {
  for (int g = 0; g < 2; ++g) {
    const DatiAsse* a = Cerca(g == 0 ? m_strAsse : m_strRif);
    if (!a || !a->configurato) continue;
    const int* campi = g == 0 ? kCampiAsse : kCampiRif;
    // ::Campo returns a pointer that can be written through and takes no const axis, so it works
    // on a copy.
    DatiAsse copia = *a;
    for (int k = 0; k < 7; ++k) Campo(campi[k])->setText(Q(Formato(*::Campo(copia, k))));
    (g == 0 ? m_pMovAsse : m_pMovRif)->setChecked((a->Kind_axis_1 & kBitMovConfigurazione) != 0);
  }
}

void CPaginaTarature::Pulisci() { m_pTraccia->Pulisci(); }

void CPaginaTarature::OnTasto(int tasto) {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  switch (tasto) {
    case 3:
      Pulisci();
      break;
    case 4:
      ScriviParametri();
      break;
    case 5:
      SelezionaAsse(false);
      ScriviParametri();
      break;
    case 6:
      Salva();
      break;
    case 7:
      MostraConfigurati();
      break;
    case 8:
    case 9:
    case 10:
      // The command numbers run against the keys: key 8 sends 3, key 9 sends 2 and key 10 sends 1.
      if (server) server->SystemCommand(tasto == 8 ? 3 : tasto == 9 ? 2 : 1);
      break;
    default:
      break;
  }
}

void CPaginaTarature::RilasciaSlider(int id) {
  const int posizione = Slider(id)->value();
  switch (id) {
    case kCampionatura:
      // Stored samples lie at multiples of the old step, and shifting them by a new one would mix
      // the spacings, so the trace starts afresh. Releasing the slider where it was keeps it.
      if (m_ultimaCampionatura != posizione) Pulisci();
      m_ultimaCampionatura = posizione;
      Scrivi("ScalaCampionatura", std::to_string(posizione));
      break;
    case kScalaErrore:
      m_pTraccia->scalaErrore = posizione;
      // The strip's labels are computed from the scale, so they are redrawn with it.
      DisegnaScala();
      Scrivi("ScalaErrore", std::to_string(posizione));
      break;
    case kScalaTensione:
      m_pTraccia->scalaTensione = posizione;
      Scrivi("ScalaTensione", std::to_string(posizione));
      DisegnaScala();
      break;
    // The setting holds the offset itself, not the slider's position: position 1 is stored as -12.
    // The trace is redrawn at once, so the shift shows even while sampling is off.
    case kOffsetAsse:
    case kOffsetRif:
      (id == kOffsetAsse ? m_pTraccia->offsetAsse : m_pTraccia->offsetRif) = posizione - 13;
      Scrivi(id == kOffsetAsse ? "Offset" : "Offset2", std::to_string(posizione - 13));
      m_pTraccia->Disegna();
      break;
    default:
      break;
  }
}

void CPaginaTarature::OnCasella(int id) {
  switch (id) {
    case kCasellaErrore:
      // The box only sets the flag; sampling starts or stops at the next tick of OnTimer.
      m_pTraccia->errore = m_pErrore->isChecked();
      Scrivi("Errore", m_pTraccia->errore ? "1" : "0");
      break;
    case kCasellaTensione:
      m_pTraccia->tensione = m_pTensione->isChecked();
      Scrivi("Tensione", m_pTraccia->tensione ? "1" : "0");
      break;
    case kAbilita:
      m_pTraccia->riferimento = m_pAbilita->isChecked();
      Scrivi("CheckRiferimento", m_pTraccia->riferimento ? "1" : "0");
      break;
    default:
      break;  // the "Mov" boxes are read when sent or saved
  }
}

void CPaginaTarature::OnTimer() {
  // An inactive page reads nothing but leaves its timer running, so sampling resumes by itself
  // when the page is active again.
  if (!m_bAttiva) return;
  // The timer is stopped while the server is read and set again at the end, so ticks cannot
  // overlap however long the reads take. A return added in between would end the sampling for
  // good.
  m_timer.KillTimer(kTimerAggiorna);
  CFinestraTraccia& t = *m_pTraccia;
  const short passo = static_cast<short>(Slider(kCampionatura)->value());
  const auto campiona = [&](int canale, const std::string& nome, int registro) {
    const double v = LeggiRegistro(nome, registro);
    CanaleTraccia& c = t.canali[static_cast<size_t>(canale)];
    // Set before each sample because Pulisci puts the step back to 1.
    c.passo = passo;
    c.Aggiungi(v);
    return v;
  };
  if (t.errore) {
    t.scalaErrore = Slider(kScalaErrore)->value();
    const double v = campiona(CFinestraTraccia::ErroreAsse, m_strAsse, kRegistroErrore);
    // The label is touched only when the value differs from the last one.
    if (v != m_ultimoErrore) m_pValoreErrore->setText(Q(Formato(v)));
    m_ultimoErrore = v;
  }
  if (t.tensione) {
    t.scalaTensione = Slider(kScalaTensione)->value();
    const double v = campiona(CFinestraTraccia::TensioneAsse, m_strAsse, kRegistroTensione);
    if (v != m_ultimaTensione) m_pValoreTensione->setText(Q(Formato(v)));
    m_ultimaTensione = v;
  }
  if (t.riferimento) {
    // The reference is sampled only for the quantities also enabled for the axis, so the two can
    // be compared over the same ticks.
    if (t.errore) campiona(CFinestraTraccia::ErroreRif, m_strRif, kRegistroErrore);
    if (t.tensione) campiona(CFinestraTraccia::TensioneRif, m_strRif, kRegistroTensione);
  }
  if (t.errore || t.tensione) t.Disegna();
  // With both boxes off the timer goes on at the rest period, and this is how a box ticked later
  // is noticed.
  m_timer.SetTimer(kTimerAggiorna, t.errore || t.tensione ? kPeriodoTraccia : kPeriodoRiposo);
}

// The strip with its labels: the error scale in red, the voltage scale in yellow.
void CPaginaTarature::DisegnaScala() {
  m_scala = BitmapScala();
  QPainter p(&m_scala);
  QFont font("Small Fonts");
  font.setPixelSize(9);
  p.setFont(font);
  p.setBackgroundMode(Qt::OpaqueMode);
  p.setBackground(Qt::black);
  const auto scrivi = [&](int x, int y, QColor colore, const char* testo) {
    p.setPen(colore);
    // Positions are given in page coordinates and moved to the strip, whose corner is at 460, 281.
    // The text is placed by its baseline, so the ascent is added to make y its top.
    p.drawText(x - 460, y - 281 + p.fontMetrics().ascent(), testo);
  };
  for (int g = 0; g < 2; ++g) {
    const int x = g == 0 ? 464 : 495;
    const QColor colore = g == 0 ? QColor(255, 0, 0) : QColor(255, 255, 0);
    const double scala = g == 0 ? m_pTraccia->scalaErrore : m_pTraccia->scalaTensione;
    // The text's top is at 413 - 281 = 132 in the strip, which puts the 9-pixel label about on the
    // middle line at 137, where the trace has its zero.
    scrivi(x, 413, colore, "  0");
    for (int k = 1; k <= 6; ++k) {
      char t[32];
      // One label every 20 pixels: with scale 50 they read 1.00 to 6.00 upwards, and the negative
      // ones go down in the same way. The factor 0.02 follows from the scaling in
      // CFinestraTraccia::Disegna, so the two must agree.
      std::snprintf(t, sizeof t, "%6.2lf", k * scala * 0.02);
      scrivi(x, 413 - 20 * k, colore, t);
      std::snprintf(t, sizeof t, "%6.2lf", -k * scala * 0.02);
      scrivi(x, 413 + 20 * k, colore, t);
    }
  }
  update();
}

void CPaginaTarature::paintEvent(QPaintEvent* event) {
  // The base page paints first, so that the strip lies on top of it.
  CPagina::paintEvent(event);
  QPainter p(this);
  p.drawImage(460, 281, m_scala);
}
