/*
 * Keeps a process-wide map from class name to factory, and makes, places and shows a control from
 * it on request.
 */
#include "platform/mfc/control_classes.h"

#include <QWidget>
#include <map>

#include "platform/mfc/controls.h"

namespace mfc {
namespace {
// Built at the first call, so a registration made during static initialisation already finds the
// map.
std::map<std::string, ControlFactory>& Classes() {
  static std::map<std::string, ControlFactory> classes;
  return classes;
}
}  // namespace

bool RegisterControlClass(const std::string& className, ControlFactory factory) {
  if (!factory || Classes().count(className) != 0) return false;
  Classes().emplace(className, std::move(factory));
  return true;
}

bool IsControlClassRegistered(const std::string& className) {
  return Classes().count(className) != 0;
}

bool UnregisterControlClass(const std::string& className) {
  return Classes().erase(className) != 0;
}

QWidget* CreateControl(const std::string& className, QWidget* parent, int id, const QRect& rect) {
  const auto found = Classes().find(className);
  if (found == Classes().end()) return nullptr;
  QWidget* control = found->second(parent, id);
  if (control == nullptr) return nullptr;
  // An id the factory has set itself is kept; 0 counts as none set.
  if (GetDlgCtrlID(control) == 0) SetDlgCtrlID(control, id);
  control->setGeometry(rect);
  control->show();
  return control;
}

}  // namespace mfc
