/*
 * Builds the station's small dialogs in code and carries out their actions. The system error and
 * keyboard dialogs are opened with Crea, which builds the form and shows it without waiting, and
 * they delete themselves through deleteLater. The keyboard dialog owes the server one answer, and
 * OK, Chiudi and the destructor all reach it through Rispondi. The language dialog reads its
 * setting on opening and writes it back on OK.
 */
#include "station/dialoghi_stazione.h"

#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "hmibase/dati_globali.h"
#include "platform/mfc/mem_dc.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_file.h"
#include "station/catalogo.h"
#include "station/risorse_stazione.h"
#include "station/stringhe.h"

namespace {

constexpr int kIdMessaggio = 1000, kIdValore = 1001, kIdErrori = 1003, kIdLog = 1004,
              kIdEliminaLog = 1005;
// The index is also the radio button's offset from kPrimaRadio: "GER" is index 2, button 1008. The
// names in CDlgLingua::BuildForm must keep this order.
constexpr const char* kCodiciLingua[] = {"ITA", "ENG", "GER", "FRA", "SPA"};
constexpr int kPrimaRadio = 1006;

QFont Grassetto(int altezza) { return mfc::MakeFont("Arial", altezza, 700); }

void Colore(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  widget->setPalette(palette);
}

// Both the log view and the delete button take the path from here, so they act on the same file.
std::string VosError(const CDatiGlobali& dati) {
  return dati.m_strPathSistema.Str() + "VosError.txt";
}

}  // namespace

std::optional<double> NumeroC(const std::string& testo) {
  // On empty text strtod reads nothing, returns 0 and leaves end at the end of the text, which
  // would pass the check below as a valid 0.
  if (testo.empty()) return std::nullopt;
  // strtod_l with the C locale: the operator's locale never turns "1,5" into a number.
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double value = strtod_l(testo.c_str(), &end, c);
  // "2.5" is read to its end and accepted; "1,5" stops at the comma and is refused. "1e999"
  // overflows to infinity, so it is refused too, like a typed "inf" or "nan".
  if (end != testo.c_str() + testo.size() || std::isnan(value) || std::isinf(value))
    return std::nullopt;
  return value;
}

CEditFile::CEditFile(QWidget* parent) : QPlainTextEdit(parent) { setReadOnly(true); }

bool CEditFile::CaricaFile(const std::string& windowsPath) {
  const std::optional<std::string> text = LeggiFileWindows(windowsPath);
  if (!text) return false;
  setPlainText(mfc::ToQString(*text));
  QTextCursor cursor = textCursor();
  cursor.movePosition(QTextCursor::End);
  // textCursor() returns a copy, so the moved cursor has to be set back.
  setTextCursor(cursor);
  return true;
}

CDlgErroreSistema::CDlgErroreSistema(QWidget* parent, CDatiGlobali* dati, const CString& messaggio)
    : mfc::Dialog(132, parent), m_pDatiGlobali(dati), m_strMessaggio(messaggio) {
  setWindowFlag(Qt::Window);
}

void CDlgErroreSistema::BuildForm() {
  setFixedSize(482, 290);
  setWindowTitle(Text(0, "Errore di sistema"));
  QLabel* message = AddStatic(kIdMessaggio, "", 0, 0, 10, 10);
  // The sizes given to AddStatic and AddButton in this form are placeholders; setGeometry replaces
  // them with pixels.
  message->setGeometry(10, 10, 462, 200);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignCenter);
  message->setFont(Grassetto(20));
  Colore(message, QColor(255, 0, 0));
  message->setText(mfc::ToQString(m_strMessaggio.Str()));
  QPushButton* errors = AddButton(kIdErrori, "&Errori", 0, 0, 10, 10, false);
  errors->setGeometry(10, 230, 100, 28);
  connect(errors, &QPushButton::clicked, this, [this] { OnErrori(); });
  QPushButton* remove = AddButton(kIdEliminaLog, "&Elimina Log", 0, 0, 10, 10, false);
  remove->setGeometry(191, 230, 100, 28);
  connect(remove, &QPushButton::clicked, this, [this] { OnEliminaLog(); });
  AddButton(mfc::IDOK, "OK", 0, 0, 10, 10, true)->setGeometry(372, 230, 100, 28);
  m_log = new CEditFile(this);
  mfc::SetDlgCtrlID(m_log, kIdLog);
  // The view ends at 270 + 270 = 540, inside the height of 550 that OnErrori sets. Until then it
  // stays hidden, since the form is 290 high.
  m_log->setGeometry(10, 270, 462, 270);
  m_log->setFont(font());
  m_log->hide();
}

