// The transmit thread: writes, reads that wait for their bytes, connection waits, missing
// channels, failed sends, the real-time timer's time-outs, and the thread woken by arrivals.
#include "server/executive/transmit_threads.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/tests/eventually.h"
#include "server/config/global_variables.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_channels.h"

namespace {

using server_testing::AutomationTaskEnvironment;
using server_testing::FakeSerialPort;
using server_testing::FakeTcpChannel;

// Queue fills the locals with this value, so a test can tell a variable the transmit code left
// alone from one it set, even to 0.
constexpr double kUntouched = 77.0;
// Locals of the task: data from L1, the error variable L14, the result variable L15.
constexpr int32_t kErrorLocal = 14;
// With data in L1 to L10, the error in L14 and the result in L15, the ranges in most tests stay
// clear of both report variables.
constexpr int16_t kResultLocal = 15;

// Picks which of two parallel fakes a test looks at. Every code other than the two serial ones
// counts as TCP, the connection wait included.
bool IsSerial(TransmitCode code) {
  return code == TransmitCode::SerialWrite || code == TransmitCode::SerialRead;
}

// Puts commands on the transmit list and reads the outcome from their owner list and their
// program's locals. Most tests call RunTransmitPass or EndTransmitTimeOuts themselves, so each
// step is deterministic; only the last one starts the real thread.
class TransmitThreadTest : public ::testing::Test {
 protected:
  TransmitThreadTest() {
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("COM.PP"), {{"", 1, "COM"}},
                             "COM.PP");
    // The event is reached by worker id and not owned by the fixture, so a signal from an earlier
    // test could still be set and satisfy the IsSet checks.
    WorkerEvent(WorkerId::Transmit).Reset();
  }

  // A task's transfer on the transmit list: data variables first..last of kind dataKind.
  CommandRecord* Queue(TransmitCode code, int32_t channel, char dataKind, int16_t first,
                       int16_t last) {
    // Held until the command is complete. The last test queues while the transmit thread is
    // already running, and that thread must not meet a command without its arguments.
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(TransmitList);
    c->commandCode = static_cast<int32_t>(code);
    // Completion moves the command to this list, and Completed tests exactly that owner.
    c->returnList = ProcessStepList;
    c->programContext =
        env_.language.OpenGpProgram(AutomationTaskEnvironment::PathOf("COM.PP").c_str(), "COM.PP");
    c->programContext->programCounter = 1;
    // Must come before the pass runs: the checks for kUntouched mean nothing unless every local
    // starts with it.
    for (int i = 0; i < c->programContext->localCount; ++i)
      c->programContext->locals[i] = kUntouched;
    c->resultArgument = ArgumentPool.NewArgument(ArgumentList);
    TransferRecord record{};
    record.channel = channel;
    record.errorKind = 'L';
    record.errorVariable = kErrorLocal;
    record.dataKind = dataKind;
    record.firstData = first;
    record.lastDataKind = dataKind;
    record.lastData = last;
    record.resultKind = 'L';
    record.resultVariable = kResultLocal;
    EXPECT_TRUE(WriteTransferRecord(*c, record));
    return c;
  }

  // Gives the command a window from start to end in ticks. A command that never gets a request
  // argument has no time-out at all.
  void WithTimeOut(CommandRecord* c, uint32_t start, uint32_t end) {
    win32::Guard guard(ExecutiveLock());
    c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    c->requestArgument->startTick = start;
    c->requestArgument->endTick = end;
  }

  // Variables are numbered from 1 and the array from 0, so L15 is locals[14].
  static double Local(const CommandRecord* c, int n) { return c->programContext->locals[n - 1]; }
  static bool Completed(const CommandRecord* c) { return c->owner == ProcessStepList; }
  static bool Waiting(const CommandRecord* c) { return c->owner == TransmitList; }

