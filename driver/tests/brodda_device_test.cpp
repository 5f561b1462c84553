// The Brodda board on its simulated board: the node messages and the two rings, the node
// requests with their time-outs, the device's open and close with the nodes, its requests,
// and the channel polling around the tick with the enable sequence running across ticks.
#include "driver/boards/brodda_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/boards/brodda_nodes.h"
#include "driver/driver_state.h"
#include "driver/io_resolvers.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "driver/tests/fakes/recording_core.h"
#include "platform/wdm/io_memory.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"
#include "sim/brodda_board.h"

namespace {

using driver_testing::Answer;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;
using driver_testing::ReplyWord;
using driver_testing::RequestWords;
using Holder = win32::BoardTransportLock::Holder;

constexpr const char* kBroddaId = "PCI\\VEN_1556&DEV_2022";

constexpr uint32_t Code(BroddaCode code) { return static_cast<uint32_t>(code); }

// Packs 18 into the top byte, the unit into bits 16 to 23 and the number into the low word, so
// Channel(0, 1) is 0x12000001. Nothing is masked: a number above 0xFFFF would spill into the
// unit's bits.
uint32_t Channel(int unit, int number) {
  return (18u << 24) | (static_cast<uint32_t>(unit) << 16) | static_cast<uint32_t>(number);
}

// The period sits in bytes 4 and 5 and the other six stay zero: 1000 (0x3E8) becomes E8 03 there.
// The handler needs six bytes at least, which the short period row below tests with five.
std::vector<uint8_t> PeriodRequest(uint16_t period) {
  std::vector<uint8_t> in(8, 0);
  std::memcpy(in.data() + 4, &period, 2);
  return in;
}

// Copies the bytes, so the offset needs no alignment. There is no range check: offset + 4 must lie
// within the vector.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + offset, 4);
  return word;
}

// ---- messages ----

TEST(BroddaMessage, ItemsTypesAndLengths) {
  uint32_t m[16] = {};
  const brodda::NodeArg two[] = {brodda::Item(7, 0x11), brodda::Item(9, 0x22)};
  ASSERT_EQ(brodda::BuildNodeMessage(m, 16, 32, 0x7B, "%i%i", two), brodda::kOk);
  EXPECT_EQ(m[0], 0x207B0004u);  // opcode 32, code 0x7B, 1 + 1 + 2 words
  // Types are packed one byte each, four to a word, after the header; the copy lets the test look
  // at them singly. Two items fill bytes 4 and 5 and the rest of the type word is zero, then the
  // values follow in order.
  uint8_t bytes[16];
  std::memcpy(bytes, m, sizeof bytes);
  EXPECT_EQ(bytes[4], 7);
  EXPECT_EQ(bytes[5], 9);
  EXPECT_EQ(bytes[6], 0);
  EXPECT_EQ(m[2], 0x11u);
  EXPECT_EQ(m[3], 0x22u);

  ASSERT_EQ(brodda::BuildNodeMessage(m, 16, 32, 79, nullptr, {}), brodda::kOk);
  EXPECT_EQ(m[0], 0x204F0001u);  // the reset: the header alone
  ASSERT_EQ(brodda::BuildNodeMessage(m, 16, 32, 0x212, nullptr, {}), brodda::kOk);
  // Only the low byte 0x12 of the code fits its own field; the 2 above it joins opcode 0x20 and
  // makes 0x22.
  EXPECT_EQ(m[0] >> 16, 0x2212u);  // the code's high byte goes into the opcode

  // "%l": low then high, the high word's type with bit 2; "%s" type 0 words; "%r" raw, untyped.
  const uint32_t array[2] = {0xA, 0xB};
  const uint32_t raw[1] = {0xCC};
  // Sizes given to Words are in bytes, so 8 is two values and 4 is one. The long yields types 0x20
  // and 0x24, the array two zero types, and together they fill exactly one type word, 0x00002420.
  // The raw word adds no type.
  const brodda::NodeArg mixed[] = {brodda::Long(0x20, 1, 2), brodda::Words(array, 8),
                                   brodda::Words(raw, 4)};
  ASSERT_EQ(brodda::BuildNodeMessage(m, 16, 24, 1, "%l%s%r", mixed), brodda::kOk);
  EXPECT_EQ(m[0] & 0xFF, 1u + 1 + 4 + 1);
  EXPECT_EQ(m[1], 0x00002420u);
  EXPECT_EQ((std::vector<uint32_t>(m + 2, m + 7)), (std::vector<uint32_t>{1, 2, 0xA, 0xB, 0xCC}));

  // Opcode 0x2E types only its first two values: five values, one type word.
  const uint32_t five[5] = {1, 2, 3, 4, 5};
  const brodda::NodeArg fiveArgs[] = {brodda::Words(five, 20)};
  ASSERT_EQ(brodda::BuildNodeMessage(m, 16, 0x2E, 0, "%s", fiveArgs), brodda::kOk);
  // With a type byte for each of the five values a second type word would be needed and the length
  // would be 8; here it is 7.
  EXPECT_EQ(m[0] & 0xFF, 1u + 1 + 5);

  struct Bad {
    const char* name;
    const char* format;
    uint32_t size;
  };
  // All rows share this one argument. Its type 0x21 has a low bit set, which the long row depends
  // on, and being alone it is one too few for two items. The last row needs three words, header,
  // type and value, in a buffer of two.
  const brodda::NodeArg one[] = {brodda::Long(0x21, 1, 2)};
  const Bad bad[] = {{"unknown item", "%x", 16},
                     {"no percent", "i", 16},
                     {"too few arguments", "%i%i", 16},
                     {"long type with low bits", "%l", 16},
                     {"does not fit", "%i", 2}};
  for (const Bad& c : bad) {
    // The marker is set anew for each row, so a write made by one row cannot be mistaken for, or
    // hidden by, another's.
    SCOPED_TRACE(c.name);
    m[0] = 0xDEADBEEF;
    EXPECT_EQ(brodda::BuildNodeMessage(m, c.size, 32, 1, c.format, one), brodda::kBadArgument);
    EXPECT_EQ(m[0], 0xDEADBEEFu);  // nothing written
  }
}

