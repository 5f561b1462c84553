// The acyclic transport on the in-process link and a manual clock: frames filled and split,
// the pool's bound, resends and their end, overtaken frames, short answers, and answers that
// match nothing or are cut short, which must leave every pending frame as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modules/ethercat/config/eni_reader.h"
#include "modules/ethercat/execute/ec_transport.h"
#include "sim/ethercat/ec_segment.h"

namespace {

using namespace ethercat;
using sim::ethercat::Frame;

// One report from the transport, kept by value so that a test can inspect it after the callback
// has returned. The transport's result code is stored unchanged: 0 for a datagram that was
// answered, one of the kErr codes otherwise.
struct Event {
  std::string who;  // "master" or the slave's name
  int result = 0;
  std::uint32_t tag = 0;
  std::uint16_t workingCounter = 0;
  std::vector<std::uint8_t> data;
};

// Stands in for the transport's real client. All three callbacks append to one list, so the order
// of reports is kept across masters and slaves, and the tests about overtaken, short and
// unanswered frames can check order as well as content.
class Recorder : public EcTransportClient {
 public:
  void SlaveInitCmd(EcSlaveExecute& slave, int result, std::uint32_t tag,
                    const EcDatagramView* d) override {
    Record(slave.name, result, tag, d);
  }
  // The prefix keeps a mailbox report apart from an init command report of the same slave, since
  // both end up in the same list.
  void SlaveMailbox(EcSlaveExecute& slave, int result, std::uint32_t tag,
                    const EcDatagramView* d) override {
    Record(std::string("mailbox ") + slave.name, result, tag, d);
  }
  // Datagrams queued with a null slave are reported here, which is why the tests expect "master"
  // for them whatever station the datagram was addressed to.
  void MasterInitCmd(EcMasterExecute&, int result, std::uint32_t tag,
                     const EcDatagramView* d) override {
    Record("master", result, tag, d);
  }
  std::vector<Event> events;

