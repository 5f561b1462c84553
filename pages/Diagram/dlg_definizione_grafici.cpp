/*
 * Edits the page's chart settings on a private copy. OnInitDialog takes the copy through
 * m_pPagina, which the caller sets before DoModal, and fills the controls from it; the click and
 * change handlers then write to m_copia alone. OnOK assigns the copy back to the page, so leaving
 * by Cancel changes nothing there. The id tables at the top tie controls to stored values, and
 * building, filling and clicking all go through them, so a new button or box starts with its table
 * row.
 */
#include "pages/Diagram/dlg_definizione_grafici.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <cstdio>
#include <cstdlib>

#include "hmibase/impostazioni.h"
#include "platform/mfc/resources.h"

namespace {

// The trace check boxes and the trace position each sets.
constexpr std::pair<int, int> kCheck[] = {{5000, 0}, {5001, 1}, {5002, 2}, {5003, 3},
                                          {5004, 4}, {5008, 6}, {5007, 7}, {5005, 5}};
// The radio groups: the ids and the values they store.
constexpr int kTrigger[4][2] = {{5020, 0}, {5012, 1}, {5013, 2}, {5014, 3}};
// Row i belongs to trigger source i, like kSoglie[i] and kTrigger[i + 1]. In each pair the first
// button is ">=" and stores 0, the second is "<=" and stores 1.
constexpr int kMagMin[3][2][2] = {
    {{5018, 0}, {5019, 1}}, {{5021, 0}, {5022, 1}}, {{5023, 0}, {5024, 1}}};
// The stored value is also the mode CalcolaBode receives: 2 asks for the magnitude, 1 for the
// phase, and 0 keeps the chart in time.
constexpr int kFFT[3][2] = {{5027, 0}, {5025, 1}, {5026, 2}};
constexpr int kSoglie[3] = {5015, 5016, 5017};

std::string Testo(QLineEdit* e) { return e->text().left(60).toStdString(); }

}  // namespace

CDefinizioneGrafici::CDefinizioneGrafici(QWidget* parent) : mfc::Dialog(27007, parent) {}

QCheckBox* CDefinizioneGrafici::AddCheck(int id, const char* testo, int x, int y, int w, int h) {
  auto* c = new QCheckBox(Text(id, testo), this);
  mfc::SetDlgCtrlID(c, id);
  c->setGeometry(mfc::DluRect(x, y, w, h));
  // Qt raises clicked for the user's clicks but not for setChecked, so filling the boxes in
  // OnInitDialog does not come back through ClickCheck.
  connect(c, &QCheckBox::clicked, this, [this, id] { ClickCheck(id); });
  return c;
}

