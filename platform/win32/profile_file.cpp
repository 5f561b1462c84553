/*
 * Serves reads of settings from a process-wide cache of parsed documents and routes writes through
 * a locked read, edit and replace of the file. A read asks the cache for the document at a host
 * path; a cached parse is reused while the bytes stay the same. A write hands an edit function to
 * Update, which runs it on the content read under the lock and caches the new text after a
 * replace. The Windows-shaped functions map their path first, then use the same routes. Documents
 * are shared as const pointers, so a reader can keep using one the cache has dropped.
 */
#include "platform/win32/profile_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/win32/atomic_file.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_document.h"
#include "platform/win32/text.h"

namespace win32 {

namespace {

// Parsed files kept; the least recently used goes first.
constexpr size_t kMaxCachedFiles = 64;
// Paths that failed to map are logged once each, up to this many.
constexpr size_t kMaxLoggedPaths = 1024;

// Counts the calls of Parse below; the empty document and the documents that the batch functions
// build directly are not included.
std::atomic<uint64_t> g_parseCount{0};

std::shared_ptr<const ProfileDocument> Parse(std::string text) {
  g_parseCount.fetch_add(1);
  return std::make_shared<const ProfileDocument>(std::move(text));
}

const std::shared_ptr<const ProfileDocument>& EmptyDocument() {
  static const std::shared_ptr<const ProfileDocument> empty =
      std::make_shared<const ProfileDocument>();
  return empty;
}

// Host path -> the file's parsed text, valid while the file is unchanged on disk.
class ProfileCache {
 public:
  // The mutex is held across the file read and the parse, so threads that miss on the same path at
  // once do not each parse it, while lookups of other files wait.
  std::shared_ptr<const ProfileDocument> Get(const std::string& path) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && SnapshotStillCurrent(path, it->second.snapshot)) {
      it->second.lastUse = ++useClock_;
      return it->second.doc;
    }
    std::optional<FileSnapshot> snap = ReadSnapshot(path);
    if (!snap) {
      if (it != entries_.end()) entries_.erase(it);
      return EmptyDocument();  // unreadable: every key reads as its default
    }
    // Same bytes under a new identity (touched, or copied back) need no new parse.
    std::shared_ptr<const ProfileDocument> doc =
        (it != entries_.end() && it->second.snapshot.bytes == snap->bytes) ? it->second.doc
                                                                           : Parse(snap->bytes);
    Put(path, std::move(*snap), doc);
    return doc;
  }

  // The parse of content a writer read under the lock: the cached one when it matches.
  std::shared_ptr<const ProfileDocument> ForContent(const std::string& path,
                                                    const FileSnapshot& current) {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      auto it = entries_.find(path);
      // exists is compared along with the bytes, so an entry for a missing file does not match an
      // empty one.
      if (it != entries_.end() && it->second.snapshot.exists == current.exists &&
          it->second.snapshot.bytes == current.bytes) {
        return it->second.doc;
      }
    }
    // Not stored: a write that replaces the file makes this parse outdated at once, and Store then
    // brings the new one.
    return Parse(current.bytes);
  }

  void Store(const std::string& path, FileSnapshot written) {
    // Parsed before the mutex is taken, so readers do not wait for it, and before written is moved
    // from.
    std::shared_ptr<const ProfileDocument> doc = Parse(written.bytes);
    std::lock_guard<std::mutex> lk(mutex_);
    Put(path, std::move(written), std::move(doc));
  }

 private:
  struct Entry {
    FileSnapshot snapshot;
    std::shared_ptr<const ProfileDocument> doc;
    uint64_t lastUse = 0;
  };

  // Callers hold mutex_. At most one entry is added per call, so removing one is enough to return
  // to kMaxCachedFiles.
  void Put(const std::string& path, FileSnapshot snapshot,
           std::shared_ptr<const ProfileDocument> doc) {
    Entry& e = entries_[path];
    e.snapshot = std::move(snapshot);
    e.doc = std::move(doc);
    // Must precede the search: with its initial lastUse of 0 a new entry would be the oldest and
    // be erased at once.
    e.lastUse = ++useClock_;
    if (entries_.size() <= kMaxCachedFiles) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    entries_.erase(oldest);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t useClock_ = 0;
};

ProfileCache& Cache() {
  static ProfileCache cache;
  return cache;
}

std::vector<std::string> ToStrings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// Maps a Windows path for the profile functions; a failure is logged once per path.
std::optional<std::string> MapForProfile(const char* windowsPath) {
  if (!windowsPath) return std::nullopt;
  MappedPath mapped = MapWindowsPath(windowsPath);
  if (mapped.ok) return mapped.hostPath;
  static std::mutex mutex;
  static std::set<std::string> logged;
  std::lock_guard<std::mutex> lk(mutex);
  // The size is tested first, so once the set is full further paths are neither stored nor logged.
  if (logged.size() < kMaxLoggedPaths && logged.insert(windowsPath).second) {
    std::fprintf(stderr, "settings: %s\n", Cp1252ToUtf8(mapped.error).c_str());
  }
  return std::nullopt;
}

// A null or unmappable path reads like an empty file, so the caller gets its defaults.
std::shared_ptr<const ProfileDocument> DocumentAt(const char* windowsPath) {
  std::optional<std::string> host = MapForProfile(windowsPath);
  return host ? Cache().Get(*host) : EmptyDocument();
}

