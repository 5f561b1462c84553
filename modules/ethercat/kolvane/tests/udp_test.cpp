// The UDP device in two network namespaces: the test's own holds ecm0 (10.88.0.1/24), a
// child's holds ecs0 (10.88.0.2/24) and the simulated slaves behind EtherCAT over UDP. The
// subnet exists only inside them; the child ends with the test program. ecm0 is dumped for
// tshark.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/ethercat/kolvane/ec_devices.h"
#include "modules/ethercat/kolvane/ecat_master/recording_core.h"
#include "modules/ethercat/kolvane/tests/own_sysfs.h"
#include "platform/win32/tests/eventually.h"
#include "sim/ethercat/testing/private_segment.h"
#include "sim/ethercat/testing/tshark.h"

namespace {

using kolvane::CEcUdpDevice;

// The child's namespace with ecs0 and the UDP endpoint, made once for the program.
class SecondNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!sim::ethercat::testing::PrivateSegment::Error().empty()) return;
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      error_ = "pipe";
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after a fork until the exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char go = 0;
      if (::unshare(CLONE_NEWNET) != 0 || ::write(up[1], "u", 1) != 1 ||
          ::read(down[0], &go, 1) != 1 || ::dup2(up[1], 1) < 0) {
        ::_exit(3);
      }
      ::execl(ECAT_UDP_SIM, "ecat_udp_sim", "ecs0", "10.88.0.2/24", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    ::close(up[1]);
    ::close(down[0]);
    child_ = pid;
    char mark = 0;
    if (pid < 0 || ::read(up[0], &mark, 1) != 1 || mark != 'u') {
      error_ = "the child could not make its namespace";
      return;
    }
    if (!sim::ethercat::RunIp("link set ecs0 netns " + std::to_string(pid)) ||
        !sim::ethercat::RunIp("addr add 10.88.0.1/24 dev ecm0") || ::write(down[1], "g", 1) != 1) {
      error_ = "ecs0 could not be moved into the child's namespace";
      return;
    }
    std::string said;
    pollfd fd{up[0], POLLIN, 0};
    char c = 0;
    while (said.find("ready\n") == std::string::npos && ::poll(&fd, 1, 20000) > 0 &&
           ::read(up[0], &c, 1) == 1) {
      said += c;
    }
    if (said.find("ready\n") == std::string::npos) error_ = "the UDP endpoint did not start";
    ::close(up[0]);
    ::close(down[1]);
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
  }
  static const std::string& Error() { return error_; }

 private:
  pid_t child_ = -1;
  static inline std::string error_;
};

[[maybe_unused]] const auto* const kSegment =
    ::testing::AddGlobalTestEnvironment(new sim::ethercat::testing::PrivateSegment);
[[maybe_unused]] const auto* const kSysfs =
    ::testing::AddGlobalTestEnvironment(new kolvane_testing::OwnSysfs);
[[maybe_unused]] const auto* const kSecond =
    ::testing::AddGlobalTestEnvironment(new SecondNamespace);

bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds bound = std::chrono::seconds(30)) {
  return win32::testing::Eventually(done, bound);
}

// One BRD of 2 bytes with a marker in its index.
std::vector<std::uint8_t> Brd(std::uint8_t marker) {
  std::vector<std::uint8_t> f(30, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, sim::ethercat::kMasterMac, 6);
  f[12] = 0x88;
  f[13] = 0xA4;
  f[14] = 14;  // EtherCAT length 14, type 1
  f[15] = 0x10;
  f[16] = 7;  // BRD
  f[17] = marker;
  f[22] = 2;  // data length
  return f;
}

