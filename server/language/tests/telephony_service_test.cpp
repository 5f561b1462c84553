// The telephony service as a program uses it: CTL, WTL, GTL, PTL and STL queued by tasks and
// served by the telephony thread over the scripted voice modem on a pty mapped as COM5
// (TelephonyModemPort), with the line's callbacks run by a main loop on a thread of its own,
// as the server's main thread runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/main_loop.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/serial_line.h"
#include "platform/win32/voice_line.h"
#include "server/config/global_variables.h"
#include "server/executive/comm_services.h"
#include "server/language/service_instructions.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/event_dispatch.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"
#include "server/remote/comm_service_switches.h"
#include "server/remote/telephony_line.h"
#include "server/testing/event_test_support.h"
#include "server/testing/eventually.h"
#include "sim/modem/scripted_modem.h"

namespace {

constexpr int kModemBound = 20000;  // ms: a generous bound on a loaded machine
constexpr uint32_t kMarker = win32::kWmUser + 7;
constexpr const char* kServerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV";

class TelephonyServiceTest : public language_testing::TaskTest {
 protected:
  TelephonyServiceTest() { win32::SetCurrentClock(nullptr); }
  ~TelephonyServiceTest() override {
    StopCommServices();
    CommServiceSwitches() = {};
    if (loopThread_.joinable()) {
      loop_.PostQuit(0);
      loopThread_.join();
    }
    SetServerMainLoop(nullptr);
    win32::SetCurrentClock(nullptr);
  }

  // The main loop on its thread, then the telephony service with COM5 on the modem (or, with
  // modem false, no TelephonyModemPort).
  void StartService(bool modem = true) {
    SetServerMainLoop(&loop_);
    InstallEventDropHandler(loop_);
    loopThread_ = std::thread([this] {
      loop_.Run([this](const win32::ThreadMessage& m) {
        if (!win32::DispatchLineMessage(m)) (void)DispatchEventMessage(m);
        if (m.message == win32::kWmLineCallback) ++lineMessages_;
        if (m.message == kMarker) markerSawState_ = LineState();
      });
    });
    if (modem) {
      (void)win32::CurrentRegistry().CreateKey(win32::kSerialPortsKey);
      (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, "COM5", modem_.SlaveName());
      (void)win32::CurrentRegistry().CreateKey(kServerKey);
      (void)win32::CurrentRegistry().SetText(kServerKey, "TelephonyModemPort", "COM5");
    }
    CommServiceSwitches() = {0, 1, 0};
    StartCommServices(true);
    if (modem) ASSERT_TRUE(Eventually([] { return LineExists(); }));
  }
  static bool LineExists() {
    win32::Guard guard(ExecutiveLock());
    return TelephonyLine() != nullptr;
  }
  static int LineState() {
    win32::Guard guard(ExecutiveLock());
    return TelephonyLine() != nullptr ? TelephonyLine()->lineState : -1;
  }
  static std::string Digits() {
    win32::Guard guard(ExecutiveLock());
    return TelephonyLine() != nullptr ? std::string(TelephonyLine()->digits) : "?";
  }
  // The task's instruction queued; true when it then completes (within the bound).
  CommandRecord* Queue(const char* line) {
    CommandRecord* task = NewTask(line);
    EXPECT_EQ(Exec(task, ExecCommunicationInstruction), 0);
    return task;
  }
  static bool Done(CommandRecord* task) {
    return Eventually([task] {
      win32::Guard guard(ExecutiveLock());
      return task->owner == ProcessStepList;
    });
  }
  static bool Queued(CommandRecord* task) {
    win32::Guard guard(ExecutiveLock());
    return task->owner == CommServiceList(CommService::Telephony);
  }
  bool Sent(const std::string& command) const {
    return Eventually([&] {
      for (const std::string& c : modem_.Commands())
        if (c == command) return true;
      return false;
    });
  }
  // Digits as the modem shields them in voice mode: DLE before each.
  void Press(const std::string& keys) {
    std::string bytes;
    for (char k : keys) bytes += std::string(1, '\x10') + k;
    ASSERT_TRUE(modem_.Inject(bytes));
    ASSERT_TRUE(Eventually([&] { return Digits().size() >= keys.size(); }));
  }
  // An outgoing call to 12345 connected: CTL's result 0 in G1.
  void Connect() {
    GlobalVariables[1] = 7.0;
    CommandRecord* call = Queue("-CTL/12345,G1");
    ASSERT_TRUE(Sent("ATD12345;"));
    ASSERT_TRUE(modem_.Inject("\r\nVCON\r\n"));
    ASSERT_TRUE(Done(call));
    ASSERT_EQ(GlobalVariables[1], 0.0);
    ASSERT_EQ(LineState(), 2);
  }

