// ecat_cycle: one LRW of 64 data bytes to one simulated slave on a veth pair of its own, per
// cycle at 1 kHz: OnTimer, StartIo, then GetIoState until the slave's answer carrying this
// cycle's stamp shows in the received image. Against the floor the device's Parts set, a bare
// libpcap loop of the same structure (identical bytes; a receive thread at the same priority
// on its own handle copying each answer into a ring the cycle thread polls). Blocks of the
// two in turn, same run, each with its own handles open only during its block. The
// same-thread pcap ping-pong is printed too.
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

#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_exchange.h"
#include "platform/bench/allocation_counter.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCycles = 10000;
constexpr int kBlock = 1000;
constexpr int kData = 64;
constexpr auto kLost = std::chrono::milliseconds(100);

const char* const kEni =
    "<EtherCATConfig><Config><Master><Info><Source>020000000001</Source></Info></Master>"
    "<Cyclic><Frame><Cmd><State>OP</State><Cmd>12</Cmd><Addr>#x01000000</Addr>"
    "<DataLength>64</DataLength><Cnt>3</Cnt><InputOffs>0</InputOffs><OutputOffs>0</OutputOffs>"
    "</Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>128</ByteSize></Inputs><Outputs>"
    "<ByteSize>128</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";

// The frame the device sends for that LRW, with the stamp in its first 4 data bytes.
std::vector<std::uint8_t> Lrw(std::uint32_t stamp) {
  std::vector<std::uint8_t> f(16 + 12 + kData, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, sim::ethercat::kMasterMac, 6);
  f[12] = 0x88, f[13] = 0xA4;
  f[14] = 12 + kData, f[15] = 0x10;
  f[16] = 12, f[17] = 1, f[21] = 0x01, f[22] = kData;
  std::memcpy(f.data() + 26, &stamp, 4);
  return f;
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
  pcap_set_promisc(p, 1);
  pcap_set_immediate_mode(p, 1);
  pcap_set_snaplen(p, 2048);
  pcap_set_buffer_size(p, 512000);
  if (pcap_activate(p) != 0) return nullptr;
  pcap_setdirection(p, PCAP_D_IN);
  bpf_program filter{};
  if (pcap_compile(p, &filter, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) == 0) {
    pcap_setfilter(p, &filter);
    pcap_freecode(&filter);
  }
  return p;
}

