// The raw-Ethernet device on a scripted packet library and the device factory, on the
// recording library: the receive queue's bounds and order, the receive and open failures,
// reference counting and interfaces, and what the factory gives for each bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modules/ethercat/kolvane/device_factory.h"
#include "modules/ethercat/kolvane/ec_devices.h"
#include "modules/ethercat/kolvane/ecat_master/recording_core.h"
#include "modules/ethercat/kolvane/kolvane_ids.h"
#include "modules/ethercat/kolvane/kolvane_messages.h"
#include "modules/ethercat/kolvane/tests/scripted_packets.h"
#include "platform/win32/tests/eventually.h"

namespace {

using namespace ecatmaster;
using kolvane::CEcNpfDevice;
using kolvane_testing::ScriptedPackets;

// The scripted adapter has this address unless a test changes it. Open finds its adapter by this
// address, so the two must agree.
constexpr TETHERNET_ADDRESS kDeviceMac = {{0x02, 0, 0, 0, 0, 0x01}};

// The number goes into the first two bytes, low byte first, so 0x0201 gives 01 02 and order can be
// checked after receiving. n must be at least 2.
std::vector<std::uint8_t> Numbered(int i, std::size_t n = 60) {
  std::vector<std::uint8_t> f(n, 0);
  f[0] = static_cast<std::uint8_t>(i);
  f[1] = static_cast<std::uint8_t>(i >> 8);
  return f;
}

// Frames arrive on the device's receive thread, so tests poll for their effect. The 20 seconds are
// an upper limit; the wait ends once the condition holds.
bool Eventually(const std::function<bool()>& done) {
  return win32::testing::Eventually(done, std::chrono::seconds(20));
}

// Each test creates its device with new and gives it up through Release, which destroys it at a
// count of zero. That happens inside the test body, before the library and packet source below go
// away.
class NpfDevice : public ::testing::Test {
 protected:
  RecordingLibrary lib_;
  ScriptedPackets packets_;
};

TEST_F(NpfDevice, TheHundredAndFirstWaitingFrameIsDroppedAndTheFirstHundredComeInOrder) {
  auto* device = new CEcNpfDevice(kDeviceMac, packets_);
  ASSERT_EQ(device->Open(), 0);
  EXPECT_EQ(device->Interface(), "kolfake0");
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 101; ++i) frames.push_back(Numbered(i));
  packets_.Deliver(frames);
  // The drop count reaches 1 only when the whole burst has been handled, so the queue length
  // checked next is no longer changing.
  ASSERT_TRUE(Eventually([&] { return device->Dropped() == 1; }));
  EXPECT_EQ(device->Waiting(), 100u);
  for (int i = 0; i < 100; ++i) {
    std::uint8_t buffer[60];
    std::uint32_t length = 0;
    ASSERT_EQ(device->RecvFrame(buffer, sizeof buffer, &length), 0);
    ASSERT_EQ(length, 60u);
    // Numbers 0 to 99 come out in order, so the frame that was dropped is the newest, number 100,
    // and not the oldest waiting one.
    ASSERT_EQ(buffer[0] | buffer[1] << 8, i);
  }
  // Starts at 7 so that the check below shows an empty queue sets the length to 0 instead of
  // leaving it alone.
  std::uint32_t length = 7;
  std::uint8_t buffer[4];
  EXPECT_EQ(device->RecvFrame(buffer, sizeof buffer, &length), kolvane::kErrNothingReceived);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(device->Release(), 0u);
}

