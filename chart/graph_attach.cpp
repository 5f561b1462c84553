// A graph bound to the chart controls of a form, and to popup windows.
#include "chart/graph.h"
#include "chart/graph_wnd.h"
#include "platform/mfc/control_classes.h"
#include "platform/mfc/controls.h"

namespace diagrex {

// A graph window gives up the graph through RemoveGraph, while another kind of window only has its
// paint handler cleared. Both happen before the lines are deleted.
CGraph::~CGraph() {
  if (auto* graphWindow = dynamic_cast<CGraphWnd*>(window_))
    graphWindow->RemoveGraph(this);
  else if (window_ != nullptr)
    window_->SetPaintHandler(nullptr);
  lines_.DeleteLines();
}

CGraphWnd* CGraph::GetGraphWndPtr() const { return dynamic_cast<CGraphWnd*>(window_); }

int CGraph::IsGraphWndCtrl() const { return GetGraphWndPtr() != nullptr; }

// Takes only a control that really is a CGraphChildWnd; for anything else, null included, it
// returns 0 and leaves the graph as it was.
int CGraph::AttachControl(QWidget* control) {
  auto* child = dynamic_cast<CGraphChildWnd*>(control);
  if (child == nullptr) return 0;
  child->InsertGraph(this);
  control_ = child;
  return 1;
}

int CGraph::AttachControl(QWidget* parent, int id) {
  return AttachControl(mfc::GetDlgItem(parent, id));
}

QWidget* CGraph::CreateControl(QWidget* parent, int id, const QRect& rect) {
  if (parent == nullptr) return nullptr;
  // The control is made by its class name, so the classes are registered first.
  CGraphWnd::RegisterGraphClasses();
  QWidget* child = mfc::CreateControl("KadrelGraph", parent, id, rect);
  if (child == nullptr) return nullptr;
  child->setWindowTitle(QString::fromStdString(name_));
  mfc::SetWindowStyle(child, 0x54030000);  // child, visible, clip siblings, group, tab stop
  AttachControl(parent, id);
  return window_;
}

// Geometry and stacking place are read while the old control still exists. If the new control
// cannot be made the result is 0, and the old one is already gone.
int CGraph::ReplaceControl(QWidget* parent, int id) {
  if (parent == nullptr || id <= 0) return 0;
  QWidget* item = mfc::GetDlgItem(parent, id);
  if (item == nullptr) return 0;
  const QRect place = item->geometry();
  // The sibling above it: the new control goes back under it.
  QWidget* above = nullptr;
  const QObjectList& siblings = parent->children();
  // Qt keeps child widgets in stacking order, bottom first, so the search starts just after the
  // item. Children that are not widgets are skipped.
  for (qsizetype k = siblings.indexOf(item) + 1; k < siblings.size() && above == nullptr; ++k)
    above = qobject_cast<QWidget*>(siblings[k]);
  // The old control must go before CreateControl runs, because that attaches by looking the id up
  // in the parent and could find the old one.
  delete item;
  QWidget* control = CreateControl(parent, id, place);
  if (control == nullptr) return 0;
  // A new child widget starts on top of its siblings, so without this it would cover those that
  // lay above the old one.
  if (above != nullptr) control->stackUnder(above);
  return 1;
}

QWidget* CGraph::CreatePopup(QWidget* parent, int id, const QRect& rect, int maximized) {
  return new CGraphPopupWnd(parent, id, rect, this, maximized != 0);
}

void CGraph::DetachControl() {
  if (CGraphWnd* window = GetGraphWndPtr()) {
    if (auto* popup = dynamic_cast<CGraphPopupWnd*>(window)) popup->Close();
    // Close may have changed window_, so it is read again rather than reusing the pointer from
    // above.
    if (window_ != nullptr) GetGraphWndPtr()->RemoveGraph(this);
  }
  control_ = nullptr;
  controlId_ = 0;
}

// The pointer is saved first because DetachControl clears control_. Detaching before the delete
// lets the window release the graph while both still exist.
void CGraph::DestroyControl() {
  QWidget* control = control_;
  DetachControl();
  delete control;
}

void CGraph::DestroyPopup() {
  if (auto* popup = dynamic_cast<CGraphPopupWnd*>(window_)) popup->Close();
}

void CGraph::PopItUp() {
  if (auto* child = dynamic_cast<CGraphChildWnd*>(window_)) child->PopUp();
}

void CGraph::PopItDown() { DestroyPopup(); }

int CGraph::IsPopped() const { return dynamic_cast<CGraphPopupWnd*>(window_) != nullptr; }

int CGraph::IsExpanded() const {
  auto* child = dynamic_cast<CGraphChildWnd*>(window_);
  return child != nullptr && child->IsExpanded();
}

int CGraph::RestoreWindow() {
  if (IsPopped())
    DestroyPopup();
  else if (auto* child = dynamic_cast<CGraphChildWnd*>(window_))
    child->Shrink();
  return 1;
}

// A popped-up graph is taken down first, then the control in the form is moved and its window
// repainted.
void CGraph::MoveControl(const QRect& rect) {
  if (IsPopped()) PopItDown();
  if (control_ == nullptr) return;
  control_->setGeometry(rect);
  if (window_ != nullptr) window_->InvalidateRect(nullptr, false);
}

void CGraph::ResizeControl(const QSize& size) {
  if (IsPopped()) PopItDown();
  if (control_ == nullptr) return;
  control_->resize(size);
  if (window_ != nullptr) window_->InvalidateRect(nullptr, false);
}

void CGraph::ShowControl(int show) {
  if (control_ != nullptr) control_->setVisible(show != 0);
}

void CGraph::EnableControl(int enable) {
  if (control_ != nullptr) control_->setEnabled(enable != 0);
}

int CGraph::IsAttachedToControl(QWidget* parent, int id) const {
  return window_ != nullptr && controlId_ != 0 && mfc::GetDlgItem(parent, id) == window_;
}

// A form can run its data exchange many times; a graph that already has a control or an id is left
// alone.
void DDX_Graph(QWidget* form, int id, CGraph& graph) {
  if (graph.IDofAttachedControl() != 0 || graph.GetControl() != nullptr) return;
  graph.AttachControl(form, id);
}

}  // namespace diagrex
