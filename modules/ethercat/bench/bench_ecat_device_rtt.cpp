// ecat_device_rtt: a frame of one BRD through CEcNpfDevice (send, the simulated slave on the
// far side of a veth pair, the device's receive thread and ring, taken by the sender polling
// the ring as the tick does) at 1 kHz, against a bare libpcap loop of the same structure (a
// receive thread at the same priority on a second handle with the same options, copying each
// frame into a ring the sender polls). Blocks of the two in turn, same run, each with its
// own handles open only during its block, so neither sees the other's answers. The
// same-thread pcap_sendpacket / pcap_next_ex ping-pong is printed too. In a network
// namespace and pair of its own.
#include <pcap/pcap.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "modules/ethercat/execute/ec_npf_device.h"
#include "platform/bench/allocation_counter.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 10000;
constexpr int kBlock = 1000;
constexpr auto kLost = std::chrono::milliseconds(100);

// A 60-byte frame is the Ethernet minimum without its check sequence; bytes not set here stay 0.
// Bytes 14 and 15 form the little-endian EtherCAT header 0x100E: type 1 and length 14, which is a
// 10-byte datagram header, 2 data bytes and 2 for the working counter. The index at byte 17 is
// what IsAnswer matches.
sim::ethercat::Frame Brd(std::uint8_t index) {
  sim::ethercat::Frame f(60, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, sim::ethercat::kMasterMac, 6);
  f[12] = 0x88;
  f[13] = 0xA4;
  f[14] = 14;
  f[15] = 0x10;
  f[16] = 7;  // BRD
  f[17] = index;
  f[20] = 0x30;  // ADO 0x0130
  f[21] = 0x01;
  f[22] = 2;
  return f;
}

// The length is tested first, since 18 bytes are the least that hold the index at byte 17. A
// VLAN-tagged frame passes the capture filter but has its tag at byte 12, so it does not match
// here.
bool IsAnswer(const std::uint8_t* data, std::size_t length, std::uint8_t index) {
  return length >= 18 && data[12] == 0x88 && data[13] == 0xA4 && data[17] == index;
}

void HighPriority() {
  sched_param p{};
  p.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

pcap_t* OpenHandle() {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create(sim::ethercat::kMasterInterface, error);
  if (!p) return nullptr;
  // libpcap takes these options only between create and activate. Without immediate mode, frames
  // could wait in the capture buffer and that wait would count as round-trip time.
  pcap_set_promisc(p, 1);
  pcap_set_immediate_mode(p, 1);
  pcap_set_snaplen(p, 2048);
  pcap_set_buffer_size(p, 512000);
  if (pcap_activate(p) != 0) return nullptr;
  // Incoming frames only: a request leaving on this interface carries the same index as its answer
  // and would otherwise pass IsAnswer.
  pcap_setdirection(p, PCAP_D_IN);
  bpf_program filter{};
  if (pcap_compile(p, &filter, "ether proto 0x88a4 or (vlan and ether proto 0x88a4)", 1,
                   PCAP_NETMASK_UNKNOWN) == 0) {
    pcap_setfilter(p, &filter);
    pcap_freecode(&filter);
  }
  return p;
}

// One block: each frame paced to the next millisecond; its round trip, or lost.
template <class Send, class Poll>
void RunBlock(int first, Send send, Poll poll, std::vector<double>& us, int& lost) {
  // Deadlines step from a fixed start, so small delays do not add up. After a lost frame the
  // deadlines already past make sleep_until return at once until the schedule is caught up.
  auto next = Clock::now();
  for (int i = first; i < first + kBlock; ++i) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    // The index runs from 0x80 to 0xA7: i = 1039 gives 1039 % 40 = 39, so 0xA7. Neighbouring
    // frames differ, so a late answer to the previous frame is not taken for this one's.
    const std::uint8_t index = static_cast<std::uint8_t>(0x80 + i % 40);
    const auto start = Clock::now();
    send(Brd(index));
    bool got = false;
    while (!(got = poll(index)) && Clock::now() - start < kLost) sched_yield();
    // A lost frame adds no sample, so the percentiles cover answered frames only.
    if (!got) {
      ++lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// The reference: the same structure on libpcap alone.
class BareLoop {
 public:
  bool Open() {
    sender_ = OpenHandle();
    receiver_ = OpenHandle();
    if (!sender_ || !receiver_) return false;
    char error[PCAP_ERRBUF_SIZE];
    // Non-blocking, so pcap_dispatch returns once the waiting frames are drained; the waiting
    // itself is done in poll.
    pcap_setnonblock(receiver_, 1, error);
    stop_ = false;
    thread_ = std::thread([this] {
      HighPriority();
      const int fd = pcap_get_selectable_fd(receiver_);
      while (!stop_) {
        // The 20 ms limit brings the loop back to stop_ on a quiet wire, which bounds how long
        // Close waits in the join.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        pcap_dispatch(
            receiver_, -1,
            [](u_char* self, const pcap_pkthdr* h, const u_char* bytes) {
              auto* loop = reinterpret_cast<BareLoop*>(self);
              // The bytes belong to libpcap and are valid only during the callback, hence the
              // copy. It is made before the lock, so Poll is held up only for the push.
              std::vector<std::uint8_t> copy(bytes, bytes + h->caplen);
              std::lock_guard lock(loop->mutex_);
              if (loop->ring_.size() < 100) loop->ring_.push_back(std::move(copy));
            },
            reinterpret_cast<u_char*>(this));
      }
    });
    return true;
  }
  // The thread must end before its handle is closed; after the join, ring_ can be cleared without
  // the lock.
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sender_) pcap_close(sender_);
    if (receiver_) pcap_close(receiver_);
    sender_ = receiver_ = nullptr;
    ring_.clear();
  }
  void Send(const sim::ethercat::Frame& f) {
    pcap_sendpacket(sender_, f.data(), static_cast<int>(f.size()));
  }
  // Discards frames oldest first, up to and including the match; later ones stay for the next
  // call. An empty ring gives false at once, as RunBlock does the waiting.
  bool Poll(std::uint8_t index) {
    std::lock_guard lock(mutex_);
    while (!ring_.empty()) {
      const bool hit = IsAnswer(ring_.front().data(), ring_.front().size(), index);
      ring_.pop_front();
      if (hit) return true;
    }
    return false;
  }

 private:
  pcap_t* sender_ = nullptr;
  pcap_t* receiver_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> ring_;
};

