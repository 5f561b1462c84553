// 16 MiB from a loopback peer through a TCP server channel: the channel's receive thread
// (80-byte reads pushed into the ring under ExecutiveLock, then the transmit event) and a
// consumer that takes the bytes out with GetByte under ExecutiveLock, as the transmit thread
// does. Reference in the same run: one bare loop that recv()s the same stream in 80-byte
// reads into a plain ring and empties it. The peer sends in windows of the ring's 2048 bytes
// and waits for the consumer's acknowledgement, so that nothing is dropped on either side.
// Last line: MiB/s of the channel vs MiB/s of the bare loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/sockets.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"
#include "server/remote/tcp_channel.h"

namespace {

constexpr size_t kTotal = 16u << 20;
constexpr size_t kWindow = 2048;
constexpr int kChannel = 1;
constexpr int kRounds = 5;
constexpr uint32_t kLoopback = 0x7F000001u;

// The peer: kTotal bytes in windows, each acknowledged by one byte on ack.
void Peer(uint16_t port, int ack) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLoopback);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    (void)close(s);
    return;
  }
  std::vector<char> window(kWindow, 'x');
  char byte = 0;
  for (size_t sent = 0; sent < kTotal; sent += kWindow) {
    if (send(s, window.data(), window.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kWindow)) break;
    if (read(ack, &byte, 1) != 1) break;
  }
  (void)close(s);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double MiBPerSecond(double seconds) { return static_cast<double>(kTotal) / (1 << 20) / seconds; }

// The channel path; seconds for kTotal bytes (0 on a failure).
double ThroughChannel() {
  TcpServerSettings settings;
  settings.bindHost = kLoopback;
  (void)settings.peers.Parse("127.0.0.0/8");
  uint16_t port = 0;
  {
    win32::Guard guard(ExecutiveLock());
    if (!OpenTcpServerChannel(kChannel, 0, static_cast<int>(kWindow), settings)) return 0.0;
    win32::Ipv4Endpoint at;
    (void)win32::LocalEndpoint(TcpChannel(kChannel)->listenSocket, &at);
    port = at.port;
  }
  int acks[2];
  if (pipe(acks) != 0) return 0.0;
  const auto start = std::chrono::steady_clock::now();
  std::thread peer(Peer, port, acks[0]);
  size_t taken = 0;
  size_t inWindow = 0;
  while (taken < kTotal) {
    (void)TransmitEvent().Wait(1000);
    win32::Guard guard(ExecutiveLock());
    CTcpChannel* channel = TcpChannel(kChannel);
    if (channel == nullptr) break;
    uint8_t byte = 0;
    while (channel->GetByte(&byte) != 0) {
      ++taken;
      if (++inWindow == kWindow) {
        inWindow = 0;
        (void)!write(acks[1], "a", 1);
      }
    }
  }
  const double seconds = Seconds(start);
  (void)close(acks[1]);
  peer.join();
  (void)close(acks[0]);
  {
    win32::Guard guard(ExecutiveLock());
    DeleteAllChannels();
  }
  return taken == kTotal ? seconds : 0.0;
}

// The bare loop: recv() in 80-byte reads into a plain ring, emptied after each read.
double BareLoop() {
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  socklen_t length = sizeof a;
  if (bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listening, 1) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return 0.0;
  }
  int acks[2];
  if (pipe(acks) != 0) return 0.0;
  const auto start = std::chrono::steady_clock::now();
  std::thread peer(Peer, ntohs(a.sin_port), acks[0]);
  const int s = accept(listening, nullptr, nullptr);
  std::vector<uint8_t> ring(kWindow);
  size_t head = 0;
  size_t size = 0;
  size_t taken = 0;
  size_t inWindow = 0;
  uint8_t chunk[kTcpChunkBytes];
  volatile uint8_t sink = 0;
  while (taken < kTotal) {
    const ssize_t n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && size < ring.size(); ++i)
      ring[(head + size++) % ring.size()] = chunk[i];
    while (size > 0) {
      sink = ring[head];
      head = (head + 1) % ring.size();
      --size;
      ++taken;
      if (++inWindow == kWindow) {
        inWindow = 0;
        (void)!write(acks[1], "a", 1);
      }
    }
  }
  (void)sink;
  const double seconds = Seconds(start);
  (void)close(acks[1]);
  peer.join();
  (void)close(acks[0]);
  (void)close(s);
  (void)close(listening);
  return taken == kTotal ? seconds : 0.0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> channel;
  std::vector<double> bare;
  for (int round = 0; round < kRounds; ++round) {  // interleaved, so that load hits both
    const double c = ThroughChannel();
    const double b = BareLoop();
    if (c <= 0.0 || b <= 0.0) {
      std::fprintf(stderr, "tcpchannel: a transfer did not complete\n");
      return 1;
    }
    channel.push_back(MiBPerSecond(c));
    bare.push_back(MiBPerSecond(b));
    std::printf("round %d: channel %.1f MiB/s, bare %.1f MiB/s\n", round + 1, channel.back(),
                bare.back());
  }
  const double c = Median(channel);
  const double b = Median(bare);
  std::printf("tcpchannel: %.1f MiB/s vs %.1f MiB/s = ratio %.2f\n", c, b, c / b);
  return 0;
}
