/*
 * Builds the CNC dialogs' forms and carries their traffic with the server and the settings files.
 * CreaControlli walks a table of controls, and the Add methods place each widget and register its
 * id, by which the other helpers find it later; a missing id, or one of another kind, is ignored
 * or reads as empty or false. TestaServer wraps the server calls for one head and turns a missing
 * server or a failed read into silence or zeros. StoricoMdi keeps a vector, a combo box and a file
 * section in step, and needs Collega before it loads or saves.
 */
#include "pages/CNC/dialoghi_cnc.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QSlider>
#include <cmath>
#include <cstdio>

#include "hmibase/dati_globali.h"
#include "hmibase/impostazioni.h"
#include "hmibase/log.h"
#include "pages/CNC/pagina_cnc.h"

// The head is passed as a negative number, as in the page's start and cancel commands.
void TestaServer::Istruzione(const std::string& testo) const {
  if (!server_) return;
  VARIANT parametro = VARIANT::Double(0.0);
  int errore = 0;
  server_->ExecSubSystemInstruction(-testa_, com::BSTR(testo), com::BSTR(""), 0, 0, &parametro, 0,
                                    0, &errore, -1);
}

// The error starts at 1, so a missing server reports 1 while a refused read reports the server's
// own code. Both output pointers may be null, and a failed read gives 0 whatever the server left
// in v.
bool TestaServer::Registro(const std::string& asse, int tipo, double* valore, int* errore) const {
  double v = 0;
  int e = 1;
  const bool ok =
      server_ && server_->ReadAxisRegister(1, com::BSTR(asse), 0, tipo, &v, &e) == com::S_OK;
  if (valore) *valore = ok ? v : 0.0;
  if (errore) *errore = ok ? 0 : e;
  return ok;
}

// A register that really holds 0 and one that cannot be read look alike here; where the difference
// matters, call Registro.
double TestaServer::RegistroOZero(const std::string& asse, int tipo) const {
  double v = 0;
  return Registro(asse, tipo, &v) ? v : 0.0;
}

// The axis is addressed by its name alone, without the head's number. The server's error is
// dropped, so the caller cannot tell whether the command was accepted, and the same holds for
// Ferma.
void TestaServer::Comando(const std::string& asse, int tipo, double posizione, int modo,
                          double velocita) const {
  if (!server_) return;
  int errore = 0;
  server_->SendCommandAxis(1, com::BSTR(asse), 0, tipo, posizione, modo, velocita, 0, 0, &errore);
}

std::array<double, 32> TestaServer::Parametri() const {
  std::array<double, 32> valori{};
  if (!server_) return valori;
  com::BSTR testo;
  com::tagELEMENTS elementi{};
  int errore = 0;
  // Here the head travels as text, for example "2", while the -2 in front is fixed and does not
  // depend on it.
  if (server_->GetSubSystemProcessRecord(-2, com::BSTR(""), com::BSTR(std::to_string(testa_)),
                                         com::BSTR("PARAMETERS"), &testo, &elementi,
                                         &errore) == com::S_OK) {
    for (size_t i = 0; i < valori.size(); ++i) valori[i] = elementi.dElements[i];
  }
  return valori;
}

double DecimaleCampo(const std::string& testo) {
  const double v = NumeroDecimale(testo);
  return std::isfinite(v) ? v : 0.0;
}

