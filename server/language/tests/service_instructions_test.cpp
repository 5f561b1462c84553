// The service requests of the CO family: the records they queue on the GSM, telephone, X10
// and sound lists, their argument checks, the switches, and the answer without a device.
#include "server/language/service_instructions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/config/global_variables.h"
#include "server/executive/comm_services.h"
#include "server/executive/transmit_threads.h"
#include "server/language/channel_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/remote/comm_service_switches.h"
#include "server/testing/event_test_support.h"
#include "server/testing/eventually.h"

namespace {

// Runs the communication instructions with the three services started but their lists left to the
// tests: a request stays queued until a test walks its list or completes it, which lets its bytes
// be examined.
class ServiceInstructionsTest : public language_testing::TaskTest {
 protected:
  ServiceInstructionsTest() {
    Settings().NumeroLocali = 8;
    // The sound and telephone instructions refuse a file that does not exist, so one is put in the
    // system folder.
    machine.WriteSystemFile("BEEP.WAV", "RIFF");
    SwitchAll(1);
  }
  // The order matters: queued tasks go back first, then the services stop, and only then do the
  // switches change.
  ~ServiceInstructionsTest() override {
    TakeBackQueued();
    StopCommServices();
    SwitchAll(0);
  }
  // The services' stop completes what is still queued as a shutdown does, detached from its
  // task: the fixture's tasks are taken back first, so that the fixture ends them.
  void TakeBackQueued() {
    env.Locked([] {
      for (CommService service : {CommService::Gsm, CommService::Telephony, CommService::X10}) {
        CommandList* list = CommServiceList(service);
        // A service that is not running may have no list, and then there is nothing to take back.
        if (list == nullptr) continue;
        // Moving a command takes it off this list, so the next one becomes the first and position
        // 1 is read until the list is empty.
        while (CommandRecord* c = CommandPool.ListGetAt(list, 1)) {
          (void)CommandPool.MoveCommand(list, ProcessStepList, c);
        }
      }
    });
  }
  // The switches change only while the services are stopped, and the restart brings them into
  // force. The queue is emptied first, since a stop would complete what it finds there.
  void SwitchAll(int32_t on) {
    TakeBackQueued();
    StopCommServices();
    CommServiceSwitches() = {on, on, on};
    StartCommServices(false);
  }
  int16_t Run(CommandRecord* task) { return Exec(task, ExecCommunicationInstruction); }
  // The request lies as raw bytes in the task's argument, so it is copied into a typed one. The
  // type has to be the one the instruction queued; the result is a snapshot that later changes do
  // not reach.
  template <class Request>
  static Request RequestOf(const CommandRecord* task) {
    Request r{};
    std::memcpy(&r, task->requestArgument->data, sizeof r);
    return r;
  }
};

TEST_F(ServiceInstructionsTest, BadArgumentsQueueNothing) {
  // Many of these differ in one argument from a line accepted further down: SMS takes 5 but
  // neither 0 nor 1000, wants a variable such as G1 where 7 is given, and GTL takes mode 2 but not
  // 4.
  for (const char* line : {"-SMS/0,G1",
                           "-SMS/1000,G1",
                           "-SMS/5,G1,1,40,0",
                           "-SMS/5,7",
                           "-EML/0,G1,Hello",
                           "-GTL/G1,4",
                           "-WMS/1,G1,G2,L5,L3",
                           "-WMS/100,G1",
                           "-WEM/1,-1000",
                           "-CGS/0",
                           "-WRG/-2",
                           "-CTL/0,G1",
                           "-STL/5",
                           "-WTL/G1,G2,100,7",
                           "-TX1/17",
                           "-TX1/1,2,3,5",
                           "-RX1/0",
                           "-PTL/MISSING.WAV,G1",
                           "-SND/5,G1",
                           "-EML/1,G1,ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                           "-PTL/C:\\SISTEMA\\"
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.WAV,G1"}) {
    SCOPED_TRACE(line);
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Run(task), -105);
    // A refused line leaves its task where it was, so the program can handle the error and no
    // service sees a half-filled request.
    EXPECT_EQ(task->owner, ProcessStepList);
  }
}

TEST_F(ServiceInstructionsTest, TheRequestsCarryTheirArguments) {
  // The value 255 with a width of 4 and the flag -1 is sent as the hexadecimal text 00ff.
  CommandRecord* sms = NewTask("-SMS/5,G1,255,4,-1,12345");
  ASSERT_EQ(Run(sms), 0);
  ASSERT_EQ(sms->owner, CommServiceList(CommService::Gsm));
  EXPECT_EQ(sms->commandCode, kGsmServiceCode);
  const auto s = RequestOf<GsmRequest>(sms);
  // The code is compared over exactly four characters, its trailing blank included.
  EXPECT_EQ(std::string(s.code, 4), "SMS ");
  EXPECT_EQ(s.number, 5);
  EXPECT_EQ(std::string(s.text), "00ff") << "four hexadecimal digits";
  EXPECT_EQ(s.value, 12345.0) << "the phone number";
  EXPECT_EQ(s.r2.kind, 'G');
  EXPECT_EQ(s.r2.index, 1);

  CommandRecord* mail = NewTask("-EML/2,G3,Hello");
  ASSERT_EQ(Run(mail), 0);
  EXPECT_EQ(mail->commandCode, kMailOrTelephoneServiceCode);
  EXPECT_EQ(std::string(RequestOf<GsmRequest>(mail).text),
            "Hello" + FormatNumberField(Settings().NumeriCifre, Settings().NumeriDecimali, 0.0))
      << "without a value the formatted 0";

  // The references do not fill the request in the order of the line: r1 takes the third argument,
  // G2, while r4, r5 and r7 take L3, G4 and G6.
  CommandRecord* wms = NewTask("-WMS/G9,G1,G2,L1,L3,G4,G5,G6");
  ASSERT_EQ(Run(wms), 0);
  const auto w = RequestOf<GsmRequest>(wms);
  EXPECT_EQ(w.r1.index, 2) << "the variable";
  EXPECT_EQ(w.r3.kind, 'L');
  EXPECT_EQ(w.r4.index, 3);
  EXPECT_EQ(w.r5.index, 4);
  EXPECT_EQ(w.r7.index, 6);

  // Both device numbers are left empty and fall back to 1; only the value is given.
  CommandRecord* tx = NewTask("-TX1/,,5");
  ASSERT_EQ(Run(tx), 0);
  ASSERT_EQ(tx->owner, CommServiceList(CommService::X10));
  const auto t = RequestOf<X10Request>(tx);
  EXPECT_EQ(t.firstDevice, 1);
  EXPECT_EQ(t.secondDevice, 1);
  EXPECT_EQ(t.value, 5.0);

  // The colon ends the devices and starts the variables, of which the last, G4, receives the
  // result.
  CommandRecord* rx = NewTask("-RX1/3:G1,G2,G3,G4");
  ASSERT_EQ(Run(rx), 0);
  const auto r = RequestOf<X10Request>(rx);
  EXPECT_EQ(r.firstDevice, 3);
  EXPECT_EQ(r.secondDevice, 1) << "the second skipped";
  EXPECT_EQ(r.v1.index, 1);
  EXPECT_EQ(r.v3.index, 3);
  EXPECT_EQ(r.result.index, 4);

  // The last argument is a time limit, stored as a start and an end tick 1500 apart.
  CommandRecord* gtl = NewTask("-GTL/G1,2,G2,1500");
  ASSERT_EQ(Run(gtl), 0);
  ASSERT_EQ(gtl->owner, CommServiceList(CommService::Telephony));
  const auto g = RequestOf<TelephoneRequest>(gtl);
  EXPECT_EQ(g.mode, 2);
  EXPECT_EQ(g.r1.index, 2);
  EXPECT_EQ(g.endTick - g.startTick, 1500u);

  CommandRecord* ptl = NewTask("-PTL/BEEP.WAV,G7");
  ASSERT_EQ(Run(ptl), 0);
  EXPECT_EQ(std::string(RequestOf<TelephoneRequest>(ptl).path), "C:\\SISTEMA\\BEEP.WAV")
      << "found through the system folder";
  // A name that already has its folder is kept as it is, and the system folder is not put in front
  // again.
  CommandRecord* joined = NewTask("-PTL/C:\\SISTEMA\\BEEP.WAV,G7");
  ASSERT_EQ(Run(joined), 0);
  EXPECT_EQ(std::string(RequestOf<TelephoneRequest>(joined).path), "C:\\SISTEMA\\BEEP.WAV");

  CommandRecord* sound = NewTask("-SND/BEEP.WAV,G8");
  ASSERT_EQ(Run(sound), 0);
  ASSERT_EQ(sound->owner, SoundList);
  EXPECT_EQ(sound->commandCode, kPlaySoundCode);
  const auto snd = RequestOf<SoundRequest>(sound);
  EXPECT_EQ(snd.resultKind, 'G');
  EXPECT_EQ(snd.resultVariable, 8);
  EXPECT_EQ(std::string(snd.path), "C:\\SISTEMA\\BEEP.WAV");
  // Taken back here because TakeBackQueued covers the three services' lists and not SoundList.
  env.Locked([sound] { (void)CommandPool.MoveCommand(SoundList, ProcessStepList, sound); });

  GlobalVariables[1] = GlobalVariables[4] = 0.0;
  env.Locked([] { WalkCommServiceList(CommService::Gsm, &RunGsmMailCommand); });
  // Checked before the X10 list is walked, because RX1 names G1 as well and its answer overwrites
  // it with 0.
  EXPECT_EQ(GlobalVariables[1], kServiceNotSetUp) << "no modem: the services answer";
  env.Locked([] { WalkCommServiceList(CommService::X10, &RunX10Command); });
  EXPECT_EQ(GlobalVariables[4], kServiceNotSetUp);
  EXPECT_EQ(GlobalVariables[1], 0.0) << "RX1's second variable";
  EXPECT_EQ(sms->owner, ProcessStepList);
  EXPECT_EQ(rx->owner, ProcessStepList);
}

TEST_F(ServiceInstructionsTest, WithTheSwitchesOffTheyEndAtOnce) {
  SwitchAll(0);
  for (const char* line :
       {"-SMS/5,G1", "-EML/1,G1,Hi", "-RWS", "-CTL/5,G1", "-TX1/1,1,1", "-RX1/1,1,G1"}) {
    SCOPED_TRACE(line);
    CommandRecord* task = NewTask(line);
    // A service switched off counts as success and not as an error, so a program written for it
    // runs on unchanged.
    EXPECT_EQ(Run(task), 0);
    EXPECT_EQ(task->owner, ProcessStepList) << "nothing queued";
  }
  CommandRecord* sound = NewTask("-SND/BEEP.WAV,G8");
  ASSERT_EQ(Run(sound), 0);
  EXPECT_EQ(sound->owner, SoundList) << "SND has no switch";
  env.Locked([sound] { (void)CommandPool.MoveCommand(SoundList, ProcessStepList, sound); });
}

TEST_F(ServiceInstructionsTest, WithoutTheirDevicesTheThreadsAnswerEveryRequestSoNoTaskWaits) {
  StopCommServices();
  // Started with true, the services work their lists on their own threads, so nothing in this test
  // walks the list.
  StartCommServices(true);  // COM4 maps to nothing here: no modem opens
  GlobalVariables[1] = 0.0;
  CommandRecord* task = NewTask("-CGS/5,G1");
  ASSERT_EQ(Run(task), 0);
  // The owner is changed by a service thread, hence the lock and the repeated look. The variable
  // is read only after the task is back.
  EXPECT_TRUE(Eventually([task] {
    win32::Guard guard(ExecutiveLock());
    return task->owner == ProcessStepList;
  }));
  EXPECT_EQ(GlobalVariables[1], kServiceNotSetUp);
}

// The writer of every reference a request names, on records the instructions queued.
TEST_F(ServiceInstructionsTest, EveryReferenceIsWrittenWithinItsBoundsOrLoggedOnce) {
  // Raised from the fixture's 8 before any task is made, so that L32 is the last local and L33 the
  // first one outside.
  Settings().NumeroLocali = 32;
  const auto log = [] { return server_testing::ReadWholeFile(EventLogPath()); };
  // Counts how often the out-of-bounds message stands in the log. The log grows through the test,
  // so the cases compare a count before with one after.
  const auto reports = [&log] {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find("fuori dai limiti"); at != std::string::npos;
         at = text.find("fuori dai limiti", at + 1)) {
      ++n;
    }
    return n;
  };
  struct Case {
    char kind;
    int32_t index;
    bool written;
  };
  // The limits on both sides: G runs from 1 to 32767 and L from 1 to the number of locals, index 0
  // is refused for both, and an unknown kind such as X is refused whatever its index.
  for (const Case& c :
       {Case{'G', 12, true}, Case{'L', 5, true}, Case{'L', 32, true}, Case{'L', 33, false},
        Case{'L', 40, false}, Case{'G', 0, false}, Case{'G', 32767, true}, Case{'G', 32768, false},
        Case{'L', 0, false}, Case{'X', 1, false}}) {
    SCOPED_TRACE(std::string(1, c.kind) + std::to_string(c.index));
    // A new request for each case, because a bad reference is reported once per request.
    CommandRecord* cgs = NewTask("-CGS/5,G1");
    ASSERT_EQ(Run(cgs), 0);
    const ServiceVariable32 reference{c.kind, c.index};
    // The reference is written over r2 in the queued bytes, so the writer meets it directly and
    // not through the instruction's own argument checks.
    std::memcpy(cgs->requestArgument->data + offsetof(GsmRequest, r2), &reference,
                sizeof reference);
    const size_t before = reports();
    if (c.kind == 'G' && c.written) GlobalVariables[c.index] = 0.0;
    env.Locked([&] {
      ServiceResultWriter writer(*cgs);
      EXPECT_EQ(writer.Store(RequestOf<GsmRequest>(cgs).r2, 3.5), c.written);
      // A second store through the same writer: a good reference takes the new value, and a bad
      // one is refused again but adds no second report.
      EXPECT_EQ(writer.Store(RequestOf<GsmRequest>(cgs).r2, 4.5), c.written);
    });
    if (c.written) {
      EXPECT_EQ(c.kind == 'G' ? GlobalVariables[c.index] : Local(cgs, c.index), 4.5);
    }
    EXPECT_EQ(reports(), before + (c.written ? 0 : 1)) << "once for the request";
  }