// Sorts its own copy. The position is p times the count, rounded down and held to the last
// element: 10000 samples at 0.99 give element 9900, with 99 above it. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  // This comes before any handle is opened, because a Linux socket belongs to the network
  // namespace its thread is in at that moment.
  const std::string error = sim::ethercat::EnterPrivateSegment();
  if (!error.empty()) {
    std::fprintf(stderr, "ecat_device_rtt: no private segment: %s\n", error.c_str());
    return 1;
  }
  sim::ethercat::Segment segment(1);
  sim::ethercat::WireSlaves wire(segment);
  if (!wire.Error().empty()) {
    std::fprintf(stderr, "ecat_device_rtt: %s\n", wire.Error().c_str());
    return 1;
  }
  ethercat::EcDeviceExecute device{};
  std::memcpy(device.mac, sim::ethercat::kMasterMac, 6);

  std::vector<double> ours, bare, pingPong;
  int oursLost = 0, bareLost = 0, pingLost = 0;
  std::uint64_t allocations = 0;
  std::uint8_t buffer[2048];
  for (int first = 0; first < kFrames; first += kBlock) {
    {
      ethercat::CEcNpfDevice npf;
      if (npf.Open(&device) != 0) {
        std::fprintf(stderr, "ecat_device_rtt: the device did not open\n");
        return 1;
      }
      // Counting starts after Open and ends before Close, so setup is left out, while the growth
      // of the sample vector is included.
      const std::uint64_t before = bench_support::AllocationCount();
      RunBlock(
          first,
          [&](const sim::ethercat::Frame& f) {
            npf.Send(f.data(), static_cast<std::uint32_t>(f.size()));
          },
          [&](std::uint8_t index) {
            std::uint32_t length = 0;
            while (npf.Receive(buffer, sizeof buffer, &length) == 0) {
              if (IsAnswer(buffer, length, index)) return true;
            }
            return false;
          },
          ours, oursLost);
      allocations += bench_support::AllocationCount() - before;
      npf.Close();
    }
    {
      BareLoop loop;
      if (!loop.Open()) return 1;
      RunBlock(
          first, [&](const sim::ethercat::Frame& f) { loop.Send(f); },
          [&](std::uint8_t index) { return loop.Poll(index); }, bare, bareLost);
      loop.Close();
    }
  }
  // The same-thread ping-pong, for scale.
  if (pcap_t* p = OpenHandle()) {
    // A single block, which is why its losses are printed out of kBlock. One thread and one handle
    // do both directions, so no ring hand-over is in the time.
    RunBlock(
        0,
        [&](const sim::ethercat::Frame& f) {
          pcap_sendpacket(p, f.data(), static_cast<int>(f.size()));
        },
        [&](std::uint8_t index) {
          pcap_pkthdr* h = nullptr;
          const u_char* bytes = nullptr;
          while (pcap_next_ex(p, &h, &bytes) == 1) {
            if (IsAnswer(bytes, h->caplen, index)) return true;
          }
          return false;
        },
        pingPong, pingLost);
    pcap_close(p);
  }
  const double a = Percentile(ours, 0.99), b = Percentile(bare, 0.99);
  std::printf(
      "ecat_device_rtt: device p50 %.1f us, bare loop p50 %.1f us, same-thread ping-pong p50 %.1f "
      "us p99 %.1f us\n",
      Percentile(ours, 0.5), Percentile(bare, 0.5), Percentile(pingPong, 0.5),
      Percentile(pingPong, 0.99));
  std::printf(
      "ecat_device_rtt: lost %d / %d / %d of %d, %d, %d; %.2f operator-new allocations per frame "
      "in the device's blocks, process-wide (the simulated slave's answers and the test's frame "
      "included; the device's own: its packet object, and one malloc for the receive copy)\n",
      oursLost, bareLost, pingLost, kFrames, kFrames, kBlock,
      static_cast<double>(allocations) / kFrames);
  // The ratio compares 99th percentiles. With no bare samples b is 0, and 0.0 is printed instead
  // of dividing.
  std::printf("ecat_device_rtt: %.1f us vs %.1f us = ratio %.2f (target <= 1.3)\n", a, b,
              b > 0 ? a / b : 0.0);
  return 0;
}
