/*
 * Wraps POSIX IPv4 stream sockets, with addresses in host byte order that turn to network order
 * only at the system calls. A server goes through OpenStreamSocket, BindAndListen and
 * AcceptClient, a client through OpenStreamSocket and ConnectSocket; both then exchange bytes and
 * end with CloseSocket. Calls that take a WakeSignal poll its descriptor beside the socket in
 * WaitFor, and the transfers use MSG_DONTWAIT, so that they block in that poll and nowhere else.
 */
#include "platform/win32/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace win32 {
namespace {

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.host);
  return address;
}

// Waits for events on the socket or the wake signal: 1 the socket is ready, 0 woken, -1 error.
// wakeFd -1 watches the socket alone.
int WaitFor(int socket, short events, int wakeFd, int timeoutMs = -1) {
  pollfd fds[2] = {{socket, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Only a timeout gives 0, so callers see it the same way as a wake.
    if (n == 0) return 0;
    // The wake is looked at first, so it wins when the socket is ready too.
    if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
    // POLLERR and POLLHUP on the socket also end here; the caller's next system call finds the
    // cause.
    return 1;
  }
}

bool SetBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

bool ParseEntry(std::string_view entry, uint32_t* network, uint32_t* mask) {
  int bits = 32;
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (error != std::errc() || end != digits.data() + digits.size() || bits < 0 || bits > 32) {
      return false;
    }
    entry = entry.substr(0, slash);
  }
  uint32_t host = 0;
  if (!ParseIpv4(entry, &host)) return false;
  *mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
  *network = host & *mask;
  return true;
}

}  // namespace

bool ParseIpv4(std::string_view text, uint32_t* host) {
  uint32_t value = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    unsigned byte = 0;
    const auto [next, error] = std::from_chars(p, end, byte);
    // At most three digits, leading zeros included: "001" reads as 1, "0001" is refused.
    if (error != std::errc() || next == p || next - p > 3 || byte > 255) return false;
    value = (value << 8) | byte;
    p = next;
  }
  if (p != end) return false;
  *host = value;
  return true;
}

std::string FormatIpv4(uint32_t host) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((host >> shift) & 0xFF);
  }
  return text;
}

bool PeerAllowList::Parse(std::string_view text, std::string* bad) {
  ranges_.clear();
  bool ok = true;
  size_t start = 0;
  // start may equal the size after a trailing separator; the entry is then empty and skipped, as
  // between two separators in a row.
  while (start <= text.size()) {
    const size_t stop = text.find_first_of(",; \t", start);
    const size_t length = (stop == std::string_view::npos ? text.size() : stop) - start;
    const std::string_view entry = text.substr(start, length);
    if (!entry.empty()) {
      Range range{};
      if (ParseEntry(entry, &range.network, &range.mask)) {
        ranges_.push_back(range);
      } else {
        // Only the first bad entry is named; later ones leave *bad alone.
        if (ok && bad != nullptr) *bad = std::string(entry);
        ok = false;
      }
    }
    if (stop == std::string_view::npos) break;
    start = stop + 1;
  }
  return ok;
}

// An empty list allows nobody.
bool PeerAllowList::Allows(uint32_t host) const {
  for (const Range& range : ranges_) {
    if ((host & range.mask) == range.network) return true;
  }
  return false;
}

int OpenStreamSocket() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int on = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    (void)close(s);
    return -1;
  }
  return s;
}

bool BindAndListen(int socket, const Ipv4Endpoint& at, int backlog) {
  const sockaddr_in address = ToSockaddr(at);
  return bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         listen(socket, backlog) == 0;
}

// Tells the port the system picked when the socket was bound to port 0.
bool LocalEndpoint(int socket, Ipv4Endpoint* at) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  at->host = ntohl(address.sin_addr.s_addr);
  at->port = ntohs(address.sin_port);
  return true;
}

int AcceptClient(int listening, const WakeSignal& wake, Ipv4Endpoint* peer) {
  for (;;) {
    if (WaitFor(listening, POLLIN, wake.Fd()) != 1) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int s = accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    // A client that gave up before it was accepted (ECONNABORTED) must not end the server's loop.
    if (s < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED)) continue;
    if (s < 0) return -1;
    peer->host = ntohl(address.sin_addr.s_addr);
    peer->port = ntohs(address.sin_port);
    return s;
  }
}

bool ConnectSocket(int socket, const Ipv4Endpoint& to, const WakeSignal& wake) {
  // Non-blocking for the connect only, so that the wait happens in WaitFor, where the wake signal
  // can end it.
  if (!SetBlocking(socket, false)) return false;
  const sockaddr_in address = ToSockaddr(to);
  bool ok = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!ok && errno == EINPROGRESS && WaitFor(socket, POLLOUT, wake.Fd()) == 1) {
    int error = 0;
    socklen_t length = sizeof error;
    // The socket turns writable whether the connect succeeded or failed; SO_ERROR tells which.
    ok = getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  // SetBlocking stands first so that blocking mode comes back after a failed connect too.
  return SetBlocking(socket, true) && ok;
}

long ReceiveSome(int socket, const WakeSignal& wake, uint8_t* buffer, size_t max) {
  for (;;) {
    if (WaitFor(socket, POLLIN, wake.Fd()) != 1) return -1;
    const ssize_t n = recv(socket, buffer, max, MSG_DONTWAIT);
    // Poll can report data that recv then does not find, so EAGAIN goes back to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<long>(n);
  }
}

long ReceiveNow(int socket, uint8_t* buffer, size_t max) {
  for (;;) {
    const ssize_t n = recv(socket, buffer, max, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
    return static_cast<long>(n);
  }
}

bool SendAll(int socket, const uint8_t* bytes, size_t count, int timeoutMs) {
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = send(socket, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits for room, up to timeoutMs each time; a timeout falls through to the
    // failure.
    if (n < 0 && errno == EAGAIN && WaitFor(socket, POLLOUT, -1, timeoutMs) == 1) continue;
    return false;
  }
  return true;
}

void CloseSocket(int* socket) {
  if (socket == nullptr || *socket < 0) return;
  (void)shutdown(*socket, SHUT_RDWR);
  (void)close(*socket);
  *socket = -1;
}

}  // namespace win32
