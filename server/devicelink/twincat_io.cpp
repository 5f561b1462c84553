/*
 * Loads the TwinCAT I/O library, binds its exports by name into a table of function pointers, and
 * closes and frees it again. Loading and unloading work on the table passed in, while TwinCatIo()
 * supplies one shared by the whole process. The module folder is separate state behind its own
 * mutex; the table has no lock.
 */
#include "server/devicelink/twincat_io.h"

#include <mutex>

TwinCatIoApi& TwinCatIo() {
  static TwinCatIoApi api;
  return api;
}

namespace {

std::mutex g_folderMutex;
std::filesystem::path g_moduleFolder;

template <class Entry>
void BindEntry(const win32::LoadedModule& module, const char* name, Entry& entry) {
  entry = module.Bind<Entry>(name);
}

void ClearEntries(TwinCatIoApi& api) {
  api.Close = nullptr;
  api.Open = nullptr;
  api.InputUpdate = nullptr;
  api.OutputUpdate = nullptr;
  api.GetInputPtr = nullptr;
  api.GetOutputPtr = nullptr;
  api.GetCpuTime = nullptr;
  api.GetCpuCounter = nullptr;
  api.Reset = nullptr;
}

}  // namespace

bool LoadTwinCatIo(const win32::ModuleLoader& loader, TwinCatIoApi& api) {
  // Closes an earlier load first, so loading twice is allowed and a failed load leaves an empty
  // table.
  UnloadTwinCatIo(api);
  api.module = loader.Load(kTwinCatIoLibrary);
  if (!api.module) return false;
  const win32::LoadedModule& m = *api.module;
  BindEntry(m, "_TCatIoClose@0", api.Close);
  BindEntry(m, "_TCatIoOpen@0", api.Open);
  BindEntry(m, "_TCatIoInputUpdate@4", api.InputUpdate);
  BindEntry(m, "_TCatIoOutputUpdate@4", api.OutputUpdate);
  BindEntry(m, "_TCatIoGetInputPtr@12", api.GetInputPtr);
  BindEntry(m, "_TCatIoGetOutputPtr@12", api.GetOutputPtr);
  BindEntry(m, "_TCatIoGetCpuTime@4", api.GetCpuTime);
  BindEntry(m, "_TCatIoGetCpuCounter@4", api.GetCpuCounter);
  BindEntry(m, "_TCatIoReset@0", api.Reset);
  return true;
}

void UnloadTwinCatIo(TwinCatIoApi& api) {
  // Close points into the library, so it must run before the entries are cleared and the module is
  // freed.
  if (api.module && api.Close) api.Close();
  ClearEntries(api);
  api.module.reset();
}

std::filesystem::path ServerModuleFolder() {
  std::lock_guard<std::mutex> lk(g_folderMutex);
  return g_moduleFolder.empty() ? win32::DefaultModuleFolder() : g_moduleFolder;
}

void SetServerModuleFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lk(g_folderMutex);
  g_moduleFolder = folder;
}