// Must run before OnErrori, which uses the m_log made by BuildForm.
void CDlgErroreSistema::Crea() {
  BuildForm();
  show();
}

void CDlgErroreSistema::OnErrori() {
  if (auto* button = Item<QPushButton>(kIdErrori)) button->setEnabled(false);
  // When the file cannot be read the view opens empty; the result is not needed.
  m_log->CaricaFile(VosError(*m_pDatiGlobali));
  m_log->show();
  setFixedSize(482, 550);
}

void CDlgErroreSistema::OnEliminaLog() {
  const win32::MappedPath path = win32::MapWindowsPath(VosError(*m_pDatiGlobali));
  // With an error_code, remove does not throw when the file is missing or cannot be deleted.
  std::error_code error;
  if (path.ok) std::filesystem::remove(path.hostPath, error);
}

void CDlgErroreSistema::Distruggi() {
  hide();
  // Deletion waits for the event loop, so the button handler that led here can finish first. The
  // dialog must be on the heap, and pointers to it must not be used afterwards.
  deleteLater();
}

CDlgInputTastiera::CDlgInputTastiera(QWidget* parent, CDatiGlobali* dati, const CString& richiesta,
                                     double valore, int parametro1, int chiave)
    : mfc::Dialog(133, parent),
      m_pDatiGlobali(dati),
      m_strRichiesta(richiesta),
      m_dValore(valore),
      m_nParametro1(parametro1),
      m_nChiave(chiave) {
  setWindowFlag(Qt::Window);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
}

// A dialog destroyed before any answer sends the value it was opened with. The shared data must
// therefore outlive the dialog.
CDlgInputTastiera::~CDlgInputTastiera() { Rispondi(); }

void CDlgInputTastiera::BuildForm() {
  setFixedSize(420, 180);
  setWindowTitle(Text(0, "Input da tastiera"));
  QLabel* prompt = AddStatic(kIdMessaggio, "", 0, 0, 10, 10);
  prompt->setGeometry(10, 10, 400, 60);
  prompt->setWordWrap(true);
  prompt->setFont(Grassetto(20));
  Colore(prompt, QColor(0, 0, 255));
  prompt->setText(mfc::ToQString(m_strRichiesta.Str()));
  m_campo = AddEdit(kIdValore, 0, 0, 10, 10);
  m_campo->setGeometry(10, 80, 400, 40);
  m_campo->setFont(Grassetto(26));
  char text[64];
  std::snprintf(text, sizeof text, "%lg", m_dValore);
  m_campo->setText(text);
  AddButton(mfc::IDOK, "OK", 0, 0, 10, 10, true)->setGeometry(160, 134, 100, 32);
}

void CDlgInputTastiera::Crea() {
  BuildForm();
  show();
  m_campo->setFocus();
  // With the whole value selected, the first key typed replaces it.
  m_campo->selectAll();
}

void CDlgInputTastiera::OnOK() {
  const std::optional<double> value = NumeroC(mfc::FromQString(m_campo->text()).Str());
  if (!value) {
    // Not a number: never sent as 0; the operator types it again.
    m_campo->setFocus();
    m_campo->selectAll();
    return;
  }
  // The value is stored first because Rispondi sends m_dValore. The destructor calls Rispondi
  // again later, and m_bRisposto stops a second answer.
  m_dValore = *value;
  Rispondi();
  hide();
  deleteLater();
}

