// kolvane_cycle: in OP, one LRW of 64 data bytes to one simulated slave on a veth pair of its
// own at 1 kHz, through the Kolvane raw-Ethernet device on the stand-in library: the stamp
// into the library's output image, OnTimer, StartIo, then GetIoState until the slave's answer
// carrying this cycle's stamp shows in its input image (polled as ecat_cycle polls). Against
// the peer doing the same job on the same engine: the execution module's device (ecat_cycle's
// cycle) on a frame of the same bytes, same simulator, same run, in alternating blocks. The
// stand-in adds its descriptor adapter, the device's FIFO copy and the library's calls. The
// same-thread pcap ping-pong is printed too.
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/ethercat/bench/ecat_bench_cycle.h"
#include "modules/ethercat/bench/ecat_execution_block.h"
#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/kolvane/ec_devices.h"
#include "modules/ethercat/kolvane/eni_reader.h"
#include "sim/ethercat/veth_segment.h"

namespace {

using ecat_bench::Clock;
using ecat_bench::kBlock;
using ecat_bench::kCycles;
using ecat_bench::Percentile;
using ecat_bench::RunBlock;

const char* const kEni = ecat_bench::kLrwEni;

// One block on a Kolvane device opened and brought to OP for it.
bool KolvaneBlock(int first, std::vector<double>& us, int& lost) {
  ecatmaster::TETHERNET_ADDRESS mac{};
  std::memcpy(mac.b, sim::ethercat::kMasterMac, 6);
  auto* device = new kolvane::CEcNpfDevice(mac);
  com::XmlDocument document;
  bool ok = document.LoadText(kEni) &&
            kolvane::ReadEniDocument(document, *device, nullptr, sim::ethercat::kMasterMac) == 0 &&
            device->Open() == 0;
  ecatmaster::IEcMaster* master = ok ? device->GetMaster() : nullptr;
  if (master) {
    master->RequestState(8);
    for (int i = 0; i < 5000 && master->GetState() != 8; ++i) {
      device->OnTimer();
      device->GetIoState();
      device->StartIo();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ok = master && master->GetState() == 8;
  if (ok) {
    std::uint8_t* outputs = device->ProcessDataPtr(0, 1, 0, 128) + 10;
    const std::uint8_t* inputs = device->ProcessDataPtr(0, 0, 0, 128) + 10;
    RunBlock(
        first,
        [&](std::uint32_t stamp, Clock::time_point start) {
          return ecat_bench::DeviceCycle(*device, outputs, inputs, stamp, start);
        },
        us, lost);
  }
  device->Release();
  return ok;
}

}  // namespace

int main() {
  sim::ethercat::Segment segment(1);
  const auto wire = ecat_bench::LoopbackWire("kolvane_cycle", segment);
  if (!wire) return 1;

  const ethercat::DevicePtr config = ethercat::LoadEniText(kEni);
  win32::SystemClock system;
  ethercat::EcClock clock(system);
  std::vector<double> ours, peer, pingPong;
  int oursLost = 0, peerLost = 0, pingLost = 0;
  for (int first = 0; first < kCycles; first += kBlock) {
    if (!KolvaneBlock(first, ours, oursLost)) {
      std::fprintf(stderr, "kolvane_cycle: the Kolvane device did not reach OP\n");
      return 1;
    }
    if (!ecat_bench::ExecutionBlock(*config, clock, first, peer, peerLost)) return 1;
  }
  if (pcap_t* p = ecat_bench::OpenHandle()) {
    ecat_bench::PingPongBlock(p, pingPong, pingLost);
    pcap_close(p);
  }
  std::printf(
      "kolvane_cycle: stand-in p50 %.1f us, execution module p50 %.1f us, same-thread ping-pong "
      "p50 %.1f us p99 %.1f us\n",
      Percentile(ours, 0.5), Percentile(peer, 0.5), Percentile(pingPong, 0.5),
      Percentile(pingPong, 0.99));
  std::printf("kolvane_cycle: lost %d / %d / %d of %d, %d, %d\n", oursLost, peerLost, pingLost,
              kCycles, kCycles, kBlock);
  const double a = Percentile(ours, 0.99), b = Percentile(peer, 0.99);
  std::printf("kolvane_cycle: %.1f vs %.1f = ratio %.2f\n", a, b, b > 0 ? a / b : 0.0);
  return 0;
}
