// The AT dialogue on a modem port: replies awaited line by line on the test clock, commands
// refused at once while a reply is awaited, and an exchange with the scripted modem.
#include "server/remote/modem_dialogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/serial_line.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"
#include "server/remote/sms_pdu.h"
#include "server/testing/eventually.h"
#include "server/testing/machine_folder.h"
#include "sim/modem/scripted_modem.h"

namespace {

// Time on this clock moves only when a test calls Advance, so no time-out can pass by itself. The
// clock is installed for the whole process, so the destructor takes it out again before the member
// is gone.
class ModemDialogueTest : public ::testing::Test {
 protected:
  ModemDialogueTest() { win32::SetCurrentClock(&clock); }
  ~ModemDialogueTest() override { win32::SetCurrentClock(nullptr); }

  // Bytes are put into the receive ring as if the line had brought them; no port need be open.
  // ExecutiveLock is taken here because PushUnderLock expects it held.
  void Receive(const std::string& bytes) {
    win32::Guard guard(ExecutiveLock());
    (void)modem.PushUnderLock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  struct Reply {
    int16_t result;
    int16_t length;
    std::string line;
  };
  // The length starts at -1, so a wait that does not set it is noticed. The buffer is zeroed and
  // longer than the largest maxLength used here, 128.
  Reply Wait(int16_t maxLength, uint32_t timeoutMs, int16_t flagAfter = 0) {
    Reply r{0, -1, {}};
    char line[300] = {};
    win32::Guard guard(ExecutiveLock());
    r.result = WaitModemReply(modem, &r.length, line, maxLength, flagAfter, timeoutMs);
    r.line = line;
    return r;
  }

  // The port opened on the scripted modem's slave, mapped as COM4.
  bool OpenOn(const sim::ScriptedModem& gsm) {
    (void)win32::CurrentRegistry().CreateKey(win32::kSerialPortsKey);
    (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, "COM4", gsm.SlaveName());
    // An empty slave name means the scripted modem has no terminal to open, so the result is false
    // before Open is tried.
    return !gsm.SlaveName().empty() && modem.Open("COM4,4800,n,8,1", 1024, 0, 0) == 1;
  }

  // The ring taken until what came ends as done says, at most a generous bound; the waiting
  // flag cleared after.
  std::string TakeUntil(const std::function<bool(const std::string&)>& done) {
    // The lock is taken anew for each try and not across the whole wait, so received bytes can
    // enter the ring in between. What was taken is returned even when the bound passes, and the
    // caller's comparison then shows the text that did come.
    std::string got;
    (void)Eventually([&] {
      win32::Guard guard(ExecutiveLock());
      for (uint8_t b; modem.GetByte(&b) == 1;) got += static_cast<char>(b);
      return done(got);
    });
    win32::Guard guard(ExecutiveLock());
    // A flag left set would make the next SendModemCommand answer busy.
    modem.call.waitingForReply = kModemIdle;
    return got;
  }
  // An error such as "+CMS ERROR: 500" ends in a number and not in "ERROR", hence the search for
  // "ERROR: " anywhere.
  static bool Final(const std::string& got) {
    return got.ends_with("OK\r\n") || got.ends_with("ERROR\r\n") ||
           got.find("ERROR: ") != std::string::npos;
  }
  // The command sent, then the ring taken until the modem's last line is "OK" or an error.
  std::string Exchange(const std::string& command) {
    {
      // The guard ends with this block, before TakeUntil takes the same lock for itself. "busy"
      // matches no modem answer, so a refused command fails the caller's comparison.
      win32::Guard guard(ExecutiveLock());
      if (SendModemCommand(modem, static_cast<int16_t>(command.size()), command.c_str(), 1) != 0)
        return "busy";
    }
    return TakeUntil(Final);
  }

  win32::ManualClock clock;
  win32::Event gsmEvent{false, false};
  CSerialPort modem{SerialVariant::GsmModem, &gsmEvent};
};

// The clock stands still here, so each result comes from the bytes already in the ring. With "no
// line end" the ring holds 130 characters, and the first 128 are returned as soon as maxLength is
// reached. The cases expected to find no reply have a time-out of 0, or they would sleep for ever.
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
      // A case can leave bytes behind, such as the "yz" past the 128 characters, and the next one
      // must not read them. The flag is set so that its fall to kModemIdle can be seen, also when
      // no reply came.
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

// The silent round goes first and sends the one command. The second round sends none: its reply is
// put into the ring by hand, and the command already heard satisfies WaitForCommands.
TEST_F(ModemDialogueTest, ASilentModemEndsAtTheDeadlineAndAReplyWhileItSleepsIsHeard) {
  server_testing::ScopedMachineFolder machine;
  sim::ScriptedModem gsm;
  gsm.SetSilent(true);
  ASSERT_TRUE(OpenOn(gsm));
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers" : "silent");
    if (!answers) {
      // The command reaches the modem, which answers nothing.
      win32::Guard guard(ExecutiveLock());
      ASSERT_EQ(SendModemCommand(modem, 4, "AT\r\n", 1), 0);
    }
    ASSERT_TRUE(gsm.WaitForCommands(1, 5000));
    const uint64_t start = clock.MonotonicMs();
    Reply r{};
    uint64_t end = 0;
    std::atomic<bool> finished{false};
    // The wait needs a thread of its own, since it sleeps on a clock that only this thread moves.
    // r and end are plain variables, read only after the join.
    std::thread waiter([&] {
      r = Wait(128, 2000, kModemIdle);
      end = clock.MonotonicMs();
      finished.store(true);
    });
    // The sleeping waiter is seen before any byte arrives, so the reply must wake it and cannot
    // have been found on entry.
    ASSERT_TRUE(Eventually([&] { return clock.WaiterCount() == 1; })) << "it sleeps";
    if (answers) Receive("OK\r\n");  // takes ExecutiveLock: free while the wait sleeps
    // Each try moves the clock by 10 ms, so the silent round needs 200 steps to reach its deadline
    // of 2000 ms. Once the wait has finished the clock is left alone.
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
  modem.Close();
}

TEST_F(ModemDialogueTest, ACommandWhileAReplyIsAwaitedIsBusyAtOnceAndEndsAfter3000Ms) {
  server_testing::ScopedMachineFolder machine;
  sim::ScriptedModem gsm;
  ASSERT_TRUE(OpenOn(gsm));
  const std::string ate0 = "ATE0\r\n";
  for (const int16_t flag : {kModemReplyAwaited, kModemCallerAwaited}) {
    SCOPED_TRACE(flag);
    // The lock is held through all the tries, which works because a refused command returns at
    // once and does not wait.
    win32::Guard guard(ExecutiveLock());
    modem.call.waitingForReply = flag;
    // The refusals fall at 0, 100, and so on to 2900 ms. The thirtieth advance brings the clock to
    // 3000 ms after the first, and the next call gives up with kModemNoReply.
    for (int attempt = 1; attempt <= 30; ++attempt) {
      ASSERT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1),
                kModemCommandBusy)
          << attempt;
      clock.Advance(kModemBusyRetryMs);
    }
    EXPECT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1),
              kModemNoReply)
        << "after 30 busy answers 100 ms apart, 3000 ms after the first";
    EXPECT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1),
              kModemCommandBusy)
        << "a new command counts anew";
    modem.call.waitingForReply = kModemIdle;
    // The last busy answer began a new count. Setting it to -1 lets the next flag's round count
    // from its own first refusal.
    modem.call.commandBusySinceMs = -1;
  }

  // The exchange: the ring drained, the command written, the flag set, the echo and the
  // answer taken.
  Receive("stale\r\nOK\r\n");
  {
    // The lock is held from the send to the checks, so the modem's answer cannot enter the ring
    // before its size is read.
    win32::Guard guard(ExecutiveLock());
    ASSERT_EQ(SendModemCommand(modem, static_cast<int16_t>(ate0.size()), ate0.c_str(), 1), 0);
    EXPECT_EQ(modem.receiveRing.Size(), 0u) << "drained first";
    EXPECT_EQ(modem.call.waitingForReply, kModemReplyAwaited);
  }
  // The echo "ATE0\r", then "\r\nOK\r\n" (the echo is off by then).
  ASSERT_TRUE(Eventually([&] {
    win32::Guard guard(ExecutiveLock());
    // The echo "ATE0\r" is 5 characters and "\r\nOK\r\n" is 6, which makes 11.
    return modem.receiveRing.Size() >= 11;
  }));
  const Reply r = Wait(128, 2000, kModemIdle);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(modem.call.waitingForReply, kModemIdle);

  {
    win32::Guard guard(ExecutiveLock());
    modem.call.waitingForReply = kModemReplyAwaited;
    // SendModemText neither looks at the waiting flag nor changes it, which is what lets a PDU
    // follow the prompt of a command.
    EXPECT_EQ(SendModemText(modem, 3, "AT\r"), 0) << "a text goes whatever the flag";
    EXPECT_EQ(modem.call.waitingForReply, kModemReplyAwaited);
  }
  // The busy commands wrote nothing: the modem heard the exchange's two lines only.
  ASSERT_TRUE(gsm.WaitForCommands(2, 5000));
  EXPECT_EQ(gsm.Commands(), (std::vector<std::string>{"ATE0", "AT"}));
  modem.Close();
}

