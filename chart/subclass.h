#pragma once
// Window subclassing as the chart's dialogs and windows use it: an event filter installed on
// a widget and kept under a named property, so a widget is never subclassed twice and the
// filter is found again to undo it.
#include <QObject>
#include <cstdint>

class QLineEdit;
class QWidget;

namespace diagrex {

// A pointer kept on a widget under a property name.
bool SetAtomProp(QObject* window, const char* name, void* value);
void* GetAtomProp(const QObject* window, const char* name);
// Removes the property; answers what it held (null when none).
void* RemoveAtomProp(QObject* window, const char* name);

// Installs filter on window, kept under the property "GB". False (nothing changed) for a null
// window or filter, or a window already subclassed this way.
bool SubclassWindowProc(QObject* window, QObject* filter);
// Removes the filter; answers it (null when the window was not subclassed).
QObject* UnsubclassWindowProc(QObject* window);
bool IsWindowSubclassed(const QObject* window);

// The filter of number fields: digits and backspace pass; '-' and '.' only when the field's
// text (its first 127 characters) does not hold one yet; any other character is refused with
// the default beep. Keys that write no character (arrows, shortcuts, Enter) pass.
class NumericEditFilter : public QObject {
 public:
  explicit NumericEditFilter(QObject* parent = nullptr) : QObject(parent) {}
  bool eventFilter(QObject* watched, QEvent* event) override;
};
// Subclasses edit with a NumericEditFilter that it owns; false when already subclassed.
bool SubclassNumericEdit(QLineEdit* edit);

// Keeps the child with childId filling parent's client area on every resize (property
// "IDC" holds the id), and the parent from scrolling (wheel events stop there); undone by
// UnsubclassFitChild or when parent goes.
bool SubclassFitChild(QWidget* parent, int childId);
void UnsubclassFitChild(QWidget* parent);

// Child-window enumeration procedures (mfc::EnumChildWindows): the first ORs the bits given
// as the parameter into each child's style and keeps the old style under the property
// "PrevStyle"; the second puts back the style kept there and removes the property. Both
// continue the enumeration.
bool AddChildStyleProc(QWidget* child, intptr_t bits);
bool RestoreChildStyleProc(QWidget* child, intptr_t);

}  // namespace diagrex
