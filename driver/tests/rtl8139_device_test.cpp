// The RTL8139 card on its simulated chip: the timer pacing the core, the receive ring drained
// into the master, the transmits, the module watchdog, and the card's safe forms (bounded
// waits, the cycle-time range, long ring entries, a quiet card before its buffers go).
#include "driver/boards/rtl8139_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/dma.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/rtl8139_registers.h"
#include "platform/win32/win32_api.h"
#include "sim/rtl8139_chip.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;

constexpr const char* kRtlCardId = "PCI\\VEN_10EC&DEV_8139";
constexpr uint32_t kRtlCardPorts = 0xC000;

constexpr uint32_t CardCode(Rtl8139Code code) { return static_cast<uint32_t>(code); }

// A frame that is no EtherCAT frame (IPv4), its bytes counting from seed.
std::vector<uint8_t> CardPlainFrame(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> frame(size);
  for (uint32_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(seed + i);
  frame[12] = 0x08;
  frame[13] = 0x00;
  return frame;
}

class Rtl8139Card : public ::testing::Test {
 protected:
  void SetUp() override {
    buffersBefore = wdm::LiveCommonBuffers();
    chip = std::make_shared<sim::Rtl8139Chip>();
    report = machine.Load({ListedDevice(kRtlCardId, chip, kRtlCardPorts)});
    device = machine.DeviceAs<RTL8139Device>("RTL8139Device0");
    ASSERT_EQ(report.devicesStarted, 1u);
    ASSERT_NE(device, nullptr);
  }
  void TearDown() override {
    if (handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(handle);
  }
  void Open() {
    handle = win32::CreateFile("\\\\.\\RTL8139Device0");
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  }
  void Close() {
    win32::CloseHandle(handle);
    handle = win32::INVALID_HANDLE_VALUE;
  }
  // n timer interrupts of the chip on the kernel clock.
  void Interrupts(uint64_t n) {
    const uint64_t target = chip->TimerInterrupts() + n;
    const int64_t step = std::max<int64_t>(10, device->TimerPeriod() / 33 / 4);
    while (chip->TimerInterrupts() < target) machine.Clock().AdvanceUs(step);
  }
  uint8_t Result(uint32_t code, const std::vector<uint8_t>& in) {
    const Answer answer = Ioctl(handle, code, in, 1);
    EXPECT_TRUE(answer.ok);
    return answer.out.empty() ? 0 : answer.out[0];
  }
  // A configuration of the card's address alone, and the bus started on it, as the server
  // starts the card's line: its names request carries no list (the card needs none).
  void MacOnlyLine() {
    const std::vector<uint8_t> mac(device->Mac(), device->Mac() + 6);
    ASSERT_EQ(Result(static_cast<uint32_t>(EcatRequestCode::LoadConfiguration), mac), 1);
    ASSERT_EQ(Result(static_cast<uint32_t>(EcatRequestCode::LoadAdapterNames), {}), 1);
    ASSERT_EQ(Result(static_cast<uint32_t>(EcatRequestCode::BusStart), {0}), 1);
    ASSERT_EQ(device->Master()->Readiness(), kEcatReady);
  }
  // What reaches the master's frame dispatch (frames of no EtherCAT type).
  void WatchMasterFrames() {
    device->Master()->Device()->SetRawFrameHandler([this](const uint8_t* frame, uint32_t length) {
      taken.emplace_back(frame, frame + length);
      return true;
    });
  }
  // Fills the ring up to `at` with frames that the interrupts drain.
  void FillRingTo(uint32_t at) {
    while (chip->RingWritePointer() != at) {
      const uint32_t room = (at + sim::Rtl8139Chip::kRingBytes - chip->RingWritePointer()) %
                            sim::Rtl8139Chip::kRingBytes;
      const uint32_t span = room > 1100 ? 1000 : room;
      ASSERT_GE(span, 72u) << "no frame fits the gap";
      ASSERT_TRUE(chip->Deliver(CardPlainFrame(span - 8, 0)));
      Interrupts(1);
    }
  }

  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::Rtl8139Chip> chip;
  wdm::LoadReport report;
  RTL8139Device* device = nullptr;
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
  size_t buffersBefore = 0;
  std::vector<std::vector<uint8_t>> taken;
};

TEST_F(Rtl8139Card, TheStartProgramsTheCardAndItsTimerPacesTheCore) {
  EXPECT_EQ(chip->ResetCount(), 1u);
  EXPECT_EQ(chip->Command(), 0x0C);
  EXPECT_EQ(chip->TransmitConfig(), 0x03000700u);
  EXPECT_EQ(chip->ReceiveConfig(), 0x0000EF0Fu);
  EXPECT_NE(chip->TransmitAddress(0), 0u);
  for (int d = 1; d < 4; ++d) EXPECT_EQ(chip->TransmitAddress(d), chip->TransmitAddress(0));
  EXPECT_NE(chip->RingAddress(), 0u);
  EXPECT_EQ(chip->InterruptMask(), 0x4000);
  EXPECT_EQ(chip->TimerInterval(), 33132u);

  Interrupts(3);  // stopped: re-armed and acknowledged, no tick
  EXPECT_EQ(core.Ticks(), 0);
  EXPECT_EQ(chip->InterruptStatus(), 0);
  Open();
  Interrupts(3);
  EXPECT_EQ(core.Ticks(), 3);
}

TEST_F(Rtl8139Card, TheTimerFollowsTheCycleTimeWithItsCompensation) {
  Open();
  struct Case {
    uint32_t us, period, timerInt;
  };
  for (const Case c : {Case{1000, 33000, 33132}, Case{500, 16500, 16599}, Case{250, 8250, 8184},
                       Case{125, 4125, 3960}, Case{300, 9900, 9801}}) {
    SCOPED_TRACE(c.us);
    ASSERT_TRUE(Ioctl(handle, CardCode(Rtl8139Code::SetCycleTime), RequestWords(0, c.us), 0).ok);
    EXPECT_EQ(ReplyWord(Ioctl(handle, CardCode(Rtl8139Code::GetCycleTime), RequestWords(0, 0), 8)),
              c.us);
    Interrupts(2);  // the next interrupt re-arms with the new period
    EXPECT_EQ(device->TimerPeriod(), c.period);
    EXPECT_EQ(chip->TimerInterval(), c.timerInt);
  }
  // 0 would storm, and large values overflow x 33: refused, the period stays.
  for (const uint32_t us : {0u, 99u, 65536u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(us);
    const Answer refused =
        Ioctl(handle, CardCode(Rtl8139Code::SetCycleTime), RequestWords(0, us), 0);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, win32::Win32Error::InvalidParameter);
    EXPECT_EQ(ReplyWord(Ioctl(handle, CardCode(Rtl8139Code::GetCycleTime), RequestWords(0, 0), 8)),
              300u);
  }
  EXPECT_TRUE(Ioctl(handle, CardCode(Rtl8139Code::SetCycleTime), RequestWords(0, 65535), 0).ok);
}

TEST_F(Rtl8139Card, AnInterruptWithoutTheTimeOutIsNotClaimedNorAcknowledged) {
  Open();
  EXPECT_FALSE(chip->RaiseWith(0x0001));
  EXPECT_EQ(chip->InterruptStatus() & 0x0001, 0x0001);
  EXPECT_EQ(core.Ticks(), 0);
  Interrupts(1);  // the time-out's interrupt acknowledges what it read
  EXPECT_EQ(chip->InterruptStatus(), 0);
  EXPECT_EQ(core.Ticks(), 1);
}

// The re-armed timer runs out while its routine still runs: the routine overran its period
// (the late correction drops that time-out and starts the timer again), or the time ran out
// after the late check. Either way the card interrupts again and the core goes on ticking.
TEST_F(Rtl8139Card, ATimeOutThatComesWhileTheRoutineRunsIsNotLost) {
  Open();
  Interrupts(2);
  struct Case {
    const char* when;
    uint32_t offset;  // the routine's access after which the time runs out
    bool write;
  };
  for (const Case c : {Case{"the routine overruns its period", wdm::rtl8139::kTimerInt + 3, true},
                       Case{"after the late check", wdm::rtl8139::kTctr + 3, false}}) {
    SCOPED_TRACE(c.when);
    bool armed = true;
    chip->WatchAccesses([&](uint32_t offset, bool write) {
      if (!armed || offset != c.offset || write != c.write) return;
      armed = false;
      machine.Clock().AdvanceUs(1100);  // a period and more
    });
    Interrupts(1);
    chip->WatchAccesses(nullptr);
    ASSERT_FALSE(armed);
    const int ticks = core.Ticks();
    machine.Clock().AdvanceMs(20);
    EXPECT_GE(core.Ticks(), ticks + 15);
  }
}

// The first time-out comes while the start still sets the card up (its thread held up just
// after the timer was started): the start's clearing of the causes does not erase it.
TEST(Rtl8139CardStart, AFirstTimeOutDuringTheStartIsNotErased) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto chip = std::make_shared<sim::Rtl8139Chip>();
  bool held = false;
  chip->WatchAccesses([&](uint32_t offset, bool write) {
    if (held || !write || offset != wdm::rtl8139::kTimerInt + 3) return;
    held = true;
    machine.Clock().AdvanceUs(1100);
  });
  ASSERT_EQ(machine.Load({ListedDevice(kRtlCardId, chip, kRtlCardPorts)}).devicesStarted, 1u);
  chip->WatchAccesses(nullptr);
  ASSERT_TRUE(held);
  const win32::HANDLE handle = win32::CreateFile("\\\\.\\RTL8139Device0");
  ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  machine.Clock().AdvanceMs(20);
  EXPECT_GE(core.Ticks(), 15);
  win32::CloseHandle(handle);
}

TEST_F(Rtl8139Card, TransmitsPadShortFramesCutLongOnesAndTurnTheDescriptors) {
  device->CardTransmitPadded(std::vector<uint8_t>(59, 0x11).data(), 59);
  device->CardTransmit(std::vector<uint8_t>(3000, 0x22).data(), 3000);
  device->CardTransmitPadded(std::vector<uint8_t>(3000, 0x33).data(), 3000);
  device->CardTransmit(std::vector<uint8_t>(59, 0x44).data(), 59);
  device->CardTransmitPadded(std::vector<uint8_t>(100, 0x55).data(), 100);
  const std::vector<sim::Rtl8139Chip::Sent> sent = chip->TakeSent();
  ASSERT_EQ(sent.size(), 5u);
  const int descriptors[] = {0, 1, 2, 3, 0};
  const size_t sizes[] = {60, 2048, 2048, 59, 100};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].descriptor, descriptors[i]) << i;
    EXPECT_EQ(sent[i].bytes.size(), sizes[i]) << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin(), sent[0].bytes.begin() + 59),
            std::vector<uint8_t>(59, 0x11));
  EXPECT_EQ(sent[0].bytes[59], 0xFF);
  EXPECT_EQ(device->DroppedTransmits(), 0u);
}

