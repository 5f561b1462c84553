#pragma once
// The windows a graph is shown in: the mouse actions (cursor, zoom, pan, measure, interval)
// under capture, the keys, the focus, the commands that need no dialog or menu, and the
// notifications to the parent: WM_COMMAND (id, code), then message 1457 (code, graph).
#include <QMenu>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <memory>
#include <string>

#include "chart/graph.h"
#include "chart/runtime.h"
#include "platform/mfc/backed_window.h"
#include "platform/mfc/dialog.h"
#include "platform/mfc/resources.h"

namespace diagrex {

// The notification message after WM_COMMAND: wParam the code, lParam the graph.
inline constexpr uint32_t kGraphNotifyMessage = 1457;

// Notification codes.
enum EGraphNotify : int {
  NotifyCursor = 1,
  NotifyFocusIn = 3,
  NotifyFocusOut = 4,
  NotifyExpand = 5,
  NotifyShrink = 6,
  NotifyPoppedUp = 9,
  NotifyPoppedBack = 10,
  NotifyScale = 7,
  NotifyOriginalScale = 8,
  NotifyResized = 11,
  NotifyPainted = 12,
  NotifyGridOn = 13,
  NotifyGridOff = 14,
  NotifySpecialMenu = 15,
  NotifyInterval = 16,
};

class CGraphPopupWnd;

class CGraphWnd : public mfc::BackedWindow {
 public:
  // What a drag on the chart does, for every graph window.
  enum EDragMode : int { DragZoom = 0, DragPan = 1, DragMeasure = 2, DragInterval = 3 };
  static EDragMode DragMode;
  // The mouse action in progress.
  enum EMouseAction : int {
    ActionNone = 0,
    ActionCursor = 1,
    ActionNearestLine = 2,
    ActionZoom = 3,
    ActionPan = 4,
    ActionMeasure = 5,
    ActionInterval = 6,
  };

  // The host's module the library's cursors, icon, strings and dialogs come from (the
  // current one when none was given); the six cursors and the icon loaded from it.
  static bool InitializeGraphs(mfc::ResourceModule* app, mfc::ResourceModule* resources);
  static void UninitializeGraphs();
  static mfc::ResourceModule* GetResInstance();
  static mfc::ResourceModule* GetAppInstance();
  // Registers the window classes "KadrelGraph" (a chart control for its parent and id) and
  // "KadrelPopup"; nothing when either is registered already. InitializeGraphs calls it.
  static bool RegisterGraphClasses();

  CGraphWnd(QWidget* parent, QObject* notifyWnd, int controlId);
  ~CGraphWnd() override;
  virtual const RuntimeClass* GetRuntimeClass() const { return &classes::CGraphWnd; }
  bool IsKindOf(const RuntimeClass* record) const {
    return GetRuntimeClass()->IsDerivedFrom(record);
  }

  void InsertGraph(CGraph* graph);
  void RemoveGraph(CGraph* graph);
  CGraph* GetGraph() const { return graph_; }
  int GetControlId() const { return controlId_; }
  int GetMouseAction() const { return mouseAction_; }
  // The library dialog open over this window, cancelled when the window goes first.
  void SetOpenDialog(mfc::Dialog* dialog) { openDialog_ = dialog; }
  void EndOpenDialog();

  // Through the graph's hook (the default sends SendParentNotificationMessage).
  virtual void SendParentNotify(int code, CGraph* graph);
  virtual void SendParentNotificationMessage(int code, CGraph* graph);
  // A navigation or accelerator key; false when the key is not the chart's.
  virtual bool HandleKeyboard(int key, int repeat, bool shift);
  // A command of the chart: the graph's command target first; false when nobody took it.
  virtual bool OnCmdMsg(int command);
  // The popup menu at a client point: built, tracked (platform/mfc's seam), its choice run.
  virtual void OpenPopupMenu(const CPoint& p);
  // The menu as it would open now, every entry's text and state updated; null without a
  // graph. Each action's data is its command.
  std::unique_ptr<QMenu> BuildPopupMenu();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