 private:
  void Record(std::string who, int result, std::uint32_t tag, const EcDatagramView* d) {
    Event e{std::move(who), result, tag, 0, {}};
    // Without a datagram view the event keeps a working counter of 0 and empty data. With one, the
    // bytes are copied, because the view only points at data it does not own.
    if (d) {
      e.workingCounter = d->workingCounter;
      e.data.assign(d->data, d->data + d->length);
    }
    events.push_back(std::move(e));
  }
};

// Drives the transport directly, with no state machine above it: a test queues datagrams, moves
// frames by hand or with Tick, and reads the outcome from client_. Time passes only through
// manual_, so the resend limits can be hit to the millisecond.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = LoadEniConf(std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml");
    ASSERT_NE(config_, nullptr);
    device_ = CreateDeviceExecute();
    ASSERT_EQ(CopyDeviceConfToExecute(*config_, device_, clock_), 1);
    // No init commands run in this fixture, so the simulated slaves are given their station
    // addresses by hand. Without them a read addressed to station 1002 would find no slave.
    segment_.Slave(0).SetWord(sim::ethercat::kRegStationAddress, 1001);
    segment_.Slave(1).SetWord(sim::ethercat::kRegStationAddress, 1002);
  }
  void TearDown() override { DeleteDeviceExecute(device_); }

  EcMasterExecute& Master() { return *device_->master; }
  // The master's own record of the slave, used as the owner of a datagram. The simulated device at
  // the same position is segment_.Slave(i).
  EcSlaveExecute* Slave(int i) { return Master().slaves[i]; }

  // What the send queue holds, taken off it.
  std::vector<Frame> TakeSent() {
    std::vector<Frame> frames;
    EcFrameEntry e;
    while (device_->sendQueue->Pop(e)) {
      // The bytes are copied before the free. An entry taken off the queue belongs to the taker,
      // and it is e.buffer, the start of the allocation, that must be freed, not e.data.
      frames.emplace_back(e.data, e.data + e.length);
      std::free(e.buffer);
    }
    return frames;
  }
  // One answer handed to the master as the receive filter does: in a buffer of its exact
  // size, so a read past it is caught.
  void Receive(const Frame& frame) {
    // An empty frame still gets one byte, since malloc(0) may return null. The buffer goes to the
    // master with the push and is not freed here. The assertion below leaves only this helper when
    // it fails, not the calling test.
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(frame.size() ? frame.size() : 1));
    if (!frame.empty()) std::memcpy(buffer, frame.data(), frame.size());
    ASSERT_TRUE(
        Master().receivedFrames.Push({buffer, buffer, static_cast<std::uint32_t>(frame.size())}));
  }
  // One device tick: the answers received, the tick work, the send queue onto the link.
  void Tick() {
    Frame answer;
    while (link_.Receive(answer)) Receive(answer);
    // Answers are pushed before the tick work so that it handles them in this tick. Frames go onto
    // the link after it, so their answers are read by the next Tick at the earliest: a plain
    // exchange takes two calls.
    transport_.TickWork(Master(), tick_++);
    for (const Frame& f : TakeSent()) link_.Send(f.data(), f.size());
  }
  std::size_t Pending() {
    std::size_t n = 0;
    // The list is circular and its head carries no frame, so the walk ends on coming back to the
    // head. An empty list has a head that points to itself and gives 0.
    for (EcListHead* p = Master().acyclicPending.next; p != &Master().acyclicPending; p = p->next)
      ++n;
    return n;
  }
  static std::size_t DatagramCount(const Frame& frame) {
    // The view array and the bound passed to the parser are the same constant, the most datagrams
    // that one frame may have owners for, so a full frame can still be counted.
    EcDatagramView views[kAcyclicOwners];
    std::size_t count = 0;
    EXPECT_TRUE(ParseEtherCatFrame(frame.data(), frame.size(), views, kAcyclicOwners, count));
    return count;
  }

  // The order of these members matters: clock_ is built on manual_, transport_ on clock_ and
  // client_, and link_ on segment_, and members are initialised in the order they are declared.
  win32::ManualClock manual_;
  EcClock clock_{manual_};
  Recorder client_;
  EcTransport transport_{clock_, client_};
  DevicePtr config_;
  EcDeviceExecute* device_ = nullptr;
  sim::ethercat::Segment segment_{2};
  sim::ethercat::FakeLink link_{segment_};
  std::uint32_t tick_ = 0;
};

// EtherCAT command codes. BRD reads from all slaves, and each one adds to the working counter.
// APWR addresses a slave by its position. FPRD addresses it by its configured station address.
constexpr std::uint8_t kBRD = 7, kAPWR = 2, kFPRD = 4;

TEST_F(Transport, FramesFillUpAndSplit) {
  // Here the number of datagrams forces the split, not the size. A datagram with one data byte
  // takes 13 bytes (10 of header, 1 of data, 2 of working counter), so all 51 need 663 bytes, well
  // below the limit of a frame.
  for (int i = 0; i < 51; ++i) {
    ASSERT_EQ(transport_.Queue(Master(), nullptr, i, kBRD, 0, 0x0130, 1), 0) << i;
  }
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  std::vector<Frame> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(DatagramCount(sent[0]), 50u);
  EXPECT_EQ(DatagramCount(sent[1]), 1u);
  EXPECT_EQ(sent[0][16 + 1], 0x80);  // the frame's index on its first datagram
  EXPECT_EQ(sent[1][16 + 1], 0x81);

  // 1484 data bytes fit an empty frame (1498 bytes of EtherCAT payload with its header);
  // nothing more fits beside them; 1485 are refused.
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 1, kBRD, 0, 0x1000, 1484), 0);
  // The refusal must not disturb the frame being filled: the two datagrams accepted around it
  // still go out as exactly two frames.
  EXPECT_EQ(transport_.Queue(Master(), nullptr, 2, kBRD, 0, 0x1000, 1485), kErrDatagramTooLong);
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 3, kBRD, 0, 0x1000, 1), 0);
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 14u + 1498);
  // The low 11 bits of the little-endian word after the Ethernet header are the length of the
  // datagrams: 10 + 1484 + 2 = 1496. The word's own 2 bytes bring the payload to 1498.
  EXPECT_EQ((sent[0][14] | sent[0][15] << 8) & 0x7FF, 1496);
  EXPECT_EQ(DatagramCount(sent[0]), 1u);
  EXPECT_EQ(DatagramCount(sent[1]), 1u);
}

