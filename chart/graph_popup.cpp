// Popping a chart up into a window of its own and back.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QWindow>

#include "chart/graph_wnd.h"

namespace diagrex {
namespace {

// The child's place (inside its parent, two pixels larger) joined with a usual window's,
// inside the screen.
QRect PopupPlace(const QWidget& child) {
  // QRect's corners are inclusive in Qt, so a 300 by 200 child at (700, 100) covers (700, 100) to
  // (999, 299).
  QRect place(child.mapToGlobal(QPoint(0, 0)), child.size());
  if (const QWidget* parent = child.parentWidget())
    place &= QRect(parent->mapToGlobal(QPoint(0, 0)), parent->size());
  place.adjust(-2, -2, 2, 2);
  // The union only enlarges: that child, grown to (698, 98)-(1001, 301), becomes (20, 20)-(1001,
  // 439). A small child thus still gets a window of at least 580 by 420 before the screen cuts it.
  place |= QRect(QPoint(20, 20), QPoint(599, 439));
  if (const QScreen* screen = QGuiApplication::primaryScreen()) place &= screen->geometry();
  return place;
}

}  // namespace

CGraphPopupWnd::CGraphPopupWnd(CGraphChildWnd* origin, int controlId, CGraph* graph, bool maximized)
    : CGraphWnd(nullptr, origin ? origin->parentWidget() : nullptr, controlId), origin_(origin) {
  // The flag comes before the geometry: a widget with a parent but without Qt::Window is embedded,
  // and its rectangle would count from the parent's corner instead of the screen's.
  setWindowFlag(Qt::Window);
  if (origin != nullptr) setGeometry(PopupPlace(*origin));
  if (graph != nullptr) {
    setWindowTitle(QString::fromStdString(graph->GetName()));
    // The graph leaves the child before it enters this window, so the two never hold it together.
    // Close() makes the same move in reverse.
    if (origin != nullptr) origin->RemoveGraph(graph);
    InsertGraph(graph);
  }
  if (maximized)
    showMaximized();
  else
    showNormal();
}

// A window made this way has no child to return to, so Close() takes the graph out and hands it to
// nobody.
CGraphPopupWnd::CGraphPopupWnd(QWidget* parent, int controlId, const QRect& rect, CGraph* graph,
                               bool maximized)
    : CGraphWnd(nullptr, parent, controlId) {
  setWindowFlag(Qt::Window);
  setGeometry(rect);
  if (graph != nullptr) {
    setWindowTitle(QString::fromStdString(graph->GetName()));
    InsertGraph(graph);
  }
  if (maximized)
    showMaximized();
  else
    showNormal();
}

CGraphPopupWnd::~CGraphPopupWnd() {
  // Covers destruction without a close, for instance by the parent, so that the graph is still
  // taken out first.
  if (!closed_) Close();
}

void CGraphPopupWnd::Close() {
  if (closed_) return;
  // Set before anything else is called, so that a second call from closeEvent(), OnCommand() or
  // the destructor returns at once.
  closed_ = true;
  CGraph* graph = GetGraph();
  if (graph != nullptr) RemoveGraph(graph);
  CGraphChildWnd* origin = origin_;
  origin_ = nullptr;
  if (origin != nullptr) {
    // The graph goes back before PopBack(), which notifies the child's parent; by then the child
    // holds its graph again.
    if (graph != nullptr) origin->InsertGraph(graph);
    origin->PopBack();
  }
  hide();
  // Close() can run inside this window's own event handler, so the deletion has to wait for the
  // event loop.
  deleteLater();
}

void CGraphPopupWnd::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  const int caption = style()->pixelMetric(QStyle::PM_TitleBarHeight);
  // Without a frame there is no title bar to drag, so a strip of the same height at the top takes
  // its place, but only where the press lies outside the graph's zones. Other presses go on to the
  // base class.
  if ((windowFlags() & Qt::FramelessWindowHint) && event->button() == Qt::LeftButton &&
      p.y() < caption && GetGraph() != nullptr &&
      GetGraph()->GetGraphZone({p.x(), p.y()}) == ZoneOutside && windowHandle() != nullptr) {
    windowHandle()->startSystemMove();
    return;
  }
  CGraphWnd::mousePressEvent(event);
}

void CGraphPopupWnd::closeEvent(QCloseEvent* event) {
  Close();
  event->accept();
}

bool CGraphPopupWnd::OnCommand(int command) {
  if (command == 56020) {
    Close();
    return true;
  }
  if (command == 56006) {
    // The caption comes and goes with the frame.
    setWindowFlag(Qt::FramelessWindowHint, !(windowFlags() & Qt::FramelessWindowHint));
    // Changing window flags hides a widget in Qt, so it has to be shown again.
    show();
    return true;
  }
  return CGraphWnd::OnCommand(command);
}

void CGraphPopupWnd::UpdateEntry(int command, bool& enabled, bool& checked, std::string& text) {
  // The base class fills the entry first; the two commands handled here then override it. The text
  // names what the command will do, not the present state.
  CGraphWnd::UpdateEntry(command, enabled, checked, text);
  if (command == 56006) {
    text = windowFlags() & Qt::FramelessWindowHint ? "Show Caption\tE" : "Hide Caption\tE";
    enabled = true;
  } else if (command == 56020) {
    text = origin_ != nullptr ? "&Pop it Back\tW" : "Close Window\tW";
    enabled = true;
  }
}

void CGraphChildWnd::PopUp(bool maximized) {
  CGraph* graph = GetGraph();
  if (popup_ != nullptr || graph == nullptr) return;
  Shrink();
  // The constructor already takes the graph out of this child, so the notification below uses the
  // pointer read at the start.
  popup_ = new CGraphPopupWnd(this, GetControlId(), graph, maximized);
  SendParentNotify(NotifyPoppedUp, graph);
}

void CGraphChildWnd::PopBack() {
  if (popup_ == nullptr) return;
  // Clearing the pointer is what lets PopUp() work again. The window is not deleted here, since
  // its Close() arranges that itself.
  popup_ = nullptr;
  InvalidateRect(nullptr, true);
  SendParentNotify(NotifyPoppedBack, nullptr);
}

}  // namespace diagrex
