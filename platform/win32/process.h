#pragma once
// External programs as the server starts them: a Windows command line split into its
// arguments, the program started without a shell, its end reaped by a waiter thread.
//
// The waiter polls its children without blocking (WNOHANG), so it can be stopped at any
// time and never reaps a child it was not given.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace win32 {

// The arguments of a command line by the rules of CommandLineToArgvW: blanks and tabs
// separate; a quote starts or ends a quoted run; 2n backslashes before a quote are n
// backslashes and the quote counts, 2n+1 are n and a literal quote; other backslashes are
// literal; "" inside a quoted run is a literal quote. nullopt: no argument, or a quoted run
// left open.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

struct SpawnOutcome {
  bool ok = false;
  pid_t pid = -1;
  std::string error;  // when not ok
};

// Starts the program at the host path argv[0] with argv and the server's environment and
// current folder; no shell, no search of PATH.
SpawnOutcome SpawnProgram(const std::vector<std::string>& argv);

class ProcessWaiter {
 public:
  using Exited = std::function<void(int status)>;  // the waitpid status

  ProcessWaiter() = default;
  ~ProcessWaiter();  // Stop()
  ProcessWaiter(const ProcessWaiter&) = delete;
  ProcessWaiter& operator=(const ProcessWaiter&) = delete;

  // Reaps pid when it ends and then calls onExit (may be empty) on the waiter's thread, with
  // no lock of the waiter held. Starts the thread at the first call.
  void Watch(pid_t pid, Exited onExit);
  // The children still watched; their callbacks are dropped, the children left running.
  void Stop();
  size_t Watched() const;

 private:
  struct Child {
    pid_t pid;
    Exited onExit;
  };
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Child> children_;
  bool stop_ = false;
  std::thread thread_;
};

// The process's waiter.
ProcessWaiter& ProgramWaiter();

}  // namespace win32
