/*
 * Opens serial devices through termios and moves bytes over them without blocking in read or
 * write. A port name is turned into a device path through the registry, and OpenSerialLine() gives
 * back a raw, non-blocking descriptor that the other functions take. Because the descriptor never
 * blocks, waiting is done in poll, and the input waits also watch a wake signal so that another
 * thread can end them. The caller owns the descriptor and gives it back through CloseSerialLine().
 */
#include "platform/win32/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/win32/registry_store.h"

namespace win32 {
namespace {

struct Speed {
  uint32_t baud;
  speed_t code;
};

// termios takes speed codes, not numbers, so a rate missing from this table counts as unsupported.
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

std::optional<speed_t> SpeedOf(uint32_t baud) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return std::nullopt;
}

// The default stands for 8 only because OpenSerialLine() has already refused sizes outside 5 to 8.
tcflag_t SizeFlag(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

}  // namespace

std::string SerialDevicePath(std::string_view portName) {
  // "\\.\COM12" names the device of COM12 in the device namespace.
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  if (portName.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
    portName.remove_prefix(kDevicePrefix.size());
  }
  // An empty name would otherwise read the key's unnamed value and return that as a device.
  if (portName.empty()) return std::string();
  const std::optional<std::string> device = CurrentRegistry().ReadText(kSerialPortsKey, portName);
  return device.value_or(std::string());
}

bool SerialSettingsSupported(const SerialLineSettings& s) {
  return SpeedOf(s.baud).has_value() && s.dataBits >= 5 && s.dataBits <= 8 &&
         (s.parity == 'n' || s.parity == 'o' || s.parity == 'e') &&
         (s.stopBits == 1 || s.stopBits == 2);
}

int OpenSerialLine(const std::string& device, const SerialLineSettings& settings, bool exclusive) {
  // Checking the settings first is what allows SpeedOf() to be dereferenced below without a test.
  if (device.empty() || !SerialSettingsSupported(settings)) return -1;
  // O_NONBLOCK keeps open from waiting for a carrier and makes later reads and writes return
  // EAGAIN when they cannot proceed. O_CLOEXEC keeps the line out of programs the process starts.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  bool ok = tcgetattr(fd, &t) == 0 && (!exclusive || ioctl(fd, TIOCEXCL) == 0);
  if (ok) {
    cfmakeraw(&t);
    // The settings are added with OR, which cannot clear a bit, so whatever the device had before
    // must go first. CSIZE is a field of several bits: leftovers of CS8 would spoil CS7.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | SizeFlag(settings.dataBits);
    // Even parity is PARENB alone, odd is PARENB with PARODD, and 'n' sets neither.
    if (settings.parity != 'n') t.c_cflag |= PARENB;
    if (settings.parity == 'o') t.c_cflag |= PARODD;
    if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (settings.parity != 'n') t.c_iflag |= INPCK;
    // With both at 0 a read returns at once with whatever is there; the waiting is left to poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = *SpeedOf(settings.baud);
    ok = cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0 &&
         tcsetattr(fd, TCSANOW, &t) == 0;
  }
  if (!ok) {
    (void)close(fd);
    return -1;
  }
  (void)tcflush(fd, TCIOFLUSH);
  return fd;
}

// TIOCMBIS and TIOCMBIC change only the lines in their mask, so other modem lines keep their
// state. With dtr true and rts false, raise holds DTR and drop holds RTS.
bool SetModemLines(int fd, bool dtr, bool rts) {
  int raise = 0;
  int drop = 0;
  (dtr ? raise : drop) |= TIOCM_DTR;
  (rts ? raise : drop) |= TIOCM_RTS;
  bool ok = true;
  if (raise != 0) ok = ioctl(fd, TIOCMBIS, &raise) == 0 && ok;
  // The ioctl stands before "&& ok" so that it runs even when raising has failed.
  if (drop != 0) ok = ioctl(fd, TIOCMBIC, &drop) == 0 && ok;
  return ok;
}

// A write may take only part: of 10 bytes the driver accepts 6, and the next round offers the
// remaining 4. After false, some bytes may already have been sent.
bool WriteSerial(int fd, const uint8_t* bytes, size_t count, int timeoutMs) {
  size_t written = 0;
  while (written < count) {
    const ssize_t n = write(fd, bytes + written, count - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLOUT) != 0) continue;
    }
    return false;
  }
  return true;
}

long ReadSerial(int fd, const WakeSignal& wake, uint8_t* buffer, size_t max) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // The signal goes first, so a steady stream of input cannot hold off a wake-up; bytes that
    // have arrived stay queued. The signal is only polled here, not consumed.
    if ((fds[1].revents & POLLIN) != 0) return 0;
    // Tested before the hang-up flags, so that the last bytes of a closed line are still
    // delivered. A read of 0 bytes despite POLLIN means that the line is gone.
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t got = read(fd, buffer, max);
      if (got > 0) return static_cast<long>(got);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return -1;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
  }
}

long SerialBytesQueued(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

void PurgeSerial(int fd) { (void)tcflush(fd, TCIOFLUSH); }

SerialWait WaitSerialInput(int fd, const WakeSignal& wake, int timeoutMs) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SerialWait::Failed;
    if (n == 0) return SerialWait::TimedOut;
    if ((fds[1].revents & POLLIN) != 0) return SerialWait::Woken;
    // A hang-up can set POLLIN with nothing to read, so the queue is asked too; its -1 for "cannot
    // say" counts as no input.
    const bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
    // A hung-up line may still hold bytes; without any it is not input, or a reader spins.
    if ((fds[0].revents & POLLIN) != 0 && (!hungUp || SerialBytesQueued(fd) > 0)) {
      return SerialWait::Input;
    }
    if ((fds[0].revents & POLLNVAL) != 0) return SerialWait::Failed;
    // Hung up: only the signal ends the wait now.
    pollfd signal{wake.Fd(), POLLIN, 0};
    // The line is left out of this poll because a hang-up is reported whatever events are
    // requested, and the wait would end at once.
    const int woken = poll(&signal, 1, timeoutMs);
    if (woken > 0) return SerialWait::Woken;
    return woken == 0 ? SerialWait::TimedOut : SerialWait::Failed;
  }
}

// Output is discarded first, as closing a terminal may otherwise wait for it to drain. Setting *fd
// to -1 makes a second call do nothing.
void CloseSerialLine(int* fd) {
  if (fd == nullptr || *fd < 0) return;
  (void)tcflush(*fd, TCIOFLUSH);
  (void)close(*fd);
  *fd = -1;
}

}  // namespace win32