// Answers without hiding or deleting the dialog, which is left to the caller. After an earlier
// answer it changes m_dValore but sends nothing.
void CDlgInputTastiera::Chiudi(double valore) {
  m_dValore = valore;
  Rispondi();
}

void CDlgInputTastiera::closeEvent(QCloseEvent* event) { event->ignore(); }

void CDlgInputTastiera::Rispondi() {
  if (m_bRisposto) return;
  // Set before the server is looked up, so a dialog that finds no server also counts as answered,
  // and a call that comes back here during the write sends nothing.
  m_bRisposto = true;
  IVelomarch* server = m_pDatiGlobali ? m_pDatiGlobali->m_pServer : nullptr;
  if (server == nullptr) return;  // the connection is gone: no answer
  // The elements start zeroed and the value goes in the first; the prompt, m_nParametro1 and
  // m_nChiave go back as the constructor received them.
  com::tagELEMENTS elements{};
  elements.dElements[0] = m_dValore;
  int error = 0;
  server->WriteServiceElementAndContinue(1, com::Bstr::FromCp1252(m_strRichiesta.Str()),
                                         m_nParametro1, m_nChiave, 1, &elements, &error);
}

CDlgLingua::CDlgLingua(QWidget* parent, CDatiGlobali* dati)
    : mfc::Dialog(8609, parent), m_pDatiGlobali(dati) {}

void CDlgLingua::BuildForm() {
  SetFormSize(150, 120, "Cambio lingua");
  // The "a" after \xE7 is written \x61 because a plain "a" is a hexadecimal digit and would extend
  // the escape.
  const char* names[] = {"Italiano", "English", "Deutsch", "Fran\xE7\x61is", "Espa\xF1ol"};
  for (int i = 0; i < 5; ++i) AddRadio(kPrimaRadio + i, names[i], 20, 10 + 16 * i, 100, 12);
  AddButton(mfc::IDOK, "OK", 15, 96, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 80, 96, 50, 14, false);
}

bool CDlgLingua::OnInitDialog() {
  char value[16] = {};
  win32::GetPrivateProfileString("ParametriGenerali", "Lingua", "ITA", value, sizeof value,
                                 m_pDatiGlobali->m_strFileSistemaCNF);
  std::string code = value;
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keeps the code as read, in capitals, even when it is not in the list. With "POR" in the file
  // Italian is checked, and OK then writes "ITA" because it differs; "ger" becomes "GER" and is
  // not rewritten if left alone.
  m_strLetta = code;
  int index = 0;
  for (int i = 0; i < 5; ++i)
    if (code == kCodiciLingua[i]) index = i;
  if (auto* radio = Item<QRadioButton>(kPrimaRadio + index)) radio->setChecked(true);
  m_strScelta = kCodiciLingua[index];
  return true;
}

void CDlgLingua::OnOK() {
  for (int i = 0; i < 5; ++i) {
    auto* radio = Item<QRadioButton>(kPrimaRadio + i);
    if (radio && radio->isChecked()) m_strScelta = kCodiciLingua[i];
  }
  if (m_strScelta != m_strLetta)
    win32::WritePrivateProfileString("ParametriGenerali", "Lingua", m_strScelta,
                                     m_pDatiGlobali->m_strFileSistemaCNF);
  EndDialog(mfc::IDOK);
}

CDlgInformazioni::CDlgInformazioni(QWidget* parent) : mfc::Dialog(100, parent) {}

void CDlgInformazioni::BuildForm() {
  SetFormSize(217, 55, "Informazioni su VelomarchStation");
  QLabel* icon = AddStatic(-1, "", 11, 17, 20, 20);
  // RisorseStazione must already have its resources when the form is built.
  icon->setPixmap(RisorseStazione()->Icon(IDI_STAZIONE).pixmap(32, 32));
  AddStatic(-1, "VelomarchStation Versione 1.0", 40, 10, 119, 8);
  AddStatic(-1, "Copyright (C) Orvo", 40, 25, 119, 8);
  AddButton(mfc::IDOK, "OK", 178, 7, 32, 14, true);
}
