// Settings writes against crashes and against other writers, threads and processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/atomic_file.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using testing::TempFolder;

const std::string kDataDir = WIN32_TEST_DATA;

int g_pausedFd = -1;  // the child's end of the pipe that says "inside the write"

// Runs in the child as the write hook. The byte tells the parent that the write is half done; the
// child then stays there, since pause returns after a handled signal and the loop calls it again.
// _exit skips the cleanup inherited from the parent.
void SignalAndWaitToBeKilled() {
  const char c = 'w';
  if (::write(g_pausedFd, &c, 1) != 1) _exit(4);
  for (;;) ::pause();
}

// Folds both endings into one number as shells do: an exit gives its code, a signal 128 plus its
// number, so SIGKILL gives 137. -1 means the wait itself failed.
int ExitCodeOf(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ProfileProcessTest, ChildKilledInsideAWriteLeavesTheOldFile) {
  TempFolder folder;
  const std::string original = TempFolder::Read(kDataDir + "/sistema_crlf.txt");
  const std::string path = folder.Write("sistema.txt", original);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    g_pausedFd = fds[1];
    // Set after the fork, so only the child has the hook and the parent's own write further down
    // runs through.
    SetAtomicWriteHookForTesting(&SignalAndWaitToBeKilled);
    ProfileFile(path).WriteString("X", "Vel_max", "1");
    _exit(3);  // the hook never returns
  }
  ::close(fds[1]);
  // The parent has closed its copy of the write end. With that still open, a child that ended
  // early would leave the read blocked.
  char c = 0;
  const ssize_t n = ::read(fds[0], &c, 1);  // EOF if the child ended without reaching the hook
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  // Checked before the byte, so a child that left by itself shows its code: 3 if the write ran
  // through, 4 if the pipe failed.
  ASSERT_EQ(ExitCodeOf(pid), 128 + SIGKILL);
  ASSERT_EQ(n, 1) << "the child never got inside the write";

  EXPECT_EQ(TempFolder::Read(path), original);
  const std::string temp = folder.File(".sistema.txt.tmp");
  const size_t newSize = original.size() - 4;  // "20000" becomes "1"
  EXPECT_EQ(std::filesystem::file_size(temp), newSize / 2)
      << "the child died half-way through the temporary file";

  // The next writer is not disturbed by the leftover and leaves nothing behind.
  ProfileFile file(path);
  ASSERT_TRUE(file.WriteString("X", "Vel_max", "1")) << file.LastError();
  std::string expected = original;
  // 13 is the length of "Vel_max=20000"; only the first occurrence is replaced.
  expected.replace(expected.find("Vel_max=20000"), 13, "Vel_max=1");
  EXPECT_EQ(TempFolder::Read(path), expected);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(ProfileProcessTest, ThreadsAndProcessesLoseNoUpdate) {
  TempFolder folder;
  const std::string path = folder.Write("c.ini", "[Altro]\r\nx=1\r\n");
  constexpr int kKeys = 500;
  // Each writer has its own ProfileFile, so updates must be kept apart by something that works
  // across objects and processes. A write based on an outdated copy would drop another writer's
  // keys.
  auto writeKeys = [&](const std::string& prefix) {
    ProfileFile file(path);
    int failures = 0;
    for (int i = 0; i < kKeys; ++i) {
      const std::string n = std::to_string(i);
      if (!file.WriteString("Concorrenza", prefix + n, prefix + "v" + n)) ++failures;
    }
    return failures;
  };

  // Children first: fork before this process starts threads.
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    ASSERT_GE(children[k], 0);
    // The child leaves inside the loop; going on, the first one would fork again. The exit status
    // holds only 8 bits, so it says whether anything failed, not how often.
    if (children[k] == 0) _exit(writeKeys("P" + std::to_string(k) + "_") == 0 ? 0 : 1);
  }
  // -1 shows a thread that never stored its result; the joins come before the values are read.
  int failures[2] = {-1, -1};
  std::thread t0([&] { failures[0] = writeKeys("T0_"); });
  std::thread t1([&] { failures[1] = writeKeys("T1_"); });
  t0.join();
  t1.join();
  EXPECT_EQ(ExitCodeOf(children[0]), 0);
  EXPECT_EQ(ExitCodeOf(children[1]), 0);
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);

  ProfileFile file(path);
  // Four writers with 500 different keys each make 2000.
  EXPECT_EQ(file.KeyNames("Concorrenza").size(), 4u * kKeys);
  for (const char* prefix : {"P0_", "P1_", "T0_", "T1_"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string n = std::to_string(i);
      // The parentheses build a std::string first; prefix + "v" would try to add two pointers.
      ASSERT_EQ(file.ReadString("Concorrenza", prefix + n), prefix + ("v" + n)) << prefix << n;
    }
  }
  EXPECT_EQ(file.ReadString("Altro", "x"), "1");
}

}  // namespace
}  // namespace win32
