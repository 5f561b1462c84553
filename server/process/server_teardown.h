#pragma once
// The executive's shutdown steps and the boot programs.
//
//   StopFieldbusAndTasks (modules' close entries, the exchange timer stopped with ExecutiveLock
//   free, lists emptied under it)
//   StopWorkerThreads (every worker joined)          ── nothing is released before it
//   FreeConfigurationTablesAtShutdown (driver closed, tables released, driver host stopped)
//   TeardownServer (pools, instruction tables, globali.zet, keyboard hook, unloads)
#include <string>

#include "server/config/global_variable_image.h"  // WriteGlobalVariableImage
#include "server/records/command_record.h"

// The field-bus side the module loader owns: close entries at the stop, unloads after the
// join. Default: nothing loaded.
class FieldbusShutdown {
 public:
  virtual ~FieldbusShutdown() = default;
  // Pellor and Quarnel closed, the exchange timer stopped, then Tollmar, Brevan, Elvash;
  // EtherCAT closed; TwinCAT I/O switched off. No library is unloaded here. Called with
  // ExecutiveLock free.
  virtual void CloseModules() {}
  // Every module library still loaded unloaded, each after its close entry.
  virtual void UnloadModules() {}
  // Stops the in-process driver host (after the driver device is closed).
  virtual void StopDriverHost() {}
  // The keyboard hook of the start-up, removed.
  virtual void RemoveKeyboardHook() {}
};
void SetFieldbusShutdown(FieldbusShutdown* shutdown);  // nullptr restores the default
FieldbusShutdown& CurrentFieldbusShutdown();

// Called with ExecutiveLock free: it joins the exchange timer's thread, whose tick takes the lock.
void StopFieldbusAndTasks(CommandRecord* keep = nullptr);  // keep: the task left in its list
// After StopWorkerThreads: the driver device closed, the configuration tables released.
void FreeConfigurationTablesAtShutdown();
// After StopWorkerThreads: pools, tables, the global-variable image, modules.
void TeardownServer();

// ---- boot programs ----

// What the boot programs need of the languages. The default answers "not available".
class StartupLanguages {
 public:
  virtual ~StartupLanguages() = default;
  // The PLC program of that name opened; its context in *context.
  virtual bool LoadPlcProgram(const std::string& /*name*/, ExecutionContext** /*context*/) {
    return false;
  }
  virtual void ResetPlcScanState() {}  // first-scan word 1, logic words 0
  virtual void ReadPlcInputs() {}
  virtual bool IsProgramRunning(const std::string& /*name*/) { return false; }
  virtual bool OpenGpProgram(const std::string& /*path*/, ExecutionContext** /*context*/) {
    return false;
  }
  virtual bool Available() const { return false; }
};
void SetStartupLanguages(StartupLanguages* languages);  // nullptr restores the default

void LaunchStartupPrograms();