void CDefinizioneGrafici::BuildForm() {
  SetFormSize(330, 250, "Definizione grafici");
  auto gruppo = [&](int id, const char* testo, int x, int y, int w, int h) {
    auto* g = new QGroupBox(Text(id, testo), this);
    g->setGeometry(mfc::DluRect(x, y, w, h));
    // Frames and controls are siblings under the dialog; at the bottom of the stack a frame cannot
    // cover a control or take its clicks.
    g->lower();
  };
  // In the order of kCheck's rows, not of the trace positions: the sixth name goes with box 5008
  // and trace 6.
  const char* nomi[] = {
      "Posizione reale",  "Posizione teorica",     "Errore", "Velocità reale", "Acc. reale",
      "Velocità teorica", "Accelerazione teorica", "Comando"};
  for (int i = 0; i < 8; ++i) {
    AddCheck(kCheck[i].first, nomi[i], 30, 10 + 14 * i, 90, 11);
    // The trace's colour beside it: bitmap 5002 + its position, from the page's resources.
    const mfc::ResourceModule* risorse = mfc::AfxGetResourceHandle();
    // The bitmap number follows the trace position, so the sixth row (trace 6) takes bitmap 5008.
    // Without a resource module or bitmap the row just has no colour sample.
    const QImage bitmap = risorse ? risorse->Bitmap(5002 + kCheck[i].second) : QImage();
    if (!bitmap.isNull()) {
      auto* immagine = new QLabel(this);
      immagine->setPixmap(QPixmap::fromImage(bitmap));
      immagine->setGeometry(mfc::DluRect(8, 10 + 14 * i, 18, 11));
    }
  }
  auto edit = [&](int id, int x, int y, int w) {
    QLineEdit* e = AddEdit(id, x, y, w, 12);
    // Unlike clicked, textChanged also fires on setText, so filling a field in OnInitDialog runs
    // CambioEdit and parses the shown text back into m_copia.
    connect(e, &QLineEdit::textChanged, this, [this, id] { CambioEdit(id); });
  };
  edit(kIdMediaAR, 122, 66, 30);
  gruppo(1, "Asse", 165, 5, 160, 30);
  auto* combo = new QComboBox(this);
  mfc::SetDlgCtrlID(combo, kIdCombo);
  combo->setGeometry(mfc::DluRect(172, 15, 146, 14));
  // The activated signal reports the user's choice only; the setCurrentIndex call in OnInitDialog
  // does not raise it.
  connect(combo, &QComboBox::activated, this, [this] { CambioCombo(); });
  gruppo(2, "Tempo acquisizione in milli secondi", 165, 38, 160, 28);
  edit(kIdCampionatura, 172, 49, 60);
  gruppo(3, "Dominio del tempo ( millisecondi )", 165, 69, 160, 28);
  AddStatic(-1, "da :", 172, 82, 20, 10);
  edit(kIdTempoDa, 192, 80, 45);
  AddStatic(-1, "a:", 242, 82, 15, 10);
  edit(kIdTempoA, 258, 80, 45);
  gruppo(4, "Dominio delle  frequenze ( Hz )", 165, 100, 160, 28);
  AddStatic(-1, " da :", 172, 113, 20, 10);
  edit(kIdFrequenzaDa, 192, 111, 45);
  AddStatic(-1, " a::", 242, 113, 15, 10);
  edit(kIdFrequenzaA, 258, 111, 45);
  gruppo(5, "Trigger", 5, 130, 320, 70);
  const char* sorgenti[] = {"Pos.reale (mm)", "Pos.teorica  (mm)", "Comando (unità)"};
  auto radio = [&](int id, const char* testo, int x, int y, int w) {
    QRadioButton* r = AddRadio(id, testo, x, y, w, 11);
    // All these buttons share one parent, which Qt would treat as a single exclusive group:
    // picking a domain would clear the trigger. ClickRadio does the clearing group by group
    // instead.
    r->setAutoExclusive(false);  // each group keeps its own state
    connect(r, &QRadioButton::clicked, this, [this, id] { ClickRadio(id); });
  };
  for (int i = 0; i < 3; ++i) {
    const int y = 142 + 14 * i;
    // Offset by one because kTrigger[0] is the "no trigger" button, placed on its own below.
    radio(kTrigger[i + 1][0], sorgenti[i], 12, y, 80);
    edit(kSoglie[i], 95, y, 60);
    radio(kMagMin[i][0][0], ">=", 165, y, 30);
    radio(kMagMin[i][1][0], "<=", 200, y, 30);
  }
  radio(kTrigger[0][0], "Nessun trigger", 240, 142, 80);
  radio(kFFT[0][0], "Dominio del tempo", 5, 206, 100);
  radio(kFFT[1][0], "Dominio delle frequenze (Fase)", 110, 206, 110);
  radio(kFFT[2][0], "Dominio delle frequenze (Modulo)", 220, 206, 110);
  AddButton(mfc::IDOK, "OK", 200, 228, 55, 14, true);
  AddButton(mfc::IDCANCEL, "Cancel", 262, 228, 55, 14, false);
}

void CDefinizioneGrafici::Radio(int id, bool scelto) {
  // Since setChecked does not raise clicked, ClickRadio can call this without calling itself
  // again.
  if (auto* r = Item<QRadioButton>(id)) r->setChecked(scelto);
}

