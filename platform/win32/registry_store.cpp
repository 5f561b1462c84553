/*
 * Serves registry-style reads and writes from one text file, keeping the last parsed document in
 * memory. Reads put the key in canonical form, take a shared document from Document(), which
 * parses again only when its snapshot has gone stale, and copy the answer into the caller's
 * storage. Writes check their arguments and hand Update() an edit that turns the current document
 * into new file text; Update() runs it inside the locked file update and then caches what was
 * written. mutex_ guards the cached snapshot, the document and the set of logged problems, and is
 * released before a reader searches its document.
 */
#include "platform/win32/registry_store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/text.h"

namespace win32 {

namespace {

// Problems are logged once each; past this many distinct ones, no more are remembered.
constexpr size_t kMaxLoggedProblems = 4096;
// The largest value a write accepts, as the registry recommends.
constexpr size_t kMaxValueBytes = 1u << 20;

// One immutable document for a store without a path or with an unreadable file, so that readers
// get a real object and need no null check.
const std::shared_ptr<const RegistryDocument>& EmptyDocument() {
  static const std::shared_ptr<const RegistryDocument> empty = std::make_shared<RegistryDocument>();
  return empty;
}

bool IsText(RegType type) { return type == RegType::Sz || type == RegType::ExpandSz; }

// Stored text carries its terminator, so the bytes "ab\0" give "ab". Without a NUL, find returns
// npos and substr keeps everything. The view points into value and must not outlive the document
// that holds it.
std::string_view TextOf(const RegValue& value) {
  std::string_view data(value.data);
  return data.substr(0, data.find('\0'));
}

// Not owned: an installed store must outlive its use through CurrentRegistry().
std::atomic<RegistryStore*> g_current{nullptr};

}  // namespace

RegistryStore::RegistryStore(std::string hostPath, LogSink log)
    : path_(std::move(hostPath)), log_(std::move(log)) {}

void RegistryStore::Log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "registry: %s\n", line.c_str());
  }
}

// Called with mutex_ held.
std::shared_ptr<const RegistryDocument> RegistryStore::ParseLogged(std::string text) const {
  auto doc = std::make_shared<const RegistryDocument>(std::move(text));
  // The problem text itself is the key in logged_, which is never cleared, so a line that stays
  // malformed through many reparses is reported once per store. The size test comes first: at the
  // limit nothing is inserted and nothing more is logged.
  auto once = [&](const std::string& problem) {
    if (logged_.size() < kMaxLoggedProblems && logged_.insert(problem).second)
      Log(path_ + ": " + problem);
  };
  if (doc->IsUtf16()) once("the file is UTF-16; save it as 8-bit text (REGEDIT4): not read");
  for (const MalformedLine& bad : doc->Malformed()) {
    once("malformed line skipped: " + bad.text);
  }
  return doc;
}

// The returned pointer stays good after the lock is gone: a later reparse puts a new object in
// doc_, while holders of the old one keep theirs.
std::shared_ptr<const RegistryDocument> RegistryStore::Document() const {
  if (path_.empty()) return EmptyDocument();
  std::lock_guard<std::mutex> lk(mutex_);
  if (doc_ && SnapshotStillCurrent(path_, snapshot_)) return doc_;
  std::optional<FileSnapshot> snap = ReadSnapshot(path_);
  if (!snap) {
    // Without a document the next call has to read the file again, whatever snapshot_ still says.
    doc_.reset();
    if (logged_.size() < kMaxLoggedProblems && logged_.insert("unreadable").second) {
      Log(path_ + ": the file cannot be read; the registry reads as empty");
    }
    return EmptyDocument();
  }
  // snapshot_ and doc_ change together under the lock, because the test above and the byte
  // comparison in Update() both take doc_ to be the parse of snapshot_.bytes. That is also why the
  // parser gets a copy of the bytes.
  snapshot_ = std::move(*snap);
  doc_ = ParseLogged(snapshot_.bytes);
  return doc_;
}

