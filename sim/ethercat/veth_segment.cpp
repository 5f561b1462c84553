/*
 * Puts simulated EtherCAT slaves on a real network interface, inside a network namespace the
 * process makes for itself. EnterPrivateSegment comes first: it builds the veth pair ecm0/ecs0,
 * and what is sent into one end arrives at the other. WireSlaves then opens a raw socket on ecs0,
 * where one thread passes each accepted frame through the shared Segment and sends back the
 * answers. A second thread, run only when a dump path is given, captures the same interface into a
 * pcap file. The segment is guarded by one mutex and sending by another.
 */
#include "sim/ethercat/veth_segment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim::ethercat {
namespace {

// The flush pushes the text out to the kernel here, so a /proc file that refuses the value shows
// up in the result.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

constexpr std::uint16_t kEtherTypeEtherCat = 0x88A4;
// EtherCAT and the axis modules' frames (by their first destination bytes).
constexpr const char* kModuleFilter =
    "ether proto 0x88a4 or ether[0:4] = 0x01020304 or ether[0:4] = 0x0a0b0e0b";

}  // namespace

bool RunIp(const std::string& arguments) {
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns an empty string on success, else the reason. A network namespace alone needs privilege;
// when that is refused, a new user namespace is made with it, in which the process holds the
// needed rights. The ids are read beforehand, because inside the new namespace they are unmapped
// until the maps are written.
std::string EnterPrivateSegment() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int rootError = errno;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(rootError) + " / " + std::strerror(errno);
    }
    // The kernel takes an unprivileged gid_map only after setgroups is denied. The map "0 1000 1"
    // makes user 1000 outside appear as root inside, for a range of one id.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "the user namespace's id maps could not be written";
    }
  }
  const bool made = RunIp("link add ecm0 type veth peer name ecs0") &&
                    RunIp("link set ecm0 address 02:00:00:00:00:01") &&
                    RunIp("link set ecs0 address 02:00:00:00:00:02");
  if (!made) return "ip link could not make the veth pair (is iproute2 installed?)";
  // No router solicitations or other IPv6 traffic on the pair.
  WriteFile("/proc/sys/net/ipv6/conf/ecm0/disable_ipv6", "1");
  // The results are not looked at: on a kernel without IPv6 these files do not exist.
  WriteFile("/proc/sys/net/ipv6/conf/ecs0/disable_ipv6", "1");
  if (!RunIp("link set ecm0 up") || !RunIp("link set ecs0 up"))
    return "the veth pair did not come up";
  return {};
}

WireSlaves::WireSlaves(Segment& segment, const std::string& dumpPath) : segment_(segment) {
  // With axis modules on the line every frame is read: theirs carry a length, no EtherType.
  const std::uint16_t protocol = segment.modules != nullptr ? ETH_P_ALL : kEtherTypeEtherCat;
  socket_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(protocol));
  interfaceIndex_ = static_cast<int>(::if_nametoindex(kSlaveInterface));
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
  dumpStopEvent_ = ::eventfd(0, EFD_CLOEXEC);
  if (socket_ < 0 || interfaceIndex_ == 0) {
    error_ = std::string("ecs0: ") + std::strerror(errno);
    return;
  }
  const int one = 1;
  ::setsockopt(socket_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(protocol);
  address.sll_ifindex = interfaceIndex_;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = std::string("bind ecs0: ") + std::strerror(errno);
    return;
  }
  if (!dumpPath.empty()) {
    char errbuf[PCAP_ERRBUF_SIZE];
    dumpHandle_ = pcap_create(kSlaveInterface, errbuf);
    // Immediate mode and snaplen can only be set before activation. Immediate mode hands over each
    // packet as it arrives instead of collecting them in a buffer.
    if (dumpHandle_ && pcap_set_immediate_mode(dumpHandle_, 1) == 0 &&
        pcap_set_snaplen(dumpHandle_, 2048) == 0 && pcap_activate(dumpHandle_) == 0) {
      bpf_program filter{};
      const char* kept = segment.modules != nullptr ? kModuleFilter : "ether proto 0x88a4";
      if (pcap_compile(dumpHandle_, &filter, kept, 1, PCAP_NETMASK_UNKNOWN) == 0) {
        pcap_setfilter(dumpHandle_, &filter);
        pcap_freecode(&filter);
      }
      // Non-blocking, so that a dispatch with nothing waiting returns and the dump thread gets
      // back to its stop flag.
      pcap_setnonblock(dumpHandle_, 1, errbuf);
      dumper_ = pcap_dump_open(dumpHandle_, dumpPath.c_str());
    }
    if (!dumper_) {
      error_ = "the dump on ecs0 could not be opened";
    } else {
      dumping_ = true;
      dumpThread_ = std::thread([this] {
        const int fd = pcap_get_selectable_fd(dumpHandle_);
        while (dumping_) {
          pollfd fds[2] = {{dumpStopEvent_, POLLIN, 0}, {fd, POLLIN, 0}};
          if (::poll(fds, 2, 50) < 0 && errno != EINTR) break;
          pcap_dispatch(dumpHandle_, -1, pcap_dump, reinterpret_cast<u_char*>(dumper_));
        }
      });
    }
  }
  // Started after the capture is active, so that the frames answered from the beginning are in the
  // dump as well.
  thread_ = std::thread([this] { Run(); });
}