// An SMS handed to the scripted modem: the command, its "> " prompt, the PDU and Ctrl-Z, and
// the modem's reference; then the error a refusing network gives.
TEST_F(ModemDialogueTest, AnSmsPduGoesAfterThePrompt) {
  server_testing::ScopedMachineFolder machine;
  sim::ScriptedModem gsm;
  ASSERT_TRUE(OpenOn(gsm));
  // The echo is turned off first, so the later answers can be compared in full. The modem still
  // echoes this one command.
  EXPECT_EQ(Exchange("ATE0\r\n"), "ATE0\r\r\nOK\r\n");
  SmsSubmitPdu pdu;
  ASSERT_TRUE(BuildSmsSubmitPdu("", "+393331234567", "T=21.5 P=3", &pdu));
  // The command carries the PDU's cmgsLength, not its number of hex characters, and ends in a bare
  // CR. Ctrl-Z, \x1A, ends the PDU that follows.
  const std::string cmgs = "AT+cmgs=" + std::to_string(pdu.cmgsLength) + "\r";
  const std::string body = std::string(pdu.hex) + "\x1A";
  {
    // As the SMS request holds it: the call detection leaves the modem's answers alone.
    win32::Guard guard(ExecutiveLock());
    modem.call.smsInProgress = 1;
  }
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "sent");
    // The answer is set for "AT+CMGS" while the command goes out as "AT+cmgs": the scripted modem
    // matches it whatever the case.
    if (refused) gsm.SetAnswer("AT+CMGS", {"+CMS ERROR: 500"});
    {
      win32::Guard guard(ExecutiveLock());
      ASSERT_EQ(SendModemCommand(modem, static_cast<int16_t>(cmgs.size()), cmgs.c_str(), 1), 0);
    }
    // No OK follows the prompt, so Final would never be met; the end looked for is "> ". TakeUntil
    // also clears the flag.
    EXPECT_EQ(TakeUntil([](const std::string& got) { return got.ends_with("> "); }), "\r\n> ");
    {
      win32::Guard guard(ExecutiveLock());
      ASSERT_EQ(SendModemText(modem, static_cast<int16_t>(body.size()), body.c_str()), 0);
    }
    EXPECT_EQ(TakeUntil(Final), refused ? "\r\n+CMS ERROR: 500\r\n" : "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  }
  // The PDU is recorded in the refused round too, and without its Ctrl-Z.
  EXPECT_EQ(gsm.Pdus(), (std::vector<std::string>{pdu.hex, pdu.hex}));
  EXPECT_EQ(gsm.Commands(),
            (std::vector<std::string>{"ATE0", "AT+cmgs=" + std::to_string(pdu.cmgsLength),
                                      "AT+cmgs=" + std::to_string(pdu.cmgsLength)}));
  modem.Close();
}

