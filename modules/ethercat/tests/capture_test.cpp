// The receive side's pure parts: capture records split out of a receive buffer, and a device
// that is made and destroyed without an open never reaching its adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "modules/ethercat/execute/ec_npf_device.h"

namespace {

std::vector<std::uint8_t> Records(const std::vector<std::uint32_t>& lengths) {
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t n : lengths) {
    win32::CaptureHeader h{};
    h.capturedLength = n;
    h.wireLength = n;
    h.headerLength = win32::kCaptureHeaderBytes;
    const std::size_t at = buffer.size();
    buffer.resize(at + sizeof h + n);
    std::memcpy(buffer.data() + at, &h, sizeof h);
    std::memset(buffer.data() + at + sizeof h, static_cast<int>(n), n);
    buffer.resize((buffer.size() + 3) & ~std::size_t{3});
  }
  return buffer;
}

TEST(CaptureRecords, ABufferOfSeveralRecordsSplitsIntoAsManyEachFourAligned) {
  const std::vector<std::uint8_t> buffer = Records({60, 61, 63, 64});
  std::vector<std::uint32_t> seen;
  std::vector<std::size_t> offsets;
  EXPECT_EQ(
      win32::SplitCaptureRecords(buffer.data(), buffer.size(),
                                 [&](const win32::CaptureHeader& h, const std::uint8_t* d) {
                                   seen.push_back(h.capturedLength);
                                   offsets.push_back(static_cast<std::size_t>(d - buffer.data()));
                                   EXPECT_EQ(d[0], h.capturedLength);
                                 }),
      4u);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{60, 61, 63, 64}));
  for (std::size_t at : offsets) EXPECT_EQ((at - win32::kCaptureHeaderBytes) % 4, 0u) << at;

  // A record that would overrun the buffer ends the split.
  std::vector<std::uint8_t> cut = Records({60, 100});
  cut.resize(cut.size() - 50);
  std::size_t count = 0;
  EXPECT_EQ(win32::SplitCaptureRecords(
                cut.data(), cut.size(),
                [&](const win32::CaptureHeader&, const std::uint8_t*) { ++count; }),
            1u);
  std::vector<std::uint8_t> badHeader = Records({60});
  badHeader[16] = 3;  // a header length below the header's own size
  EXPECT_EQ(win32::SplitCaptureRecords(badHeader.data(), badHeader.size(),
                                       [](const win32::CaptureHeader&, const std::uint8_t*) {}),
            0u);
}

// Counts every call the device makes of its packet library.
class CountingLibrary : public win32::PacketLibrary {
 public:
  int calls = 0;
  bool PacketGetAdapterNames(char*, std::uint32_t*) override { return ++calls, false; }
  win32::PacketAdapter* PacketOpenAdapter(const char*) override { return ++calls, nullptr; }
  void PacketCloseAdapter(win32::PacketAdapter*) override { ++calls; }
  bool PacketGetNetType(win32::PacketAdapter*, std::uint32_t*) override { return ++calls, false; }
  bool PacketRequest(win32::PacketAdapter*, bool, win32::PacketOid*) override {
    return ++calls, false;
  }
  bool PacketSetHwFilter(win32::PacketAdapter*, std::uint32_t) override { return ++calls, false; }
  bool PacketSetMinToCopy(win32::PacketAdapter*, int) override { return ++calls, false; }
  bool PacketSetBuff(win32::PacketAdapter*, int) override { return ++calls, false; }
  bool PacketSetReadTimeout(win32::PacketAdapter*, int) override { return ++calls, false; }
  int PacketGetReadEvent(win32::PacketAdapter*) override { return ++calls, -1; }
  win32::Packet* PacketAllocatePacket() override { return ++calls, nullptr; }
  void PacketInitPacket(win32::Packet*, void*, std::uint32_t) override { ++calls; }
  bool PacketReceivePacket(win32::PacketAdapter*, win32::Packet*, bool) override {
    return ++calls, false;
  }
  bool PacketSendPacket(win32::PacketAdapter*, win32::Packet*, bool) override {
    return ++calls, false;
  }
  void PacketFreePacket(win32::Packet*) override { ++calls; }
};

TEST(CaptureRecords, ADeviceNeverOpenedNeverReachesItsAdapter) {
  CountingLibrary library;
  {
    auto* device = new ethercat::CEcNpfDevice(library);
    EXPECT_EQ(device->AddReference(), 2);
    EXPECT_EQ(device->Release(), 1);
    std::uint8_t buffer[64];
    std::uint32_t length = 0;
    EXPECT_EQ(device->Receive(buffer, sizeof buffer, &length), ethercat::kErrNoAdapterOpen);
    EXPECT_EQ(device->Send(buffer, sizeof buffer), ethercat::kErrNoAdapterOpen);
    device->Close();
    EXPECT_EQ(device->Release(), 0);  // and deletes itself
  }
  EXPECT_EQ(library.calls, 0);
}

}  // namespace
