#pragma once
// The TwinCAT I/O library, bound by name at start-up when ModuloTwinCAT is on: its process
// images on port 301, exchanged on every field-bus tick. A missing library leaves every
// entry null; a missing entry stays null (callers skip a null entry).
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/win32/module_loader.h"

inline constexpr const char* kTwinCatIoLibrary = "TCatIODrv.dll";
inline constexpr uint16_t kTwinCatIoPort = 301;

struct TwinCatIoApi {
  int32_t (*Close)() = nullptr;                      // _TCatIoClose@0
  int32_t (*Open)() = nullptr;                       // _TCatIoOpen@0
  int32_t (*InputUpdate)(uint16_t port) = nullptr;   // _TCatIoInputUpdate@4
  int32_t (*OutputUpdate)(uint16_t port) = nullptr;  // _TCatIoOutputUpdate@4
  int32_t (*GetInputPtr)(uint16_t port, void** image,
                         int32_t size) = nullptr;  // _TCatIoGetInputPtr@12
  int32_t (*GetOutputPtr)(uint16_t port, void** image,
                          int32_t size) = nullptr;       // _TCatIoGetOutputPtr@12
  int32_t (*GetCpuTime)(int64_t* time) = nullptr;        // _TCatIoGetCpuTime@4
  int32_t (*GetCpuCounter)(int64_t* counter) = nullptr;  // _TCatIoGetCpuCounter@4
  int32_t (*Reset)() = nullptr;                          // _TCatIoReset@0

  std::unique_ptr<win32::LoadedModule> module;  // null when the library is not loaded
};

TwinCatIoApi& TwinCatIo();

// Loads the library from the module folder and binds its nine entries; true when it loaded.
bool LoadTwinCatIo(const win32::ModuleLoader& loader, TwinCatIoApi& api);
// Calls Close when bound and frees the library; every entry null afterwards.
void UnloadTwinCatIo(TwinCatIoApi& api);

// The folder the server loads its modules from (DefaultModuleFolder() unless a test sets
// another; an empty path restores the default).
std::filesystem::path ServerModuleFolder();
void SetServerModuleFolder(const std::filesystem::path& folder);
