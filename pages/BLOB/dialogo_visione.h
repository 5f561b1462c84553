#pragma once
// What the vision page's parameter dialogs share: texts converted as the C library converts
// them in the C locale whatever the operator's locale, numbers formatted the same way, edits
// by id, check boxes, and radio groups whose buttons the dialog checks one by one (a stored
// setting may check several, or none) while a click checks only the clicked one.
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mfc/dialog.h"

namespace visione {

// atoi and atof in the C locale: leading blanks skipped, the longest number read, no number 0.
int AtoiC(const std::string& testo);
double AtofC(const std::string& testo);
// printf formatting of one number in the C locale ("%d", "%g", "%.3lf", "%lg").
std::string FormatoC(const char* formato, double valore);
std::string FormatoC(const char* formato, int valore);

// The save dialog of "Salva immagine": a bitmap file's host path, or nothing.
std::optional<std::string> ChiediFileBmp(QWidget* proprietario);

// The longest text an edit of these dialogs holds and passes on.
inline constexpr int kLunghezzaEdit = 60;

class GruppoRadio {
 public:
  using Clic = std::function<void(int valore)>;
  // The button's automatic exclusion is replaced by the group's.
  void Aggiungi(QRadioButton* bottone, int valore, Clic clic);
  // Checks the button of that value and unchecks the others; none for another value.
  void Seleziona(int valore);
  // What a click does: the button checked, the others not, its handler told.
  void Clicca(QRadioButton* bottone);

 private:
  struct Voce {
    QRadioButton* bottone;
    int valore;
    Clic clic;
  };
  std::vector<Voce> voci_;
};

class DialogoVisione : public mfc::Dialog {
 public:
  using mfc::Dialog::Dialog;

  // The text of an edit (at most kLunghezzaEdit characters, Windows-1252) and its setting.
  std::string TestoEdit(int id) const;
  void ImpostaEdit(int id, const std::string& testo);
  bool Spuntato(int id) const;
  void Spunta(int id, bool spuntato);

 protected:
  QCheckBox* AddCheck(int id, const char* testo, int x, int y, int w, int h);
  // A single-line edit holding at most kLunghezzaEdit characters.
  QLineEdit* AddEditCorto(int id, int x, int y, int w, int h);
  QRadioButton* AddRadioGruppo(GruppoRadio& gruppo, int id, const char* testo, int valore,
                               GruppoRadio::Clic clic, int x, int y, int w, int h);
};

}  // namespace visione