// Both threads have ended before the descriptors they poll are closed.
WireSlaves::~WireSlaves() {
  StopDump();
  if (stopEvent_ >= 0) {
    const std::uint64_t one = 1;
    if (::write(stopEvent_, &one, sizeof one) < 0) {
    }
  }
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
  if (stopEvent_ >= 0) ::close(stopEvent_);
  if (dumpStopEvent_ >= 0) ::close(dumpStopEvent_);
}

// The change runs between two frames, never during one: Run holds the same mutex while the segment
// processes. A long change delays the answers.
void WireSlaves::Edit(const std::function<void(Segment&)>& change) {
  std::lock_guard lock(segmentMutex_);
  change(segment_);
}

void WireSlaves::StopDump() {
  // The exchange lets one call do the closing; later calls, or a call without a dump, return here.
  // The flag is cleared before the event wakes the thread, which then finds it false.
  if (!dumping_.exchange(false)) return;
  const std::uint64_t one = 1;
  if (::write(dumpStopEvent_, &one, sizeof one) < 0) {
  }
  // The handle is used by one thread at a time, so the join comes before the last dispatch.
  dumpThread_.join();
  // What is still waiting on the handle goes into the file too.
  pcap_dispatch(dumpHandle_, -1, pcap_dump, reinterpret_cast<u_char*>(dumper_));
  pcap_dump_close(dumper_);
  pcap_close(dumpHandle_);
  dumper_ = nullptr;
  dumpHandle_ = nullptr;
}

// Called by Run for the answers and open to other threads, hence the mutex. The frame must hold at
// least its 6 destination bytes, which are copied into the link address. True means the whole
// frame was taken for sending.
bool WireSlaves::Inject(const Frame& frame) {
  std::lock_guard lock(sendMutex_);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = interfaceIndex_;
  address.sll_halen = 6;
  std::memcpy(address.sll_addr, frame.data(), 6);
  return ::sendto(socket_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(frame.size());
}

void WireSlaves::Run() {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    pollfd fds[2] = {{stopEvent_, POLLIN, 0}, {socket_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop wins over frames still waiting.
    if (fds[0].revents & POLLIN) return;
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    const bool etherCat = n >= 14 && buffer[12] == 0x88 && buffer[13] == 0xA4;
    if (!etherCat && !AxisModuleLine::Takes(buffer.data(), static_cast<std::size_t>(n))) continue;
    // Counted before the answering check, so the count goes on while the slaves are switched off.
    ++framesRead_;
    if (!answering_) continue;
    std::vector<Frame> answers;
    {
      // The lock covers only the processing; the answers are sent after it is released, so sending
      // does not hold up Edit.
      std::lock_guard lock(segmentMutex_);
      answers = segment_.Process(buffer.data(), static_cast<std::size_t>(n));
    }
    for (const Frame& answer : answers) Inject(answer);
  }
}

}  // namespace sim::ethercat