TEST_F(Rtl8139Card, ATransmitWhoseDescriptorNeverCompletesIsDroppedAndTheBufferKept) {
  chip->HoldTransmits(true);
  device->CardTransmit(std::vector<uint8_t>(64, 0xAA).data(), 64);
  const int64_t before = wdm::KeQueryInterruptTime();
  device->CardTransmit(std::vector<uint8_t>(64, 0xBB).data(), 64);
  const int64_t waited = wdm::KeQueryInterruptTime() - before;
  EXPECT_GE(waited, 100 * 10);
  EXPECT_LT(waited, 1000 * 10);
  EXPECT_EQ(chip->SentCount(), 1u);
  EXPECT_EQ(device->DroppedTransmits(), 1u);
  const uint8_t* buffer = wdm::TranslateDmaAddress(chip->TransmitAddress(0), 64);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 64), std::vector<uint8_t>(64, 0xAA));
}

TEST_F(Rtl8139Card, AFrameOverTheRingsEndReachesTheMasterWholeAndLongEntriesAreSkipped) {
  Open();
  MacOnlyLine();
  WatchMasterFrames();
  FillRingTo(16180);
  const std::vector<uint8_t> wrapped = CardPlainFrame(600, 7);  // 16180 + 4 + 600 > 16384
  ASSERT_TRUE(chip->Deliver(wrapped));
  Interrupts(1);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), wrapped);

  // An entry of 2044 bytes at the ring's last word would wrap 2040 bytes past a 2000-byte
  // tail: it counts as a bad entry and nothing of it is copied.
  FillRingTo(16380);
  const size_t before = taken.size();
  ASSERT_TRUE(chip->Deliver(CardPlainFrame(2040, 9)));
  Interrupts(1);
  EXPECT_EQ(device->BadEntries(), 1u);
  EXPECT_EQ(taken.size(), before);
  const std::vector<uint8_t> next = CardPlainFrame(100, 3);
  ASSERT_TRUE(chip->Deliver(next));
  Interrupts(1);
  ASSERT_EQ(taken.size(), before + 1);
  EXPECT_EQ(taken.back(), next);
}

