/*
 * Keeps the process's events in two tables behind one mutex: handle entries own their event and
 * carry the access granted, while name entries hold only weak references. An event therefore lives
 * as long as some handle or returned reference holds it, and its name alone keeps nothing alive.
 * References handed out by a lookup stay valid after the handle is closed.
 */
#include "platform/win32/event_handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/win32/device.h"
#include "platform/win32/handle_tokens.h"
#include "platform/win32/text.h"

namespace win32 {

namespace {

struct EventHandle {
  std::shared_ptr<Event> event;
  uint32_t access = 0;
};

struct EventTables {
  std::mutex mutex;
  std::unordered_map<uint32_t, EventHandle> handles;
  std::unordered_map<std::string, std::weak_ptr<Event>> names;  // by upper-case bare name
};

EventTables& Tables() {
  static EventTables tables;
  return tables;
}

// Kernel and user mode name one event: "\BaseNamedObjects\Name" and "Name".
std::string BareName(const std::string& name) {
  static const std::string kKernelPrefix = "\\BASENAMEDOBJECTS\\";
  std::string upper = ToUpperAscii(name);
  // The name is already in upper case, so the prefix matches in any spelling:
  // "\BaseNamedObjects\Abc" and "abc" both give the key "ABC".
  if (upper.compare(0, kKernelPrefix.size(), kKernelPrefix) == 0) {
    upper.erase(0, kKernelPrefix.size());
  }
  return upper;
}

}  // namespace

uint32_t AddEventHandle(std::shared_ptr<Event> event, uint32_t access) {
  if (!event) return 0;
  EventTables& tables = Tables();
  std::lock_guard<std::mutex> lk(tables.mutex);
  const uint32_t handle = NewHandleToken(
      [&tables](uint32_t candidate) { return tables.handles.count(candidate) != 0; });
  if (handle == 0) return 0;
  tables.handles[handle] = EventHandle{std::move(event), access};
  return handle;
}

bool CloseEventHandle(uint32_t handle) {
  std::shared_ptr<Event> last;  // released outside the lock
  EventTables& tables = Tables();
  std::lock_guard<std::mutex> lk(tables.mutex);
  auto it = tables.handles.find(handle);
  if (it == tables.handles.end()) return false;
  // last is declared before the lock guard and so destroyed after it: if this was the final
  // reference, ~Event, which may wait for a Set, runs with the tables unlocked.
  last = std::move(it->second.event);
  tables.handles.erase(it);
  return true;
}

std::shared_ptr<Event> ReferenceEventByHandle(uint32_t handle, uint32_t desiredAccess,
                                              NtStatus* status) {
  NtStatus ignored;
  NtStatus& result = status ? *status : ignored;
  {
    EventTables& tables = Tables();
    std::lock_guard<std::mutex> lk(tables.mutex);
    auto it = tables.handles.find(handle);
    if (it != tables.handles.end()) {
      // Every desired bit must be granted: access 1 with desired 3 leaves 1 and is denied, while
      // desired 0 passes for any event handle.
      if ((it->second.access & desiredAccess) != desiredAccess) {
        result = NtStatus::AccessDenied;
        return nullptr;
      }
      result = NtStatus::Success;
      return it->second.event;
    }
  }
  // Asked only after the tables' lock is released, so the device registry is never entered while
  // holding it.
  result = Devices().IsOpen(handle) ? NtStatus::ObjectTypeMismatch : NtStatus::InvalidHandle;
  return nullptr;
}

std::shared_ptr<Event> OpenOrCreateNamedEvent(const std::string& name, bool manualReset,
                                              bool initialState, bool* existed) {
  if (existed) *existed = false;
  const std::string key = BareName(name);
  if (key.empty()) return nullptr;
  EventTables& tables = Tables();
  std::lock_guard<std::mutex> lk(tables.mutex);
  // A new name gets an empty slot and an expired one is refilled below. A live event keeps its own
  // mode and state; manualReset and initialState are then ignored.
  auto& slot = tables.names[key];
  if (auto live = slot.lock()) {
    if (existed) *existed = true;
    return live;
  }
  auto event = std::make_shared<Event>(manualReset, initialState);
  slot = event;
  return event;
}

std::shared_ptr<Event> FindNamedEvent(const std::string& name) {
  const std::string key = BareName(name);
  EventTables& tables = Tables();
  std::lock_guard<std::mutex> lk(tables.mutex);
  auto it = tables.names.find(key);
  if (it == tables.names.end()) return nullptr;
  auto live = it->second.lock();
  if (!live) tables.names.erase(it);
  return live;
}

size_t EventHandleCount() {
  EventTables& tables = Tables();
  std::lock_guard<std::mutex> lk(tables.mutex);
  return tables.handles.size();
}

}  // namespace win32
