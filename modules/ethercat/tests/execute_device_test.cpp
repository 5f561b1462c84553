// The execution device: the deep copy of a loaded configuration, its images, frames and
// lookups, its clock across the tick count's wrap, and teardown under the sanitizers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_device.h"

namespace {

using namespace ethercat;

struct DeviceDeleterExecute {
  void operator()(EcDeviceExecute* d) const { DeleteDeviceExecute(d); }
};
using ExecutePtr = std::unique_ptr<EcDeviceExecute, DeviceDeleterExecute>;

ExecutePtr CopyOf(const EcDeviceConf& config, EcClock& clock) {
  ExecutePtr device(CreateDeviceExecute());
  EXPECT_EQ(CopyDeviceConfToExecute(config, device.get(), clock), 1);
  return device;
}

TEST(ExecuteDevice, TheTwoSlaveConfigurationIsCopiedWithItsImagesPaired) {
  win32::ManualClock manual;
  EcClock clock(manual);
  const DevicePtr config = LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml");
  ASSERT_NE(config, nullptr);
  const ExecutePtr device = CopyOf(*config, clock);

  EXPECT_EQ(std::vector<std::uint8_t>(device->mac, device->mac + 6),
            std::vector<std::uint8_t>(config->mac, config->mac + 6));
  // Transmitted first, sized by the description's output image; the received one by its
  // input image, with the status word in 2 bytes of its own after it.
  EXPECT_EQ(device->image->firstSize, 512u);
  EXPECT_EQ(device->image->secondSize, 1024u + 2);
  EXPECT_EQ(device->statusWord, device->image->second + 1024);
  EXPECT_EQ(device->transmittedTail, device->image->first + 510);
  EXPECT_EQ(device->wireRate, 100u);
  ASSERT_NE(device->sendQueue, nullptr);

  const EcMasterExecute& m = *device->master;
  EXPECT_NE(&m, config->master);
  EXPECT_EQ(m.device, device.get());
  EXPECT_EQ(m.slaveCount, 2u);
  EXPECT_EQ(m.mailboxSlaveCount, 1u);
  EXPECT_EQ(m.initCmdCount, 2u);
  EXPECT_NE(m.initCmdBlock, config->master->initCmdBlock);
  EXPECT_EQ(std::vector<std::uint8_t>(m.initCmdBlock, m.initCmdBlock + m.initCmdBlockSize),
            std::vector<std::uint8_t>(config->master->initCmdBlock,
                                      config->master->initCmdBlock + m.initCmdBlockSize));
  EXPECT_EQ(m.dcMode, 3u);
  EXPECT_EQ(m.referenceClock, m.slaves[1]);
  EXPECT_NE(m.cyclicWatchdog, nullptr);
  EXPECT_NE(m.initCmdTimer, nullptr);
  const EcSlaveExecute& drive = *m.slaves[1];
  EXPECT_EQ(drive.stationAddress, 1002);
  EXPECT_EQ(drive.autoIncAddress, 0xFFFF);
  EXPECT_EQ(drive.currentState, 1);
  EXPECT_NE(drive.initCmdTimer, nullptr);
  ASSERT_NE(drive.mailbox, nullptr);
  EXPECT_EQ(drive.mailbox->flags, config->master->slaves[1]->mailbox->flags);
  EXPECT_EQ(drive.mailbox->pollPeriod, 2);
  EXPECT_EQ(drive.mailbox->initCmdCount, 2);
  EXPECT_EQ(m.slaveLookup->Find(1002), &drive);
  ASSERT_EQ(m.cyclicFrameCount, 1u);
  const EcCyclicCmdExecute& lrw = m.cyclicFrames[0]->Commands()[0];
  EXPECT_EQ(lrw.header.command, 12);
  EXPECT_EQ(lrw.inputOffset, 26);
  EXPECT_EQ(m.cmdLookup.Find(CommandKey(lrw.header)), &lrw);
  // The configuration stays as it was.
  EXPECT_EQ(config->image->firstSize, 1024u);
  EXPECT_EQ(config->master->slaves[1]->mailbox->timer, nullptr);
}

TEST(ExecuteDevice, EdgesOfTheCopy) {
  win32::ManualClock manual;
  EcClock clock(manual);
  // No slaves, images of 2 bytes.
  const DevicePtr bare = LoadEniText(
      "<EtherCATConfig><Config><Master><Info><Source>00A0C9112233</Source></Info></Master>"
      "</Config></EtherCATConfig>");
  ASSERT_NE(bare, nullptr);
  {
    const ExecutePtr device = CopyOf(*bare, clock);
    EXPECT_EQ(device->master->slaveCount, 0u);
    EXPECT_EQ(device->master->slaveCapacity, 1u);
    EXPECT_EQ(device->image->secondSize, 2u + 2);
    EXPECT_EQ(device->image->firstSize, 2u);
    EXPECT_EQ(device->statusWord, device->image->second + 2);
    // A second copy into the same device releases the first.
    EXPECT_EQ(CopyDeviceConfToExecute(*bare, device.get(), clock), 1);
  }
  // More frames than 10 grow the array to 30, then 90; one key for two commands leads to
  // the later.
  for (const auto& [frames, capacity] : {std::pair{11, 30u}, std::pair{31, 90u}}) {
    DevicePtr config(NewDeviceConf());
    ASSERT_TRUE(CreateProcessImage(config.get(), 8, 8));
    EcMasterConf* master = CreateMasterConf(config.get(), EcMasterValues{});
    ASSERT_NE(master, nullptr);
    EcCyclicCmdValues commands[2];
    for (EcCyclicCmdValues& c : commands) {
      c.header.command = 12;
      c.header.index = 1;
      c.header.lengthWord = 4;
      c.hasInput = 1;
    }
    commands[0].inputOffset = 0;
    commands[1].inputOffset = 4;
    EcCyclicFrameValues frame;
    frame.commands = commands;
    frame.commandCount = 2;
    for (int i = 0; i < frames; ++i) ASSERT_EQ(AddCyclicFrameConf(master, frame), 0);
    EXPECT_EQ(master->cyclicFrameCapacity, capacity);
    const ExecutePtr device = CopyOf(*config, clock);
    EXPECT_EQ(device->master->cyclicFrameCount, static_cast<std::uint32_t>(frames));
    EXPECT_EQ(device->master->cyclicFrameCapacity, capacity);
    const EcCyclicFrameExecute& last = *device->master->cyclicFrames[frames - 1];
    EXPECT_EQ(device->master->cmdLookup.Find(CommandKey(commands[0].header)), &last.Commands()[1]);
  }
}

TEST(ExecuteDevice, TheClockKeepsTimeAcrossTheTickCountsWrap) {
  win32::ManualClock manual(0xFFFFFF00u);
  EcClock clock(manual);
  EcTimer timer;
  clock.Arm(&timer, 500);
  manual.Advance(400);  // the tick count wraps here
  EXPECT_FALSE(clock.Expired(&timer));
  manual.Advance(100);
  EXPECT_FALSE(clock.Expired(&timer));  // strictly later than its deadline
  manual.Advance(1);
  EXPECT_TRUE(clock.Expired(&timer));
  EXPECT_FALSE(clock.Expired(nullptr));
  EXPECT_EQ(clock.Now(), 501u);
}

}  // namespace