// More frames in one interrupt than the master's ring holds: the ring keeps the first ones
// as they came, and a dropped frame takes no record, so none of theirs is written over.
TEST_F(Rtl8139Card, ABurstBeyondTheMastersRingLeavesTheQueuedFramesWhole) {
  Open();
  MacOnlyLine();
  WatchMasterFrames();
  std::vector<std::vector<uint8_t>> burst;
  for (uint8_t i = 0; i < 130; ++i) {
    burst.push_back(CardPlainFrame(60, i));
    ASSERT_TRUE(chip->Deliver(burst.back()));
  }
  Interrupts(1);
  ASSERT_EQ(taken.size(), 100u);  // the ring's capacity
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], burst[i]) << i;
  const std::vector<uint8_t> next = CardPlainFrame(60, 200);
  ASSERT_TRUE(chip->Deliver(next));
  Interrupts(1);
  ASSERT_EQ(taken.size(), 101u);
  EXPECT_EQ(taken.back(), next);
}

TEST_F(Rtl8139Card, SilentModulesAreAskedAgainAfterAThousandCyclesAndTheLossReportedOnce) {
  Open();
  MacOnlyLine();
  ASSERT_NE(ResolveIoPoint(0x23000001u), 0u);  // family B, module 0, bank 1, channel 1
  const uint64_t first = chip->SentCount();
  Interrupts(1);
  ASSERT_EQ(chip->SentCount(), first + 1);  // frame B
  Interrupts(1000);
  EXPECT_EQ(chip->SentCount(), first + 1);
  Interrupts(1);
  EXPECT_EQ(chip->SentCount(), first + 2);

  std::vector<uint8_t> request(520, 0);
  Answer report = Ioctl(handle, CardCode(Rtl8139Code::ReadModuleEvents), request, 520);
  ASSERT_TRUE(report.ok);
  EXPECT_EQ(report.returned, 81u);
  EXPECT_EQ(report.out[24], 1);
  EXPECT_EQ(report.out[40] | report.out[41] << 8, 1);
  report = Ioctl(handle, CardCode(Rtl8139Code::ReadModuleEvents), request, 520);
  EXPECT_EQ(report.out[24], 0);                        // the byte was cleared
  EXPECT_EQ(report.out[40] | report.out[41] << 8, 1);  // the count stays
}

