/*
 * Splits command lines, starts programs and reports their end through callbacks. One waiter thread
 * serves all watched children of a ProcessWaiter: it polls them under the mutex, takes the ended
 * ones off the list, and runs their callbacks with the mutex released. The list and the stop flag
 * are shared between that thread and the callers and are touched only under the mutex.
 */
#include "platform/win32/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

extern char** environ;

namespace win32 {

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    // Set before the character is examined, so that a bare pair of quotes yields an empty argument
    // instead of none.
    inArgument = true;
    if (c == '\\') {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Three backslashes and a quote give 3 / 2 = 1 backslash and a literal quote. After an
        // even count the quote is left for the next pass, where it opens or closes a run.
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current += '"';
          ++i;
        }
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (quoted) return std::nullopt;
  if (inArgument) arguments.push_back(std::move(current));
  if (arguments.empty()) return std::nullopt;
  return arguments;
}

SpawnOutcome SpawnProgram(const std::vector<std::string>& argv) {
  SpawnOutcome outcome;
  if (argv.empty() || argv[0].empty()) {
    outcome.error = "no program";
    return outcome;
  }
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which stay alive through the call; the cast only
  // meets the C signature.
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int error =
      ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
  if (error != 0) {
    outcome.error = std::strerror(error);
    return outcome;
  }
  outcome.ok = true;
  // The ended child stays a zombie until someone waits for it, for instance by handing the pid to
  // ProcessWaiter::Watch.
  outcome.pid = pid;
  return outcome;
}

ProcessWaiter::~ProcessWaiter() { Stop(); }

void ProcessWaiter::Watch(pid_t pid, Exited onExit) {
  std::lock_guard<std::mutex> lock(mutex_);
  children_.push_back({pid, std::move(onExit)});
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void ProcessWaiter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    children_.clear();
    wake_.notify_one();
  }
  // A callback may call Stop on the waiter's own thread, which cannot join itself. From another
  // thread, the join also waits for callbacks that Run has already taken off the list.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

size_t ProcessWaiter::Watched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return children_.size();
}

void ProcessWaiter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    std::vector<std::pair<Exited, int>> ended;  // callbacks and waitpid statuses
    for (size_t i = 0; i < children_.size();) {
      int status = 0;
      const pid_t reaped = ::waitpid(children_[i].pid, &status, WNOHANG);
      // ECHILD means there is no such child to wait for, perhaps because it was reaped elsewhere.
      // It counts as ended, and the callback then gets the initial status 0.
      if (reaped == children_[i].pid || (reaped < 0 && errno == ECHILD)) {
        ended.emplace_back(std::move(children_[i].onExit), status);
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
        // The erase moves the next child into slot i, so i must not advance.
        continue;
      }
      ++i;
    }
    if (!ended.empty()) {
      // Without the lock held, a callback can call Watch or Watched without deadlocking.
      lock.unlock();
      for (auto& [onExit, status] : ended) {
        if (onExit) onExit(status);
      }
      lock.lock();
      // Looks again at once, without the pause, since stop_ or the list may have changed while the
      // callbacks ran.
      continue;
    }
    // Children end without notice: look again after a short while.
    wake_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

ProcessWaiter& ProgramWaiter() {
  static ProcessWaiter waiter;
  return waiter;
}

}  // namespace win32
