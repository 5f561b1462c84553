/*
 * Attaches extra behaviour to Qt widgets through event filters and keeps the bookkeeping in
 * dynamic properties on the widgets themselves. SubclassNumericEdit and SubclassFitChild both
 * register through SubclassWindowProc, which accepts one filter per window until
 * UnsubclassWindowProc removes it. The two style functions work as a pair, the first saving the
 * style that the second puts back.
 */
#include "chart/subclass.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QResizeEvent>
#include <QVariant>
#include <QWidget>

#include "chart/module.h"
#include "platform/mfc/controls.h"
#include "platform/mfc/messages.h"

namespace diagrex {
namespace {

constexpr const char* kSubclassProperty = "GB";
constexpr const char* kFitChildProperty = "IDC";
constexpr const char* kPrevStyleProperty = "PrevStyle";

// The filter of SubclassFitChild: the child with the kept id fills the parent.
class FitChildFilter : public QObject {
 public:
  // The parent owns the filter, so the filter goes when the parent is destroyed. Only the id is
  // kept, and the child is looked up again at each resize.
  FitChildFilter(QObject* parent, int childId) : QObject(parent), childId_(childId) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      auto* parent = static_cast<QWidget*>(watched);
      if (QWidget* child = mfc::GetDlgItem(parent, childId_)) {
        // The new size comes from the event, and the resize itself is passed on to the parent.
        const QSize size = static_cast<QResizeEvent*>(event)->size();
        child->setGeometry(0, 0, size.width(), size.height());
        child->update();
      }
    }
    // The parent does not scroll while the child covers it.
    return event->type() == QEvent::Wheel;
  }

 private:
  int childId_;
};

}  // namespace

// Stores the address as an integer and takes no ownership. A stored null reads back just like a
// missing property.
bool SetAtomProp(QObject* window, const char* name, void* value) {
  if (window == nullptr || name == nullptr) return false;
  window->setProperty(name, QVariant::fromValue(reinterpret_cast<quintptr>(value)));
  return true;
}

void* GetAtomProp(const QObject* window, const char* name) {
  if (window == nullptr || name == nullptr) return nullptr;
  const QVariant value = window->property(name);
  return value.isValid() ? reinterpret_cast<void*>(value.value<quintptr>()) : nullptr;
}

void* RemoveAtomProp(QObject* window, const char* name) {
  void* value = GetAtomProp(window, name);
  // In Qt, setting an invalid QVariant removes a dynamic property.
  if (window != nullptr && name != nullptr) window->setProperty(name, QVariant());
  return value;
}

// Does not take ownership of filter: on false the caller still has to dispose of it.
bool SubclassWindowProc(QObject* window, QObject* filter) {
  if (window == nullptr || filter == nullptr || IsWindowSubclassed(window)) return false;
  window->installEventFilter(filter);
  return SetAtomProp(window, kSubclassProperty, filter);
}

QObject* UnsubclassWindowProc(QObject* window) {
  // The cast back is valid because SubclassWindowProc stored the address from a QObject pointer.
  auto* filter = static_cast<QObject*>(RemoveAtomProp(window, kSubclassProperty));
  if (filter != nullptr) window->removeEventFilter(filter);
  return filter;
}

bool IsWindowSubclassed(const QObject* window) {
  return GetAtomProp(window, kSubclassProperty) != nullptr;
}

// Returning true swallows the key, false lets the field handle it. Digits pass, a minus or point
// passes while the text holds none yet, and other characters beep.
bool NumericEditFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  const QString typed = key->text();
  // Only keys that write a character are the field's to judge.
  if (typed.isEmpty() || typed.at(0).unicode() < 0x20 || typed.at(0).unicode() == 0x7F)
    return false;
  const QChar c = typed.at(0);
  if (c >= u'0' && c <= u'9') return false;
  if (c == u'-' || c == u'.') {
    const auto* edit = qobject_cast<const QLineEdit*>(watched);
    const QString text = edit ? edit->text().left(127) : QString();
    if (!text.contains(c)) return false;
  }
  MessageBeep(mfc::MB_OK);
  return true;
}

bool SubclassNumericEdit(QLineEdit* edit) {
  // Checking first avoids creating a filter that would be refused; the edit owns the one created.
  if (edit == nullptr || IsWindowSubclassed(edit)) return false;
  return SubclassWindowProc(edit, new NumericEditFilter(edit));
}

bool SubclassFitChild(QWidget* parent, int childId) {
  if (parent == nullptr || IsWindowSubclassed(parent)) return false;
  auto* filter = new FitChildFilter(parent, childId);
  if (!SubclassWindowProc(parent, filter)) {
    delete filter;
    return false;
  }
  parent->setProperty(kFitChildProperty, childId);
  return true;
}

void UnsubclassFitChild(QWidget* parent) {
  if (parent == nullptr) return;
  parent->setProperty(kFitChildProperty, QVariant());
  // Deleting also takes the filter off the parent's list of children, and a null result is
  // harmless here.
  delete UnsubclassWindowProc(parent);
}

// Saves the whole style before adding bits. Call RestoreChildStyleProc before adding again, or the
// saved value is overwritten by the extended style.
bool AddChildStyleProc(QWidget* child, intptr_t bits) {
  if (child == nullptr) return true;
  const unsigned long style = mfc::GetWindowStyle(child);
  child->setProperty(kPrevStyleProperty, QVariant::fromValue<qulonglong>(style));
  mfc::SetWindowStyle(child, style | static_cast<unsigned long>(bits));
  return true;
}

bool RestoreChildStyleProc(QWidget* child, intptr_t) {
  if (child == nullptr) return true;
  const QVariant kept = child->property(kPrevStyleProperty);
  // A child born after the styles were added has none to put back.
  if (!kept.isValid()) return true;
  mfc::SetWindowStyle(child, static_cast<unsigned long>(kept.value<qulonglong>()));
  // Clearing the saved style makes a second restore do nothing, so later style changes survive it.
  child->setProperty(kPrevStyleProperty, QVariant());
  return true;
}

}  // namespace diagrex
