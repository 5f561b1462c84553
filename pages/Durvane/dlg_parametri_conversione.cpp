/*
 * Lets the user edit the conversion parameters that the caller hands over by pointer. OnInitDialog
 * copies them into the controls and OnOK copies the controls back, so the structure stays
 * unchanged until OK. With no structure set, the form opens with its fields unfilled and OK just
 * closes it.
 */
#include "pages/Durvane/dlg_parametri_conversione.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cstdio>
#include <string>

#include "conversion_settings.h"
#include "hmibase/file_selection.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"

namespace {
constexpr int kNomi[3] = {5000, 5001, 5002};
constexpr int kRadio[3] = {5003, 5004, 5005};
constexpr int kOffset[3] = {5006, 5007, 5008};
constexpr int kExtra[3] = {5009, 5010, 5011};
constexpr int kInverti = 5012, kDistanza = 5013, kFeed = 5014, kNomeFile = 5015, kPrincipale = 5016,
              kScegliFile = 5019;
// The ids follow the order of the texts (program start, program end, profile start, profile end)
// and not their numbers; the labels and both copy loops rely on that order.
constexpr int kTesti[4] = {5017, 5018, 5021, 5020};
constexpr int kMaxNomeFile = 255;

std::string Formato(const char* formato, double v) {
  char testo[64];
  std::snprintf(testo, sizeof testo, formato, v);
  return testo;
}

std::string Sostituisci(std::string s, const std::string& da, const std::string& a) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = 0; (at = s.find(da, at)) != std::string::npos; at += a.size())
    s.replace(at, da.size(), a);
  return s;
}

// The size comes from the array type itself, so a text that is too long is cut to N - 1 characters
// and still ends with a zero.
template <size_t N>
void Copia(char (&campo)[N], const std::string& testo) {
  std::snprintf(campo, N, "%s", testo.c_str());
}
}  // namespace

QCheckBox* CDlgParametriConversione::AddCheck(int id, const char* text, int x, int y, int w,
                                              int h) {
  auto* c = new QCheckBox(Text(id, text), this);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  mfc::SetDlgCtrlID(c, id);
  return c;
}

QPlainTextEdit* CDlgParametriConversione::AddText(int id, const char* label, int x, int y) {
  AddStatic(-1, label, x, y, 120, 8);
  auto* t = new QPlainTextEdit(this);
  t->setGeometry(mfc::DluRect(x, y + 10, 120, 60));
  mfc::SetDlgCtrlID(t, id);
  return t;
}

void CDlgParametriConversione::BuildForm() {
  SetFormSize(520, 246, "Parametri di conversione");
  const char* nomi[3] = {"Nome asse X", "Nome asse Y", "Nome asse Z"};
  for (int i = 0; i < 3; ++i) {
    AddStatic(-1, nomi[i], 7, 7 + 16 * i, 70, 8);
    AddEdit(kNomi[i], 80, 5 + 16 * i, 40, 12)->setMaxLength(7);
  }
  AddStatic(-1, "Distanza massima tra enti", 7, 55, 90, 8);
  AddEdit(kDistanza, 100, 53, 50, 12);
  AddStatic(-1, "Feed", 7, 71, 70, 8);
  AddEdit(kFeed, 100, 69, 50, 12);
  AddStatic(-1, "Nome file PRG", 7, 87, 70, 8);
  AddEdit(kNomeFile, 80, 85, 150, 12)->setMaxLength(kMaxNomeFile);
  connect(AddButton(kScegliFile, "...", 232, 85, 16, 12, false), &QPushButton::clicked, this,
          [this] { ScegliFile(); });
  const char* radio[3] = {"Offset manuale", "Primo ente a X0 Y0", "Rettangolo zoom a X0 Y0"};
  for (int i = 0; i < 3; ++i) {
    QRadioButton* r = AddRadio(kRadio[i], radio[i], 260, 7 + 14 * i, 110, 10);
    // The clicked signal comes from the user only, not from setChecked, so OnInitDialog has to
    // call SceltaOffset itself.
    connect(r, &QRadioButton::clicked, this, [this, i] { SceltaOffset(i); });
  }
  const char* offset[3] = {"Offset X", "Offset Y", "Offset Z"};
  const char* extra[3] = {"Extra Offset X", "Extra Offset Y", "Extra Offset Z"};
  for (int i = 0; i < 3; ++i) {
    AddStatic(-1, offset[i], 260, 55 + 16 * i, 50, 8);
    AddEdit(kOffset[i], 310, 53 + 16 * i, 50, 12);
    AddStatic(-1, extra[i], 380, 55 + 16 * i, 60, 8);
    AddEdit(kExtra[i], 440, 53 + 16 * i, 50, 12);
  }
  AddCheck(kInverti, "Inverti direzione profilo", 7, 105, 120, 10);
  AddCheck(kPrincipale, "Programma principale", 130, 105, 120, 10);
  const char* testi[4] = {"Testo inizio programma", "Testo fine programma", "Testo inizio profilo",
                          "Testo fine profilo"};
  // The boxes start at 7, 135, 263 and 391 and are 120 wide, so the last ends at 511 in a form of
  // 520.
  for (int i = 0; i < 4; ++i) AddText(kTesti[i], testi[i], 7 + 128 * i, 120);
  AddButton(mfc::IDOK, "OK", 400, 225, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 460, 225, 50, 14, false);
}

