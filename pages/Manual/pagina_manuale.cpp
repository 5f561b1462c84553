/*
 * Moves three axes and a spindle by hand, one panel for each, and shows their readings.
 * OnInitialUpdate loads the settings and the table of elements, builds the controls, selects the
 * saved elements, and only then connects the signals and starts the periodic update. A panel keeps
 * its element's server name, maximum velocity and slider position, and the commands are built from
 * these. Holding a jog button sends a move and letting go sends a stop; losing the window, hiding
 * or leaving the page, and the periodic Aggiorna also end a jog. The operator's choices are stored
 * as they are made.
 */
#include "pages/Manual/pagina_manuale.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <cmath>
#include <cstdio>

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "hmibase/log.h"
#include "pages/Manual/dlg_limiti.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"

namespace {

constexpr const char* kSezione = "DatiUtente";
// The spindle's index in m_pannelli, after the axes 0 to 2: a loop up to 3 leaves the spindle out,
// one up to 4 takes it in.
constexpr int kMandrino = 3;
constexpr int kStringaSpegni = 22, kStringaProgramma = 40, kStringaQuota = 41;
// The command kinds of SendCommandAxis.
constexpr int kJog = 1, kStop = 2, kMovimento = 3;

struct Id {
  int display, relativo, zero, elenco, piu, meno, stop, incremento, casellaIncremento, posizione,
      bottonePosizione, slider, velocita, massimo;
};
// One row for each axis panel, in the member order of Id; the spindle's ids are given directly in
// CreaForm.
constexpr Id kId[3] = {
    {1016, 1033, 1034, 1035, 1004, 1005, 5057, 1026, 1025, 1024, 1052, 1048, 1041, 1047},
    {1017, 1036, 1037, 1038, 1006, 1007, 5058, 1029, 1028, 1027, 1053, 1049, 1042, 1051},
    {1018, 1043, 1044, 1045, 1008, 1009, 5059, 1040, 1039, 1031, 1056, 1050, 1046, 1057},
};

// The page becomes the Qt parent and so deletes the control. Id 0 is for frames and plain labels,
// which get no dialog id.
template <class W>
W* Controllo(QWidget* pagina, int id, int x, int y, int w, int h) {
  auto* c = new W(pagina);
  if (id != 0) mfc::SetDlgCtrlID(c, id);
  c->setGeometry(x, y, w, h);
  return c;
}

// snprintf cuts the text at 63 characters, so a %f of a huge number is shortened instead of
// running past the buffer.
std::string Testo(const char* formato, double v) {
  char t[64];
  std::snprintf(t, sizeof t, formato, v);
  return t;
}

QString Q(const std::string& s) { return mfc::ToQString(s); }
std::string S(const QString& s) { return mfc::FromQString(s).Str(); }

void ColoreTesto(QWidget* w, QColor colore) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colore);
  w->setPalette(p);
}

}  // namespace

// ---- the page ----

CPaginaManuale::CPaginaManuale(CDatiGlobali* datiGlobali, const char* modulo)
    : CPaginaOsservazione(datiGlobali, modulo) {}

// The stops go out here because Qt deletes the child buttons only later, in the base destructor,
// and FermaTutti still asks them whether they are held.
CPaginaManuale::~CPaginaManuale() { FermaTutti(); }

std::vector<int> CPaginaManuale::StringheTasti() const {
  return {12, 12, 3, 4, 5, 6, 7, 8, 10, 11, 14, 15};
}

// Suffix of a panel's settings keys: index 0 gives PosizioneAsseX, index 3 PosizioneAsseMandrino.
// SelezionaMandrino spells its key out, so a change here must be made there too.
std::string CPaginaManuale::Lettera(int i) const {
  return i == kMandrino ? "Mandrino" : std::string(1, static_cast<char>('X' + i));
}

std::string CPaginaManuale::Leggi(const std::string& chiave, const char* predefinito) {
  return osservazione::Impostazione(m_fileImpostazioni, kSezione, chiave, predefinito);
}

void CPaginaManuale::Scrivi(const std::string& chiave, const std::string& valore) {
  FileImpostazioni(m_fileImpostazioni).Scrivi(kSezione, chiave, valore);
}

