/*
 * Reads and writes one settings file, with an optional queue in front of it. After Rinvia, Scrivi
 * adds to the queue instead of the file, Leggi searches the queue before the file, and Salva,
 * which the destructor also calls, empties it. A path without a host mapping leaves the object
 * with no file: reads then give the default and writes do nothing. The number functions at the end
 * stand apart and turn stored text into values without reporting errors.
 */
#include "hmibase/impostazioni.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "hmibase/log.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_batch.h"
#include "platform/win32/profile_document.h"

FileImpostazioni::FileImpostazioni(const std::string& windowsPath) : windowsPath_(windowsPath) {
  win32::MappedPath mapped = win32::MapWindowsPath(windowsPath);
  if (mapped.ok) {
    file_.emplace(mapped.hostPath);
  } else {
    tavix::LogOnce("impostazioni:" + windowsPath,
                   "settings file " + windowsPath + " has no host path: " + mapped.error);
  }
}

namespace {
// Settings names compare as Windows compares them: ASCII letters in either case.
bool StessoNome(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: a negative char passed to tolower is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

FileImpostazioni::~FileImpostazioni() { Salva(); }

// Nothing clears the flag, so writes after a Salva are queued again until the next one.
void FileImpostazioni::Rinvia() { rinvia_ = true; }

void FileImpostazioni::Salva() {
  if (!file_ || rinviate_.empty()) return;
  size_t i = 0;
  while (i < rinviate_.size()) {
    win32::ProfileSectionBatch batch{rinviate_[i].section, false, {}};
    // Only neighbouring entries share a batch, which keeps the order of writes: sections A, A, B,
    // A go out as three batches. The name is compared exactly here, so a change of case also
    // starts a new batch.
    for (; i < rinviate_.size() && rinviate_[i].section == batch.section; ++i) {
      batch.steps.push_back(
          {win32::ProfileBatchStep::Action::Write, rinviate_[i].key, rinviate_[i].value});
    }
    std::string error;
    // A failed batch does not stop the later ones. The queue is emptied in either case, so its
    // entries are not tried again.
    if (!win32::UpdateProfileSection(file_->HostPath(), batch, &error)) {
      tavix::LogOnce("impostazioni-w:" + windowsPath_,
                     "cannot write " + windowsPath_ + ": " + error);
    }
  }
  rinviate_.clear();
}

std::string FileImpostazioni::Leggi(const std::string& section, const std::string& key,
                                    const char* defaultValue) const {
  if (!file_) return defaultValue;
  // Newest first, so the last of several queued writes to one key is the one read.
  for (auto it = rinviate_.rbegin(); it != rinviate_.rend(); ++it) {
    if (StessoNome(it->section, section) && StessoNome(it->key, key)) return it->value;
  }
  std::optional<std::string> value = file_->ReadString(section, key);
  return value ? *value : std::string(defaultValue);
}

void FileImpostazioni::Scrivi(const std::string& section, const std::string& key,
                              const std::string& value) {
  if (!file_) return;
  if (rinvia_) {
    // A write that cannot be stored fails alone, as it would one by one.
    if (win32::ProfileDocument::IsValidSectionName(section) &&
        win32::ProfileDocument::IsValidKeyName(key) &&
        win32::ProfileDocument::IsValidValue(value)) {
      rinviate_.push_back({section, key, value});
    } else {
      tavix::LogOnce("impostazioni-w:" + windowsPath_,
                     "cannot write " + windowsPath_ + ": a key or value that would not read back");
    }
    return;
  }
  if (!file_->WriteString(section, key, value)) {
    tavix::LogOnce("impostazioni-w:" + windowsPath_,
                   "cannot write " + windowsPath_ + ": " + file_->LastError());
  }
}

long NumeroIntero(std::string_view text) {
  std::string s(text);
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  // Out of range, strtol gives the nearest limit; that is turned into 0 here. "42abc" gives 42.
  return errno == ERANGE ? 0 : v;
}

double NumeroDecimale(std::string_view text) {
  // The library keeps LC_NUMERIC at "C", so strtod reads a "." as the decimal point.
  std::string s(text);
  return std::strtod(s.c_str(), nullptr);
}

COLORREF ColoreEsadecimale(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == 'x' || text[0] == 'X')) {
    text.remove_prefix(1);
  }
  COLORREF value = 0;
  size_t digits = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 16 + 15 = 31. The
    // result is the COLORREF itself, with no exchange of red and blue.
    value = (value << 4) | static_cast<COLORREF>(d);
    ++digits;
  }
  // A ninth digit would have pushed the first out of the 32 bits, so longer numbers give 0. Text
  // after the digits is ignored.
  return digits == 0 || digits > 8 ? 0 : value;
}
