/*
 * Builds and runs the graph's modal dialogs: Cartesian and polar scales, print notes, line
 * statistics and the about box. Each one creates its controls in BuildForm, fills them by id in
 * OnInitDialog and, where it edits values, copies them into public members in OnOK only after
 * checking. The CGraphHookDef functions start the dialogs, and those that ask for values copy the
 * members back to the caller only after OK. The statistics dialog works on the live graph instead,
 * moving its cursor and selected area, and can recalculate on a timer.
 */
#include "chart/graph_dialogs.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "chart/graph_wnd.h"
#include "chart/line.h"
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

// The OnOK methods return through this before EndDialog, so the dialog stays open for a
// correction.
void Warn(QWidget* dialog, int message) {
  mfc::MessageBox(dialog, mfc::CString(LoadResString(message)), mfc::CString(LoadResString(28060)),
                  mfc::MB_ICONWARNING);
}

}  // namespace

int CGraphDialog::DoModal() {
  // Templates and texts are the host's: its module current while the dialog runs.
  mfc::ResourceScope host(CGraphWnd::GetResInstance());
  // The graph window knows its open dialog, and cancels it when it goes first.
  QPointer<CGraphWnd> window = dynamic_cast<CGraphWnd*>(owner_.data());
  if (window != nullptr) window->SetOpenDialog(this);
  const int result = mfc::Dialog::DoModal();
  // The QPointer becomes null if the window was destroyed while the dialog ran, in which case
  // there is nothing to clear.
  if (window != nullptr) window->SetOpenDialog(nullptr);
  return result;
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

// Positions are in dialog units, not pixels. The edit ids must match those used in OnInitDialog
// and OnOK, which find the controls only by id.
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
  // A text that is no number stops here without a message; the warnings below are for numbers that
  // do not fit together.
  if (!x0 || !x1 || !y0 || !y1) return;
  // Equal ends are refused as well, since a scale needs some width.
  if (!(*x0 < *x1) || !(*y0 < *y1)) return Warn(this, 28053);
  // Checking the lower end is enough, because the upper one is already known to be greater. Zero
  // is allowed.
  if (positiveX_ && *x0 < 0) return Warn(this, 28058);
  if (positiveY_ && *y0 < 0) return Warn(this, 28059);
  // The members change only after every check has passed, so a refused or cancelled dialog still
  // holds the values it was given.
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

// Follows the same order as the Cartesian dialog: read both, compare, check the sign, then store.
// A minimum radius of 0 passes even when only positive values are allowed.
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
  // The limits count UTF-16 units, while toStdString gives UTF-8, so the stored string can be
  // longer in bytes: 64 letters é take 128 bytes. The notes edit has no limit of its own, which
  // makes the cut at 1024 the only one.
  heading = Item<QLineEdit>(28073)->text().left(64).toStdString();
  annotations = notes_->toPlainText().left(1024).toStdString();
  printDate = date_->isChecked() ? 1 : 0;
  EndDialog(mfc::IDOK);
}

// Shared by all statistics dialogs, so a newly opened one starts with the function chosen last.
int CLineStatsDialog::Function = 0;

namespace {
// The number of a function is its place in the list of names, its case in Compute and its offset
// from the first button id: function 8 has button 28073. All three must change together.
constexpr int kFunctions = 9, kFunctionButton = 28065, kRepeatTimer = 1, kRepeatMs = 250;
}  // namespace

CLineStatsDialog::CLineStatsDialog(QWidget* parent, CGraph* graph, double f, double t)
    : CGraphDialog(28033, parent), from(f), to(t), graph_(graph) {}

CLineStatsDialog::~CLineStatsDialog() = default;