void CPaginaManuale::LeggiImpostazioni() {
  const char* limiti[6] = {"VelocitaMassima",          "AccelerazioneMassima",
                           "DecelerazioneMassima",     "VelocitaPercentuale",
                           "AccelerazionePercentuale", "DecelerazionePercentuale"};
  for (size_t k = 0; k < 6; ++k) {
    m_limiti[k] = NumeroDecimale(Leggi(limiti[k], "0"));
    // A percentage that is absent or 0 becomes 100, so a new settings file does not limit the
    // motion to 0 percent; the three absolute limits keep their 0.
    if (k >= 3 && m_limiti[k] == 0.0) m_limiti[k] = 100.0;
  }
  for (int i = 0; i < 3; ++i)
    m_pannelli[static_cast<size_t>(i)].relativo =
        NumeroIntero(Leggi("Relativo" + Lettera(i), "0")) != 0;
  for (int i = 0; i < 3; ++i)
    m_pannelli[static_cast<size_t>(i)].incremento =
        NumeroIntero(Leggi("IncrementoMovimento" + Lettera(i), "0")) != 0;
  m_bPollici = NumeroIntero(Leggi("Pollici", "0")) != 0;
  m_bReali = NumeroIntero(Leggi("Reali", "0")) != 0;
  m_bTeoriche = NumeroIntero(Leggi("Teoriche", "1")) != 0;
  m_bErrore = NumeroIntero(Leggi("Errore", "0")) != 0;
  // Clamped here because the slider cannot correct it: its signal is not yet connected when
  // OnInitialUpdate sets it, so a stored 150 would stay in cursore and command one and a half
  // times the maximum.
  for (int i = 0; i < 4; ++i)
    m_pannelli[static_cast<size_t>(i)].cursore = std::clamp(
        static_cast<int>(NumeroIntero(Leggi("PosizioneAsse" + Lettera(i), "50"))), 0, 100);
  for (int i = 0; i < 4; ++i)
    m_pannelli[static_cast<size_t>(i)].nome = Leggi("NomeAsse" + Lettera(i), "");
}

// A table entry whose texts do not fit, or one past the table's size, is refused and logged.
bool CPaginaManuale::AggiungiVoce(VoceAsse voce) {
  if (m_voci.size() >= static_cast<size_t>(kMassimoVoci)) {
    tavix::LogOnce("Manual.voci", "Manual: more than 256 axis entries, the rest left out");
    return false;
  }
  for (const std::string* t : {&voce.nome, &voce.nomeServer, &voce.piu, &voce.meno}) {
    if (t->size() > kMassimoTesto) {
      tavix::LogOnce("Manual.testo." + *t,
                     "Manual: axis entry text longer than 47 characters left out: " + *t);
      return false;
    }
  }
  m_voci.push_back(std::move(voce));
  return true;
}

void CPaginaManuale::ConfiguraAssi() {
  const auto leggi = [this](const std::string& chiave, const char* predefinito) {
    return osservazione::Impostazione(m_fileImpostazioni, "ConfiguraAssi", chiave, predefinito,
                                      255);
  };
  const long numero = NumeroIntero(leggi("NumeroAssi", "0"));
  (void)leggi("NumeroGruppi", "0");
  // Runs to one past the limit, so that AggiungiVoce meets the entry too many and logs it, while a
  // huge NumeroAssi still ends the loop.
  for (long k = 1; k <= numero && k <= kMassimoVoci + 1; ++k) {
    char chiave[16];
    std::snprintf(chiave, sizeof chiave, "Asse_%02ld", k);
    const std::string valore = leggi(chiave, "");
    std::array<std::string, 6> campi;
    size_t da = 0;
    // Splits at '!' into name, server name, list, plus text, minus text and type:
    // "X!AX1!1!X+!X-!l" puts AX1 in list 1 as type 'l'. Fields not given stay empty, and whatever
    // follows a sixth '!' is ignored.
    for (size_t c = 0; c < campi.size(); ++c) {
      const size_t a = valore.find('!', da);
      campi[c] = valore.substr(da, a == std::string::npos ? std::string::npos : a - da);
      if (a == std::string::npos) break;
      da = a + 1;
    }
    // An entry whose list is outside 1 to 4 takes a place in the table but appears in no panel.
    AggiungiVoce({campi[0], campi[1], static_cast<short>(NumeroIntero(campi[2])), campi[3],
                  campi[4], campi[5].empty() ? '\0' : campi[5][0]});
  }
}

void CPaginaManuale::ListeServer() {
  const std::vector<std::string> fisici = osservazione::ListaElementi(Server(), 1);
  const std::vector<std::string> virtuali = osservazione::ListaElementi(Server(), 2);
  const std::vector<std::string> mandrini = osservazione::ListaElementi(Server(), 3);
  // Without the physical axes the table of ConfiguraAssi stays as it is.
  if (fisici.empty()) return;
  m_voci.clear();
  // Only every second text is taken as a name, from index 1 for physical axes and spindles, from
  // index 0 for virtual axes. Each axis goes into all three axis lists: four physical texts give
  // the names at 1 and 3, hence six entries.
  const auto assi = [&](const std::vector<std::string>& testi, size_t primo) {
    for (size_t k = primo; k < testi.size(); k += 2)
      for (short lista = 1; lista <= 3; ++lista)
        AggiungiVoce({testi[k], testi[k], lista, "+", "-", 'l'});
  };
  assi(fisici, 1);
  assi(virtuali, 0);
  // Counts only the spindles the table accepted. At 0 the panel is disabled, Aggiorna does not
  // read it and Mandrino sends nothing.
  m_numeroMandrini = 0;
  for (size_t k = 1; k < mandrini.size(); k += 2)
    if (AggiungiVoce({mandrini[k], mandrini[k], 4, "+", "-", 'r'})) ++m_numeroMandrini;
}