// A list of names as the profile functions return it: "a\0b\0\0".
uint32_t CopyNameList(const std::vector<std::string_view>& names, char* buffer, uint32_t size) {
  std::string list;
  for (std::string_view name : names) list.append(name).append(1, '\0');
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  // Names a and b make a 4-byte list, which needs size 5 and returns 4. With size 4, the cut below
  // copies 2 bytes, adds two NULs and returns 2.
  if (list.size() + 1 <= size) {
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    if (list.empty()) buffer[1] = '\0';
    return static_cast<uint32_t>(list.size());
  }
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

// The leading integer of a value: optional sign, decimal or "0x" hexadecimal, 32-bit wrap.
uint32_t LeadingInteger(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t base = 10;
  // Needs a character after the "0", so a plain "0" stays decimal; "0x1F" gives 31 and "0x" alone
  // gives 0.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint32_t value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      break;
    value = value * base + digit;
  }
  // Unsigned arithmetic wraps by definition: "-12abc" gives 4294967284, the bit pattern of -12,
  // and "4294967296" gives 0.
  return negative ? 0u - value : value;
}

}  // namespace

uint64_t ProfileParseCount() { return g_parseCount.load(); }

std::optional<std::string> ProfileFile::ReadString(std::string_view section,
                                                   std::string_view key) const {
  std::shared_ptr<const ProfileDocument> doc = Cache().Get(path_);
  std::optional<std::string_view> value = doc->Value(section, key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::vector<std::string> ProfileFile::SectionNames() const {
  // The temporary pointer from Get lives to the end of the full expression, long enough for
  // ToStrings to copy the names out of the document.
  return ToStrings(Cache().Get(path_)->SectionNames());
}

std::vector<std::string> ProfileFile::KeyNames(std::string_view section) const {
  return ToStrings(Cache().Get(path_)->KeyNames(section));
}

bool ProfileFile::Update(
    const std::function<std::optional<std::string>(const ProfileDocument&)>& edit) {
  UpdateResult result = UpdateFileLocked(path_, [&](const FileSnapshot& current) {
    // The pointer from ForContent lives until edit returns, so the edit may use views into the
    // document.
    return edit(*Cache().ForContent(path_, current));
  });
  if (result.outcome == UpdateOutcome::Failed) {
    lastError_ = path_ + ": " + result.error;
    return false;
  }
  // Caching the text just written lets the next read skip the parse, as long as the file has not
  // changed again.
  if (result.outcome == UpdateOutcome::Replaced) Cache().Store(path_, std::move(result.written));
  lastError_.clear();
  return true;
}

bool ProfileFile::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
  // Checked before the file is touched, since a line break in a value would otherwise add lines
  // that could parse as keys or sections of their own.
  if (!ProfileDocument::IsValidSectionName(section) || !ProfileDocument::IsValidKeyName(key) ||
      !ProfileDocument::IsValidValue(value)) {
    lastError_ = "a section, key or value that would not read back as written";
    return false;
  }
  return Update([&](const ProfileDocument& doc) { return doc.WithValue(section, key, value); });
}

bool ProfileFile::DeleteKey(std::string_view section, std::string_view key) {
  if (!ProfileDocument::IsValidSectionName(section) || !ProfileDocument::IsValidKeyName(key)) {
    lastError_ = "invalid section or key name";
    return false;
  }
  return Update([&](const ProfileDocument& doc) { return doc.WithoutKey(section, key); });
}

bool ProfileFile::DeleteSection(std::string_view section) {
  if (!ProfileDocument::IsValidSectionName(section)) {
    lastError_ = "invalid section name";
    return false;
  }
  return Update([&](const ProfileDocument& doc) { return doc.WithoutSection(section); });
}

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const char* windowsPath) {
  if (!buffer || size == 0) return 0;
  std::shared_ptr<const ProfileDocument> doc = DocumentAt(windowsPath);
  // A null section wins over the key, which is then ignored.
  if (!section) return CopyNameList(doc->SectionNames(), buffer, size);
  if (!key) return CopyNameList(doc->KeyNames(section), buffer, size);
  std::optional<std::string_view> value = doc->Value(section, key);
  std::string_view text;
  // A key present with an empty value returns the empty string, not the default;
  // GetPrivateProfileInt falls back in that case.
  if (value) {
    text = *value;
  } else {
    text = defaultValue ? std::string_view(defaultValue) : std::string_view();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  }
  return static_cast<uint32_t>(CopyText(buffer, size, text));
}

uint32_t GetPrivateProfileInt(const char* section, const char* key, int32_t defaultValue,
                              const char* windowsPath) {
  const uint32_t fallback = static_cast<uint32_t>(defaultValue);
  if (!section || !key) return fallback;
  std::shared_ptr<const ProfileDocument> doc = DocumentAt(windowsPath);
  std::optional<std::string_view> value = doc->Value(section, key);
  if (!value || value->empty()) return fallback;
  // Text that is not a number gets here too: "abc" gives 0, not the default.
  return LeadingInteger(*value);
}

bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* windowsPath) {
  if (!section) return key == nullptr && value == nullptr;  // a flush request: nothing is held back
  std::optional<std::string> host = MapForProfile(windowsPath);
  if (!host) return false;
  ProfileFile file(*host);
  // The key is tested before the value: with a null key the section goes, whatever value holds.
  if (!key) return file.DeleteSection(section);
  if (!value) return file.DeleteKey(section, key);
  return file.WriteString(section, key, value);
}

}  // namespace win32
