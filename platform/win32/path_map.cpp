/*
 * Turns a Windows path into a host path by walking its components and matching each against the
 * real folder contents without regard to case. The drive letter is first looked up in the registry
 * to get the starting folder; then each name is cleaned, checked and resolved inside the folder
 * built so far, so a later lookup depends on the earlier ones. Problems come back as a result with
 * an error text, not as exceptions. A successful result says that the path could be mapped, not
 * that the file exists.
 */
#include "platform/win32/path_map.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "platform/win32/registry_store.h"
#include "platform/win32/text.h"

namespace win32 {

namespace {

constexpr std::string_view kInvalidNameChars = "<>:\"|?*";

// Upper case in Windows-1252: ASCII, the accented letters and the few letters at 0x8A-0xFF.
unsigned char FoldCp1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // Lower and upper case lie 32 apart here, as in 0xE9 to 0xC9. 0xF7 is the division sign, and 32
  // below it is the multiplication sign, so it must not fold.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  switch (c) {
    case 0x9A:
      return 0x8A;  // s with caron
    case 0x9C:
      return 0x8C;  // oe
    case 0x9E:
      return 0x8E;  // z with caron
    case 0xFF:
      return 0x9F;  // y with diaeresis
    default:
      return c;
  }
}

bool EqualsNoCaseCp1252(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCp1252(static_cast<unsigned char>(a[i])) !=
        FoldCp1252(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool ExistsOnDisk(const std::string& path) {
  // lstat does not follow links, so a link whose target is gone still counts as an existing name.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The on-disk name of one component (Windows-1252) inside folder.
std::string ResolveComponent(const std::string& folder, std::string_view component) {
  const std::string asGiven = Cp1252ToUtf8(component);
  if (ExistsOnDisk(folder + "/" + asGiven)) return asGiven;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be read, or does not exist yet, leaves the name as given; a path several
  // new folders deep therefore still maps.
  if (!dir) return asGiven;
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string windowsName = Utf8ToCp1252(name);
    if (Cp1252ToUtf8(windowsName) != name) continue;  // no Windows-1252 spelling
    if (!EqualsNoCaseCp1252(windowsName, component)) continue;
    // readdir gives no fixed order. Taking the smallest name makes the choice repeatable: for
    // "A.txt", with "a.txt" and "A.TXT" on disk, it is "A.TXT".
    if (!best || name < *best) best = std::string(name);
  }
  ::closedir(dir);
  return best ? *best : asGiven;
}

// Windows drops trailing dots and blanks from a file name.
std::string_view StripTrailingDotsAndBlanks(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

// The colon is among the refused characters, so it is accepted only directly after the drive
// letter, which Map removes beforehand.
bool HasInvalidNameChar(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || kInvalidNameChars.find(static_cast<char>(c)) != std::string_view::npos)
      return true;
  }
  return false;
}

std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

MappedPath Failure(std::string error) {
  MappedPath m;
  m.error = std::move(error);
  return m;
}

}  // namespace

std::string PathMap::DriveFolder(char letter) const {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  if (letter < 'A' || letter > 'Z') return {};
  std::optional<std::string> folder = registry_.ReadText(kDrivesKey, std::string(1, letter));
  if (!folder || folder->empty()) return {};
  std::string out = *folder;
  // A relative folder hangs on the registry file's folder, not on the process's current one, so
  // the result does not change with where the server was started.
  if (out.front() != '/') out = FolderOf(registry_.HostPath()) + "/" + out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

MappedPath PathMap::Map(std::string_view windowsPath) const {
  if (windowsPath.empty()) return Failure("empty path");
  // A NUL would end the string early in the system calls, and another file than the one checked
  // would be opened.
  if (windowsPath.find('\0') != std::string_view::npos) return Failure("path holds a NUL");
  std::string path(windowsPath);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  // Tested after the slashes are turned, so "//server/share" is refused as well.
  if (path.compare(0, 2, "\\\\") == 0)
    return Failure("network and device paths are not supported: " + path);

  char letter = 'C';
  std::string_view rest(path);
  if (path.size() >= 2 && path[1] == ':') {
    const char d = path[0];
    if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')))
      return Failure("invalid drive in " + path);
    letter = static_cast<char>(d >= 'a' ? d - 32 : d);
    // What follows the colon is taken from the drive's folder even without a backslash: "C:x" and
    // "C:\x" map alike.
    rest.remove_prefix(2);
  }
  const std::string folder = DriveFolder(letter);
  if (folder.empty()) {
    return Failure(std::string("drive ") + letter + ": has no folder (value \"" + letter +
                   "\" of " + std::string(kDrivesKey) + "), cannot map " + path);
  }

  std::vector<std::string> names;  // resolved on-disk names below the drive's folder
  auto current = [&] {
    std::string p = folder;
    for (const std::string& n : names) p.append("/").append(n);
    return p;
  };
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t sep = rest.find('\\', pos);
    if (sep == std::string_view::npos) sep = rest.size();
    const std::string_view component = rest.substr(pos, sep - pos);
    pos = sep + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // Going up removes a resolved name, so no ".." reaches the host path: "C:\A\..\..\B" pushes
      // A, drops it, ignores the second "..", and ends at B in the drive's folder.
      if (!names.empty()) names.pop_back();  // never above the drive's folder
      continue;
    }
    // Stripping comes after the tests for "." and "..", which it would otherwise erase. A name of
    // dots and blanks only, such as "...", becomes empty and is skipped.
    const std::string_view name = StripTrailingDotsAndBlanks(component);
    if (name.empty()) continue;
    if (HasInvalidNameChar(name)) return Failure("invalid character in " + path);
    names.push_back(ResolveComponent(current(), name));
  }
  MappedPath m;
  m.ok = true;
  m.hostPath = current();
  return m;
}

MappedPath MapWindowsPath(std::string_view windowsPath) {
  return PathMap(CurrentRegistry()).Map(windowsPath);
}

}  // namespace win32
