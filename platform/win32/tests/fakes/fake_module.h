#pragma once
// For the sources of a fake module (a MODULE library built by velomarch_add_fake_module):
// each exported entry calls Called with its own name, which counts the call and gives the
// result a test has set for the entry (0 unless set). The counters are read back through the
// entries every fake module exports (fake_module_counters.cpp; see fake_module_probe.h).
//
// A new fake module copies fake_module.cpp, keeps the entries it needs and adds its own.

// Fake modules are built with hidden visibility: only what is marked so is exported.
#define FAKE_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace win32::testing::fake_module {

int Called(const char* entry);

}  // namespace win32::testing::fake_module
