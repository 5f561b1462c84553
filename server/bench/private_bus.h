#pragma once
// A dbus-daemon of the benchmark's own, so that the bus figures never meet the desktop's bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace bench_support {

// A dbus-daemon of our own; DBUS_SESSION_BUS_ADDRESS points at it while it runs.
class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon and waits (bounded) for its address; false with a reason otherwise.
  bool Start(std::string* error);
  void Stop();

 private:
  static constexpr int kAddressFd = 3;  // the descriptor the child prints its address to
  static constexpr int kAddressWaitMs = 10000;
  static constexpr size_t kAddressMax = 4096;

  bool ReadAddress(int fd, std::string* address, std::string* error);

  pid_t pid_ = -1;
};

inline bool PrivateBus::Start(std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    *error = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // The daemon ends with us even if we die without Stop.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(126);
    // Its notes (an fd limit it may not raise) are not ours to show; a failure shows as
    // the address never given.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) dup2(devNull, STDERR_FILENO);
    if (fds[1] == kAddressFd) {
      fcntl(kAddressFd, F_SETFD, 0);
    } else if (dup2(fds[1], kAddressFd) < 0) {
      _exit(126);
    }
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
           "--print-address=3", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string address;
  const bool read = ReadAddress(fds[0], &address, error);
  close(fds[0]);
  if (!read) {
    Stop();
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

inline bool PrivateBus::ReadAddress(int fd, std::string* address, std::string* error) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kAddressWaitMs);
  char buffer[256];
  while (address->find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "dbus-daemon gave no address within 10 s";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      *error = "poll failed";
      return false;
    }
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "dbus-daemon ended before giving its address (is dbus-daemon installed?)";
      return false;
    }
    address->append(buffer, static_cast<size_t>(n));
    if (address->size() > kAddressMax) {
      *error = "dbus-daemon's address is too long";
      return false;
    }
  }
  address->resize(address->find('\n'));
  if (address->empty()) {
    *error = "dbus-daemon gave an empty address";
    return false;
  }
  return true;
}

inline void PrivateBus::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace bench_support
