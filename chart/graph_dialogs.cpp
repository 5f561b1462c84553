#include "chart/graph_dialogs.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <cmath>
#include <optional>

#include "chart/module.h"
#include "chart/subclass.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

// The range check of the scale edits: the single-precision 1e30, widened.
constexpr double kScaleLimit = 1.0000000150474662e30;

void ShowTrimmed(QLineEdit* edit, double value) {
  char text[64];
  FormatTrimmed(text, value);
  edit->setText(text);
}

// The edit's number; none (the dialog stays open) for a text that is no number in range.
std::optional<double> ReadNumber(const QLineEdit* edit) {
  bool ok = false;
  const double v = edit ? edit->text().trimmed().toDouble(&ok) : 0;
  if (!ok || !std::isfinite(v) || v < -kScaleLimit || v > kScaleLimit) return std::nullopt;
  return v;
}

void Warn(QWidget* dialog, int message) {
  mfc::MessageBox(dialog, mfc::CString(LoadResString(message)), mfc::CString(LoadResString(28060)),
                  mfc::MB_ICONWARNING);
}

}  // namespace

int CGraphDialog::DoModal() {
  // Templates and texts are the host's: its module current while the dialog runs.
  mfc::ResourceScope host(mfc::AfxGetResourceHandle());
  return mfc::Dialog::DoModal();
}

CSetScaleDialog::CSetScaleDialog(QWidget* parent, double x0, double x1, double y0, double y1,
                                 bool positiveX, bool positiveY)
    : CGraphDialog(28034, parent),
      initialX(x0),
      finalX(x1),
      initialY(y0),
      finalY(y1),
      positiveX_(positiveX),
      positiveY_(positiveY) {}

void CSetScaleDialog::BuildForm() {
  SetFormSize(142, 119, "Set Scale");
  AddStatic(-1, "&Horizontal", 7, 4, 128, 8);
  AddStatic(-1, "&Initial X", 14, 16, 50, 8);
  AddEdit(28015, 70, 14, 60, 12);
  AddStatic(-1, "&Final X", 14, 32, 50, 8);
  AddEdit(28011, 70, 30, 60, 12);
  AddStatic(-1, "&Vertical", 7, 50, 128, 8);
  AddStatic(-1, "I&nitial Y", 14, 62, 50, 8);
  AddEdit(28016, 70, 60, 60, 12);
  AddStatic(-1, "Fin&al Y", 14, 78, 50, 8);
  AddEdit(28012, 70, 76, 60, 12);
  AddButton(mfc::IDOK, "&OK", 14, 98, 50, 14, true);
  AddButton(mfc::IDCANCEL, "&Cancel", 78, 98, 50, 14, false);
}

bool CSetScaleDialog::OnInitDialog() {
  const struct {
    int id;
    double value;
  } edits[] = {{28015, initialX}, {28011, finalX}, {28016, initialY}, {28012, finalY}};
  for (const auto& e : edits) {
    auto* edit = Item<QLineEdit>(e.id);
    ShowTrimmed(edit, e.value);
    SubclassNumericEdit(edit);
  }
  return true;
}

void CSetScaleDialog::OnOK() {
  const std::optional<double> x0 = ReadNumber(Item<QLineEdit>(28015)),
                              x1 = ReadNumber(Item<QLineEdit>(28011)),
                              y0 = ReadNumber(Item<QLineEdit>(28016)),
                              y1 = ReadNumber(Item<QLineEdit>(28012));
  if (!x0 || !x1 || !y0 || !y1) return;
  if (!(*x0 < *x1) || !(*y0 < *y1)) return Warn(this, 28053);
  if (positiveX_ && *x0 < 0) return Warn(this, 28058);
  if (positiveY_ && *y0 < 0) return Warn(this, 28059);
  initialX = *x0, finalX = *x1, initialY = *y0, finalY = *y1;
  EndDialog(mfc::IDOK);
}

CSetPolarScaleDialog::CSetPolarScaleDialog(QWidget* parent, double minR, double maxR, bool positive)
    : CGraphDialog(28035, parent), minRadius(minR), maxRadius(maxR), positive_(positive) {}

void CSetPolarScaleDialog::BuildForm() {
  SetFormSize(149, 71, "Set Polar Scale");
  AddStatic(-1, "&Polar Graph", 7, 4, 135, 8);
  AddStatic(-1, "Mi&nimum Radius", 14, 16, 60, 8);
  AddEdit(28024, 80, 14, 60, 12);
  AddStatic(-1, "Ma&ximum Radius", 14, 32, 60, 8);
  AddEdit(28022, 80, 30, 60, 12);
  AddButton(mfc::IDOK, "&OK", 20, 50, 50, 14, true);
  AddButton(mfc::IDCANCEL, "&Cancel", 80, 50, 50, 14, false);
}

