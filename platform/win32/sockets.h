#pragma once
// IPv4 stream sockets on POSIX, shaped as the automation channels use them.
//
// Every blocking wait (accept, connect, receive) also watches a WakeSignal, so that whoever
// closes a channel can end its thread's wait at once; a socket is shut down before it is
// closed, so that a wait on it that is not watching the signal ends as well. Sends never
// raise SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/wake_signal.h"

namespace win32 {

struct Ipv4Endpoint {
  uint32_t host = 0;  // host byte order: 127.0.0.1 is 0x7F000001
  uint16_t port = 0;
};

// "a.b.c.d" with each part 0-255; false for anything else.
bool ParseIpv4(std::string_view text, uint32_t* host);
std::string FormatIpv4(uint32_t host);

// The addresses a server accepts: "a.b.c.d" or "a.b.c.d/bits", separated by commas, semicolons
// or blanks. An entry that does not parse is reported and allows nothing.
class PeerAllowList {
 public:
  // false when an entry did not parse (bad then names it); the other entries still hold.
  bool Parse(std::string_view text, std::string* bad = nullptr);
  bool Allows(uint32_t host) const;

 private:
  struct Range {
    uint32_t network;
    uint32_t mask;
  };
  std::vector<Range> ranges_;
};

// A stream socket with SO_REUSEADDR, or -1.
int OpenStreamSocket();
// Bound to the endpoint and listening; false on failure.
bool BindAndListen(int socket, const Ipv4Endpoint& at, int backlog);
// The address the socket is bound to; false on failure.
bool LocalEndpoint(int socket, Ipv4Endpoint* at);
// The next client of a listening socket (its peer into *peer), or -1 when accept failed or
// the wake signal was set.
int AcceptClient(int listening, const WakeSignal& wake, Ipv4Endpoint* peer);
// Connects the socket; false when it failed or the wake signal was set.
bool ConnectSocket(int socket, const Ipv4Endpoint& to, const WakeSignal& wake);
// Up to max bytes into buffer: how many (> 0), 0 when the peer closed, -1 on an error or
// the wake signal.
long ReceiveSome(int socket, const WakeSignal& wake, uint8_t* buffer, size_t max);
// Up to max bytes without waiting: how many (> 0), 0 when the peer closed, -1 on an error,
// kNothingYet when none has arrived.
constexpr long kNothingYet = -2;
long ReceiveNow(int socket, uint8_t* buffer, size_t max);
// Every byte sent within timeoutMs; false otherwise (the peer left, or its window stayed full).
bool SendAll(int socket, const uint8_t* bytes, size_t count, int timeoutMs);
// Shut down, then closed; *socket becomes -1. Nothing for -1.
void CloseSocket(int* socket);

}  // namespace win32
