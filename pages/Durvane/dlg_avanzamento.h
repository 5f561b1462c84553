#pragma once
// The load's progress dialog: modeless, a bar and its percentage, not to be cancelled. The
// station's main window stays disabled while it exists, so that no key reaches a page
// mid-load.
#include <QPointer>

#include "platform/mfc/dialog.h"

class CDlgAvanzamento : public mfc::Dialog {
 public:
  static constexpr int kTemplate = 3841;
  explicit CDlgAvanzamento(int idTitolo = 0);
  ~CDlgAvanzamento() override;

  // Shown as a child of parent; its top-level window disabled when it was enabled.
  int Create(QWidget* parent);
  void SetRange(int minimo, int massimo);
  int SetPos(int posizione);  // the previous position
  void DestroyWindow();
  void OnOK() override {}  // Enter does nothing

  int idTitolo;
  int minimo = 0, massimo = 100, passo = 10;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;
  void reject() override {}  // nor does Esc

 private:
  QPointer<QWidget> owner_;
  bool disabilitato_ = false;
  int posizione_ = 0;
};