TEST_F(Transport, FortyPendingFramesRefuseTheNextDatagramUntilOneReturns) {
  for (int i = 0; i < 40; ++i) {
    // Sending after each single datagram closes the frame, so 40 datagrams occupy 40 frames
    // instead of sharing one.
    ASSERT_EQ(transport_.Queue(Master(), nullptr, i, kBRD, 0, 0x0130, 2), 0);
    ASSERT_EQ(transport_.SendFilling(Master()), 0);
  }
  const std::vector<Frame> sent = TakeSent();
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_EQ(transport_.Queue(Master(), nullptr, 40, kBRD, 0, 0x0130, 2), kErrNoFreeFrame);
  // The answer to the first frame frees it.
  for (const Frame& answer : segment_.Process(sent[0].data(), sent[0].size())) Receive(answer);
  transport_.TickWork(Master(), 0);
  EXPECT_EQ(transport_.Queue(Master(), nullptr, 40, kBRD, 0, 0x0130, 2), 0);
}

TEST_F(Transport, RegisterCommandsOfTwoSlaves) {
  const std::uint8_t stations[][2] = {{0xE9, 0x03}, {0xEA, 0x03}};  // 1001, 1002
  // The addresses set by the fixture are cleared first, so that finding 1001 and 1002 at the end
  // proves the two writes were carried out.
  segment_.Slave(0).SetWord(sim::ethercat::kRegStationAddress, 0);
  segment_.Slave(1).SetWord(sim::ethercat::kRegStationAddress, 0);
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 1, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.Queue(Master(), Slave(0), 2, kAPWR, 0, 0x0010, 2, stations[0]), 0);
  // A position address is counted up by each slave it passes, and the slave that sees 0 executes
  // the command. 0xFFFF reaches the first slave as -1 and the second as 0, so this write lands on
  // the second slave only.
  ASSERT_EQ(transport_.Queue(Master(), Slave(1), 3, kAPWR, 0xFFFF, 0x0010, 2, stations[1]), 0);
  Tick();  // sent
  Tick();  // answered
  ASSERT_EQ(client_.events.size(), 3u);
  EXPECT_EQ(client_.events[0].who, "master");
  EXPECT_EQ(client_.events[0].workingCounter, 2);
  EXPECT_EQ(client_.events[1].workingCounter, 1);
  EXPECT_EQ(client_.events[2].workingCounter, 1);
  EXPECT_EQ(segment_.Slave(0).Word(sim::ethercat::kRegStationAddress), 1001);
  EXPECT_EQ(segment_.Slave(1).Word(sim::ethercat::kRegStationAddress), 1002);

  ASSERT_EQ(transport_.Queue(Master(), Slave(1), 4, kFPRD, 1002, 0x0010, 2), 0);
  Tick();
  Tick();
  ASSERT_EQ(client_.events.size(), 4u);
  EXPECT_EQ(client_.events[3].who, "Drive 2");
  EXPECT_EQ(client_.events[3].result, 0);
  EXPECT_EQ(client_.events[3].workingCounter, 1);
  EXPECT_EQ(client_.events[3].data, (std::vector<std::uint8_t>{0xEA, 0x03}));
}

