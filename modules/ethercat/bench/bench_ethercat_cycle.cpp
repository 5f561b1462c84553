// ethercat_cycle: the kernel master's cycle on the two I/O slaves of two_io_slaves.xml at the
// far side of a veth pair of its own, walked to OP through the server's requests, the
// outputs remapped from the core's image and back at its inputs.
//
//   tick-paced        10000 cycles on a 1 ms periodic timer: the master takes each answer at
//                     the next tick by design, so the inputs carry the stamp written two
//                     cycles before; a cycle whose inputs do not counts as a lost frame.
//   receive-clocked   one step per received frame, each sending the next: microseconds from
//                     one exchange to the next (the core's own cycle runs once per tick),
//                     over 10000 cycles, against a bare libpcap ping-pong of the same LRW
//                     with the same slaves (one thread sends, waits on the handle,
//                     receives, sends again). Blocks of 1000 of the two in turn, same run,
//                     each with its own handles open only during its block. The floor is
//                     the ping-pong plus the master's copy of each frame and its step
//                     (remap, dispatch on an empty core); target p50 <= 1.3x. The 1 ms
//                     timer ticks this line too: it keeps the master's time base, and a tick
//                     that finds no step since the one before (a step that sent nothing
//                     while the line walks, a lost frame) starts the chain again.
#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "driver/ethercat/ec_master_core.h"
#include "modules/ethercat/config/config_area.h"
#include "modules/ethercat/config/eni_reader.h"
#include "platform/wdm/kernel.h"
#include "platform/win32/packet_library.h"
#include "platform/win32/periodic_timer.h"
#include "sim/ethercat/veth_segment.h"

namespace {

namespace ecs = sim::ethercat;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 10000;
constexpr int kBlock = 1000;
constexpr uint32_t kCoreInputs = 800;
constexpr uint32_t kCoreOutputs = 900;
constexpr uint32_t kImageData = 10;
constexpr auto kWalkBound = std::chrono::seconds(60);
constexpr auto kLost = std::chrono::milliseconds(100);

// The description's area.
std::vector<uint8_t> Area() {
  std::ifstream in(std::string(ETHERCAT_TEST_DATA) + "/two_io_slaves.xml");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ethercat::DevicePtr device = ethercat::LoadEniText(text);
  if (device == nullptr) return {};
  std::vector<uint8_t> area(ethercat::ConfigAreaSize(*device));
  ethercat::WriteConfigArea(*device, area.data());
  std::memcpy(area.data(), ecs::kMasterMac, 6);
  return area;
}

std::vector<uint8_t> RemapRequest() {
  std::vector<uint8_t> request(kRemapRequestBytes, 0);
  const uint32_t input[3] = {48, kImageData * 8, kCoreInputs * 8};
  const uint32_t output[3] = {48, kImageData * 8, kCoreOutputs * 8};
  std::memcpy(request.data(), input, sizeof input);
  std::memcpy(request.data() + kRemapRequestBytes / 2, output, sizeof output);
  return request;
}

// The core side: a stamp written into the outputs every cycle, checked at the inputs the
// next, and the time of each cycle once the bus's data are valid.
struct Core {
  std::array<uint8_t, kKernelRemapCoreBytes> in{}, out{};
  uint16_t stamp = 0, previous = 0;  // an answer is taken the cycle after the one it came in
  bool counting = false;
  int lost = 0;
  std::vector<double> us;
  Clock::time_point last;
  std::atomic<int> cycles{0};
  int wanted = 0;
  std::atomic<bool> done{false};

