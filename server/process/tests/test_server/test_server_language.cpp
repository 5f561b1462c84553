// The test server's languages: the language fake with its MOV line, installed while the
// program starts, so that "-MOV/X,20,1000" compiles for CommandMotionAxes on the bus.
// VelomarchSRV itself is linked without this file and keeps the empty language.
#include "server/testing/fake_language.h"
#include "server/testing/fake_language_mov.h"

namespace {

// Made on first use and never destroyed: the server's teardown frees the pools the fake's
// programs live in, and the fake must not outlive them in a destructor run after main.
server_testing::FakeLanguage* InstallTestLanguage() {
  static server_testing::FakeLanguage* const language = [] {
    auto* made = new server_testing::FakeLanguage;
    server_testing::InstallMovInstruction(*made);
    return made;
  }();
  return language;
}

[[maybe_unused]] server_testing::FakeLanguage* const g_testLanguage = InstallTestLanguage();

}  // namespace
