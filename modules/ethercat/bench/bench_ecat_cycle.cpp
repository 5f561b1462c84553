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

#include "modules/ethercat/bench/ecat_bench_cycle.h"
#include "modules/ethercat/bench/ecat_execution_block.h"
#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_exchange.h"
#include "platform/bench/allocation_counter.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using ecat_bench::Clock;
using ecat_bench::kBlock;
using ecat_bench::kCycles;
using ecat_bench::kLost;
using ecat_bench::Lrw;
using ecat_bench::OpenHandle;
using ecat_bench::Percentile;
using ecat_bench::RunBlock;

const char* const kEni = ecat_bench::kLrwEni;

void HighPriority() {
  sched_param p{};
  p.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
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

}  // namespace

int main() {
  sim::ethercat::Segment segment(1);
  const auto wire = ecat_bench::LoopbackWire("ecat_cycle", segment);
  if (!wire) return 1;

  const ethercat::DevicePtr config = ethercat::LoadEniText(kEni);
  win32::SystemClock system;
  ethercat::EcClock clock(system);
  std::vector<double> ours, bare, pingPong;
  int oursLost = 0, bareLost = 0, pingLost = 0;
  std::uint64_t allocations = 0;
  for (int first = 0; first < kCycles; first += kBlock) {
    {
      const std::uint64_t before = bench_support::AllocationCount();
      if (!ecat_bench::ExecutionBlock(*config, clock, first, ours, oursLost)) return 1;
      allocations += bench_support::AllocationCount() - before;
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
    ecat_bench::PingPongBlock(p, pingPong, pingLost);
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
