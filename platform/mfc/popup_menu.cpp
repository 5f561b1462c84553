/*
 * Runs a menu through the installed function or the menu's own blocking loop, and returns the
 * outcome as a number.
 */
#include "platform/mfc/popup_menu.h"

#include <QAction>
#include <utility>

namespace mfc {
namespace {
PopupMenuSeam& Seam() {
  static PopupMenuSeam seam;
  return seam;
}
}  // namespace

PopupMenuSeam SetPopupMenuSeam(PopupMenuSeam seam) {
  return std::exchange(Seam(), std::move(seam));
}

int TrackPopupMenu(QMenu& menu, const QPoint& globalPosition) {
  if (Seam()) return Seam()(menu, globalPosition);
  QAction* chosen = menu.exec(globalPosition);
  // exec returns null when the menu is dismissed.
  return chosen ? chosen->data().toInt() : 0;
}

}  // namespace mfc
