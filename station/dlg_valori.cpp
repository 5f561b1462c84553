/*
 * Names typed in the even columns of the grid become server queries on each timer tick, and the
 * answers go in the odd column to their right. Crea sets the order: widgets first, then the cells,
 * then the names from ValDeb.txt, and the timer last, so a tick finds the cells in place. The pair
 * index k, 0 to 3, ties together a name column, its value column and its key in the file. The
 * command line works apart from the grid, with its own history file, and sends its instruction
 * through the same server pointer.
 */
#include "station/dlg_valori.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <charconv>

#include "hmibase/dati_globali.h"
#include "platform/mfc/mem_dc.h"
#include "platform/win32/profile_file.h"
#include "station/stringhe.h"

namespace {

constexpr int kIdGriglia = 5555, kIdCombo = 5002, kIdEsegui = 1005, kIdCancella = 1006;
constexpr int kColonne = 8;
// The widths add up to 407 pixels, which fits in the grid's 430.
constexpr int kLarghezze[kColonne] = {59, 60, 56, 40, 56, 40, 56, 40};
constexpr const char* kIntestazioni[kColonne] = {"G",      "Value", "Input",  "Value",
                                                 "Output", "Value", "Events", "Value"};
// Indexed by the column pair k, whose names sit in column 2k: "Output" is k = 2, so column 4. The
// order must match the headings above.
constexpr const char* kChiavi[4] = {"Globale", "Input", "Output", "Evento"};

struct Colori {
  QColor sfondo, testo;
};
Colori ColoriColonna(int colonna) {
  if (colonna == 2 || colonna == 3) return {QColor(0xE0, 0xFF, 0xE0), QColor(0x33, 0x66, 0)};
  if (colonna == 4 || colonna == 5) return {QColor(0xFF, 0xE0, 0xE0), QColor(0xCC, 0, 0)};
  return {QColor(0xE0, 0xE0, 0xFF), QColor(0, 0, 0x66)};
}

// ASCII letters only: "X10" counts as a name, while "10", "_10" or a lone accented letter does
// not.
bool HaLettera(const std::string& text) {
  for (unsigned char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return false;
}

// The whole text as a decimal integer.
std::optional<int> Intero(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts a minus sign but no leading space or plus. It stops at the first character
  // that does not fit, so "12a" fails the end test, and a number too large for an int comes back
  // as an error.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::string Sezione(int riga) {
  char name[32];
  std::snprintf(name, sizeof name, "Riga_%03d", riga);
  return name;
}

// At least two digits, so position 3 gives "Stringa_03" and no entry can clash with "Stringa_0",
// which holds the selected position.
std::string ChiaveStoria(int posizione) {
  char name[32];
  std::snprintf(name, sizeof name, "Stringa_%02d", posizione);
  return name;
}

QString Errore() { return QStringLiteral("Error"); }

}  // namespace

CDlgValori::CDlgValori(QWidget* parent, CDatiGlobali* dati)
    : mfc::Dialog(8607, parent), m_pDatiGlobali(dati), m_timer([this](int id) {
        if (id == kTimerValori) Aggiorna();
      }) {
  setWindowFlag(Qt::Window);
}

// Covers a dialog destroyed without Distruggi, for example by its parent. The grid can still be
// read here, because Qt deletes child widgets in the base destructor, after this body.
CDlgValori::~CDlgValori() {
  m_timer.KillTimer(kTimerValori);
  SalvaValDeb();
}

void CDlgValori::BuildForm() {
  setFixedSize(455, 330);
  setWindowTitle(Text(0, "Visualizza valori"));
  m_griglia = new QTableWidget(this);
  mfc::SetDlgCtrlID(m_griglia, kIdGriglia);
  m_griglia->setGeometry(11, 10, 441 - 11, 250 - 10);
  m_griglia->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  m_griglia->verticalHeader()->hide();
  m_combo = new QComboBox(this);
  mfc::SetDlgCtrlID(m_combo, kIdCombo);
  m_combo->setEditable(true);
  m_combo->setGeometry(11, 260, 430, 26);
  QFont courier = mfc::MakeFont("Courier", 18);
  // If Courier is not installed, the hint and the fixed pitch steer Qt to another monospaced font.
  courier.setStyleHint(QFont::TypeWriter);
  courier.setFixedPitch(true);
  m_combo->setFont(courier);
  QPushButton* run = AddButton(kIdEsegui, "Esegui", 0, 0, 10, 10, false);
  run->setGeometry(11, 294, 100, 26);
  connect(run, &QPushButton::clicked, this, [this] { OnEsegui(); });
  QPushButton* clear = AddButton(kIdCancella, "Cancella griglia", 0, 0, 10, 10, false);
  clear->setGeometry(176, 294, 100, 26);
  connect(clear, &QPushButton::clicked, this, [this] { OnCancellaGriglia(); });
  AddButton(mfc::IDOK, "Esci", 0, 0, 10, 10, true)->setGeometry(341, 294, 100, 26);
}

void CDlgValori::Crea() {
  BuildForm();
  PreparaGriglia();
  CaricaValDeb();
  CaricaStoria();
  m_timer.SetTimer(kTimerValori, 250);
  show();
}

// Clearing deletes items and headings alike, so both are built again. Each cell must get an item
// here: loading, saving and the tick use item() without a null test.
void CDlgValori::PreparaGriglia() {
  m_griglia->clear();
  m_griglia->setRowCount(kRigheValori);
  m_griglia->setColumnCount(kColonne);
  for (int c = 0; c < kColonne; ++c) {
    m_griglia->setHorizontalHeaderItem(c, new QTableWidgetItem(kIntestazioni[c]));
    m_griglia->setColumnWidth(c, kLarghezze[c]);
    const Colori colori = ColoriColonna(c);
    for (int r = 0; r < kRigheValori; ++r) {
      auto* item = new QTableWidgetItem();
      item->setBackground(colori.sfondo);
      item->setForeground(colori.testo);
      // The operator types the names; the values are the server's.
      if (c % 2 == 1) item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      m_griglia->setItem(r, c, item);
    }
  }
}

void CDlgValori::CaricaValDeb() {
  const std::string file = m_pDatiGlobali->m_strPathSistema.Str() + "ValDeb.txt";
  for (int r = 1; r <= kRigheValori; ++r) {
    for (int k = 0; k < 4; ++k) {
      char value[128] = {};
      win32::GetPrivateProfileString(Sezione(r).c_str(), kChiavi[k], "", value, sizeof value,
                                     file.c_str());
      // File rows count from 1 and grid rows from 0; a missing key leaves the name empty.
      m_griglia->item(r - 1, 2 * k)->setText(mfc::ToQString(value));
    }
  }
}

void CDlgValori::SalvaValDeb() {
  // A null grid means the form was never built, and the file is left alone. The flag keeps the
  // destructor from writing again after Distruggi has saved.
  if (m_bSalvato || m_griglia == nullptr) return;
  m_bSalvato = true;
  const std::string file = m_pDatiGlobali->m_strPathSistema.Str() + "ValDeb.txt";
  for (int r = 1; r <= kRigheValori; ++r) {
    for (int k = 0; k < 4; ++k) {
      const CString text = mfc::FromQString(m_griglia->item(r - 1, 2 * k)->text());
      win32::WritePrivateProfileString(Sezione(r).c_str(), kChiavi[k], text, file.c_str());
    }
  }
}

void CDlgValori::CaricaStoria() {
  const std::string file = m_pDatiGlobali->m_strPathSistema.Str() + "VosMdi.lst";
  for (int p = 1; p <= kStoriaMdi; ++p) {
    char value[kMaxIstruzione + 3] = {};
    // "-999" marks a missing key. Missing and empty entries are skipped and the list closes up:
    // without Stringa_02, Stringa_03 becomes the second entry.
    if (win32::GetPrivateProfileString("COMANDI_MDI", ChiaveStoria(p).c_str(), "-999", value,
                                       sizeof value, file.c_str()) &&
        std::string(value) != "-999")
      m_storia.push_back(mfc::ToQString(value));
  }
  m_combo->addItems(m_storia);
  const int selected =
      static_cast<int>(win32::GetPrivateProfileInt("COMANDI_MDI", "Stringa_0", 1, file.c_str()));
  // The stored position counts from 1; the range test also covers an empty history.
  if (selected >= 1 && selected <= m_storia.size()) m_combo->setCurrentIndex(selected - 1);
  char last[64] = {};
  const std::string calvorin = m_pDatiGlobali->m_strPathPartProgramAWL.Str() + "calvorin.ini";
  win32::GetPrivateProfileString("ParametriCiclo", "StringaMDI", "", last, sizeof last,
                                 calvorin.c_str());
  // The edit field ends up with the StringaMDI text rather than the selected history entry, and
  // blank when that key is missing.
  m_combo->setEditText(mfc::ToQString(last));
}

void CDlgValori::ImpostaValore(int riga, int colonna, const QString& testo) {
  QTableWidgetItem* item = m_griglia->item(riga, colonna);
  if (item->text() != testo) item->setText(testo);  // only changed cells repaint
}

// One tick makes up to 76 server calls, 19 rows by 4 pairs; an empty name costs no call and blanks
// its value.
void CDlgValori::Aggiorna() {
  IVelomarch* server = m_pDatiGlobali->m_pServer;
  for (int r = 0; r < kRigheValori; ++r) {
    for (int k = 0; k < 4; ++k) {
      const std::string name = mfc::FromQString(m_griglia->item(r, 2 * k)->text()).Str();
      const int column = 2 * k + 1;
      if (name.empty()) {
        ImpostaValore(r, column, QString());
        continue;
      }
      const bool letter = HaLettera(name);
      const std::optional<int> number = Intero(name);
      int error = 0;
      // Starts as the error text and is replaced only by a successful answer, so a null server, an
      // unreadable name and a failed call all look the same.
      QString shown = Errore();
      if (k == 1 || k == 2) {
        // Inputs and outputs by name when the text has a letter, else by number.
        if (server && (letter || number)) {
          double value = 0.0;
          // k doubles as the kind of signal, 1 for inputs and 2 for outputs. The first argument
          // says whether the name or the number counts.
          const com::HRESULT hr =
              letter ? server->ReadIO(1, com::Bstr::FromCp1252(name), 0, k, 1, &value, &error)
                     : server->ReadIO(2, com::Bstr(""), *number, k, 1, &value, &error);
          if (hr == com::S_OK && error == 0) shown = value != 0.0 ? "1" : "0";
        }
      } else if (!letter && number && server) {
        if (k == 0) {
          int count = 0;
          com::VARIANT values;
          const com::HRESULT hr = server->GetSubSystemRegistry(1, com::BSTR("Global"), *number,
                                                               *number, &count, &values, &error);
          // The answer may hold no array, or one that is not of doubles, so both are tested before
          // the first element is shown.
          const com::SafeArray* array = values.ArrayValue();
          if (hr == com::S_OK && error == 0 && array && array->Doubles() &&
              !array->Doubles()->empty())
            shown = QString::asprintf("%.3lf", array->Doubles()->front());
        } else {
          com::tagELEMENTS elements{};
          // Events are asked for by the negated number: typing 7 reads parameter -7.
          const com::HRESULT hr = server->GetSystemParameters(-*number, &elements, &error);
          if (hr == com::S_OK && error == 0)
            shown = QString::asprintf("%d", static_cast<int>(elements.dElements[0]));
        }
      }
      ImpostaValore(r, column, shown);
    }
  }
}

void CDlgValori::OnEsegui() {
  const CString text = mfc::FromQString(m_combo->currentText().left(kMaxIstruzione));
  // Converted to CString and back, so the comparison with the history uses the form the text has
  // after a reload from the file.
  const QString shown = mfc::ToQString(text.Str());
  if (!text.IsEmpty() && !m_storia.contains(shown)) {
    m_storia.prepend(shown);
    while (m_storia.size() > kStoriaMdi) m_storia.removeLast();
    const std::string file = m_pDatiGlobali->m_strPathSistema.Str() + "VosMdi.lst";
    // A new entry moves the others down one place, so all positions are rewritten. A line already
    // in the history keeps its place.
    for (int p = 1; p <= m_storia.size(); ++p)
      win32::WritePrivateProfileString("COMANDI_MDI", ChiaveStoria(p).c_str(),
                                       mfc::FromQString(m_storia[p - 1]), file.c_str());
    m_combo->clear();
    m_combo->addItems(m_storia);
    m_combo->setEditText(shown);
  }
  // An empty line runs nothing and leaves the StringaMDI text as it was.
  if (text.IsEmpty()) return;
  if (IVelomarch* server = m_pDatiGlobali->m_pServer) {
    com::VARIANT none = com::Variant::Double(0.0);
    int error = 0;
    const com::HRESULT hr = server->ExecSubSystemInstruction(
        1, com::Bstr::FromCp1252(text.Str()), com::BSTR(""), 0, 0, &none, 0, 0, &error, -1);
    // A refusal says why (2: the line does not compile), instead of failing unseen.
    if (hr != com::S_OK || error != 0) {
      std::string message =
          mfc::LoadString(error == 2 ? IDS_ISTRUZIONE_ERRATA : IDS_ISTRUZIONE_FALLITA);
      const auto put = [&message](const char* field, const std::string& value) {
        if (const size_t at = message.find(field); at != std::string::npos)
          message.replace(at, 2, value);
      };
      // The number goes in first: an instruction containing "%d", if inserted before it, could
      // receive the number itself.
      put("%d", std::to_string(error));
      put("%s", text.Str());
      mfc::MessageBox(this, message.c_str(), "VelomarchStation", mfc::MB_OK | mfc::MB_ICONWARNING);
    }
  }
  const std::string calvorin = m_pDatiGlobali->m_strPathPartProgramAWL.Str() + "calvorin.ini";
  // Stored even when the server refused the instruction or there is no server, so the line can be
  // corrected next time.
  win32::WritePrivateProfileString("ParametriCiclo", "StringaMDI", text, calvorin.c_str());
}

void CDlgValori::OnCancellaGriglia() {
  if (mfc::MessageBox(this, mfc::LoadString(IDS_CANCELLA_GRIGLIA), "VelomarchStation",
                      mfc::MB_YESNO | mfc::MB_ICONWARNING) != mfc::IDYES)
    return;
  // Only the grid is emptied here; ValDeb.txt keeps the old names until the dialog closes.
  PreparaGriglia();
}

void CDlgValori::Distruggi() {
  m_timer.KillTimer(kTimerValori);
  SalvaValDeb();
  hide();
  // Deletion waits for the event loop, because this may run inside a handler of one of the
  // dialog's own buttons.
  deleteLater();
}