// Only creates and places the controls. Their values, enabling and signals follow in
// OnInitialUpdate, which relies on every pointer set here.
void CPaginaManuale::CreaForm() {
  const char* titoli[3] = {"Asse X", "Asse Y", "Asse Z"};
  for (int i = 0; i < 3; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    const Id& id = kId[i];
    const int x = 10 + 302 * i;
    Controllo<QGroupBox>(this, 0, x, 4, 296, 330)->setTitle(titoli[i]);
    p.elenco = Controllo<QComboBox>(this, id.elenco, x + 10, 24, 130, 24);
    p.casellaRelativo = Controllo<QCheckBox>(this, id.relativo, x + 150, 24, 80, 24);
    p.casellaRelativo->setText("Relativo");
    p.bottoneZero = Controllo<QPushButton>(this, id.zero, x + 230, 24, 56, 24);
    p.bottoneZero->setText("zero");
    p.display = Controllo<QLabel>(this, id.display, x + 10, 54, 276, 64);
    p.display->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    p.display->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    p.piu = Controllo<PulsanteMantenuto>(this, id.piu, x + 10, 126, 86, 56);
    p.meno = Controllo<PulsanteMantenuto>(this, id.meno, x + 104, 126, 86, 56);
    // These captions last until SelezionaAsse puts the entry's own texts on the buttons; with an
    // empty list they remain.
    p.piu->setText(Q(std::string(1, static_cast<char>('X' + i)) + "+"));
    p.meno->setText(Q(std::string(1, static_cast<char>('X' + i)) + "-"));
    p.stop = Controllo<QPushButton>(this, id.stop, x + 198, 126, 88, 56);
    p.stop->setText("STOP");
    p.casellaIncremento = Controllo<QCheckBox>(this, id.casellaIncremento, x + 10, 192, 140, 24);
    p.casellaIncremento->setText("Incremento asse");
    p.campoIncremento = Controllo<QLineEdit>(this, id.incremento, x + 156, 192, 130, 24);
    // Quota and OnIncremento cut the text at 60 as well, so the limits belong together.
    p.campoIncremento->setMaxLength(60);
    p.campoPosizione = Controllo<QLineEdit>(this, id.posizione, x + 10, 224, 140, 24);
    p.campoPosizione->setMaxLength(60);
    p.posizione = Controllo<QPushButton>(this, id.bottonePosizione, x + 156, 224, 130, 24);
    p.posizione->setText("posizione");
    p.slider = Controllo<QSlider>(this, id.slider, x + 10, 262, 200, 24);
    p.velocita = Controllo<QLabel>(this, id.velocita, x + 216, 262, 70, 24);
    p.etichettaMassimo = Controllo<QLabel>(this, id.massimo, x + 216, 292, 70, 24);
    Controllo<QLabel>(this, 0, x + 10, 292, 30, 24)->setText("0");
  }
  Pannello& m = m_pannelli[kMandrino];
  Controllo<QGroupBox>(this, 0, 10, 340, 598, 200)->setTitle("Mandrini");
  m.elenco = Controllo<QComboBox>(this, 1032, 20, 362, 130, 24);
  m.display = Controllo<QLabel>(this, 1019, 160, 362, 300, 64);
  m.display->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m.display->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Controllo<QLabel>(this, 0, 470, 362, 120, 24)->setText("Velocit\xC3\xA0");
  m.piu = Controllo<PulsanteMantenuto>(this, 1013, 20, 436, 100, 40);
  m.piu->setText("St&art");
  m.meno = Controllo<PulsanteMantenuto>(this, 1014, 130, 436, 100, 40);
  m.meno->setText("Sto&p");
  // Stays hidden: it only marks the place where paintEvent draws the ramp, and the loop that shows
  // the controls leaves it out.
  m_segnaposto = Controllo<QLabel>(this, 2000, 250, 446, 79, 20);
  m_segnaposto->hide();
  m.slider = Controllo<QSlider>(this, 1055, 20, 486, 300, 24);
  // Looked up again by id 2001 in OnInitialUpdate, to be disabled and cleared when there is no
  // spindle.
  auto* zero = Controllo<QLabel>(this, 2001, 20, 512, 30, 20);
  zero->setText("0");
  m.velocita = Controllo<QLabel>(this, 1054, 330, 486, 100, 24);
  m.etichettaMassimo = Controllo<QLabel>(this, 1058, 440, 486, 100, 24);
  Controllo<QGroupBox>(this, 0, 616, 340, 298, 200)
      ->setTitle("Riferimenti e unit\xC3\xA0 di misura");
  m_casellaPollici = Controllo<QCheckBox>(this, 1030, 630, 366, 200, 24);
  m_casellaPollici->setText("Pollici");
  const char* modi[3] = {"Reali", "Teoriche", "Errore"};
  for (int k = 0; k < 3; ++k) {
    m_modi[static_cast<size_t>(k)] =
        Controllo<QRadioButton>(this, 1059 + k, 630, 400 + 30 * k, 200, 24);
    m_modi[static_cast<size_t>(k)]->setText(modi[k]);
    // Qt would otherwise keep exactly one of the sibling buttons checked, while the three stored
    // flags can hold none or several. OnModo makes the choice exclusive instead.
    m_modi[static_cast<size_t>(k)]->setAutoExclusive(false);
  }
  for (Pannello& p : m_pannelli) {
    p.slider->setOrientation(Qt::Horizontal);
    p.slider->setRange(0, 100);
  }
  // Qt leaves a child hidden when it is created after its parent became visible, so the controls
  // are shown explicitly.
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (w != m_segnaposto && w != BarraTasti()) w->show();
}

