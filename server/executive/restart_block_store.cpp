#include "server/executive/restart_block_store.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/win32/clock.h"
#include "server/config/settings_convention.h"
#include "server/executive/channel_records.h"

namespace {

using RestartKey = std::tuple<std::string, std::string, std::string>;  // file, section, key

struct Store {
  std::mutex lock;
  std::map<RestartKey, int32_t> pending;
  // The value the latest store went to, while pending holds it: a channel stores under one
  // key block after block, so its key is compared, not made and looked up again.
  std::map<RestartKey, int32_t>::iterator latest;
  bool latestHeld = false;
  // How fields are matched in place against the latest key: not at all (none is held, or its
  // texts hold a NUL), text by text, or, each 8 to 16 bytes (the file and the name with their
  // NUL), as their first and last eight without asking the lengths again.
  enum class InPlace : uint8_t { No, Texts, ShortTexts } latestInPlace = InPlace::No;
  std::set<std::string, std::less<>> failing;  // files whose latest write failed
  uint32_t lastWrite = 0;
  bool written = false;  // lastWrite holds the tick of a timed write since the last flush
  // The tick's ceiling has reached the next write's time: it only grows, so that until that
  // write the precise clock is read without asking the ceiling again.
  bool ceilingReached = false;
};

bool IsKey(const RestartKey& key, std::string_view file, std::string_view section,
           std::string_view name) {
  return std::get<2>(key) == name && std::get<1>(key) == section && std::get<0>(key) == file;
}

uint64_t Word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// For 8 to 16 bytes, 0 exactly when memcmp(a, b, n) is: the first and last eight bytes' difference.
[[gnu::always_inline]] inline uint64_t ShortDifference(const char* a, const char* b, size_t n) {
  return (Word(a) ^ Word(b)) | (Word(a + n - 8) ^ Word(b + n - 8));
}

// memcmp(a, b, n) == 0 without the call, for the short texts of a key: eight bytes at a time,
// the last eight overlapping the ones before.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n <= 16) return ShortDifference(a, b, n) == 0;
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (Word(a + i) != Word(b + i)) return false;
  }
  return Word(a + n - 8) == Word(b + n - 8);
}

// True when the NUL-terminated field (capacity bytes) holds text: its bytes and then the NUL,
// which lies inside the field when text is shorter than it.
[[gnu::always_inline]] inline bool FieldHolds(const char* field, size_t capacity,
                                              const std::string& text) {
  return text.size() < capacity && SameBytes(field, text.c_str(), text.size() + 1);
}

// The latest key's file, section and name, all short, in the fields and section.
[[gnu::always_inline]] inline bool ShortFieldsHold(const RestartKey& latest,
                                                   const char* windowsPath, size_t pathCapacity,
                                                   std::string_view section, const char* key,
                                                   size_t keyCapacity) {
  const std::string& file = std::get<0>(latest);
  const std::string& name = std::get<2>(latest);
  const std::string& sectionText = std::get<1>(latest);
  return name.size() < keyCapacity && file.size() < pathCapacity &&
         sectionText.size() == section.size() &&
         (ShortDifference(key, name.c_str(), name.size() + 1) |
          ShortDifference(section.data(), sectionText.data(), section.size()) |
          ShortDifference(windowsPath, file.c_str(), file.size() + 1)) == 0;
}