  void Cycle() {
    if (counting && !done.load()) {
      uint16_t back = 0;
      std::memcpy(&back, in.data() + kCoreInputs, 2);
      if (back != previous) ++lost;
      const Clock::time_point now = Clock::now();
      if (cycles.load() > 0)
        us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      last = now;
      if (cycles.fetch_add(1) + 1 >= wanted) done = true;
    }
    previous = stamp;
    ++stamp;
    std::memcpy(out.data() + kCoreOutputs, &stamp, 2);
  }
};

// One line walked to OP (pacing 0 or 1), then cycles counted until wanted; false when the
// walk or the cycles did not end in time.
bool RunLine(uint8_t pacing, Core& core, int wanted) {
  EcatCoreHooks hooks;
  // Receive-clocked, the core's cycle keeps the timer's period: the exchange is timed.
  (pacing == 1 ? hooks.onExchange : hooks.runCoreCycle) = [&core] { core.Cycle(); };
  hooks.coreInputs = core.in.data();
  hooks.coreOutputs = core.out.data();
  EcatMasterCore master(win32::PcapPacketLibrary(), std::move(hooks));
  const std::vector<uint8_t> remap = RemapRequest(), area = Area();
  std::vector<uint8_t> names(4 + kEcatAdapterNameBytes, 0);
  names[0] = 1;
  const std::string name = std::string("\\Device\\") + ecs::kMasterInterface;
  std::memcpy(names.data() + 4, name.data(), name.size());
  uint8_t result = 0;
  if (area.empty() || master.LoadRemapTables(remap.data()) != 1 ||
      master.LoadConfiguration(area.data(), static_cast<uint32_t>(area.size())) != 1 ||
      !master.LoadAdapterNames(names.data(), static_cast<uint32_t>(names.size()), result) ||
      result != 1) {
    return false;
  }
  win32::SystemClock system;
  win32::PeriodicTimer timer(system);
  if (!timer.Start(1, [&master] { master.Tick(1000); })) return false;
  master.BusStart(pacing);
  const Clock::time_point until = Clock::now() + kWalkBound;
  while (master.Sequencer().dataValid == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ended = false;
  if (master.Sequencer().dataValid != 0) {
    {
      wdm::SpinLockGuard guard(master.CycleLock());
      core.wanted = wanted;
      core.cycles = 0;
      core.counting = true;
    }
    const Clock::time_point limit =
        Clock::now() + std::chrono::milliseconds(wanted) * 5 + kWalkBound;
    while (!core.done.load() && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ended = core.done.load();
  }
  if (!ended) {
    std::fprintf(stderr,
                 "ethercat_cycle: pacing %d: state word 0x%X, sequencer %u, valid %u, %d cycles\n",
                 pacing, master.StateWord(), static_cast<unsigned>(master.Sequencer().state),
                 master.Sequencer().dataValid, core.cycles.load());
  }
  timer.Kill();
  master.Stop();
  core.counting = false;
  core.done = false;
  return ended;
}

pcap_t* OpenHandle() {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_create(ecs::kMasterInterface, error);
  if (!p) return nullptr;
  pcap_set_promisc(p, 1);
  pcap_set_immediate_mode(p, 1);
  pcap_set_snaplen(p, 2048);
  pcap_set_buffer_size(p, 512000);
  if (pcap_activate(p) != 0) {
    pcap_close(p);
    return nullptr;
  }
  pcap_setdirection(p, PCAP_D_IN);
  bpf_program filter{};
  if (pcap_compile(p, &filter, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) == 0) {
    pcap_setfilter(p, &filter);
    pcap_freecode(&filter);
  }
  return p;
}

// The cyclic frame of the description: one LRW of the 6 data bytes, the stamp in the first 2.
std::vector<uint8_t> Lrw(uint16_t stamp) {
  std::vector<uint8_t> f(16 + 12 + 6, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, ecs::kMasterMac, 6);
  f[12] = 0x88, f[13] = 0xA4;
  f[14] = 12 + 6, f[15] = 0x10;
  f[16] = 12, f[17] = 1, f[21] = 0x01, f[22] = 6;
  std::memcpy(f.data() + 26, &stamp, 2);
  return f;
}

// The bare ping-pong: send, wait on the handle, take the answer, send again.
bool PingPong(int cycles, std::vector<double>& us, int& lost) {
  pcap_t* p = OpenHandle();
  if (p == nullptr) return false;
  const int fd = pcap_get_selectable_fd(p);
  char error[PCAP_ERRBUF_SIZE];
  pcap_setnonblock(p, 1, error);
  Clock::time_point last = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    const auto stamp = static_cast<uint16_t>(i + 1);
    const std::vector<uint8_t> f = Lrw(stamp);
    pcap_sendpacket(p, f.data(), static_cast<int>(f.size()));
    bool answered = false;
    const Clock::time_point until = Clock::now() + kLost;
    while (!answered && Clock::now() < until) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 10) <= 0) continue;
      pcap_pkthdr* h = nullptr;
      const u_char* bytes = nullptr;
      while (!answered && pcap_next_ex(p, &h, &bytes) == 1) {
        uint16_t got = 0;
        if (h->caplen >= 28) std::memcpy(&got, bytes + 26, 2);
        answered = got == stamp;
      }
    }
    const Clock::time_point now = Clock::now();
    if (!answered) ++lost;
    if (i > 0) us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
    last = now;
  }
  pcap_close(p);
  return true;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const std::string error = ecs::EnterPrivateSegment();
  if (!error.empty()) {
    std::fprintf(stderr, "ethercat_cycle: no private segment: %s\n", error.c_str());
    return 1;
  }
  ecs::Segment segment(2);
  const auto freshLine = [](ecs::Segment& s) {
    s = ecs::Segment(2);
    for (size_t i = 0; i < 2; ++i) s.Slave(i).loopback = {0x1000, 0x1100, 3};
  };
  freshLine(segment);
  ecs::WireSlaves wire(segment);
  if (!wire.Error().empty()) return 1;
  wdm::Kernel kernel;

  Core ticked;
  if (!RunLine(0, ticked, kCycles)) {
    std::fprintf(stderr, "ethercat_cycle: the tick-paced line did not run its cycles\n");
    return 1;
  }
  std::printf(
      "ethercat_cycle: tick-paced, %zu cycles at 1 ms, %d lost frames (p50 %.1f us, p99 "
      "%.1f us apart)\n",
      ticked.us.size() + 1, ticked.lost, Percentile(ticked.us, 0.5), Percentile(ticked.us, 0.99));

  std::vector<double> ours, bare;
  int oursLost = 0, bareLost = 0;
  bool walked = true;
  for (int first = 0; first < kCycles && walked; first += kBlock) {
    wire.Edit(freshLine);
    Core clocked;
    walked = RunLine(1, clocked, kBlock);
    ours.insert(ours.end(), clocked.us.begin(), clocked.us.end());
    oursLost += clocked.lost;
    if (!PingPong(kBlock, bare, bareLost)) return 1;
  }
  const double b = Percentile(bare, 0.5);
  if (!walked) {
    std::printf(
        "ethercat_cycle: receive-clocked: the line did not walk to OP; ping-pong p50 %.1f us "
        "p99 %.1f us\n",
        b, Percentile(bare, 0.99));
    std::printf("ethercat_cycle: not measured vs %.1f us = ratio n/a (target <= 1.3)\n", b);
    return 0;
  }
  const double a = Percentile(ours, 0.5);
  std::printf(
      "ethercat_cycle: receive-clocked p99 %.1f us, ping-pong p99 %.1f us; stale inputs %d, "
      "ping-pong lost %d of %d each\n",
      Percentile(ours, 0.99), Percentile(bare, 0.99), oursLost, bareLost, kCycles);
  std::printf("ethercat_cycle: %.1f us vs %.1f us = ratio %.2f (target <= 1.3)\n", a, b,
              b > 0 ? a / b : 0.0);
  return 0;
}