  sim::ScriptedModem modem_;
  win32::SystemClock systemClock_;
  win32::MainLoop loop_{systemClock_};
  std::thread loopThread_;
  std::atomic<int> lineMessages_{0};
  std::atomic<int> markerSawState_{-1};
};

int TimesLogged(const std::string& needle) {
  const std::string log = server_testing::FileExists(EventLogPath())
                              ? server_testing::ReadWholeFile(EventLogPath())
                              : std::string();
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

TEST_F(TelephonyServiceTest, WithoutAModemPortEveryRequestEndsMinus999AndZero) {
  const int before = TimesLogged("TelephonyModemPort");
  StartService(false);
  for (const char* line : {"-CTL/12345,G1", "-WTL/G1,G2", "-GTL/G1,1,G2", "-STL/G1"}) {
    SCOPED_TRACE(line);
    GlobalVariables[1] = GlobalVariables[2] = 7.0;
    CommandRecord* task = Queue(line);
    ASSERT_TRUE(Done(task));
    EXPECT_EQ(GlobalVariables[1], kServiceNotSetUp);
    if (std::string(line).starts_with("-WTL") || std::string(line).starts_with("-GTL"))
      EXPECT_EQ(GlobalVariables[2], 0.0);
  }
  EXPECT_EQ(TimesLogged("TelephonyModemPort") - before, 1) << "logged once";
}

TEST_F(TelephonyServiceTest, AnOutgoingCallDialsEveryDigitAndTheMainLoopRunsWhileItSettles) {
  StartService();
  GlobalVariables[1] = 7.0;
  CommandRecord* call = Queue("-CTL/3331234567,G1");
  ASSERT_TRUE(Sent("ATD3331234567;")) << "the whole number, not cut to 32 bits";
  ASSERT_TRUE(Eventually([&] { return lineMessages_.load() >= 1; })) << "the dial's reply";
  const int before = lineMessages_.load();
  ASSERT_TRUE(modem_.Inject("\r\nVCON\r\n"));
  ASSERT_TRUE(Eventually([&] { return lineMessages_.load() > before; }));
  // Connected has been handled; the line state follows 1000 ms later on the loop's timer,
  // and the loop serves other messages meanwhile.
  ASSERT_TRUE(loop_.Post(kMarker, 0, 0));
  ASSERT_TRUE(Eventually([&] { return markerSawState_.load() != -1; }));
  EXPECT_EQ(markerSawState_.load(), 0) << "the loop was blocked for the second";
  ASSERT_TRUE(Done(call));
  EXPECT_EQ(GlobalVariables[1], 0.0);
  EXPECT_EQ(LineState(), 2);

  GlobalVariables[2] = 7.0;
  ASSERT_TRUE(Done(Queue("-CTL/555,G2")));
  EXPECT_EQ(GlobalVariables[2], -2.0) << "a call is in progress";

  ASSERT_TRUE(Done(Queue("-STL/G4")));
  ASSERT_TRUE(Sent("ATH"));
  GlobalVariables[3] = 7.0;
  ASSERT_TRUE(Done(Queue("-CTL/1234567890123456,G3")));
  EXPECT_EQ(GlobalVariables[3], -1.0) << "more than 15 digits: no call";
  CommandRecord* unanswered = Queue("-CTL/777,G3,50");
  ASSERT_TRUE(Sent("ATD777;"));
  // The hang-up's idle for the first call may come after the next call was made: the ended
  // call's, not a second call to refuse (AT+CHLD=0).
  TelephonyLineCallback(1, win32::kLineCallState, win32::kCallStateIdle, 0,
                        win32::kCallPrivilegeOwner);
  // Nothing refused within 2 s (the modem reads what was written within milliseconds).
  bool refused = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       !refused && std::chrono::steady_clock::now() < until;) {
    const std::vector<std::string> sent = modem_.Commands();
    refused = std::find(sent.begin(), sent.end(), "AT+CHLD=0") != sent.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(refused) << "the late idle refused a call";
  EXPECT_EQ(modem_.Commands(), (std::vector<std::string>{"ATD3331234567;", "ATH", "ATD777;"}))
      << "nothing dialled for the long number";
  ASSERT_TRUE(Eventually([&] {
    PollTelephonyCommands();  // the real-time timer's poll
    win32::Guard guard(ExecutiveLock());
    return unanswered->owner == ProcessStepList;
  }));
  EXPECT_EQ(GlobalVariables[3], 2.0) << "its window passed";
}

TEST_F(TelephonyServiceTest, KeysAreTakenByTheirModes) {
  StartService();
  Connect();
  Press("#7");
  GlobalVariables[2] = 0.0;
  ASSERT_TRUE(Done(Queue("-GTL/G1,1,G2")));
  EXPECT_EQ(GlobalVariables[2], 11.0);
  EXPECT_EQ(Digits(), "7");
  ASSERT_TRUE(Done(Queue("-GTL/G1,0,G2")));
  EXPECT_EQ(GlobalVariables[2], 55.0) << "'7' as its character code";

  Press("123#45");
  ASSERT_TRUE(Done(Queue("-GTL/G1,2,G2")));
  EXPECT_EQ(GlobalVariables[2], 123.0);
  EXPECT_EQ(Digits(), "45");
  CommandRecord* waiting = Queue("-GTL/G1,2,G2");
  ASSERT_TRUE(Eventually([&] { return Queued(waiting); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Queued(waiting)) << "no terminator yet: it waits";
  // Not Press: the waiting GTL may take "45*" before the digits could be seen.
  ASSERT_TRUE(modem_.Inject("\x10*"));
  ASSERT_TRUE(Done(waiting));
  EXPECT_EQ(GlobalVariables[2], 45.0);

  ASSERT_TRUE(Done(Queue("-STL/G1")));
  EXPECT_TRUE(Sent("ATH"));
  EXPECT_EQ(LineState(), 0);
  GlobalVariables[1] = 7.0;
  ASSERT_TRUE(Done(Queue("-GTL/G1,1,G2")));
  EXPECT_EQ(GlobalVariables[1], -1.0) << "no call";
}

// A WAVE written by Python's wave module: 8 kHz mono, 8 bits, samples holding DLE bytes.
std::string WriteWave(const std::string& path, int frames) {
  const std::string command =
      "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1],'wb'); w.setnchannels(1); "
      "w.setsampwidth(1); w.setframerate(8000); w.writeframes(bytes((i*7)%256 for i in "
      "range(int(sys.argv[2])))); w.close()\" " +
      path + " " + std::to_string(frames);
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::string samples;
  for (int i = 0; i < frames; ++i) samples += static_cast<char>((i * 7) % 256);
  return samples;
}

TEST_F(TelephonyServiceTest, AWaveMessageReachesTheCallByteForByteAndABrokenOneSendsNothing) {
  StartService();
  const std::string samples = WriteWave(machine.SystemFile("MSG.WAV"), 3000);
  {
    std::ifstream in(machine.SystemFile("MSG.WAV"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(machine.SystemFile("CUT.WAV"), std::ios::binary) << whole.substr(0, 500);
  }
  GlobalVariables[1] = 7.0;
  ASSERT_TRUE(Done(Queue("-PTL/MSG.WAV,G1")));
  EXPECT_EQ(GlobalVariables[1], -1.0) << "no call in progress";

  Connect();
  GlobalVariables[1] = 7.0;
  ASSERT_TRUE(Done(Queue("-PTL/MSG.WAV,G1")));
  EXPECT_EQ(GlobalVariables[1], 0.0);
  ASSERT_EQ(modem_.VoiceMessages().size(), 1u);
  EXPECT_EQ(modem_.VoiceMessages()[0], samples) << "the data chunk, un-stuffed";

  GlobalVariables[1] = 7.0;
  ASSERT_TRUE(Done(Queue("-PTL/CUT.WAV,G1")));
  EXPECT_EQ(GlobalVariables[1], 0.0) << "the result stays 0";
  EXPECT_EQ(modem_.VoiceMessages().size(), 1u) << "nothing sent of a truncated file";
}

TEST_F(TelephonyServiceTest, ACallNobodyAnswersEndsWithTwoAtItsDeadline) {
  StartService();
  win32::ManualClock clock(0xFFFFF000u);  // the window crosses the tick's wrap
  win32::SetCurrentClock(&clock);
  GlobalVariables[1] = 7.0;
  CommandRecord* call = Queue("-CTL/12345,G1,30000");
  ASSERT_TRUE(Sent("ATD12345;"));
  PollTelephonyCommands();
  EXPECT_TRUE(Queued(call)) << "the deadline, past the wrap, is not behind the start";
  clock.Advance(4097);
  PollTelephonyCommands();
  EXPECT_TRUE(Queued(call)) << "the counter wrapped, the window has not passed";
  clock.Advance(29999 - 4097);
  PollTelephonyCommands();
  EXPECT_TRUE(Queued(call));
  clock.Advance(1);
  PollTelephonyCommands();
  EXPECT_TRUE(Done(call));
  EXPECT_EQ(GlobalVariables[1], 2.0);
  win32::SetCurrentClock(nullptr);
}

TEST_F(TelephonyServiceTest, HangingUpACallMadeWhileListeningListensAgainAndASecondCallIsDropped) {
  StartService();
  GlobalVariables[5] = 7.0;
  CommandRecord* listen = Queue("-WTL/G5,G6");
  ASSERT_TRUE(Eventually([&] { return Queued(listen); }));
  Connect();  // an outgoing call while listening
  EXPECT_TRUE(Queued(listen)) << "the outgoing call is not the awaited one";
  ASSERT_TRUE(Done(Queue("-STL/G1")));
  EXPECT_TRUE(Sent("ATH"));
  // The line reopened for incoming calls: a ring is answered and the listener completes.
  ASSERT_TRUE(modem_.Inject("\r\nRING\r\n\r\n+CLIP: \"0123\",129\r\n"));
  ASSERT_TRUE(Sent("ATA")) << "the ring was not answered: the line was not reopened";
  ASSERT_TRUE(modem_.Inject("\r\nVCON\r\n"));
  ASSERT_TRUE(Done(listen));
  EXPECT_EQ(GlobalVariables[5], 0.0);
  EXPECT_EQ(LineState(), 1);

  ASSERT_TRUE(modem_.Inject("\r\n+CCWA: \"0456\",129,1\r\n"));
  EXPECT_TRUE(Sent("AT+CHLD=0")) << "a second call while one is current is refused";
  EXPECT_EQ(LineState(), 1);
}

}  // namespace