  // The downcasts hold because the tests fill these slots through ScopedChannels, which hands out
  // the fakes. The slot must exist, as the pointer is used unchecked.
  void Arrive(TransmitCode code, int32_t slot, std::initializer_list<uint8_t> bytes) {
    if (IsSerial(code)) {
      static_cast<FakeSerialPort*>(SerialChannel(slot))->Arrive(bytes);
    } else {
      static_cast<FakeTcpChannel*>(TcpChannel(slot))->Arrive(bytes);
    }
  }
  // Returns the common base, so the ring and the send length can be checked the same way for both
  // kinds.
  AutomationChannel& Channel(TransmitCode code, int32_t slot) {
    if (IsSerial(code)) return *SerialChannel(slot);
    return *TcpChannel(slot);
  }

  AutomationTaskEnvironment env_;
  server_testing::ScopedChannels channels_;
};

TEST_F(TransmitThreadTest, AReadWaitsForItsBytesAndCompletesWhenTheRangeIsFull) {
  // Both channels are set up on every turn, so only the command code decides which one is used.
  for (TransmitCode code : {TransmitCode::SerialRead, TransmitCode::TcpRead}) {
    SCOPED_TRACE(static_cast<int>(code));
    channels_.Serial(2);
    channels_.Tcp(2);
    CommandRecord* read = Queue(code, 2, 'L', 1, 10);
    Arrive(code, 2, {1, 2, 3, 4});
    EXPECT_TRUE(WorkerEvent(WorkerId::Transmit).IsSet()) << "arrivals wake the thread";
    RunTransmitPass();
    ASSERT_TRUE(Waiting(read));
    // The first four bytes are stored while the read is still waiting. The result variable is
    // written only on completion, so it still holds the filler.
    EXPECT_EQ(Local(read, 4), 4.0);
    EXPECT_EQ(Local(read, 5), kUntouched);
    EXPECT_EQ(Local(read, kResultLocal), kUntouched);

    Arrive(code, 2, {5, 6, 7, 8, 9, 10, 11});  // one more than the range: it stays in the ring
    RunTransmitPass();
    ASSERT_TRUE(Completed(read));
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(Local(read, i), i);
    EXPECT_EQ(Local(read, 11), kUntouched);
    EXPECT_EQ(Local(read, kResultLocal), 10.0);
    EXPECT_EQ(Local(read, kErrorLocal), kUntouched);
    // 4 + 7 bytes arrived and the range L1 to L10 took 10, which leaves 1 for a later read.
    EXPECT_EQ(Channel(code, 2).receiveRing.Size(), 1u);
  }
}

TEST_F(TransmitThreadTest, AFlushEndsAWaitingReadWithWhatItHas) {
  FakeSerialPort& port = channels_.Serial(1);
  // The range wants 10 bytes and only 3 are taken, so a full range cannot be what ends this read.
  CommandRecord* read = Queue(TransmitCode::SerialRead, 1, 'G', 500, 509);
  port.Arrive({200, 201, 202});
  RunTransmitPass();
  ASSERT_TRUE(Waiting(read));
  WorkerEvent(WorkerId::Transmit).Reset();
  {
    win32::Guard guard(ExecutiveLock());
    port.Arrive({9});  // after the flush: gone with the ring
    FlushChannel(port);
  }
  EXPECT_TRUE(WorkerEvent(WorkerId::Transmit).IsSet());
  RunTransmitPass();
  ASSERT_TRUE(Completed(read));
  // The pass before the flush took 200, 201 and 202 into G500 to G502. The 9 was still in the ring
  // when it was flushed, so it is not counted.
  EXPECT_EQ(Local(read, kResultLocal), 3.0);
  EXPECT_EQ(GlobalVariables[502], 202.0);
  EXPECT_EQ(port.endReadMark, 0) << "the mark that ended the read is cleared";
}