bool CDlgParametriConversione::OnInitDialog() {
  if (!parametri) return true;
  const durvane::ParametriConversione& p = *parametri;
  auto edit = [this](int id, const std::string& testo) {
    Item<QLineEdit>(id)->setText(mfc::ToQString(testo.c_str()));
  };
  const char* nomi[3] = {p.NomeX, p.NomeY, p.NomeZ};
  for (int i = 0; i < 3; ++i) edit(kNomi[i], nomi[i]);
  // OK reads the numbers back from these texts, so what is stored is what was shown: three
  // decimals here and none for the feed, where 1500.6 becomes 1501.
  edit(kDistanza, Formato("%.3f", p.DistanzaMassimaTraEnti));
  edit(kFeed, Formato("%.0f", p.Feed));
  edit(kNomeFile, p.NomeFile);
  const double offset[3] = {p.OffsetX, p.OffsetY, p.OffsetZ};
  const double extra[3] = {p.ExtraOffsetX, p.ExtraOffsetY, p.ExtraOffsetZ};
  for (int i = 0; i < 3; ++i) {
    edit(kOffset[i], Formato("%.3f", offset[i]));
    edit(kExtra[i], Formato("%.3f", extra[i]));
  }
  // The stored type runs from 1 to 3 and the radios from 0 to 2: type 3 selects radio 2, while 0
  // or 7 falls back to radio 0. OnOK adds the 1 again.
  selezioneOffset = p.TipoOffset >= 1 && p.TipoOffset <= 3 ? p.TipoOffset - 1 : 0;
  Item<QRadioButton>(kRadio[selezioneOffset])->setChecked(true);
  SceltaOffset(selezioneOffset);
  Item<QCheckBox>(kInverti)->setChecked(p.ReverseDirection);
  Item<QCheckBox>(kPrincipale)->setChecked(p.MainProgram);
  const char* testi[4] = {p.TestoInizioProgramma, p.TestoFineProgramma, p.TestoInizioProfilo,
                          p.TestoFineProfilo};
  // Qt's multi-line edit keeps its lines by LF itself.
  for (int i = 0; i < 4; ++i)
    Item<QPlainTextEdit>(kTesti[i])->setPlainText(mfc::ToQString(testi[i]));
  return true;
}

void CDlgParametriConversione::SceltaOffset(int indice) {
  selezioneOffset = indice;
  // Only the manual choice opens the three offset fields. The others grey them out but leave their
  // text, and OnOK still stores it.
  for (int id : kOffset) GetDlgItem(id)->setEnabled(indice == 0);
}

void CDlgParametriConversione::ScegliFile() {
  CFileSelection scelta(false, datiGlobali, this);
  scelta.m_bSalva = true;
  scelta.m_strEstensione = ".PRG";
  scelta.AddFileType("Part Program file (*.PRG)|.PRG");
  // Leaving the file dialog without OK keeps the name that is already in the field.
  if (scelta.DoModal() != mfc::IDOK) return;
  const CString path = scelta.GetPathName();
  // A longer path would be cut by the edit into another file's name.
  if (path.GetLength() > kMaxNomeFile) {
    mfc::MessageBox(this, "Percorso troppo lungo: " + path, mfc::FromQString(windowTitle()),
                    mfc::MB_OK | mfc::MB_ICONWARNING);
    return;
  }
  Item<QLineEdit>(kNomeFile)->setText(mfc::ToQString(path.Str()));
}

void CDlgParametriConversione::OnOK() {
  if (!parametri) return EndDialog(mfc::IDOK);
  durvane::ParametriConversione& p = *parametri;
  auto testo = [this](int id) { return mfc::FromQString(Item<QLineEdit>(id)->text()).Str(); };
  auto numero = [&](int id) { return durvane::LeadingReal(testo(id)); };
  Copia(p.NomeX, testo(kNomi[0]));
  Copia(p.NomeY, testo(kNomi[1]));
  Copia(p.NomeZ, testo(kNomi[2]));
  p.Feed = numero(kFeed);
  p.DistanzaMassimaTraEnti = numero(kDistanza);
  Copia(p.NomeFile, testo(kNomeFile));
  p.ReverseDirection = Item<QCheckBox>(kInverti)->isChecked();
  p.TipoOffset = selezioneOffset + 1;
  // The offsets fill places 0 to 2 and the extra offsets 3 to 5, so one index i serves an axis in
  // both halves.
  double* offset[6] = {&p.OffsetX,      &p.OffsetY,      &p.OffsetZ,
                       &p.ExtraOffsetX, &p.ExtraOffsetY, &p.ExtraOffsetZ};
  for (int i = 0; i < 3; ++i) {
    *offset[i] = numero(kOffset[i]);
    *offset[3 + i] = numero(kExtra[i]);
  }
  p.MainProgram = Item<QCheckBox>(kPrincipale)->isChecked();
  char* testi[4] = {p.TestoInizioProgramma, p.TestoFineProgramma, p.TestoInizioProfilo,
                    p.TestoFineProfilo};
  for (int i = 0; i < 4; ++i) {
    // Line ends are brought to a lone LF before the copy, so a CR LF pair does not take two places
    // in the field.
    const std::string t = Sostituisci(
        mfc::FromQString(Item<QPlainTextEdit>(kTesti[i])->toPlainText()).Str(), "\r\n", "\n");
    // The pointer in testi no longer knows its array's size, so the first field's size stands for
    // all four; none of the others may be made smaller than it. A longer text is cut to fit.
    std::snprintf(testi[i], sizeof p.TestoInizioProgramma, "%s", t.c_str());
  }
  EndDialog(mfc::IDOK);
}
