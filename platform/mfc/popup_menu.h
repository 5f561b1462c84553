#pragma once
// A popup menu tracked at a screen point: the command chosen (the action's data), 0 when
// none. A test answers through the seam instead of running the menu's own loop.
#include <QMenu>
#include <QPoint>
#include <functional>

namespace mfc {

using PopupMenuSeam = std::function<int(QMenu& menu, const QPoint& globalPosition)>;
// Installs seam (empty: the menu's own loop); answers the one it replaces.
PopupMenuSeam SetPopupMenuSeam(PopupMenuSeam seam);
int TrackPopupMenu(QMenu& menu, const QPoint& globalPosition);

}  // namespace mfc
