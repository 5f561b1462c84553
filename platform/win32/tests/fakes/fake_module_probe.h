#pragma once
// For tests: the folder fake modules are built into, and a probe that reads back a loaded
// fake module's call counters and sets its entries' results.
#include <filesystem>

#include "platform/win32/module_loader.h"

#ifndef VELOMARCH_TEST_MODULE_DIR
#error "VELOMARCH_TEST_MODULE_DIR is defined for programs that link win32_fakes"
#endif

namespace win32::testing {

inline std::filesystem::path TestModuleFolder() { return VELOMARCH_TEST_MODULE_DIR; }

class FakeModuleProbe {
 public:
  // The module must outlive the probe.
  explicit FakeModuleProbe(const LoadedModule& module)
      : callCount_(module.Bind<int (*)(const char*)>("FakeModuleCallCount")),
        setResult_(module.Bind<void (*)(const char*, int)>("FakeModuleSetResult")),
        reset_(module.Bind<void (*)()>("FakeModuleReset")) {}

  bool Valid() const { return callCount_ && setResult_ && reset_; }
  int CallCount(const char* entry) const { return callCount_ ? callCount_(entry) : -1; }
  void SetResult(const char* entry, int result) const {
    if (setResult_) setResult_(entry, result);
  }
  void Reset() const {
    if (reset_) reset_();
  }

 private:
  int (*callCount_)(const char*);
  void (*setResult_)(const char*, int);
  void (*reset_)();
};

}  // namespace win32::testing
