/*
 * Builds and runs a page that plots axis positions in the window given by Finestra(), with combos
 * for the axes, buttons for the scale and check boxes for the traces. Crea makes the form, then
 * OnInitialUpdate loads the server's axis lists, reads the saved choices from calvorin.ini and
 * resolves each axis name into the window's m_assi. Later clicks go to SelezioneAsse, ClickScala
 * and ClickTipo, which keep window and file in step. While the page is active, Tick reads the
 * positions and then updates the reference cross. The lists must be loaded before names are
 * resolved, because mechanisms store indexes into the page's m_assi.
 */
#include "pages/common/pagina_plotter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hmibase/dati_globali.h"
#include "hmibase/helpers.h"
#include "hmibase/impostazioni.h"
#include "pages/common/pagina_osservazione.h"
#include "platform/mfc/controls.h"

namespace {

// Stands for a missing key. It is compared as text, so a stored "-999" also reads as missing.
constexpr const char* kAssente = "-999";
// The order is that of the axis index used throughout: 0 abscissa, 1 ordinate, 2 height.
constexpr const char* kChiaviAssi[3] = {"AsseAscisse", "AsseOrdinate", "AsseAltezza"};
// String ids by zero-based key position. Keys 4, 6 and 7 share string 12.
constexpr int kStringheTasti[12] = {1, 2, 3, 12, 5, 12, 12, 13, 10, 11, 14, 15};

std::string Taglia(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Gives a control its id, place and visibility. The id is what lets DammiDlgItem find the radio
// buttons later, and show() is needed because Qt does not display a child added to an already
// visible parent by itself.
template <class W>
W* Controllo(QWidget* pagina, int id, const QRect& r, W* w) {
  mfc::SetDlgCtrlID(w, id);
  w->setGeometry(r);
  w->show();
  (void)pagina;
  return w;
}

}  // namespace

namespace plotter {

// The server's texts come in pairs, number then name, so 7 texts give 3 axes and the odd last one
// is dropped. An axis's position in this result is the index that Risolvi stores as a component.
std::vector<DatiAsse> AssiFisici(IVelomarch* server) {
  const std::vector<std::string> t = osservazione::ListaElementi(server, 1);
  std::vector<DatiAsse> out;
  for (size_t i = 0; i + 1 < t.size() && out.size() < kMassimoAssi; i += 2)
    out.push_back({static_cast<short>(NumeroIntero(t[i])), Taglia(t[i + 1], 31)});
  return out;
}

// Each element takes four texts: first name, number, second name and a fourth that is not used. An
// incomplete last group is dropped, so 10 texts give 2 elements.
std::vector<DatiAsseVirtuale> ElementiVirtuali(IVelomarch* server) {
  const std::vector<std::string> t = osservazione::ListaElementi(server, 2);
  std::vector<DatiAsseVirtuale> out;
  for (size_t i = 0; i + 3 < t.size() && out.size() < kMassimoElementi; i += 4) {
    DatiAsseVirtuale e;
    e.nome1 = Taglia(t[i], 31);
    e.numero = static_cast<short>(NumeroIntero(t[i + 1]));
    e.nome2 = Taglia(t[i + 2], 31);
    out.push_back(std::move(e));
  }
  return out;
}

// Gives the text between the first two quotes: X="AB" gives AB. Without quotes the text comes back
// whole, and with a single quote everything after it is returned.
std::string TraVirgolette(const std::string& testo) {
  const size_t primo = testo.find('"');
  if (primo == std::string::npos) return testo;
  const size_t secondo = testo.find('"', primo + 1);
  return testo.substr(primo + 1,
                      secondo == std::string::npos ? std::string::npos : secondo - primo - 1);
}

// Fills the masks, axis names and values of an element whose nome1 is already set, since that name
// is the key of the request. On failure the element is left as it was.
bool LeggiConfigurazione(IVelomarch* server, DatiAsseVirtuale* e) {
  if (!server) return false;
  int numero = 0, errore = 0;
  com::VARIANT lista;
  if (server->ReadElementConfiguration(2, 2, 0, com::BSTR(e->nome1.c_str()), &numero, &lista,
                                       &errore) != com::S_OK)
    return false;
  const com::SafeArray* array = lista.IsArray() ? lista.ArrayValue() : nullptr;
  const std::vector<com::Bstr>* testi = array ? array->Texts() : nullptr;
  // The values stand at fixed positions up to 39: a shorter answer is a failed read.
  if (!testi || testi->size() < 40) return false;
  auto at = [&](size_t i) { return BstrToAnsi((*testi)[i]); };
  // Both masks are hexadecimal text, so "10" means 16.
  e->maschera = static_cast<unsigned>(std::strtoul(at(3).c_str(), nullptr, 16));
  e->maschera2 = static_cast<unsigned>(std::strtoul(at(5).c_str(), nullptr, 16));
  // Only odd positions are used: names at 7, 9 up to 17, then values at 19, 21 up to 37, with the
  // last one at 39.
  for (size_t k = 0; k < 6; ++k) e->nomiAssi[k] = Taglia(TraVirgolette(at(7 + 2 * k)), 31);
  for (size_t k = 0; k < 10; ++k) e->valori[k] = NumeroDecimale(at(19 + 2 * k));
  e->valori[10] = NumeroDecimale(at(39));
  return true;
}

// Reduces a mask to a single group. When several bits are set the first test wins, so a mask with
// both kGruppoBraccio and kGruppoCatena gives kGruppoBraccio.
unsigned Gruppo(unsigned m) {
  if (m & kGruppoBraccio) return kGruppoBraccio;
  if (m & kGruppoCarrello) return kGruppoCarrello;
  if (m & kGruppoCatena) return kGruppoCatena;
  if (m & kGruppoBraccio90) return kGruppoBraccio90;
  return 0;
}

std::string FormatoG(double v) {
  char testo[64];
  std::snprintf(testo, sizeof testo, "%g", v);
  return testo;
}

}  // namespace plotter

// assi must not exceed 3, as it bounds the loops over kChiaviAssi and the other three-place
// arrays.
CPaginaPlotter::CPaginaPlotter(CDatiGlobali* datiGlobali, const char* modulo, const char* sezione,
                               int assi)
    : CPagina(datiGlobali, modulo), m_sezione(sezione), m_numeroAssi(assi) {}

CPaginaPlotter::~CPaginaPlotter() { m_timer.KillTimer(kTimer); }

IVelomarch* CPaginaPlotter::Server() const { return m_pDatiGlobali->m_pServer; }

CString CPaginaPlotter::TestoTasto(int indice) { return CaricaStringa(kStringheTasti[indice]); }

// Positions are zero-based here, while OnTasto counts keys from 1: position 7 is key 8.
void CPaginaPlotter::ColoriTasti() {
  SetTastoColoreTesto(0, RGB(0, 255, 0));
  SetTastoColoreTesto(9, RGB(255, 0, 0));
  SetTastoColoreTesto(8, RGB(0, 255, 255));
  SetTastoColoreTesto(7, RGB(255, 255, 0));
}

bool CPaginaPlotter::OnCreate() {
  if (!CPagina::OnCreate()) return false;
  std::vector<CString> didascalie;
  for (int i = 0; i < 12; ++i) didascalie.push_back(TestoTasto(i));
  CreaTasti(didascalie, -1);
  ColoriTasti();
  CreaForm();
  return true;
}

// OnInitialUpdate uses the check boxes and the scale field without testing them for null, so it
// may run only once the form has been made.
int CPaginaPlotter::Crea(QWidget* parent) {
  if (!CPagina::Crea(parent)) return 0;
  OnInitialUpdate();
  return 1;
}

void CPaginaPlotter::CreaForm() {
  auto gruppo = [&](const char* testo, int x, int y, int w, int h) {
    auto* g = new QGroupBox(testo, this);
    g->setGeometry(mfc::DluRect(x, y, w, h));
    g->show();
    // Frames are siblings of the controls they surround, not their parents. Lowering them keeps
    // them from covering those controls and taking their clicks.
    g->lower();
  };
  auto* finestra = &Finestra();
  // Qt hides a widget when its parent changes; Controllo shows it again on the next line.
  finestra->setParent(this);
  Controllo(this, kIdPlotter, mfc::DluRect(7, 7, 470, 320), finestra);
  const char* titoli[2] = {"Ascisse", "Ordinate"};
  for (int i = 0; i < 2; ++i) {
    gruppo(titoli[i], 485, 5 + 31 * i, 116, 28);
    m_combo[static_cast<size_t>(i)] = Controllo(
        this, kIdAscisse + i, mfc::DluRect(491, 15 + 31 * i, 104, 14), new QComboBox(this));
  }
  // Must come before the connections below, which is where a third combo would get its handler. A
  // place without a combo is skipped there.
  CreaTerzaColonna();
  for (int i = 0; i < m_numeroAssi; ++i) {
    QComboBox* c = m_combo[static_cast<size_t>(i)];
    // activated comes from the operator's choice only, so RiempiCombo can set the current item
    // without writing the settings again. The clicked signals below are likewise not sent by
    // setChecked.
    if (c) connect(c, &QComboBox::activated, this, [this, i] { SelezioneAsse(i); });
  }
  gruppo("Scala", 485, 125, 116, 80);
  const std::pair<int, const char*> radio[] = {{kIdScala100, " x 100"},
                                               {kIdScala10, " x 10"},
                                               {kIdScala1, " x 1"},
                                               {kIdScala01, " x 0.1"},
                                               {kIdScalaLibera, "->"}};
  for (size_t i = 0; i < std::size(radio); ++i) {
    const int id = radio[i].first;
    auto* r = Controllo(this, id, mfc::DluRect(491, 135 + 13 * static_cast<int>(i), 40, 11),
                        new QRadioButton(radio[i].second, this));
    connect(r, &QRadioButton::clicked, this, [this, id] { ClickScala(id); });
  }
  m_editScala = Controllo(this, kIdEditScala, mfc::DluRect(533, 187, 40, 12), new QLineEdit(this));
  m_salvaScala =
      Controllo(this, kIdSalvaScala, mfc::DluRect(577, 187, 18, 12), new QPushButton("S", this));
  connect(m_salvaScala, &QPushButton::clicked, this, [this] { ClickScala(kIdSalvaScala); });
  gruppo("Tipo", 485, 210, 116, 50);
  m_assoluto = Controllo(this, kIdAssoluto, mfc::DluRect(491, 220, 100, 11),
                         new QCheckBox("Assoluto", this));
  m_teorico = Controllo(this, kIdTeorico, mfc::DluRect(491, 233, 100, 11),
                        new QCheckBox("Teorico (giallo)", this));
  m_reale = Controllo(this, kIdReale, mfc::DluRect(491, 246, 100, 11),
                      new QCheckBox("Reale (rosso)", this));
  for (QCheckBox* c : {m_assoluto, m_teorico, m_reale}) {
    const int id = mfc::GetDlgCtrlID(c);
    connect(c, &QCheckBox::clicked, this, [this, id] { ClickTipo(id); });
  }
}

// With a null default, a missing key returns "-999" and nothing is written. The axis names rely on
// this, as their fallback depends on the server's list and is chosen later.
std::string CPaginaPlotter::Leggi(const char* chiave, const char* predefinito) {
  FileImpostazioni file(m_file);
  std::string v = Taglia(file.Leggi(m_sezione, chiave, kAssente), 64);
  if (v == kAssente && predefinito) {
    v = predefinito;
    file.Scrivi(m_sezione, chiave, v);
  }
  return v;
}

void CPaginaPlotter::Scrivi(const char* chiave, const std::string& valore) {
  FileImpostazioni(m_file).Scrivi(m_sezione, chiave, valore);
}

int CPaginaPlotter::CodiceScala(double s) const {
  if (s == 100) return 100;
  if (s == 10) return 10;
  if (s == 1) return 1;
  if (s == 0.1) return 0;
  return -1;
}

// Brings window, radio buttons and free-scale field into line without writing the file. The code
// is taken from the scale the window reports afterwards, not from the argument, because SetScala
// can refuse a value.
void CPaginaPlotter::ImpostaScala(double scala) {
  Finestra().SetScala(scala);
  const int codice = CodiceScala(Finestra().Scala());
  m_codiceScala = codice;
  const int id = codice == 100  ? kIdScala100
                 : codice == 10 ? kIdScala10
                 : codice == 1  ? kIdScala1
                 : codice == 0  ? kIdScala01
                                : kIdScalaLibera;
  for (int r : {kIdScala100, kIdScala10, kIdScala1, kIdScala01, kIdScalaLibera})
    if (auto* radio = dynamic_cast<QRadioButton*>(DammiDlgItem(r))) radio->setChecked(r == id);
  m_editScala->setEnabled(codice == -1);
  m_salvaScala->setEnabled(codice == -1);
  if (codice == -1)
    m_editScala->setText(QString::fromStdString(plotter::FormatoG(Finestra().Scala())));
}

void CPaginaPlotter::OnInitialUpdate() {
  m_file = m_pDatiGlobali->m_strPathUtente.Str() + "calvorin.ini";
  Finestra().Inizializza(this);
  m_assi = plotter::AssiFisici(Server());
  m_elementi = plotter::ElementiVirtuali(Server());
  // The configuration supplies the mask and component names that Risolvi needs, so it is read
  // before any axis is resolved.
  for (DatiAsseVirtuale& e : m_elementi) plotter::LeggiConfigurazione(Server(), &e);
  m_timer.SetTimer(kTimer, kPeriodoMs);
  ImpostaScala(NumeroDecimale(Leggi("Scala", "10.0")));
  Finestra().Ridisegna();
  m_bReale = NumeroIntero(Leggi("TipoReale", "1")) != 0;
  m_bTeorico = NumeroIntero(Leggi("TipoTeorico", "1")) != 0;
  m_bAssoluto = NumeroIntero(Leggi("TipoAssoluto", "1")) != 0;
  m_reale->setChecked(m_bReale);
  m_teorico->setChecked(m_bTeorico);
  m_assoluto->setChecked(m_bAssoluto);
  // Remembers which saved names were found, so that only the others get a fallback. A name saved
  // for an axis the server no longer lists counts as not found.
  std::array<bool, 3> presi{};
  for (int i = 0; i < m_numeroAssi; ++i) {
    const std::string nome = Taglia(Leggi(kChiaviAssi[i], nullptr), 31);
    presi[static_cast<size_t>(i)] = nome != kAssente && Risolvi(i, nome);
    if (presi[static_cast<size_t>(i)]) m_nomi[static_cast<size_t>(i)] = nome;
  }
  for (int i = 0; i < m_numeroAssi; ++i) {
    if (!presi[static_cast<size_t>(i)]) {
      // The axis of its place in the server's list, written back; none when the list is short.
      m_nomi[static_cast<size_t>(i)].clear();
      if (static_cast<size_t>(i) < m_assi.size()) {
        m_nomi[static_cast<size_t>(i)] = m_assi[static_cast<size_t>(i)].nome;
        Risolvi(i, m_nomi[static_cast<size_t>(i)]);
        Scrivi(kChiaviAssi[i], m_nomi[static_cast<size_t>(i)]);
      }
    }
    // Filled only now, when the name is settled, because the combo selects its current item from
    // m_nomi.
    RiempiCombo(i);
  }
}

// Offers each physical axis once and each virtual element under both its names: 3 axes and 2
// elements give 7 entries. A name that is not among them gives index -1, which leaves nothing
// selected.
void CPaginaPlotter::RiempiCombo(int asse) {
  QComboBox* c = m_combo[static_cast<size_t>(asse)];
  if (!c) return;
  c->clear();
  for (const DatiAsse& a : m_assi) c->addItem(QString::fromStdString(a.nome));
  for (const DatiAsseVirtuale& e : m_elementi) {
    c->addItem(QString::fromStdString(e.nome1));
    c->addItem(QString::fromStdString(e.nome2));
  }
  c->setCurrentIndex(c->findText(QString::fromStdString(m_nomi[static_cast<size_t>(asse)])));
}

int CPaginaPlotter::IndiceAsse(const std::string& nome) const {
  for (size_t i = 0; i < m_assi.size(); ++i)
    if (m_assi[i].nome == nome) return static_cast<int>(i);
  return -1;
}

const DatiAsseVirtuale* CPaginaPlotter::Elemento(const std::string& nome) const {
  for (const DatiAsseVirtuale& e : m_elementi)
    if (e.nome1 == nome || e.nome2 == nome) return &e;
  return nullptr;
}

// Sets up the window's mechanism for one axis and tells whether the name is known. Physical axes
// are looked up first, so they win over a virtual element of the same name.
bool CPaginaPlotter::Risolvi(int asse, const std::string& nome) {
  AsseMeccanismo& dati = Finestra().m_assi[static_cast<size_t>(asse)];
  // Reset first, so that arms, offset and components of the previous choice cannot survive into a
  // plain axis.
  dati = AsseMeccanismo{};
  if (IndiceAsse(nome) >= 0) return true;
  const DatiAsseVirtuale* e = Elemento(nome);
  if (!e) return false;
  // Known elements without a group, or whose components are not both physical axes, still return
  // true. They keep the default mechanism and the name stays selectable.
  const unsigned gruppo = plotter::Gruppo(e->maschera);
  if (!(e->maschera & (kGruppoBraccio | kGruppoBraccio90 | kGruppoCarrello | kGruppoCatena)))
    return true;
  // Names 2 and 3 come from positions 11 and 13 of the configuration answer.
  const int c1 = IndiceAsse(e->nomiAssi[2]), c2 = IndiceAsse(e->nomiAssi[3]);
  if (c1 < 0 || c2 < 0) return true;
  dati.gruppo = gruppo;
  dati.componente1 = c1, dati.componente2 = c2;
  dati.braccio1 = e->Braccio1(), dati.braccio2 = e->Braccio2(), dati.braccio3 = e->Braccio3();
  // A virtual height axis takes the second offset, as the ordinate does.
  dati.offset = asse == 0 ? e->Offset1() : e->Offset2();
  return true;
}

void CPaginaPlotter::SelezioneAsse(int combo) {
  QComboBox* c = m_combo[static_cast<size_t>(combo)];
  if (!c || c->currentIndex() < 0) return;
  const std::string nome = c->currentText().toStdString();
  if (Risolvi(combo, nome)) {
    m_nomi[static_cast<size_t>(combo)] = nome;
    Scrivi(kChiaviAssi[combo], nome);
  }
  Finestra().Ridisegna();
}

// Handles the four preset buttons, the free-scale button and the S button. A preset finds its row
// in kRadio, for example kIdScala01 gives 0.1, "0.1" and code 0; the other two find none, so testo
// stays null and the number comes from the edit field.
void CPaginaPlotter::ClickScala(int id) {
  struct Radio {
    int id;
    double scala;
    const char* testo;
    int codice;
  };
  static constexpr Radio kRadio[] = {{kIdScala100, 100, "100.0", 100},
                                     {kIdScala10, 10, "10.0", 10},
                                     {kIdScala1, 1, "1.0", 1},
                                     {kIdScala01, 0.1, "0.1", 0}};
  double scala = 0;
  const char* testo = nullptr;
  int codice = -1;
  for (const Radio& r : kRadio)
    if (r.id == id) scala = r.scala, testo = r.testo, codice = r.codice;
  if (!testo) scala = NumeroDecimale(Taglia(m_editScala->text().toStdString(), 59));
  // In 2D a click on the scale already in use does nothing. The S button is exempt because its
  // code is -1 like that of the free scale, yet the typed number may have changed.
  if (m_b2D && id != kIdSalvaScala && codice == m_codiceScala) return;
  if (id == kIdScalaLibera || id == kIdSalvaScala) {
    // Opened before the number is tried, so that the operator can correct a refused one.
    if (id == kIdScalaLibera) m_editScala->setEnabled(true), m_salvaScala->setEnabled(true);
    // A scale that is not a finite positive number would mirror or divide by zero.
    if (!Finestra().SetScala(scala)) {
      if (id == kIdScalaLibera) {
        m_codiceScala = -1;
        for (int r : {kIdScala100, kIdScala10, kIdScala1, kIdScala01})
          if (auto* radio = dynamic_cast<QRadioButton*>(DammiDlgItem(r))) radio->setChecked(false);
      }
      return;
    }
    // Written only after the window has accepted the scale, so a refused number never reaches the
    // file and is not loaded at the next start.
    Scrivi("Scala", plotter::FormatoG(scala));
    m_codiceScala = -1;
  } else {
    Scrivi("Scala", testo);
    Finestra().SetScala(scala);
    m_codiceScala = codice;
    m_editScala->setEnabled(false), m_salvaScala->setEnabled(false);
  }
  for (int r : {kIdScala100, kIdScala10, kIdScala1, kIdScala01, kIdScalaLibera}) {
    // S has no radio button of its own, so saving a typed scale marks the free-scale button.
    const bool scelto = r == id || (id == kIdSalvaScala && r == kIdScalaLibera);
    if (auto* radio = dynamic_cast<QRadioButton*>(DammiDlgItem(r))) radio->setChecked(scelto);
  }
  Finestra().Ridisegna();
}

// Picks box, flag and key for one of the three options, then stores the new state. In 2D the file
// is written only when the state has changed, otherwise at each click.
void CPaginaPlotter::ClickTipo(int id) {
  QCheckBox* box = id == kIdReale ? m_reale : id == kIdTeorico ? m_teorico : m_assoluto;
  bool* flag = id == kIdReale ? &m_bReale : id == kIdTeorico ? &m_bTeorico : &m_bAssoluto;
  const char* chiave = id == kIdReale     ? "TipoReale"
                       : id == kIdTeorico ? "TipoTeorico"
                                          : "TipoAssoluto";
  const bool nuovo = box->isChecked();
  const bool cambiato = nuovo != *flag;
  *flag = nuovo;
  if (!m_b2D || cambiato) Scrivi(chiave, nuovo ? "1" : "0");
  if (!nuovo) {
    // Cursor 0 belongs to the real trace and cursor 1 to the theoretical one. Outside 2D, clearing
    // the absolute option removes cursor 0 as well.
    if (id == kIdReale || (id == kIdAssoluto && !m_b2D)) Finestra().RimuoviCursore(0);
    if (id == kIdTeorico) Finestra().RimuoviCursore(1);
  }
}

void CPaginaPlotter::OnTasto(int tasto) {
  if (tasto == 3) {
    Finestra().Ridisegna();
  } else if (tasto >= 8 && tasto <= 10) {
    // The server reports its own failures.
    if (IVelomarch* server = Server()) server->SystemCommand(tasto == 8 ? 3 : tasto == 9 ? 2 : 1);
  }
}

// Writes *valore only when the read succeeds, so after a failure the caller's variable keeps its
// last value.
bool CPaginaPlotter::Registro(const std::string& nome, int tipo, double* valore) const {
  IVelomarch* server = Server();
  if (!server) return false;
  double v = 0;
  int errore = 0;
  if (server->ReadAxisRegister(1, com::BSTR(nome.c_str()), 0, tipo, &v, &errore) != com::S_OK)
    return false;
  *valore = v;
  return true;
}

// Reads the two component axes of the abscissa's mechanism into the angle and stroke of one trace;
// tipo selects the register. Components are indexes into the page's m_assi, and each is checked
// because a plain axis has none.
void CPaginaPlotter::LeggiComponenti(int traccia, int tipo) {
  CFinestraPlotter& f = Finestra();
  const AsseMeccanismo& a = f.m_assi[0];
  if (a.componente1 >= 0 && static_cast<size_t>(a.componente1) < m_assi.size())
    Registro(m_assi[static_cast<size_t>(a.componente1)].nome, tipo, &f.m_angolo[traccia]);
  if (a.componente2 >= 0 && static_cast<size_t>(a.componente2) < m_assi.size())
    Registro(m_assi[static_cast<size_t>(a.componente2)].nome, tipo, &f.m_corsa[traccia]);
}

// Needs an active pair and at least one visible trace. In absolute mode the reference flag is
// cleared; otherwise register 5 of both axes gives the point. The drawing call follows in both
// cases, so the window also learns that the reference has gone.
void CPaginaPlotter::CroceRiferimento() {
  CFinestraPlotter& f = Finestra();
  if (!f.CoppiaAttiva() || (!m_bReale && !m_bTeorico)) return;
  if (m_bAssoluto) {
    f.m_bRiferimento = false;
  } else {
    Registro(m_nomi[0], 5, &f.m_riferimento[0]);
    Registro(m_nomi[1], 5, &f.m_riferimento[1]);
    f.m_bRiferimento = true;
  }
  f.DisegnaCroceRiferimento();
}

// The timer is armed again only after the tick's work, so that a slow server never piles
// ticks up; a hidden page reads nothing.
void CPaginaPlotter::Tick() {
  if (!m_bAttiva || !Server()) return;
  Leggi();
  CroceRiferimento();
}