// The format must consume exactly one double: "%.3lf" with 12.5 gives "12.500". Results longer
// than 63 characters are cut.
std::string Formato(const char* formato, double v) {
  char testo[64];
  std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

// Reading can therefore change the file. A key that really contains "-999" counts as missing and
// is overwritten with the default.
std::string LeggiOScriviChiave(const std::string& file, const std::string& sezione,
                               const std::string& chiave, const std::string& predefinito) {
  FileImpostazioni f(file);
  std::string valore = f.Leggi(sezione, chiave, "-999");
  if (valore == "-999") {
    valore = predefinito;
    f.Scrivi(sezione, chiave, valore);
  }
  return valore;
}

// ---- MDI history ----

namespace {
constexpr const char* kSezioneMdi = "COMANDI_MDI";
constexpr int kVociMdi = 10;

// Entry numbers have two digits: 1 gives "Stringa_01", 10 gives "Stringa_10". The key "Stringa_0"
// is thus free to hold the selected entry.
std::string ChiaveMdi(int n) {
  char chiave[32];
  std::snprintf(chiave, sizeof chiave, "Stringa_%02d", n);
  return chiave;
}
}  // namespace

void StoricoMdi::Collega(QComboBox* combo, std::string fileServizi) {
  combo_ = combo;
  file_ = std::move(fileServizi);
}

// Missing keys are skipped, so positions can differ from key numbers: with only 01 and 03 present,
// the entry of 03 becomes Storico[1].
void StoricoMdi::CaricaStoricoMdi() {
  Storico.clear();
  if (combo_) combo_->clear();
  FileImpostazioni f(file_);
  for (int k = 1; k <= kVociMdi; ++k) {
    const std::string voce = f.Leggi(kSezioneMdi, ChiaveMdi(k), "-999");
    if (voce == "-999") continue;
    Storico.push_back(voce);
    if (combo_) combo_->addItem(mfc::ToQString(voce));
  }
  std::string scelta = f.Leggi(kSezioneMdi, "Stringa_0", "-999");
  if (scelta == "-999") scelta = "1";
  // The stored choice counts from 1: "2" selects index 1. A number outside the list gives -1,
  // which leaves no entry selected.
  const int n = static_cast<int16_t>(NumeroIntero(scelta));
  if (combo_) combo_->setCurrentIndex(n - 1 >= 0 && n - 1 < combo_->count() ? n - 1 : -1);
}

// The comparison is exact, so a different blank or letter case makes another entry.
bool StoricoMdi::Contiene(const std::string& testo) const {
  for (const std::string& voce : Storico) {
    if (voce == testo) return true;
  }
  return false;
}

// Duplicates are not looked for here; a caller that wants none asks Contiene first. The new entry
// stands last in the list until the history is loaded again.
void StoricoMdi::Aggiungi(const std::string& testo) {
  if (combo_) combo_->addItem(mfc::ToQString(testo));
  Storico.push_back(testo);
  SalvaStoricoMdi();
}

// The last element is taken as the newest, so this belongs right after an append. With A, B, C
// loaded and D added, the file gets D, A, B, C under 01 to 04. With ten loaded and one added, the
// loop stops at key 10 and the tenth loaded entry drops out. An empty Storico writes nothing.
void StoricoMdi::SalvaStoricoMdi() {
  if (Storico.empty()) return;
  FileImpostazioni f(file_);
  f.Rinvia();
  f.Scrivi(kSezioneMdi, ChiaveMdi(1), Storico.back());
  const int numero = static_cast<int>(Storico.size());
  for (int i = 1; i < numero && i <= kVociMdi - 1; ++i)
    f.Scrivi(kSezioneMdi, ChiaveMdi(i + 1), Storico[static_cast<size_t>(i - 1)]);
  f.Salva();
}

// A null value makes WritePrivateProfileString delete the key. The number of keys comes from
// Storico, so it is cleared only at the end.
void StoricoMdi::AzzeraStoricoMdi() {
  for (int i = 0; i < static_cast<int>(Storico.size()) && i < kVociMdi; ++i)
    win32::WritePrivateProfileString(kSezioneMdi, ChiaveMdi(i + 1).c_str(), nullptr, file_.c_str());
  if (combo_) {
    // Clearing an editable combo also empties its edit field, so what the operator has typed is
    // saved and put back.
    const QString testo = combo_->currentText();
    combo_->clear();
    combo_->setEditText(testo);
  }
  Storico.clear();
}

void ApriTastiera(CDatiGlobali& dati) {
  // The callback is optional; without it the button leaves only a log line, written once however
  // often it is pressed.
  if (dati.m_apriTastieraVideo) {
    dati.m_apriTastieraVideo();
  } else {
    tavix::LogOnce("tastiera cnc", "CNC: no on-screen keyboard outside the station");
  }
}

// ---- a button held down ----

// ---- the dialogs' base ----

CDialogoCNC::CDialogoCNC(int templateId, CPaginaCNC* pagina)
    : mfc::Dialog(templateId, pagina), Pagina(pagina) {
  // Without a page the module stays null and the pictures are skipped. Dati, Processo, Testa and
  // Stringa go through Pagina and need a real one.
  if (pagina) IstanzaRisorse = pagina->Risorse();
  // The templates' MS Sans Serif 8 at 96 dpi: their texts fit their rectangles.
  QFont carattere = font();
  // 8 points at 96 dpi are 8 * 96 / 72 = 10.67 pixels, rounded to 11.
  carattere.setPixelSize(11);
  setFont(carattere);
}

CDatiGlobali& CDialogoCNC::Dati() const { return *Pagina->DatiGlobali(); }

// Built anew at each call, so it follows the process active at that moment; with none, the head
// number is 0.
TestaServer CDialogoCNC::Testa() const {
  return TestaServer(Dati().m_pServer,
                     Pagina->ProcessoAttivo ? Pagina->ProcessoAttivo->NumeroTesta : 0);
}

// Unlike Testa, this needs an active process, because it returns a reference to it.
CProcessoDati& CDialogoCNC::Processo() const { return *Pagina->ProcessoAttivo; }

std::string CDialogoCNC::Stringa(int id) const { return Pagina->CaricaStringa(id).Str(); }

void CDialogoCNC::Avviso(const std::string& testo, const std::string& caption) const {
  mfc::MessageBox(const_cast<CDialogoCNC*>(this), CString(testo.c_str()), CString(caption.c_str()),
                  mfc::MB_ICONWARNING | 0x100u /* MB_DEFBUTTON2 */);
}

// Must be called from the dialog's paint event, since Qt lets a painter work on a widget only
// there. The anchors may be hidden: their geometry is still valid.
void CDialogoCNC::DisegnaVelocita(std::initializer_list<int> ancore) {
  if (!IstanzaRisorse) return;
  QImage immagine = IstanzaRisorse->Bitmap(kIdBitmapVelocita);
  if (immagine.isNull()) return;
  // The mask is taken from the original colours and then becomes the alpha channel, so only
  // exactly black pixels turn transparent.
  const QImage maschera = immagine.createMaskFromColor(qRgb(0, 0, 0), Qt::MaskOutColor);
  immagine = immagine.convertToFormat(QImage::Format_ARGB32);
  immagine.setAlphaChannel(maschera);
  QPainter painter(this);
  for (int id : ancore) {
    if (QWidget* w = GetDlgItem(id)) painter.drawImage(w->geometry().topLeft(), immagine);
  }
}

// qobject_cast gives null for a missing widget or another class, so at most one branch applies and
// an unknown id returns an empty text.
std::string CDialogoCNC::Testo(int id) const {
  QWidget* w = GetDlgItem(id);
  QString t;
  if (auto* l = qobject_cast<QLabel*>(w)) t = l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) t = e->text();
  if (auto* c = qobject_cast<QComboBox*>(w)) t = c->currentText();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) t = b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) t = g->title();
  return mfc::FromQString(t).Str();
}

