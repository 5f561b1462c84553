// The communication service threads as a program uses them: CO instructions queued by tasks,
// served by the GSM thread over the scripted modem on a pty mapped as COM4, and by the second
// modem's thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/serial_line.h"
#include "server/config/global_variables.h"
#include "server/executive/comm_services.h"
#include "server/executive/global_operations.h"
#include "server/language/data_files.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/record_pools.h"
#include "server/remote/comm_service_switches.h"
#include "server/remote/remote_channels.h"
#include "server/remote/sms_pdu.h"
#include "server/testing/eventually.h"
#include "sim/modem/scripted_modem.h"

namespace {

// Each test queues a request by executing a communication instruction, then waits until a service
// thread has moved the task back to ProcessStepList. Results come back through GlobalVariables,
// while the commands, PDUs and stored messages kept by the scripted modem show what went over the
// line. The settings file has to be written before the request that uses it, and the services
// started before anything is queued. Task and modem state shared with the service threads is
// polled under ExecutiveLock.
constexpr int kModemBound = 20000;  // ms: a generous bound on a loaded machine

class CommServiceThreadsTest : public language_testing::TaskTest {
 protected:
  // The modem's replies are awaited on the real clock, as the threads run.
  CommServiceThreadsTest() {
    win32::SetCurrentClock(nullptr);
    // The base constructor has already run, so these settings replace whatever clock and parser it
    // left.
    SetCommServiceNumberParser(&ParseNumberList);
  }
  ~CommServiceThreadsTest() override {
    // The services are stopped first, while the parser is still set. Members are destroyed after
    // this body, so the modem outlives the stop call too.
    StopCommServices();
    CommServiceSwitches() = {};
    SetCommServiceNumberParser(nullptr);
  }

  // The services of the switches started with COM4 on the modem; the greeting awaited.
  void StartServices(int32_t gsm, int32_t x10) {
    (void)win32::CurrentRegistry().CreateKey(win32::kSerialPortsKey);
    (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, "COM4", modem.SlaveName());
    // The port mapping is written before the start, because the services open COM4 by looking it
    // up.
    CommServiceSwitches() = {gsm, 0, x10};
    StartCommServices(true);
    // Two commands must have arrived before greeting[0] and greeting[1] are read. An ASSERT in a
    // helper returns from the helper only, so the calling test goes on after a failure here.
    ASSERT_TRUE(modem.WaitForCommands(2, kModemBound));
    const std::vector<std::string> greeting = modem.Commands();
    EXPECT_EQ(greeting[0], "ATE0");
    EXPECT_EQ(greeting[1], "AT+clip=1");
  }
  void Settings(const std::string& text) const {
    machine.WriteSystemFile("comunication.txt", text);
  }
  // The task's instruction run: its request queued, then served to its completion.
  bool Serve(CommandRecord* task) {
    // A non-zero result ends the wait before it begins, since no completion would follow.
    if (Exec(task, ExecCommunicationInstruction) != 0) return false;
    return Eventually([task] {
      // The lock is taken anew for each poll, which lets the service thread take it in between.
      // The check relies on Exec having moved the task off ProcessStepList.
      win32::Guard guard(ExecutiveLock());
      return task->owner == ProcessStepList;
    });
  }
  static std::string SubmitPdu(const std::string& number, const std::string& text) {
    // If the builder refuses, the returned word is not hex, so the comparison with the modem's
    // PDUs fails and shows why.
    SmsSubmitPdu pdu;
    return BuildSmsSubmitPdu("", number, text, &pdu) ? std::string(pdu.hex) : "refused";
  }