  // r5 is written by the same writer, with the same bounds.
  CommandRecord* wms = NewTask("-WMS/G9,G1,G2,L1,L3,G12,G5,G6");
  ASSERT_EQ(Run(wms), 0);
  GlobalVariables[12] = 0.0;
  env.Locked(
      [&] { EXPECT_TRUE(ServiceResultWriter(*wms).Store(RequestOf<GsmRequest>(wms).r5, 3.5)); });
  EXPECT_EQ(GlobalVariables[12], 3.5);

  // A local of a command without a context is not written; the request still completes.
  CommandRecord* orphan = NewTask("-CGS/5,L5");
  ASSERT_EQ(Run(orphan), 0);
  ASSERT_EQ(orphan->owner, CommServiceList(CommService::Gsm));
  // Kept so that the context can be put back before the lock is released; the fixture needs it to
  // end the task.
  ExecutionContext* context = orphan->programContext;
  const size_t before = reports();
  env.Locked([&] {
    orphan->programContext = nullptr;
    CompleteWithoutDevice(*orphan, CommService::Gsm);
    orphan->programContext = context;
  });
  EXPECT_EQ(orphan->owner, ProcessStepList);
  EXPECT_EQ(Local(orphan, 5), 0.0);
  // The missing context is reported like a reference outside its bounds, and the task still goes
  // back to its list.
  EXPECT_EQ(reports(), before + 1);
}