// The edit returns the complete new file text, or nullopt to leave the file alone, with the reason
// in status. It has run by the time Update() returns, so edits may capture the caller's locals by
// reference.
RegStatus RegistryStore::Update(
    const std::function<std::optional<std::string>(const RegistryDocument&, RegStatus&)>& edit) {
  if (path_.empty()) return RegStatus::AccessDenied;
  RegStatus status = RegStatus::Success;
  UpdateResult result =
      UpdateFileLocked(path_, [&](const FileSnapshot& current) -> std::optional<std::string> {
        std::shared_ptr<const RegistryDocument> doc;
        {
          // The bytes read under the file lock decide, not the cache: doc_ is reused only if it
          // was parsed from exactly these bytes. The mutex is released again before the edit runs.
          std::lock_guard<std::mutex> lk(mutex_);
          doc = (doc_ && snapshot_.exists == current.exists && snapshot_.bytes == current.bytes)
                    ? doc_
                    : ParseLogged(current.bytes);
        }
        // A UTF-16 file is not read, so no edit based on this document may replace it.
        if (doc->IsUtf16()) {
          status = RegStatus::InvalidData;
          return std::nullopt;
        }
        return edit(*doc, status);
      });
  // Every write failure becomes AccessDenied, whatever status the edit set; the cause goes only to
  // the log.
  if (result.outcome == UpdateOutcome::Failed) {
    Log(path_ + ": write failed: " + result.error);
    return RegStatus::AccessDenied;
  }
  // Caching the written text spares the next reader a read and a parse if the file has not changed
  // since.
  if (result.outcome == UpdateOutcome::Replaced) {
    std::lock_guard<std::mutex> lk(mutex_);
    snapshot_ = std::move(result.written);
    doc_ = ParseLogged(snapshot_.bytes);
  }
  return status;
}

bool RegistryStore::KeyExists(std::string_view key) const {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  return canonical && Document()->KeyExists(*canonical);
}

// With 6 bytes stored and *size 4, nothing is copied, *size becomes 6 and the result is MoreData;
// a second call with room for 6 succeeds. The type is filled in before the size checks, so it is
// reported in that case too.
RegStatus RegistryStore::QueryValue(std::string_view key, std::string_view name, RegType* type,
                                    void* data, uint32_t* size) const {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::FileNotFound;
  // This local pointer keeps the document, and so value, alive while another thread replaces doc_.
  std::shared_ptr<const RegistryDocument> doc = Document();
  const RegValue* value = doc->FindValue(*canonical, name);
  if (!value) return RegStatus::FileNotFound;
  if (type) *type = value->type;
  const uint32_t needed = static_cast<uint32_t>(value->data.size());
  if (!data) {
    if (size) *size = needed;
    return RegStatus::Success;
  }
  if (!size) return RegStatus::InvalidParameter;
  if (*size < needed) {
    *size = needed;
    return RegStatus::MoreData;
  }
  std::memcpy(data, value->data.data(), needed);
  *size = needed;
  return RegStatus::Success;
}

RegStatus RegistryStore::QueryText(std::string_view key, std::string_view name, char* buffer,
                                   size_t size) const {
  // Emptied before the other checks, so a caller that ignores the status finds an empty string and
  // not stale text.
  if (buffer && size > 0) buffer[0] = '\0';
  if (!buffer || size == 0) return RegStatus::InvalidParameter;
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::FileNotFound;
  std::shared_ptr<const RegistryDocument> doc = Document();
  const RegValue* value = doc->FindValue(*canonical, name);
  if (!value) return RegStatus::FileNotFound;
  if (!IsText(value->type)) return RegStatus::UnsupportedType;
  const std::string_view text = TextOf(*value);
  // Equal is already too long, as the NUL needs a byte: size 4 holds "abc" but not "abcd".
  if (text.size() >= size) return RegStatus::MoreData;
  CopyText(buffer, size, text);
  return RegStatus::Success;
}

RegStatus RegistryStore::QueryDword(std::string_view key, std::string_view name,
                                    uint32_t* out) const {
  if (!out) return RegStatus::InvalidParameter;
  RegType type = RegType::None;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  RegStatus status = QueryValue(key, name, &type, &value, &size);
  // More than 4 bytes overflow the local and come back as MoreData, which here means that the
  // value is no dword. The text "abc" with its NUL is also 4 bytes, so the type must be tested as
  // well as the size.
  if (status == RegStatus::MoreData ||
      (status == RegStatus::Success && (type != RegType::Dword || size != 4))) {
    return RegStatus::UnsupportedType;
  }
  if (status == RegStatus::Success) *out = value;  // stored little-endian, as on the host
  return status;
}

std::optional<std::string> RegistryStore::ReadText(std::string_view key,
                                                   std::string_view name) const {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return std::nullopt;
  std::shared_ptr<const RegistryDocument> doc = Document();
  const RegValue* value = doc->FindValue(*canonical, name);
  if (!value || !IsText(value->type)) return std::nullopt;
  // Copied, because the view would dangle once doc is released on return.
  return std::string(TextOf(*value));
}

// Nothing is remembered between calls: index counts in the document current at this call. If a
// subkey is deleted during a listing, the later names move down and a loop that counts up skips
// one.
RegStatus RegistryStore::EnumKey(std::string_view key, uint32_t index, char* name,
                                 size_t nameSize) const {
  if (!name || nameSize == 0) return RegStatus::InvalidParameter;
  name[0] = '\0';
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::FileNotFound;
  std::shared_ptr<const RegistryDocument> doc = Document();
  if (!doc->KeyExists(*canonical)) return RegStatus::FileNotFound;
  const std::vector<std::string> subkeys = doc->Subkeys(*canonical);
  if (index >= subkeys.size()) return RegStatus::NoMoreItems;
  if (subkeys[index].size() >= nameSize) return RegStatus::MoreData;
  CopyText(name, nameSize, subkeys[index]);
  return RegStatus::Success;
}

