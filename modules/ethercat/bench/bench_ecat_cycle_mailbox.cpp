// ecat_cycle_mailbox: the ecat_cycle measurement (one LRW of 64 data bytes per 1 kHz cycle:
// OnTimer, StartIo, then GetIoState until the slave's answer with this cycle's stamp is in the
// received image) while a second thread runs 300-byte SDO uploads back to back on the same
// slave through the synchronous client. The reference is the same device's cycle without the
// upload thread: blocks of the two in turn, same run, same simulator, one device brought to OP
// by its init commands. The floor is the same cycle now sharing the wire and the receive
// thread with the mailbox frames. The same-thread pcap ping-pong is printed too.
#include <pcap/pcap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/ethercat/bench/ecat_bench_cycle.h"
#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_exchange.h"
#include "modules/ethercat/execute/ec_sync_client.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using ecat_bench::Clock;
using ecat_bench::kBlock;
using ecat_bench::kData;
using ecat_bench::kLost;
using ecat_bench::Lrw;
using ecat_bench::Percentile;
using ecat_bench::RunBlock;
constexpr int kCycles = 10000;
constexpr std::size_t kObject = 300;

// The slave at 1001 with a 128-byte CoE mailbox at 0x1800/0x1880, brought to OP by its init
// commands; the LRW in SAFEOP and OP.
const char* const kEni =
    "<EtherCATConfig><Config><Master><Info><Source>020000000001</Source></Info></Master>"
    "<Slave><Info><Name>Drive</Name><PhysAddr>1001</PhysAddr></Info><Mailbox><Send><Start>6144"
    "</Start><Length>128</Length></Send><Recv><Start>6272</Start><Length>128</Length><PollTime>5"
    "</PollTime></Recv><Protocol>CoE</Protocol></Mailbox><InitCmds>"
    "<InitCmd><Transition>IP</Transition><Cmd>2</Cmd><Adp>0</Adp><Ado>16</Ado><Data>e903</Data>"
    "<Cnt>1</Cnt><Retries>3</Retries></InitCmd>"
    "<InitCmd><Transition>IP</Transition><Cmd>5</Cmd><Adp>1001</Adp><Ado>288</Ado><Data>0200"
    "</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>"
    "<InitCmd><Transition>PS</Transition><Cmd>5</Cmd><Adp>1001</Adp><Ado>288</Ado><Data>0400"
    "</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd>"
    "<InitCmd><Transition>SO</Transition><Cmd>5</Cmd><Adp>1001</Adp><Ado>288</Ado><Data>0800"
    "</Data><Cnt>1</Cnt><Retries>3</Retries></InitCmd></InitCmds></Slave>"
    "<Cyclic><Frame><Cmd><State>SAFEOP</State><State>OP</State><Cmd>12</Cmd><Addr>#x01000000"
    "</Addr><DataLength>64</DataLength><Cnt>3</Cnt><InputOffs>0</InputOffs><OutputOffs>0"
    "</OutputOffs></Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>128</ByteSize></Inputs>"
    "<Outputs><ByteSize>128</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";

}  // namespace