// ---- the device on its board ----

class Brodda : public ::testing::Test {
 protected:
  // Nodes() is virtual and is asked here rather than in a constructor, where a derived fixture's
  // override would not yet be reached.
  void SetUp() override { Load(Nodes()); }
  virtual int Nodes() const { return 2; }
  void TearDown() override { CloseAll(); }

  // The board is shared between the test, which drives and inspects it, and the machine that loads
  // the driver for it. A failed ASSERT only leaves this helper, so a derived SetUp has to check
  // HasFatalFailure() before it uses the device.
  void Load(int nodes) {
    board = std::make_shared<sim::BroddaBoard>(nodes);
    const wdm::LoadReport report = machine.Load({ListedDevice(kBroddaId, board)});
    ASSERT_EQ(report.devicesStarted, 1u) << report.failures.front();
    device = machine.DeviceAs<BroddaDevice>("BroddaDevice0");
    ASSERT_NE(device, nullptr);
  }
  // Each handle is remembered, even one from a failed open, so that TearDown can close what a test
  // leaves open. The result is not checked here.
  win32::HANDLE Open() {
    handles.push_back(win32::CreateFile("\\\\.\\BroddaDevice0"));
    return handles.back();
  }
  // Clearing the list makes a second call harmless: tests that close early are followed by
  // TearDown, which then finds nothing to close.
  void CloseAll() {
    for (win32::HANDLE h : handles) win32::CloseHandle(h);
    handles.clear();
  }
  uint8_t* W() { return device->Window(); }
  // Gives a live view of the record of a channel on unit 0, so a test keeps the reference and sees
  // what later ticks store. Channel numbers start at 1 while nodes start at 0: Record(1) belongs
  // to node 0, Record(5) to node 4.
  BroddaChannelRecord& Record(int number) {
    return *reinterpret_cast<BroddaChannelRecord*>(ResolveIoPoint(Channel(0, number)));
  }
  // Stops at the first cycle whose interrupt the driver does not claim. The ASSERT leaves only
  // this helper; the calling test is marked failed but runs on.
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(board->Cycle());
  }
  // Requests of that opcode and code the board took, with their node masks.
  std::vector<sim::BroddaBoard::Request> Taken(uint32_t opcode, uint32_t code) {
    std::vector<sim::BroddaBoard::Request> out;
    // The header has the opcode in its top byte and the code's low byte below it: 0x207C0003 is
    // opcode 32, code 124. A code above 0xFF would match nothing here, since one byte is compared
    // with it.
    for (const auto& r : board->Requests()) {
      if ((r.words[0] >> 24) == opcode && ((r.words[0] >> 16) & 0xFF) == code) out.push_back(r);
    }
    return out;
  }

  // Interrupt time counts in units of 100 ns, so dividing by 10 gives microseconds.
  uint64_t Now() { return static_cast<uint64_t>(machine.Clock().InterruptTime() / 10); }

  // Members are destroyed in reverse order, so the machine goes while the core that records its
  // ticks still exists. Keep this one ahead of the machine.
  driver_testing::RecordingCore core;
  DriverMachine machine;
  std::shared_ptr<sim::BroddaBoard> board;
  BroddaDevice* device = nullptr;
  std::vector<win32::HANDLE> handles;
};

