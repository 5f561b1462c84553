// The simulated segment behind EtherCAT over UDP: the EtherCAT part of each datagram to port
// 34980 passes through two digital-I/O slaves (outputs looped back to inputs) and the answer
// goes as a datagram to the subnet's broadcast address, as the protocol's peers answer.
//   ecat_udp_sim <interface> <address/prefix>
// Run in a network namespace of its own that holds the interface: it puts the address on
// it, brings it up, prints "ready" on stdout and answers until SIGTERM. Datagrams from its
// own address (its own broadcasts coming back) and payloads that are no EtherCAT frame are
// not answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/ethercat/veth_segment.h"

namespace {

constexpr std::uint16_t kPort = 34980;
std::atomic<bool> stopping{false};

void Stop(int) { stopping = true; }

// An EtherCAT frame header of type 1 whose length fits the payload.
bool IsEtherCat(const std::uint8_t* p, std::size_t n) {
  if (n < 2) return false;
  const std::uint16_t header = static_cast<std::uint16_t>(p[0] | p[1] << 8);
  return (header >> 12) == 1 && std::size_t{header & 0x7FFu} + 2 <= n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ecat_udp_sim <interface> <address/prefix>\n");
    return 2;
  }
  const std::string interface = argv[1], address = argv[2];
  signal(SIGTERM, Stop);
  if (!sim::ethercat::RunIp("link set lo up") ||
      !sim::ethercat::RunIp("addr add " + address + " dev " + interface) ||
      !sim::ethercat::RunIp("link set " + interface + " up")) {
    std::fprintf(stderr, "ecat_udp_sim: %s could not be set up\n", interface.c_str());
    return 1;
  }
  const std::string host = address.substr(0, address.find('/'));
  const int prefix = std::stoi(address.substr(address.find('/') + 1));
  in_addr own{};
  inet_pton(AF_INET, host.c_str(), &own);
  const std::uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
  sockaddr_in broadcast{};
  broadcast.sin_family = AF_INET;
  broadcast.sin_port = htons(kPort);
  broadcast.sin_addr.s_addr = own.s_addr | ~mask;

  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    std::perror("ecat_udp_sim: socket");
    return 1;
  }
  sim::ethercat::Segment segment(2);
  for (int i = 0; i < 2; ++i) segment.Slave(i).loopback = {0x1000, 0x1100, 3};
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::uint8_t> frame(14 + 1500);
  while (!stopping) {
    pollfd fd{s, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(s, frame.data() + 14, frame.size() - 14, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0 || static_cast<std::size_t>(n) > frame.size() - 14) continue;
    if (from.sin_addr.s_addr == own.s_addr) continue;
    if (!IsEtherCat(frame.data() + 14, static_cast<std::size_t>(n))) continue;
    std::memset(frame.data(), 0xFF, 6);
    std::memcpy(frame.data() + 6, sim::ethercat::kSlaveMac, 6);
    frame[12] = 0x88;
    frame[13] = 0xA4;
    for (const sim::ethercat::Frame& answer :
         segment.Process(frame.data(), 14 + static_cast<std::size_t>(n))) {
      if (answer.size() < 14) continue;
      ::sendto(s, answer.data() + 14, answer.size() - 14, 0,
               reinterpret_cast<const sockaddr*>(&broadcast), sizeof broadcast);
    }
  }
  ::close(s);
  return 0;
}
