#pragma once
// The library's dialogs that the default hook opens: the cartesian and polar scales and the
// print notes. Forms in code with the templates' ids and texts, each text the host's when it
// has one.
#include <QPointer>

#include "chart/graph.h"
#include "platform/mfc/dialog.h"

class QCheckBox;
class QPlainTextEdit;

namespace diagrex {

// The common base: the host's resources current while it runs.
class CGraphDialog : public mfc::Dialog {
 public:
  using mfc::Dialog::Dialog;
  int DoModal();
};

class CSetScaleDialog : public CGraphDialog {
 public:
  CSetScaleDialog(QWidget* parent, double initialX, double finalX, double initialY, double finalY,
                  bool positiveX, bool positiveY);
  double initialX, finalX, initialY, finalY;
  void OnOK() override;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  bool positiveX_, positiveY_;
};

class CSetPolarScaleDialog : public CGraphDialog {
 public:
  CSetPolarScaleDialog(QWidget* parent, double minRadius, double maxRadius, bool positive);
  double minRadius, maxRadius;
  void OnOK() override;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  bool positive_;
};

class CPrintNotesDialog : public CGraphDialog {
 public:
  explicit CPrintNotesDialog(QWidget* parent);
  std::string annotations, heading;
  int printDate = 1;
  void OnOK() override;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  QPlainTextEdit* notes_ = nullptr;
  QCheckBox* date_ = nullptr;
};

}  // namespace diagrex
