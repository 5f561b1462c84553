// canopen_cycle: RunExchangeCycle of the CANopen module for 32 DS402 axes on 32 nodes (the
// received bytes copied in, one job step an axis, a changed controlword an axis, 32 output
// PDOs sent), in microseconds per cycle, against the floor the exchange sets: a bare loop
// making the same image copies and sending the same 32 PDO frames through the same COP
// board, CAN port and hub (each output PDO is one COP send). Blocks of the two in turn, same
// run, allocations counted over the blocks. The drives answer the start-up and are then
// taken off the line: the PDOs reach no node. The one station left answers SDO transfers,
// for the speed reading (0x6069, every 21st cycle, 32 uploads in that cycle), which the
// floor does not make: those cycles are given apart, the ratio is of the others.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "modules/canopen/canopen_module.h"
#include "modules/support/module_records.h"
#include "platform/bench/allocation_counter.h"
#include "sim/canopen/can_hub.h"
#include "sim/canopen/can_nodes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAxes = 32;
constexpr int kAreaStride = 24;  // 22 input bytes an axis, the parameter words to +16
constexpr int kRounds = 20;
constexpr int kBlock = 2100;  // cycles a block: a whole number of speed readings

void Done(int) {}
void Error(const char*, int) {}

std::string Config() {
  std::string text =
      "[CanOpen]\nNumMaxSegment=64\nNameMasterBoard_1=1\nBoardType_1=1\nBoardNumber_1=1\n"
      "BaudRate_1=500\nOffsetStatusMasterBoard_1=-1\n";
  for (int k = 0; k < kAxes; ++k) {
    const std::string n = std::to_string(k + 1), at = std::to_string(k * kAreaStride);
    const std::string a = std::to_string(2 * k + 1), b = std::to_string(2 * k + 2);
    text += "Node_" + a + "=" + n + "\nRxPDO_" + a + "=1\nTxPDO_" + a + "=1\nRXByte_" + a +
            "=6\nTXByte_" + a + "=2\nOffsetRXByte_" + a + "=" + at + "\nOffsetTXByte_" + a + "=" +
            at + "\n";
    text += "Node_" + b + "=" + n + "\nRxPDO_" + b + "=2\nTxPDO_" + b + "=0\nRXByte_" + b +
            "=6\nOffsetRXByte_" + b + "=" + std::to_string(k * kAreaStride + 16) + "\n";
  }
  for (int k = 0; k < kAxes; ++k) {
    text += "[AxisDrive_" + std::to_string(k + 1) +
            "]\nNumberNodeCANopen=" + std::to_string(k + 1) +
            "\nOffsetByteOutputCntrl=" + std::to_string(k * kAreaStride) + "\n";
  }
  return text;
}

std::vector<uint8_t> AxisRecord(int section) {
  namespace a = modules::axis_record;
  std::vector<uint8_t> r(a::kBytes, 0);
  modules::StoreFieldAt<int32_t>(r.data(), a::kKindBoardTransducerPosition, quarnel::kCanOpenKind);
  modules::StoreFieldAt<int32_t>(r.data(), a::kPhysicalNumberTransducerPosition, section);
  modules::StoreFieldAt(r.data(), a::kStep, 0.001);
  modules::StoreFieldAt(r.data(), a::kKs, 0.001);
  modules::StoreFieldAt(r.data(), a::kVelMax, 6000.0);
  return r;
}

// Answers every expedited SDO transfer (an upload with 0) and hears nothing else.
class SpeedAnswers {
 public:
  explicit SpeedAnswers(std::shared_ptr<sim::canopen::CanHub> hub) : hub_(std::move(hub)) {
    station_ = hub_->Attach([this](const sim::canopen::CanFrame& f) {
      if (f.id < 0x601 || f.id > 0x67F || f.length != 8) return;
      const bool upload = f.data[0] == 0x40, download = (f.data[0] & 0xE3) == 0x23;
      if (!upload && !download) return;
      sim::canopen::CanFrame answer;
      answer.id = f.id - 0x600 + 0x580;
      answer.length = 8;
      answer.data[0] = upload ? 0x43 : 0x60;
      std::memcpy(answer.data + 1, f.data + 1, 3);
      hub_->Send(station_, answer);
    });
  }
  ~SpeedAnswers() { hub_->Detach(station_); }

 private:
  std::shared_ptr<sim::canopen::CanHub> hub_;
  int station_ = 0;
};

// What the exchange's floor does: the received areas copied in, the controlwords stored and
// copied into the send image, one COP send a node.
struct Floor {
  cop::Board board = 0;
  uint8_t receive[quarnel::kImageBytes] = {};
  uint8_t input[quarnel::kImageBytes] = {};
  uint8_t output[quarnel::kImageBytes] = {};
  uint8_t send[quarnel::kImageBytes] = {};
  uint16_t controlword = 6;
  void Cycle() {
    for (int k = 0; k < kAxes; ++k) {
      std::memcpy(input + k * kAreaStride, receive + k * kAreaStride, 6);
      std::memcpy(input + k * kAreaStride + 16, receive + k * kAreaStride + 16, 6);
    }
    controlword ^= 1;  // 6 and 7 in turn, as the module's jobs send them
    for (int k = 0; k < kAxes; ++k) {
      uint8_t* at = output + k * kAreaStride;
      std::memcpy(at, &controlword, 2);
      std::memcpy(send + k * kAreaStride, at, 2);
      cop::COP_WritePDO(board, static_cast<uint8_t>(k + 1), 1, 2, send + k * kAreaStride);
    }
  }
};