TEST_F(TransmitThreadTest, AWriteSendsTheRangeAsBytesCutToTheSendCapacity) {
  // Each value is cut towards zero and its low byte kept: 300 gives 300 - 256 = 44, -1 gives 255,
  // 65.9 gives 65 and -0.5 gives 0. The 7 and 8 lie beyond the capacity.
  const double values[] = {300.0, -1.0, 65.9, -0.5, 7.0, 8.0};
  for (int i = 0; i < 6; ++i) GlobalVariables[600 + i] = values[i];
  for (TransmitCode code : {TransmitCode::SerialWrite, TransmitCode::TcpWrite}) {
    SCOPED_TRACE(static_cast<int>(code));
    // The second argument is the send capacity: 4 bytes for a range of six variables.
    FakeSerialPort& port = channels_.Serial(3, 4);
    FakeTcpChannel& tcp = channels_.Tcp(3, 4);
    CommandRecord* write = Queue(code, 3, 'G', 600, 605);
    RunTransmitPass();
    ASSERT_TRUE(Completed(write));
    const auto& sent = IsSerial(code) ? port.writes : tcp.sends;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{44, 255, 65, 0}));
    EXPECT_EQ(Channel(code, 3).sendLength, 4);
    EXPECT_EQ(Local(write, kResultLocal), 4.0) << "the capacity, not the range";
    EXPECT_EQ(Local(write, kErrorLocal), kUntouched);
  }
}

TEST_F(TransmitThreadTest, AFailedSendReportsNoBytesAndError1) {
  for (TransmitCode code : {TransmitCode::SerialWrite, TransmitCode::TcpWrite}) {
    SCOPED_TRACE(static_cast<int>(code));
    // A send answered with 0 counts as failed. The command still completes and reports it through
    // its variables, not by staying on the list.
    channels_.Serial(1).answer = 0;
    channels_.Tcp(1).answer = 0;
    CommandRecord* write = Queue(code, 1, 'L', 1, 3);
    RunTransmitPass();
    ASSERT_TRUE(Completed(write));
    EXPECT_EQ(Local(write, kResultLocal), 0.0);
    EXPECT_EQ(Local(write, kErrorLocal), 1.0);
  }
}

TEST_F(TransmitThreadTest, AMissingChannelCompletesAtOnceWithError1) {
  // Serial has only slot 5 and TCP only slot 6, so each number is missing for the other kind.
  channels_.Serial(5);
  channels_.Tcp(6);
  struct Case {
    TransmitCode code;
    int32_t channel;
    bool resultZero;  // TCP writes and reads also clear their result
  };
  const Case cases[] = {
      {TransmitCode::SerialWrite, 0, false},
      {TransmitCode::SerialRead, 10, false},
      {TransmitCode::SerialRead, 6, false},  // the TCP slot 6 is no serial channel
      {TransmitCode::TcpWrite, 0, true},
      {TransmitCode::TcpRead, 10, true},
      {TransmitCode::TcpRead, 5, true},
      {TransmitCode::TcpConnectionWait, 0, false},
      {TransmitCode::SerialWrite, 0x10005, false},  // used as s16: channel 5, present
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.code)) + " on " + std::to_string(c.channel));
    CommandRecord* command = Queue(c.code, c.channel, 'L', 1, 2);
    RunTransmitPass();
    ASSERT_TRUE(Completed(command));
    // The low 16 bits of 0x10005 are 5, so the write finds its channel and no error is set.
    if (c.channel == 0x10005) {
      EXPECT_EQ(Local(command, kErrorLocal), kUntouched);
      continue;
    }
    EXPECT_EQ(Local(command, kErrorLocal), 1.0);
    // Only the TCP write and read set the result to 0 here; the serial codes and the connection
    // wait leave it alone.
    EXPECT_EQ(Local(command, kResultLocal), c.resultZero ? 0.0 : kUntouched);
  }
}