void CLineStatsDialog::BuildForm() {
  SetFormSize(300, 270, "Stats & Maths Functions on Line Intervals");
  AddStatic(-1, "&Lines:", 7, 4, 100, 8);
  auto* list = new QListWidget(this);
  mfc::SetDlgCtrlID(list, 28020);
  list->setGeometry(mfc::DluRect(7, 14, 130, 120));
  const char* names[kFunctions] = {
      "Ma&ximum", "Mi&nimum",          "&Average",           "Standard &Deviation", "&Integral",
      "&Sum",     "&Number of Points", "&Quadratic Average", "Maximum - Minimum"};
  AddStatic(-1, "&Function", 145, 4, 148, 8);
  for (int k = 0; k < kFunctions; ++k) {
    QRadioButton* radio = AddRadio(kFunctionButton + k, names[k], 150, 14 + 12 * k, 140, 10);
    // The handlers hang on clicked, which setChecked does not emit, so code can set a button or
    // box without calling its handler again.
    connect(radio, &QRadioButton::clicked, this, [this, k] { OnFunction(k); });
  }
  AddStatic(-1, "Inter&val", 7, 140, 140, 8);
  auto box = [this](int id, const char* text, int x, int y) {
    auto* check = new QCheckBox(Text(id, text), this);
    mfc::SetDlgCtrlID(check, id);
    check->setGeometry(mfc::DluRect(x, y, 80, 10));
    return check;
  };
  QCheckBox* wholeLine = box(28031, "&Whole Line", 12, 150);
  QCheckBox* wholeGraph = box(28030, "Whole &Graph", 12, 162);
  AddStatic(-1, "Fro&m:", 12, 178, 30, 8);
  AddEdit(28013, 45, 176, 90, 12);
  AddStatic(-1, "&To:", 12, 194, 30, 8);
  AddEdit(28027, 45, 192, 90, 12);
  AddStatic(-1, "Acti&on", 150, 140, 140, 8);
  QPushButton* calculate = AddButton(28001, "Calc&ulate", 150, 150, 70, 14, false);
  QCheckBox* repeat = box(28025, "Calculate &Repeatedly", 150, 168);
  QPushButton* copy = AddButton(28002, "&Copy to Clipboard", 150, 182, 70, 14, false);
  AddButton(mfc::IDOK, "&OK", 230, 248, 60, 14, true);
  AddStatic(-1, "X Units:", 7, 214, 40, 8);
  AddStatic(28014, "", 50, 214, 90, 8);
  AddStatic(-1, "Y Units:", 7, 226, 40, 8);
  AddStatic(28019, "", 50, 226, 90, 8);
  AddStatic(-1, "Result:", 150, 214, 40, 8);
  AddStatic(28018, "", 190, 214, 100, 8);
  QLabel* result = AddStatic(28026, "", 150, 226, 140, 16);
  result->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  result->setStyleSheet("color: #ffff00; background: black; font: 20pt Arial;");
  // These need a line to work on; OnSelectLine enables them once one is chosen.
  for (QWidget* w : std::initializer_list<QWidget*>{wholeLine, calculate, repeat, copy})
    w->setEnabled(false);
  connect(list, &QListWidget::currentRowChanged, this, [this] { OnSelectLine(); });
  connect(wholeGraph, &QCheckBox::clicked, this, [this] { OnWholeGraph(); });
  connect(wholeLine, &QCheckBox::clicked, this, [this] { OnWholeLine(); });
  connect(calculate, &QPushButton::clicked, this, [this] { OnCalculate(); });
  connect(repeat, &QCheckBox::clicked, this, [this] { OnRepeat(); });
  connect(copy, &QPushButton::clicked, this, [this] { OnCopy(); });
  // textEdited comes only from typing, not from setText. Code that changes the interval through
  // ShowInterval therefore sets edited_ itself.
  for (int id : {28013, 28027})
    connect(Item<QLineEdit>(id), &QLineEdit::textEdited, this, [this] { edited_ = true; });
}

bool CLineStatsDialog::OnInitDialog() {
  auto* list = Item<QListWidget>(28020);
  int selected = -1;
  {
    // Filling the list and choosing a row would otherwise run OnSelectLine before the function,
    // units and interval are shown. It is called once at the end instead.
    const QSignalBlocker quiet(list);
    for (int i = 0; i < graph_->GetNumOfLines(); ++i) {
      if (!graph_->HasLine(i)) continue;
      const CLine& line = graph_->GetLine(i);
      // Closed, vertical, unnamed and hidden lines are not offered.
      if (line.IsA(LineClosed) || line.IsA(LineVertical) || !line.HasName() ||
          line.HasStyle(LS_HIDDEN))
        continue;
      auto* item = new QListWidgetItem(QString::fromStdString(line.GetName()), list);
      // Rows and slots differ once a line is left out: with slot 1 skipped, row 1 stands for slot
      // 2. The slot is therefore stored in the item.
      item->setData(Qt::UserRole, i);
      item->setForeground(mfc::ToQColor(static_cast<COLORREF>(graph_->GetLineColorHere(i))));
      item->setBackground(mfc::ToQColor(graph_->GetInsideColor()));
      // The item joined the list when it was constructed, so the last row is its own. Without a
      // match, selected stays -1 and no row is chosen.
      if (i == graph_->GetCursorLine()) selected = list->count() - 1;
    }
    list->setCurrentRow(selected);
  }
  if (auto* radio = Item<QRadioButton>(kFunctionButton + Function)) radio->setChecked(true);
  Item<QLabel>(28014)->setText(QString::fromStdString(graph_->GetUnitX()));
  Item<QLabel>(28019)->setText(QString::fromStdString(graph_->GetUnitY()));
  ShowInterval();
  if (selected >= 0) OnSelectLine();
  return true;
}

