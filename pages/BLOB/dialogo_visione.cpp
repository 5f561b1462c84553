/*
 * Converts numbers to and from text independently of the locale in force, and gives the vision
 * dialogs their shared controls. Reading passes a fixed C locale to the conversion; writing
 * switches the thread to that locale for the length of one call. Edits and check boxes are reached
 * by id, and an id with no matching control reads as empty or unchecked and ignores a setting.
 */
#include "pages/BLOB/dialogo_visione.h"

#include <locale.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/mfc/save_dialog.h"

namespace visione {

namespace {

locale_t LocaleC() {
  // Made once at the first call and kept for the life of the program, so no caller may free it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// printf in the C locale for the scope's life.
class ScopoLocaleC {
 public:
  // uselocale changes the calling thread alone and returns what was in force, which the destructor
  // puts back; a copy would put it back twice.
  ScopoLocaleC() : prima_(uselocale(LocaleC())) {}
  ~ScopoLocaleC() { uselocale(prima_); }
  ScopoLocaleC(const ScopoLocaleC&) = delete;
  ScopoLocaleC& operator=(const ScopoLocaleC&) = delete;

 private:
  locale_t prima_;
};

}  // namespace

int AtoiC(const std::string& testo) {
  // "12abc" gives 12 and a text without a number gives 0. A number too long even for long comes
  // back as long's limit and is then held to int's.
  const long v = strtol_l(testo.c_str(), nullptr, 10, LocaleC());
  // Beyond int the value is held to it, where atoi's result would be undefined.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

double AtofC(const std::string& testo) { return strtod_l(testo.c_str(), nullptr, LocaleC()); }

std::string FormatoC(const char* formato, double valore) {
  ScopoLocaleC c;
  // snprintf cuts a longer result to 127 characters instead of overrunning.
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, formato, valore);
  return buffer;
}

std::string FormatoC(const char* formato, int valore) {
  ScopoLocaleC c;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, formato, valore);
  return buffer;
}

std::optional<std::string> ChiediFileBmp(QWidget* proprietario) {
  mfc::SaveDialogRequest richiesta;
  richiesta.defaultExtension = ".BMP";
  richiesta.filter = "Bitmap file (*.BMP)|*.BMP||";
  richiesta.flags = mfc::OFN_HIDEREADONLY | mfc::OFN_OVERWRITEPROMPT | mfc::OFN_PATHMUSTEXIST;
  return mfc::RunSaveDialog(proprietario, richiesta);
}

void GruppoRadio::Aggiungi(QRadioButton* bottone, int valore, Clic clic) {
  // With Qt's own exclusion on, a checked button could not be unchecked by code, and Seleziona
  // could not leave the group empty.
  bottone->setAutoExclusive(false);
  voci_.push_back({bottone, valore, std::move(clic)});
  // The connection holds this, so the group must live as long as its buttons can be clicked.
  QObject::connect(bottone, &QRadioButton::clicked, bottone, [this, bottone] { Clicca(bottone); });
}

void GruppoRadio::Seleziona(int valore) {
  for (const Voce& v : voci_) v.bottone->setChecked(v.valore == valore);
}

void GruppoRadio::Clicca(QRadioButton* bottone) {
  // A click on a checked button has just unchecked it, so it is checked again here. The handler
  // runs after this loop and finds the group settled.
  for (const Voce& v : voci_) v.bottone->setChecked(v.bottone == bottone);
  for (const Voce& v : voci_)
    if (v.bottone == bottone && v.clic) v.clic(v.valore);
}

std::string DialogoVisione::TestoEdit(int id) const {
  const auto* edit = Item<QLineEdit>(id);
  if (!edit) return {};
  // The cut to 60 holds also for an edit built without a length limit.
  return mfc::FromQString(edit->text().left(kLunghezzaEdit)).Str();
}

void DialogoVisione::ImpostaEdit(int id, const std::string& testo) {
  if (auto* edit = Item<QLineEdit>(id)) edit->setText(mfc::ToQString(testo));
}

bool DialogoVisione::Spuntato(int id) const {
  const auto* b = Item<QAbstractButton>(id);
  return b && b->isChecked();
}

void DialogoVisione::Spunta(int id, bool spuntato) {
  if (auto* b = Item<QAbstractButton>(id)) b->setChecked(spuntato);
}

QCheckBox* DialogoVisione::AddCheck(int id, const char* testo, int x, int y, int w, int h) {
  auto* box = new QCheckBox(Text(id, testo), this);
  box->setGeometry(mfc::DluRect(x, y, w, h));
  mfc::SetDlgCtrlID(box, id);
  return box;
}

QLineEdit* DialogoVisione::AddEditCorto(int id, int x, int y, int w, int h) {
  QLineEdit* edit = AddEdit(id, x, y, w, h);
  edit->setMaxLength(kLunghezzaEdit);
  return edit;
}

QRadioButton* DialogoVisione::AddRadioGruppo(GruppoRadio& gruppo, int id, const char* testo,
                                             int valore, GruppoRadio::Clic clic, int x, int y,
                                             int w, int h) {
  QRadioButton* radio = AddRadio(id, testo, x, y, w, h);
  gruppo.Aggiungi(radio, valore, std::move(clic));
  return radio;
}

}  // namespace visione