RegStatus RegistryStore::EnumValue(std::string_view key, uint32_t index, char* name,
                                   size_t nameSize, RegType* type) const {
  if (!name || nameSize == 0) return RegStatus::InvalidParameter;
  name[0] = '\0';
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::FileNotFound;
  std::shared_ptr<const RegistryDocument> doc = Document();
  // Separates a missing key (FileNotFound) from an existing key with no value at this index
  // (NoMoreItems), which ends a listing.
  if (!doc->KeyExists(*canonical)) return RegStatus::FileNotFound;
  // One value looked up, not the key's list built: a listing by index stays linear.
  const RegValue* value = doc->ValueAt(*canonical, index);
  if (!value) return RegStatus::NoMoreItems;
  if (value->name.size() >= nameSize) return RegStatus::MoreData;
  CopyText(name, nameSize, value->name);
  if (type) *type = value->type;
  return RegStatus::Success;
}

RegStatus RegistryStore::CreateKey(std::string_view key) {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::InvalidParameter;
  return Update([&](const RegistryDocument& doc, RegStatus&) { return doc.WithKey(*canonical); });
}

RegStatus RegistryStore::SetValue(std::string_view key, std::string_view name, RegType type,
                                  const void* data, size_t size) {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  // A null data pointer is accepted with size 0 and stores an empty value. The type is not checked
  // against the size, so callers must pass matching data.
  if (!canonical || !RegistryDocument::IsValidValueName(name) || size > kMaxValueBytes ||
      (size > 0 && !data)) {
    return RegStatus::InvalidParameter;
  }
  RegValue value;
  value.name = std::string(name);
  value.type = type;
  if (size > 0) value.data.assign(static_cast<const char*>(data), size);
  return Update(
      [&](const RegistryDocument& doc, RegStatus&) { return doc.WithValue(*canonical, value); });
}

RegStatus RegistryStore::SetText(std::string_view key, std::string_view name,
                                 std::string_view text) {
  std::string data(text);
  // The NUL is part of the stored data and counts towards the size limit: "ab" is stored as 3
  // bytes.
  data += '\0';
  return SetValue(key, name, RegType::Sz, data.data(), data.size());
}

RegStatus RegistryStore::SetDword(std::string_view key, std::string_view name, uint32_t value) {
  unsigned char bytes[4];
  // Shifting fixes the order at lowest byte first on any host: 0x12345678 is stored as 78 56 34
  // 12.
  for (int k = 0; k < 4; ++k) bytes[k] = static_cast<unsigned char>((value >> (8 * k)) & 0xFF);
  return SetValue(key, name, RegType::Dword, bytes, sizeof bytes);
}

RegStatus RegistryStore::SetBinary(std::string_view key, std::string_view name, const void* data,
                                   size_t size) {
  return SetValue(key, name, RegType::Binary, data, size);
}

RegStatus RegistryStore::DeleteValue(std::string_view key, std::string_view name) {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::FileNotFound;
  return Update([&](const RegistryDocument& doc, RegStatus& status) -> std::optional<std::string> {
    std::optional<std::string> out = doc.WithoutValue(*canonical, name);
    if (!out) status = RegStatus::FileNotFound;
    return out;
  });
}

RegStatus RegistryStore::DeleteKey(std::string_view key) {
  std::optional<std::string> canonical = CanonicalRegistryKey(key);
  if (!canonical) return RegStatus::FileNotFound;
  // A canonical key begins with its hive, so one without a backslash is the hive itself and is
  // never deleted.
  if (canonical->find('\\') == std::string::npos) return RegStatus::AccessDenied;  // a hive
  return Update([&](const RegistryDocument& doc, RegStatus& status) -> std::optional<std::string> {
    // Tested inside the edit, on the document about to be replaced, so that a subkey added by
    // another process cannot slip in between the test and the deletion.
    if (!doc.Subkeys(*canonical).empty()) {
      status = RegStatus::AccessDenied;
      return std::nullopt;
    }
    std::optional<std::string> out = doc.WithoutKey(*canonical);
    if (!out) status = RegStatus::FileNotFound;
    return out;
  });
}

RegistryStore& CurrentRegistry() {
  // Looked up on each call, so a store can be installed or removed at any time. The environment is
  // read once, at the first call that finds none installed; later changes to the variable have no
  // effect.
  if (RegistryStore* installed = g_current.load()) return *installed;
  static RegistryStore process([] {
    const char* path = std::getenv("VELOMARCH_REGISTRY");
    return std::string(path ? path : "");
  }());
  return process;
}

void SetCurrentRegistry(RegistryStore* registry) { g_current.store(registry); }

}  // namespace win32
