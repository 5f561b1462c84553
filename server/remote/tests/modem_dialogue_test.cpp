// The AT dialogue on a modem port: replies awaited line by line on the test clock, commands
// refused at once while a reply is awaited, and an exchange with the modem's side played on
// the master of a pty pair.
#include "server/remote/modem_dialogue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/serial_line.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"
#include "server/testing/eventually.h"
#include "server/testing/machine_folder.h"
#include "server/testing/pty_pair.h"

namespace {

class ModemDialogueTest : public ::testing::Test {
 protected:
  ModemDialogueTest() { win32::SetCurrentClock(&clock); }
  ~ModemDialogueTest() override { win32::SetCurrentClock(nullptr); }

  void Receive(const std::string& bytes) {
    win32::Guard guard(ExecutiveLock());
    (void)modem.PushUnderLock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  struct Reply {
    int16_t result;
    int16_t length;
    std::string line;
  };
  Reply Wait(int16_t maxLength, uint32_t timeoutMs, int16_t flagAfter = 0) {
    Reply r{0, -1, {}};
    char line[300] = {};
    win32::Guard guard(ExecutiveLock());
    r.result = WaitModemReply(modem, &r.length, line, maxLength, flagAfter, timeoutMs);
    r.line = line;
    return r;
  }
  // What the modem's side has received, waiting up to a generous bound for the first byte.
  static std::string ReadMaster(int fd, int timeoutMs) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, got.empty() ? timeoutMs : 0) == 1) {
      char buffer[256];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  win32::ManualClock clock;
  win32::Event gsmEvent{false, false};
  CSerialPort modem{SerialVariant::GsmModem, &gsmEvent};
};

TEST_F(ModemDialogueTest, RepliesAreTakenLineByLine) {
  struct Case {
    const char* name;
    std::string bytes;
    int16_t maxLength;
    uint32_t timeoutMs;
    int16_t result;
    std::string line;
  };
  const std::string long128(128, 'x');
  for (const Case& c : {
           Case{"OK", "\r\nOK\r\n", 128, 2000, 0, "OK"},
           Case{"ok", "ok\n", 128, 2000, 0, "ok"},
           Case{"ERROR", "\r\nERROR\r\n", 128, 2000, 1, "ERROR"},
           Case{"error", "error\r\n", 128, 2000, 1, "error"},
           Case{"a +CME line is skipped", "+CME ERROR: 10\r\nOK\r\n", 128, 2000, 0, "OK"},
           Case{"echo and its answer", "AT+clip=1\r\r\nOK\r\n", 128, 2000, 0, "OK"},
           Case{"no line end", long128 + "yz", 128, 2000, 0, long128},
           Case{"nothing yet, no time-out", "", 128, 0, kModemReplyNotYet, ""},
           Case{"OKAY is no OK", "OKAY\r\n", 128, 0, kModemReplyNotYet, ""},
           Case{"no room", "OK\r\n", 0, 2000, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    {
      win32::Guard guard(ExecutiveLock());
      modem.receiveRing.Clear();
      modem.call.waitingForReply = kModemReplyAwaited;
    }
    Receive(c.bytes);
    const Reply r = Wait(c.maxLength, c.timeoutMs, kModemIdle);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.length, static_cast<int16_t>(c.line.size()));
    EXPECT_EQ(modem.call.waitingForReply, kModemIdle) << "the flag after";
  }
}

TEST_F(ModemDialogueTest, ASilentModemEndsAtTheDeadlineAndAReplyWhileItSleepsIsHeard) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers" : "silent");
    const uint64_t start = clock.MonotonicMs();
    Reply r{};
    uint64_t end = 0;
    std::atomic<bool> finished{false};
    std::thread waiter([&] {
      r = Wait(128, 2000, kModemIdle);
      end = clock.MonotonicMs();
      finished.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return clock.WaiterCount() == 1; })) << "it sleeps";
    if (answers) Receive("OK\r\n");  // takes ExecutiveLock: free while the wait sleeps
    EXPECT_TRUE(Eventually([&] {
      if (!finished.load()) clock.Advance(10);
      return finished.load();
    }));
    waiter.join();
    EXPECT_EQ(r.result, answers ? 0 : kModemNoReply);
    if (answers) {
      EXPECT_LT(end - start, 2000u);
    } else {
      EXPECT_GE(end - start, 2000u) << "not before its deadline";
    }
  }
}

TEST_F(ModemDialogueTest, ACommandWhileAReplyIsAwaitedIsBusyAtOnceAndEndsAfter3000Ms) {
  server_testing::ScopedMachineFolder machine;
  server_testing::PtyPair pty;
  (void)win32::CurrentRegistry().CreateKey(win32::kSerialPortsKey);
  (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, "COM4", pty.SlaveName());
  ASSERT_EQ(modem.Open("COM4,4800,n,8,1", 1024, 0, 0), 1);
  const std::string ate0 = "ATE0\r\n";
  for (const int16_t flag : {kModemReplyAwaited, kModemCallerAwaited}) {
    SCOPED_TRACE(flag);
    win32::Guard guard(ExecutiveLock());
    modem.call.waitingForReply = flag;
    for (int attempt = 1; attempt <= 30; ++attempt) {
      ASSERT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1),
                kModemCommandBusy)
          << attempt;
      clock.Advance(kModemBusyRetryMs);
    }
    EXPECT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1),
              kModemNoReply)
        << "after 30 busy answers 100 ms apart, 3000 ms after the first";
    EXPECT_EQ(ReadMaster(pty.Master(), 0), "") << "nothing written";
    EXPECT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1),
              kModemCommandBusy)
        << "a new command counts anew";
    modem.call.waitingForReply = kModemIdle;
    modem.call.commandBusySinceMs = -1;
  }

  // The exchange: the ring drained, the command written, the flag set, the echo and the
  // answer taken.
  Receive("stale\r\nOK\r\n");
  {
    win32::Guard guard(ExecutiveLock());
    ASSERT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1), 0);
    EXPECT_EQ(modem.receiveRing.Size(), 0u) << "drained first";
    EXPECT_EQ(modem.call.waitingForReply, kModemReplyAwaited);
  }
  EXPECT_EQ(ReadMaster(pty.Master(), 5000), ate0);
  const std::string answer = "ATE0\r\r\nOK\r\n";
  ASSERT_TRUE(pty.Send(answer));
  ASSERT_TRUE(Eventually([&] {
    win32::Guard guard(ExecutiveLock());
    return modem.receiveRing.Size() == answer.size();
  }));
  const Reply r = Wait(128, 2000, kModemIdle);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(modem.call.waitingForReply, kModemIdle);

  {
    win32::Guard guard(ExecutiveLock());
    modem.call.waitingForReply = kModemReplyAwaited;
    EXPECT_EQ(SendModemText(modem, 3, "abc"), 0) << "a text goes whatever the flag";
    EXPECT_EQ(modem.call.waitingForReply, kModemReplyAwaited);
  }
  EXPECT_EQ(ReadMaster(pty.Master(), 5000), "abc");
  modem.Close();
}

}  // namespace