TEST_F(NpfDevice, ReceivingCopiesAtMostTheRoomAndChecksItsArguments) {
  auto* device = new CEcNpfDevice(kDeviceMac, packets_);
  std::uint8_t buffer[8] = {};
  std::uint32_t length = 0;
  // Before Open, both directions are refused with the same code.
  EXPECT_EQ(device->RecvFrame(buffer, sizeof buffer, &length), kolvane::kErrNotOpen);
  EXPECT_EQ(device->SendFrame(buffer, sizeof buffer), kolvane::kErrNotOpen);
  ASSERT_EQ(device->Open(), 0);
  EXPECT_EQ(device->Open(), static_cast<int>(kolvane::kErrAlreadyOpen));
  packets_.Deliver({Numbered(0x0201, 40), Numbered(3, 40)});
  ASSERT_TRUE(Eventually([&] { return device->Waiting() == 2; }));
  // A destination with no room is an error and the frame stays queued: the next call still
  // receives 0x0201.
  EXPECT_EQ(device->RecvFrame(buffer, 0, &length), kolvane::kErrNoRoom);
  // The 40-byte frame is cut to the 3 bytes of room, and the length tells what was copied, not the
  // frame's size. The rest of the frame is gone, as the next call takes the second frame.
  ASSERT_EQ(device->RecvFrame(buffer, 3, &length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_EQ(buffer[3], 0) << "nothing past the room";
  // Without a destination and no room: the frame is taken and nothing copied.
  ASSERT_EQ(device->RecvFrame(nullptr, 0, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(device->SendFrame(buffer, 6), 0);
  ASSERT_EQ(packets_.Sent().size(), 1u);
  // The frame leaves with the 6 bytes it was given, without padding.
  EXPECT_EQ(packets_.Sent()[0].size(), 6u);
  device->Release();
}

TEST_F(NpfDevice, ReceivedFramesGoToTheLibraryAndComeBackWhenKept) {
  auto* device = new CEcNpfDevice(kDeviceMac, packets_);
  ASSERT_EQ(device->Open(), 0);
  packets_.Deliver({Numbered(1), Numbered(2)});
  ASSERT_TRUE(Eventually([&] { return device->Waiting() == 2; }));
  // One call hands every waiting frame to the library, in the order of arrival.
  EXPECT_EQ(device->ProcessRecvFrames(), 0);
  ASSERT_EQ(lib_.checkedFrames.size(), 2u);
  EXPECT_EQ(lib_.checkedFrames[1][0], 2);
  // A kept frame is the library's until it hands it back (LeakSanitizer holds the rest).
  lib_.keepFrames = 1;
  packets_.Deliver({Numbered(3)});
  ASSERT_TRUE(Eventually([&] { return device->Waiting() == 1; }));
  device->ProcessRecvFrames();
  ASSERT_EQ(lib_.checkedFrames.size(), 3u);
  EXPECT_EQ(device->Waiting(), 0u);
  ASSERT_EQ(lib_.keptFrames.size(), 1u);
  EXPECT_EQ(lib_.keptFrames[0][0], 3);
  // A kept frame has left the queue, so the device no longer tracks it; the holder must return it
  // through FreeRecvFrame, here before the device is released.
  device->FreeRecvFrame(lib_.keptFrames[0]);
  device->Release();
}

TEST_F(NpfDevice, AReceiveThreadThatCannotSetUpFailsTheOpen) {
  // Must be set before Open, because the receive thread does its setup while Open runs.
  packets_.failSetup = true;
  auto* device = new CEcNpfDevice(kDeviceMac, packets_);
  // Open reports the failure of the thread's setup as its own, while the thread's result stays
  // readable through ThreadResult.
  EXPECT_EQ(device->Open(), static_cast<int>(kolvane::kErrOpenFailed));
  EXPECT_EQ(device->ThreadResult(), kolvane::kErrNothingReceived);
  // However far the setup got, each adapter handle that was opened has been closed again.
  EXPECT_EQ(packets_.opened, packets_.closed);
  EXPECT_EQ(device->LinkStatus(), 2);
  device->Release();

  ScriptedPackets other;
  other.mac[5] = 0x09;  // no adapter of the device's address
  auto* stranger = new CEcNpfDevice(kDeviceMac, other);
  EXPECT_EQ(stranger->Open(), static_cast<int>(kolvane::kErrOpenFailed));
  EXPECT_EQ(other.opened, other.closed);
  stranger->Release();
}

// The capture ends on its own when every receive brings nothing; Close still closes, and the
// device opens again and receives once the adapter is back.
TEST_F(NpfDevice, AfterTheReceiveThreadEndedOnALostAdapterCloseAndReopenWork) {
  auto* device = new CEcNpfDevice(kDeviceMac, packets_);
  // Set before Open, so the receive thread meets the fault from its first receive.
  packets_.Break(ScriptedPackets::Fault::kReceivesNothing);
  ASSERT_EQ(device->Open(), 0);
  // The wait ends when the thread stops or when the packet source sees it spinning, so an endless
  // loop fails at the check below and not by running out the 20 seconds.
  ASSERT_TRUE(Eventually([&] { return device->ThreadResult() != 0 || packets_.spun; }))
      << "the receive thread did not end";
  EXPECT_FALSE(packets_.spun) << "the loop kept receiving";
  EXPECT_EQ(device->ThreadResult(), kolvane::kErrNotOpen);
  // Close succeeds although the thread is already gone, and it is what closes the adapter handle.
  EXPECT_EQ(device->Close(), 0);
  EXPECT_EQ(packets_.closed, 1);

  packets_.Break(ScriptedPackets::Fault::kNone);
  // The same object opens again, so Close must leave no state behind that makes Open answer
  // kErrAlreadyOpen.
  ASSERT_EQ(device->Open(), 0);
  packets_.Deliver({Numbered(5)});
  EXPECT_TRUE(Eventually([&] { return device->Waiting() == 1; }));
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(packets_.closed, 2);
}

TEST_F(NpfDevice, ReferencesAndInterfaces) {
  auto* device = new CEcNpfDevice(kDeviceMac, packets_);
  EXPECT_EQ(lib_.cores, 1);
  void* unknown = nullptr;
  EXPECT_EQ(device->QueryInterface(com::IID_IUnknown, &unknown), com::S_OK);
  // COM identifies an object by its IUnknown pointer, so the queries for IUnknown and IEcDevice
  // must give the same address.
  EXPECT_EQ(unknown, static_cast<IEcDevice*>(device));
  void* ec = nullptr;
  EXPECT_EQ(device->QueryInterface(kolvane::IID_IEcDevice, &ec), com::S_OK);
  EXPECT_EQ(ec, unknown);
  // Starts non-null to prove that a failed query clears the output pointer.
  void* other = &ec;
  EXPECT_EQ(device->QueryInterface(com::IID_IDispatch, &other), com::E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(device->QueryInterface(com::IID_IUnknown, nullptr), com::E_POINTER);
  // The count starts at 1 and the two successful queries make it 3; the two failed ones add
  // nothing. The releases therefore return 2, 1 and 0.
  EXPECT_EQ(device->Release(), 2u);
  EXPECT_EQ(device->Release(), 1u);
  EXPECT_EQ(lib_.cores, 1);
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(lib_.cores, 0) << "the last release destroys the device";
}

TEST(UdpDevice, WithoutItsAdapterItNeitherOpensNorSends) {
  RecordingLibrary lib;
  // A locally administered address that no adapter on the test machine is expected to have, so
  // Open cannot find a match.
  const TETHERNET_ADDRESS nowhere = {{0x02, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A}};
  auto* device = new kolvane::CEcUdpDevice(nowhere);
  const std::uint8_t frame[20] = {};
  EXPECT_EQ(device->SendFrame(frame, sizeof frame), kolvane::kErrNotOpen);
  EXPECT_EQ(device->Open(), static_cast<int>(kolvane::kErrNoUdpAdapter));
  // The failed Open leaves the device as closed as it was, so sending is still refused with the
  // same code.
  EXPECT_EQ(device->SendFrame(frame, sizeof frame), kolvane::kErrNotOpen);
  EXPECT_EQ(device->LinkStatus(), 1);
  EXPECT_TRUE(device->ThreadEnded());
  EXPECT_EQ(device->Release(), 0u);
}

// The hook collects the messages that the factory's read shows, and lib_.cores counts the devices
// still alive. Together they show whether a failure was reported and whether it left anything
// behind.
class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvane::SetMessageHook(
        [this](const std::string&, const std::string& text) { messages_.push_back(text); });
  }
  void TearDown() override { kolvane::SetMessageHook({}); }
  RecordingLibrary lib_;
  ScriptedPackets packets_;
  std::vector<std::string> messages_;
  const std::uint8_t mac_[6] = {0x02, 0, 0, 0, 0, 0x01};
};

TEST_F(Factory, EachBadInputGivesItsCodeAndLeavesNoDevice) {
  const std::string fixture = std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml";
  IEcDevice* device = nullptr;
  EXPECT_EQ(kolvane::CreateEcDevice(fixture.c_str(), kolvane::CLSID_CEcNpfDevice, nullptr, nullptr,
                                    mac_, &packets_),
            com::ToInt(com::E_POINTER));
  // An interface id is not a class the factory can build, so it is refused as an invalid argument.
  EXPECT_EQ(kolvane::CreateEcDevice(fixture.c_str(), kolvane::IID_IEcDevice, &device, nullptr, mac_,
                                    &packets_),
            com::ToInt(com::E_INVALIDARG));
  EXPECT_EQ(kolvane::CreateEcDevice("/nonexistent/eni.xml", kolvane::CLSID_CEcNpfDevice, &device,
                                    nullptr, mac_, &packets_),
            com::ToInt(com::E_FAIL));
  EXPECT_TRUE(messages_.empty()) << "a file that does not load shows nothing";
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(lib_.cores, 0);

  const std::string shortSource = ::testing::TempDir() + "/kolvane_short_source.xml";
  {
    // The file loads as XML but its Source has 5 bytes, so the failure comes from the reader,
    // after the device was created.
    std::FILE* f = std::fopen(shortSource.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "<EtherCATConfig><Config><Master><Info><Source>00A0C91122</Source></Info>"
        "</Master></Config></EtherCATConfig>",
        f);
    std::fclose(f);
  }
  EXPECT_EQ(kolvane::CreateEcDevice(shortSource.c_str(), kolvane::CLSID_CEcUdpDevice, &device,
                                    nullptr, mac_, &packets_),
            com::ToInt(com::E_FAIL));
  // A file that loads but cannot be read shows a message; the file that did not load showed none,
  // though both return E_FAIL.
  EXPECT_EQ(messages_, std::vector<std::string>{"Com Error"});
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(lib_.cores, 0) << "the half-built device is destroyed";
  std::remove(shortSource.c_str());

  // The same fixture and address now succeed, so the failures above came from the one input that
  // was wrong in each call.
  ASSERT_EQ(kolvane::CreateEcDevice(fixture.c_str(), kolvane::CLSID_CEcNpfDevice, &device, nullptr,
                                    mac_, &packets_),
            0);
  ASSERT_NE(device, nullptr);
  TETHERNET_ADDRESS mac{};
  device->GetMacAddress(&mac);
  EXPECT_EQ(std::vector<std::uint8_t>(mac.b, mac.b + 6), std::vector<std::uint8_t>(mac_, mac_ + 6));
  // The factory hands over the only reference, and the caller's single Release destroys the
  // device.
  EXPECT_EQ(device->Release(), 0u);
}

}  // namespace