void CPaginaManuale::OnInitialUpdate() {
  SetTastoColoreTesto(0, RGB(0, 255, 0));
  SetTastoColoreTesto(6, RGB(128, 0, 255));
  m_fontGrande = QFont("Arial");
  m_fontGrande.setPixelSize(50);
  // Leggi and Scrivi work on this path, so it must be set before the first setting is read.
  m_fileImpostazioni = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  LeggiImpostazioni();
  // The table from the file comes first, as the fallback: ListeServer replaces it only when the
  // server names physical axes.
  ConfiguraAssi();
  ListeServer();
  m_rampa.Create(CaricaBitmap(159), 79, RGB(0, 0, 0));
  if (IVelomarch* server = Server()) {
    int errore = 0;
    server->ChangeDinamicParameterSystem(m_limiti[0], m_limiti[1], m_limiti[2], m_limiti[3],
                                         m_limiti[4], m_limiti[5], &errore);
  }

  CreaForm();
  for (Pannello& p : m_pannelli) {
    p.display->setFont(m_fontGrande);
    p.display->setText("0.000");
  }
  m_pannelli[kMandrino].display->setText("0");
  m_casellaPollici->setChecked(m_bPollici);
  for (int i = 0; i < 3; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    p.casellaRelativo->setChecked(p.relativo);
    p.casellaIncremento->setChecked(p.incremento);
  }
  m_modi[0]->setChecked(m_bReali);
  m_modi[1]->setChecked(m_bTeoriche);
  m_modi[2]->setChecked(m_bErrore);
  // The lists in table order (the spindles' sorted), the saved choice selected.
  for (const VoceAsse& v : m_voci)
    if (v.lista >= 1 && v.lista <= 4)
      m_pannelli[static_cast<size_t>(v.lista - 1)].elenco->addItem(Q(v.nome));
  m_pannelli[kMandrino].elenco->model()->sort(0);
  for (Pannello& p : m_pannelli) {
    // A saved name that is no longer listed falls back to the first entry. An empty list keeps no
    // selection, so nomeServer is not set and the panel sends no commands.
    const int k = p.elenco->findText(Q(p.nome), Qt::MatchExactly);
    p.elenco->setCurrentIndex(k >= 0 ? k : 0);
  }
  // Selecting fills in nomeServer and the maximum velocity that the labels below need. It also
  // writes the name back, so a fallback to the first entry replaces the saved one.
  for (int i = 0; i < 3; ++i) SelezionaAsse(i);
  SelezionaMandrino();
  for (int i = 0; i < 3; ++i) OnRelativo(i);
  for (int i = 0; i < 4; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    p.etichettaMassimo->setText(Q(Testo("%g", p.massimo)));
    // The slider's signal is not connected yet, so this neither rewrites the setting nor sends the
    // server an instruction.
    p.slider->setValue(p.cursore);
    MostraVelocita(i);
  }
  for (int i = 0; i < 3; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    p.campoPosizione->setText(Q(Leggi("QuotaPosizioneAsse" + Lettera(i), "")));
    p.campoIncremento->setText(Q(Leggi("QuotaIncrementoPosizioneAsse" + Lettera(i), "")));
    p.zero = NumeroDecimale(Leggi("QuotaZeroAsse" + Lettera(i), "0"));
  }
  if (m_numeroMandrini == 0) {
    Pannello& m = m_pannelli[kMandrino];
    // For the same reason the slider and cursore are both set by hand here.
    m.slider->setValue(100);
    m.cursore = 100;
    for (QWidget* w :
         std::initializer_list<QWidget*>{m.display, m.piu, m.meno, m.slider, m.elenco,
                                         DammiDlgItem(2001), m.etichettaMassimo, m.velocita})
      w->setEnabled(false);
    for (QLabel* l :
         {static_cast<QLabel*>(DammiDlgItem(2001)), m.etichettaMassimo, m.velocita, m.display})
      l->clear();
  }
  ColoriDisplay();

  // The operator's controls.
  for (int i = 0; i < 3; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    p.piu->premuto = [this, i] { PremiJog(i, true); };
    p.piu->rilasciato = [this, i] { RilasciaJog(i, true); };
    p.meno->premuto = [this, i] { PremiJog(i, false); };
    p.meno->rilasciato = [this, i] { RilasciaJog(i, false); };
    connect(p.stop, &QPushButton::clicked, this, [this, i] {
      m_pannelli[static_cast<size_t>(i)].jogMeno = false;
      Ferma(i);
    });
    connect(p.posizione, &QPushButton::clicked, this, [this, i] { Vai(i); });
    connect(p.casellaRelativo, &QCheckBox::clicked, this, [this, i] { OnRelativo(i); });
    connect(p.bottoneZero, &QPushButton::clicked, this, [this, i] { OnZero(i); });
    connect(p.casellaIncremento, &QCheckBox::clicked, this, [this, i] { OnIncremento(i); });
    // activated reports only the operator's choice, not a setCurrentIndex made by the code.
    connect(p.elenco, &QComboBox::activated, this, [this, i] { SelezionaAsse(i); });
  }
  for (int i = 0; i < 4; ++i)
    connect(m_pannelli[static_cast<size_t>(i)].slider, &QSlider::valueChanged, this,
            [this, i](int v) { OnSlider(i, v); });
  Pannello& m = m_pannelli[kMandrino];
  // The spindle follows clicks, not the holding of a button: it keeps turning after Start is
  // released, and FermaTutti, which covers only the axes, does not stop it.
  connect(m.piu, &QPushButton::clicked, this, [this] { Mandrino(true); });
  connect(m.meno, &QPushButton::clicked, this, [this] { Mandrino(false); });
  connect(m.elenco, &QComboBox::activated, this, [this] { SelezionaMandrino(); });
  connect(m_casellaPollici, &QCheckBox::clicked, this, [this] { OnPollici(); });
  // clicked rather than toggled, because OnModo calls setChecked on these buttons and would
  // otherwise be entered again.
  for (int k = 0; k < 3; ++k)
    connect(m_modi[static_cast<size_t>(k)], &QRadioButton::clicked, this, [this, k] { OnModo(k); });
  // Started last, since Aggiorna uses the buttons and displays of the panels.
  AvviaAggiornamento(kPeriodoMs);
}