TEST_F(Brodda, TheRingsWrapAndPublishTheirIndexLast) {
  sim::WatchedWindow& w = board->Window();
  w.SetWord32(brodda::kCommandWrite, 510);
  w.SetWord32(brodda::kCommandRead, 510);
  // The board is kept from reading, so that the posted words and the index stay as the send left
  // them. Clearing the record makes it begin with the send's own writes.
  board->HoldCommands(-1);
  board->ClearWrites();
  uint32_t message[3];
  const brodda::NodeArg args[] = {brodda::Item(0, 1)};
  ASSERT_EQ(brodda::BuildNodeMessage(message, 3, 32, 124, "%i", args), brodda::kOk);
  ASSERT_EQ(brodda::SendNodeMessage(W(), message, brodda::NodeBit(33), 2000, nullptr), brodda::kOk);
  const std::vector<sim::RegisterWrite> writes = board->Writes();
  // Two words of node mask, three of message and one index: starting at 510, the five ring words
  // land at 510, 511, 0, 1 and 2, and the next free place is 3.
  ASSERT_EQ(writes.size(), 6u);
  const uint32_t ring = brodda::kCommandRing;
  // The order matters as much as the places. A reader may take everything up to the write index,
  // so an index published before the last word would hand over an unfinished message.
  const std::vector<uint32_t> offsets = {ring + 4 * 510, ring + 4 * 511, ring,
                                         ring + 4,       ring + 8,       brodda::kCommandWrite};
  for (size_t n = 0; n < writes.size(); ++n) EXPECT_EQ(writes[n].offset, offsets[n]) << n;
  EXPECT_EQ(writes[1].value, 2u);  // mask high word: node 33
  EXPECT_EQ(writes.back().value, 3u);

  // An answer across the end of the answer ring: read whole, the read index published.
  w.SetWord32(brodda::kAnswerRead, 511);
  // Two mask words, a header whose low byte gives 3 words, and two words of content. From 511 they
  // occupy 511, 0, 1, 2 and 3, which puts the write index at 4. The mask is returned apart from
  // the message.
  const uint32_t answer[] = {5, 0, 0x12008003u, 0, 0xAB};
  for (uint32_t n = 0; n < 5; ++n)
    w.SetWord32(brodda::kAnswerRing + 4 * ((511 + n) % 512), answer[n]);
  w.SetWord32(brodda::kAnswerWrite, 4);
  uint32_t got[8] = {};
  uint64_t mask = 0;
  ASSERT_EQ(brodda::ReceiveNodeAnswer(W(), got, 8, &mask, 2000, nullptr), brodda::kOk);
  EXPECT_EQ(mask, 5u);
  EXPECT_EQ(got[0], 0x12008003u);
  EXPECT_EQ(got[2], 0xABu);
  EXPECT_EQ(w.Word32(brodda::kAnswerRead), 4u);
}

TEST_F(Brodda, AFullRingWaitsUntilTheBoardReadsAndTimesOutAfter2000Ms) {
  sim::WatchedWindow& w = board->Window();
  w.SetWord32(brodda::kCommandRead, 0);
  // One word has to stay free because equal indexes mean an empty ring: 512 - 508 leaves 4, of
  // which 3 are usable.
  w.SetWord32(brodda::kCommandWrite, 508);         // 508 words in use: 3 free, one stays free
  const uint32_t message[] = {0x207C0003u, 0, 1};  // 3 words and the mask's 2 do not fit
  // The hold is a limited one here, so the send has to poll for a while and then finds room; -1
  // further down keeps the board back for good.
  board->HoldCommands(5);
  uint32_t elapsed = 0;
  EXPECT_EQ(brodda::SendNodeMessage(W(), message, 1, 2000, &elapsed), brodda::kOk);
  EXPECT_GE(elapsed, 2u);  // it waited for the board
  EXPECT_LT(elapsed, 2000u);

  // The send that succeeded moved both indexes, so the nearly full state has to be set up again.
  w.SetWord32(brodda::kCommandRead, 0);
  w.SetWord32(brodda::kCommandWrite, 508);
  board->HoldCommands(-1);
  // The elapsed time is in milliseconds, the clock in microseconds. The send gives up once it has
  // passed 2000 ms, and the whole wait has to end within 2100 ms.
  const uint64_t start = Now();
  EXPECT_EQ(brodda::SendNodeMessage(W(), message, 1, 2000, &elapsed), brodda::kTimeOut);
  EXPECT_GT(elapsed, 2000u);
  EXPECT_LT(Now() - start, 2'100'000u);
  EXPECT_EQ(w.Word32(brodda::kCommandWrite), 508u);  // nothing posted
  // No answer at all: the receive ends as well.
  brodda::DropNodeAnswers(W());  // the first send's
  // The ring had to be emptied first, since an answer to the successful send would end this
  // receive with kOk in place of the time-out.
  uint32_t got[4];
  uint64_t mask = 0;
  EXPECT_EQ(brodda::ReceiveNodeAnswer(W(), got, 4, &mask, 2000, &elapsed), brodda::kTimeOut);
}

