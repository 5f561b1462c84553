#pragma once
// Programs the bus tests start: the server, a bus daemon, a client of their own. Every wait
// has a bound, so a program that hangs fails its test instead of stopping the run.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bus_testing {

// How long a test waits for a program to start, answer or end before calling it hung. Only a
// guard: a loaded machine (two cores, several test programs at once) can take seconds.
inline constexpr std::chrono::milliseconds kHangGuard{120000};

int OpenPidFd(pid_t pid);
// Waits, at most bound, for the process behind pidfd to end.
bool WaitForEnd(int pidfd, std::chrono::milliseconds bound);

// Starts arguments[0] with our environment, or with environment when given.
pid_t Spawn(const std::vector<std::string>& arguments,
            posix_spawn_file_actions_t* actions = nullptr,
            const std::vector<std::string>* environment = nullptr);

// Spawn with the child's stdout on a pipe; *stdoutRead gets the pipe's end to read (-1 when
// nothing started).
pid_t SpawnWithStdoutPipe(const std::vector<std::string>& arguments, int* stdoutRead,
                          const std::vector<std::string>* environment = nullptr);
// What a child says first on fd, waiting at most bound; empty when it says nothing. Closes fd.
std::string FirstWords(int fd, std::chrono::milliseconds bound);

// The exit code of a child of ours, once it ends within bound; nullopt when it does not
// (it is then killed) or did not exit normally (a crash, an abort).
std::optional<int> WaitForExitCode(pid_t pid, std::chrono::milliseconds bound);

// Our environment with some variables set (a value) or removed (nullopt).
std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

// A program run to its end with its output kept.
struct Finished {
  std::optional<int> exitCode;  // as WaitForExitCode
  std::string out;
  std::string err;
};
Finished RunToEnd(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, std::chrono::milliseconds bound);

std::string ReadFile(const std::string& path);

// The process id of the server owning the service name on the session bus, -1 when none.
pid_t ServerPidOnTheBus();

// A process's resident set, kB (0 when it cannot be read).
long ResidentKb(pid_t pid);
// True when the program was built with AddressSanitizer: its allocator and its quarantine,
// not the C library's, hold what it frees.
bool BuiltWithAddressSanitizer(const std::string& program);

// A fresh copy of the sample machine (VELOMARCH_MACHINE_SOURCE) in a folder of its own under
// /tmp (its name starting with prefix), removed afterwards.
class MachineCopy {
 public:
  explicit MachineCopy(const std::string& prefix);
  ~MachineCopy();
  MachineCopy(const MachineCopy&) = delete;
  MachineCopy& operator=(const MachineCopy&) = delete;
  std::string Root() const { return root_; }
  std::string Machine() const { return root_ + "/machine"; }
  std::string Registry() const { return Machine() + "/registry.reg"; }
  std::string Globals() const { return Machine() + "/globali.zet"; }
  std::string EventLog() const { return Machine() + "/VosError.txt"; }

 private:
  std::string root_;
};

// True once position() has stayed within band for span (a settled axis: the servo holds a
// standing one within a count or two), within bound. A read that fails starts the span anew.
bool WaitSettled(const std::function<std::optional<double>()>& position, double band,
                 std::chrono::milliseconds span, std::chrono::milliseconds bound);

}  // namespace bus_testing
