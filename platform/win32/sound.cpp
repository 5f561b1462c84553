/*
 * Maps a Windows path to a host file and plays it through a replaceable SoundPlayer, by default a
 * child process. PlaySound checks the flags, the path and the file in that order and returns 0 at
 * the first that fails, so the player gets only files that just opened for reading. The current
 * player and the failure flag are atomics shared by all threads.
 */
#include "platform/win32/sound.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/win32/path_map.h"
#include "platform/win32/text.h"

extern char** environ;

namespace win32 {
namespace {

ProcessSoundPlayer g_aplay;
std::atomic<SoundPlayer*> g_player{&g_aplay};
std::atomic<bool> g_failureLogged{false};

void LogFirstFailure(const std::string& why) {
  // The exchange tests and sets in one step, so of several threads failing together just one
  // prints.
  if (g_failureLogged.exchange(true)) return;
  std::fprintf(stderr, "sound: %s (further failures are not logged)\n", Cp1252ToUtf8(why).c_str());
}

// A regular file that opens for reading.
bool IsReadableFile(const std::string& hostPath) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // A directory also opens with O_RDONLY, hence the type check; fstat on the descriptor looks at
  // the very file that was opened.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

// Waits for the child, through interrupted waits.
int WaitForChild(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

SoundOutcome ProcessSoundPlayer::Play(const std::string& hostPath, bool noWait) {
  // "--" ends the options: a file whose name starts with '-' stays a file.
  std::vector<std::string> words = {program_, "-q"};
  if (noWait) words.push_back("-N");
  words.push_back("--");
  words.push_back(hostPath);
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The player gets an empty standard input and cannot consume the server's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc and not errno is put into words.
  if (rc != 0) return {false, "cannot run " + program_ + ": " + std::strerror(rc)};

  const int status = WaitForChild(child);
  if (status < 0) return {false, program_ + ": the wait failed"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
  if (WIFEXITED(status)) {
    // posix_spawnp reports a missing program as exit status 127 of the child.
    return {false, program_ + " exited with status " + std::to_string(WEXITSTATUS(status)) +
                       " for " + hostPath};
  }
  return {false, program_ + " ended by a signal for " + hostPath};
}

SoundPlayer& CurrentSoundPlayer() { return *g_player.load(); }

void SetCurrentSoundPlayer(SoundPlayer* player) {
  g_player.store(player != nullptr ? player : &g_aplay);
}

int PlaySound(const char* sound, void* /*module*/, uint32_t flags) {
  // SND_SYNC is 0 and cannot be tested as a bit; a synchronous call is one without SND_ASYNC.
  if (sound == nullptr || (flags & SND_FILENAME) == 0 || (flags & SND_ASYNC) != 0) {
    LogFirstFailure("only synchronous file sounds are supported");
    return 0;
  }
  const MappedPath mapped = MapWindowsPath(sound);
  if (!mapped.ok) {
    LogFirstFailure(mapped.error);
    return 0;
  }
  if (!IsReadableFile(mapped.hostPath)) {
    LogFirstFailure(std::string("cannot read ") + sound);
    return 0;
  }
  const SoundOutcome outcome =
      CurrentSoundPlayer().Play(mapped.hostPath, (flags & SND_NOWAIT) != 0);
  if (!outcome.played) {
    LogFirstFailure(outcome.failure);
    return 0;
  }
  return 1;
}

bool SoundFailureLogged() { return g_failureLogged.load(); }
// The next failure after this is printed again.
void ResetSoundFailureLog() { g_failureLogged.store(false); }

}  // namespace win32
