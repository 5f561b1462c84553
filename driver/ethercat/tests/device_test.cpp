// The packet device and the EtherCAT device on an in-process link: the adapter chosen by its
// address, capture buffers split into the ring, the frames the dispatch drops, the timer's
// own sends after ten idle ticks, and the open's image check.
#include <gtest/gtest.h>

#include <memory>

#include "driver/ethercat/ec_device.h"
#include "driver/ethercat/tests/link_library.h"

namespace {

using ecat_testing::EtherCatFrame;
using ecat_testing::LinkLibrary;

const uint8_t kMac[6] = {2, 0, 0, 0, 0, 1};
const uint8_t kOther[6] = {2, 0, 0, 0, 0, 7};

// The three names take three paths. The unknown one never opens, so it is missing from both lists.
// The one with the other address is opened, compared and closed again. The matching one stays open
// and gets its filter and buffer settings.
TEST(EcatPacketDevice, OpensTheAdapterWithTheMastersAddress) {
  LinkLibrary library;
  library.AddAdapter("\\Device\\eth0", kOther);
  library.AddAdapter("\\Device\\ecm0", kMac);
  EcatPacketDevice packets(library);
  // Before an adapter is open a send answers with its own code, not the one of a failed send.
  EXPECT_EQ(packets.Send(kMac, 6), kEcatNoAdapter);
  ASSERT_TRUE(packets.OpenAdapter({"\\Device\\nowhere", "\\Device\\eth0", "\\Device\\ecm0"}, kMac));
  EXPECT_EQ(library.opened, (std::vector<std::string>{"\\Device\\eth0", "\\Device\\ecm0"}));
  EXPECT_EQ(library.closed, (std::vector<std::string>{"\\Device\\eth0"}));
  EXPECT_EQ(library.filter, win32::kPacketFilterPromiscuous);
  EXPECT_EQ(library.minToCopy, 1);
  EXPECT_EQ(library.bufferBytes, kEcatDriverBufferBytes);
  EXPECT_EQ(library.readTimeout, -1);

  // With no address matching, the open fails as a whole instead of settling for the last adapter
  // tried.
  EcatPacketDevice none(library);
  EXPECT_FALSE(none.OpenAdapter({"\\Device\\eth0"}, kMac));
}

TEST(EcatPacketDevice, CaptureRecordsBecomeFramesOfTheRing) {
  LinkLibrary library;
  library.AddAdapter("\\Device\\ecm0", kMac);
  EcatPacketDevice packets(library);
  ASSERT_TRUE(packets.OpenAdapter({"\\Device\\ecm0"}, kMac));
  // 14 bytes of Ethernet header, 2 of EtherCAT header, 10 of datagram header, 1 of data and 2 of
  // working counter make the 29. A reader that stepped by the plain record length would start the
  // second record in the padding.
  library.Inject(EtherCatFrame(0x07, 0x80, 1));  // 29 bytes: the next record realigns
  library.Inject(EtherCatFrame(0x07, 0x81, 4));
  EXPECT_EQ(packets.ReceiveCapture(), 2u);
  std::vector<uint8_t> indexes;
  packets.ProcessReceived([&](EcatRxFrame* f) {
    // Byte 16 is the first datagram's command and byte 17 its index, behind 14 + 2 header bytes.
    indexes.push_back(f->Data()[17]);
    return false;
  });
  EXPECT_EQ(indexes, (std::vector<uint8_t>{0x80, 0x81}));

  // 101 frames waiting: the last is freed and counted.
  for (int i = 0; i < 101; ++i) library.Inject(EtherCatFrame(0x07, 0x80, 1));
  // The two frames processed above must have left the ring, or fewer than 100 would fit. The link
  // drops records past the end of the receive buffer, so that buffer must also hold all 101 for
  // the drop count to be 1.
  EXPECT_EQ(packets.ReceiveCapture(), 100u);
  EXPECT_EQ(packets.DroppedFrames(), 1u);
  // A receive into a small buffer copies that much and frees the whole frame.
  uint8_t small[4];
  uint32_t length = 0;
  EXPECT_EQ(packets.Receive(small, sizeof small, length), 0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(packets.Waiting(), 99u);
  EXPECT_EQ(packets.Receive(small, 0, length), kEcatZeroBuffer);
  // The link refuses every request except the address query, so no link state can be read from it.
  EXPECT_EQ(packets.GetLinkState(), kEcatLinkNeither);
}

TEST(EcatPacketDevice, AFailedSendAnswers1825) {
  LinkLibrary library;
  library.AddAdapter("\\Device\\ecm0", kMac);
  EcatPacketDevice packets(library);
  ASSERT_TRUE(packets.OpenAdapter({"\\Device\\ecm0"}, kMac));
  const std::vector<uint8_t> frame = EtherCatFrame(0x07, 0x80, 2);
  EXPECT_EQ(packets.Send(frame.data(), static_cast<uint32_t>(frame.size())), 0u);
  // The same frame went out just before, so only the library's refusal can cause the new result.
  library.sendFails = true;
  EXPECT_EQ(packets.Send(frame.data(), static_cast<uint32_t>(frame.size())), kEcatSendFailed);
}

// A master that counts what the device hands it.
class CountingMaster : public EcatDeviceMaster {
 public:
  // 0 lets the open go on; another value becomes the result of Open.
  uint32_t Bind(EcatDevice&) override { return bindResult; }
  void StateMachineStep() override { ++steps; }
  void Timer(uint32_t) override {}
  // Puts one LRW frame in the queue per call. A queued buffer belongs to the device; a refused one
  // is still the caller's and is freed here.
  void QueueCyclicFrames(EcatDevice& device) override {
    ++cycles;
    std::vector<uint8_t> f = EtherCatFrame(0x0C, 0x00, 4);
    uint8_t* buffer = EcatDevice::AllocFrame(static_cast<uint32_t>(f.size()));
    std::memcpy(buffer, f.data(), f.size());
    if (!device.QueueFrame(buffer)) EcatDevice::FreeFrame(buffer);
  }
  // Clearing kept leaves the frame with the caller, which must free it; returning true reports it
  // as taken.
  bool ReceiveFrame(EcatRxFrame*, bool& kept) override {
    ++received;
    kept = false;
    return true;
  }
  uint32_t bindResult = 0;
  int steps = 0, cycles = 0, received = 0;
};

struct DeviceRig {
  DeviceRig(uint32_t outputs = 8, uint32_t inputs = 8)
      : packets(library), device(kMac, outputs, inputs, &packets) {
    library.AddAdapter("\\Device\\ecm0", kMac);
    packets.OpenAdapter({"\\Device\\ecm0"}, kMac);
    device.SetMaster(&master);
  }
  // Declaration order matters: packets is built on library and device on packets. The master comes
  // last and is handed over in the constructor's body, when all members exist.
  LinkLibrary library;
  EcatPacketDevice packets;
  EcatDevice device;
  CountingMaster master;
};

// One image below two bytes is enough to refuse the open, whichever side it is on; 2 and 2 is the
// smallest pair that passes. A timer call before the open answers that the device is not opened.
TEST(EcatDevice, OpenNeedsImagesOfTwoBytes) {
  const struct {
    uint32_t outputs, inputs, result;
  } cases[] = {
      {8, 1, kEcatOpenRefused}, {1, 8, kEcatOpenRefused}, {0, 0, kEcatOpenRefused}, {2, 2, 1}};
  for (const auto& c : cases) {
    DeviceRig rig(c.outputs, c.inputs);
    EXPECT_EQ(rig.device.OnTimer(), kEcatNotOpened);
    EXPECT_EQ(rig.device.Open(), c.result) << c.outputs << " " << c.inputs;
  }
  DeviceRig refused;
  // The master's own refusal must come back unchanged from Open and leave the device closed.
  refused.master.bindResult = 0x98110706;
  EXPECT_EQ(refused.device.Open(), 0x98110706u);
  EXPECT_FALSE(refused.device.Opened());
}

TEST(EcatDevice, FramesTheMasterMustNotSeeAreDropped) {
  DeviceRig rig;
  ASSERT_EQ(rig.device.Open(), 1u);
  int seen = 0;
  // The callback gets the counter as its context. It tells frames rejected early from those that
  // got as far as the index check.
  rig.device.SetFrameSeen([](void* c) { ++*static_cast<int*>(c); }, &seen);
  std::vector<uint8_t> vlan = EtherCatFrame(0x07, 0x80, 2);
  const uint8_t tag[4] = {0x81, 0x00, 0x00, 0x05};
  // The tag goes in behind the two 6-byte addresses and moves the EtherType from offset 12 to 16,
  // so the dispatch has to look past it.
  vlan.insert(vlan.begin() + 12, tag, tag + 4);
  std::vector<uint8_t> otherType = EtherCatFrame(0x07, 0x80, 2);
  otherType[12] = 0x08;
  otherType[13] = 0x00;
  // taken and seen differ in one case only: first index 255 is seen but not handed to the master.
  // The 13-byte frame is one byte short of an Ethernet header.
  const struct {
    const char* what;
    std::vector<uint8_t> frame;
    bool taken;
    int seen;
  } cases[] = {
      {"plain", EtherCatFrame(0x07, 0x80, 2), true, 1},
      {"behind a VLAN tag", vlan, true, 1},
      {"13 bytes", std::vector<uint8_t>(13, 0), false, 0},
      {"EtherCAT type 4", EtherCatFrame(0x07, 0x80, 2, 4), false, 0},
      {"first index 255", EtherCatFrame(0x07, 0xFF, 2), false, 1},
      {"another EtherType", otherType, false, 0},
  };
  for (const auto& c : cases) {
    seen = 0;
    const int before = rig.master.received;
    EcatRxFrame* frame = EcatRxFrame::Create(c.frame.data(), static_cast<uint32_t>(c.frame.size()),
                                             static_cast<uint32_t>(c.frame.size()));
    // Starts true, so the check below proves that the dispatch clears it on drops as well.
    bool kept = true;
    EXPECT_EQ(rig.device.DispatchFrame(frame, kept), c.taken) << c.what;
    EXPECT_FALSE(kept) << c.what;
    EXPECT_EQ(rig.master.received - before, c.taken ? 1 : 0) << c.what;
    EXPECT_EQ(seen, c.seen) << c.what;
    // With kept false the frame is still the test's to free.
    EcatRxFrame::Free(frame);
  }
  // Four of the six cases are drops: the short frame, type 4, index 255 and the other EtherType.
  EXPECT_EQ(rig.device.DroppedFrames(), 4u);
}

TEST(EcatDevice, TenTicksWithoutStartIoSetBit5AndTheTimerSendsItself) {
  DeviceRig rig;
  ASSERT_EQ(rig.device.Open(), 1u);
  for (int i = 0; i < 20; ++i) {  // a cycle calling start-I/O every tick
    rig.device.OnTimer();
    rig.device.GetIoState();
    rig.device.StartIo();
    ASSERT_EQ(rig.device.StatusWord() & kEcatStatusNoStartIo, 0) << i;
  }
  const size_t sent = rig.library.sent.size();
  // One frame goes out per round, the one CountingMaster queues.
  EXPECT_EQ(sent, 20u);
  // Ten ticks without start-I/O are still allowed: the bit stays clear here and is set by the tick
  // after them.
  for (int i = 0; i < 10; ++i) rig.device.OnTimer();
  EXPECT_EQ(rig.device.StatusWord() & kEcatStatusNoStartIo, 0);
  // A frame waiting in the queue: the 11th idle tick sends it.
  std::vector<uint8_t> f = EtherCatFrame(0x07, 0x80, 2);
  uint8_t* buffer = EcatDevice::AllocFrame(static_cast<uint32_t>(f.size()));
  std::memcpy(buffer, f.data(), f.size());
  ASSERT_TRUE(rig.device.QueueFrame(buffer));
  rig.device.OnTimer();
  EXPECT_EQ(rig.device.StatusWord() & kEcatStatusNoStartIo, kEcatStatusNoStartIo);
  ASSERT_EQ(rig.library.sent.size(), sent + 1);
  // With 2 data bytes the length field is 2 + 12 = 14, and 14 + 16 = 30 is the whole frame.
  EXPECT_EQ(rig.library.sent.back(), f);  // sent at the EtherCAT header's length + 16
  // Reading the I/O state is enough to clear the bit; no start-I/O follows here.
  rig.device.GetIoState();
  EXPECT_EQ(rig.device.StatusWord() & kEcatStatusNoStartIo, 0);
  // 20 busy ticks, 10 idle ones and the one that sent make 31.
  EXPECT_EQ(rig.master.steps, 31);  // the master steps on every tick
}

TEST(EcatDevice, ImagePointersStayInsideTheImages) {
  DeviceRig rig(8, 6);
  // The input image has 6 bytes: 4 + 2 ends exactly at its end, while 5 + 2 = 7 passes it.
  EXPECT_NE(rig.device.InputPointer(4, 2), nullptr);
  EXPECT_EQ(rig.device.InputPointer(5, 2), nullptr);
  // In 32 bits 0xFFFFFFFF + 2 is 1, which a check of the plain sum against 8 would let through.
  EXPECT_EQ(rig.device.OutputPointer(0xFFFFFFFF, 2), nullptr);  // no wrap
  EXPECT_NE(rig.device.OutputPointer(0, 8), nullptr);
}

}  // namespace