int main() {
  const std::string error = sim::ethercat::EnterPrivateSegment();
  if (!error.empty()) {
    std::fprintf(stderr, "ecat_cycle_mailbox: no private segment: %s\n", error.c_str());
    return 1;
  }
  sim::ethercat::Segment segment(1);
  sim::ethercat::EscSlave& slave = segment.Slave(0);
  std::uint8_t* write = &slave.registers[sim::ethercat::kRegFmmu];
  std::uint8_t* read = write + 16;
  const std::uint32_t logical = 0x01000000;
  for (std::uint8_t* f : {write, read}) std::memcpy(f, &logical, 4), f[4] = kData, f[12] = 1;
  write[9] = 0x10, write[11] = 2;            // outputs to 0x1000
  read[9] = 0x11, read[11] = 1;              // inputs from 0x1100
  slave.loopback = {0x1000, 0x1100, kData};  // the stamp comes back in the same answer
  auto drive = std::make_shared<sim::ethercat::MailboxSlave>(0x1800, 128, 0x1880, 128);
  std::vector<std::uint8_t> object(kObject);
  for (std::size_t i = 0; i < kObject; ++i) object[i] = static_cast<std::uint8_t>(i * 7 + 1);
  drive->Dictionary()[{0x6002, 0}].value = object;
  slave.mailbox = drive;
  sim::ethercat::WireSlaves wire(segment);
  if (!wire.Error().empty()) return 1;

  const ethercat::DevicePtr config = ethercat::LoadEniText(kEni);
  if (!config) return 1;
  win32::SystemClock system;
  ethercat::EcClock clock(system);
  ethercat::EcDeviceExecute* device = ethercat::CreateDeviceExecute();
  ethercat::CopyDeviceConfToExecute(*config, device, clock);
  ethercat::CEcNpfDevice raw;
  ethercat::EcExchange exchange(*device, raw, clock);
  if (raw.Open(device, [&] { return static_cast<int>(exchange.OpenMasterSide()); }) != 1) return 1;
  ethercat::EcMasterExecute& master = *device->master;
  ethercat::EcSyncClient client(false, 5000);
  client.Attach([&](ethercat::EcMailboxRequest* r) {
    return exchange.Machine().Mailboxes().Submit(master, r);
  });
  exchange.Machine().Mailboxes().SetDeliver(
      [&](const ethercat::EcMailboxRequest& a) { client.Answer(a); });

  std::uint8_t* outputs = device->image->first + 10;
  const std::uint8_t* inputs = device->image->second + 10;
  const auto cycle = [&](std::uint32_t stamp, Clock::time_point start) {
    return ecat_bench::DeviceCycle(exchange, outputs, inputs, stamp, start);
  };
  // An unmeasured cycle in the server's order.
  const auto tick = [&] {
    exchange.OnTimer();
    exchange.GetIoState();
    exchange.StartIo();
  };
  // Up to OP on the same 1 kHz cycle.
  ethercat::RequestStateMasterExecute(master, 8);
  for (int i = 0; i < 5000 && ethercat::GetStateMachineMasterExecute(master) != 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tick();
  }
  if (ethercat::GetStateMachineMasterExecute(master) != 8) {
    std::fprintf(stderr, "ecat_cycle_mailbox: the slave did not reach OP (master 0x%x, slave %u)\n",
                 master.stateWord, static_cast<unsigned>(master.slaves[0]->currentState));
    return 1;
  }

  std::vector<double> loaded, bare, pingPong;
  int loadedLost = 0, bareLost = 0, pingLost = 0;
  std::atomic<int> uploads{0}, failed{0};
  double loadedSeconds = 0;
  for (int first = 0; first < kCycles; first += kBlock) {
    {
      std::atomic<bool> stop{false}, ended{false};
      std::thread uploader([&] {
        std::vector<std::uint8_t> buffer(1024);
        std::uint32_t invoke = 0;
        while (!stop) {
          std::uint32_t length = 0;
          const int result = client.Request(
              ++invoke, 0, ethercat::kCmdSdo, ethercat::kDirectionUpload, 0x6002u << 16,
              static_cast<std::uint32_t>(buffer.size()), buffer.data(), 0, nullptr, &length);
          if (result == 0 && length == kObject &&
              std::equal(object.begin(), object.end(), buffer.begin())) {
            ++uploads;
          } else {
            ++failed;
          }
        }
        ended = true;
      });
      const auto start = Clock::now();
      RunBlock(first, cycle, loaded, loadedLost);
      loadedSeconds += std::chrono::duration<double>(Clock::now() - start).count();
      stop = true;
      // The upload under way ends on the next cycles, which are not measured.
      auto next = Clock::now();
      for (int i = 0; i < 10000 && !ended; ++i) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        tick();
      }
      uploader.join();
    }
    RunBlock(first, cycle, bare, bareLost);
  }
  raw.Close();
  exchange.Machine().Mailboxes().SetDeliver(nullptr);
  ethercat::DeleteDeviceExecute(device);

  if (pcap_t* p = ecat_bench::OpenHandle()) {
    ecat_bench::PingPongBlock(p, pingPong, pingLost);
    pcap_close(p);
  }
  const double a = Percentile(loaded, 0.99), b = Percentile(bare, 0.99);
  std::printf(
      "ecat_cycle_mailbox: with uploads p50 %.1f us, without p50 %.1f us; bare pcap round trip "
      "(same-thread ping-pong) p50 %.1f us p99 %.1f us\n",
      Percentile(loaded, 0.5), Percentile(bare, 0.5), Percentile(pingPong, 0.5),
      Percentile(pingPong, 0.99));
  std::printf(
      "ecat_cycle_mailbox: cyclic frames lost %d with uploads, %d without, of %d each; %d "
      "uploads of %zu bytes (%.1f per second), %d failed\n",
      loadedLost, bareLost, kCycles, uploads.load(), kObject,
      loadedSeconds > 0 ? uploads / loadedSeconds : 0.0, failed.load());
  std::printf("ecat_cycle_mailbox: %.1f us vs %.1f us = ratio %.2f (target <= 1.3)\n", a, b,
              b > 0 ? a / b : 0.0);
  return 0;
}