void CLineStatsDialog::ShowInterval() {
  ShowTrimmed(Item<QLineEdit>(28013), from);
  ShowTrimmed(Item<QLineEdit>(28027), to);
}

bool CLineStatsDialog::ReadInterval() {
  const std::optional<double> f = ReadNumber(Item<QLineEdit>(28013)),
                              t = ReadNumber(Item<QLineEdit>(28027));
  // Both texts must be valid before either member changes, so from and to remain a pair.
  if (!f || !t) return false;
  from = *f, to = *t;
  return true;
}

// The interval can be typed only when neither box fixes it and no repeated calculation is running;
// Calculate also needs a chosen line.
void CLineStatsDialog::Enable() {
  Item<QPushButton>(28001)->setEnabled(!repeating_ && slot_ >= 0);
  const bool edits = !repeating_ && !wholeLine_ && !wholeGraph_;
  Item<QLineEdit>(28013)->setEnabled(edits);
  Item<QLineEdit>(28027)->setEnabled(edits);
}

void CLineStatsDialog::OnSelectLine() {
  QListWidgetItem* item = Item<QListWidget>(28020)->currentItem();
  if (item == nullptr) return;
  if (!repeating_)
    for (int id : {28001, 28002, 28025, 28031}) GetDlgItem(id)->setEnabled(true);
  slot_ = item->data(Qt::UserRole).toInt();
  // The choice shows in the graph too: its cursor moves to this line if the line can be read at
  // the cursor position.
  graph_->SetCursorLine(slot_);
  const CLine& line = graph_->GetLine(slot_);
  Item<QLabel>(28019)->setText(
      QString::fromStdString(line.GetUnits().empty() ? graph_->GetUnitY() : line.GetUnits()));
  // With a box ticked the interval is taken again for the new line. Each box clears the other, so
  // at most one of them is set.
  if (wholeLine_ || wholeGraph_) {
    from = wholeLine_ ? line.GetInitialX() : graph_->GetInitialX();
    to = wholeLine_ ? line.GetFinalX() : graph_->GetFinalX();
    ShowInterval();
    edited_ = true;
  }
  Enable();
  OnCalculate();
}

void CLineStatsDialog::OnCalculate() {
  if (!ReadInterval()) return;
  // Equal ends are let through; only a reversed interval is refused. edited_ then stays set, so
  // the corrected interval still reaches the graph.
  if (from > to) {
    WarningBoxF("%s", LoadResString(28049));
    return;
  }
  // The graph's selected area is set and repainted only when the interval has changed, not on each
  // press of Calculate.
  if (edited_) {
    graph_->SetSelectedArea(from, to);
    graph_->Invalidate(1, 0);
    edited_ = false;
  }
  Compute();
}