struct Figures {
  std::vector<double> us;      // every cycle
  std::vector<double> steady;  // the cycles without a speed reading
  std::vector<double> speed;   // those with one
  uint64_t allocations = 0;
  long cycles = 0;
};

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/canopen_cycle_XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  const std::string path = folder + "/CanOpenConfig.txt";
  std::ofstream(path) << Config();

  auto hub = sim::canopen::CanHub::Register(1);
  hub->SetLogging(false);
  quarnel::CanOpenModule module;
  uint8_t exchangeIn[1024] = {}, exchangeOut[1024] = {};
  {
    std::vector<std::unique_ptr<sim::canopen::Ds402DriveNode>> drives;
    for (int k = 0; k < kAxes; ++k) {
      drives.push_back(
          std::make_unique<sim::canopen::Ds402DriveNode>(hub, static_cast<uint8_t>(k + 1)));
    }
    module.Open(&Done, &Error, 0, 0, path.c_str(), 0, exchangeIn, exchangeOut);
    for (int k = 0; k < kAxes; ++k) {
      const std::vector<uint8_t> record = AxisRecord(k + 1);
      int32_t status = 0;
      const std::string name = "A" + std::to_string(k);
      if (module.AddDrive(name.c_str(), record.data(), &status) != 0) return 1;
    }
    module.StopAddDrive();
  }  // the drives leave the line
  for (int k = 0; k < kAxes; ++k) {
    if (!module.AxisBus(k).active) {
      std::fprintf(stderr, "canopen_cycle: axis %d did not answer its start-up\n", k);
      return 1;
    }
  }
  SpeedAnswers answers(hub);
  Floor floor;
  floor.board = module.BoardHandle();

  // The request side starts a job on every axis between two cycles: a start-up (0x06) and a
  // power-on (0x07) in turn, so each cycle steps 32 jobs and changes 32 controlwords.
  long cycle = 0;
  const auto startJobs = [&] {
    for (int k = 0; k < kAxes; ++k) {
      modules::ModuleAxisRecord& axis = *module.Frame().AxisAt(k);
      axis.subStep = 0;
      axis.poweredOff = 1;
      axis.job = (cycle & 1) != 0 ? modules::kJobPowerOn : modules::kJobStartUp;
    }
  };
  Figures ours, bare;
  for (Figures* f : {&ours, &bare}) {  // no allocation inside a block
    f->us.reserve(kRounds * kBlock);
    f->steady.reserve(kRounds * kBlock);
    f->speed.reserve(kRounds * kBlock);
  }
  for (int round = 0; round < kRounds; ++round) {
    {
      const uint64_t before = bench_support::AllocationCount();
      for (int i = 0; i < kBlock; ++i, ++cycle) {
        startJobs();
        const int speedCalls = module.AxisBus(0).speedCalls;
        const auto start = Clock::now();
        module.RunExchangeCycle(exchangeIn, exchangeOut);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (round == 0) continue;  // the first round warms up
        ours.us.push_back(us);
        if (speedCalls + 1 < quarnel::kSpeedReadCycles) {
          ours.steady.push_back(us);
        } else {
          ours.speed.push_back(us);
        }
      }
      if (round > 0) ours.allocations += bench_support::AllocationCount() - before;
      if (round > 0) ours.cycles += kBlock;
    }
    {
      const uint64_t before = bench_support::AllocationCount();
      for (int i = 0; i < kBlock; ++i) {
        const auto start = Clock::now();
        floor.Cycle();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (round == 0) continue;
        bare.us.push_back(us);
        bare.steady.push_back(us);
      }
      if (round > 0) bare.allocations += bench_support::AllocationCount() - before;
      if (round > 0) bare.cycles += kBlock;
    }
  }
  module.Close();
  sim::canopen::CanHub::Unregister(1);
  std::remove(path.c_str());
  std::remove(folder.c_str());

  const double oursSteady = Mean(ours.steady), floorMean = Mean(bare.us);
  std::printf("cycles: %ld ours, %ld floor, in %d rounds of %d each, in turn\n", ours.cycles,
              bare.cycles, kRounds - 1, kBlock);
  std::printf(
      "ours: mean %.2f us, p50 %.2f, p99 %.2f; without the speed reading mean %.2f us,\n"
      "      p50 %.2f; %zu cycles with it, mean %.2f us; %llu allocations in all\n",
      Mean(ours.us), Percentile(ours.us, 0.5), Percentile(ours.us, 0.99), oursSteady,
      Percentile(ours.steady, 0.5), ours.speed.size(), Mean(ours.speed),
      static_cast<unsigned long long>(ours.allocations));
  std::printf("floor: mean %.2f us, p50 %.2f, p99 %.2f; %llu allocations in all\n", floorMean,
              Percentile(bare.us, 0.5), Percentile(bare.us, 0.99),
              static_cast<unsigned long long>(bare.allocations));
  std::printf("canopen_cycle: %.2f us vs %.2f us = ratio %.2f\n", oursSteady, floorMean,
              floorMean > 0 ? oursSteady / floorMean : 0.0);
  return 0;
}