void CPaginaManuale::SelezionaAsse(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  const std::string scelto = S(p.elenco->currentText());
  for (const VoceAsse& v : m_voci) {
    // Panel i shows list i + 1. The same name can stand in several lists, so the list is compared
    // as well as the name.
    if (v.lista != i + 1 || v.nome != scelto) continue;
    p.piu->setText(Q(v.piu));
    p.meno->setText(Q(v.meno));
    p.nome = v.nome;
    Scrivi("NomeAsse" + Lettera(i), v.nome);
    // A jog of the axis chosen before ends with the choice.
    if (p.jogPiu || p.jogMeno) Ferma(i);
    // Replaced only after Ferma, which stops whichever axis nomeServer names at that moment.
    p.nomeServer = v.nomeServer;
    p.tipo = v.tipo;
    // Forces a redraw even when the new axis reads exactly what the old one last did.
    p.aggiorna = true;
    MostraMassimo(i, 1.0);
    return;
  }
}

void CPaginaManuale::SelezionaMandrino() {
  Pannello& p = m_pannelli[kMandrino];
  const std::string scelto = S(p.elenco->currentText());
  for (const VoceAsse& v : m_voci) {
    if (v.lista != 4 || v.nome != scelto) continue;
    Scrivi("NomeAsseMandrino", v.nome);
    p.nome = v.nome;
    p.nomeServer = v.nomeServer;
    // The spindle's maximum is shown in thousandths of the register's value: 18000 becomes 18. The
    // axes keep theirs unscaled.
    MostraMassimo(kMandrino, 0.001);
    return;
  }
}

// The element's maximum velocity (register 25, 0 when it cannot be read) in the panel's unit.
void CPaginaManuale::MostraMassimo(int i, double fattore) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  double massimo = 0.0;
  int errore = 0;
  IVelomarch* server = Server();
  if (!server || server->ReadAxisRegister(1, com::BSTR(p.nomeServer.c_str()), 0, 25, &massimo,
                                          &errore) != com::S_OK)
    massimo = 0.0;
  p.massimo = massimo * fattore;
  p.etichettaMassimo->setText(Q(Testo("%g", p.massimo)));
  MostraVelocita(i);
}

void CPaginaManuale::MostraVelocita(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  // Slider 50 with a maximum of 40000 shows 20000. Vai and the increment moves send the velocity
  // computed by the same formula.
  p.velocita->setText(Q(Testo("%g", p.cursore * p.massimo * 0.01)));
}

// Any program on the server's automation or ISO channels: nothing is moved by hand then.
bool CPaginaManuale::ProgrammaInCorso() {
  IVelomarch* server = Server();
  // No server counts as a running program, so the callers refuse to move.
  if (!server) return true;
  for (int sottosistema : {1, 2, 4, 5}) {
    int numero = 0, errore = 0;
    com::VARIANT elenco;
    if (server->GetSubSystemRunningProcesses(sottosistema, &numero, &elenco, &errore) ==
            com::S_OK &&
        numero > 0) {
      // The message belongs to the check, so a caller only has to return. The first channel found
      // busy ends the search, and one message appears.
      osservazione::Messaggio(m_pDatiGlobali, CaricaStringa(kStringaProgramma).Str());
      return true;
    }
  }
  return false;
}

