#pragma once
// The library's dialogs that the default hook opens: the cartesian and polar scales and the
// print notes. Forms in code with the templates' ids and texts, each text the host's when it
// has one.
#include <QIcon>
#include <QPointer>
#include <memory>

#include "chart/graph.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/timers.h"

class QCheckBox;
class QPlainTextEdit;

namespace diagrex {

// The common base: the host's resources current while it runs. Its owner (the graph window)
// is no Qt parent, so a window destroyed during the run does not take the dialog with it.
class CGraphDialog : public mfc::Dialog {
 public:
  CGraphDialog(int templateId, QWidget* owner) : mfc::Dialog(templateId, nullptr), owner_(owner) {}
  int DoModal();
  QWidget* Owner() const { return owner_; }

 private:
  QPointer<QWidget> owner_;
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

// Statistics and functions of a line over an interval, once or every 250 ms.
class CLineStatsDialog : public CGraphDialog {
 public:
  CLineStatsDialog(QWidget* parent, CGraph* graph, double from, double to);
  ~CLineStatsDialog() override;
  // The function chosen last, for the whole library (0 maximum … 8 maximum − minimum).
  static int Function;
  double from, to;
  int SelectedSlot() const { return slot_; }
  // What the buttons and boxes do, as their clicks run them.
  void OnSelectLine();
  void OnCalculate();
  void OnFunction(int function);
  void OnWholeGraph();
  void OnWholeLine();
  void OnRepeat();
  void OnCopy();
  // One tick of the repeat timer.
  bool Tick();
  QString Result() const;

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  bool ReadInterval();
  void ShowInterval();
  void Compute();
  void Enable();

  CGraph* graph_;
  int slot_ = -1;
  bool edited_ = false, wholeGraph_ = false, wholeLine_ = false, repeating_ = false;
  std::unique_ptr<mfc::TimerHost> timer_;
};

// The library's about box: version 5.1 of 09/09/97, an icon that changes every second
// (icons 28037 and 28071 of the host's module; empty when it lacks them).
class CGraphAboutDialog : public CGraphDialog {
 public:
  explicit CGraphAboutDialog(QWidget* owner);
  ~CGraphAboutDialog() override;
  bool Tick();
  int Ticks() const { return ticks_; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  int ticks_ = 0;
  QIcon icons_[2];
  std::unique_ptr<mfc::TimerHost> timer_;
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
