// The receive side's pure parts: capture records split out of a receive buffer, and a device
// that is made and destroyed without an open never reaching its adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modules/ethercat/execute/ec_install.h"
#include "modules/ethercat/execute/ec_npf_device.h"
#include "modules/ethercat/tests/scripted_packets.h"
#include "platform/win32/tests/eventually.h"

namespace {

// Builds a receive buffer by hand: each entry of lengths becomes one record, a capture header
// followed by that many data bytes, laid end to end. Every data byte holds the record's own
// length, so a callback can tell from d[0] whether it was handed the right data. That mark fits in
// one byte, so it only works for lengths up to 255.
std::vector<std::uint8_t> Records(const std::vector<std::uint32_t>& lengths) {
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t n : lengths) {
    win32::CaptureHeader h{};
    h.capturedLength = n;
    h.wireLength = n;
    h.headerLength = win32::kCaptureHeaderBytes;
    // The offset is taken before the resize, because growing the vector may move its storage; the
    // writes below go through data() again.
    const std::size_t at = buffer.size();
    buffer.resize(at + sizeof h + n);
    std::memcpy(buffer.data() + at, &h, sizeof h);
    std::memset(buffer.data() + at + sizeof h, static_cast<int>(n), n);
    // Rounds the end of the record up to the next multiple of four, where the next header starts:
    // a size of 61 becomes 64, while 64 stays 64. The last record gets its padding too.
    buffer.resize((buffer.size() + 3) & ~std::size_t{3});
  }
  return buffer;
}

TEST(CaptureRecords, ABufferOfSeveralRecordsSplitsIntoAsManyEachFourAligned) {
  // 60 and 64 are multiples of four and 61 and 63 are not, so the splitter has to skip different
  // amounts of padding between records.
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
  // The offsets point at frame data, so the header size is taken off to get back to where each
  // record starts.
  for (std::size_t at : offsets) EXPECT_EQ((at - win32::kCaptureHeaderBytes) % 4, 0u) << at;

  // A record that would overrun the buffer ends the split.
  std::vector<std::uint8_t> cut = Records({60, 100});
  // The second header stays whole but still promises 100 data bytes, of which only about half are
  // left. The split must count the first record and stop there.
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
  // The comma operator counts the call and then yields the failure value. The other overrides do
  // the same with false, null or -1, so no call here ever succeeds.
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
    // Made with new because the last Release deletes the object; a local variable or smart pointer
    // would destroy it a second time. The device starts with one reference, which is why
    // AddReference returns 2.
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
  // Checked after the device is gone, so calls made by its destructor would count as well.
  EXPECT_EQ(library.calls, 0);
}

}  // namespace

