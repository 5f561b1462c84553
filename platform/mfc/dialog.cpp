/*
 * Runs a form as a modal dialog and places its controls in dialog units. DoModal builds the form
 * on the first run only, then OnInitDialog prepares the controls before the hook or the event loop
 * takes over. OnOK and OnCancel end by default in EndDialog, which stores the result DoModal
 * returns. The Add functions give each child its id, by which GetDlgItem and Item find it later.
 */
#include "platform/mfc/dialog.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "platform/mfc/resources.h"

namespace mfc {
namespace {
// A function-local static is built at first use, so a hook can be set before this file's own
// statics would be ready.
Dialog::ModalHook& Hook() {
  static Dialog::ModalHook hook;
  return hook;
}
}  // namespace

Dialog::Dialog(int templateId, QWidget* parent) : QDialog(parent), templateId_(templateId) {}

Dialog::ModalHook Dialog::SetModalHook(ModalHook hook) {
  ModalHook old = std::move(Hook());
  // The move above leaves the stored function in an unspecified state, so it must be assigned here
  // before anyone tests it.
  Hook() = std::move(hook);
  return old;
}

int Dialog::DoModal() {
  if (!built_) {
    BuildForm();
    built_ = true;
  }
  // Reset on each run: otherwise a hook that returns without EndDialog would hand back the result
  // of the previous run.
  result_ = IDCANCEL;
  running_ = true;
  OnInitDialog();
  // EndDialog during the initialisation ends the run before it is shown.
  if (!running_) return result_;
  if (Hook()) {
    Hook()(*this);
  } else {
    exec();
  }
  running_ = false;
  return result_;
}

void Dialog::EndDialog(int result) {
  result_ = result;
  // done() leaves exec(). A run answered by the hook without showing the dialog needs just the
  // stored result and the cleared flag.
  if (isVisible()) done(result);
  running_ = false;
}

void Dialog::SetFormSize(int widthDlu, int heightDlu, const char* caption) {
  setFixedSize(DluToPixelsX(widthDlu), DluToPixelsY(heightDlu));
  setWindowTitle(Text(0, caption));
}

QString Dialog::Text(int control, const char* fallback) const {
  if (const ResourceModule* module = AfxGetResourceHandle()) {
    if (auto text = module->DialogText(templateId_, control)) return ToQString(*text);
  }
  return ToQString(fallback);
}

QLabel* Dialog::AddStatic(int id, const char* text, int x, int y, int w, int h) {
  auto* label = new QLabel(Text(id, text), this);
  label->setGeometry(DluRect(x, y, w, h));
  SetDlgCtrlID(label, id);
  return label;
}

QLineEdit* Dialog::AddEdit(int id, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(this);
  edit->setGeometry(DluRect(x, y, w, h));
  SetDlgCtrlID(edit, id);
  return edit;
}

QPushButton* Dialog::AddButton(int id, const char* text, int x, int y, int w, int h,
                               bool isDefault) {
  auto* button = new QPushButton(Text(id, text), this);
  button->setGeometry(DluRect(x, y, w, h));
  button->setDefault(isDefault);
  SetDlgCtrlID(button, id);
  // The lambda calls the virtual OnOK, so an override in a derived dialog runs. Buttons with ids
  // other than IDOK and IDCANCEL get no handler here.
  if (id == IDOK) connect(button, &QPushButton::clicked, this, [this] { OnOK(); });
  if (id == IDCANCEL) connect(button, &QPushButton::clicked, this, [this] { OnCancel(); });
  return button;
}

QRadioButton* Dialog::AddRadio(int id, const char* text, int x, int y, int w, int h) {
  auto* radio = new QRadioButton(Text(id, text), this);
  radio->setGeometry(DluRect(x, y, w, h));
  SetDlgCtrlID(radio, id);
  return radio;
}

QTreeWidget* Dialog::AddReportList(int id, int x, int y, int w, int h) {
  auto* list = new QTreeWidget(this);
  list->setGeometry(DluRect(x, y, w, h));
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);  // full-row selection
  list->setAllColumnsShowFocus(true);
  SetDlgCtrlID(list, id);
  return list;
}

}  // namespace mfc