bool CSetPolarScaleDialog::OnInitDialog() {
  ShowTrimmed(Item<QLineEdit>(28024), minRadius);
  ShowTrimmed(Item<QLineEdit>(28022), maxRadius);
  SubclassNumericEdit(Item<QLineEdit>(28024));
  SubclassNumericEdit(Item<QLineEdit>(28022));
  return true;
}

void CSetPolarScaleDialog::OnOK() {
  const std::optional<double> lo = ReadNumber(Item<QLineEdit>(28024)),
                              hi = ReadNumber(Item<QLineEdit>(28022));
  if (!lo || !hi) return;
  if (!(*lo < *hi)) return Warn(this, 28054);
  if (positive_ && *lo < 0) return Warn(this, 28057);
  minRadius = *lo, maxRadius = *hi;
  EndDialog(mfc::IDOK);
}

CPrintNotesDialog::CPrintNotesDialog(QWidget* parent) : CGraphDialog(28072, parent) {}

void CPrintNotesDialog::BuildForm() {
  SetFormSize(266, 133, "Print Notes");
  AddStatic(-1, "Heading:", 7, 7, 50, 8);
  AddEdit(28073, 60, 5, 199, 12)->setMaxLength(64);
  date_ = new QCheckBox(Text(28074, "Print Date"), this);
  mfc::SetDlgCtrlID(date_, 28074);
  date_->setGeometry(mfc::DluRect(60, 21, 100, 10));
  AddStatic(-1, "Annotations:", 7, 36, 60, 8);
  notes_ = new QPlainTextEdit(this);
  mfc::SetDlgCtrlID(notes_, 28072);
  notes_->setGeometry(mfc::DluRect(7, 46, 252, 60));
  AddButton(mfc::IDOK, "&Print", 60, 112, 60, 14, true);
  AddButton(mfc::IDCANCEL, "&Cancel", 146, 112, 60, 14, false);
}

bool CPrintNotesDialog::OnInitDialog() {
  Item<QLineEdit>(28073)->setText(QString::fromStdString(heading));
  notes_->setPlainText(QString::fromStdString(annotations));
  date_->setChecked(printDate != 0);
  return true;
}

void CPrintNotesDialog::OnOK() {
  heading = Item<QLineEdit>(28073)->text().left(64).toStdString();
  annotations = notes_->toPlainText().left(1024).toStdString();
  printDate = date_->isChecked() ? 1 : 0;
  EndDialog(mfc::IDOK);
}

int CGraphHookDef::AskScale(CGraph* graph, QWidget* parent, double& xFrom, double& xTo,
                            double& yFrom, double& yTo) {
  if (graph == nullptr) return 0;
  QPointer<QWidget> alive(parent);
  CSetScaleDialog dialog(parent, xFrom, xTo, yFrom, yTo, graph->HasStyle(GS_POSITIVE_X),
                         graph->HasStyle(GS_POSITIVE_Y));
  if (dialog.DoModal() != mfc::IDOK || (parent != nullptr && alive == nullptr)) return 0;
  xFrom = dialog.initialX, xTo = dialog.finalX, yFrom = dialog.initialY, yTo = dialog.finalY;
  return 1;
}

int CGraphHookDef::AskPolarScale(CGraph* graph, QWidget* parent, double& minRadius,
                                 double& maxRadius) {
  if (graph == nullptr) return 0;
  QPointer<QWidget> alive(parent);
  CSetPolarScaleDialog dialog(parent, minRadius, maxRadius, graph->HasStyle(GS_POSITIVE_Y));
  if (dialog.DoModal() != mfc::IDOK || (parent != nullptr && alive == nullptr)) return 0;
  minRadius = dialog.minRadius, maxRadius = dialog.maxRadius;
  return 1;
}

int CGraphHookDef::AskPrintNotes(CGraph* graph, QWidget* parent, mfc::CString& heading,
                                 mfc::CString& notes, int& printDate) {
  QPointer<QWidget> alive(parent);
  CPrintNotesDialog dialog(parent);
  dialog.heading = graph ? graph->GetName() : heading.Str();
  if (dialog.DoModal() != mfc::IDOK || (parent != nullptr && alive == nullptr)) return 0;
  notes = mfc::CString(dialog.annotations);
  heading = mfc::CString(dialog.heading);
  printDate = dialog.printDate;
  return 1;
}

}  // namespace diagrex