// A listing of the modem's store into the listing state, line by line as the modem sends
// it, and the deletes it plans, the last listed first.
TEST_F(ModemDialogueTest, ListingAndDeletesWithTheScriptedModem) {
  server_testing::ScopedMachineFolder machine;
  sim::ScriptedModem gsm;
  gsm.Store(3, "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07");
  gsm.Store(7, "0791132604000000040381214300002080629173140805E8329BFD06");
  gsm.Store(12, "00040381214300002080629173140801C1");
  ASSERT_TRUE(OpenOn(gsm));
  EXPECT_EQ(Exchange("ATE0\r\n"), "ATE0\r\r\nOK\r\n");
  EXPECT_TRUE(Exchange("AT+CPMS=\"SM\"\r\n").starts_with("\r\n+CPMS: 3,"));

  const std::string listing = Exchange("AT+CMGL=4\r\n");
  ModemListingState& s = modem.listing;
  StartListing(s);
  // Each entry is a "+CMGL: " line with the PDU on the next line. The 7 skips that prefix, the
  // digits up to the first comma are the index, and the PDU lies between the two line ends that
  // follow. The search goes on from the PDU's end.
  for (size_t at = 0; (at = listing.find("+CMGL: ", at)) != std::string::npos;) {
    size_t comma = listing.find(',', at);
    for (size_t i = at + 7; i < comma; ++i) AppendIndexChar(s, listing[i]);
    EndListedIndex(s);
    size_t pdu = listing.find("\r\n", comma) + 2;
    size_t end = listing.find("\r\n", pdu);
    for (size_t i = pdu; i < end; ++i) ASSERT_TRUE(AppendPduChar(s, listing[i]));
    EndListedPdu(s);
    at = end;
  }
  ASSERT_EQ(s.listedCount, 3);
  EXPECT_EQ(std::vector<int32_t>(s.listedIndexes, s.listedIndexes + 3),
            (std::vector<int32_t>{3, 7, 12}));
  // firstPdu keeps the first entry while pdu is overwritten by each later one.
  EXPECT_STREQ(s.firstPdu,
               "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07");
  EXPECT_STREQ(s.pdu, "00040381214300002080629173140801C1") << "the latest listed";

  ASSERT_EQ(PlanDeletes(s, kDeleteAll), 3);
  std::vector<std::string> deletes;
  // NextDelete hands out one index a call and returns false when the plan is used up.
  for (int32_t index; NextDelete(s, &index);) {
    deletes.push_back("AT+cmgd=" + std::to_string(index));
    EXPECT_EQ(Exchange(deletes.back() + "\r\n"), "\r\nOK\r\n");
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"AT+cmgd=12", "AT+cmgd=7", "AT+cmgd=3"}));
  EXPECT_TRUE(gsm.StoredIndexes().empty());
  // Index 3 is empty by now, so deleting it again gives the modem's error.
  EXPECT_TRUE(Exchange("AT+cmgd=3\r\n").ends_with("+CMS ERROR: 321\r\n"));
  ResetListing(s);
  EXPECT_EQ(s.listing, 0);
  EXPECT_EQ(s.listedCount, 0);
  modem.Close();
}

}  // namespace
