/*
 * Turns a bare module name into a file in one fixed folder, opens it with dlopen and returns an
 * owner that closes the handle. Load passes the name through ModuleFileName and then
 * ResolveInFolder before it reaches dlopen, and Bind strips the decoration from an entry name
 * before dlsym. Failures come back as null with an optional message, and old dlerror text is
 * cleared before both calls so that the message belongs to the one that failed.
 */
#include "platform/win32/module_loader.h"

#include <dlfcn.h>

#include <system_error>
#include <vector>

#include "platform/win32/text.h"

#ifndef VELOMARCH_MODULE_DIR
#define VELOMARCH_MODULE_DIR ""
#endif

namespace win32 {

namespace fs = std::filesystem;

namespace {

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// dlerror also clears the text it returns, so a second call for the same failure would give only
// the fallback.
std::string DlErrorText() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// dlopen searches the library path for a name without a slash; an absolute folder avoids that and
// also later changes of working directory. If the path cannot be made absolute, the folder is kept
// as given.
fs::path AbsoluteFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  return (ec ? folder : absolute).lexically_normal();
}

// The file in folder named fileName, else the only one whose name differs from it in case
// alone. Empty with error set when several differ in case only; the exact path when none
// exists (the load then reports it missing).
fs::path ResolveInFolder(const fs::path& folder, const std::string& fileName, std::string& error) {
  fs::path exact = folder / fileName;
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;

  std::vector<fs::path> matches;
  // An unreadable or missing folder sets ec and ends the scan without throwing, so the function
  // falls through to the exact path.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), fileName)) matches.push_back(it->path());
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    error =
        "several files in " + folder.string() + " are named " + fileName + " when case is ignored";
    return {};
  }
  return exact;
}

}  // namespace

LoadedModule::LoadedModule(void* handle, fs::path path) : handle_(handle), path_(std::move(path)) {}

LoadedModule::~LoadedModule() {
  if (handle_) dlclose(handle_);
}

void* LoadedModule::Bind(std::string_view name, std::string* error) const {
  const std::string symbol = UndecoratedName(name);
  // An embedded NUL would end the C string early and look up a shorter, different name.
  if (symbol.empty() || symbol.find('\0') != std::string::npos) {
    if (error) *error = "entry name \"" + std::string(name) + "\" refused";
    return nullptr;
  }
  dlerror();  // clear a stale message
  void* entry = dlsym(handle_, symbol.c_str());
  if (!entry && error) {
    *error = "entry " + symbol + " not found in " + path_.string() + ": " + DlErrorText();
  }
  return entry;
}

ModuleLoader::ModuleLoader() : ModuleLoader(DefaultModuleFolder()) {}

ModuleLoader::ModuleLoader(const fs::path& folder) : folder_(AbsoluteFolder(folder)) {}

std::unique_ptr<LoadedModule> ModuleLoader::Load(std::string_view name, std::string* error) const {
  std::string message;
  const std::string fileName = ModuleFileName(name);
  if (fileName.empty()) {
    if (error) {
      *error = "module name \"" + std::string(name) +
               "\" refused: only bare names load, from the module folder";
    }
    return nullptr;
  }
  const fs::path path = ResolveInFolder(folder_, fileName, message);
  if (path.empty()) {
    if (error) *error = "cannot load module " + fileName + ": " + message;
    return nullptr;
  }

  dlerror();
  // RTLD_NOW: unresolved references fail here, as they fail LoadLibrary, not at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = "cannot load module " + path.string() + ": " + DlErrorText();
    return nullptr;
  }
  // The constructor is private and open to this class as a friend; make_unique could not call it.
  return std::unique_ptr<LoadedModule>(new LoadedModule(handle, path));
}

fs::path DefaultModuleFolder() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  const fs::path besideExecutable = ec ? fs::path("modules") : executable.parent_path() / "modules";
  if (IsDirectory(besideExecutable)) return besideExecutable;

  const fs::path buildFolder = VELOMARCH_MODULE_DIR;
  if (!buildFolder.empty() && IsDirectory(buildFolder)) return buildFolder;
  return AbsoluteFolder(besideExecutable);
}

std::string UndecoratedName(std::string_view name) {
  const size_t at = name.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == name.size()) return std::string(name);
  // Only digits after the last "@" count as decoration: "_Open@12" gives "Open", while "_Open@x"
  // and plain "_Open" keep their underscore.
  for (size_t i = at + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::string(name);
  }
  std::string_view base = name.substr(0, at);
  if (base.size() > 1 && base.front() == '_') base.remove_prefix(1);
  return std::string(base);
}

std::string ModuleFileName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would stop before it.
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return {};
  }
  if (EndsWithNoCase(name, ".so")) return std::string(name);
  // "Bus.dll" loses four characters and becomes "Bus.so"; ".dll" alone leaves nothing and is
  // refused below.
  if (EndsWithNoCase(name, ".dll")) name.remove_suffix(4);
  if (name.empty()) return {};
  return std::string(name) + ".so";
}

}  // namespace win32