TEST_F(Brodda, RequestsMatchTheirAnswerAndReportRefusalsAndBadArguments) {
  uint8_t* w = W();
  board->SetOffset(0, 77);
  // An answer for another node comes first: skipped, the read gets its own.
  board->AnswerOtherNodeFirst(brodda::NodeBit(1));
  uint32_t out[2] = {};
  ASSERT_EQ(brodda::ReadNodeParameter(w, 0, 0x43, 2, 0, out, 2000), brodda::kOk);
  EXPECT_EQ(out[0], 77u);
  const auto reads = Taken(18, 0);
  // One request only: the foreign answer was passed over while waiting, without posting the read
  // again.
  ASSERT_EQ(reads.size(), 1u);
  // The header is opcode 18, code 0, three words long; the type 0x43 fills the first type byte,
  // and the value is parameter 2 with bit 30 set.
  EXPECT_EQ(reads[0].words, (std::vector<uint32_t>{0x12000003u, 0x43, 0x40000002u}));

  ASSERT_EQ(brodda::WriteNodeParameter(w, brodda::NodeBit(1), 2, 61, 0, 36, 2000), brodda::kOk);
  EXPECT_EQ(board->Parameter(1, 61), 36u);
  // A refusal is an answer, so it comes back as kRefused and not as a time-out, and the node keeps
  // the 36 written before.
  board->SetRefuses(1, true);
  EXPECT_EQ(brodda::WriteNodeParameter(w, brodda::NodeBit(1), 2, 61, 0, 1, 2000), brodda::kRefused);
  EXPECT_EQ(board->Parameter(1, 61), 36u);
  // A node that is not there never answers: the request ends at its time-out.
  EXPECT_EQ(brodda::EnableNode(w, brodda::NodeBit(9), true), brodda::kTimeOut);

  uint32_t slot = 0;
  board->SetSlotsExhausted(true);
  EXPECT_EQ(brodda::MapNodeParameter(w, 0, 3, 7, 0, &slot, brodda::Direction::kInput, 2000),
            brodda::kNoSlot);
  board->SetSlotsExhausted(false);

  struct Bad {
    const char* name;
    int32_t result;
  };
  // The calls run while the table is being filled, so every result is in before the first check.
  // Each row spoils one argument of a request; 0x43, for instance, is a valid read type but as 3
  // plus bit 6 it cannot be mapped.
  const Bad bad[] = {
      {"write type 3", brodda::WriteNodeParameter(w, 1, 3, 1, 0, 0, 2000)},
      {"read type 0x44", brodda::ReadNodeParameter(w, 0, 0x44, 1, 0, out, 2000)},
      {"read node 64", brodda::ReadNodeParameter(w, 64, 0x43, 1, 0, out, 2000)},
      {"map type with bit 6",
       brodda::MapNodeParameter(w, 0, 0x43, 7, 0, &slot, brodda::Direction::kInput, 2000)},
      {"output not 450-457",
       brodda::MapNodeParameter(w, 0, 3, 449, 0, &slot, brodda::Direction::kOutput, 2000)},
      {"output subindex",
       brodda::MapNodeParameter(w, 0, 3, 450, 1, &slot, brodda::Direction::kOutput, 2000)},
      {"output type",
       brodda::MapNodeParameter(w, 0, 2, 450, 0, &slot, brodda::Direction::kOutput, 2000)},
  };
  for (const Bad& c : bad) EXPECT_EQ(c.result, brodda::kBadArgument) << c.name;
  // Counts the exhausted mapping too: no failed request may leave a slot taken.
  EXPECT_EQ(board->SlotsInUse(), 0u);
}

TEST_F(Brodda, TornCyclicReadsKeepTheirValue) {
  sim::WatchedWindow& w = board->Window();
  // Selects the first input area. Slot 5 is the word 20 bytes into it.
  w.SetWord32(brodda::kInputSelect, 1);  // A current
  w.SetWord32(brodda::kInputA + 4 * 5, 1234);
  uint32_t value = 0;
  EXPECT_EQ(brodda::ReadCyclic(W(), 5, &value), brodda::kOk);
  EXPECT_EQ(value, 1234u);
  // The hook changes the area's sequence word at the moment slot 5 is read, as a refresh by the
  // board would. The read then sees a different sequence than before it, reports kTorn and leaves
  // the caller's 1234 in place.
  w.OnRead([&](uint32_t offset, unsigned) {
    if (offset == brodda::kInputA + 4 * 5) w.SetWord32(brodda::kInputA, 99);  // board refreshes
  });
  EXPECT_EQ(brodda::ReadCyclic(W(), 5, &value), brodda::kTorn);
  EXPECT_EQ(value, 1234u);
  w.OnRead(nullptr);
  // Slot 0 is the sequence word; slots past the areas reach nothing.
  EXPECT_EQ(brodda::ReadCyclic(W(), 0, &value), brodda::kBadArgument);
  EXPECT_EQ(brodda::ReadCyclic(W(), 512, &value), brodda::kBadArgument);
  // Output goes to both areas, so the value is there whichever one is looked at; slot 3 is byte
  // offset 12.
  brodda::WriteCyclic(W(), 3, 0x55);
  EXPECT_EQ(w.Word32(brodda::kOutput1 + 12), 0x55u);
  EXPECT_EQ(w.Word32(brodda::kOutput2 + 12), 0x55u);
}