// Works from the stored from and to without reading the edits, which lets the timer and the
// function buttons call it without any warning appearing.
void CLineStatsDialog::Compute() {
  auto* result = Item<QLabel>(28026);
  auto* unit = Item<QLabel>(28018);
  // The line may have been removed from the graph while the dialog is open, so the slot is tested
  // on each run.
  if (slot_ < 0 || !graph_->HasLine(slot_)) {
    result->clear();
    return;
  }
  const CLine& line = graph_->GetLine(slot_);
  // a and b take the outputs that the chosen function does not need, such as the minimum when the
  // maximum is wanted.
  double a = 0, b = 0;
  int count = 0, ok = 0;
  double value = 0;
  switch (Function) {
    case 0:
      ok = line.CalculateMinMax(from, to, a, value);
      break;
    case 1:
      ok = line.CalculateMinMax(from, to, value, b);
      break;
    case 2:
      ok = line.CalculateAverage(from, to, value);
      break;
    case 3:
      ok = line.CalculateDeviation(from, to, value);
      break;
    case 4:
      ok = line.CalculateIntegral(from, to, value);
      break;
    case 5:
      ok = line.CalculateSumPoints(from, to, value, count);
      break;
    case 6:
      ok = line.CalculateSumPoints(from, to, a, count);
      // Here the sum is thrown away and the number of points becomes the result.
      value = count;
      break;
    case 7:
      ok = line.CalculateQuadraticAverage(from, to, value);
      break;
    case 8:
      ok = line.CalculateMinMax(from, to, a, b);
      // a holds the minimum and b the maximum, so 2 and 7 give 5.
      value = b - a;
      break;
  }
  char text[64];
  if (ok)
    std::snprintf(text, sizeof text, "%G", value);
  else
    std::snprintf(text, sizeof text, "%s", std::string(40, '*').c_str());
  result->setText(text);
  // The unit field is filled only for the integral, whose unit differs from the line's own; for
  // the other functions it is cleared.
  unit->setText(Function == 4 ? QString::fromStdString(line.GetIntegralUnit()) : QString());
}

void CLineStatsDialog::OnFunction(int function) {
  if (function < 0 || function >= kFunctions) return;
  Function = function;
  // The button is set here too, so that it agrees when the function is chosen by a call and not by
  // a click.
  if (auto* radio = Item<QRadioButton>(kFunctionButton + function)) radio->setChecked(true);
  Compute();
}

void CLineStatsDialog::OnWholeGraph() {
  wholeGraph_ = !wholeGraph_;
  // The flag decides and the box follows it, whether the call came from a click that already
  // changed the box or from code.
  Item<QCheckBox>(28030)->setChecked(wholeGraph_);
  if (wholeGraph_) {
    from = graph_->GetInitialX(), to = graph_->GetFinalX();
    // The edits must show the interval before OnCalculate, which reads it back from them. The
    // values used are therefore the trimmed ones on display.
    ShowInterval();
    edited_ = true;
    wholeLine_ = false;
    Item<QCheckBox>(28031)->setChecked(false);
    OnCalculate();
  }
  Enable();
}

// Does nothing until a line is chosen. Switching the box off keeps the interval and only opens the
// edits again.
void CLineStatsDialog::OnWholeLine() {
  if (slot_ < 0) return;
  wholeLine_ = !wholeLine_;
  Item<QCheckBox>(28031)->setChecked(wholeLine_);
  if (wholeLine_) {
    const CLine& line = graph_->GetLine(slot_);
    from = line.GetInitialX(), to = line.GetFinalX();
    ShowInterval();
    edited_ = true;
    wholeGraph_ = false;
    Item<QCheckBox>(28030)->setChecked(false);
    OnCalculate();
  }
  Enable();
}

void CLineStatsDialog::OnRepeat() {
  repeating_ = !repeating_;
  Item<QCheckBox>(28025)->setChecked(repeating_);
  if (repeating_) {
    // The timer is made on first use and kept afterwards. It calls Compute, so each run reads the
    // line's present data over the same interval.
    if (!timer_) timer_ = std::make_unique<mfc::TimerHost>([this](int) { Compute(); });
    timer_->SetTimer(kRepeatTimer, kRepeatMs);
  } else if (timer_) {
    timer_->KillTimer(kRepeatTimer);
  }
  Enable();
}

// Runs the repeat timer's action by hand; it gives false as long as repetition has not been
// switched on once.
bool CLineStatsDialog::Tick() { return timer_ && timer_->Fire(kRepeatTimer); }

QString CLineStatsDialog::Result() const { return Item<QLabel>(28026)->text(); }

void CLineStatsDialog::OnCopy() {
  // The interval is read from the edits again, so a typed change counts even if nothing was
  // calculated with it.
  if (!ReadInterval() || slot_ < 0 || !graph_->HasLine(slot_)) return;
  graph_->GetLine(slot_).CopyToClipboard(from, to, graph_);
}

