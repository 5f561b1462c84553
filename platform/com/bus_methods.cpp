/*
 * Builds the table of method shapes from the included method list and declares the events from the
 * event list. Each method's text is parsed and checked against the member's C++ signature, so a
 * wrong entry fails when the table is first used.
 */
#include "platform/com/bus_methods.h"

#include <map>

#include "platform/com/bus_names.h"
#include "platform/com/ivelomarch.h"

namespace com::bus {

namespace {

// The member pointer stays unnamed: it only lets the compiler deduce Args for CheckShape.
template <typename... Args>
MethodShape CheckedShape(HRESULT (IVelomarch::*)(Args...), const char* method,
                         const char* arguments) {
  MethodShape shape = ParseMethodShape(arguments);
  CheckShape<Args...>(shape, method);
  return shape;
}

const std::map<std::string, MethodShape>& MethodShapes() {
  // Built once, on first use, and never changed afterwards, so references into it stay valid while
  // the process runs.
  static const std::map<std::string, MethodShape> shapes = [] {
    std::map<std::string, MethodShape> table;
    const auto Bind = [&](auto member, const char* name, const char* arguments) {
      table.emplace(name, CheckedShape(member, name, arguments));
    };
#include "platform/com/velomarch_method_table.inc"
    return table;
  }();
  return shapes;
}

}  // namespace

const MethodShape& MethodShapeOf(const std::string& method) {
  const auto& shapes = MethodShapes();
  auto it = shapes.find(method);
  if (it == shapes.end()) throw std::logic_error("no method " + method + " in the table");
  return it->second;
}

std::vector<std::string> SentNames(const MethodShape& shape) {
  std::vector<std::string> names;
  for (size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.Sent(i)) names.push_back(shape.names[i]);
  }
  return names;
}

std::vector<std::string> ReturnedNames(const MethodShape& shape) {
  // The HRESULT's name comes first, in step with the leading "i" of ReturnedSignature and with
  // WriteReply.
  std::vector<std::string> names{kResultName};
  for (size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.Returned(i)) names.push_back(shape.names[i]);
  }
  return names;
}

void RegisterEventSignals(sdbus::IObject& object) {
  const auto Bind = [&]<typename... Args>(HRESULT (_IVelomarchEventi::*)(Args...), const char* name,
                                          const char* arguments) {
    const MethodShape shape = ParseMethodShape(arguments);
    // Only the count is checked, as events send every argument whatever its direction.
    if (shape.names.size() != sizeof...(Args))
      throw std::logic_error(std::string(name) + ": argument names do not match");
    object.registerSignal(kEventInterface, name, InSignature<Args...>(), shape.names);
  };
#include "platform/com/velomarch_event_table.inc"
}

}  // namespace com::bus