  sim::ScriptedModem modem;
};

// Three numbers but only one text: MassimoSMS=2 admits message 2, which has no Messaggio_2 entry.
constexpr const char* kPhoneBook =
    "[ParametriGenerali]\r\nMassimoNumeriTelefonici=3\r\nMassimoSMS=2\r\n"
    "[Rubrica]\r\nNumeroTelefono_1=+3912\r\nNumeroTelefono_2=+3934\r\nNumeroTelefono_3=+3956\r\n"
    "[SMS]\r\nMessaggio_1=Allarme\r\n";

TEST_F(CommServiceThreadsTest, AnSmsGoesToEveryNumberOfThePhoneBookOrStopsAtAMissingOne) {
  Settings(kPhoneBook);
  StartServices(1, 0);
  CommandRecord* task = NewTask("-SMS/1,G11");
  // Seeded with 7 so that the 0 checked below can only come from the service.
  GlobalVariables[11] = 7.0;
  ASSERT_TRUE(Serve(task));
  EXPECT_EQ(GlobalVariables[11], 0.0);
  EXPECT_EQ(modem.Pdus(),
            (std::vector<std::string>{SubmitPdu("+3912", "Allarme"), SubmitPdu("+3934", "Allarme"),
                                      SubmitPdu("+3956", "Allarme")}));

  // The settings change while the services run, and the next request follows them without a
  // restart. The maximum stays 3, so number 2 is a gap and not the end of the list.
  Settings(
      "[ParametriGenerali]\r\nMassimoNumeriTelefonici=3\r\nMassimoSMS=2\r\n"
      "[Rubrica]\r\nNumeroTelefono_1=+3912\r\n[SMS]\r\nMessaggio_1=Allarme\r\n");
  ASSERT_TRUE(Serve(NewTask("-SMS/1,G11")));
  EXPECT_EQ(GlobalVariables[11], 1.0) << "the second number is missing";
  // Three PDUs from the first request plus one to +3912 make 4.
  EXPECT_EQ(modem.Pdus().size(), 4u) << "sent to the first only";

  ASSERT_TRUE(Serve(NewTask("-SMS/2,G12")));
  EXPECT_EQ(GlobalVariables[12], 1.0) << "no second message";
  // The sixth argument replaces the phone book. It is given without a plus sign, and the expected
  // PDU is the one built for the number with it.
  ASSERT_TRUE(Serve(NewTask("-SMS/1,G13,,,,3331234567")));
  EXPECT_EQ(GlobalVariables[13], 0.0);
  EXPECT_EQ(modem.Pdus().back(), SubmitPdu("+3331234567", "Allarme")) << "a number given";
}

TEST_F(CommServiceThreadsTest, AnErrorInPlaceOfTheConfirmationIsNoSentMessage) {
  Settings(kPhoneBook);
  StartServices(1, 0);
  // The scripted answer replaces the usual reply to AT+CMGS; both the +CMS form and a plain ERROR
  // must give result 1.
  modem.SetAnswer("AT+CMGS", {"+CMS ERROR: 500"});
  ASSERT_TRUE(Serve(NewTask("-SMS/1,G11,,,,12345")));
  EXPECT_EQ(GlobalVariables[11], 1.0);
  modem.SetAnswer("AT+CMGS", {"ERROR"});
  ASSERT_TRUE(Serve(NewTask("-SMS/1,G11,,,,12345")));
  EXPECT_EQ(GlobalVariables[11], 1.0);
}

// PDUs of python3-gammu's EncodePDU (the codec's tests hold them too).
const std::string kNumbers =
    "0391932104"
    "0C91933313325476"
    "0000"
    "62214150524040"
    "0AD49E2CE6AA81A0BD19";
const std::string kHello =
    "0391932104"
    "05812143F5"
    "0000"
    "62214150524040"
    "05E8329BFD06";

TEST_F(CommServiceThreadsTest, AStoredSmsGivesItsSenderDateAndNumbersAndIsDeletedOnlyWhenAsked) {
  Settings(kPhoneBook);
  StartServices(1, 0);
  modem.Store(1, kNumbers);
  modem.Store(2, kHello);
  // No expected result is -1, so a variable the service leaves alone is recognisable.
  for (int g = 1; g <= 9; ++g) GlobalVariables[g] = -1.0;
  // Mode 1, result G1, sender G2, date G3-G5 (year, month, day), count G6, numbers G7-G8.
  ASSERT_TRUE(Serve(NewTask("-WMS/1,G1,G2,G3,G5,G6,G7,G8")));
  EXPECT_EQ(GlobalVariables[1], 2.0) << "two listed";
  EXPECT_EQ(GlobalVariables[2], 393331234567.0);
  EXPECT_EQ(GlobalVariables[3], 2026.0);
  EXPECT_EQ(GlobalVariables[4], 12.0);
  EXPECT_EQ(GlobalVariables[5], 14.0);
  EXPECT_EQ(GlobalVariables[6], 2.0) << "T=21.5 P=3";
  EXPECT_EQ(GlobalVariables[7], 21.5);
  EXPECT_EQ(GlobalVariables[8], 3.0);
  EXPECT_EQ(modem.StoredIndexes(), (std::vector<int>{1, 2})) << "mode 1 deletes nothing";

  // The result is again 2, the number of messages listed, although the store is empty afterwards.
  ASSERT_TRUE(Serve(NewTask("-WMS/-999,G1")));
  EXPECT_EQ(GlobalVariables[1], 2.0);
  EXPECT_TRUE(modem.StoredIndexes().empty());
  std::vector<std::string> deletes;
  // The modem's log holds every command since the start, so only the deletions are picked out, in
  // the order they were sent.
  for (const std::string& c : modem.Commands()) {
    if (c.starts_with("AT+cmgd=")) deletes.push_back(c);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"AT+cmgd=2", "AT+cmgd=1"})) << "the last first";

  // G2 still holds the sender from the first read and is reset to show that an empty store leaves
  // it alone.
  GlobalVariables[2] = -1.0;
  ASSERT_TRUE(Serve(NewTask("-WMS/1,G1,G2")));
  EXPECT_EQ(GlobalVariables[1], 0.0) << "an empty store";
  EXPECT_EQ(GlobalVariables[2], -1.0) << "nothing else written";
}

