#pragma once
// Field-bus and driver modules, loaded as LoadLibrary and GetProcAddress load them: by bare
// name from the installation's module folder only (never the search path), entries bound by
// name. "Name", "Name.dll" and "Name.so" all load <folder>/Name.so; the file name is matched
// without regard to case when no file has the exact spelling. A name with "/", "\" or ".."
// is refused. Entries decorated as the stdcall exports are ("_Name@12") bind to "Name".
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace win32 {

// One loaded module; unloads when destroyed. Entries bound from it are valid while it lives.
class LoadedModule {
 public:
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule();

  // The entry's address, null when the module lacks it (error, if given, then says why).
  void* Bind(std::string_view name, std::string* error = nullptr) const;

  // The entry as a function pointer of the caller's type, e.g. Bind<int (*)()>("_Open@0").
  template <class Function>
  Function Bind(std::string_view name, std::string* error = nullptr) const {
    return reinterpret_cast<Function>(Bind(name, error));
  }

  const std::filesystem::path& Path() const { return path_; }

 private:
  friend class ModuleLoader;
  LoadedModule(void* handle, std::filesystem::path path);

  void* handle_;                // from dlopen
  std::filesystem::path path_;  // absolute path of the file loaded
};

class ModuleLoader {
 public:
  ModuleLoader();  // the default module folder
  explicit ModuleLoader(const std::filesystem::path& folder);

  // Null when the name is refused or the file does not load; error, if given, then holds a
  // message with the loader's own reason (the dlerror text).
  std::unique_ptr<LoadedModule> Load(std::string_view name, std::string* error = nullptr) const;

  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;  // absolute
};

// "modules" beside the running executable; when that folder does not exist, the build's
// module folder (for programs run from the build tree, such as tests).
std::filesystem::path DefaultModuleFolder();

// The export an entry name binds to: "_Name@N" -> "Name", "Name@N" -> "Name"; other names
// as they are.
std::string UndecoratedName(std::string_view name);

// The module file for a bare name ("Name" or "Name.dll" -> "Name.so"), or empty when the
// name is refused (empty, or holding "/", "\", ".." or a NUL).
std::string ModuleFileName(std::string_view name);

}  // namespace win32
