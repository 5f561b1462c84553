#pragma once
// Dialogs: a form built in code on dialog units, controls by id, texts from the current
// resource module (so a language module can replace them) and a modal run. A test answers a
// modal run through the modal hook instead of an event loop.
#include <QDialog>
#include <functional>

#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace mfc {

class Dialog : public QDialog {
 public:
  Dialog(int templateId, QWidget* parent);

  int TemplateId() const { return templateId_; }
  // Builds the form (once), runs OnInitDialog and the modal loop (none when OnInitDialog
  // ended the dialog); IDOK or IDCANCEL.
  int DoModal();
  // Ends the modal run with that result.
  void EndDialog(int result);
  bool Running() const { return running_; }

  QWidget* GetDlgItem(int id) const { return mfc::GetDlgItem(this, id); }
  template <class T>
  T* Item(int id) const {
    return dynamic_cast<T*>(GetDlgItem(id));
  }

  // Test hook: runs in place of the event loop with the dialog initialised; it ends the
  // run (EndDialog, or clicking its buttons) or the result is IDCANCEL.
  using ModalHook = std::function<void(Dialog&)>;
  static ModalHook SetModalHook(ModalHook hook);

  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

 protected:
  // The form: size in dialog units and caption (control 0 of the dialog's texts).
  virtual void BuildForm() = 0;
  virtual bool OnInitDialog() { return true; }

  void SetFormSize(int widthDlu, int heightDlu, const char* caption);
  // The caption of a control: the current module's text for it, else the given one.
  QString Text(int control, const char* fallback) const;
  QLabel* AddStatic(int id, const char* text, int x, int y, int w, int h);
  QLineEdit* AddEdit(int id, int x, int y, int w, int h);
  QPushButton* AddButton(int id, const char* text, int x, int y, int w, int h, bool isDefault);
  QRadioButton* AddRadio(int id, const char* text, int x, int y, int w, int h);
  QTreeWidget* AddReportList(int id, int x, int y, int w, int h);

  void reject() override { OnCancel(); }

 private:
  int templateId_;
  bool built_ = false;
  bool running_ = false;
  int result_ = IDCANCEL;
};

}  // namespace mfc
