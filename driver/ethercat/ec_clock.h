#pragma once
// The distributed-clock measurement of the kernel master: run in the master state 0x101
// (between the master's INIT->PREOP commands and the slaves' own), one step a tick.
//
//   1      every slave: its ESC features (0x0008): clock supported, 64-bit clock
//   3      every clock slave: its DL status (0x0110): the ports with communication
//   4      40 ticks: even ticks latch the receive times (BWR 0x0900), odd ticks read them
//          (APRD 0x0900, 32 bytes) and sum the port differences
//   5      the cable delays from the averaged differences and the topology, then the
//          system-time delays from the reference clock down
//   7 6 8  every slave: system-time offset (0x0920), delay (0x0928), speed counter (0x0930)
//   9 10   with a reference clock: the slaves before it read, then the configured rounds of
//          15 frames to 0x0910 (ARMW from the reference clock in mode 3, else BWR)
//   11     the end
// In mode 3, once in OP, the measurement repeats every 10000 ticks: 1000 ticks of latches
// (every 10th tick, read 2 ticks later), the delays computed again and only 0x0928 written.
//
// The configuration holds no per-port processing delays: they count as 0, so a slave's
// cable delay is half its parent's port difference less what lies beyond the slave.
#include <array>
#include <cstdint>
#include <vector>

#include "driver/ethercat/ec_configuration.h"
#include "driver/ethercat/ec_master.h"

inline constexpr uint32_t kEcatClockSamples = 20;         // step 4: 40 ticks
inline constexpr uint32_t kEcatClockPeriodTicks = 10000;  // mode 3's re-measurement
inline constexpr uint32_t kEcatClockPeriodicTicks = 1000;
inline constexpr uint32_t kEcatClockClosedBelow = 100;  // an average below: port closed
inline constexpr uint32_t kEcatClockRoundFrames = 15;

struct EcatSlaveClock {
  bool supported = false;
  bool wide = false;  // 64-bit clock
  uint16_t dlStatus = 0;
  uint32_t openPorts = 2;
  std::array<bool, 4> portOpen{};
  uint32_t samples = 0;
  std::array<int64_t, 4> difference{};  // ports 1, 2, 3 summed, then averaged
  std::array<uint32_t, 4> lastReceive{};
  std::array<uint32_t, 4> cable{};  // per port
  uint32_t systemDelay = 0;
  int64_t systemOffset = 0;
  bool pending = false;
  // Topology: the parent slave (-1: the master) and the children on ports 1, 2, 3.
  int parent = -1;
  std::array<int, 4> child{-1, -1, -1, -1};
};

class EcatClock final : public EcatDatagramOwner {
 public:
  EcatClock(const EcatConfiguration& config, EcatDatagramEngine& engine);
  EcatClock(const EcatClock&) = delete;
  EcatClock& operator=(const EcatClock&) = delete;

  // Step 1 again (the master entering 0x101).
  void Begin() { step_ = 1; }
  // One tick of the measurement in 0x101; true once it has ended (step 11 reached).
  bool Run();
  // Mode 0: only the features are read (step 1), once.
  void ReadFeatures();
  // One tick in OP: the periodic re-measurement of mode 3 (after the first measurement).
  void RunPeriodic();

  // A clock slave whose clock datagram has not been answered yet.
  bool Pending(size_t slave) const { return slave < slaves_.size() && slaves_[slave].pending; }
  const EcatSlaveClock& Slave(size_t slave) const { return slaves_.at(slave); }
  uint32_t Step() const { return step_; }
  bool Periodic() const { return periodic_; }

  // Answers of the clock datagrams (context: step, slave).
  void OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) override;

 private:
  void SendToEach(uint32_t step, uint8_t command, uint16_t ado, uint32_t length,
                  const uint8_t* data, bool clockSlavesOnly, size_t end);
  void Send(uint32_t step, size_t slave, uint8_t command, uint16_t adp, uint16_t ado,
            uint32_t length, const uint8_t* data);
  void Latch();
  void ReadReceiveTimes();
  void Sample(EcatSlaveClock& clock, const EcatAnswer& answer);
  void ClearAccumulators();
  void ComputeDelays();
  int64_t LoopDelay(const EcatSlaveClock& clock) const;
  uint32_t Walk(int slave, uint32_t a);
  void WriteOffsets();
  void WriteDelays();
  void WriteSpeedCounters();

  const EcatConfiguration& config_;
  EcatDatagramEngine& engine_;
  std::vector<EcatSlaveClock> slaves_;
  uint32_t step_ = 1;
  uint32_t ticks_ = 0;
  uint32_t rounds_ = 0;
  bool periodic_ = false;
};