// The typed value of a field, in millimetres: only a number typed whole moves an axis.
bool CPaginaManuale::Quota(int i, QLineEdit* campo, const std::string& chiave, double* valore) {
  const std::string testo = S(campo->text()).substr(0, 60);
  // Stored as typed, before the check and without conversion, so even a refused text is back in
  // the field at the next start.
  Scrivi(chiave + Lettera(i), testo);
  if (!osservazione::NumeroDigitato(testo, valore)) {
    osservazione::Messaggio(m_pDatiGlobali,
                            CaricaStringa(kStringaQuota).Str() + " \"" + testo + "\"");
    return false;
  }
  // Inches apply only to type 'l': a typed 2 becomes 50.8 there, and stays 2 on an axis of type
  // 'a', which is shown in degrees.
  if (m_pannelli[static_cast<size_t>(i)].tipo == 'l' && m_bPollici) *valore *= 25.4;
  return true;
}

void CPaginaManuale::PremiJog(int i, bool piu) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  bool& jog = piu ? p.jogPiu : p.jogMeno;
  IVelomarch* server = Server();
  // A second press while the flag is set sends nothing. ProgrammaInCorso is asked last because it
  // queries the server and may show a message.
  if (jog || !server || p.nomeServer.empty() || ProgrammaInCorso()) return;
  int errore = 0;
  if (p.incremento) {
    double incremento = 0.0;
    if (!Quota(i, p.campoIncremento, "QuotaIncrementoPosizioneAsse", &incremento)) return;
    // At slider 0 the velocity would be 0, so no move is sent.
    if (p.cursore == 0) return;
    // Set only once the move is certain to be sent: after one of the returns above the flag stays
    // clear and the next press is tried afresh.
    jog = true;
    // The distance carries the direction and the velocity stays positive: minus with an increment
    // of 5, slider 50 and maximum 10000 sends -5 at 5000. The 0 after the distance marks it as
    // such; Vai passes 1 with a position.
    server->SendCommandAxis(1, com::BSTR(p.nomeServer.c_str()), 0, kMovimento,
                            piu ? incremento : -incremento, 0, p.cursore * p.massimo * 0.01, 0.0,
                            0.0, &errore);
    return;
  }
  jog = true;
  // A jog passes the slider's 0 to 100 itself, negative for minus, not the velocity worked out
  // from the maximum.
  server->SendCommandAxis(1, com::BSTR(p.nomeServer.c_str()), 0, kJog, 0.0, 0,
                          piu ? p.cursore : -p.cursore, 0.0, 0.0, &errore);
}

// The release ends the move, whatever was sent at the press.
void CPaginaManuale::RilasciaJog(int i, bool piu) {
  // A press that PremiJog refused gets its stop here too.
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  (piu ? p.jogPiu : p.jogMeno) = false;
  Ferma(i);
}

// Only sends the stop; clearing the jog flags is left to the callers.
void CPaginaManuale::Ferma(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  IVelomarch* server = Server();
  if (!server || p.nomeServer.empty()) return;
  int errore = 0;
  server->SendCommandAxis(1, com::BSTR(p.nomeServer.c_str()), 0, kStop, 0.0, 0, 0.0, 0.0, 0.0,
                          &errore);
}

// Every jog still held ends: its flag, its button and a stop to its axis.
void CPaginaManuale::FermaTutti() {
  for (int i = 0; i < 3; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    // Either a flag or a held button is enough. The pointers are tested because a hide or the
    // destruction can come before CreaForm has run.
    const bool inCorso =
        p.jogPiu || p.jogMeno || (p.piu && p.piu->Tenuto()) || (p.meno && p.meno->Tenuto());
    if (!inCorso) continue;
    p.jogPiu = p.jogMeno = false;
    for (PulsanteMantenuto* b : {p.piu, p.meno})
      if (b) b->Interrompi();
    Ferma(i);
  }
}

void CPaginaManuale::Disattiva() {
  FermaTutti();
  CPaginaOsservazione::Disattiva();
}

void CPaginaManuale::hideEvent(QHideEvent* event) {
  // A button hidden while it is pressed may get no mouse release, so the jog cannot wait for one.
  FermaTutti();
  CPaginaOsservazione::hideEvent(event);
}

void CPaginaManuale::changeEvent(QEvent* event) {
  // Qt sends this event both when the window gains and when it loses activation; only the loss,
  // for instance to a message box, ends the jogs.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) FermaTutti();
  CPaginaOsservazione::changeEvent(event);
}

void CPaginaManuale::Vai(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  IVelomarch* server = Server();
  double quota = 0.0;
  if (!server || p.nomeServer.empty()) return;
  // Quota comes first, so the typed position is stored even when slider 0 or a running program
  // then prevents the move.
  if (!Quota(i, p.campoPosizione, "QuotaPosizioneAsse", &quota) || p.cursore == 0 ||
      ProgrammaInCorso())
    return;
  int errore = 0;
  // No jog flag is set, so FermaTutti and the watchdog in Aggiorna do not end this move when the
  // page is left; the STOP button does.
  server->SendCommandAxis(1, com::BSTR(p.nomeServer.c_str()), 0, kMovimento, quota, 1,
                          p.cursore * p.massimo * 0.01, 0.0, 0.0, &errore);
}