TEST_F(TransmitThreadTest, AConnectionWaitEndsOnTheConnectionOrTheMark) {
  FakeTcpChannel& tcp = channels_.Tcp(4);
  CommandRecord* wait = Queue(TransmitCode::TcpConnectionWait, 4, 'L', 1, 1);
  RunTransmitPass();
  ASSERT_TRUE(Waiting(wait));
  tcp.MarkConnected();
  EXPECT_TRUE(WorkerEvent(WorkerId::Transmit).IsSet());
  RunTransmitPass();
  EXPECT_TRUE(Completed(wait));

  // The connected state belongs to the channel and is not used up by the first wait, so a second
  // wait needs no new event.
  CommandRecord* again = Queue(TransmitCode::TcpConnectionWait, 4, 'L', 1, 1);
  RunTransmitPass();
  EXPECT_TRUE(Completed(again)) << "already connected: the first wake-up completes it";

  FakeTcpChannel& other = channels_.Tcp(5);
  CommandRecord* flushed = Queue(TransmitCode::TcpConnectionWait, 5, 'L', 1, 1);
  {
    // The flush comes before any pass has seen the wait. Its mark therefore has to stay on the
    // channel until a pass ends the command and clears it.
    win32::Guard guard(ExecutiveLock());
    FlushChannel(other);
  }
  RunTransmitPass();
  EXPECT_TRUE(Completed(flushed));
  EXPECT_EQ(other.endReadMark, 0);
}

TEST_F(TransmitThreadTest, CommandsItCannotServeStayUntouched) {
  channels_.Serial(1);
  // The pass does not serve code 7, and it neither completes the command nor reports an error.
  CommandRecord* unknown = Queue(static_cast<TransmitCode>(7), 1, 'L', 1, 1);
  CommandRecord* bare = Queue(TransmitCode::SerialWrite, 1, 'L', 1, 1);
  {
    win32::Guard guard(ExecutiveLock());
    ArgumentPool.RecycleArgument(ArgumentList, bare->resultArgument);
    // The argument has gone back to its pool, so the command must not keep pointing at it.
    bare->resultArgument = nullptr;
  }
  RunTransmitPass();
  EXPECT_TRUE(Waiting(unknown));
  EXPECT_TRUE(Waiting(bare));
  EXPECT_EQ(static_cast<FakeSerialPort*>(SerialChannel(1))->writes.size(), 0u);
}

TEST_F(TransmitThreadTest, AWindowAcrossTheWrapOfTheTickCountLastsItsLength) {
  channels_.Tcp(1);
  CommandRecord* read = Queue(TransmitCode::TcpRead, 1, 'L', 1, 10);
  WithTimeOut(read, 0xFFFFFF00u, 0x00000100u);  // 512 ms, across the wrap
  win32::Guard guard(ExecutiveLock());
  // Time is measured from the start, unsigned: 0xF0 = 240 ticks have passed here, 511 at 0xFF and
  // 512 at 0x100. Comparing the tick directly with the end would finish the read here, as
  // 0xFFFFFFF0 is greater than 0x100.
  EndTransmitTimeOuts(0xFFFFFFF0u);
  EXPECT_TRUE(Waiting(read)) << "before the wrap";
  EndTransmitTimeOuts(0x000000FFu);
  EXPECT_TRUE(Waiting(read)) << "after the wrap, still inside";
  EndTransmitTimeOuts(0x00000100u);
  EXPECT_TRUE(Completed(read));
  EXPECT_EQ(Local(read, kErrorLocal), 2.0);
}