void CDialogoCNC::SetTesto(int id, const std::string& testo) {
  QWidget* w = GetDlgItem(id);
  const QString t = mfc::ToQString(testo);
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(t);
  // On a combo that is not editable, setEditText has no effect.
  if (auto* c = qobject_cast<QComboBox*>(w)) c->setEditText(t);
  if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
  if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
}

void CDialogoCNC::Abilita(int id, bool abilitato) {
  if (QWidget* w = GetDlgItem(id)) w->setEnabled(abilitato);
}

void CDialogoCNC::Mostra(int id, bool visibile) {
  if (QWidget* w = GetDlgItem(id)) w->setVisible(visibile);
}

bool CDialogoCNC::Abilitato(int id) const {
  QWidget* w = GetDlgItem(id);
  return w && w->isEnabled();
}

bool CDialogoCNC::Marcato(int id) const {
  auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id));
  return b && b->isChecked();
}

// setChecked does not emit clicked, so marking a button from code does not run a handler connected
// through Comando.
void CDialogoCNC::Marca(int id, bool marcato) {
  if (auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id))) b->setChecked(marcato);
}

void CDialogoCNC::DisegnaPremuto(int id, bool premuto) {
  if (auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id))) b->setDown(premuto);
}

bool CDialogoCNC::DisegnatoPremuto(int id) const {
  auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id));
  return b && b->isDown();
}

