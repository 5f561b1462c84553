#pragma once
// What the EtherCAT cycle benchmarks share: the LRW frame of 64 data bytes with its stamp,
// 1 kHz blocks of measured cycles, the same-thread pcap ping-pong and the percentiles.
#include <pcap/pcap.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/ethercat/veth_segment.h"

namespace ecat_bench {

using Clock = std::chrono::steady_clock;
inline constexpr int kBlock = 1000;
inline constexpr int kData = 64;
inline constexpr auto kLost = std::chrono::milliseconds(100);
inline constexpr int kCycles = 10000;

// The description of that LRW: one command in OP, 64 bytes each way at offset 0 of 128-byte
// images.
inline constexpr const char* kLrwEni =
    "<EtherCATConfig><Config><Master><Info><Source>020000000001</Source></Info></Master>"
    "<Cyclic><Frame><Cmd><State>OP</State><Cmd>12</Cmd><Addr>#x01000000</Addr>"
    "<DataLength>64</DataLength><Cnt>3</Cnt><InputOffs>0</InputOffs><OutputOffs>0</OutputOffs>"
    "</Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>128</ByteSize></Inputs><Outputs>"
    "<ByteSize>128</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";

// One slave in OP answering an LRW of kData bytes at 0x01000000 on the wire, its outputs
// looped back to its inputs so each cycle's stamp comes back in the same answer.
inline void LoopbackSlave(sim::ethercat::Segment& segment) {
  sim::ethercat::EscSlave& slave = segment.Slave(0);
  slave.SetWord(sim::ethercat::kRegAlStatus, 8);
  std::uint8_t* write = &slave.registers[sim::ethercat::kRegFmmu];
  std::uint8_t* read = write + 16;
  const std::uint32_t logical = 0x01000000;
  for (std::uint8_t* f : {write, read}) std::memcpy(f, &logical, 4), f[4] = kData, f[12] = 1;
  write[9] = 0x10, write[11] = 2;  // outputs to 0x1000
  read[9] = 0x11, read[11] = 1;    // inputs from 0x1100
  slave.loopback = {0x1000, 0x1100, kData};
}

// The process in its private segment, the loopback slave answering on ecs0; null (the reason
// on stderr) when the segment cannot be made.
inline std::unique_ptr<sim::ethercat::WireSlaves> LoopbackWire(const char* name,
                                                               sim::ethercat::Segment& segment) {
  const std::string error = sim::ethercat::EnterPrivateSegment();
  if (!error.empty()) {
    std::fprintf(stderr, "%s: no private segment: %s\n", name, error.c_str());
    return nullptr;
  }
  LoopbackSlave(segment);
  auto wire = std::make_unique<sim::ethercat::WireSlaves>(segment);
  if (!wire->Error().empty()) return nullptr;
  return wire;
}

// The frame the device sends for the LRW, with the stamp in its first 4 data bytes.
inline std::vector<std::uint8_t> Lrw(std::uint32_t stamp) {
  std::vector<std::uint8_t> f(16 + 12 + kData, 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, sim::ethercat::kMasterMac, 6);
  f[12] = 0x88, f[13] = 0xA4;
  f[14] = 12 + kData, f[15] = 0x10;
  f[16] = 12, f[17] = 1, f[21] = 0x01, f[22] = kData;
  std::memcpy(f.data() + 26, &stamp, 4);
  return f;
}

// A handle on the master's end of the pair: immediate, incoming EtherCAT frames only.
inline pcap_t* OpenHandle() {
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

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// kBlock cycles at 1 kHz from stamp first + 1: the microseconds of each answered one, the
// count of those not answered within kLost.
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

// The measured cycle of the device: the stamp into the outputs, OnTimer, StartIo, then
// GetIoState until the slave's answer with the stamp is in the received image.
template <class Exchange>
bool DeviceCycle(Exchange& exchange, std::uint8_t* outputs, const std::uint8_t* inputs,
                 std::uint32_t stamp, Clock::time_point start) {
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
}

// One block of the bare round trip on one handle: send the LRW, read until its stamp is back.
inline void PingPongBlock(pcap_t* p, std::vector<double>& us, int& lost) {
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
      us, lost);
}

}  // namespace ecat_bench