TEST_F(Brodda, OpenMapsEachPresentNodeAndTheWindowIntoTheCaller) {
  // Loading alone publishes the window, but the interrupt mask stays 0 until a period is set.
  EXPECT_EQ(machine.State().BroddaWindowAddress, board->Window().Bytes());
  EXPECT_EQ(machine.State().BroddaInterruptMask, 0u);
  // A stale answer in the ring before open is no answer of the open's read.
  sim::WatchedWindow& w = board->Window();
  // Shaped as a whole answer: bit 31 of the high mask word is node 63, and the header counts four
  // words. With the two mask words that makes the six which the indexes below present as unread.
  const uint32_t stale[] = {0, 0x80000000u, 0x12008004u, 0, 0xFFFF, 0};
  for (uint32_t n = 0; n < 6; ++n) w.SetWord32(brodda::kAnswerRing + 4 * n, stale[n]);
  w.SetWord32(brodda::kAnswerWrite, 6);
  w.SetWord32(brodda::kAnswerRead, 0);

  win32::HANDLE h = Open();
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(machine.State().BroddaPresentNodes, 3u);
  for (int node = 0; node < 2; ++node) {
    SCOPED_TRACE(node);
    std::vector<uint32_t> slots;
    // Four parameters are mapped for each node, eight slots for two nodes. A slot of 0 means not
    // mapped, as slot 0 holds the sequence word.
    for (uint16_t p : {7, 2, 60, 450}) slots.push_back(board->MappedSlot(node, p));
    for (uint32_t s : slots) EXPECT_NE(s, 0u);
    EXPECT_EQ(device->Channels().slotA[node], slots[0]);
    EXPECT_EQ(device->Channels().slotOut[node], slots[3]);
    EXPECT_EQ(board->Parameter(node, 220), 3u);
    EXPECT_EQ(board->Parameter(node, 221), 450u);
  }
  EXPECT_EQ(board->SlotsInUse(), 8u);
  EXPECT_EQ(Taken(32, 79).size(), 3u);  // the board's node and both nodes reset

  // 0x224C60: the open's mapping of the window; a non-zero first word leaves the answer alone.
  Answer a = Ioctl(h, Code(BroddaCode::MapBoard), RequestWords(0, 0), 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.returned, 8u);
  EXPECT_EQ(win32::ResolveMappedBytes(ReplyWord(a)).data(), board->Window().Bytes());
  EXPECT_EQ(ReplyWord(a), device->WindowUserAddress());
  a = Ioctl(h, Code(BroddaCode::MapBoard), RequestWords(1, 0x1234), 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.returned, 8u);
  EXPECT_EQ(ReplyWord(a), 0x1234u);
  // Kept to show that mapping again leaves no second live view: the earlier address must either
  // resolve to nothing or be the one returned now.
  const uint32_t before = device->WindowUserAddress();
  a = Ioctl(h, Code(BroddaCode::MapWindow), RequestWords(0, 0), 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(win32::ResolveMappedBytes(ReplyWord(a)).size(), sim::BroddaBoard::kWindowBytes);
  EXPECT_TRUE(win32::ResolveMappedBytes(before).empty() || before == ReplyWord(a));

  CloseAll();
  EXPECT_TRUE(win32::ResolveMappedBytes(device->WindowUserAddress()).empty());
  // Close disabled both nodes and gave every slot back.
  EXPECT_EQ(Taken(32, 124).size(), 2u);
  // Parameter 61 reads 1 after a disable; the enable sequence writes 36 to it.
  EXPECT_EQ(board->Parameter(0, 61), 1u);
  EXPECT_EQ(board->SlotsInUse(), 0u);
  EXPECT_EQ(board->MappedSlot(1, 450), 0u);
}

TEST_F(Brodda, RequestsAnswerWithinTheWindowAndRefuseShortBuffers) {
  win32::HANDLE h = Open();
  // Each word carries its own distance from 0x9000, so a wrong offset in the copy shows in the
  // value.
  for (uint32_t n = 0; n < 0x2000; n += 4) board->Window().SetWord32(0x9000 + n, 0xB0000000u + n);
  std::vector<uint8_t> in(8, 0);
  const uint32_t offset = 0x9000;
  // More than one reply carries: the copy stops at 512 bytes, which with the 8 bytes in front
  // makes 520. The last word copied is number 508 = 0x1FC. The buffer and the window both go on
  // beyond it, so the zero after it shows the limit and not the end of the data.
  const uint32_t count = 1000;
  std::memcpy(in.data(), &offset, 4);
  std::memcpy(in.data() + 4, &count, 4);
  Answer a = Ioctl(h, Code(BroddaCode::ReadBlock), in, 8 + 1000);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.returned, 520u);
  EXPECT_EQ(Word(a.out, 8 + 508), 0xB00001FCu);
  EXPECT_EQ(Word(a.out, 8 + 512), 0u);

  // The second request word is 0x77 so that a reply of 0 must have been written, not merely left
  // over.
  a = Ioctl(h, Code(BroddaCode::ReadCounter), RequestWords(0, 0x77), 8);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(ReplyWord(a), 0u);
  a = Ioctl(h, Code(BroddaCode::WriteRegister), RequestWords(0x1C00, 0x5A), 0);
  ASSERT_TRUE(a.ok);
  a = Ioctl(h, Code(BroddaCode::ReadRegister), RequestWords(0x1C00, 0), 8);
  EXPECT_EQ(ReplyWord(a), 0x5Au);

  struct Bad {
    const char* name;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t out;
  };
  // Starts inside the window but ends at 0x10008, beyond its 0x10000 bytes, so checking the start
  // alone would let it through.
  const std::vector<uint8_t> past = RequestWords(0xFFF8, 16);
  const Bad bad[] = {
      {"register past the window", Code(BroddaCode::ReadRegister), RequestWords(0x10000, 0), 8},
      {"register unaligned", Code(BroddaCode::WriteRegister), RequestWords(0x1C01, 1), 0},
      {"block past the window", Code(BroddaCode::ReadBlock), past, 24},
      {"short reply", Code(BroddaCode::ReadCounter), RequestWords(0, 0), 7},
      {"short period", Code(BroddaCode::StartTick), std::vector<uint8_t>(5, 0), 0},
      {"short board word", Code(BroddaCode::ReadBoardWord), std::vector<uint8_t>(4, 0), 8},
      {"unknown code", 0x224858, RequestWords(0, 0), 8},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    a = Ioctl(h, c.code, c.in, c.out);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.returned, 0u);
  }
  // The register still has the value from before the table, so the unaligned write of 1 touched
  // nothing.
  EXPECT_EQ(board->Window().Word32(0x1C00), 0x5Au);
}