// click() emits clicked, so handlers connected through Comando do run, unlike with Marca or
// DisegnaPremuto.
void CDialogoCNC::Clicca(int id) {
  if (auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id))) {
    if (b->isEnabled()) b->click();
  }
}

namespace {
// A caption wider than its button goes on two lines, split at the blank nearest its middle,
// as a multi-line button of a template shows it.
void ADue(QPushButton* b) {
  QString testo = b->text();
  // 8 pixels of the width are kept free for the button's border. A caption that already has a line
  // break is left as it is.
  if (testo.contains('\n') || b->fontMetrics().horizontalAdvance(testo) <= b->width() - 8) return;
  int migliore = -1;
  for (int i = 0; i < testo.size(); ++i) {
    // "AVVIO CICLO" has 11 characters and its middle at 5, where the blank is, so it becomes two
    // lines of five letters. On a tie the earlier blank stays, because the comparison is strict.
    if (testo[i] == ' ' &&
        (migliore < 0 || std::abs(i - testo.size() / 2) < std::abs(migliore - testo.size() / 2)))
      migliore = i;
  }
  // A single long word has no place to split and stays on one line.
  if (migliore < 0) return;
  testo[migliore] = '\n';
  b->setText(testo);
}
}  // namespace

// The table's order counts: Qt's default tab order follows creation, and later widgets lie above
// earlier ones, except group boxes, which AddGroup sends to the back.
void CDialogoCNC::CreaControlli(std::span<const ControlloDlg> controlli) {
  using T = TipoControlloDlg;
  for (const ControlloDlg& c : controlli) {
    switch (c.tipo) {
      case T::Statico:
      case T::Nascosto:
        AddStatic(c.id, c.testo, c.x, c.y, c.w, c.h)->setVisible(c.tipo == T::Statico);
        break;
      case T::Edit:
        AddEdit(c.id, c.x, c.y, c.w, c.h);
        break;
      case T::Pulsante:
      case T::Predefinito: {
        QPushButton* b = AddButton(c.id, c.testo, c.x, c.y, c.w, c.h, c.tipo == T::Predefinito);
        // Qt lets a focused auto-default button take the Enter key, so only the template's default
        // button keeps this property.
        b->setAutoDefault(c.tipo == T::Predefinito);
        // Comes after AddButton, because the split depends on the button's final width.
        ADue(b);
        break;
      }
      case T::Gruppo:
        AddGroup(c.id, c.testo, c.x, c.y, c.w, c.h);
        break;
      case T::Scelta:
      case T::SceltaPulsante:
        AddScelta(c.id, c.testo, c.x, c.y, c.w, c.h, c.tipo == T::SceltaPulsante);
        break;
      case T::Check:
        AddCheck(c.id, c.testo, c.x, c.y, c.w, c.h);
        break;
      case T::Combo:
      case T::ComboLista:
        AddCombo(c.id, c.x, c.y, c.w, c.h, c.tipo == T::Combo);
        break;
      case T::Slider:
        AddSlider(c.id, c.x, c.y, c.w, c.h);
        break;
      case T::Mantenuto:
        AddMantenuto(c.id, c.testo, c.x, c.y, c.w, c.h);
        break;
      case T::Tastiera:
        AddTastiera(c.id, c.x, c.y, c.w, c.h);
        break;
    }
  }
}

