#include "server/executive/restart_block_store.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/win32/clock.h"
#include "server/config/settings_convention.h"

namespace {

using RestartKey = std::tuple<std::string, std::string, std::string>;  // file, section, key

struct Store {
  std::mutex lock;
  std::map<RestartKey, int32_t> pending;
  // The value the latest store went to, while pending holds it: a channel stores under one
  // key block after block, so its key is compared, not made and looked up again.
  std::map<RestartKey, int32_t>::iterator latest;
  bool latestHeld = false;
  std::set<std::string, std::less<>> failing;  // files whose latest write failed
  uint32_t lastWrite = 0;
  bool written = false;  // lastWrite holds the tick of a timed write since the last flush
};

bool IsKey(const RestartKey& key, std::string_view file, std::string_view section,
           std::string_view name) {
  return std::get<2>(key) == name && std::get<1>(key) == section && std::get<0>(key) == file;
}

Store& TheStore() {
  static Store store;
  return store;
}

// Under the store's lock, so that an older value never lands after a newer one.
void WritePending(Store& store) {
  for (const auto& [where, block] : store.pending) {
    const std::string& file = std::get<0>(where);
    if (WriteSetting(file, std::get<1>(where), std::get<2>(where), std::to_string(block))) {
      store.failing.erase(file);
    } else {
      store.failing.insert(file);
    }
  }
  store.pending.clear();
  store.latestHeld = false;
}

}  // namespace

bool StoreRestartBlock(std::string_view windowsPath, std::string_view section, std::string_view key,
                       int32_t block) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.latestHeld && IsKey(store.latest->first, windowsPath, section, key)) {
    store.latest->second = block;
  } else {
    store.latest =
        store.pending.insert_or_assign(RestartKey(windowsPath, section, key), block).first;
    store.latestHeld = true;
  }
  const uint32_t now = win32::CurrentClock().TickCount();
  if (!store.written || now - store.lastWrite >= kRestartBlockWriteIntervalMs) {
    store.lastWrite = now;
    store.written = true;
    WritePending(store);
  }
  return store.failing.find(windowsPath) == store.failing.end();
}

std::string ReadRestartBlock(std::string_view windowsPath, std::string_view section,
                             std::string_view key, std::string_view missingText) {
  Store& store = TheStore();
  {
    std::lock_guard<std::mutex> guard(store.lock);
    const auto found = store.pending.find(RestartKey(windowsPath, section, key));
    if (found != store.pending.end()) return std::to_string(found->second);
  }
  return ReadSettingRaw(windowsPath, section, key, missingText);
}

void FlushRestartBlocks() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  WritePending(store);
  store.written = false;  // nothing waits: the next value may go at once
}

size_t PendingRestartBlocks() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  return store.pending.size();
}
