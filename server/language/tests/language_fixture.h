#pragma once
// What the language's tests share: a machine folder (C: in a scratch folder) with the sample
// machine's TabIstr.txt loaded, the executive's pools, the automation runtime installed, and
// program files written into C:\GP\.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/language/automation_runtime.h"
#include "server/records/event_log.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/machine_folder.h"

namespace language_testing {

// The sample machine's TabIstr.txt and TabIsplc.txt loaded from the machine's system folder,
// and its C:\GP\ and C:\AWL\.
inline void PrepareMachine(const server_testing::ScopedMachineFolder& machine) {
  const auto sample = std::filesystem::path(SERVER_TEST_DATA) / ".." / ".." / ".." / "machine";
  std::filesystem::copy_file(sample / "TabIstr.txt", machine.SystemFile("TabIstr.txt"));
  std::filesystem::copy_file(sample / "TabIsplc.txt", machine.SystemFile("TabIsplc.txt"));
  GpInstructionTable.Load("C:\\SISTEMA\\TabIstr.txt");
  PlcInstructionTable.Load("C:\\SISTEMA\\TabIsplc.txt");
  std::filesystem::create_directories(machine.Folder().File("c/GP"));
  std::filesystem::create_directories(machine.Folder().File("c/AWL"));
}

class LanguageTest : public ::testing::Test {
 protected:
  LanguageTest() {
    PrepareMachine(machine);
    SetLanguageRuntime(&TheAutomationRuntime());
  }
  ~LanguageTest() override {
    SetLanguageRuntime(nullptr);
    GpInstructionTable.Clear();
    PlcInstructionTable.Clear();
  }

  // Writes C:\GP\<name> and answers its Windows path (upper case, as callers pass it).
  std::string WriteProgram(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(machine.Folder().File("c/GP/" + name), bytes);
    return "C:\\GP\\" + name;
  }
  // Writes C:\AWL\<name> and answers its Windows path.
  std::string WritePlcProgram(const std::string& name, const std::string& bytes) {
    server_testing::WriteWholeFile(machine.Folder().File("c/AWL/" + name), bytes);
    return "C:\\AWL\\" + name;
  }
  std::string Log() const {
    const std::string path = EventLogPath();
    return server_testing::FileExists(path) ? server_testing::ReadWholeFile(path) : std::string();
  }

  server_testing::ScopedMachineFolder machine;
  server_testing::ExecutivePoolsEnvironment pools;
};

}  // namespace language_testing
