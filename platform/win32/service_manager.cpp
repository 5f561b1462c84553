/*
 * Plays the service control manager inside one process. What is installed lives in the registry,
 * while the programs and their running flags live in a process-wide map under one lock, shared by
 * all ServiceManager objects. Start() and Stop() act on the name that OpenService() has stored,
 * and OpenService() needs a registered key, so a new service goes through Create(), OpenService()
 * and Start() in that order.
 */
#include "platform/win32/service_manager.h"

#include <map>
#include <mutex>

#include "platform/win32/registry_store.h"

namespace win32 {
namespace {

struct Entry {
  ServiceProgram program;
  bool running = false;
};

// Built at first call, like the map below, so programs can be registered while other static
// objects are still being constructed.
std::mutex& ProgramsLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, Entry>& Programs() {
  static std::map<std::string, Entry> programs;
  return programs;
}

// Changes ASCII letters only, which matches how the registry compares key names.
std::string Upper(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string KeyOf(const std::string& name) { return kServicesKey + name; }

}  // namespace

void RegisterServiceProgram(const std::string& name, ServiceProgram program) {
  std::lock_guard lock(ProgramsLock());
  Entry& entry = Programs()[Upper(name)];
  // Only the program is replaced; the running flag stays, so a later Stop() calls the new
  // program's stop.
  entry.program = std::move(program);
}

bool ServiceRunning(const std::string& name) {
  std::lock_guard lock(ProgramsLock());
  const auto it = Programs().find(Upper(name));
  return it != Programs().end() && it->second.running;
}

bool ServiceManager::IsRegistered(const std::string& name) {
  return !name.empty() && CurrentRegistry().KeyExists(KeyOf(name));
}

bool ServiceManager::Create(const std::string& name, const std::string& displayName,
                            const std::string& binaryPath) {
  if (name.empty()) return false;
  // An existing service counts as made, and its values are left untouched.
  if (IsRegistered(name)) return true;
  RegistryStore& registry = CurrentRegistry();
  const std::string key = KeyOf(name);
  return registry.SetText(key, "DisplayName", displayName) == RegStatus::Success &&
         registry.SetText(key, "ImagePath", binaryPath) == RegStatus::Success &&
         registry.SetDword(key, "Type", 1) == RegStatus::Success &&
         registry.SetDword(key, "Start", 3) == RegStatus::Success;
}

bool ServiceManager::OpenService(const std::string& name) {
  // On failure open_ keeps its former value, so a service opened earlier stays open.
  if (!IsRegistered(name)) return false;
  open_ = name;
  return true;
}

bool ServiceManager::QueryRunning(bool& running) {
  if (open_.empty()) return false;
  running = ServiceRunning(open_);
  return true;
}

std::uint32_t ServiceManager::Start() {
  if (open_.empty()) return kErrorFileNotFound;
  std::function<bool()> start;
  {
    std::lock_guard lock(ProgramsLock());
    const auto it = Programs().find(Upper(open_));
    if (it == Programs().end() || !it->second.program.start) return kErrorFileNotFound;
    if (it->second.running) return kErrorServiceAlreadyRunning;
    // Copied so that the program runs without the lock: the mutex is not recursive, and a program
    // that called ServiceRunning() would otherwise deadlock.
    start = it->second.program.start;
  }
  if (!start()) return kErrorFileNotFound;
  std::lock_guard lock(ProgramsLock());
  Programs()[Upper(open_)].running = true;
  return 0;
}

std::uint32_t ServiceManager::Stop() {
  if (open_.empty()) return kErrorServiceNotActive;
  std::function<void()> stop;
  {
    std::lock_guard lock(ProgramsLock());
    const auto it = Programs().find(Upper(open_));
    if (it == Programs().end() || !it->second.running) return kErrorServiceNotActive;
    // Cleared before the program's stop runs, so a second Stop() gets kErrorServiceNotActive and
    // does not call it again.
    it->second.running = false;
    stop = it->second.program.stop;
  }
  if (stop) stop();
  return 0;
}

}  // namespace win32