  // The commands built here; false for the others.
  virtual bool OnCommand(int command);
  // Simple Print: the notes through the hook, the printer through the print dialog, one page
  // with title, date, notes, the chart and its legend.
  void SimplePrint();
  // An entry's state as the menu opens: enabled (an entry without a handler is not), checked
  // and text (given the entry's own).
  virtual void UpdateEntry(int command, bool& enabled, bool& checked, std::string& text);
  QObject* NotifyWindow() const { return notifyWnd_; }

 private:
  void Paint(mfc::DeviceContext& dc);
  void LeftDown(const CPoint& p);
  void Move(const CPoint& p, bool shift);
  void LeftUp(bool shift);
  // Ends a cursor drag after a key.
  void EndCursorDrag();
  void SetMouseCursor(EGraphZone zone);
  // Notification 1 when the cursor's x (0 while off) or line differs from before.
  struct CursorMark {
    double x;
    int line;
  };
  CursorMark Mark() const;
  void NotifyIfMoved(const CursorMark& before);
  void ChangedScale(int changed, int code);
  void SetDragMode(EDragMode mode);

  CGraph* graph_ = nullptr;
  COLORREF outsideColor_;
  int mouseAction_ = ActionNone;
  EGraphZone mouseZone_ = ZoneOutside;
  CPoint dragStart_, dragEnd_;
  bool showCoordinates_ = false;
  QPointer<mfc::Dialog> openDialog_;
  QObject* notifyWnd_;
  int controlId_;
  // The Shift state and the point of the last move.
  bool lastShift_ = false;
  CPoint lastMove_{-100000, -100000};
};

// The chart as a control in a form; it can expand over its parent and shrink back.
class CGraphChildWnd : public CGraphWnd {
 public:
  CGraphChildWnd(QWidget* parent, int controlId);
  ~CGraphChildWnd() override;
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CGraphChildWnd; }
  // Over the parent's whole client area, on top, following the parent's size (notification 5);
  // back to the place and the stacking it had (6).
  void Expand();
  void Shrink();
  bool IsExpanded() const { return expanded_; }
  // The chart into a window of its own (notification 9); back when that window closes (10).
  void PopUp(bool maximized = false);
  void PopBack();
  CGraphPopupWnd* GetPopup() const { return popup_; }

 protected:
  bool OnCommand(int command) override;
  void UpdateEntry(int command, bool& enabled, bool& checked, std::string& text) override;

 private:
  CGraphPopupWnd* popup_ = nullptr;  // deletes itself when it closes
  bool expanded_ = false;
  QRect savedRect_;
  QPointer<QWidget> savedAbove_;  // the sibling just above it, null when it was on top
  unsigned long savedParentStyle_ = 0;
};

// A top-level window showing a chart: popped up from a child (the chart returns there when it
// closes) or of its own.
class CGraphPopupWnd : public CGraphWnd {
 public:
  CGraphPopupWnd(CGraphChildWnd* origin, int controlId, CGraph* graph, bool maximized);
  CGraphPopupWnd(QWidget* parent, int controlId, const QRect& rect, CGraph* graph, bool maximized);
  ~CGraphPopupWnd() override;
  const RuntimeClass* GetRuntimeClass() const override { return &classes::CGraphPopupWnd; }
  CGraphChildWnd* GetOrigin() const { return origin_; }
  // Gives the chart back to its origin and goes (later, outside its own events).
  void Close();

 protected:
  bool OnCommand(int command) override;
  void UpdateEntry(int command, bool& enabled, bool& checked, std::string& text) override;
  void closeEvent(QCloseEvent* event) override;
  // Without its caption, the top strip outside the chart still drags the window.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  CGraphChildWnd* origin_ = nullptr;
  bool closed_ = false;
};

}  // namespace diagrex
