#pragma once
// Window classes by name: a form built in code asks for a control of a registered class
// ("KadrelGraph") and gets the widget its library makes for that parent and id.
#include <QRect>
#include <functional>
#include <string>

class QWidget;

namespace mfc {

using ControlFactory = std::function<QWidget*(QWidget* parent, int id)>;
// false (the first registration kept) when the class is registered already or the factory
// is empty.
bool RegisterControlClass(const std::string& className, ControlFactory factory);
bool IsControlClassRegistered(const std::string& className);
// A library that goes (a plug-in's module unloaded) takes its classes with it: their factories
// would call code no longer there. false when the class was not registered.
bool UnregisterControlClass(const std::string& className);
// A control of the class at rect of parent with the id, shown; null for a class nobody
// registered or a factory that makes nothing.
QWidget* CreateControl(const std::string& className, QWidget* parent, int id, const QRect& rect);

}  // namespace mfc