// ecm0's traffic of port 34980, dumped while it lives.
class Dump {
 public:
  explicit Dump(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    // Immediate mode: each packet in a frame of its own, none held in a block a slow poll
    // leaves unread (a starved dump thread would see the ring full and drop).
    handle_ = pcap_create("ecm0", error);
    if (handle_ &&
        (pcap_set_immediate_mode(handle_, 1) != 0 || pcap_set_snaplen(handle_, 2048) != 0 ||
         pcap_set_buffer_size(handle_, 8 << 20) != 0 || pcap_activate(handle_) != 0)) {
      return;
    }
    bpf_program filter{};
    if (!handle_ ||
        pcap_compile(handle_, &filter, "udp port 34980", 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(handle_, &filter) != 0) {
      return;
    }
    pcap_freecode(&filter);
    pcap_setnonblock(handle_, 1, error);
    dumper_ = pcap_dump_open(handle_, path.c_str());
    thread_ = std::thread([this] {
      while (!stop_) {
        pcap_dispatch(handle_, -1, Take, reinterpret_cast<u_char*>(this));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pcap_dispatch(handle_, -1, Take, reinterpret_cast<u_char*>(this));
    });
  }
  bool Ok() const { return dumper_ != nullptr; }
  // Whether a datagram of this UDP length was dumped.
  bool Saw(unsigned udpLength) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::find(lengths_.begin(), lengths_.end(), udpLength) != lengths_.end();
  }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    if (dumper_) pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  ~Dump() {
    Stop();
    if (handle_) pcap_close(handle_);
  }

 private:
  static void Take(u_char* self, const pcap_pkthdr* header, const u_char* bytes) {
    auto* dump = reinterpret_cast<Dump*>(self);
    pcap_dump(reinterpret_cast<u_char*>(dump->dumper_), header, bytes);
    // Ethernet, IPv4 of its IHL, then the UDP header's length field.
    if (header->caplen < 14 + 20 + 8) return;
    const unsigned ip = 14u + (bytes[14] & 0x0Fu) * 4u;
    if (header->caplen < ip + 8) return;
    std::lock_guard<std::mutex> hold(dump->lock_);
    dump->lengths_.push_back(static_cast<unsigned>(bytes[ip + 4] << 8 | bytes[ip + 5]));
  }

  pcap_t* handle_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::mutex lock_;
  std::vector<unsigned> lengths_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class KolvaneUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_SEGMENT();
    ASSERT_EQ(kolvane_testing::OwnSysfs::Error(), "");
    ASSERT_EQ(SecondNamespace::Error(), "");
    std::memcpy(mac_.b, sim::ethercat::kMasterMac, 6);
    device_ = new CEcUdpDevice(mac_);
    // The pair's link comes up once both ends are.
    ASSERT_TRUE(WaitFor([&] { return device_->Open() == 0; }));
  }
  void TearDown() override {
    if (device_) EXPECT_EQ(device_->Release(), 0u);
  }
  // Sends the frame and waits for an answer in the receive queue.
  bool Exchange(const std::vector<std::uint8_t>& frame) {
    const std::size_t before = lib_.checkedFrames.size();
    if (device_->SendFrame(frame.data(), static_cast<std::uint32_t>(frame.size())) != 0)
      return false;
    return WaitFor([&] {
      device_->ProcessRecvFrames();
      return lib_.checkedFrames.size() > before;
    });
  }

  ecatmaster::RecordingLibrary lib_;
  ecatmaster::TETHERNET_ADDRESS mac_{};
  CEcUdpDevice* device_ = nullptr;
};

