#pragma once
// For the fake field-bus modules: every entry appends one line to the module's call trace
// (its name and the arguments that matter), read back by the tests through the exported
// FakeModuleTrace. Results come from the template's counters (fake_module.h).
#include <string>

#include "platform/win32/tests/fakes/fake_module.h"

namespace fake_modules {

// Appends the line and counts the call under entry; returns the entry's scripted result.
int Record(const char* entry, const std::string& line);

}  // namespace fake_modules