// The period is in microseconds and the divider counts steps of 100: 1000 gives 10. Anything below
// 100 would come to a divider of 0.
TEST_F(Brodda, ThePeriodProgramsTheDividerAndAPeriodBelow100IsRefused) {
  win32::HANDLE h = Open();
  ASSERT_TRUE(Ioctl(h, Code(BroddaCode::StartTick), PeriodRequest(1000), 0).ok);
  sim::WatchedWindow& w = board->Window();
  EXPECT_EQ(w.Word32(brodda::kDivider), 10u);
  EXPECT_EQ(w.Word32(brodda::kTickEnable0), 0xFu);
  EXPECT_EQ(w.Word32(brodda::kTickEnable1), 0xFu);
  EXPECT_EQ(w.Word32(brodda::kInterruptEnable), 1u);
  EXPECT_EQ(machine.State().BroddaInterruptMask, 1u);
  EXPECT_EQ(ReplyWord(Ioctl(h, Code(BroddaCode::ReadPeriod), RequestWords(0, 0), 8)), 1000u);

  for (uint16_t period : {0, 99}) {
    SCOPED_TRACE(period);
    EXPECT_FALSE(Ioctl(h, Code(BroddaCode::StartTick), PeriodRequest(period), 0).ok);
    EXPECT_EQ(w.Word32(brodda::kDivider), 10u);  // the tick as it was
    EXPECT_EQ(device->CyclePeriod(), 1000u);
  }
  // Counts from here, so the three ticks show that the refused periods left the running tick
  // alive.
  const int ticks = core.Ticks();
  Cycles(3);
  EXPECT_EQ(core.Ticks(), ticks + 3);
}

TEST_F(Brodda, TheInterruptIsTheBoardsOnlyWithItsMaskAndStatus) {
  win32::HANDLE h = Open();
  EXPECT_FALSE(board->Cycle());  // no period yet: mask 0, not the board's
  EXPECT_EQ(core.Ticks(), 0);
  ASSERT_TRUE(Ioctl(h, Code(BroddaCode::StartTick), PeriodRequest(500), 0).ok);
  Cycles(2);
  EXPECT_EQ(core.Ticks(), 2);
  // Equal to the number of ticks: both ran while the core's mutex was held.
  EXPECT_EQ(core.TicksInCoreMutex(), 2);
  // The routine's read cleared the status.
  EXPECT_EQ(wdm::READ_REGISTER_ULONG(
                reinterpret_cast<volatile uint32_t*>(W() + brodda::kInterruptStatus)),
            0u);
  // Closing stops the tick: the board raises no more.
  CloseAll();
  EXPECT_EQ(board->Window().Word32(brodda::kInterruptEnable), 0u);
  EXPECT_EQ(board->Window().Word32(brodda::kDivider), 0u);
  EXPECT_EQ(machine.State().BroddaInterruptMask, 0u);
  EXPECT_FALSE(board->Cycle());
  EXPECT_EQ(core.Ticks(), 2);
}

// This board raises its interrupt from the kernel clock by itself, so no test code calls Cycle().
// A period of 1000 microseconds gives ten ticks in 10 ms, and after the close advancing the clock
// adds none.
TEST(BroddaPeriodic, TheTickRunsOnTheKernelClockAtTheDivider) {
  driver_testing::RecordingCore core;
  DriverMachine machine;
  auto board = std::make_shared<sim::BroddaBoard>(1, true);
  ASSERT_EQ(machine.Load({ListedDevice(kBroddaId, board)}).devicesStarted, 1u);
  const win32::HANDLE h = win32::CreateFile("\\\\.\\BroddaDevice0");
  ASSERT_TRUE(Ioctl(h, Code(BroddaCode::StartTick), PeriodRequest(1000), 0).ok);
  machine.Clock().AdvanceMs(10);
  EXPECT_EQ(core.Ticks(), 10);
  win32::CloseHandle(h);
  machine.Clock().AdvanceMs(10);
  EXPECT_EQ(core.Ticks(), 10);
}