TEST_F(KolvaneUdp, FramesGoAsBroadcastDatagramsAndOnlyTheSlavesAnswersReachTheLibrary) {
  const std::string dump = ::testing::TempDir() + "/kolvane_udp.pcap";
  Dump capture(dump);
  ASSERT_TRUE(capture.Ok());
  EXPECT_EQ(device_->Interface(), "ecm0");
  EXPECT_EQ(device_->LinkStatus(), 0);
  EXPECT_EQ(device_->LinkSpeed(), 10000) << "veth's speed, already in Mbit/s";
  // More frames than the send pool holds: the sent list recycles.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(Exchange(Brd(static_cast<std::uint8_t>(0x40 + i)))) << i;
    const std::vector<std::uint8_t>& answer = lib_.checkedFrames.back();
    ASSERT_EQ(answer.size(), 30u);
    EXPECT_EQ(answer[12], 0x88);
    EXPECT_EQ(answer[13], 0xA4);
    EXPECT_EQ(answer[17], 0x40 + i);
    EXPECT_EQ(answer[28] | answer[29] << 8, 2) << "both slaves counted";
  }
  EXPECT_EQ(lib_.checkedFrames.size(), 15u) << "the device's own broadcasts never reach it";
  EXPECT_GE(device_->OwnEchoes(), 15u);

  // 14 bytes send an empty datagram; the payload's bounds hold.
  std::vector<std::uint8_t> header = Brd(0);
  header.resize(14);
  EXPECT_EQ(device_->SendFrame(header.data(), 14), 0);
  std::vector<std::uint8_t> big(1507, 0);
  EXPECT_EQ(device_->SendFrame(big.data(), 1507), kolvane::kErrWrongLength);
  EXPECT_EQ(device_->SendFrame(big.data(), 13), kolvane::kErrWrongLength);
  EXPECT_EQ(device_->SendFrame(big.data(), 1506), 0);
  // The dump ends once it holds the empty datagram and the longest (a loaded host's capture
  // may lag the sends).
  EXPECT_TRUE(WaitFor([&] { return capture.Saw(8) && capture.Saw(1500); }));
  capture.Stop();

  using sim::ethercat::testing::Tshark;
  EXPECT_EQ(Tshark("-r " + dump + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  const std::string rows = Tshark(
      "-r " + dump + " -Y 'ecat.cmd == 0x07' -T fields -e ip.dst -e udp.dstport -e ecat.cnt");
  EXPECT_NE(rows.find("10.88.0.255\t34980\t0"), std::string::npos) << rows;
  EXPECT_NE(rows.find("10.88.0.255\t34980\t2"), std::string::npos) << rows;
  EXPECT_NE(Tshark("-r " + dump + " -Y 'udp.length == 8' -T fields -e ip.src"), "")
      << "the empty datagram went out";
}

TEST_F(KolvaneUdp, ADatagramFromOutsideTheSubnetIsDroppedAndCounted) {
  ASSERT_TRUE(sim::ethercat::RunIp("addr add 10.99.0.1/24 dev ecm0"));
  const auto sendFrom = [](const char* source, std::size_t bytes = 21) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kolvane::kUdpPort);
    inet_pton(AF_INET, "10.88.0.255", &to.sin_addr);
    const std::vector<char> payload(bytes, 'k');
    const bool sent =
        ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(payload.size());
    ::close(s);
    return sent;
  };
  ASSERT_TRUE(sendFrom("10.99.0.1"));
  EXPECT_TRUE(WaitFor([&] { return device_->Foreign() == 1; }));
  EXPECT_EQ(device_->Queued(), 0u);
  // The same datagram from inside the subnet is queued.
  ASSERT_TRUE(sendFrom("10.88.0.1"));
  EXPECT_TRUE(WaitFor([&] { return device_->Queued() == 1; }));
  EXPECT_EQ(device_->Foreign(), 1u);
  // Longer than a frame's payload: dropped whole, never queued cut to 1492 bytes.
  ASSERT_TRUE(sendFrom("10.88.0.1", 1600));
  ASSERT_TRUE(sendFrom("10.88.0.1", 30));
  EXPECT_TRUE(WaitFor([&] { return device_->Queued() == 2; }));
  device_->ProcessRecvFrames();
  ASSERT_EQ(lib_.checkedFrames.size(), 2u);
  EXPECT_EQ(lib_.checkedFrames[0].size(), 14u + 21u);
  EXPECT_EQ(lib_.checkedFrames[1].size(), 14u + 30u);
  EXPECT_TRUE(sim::ethercat::RunIp("addr del 10.99.0.1/24 dev ecm0"));
}

TEST_F(KolvaneUdp, AfterASendErrorTheReceiveThreadReopensTheSockets) {
  ASSERT_TRUE(Exchange(Brd(1)));
  EXPECT_EQ(device_->SocketOpens(), 1u);
  ASSERT_TRUE(sim::ethercat::RunIp("link set ecm0 down"));
  const std::vector<std::uint8_t> frame = Brd(2);
  EXPECT_EQ(device_->SendFrame(frame.data(), static_cast<std::uint32_t>(frame.size())),
            kolvane::kErrNothingReceived);
  EXPECT_TRUE(WaitFor([&] { return device_->LinkStatus() == 1; }));
  ASSERT_TRUE(sim::ethercat::RunIp("link set ecm0 up"));
  EXPECT_TRUE(WaitFor([&] { return device_->SocketOpens() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return device_->LinkStatus() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Exchange(Brd(3)); }));
}

TEST_F(KolvaneUdp, ACloseFromTheReceiveThreadDoesNotWaitForItself) {
  std::atomic<bool> closing{false}, closed{false};
  device_->SetPassHook([&] {
    if (closing.exchange(true)) return;
    EXPECT_TRUE(device_->OnReceiveThread());
    device_->Close();
    closed = true;
  });
  const std::vector<std::uint8_t> frame = Brd(4);
  ASSERT_EQ(device_->SendFrame(frame.data(), static_cast<std::uint32_t>(frame.size())), 0);
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_TRUE(WaitFor([&] { return device_->ThreadEnded(); }));
  EXPECT_EQ(device_->SendFrame(frame.data(), static_cast<std::uint32_t>(frame.size())),
            kolvane::kErrNotOpen);
}

}  // namespace