[[gnu::always_inline]] inline bool SameText(const std::string& text, std::string_view other) {
  return text.size() == other.size() && SameBytes(text.data(), other.data(), other.size());
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Inline: the every-block path's only call apart from the lock's and the clock's.
[[gnu::always_inline]] inline Store& TheStore() {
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
  store.latestInPlace = Store::InPlace::No;
}

// Under the store's lock.
void StoreUnderNewKey(Store& store, std::string_view windowsPath, std::string_view section,
                      std::string_view key, int32_t block) {
  store.latest = store.pending.insert_or_assign(RestartKey(windowsPath, section, key), block).first;
  store.latestHeld = true;
  const auto isShort = [](size_t n) { return n >= 8 && n <= 16; };
  if (HoldsNul(windowsPath) || HoldsNul(section) || HoldsNul(key)) {
    store.latestInPlace = Store::InPlace::No;
  } else if (isShort(windowsPath.size() + 1) && isShort(section.size()) &&
             isShort(key.size() + 1)) {
    store.latestInPlace = Store::InPlace::ShortTexts;
  } else {
    store.latestInPlace = Store::InPlace::Texts;
  }
}

// Under the store's lock, the value stored: the timed write, and the file's state.
// The precise clock is read only when the ceiling of the tick cannot rule the write out (unsigned,
// across a wrap: the tick is no later than the ceiling, both past lastWrite).
[[gnu::always_inline]] inline bool WriteWhenDue(Store& store, std::string_view windowsPath) {
  if (!store.written || store.ceilingReached ||
      win32::TickCountCeiling() - store.lastWrite >= kRestartBlockWriteIntervalMs) {
    store.ceilingReached = true;
    const uint32_t now = win32::CurrentTickCount();
    if (!store.written || now - store.lastWrite >= kRestartBlockWriteIntervalMs) {
      store.lastWrite = now;
      store.written = true;
      store.ceilingReached = false;
      WritePending(store);
    }
  }
  return store.failing.empty() || store.failing.find(windowsPath) == store.failing.end();
}

// Under the store's lock: StoreRestartBlockOfFields for fields other than the latest key, out of
// its every-block path.
[[gnu::noinline]] bool StoreFieldsUnderNewKey(Store& store, const char* windowsPath,
                                              size_t pathCapacity, std::string_view section,
                                              const char* key, size_t keyCapacity, int32_t block) {
  const std::string_view path(windowsPath, strnlen(windowsPath, pathCapacity));
  StoreUnderNewKey(store, path, section, std::string_view(key, strnlen(key, keyCapacity)), block);
  return WriteWhenDue(store, path);
}

}  // namespace

bool StoreRestartBlock(std::string_view windowsPath, std::string_view section, std::string_view key,
                       int32_t block) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.latestHeld && IsKey(store.latest->first, windowsPath, section, key)) {
    store.latest->second = block;
  } else {
    StoreUnderNewKey(store, windowsPath, section, key, block);
  }
  return WriteWhenDue(store, windowsPath);
}

namespace {
// StoreRestartBlockOfFields' body, inline in both its callers; newKey(store) stores under a new
// key (under the lock) from what its caller holds.
template <class NewKey>
[[gnu::always_inline]] inline bool StoreFields(const char* windowsPath, size_t pathCapacity,
                                               std::string_view section, const char* key,
                                               size_t keyCapacity, int32_t block,
                                               const NewKey& newKey) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.latestInPlace != Store::InPlace::No) {
    const RestartKey& latest = store.latest->first;
    if (store.latestInPlace == Store::InPlace::ShortTexts
            ? ShortFieldsHold(latest, windowsPath, pathCapacity, section, key, keyCapacity)
            : FieldHolds(key, keyCapacity, std::get<2>(latest)) &&
                  SameText(std::get<1>(latest), section) &&
                  FieldHolds(windowsPath, pathCapacity, std::get<0>(latest))) {
      store.latest->second = block;
      // The field, not the key: a write now drops the pending keys.
      return WriteWhenDue(store, std::string_view(windowsPath, std::get<0>(latest).size()));
    }
  }
  return newKey(store);
}

// Under the store's lock: a channel's fields under a new key, from the record alone, so that
// the every-block path keeps no more than the record, the section and the value.
[[gnu::noinline]] bool StoreChannelUnderNewKey(Store& store, const IsoChannelRecord& channel,
                                               std::string_view section, int32_t block) {
  return StoreFieldsUnderNewKey(store, channel.servicesFile, sizeof channel.servicesFile, section,
                                channel.programName, sizeof channel.programName, block);
}
}  // namespace

bool StoreRestartBlockOfFields(const char* windowsPath, size_t pathCapacity,
                               std::string_view section, const char* key, size_t keyCapacity,
                               int32_t block) {
  return StoreFields(windowsPath, pathCapacity, section, key, keyCapacity, block, [&](Store& s) {
    return StoreFieldsUnderNewKey(s, windowsPath, pathCapacity, section, key, keyCapacity, block);
  });
}

bool StoreRestartBlockOfChannel(const IsoChannelRecord& channel, std::string_view section,
                                int32_t block) {
  return StoreFields(channel.servicesFile, sizeof channel.servicesFile, section,
                     channel.programName, sizeof channel.programName, block,
                     [&](Store& s) { return StoreChannelUnderNewKey(s, channel, section, block); });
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