// The interval is passed by value and does not come back; the result tells only whether the dialog
// was closed with OK.
int CGraphHookDef::ShowLineStatistics(CGraph* graph, QWidget* parent, double from, double to) {
  if (graph == nullptr) return 0;
  CLineStatsDialog dialog(parent, graph, from, to);
  return dialog.DoModal() == mfc::IDOK ? 1 : 0;
}

CGraphAboutDialog::CGraphAboutDialog(QWidget* owner) : CGraphDialog(28032, owner) {}

CGraphAboutDialog::~CGraphAboutDialog() = default;

void CGraphAboutDialog::BuildForm() {
  SetFormSize(180, 80, "About Graphic Library");
  AddStatic(-1, "Graphic Library", 40, 8, 130, 8);
  AddStatic(28029, "", 40, 22, 60, 8);
  AddStatic(28028, "", 40, 34, 60, 8);
  AddStatic(28076, "", 8, 8, 24, 24);
  AddButton(mfc::IDOK, "&OK", 65, 58, 50, 14, true);
}

bool CGraphAboutDialog::OnInitDialog() {
  if (auto* version = Item<QLabel>(28029)) version->setText("5.1");
  if (auto* date = Item<QLabel>(28028)) date->setText("09/09/97");
  // Without a resource module both icons stay null, and Tick then shows an empty picture.
  if (mfc::ResourceModule* module = CGraphWnd::GetResInstance()) {
    icons_[0] = module->Icon(28037);
    icons_[1] = module->Icon(28071);
  }
  timer_ = std::make_unique<mfc::TimerHost>([this](int) { Tick(); });
  timer_->SetTimer(1, 1000);
  return true;
}

bool CGraphAboutDialog::Tick() {
  auto* picture = Item<QLabel>(28076);
  if (picture == nullptr) return false;
  // The parity of the counter picks the icon, so the two alternate once a second. The picture is
  // not set before the first tick.
  ++ticks_;
  const QIcon& icon = icons_[ticks_ % 2];
  picture->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(32, 32));
  return true;
}

int CGraphHookDef::AskScale(CGraph* graph, QWidget* parent, double& xFrom, double& xTo,
                            double& yFrom, double& yTo) {
  if (graph == nullptr) return 0;
  QPointer<QWidget> alive(parent);
  CSetScaleDialog dialog(parent, xFrom, xTo, yFrom, yTo, graph->HasStyle(GS_POSITIVE_X),
                         graph->HasStyle(GS_POSITIVE_Y));
  // The parent may be destroyed while the dialog runs. The answer then counts as cancelled even
  // after OK, and the caller's values stay untouched. A null parent is allowed and skips this
  // test.
  if (dialog.DoModal() != mfc::IDOK || (parent != nullptr && alive == nullptr)) return 0;
  xFrom = dialog.initialX, xTo = dialog.finalX, yFrom = dialog.initialY, yTo = dialog.finalY;
  return 1;
}

int CGraphHookDef::AskPolarScale(CGraph* graph, QWidget* parent, double& minRadius,
                                 double& maxRadius) {
  if (graph == nullptr) return 0;
  QPointer<QWidget> alive(parent);
  // The radius follows the graph's Y style, so GS_POSITIVE_Y is what forbids a negative minimum.
  CSetPolarScaleDialog dialog(parent, minRadius, maxRadius, graph->HasStyle(GS_POSITIVE_Y));
  if (dialog.DoModal() != mfc::IDOK || (parent != nullptr && alive == nullptr)) return 0;
  minRadius = dialog.minRadius, maxRadius = dialog.maxRadius;
  return 1;
}

int CGraphHookDef::AskPrintNotes(CGraph* graph, QWidget* parent, mfc::CString& heading,
                                 mfc::CString& notes, int& printDate) {
  QPointer<QWidget> alive(parent);
  CPrintNotesDialog dialog(parent);
  // The graph's name goes before the heading passed in, which is used only without a graph. The
  // caller's notes and printDate are not shown; they only receive the result.
  dialog.heading = graph ? graph->GetName() : heading.Str();
  if (dialog.DoModal() != mfc::IDOK || (parent != nullptr && alive == nullptr)) return 0;
  notes = mfc::CString(dialog.annotations);
  heading = mfc::CString(dialog.heading);
  printDate = dialog.printDate;
  return 1;
}

}  // namespace diagrex
