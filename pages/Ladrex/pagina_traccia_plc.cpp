/*
 * Lets an operator follow up to three PLC signals: the server's recorders sample them and this
 * code draws the samples as pens of a strip chart. Start-up builds the controls, fills them from
 * the settings file, puts the chart in place and only then hands the signals over and starts the
 * periodic update. Each change of a signal's controls stores the choice, registers it with the
 * server and empties its buffer. Each update reads the running recorders, passes the answers
 * through the buffers into the pens and redraws. Signals and recorders count from 1, the arrays
 * and most pen calls from 0.
 */
#include "pages/Ladrex/pagina_traccia_plc.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <cmath>
#include <cstdio>
#include <vector>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "platform/mfc/controls.h"

namespace {

constexpr const char* kSezione = "GraficoPLC";
// The kinds the lists offer, by their strings, in this order.
constexpr int kStringheTipi[] = {22, 23, 24, 25, 15};
// Captions of key 1, swapped by OnTasto; the first also opens the list of StringheTasti.
constexpr int kStringaStart = 1, kStringaStop = 26;
// Counts pairs of value and tick, so at most 2048 doubles of one answer are used.
constexpr int kMassimoCampioni = 1024;

// Control ids of one signal, then positions in dialog units. The three groups stand side by side
// and share their heights, so they differ in x; the offset boxes are stacked at the right, so they
// differ in yOffset.
struct ControlliSegnale {
  int gruppo, tipi, indice, abilita, etichetta, valore, gruppoOffset, offset;
  int x;  // the group's left edge, dialog units
  int xTipi, xIndice, xAbilita, xEtichetta, xValore, yOffset;
};
// One row a signal. The member Slider finds the signal from the offset id alone: 2013 is in the
// second row, hence signal 2 and pen 1.
constexpr ControlliSegnale kControlli[CPaginaTracciaPLC::kSegnali] = {
    {2027, 2004, 2005, 2018, 2019, 2024, 1130, 2012, 28, 33, 98, 142, 32, 105, 121},
    {2028, 2006, 2007, 2020, 2022, 2025, 1131, 2013, 180, 185, 251, 292, 184, 257, 180},
    {2029, 2008, 2009, 2021, 2023, 2026, 1132, 2014, 332, 336, 402, 443, 336, 409, 243},
};
constexpr COLORREF kPenna[CPaginaTracciaPLC::kSegnali] = {RGB(255, 128, 255), RGB(255, 255, 128),
                                                          RGB(128, 255, 255)};
// The form's texts take a darker shade of the pen colour of the same signal, in the same order.
constexpr COLORREF kTesto[CPaginaTracciaPLC::kSegnali] = {RGB(128, 0, 128), RGB(128, 128, 0),
                                                          RGB(0, 128, 128)};

// Makes a child of the page from a rectangle in dialog units; the id is what DammiDlgItem later
// finds it by.
template <class W>
W* Controllo(QWidget* pagina, int id, int x, int y, int w, int h) {
  auto* c = new W(pagina);
  mfc::SetDlgCtrlID(c, id);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  return c;
}

// Labels, edit fields and buttons take their text colour from different palette roles, so all
// three are set.
void ColoreTesto(QWidget* w, COLORREF colore) {
  QPalette p = w->palette();
  for (QPalette::ColorRole ruolo : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(ruolo, mfc::ToQColor(colore));
  w->setPalette(p);
}

// Shares its name with the member that handles slider moves, hence the :: in CreaForm's calls.
QSlider* Slider(QWidget* pagina, int id, int x, int y, int w, int h, int minimo, int massimo) {
  auto* s = Controllo<QSlider>(pagina, id, x, y, w, h);
  s->setOrientation(Qt::Horizontal);
  s->setRange(minimo, massimo);
  return s;
}

// A tick as the server sent it (a whole number of milliseconds in a double).
uint32_t TickServer(double t) {
  // Converting a double that does not fit the integer type is undefined, so NaN, infinities and
  // anything from 2^53 up become tick 0.
  if (!std::isfinite(t) || std::fabs(t) >= 9007199254740992.0) return 0;
  // The step through 64 bits wraps the tick modulo 2^32 like the 32-bit counter: 4294967396
  // becomes 100.
  return static_cast<uint32_t>(static_cast<int64_t>(t));
}

}  // namespace

CPaginaTracciaPLC::CPaginaTracciaPLC(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaOsservazione(datiGlobali, modulo) {}

// One string id for each of the twelve keys, in key order.
std::vector<int> CPaginaTracciaPLC::StringheTasti() const {
  return {1, 2, 3, 4, 5, 13, 14, 12, 10, 11, 27, 28};
}

// A key the file lacks is added with its default, so a fresh file holds them all after the first
// opening. The overload taking a number does something else: it reads a recorder.
std::string CPaginaTracciaPLC::Leggi(const char* chiave, const char* predefinito) {
  return osservazione::Impostazione(m_fileImpostazioni, kSezione, chiave, predefinito);
}

void CPaginaTracciaPLC::Scrivi(const std::string& chiave, const std::string& valore) {
  FileImpostazioni(m_fileImpostazioni).Scrivi(kSezione, chiave, valore);
}

// Fills the control pointers of m_segnali and the two scale sliders, so it must run before any
// setting is loaded into them.
void CPaginaTracciaPLC::CreaForm() {
  // Only marks the place: OnInitialUpdate lays the chart over this label's rectangle.
  auto* riquadro = Controllo<QLabel>(this, kIdGrafico, 28, 100, 456, 186);
  riquadro->setFrameStyle(QFrame::Box | QFrame::Sunken);
  riquadro->setStyleSheet("background: black");
  for (int i = 0; i < kSegnali; ++i) {
    const ControlliSegnale& c = kControlli[i];
    Segnale& s = m_segnali[static_cast<size_t>(i)];
    const std::string titolo = "Segnale " + std::to_string(i + 1);
    auto* gruppo = Controllo<QGroupBox>(this, c.gruppo, c.x, 32, 151, 39);
    gruppo->setTitle(QString::fromStdString(titolo));
    s.tipi = Controllo<QComboBox>(this, c.tipi, c.xTipi, 42, 61, 12);
    s.campoIndice = Controllo<QLineEdit>(this, c.indice, c.xIndice, 42, 36, 12);
    // The same limit as the cut in ImpostaSegnale, so the index is stored and sent as it shows.
    s.campoIndice->setMaxLength(59);
    s.abilita = Controllo<QCheckBox>(this, c.abilita, c.xAbilita, 42, 34, 12);
    s.abilita->setText("Abilita");
    s.etichetta = Controllo<QLabel>(this, c.etichetta, c.xEtichetta, 57, 72, 12);
    s.valore = Controllo<QLabel>(this, c.valore, c.xValore, 57, 72, 12);
    for (QLabel* l : {s.etichetta, s.valore}) l->setFrameStyle(QFrame::Box | QFrame::Plain);
    auto* gruppoOffset = Controllo<QGroupBox>(this, c.gruppoOffset, 499, c.yOffset, 73, 30);
    gruppoOffset->setTitle(QString::fromStdString("Offest Segnale " + std::to_string(i + 1)));
    gruppoOffset->setAlignment(Qt::AlignHCenter);
    s.offset = ::Slider(this, c.offset, 503, c.yOffset + 14, 65, 12, 0, 40);
    for (QWidget* w : std::initializer_list<QWidget*>{gruppo, s.tipi, s.campoIndice, s.abilita,
                                                      s.etichetta, s.valore, gruppoOffset})
      ColoreTesto(w, kTesto[i]);
    // The kind's text is not just a label: it is saved in the settings, matched on loading and
    // sent to the server.
    for (int stringa : kStringheTipi) s.tipi->addItem(mfc::ToQString(CaricaStringa(stringa).Str()));
  }
  auto* tempi = Controllo<QGroupBox>(this, 1127, 61, 312, 116, 30);
  tempi->setTitle("Scala tempi");
  tempi->setAlignment(Qt::AlignHCenter);
  // Both scales start at 1, so neither the time slot nor the value range can shrink to zero.
  m_sliderTempi = ::Slider(this, kIdScalaTempi, 64, 321, 108, 19, 1, 100);
  auto* valori = Controllo<QGroupBox>(this, 1129, 334, 312, 116, 30);
  valori->setTitle("Scala valori");
  valori->setAlignment(Qt::AlignHCenter);
  m_sliderValori = ::Slider(this, kIdScalaValori, 340, 321, 108, 19, 1, 100);
  // Qt leaves a child added to an already visible parent hidden until it is shown.
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) w->show();
}

// The controls are filled before their signals are connected, so loading neither writes settings
// back through Slider nor registers half-loaded signals.
void CPaginaTracciaPLC::OnInitialUpdate() {
  for (int k = 0; k < kSegnali; ++k) {
    // Key positions count from 0: k = 0 colours positions 3 and 4, that is keys 4 and 5, which
    // pause and resume signal 1.
    SetTastoColoreTesto(static_cast<short>(3 + 2 * k), kPenna[k]);
    SetTastoColoreTesto(static_cast<short>(4 + 2 * k), kPenna[k]);
  }
  // Chart and signals start running, so the resume keys start disabled; this must agree with the
  // initial values of m_bGraficoInCorso and inCorso.
  for (int tasto : {3, 5, 7, 9}) AbilitaTasto(static_cast<short>(tasto - 1), false);
  CreaForm();

  m_fileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  m_scalaTempi = static_cast<int>(NumeroIntero(Leggi("ScalaTempi", "50")));
  m_scalaValori = static_cast<int>(NumeroIntero(Leggi("ScalaValori", "50")));
  std::array<int, kSegnali> offset{};
  for (int n = 1; n <= kSegnali; ++n)
    offset[static_cast<size_t>(n - 1)] =
        static_cast<int>(NumeroIntero(Leggi(("ScalaSegnale" + std::to_string(n)).c_str(), "0")));
  for (int n = 1; n <= kSegnali; ++n) {
    Segnale& s = m_segnali[static_cast<size_t>(n - 1)];
    const std::string tipo = Leggi(("NomeSegnale" + std::to_string(n)).c_str(), "1");
    // A text that is no kind of the list, such as the default "1", selects the first entry.
    const int trovato = s.tipi->findText(mfc::ToQString(tipo), Qt::MatchExactly);
    s.tipi->setCurrentIndex(trovato >= 0 ? trovato : 0);
  }
  for (int n = 1; n <= kSegnali; ++n)
    m_segnali[static_cast<size_t>(n - 1)].abilita->setChecked(
        NumeroIntero(Leggi(("CheckSegnale" + std::to_string(n)).c_str(), "1")) != 0);
  for (int n = 1; n <= kSegnali; ++n)
    m_segnali[static_cast<size_t>(n - 1)].campoIndice->setText(
        mfc::ToQString(Leggi(("ValoreSegnale" + std::to_string(n)).c_str(), "1")));

  // setValue holds a stored number to the slider's range, so the code below takes the value from
  // the slider: a stored 500 works as 100.
  m_sliderTempi->setValue(m_scalaTempi);
  m_sliderValori->setValue(m_scalaValori);
  for (int n = 1; n <= kSegnali; ++n)
    m_segnali[static_cast<size_t>(n - 1)].offset->setValue(offset[static_cast<size_t>(n - 1)]);
  for (CBufferSegnale& b : m_buffer)
    b.ImpostaBaseTempi(static_cast<unsigned>(m_sliderTempi->value()));

  m_grafico = new CGraficoTraccia;
  m_grafico->Create(DammiDlgItem(kIdGrafico)->geometry(), this, 0);
  m_grafico->ImpostaNumeroTracce(kSegnali);
  // The slider counts tenths: 50 gives limits of -5.0 and 5.0.
  const double s = 0.1 * m_sliderValori->value();
  m_grafico->ImpostaScala(-s, s, 1);
  m_grafico->ImpostaUnitaY("Volts");
  m_grafico->ImpostaUnitaX("Samples (Windows Timer: 2 sec)");
  m_grafico->ImpostaColoreSfondo(RGB(0, 0, 64));
  m_grafico->ImpostaColoreGriglia(RGB(192, 192, 255));
  for (int n = 1; n <= kSegnali; ++n) m_grafico->ImpostaColoreTraccia(n, kPenna[n - 1]);
  m_grafico->ImpostaScalaTempi(m_sliderTempi->value());
  // An offset is a share of the plot height, so it can be set only once the chart has its size.
  for (int n = 1; n <= kSegnali; ++n)
    m_grafico->ImpostaOffsetTraccia(n - 1, m_segnali[static_cast<size_t>(n - 1)].offset->value());

  // Until now ImpostaSegnale returned at once; the loop after this registers each checked signal
  // once.
  m_bPronta = true;
  for (int n = 1; n <= kSegnali; ++n) ImpostaSegnale(n);
  // From here on each change of a signal's controls hands it to its recorder again, and each
  // slider value is applied and kept.
  for (int n = 1; n <= kSegnali; ++n) {
    Segnale& seg = m_segnali[static_cast<size_t>(n - 1)];
    // clicked fires for the user and not for setChecked, while textChanged fires at each
    // keystroke: typing 12 into an empty field of a checked signal registers 1, then 12. n is
    // captured by value, as the loop is over when they fire.
    connect(seg.abilita, &QCheckBox::clicked, this, [this, n] { ImpostaSegnale(n); });
    connect(seg.tipi, &QComboBox::currentIndexChanged, this, [this, n] { ImpostaSegnale(n); });
    connect(seg.campoIndice, &QLineEdit::textChanged, this, [this, n] { ImpostaSegnale(n); });
    connect(seg.offset, &QSlider::valueChanged, this,
            [this, id = kControlli[n - 1].offset](int p) { Slider(id, p); });
  }
  connect(m_sliderTempi, &QSlider::valueChanged, this, [this](int p) { Slider(kIdScalaTempi, p); });
  connect(m_sliderValori, &QSlider::valueChanged, this,
          [this](int p) { Slider(kIdScalaValori, p); });
  m_sliderValori->setFocus();
  // Comes last because Aggiorna draws on m_grafico.
  AvviaAggiornamento(kPeriodoTracciaMs);
}

// An unchecked signal keeps its last kind and index, and edits made meanwhile are neither saved
// nor sent until it is checked again.
void CPaginaTracciaPLC::ImpostaSegnale(int n) {
  if (!m_bPronta) return;
  Segnale& s = m_segnali[static_cast<size_t>(n - 1)];
  const std::string numero = std::to_string(n);
  // The value label is emptied below; forgetting the last value makes the next sample show even if
  // it equals the old one.
  s.ultimoValore = kNessunValore;
  if (s.abilita->isChecked()) {
    s.tipo = mfc::FromQString(s.tipi->currentText()).Str().substr(0, 63);
    Scrivi("NomeSegnale" + numero, s.tipo);
    s.indice = mfc::FromQString(s.campoIndice->text()).Str().substr(0, 59);
    s.numero = static_cast<int>(NumeroIntero(s.indice));
    Scrivi("ValoreSegnale" + numero, s.indice);
    s.abilitato = true;
    s.etichetta->setText(mfc::ToQString(s.tipo + "[" + s.indice + "]"));
    s.valore->clear();
    if (IVelomarch* server = Server()) {
      com::VARIANT coppia = com::Variant::Array(com::SafeArray::FromTexts(
          {com::Bstr::FromCp1252(s.tipo), com::Bstr::FromCp1252(s.indice)}));
      int errore = 0;
      server->SetSubSystemRegistry(3, com::BSTR("SET BUFFERED EVENT"), n, n, 2, &coppia, &errore);
    }
  } else {
    s.abilitato = false;
    s.etichetta->clear();
    s.valore->clear();
  }
  Scrivi("CheckSegnale" + numero, s.abilitato ? "1" : "0");
  // Drops the samples still waiting for the pen; points already drawn stay in the pen's ring.
  m_buffer[static_cast<size_t>(n - 1)].Reimposta(s.tipo, s.numero);
}

void CPaginaTracciaPLC::Slider(int id, int posizione) {
  char testo[16];
  std::snprintf(testo, sizeof testo, "%d", posizione);
  if (id == kIdScalaTempi) {
    Scrivi("ScalaTempi", testo);
    m_grafico->ImpostaScalaTempi(posizione);
    // Buffers and chart must share one time base, or the time labels would not match the spacing
    // of the points.
    for (CBufferSegnale& b : m_buffer) b.ImpostaBaseTempi(static_cast<unsigned>(posizione));
  } else if (id == kIdScalaValori) {
    Scrivi("ScalaValori", testo);
    m_grafico->ImpostaScala(-0.1 * posizione, 0.1 * posizione, 1);
  } else {
    for (int n = 1; n <= kSegnali; ++n) {
      if (kControlli[n - 1].offset != id) continue;
      Scrivi("ScalaSegnale" + std::to_string(n), testo);
      m_grafico->ImpostaOffsetTraccia(n - 1, posizione);
    }
  }
}

void CPaginaTracciaPLC::Aggiorna() {
  int maschera = 0;
  for (int n = 1; n <= kSegnali; ++n) {
    const Segnale& s = m_segnali[static_cast<size_t>(n - 1)];
    if (!s.abilitato) continue;
    // Set before the pause is looked at: a paused signal stays drawn, an unchecked one disappears.
    maschera |= 1 << (n - 1);
    if (m_bGraficoInCorso && s.inCorso) Leggi(n);
  }
  // Runs while paused too, since an offset change does not redraw by itself.
  m_grafico->DisegnaTracce(maschera);
}

// The samples recorder n kept since the last read, through the buffer into pen n - 1. An
// answer of another shape leaves buffer and pen as they are; an odd double or any past 1024
// pairs is dropped.
void CPaginaTracciaPLC::Leggi(int n) {
  int numero = 0, errore = 0;
  com::VARIANT risposta;
  if (Server()->GetSubSystemRegistry(3, com::BSTR("READ BUFFERED EVENT"), n, n, &numero, &risposta,
                                     &errore) != com::S_OK)
    return;
  if (!risposta.IsArray() || risposta.BaseType() != com::VarType::R8) return;
  const com::SafeArray* array = risposta.ArrayValue();
  const std::vector<double>* doppi = array ? array->Doubles() : nullptr;
  if (!doppi) return;
  const size_t coppie = std::min<size_t>(doppi->size() / 2, kMassimoCampioni);
  std::vector<double> valori(coppie);
  std::vector<uint32_t> tick(coppie);
  for (size_t i = 0; i < coppie; ++i) {
    // Values and ticks alternate: pair i sits at 2i and 2i + 1.
    valori[i] = (*doppi)[2 * i];
    tick[i] = TickServer((*doppi)[2 * i + 1]);
  }
  CBufferSegnale& b = m_buffer[static_cast<size_t>(n - 1)];
  // Resampling changes the count: a lone sample two slots on yields two values, the first a
  // filler.
  b.AggiungiCampioni(valori, tick);
  double v = 0.0;
  bool spostato = false;
  // A failing Estrai leaves v alone, so after the loop v is the newest value; spostato tells it
  // from the initial 0.0.
  while (b.Estrai(&v)) {
    m_grafico->AggiungiPunto(n - 1, v);
    spostato = true;
  }
  Segnale& s = m_segnali[static_cast<size_t>(n - 1)];
  if (spostato && v != s.ultimoValore) {
    s.ultimoValore = v;
    char testo[64];
    std::snprintf(testo, sizeof testo, "%g", v);
    s.valore->setText(testo);
  }
}

// Keys count from 1 here and from 0 in AbilitaTasto. The pressed key goes dead and its partner
// live, so just one of the pair can be pressed.
void CPaginaTracciaPLC::Alterna(int tasto, int partner, bool* flag, bool valore) {
  *flag = valore;
  AbilitaTasto(static_cast<short>(tasto - 1), false);
  AbilitaTasto(static_cast<short>(partner - 1), true);
}

void CPaginaTracciaPLC::OnTasto(int tasto) {
  IVelomarch* server = Server();
  if (tasto == 1) {
    if (!server) return;
    int errore = 0;
    if (!m_bRegistrazione) {
      m_bRegistrazione = true;
      com::VARIANT zero = com::Variant::Double(0.0);
      server->ExecSubSystemProcess(3, com::BSTR(""), com::BSTR(""), com::BSTR("0"), 0, 0, &zero, 0,
                                   &errore, -1);
      // The caption names what the next press will do.
      SetTastoStringa(0, CaricaStringa(kStringaStop));
    } else {
      m_bRegistrazione = false;
      server->KillSubSystemProcess(3, com::BSTR(""), com::BSTR(""), &errore);
      SetTastoStringa(0, CaricaStringa(kStringaStart));
    }
    return;
  }
  if (tasto == 2 || tasto == 3) {
    Alterna(tasto, tasto == 2 ? 3 : 2, &m_bGraficoInCorso, tasto == 3);
    return;
  }
  if (tasto >= 4 && tasto <= 9) {
    // Keys 4 and 5 give signal 1, 6 and 7 signal 2, 8 and 9 signal 3. The odd key resumes: key 7
    // resumes signal 2 and its partner is 6. Keys 10 to 12 do nothing here.
    const int n = (tasto - 4) / 2 + 1;
    const bool continua = tasto % 2 == 1;
    Alterna(tasto, continua ? tasto - 1 : tasto + 1, &m_segnali[static_cast<size_t>(n - 1)].inCorso,
            continua);
  }
}
