// Our CANopen master on the in-process hub: the board's opening, SDO transfers expedited and
// segmented with their aborts and time-out, NMT, PDOs, SYNC, emergencies, broken frames, and
// a start-up's frames read back by tshark's CANopen dissector.
#include "modules/canopen/cop/cop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "modules/canopen/cop/can_port.h"
#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "sim/canopen/can_hub.h"
#include "sim/canopen/can_nodes.h"

namespace cop {
namespace {

using sim::canopen::CanHub;
using win32::testing::Eventually;

// OnPdo is handed over as a plain function pointer and can capture nothing, so the count lives at
// namespace scope. It is atomic so that a callback on another thread can be polled from the test.
std::atomic<int> g_pdoCalls{0};
void OnPdo() { ++g_pdoCalls; }

class CopTest : public ::testing::Test {
 protected:
  // The hub has to be registered before the board opens on it. The index counts from zero and the
  // hubs from one, so index 1 opens hub 2.
  void SetUp() override {
    hub_ = CanHub::Register(2);
    node_ = std::make_unique<sim::canopen::Ds402DriveNode>(hub_, 3);
    ASSERT_EQ(COP_InitBoard(&board_, kBoardTypes[1], index_, 0), kDone);
  }
  // Runs even when SetUp or the body fails fatally, hence the check for an open board. The board
  // goes first, then the node, then the hub both were using.
  void TearDown() override {
    if (board_ != 0) COP_ReleaseBoard(board_);
    node_.reset();
    CanHub::Unregister(2);
  }
  const int32_t index_[4] = {1, -1, -1, -1};  // board 2
  std::shared_ptr<CanHub> hub_;
  std::unique_ptr<sim::canopen::Ds402DriveNode> node_;
  // Zero means no open board. A test that releases the board itself must store zero here, or
  // TearDown would release it again.
  Board board_ = 0;
};

TEST(CopBoard, OnlyAKnownTypeOnARegisteredLineOpens) {
  const int32_t first[4] = {0, -1, -1, -1};
  // Starts nonzero so that the later check proves a failed open clears the handle.
  Board board = 7;
  const uint32_t unknown[4] = {1, 2, 3, 4};
  auto hub = CanHub::Register(1);
  EXPECT_EQ(COP_InitBoard(&board, unknown, first, 0), kNoPort);
  EXPECT_EQ(board, 0);
  const int32_t fifth[4] = {4, -1, -1, -1};  // no hub 5, and no SocketCAN on this kernel
  EXPECT_EQ(COP_InitBoard(&board, kBoardTypes[0], fifth, 0), kNoPort);
  for (const auto& type : kBoardTypes) {
    ASSERT_EQ(COP_InitBoard(&board, type, first, 0), kDone);
    EXPECT_EQ(COP_ReleaseBoard(board), kDone);
  }
  EXPECT_EQ(COP_ReleaseBoard(board), kBadBoard);  // released once
  CanHub::Unregister(1);
}

// The SocketCAN line where the kernel has one (can0): a frame one socket sends reaches another
// on the same link.
TEST(CopSocketCan, AFrameReachesAnotherSocketOfTheLink) {
  std::unique_ptr<CanPort> sender = OpenSocketCanPort(1);
  std::unique_ptr<CanPort> receiver = OpenSocketCanPort(1);
  if (sender == nullptr || receiver == nullptr) {
    GTEST_SKIP() << "no SocketCAN link can0 here (the kernel has no AF_CAN, or no such link)";
  }
  // Atomic because the receiver may run on a thread other than the one polling it.
  std::atomic<int> seen{0};
  receiver->SetReceiver([&](const CanFrame& f) {
    if (f.id == 0x605 && f.length == 2 && f.data[1] == 0x42) ++seen;
  });
  sender->SetReceiver([](const CanFrame&) {});
  CanFrame frame;
  frame.id = 0x605;
  frame.length = 2;
  frame.data[1] = 0x42;
  ASSERT_TRUE(sender->Send(frame));
  EXPECT_TRUE(Eventually([&] { return seen.load() == 1; }));
  // A classic CAN frame holds at most eight data bytes, so Send has to refuse nine.
  frame.length = 9;
  EXPECT_FALSE(sender->Send(frame));
}

TEST_F(CopTest, SdoTransfersAndTheirFailures) {
  uint8_t data[64] = {};
  // In and out: the buffer's room before the call, the bytes received after it. It is therefore
  // set again before each read that needs a different room.
  uint16_t length = 4;
  uint32_t abortCode = 0;
  ASSERT_EQ(COP_ReadSDO(board_, 3, 1, 0, 0x1000, 0, &length, data, &abortCode), kDone);
  EXPECT_EQ(length, 4);
  // Values travel low byte first: 0x92 then 0x01 give 0x0192, which is 402, the drive profile's
  // number.
  EXPECT_EQ(data[0] | data[1] << 8, 0x0192);
  const uint8_t mode = 6;
  ASSERT_EQ(COP_WriteSDO(board_, 3, 1, 0, 0x6060, 0, 1, &mode, &abortCode), kDone);
  // Read from the node itself, which shows that the write arrived and not merely that the call
  // succeeded.
  EXPECT_EQ(node_->Value(0x6060, 0), 6u);
  // The device name is longer than four bytes: a segmented upload, toggling.
  length = sizeof data;
  // The name has 20 characters and a segment carries seven, so it comes as 7, 7 and 6 bytes with
  // the toggle bit going 0, 1, 0.
  ASSERT_EQ(COP_ReadSDO(board_, 3, 1, 0, 0x1008, 0, &length, data, &abortCode), kDone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "Velomarch sim node 3");
  // A shorter buffer keeps what fits.
  length = 5;
  // Without the clearing, the sixth byte would still be the earlier read's "a" and the string
  // comparison would run past "Velom".
  std::memset(data, 0, sizeof data);
  ASSERT_EQ(COP_ReadSDO(board_, 3, 1, 0, 0x1008, 0, &length, data, &abortCode), kDone);
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "Velom");
  // Aborts carry the node's code.
  length = 4;
  // The node has no object 0x5000; below, 0x6041 exists but is read-only. The two abort codes tell
  // these cases apart.
  EXPECT_EQ(COP_ReadSDO(board_, 3, 1, 0, 0x5000, 1, &length, data, &abortCode), kSdoAborted);
  EXPECT_EQ(abortCode, 0x06020000u);
  const uint8_t word[2] = {1, 0};
  EXPECT_EQ(COP_WriteSDO(board_, 3, 1, 0, 0x6041, 0, 2, word, &abortCode), kSdoAborted);
  EXPECT_EQ(abortCode, 0x06010002u);
  // Five bytes are more than the four an expedited transfer holds; the call answers kBadBoard, not
  // an abort.
  EXPECT_EQ(COP_WriteSDO(board_, 3, 1, 0, 0x6060, 0, 5, word, &abortCode), kBadBoard);
  // A node that never answers: the transfer fails after its bound, not later.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(COP_SearchNode(board_, 9), kTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kSdoTimeoutMs));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // The time-out leaves the board usable: the next search still finds node 3.
  EXPECT_EQ(COP_SearchNode(board_, 3), kDone);
}

TEST_F(CopTest, NmtPdosAndTheirCallback) {
  g_pdoCalls = 0;
  ASSERT_EQ(COP_DefineCallbacks(board_, &OnPdo, nullptr, nullptr, 0), kDone);
  // The identifiers follow the predefined connection set: 0x180 + 3 for what node 3 transmits,
  // 0x200 + 3 for what it receives.
  ASSERT_EQ(COP_CreatePDO(board_, 3, 1, 0, 1, 6, 0x183), kDone);
  ASSERT_EQ(COP_CreatePDO(board_, 3, 1, 1, 1, 2, 0x203), kDone);
  EXPECT_EQ(COP_WritePDO(board_, 3, 2, 2, reinterpret_cast<const uint8_t*>("\x06\x00")), kNoPdo);
  // Pre-operational: the node takes no PDO.
  ASSERT_EQ(COP_WritePDO(board_, 3, 1, 2, reinterpret_cast<const uint8_t*>("\x06\x00")), kDone);
  // The write returned kDone although the node ignored it, so kDone tells of the sending only. The
  // step count shows what the node did.
  EXPECT_EQ(node_->Steps(), 0);
  // Node 0 addresses every node on the line. The state is read right after the call with no wait,
  // so the check relies on the hub having delivered the frame by then.
  ASSERT_EQ(COP_StartNode(board_, 0), kDone);
  EXPECT_EQ(node_->State(), sim::canopen::NmtState::Operational);
  ASSERT_EQ(COP_WritePDO(board_, 3, 1, 2, reinterpret_cast<const uint8_t*>("\x06\x00")), kDone);
  EXPECT_EQ(node_->Steps(), 1);
  EXPECT_TRUE(Eventually([] { return g_pdoCalls.load() > 0; }));
  // With no callback reading them, PDOs wait on the board: the first is the drive's ready.
  uint8_t node = 0, pdo = 0, data[8] = {};
  uint16_t length = 0;
  ASSERT_EQ(COP_ReadPDO(board_, &node, &pdo, &length, data), kDone);
  EXPECT_EQ(node, 3);
  EXPECT_EQ(pdo, 1);
  EXPECT_EQ(length, 6);
  // The bytes 0x21 and 0x02, low byte first, make the status word 0x0221.
  EXPECT_EQ(data[0] | data[1] << 8, 0x221);
  // Empties the queue so that the next read can show the answer for an empty one.
  while (COP_ReadPDO(board_, &node, &pdo, &length, data) == kDone) {
  }
  EXPECT_EQ(COP_ReadPDO(board_, &node, &pdo, &length, data), kNothingLeft);
  ASSERT_EQ(COP_EnterPreOperational(board_, 0), kDone);
  EXPECT_EQ(node_->State(), sim::canopen::NmtState::PreOperational);
  ASSERT_EQ(COP_ResetNode(board_, 3), kDone);
  uint8_t event[4] = {};
  EXPECT_TRUE(Eventually([&] { return COP_GetEvent(board_, event) == kDone; }));
  EXPECT_EQ(event[0], 1);  // a boot-up
  EXPECT_EQ(event[1], 3);
}

TEST_F(CopTest, SyncEmergenciesAndBrokenFrames) {
  int syncs = 0;
  // The listener holds a reference to the local count, so it must be detached before the test
  // returns. Its station number also serves as the sender of the broken frame.
  const int station =
      hub_->Attach([&](const sim::canopen::CanFrame& f) { syncs += f.id == 0x080; });
  EXPECT_EQ(COP_EnableSync(board_, 0, 3), kBadBoard);  // no SYNC defined
  ASSERT_EQ(COP_DefSyncObj(board_, 2, 1), kDone);
  ASSERT_EQ(COP_EnableSync(board_, 0, 3), kDone);
  EXPECT_TRUE(Eventually([&] { return syncs >= 3; }));
  const uint8_t detail[5] = {1, 2, 3, 4, 5};
  // An emergency is eight bytes: two of code, one of register, five of detail. Node 3 sends it
  // under 0x083, so the SYNC count for 0x080 is not touched.
  node_->SendEmergency(0x8130, 0x11, detail);
  uint8_t node = 0, reg = 0, data[5] = {};
  uint16_t code = 0;
  ASSERT_TRUE(
      Eventually([&] { return COP_GetEmergencyObj(board_, &node, &code, &reg, data) == kDone; }));
  EXPECT_EQ(node, 3);
  EXPECT_EQ(code, 0x8130);
  EXPECT_EQ(reg, 0x11);
  EXPECT_EQ(data[4], 5);
  sim::canopen::CanFrame broken;
  broken.id = 0x183;
  // The identifier is an ordinary PDO's; only the length, one over the limit of eight, makes the
  // board drop and count the frame.
  broken.length = 9;
  hub_->Send(station, broken);
  EXPECT_EQ(DroppedFrames(board_), 1);
  COP_ReleaseBoard(board_);
  board_ = 0;
  hub_->Detach(station);
}

// A start-up's frames as tshark's CANopen dissector reads them: NMT, SDO, SYNC and PDOs,
// none malformed.
TEST_F(CopTest, AStartUpDumpReadsAsCanopen) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  ASSERT_EQ(COP_CreatePDO(board_, 3, 1, 0, 1, 6, 0x183), kDone);
  ASSERT_EQ(COP_CreatePDO(board_, 3, 1, 1, 1, 2, 0x203), kDone);
  ASSERT_EQ(COP_SearchNode(board_, 3), kDone);
  uint8_t name[32];
  uint16_t length = sizeof name;
  uint32_t abortCode = 0;
  ASSERT_EQ(COP_ReadSDO(board_, 3, 1, 0, 0x1008, 0, &length, name, &abortCode), kDone);
  ASSERT_EQ(COP_StartNode(board_, 0), kDone);
  // Must follow the start: a pre-operational node takes no PDO, and the drive's own PDO has to be
  // in the log too.
  ASSERT_EQ(COP_WritePDO(board_, 3, 1, 2, reinterpret_cast<const uint8_t*>("\x06\x00")), kDone);
  ASSERT_EQ(COP_DefSyncObj(board_, 2, 1), kDone);
  ASSERT_EQ(COP_EnableSync(board_, 0, 3), kDone);
  // The capture is written from the hub's log, so a SYNC must be there before the board is
  // released.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& f : hub_->Log()) {
      if (f.frame.id == 0x080) return true;
    }
    return false;
  }));
  COP_ReleaseBoard(board_);
  board_ = 0;
  win32::testing::TempFolder folder;
  const std::string pcap = folder.File("startup.pcap");
  ASSERT_TRUE(hub_->WritePcap(pcap));
  const std::string out = folder.File("fields.txt");
  // The -d option has the CAN payload decoded as CANopen. Each frame gives one row: the function
  // code, a tab, then the malformed mark if there is one.
  const std::string command = "tshark -r " + pcap +
                              " -d can.subdissector,canopen -T fields -e canopen.function_code"
                              " -e _ws.malformed > " +
                              out + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, f) != nullptr) text += buffer;
  std::fclose(f);
  // One line a frame: its function code, and nothing in the malformed column.
  for (const char* kind :
       {"NMT 0x00000000\t\n", "SYNC 0x00000001\t\n", "PDO1 tx 0x00000003\t\n",
        "PDO1 rx 0x00000004\t\n", "SDO tx 0x0000000b\t\n", "SDO rx 0x0000000c\t\n"}) {
    // Cuts the label off at the first zero, so a label may not contain one. The function code is
    // the identifier shifted right by seven: 0x183 gives 3, 0x583 gives 0xb.
    const std::string line = std::strchr(kind, '0');
    EXPECT_NE(text.find(line), std::string::npos) << kind << " in\n" << text;
  }
  size_t lines = 0, plain = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
  // A row ending in tab and newline has an empty malformed column. Equal counts therefore mean
  // that no frame was marked.
  for (size_t at = 0; (at = text.find("\t\n", at)) != std::string::npos; ++at) ++plain;
  EXPECT_EQ(plain, lines) << text;
  // Empty output would pass the comparison above as zero equals zero; this rules it out.
  EXPECT_GT(lines, 8u);
}

}  // namespace
}  // namespace cop
