/*
 * Starts child processes for tests, waits for them within a time limit and gathers their output
 * and exit codes. Spawn underlies two routes: SpawnWithStdoutPipe hands back a pipe that
 * FirstWords reads and closes, while RunToEnd sends output to temporary files and finishes through
 * WaitForExitCode. WaitForExitCode reaps the child, so its pid must not be used afterwards. Other
 * helpers query the server's process, wait for a changing value to come to rest, and keep a
 * temporary machine folder for the lifetime of an object.
 */
#include "server/process/tests/bus/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/com/bus_names.h"

extern char** environ;

namespace bus_testing {

// The descriptor stays tied to this one process even if its number is reused later. It is negative
// on failure, and the caller closes it.
int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd turns readable when its process ends. The process is not reaped here, and a timeout and
// a poll error both give false.
bool WaitForEnd(int pidfd, std::chrono::milliseconds bound) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

// The first argument must be present and be a path, since posix_spawn does not search PATH. A
// given environment replaces the inherited one entirely; null passes on the caller's own.
pid_t Spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions,
            const std::vector<std::string>* environment) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(),
                  environment != nullptr ? envp.data() : environ) != 0) {
    return -1;
  }
  return pid;
}

pid_t SpawnWithStdoutPipe(const std::vector<std::string>& arguments, int* stdoutRead,
                          const std::vector<std::string>* environment) {
  *stdoutRead = -1;
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const pid_t pid = Spawn(arguments, &actions, environment);
  posix_spawn_file_actions_destroy(&actions);
  // Unless the parent closes its write end, a reader would not see end of file after the child
  // exits.
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    return -1;
  }
  *stdoutRead = out[0];
  return pid;
}

// Takes over fd and closes it on every path past the first check. One read is made, so text the
// child writes later is not collected.
std::string FirstWords(int fd, std::chrono::milliseconds bound) {
  if (fd < 0) return "";
  // Zero-filled and read up to 255 bytes, which leaves a terminator in place.
  char words[256] = {};
  pollfd ready{fd, POLLIN, 0};
  const bool said = poll(&ready, 1, static_cast<int>(bound.count())) == 1 &&
                    read(fd, words, sizeof words - 1) > 0;
  close(fd);
  return said ? words : "";
}

std::optional<int> WaitForExitCode(pid_t pid, std::chrono::milliseconds bound) {
  // Stops the -1 of a failed spawn from reaching kill, where it would address every process the
  // caller may signal.
  if (pid <= 0) return std::nullopt;
  const int pidfd = OpenPidFd(pid);
  const bool ended = pidfd >= 0 && WaitForEnd(pidfd, bound);
  if (pidfd >= 0) close(pidfd);
  // Also taken when no pidfd could be opened. The kill comes first because the waitpid below has
  // no time limit.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with code 3 in time gives 3; a timeout or death by a signal gives no value.
  if (!ended || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// A value sets a variable and an empty optional removes it: A=0, B=2, C=3 with changes A to "1"
// and B to nothing becomes C=3, A=1.
std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) environment.push_back(name + "=" + *value);
  }
  return environment;
}

// The bus daemon is asked, not the server. An error reply, as for a name without an owner, becomes
// -1.
pid_t ServerPidOnTheBus() {
  try {
    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    uint32_t pid = 0;
    bus->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(com::bus::kServiceName))
        .storeResultsTo(pid);
    return static_cast<pid_t>(pid);
  } catch (const sdbus::Error&) {
    return -1;
  }
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops before the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool BuiltWithAddressSanitizer(const std::string& program) {
  const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool found = false;
  // An empty file is left out because mmap refuses a length of zero.
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    const size_t size = static_cast<size_t>(info.st_size);
    void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (image != MAP_FAILED) {
      constexpr std::string_view kMark = "AddressSanitizer";
      found = memmem(image, size, kMark.data(), kMark.size()) != nullptr;
      munmap(image, size);
    }
  }
  close(fd);
  return found;
}

// Files rather than pipes take the output, so a child that prints a lot cannot block on a full
// pipe while it is being waited for.
Finished RunToEnd(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, std::chrono::milliseconds bound) {
  const char* temporary = std::getenv("TMPDIR");
  std::string folder =
      std::string(temporary != nullptr ? temporary : "/tmp") + "/velomarch_child_XXXXXX";
  Finished finished;
  if (mkdtemp(folder.data()) == nullptr) return finished;
  const std::string out = folder + "/out", err = folder + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = Spawn(arguments, &actions, &environment);
  posix_spawn_file_actions_destroy(&actions);
  // Must precede the reads, so that the files are complete. A failed spawn passes through as no
  // exit code.
  finished.exitCode = WaitForExitCode(pid, bound);
  finished.out = ReadFile(out);
  finished.err = ReadFile(err);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return finished;
}

// Succeeds once all readings over span lie within band of each other. Comparing with the window's
// extremes catches slow drift: with band 0.1, 5.00 and 5.06 fit, but 5.12 is 0.12 above the lowest
// and starts a new window.
bool WaitSettled(const std::function<std::optional<double>()>& position, double band,
                 std::chrono::milliseconds span, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + bound;
  std::optional<double> low, high;
  Clock::time_point since{};
  for (;;) {
    const std::optional<double> now = position();
    if (now && low && std::max(*high, *now) - std::min(*low, *now) <= band) {
      low = std::min(*low, *now);
      high = std::max(*high, *now);
      if (Clock::now() - since >= span) return true;
    } else {
      // A missing reading empties both limits, so the next valid one starts afresh.
      low = high = now;
      since = Clock::now();
    }
    // Checked after the reading, so position is called at least once even with a zero bound.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

MachineCopy::MachineCopy(const std::string& prefix) {
  std::string folder = "/tmp/" + prefix + "_XXXXXX";
  // root_ stays empty here, which tells the destructor that there is nothing to remove.
  if (mkdtemp(folder.data()) == nullptr) return;
  root_ = folder;
  const char* source = std::getenv("VELOMARCH_MACHINE_SOURCE");
  std::filesystem::copy(source != nullptr ? source : "", Machine(),
                        std::filesystem::copy_options::recursive);
}

MachineCopy::~MachineCopy() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

}  // namespace bus_testing
