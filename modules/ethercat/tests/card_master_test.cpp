// The kernel master carried by the RTL8139 card on the driver host: the configuration
// module's area of the two-I/O-slave description, the card's chip wired to the simulated
// segment. The card's timer paces every step; the line walks to OP through the card's
// transmits and its receive ring, index -100 of the slave parameter request tells whether
// frames arrive, and the card's close waits for the walk down to INIT, which its interrupts run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/boards/rtl8139_device.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/io_resolvers.h"
#include "driver/mailbox.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "modules/ethercat/config/config_area.h"
#include "modules/ethercat/config/eni_reader.h"
#include "platform/win32/win32_api.h"
#include "sim/ethercat/axis_module_sims.h"
#include "sim/ethercat/ec_segment.h"
#include "sim/ethercat/testing/private_segment.h"
#include "sim/ethercat/veth_segment.h"
#include "sim/rtl8139_chip.h"

namespace card_master_test {
namespace {

using driver_testing::Answer;
using driver_testing::Ioctl;

constexpr uint32_t CardRequest(Rtl8139Code code) { return static_cast<uint32_t>(code); }

class CardMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t s = 0; s < 2; ++s) segment.Slave(s).loopback = {0x1000, 0x1100, 3};
    // The slaves answer each frame the card sends straight into its receive ring.
    chip->SetWire([this](const std::vector<uint8_t>& frame) {
      std::vector<uint8_t> bytes = frame;
      if (modules.Answer(bytes.data(), bytes.size())) {
        chip->Deliver(bytes);
        return;
      }
      for (const ::sim::ethercat::Frame& answer : segment.Process(frame.data(), frame.size())) {
        chip->Deliver(answer.data(), static_cast<uint32_t>(answer.size()));
      }
    });
    ASSERT_EQ(machine.Load({driver_testing::ListedDevice("PCI\\VEN_10EC&DEV_8139", chip, 0xC000)})
                  .devicesStarted,
              1u);
    card = machine.DeviceAs<RTL8139Device>("RTL8139Device0");
    ASSERT_NE(card, nullptr);
    handle = win32::CreateFile("\\\\.\\RTL8139Device0");
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  uint8_t Send(EcatRequestCode code, const std::vector<uint8_t>& in) {
    const Answer answer = Ioctl(handle, static_cast<uint32_t>(code), in, 1);
    EXPECT_TRUE(answer.ok);
    return answer.out.empty() ? 0 : answer.out[0];
  }
  // The server's start: remap tables (none moved), the description's area, the bus start.
  void StartLine() {
    ASSERT_EQ(Send(EcatRequestCode::LoadRemapTables, std::vector<uint8_t>(kRemapRequestBytes, 0)),
              1);
    std::string error;
    const ethercat::DevicePtr description =
        ethercat::LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/two_io_slaves.xml", &error);
    ASSERT_NE(description, nullptr) << error;
    std::vector<uint8_t> area(ethercat::ConfigAreaSize(*description));
    ethercat::WriteConfigArea(*description, area.data());
    ASSERT_EQ(Send(EcatRequestCode::LoadConfiguration, area), 1);
    ASSERT_EQ(Send(EcatRequestCode::BusStart, {0}), 1);
    ASSERT_EQ(card->Master()->Readiness(), kEcatReady);
  }
  void Interrupts(uint64_t n) {
    const uint64_t target = chip->TimerInterrupts() + n;
    for (int step = 0; chip->TimerInterrupts() < target; ++step) {
      ASSERT_LT(step, 100000) << "the card's timer stopped: TimerInt " << chip->TimerInterval()
                              << ", TCTR " << chip->TimerCount() << ", ISR "
                              << chip->InterruptStatus();
      machine.Clock().AdvanceUs(250);
    }
  }
  // Index -100: 1 while EtherCAT frames arrive.
  uint8_t FramesArrive() {
    EcatMailboxRecord record{};
    record.operation = 18;
    record.index = -100;
    record.length = 4;
    const Answer answer =
        Ioctl(handle, CardRequest(Rtl8139Code::SlaveParameter), driver_testing::Bytes(record), 520);
    EXPECT_EQ(answer.out[8], 50);
    return answer.out[15];
  }

