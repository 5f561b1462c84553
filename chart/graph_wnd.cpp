/*
 * Turns mouse, key and focus events on a chart window into calls on the attached graph and
 * notifications to the host. A left press chooses mouseAction_ from the zone under the pointer,
 * moves follow it, and the release applies the result. Accelerator keys and other triggers become
 * command numbers for OnCmdMsg, which offers them to the graph's command target before the virtual
 * OnCommand. Notifications go through the graph's hook, whose default leads back to
 * SendParentNotificationMessage. The child window adds expanding over its parent and popping up.
 * Modules, cursors and the drag mode are shared by all these windows.
 */
#include "chart/graph_wnd.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "chart/graph_dialogs.h"
#include "chart/line.h"
#include "chart/module.h"
#include "chart/subclass.h"
#include "platform/mfc/control_classes.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"
#include "platform/mfc/sys_colors.h"

namespace diagrex {

// Shared by every graph window, so a choice made in one applies to the next drag in the others. A
// drag already running keeps its mode, because LeftDown has copied it into mouseAction_.
CGraphWnd::EDragMode CGraphWnd::DragMode = CGraphWnd::DragZoom;

namespace {

// What all graph windows share. The modules are borrowed from the host and not deleted here; an
// empty cursor slot means that SetMouseCursor uses a Qt shape.
struct Library {
  mfc::ResourceModule* app = nullptr;
  mfc::ResourceModule* resources = nullptr;
  // Cursors 28003 … 28008 (the cursor line, the marker, zoom, pan, measure, interval).
  std::optional<QCursor> cursors[6];
  QIcon icon;
};
// Built at the first call, not during static initialisation, when no QApplication need exist yet.
Library& Graphs() {
  static Library library;
  return library;
}

}  // namespace

bool CGraphWnd::InitializeGraphs(mfc::ResourceModule* app, mfc::ResourceModule* resources) {
  Library& library = Graphs();
  // The modules are stored first because GetResInstance below reads them.
  library.app = app;
  library.resources = resources;
  if (mfc::ResourceModule* module = GetResInstance()) {
    for (int k = 0; k < 6; ++k) {
      const QCursor cursor = module->Cursor(28003 + k);
      // A null pixmap means no bitmap cursor came back, and the slot is left as it was.
      if (!cursor.pixmap().isNull()) library.cursors[k] = cursor;
    }
    library.icon = module->Icon(28036);
  }
  return RegisterGraphClasses();
}

// One registered class is taken to mean both are, so the two must be registered and unregistered
// together.
bool CGraphWnd::RegisterGraphClasses() {
  if (mfc::IsControlClassRegistered("KadrelGraph") || mfc::IsControlClassRegistered("KadrelPopup"))
    return true;
  mfc::RegisterControlClass("KadrelGraph", [](QWidget* parent, int id) -> QWidget* {
    return new CGraphChildWnd(parent, id);
  });
  mfc::RegisterControlClass("KadrelPopup", [](QWidget* parent, int id) -> QWidget* {
    return new CGraphPopupWnd(parent, id, QRect(), nullptr, false);
  });
  return true;
}

// The window classes go with the host's module: their factories are this library's code,
// which goes when the last module using it is unloaded.
void CGraphWnd::UninitializeGraphs() {
  // From here on GetResInstance and GetAppInstance fall back to the current resource module.
  Graphs().app = Graphs().resources = nullptr;
  mfc::UnregisterControlClass("KadrelGraph");
  mfc::UnregisterControlClass("KadrelPopup");
}

mfc::ResourceModule* CGraphWnd::GetResInstance() {
  return Graphs().resources ? Graphs().resources : mfc::AfxGetResourceHandle();
}

mfc::ResourceModule* CGraphWnd::GetAppInstance() {
  return Graphs().app ? Graphs().app : mfc::AfxGetResourceHandle();
}

// openDialog_ is a QPointer, so a dialog destroyed in the meantime reads as null here.
void CGraphWnd::EndOpenDialog() {
  if (openDialog_ != nullptr && openDialog_->Running()) openDialog_->EndDialog(mfc::IDCANCEL);
  openDialog_ = nullptr;
}

namespace {

// The accelerator letters' commands, by their place in string 28038 ("<MROFHZTUISGNALXDBKCWEP>").
constexpr int kAccelCommands[] = {56017, 56023, 56022, 56007, 56011, 56031, 56019, 56016,
                                  56014, 56002, 56026, 56025, 56005, 56027, 56008, 56028,
                                  56000, 56001, 56003, 56020, 56006, 56021};
constexpr int kGestureMinimum = 5;  // pixels in x or y

CPoint ToPoint(const QPoint& p) { return {p.x(), p.y()}; }

}  // namespace

CGraphWnd::CGraphWnd(QWidget* parent, QObject* notifyWnd, int controlId)
    : mfc::BackedWindow(parent),
      outsideColor_(mfc::GetSysColor(mfc::COLOR_BTNFACE)),
      notifyWnd_(notifyWnd),
      controlId_(controlId) {
  // Without tracking, Qt reports moves only while a button is down, and neither the pointer shape
  // nor the coordinates would follow a hovering mouse.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  SetPaintHandler([this](mfc::DeviceContext& dc, const mfc::CRect&) { Paint(dc); });
}

// The dialog is ended while the window and its graph still exist. The graph is then detached, not
// deleted.
CGraphWnd::~CGraphWnd() {
  EndOpenDialog();
  if (graph_ != nullptr) RemoveGraph(graph_);
}

// Shows the graph and makes this its window. Null is ignored; a different graph shown before is
// detached but not deleted; the same graph again is simply attached anew with its present outside
// colour.
void CGraphWnd::InsertGraph(CGraph* graph) {
  if (graph == nullptr) return;
  if (graph_ != nullptr && graph_ != graph) {
    // The graph put aside no longer has this control.
    if (graph_->control_ == this) graph_->control_ = nullptr;
    RemoveGraph(graph_);
  }
  graph_ = graph;
  // Kept as a copy, because Paint still fills the window with it after the graph has been removed.
  outsideColor_ = graph->GetOutsideColor();
  SetBackground(outsideColor_);
  graph->SetWindow(this, controlId_, nullptr);
  // The window paints the graph: its rectangle, then the graph's own paint.
  SetPaintHandler([this](mfc::DeviceContext& dc, const mfc::CRect&) { Paint(dc); });
  InvalidateRect(nullptr, false);
}

// Does nothing unless the graph is the one shown here, so a call with one already replaced cannot
// detach its successor.
void CGraphWnd::RemoveGraph(CGraph* graph) {
  if (graph == nullptr || graph != graph_) return;
  graph_->SetWindow(nullptr, 0, nullptr);
  graph_ = nullptr;
  // The drag points belong to the graph that has gone; a later release then finds nothing to
  // finish.
  mouseAction_ = ActionNone;
  SetPaintHandler([this](mfc::DeviceContext& dc, const mfc::CRect&) { Paint(dc); });
  InvalidateRect(nullptr, false);
}

void CGraphWnd::Paint(mfc::DeviceContext& dc) {
  if (graph_ == nullptr) {
    dc.FillRect(GetClientRect(), outsideColor_);
    return;
  }
  const mfc::CRect client = GetClientRect();
  // The graph is given the present client area before each paint, so it does not depend on a
  // resize event having come first.
  graph_->SetRect(&client);
  graph_->OnDraw(&dc);
  SendParentNotify(NotifyPainted, nullptr);
}

void CGraphWnd::resizeEvent(QResizeEvent* event) {
  mfc::BackedWindow::resizeEvent(event);
  if (graph_ == nullptr) return;
  const mfc::CRect client = GetClientRect();
  graph_->SetRect(&client);
  SendParentNotify(NotifyResized, nullptr);
}

// A null graph stands for the window's own; with neither, nothing is sent. Host code that replaces
// the hook decides itself whether the messages of SendParentNotificationMessage go out.
void CGraphWnd::SendParentNotify(int code, CGraph* graph) {
  CGraph* g = graph ? graph : graph_;
  if (g == nullptr) return;
  g->GetHook()->NotifyParent(g, this, code);
}

void CGraphWnd::SendParentNotificationMessage(int code, CGraph* graph) {
  // The id is the low word and the code the high one: control 100 with NotifyScale (7) gives
  // 0x00070064. This message carries the window, the second one the graph.
  mfc::SendMessage(notifyWnd_, mfc::WM_COMMAND, mfc::MAKEWPARAM(controlId_, code),
                   reinterpret_cast<intptr_t>(this));
  mfc::SendMessage(notifyWnd_, kGraphNotifyMessage, static_cast<uintptr_t>(code),
                   reinterpret_cast<intptr_t>(graph ? graph : graph_));
}

void CGraphHookDef::NotifyParent(CGraph* graph, QWidget* window, int code) {
  // A window of another kind, or null, gets no notification.
  if (auto* graphWindow = dynamic_cast<CGraphWnd*>(window))
    graphWindow->SendParentNotificationMessage(code, graph);
}

// An action in progress decides the pointer whatever lies under it, so a zoom keeps its cross over
// the cursor line. When idle, the zone gives the action a press would start.
void CGraphWnd::SetMouseCursor(EGraphZone zone) {
  // The host's cursors when InitializeGraphs found them, else Qt's shapes.
  Qt::CursorShape shape = Qt::ArrowCursor;
  int action = mouseAction_;
  if (action == ActionNone && graph_ != nullptr) {
    if (zone == ZoneCursor) action = ActionCursor;
    if (zone == ZoneMarker) action = ActionNearestLine;
    // EDragMode runs parallel to the drag actions: DragPan is 1, and 3 + 1 is ActionPan. A new
    // mode needs its action at the same distance from ActionZoom.
    if (zone == ZoneGraph) action = ActionZoom + static_cast<int>(DragMode);
  }
  switch (graph_ ? action : ActionNone) {
    case ActionCursor:
      shape = Qt::SizeHorCursor;
      break;
    case ActionNearestLine:
      shape = Qt::SizeAllCursor;
      break;
    case ActionZoom:
    case ActionMeasure:
    case ActionInterval:
      shape = Qt::CrossCursor;
      break;
    case ActionPan:
      shape = Qt::OpenHandCursor;
      break;
    default:
      break;
  }
  // ActionCursor (1) takes slot 0 and ActionInterval (6) slot 5; ActionNone gives -1 and so the
  // plain arrow.
  const int k = graph_ ? action - ActionCursor : -1;
  if (k >= 0 && k < 6 && Graphs().cursors[k])
    setCursor(*Graphs().cursors[k]);
  else
    setCursor(shape);
}

CGraphWnd::CursorMark CGraphWnd::Mark() const {
  return {graph_ && graph_->IsCursorOn() ? graph_->GetCursorPos() : 0,
          graph_ ? graph_->GetCursorLine() : -1};
}

// Callers take Mark() before they touch the cursor and pass it here afterwards, so a key or move
// that leaves the cursor in place sends nothing.
void CGraphWnd::NotifyIfMoved(const CursorMark& before) {
  const CursorMark now = Mark();
  if (now.x != before.x || now.line != before.line) SendParentNotify(NotifyCursor, nullptr);
}

void CGraphWnd::mousePressEvent(QMouseEvent* event) {
  const CPoint p = ToPoint(event->position().toPoint());
  if (event->button() == Qt::LeftButton)
    LeftDown(p);
  else if (event->button() == Qt::MiddleButton && mouseAction_ == ActionNone)
    OnCmdMsg(56023);
}

// Starts an action for a press. Only the zone, the focus, the cursor and the drag's start are
// settled here; scales and selections wait for LeftUp.
void CGraphWnd::LeftDown(const CPoint& p) {
  if (graph_ == nullptr) return;
  mouseZone_ = graph_->GetGraphZone(p);
  SetMouseCursor(mouseZone_);
  // A press that finds an action still running, for instance because its release went elsewhere,
  // finishes that one and starts no second.
  if (mouseAction_ != ActionNone) {
    LeftUp(lastShift_);
    return;
  }
  if (mouseZone_ == ZoneOutside) return;
  // Taking the focus can run focusInEvent, which may show the cursor and notify. The test below
  // therefore comes after it and covers a window that had the focus already or a graph with
  // GS_NO_FOCUS_CURSOR.
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  if (!graph_->IsCursorOn()) {
    graph_->ShowCursor();
    SendParentNotify(NotifyCursor, nullptr);
  }
  if (mouseZone_ == ZoneCursor) {
    mouseAction_ = ActionCursor;
  } else if (mouseZone_ == ZoneMarker) {
    mouseAction_ = ActionNearestLine;
  } else if (!graph_->HasStyle(GS_CURSOR_ONLY)) {
    mouseAction_ = ActionZoom + static_cast<int>(DragMode);
    // Both ends start at the press, so a click without a move is no gesture in LeftUp.
    dragStart_ = dragEnd_ = p;
  }
}

void CGraphWnd::mouseMoveEvent(QMouseEvent* event) {
  Move(ToPoint(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

// Follows the pointer: shows coordinates when idle, moves the cursor, or redraws the drag. The
// Shift key handlers call it too, with the last drag point.
void CGraphWnd::Move(const CPoint& p, bool shift) {
  if (graph_ == nullptr) {
    setCursor(Qt::ArrowCursor);
    return;
  }
  // A repeat of the same point and Shift state is skipped. A change of Shift alone passes, which
  // is what lets the key handlers redraw the band without a move; lastMove_ starts far outside any
  // window so that the first move passes.
  if (shift == lastShift_ && p == lastMove_) return;
  lastShift_ = shift;
  lastMove_ = p;
  mouseZone_ = graph_->GetGraphZone(p);
  SetMouseCursor(mouseZone_);
  if (mouseAction_ == ActionNone) {
    if (showCoordinates_) graph_->ShowCoordinates(p);
    return;
  }
  dragEnd_ = p;
  switch (mouseAction_) {
    case ActionCursor:
    case ActionNearestLine:
      // Off the chart the cursor stays at its last place.
      if (mouseZone_ != ZoneOutside) {
        const CursorMark before = Mark();
        if (mouseAction_ == ActionCursor)
          graph_->CursorToNearestX(p);
        else
          graph_->CursorToNearestLine(p);
        NotifyIfMoved(before);
      }
      break;
    case ActionZoom:
      // Null asks for the drawing alone. LeftUp calls the same four functions with an object to
      // receive the zone, extent or interval.
      graph_->DrawZoom(nullptr, dragStart_, p, shift);
      break;
    case ActionPan:
      graph_->DrawPan(nullptr, dragStart_, p, shift);
      break;
    case ActionMeasure:
      graph_->DrawMeasure(nullptr, dragStart_, p, shift);
      break;
    case ActionInterval:
      graph_->DrawInterval(nullptr, dragStart_, p, shift);
      break;
  }
}

void CGraphWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The menu opens on release, inside the chart and only while no action runs.
    LeftUp(event->modifiers() & Qt::ShiftModifier);
  } else if (event->button() == Qt::RightButton && mouseAction_ == ActionNone && graph_ &&
             graph_->GetGraphZone(ToPoint(event->position().toPoint())) != ZoneOutside) {
    OpenPopupMenu(ToPoint(event->position().toPoint()));
  }
}

// Ends the action and applies its result. Focus loss and a second press come here as well, with
// the last known Shift state, so they complete a drag rather than cancel it.
void CGraphWnd::LeftUp(bool shift) {
  if (mouseAction_ == ActionNone || graph_ == nullptr) return;
  const int action = mouseAction_;
  // Cleared before the result is applied: the hook and the notifications below run host code,
  // which must find the window idle.
  mouseAction_ = ActionNone;
  // The two cursor actions took effect during the moves and leave nothing to apply.
  if (action < ActionZoom) return;
  // Five pixels in one direction are enough: from (100,100), a release at (105,100) counts and one
  // at (104,103) does not. This keeps a shaky click from changing the scale.
  const bool gesture =
      !(dragEnd_ == dragStart_) && (std::abs(dragEnd_.x - dragStart_.x) >= kGestureMinimum ||
                                    std::abs(dragEnd_.y - dragStart_.y) >= kGestureMinimum);
  int changed = 0;
  int code = NotifyScale;
  switch (action) {
    case ActionZoom: {
      CZone zone;
      graph_->DrawZoom(&zone, dragStart_, dragEnd_, shift);
      // A zone without width or height cannot serve as a scale.
      if (gesture && zone.xFrom != zone.xTo && zone.yFrom != zone.yTo)
        changed = graph_->ZoomScale(zone.xFrom, zone.xTo, zone.yFrom, zone.yTo, 1);
      break;
    }
    case ActionPan: {
      CExtent extent;
      graph_->DrawPan(&extent, dragStart_, dragEnd_, shift);
      if (gesture) changed = graph_->ShiftRoundedScale(extent.dx, extent.dy);
      break;
    }
    case ActionMeasure: {
      CExtent extent;
      graph_->DrawMeasure(&extent, dragStart_, dragEnd_, shift);
      // Measuring leaves the scale alone, so changed stays 0 and no notification follows.
      if (gesture) graph_->GetHook()->ShowMeasure(graph_, this, extent);
      break;
    }
    case ActionInterval: {
      CInterval interval;
      graph_->DrawInterval(&interval, dragStart_, dragEnd_, shift);
      if (gesture) changed = graph_->SetSelectedArea(interval.from, interval.to);
      code = NotifyInterval;
      break;
    }
  }
  if (changed) {
    graph_->Invalidate(1, 0);
    SendParentNotify(code, nullptr);
  }
}

// Qt sends this in place of the second press, so LeftDown has run for the first click only.
// Outside the chart it issues 56020, which the child window takes as popping up; inside, the
// cursor goes to the nearest line.
void CGraphWnd::mouseDoubleClickEvent(QMouseEvent* event) {
  if (graph_ == nullptr || mouseAction_ != ActionNone || event->button() != Qt::LeftButton) return;
  const CPoint p = ToPoint(event->position().toPoint());
  if (graph_->GetGraphZone(p) == ZoneOutside) {
    OnCmdMsg(56020);
    return;
  }
  const CursorMark before = Mark();
  graph_->CursorToNearestLine(p);
  NotifyIfMoved(before);
}

void CGraphWnd::focusInEvent(QFocusEvent* event) {
  mfc::BackedWindow::focusInEvent(event);
  if (graph_ == nullptr) return;
  SendParentNotify(NotifyFocusIn, nullptr);
  if (!graph_->IsCursorOn() && !graph_->HasStyle(GS_NO_FOCUS_CURSOR)) {
    graph_->ShowCursor();
    SendParentNotify(NotifyCursor, nullptr);
  }
}

void CGraphWnd::focusOutEvent(QFocusEvent* event) {
  mfc::BackedWindow::focusOutEvent(event);
  if (graph_ == nullptr) return;
  // The release may go to another window, so the drag is finished now.
  if (mouseAction_ != ActionNone) LeftUp(lastShift_);
  if (!graph_->HasStyle(GS_KEEP_CURSOR)) graph_->HideCursor();
  SendParentNotify(NotifyFocusOut, nullptr);
}

void CGraphWnd::keyPressEvent(QKeyEvent* event) {
  // While an action runs, every key but Shift is swallowed, so no command can change the graph
  // under the drag.
  if (mouseAction_ != ActionNone) {
    // Shift switches the band between zooming in and out without a move.
    if (event->key() == Qt::Key_Shift) Move(dragEnd_, true);
    return;
  }
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  // Ctrl combinations go to the base class; otherwise Ctrl+C would run the command of the letter
  // C.
  if (ctrl || graph_ == nullptr ||
      !HandleKeyboard(event->key(), event->count(), event->modifiers() & Qt::ShiftModifier))
    mfc::BackedWindow::keyPressEvent(event);
}

void CGraphWnd::keyReleaseEvent(QKeyEvent* event) {
  if (mouseAction_ != ActionNone && event->key() == Qt::Key_Shift) {
    Move(dragEnd_, false);
    return;
  }
  mfc::BackedWindow::keyReleaseEvent(event);
}

void CGraphWnd::EndCursorDrag() {
  if (mouseAction_ == ActionCursor || mouseAction_ == ActionNearestLine) mouseAction_ = ActionNone;
}

// Printable keys are looked up as accelerator letters, the others act on the cursor directly.
// Returns false for a key that is not the chart's, and keyPressEvent then passes it to the base
// class.
bool CGraphWnd::HandleKeyboard(int key, int repeat, bool shift) {
  if (graph_ == nullptr) return false;
  // Qt's codes for letter keys are the upper-case ASCII codes, with or without Shift, so they
  // compare directly with the letters in the string.
  if (key >= 32 && key <= 126 && key != Qt::Key_Space) {
    const char* letters = LoadResString(28038, GetResInstance());
    if (letters == nullptr || letters[0] != '<') return false;
    const char* at = std::strchr(letters + 1, static_cast<char>(key));
    // The opening bracket holds index 0, so the first letter has place 1. R is at place 2 and
    // takes entry 1, command 56023. The closing bracket is at place 23, beyond the 22 commands,
    // and is refused. Letters may be replaced in the resource as long as their order matches the
    // table.
    const long place = at ? at - letters : 0;
    if (place < 1 || place > static_cast<long>(std::size(kAccelCommands))) return false;
    return OnCmdMsg(kAccelCommands[place - 1]);
  }
  const CursorMark before = Mark();
  // A held key can arrive as one event with a count; the cursor then moves that many steps at
  // once.
  const int steps = repeat < 1 ? 1 : repeat;
  switch (key) {
    case Qt::Key_Space:
      return OnCmdMsg(56017);
    case Qt::Key_PageUp:
      graph_->CursorToPrevLine();
      break;
    case Qt::Key_PageDown:
      graph_->CursorToNextLine();
      break;
    case Qt::Key_Home:
      graph_->ShowCursor(graph_->GetInitialX());
      break;
    case Qt::Key_End:
      graph_->ShowCursor(graph_->GetFinalX());
      break;
    case Qt::Key_Left:
      // With Shift the arrows move the scale instead. The command sends its own notification, so
      // the cursor check below is left out.
      if (shift) return OnCmdMsg(56015);
      graph_->ShiftCursor(-steps);
      break;
    case Qt::Key_Right:
      if (shift) return OnCmdMsg(56024);
      graph_->ShiftCursor(steps);
      break;
    case Qt::Key_Up:
      if (shift) return OnCmdMsg(56029);
      graph_->CursorToLineAbove();
      break;
    case Qt::Key_Down:
      if (shift) return OnCmdMsg(56004);
      graph_->CursorToLineBelow();
      break;
    case Qt::Key_Insert:
      // Insert and Delete work in two steps: Insert shows the cursor, then its Y part; Delete
      // hides the Y part first, then the whole cursor.
      if (!graph_->IsCursorOn())
        graph_->ShowCursorX();
      else if (!graph_->IsCursorOnY())
        graph_->ShowCursorY();
      break;
    case Qt::Key_Delete:
      if (graph_->IsCursorOnY())
        graph_->HideCursorY();
      else
        graph_->HideCursor();
      break;
    default:
      return false;
  }
  NotifyIfMoved(before);
  // keyPressEvent turns keys away during an action, but this method can also be called directly,
  // and a key then takes the cursor over from the mouse.
  EndCursorDrag();
  SetMouseCursor(mouseZone_);
  return true;
}

bool CGraphWnd::OnCmdMsg(int command) {
  // The host may take over any command.
  if (graph_ != nullptr && graph_->GetCmdTarget() != nullptr &&
      mfc::SendMessage(graph_->GetCmdTarget(), mfc::WM_COMMAND, static_cast<uintptr_t>(command),
                       reinterpret_cast<intptr_t>(this)))
    return true;
  // Virtual, so a child or popup window sees the command before CGraphWnd does.
  return OnCommand(command);
}

// Takes the result of a scale call; 0 means nothing changed, and then there is neither repaint nor
// notification.
void CGraphWnd::ChangedScale(int changed, int code) {
  if (!changed) return;
  graph_->Invalidate(1, 0);
  SendParentNotify(code, nullptr);
}

// The graph must be attached; OnCommand has checked that. During a drag the change is ignored.
void CGraphWnd::SetDragMode(EDragMode mode) {
  if (mouseAction_ != ActionNone) return;
  DragMode = mode;
  SetMouseCursor(mouseZone_);
  double from = 0, to = 0;
  // A selected interval is collapsed to zero width at its start, so 20..50 becomes 20..20.
  if (graph_->GetSelectedArea(&from, &to) && graph_->SetSelectedArea(from, from))
    graph_->Invalidate(1, 0);
}

// True means the command belongs to the chart, even when a style forbids it or nothing changed.
// False is left for numbers not listed here and for a window without a graph.
bool CGraphWnd::OnCommand(int command) {
  if (graph_ == nullptr) return false;
  CGraph& g = *graph_;
  // Slots can be empty, so HasLine comes before GetLine. The repaint is done once, after the last
  // line.
  auto allLines = [&](auto&& change) {
    for (int i = 0; i < g.GetNumOfLines(); ++i)
      if (g.HasLine(i)) change(g.GetLine(i));
    g.Invalidate(1, 0);
  };
  switch (command) {
    case 56023:
      ChangedScale(g.RestoreOriginalScale(), NotifyOriginalScale);
      return true;
    case 56022:
      if (g.RestorePreviousScale()) {
        g.Invalidate(1, 0);
        // The previous scale may be the original one, and the host is told which of the two it
        // got.
        SendParentNotify(g.IsZoomed() ? NotifyScale : NotifyOriginalScale, nullptr);
      }
      return true;
    case 56031:
      SetDragMode(DragZoom);
      return true;
    case 56019:
      SetDragMode(DragPan);
      return true;
    case 56016:
      SetDragMode(DragMeasure);
      return true;
    case 56014:
      SetDragMode(DragInterval);
      return true;
    case 56002: {
      if (g.HasStyle(GS_CURSOR_ONLY)) return true;
      // The present bounds go in as the starting values; when AskScale returns true, the four
      // variables hold the scale to use.
      double x0 = g.GetInitialX(), x1 = g.GetFinalX(), y0 = g.GetInitialY(), y1 = g.GetFinalY();
      if (g.GetHook()->AskScale(&g, this, x0, x1, y0, y1))
        ChangedScale(g.ZoomScale(x0, x1, y0, y1, 0), NotifyScale);
      return true;
    }
    case 56008:
      g.FixScale(!g.IsScaleFixed());
      return true;
    case 56026: {
      // The style bit means no grid, and gridOff is the state before the switch, so the
      // notification names the new state.
      const bool gridOff = g.HasStyle(GS_NO_GRID);
      g.SetStyle(gridOff ? g.GetStyle() & ~GS_NO_GRID : g.GetStyle() | GS_NO_GRID);
      SendParentNotify(gridOff ? NotifyGridOn : NotifyGridOff, nullptr);
      g.Invalidate(1, 0);
      return true;
    }
    case 56025:
      showCoordinates_ = !showCoordinates_;
      // No further move would update the text, so it is removed here.
      if (!showCoordinates_) g.HideCursorText();
      return true;
    case 56001: {
      double from = g.GetInitialX(), to = g.GetFinalX();
      const bool selected = g.GetSelectedArea(&from, &to);
      // The range is set again in case the query wrote to it without finding a selection; the
      // statistics then cover the whole visible width.
      if (!selected) from = g.GetInitialX(), to = g.GetFinalX();
      g.GetHook()->ShowLineStatistics(&g, this, from, to);
      // Where nothing was selected beforehand, the selection is emptied again afterwards.
      if (!selected) g.SetSelectedArea(0, 0);
      return true;
    }
    case 56003: {
      if (!g.IsCursorOnLine()) return true;
      CLine& line = g.GetLine(g.GetCursorLine());
      double from = line.GetInitialX(), to = line.GetFinalX();
      double a = 0, b = 0;
      // A selection replaces the line's own range. It is read into separate variables so that the
      // line's range stands when there is none.
      if (g.GetSelectedArea(&a, &b)) from = a, to = b;
      if (line.CopyToClipboard(from, to, &g) == 0) InfoBoxF("%s", LoadResString(28041));
      return true;
    }
    case 56007:
      if (g.IsCursorOnLine()) {
        CLine& line = g.GetLine(g.GetCursorLine());
        // The exclusive or flips this one line; 56005 below clears the style on all lines.
        line.SetStyle(line.GetStyle() ^ LS_FILLED);
        g.Invalidate(1, 0);
      }
      return true;
    case 56005:
      allLines([](CLine& line) { line.DelStyle(LS_FILLED); });
      return true;
    case 56011:
      if (g.IsCursorOnLine()) {
        g.GetLine(g.GetCursorLine()).AddStyle(LS_HIDDEN);
        g.Invalidate(1, 0);
      }
      return true;
    case 56027:
      allLines([](CLine& line) { line.DelStyle(LS_HIDDEN); });
      return true;
    case 56015:
      ChangedScale(g.ShiftHorizontally(-1), NotifyScale);
      return true;
    case 56024:
      ChangedScale(g.ShiftHorizontally(1), NotifyScale);
      return true;
    case 56029:
      ChangedScale(g.ShiftVertically(1), NotifyScale);
      return true;
    case 56004:
      ChangedScale(g.ShiftVertically(-1), NotifyScale);
      return true;
    case 56013:
      ChangedScale(g.ShiftScale(0.25, -0.25, 0.25, -0.25, 0), NotifyScale);
      return true;
    case 56018:
      ChangedScale(g.ShiftScale(-0.5, 0.5, -0.5, 0.5, 0), NotifyScale);
      return true;
    case 56012:
      ChangedScale(g.ShiftScale(-1, 1, 0, 0, 0), NotifyScale);
      return true;
    case 56030:
      ChangedScale(g.ShiftScale(0, 0, -1, 1, 0), NotifyScale);
      return true;
    case 56028:
      // Nothing is shown here: the host acts on the notification.
      SendParentNotify(NotifySpecialMenu, nullptr);
      return true;
    case 56017:
      // A command brings no pointer position, so the menu opens at the middle of the window.
      OpenPopupMenu({width() / 2, height() / 2});
      return true;
    case 56021:
      SimplePrint();
      return true;
    case 56000: {
      CGraphAboutDialog about(this);
      about.DoModal();
      return true;
    }
    default:
      return false;
  }
}

// The parent serves both as the Qt parent and as the receiver of the notifications.
CGraphChildWnd::CGraphChildWnd(QWidget* parent, int controlId)
    : CGraphWnd(parent, parent, controlId) {
  // The parent finds its expanded control by its id.
  mfc::SetDlgCtrlID(this, controlId);
}

CGraphChildWnd::~CGraphChildWnd() {
  // The popup first: its chart comes back here, then goes with this window.
  if (popup_ != nullptr) {
    // Held in a local because popup_ may no longer point to the popup once it has closed. Close
    // leaves the deletion for later, so the popup is deleted here, while its origin still exists.
    CGraphPopupWnd* popup = popup_;
    popup->Close();
    delete popup;
  }
  // Before the graph is removed, because the shrink notification needs a graph to go through.
  Shrink();
  if (CGraph* graph = GetGraph()) {
    if (graph->control_ == this) graph->control_ = nullptr;
    RemoveGraph(graph);
  }
}

// Does nothing when already expanded or without a graph or parent. Everything Shrink puts back is
// saved before the step that changes it: the parent's style, the place in the stacking order and
// the geometry.
void CGraphChildWnd::Expand() {
  QWidget* parent = parentWidget();
  if (expanded_ || GetGraph() == nullptr || parent == nullptr) return;
  SendParentNotify(NotifyExpand, nullptr);
  SubclassFitChild(parent, GetControlId());
  savedParentStyle_ = mfc::GetWindowStyle(parent);
  // The two clip styles keep the parent and the covered siblings from painting over the expanded
  // chart.
  mfc::SetWindowStyle(parent, savedParentStyle_ | mfc::WS_CLIPCHILDREN);
  mfc::EnumChildWindows(parent, AddChildStyleProc, static_cast<intptr_t>(mfc::WS_CLIPSIBLINGS));
  // Qt stacks a parent's children in the order of its child list, the last on top.
  savedAbove_ = nullptr;
  // The search must come before raise(), which moves this window to the end of the list. With the
  // children A, this, a timer and B, the timer is no widget and B is saved.
  const QObjectList& siblings = parent->children();
  for (qsizetype k = siblings.indexOf(this) + 1; k < siblings.size(); ++k)
    if (auto* widget = qobject_cast<QWidget*>(siblings[k])) {
      savedAbove_ = widget;
      break;
    }
  savedRect_ = geometry();
  raise();
  setGeometry(parent->rect());
  show();
  expanded_ = true;
}

// Undoes Expand; without a preceding Expand it does nothing, so the destructor can call it in any
// state.
void CGraphChildWnd::Shrink() {
  QWidget* parent = parentWidget();
  if (!expanded_ || parent == nullptr) return;
  SendParentNotify(NotifyShrink, nullptr);
  if (IsWindowSubclassed(parent)) UnsubclassFitChild(parent);
  mfc::SetWindowStyle(parent, savedParentStyle_);
  mfc::EnumChildWindows(parent, RestoreChildStyleProc, 0);
  // A sibling destroyed in the meantime reads as null, like one that never was; the window then
  // stays on top.
  if (savedAbove_ != nullptr)
    stackUnder(savedAbove_);
  else
    raise();
  setGeometry(savedRect_);
  expanded_ = false;
}

// Takes the popup and expand commands and leaves the rest to the base class. When a style forbids
// one of them it still counts as handled.
bool CGraphChildWnd::OnCommand(int command) {
  if (command == 56020) {
    if (GetGraph() != nullptr && !GetGraph()->HasStyle(GS_NO_POPUP)) PopUp();
    return true;
  }
  if (command == 56006) {
    if (GetGraph() == nullptr || GetGraph()->HasStyle(GS_NO_EXPAND)) return true;
    if (expanded_)
      Shrink();
    else
      Expand();
    return true;
  }
  return CGraphWnd::OnCommand(command);
}

}  // namespace diagrex
