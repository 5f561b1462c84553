#pragma once
// The outlook bar (GfxOutBarCtrl as the station uses it): folders stacked as header buttons,
// the selected folder's items below them as an icon and a text each. Folders and items carry
// a text, an image index and a value; the images come from the owner's list.
//
// The owner is told as the control's WM_USER+1 tells it, synchronously: (1, item index) on an
// item click, (1, -1) whenever the selected folder is set (by a click or by the owner), and
// (2..4, ...) for label edits, folder edits and drags, which this bar never starts.
#include <QIcon>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/mfc/cstring.h"

namespace mfc {

class OutlookBar : public QWidget {
 public:
  using Notify = std::function<intptr_t(uintptr_t code, intptr_t value)>;
  static constexpr uintptr_t kNotifyClick = 1;

  explicit OutlookBar(QWidget* parent = nullptr);

  void SetOwner(Notify notify) { notify_ = std::move(notify); }
  void SetImageList(const std::vector<QIcon>* images) { images_ = images; }

  int AddFolder(const CString& text, intptr_t value = 0);
  void RemoveFolder(int folder);
  int GetFolderCount() const { return static_cast<int>(folders_.size()); }
  CString GetFolderText(int folder) const;
  // index past the end appends.
  int InsertItem(int folder, int index, const CString& text, int image, intptr_t value = 0);
  void RemoveItem(int folder, int index);
  int GetItemCount(int folder) const;
  CString GetItemText(int folder, int index) const;
  int GetItemImage(int folder, int index) const;

  int GetSelFolder() const { return selFolder_; }
  // Selects a folder and tells the owner (1, -1); animate only changes the drawing.
  void SetSelFolder(int folder, bool animate = true);
  int GetHighlightItem() const { return highlight_; }
  void SetHighlightItem(int index) { highlight_ = index; }
  void Invalida() { update(); }

  // Where the bar draws folder and item headers (for clicks and tests).
  QRect FolderRect(int folder) const;
  QRect ItemRect(int index) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Item {
    CString text;
    int image = -1;
    intptr_t value = 0;
  };
  struct Folder {
    CString text;
    intptr_t value = 0;
    std::vector<Item> items;
  };
  static constexpr int kFolderHeight = 22;
  static constexpr int kItemHeight = 64;

  std::vector<Folder> folders_;
  int selFolder_ = 0;
  int highlight_ = 0;
  Notify notify_;
  const std::vector<QIcon>* images_ = nullptr;
};

}  // namespace mfc
