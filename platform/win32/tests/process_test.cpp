// Command lines split as Windows splits them, programs started without a shell and reaped by
// the waiter.
#include "platform/win32/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/tests/eventually.h"

namespace win32 {
namespace {

using testing::Eventually;

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
  struct Row {
    const char* line;
    std::vector<std::string> arguments;
  };
  // The literals are C++-escaped: the third-backslash row is, on the actual line, an a, three
  // backslashes, a quote and a b. Before a quote each pair of backslashes yields one, and an odd
  // one left over makes the quote an ordinary character.
  const Row rows[] = {
      {"C:\\WINDOWS\\NOTEPAD.EXE a.txt", {"C:\\WINDOWS\\NOTEPAD.EXE", "a.txt"}},
      {"  prog \t  x  ", {"prog", "x"}},
      {"\"C:\\Program Files\\x.exe\" \"a b\"", {"C:\\Program Files\\x.exe", "a b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},              // 3 backslashes + quote: one backslash, a quote
      {"\"a\\\\\" b", {"a\\", "b"}},           // 2 backslashes + quote: one backslash, quote ends
      {"a\\\\b c", {"a\\\\b", "c"}},           // backslashes without a quote stay
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},  // "" inside quotes
      {"x\"y z\"w", {"xy zw"}},                // quotes join inside one argument
      {"\"\"", {""}},                          // an empty argument
      {"a;rm -rf /", {"a;rm", "-rf", "/"}},    // nothing is a shell's
  };
  for (const Row& row : rows) {
    const auto split = SplitCommandLine(row.line);
    ASSERT_TRUE(split.has_value()) << row.line;
    EXPECT_EQ(*split, row.arguments) << row.line;
  }
  // No value means there is no usable command line: nothing but blanks, or a quote left open. That
  // differs from a pair of quotes, which yields one empty argument.
  EXPECT_FALSE(SplitCommandLine("").has_value());
  EXPECT_FALSE(SplitCommandLine("   ").has_value());
  EXPECT_FALSE(SplitCommandLine("\"open").has_value());
}

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ =
        std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  ~ProcessTest() override { std::filesystem::remove_all(folder_); }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = (folder_ / name).string();
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::filesystem::path folder_;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  const std::string out = (folder_ / "args.txt").string();
  // The quoted "$@" keeps each argument whole and the brackets show its borders. A shell in
  // between would have split "a b" or expanded $HOME and *, and the output would differ.
  const std::string script = Script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done > " + out);
  ProcessWaiter waiter;
  // -1 stands for "not reported yet"; the callback runs on another thread, hence the atomic.
  std::atomic<int> status{-1};
  const SpawnOutcome spawned = SpawnProgram({script, "a b", "$HOME", ";", "*"});
  ASSERT_TRUE(spawned.ok) << spawned.error;
  // The child may already have ended by now, and its status must still be delivered.
  waiter.Watch(spawned.pid, [&](int s) { status = s; });
  ASSERT_TRUE(Eventually([&] { return status.load() != -1; }));
  EXPECT_TRUE(WIFEXITED(status.load()));
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[a b]\n[$HOME]\n[;]\n[*]\n");
  // Reaped: the child is gone, not a zombie.
  EXPECT_EQ(::waitpid(spawned.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(waiter.Watched(), 0u);
}

TEST_F(ProcessTest, AMissingProgramFailsToStartAndTheExitStatusComesBack) {
  // A program that cannot be executed is reported by the start itself, not later through an exit
  // status. An empty argument list has no program to start and fails too.
  EXPECT_FALSE(SpawnProgram({(folder_ / "none").string()}).ok);
  EXPECT_FALSE(SpawnProgram({}).ok);
  ProcessWaiter waiter;
  std::atomic<int> status{-1};
  const SpawnOutcome spawned = SpawnProgram({Script("three.sh", "exit 3")});
  ASSERT_TRUE(spawned.ok);
  waiter.Watch(spawned.pid, [&](int s) { status = s; });
  ASSERT_TRUE(Eventually([&] { return status.load() != -1; }));
  // The callback gets the raw wait status, not the exit code; on Linux exit 3 arrives as 768.
  EXPECT_EQ(WEXITSTATUS(status.load()), 3);
}

TEST_F(ProcessTest, StopDropsTheCallbacksOfChildrenStillRunning) {
  // The child loops until this file exists, so it is certainly still running when Stop is called.
  const std::string gate = (folder_ / "gate").string();
  const SpawnOutcome spawned =
      SpawnProgram({Script("wait.sh", "while [ ! -e " + gate + " ]; do sleep 0.01; done")});
  ASSERT_TRUE(spawned.ok);
  std::atomic<bool> called{false};
  {
    // The waiter's scope ends before the child is released, so nothing competes with the waitpid
    // below.
    ProcessWaiter waiter;
    waiter.Watch(spawned.pid, [&](int) { called = true; });
    EXPECT_EQ(waiter.Watched(), 1u);
    waiter.Stop();
    EXPECT_EQ(waiter.Watched(), 0u);
  }
  std::ofstream(gate) << "x";
  int status = 0;
  // Getting the child's own pid back shows that nobody has reaped it: after Stop that is left to
  // the caller.
  EXPECT_EQ(::waitpid(spawned.pid, &status, 0), spawned.pid);
  EXPECT_FALSE(called.load());
}

}  // namespace
}  // namespace win32
