/*
 * Shows the pattern matching model and lets the operator load, save and tune it. The library holds
 * the template and the numbered parameters: those changes reach it at once, and the list is then
 * read back from it. The two angles and the minimum score are different, staying in the edits
 * until OnOK stores them in the page's image window and in the vision file. The model is drawn at
 * the first paint and again after a load.
 */
#include "pages/BLOB/dlg_parametri_pm.h"

#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <utility>
#include <vector>

#include "hmibase/file_selection.h"
#include "pages/BLOB/pagina_visione.h"
#include "platform/mfc/device_context.h"
#include "platform/mfc/sys_colors.h"
#include "platform/win32/path_map.h"

namespace visione {

namespace {
// The id shared by the labels, which no code here looks up.
constexpr int kEtichetta = -1;
}  // namespace

void CVistaModello::MostraModello(const uint8_t* pixel, int w, int h) {
  // An unusable picture leaves the view as it was.
  if (!pixel || w <= 0 || h <= 0) return;
  // Rows padded to four bytes, as a device-independent bitmap keeps them.
  const int passo = (w + 3) / 4 * 4;
  // A width of 5 gives rows of 8 bytes, the last three left at zero; the source rows come packed,
  // w bytes apart.
  std::vector<uint8_t> righe(static_cast<size_t>(passo) * static_cast<size_t>(h), 0);
  for (int y = 0; y < h; ++y) {
    std::copy_n(pixel + static_cast<size_t>(y) * static_cast<size_t>(w), w,
                righe.begin() + static_cast<std::ptrdiff_t>(y) * passo);
  }
  // Created at the first model with the view's size then, and reused with that size afterwards; a
  // view without extent still gets one pixel.
  if (!memoria_.IsCreate()) memoria_.Create(std::max(1, width()), std::max(1, height()));
  static const std::array<uint32_t, 256> kGrigi = [] {
    std::array<uint32_t, 256> g{};
    // Each grey repeats its level in the three colour bytes: 128 becomes 0x808080.
    for (uint32_t i = 0; i < 256; ++i) g[i] = i << 16 | i << 8 | i;
    return g;
  }();
  mfc::DeviceContext dc(memoria_);
  const int cw = memoria_.Image().width(), ch = memoria_.Image().height();
  // Clears the previous model, which a smaller one would not cover.
  dc.FillRect({0, 0, cw, ch}, mfc::GetSysColor(mfc::COLOR_BTNFACE));
  // Bottom-up: the first row lands at the bottom.
  const mfc::DibBits dib{righe.data(), w, h, passo, kGrigi.data()};
  // A model larger than the view gets negative offsets, so its middle stays in the middle of the
  // view.
  dc.SetDIBitsToDevice((cw - w) / 2, (ch - h) / 2, w, h, dib, 0, 0);
  dc.SelectPen(mfc::LogPen{mfc::PS_SOLID, 1, RGB(255, 0, 0)});
  dc.MoveTo(cw / 2 - 5, ch / 2);
  // LineTo leaves out its end point, so + 6 draws up to + 5 and the cross has equal arms of five
  // pixels about the centre.
  dc.LineTo(cw / 2 + 6, ch / 2);
  dc.MoveTo(cw / 2, ch / 2 - 5);
  dc.LineTo(cw / 2, ch / 2 + 6);
  flagImmagine = true;
  update();
}

void CVistaModello::paintEvent(QPaintEvent*) {
  // Until a model has been drawn there is no bitmap to copy.
  if (!flagImmagine) return;
  QPainter p(this);
  memoria_.BitBlt(p, 0, 0);
}

CDlgParametriPM::CDlgParametriPM(CPaginaVisione& pagina, QWidget* parent)
    : DialogoVisione(kTemplate, parent), pagina_(pagina) {}

void CDlgParametriPM::BuildForm() {
  SetFormSize(420, 250, "Parametri Pattern Matching");
  vistaModello_ = new CVistaModello(this);
  vistaModello_->setGeometry(mfc::DluRect(7, 7, 209, 156));
  mfc::SetDlgCtrlID(vistaModello_, kVista);
  // Makes a button and ties its click to a method of this dialog; the button must be added first,
  // since it is then found by its id.
  const auto bottone = [this](int id, const char* testo, int x, int y,
                              void (CDlgParametriPM::*f)()) {
    AddButton(id, testo, x, y, 90, 14, false);
    connect(Item<QPushButton>(id), &QPushButton::clicked, this, [this, f] { (this->*f)(); });
  };
  bottone(kApprendi, "Apprendi immagine", 7, 170, &CDlgParametriPM::OnApprendiImmagine);
  bottone(kCarica, "Carica immagine", 7, 188, &CDlgParametriPM::OnCaricaImmagine);
  bottone(kSalva, "Salva immagine", 7, 206, &CDlgParametriPM::OnSalvaImmagine);
  const auto edit = [this](int id, const char* testo, int x, int y) {
    AddStatic(kEtichetta, testo, x, y + 2, 50, 8);
    return AddEditCorto(id, x + 50, y, 50, 12);
  };
  edit(kMinScore, "Min. Score", 110, 170);
  edit(kAngoloIniziale, "Angolo iniziale", 110, 186);
  edit(kAngoloFinale, "Angolo finale", 110, 202);
  lista_ = AddReportList(kLista, 225, 7, 188, 156);
  connect(lista_, &QTreeWidget::itemDoubleClicked, this, [this] { OnDblclkLista(); });
  // Read-only, so the parameter's number comes from a double click on the list and not from
  // typing.
  edit(kParametro, "Parametro", 225, 170)->setReadOnly(true);
  edit(kValore, "Valore", 225, 186);
  bottone(kImposta, "Imposta valore", 330, 170, &CDlgParametriPM::OnImpostaValore);
  bottone(kDefault, "Carica parametri default", 330, 188,
          &CDlgParametriPM::OnCaricaParametriDefault);
  AddButton(mfc::IDOK, "OK", 310, 228, 50, 14, true);
  AddButton(mfc::IDCANCEL, "Annulla", 365, 228, 50, 14, false);
}

bool CDlgParametriPM::OnInitDialog() {
  lista_->setColumnCount(3);
  lista_->setHeaderLabels({mfc::ToQString(pagina_.CaricaStringa(14).Str()),
                           mfc::ToQString(pagina_.CaricaStringa(15).Str()),
                           mfc::ToQString(pagina_.CaricaStringa(16).Str())});
  lista_->header()->setDefaultAlignment(Qt::AlignLeft);
  lista_->setColumnWidth(0, 60);
  lista_->setColumnWidth(1, 90);
  lista_->setColumnWidth(2, 160);
  // The columns must exist before the rows are filled. The three edits then start from the image
  // window's current settings.
  RiempiLista();
  const ParametriPM& pm = pagina_.FinestraImmagine()->pm;
  ImpostaEdit(kAngoloIniziale, FormatoC("%.3lf", pm.AngoloIniziale));
  ImpostaEdit(kAngoloFinale, FormatoC("%.3lf", pm.AngoloFinale));
  ImpostaEdit(kMinScore, FormatoC("%.3lf", pm.MinScore));
  return true;
}

void CDlgParametriPM::RiempiLista() {
  const LibreriaVisione& lib = pagina_.FinestraImmagine()->Libreria();
  // The first call creates the rows; later ones rewrite just the value column, which keeps the
  // selection. Parameter n is found at row n - 1, so the list must stay in number order.
  const bool vuota = lista_->topLevelItemCount() == 0;
  for (int n = 1; n <= kParametri; ++n) {
    double valore = 0;
    // Cleared for each parameter, so no name or value is carried over from the row before.
    char nome[64] = {};
    lib.PMGetParameter(n, &valore, nome);
    const QString testo = mfc::ToQString(FormatoC("%.3lf", valore));
    if (vuota) {
      auto* riga = new QTreeWidgetItem(lista_);
      riga->setText(0, mfc::ToQString(FormatoC("%d", n)));
      riga->setText(1, testo);
      riga->setText(2, mfc::ToQString(nome));
    } else if (QTreeWidgetItem* riga = lista_->topLevelItem(n - 1)) {
      riga->setText(1, testo);
    }
  }
}

void CDlgParametriPM::paintEvent(QPaintEvent* e) {
  OnPaint();
  DialogoVisione::paintEvent(e);
}

void CDlgParametriPM::OnPaint() {
  if (flagModelloMostrato) return;
  // Raised before drawing, so later paints do not fetch the template again.
  flagModelloMostrato = true;
  MostraModello();
}

void CDlgParametriPM::MostraModello() {
  int w = 0, h = 0;
  const uint8_t* pixel = pagina_.FinestraImmagine()->Libreria().PMGetTemplateImage(&w, &h);
  // With no template in the library the view stays as it is.
  if (pixel) vistaModello_->MostraModello(pixel, w, h);
}

void CDlgParametriPM::OnCaricaImmagine() {
  CFileSelection scelta(false, pagina_.DatiGlobali(), nullptr);
  scelta.AddFileType("BMP file (*.BMP)|.BMP");
  // Leaving the chooser without OK, or a path that cannot be mapped, ends here with the template
  // untouched.
  if (scelta.DoModal() != mfc::IDOK) return;
  // The chooser answers in Windows form; the library opens host paths.
  const win32::MappedPath file = win32::MapWindowsPath(scelta.GetPathName().Str());
  if (!file.ok) return;
  pagina_.FinestraImmagine()->Libreria().PMLoadTemplate(file.hostPath.c_str());
  // The picture is asked from the library again, so the view shows the template it holds.
  MostraModello();
}

void CDlgParametriPM::OnSalvaImmagine() {
  const std::optional<std::string> file = ChiediFileBmp(this);
  // The save dialog already gives a host path, so nothing is mapped here; without a file nothing
  // is saved.
  if (file) pagina_.FinestraImmagine()->Libreria().PMSaveTemplate(file->c_str());
}

// Copies the defaults over the current parameters one by one; it acts at once and is not undone by
// Annulla.
void CDlgParametriPM::OnCaricaParametriDefault() {
  const LibreriaVisione& lib = pagina_.FinestraImmagine()->Libreria();
  for (int n = 1; n <= kParametri; ++n) {
    double valore = 0;
    char nome[64] = {};
    lib.PMGetDefaultParameter(n, &valore, nome);
    lib.PMSetParameter(n, valore);
  }
  RiempiLista();
}

void CDlgParametriPM::OnImpostaValore() {
  // The number goes to the library unchecked: the library refuses what it does not know.
  pagina_.FinestraImmagine()->Libreria().PMSetParameter(AtoiC(TestoEdit(kParametro)),
                                                        AtofC(TestoEdit(kValore)));
  // Reading back shows the value the library kept, so a refused one does not stay in the list.
  RiempiLista();
}

void CDlgParametriPM::OnDblclkLista() {
  const QList<QTreeWidgetItem*> scelte = lista_->selectedItems();
  // A double click with no row selected leaves both edits alone.
  if (scelte.isEmpty()) return;
  ImpostaEdit(kParametro, mfc::FromQString(scelte.first()->text(0)).Str());
  ImpostaEdit(kValore, mfc::FromQString(scelte.first()->text(1)).Str());
}

void CDlgParametriPM::OnApprendiImmagine() {
  // The dialog closes with IDOK as for the OK button, so this flag is what tells the caller to
  // learn a new model. It is raised before OnOK ends the dialog.
  flagApprendi = true;
  OnOK();
}

void CDlgParametriPM::OnOK() {
  ParametriPM& pm = pagina_.FinestraImmagine()->pm;
  // An edit without a number stores 0.
  pm.AngoloIniziale = AtofC(TestoEdit(kAngoloIniziale));
  pm.AngoloFinale = AtofC(TestoEdit(kAngoloFinale));
  pm.MinScore = AtofC(TestoEdit(kMinScore));
  // Put in order before saving, so the window and the file agree: 30 and -30 are kept as -30 and
  // 30.
  if (pm.AngoloIniziale > pm.AngoloFinale) std::swap(pm.AngoloIniziale, pm.AngoloFinale);
  const std::string& file = pagina_.NomeFileVisione();
  // The file gets three decimals while pm keeps the number as typed: 1.23456 is written as 1.235.
  ScriviChiave(kSezionePM, "AngoloIniziale", FormatoC("%.3lf", pm.AngoloIniziale), file);
  ScriviChiave(kSezionePM, "AngoloFinale", FormatoC("%.3lf", pm.AngoloFinale), file);
  ScriviChiave(kSezionePM, "MinScore", FormatoC("%.3lf", pm.MinScore), file);
  EndDialog(mfc::IDOK);
}

}  // namespace visione