TEST_F(ServiceInstructionsTest, WithoutADeviceTheResultIsMinus999AndTheSecondZero) {
  CommandRecord* rx = NewTask("-RX1/3:G1,G2,G3,G4");
  CommandRecord* gtl = NewTask("-GTL/G5,2,G6,1500");
  CommandRecord* wrg = NewTask("-WRG/1,G7,G8");
  ASSERT_EQ(Run(rx), 0);
  ASSERT_EQ(Run(gtl), 0);
  ASSERT_EQ(Run(wrg), 0);
  // All eight start at 7, so a variable that was written, even with 0, can be told from one left
  // alone.
  for (int g = 1; g <= 8; ++g) GlobalVariables[g] = 7.0;
  env.Locked([&] {
    CompleteWithoutDevice(*rx, CommService::X10);
    CompleteWithoutDevice(*gtl, CommService::Telephony);
    CompleteWithoutDevice(*wrg, CommService::Gsm);
  });
  EXPECT_EQ(GlobalVariables[4], kServiceNotSetUp);
  EXPECT_EQ(GlobalVariables[1], 0.0) << "the second variable";
  // RX1 names four variables, but without a device only its result G4 and its second variable G1
  // are filled in; G2 keeps its 7.
  EXPECT_EQ(GlobalVariables[2], 7.0);
  EXPECT_EQ(GlobalVariables[5], kServiceNotSetUp);
  EXPECT_EQ(GlobalVariables[6], 0.0);
  EXPECT_EQ(GlobalVariables[7], kServiceNotSetUp);
  EXPECT_EQ(GlobalVariables[8], 0.0) << "the caller number's variable";
  for (CommandRecord* task : {rx, gtl, wrg}) EXPECT_EQ(task->owner, ProcessStepList);
}

}  // namespace
