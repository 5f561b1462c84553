/*
 * Edits the FFT settings of an image window, with a second dialog for the two point spread sizes.
 * There is no working copy: the controls hold the changes until OnOK stores them in the window and
 * the settings file. The tables kEdit and kInterruttore link each control to its place in the
 * window's arrays, and both OnInitDialog and OnOK go through them by index. The second dialog
 * stores its sizes on its own OK, so they stay even if the first is then cancelled.
 */
#include "pages/BLOB/dlg_proprieta_fft.h"

#include <QLabel>
#include <QPushButton>

#include "platform/mfc/grid.h"
#include "platform/mfc/save_dialog.h"

namespace visione {

namespace {
constexpr int kEtichetta = -1;
using F = ParametriFFT;
}  // namespace

CDlgProprietaFFT::CDlgProprietaFFT(CFinestraImmagine& finestra, std::string fileVisione,
                                   QWidget* parent)
    : DialogoVisione(kTemplate, parent),
      finestra_(finestra),
      fileVisione_(std::move(fileVisione)) {}

void CDlgProprietaFFT::BuildForm() {
  SetFormSize(330, 250, "Propriet\xe0 FFT");
  // Takes the control id from kEdit, so an edit is always placed under the id that loading and
  // saving use for that value.
  const auto edit = [this](F::Valore v, const char* testo, int x, int y) {
    AddStatic(kEtichetta, testo, x, y + 2, 45, 8);
    AddEditCorto(kEdit[v], x + 45, y, 40, 12);
  };
  // For radios whose choice has no immediate effect: OnOK reads their state from the controls.
  const auto nulla = [](int) {};
  // The frequency filter.
  AddStatic(kEtichetta, "Filtro frequenziale", 7, 2, 100, 8);
  const std::pair<int, const char*> filtri[4] = {{kPassaBasso, "Passa basso"},
                                                 {kPassaAlto, "Passa alto"},
                                                 {kPassaBanda, "Passa banda"},
                                                 {kEliminaBanda, "Elimina banda"}};
  // The radio's value is its own control id, so the callback can hand it straight to OnFiltro.
  for (int i = 0; i < 4; ++i) {
    AddRadioGruppo(
        filtro_, filtri[i].first, filtri[i].second, filtri[i].first,
        [this](int id) { OnFiltro(id); }, 7, 12 + 11 * i, 70, 10);
  }
  edit(F::R1, "Taglio 1", 80, 12);
  edit(F::R2, "Taglio 2", 80, 26);
  AddCheck(kZona1, "1", 80, 42, 20, 10);
  AddCheck(kZona12, "1-2", 105, 42, 25, 10);
  AddCheck(kZona2, "2", 135, 42, 20, 10);
  // The ids of the "Attiva" boxes are written as numbers and must equal the first five entries of
  // kInterruttore, or their state would be neither loaded nor saved.
  AddCheck(8029, "Attiva", 170, 12, 40, 10);
  // The multiplication by four coefficients.
  edit(F::RA, "Reale A", 7, 62);
  edit(F::IA, "Imm A", 100, 62);
  edit(F::RB, "Reale B", 7, 76);
  edit(F::IB, "Imm B", 100, 76);
  edit(F::RC, "Reale C", 7, 90);
  edit(F::IC, "Imm C", 100, 90);
  edit(F::RD, "Reale D", 7, 104);
  edit(F::ID, "Imm D", 100, 104);
  AddCheck(8030, "Attiva", 200, 62, 40, 10);
  // The threshold of the spectrum.
  edit(F::VTP, "Valore percentuale", 7, 122);
  AddCheck(8031, "Attiva", 200, 122, 40, 10);
  // The matrix filter.
  AddRadioGruppo(matrice_, 8028, "Calcola G=I*F", 0, nulla, 7, 140, 70, 10);
  AddRadioGruppo(matrice_, 8039, "Calcola G=I/F", 1, nulla, 80, 140, 70, 10);
  edit(F::Camera, "Camera", 150, 138);
  AddCheck(8032, "Attiva", 245, 140, 40, 10);
  // The image filter.
  AddButton(kPrendiFiltro, "Prendi immagine filtro", 7, 156, 90, 14, false);
  AddRadioGruppo(immagine_, 8041, "Calcola G=I*F", 0, nulla, 100, 158, 70, 10);
  AddRadioGruppo(immagine_, 8042, "Calcola G=I/F", 1, nulla, 170, 158, 70, 10);
  AddButton(kDefinisciPsf, "Definisci PSF", 7, 174, 90, 14, false);
  connect(Item<QPushButton>(kDefinisciPsf), &QPushButton::clicked, this,
          [this] { OnDefinisciPsf(); });
  AddCheck(8043, "Attiva", 245, 158, 40, 10);
  // The display.
  AddRadioGruppo(display_, 8012, "Display immag. reale", 0, nulla, 7, 194, 90, 10);
  AddRadioGruppo(display_, 8013, "Display trasformata", 1, nulla, 7, 206, 90, 10);
  edit(F::Amp, "Logaritmo modulo", 100, 204);
  AddButton(kSalvaMappa, "Salva mappa ( xls)", 7, 228, 90, 14, false);
  connect(Item<QPushButton>(kSalvaMappa), &QPushButton::clicked, this, [this] { OnSalvaMappa(); });
  AddButton(mfc::IDOK, "OK", 215, 228, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 270, 228, 50, 14, false);
}

bool CDlgProprietaFFT::OnInitDialog() {
  const ParametriFFT& f = finestra_.fft;
  // Radios have one stored flag each, like the check boxes, so they are restored one by one and
  // not through their groups. kInterruttore must have at least as many entries as the window has
  // switches.
  for (size_t i = 0; i < f.interruttori.size(); ++i)
    Spunta(kInterruttore[i], f.interruttori[i] != 0);
  // The checked filter sets its zones over the stored ones.
  for (int id : {kPassaBasso, kPassaAlto, kPassaBanda, kEliminaBanda})
    if (Spuntato(id)) OnFiltro(id);
  // Shows the stored texts, not the numbers, so the edits repeat what was last saved.
  for (size_t i = 0; i < f.testi.size(); ++i) ImpostaEdit(kEdit[i], f.testi[i]);
  return true;
}

// Sets all three zone boxes on each call, so nothing is left over from the previous filter: low
// pass ticks "1-2" and "2", high pass "1", band pass "1" and "2", band reject "1-2". An unchecked
// radio changes nothing. The boxes can still be altered by hand afterwards, and OnOK saves them as
// they stand.
void CDlgProprietaFFT::OnFiltro(int id) {
  if (!Spuntato(id)) return;
  const bool basso = id == kPassaBasso, alto = id == kPassaAlto, banda = id == kPassaBanda;
  Spunta(kZona1, alto || banda);
  Spunta(kZona12, basso || id == kEliminaBanda);
  Spunta(kZona2, basso || banda);
}

void CDlgProprietaFFT::OnOK() {
  ParametriFFT& f = finestra_.fft;
  // Lists each value once. It fixes only the order in which the keys are written, since the same
  // index v picks the edit, the key and the array places.
  static constexpr F::Valore kOrdine[13] = {F::Amp, F::VTP, F::Camera, F::IA, F::IB, F::IC, F::ID,
                                            F::RA,  F::RB,  F::RC,     F::RD, F::R1, F::R2};
  for (F::Valore v : kOrdine) {
    // The text is rebuilt from the number, so "2.50" is kept as 2.5 and written as "2.5". %g
    // limits the text to six significant digits, while valori keeps the number as converted.
    f.valori[v] = AtofC(TestoEdit(kEdit[v]));
    f.testi[v] = FormatoC("%g", f.valori[v]);
    ScriviChiave(kSezioneFFT, kValoriFFT[v], f.testi[v], fileVisione_);
  }
  // Every radio of a group is written, not just the chosen one: with "Passa alto" checked, entry 9
  // (id 8037) becomes 1 and entries 8, 10 and 11 become 0.
  for (size_t i = 0; i < f.interruttori.size(); ++i) {
    f.interruttori[i] = Spuntato(kInterruttore[i]) ? 1 : 0;
    ScriviChiave(kSezioneFFT, kInterruttoriFFT[i], FormatoC("%d", f.interruttori[i]), fileVisione_);
  }
  for (size_t i = 0; i < f.testi.size(); ++i) ImpostaEdit(kEdit[i], f.testi[i]);
  EndDialog(mfc::IDOK);
}

// Gets the same window and file as this dialog, and needs no result back because the sizes are
// stored there directly.
void CDlgProprietaFFT::OnDefinisciPsf() {
  CDlgPointSpreadFunction psf(finestra_, fileVisione_, this);
  psf.DoModal();
}

void CDlgProprietaFFT::OnSalvaMappa() {
  mfc::SaveDialogRequest richiesta;
  richiesta.defaultExtension = ".mfr";
  richiesta.filter = "Part Program file (*.mfr)|*.mfr|Tutti i file (*.*)|*.*|";
  richiesta.flags = mfc::OFN_HIDEREADONLY | mfc::OFN_PATHMUSTEXIST;
  // The map is not written: the name chosen is not used.
  mfc::RunSaveDialog(this, richiesta);
}

CDlgPointSpreadFunction::CDlgPointSpreadFunction(CFinestraImmagine& finestra,
                                                 std::string fileVisione, QWidget* parent)
    : DialogoVisione(kTemplate, parent),
      finestra_(finestra),
      fileVisione_(std::move(fileVisione)) {}

void CDlgPointSpreadFunction::BuildForm() {
  SetFormSize(270, 300, "Point Spread Function");
  AddStatic(kEtichetta, "Numero righe", 7, 9, 60, 8);
  // Ids 8041 and 8042 also name two radios of the first dialog; they do not clash because each
  // dialog looks up its own controls.
  AddEditCorto(kRighe, 70, 7, 40, 12);
  AddStatic(kEtichetta, "Numero colonne", 7, 25, 60, 8);
  AddEditCorto(kColonne, 70, 23, 40, 12);
  AddButton(mfc::IDOK, "OK", 150, 7, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 150, 25, 50, 14, false);
}

bool CDlgPointSpreadFunction::OnInitDialog() {
  const ParametriFFT& f = finestra_.fft;
  ImpostaEdit(kColonne, f.testiPsf[F::Colonne]);
  ImpostaEdit(kRighe, f.testiPsf[F::Righe]);
  // The grid is made once and reused if the dialog is initialised again. As a child of the dialog
  // it is deleted by Qt along with it.
  if (!griglia_) {
    griglia_ = new mfc::GridCtrl(this);
    mfc::SetDlgCtrlID(griglia_, kGriglia);
    // QRect built from two points includes both corners, so the grid is 390 by 310 pixels; these
    // are not dialog units.
    griglia_->setGeometry(QRect(QPoint(5, 100), QPoint(394, 409)));
    griglia_->setFrameShape(QFrame::Box);
    griglia_->setFocusPolicy(Qt::StrongFocus);
    griglia_->SetBackground(QColor(255, 255, 192));
    griglia_->SetRowCount(11);
    griglia_->SetColumnCount(4);
    griglia_->SetFixedRowCount(1);
    griglia_->SetFixedColumnCount(1);
    // Qt keeps a child added to an already visible widget hidden until it is shown.
    griglia_->show();
  }
  RiempiGriglia();
  return true;
}

// Needs the grid to exist, so it is called after the creation above. It rewrites the same cells
// each time and can be repeated. Rows 1 to 9 get a number; the sizes typed in the edits do not
// change the table.
void CDlgPointSpreadFunction::RiempiGriglia() {
  static constexpr int kLarghezze[4] = {40, 66, 66, 66};
  for (int c = 0; c < 4; ++c) griglia_->SetColumnWidth(c, kLarghezze[c]);
  griglia_->setRowHeight(0, 24);
  for (int r = 1; r <= 9; ++r) {
    griglia_->setRowHeight(r, 22);
    griglia_->SetItemText(r, 0, FormatoC("%d", r));
  }
  static constexpr const char* kTitoli[4] = {"Sale", "Auto", "Moto", "Piani"};
  for (int c = 0; c < 4; ++c) griglia_->SetItemText(0, c, kTitoli[c]);
  // A fixed sample table: no cell is edited.
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 4; ++c) griglia_->SetItemReadOnly(r, c);
}

void CDlgPointSpreadFunction::OnOK() {
  ParametriFFT& f = finestra_.fft;
  // The two keys differ in length, but both decay to const char* inside std::tuple, which gives
  // the list a single element type.
  for (auto [indice, id, chiave] : {std::tuple{F::Colonne, kColonne, "ValoreFFTColonne"},
                                    std::tuple{F::Righe, kRighe, "ValoreFFTRighe"}}) {
    // The number is stored first and the text made from it, so the edit's original spelling is not
    // kept: "007" becomes 7 and is written as "7".
    f.psf[indice] = AtoiC(TestoEdit(id));
    f.testiPsf[indice] = FormatoC("%d", f.psf[indice]);
    ScriviChiave(kSezioneFFT, chiave, f.testiPsf[indice], fileVisione_);
  }
  EndDialog(mfc::IDOK);
}

}  // namespace visione
