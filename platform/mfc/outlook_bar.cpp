/*
 * Keeps folders of items and draws the selected folder open between two stacks of headers.
 * FolderRect and ItemRect compute the layout from selFolder_ and the widget size, and both
 * painting and mouse handling use them, so what is drawn and what is clicked stay aligned. A click
 * on a header goes through SetSelFolder, and one on an item moves the highlight; both then call
 * the owner's notify function within the same call. Items and folders are addressed by position,
 * so a removal shifts the indices after it.
 */
#include "platform/mfc/outlook_bar.h"

#include <QMouseEvent>
#include <QPainter>

#include "platform/mfc/sys_colors.h"

namespace mfc {

OutlookBar::OutlookBar(QWidget* parent) : QWidget(parent) {}

int OutlookBar::AddFolder(const CString& text, intptr_t value) {
  folders_.push_back({text, value, {}});
  update();
  return GetFolderCount() - 1;
}

void OutlookBar::RemoveFolder(int folder) {
  if (folder < 0 || folder >= GetFolderCount()) return;
  folders_.erase(folders_.begin() + folder);
  // Keeps the selection in range: removing the last of three folders while it is selected moves
  // the selection from 2 to 1. With no folders left it rests at 0, which paintEvent checks for.
  if (selFolder_ >= GetFolderCount()) selFolder_ = GetFolderCount() > 0 ? GetFolderCount() - 1 : 0;
  update();
}

CString OutlookBar::GetFolderText(int folder) const {
  if (folder < 0 || folder >= GetFolderCount()) return {};
  return folders_[folder].text;
}

int OutlookBar::InsertItem(int folder, int index, const CString& text, int image, intptr_t value) {
  if (folder < 0 || folder >= GetFolderCount()) return -1;
  auto& items = folders_[folder].items;
  // A negative index appends too; the position actually used is returned.
  if (index < 0 || index > static_cast<int>(items.size())) index = static_cast<int>(items.size());
  items.insert(items.begin() + index, Item{text, image, value});
  update();
  return index;
}

void OutlookBar::RemoveItem(int folder, int index) {
  if (folder < 0 || folder >= GetFolderCount()) return;
  auto& items = folders_[folder].items;
  if (index < 0 || index >= static_cast<int>(items.size())) return;
  items.erase(items.begin() + index);
  update();
}

int OutlookBar::GetItemCount(int folder) const {
  if (folder < 0 || folder >= GetFolderCount()) return 0;
  return static_cast<int>(folders_[folder].items.size());
}

CString OutlookBar::GetItemText(int folder, int index) const {
  // GetItemCount answers 0 for a bad folder, so this one test covers both indices.
  if (index < 0 || index >= GetItemCount(folder)) return {};
  return folders_[folder].items[index].text;
}

int OutlookBar::GetItemImage(int folder, int index) const {
  if (index < 0 || index >= GetItemCount(folder)) return -1;
  return folders_[folder].items[index].image;
}

void OutlookBar::SetSelFolder(int folder, bool) {
  if (folder < 0 || folder >= GetFolderCount()) return;
  selFolder_ = folder;
  update();
  // Called last, so the owner already sees the new selection, and called even when the folder was
  // selected before.
  if (notify_) notify_(kNotifyClick, -1);
}

QRect OutlookBar::FolderRect(int folder) const {
  // Folders up to the selected one on top, the rest at the bottom.
  const int n = GetFolderCount();
  // With four folders, folder 1 selected and a height of 400, headers 0 and 1 start at y 0 and 22,
  // and headers 2 and 3 at 356 and 378.
  if (folder <= selFolder_) return QRect(0, folder * kFolderHeight, width(), kFolderHeight);
  return QRect(0, height() - (n - folder) * kFolderHeight, width(), kFolderHeight);
}

QRect OutlookBar::ItemRect(int index) const {
  // Items start under the selected header: with folder 1 selected, item 0 is at y 44 and item 1 at
  // 108.
  const int top = (selFolder_ + 1) * kFolderHeight;
  return QRect(0, top + index * kItemHeight, width(), kItemHeight);
}

void OutlookBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(GetSysColor(COLOR_BTNSHADOW)));
  for (int f = 0; f < GetFolderCount(); ++f) {
    const QRect r = FolderRect(f);
    painter.fillRect(r, ToQColor(GetSysColor(COLOR_BTNFACE)));
    painter.setPen(ToQColor(GetSysColor(COLOR_BTNHIGHLIGHT)));
    painter.drawLine(r.topLeft(), r.topRight());
    painter.setPen(ToQColor(GetSysColor(COLOR_3DDKSHADOW)));
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.setPen(ToQColor(GetSysColor(COLOR_BTNTEXT)));
    painter.drawText(r, Qt::AlignCenter, ToQString(folders_[f].text.Str()));
  }
  if (selFolder_ >= GetFolderCount()) return;
  const auto& items = folders_[selFolder_].items;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const QRect r = ItemRect(i);
    if (i == highlight_) painter.fillRect(r.adjusted(4, 2, -4, -2), QColor(96, 96, 96));
    const int image = items[i].image;
    // An item whose image index is outside the list, or a bar without a list, shows text only.
    if (images_ && image >= 0 && image < static_cast<int>(images_->size()))
      (*images_)[image].paint(&painter, QRect(r.center().x() - 16, r.top() + 6, 32, 32));
    painter.setPen(Qt::white);
    painter.drawText(QRect(r.left(), r.top() + 40, r.width(), 20), Qt::AlignCenter,
                     ToQString(items[i].text.Str()));
  }
}

void OutlookBar::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  for (int f = 0; f < GetFolderCount(); ++f) {
    if (FolderRect(f).contains(at)) {
      SetSelFolder(f);
      return;
    }
  }
  for (int i = 0; i < GetItemCount(selFolder_); ++i) {
    // An item is clickable only if it ends above the next header. With bottom headers from y 356,
    // an item spanning 300 to 363 is passed over. When the last folder is selected, FolderRect of
    // the next index starts at height(), so the widget's bottom is the limit.
    if (ItemRect(i).contains(at) && ItemRect(i).bottom() < FolderRect(selFolder_ + 1).top()) {
      highlight_ = i;
      update();
      if (notify_) notify_(kNotifyClick, i);
      return;
    }
  }
}

}  // namespace mfc