TEST_F(Rtl8139Card, AfterCloseTheCoreTicksButNoFrameReachesTheMaster) {
  Open();
  MacOnlyLine();
  WatchMasterFrames();
  ASSERT_TRUE(chip->Deliver(CardPlainFrame(80, 1)));
  Interrupts(1);
  ASSERT_EQ(taken.size(), 1u);
  Close();
  const int ticks = core.Ticks();
  ASSERT_TRUE(chip->Deliver(CardPlainFrame(80, 2)));
  Interrupts(3);
  EXPECT_EQ(core.Ticks(), ticks + 3);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(device->Master()->Readiness(), 0u);
  EXPECT_EQ(chip->RingReadPointer(), chip->RingWritePointer());  // drained all the same
}

TEST_F(Rtl8139Card, StopQuietsTheCardBeforeItsBuffersAreFreed) {
  Open();
  MacOnlyLine();
  Interrupts(2);
  Close();
  EXPECT_TRUE(machine.Unload().Clean());
  EXPECT_EQ(chip->DmaFaults(), 0u) << "a buffer went while the chip still used it";
  EXPECT_EQ(chip->Command(), 0);
  EXPECT_EQ(chip->InterruptMask(), 0);
  EXPECT_EQ(wdm::LiveCommonBuffers(), buffersBefore);
  EXPECT_EQ(wdm::LiveDmaAdapters(), 0u);
}