TEST_F(TransmitThreadTest, ATimedOutReadKeepsItsBytesAndReportsError2) {
  channels_.Serial(1);
  channels_.Tcp(1);
  struct Case {
    TransmitCode code;
    double result;
  };
  // Both reads store the three bytes, but on a time-out the serial read reports 3 and the TCP read
  // reports 0.
  for (const Case& c : {Case{TransmitCode::SerialRead, 3.0}, Case{TransmitCode::TcpRead, 0.0}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    CommandRecord* read = Queue(c.code, 1, 'L', 1, 10);
    WithTimeOut(read, 1000, 1500);
    Arrive(c.code, 1, {7, 8, 9});
    RunTransmitPass();
    win32::Guard guard(ExecutiveLock());
    // The end is exclusive: 1499 is the last tick inside the window and 1500 ends it.
    EndTransmitTimeOuts(1499);
    ASSERT_TRUE(Waiting(read));
    EndTransmitTimeOuts(1500);
    ASSERT_TRUE(Completed(read));
    EXPECT_EQ(Local(read, kErrorLocal), 2.0);
    EXPECT_EQ(Local(read, kResultLocal), c.result);
    EXPECT_EQ(Local(read, 3), 9.0);
  }
  // Other codes are only completed; a read without its channel reports 0.
  CommandRecord* wait = Queue(TransmitCode::TcpConnectionWait, 1, 'L', 1, 1);
  WithTimeOut(wait, 1000, 1500);
  // Deleted before the orphan is queued, and no pass runs afterwards: a pass would complete the
  // orphan at once with error 1 instead of leaving it to time out.
  DeleteSerialChannel(1);
  CommandRecord* orphan = Queue(TransmitCode::SerialRead, 1, 'L', 1, 10);
  WithTimeOut(orphan, 1000, 1500);
  CommandRecord* endless = Queue(TransmitCode::TcpConnectionWait, 1, 'L', 1, 1);
  win32::Guard guard(ExecutiveLock());
  EndTransmitTimeOuts(2000);
  EXPECT_TRUE(Completed(wait));
  EXPECT_EQ(Local(wait, kErrorLocal), kUntouched);
  EXPECT_TRUE(Completed(orphan));
  EXPECT_EQ(Local(orphan, kErrorLocal), 2.0);
  EXPECT_EQ(Local(orphan, kResultLocal), 0.0);
  EXPECT_TRUE(Waiting(endless)) << "no window: no time-out";
}

TEST_F(TransmitThreadTest, VariablesOutOfRangeAreNeitherReadNorWrittenAndLoggedOnce) {
  FakeSerialPort& port = channels_.Serial(1);
  // L16 is the last local, so the second and third byte have no variable to go to. They are still
  // taken from the ring and counted.
  CommandRecord* read = Queue(TransmitCode::SerialRead, 1, 'L', 16, 18);  // 16 locals
  port.Arrive({1, 2, 3});
  RunTransmitPass();
  ASSERT_TRUE(Completed(read));
  EXPECT_EQ(Local(read, 16), 1.0);
  EXPECT_EQ(Local(read, kResultLocal), 3.0) << "every byte taken counts";
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Variabile fuori campo: L17"), std::string::npos) << log;
  EXPECT_EQ(log.find("L18"), std::string::npos) << "once per command";

  CommandRecord* write = Queue(TransmitCode::SerialWrite, 1, 'G', -1, 1);  // G-1 and G0 are none
  GlobalVariables[1] = 5;
  RunTransmitPass();
  ASSERT_TRUE(Completed(write));
  // G-1 and G0 are sent as 0 rather than skipped, so the message keeps the length of its range and
  // the 5 of G1 stays third.
  EXPECT_EQ(port.writes.back(), (std::vector<uint8_t>{0, 0, 5}));
  EXPECT_NE(env_.Log().find("Variabile fuori campo: G-1"), std::string::npos);
}

TEST_F(TransmitThreadTest, TheThreadServesTheListWhenArrivalsWakeIt) {
  FakeSerialPort& port = channels_.Serial(1);
  WorkerControl control;
  control.event = &WorkerEvent(WorkerId::Transmit);
  // Event and flag are set before the thread starts, because it works from this control block.
  control.runFlag = 1;
  int result = 0;
  std::thread thread([&] { result = TransmitThread(control); });
  CommandRecord* read = Queue(TransmitCode::SerialRead, 1, 'L', 1, 2);
  port.Arrive({1});
  // The second byte is held back until a pass has been counted, so the thread does not start with
  // both bytes there.
  ASSERT_TRUE(win32::testing::Eventually([&] { return control.passes.load() >= 1; }));
  port.Arrive({2});
  EXPECT_TRUE(win32::testing::Eventually([&] {
    // The thread moves the command between lists while this polls, so the owner is read under the
    // lock.
    win32::Guard guard(ExecutiveLock());
    return Completed(read);
  }));
  // The flag is cleared before the event is set. Woken the other way round, the thread could still
  // see 1, go back to waiting and leave join blocked.
  control.runFlag = 0;
  control.event->Set();
  thread.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Local(read, kResultLocal), 2.0);
}

}  // namespace