QGroupBox* CDialogoCNC::AddGroup(int id, const char* text, int x, int y, int w, int h) {
  auto* g = new QGroupBox(Text(id, text), this);
  g->setGeometry(mfc::DluRect(x, y, w, h));
  // Keeps the frame beneath the controls it surrounds, which are its siblings and not its
  // children; otherwise it could cover them and take their clicks.
  g->lower();
  // Entries with id -1 get no control id and cannot be found again by number.
  if (id > 0) mfc::SetDlgCtrlID(g, id);
  return g;
}

QComboBox* CDialogoCNC::AddCombo(int id, int x, int y, int w, int h, bool editabile) {
  auto* c = new QComboBox(this);
  c->setEditable(editabile);
  // By default Qt adds the typed text to the list on Enter. Here entries are added by code only,
  // as StoricoMdi does to keep list and vector alike.
  if (editabile) c->setInsertPolicy(QComboBox::NoInsert);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  mfc::SetDlgCtrlID(c, id);
  return c;
}

QSlider* CDialogoCNC::AddSlider(int id, int x, int y, int w, int h) {
  auto* s = new QSlider(Qt::Horizontal, this);
  s->setGeometry(mfc::DluRect(x, y, w, h));
  s->setRange(0, 100);
  mfc::SetDlgCtrlID(s, id);
  return s;
}

QCheckBox* CDialogoCNC::AddCheck(int id, const char* text, int x, int y, int w, int h) {
  auto* c = new QCheckBox(Text(id, text), this);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  mfc::SetDlgCtrlID(c, id);
  return c;
}

QAbstractButton* CDialogoCNC::AddScelta(int id, const char* text, int x, int y, int w, int h,
                                        bool comePulsante) {
  QAbstractButton* b;
  if (comePulsante) {
    b = new QPushButton(Text(id, text), this);
    b->setCheckable(true);
  } else {
    b = new QRadioButton(Text(id, text), this);
  }
  // Qt would treat all radio buttons with the same parent as one group, and here they are all
  // children of the dialog. Without automatic exclusion several groups can coexist, but the dialog
  // must unmark the others itself, with Marca.
  b->setAutoExclusive(false);
  b->setGeometry(mfc::DluRect(x, y, w, h));
  mfc::SetDlgCtrlID(b, id);
  return b;
}

PulsanteMantenuto* CDialogoCNC::AddMantenuto(int id, const char* text, int x, int y, int w, int h) {
  auto* b = new PulsanteMantenuto(Text(id, text), this);
  // Keeps the Enter key from pressing a button that is meant to be held.
  b->setAutoDefault(false);
  b->setGeometry(mfc::DluRect(x, y, w, h));
  mfc::SetDlgCtrlID(b, id);
  return b;
}

QPushButton* CDialogoCNC::AddTastiera(int id, int x, int y, int w, int h) {
  QPushButton* b = AddButton(id, "Tastiera", x, y, w, h, false);
  b->setAutoDefault(false);
  // Without an on-screen keyboard (the station's TastieraVideo) the button would do nothing.
  if (!Dati().m_apriTastieraVideo) b->hide();
  // With an icon the caption moves to the tooltip; without the module or the icon the button keeps
  // its text.
  if (IstanzaRisorse) {
    const QIcon icona = IstanzaRisorse->Icon(kIdIconaTastiera);
    if (!icona.isNull()) {
      b->setIcon(icona);
      b->setText(QString());
      b->setToolTip(Text(id, "Tastiera"));
    }
  }
  return b;
}

// The control must already exist: for an unknown id the handler is dropped without notice, so call
// this after CreaControlli. Using this as context ends the connection with the dialog, and a
// second call for the same id adds a handler without replacing the first.
void CDialogoCNC::Comando(int id, std::function<void()> handler) {
  if (auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id)))
    connect(b, &QAbstractButton::clicked, this, [handler = std::move(handler)] { handler(); });
}