TEST_F(CommServiceThreadsTest, AWaitForACallEndsWithTheCallersNumber) {
  Settings(kPhoneBook);
  StartServices(1, 0);
  CommandRecord* task = NewTask("-WRG/0,G1,G2");
  GlobalVariables[1] = GlobalVariables[2] = -1.0;
  // Exec and not Serve: the call has to be injected between queuing and completion, and Serve
  // would block waiting for it.
  ASSERT_EQ(Exec(task, ExecCommunicationInstruction), 0);
  ASSERT_TRUE(Eventually([task] {  // the wait armed: what came before it is not this call
    win32::Guard guard(ExecutiveLock());
    GsmRequest r{};
    // The request lies as raw bytes in the task's argument block; copying it out under the lock
    // gives a consistent view of its progress.
    std::memcpy(&r, task->requestArgument->data, sizeof r);
    return r.progress == 1;
  }));
  // Sent byte by byte, so the service has to assemble the lines from partial reads.
  ASSERT_TRUE(modem.Inject("RING\r\n+CLIP: \"0123\",129\r\n", sim::ScriptedModem::Pace::kBytewise));
  EXPECT_TRUE(Eventually([task] {
    win32::Guard guard(ExecutiveLock());
    return task->owner == ProcessStepList;
  }));
  EXPECT_EQ(GlobalVariables[1], 0.0);
  EXPECT_EQ(GlobalVariables[2], 123.0) << "the number as a value: its leading 0 lost";
  ASSERT_TRUE(Serve(NewTask("-CGS/1,G3")));
  EXPECT_EQ(GlobalVariables[3], 0.0);
}

TEST_F(CommServiceThreadsTest, StoppingEveryTaskEndsAQueuedSmsAndResetsTheModemsDialogue) {
  Settings(kPhoneBook);
  StartServices(1, 0);
  // Silenced only after StartServices, whose greeting needs the modem's answers.
  modem.SetSilent(true);  // no prompt ever comes
  Write("SEND.PP", "-SMS/1,G11,,,,12345\r\n-END\r\n");
  ASSERT_EQ(Start("SEND.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(CommServiceList(CommService::Gsm)));
  // Waits until the dialogue is really under way. Stopping earlier would only remove a queued
  // request and leave the modem state untested.
  ASSERT_TRUE(Eventually([] {
    win32::Guard guard(ExecutiveLock());
    return GsmModemPort() != nullptr && GsmModemPort()->call.smsInProgress == 1;
  }));
  StopAllTasks();
  // The lock is taken after StopAllTasks has returned, then held for all three checks.
  win32::Guard guard(ExecutiveLock());
  EXPECT_EQ(CommServiceList(CommService::Gsm)->list.count, 0);
  EXPECT_EQ(GsmModemPort()->call.smsInProgress, 0) << "the next SMS is not refused as busy";
  EXPECT_EQ(GsmModemPort()->call.waitingForReply, kModemIdle);
}

TEST_F(CommServiceThreadsTest, TheSecondModemsRequestsEndWithMinus999EvenWithItsPortOpen) {
  // With the GSM switch at 0 and the last one at 1, the same two greeting commands are still
  // awaited.
  StartServices(0, 1);
  // Both variables start at 7, so the status in G4 and the 0 in G1 must have been written by the
  // service.
  GlobalVariables[1] = GlobalVariables[4] = 7.0;
  ASSERT_TRUE(Serve(NewTask("-RX1/3:G1,G2,G3,G4")));
  EXPECT_EQ(GlobalVariables[4], kServiceNotSetUp) << "no stale value read as success";
  EXPECT_EQ(GlobalVariables[1], 0.0);
}

}  // namespace