TEST_F(Transport, AnUnansweredFrameIsResentTwiceThenFailsEveryDatagram) {
  // Three losses cover the first send and both resends, so no answer ever arrives for this frame.
  // The segment counts frames it drops too, which makes FramesSeen a count of sends.
  segment_.Faults().drop = 3;
  ASSERT_EQ(transport_.Queue(Master(), Slave(0), 0x0001, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 0x0002, kBRD, 0, 0x0130, 2), 0);
  Tick();
  EXPECT_EQ(segment_.FramesSeen(), 1u);
  // The limit is more than 200 ms since the last send, not 200 itself. At 200 nothing happens, at
  // 201 comes the first resend, and the wait starts anew: 200 more is too early, 1 more gives the
  // second resend. After another 201 nothing is sent and both owners are told.
  const struct {
    std::uint64_t advance;
    std::size_t seen;
    std::size_t events;
  } steps[] = {{200, 1, 0}, {1, 2, 0}, {200, 2, 0}, {1, 3, 0}, {201, 3, 2}};
  for (const auto& s : steps) {
    manual_.Advance(s.advance);
    Tick();
    EXPECT_EQ(segment_.FramesSeen(), s.seen) << s.advance;
    EXPECT_EQ(client_.events.size(), s.events) << s.advance;
  }
  ASSERT_EQ(client_.events.size(), 2u);
  EXPECT_EQ(client_.events[0].who, "Term 1 (EL1008)");
  EXPECT_EQ(client_.events[0].result, kErrNoAnswer);
  EXPECT_EQ(client_.events[1].who, "master");
  EXPECT_EQ(client_.events[1].result, kErrNoAnswer);
  EXPECT_EQ(Pending(), 0u);

  // An answer dropped once is resent after 200 ms and completes.
  segment_.Faults().drop = 1;
  ASSERT_EQ(transport_.Queue(Master(), Slave(1), 0x0003, kBRD, 0, 0x0130, 2), 0);
  Tick();
  // The first Tick sent the frame and lost it, the next one resends it, and the last one reads the
  // answer. The count of 2 shows that both slaves handled the resent broadcast.
  manual_.Advance(201);
  Tick();
  Tick();
  ASSERT_EQ(client_.events.size(), 3u);
  EXPECT_EQ(client_.events[2].result, 0);
  EXPECT_EQ(client_.events[2].workingCounter, 2);
}