template <class Cycle>
void RunBlock(int first, Cycle cycle, std::vector<double>& us, int& lost) {
  auto next = Clock::now();
  for (int i = first; i < first + kBlock; ++i) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    const auto start = Clock::now();
    if (!cycle(static_cast<std::uint32_t>(i + 1), start)) {
      ++lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

class BareLoop {
 public:
  bool Open() {
    sender_ = OpenHandle();
    receiver_ = OpenHandle();
    if (!sender_ || !receiver_) return false;
    char error[PCAP_ERRBUF_SIZE];
    pcap_setnonblock(receiver_, 1, error);
    stop_ = false;
    thread_ = std::thread([this] {
      HighPriority();
      const int fd = pcap_get_selectable_fd(receiver_);
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        pcap_dispatch(
            receiver_, -1,
            [](u_char* self, const pcap_pkthdr* h, const u_char* bytes) {
              auto* loop = reinterpret_cast<BareLoop*>(self);
              std::vector<std::uint8_t> copy(bytes, bytes + h->caplen);
              std::lock_guard lock(loop->mutex_);
              if (loop->ring_.size() < 100) loop->ring_.push_back(std::move(copy));
            },
            reinterpret_cast<u_char*>(this));
      }
    });
    return true;
  }
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sender_) pcap_close(sender_);
    if (receiver_) pcap_close(receiver_);
  }
  bool Cycle(std::uint32_t stamp, Clock::time_point start) {
    const std::vector<std::uint8_t> f = Lrw(stamp);
    pcap_sendpacket(sender_, f.data(), static_cast<int>(f.size()));
    while (Clock::now() - start < kLost) {
      {
        std::lock_guard lock(mutex_);
        while (!ring_.empty()) {
          std::uint32_t got = 0;
          if (ring_.front().size() >= 30) std::memcpy(&got, ring_.front().data() + 26, 4);
          ring_.pop_front();
          if (got == stamp) return true;
        }
      }
      sched_yield();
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

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const std::string error = sim::ethercat::EnterPrivateSegment();
  if (!error.empty()) {
    std::fprintf(stderr, "ecat_cycle: no private segment: %s\n", error.c_str());
    return 1;
  }
  sim::ethercat::Segment segment(1);
  sim::ethercat::EscSlave& slave = segment.Slave(0);
  slave.SetWord(sim::ethercat::kRegAlStatus, 8);
  std::uint8_t* write = &slave.registers[sim::ethercat::kRegFmmu];
  std::uint8_t* read = write + 16;
  const std::uint32_t logical = 0x01000000;
  for (std::uint8_t* f : {write, read}) std::memcpy(f, &logical, 4), f[4] = kData, f[12] = 1;
  write[9] = 0x10, write[11] = 2;            // outputs to 0x1000
  read[9] = 0x11, read[11] = 1;              // inputs from 0x1100
  slave.loopback = {0x1000, 0x1100, kData};  // the stamp comes back in the same answer
  sim::ethercat::WireSlaves wire(segment);
  if (!wire.Error().empty()) return 1;

  const ethercat::DevicePtr config = ethercat::LoadEniText(kEni);
  win32::SystemClock system;
  ethercat::EcClock clock(system);
  std::vector<double> ours, bare, pingPong;
  int oursLost = 0, bareLost = 0, pingLost = 0;
  std::uint64_t allocations = 0;
  for (int first = 0; first < kCycles; first += kBlock) {
    {
      ethercat::EcDeviceExecute* device = ethercat::CreateDeviceExecute();
      ethercat::CopyDeviceConfToExecute(*config, device, clock);
      ethercat::CEcNpfDevice raw;
      ethercat::EcExchange exchange(*device, raw, clock);
      if (raw.Open(device, [&] { return static_cast<int>(exchange.OpenMasterSide()); }) != 1)
        return 1;
      device->master->stateWord = 0x400;  // no slave to bring up: the bench measures the exchange
      device->master->requestedState = 8;
      std::uint8_t* outputs = device->image->first + 10;
      const std::uint8_t* inputs = device->image->second + 10;
      const std::uint64_t before = bench_support::AllocationCount();
      RunBlock(
          first,
          [&](std::uint32_t stamp, Clock::time_point start) {
            std::memcpy(outputs, &stamp, 4);
            exchange.OnTimer();
            exchange.StartIo();
            while (Clock::now() - start < kLost) {
              exchange.GetIoState();
              std::uint32_t got = 0;
              std::memcpy(&got, inputs, 4);
              if (got == stamp) return true;
              sched_yield();
            }
            return false;
          },
          ours, oursLost);
      allocations += bench_support::AllocationCount() - before;
      raw.Close();
      ethercat::DeleteDeviceExecute(device);
    }
    {
      BareLoop loop;
      if (!loop.Open()) return 1;
      RunBlock(
          first, [&](std::uint32_t s, Clock::time_point t) { return loop.Cycle(s, t); }, bare,
          bareLost);
      loop.Close();
    }
  }
  if (pcap_t* p = OpenHandle()) {
    RunBlock(
        0,
        [&](std::uint32_t stamp, Clock::time_point start) {
          const std::vector<std::uint8_t> f = Lrw(stamp);
          pcap_sendpacket(p, f.data(), static_cast<int>(f.size()));
          pcap_pkthdr* h = nullptr;
          const u_char* bytes = nullptr;
          while (Clock::now() - start < kLost) {
            if (pcap_next_ex(p, &h, &bytes) != 1) continue;
            std::uint32_t got = 0;
            if (h->caplen >= 30) std::memcpy(&got, bytes + 26, 4);
            if (got == stamp) return true;
          }
          return false;
        },
        pingPong, pingLost);
    pcap_close(p);
  }
  const double a = Percentile(ours, 0.99), b = Percentile(bare, 0.99);
  std::printf(
      "ecat_cycle: device p50 %.1f us, bare loop p50 %.1f us, same-thread ping-pong p50 %.1f us "
      "p99 %.1f us\n",
      Percentile(ours, 0.5), Percentile(bare, 0.5), Percentile(pingPong, 0.5),
      Percentile(pingPong, 0.99));
  std::printf(
      "ecat_cycle: lost %d / %d / %d of %d, %d, %d; %.2f operator-new allocations per cycle in the "
      "device's "
      "blocks, process-wide (the simulated slave's answers included; the device's own: its send "
      "buffer "
      "and receive copy are mallocs, its packet object a new)\n",
      oursLost, bareLost, pingLost, kCycles, kCycles, kBlock,
      static_cast<double>(allocations) / kCycles);
  std::printf("ecat_cycle: %.1f us vs %.1f us = ratio %.2f (target <= 1.5)\n", a, b,
              b > 0 ? a / b : 0.0);
  return 0;
}
