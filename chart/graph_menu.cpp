// The graph window's popup menu: its entries, their states, the name and legend entries.
#include <QAction>
#include <QPainter>
#include <QPixmap>

#include "chart/graph_wnd.h"
#include "chart/line.h"
#include "platform/mfc/popup_menu.h"
#include "platform/mfc/resources.h"

namespace diagrex {
namespace {

// The entries of menu 28064 in their order (0: a separator), with their own texts.
struct Entry {
  // The same number finds the host's translation, selects the state in UpdateEntry and is what the
  // menu returns when chosen.
  int command;
  // Qt takes the letter after & as the mnemonic and shows what follows the tab in the shortcut
  // column. Separators have no text, and BuildPopupMenu skips them before reading it.
  const char* text;
};
// The "dont translate" texts are placeholders that UpdateEntry replaces: 56026 and 56007 in
// CGraphWnd, 56006 and 56020 in CGraphChildWnd.
constexpr Entry kEntries[] = {
    {56023, "&Restore Original Scale\tR"},
    {56022, "Rest&ore Previous Scale\tO"},
    {0, nullptr},
    {56031, "&Zooming\tZ"},
    {56019, "&Tracking\tT"},
    {56016, "Meas&uring\tU"},
    {56014, "&Intervals\tI"},
    {0, nullptr},
    {56002, "Change &Scale...\tS"},
    {56008, "Fi&x Scale\tX"},
    {56006, "-Expand (dont translate)-\tE"},
    {56020, "-PopUp(dont translate)-\tW"},
    {56026, "-ShowGrid(dont translate)-\tG"},
    {56025, "Show Coordi&nates\tN"},
    {0, nullptr},
    {56001, "Calculations...\tK"},
    {56003, "&Copy to Clipboard\tC"},
    {56021, "Simple &Print...\tP"},
    {0, nullptr},
    {56007, "-FillLine(dont translate)-\tF"},
    {56005, "Empty &All Lines\tA"},
    {56011, "&Hide Line\tH"},
    {56027, "Show All &Lines\tL"},
    {0, nullptr},
    {56015, "Left        \tShift Left"},
    {56024, "Right\tShift+Right"},
    {56029, "Up\tShift+Up"},
    {56004, "Down\tShift+Down"},
    {56013, "Zoom In"},
    {56018, "Zoom Out"},
    {56012, "Zoom Out Horizontally"},
    {56030, "Zoom Out Vertically"},
    {0, nullptr},
    {56010, "Graph Name"},
    {56009, "Graph Legend"},
    {0, nullptr},
    {56000, "A&bout Graphic Library...\tB"},
};
constexpr int kNameEntry = 8999, kLegendEntry = 9000, kMaxLegendEntries = 64;

// The host translates an entry by its command's string; else the entry's own text.
std::string EntryText(int command, const char* own) {
  if (const mfc::ResourceModule* module = mfc::AfxGetResourceHandle())
    if (std::optional<std::string> text = module->String(command)) return *text;
  return own;
}

QIcon ColourBox(COLORREF colour) {
  QPixmap box(16, 10);
  box.fill(mfc::ToQColor(colour));
  return QIcon(box);
}

}  // namespace

// Resets enabled and checked itself, but changes text only for entries whose wording depends on
// the state; the caller must fill text beforehand.
void CGraphWnd::UpdateEntry(int command, bool& enabled, bool& checked, std::string& text) {
  CGraph& g = *graph_;
  const bool onLine = g.IsCursorOnLine();
  // True as soon as one existing line has the style; empty slots are passed over.
  auto anyLine = [&](unsigned long bits) {
    for (int i = 0; i < g.GetNumOfLines(); ++i)
      if (g.HasLine(i) && g.GetLine(i).HasStyle(bits)) return true;
    return false;
  };
  enabled = true;
  checked = false;
  switch (command) {
    case 56023:
      enabled = g.IsZoomed() != 0;
      break;
    case 56022:
      enabled = g.HasPreviousScale() != 0;
      break;
    case 56031:
    case 56019:
    case 56016:
    case 56014: {
      // The four drag entries act as a radio group: the one matching DragMode is checked.
      const EDragMode mode = command == 56031   ? DragZoom
                             : command == 56019 ? DragPan
                             : command == 56016 ? DragMeasure
                                                : DragInterval;
      checked = DragMode == mode;
      break;
    }
    case 56002:
      enabled = !g.HasStyle(GS_CURSOR_ONLY);
      break;
    case 56008:
      checked = g.IsScaleFixed() != 0;
      break;
    case 56026:
      // The wording names what a click will do, and it replaces a host translation as well.
      text = g.HasStyle(GS_NO_GRID) ? "Show &Grid\tG" : "Hide &Grid\tG";
      break;
    case 56025:
      checked = showCoordinates_;
      break;
    case 56001:
    case 56009:
      enabled = g.GetBusyLines() > 0;
      break;
    case 56003:
    case 56011:
      enabled = onLine;
      break;
    case 56007:
      enabled = onLine;
      // onLine is tested first because GetCursorLine gives a usable index only when the cursor is
      // on a line.
      text = onLine && g.GetLine(g.GetCursorLine()).HasStyle(LS_FILLED) ? "E&mpty Line\tF"
                                                                        : "&Fill Line\tF";
      break;
    case 56005:
      enabled = anyLine(LS_FILLED);
      break;
    case 56027:
      enabled = anyLine(LS_HIDDEN);
      break;
    case 56015:
    case 56024:
    case 56029:
    case 56004:
    case 56013:
    case 56018:
    case 56012:
    case 56030:
    case 56010:
    case 56028:
    case 56021:
    case 56000:
      break;
    default:
      // An entry without a handler here (the child's and the popup's own): disabled.
      enabled = false;
      break;
  }
}

void CGraphChildWnd::UpdateEntry(int command, bool& enabled, bool& checked, std::string& text) {
  // Must run first: the base disables 56006 and 56020 as unknown, and the code below then sets
  // their real state.
  CGraphWnd::UpdateEntry(command, enabled, checked, text);
  if (command == 56006) {
    text = expanded_ ? "Shri&nk Graph\tE" : "&Expand Graph\tE";
    enabled = !GetGraph()->HasStyle(GS_NO_EXPAND);
  } else if (command == 56020) {
    text = "&Pop it Up\tW";
    enabled = !GetGraph()->HasStyle(GS_NO_POPUP);
  }
}

// Built afresh for each opening, so that states, names and colours are current. Returns null
// without a graph.
std::unique_ptr<QMenu> CGraphWnd::BuildPopupMenu() {
  if (graph_ == nullptr) return nullptr;
  auto menu = std::make_unique<QMenu>();
  auto add = [&](QMenu& into, int command, const std::string& own) {
    bool enabled = true, checked = false;
    // The host's or own text goes in first, then UpdateEntry may overwrite it.
    std::string text = EntryText(command, own.c_str());
    UpdateEntry(command, enabled, checked, text);
    QAction* action = into.addAction(QString::fromStdString(text));
    action->setData(command);
    action->setEnabled(enabled);
    // Only checked entries become checkable, so the others show no empty box.
    if (checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    return action;
  };
  for (const Entry& entry : kEntries) {
    if (entry.command == 0) {
      menu->addSeparator();
      continue;
    }
    // The graph's special entry exists only when it has a text, and stands just before the about
    // entry.
    if (entry.command == 56000 && !graph_->GetSpecialMenu().empty())
      add(*menu, 56028, graph_->GetSpecialMenu());
    // These two open submenus instead of running a command, so they bypass add but still take
    // their text and state the same way.
    if (entry.command == 56010 || entry.command == 56009) {
      bool enabled = true, checked = false;
      std::string text = EntryText(entry.command, entry.text);
      UpdateEntry(entry.command, enabled, checked, text);
      QMenu* sub = menu->addMenu(QString::fromStdString(text));
      sub->menuAction()->setData(entry.command);
      sub->setEnabled(enabled);
      if (entry.command == 56010) {
        QAction* name = sub->addAction(QString::fromStdString(graph_->GetName()));
        name->setData(kNameEntry);
        name->setIcon(ColourBox(graph_->GetAxesColor()));
        continue;
      }
      int entries = 0;
      // The limit counts entries added, not slots, so a line with a high index still appears when
      // earlier ones are skipped.
      for (int i = 0; i < graph_->GetNumOfLines() && entries < kMaxLegendEntries; ++i) {
        if (!graph_->HasLine(i)) continue;
        const CLine& line = graph_->GetLine(i);
        if (!line.HasName() || line.HasStyle(LS_NO_MENU)) continue;
        QAction* action = sub->addAction(QString::fromStdString(line.GetName()));
        action->setData(kLegendEntry + i);
        action->setIcon(ColourBox(static_cast<COLORREF>(graph_->GetLineColorHere(i))));
        ++entries;
      }
      continue;
    }
    add(*menu, entry.command, entry.text);
  }
  return menu;
}

void CGraphWnd::OpenPopupMenu(const CPoint& p) {
  std::unique_ptr<QMenu> menu = BuildPopupMenu();
  if (menu == nullptr) return;
  const int chosen = mfc::TrackPopupMenu(*menu, mapToGlobal(QPoint(p.x, p.y)));
  // Zero means nothing was chosen. The graph is tested again because it may have gone while the
  // menu was open.
  if (chosen == 0 || graph_ == nullptr) return;
  if (chosen == kNameEntry) {
    graph_->ShowCursorText(graph_->GetName().c_str());
  } else if (chosen >= kLegendEntry && chosen < kLegendEntry + graph_->GetNumOfLines()) {
    const int index = chosen - kLegendEntry;
    // The line may have been removed while the menu was open.
    if (!graph_->HasLine(index)) return;
    CLine& line = graph_->GetLine(index);
    // A hidden line is shown again before the cursor is placed on it, and the graph is invalidated
    // so that it appears.
    if (line.HasStyle(LS_HIDDEN)) {
      line.DelStyle(LS_HIDDEN);
      graph_->Invalidate(1, 0);
    }
    graph_->ShowCursorOnLine(index);
    SendParentNotify(NotifyCursor, nullptr);
  } else {
    OnCmdMsg(chosen);
  }
}

}  // namespace diagrex