TEST_F(Rtl8139Card, TheLocalBlocksRefuseWhatPassesThemAndIndexMinus100TellsOfFrames) {
  Open();
  struct Case {
    uint8_t command;
    int16_t index;
    uint16_t sub, length;
    uint8_t status;
  };
  for (const Case c : {Case{1, -11, 10, 7, 0xF1}, Case{2, -11, 30, 4, 0xF2}, Case{1, -11, 0, 16, 1},
                       Case{2, -11, 28, 4, 2}}) {
    SCOPED_TRACE(c.index * 1000 + c.sub);
    EcatMailboxRecord record{};
    record.node = 1;
    record.operation = c.command;
    record.index = c.index;
    record.subIndex = c.sub;
    record.length = c.length;
    std::memset(record.data, 0x5A, sizeof record.data);
    const Answer answer =
        Ioctl(handle, CardCode(Rtl8139Code::SlaveParameter), driver_testing::Bytes(record), 520);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.returned, 520u);
    EXPECT_EQ(answer.out[8], c.status);
  }
  // Index -100 reads whether EtherCAT frames arrive: no line has lost any.
  EcatMailboxRecord record{};
  record.operation = 18;
  record.index = -100;
  record.length = 4;
  Answer answer =
      Ioctl(handle, CardCode(Rtl8139Code::SlaveParameter), driver_testing::Bytes(record), 520);
  EXPECT_EQ(answer.out[8], 50);
  EXPECT_EQ(answer.out[15], 1);
  // Shorter than its record: refused, nothing served.
  answer = Ioctl(handle, CardCode(Rtl8139Code::SlaveParameter), std::vector<uint8_t>(519, 0), 519);
  EXPECT_FALSE(answer.ok);
}

// A timer device listed after the card leaves the card's modules to the point resolver.
TEST(Rtl8139CardBeside, ATimerDeviceLeavesTheCardsModulesToThePoints) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto chip = std::make_shared<sim::Rtl8139Chip>();
  ASSERT_EQ(
      machine.Load({ListedDevice(kRtlCardId, chip, kRtlCardPorts), ListedDevice("TIME_MS10000")})
          .devicesStarted,
      2u);
  auto* card = machine.DeviceAs<RTL8139Device>("RTL8139Device0");
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(card->OwnsCard());
  EXPECT_EQ(ResolveIoPoint(0x19000001u),
            reinterpret_cast<uintptr_t>(&card->Modules()->a[0].records[0]));
}

struct CardStartFault {
  const char* what;
  void (*arm)(sim::Rtl8139Chip& chip, wdm::Kernel& kernel);
};

class Rtl8139CardStartFault : public ::testing::TestWithParam<CardStartFault> {};

// The reset waits are bounded and a card without its DMA buffers does not start; what the
// start had is given back.
TEST_P(Rtl8139CardStartFault, TheStartFailsAndGivesBackWhatItHad) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  const size_t buffers = wdm::LiveCommonBuffers();
  auto chip = std::make_shared<sim::Rtl8139Chip>();
  GetParam().arm(*chip, machine.Kernel());
  const wdm::LoadReport report = machine.Load({ListedDevice(kRtlCardId, chip, kRtlCardPorts)});
  EXPECT_EQ(report.devicesStarted, 0u);
  EXPECT_FALSE(report.failures.empty());
  EXPECT_EQ(chip->Command(), 0);
  EXPECT_EQ(wdm::LiveCommonBuffers(), buffers);
  EXPECT_EQ(wdm::LiveDmaAdapters(), 0u);
  EXPECT_EQ(chip->DmaFaults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Rtl8139CardStartFault,
    ::testing::Values(CardStartFault{"ResetNeverEnds", [](sim::Rtl8139Chip& chip,
                                                          wdm::Kernel&) { chip.StickReset(true); }},
                      CardStartFault{
                          "EepromLoadNeverEnds",
                          [](sim::Rtl8139Chip& chip, wdm::Kernel&) { chip.StickEepromLoad(true); }},
                      CardStartFault{"NoDmaAdapter",
                                     [](sim::Rtl8139Chip&, wdm::Kernel& kernel) {
                                       kernel.FailNext(wdm::KernelCall::GetDmaAdapter);
                                     }},
                      CardStartFault{"NoCommonBuffer",
                                     [](sim::Rtl8139Chip&, wdm::Kernel& kernel) {
                                       kernel.FailNext(wdm::KernelCall::AllocateCommonBuffer);
                                     }}),
    [](const ::testing::TestParamInfo<CardStartFault>& info) { return info.param.what; });

}  // namespace
