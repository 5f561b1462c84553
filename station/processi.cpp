/*
 * Starts programs detached from the station and tracks which still run. AvviaProcesso records the
 * pid in g_running, and a waiting thread removes it once the process has ended; ProcessoAttivo
 * only looks in that set.
 */
#include "station/processi.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace {
std::mutex g_mutex;
// Touched by callers and waiting threads alike, so each access holds g_mutex.
std::set<pid_t> g_running;
}  // namespace

pid_t AvviaProcesso(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp needs a null pointer after the last argument.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return -1;
  {
    std::lock_guard lock(g_mutex);
    // Inserted before the thread starts; otherwise a quick exit could erase first and leave the
    // pid listed forever.
    g_running.insert(pid);
  }
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(g_mutex);
    g_running.erase(pid);
  }).detach();
  return pid;
}

bool ProcessoAttivo(pid_t pid) {
  std::lock_guard lock(g_mutex);
  return g_running.count(pid) != 0;
}