bool CDefinizioneGrafici::OnInitDialog() {
  if (!m_pPagina) return true;
  // The copy comes first: the controls below are filled from it, and the edit fields' callbacks
  // already write into it while they are being filled.
  m_copia = m_pPagina->Impostazioni();
  for (const auto& [id, t] : kCheck)
    Item<QCheckBox>(id)->setChecked(m_copia.grafici[static_cast<size_t>(t)] != 0);
  auto* combo = Item<QComboBox>(kIdCombo);
  combo->clear();
  for (const std::string& a : m_pPagina->Assi()) combo->addItem(QString::fromStdString(a));
  combo->model()->sort(0);  // a sorted combo
  // An unset axis becomes the first in the server's order, not in the sorted one: with "Y", "X" it
  // is Y, although the combo lists X first.
  if (m_copia.asse.empty() && !m_pPagina->Assi().empty()) m_copia.asse = m_pPagina->Assi()[0];
  // Looked up after the sort, which moves the indices. A name not in the list gives -1, so nothing
  // is selected and m_copia keeps the name.
  combo->setCurrentIndex(combo->findText(QString::fromStdString(m_copia.asse)));
  auto intero = [&](int id, long v) {
    char t[32];
    std::snprintf(t, sizeof t, "%ld", v);
    Item<QLineEdit>(id)->setText(t);
  };
  intero(kIdCampionatura, m_copia.tempoCampionatura);
  intero(kIdTempoDa, m_copia.tempoDA);
  intero(kIdTempoA, m_copia.tempoA);
  intero(kIdFrequenzaDa, m_copia.frequenzaDA);
  intero(kIdFrequenzaA, m_copia.frequenzaA);
  intero(kIdMediaAR, m_copia.mediaAR);
  for (int i = 0; i < 3; ++i) {
    char t[64];
    std::snprintf(t, sizeof t, "%lg", m_copia.trigger[static_cast<size_t>(i)]);
    Item<QLineEdit>(kSoglie[i])->setText(t);
  }
  // A value outside a group's set sets none of its buttons.
  for (const auto& r : kTrigger) Radio(r[0], m_copia.flagTrigger == r[1]);
  for (int i = 0; i < 3; ++i)
    for (const auto& r : kMagMin[i]) Radio(r[0], m_copia.magMin[static_cast<size_t>(i)] == r[1]);
  for (const auto& r : kFFT) Radio(r[0], m_copia.flagFFT == r[1]);
  return true;
}

void CDefinizioneGrafici::ClickCheck(int id) {
  for (const auto& [c, t] : kCheck)
    if (c == id) m_copia.grafici[static_cast<size_t>(t)] = Item<QCheckBox>(id)->isChecked() ? 1 : 0;
}

void CDefinizioneGrafici::ClickRadio(int id) {
  // Membership is checked before anything changes, so a click leaves the other groups alone: 5013
  // stores 2 in flagTrigger and touches neither the comparisons nor the domain. Setting the
  // clicked button again matters too, because without auto-exclusion a second click on a chosen
  // button would switch it off.
  auto gruppo = [&](const int(*g)[2], size_t n, long* valore) {
    bool trovato = false;
    for (size_t i = 0; i < n; ++i) trovato |= g[i][0] == id;
    if (!trovato) return;
    for (size_t i = 0; i < n; ++i) {
      Radio(g[i][0], g[i][0] == id);
      if (g[i][0] == id) *valore = g[i][1];
    }
  };
  gruppo(kTrigger, 4, &m_copia.flagTrigger);
  for (size_t i = 0; i < 3; ++i) gruppo(kMagMin[i], 2, &m_copia.magMin[i]);
  gruppo(kFFT, 3, &m_copia.flagFFT);
}

void CDefinizioneGrafici::CambioEdit(int id) {
  const std::string t = Testo(Item<QLineEdit>(id));
  // atol stops at the first character that is not part of a whole number: "12.7" gives 12, and an
  // empty field gives 0.
  const long intero = std::atol(t.c_str());
  switch (id) {
    case kIdCampionatura:
      m_copia.tempoCampionatura = intero;
      return;
    case kIdTempoDa:
      m_copia.tempoDA = intero;
      return;
    case kIdTempoA:
      m_copia.tempoA = intero;
      return;
    case kIdFrequenzaDa:
      m_copia.frequenzaDA = intero;
      return;
    case kIdFrequenzaA:
      m_copia.frequenzaA = intero;
      return;
    case kIdMediaAR:
      m_copia.mediaAR = intero;
      return;
    default:
      // The thresholds keep their decimals, so they are parsed from the text and not from the
      // whole number above. An id found in no table changes nothing.
      for (size_t i = 0; i < 3; ++i)
        if (kSoglie[i] == id) m_copia.trigger[i] = NumeroDecimale(t);
  }
}

void CDefinizioneGrafici::CambioCombo() {
  const std::string nome = Item<QComboBox>(kIdCombo)->currentText().toStdString();
  // The copy takes a name only if it is in the server's list; otherwise, or without a page, the
  // former axis stays.
  for (const std::string& a : m_pPagina ? m_pPagina->Assi() : std::vector<std::string>{})
    if (a == nome) m_copia.asse = nome;
}

void CDefinizioneGrafici::OnOK() {
  if (m_pPagina) {
    ImpostazioniDiagramma& p = m_pPagina->Impostazioni();
    // The settings file may hold any number as a flag; a 5 goes back to the page as 1.
    for (int& g : m_copia.grafici) g = g != 0 ? 1 : 0;
    p = m_copia;
  }
  EndDialog(mfc::IDOK);
}