class BroddaNoNodes : public Brodda {
 protected:
  int Nodes() const override { return 0; }
};

TEST_F(BroddaNoNodes, ClosingWithNoNodePresentOnlyStopsTheTick) {
  win32::HANDLE h = Open();
  EXPECT_EQ(machine.State().BroddaPresentNodes, 0u);
  ASSERT_TRUE(Ioctl(h, Code(BroddaCode::StartTick), PeriodRequest(1000), 0).ok);
  // Emptied after the tick was started, so that what is recorded from here on belongs to the
  // close.
  board->ClearRequests();
  board->ClearWrites();
  CloseAll();
  EXPECT_TRUE(board->Requests().empty());
  // Compared as a sequence, so the order counts too: the interrupt is switched off before the
  // divider is cleared.
  std::vector<uint32_t> offsets;
  for (const auto& write : board->Writes()) offsets.push_back(write.offset);
  // The frame's exchange area is the driver's memory; on the board only the tick's registers.
  EXPECT_EQ(offsets,
            (std::vector<uint32_t>{brodda::kInterruptEnable, brodda::kRunning, brodda::kDivider}));
  EXPECT_EQ(board->Window().Word32(brodda::kInterruptEnable), 0u);
}

// ---- the channels around the tick ----

class BroddaChannels : public Brodda {
 protected:
  // The base's ASSERT returns only from the base's SetUp, so a failed load has to be caught here
  // before the null device is used. Every test of this fixture starts with a 1 ms tick.
  void SetUp() override {
    Brodda::SetUp();
    if (HasFatalFailure()) return;
    handle = Open();
    ASSERT_TRUE(Ioctl(handle, Code(BroddaCode::StartTick), PeriodRequest(1000), 0).ok);
  }
  uint32_t Sequence(int channel) { return device->Channels().sequence[channel]; }
  // Cycles until the channel's sequence reaches the state; the states it passed, in order.
  // No cycle may move the clock: nothing waits inside the interrupt.
  std::vector<uint32_t> RunTo(int channel, uint32_t state, int most = 60) {
    // States are noted after each cycle and repeats are merged. The starting state therefore
    // appears only if the first cycle does not leave it, and a state entered and left within one
    // cycle is not seen. If the target is already reached, the list is empty.
    std::vector<uint32_t> passed;
    for (int n = 0; n < most && Sequence(channel) != state; ++n) {
      const uint64_t before = Now();
      // An unclaimed interrupt or the limit of cycles ends the run short of the target, which the
      // caller notices by the list.
      if (!board->Cycle()) break;
      EXPECT_EQ(Now(), before) << "a wait inside the interrupt";
      if (passed.empty() || passed.back() != Sequence(channel)) passed.push_back(Sequence(channel));
    }
    return passed;
  }
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(BroddaChannels, TheFirstPassTakesTheStartPositionAndTheReadyBitFollowsParameter60) {
  BroddaChannelRecord& x = Record(1);
  board->SetOffset(0, 40);
  board->Model(0).SetTravel(1000);
  Cycles(1);
  EXPECT_EQ(x.valueA, 1000);
  EXPECT_EQ(x.valueB, 40);
  EXPECT_NE(x.flags & BroddaChannelRecord::kStartTaken, 0);
  const int32_t start = x.startPosition;
  // The start position is the sum of the two values read: travel 1000 plus offset 40.
  EXPECT_EQ(start, 1040);
  EXPECT_NE(x.status & BroddaChannelRecord::kNodeReady, 0);

  // Later passes keep the start position; 0x224804 with the channel takes a new one.
  x.flags = 0;
  // A second capture would now give 2040, so an unchanged 1040 proves that none was made.
  board->Model(0).SetTravel(2000);
  Cycles(2);
  EXPECT_EQ(x.startPosition, start);
  EXPECT_EQ(x.flags & BroddaChannelRecord::kStartTaken, 0);
  std::vector<uint8_t> in(8, 0);
  // The first request word is the channel number; the next tick takes 2000 + 40 as its new start.
  const uint32_t selector = 1;
  std::memcpy(in.data(), &selector, 4);
  ASSERT_TRUE(Ioctl(handle, Code(BroddaCode::SetRequestWord), in, 0).ok);
  Cycles(1);
  EXPECT_EQ(x.startPosition, 2040);
  EXPECT_NE(x.flags & BroddaChannelRecord::kStartTaken, 0);

  board->SetFault(0, true);
  Cycles(2);
  EXPECT_EQ(x.status & BroddaChannelRecord::kNodeReady, 0);
  board->SetFault(0, false);
  Cycles(2);
  EXPECT_NE(x.status & BroddaChannelRecord::kNodeReady, 0);
  // Every tick clears the board's polled word while channels are declared.
  device->Cells().polledWord = 5;
  Cycles(1);
  EXPECT_EQ(ReplyWord(Ioctl(handle, Code(BroddaCode::ReadBoardWord), RequestWords(0, 0), 8)), 0u);
}

TEST_F(BroddaChannels, AnAbsentNodesChannelLosesItsReadyBitEveryTickAndTakesNoOutput) {
  BroddaChannelRecord& far = Record(5);  // node 4: not on the board
  far.status = 0xFF;
  // A value used nowhere else, so it can be searched for in the output areas afterwards.
  far.command = 321;
  BroddaChannelRecord& x = Record(1);
  x.command = 123;
  Cycles(1);
  // Only bit 7, the ready bit, is cleared from 0xFF. Setting the status again and repeating shows
  // that this happens on later ticks as well.
  EXPECT_EQ(far.status, 0x7F);
  far.status = 0xFF;
  Cycles(1);
  EXPECT_EQ(far.status, 0x7F);
  // The present node's output slot has its command in both areas; nothing else was written.
  const uint32_t slot = device->Channels().slotOut[0];
  EXPECT_EQ(board->Window().Word32(brodda::kOutput1 + 4 * slot), 123u);
  EXPECT_EQ(board->Window().Word32(brodda::kOutput2 + 4 * slot), 123u);
  // Goes through 0xC00 bytes of output from the first area on, leaving out only the present node's
  // slot, to find the absent node's command wherever it might have been written.
  for (uint32_t n = 0; n < 0xC00; n += 4) {
    const uint32_t v = board->Window().Word32(brodda::kOutput1 + n);
    if (n != 4 * slot) EXPECT_NE(v, 321u) << n;
  }
  EXPECT_EQ(far.valueA, 0);
}

TEST_F(BroddaChannels, TheEnableSequenceRunsAcrossTicksWithAnswersThreeTicksLate) {
  // With late answers a request cannot finish in the tick that posts it, so the sequence has to
  // keep its place between interrupts.
  board->SetAnswerDelay(3);
  BroddaChannelRecord& x = Record(1);
  board->ClearRequests();
  x.control |= BroddaChannelRecord::kEnableRequest;
  EXPECT_EQ(RunTo(1, brodda::kSeqOn), (std::vector<uint32_t>{0, 1, 50, 51, 150}));
  EXPECT_TRUE(board->Enabled(0));
  EXPECT_EQ(board->Parameter(0, 61), 36u);
  const auto enables = Taken(32, 124);
  // The ticks spent waiting did not post the enable again. Mask 1 addresses node 0 alone.
  ASSERT_EQ(enables.size(), 1u);
  EXPECT_EQ(enables[0].mask, 1u);
  EXPECT_EQ(machine.State().BroddaTransport.HeldBy(), Holder::kNone);
  // The end of the sequence takes a new start position.
  Cycles(1);
  EXPECT_NE(x.flags & BroddaChannelRecord::kStartTaken, 0);
  // The node is a position drive: it stands at its enable's position plus the command.
  x.command = 250;
  Cycles(3);
  EXPECT_EQ(x.valueA, x.startPosition + 250);

  // Clears just the request bit and keeps the rest of the control byte. The sequence then runs
  // down from 150, through 151, to off.
  x.control &= static_cast<uint8_t>(~BroddaChannelRecord::kEnableRequest);
  EXPECT_EQ(RunTo(1, brodda::kSeqOff), (std::vector<uint32_t>{150, 151, 0}));
  EXPECT_FALSE(board->Enabled(0));
  EXPECT_EQ(board->Parameter(0, 61), 1u);
}

TEST_F(BroddaChannels, TheSequenceWaitsForTheRingsAndASilentNodeEndsAfter2000MsOfTicks) {
  // Channel 2 belongs to node 1, the one that is made to disappear below.
  BroddaChannelRecord& x = Record(2);
  // Another side holds the rings: nothing is posted until it gives them back.
  ASSERT_TRUE(machine.State().BroddaTransport.TryTake(Holder::kServer));
  board->ClearRequests();
  x.control |= BroddaChannelRecord::kEnableRequest;
  Cycles(5);
  EXPECT_TRUE(board->Requests().empty());
  EXPECT_EQ(Sequence(2), brodda::kSeqOff);
  machine.State().BroddaTransport.Give(Holder::kServer);

  // The node stops answering: the request runs out after 2000 ticks of 1 ms, then goes on.
  board->SetPresent(1, false);
  Cycles(1);
  EXPECT_EQ(Taken(32, 124).size(), 1u);
  // The rings stay taken by the interrupt side for as long as its request is open, across all the
  // ticks in between.
  EXPECT_EQ(machine.State().BroddaTransport.HeldBy(), Holder::kDriverInterrupt);
  // The time-out is counted in ticks: after 1 + 1990 ms the request is still waiting, and the 20
  // that follow bring it to 2011, past 2000. The sequence then moves on and gives the rings back.
  Cycles(1990);
  EXPECT_EQ(Sequence(2), brodda::kSeqOff);
  Cycles(20);
  EXPECT_EQ(Sequence(2), brodda::kSeqAwaitEnabled);
  EXPECT_EQ(machine.State().BroddaTransport.HeldBy(), Holder::kNone);
}

}  // namespace