void CPaginaManuale::OnSlider(int i, int posizione) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  p.cursore = posizione;
  MostraVelocita(i);
  Scrivi("PosizioneAsse" + Lettera(i), std::to_string(posizione));
  // For the spindle the new position is only kept and stored; Mandrino sends it with the next
  // start.
  if (i == kMandrino) return;
  IVelomarch* server = Server();
  if (!server || p.nomeServer.empty()) return;
  char istruzione[96];
  // Axis X at 50 gives "-CAP/55:X,50". With a name of 47 characters, the longest the table takes,
  // the text has 59 and fits the buffer.
  std::snprintf(istruzione, sizeof istruzione, "-CAP/55:%s,%d", p.nomeServer.c_str(), posizione);
  com::VARIANT zero = com::Variant::Double(0.0);
  int errore = 0;
  server->ExecSubSystemInstruction(1, com::BSTR(istruzione), com::BSTR(""), 0, 0, &zero, 0, 0,
                                   &errore, -1);
}

// Also called once for each axis at the start, to bring the zero button and the colours in line
// with the stored choice.
void CPaginaManuale::OnRelativo(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  p.relativo = p.casellaRelativo->isChecked();
  p.bottoneZero->setEnabled(p.relativo);
  Scrivi("Relativo" + Lettera(i), p.relativo ? "1" : "0");
  p.aggiorna = true;
  ColoriDisplay();
}

void CPaginaManuale::OnZero(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  // Takes the last reading as the origin without a new read: zeroed at 120.5, the display shows
  // 0.000, and 9.500 once the axis is at 130.
  p.zero = p.ultimo;
  p.aggiorna = true;
  Scrivi("QuotaZeroAsse" + Lettera(i), Testo("%g", p.zero));
}

void CPaginaManuale::OnIncremento(int i) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  p.incremento = p.casellaIncremento->isChecked();
  Scrivi("IncrementoMovimento" + Lettera(i), p.incremento ? "1" : "0");
  // The text is stored unchecked; Quota tests the number when a jog needs it.
  Scrivi("QuotaIncrementoPosizioneAsse" + Lettera(i), S(p.campoIncremento->text()).substr(0, 60));
}

// Readings and zeros stay in millimetres, and only the display is converted. Texts already typed
// are not: on a linear axis a 10 entered before means 254 mm once inches are on.
void CPaginaManuale::OnPollici() {
  m_bPollici = m_casellaPollici->isChecked();
  for (int i = 0; i < 3; ++i) m_pannelli[static_cast<size_t>(i)].aggiorna = true;
  Scrivi("Pollici", m_bPollici ? "1" : "0");
}

void CPaginaManuale::OnModo(int modo) {
  m_bReali = modo == 0;
  m_bTeoriche = modo == 1;
  m_bErrore = modo == 2;
  for (Pannello& p : m_pannelli) p.aggiorna = true;
  // With Qt's own exclusion off, a click on the checked button would uncheck it; this checks it
  // again and clears the other two.
  for (int k = 0; k < 3; ++k) m_modi[static_cast<size_t>(k)]->setChecked(k == modo);
  Scrivi("Reali", m_bReali ? "1" : "0");
  Scrivi("Teoriche", m_bTeoriche ? "1" : "0");
  Scrivi("Errore", m_bErrore ? "1" : "0");
  ColoriDisplay();
}

void CPaginaManuale::ColoriDisplay() {
  // Later tests win, so with several stored flags set Errore comes before Teoriche and Teoriche
  // before Reali. An axis in relative mode is white whatever the reading.
  QColor colore(0, 0, 0);
  if (m_bTeoriche) colore = QColor(0, 128, 0);
  if (m_bErrore) colore = QColor(255, 0, 0);
  if (m_bReali && !m_bTeoriche && !m_bErrore) colore = QColor(0, 0, 0);
  for (int i = 0; i < 4; ++i) {
    const Pannello& p = m_pannelli[static_cast<size_t>(i)];
    if (p.display)
      ColoreTesto(p.display, i != kMandrino && p.relativo ? QColor(255, 255, 255) : colore);
  }
}

void CPaginaManuale::Mandrino(bool avvia) {
  Pannello& p = m_pannelli[kMandrino];
  IVelomarch* server = Server();
  if (!server || m_numeroMandrini == 0 || p.nomeServer.empty()) return;
  // Only the start is refused while a program runs; a stop goes through.
  if (avvia && ProgrammaInCorso()) return;
  int errore = 0;
  server->SendCommandAxis(1, com::BSTR(p.nomeServer.c_str()), 0, avvia ? kJog : kStop, 0.0, 0,
                          avvia ? p.cursore : 0.0, 0.0, 0.0, &errore);
}

void CPaginaManuale::Aggiorna() {
  // The watchdog: a jog whose button is no longer down stops.
  for (int i = 0; i < 3; ++i) {
    Pannello& p = m_pannelli[static_cast<size_t>(i)];
    if ((p.jogPiu && !p.piu->Tenuto()) || (p.jogMeno && !p.meno->Tenuto())) {
      if (!p.piu->Tenuto()) p.jogPiu = false;
      if (!p.meno->Tenuto()) p.jogMeno = false;
      Ferma(i);
    }
  }
  // The same precedence as in ColoriDisplay picks the register: 2 for Errore, 0 for Teoriche, 1
  // for Reali, and 0 when no flag is set.
  int tipo = 0;
  if (m_bReali) tipo = 1;
  if (m_bTeoriche) tipo = 0;
  if (m_bErrore) tipo = 2;
  for (int i = 0; i < 3; ++i) LeggiAsse(i, tipo);
  if (m_numeroMandrini != 0) LeggiAsse(kMandrino, tipo);
}