namespace {

// A service manager whose answers the test sets, counting what is asked of it.
struct ScriptedServices : win32::ServiceControl {
  bool manager = true, registered = true, service = true, queryable = true, running = true;
  // With 1, the first Create compares 1 > 1 and fails, and the second compares 2 > 1 and succeeds.
  int createFailures = 0;  // the first creations that fail
  std::uint32_t startError = 0;
  int creates = 0, starts = 0, opened = 0, closed = 0;
  // Only a successful open is counted. With no manager both counters must stay at 0, so a close
  // after a failed open shows up as a mismatch.
  bool OpenManager() override { return manager && ++opened; }
  void CloseManager() override { ++closed; }
  bool IsRegistered(const std::string& name) override {
    EXPECT_EQ(name, "VelomarchEtherCAT");
    return registered;
  }
  bool Create(const std::string&, const std::string& display, const std::string& path) override {
    EXPECT_EQ(display, "VelomarchEtherCAT Netgroup Packet Filter");
    EXPECT_EQ(path, "system32\\drivers\\VelomarchEtherCAT.sys");
    return ++creates > createFailures;
  }
  bool OpenService(const std::string&) override { return service; }
  void CloseService() override {}
  bool QueryRunning(bool& r) override {
    // The state is written even when the query reports failure. In the "state unreadable" row r is
    // therefore true, yet a start is expected: the installer must go by the return value and not
    // by r.
    r = running;
    return queryable;
  }
  std::uint32_t Start() override { return ++starts, startError; }
};

TEST(InstallPacketService, EachBranch) {
  // Each row changes only what differs from the defaults, which describe a registered service that
  // is already running. The three numbers are the expected result, creations and starts.
  const struct {
    const char* what;
    std::function<void(ScriptedServices&)> set;
    int result, creates, starts;
  } rows[] = {
      {"running already", [](ScriptedServices&) {}, 1, 0, 0},
      {"no manager", [](ScriptedServices& s) { s.manager = false; }, 0, 0, 0},
      {"not registered: made", [](ScriptedServices& s) { s.registered = false, s.running = false; },
       1, 1, 1},
      {"made at the second try",
       [](ScriptedServices& s) { s.registered = false, s.createFailures = 1; }, 1, 2, 0},
      {"creation fails twice",
       [](ScriptedServices& s) { s.registered = false, s.createFailures = 2; }, 0, 2, 0},
      {"the service does not open", [](ScriptedServices& s) { s.service = false; }, 0, 0, 0},
      {"state unreadable: started", [](ScriptedServices& s) { s.queryable = false; }, 1, 0, 1},
      {"start refused",
       [](ScriptedServices& s) { s.running = false, s.startError = win32::kErrorAccessDenied; }, 0,
       0, 1},
      {"running meanwhile",
       [](ScriptedServices& s) {
         // A start refused because the service already runs still counts as success: result 1
         // after one start.
         s.running = false, s.startError = win32::kErrorServiceAlreadyRunning;
       },
       1, 0, 1},
      {"exists meanwhile",
       [](ScriptedServices& s) { s.running = false, s.startError = win32::kErrorAlreadyExists; }, 1,
       0, 1},
  };
  for (const auto& r : rows) {
    ScriptedServices s;
    r.set(s);
    EXPECT_EQ(ethercat::InstallEtherCATDriver(s), r.result) << r.what;
    EXPECT_EQ(s.creates, r.creates) << r.what;
    EXPECT_EQ(s.starts, r.starts) << r.what;
    EXPECT_EQ(s.closed, s.opened) << r.what << ": the manager left open";
  }
}

// A packet library listing the adapters the test names.
struct ListingLibrary : CountingLibrary {
  std::string names;
  bool PacketGetAdapterNames(char* buffer, std::uint32_t* size) override {
    // When the buffer is too small, the needed size goes back through the same argument and the
    // call fails, so the caller can tell how much to provide.
    if (*size < names.size()) {
      *size = static_cast<std::uint32_t>(names.size());
      return false;
    }
    std::memcpy(buffer, names.data(), names.size());
    *size = static_cast<std::uint32_t>(names.size());
    return true;
  }
};

TEST(InstallPacketService, TheAdapterListForTheKernelMaster) {
  ListingLibrary none;
  // The explicit length keeps both NULs; built from the literal alone, the string would be empty.
  none.names = std::string("\0\0", 2);
  // Room for exactly ten entries of 512 bytes, each with its name at offset 0 and its description
  // at 256.
  char buffer[5120];
  // Starts at -1 so that the 0 expected below must have been written by the call. An empty list is
  // still a success.
  int count = -1;
  EXPECT_EQ(ethercat::LoadAdapterNames(none, buffer, &count), 1);
  EXPECT_EQ(count, 0);

  // Twelve adapters, one name of 300 characters: ten entries, texts cut to 255.
  ListingLibrary many;
  std::string names, descriptions;
  for (int i = 0; i < 12; ++i) {
    names += (i == 3 ? "\\Device\\" + std::string(300, 'n') : "\\Device\\eth" + std::to_string(i)) +
             '\0';
    descriptions += "adapter " + std::to_string(i) + '\0';
  }
  // All names come first, each ended by a NUL, then an extra NUL closes the block; the
  // descriptions follow in the same order and are closed the same way.
  many.names = names + '\0' + descriptions + '\0';
  // Fills the buffer with non-zero bytes, so the string checks below pass only if the terminators
  // were written by the call.
  std::memset(buffer, 0x7F, sizeof buffer);
  EXPECT_EQ(ethercat::LoadAdapterNames(many, buffer, &count), 1);
  EXPECT_EQ(count, 10);
  EXPECT_STREQ(buffer, "\\Device\\eth0");
  EXPECT_STREQ(buffer + 256, "adapter 0");
  // Entry 3 has a name of 308 characters, the 8 of the prefix and 300 more. It is cut to 255 so
  // that its NUL still fits before the description.
  EXPECT_EQ(std::strlen(buffer + 512 * 3), 255u);
  // The last description starts at 4864 and its 256 bytes end exactly at 5120, the end of the
  // buffer.
  EXPECT_STREQ(buffer + 512 * 9 + 256, "adapter 9");

  CountingLibrary refusing;  // no list at all
  EXPECT_EQ(ethercat::LoadAdapterNames(refusing, buffer, &count), 0);
}

// Takes the address as a reference to an array of exactly six bytes, so a shorter one does not
// compile. All other fields start zeroed.
ethercat::EcDeviceExecute DeviceOf(const std::uint8_t (&mac)[6]) {
  ethercat::EcDeviceExecute device{};
  std::memcpy(device.mac, mac, 6);
  return device;
}

TEST(RawDevice, AReceiveClaimingMoreThanItsBufferIsReadOnlyToTheBuffersEnd) {
  ethercat_testing::ScriptedPackets library;
  ethercat::EcDeviceExecute device = DeviceOf(library.mac);
  // The device lives on the stack here, so the test ends it with Close and must not call Release,
  // which deletes the object at the last reference.
  ethercat::CEcNpfDevice npf(library);
  ASSERT_EQ(npf.Open(&device), 0u);
  // One record whose frame runs 16 bytes past the receive buffer, which the library claims
  // to have filled and 64 bytes more.
  library.DeliverRaw([](std::uint8_t* buffer, std::uint32_t length) {
    win32::CaptureHeader h{};
    h.headerLength = win32::kCaptureHeaderBytes;
    // With a buffer of 4096 bytes the record would end at 4112 while the library claims 4160. The
    // record fits the claim but not the buffer, so only a check against the real buffer size
    // rejects it.
    h.capturedLength = h.wireLength = length - win32::kCaptureHeaderBytes + 16;
    std::memcpy(buffer, &h, sizeof h);
    return length + 64;
  });
  std::vector<std::uint8_t> frame(60, 0);
  frame[0] = 0x77;
  library.Deliver({frame});
  // Frames arrive on the receive thread, so the test polls. The good frame is delivered after the
  // oversized one; once it waits, a count of 1 shows that the first was dropped.
  ASSERT_TRUE(win32::testing::Eventually([&] { return npf.Waiting() > 0; }));
  EXPECT_EQ(npf.Waiting(), 1u) << "a frame beyond the buffer was taken";
  std::uint8_t buffer[64];
  std::uint32_t length = 0;
  ASSERT_EQ(npf.Receive(buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(length, 60u);
  EXPECT_EQ(buffer[0], 0x77);
  npf.Close();
  EXPECT_EQ(library.opened, library.closed);
}

TEST(RawDevice, AnAdapterNameLongerThanTheListKeepsOpensByTheWholeName) {
  ethercat_testing::ScriptedPackets library;
  library.name = "\\Device\\" + std::string(300, 'n');
  ethercat::EcDeviceExecute device = DeviceOf(library.mac);
  ethercat::CEcNpfDevice npf(library);
  ASSERT_EQ(npf.Open(&device), 0u);
  EXPECT_EQ(npf.AdapterName(), library.name);
  ASSERT_EQ(npf.AdapterCount(), 1);
  EXPECT_EQ(std::strlen(npf.Adapter(0).name), 255u) << "the list keeps its cut text";
  // Only 60 bytes are needed and their content does not matter. The temporary vector lives until
  // the end of the full expression, so the pointer stays valid during Send.
  EXPECT_EQ(npf.Send(Records({60}).data(), 60), 0);
  ASSERT_EQ(library.Sent().size(), 1u);
  EXPECT_EQ(library.Sent()[0].size(), 60u);
  npf.Close();
  EXPECT_EQ(library.opened, 1);
  EXPECT_EQ(library.closed, 1);
}

}  // namespace

namespace {

using Fault = ethercat_testing::ScriptedPackets::Fault;

// A dead or failing read event ends the receive thread after a bounded number of receives,
// with the lost-adapter code, and Close still closes the adapter once.
TEST(RawDevice, TheReceiveThreadEndsOnALostAdapterAndCloseStillCloses) {
  const struct {
    const char* what;
    Fault fault;
  } rows[] = {
      {"hang-up", Fault::kHangUp},
      {"invalid descriptor", Fault::kInvalid},
      {"error on the read event", Fault::kError},
      {"every receive fails", Fault::kReceiveFails},
      {"every receive brings nothing", Fault::kReceivesNothing},
  };
  for (const auto& r : rows) {
    ethercat_testing::ScriptedPackets library;
    // The fault is set before Open, so the receive thread meets it from its first receive.
    library.Break(r.fault);
    ethercat::EcDeviceExecute device = DeviceOf(library.mac);
    ethercat::CEcNpfDevice npf(library);
    ASSERT_EQ(npf.Open(&device), 0u) << r.what;
    // The freed packet is the sign that the thread has left its loop. It is awaited before Close
    // is called, so the thread must have ended by itself; spun cuts the wait short when the loop
    // goes on.
    const bool ended = win32::testing::Eventually([&] { return library.freed > 0 || library.spun; },
                                                  std::chrono::seconds(30));
    EXPECT_FALSE(library.spun) << r.what << ": the loop kept receiving on it";
    EXPECT_TRUE(ended && library.freed > 0) << r.what << ": the receive thread did not end";
    EXPECT_LE(library.brokenReceives, ethercat::kFruitlessWakesBeforeLost) << r.what;
    npf.Close();
    EXPECT_EQ(npf.ThreadResult(), ethercat::kErrNoAdapterOpen) << r.what;
    EXPECT_FALSE(npf.IsOpen()) << r.what;
    // A second Close must change nothing: the adapter is still counted as closed once below.
    npf.Close();
    EXPECT_EQ(library.opened, 1) << r.what;
    EXPECT_EQ(library.closed, 1) << r.what;
  }
}

// Idle wakes between frames are not a lost adapter, however many there are in all.
TEST(RawDevice, IdleWakesBetweenFramesKeepTheReceiveThreadRunning) {
  ethercat_testing::ScriptedPackets library;
  ethercat::EcDeviceExecute device = DeviceOf(library.mac);
  ethercat::CEcNpfDevice npf(library);
  ASSERT_EQ(npf.Open(&device), 0u);
  for (std::size_t round = 1; round <= 3; ++round) {
    // Delivers one empty receive fewer than the limit. If a frame did not reset the count, the
    // limit would be reached during the second round.
    for (int i = 1; i < ethercat::kFruitlessWakesBeforeLost; ++i)
      library.DeliverRaw([](std::uint8_t*, std::uint32_t) { return 0u; });
    library.Deliver({std::vector<std::uint8_t>(60, static_cast<std::uint8_t>(round))});
    // Nothing calls Receive in between, so the frames pile up and the queue length equals the
    // round number.
    ASSERT_TRUE(win32::testing::Eventually([&] { return npf.Waiting() == round; },
                                           std::chrono::seconds(30)))
        << "round " << round << ": the frame after the idle wakes was not received";
  }
  // Read before Close, which ends the thread itself. A thread stopped that way reports 0 and not
  // the lost-adapter code.
  EXPECT_EQ(library.freed, 0) << "the receive thread ended";
  npf.Close();
  EXPECT_EQ(npf.ThreadResult(), 0);
}

}  // namespace