  driver_testing::RecordingCore core;
  driver_testing::DriverMachine machine;
  ::sim::ethercat::Segment segment{2};
  ::sim::ethercat::AxisModuleLine modules;
  std::shared_ptr<::sim::Rtl8139Chip> chip = std::make_shared<::sim::Rtl8139Chip>();
  RTL8139Device* card = nullptr;
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(CardMaster, TheLineReachesOpThroughTheCardAndTheCloseWaitsForTheWalkDown) {
  StartLine();
  int cycles = 0;
  while (card->Master()->Sequencer().dataValid == 0 && cycles < 2000) {
    Interrupts(1);
    ++cycles;
  }
  ASSERT_EQ(card->Master()->StateWord(), 0x400) << "after " << cycles << " cycles";
  EXPECT_GE(cycles, 1190);  // four walk steps of 300 cycles
  EXPECT_EQ(segment.Slave(0).Word(::sim::ethercat::kRegAlStatus), 8);
  EXPECT_EQ(segment.Slave(1).Word(::sim::ethercat::kRegAlStatus), 8);
  EXPECT_EQ(core.Ticks(), static_cast<int>(chip->TimerInterrupts()));  // the card paced each
  EXPECT_EQ(FramesArrive(), 1);

  // Silent for more than 500 cycles: the line is no longer counted as receiving.
  segment.Faults().drop = 1 << 30;
  Interrupts(505);
  EXPECT_EQ(FramesArrive(), 0);
  EXPECT_EQ(card->Master()->Sequencer().dataValid, 0u);
  segment.Faults().drop = 0;
  cycles = 0;
  while (card->Master()->Sequencer().dataValid == 0 && cycles < 3000) {
    Interrupts(1);
    ++cycles;
  }
  ASSERT_EQ(card->Master()->Sequencer().dataValid, 1u);
  EXPECT_EQ(FramesArrive(), 1);

  // Ten silent cycles, then the close: the walk down (SAFEOP, PREOP, INIT 100 cycles apart)
  // waits for a received frame, so the card takes frames until the bus is down; the
  // interrupts run the walk while the close waits.
  segment.Faults().drop = 1 << 30;
  Interrupts(10);
  segment.Faults().drop = 0;
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    win32::CloseHandle(handle);
    closed.store(true);
  });
  for (int i = 0; i < 10000 && card->ModuleExchangeState() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // until the close has begun
  }
  int closing = 0;
  while (!closed.load() && closing < 2000) {
    if (card->Master()->Readiness() == kEcatReady) ++closing;  // interrupts before the teardown
    Interrupts(1);
  }
  const bool walked = closed.load();
  if (!walked) machine.Clock().AdvanceMs(61000);  // the close's wait times out
  closer.join();
  handle = win32::INVALID_HANDLE_VALUE;
  ASSERT_TRUE(walked) << "the walk down never ended";
  EXPECT_GE(closing, 300);
  EXPECT_EQ(card->Master()->Readiness(), 0u);
  const int ticks = core.Ticks();
  Interrupts(3);
  EXPECT_EQ(core.Ticks(), ticks + 3);  // the core goes on ticking
}

// The raw-Ethernet modules on the card's wire (a MAC-only line): one frame per family and
// cycle, answered in line; the answers come back through the card's ring into the records,
// and a pulse output's position follows its frequency.
TEST_F(CardMaster, TheModulesExchangeTheirFramesThroughTheCard) {
  const std::vector<uint8_t> mac(card->Mac(), card->Mac() + 6);
  ASSERT_EQ(Send(EcatRequestCode::LoadConfiguration, mac), 1);
  ASSERT_EQ(Send(EcatRequestCode::BusStart, {0}), 1);
  auto* pulses = reinterpret_cast<AxisChannelRecord*>(ResolveIoPoint(0x24000001u));   // B0 bank 2
  auto* counter = reinterpret_cast<AxisChannelRecord*>(ResolveIoPoint(0x19000101u));  // A0 ch 1
  ASSERT_EQ(pulses, &card->Modules()->b[0].banks[1].records[0]);
  ASSERT_EQ(counter, &card->Modules()->a[0].records[0]);
  modules.a[0].channels[0].count = 4660;
  const uint64_t sent = chip->SentCount();
  for (int i = 0; i < 200; ++i) {
    pulses->output = 1000;
    pulses->outputFlags = 1;
    Interrupts(1);
  }
  EXPECT_EQ(chip->SentCount() - sent, 400u);  // both frames every cycle: each was answered
  EXPECT_NEAR(pulses->input, 200 - 6, 3);
  EXPECT_EQ(counter->input, 4660);
  EXPECT_EQ(card->Modules()->a[0].errorCount, 0u);
  EXPECT_EQ(core.Ticks(), 200);
}

// The same on the private segment's veth pair: the chip on ecm0, the module line answering on
// ecs0. Each cycle's answer comes back through the socket before the next interrupt.
TEST_F(CardMaster, TheModulesAnswerThroughTheCardOnTheVethPair) {
  REQUIRE_PRIVATE_SEGMENT();
  ASSERT_EQ(chip->OpenPacketWire(::sim::ethercat::kMasterInterface), "");
  ::sim::ethercat::Segment wire(0);
  wire.modules = &modules;
  ::sim::ethercat::WireSlaves slaves(wire);
  ASSERT_EQ(slaves.Error(), "");
  const std::vector<uint8_t> mac(card->Mac(), card->Mac() + 6);
  ASSERT_EQ(Send(EcatRequestCode::LoadConfiguration, mac), 1);
  ASSERT_EQ(Send(EcatRequestCode::BusStart, {0}), 1);
  auto* pulses = reinterpret_cast<AxisChannelRecord*>(ResolveIoPoint(0x24000001u));
  ASSERT_EQ(pulses, &card->Modules()->b[0].banks[1].records[0]);
  uint64_t received = chip->ReceivedCount();
  for (int i = 0; i < 100; ++i) {
    pulses->output = 1000;
    pulses->outputFlags = 1;
    Interrupts(1);
    for (int wait = 0; wait < 5000 && chip->ReceivedCount() == received; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(chip->ReceivedCount(), received) << "no answer in cycle " << i;
    received = chip->ReceivedCount();
  }
  Interrupts(1);  // the last answer into the records
  EXPECT_NEAR(pulses->input, 100 - 6, 3);
  EXPECT_EQ(card->Modules()->b[0].lostAnswers, 0u);
  EXPECT_GE(slaves.FramesRead(), 100u);
}

}  // namespace
}  // namespace card_master_test