void CPaginaManuale::LeggiAsse(int i, int tipoRegistro) {
  Pannello& p = m_pannelli[static_cast<size_t>(i)];
  if (p.nomeServer.empty()) return;
  double valore = 0.0;
  int errore = 0;
  if (Server()->ReadAxisRegister(1, com::BSTR(p.nomeServer.c_str()), 0, tipoRegistro, &valore,
                                 &errore) != com::S_OK) {
    p.display->setText("Error SRV");
    // Makes the next good reading replace the error text even if the value has not changed.
    p.aggiorna = true;
    // A server that no longer answers for the axis: its jog ends, as far as the page can end it.
    if (i != kMandrino && (p.jogPiu || p.jogMeno)) {
      p.jogPiu = p.jogMeno = false;
      p.piu->Interrompi();
      p.meno->Interrompi();
      Ferma(i);
    }
    return;
  }
  // An unchanged reading is not redrawn; aggiorna overrides this after a change of axis, unit,
  // mode or zero.
  if (!p.aggiorna && valore == p.ultimo) return;
  p.ultimo = valore;
  p.aggiorna = false;
  MostraValore(i);
}

void CPaginaManuale::MostraValore(int i) {
  const Pannello& p = m_pannelli[static_cast<size_t>(i)];
  // The spindle is shown as a whole number; relative mode and inches do not apply to it.
  if (i == kMandrino) {
    p.display->setText(Q(Testo("%.0f", p.ultimo)));
    return;
  }
  // A reading of 150 with zero at 100 shows 50.000, or 1.9685 inches on a type 'l' axis: the
  // factor is 1/25.4, the inverse of the one in Quota.
  const double v = p.relativo ? p.ultimo - p.zero : p.ultimo;
  std::string testo;
  if (p.tipo == 'l' && m_bPollici)
    testo = Testo("%.4f", v * 0.03937007874015748) + "\"";
  else if (p.tipo == 'a')
    testo = Testo("%.3f", v) + "\xB0";
  else
    testo = Testo("%.3f", v);
  p.display->setText(Q(testo));
}

void CPaginaManuale::paintEvent(QPaintEvent* event) {
  CPaginaOsservazione::paintEvent(event);
  // The base class paints first, so the ramp lies on top. A paint can come before CreaForm, when
  // there is no placeholder yet.
  if (m_numeroMandrini == 0 || m_rampa.Empty() || !m_segnaposto) return;
  QPainter painter(this);
  painter.drawImage(m_segnaposto->geometry().topLeft(), m_rampa.Image(0));
}

void CPaginaManuale::ApplicaLimiti(const std::array<double, 6>& limiti) {
  m_limiti = limiti;
  // The same keys in the same order as in LeggiImpostazioni; a change must be made in both.
  const char* chiavi[6] = {"VelocitaMassima",          "AccelerazioneMassima",
                           "DecelerazioneMassima",     "VelocitaPercentuale",
                           "AccelerazionePercentuale", "DecelerazionePercentuale"};
  for (size_t k = 0; k < 6; ++k) Scrivi(chiavi[k], Testo("%7.4f", m_limiti[k]));
  // Without a server the limits are still kept and stored, and OnInitialUpdate sends them at the
  // next start.
  if (IVelomarch* server = Server()) {
    int errore = 0;
    server->ChangeDinamicParameterSystem(m_limiti[0], m_limiti[1], m_limiti[2], m_limiti[3],
                                         m_limiti[4], m_limiti[5], &errore);
  }
}

void CPaginaManuale::Limiti() {
  AttivaRisorse();
  CDlgLimiti dialogo(this, m_limiti);
  const int esito = dialogo.DoModal();
  // Called before the result is looked at, so that Cancel undoes AttivaRisorse too.
  DisattivaRisorse();
  if (esito == mfc::IDOK) ApplicaLimiti(dialogo.Valori());
}

void CPaginaManuale::Spegni() {
  // No is the default button, so a stray Enter does not shut the station down.
  if (mfc::MessageBox(this, CaricaStringa(kStringaSpegni), "Velomarch",
                      mfc::MB_YESNO | mfc::MB_ICONWARNING | mfc::MB_DEFBUTTON2) != mfc::IDYES)
    return;
  FermaTutti();
  m_pDatiGlobali->m_bSpegnimentoWindows = true;
  // The frame closes once this key's handling is over; the station's exit then shuts down.
  QWidget* finestra = window();
  // The window is the timer's context: if it is destroyed first, Qt drops the call.
  QTimer::singleShot(0, finestra, [finestra] { finestra->close(); });
}

void CPaginaManuale::OnTasto(int tasto) {
  if (tasto == 6) Limiti();
  if (tasto == 7) Spegni();
  // Receives every key, 6 and 7 included, after the page's own action.
  TastoMacchina(tasto);
}