TEST_F(Transport, AnAnswerToTheSecondPendingFrameOvertakesTheFirst) {
  ASSERT_EQ(transport_.Queue(Master(), Slave(0), 1, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 2, kBRD, 0, 0x0130, 2), 0);
  // Closes the first frame with two owners in it, so that the third datagram starts a second
  // frame. Both owners of the first must then be told when the second is answered, although no
  // time has passed.
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  ASSERT_EQ(transport_.Queue(Master(), Slave(1), 3, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  const std::vector<Frame> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  for (const Frame& answer : segment_.Process(sent[1].data(), sent[1].size())) Receive(answer);
  transport_.TickWork(Master(), 0);
  ASSERT_EQ(client_.events.size(), 3u);
  EXPECT_EQ(client_.events[0].result, kErrOvertaken);
  EXPECT_EQ(client_.events[0].who, "Term 1 (EL1008)");
  EXPECT_EQ(client_.events[1].result, kErrOvertaken);
  EXPECT_EQ(client_.events[1].who, "master");
  EXPECT_EQ(client_.events[2].result, 0);
  EXPECT_EQ(client_.events[2].who, "Drive 2");
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(Transport, AShortAnswerFailsTheDatagramsItLacks) {
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 1, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.Queue(Master(), Slave(0), 2, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.Queue(Master(), nullptr, 3, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  // The length given is 16 bytes of headers plus three datagrams of 14 bytes (10 of header, 2 of
  // data, 2 of working counter), 58 in all. The temporary vector from TakeSent lives until the end
  // of this statement, so the pointer into it stays valid during the call.
  Frame answer = segment_.Process(TakeSent()[0].data(), 16 + 3 * 14)[0];
  // Only the first datagram comes back.
  answer[16 + 7] &= 0x7F;
  // With the flag for a following datagram cleared, the length word is rewritten to match: 14
  // bytes of datagrams, with type 1 in the top four bits. The frame is then well formed, and is
  // judged short rather than malformed.
  answer[14] = 14;
  answer[15] = 0x10;
  answer.resize(16 + 14);
  Receive(answer);
  transport_.TickWork(Master(), 0);
  ASSERT_EQ(client_.events.size(), 3u);
  EXPECT_EQ(client_.events[0].result, 0);
  EXPECT_EQ(client_.events[1].result, kErrShortAnswer);
  EXPECT_EQ(client_.events[1].who, "Term 1 (EL1008)");
  EXPECT_EQ(client_.events[2].result, kErrShortAnswer);
  EXPECT_EQ(client_.events[2].who, "master");
}

TEST_F(Transport, AnswersThatMatchNothingOrAreBrokenLeaveEveryFramePending) {
  ASSERT_EQ(transport_.Queue(Master(), Slave(0), 1, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  ASSERT_EQ(transport_.Queue(Master(), Slave(1), 2, kFPRD, 1002, 0x0010, 2), 0);
  ASSERT_EQ(transport_.SendFilling(Master()), 0);
  const std::vector<Frame> sent = TakeSent();
  // The true answer to the second frame, a read from a fixed station. The rows below are made from
  // copies of it, so it stays intact for the end of the test.
  const Frame good = segment_.Process(sent[1].data(), sent[1].size())[0];

  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Frame f = good;
    f[at] = value;
    return f;
  };
  // The expected counts are running totals, because one transport sees all the rows: changing the
  // order of rows means changing the numbers. Byte 16 holds the command, 17 the index, 18 the low
  // byte of the ADP and 20 that of the ADO. The cut at 24 leaves 8 bytes of a 10-byte datagram
  // header.
  const struct {
    const char* what;
    Frame answer;
    std::uint64_t malformed;
    std::uint64_t unmatched;
  } rows[] = {
      {"an index nobody waits for", changed(17, 0xA7), 0, 1},
      {"a changed ADO", changed(20, 0x11), 0, 2},
      {"a changed ADP of a fixed address", changed(18, 0x01), 0, 3},
      {"a changed command", changed(16, kBRD), 0, 4},
      {"cut inside its datagram", Frame(good.begin(), good.begin() + 24), 1, 4},
      {"an overlong length word", changed(14, 0xFF), 2, 4},
      {"not EtherCAT", changed(12, 0x08), 3, 4},
      {"a bare Ethernet header", Frame(good.begin(), good.begin() + 14), 4, 4},
      {"nothing", Frame(), 5, 4},
  };
  for (const auto& r : rows) {
    Receive(r.answer);
    transport_.TickWork(Master(), 0);
    EXPECT_TRUE(client_.events.empty()) << r.what;
    EXPECT_EQ(Pending(), 2u) << r.what;
    EXPECT_EQ(transport_.Counts().malformed, r.malformed) << r.what;
    EXPECT_EQ(transport_.Counts().unmatched, r.unmatched) << r.what;
  }
  // The true answer completes its frame and overtakes the first; the same answer again, a
  // late duplicate, fails nothing.
  Receive(good);
  // Both copies are waiting before the tick work runs, so a single pass has to complete the frame
  // with the first and find nothing for the second. That raises the unmatched total from 4 to 5.
  Receive(good);
  transport_.TickWork(Master(), 0);
  ASSERT_EQ(client_.events.size(), 2u);
  EXPECT_EQ(client_.events[0].result, kErrOvertaken);
  EXPECT_EQ(client_.events[1].result, 0);
  EXPECT_EQ(transport_.Counts().unmatched, 5u);
}

}  // namespace

namespace {

// The simulator's faults through the whole path: what the transport makes of each.
TEST_F(Transport, TheSegmentsFaultsAsTheTransportMeetsThem) {
  // Each row arms one fault, sends two frames with one datagram each, and lists the counts and
  // results expected from a single pass over the answers.
  const struct {
    const char* fault;
    std::function<void(sim::ethercat::SegmentFaults&)> arm;
    std::uint64_t malformed, unmatched;
    std::vector<int> results;  // of the two datagrams' owners, in report order
  } rows[] = {
      // The first frame's broken answer is dropped; the second's overtakes the first.
      {"truncated", [](auto& f) { f.truncateTo = 20; }, 1, 0, {kErrOvertaken, 0}},
      {"overlong length word", [](auto& f) { f.corruptLength = true; }, 1, 0, {kErrOvertaken, 0}},
      // The duplicate finds nothing pending.
      {"answered twice", [](auto& f) { f.answerTwice = true; }, 0, 1, {0, 0}},
      // The second's answer comes first; the first's then finds nothing pending.
      {"two answers swapped", [](auto& f) { f.swapNextTwo = true; }, 0, 1, {kErrOvertaken, 0}},
  };
  for (const auto& r : rows) {
    // A new recorder and transport for each row let the counts start from zero, so these numbers
    // are not running totals. The fixture's Tick drives transport_, so its steps are written out
    // here for the local one.
    Recorder fresh;
    EcTransport transport(clock_, fresh);
    r.arm(segment_.Faults());
    ASSERT_EQ(transport.Queue(Master(), Slave(0), 1, kBRD, 0, 0x0130, 2), 0);
    ASSERT_EQ(transport.SendFilling(Master()), 0);
    ASSERT_EQ(transport.Queue(Master(), Slave(1), 2, kBRD, 0, 0x0130, 2), 0);
    ASSERT_EQ(transport.SendFilling(Master()), 0);
    // Both frames are on the link before any answer is read, which gives the swap two answers to
    // exchange.
    for (const Frame& f : TakeSent()) link_.Send(f.data(), f.size());
    Frame answer;
    while (link_.Receive(answer)) Receive(answer);
    transport.TickWork(Master(), 0);
    EXPECT_EQ(transport.Counts().malformed, r.malformed) << r.fault;
    EXPECT_EQ(transport.Counts().unmatched, r.unmatched) << r.fault;
    std::vector<int> results;
    for (const Event& e : fresh.events) results.push_back(e.result);
    EXPECT_EQ(results, r.results) << r.fault;
    // The pending list belongs to the master, which the rows share. A frame left on it would be
    // carried into the next row.
    EXPECT_EQ(Pending(), 0u) << r.fault;
  }

  // A delayed answer: the frame is resent and completed; the late one matches nothing.
  Recorder fresh;
  EcTransport transport(clock_, fresh);
  segment_.Faults().delay = 1;
  ASSERT_EQ(transport.Queue(Master(), Slave(0), 1, kBRD, 0, 0x0130, 2), 0);
  ASSERT_EQ(transport.SendFilling(Master()), 0);
  for (const Frame& f : TakeSent()) link_.Send(f.data(), f.size());
  // The first answer is being held back, so once the limit has passed the tick work treats the
  // frame as unanswered and sends it again. The fault covers one answer, so the resent frame is
  // answered at once.
  manual_.Advance(201);
  transport.TickWork(Master(), 0);
  for (const Frame& f : TakeSent()) link_.Send(f.data(), f.size());
  Frame answer;
  while (link_.Receive(answer)) Receive(answer);
  // The late answer is queued behind the answer to the resend, and both are handled in the same
  // pass. The owner must still be told only once.
  for (const Frame& late : segment_.ReleaseDelayed()) Receive(late);
  transport.TickWork(Master(), 1);
  ASSERT_EQ(fresh.events.size(), 1u);
  EXPECT_EQ(fresh.events[0].result, 0);
  EXPECT_EQ(transport.Counts().unmatched, 1u);
}

}  // namespace
