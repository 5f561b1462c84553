// The modem ports on pty pairs (the port opens the slave, the test writes the modem's side on
// the master): opening by COMn through SYSTEM\SerialPorts, the ring, the consumer's event and
// the incoming-call detection, RING and +CLIP injected by the scripted modem.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/serial_line.h"
#include "server/records/event_log.h"
#include "server/records/server_globals.h"
#include "server/remote/modem_call.h"
#include "server/remote/remote_channels.h"
#include "server/testing/event_test_support.h"
#include "server/testing/eventually.h"
#include "server/testing/machine_folder.h"
#include "server/testing/pty_pair.h"
#include "sim/modem/scripted_modem.h"

namespace {

using server_testing::PtyPair;

// Drives a serial port from the far end of a pty and checks what its reader leaves for the
// consumer. A test first maps a COM name to a pty slave, then opens the port by that name and
// writes on the master. Bytes arrive on the port's own time, so the tests poll its ring and call
// state, or its event, before they check the rest. That state is read under the executive lock,
// which Locked takes for one short look at a time. One test leaves ports out and feeds the call
// detector directly.
class ModemPortTest : public ::testing::Test {
 protected:
  void Map(const std::string& port, const std::string& device) {
    (void)win32::CurrentRegistry().CreateKey(win32::kSerialPortsKey);
    (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, port, device);
  }
  void Map(const std::string& port, const PtyPair& pty) { Map(port, pty.SlaveName()); }
  template <class F>
  static auto Locked(F f) {
    // The guard lasts until the result has been copied, and the plain auto return type gives that
    // copy rather than a reference into the port. Take it inside each poll, not around Eventually,
    // or the reader could not get the lock to deliver.
    win32::Guard guard(ExecutiveLock());
    return f();
  }
  std::string Log() const {
    return server_testing::ReadWholeFile(machine.SystemFile(kEventLogFileName));
  }

  server_testing::ScopedMachineFolder machine;
  // The ports are given the addresses of these events. As fixture members they outlive the ports,
  // which are local to the test bodies.
  win32::Event gsmEvent{false, false};
  win32::Event x10Event{false, false};
};

TEST_F(ModemPortTest, OpensThePortItsWholeNumberMapsWithItsLineSettings) {
  PtyPair com1;
  PtyPair com3;
  PtyPair com10;
  ASSERT_FALSE(com10.SlaveName().empty());
  Map("COM1", com1);
  Map("COM3", com3);
  // COM1 is mapped beside COM10, so a name cut to its first digit would still open, but on the
  // wrong device. The byte sent to com10 further down tells the two apart.
  Map("COM10", com10);

  CSerialPort port(SerialVariant::GsmModem, &gsmEvent);
  ASSERT_EQ(port.Open("COM3,9600,n,8,1", 1024, 0, 0), 1);
  EXPECT_EQ(port.portNumber, 3);
  EXPECT_EQ(port.controlText, "COM3:9600,n,8,1");
  termios t{};
  // On a pty the master reports the same line settings as the slave, so the port's choice can be
  // read without its handle.
  ASSERT_EQ(tcgetattr(com3.Master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(port.Open("COM10,9600,n,8,1", 1024, 0, 0), 0) << "already open";
  EXPECT_EQ(port.portNumber, 3) << "the open port is left as it was";
  port.Close();

  CSerialPort ten(SerialVariant::SecondModem, &x10Event);
  ASSERT_EQ(ten.Open("COM10,9600,n,8,1", 1024, 0, 0), 1);
  EXPECT_EQ(ten.portNumber, 10);
  // With a reply awaited there is no call detection, and the byte can be counted in the ring.
  Locked([&] { ten.call.waitingForReply = kModemReplyAwaited; });
  ASSERT_TRUE(com10.Send("X"));
  EXPECT_TRUE(Eventually([&] { return Locked([&] { return ten.receiveRing.Size() == 1; }); }))
      << "COM10's device, not COM1's";

  // COM4 is well formed but unmapped. The entries with parity q and 12345 baud name the mapped
  // COM1, so their settings alone cause the refusal.
  for (const char* bad : {"COM4,9600,n,8,1", "COM,9600,n,8,1", "COM0,9600,n,8,1", "COMx,9600,n,8,1",
                          "LPT1,9600,n,8,1", "COM1,9600,q,8,1", "COM1,12345,n,8,1",
                          "COM00000001000000,9600,n,8,1", ""}) {
    SCOPED_TRACE(bad);
    CSerialPort other(SerialVariant::GsmModem, &gsmEvent);
    EXPECT_EQ(other.Open(bad, 1024, 0, 0), 0);
    EXPECT_FALSE(other.IsOpen());
  }
  CSerialPort none;
  EXPECT_EQ(none.Open(nullptr, 1024, 0, 0), 0);
}

TEST_F(ModemPortTest, ARingOf1024HoldsThemAndDropsThe1025thLoggingOnce) {
  PtyPair pty;
  Map("COM4", pty);
  CSerialPort port(SerialVariant::GsmModem, &gsmEvent);
  // Set before Open, so that the first byte read already finds detection off.
  Locked([&] { port.call.waitingForReply = kModemReplyAwaited; });  // no detection
  ASSERT_EQ(port.Open("COM4,4800,n,8,1", 1024, 0, 0), 1);
  // However the reader splits these, 1024 fit and the last one finds no room, hence the single
  // byte in the log.
  ASSERT_TRUE(pty.Send(std::string(1025, 'A')));
  // The logged drop shows that the last byte has been handled, so the ring's size can be checked
  // next without polling.
  EXPECT_TRUE(Eventually([&] { return Log().find("1 byte persi") != std::string::npos; }));
  EXPECT_EQ(Locked([&] { return port.receiveRing.Size(); }), 1024u);
  const std::string log = Log();
  EXPECT_NE(log.find("Modem GSM: buffer di ricezione pieno"), std::string::npos);
  // The first and last occurrence coincide when the text is there once; the check above rules out
  // that both are npos.
  EXPECT_EQ(log.find("buffer di ricezione"), log.rfind("buffer di ricezione")) << "logged once";
  EXPECT_TRUE(gsmEvent.IsSet());
}

// The detection alone, fed as the reader feeds it.
TEST(ModemCallTest, RingThenTheQuotedCallerNumber) {
  // The flag, seen and caller fields are the state expected after the last byte.
  struct Case {
    const char* name;
    std::string bytes;
    int16_t flag;
    int16_t seen;
    std::string caller;
  };
  const std::string seventy(70, '7');
  // In RIRING the second R breaks the match of two and is not taken as a new start, so the ING
  // after it matches nothing. The 70-digit case has no +CLIP text: after a RING, the opening quote
  // is enough to start the number.
  for (const Case& c :
       {Case{"ring and caller", "\r\nRING\r\n\r\n+CLIP: \"0123\",129\r\n", kModemIdle, 1, "0123"},
        Case{"ring alone awaits the caller", "RING\r\n", kModemCallerAwaited, 0, ""},
        Case{"a restart does not count its R", "RIRING", kModemIdle, 0, ""},
        Case{"lower case is no ring", "ring \"1\"", kModemIdle, 0, ""},
        Case{"empty number", "RING+CLIP: \"\"", kModemIdle, 1, ""},
        Case{"70 digits keep 63", "RING\"" + seventy + "\"", kModemIdle, 1, seventy.substr(0, 63)},
        Case{"a number before any ring is skipped", "\"555\"RING", kModemCallerAwaited, 0, ""}}) {
    SCOPED_TRACE(c.name);
    ModemCallState s;
    int truncations = 0;
    for (char b : c.bytes) {
      // Must hold before each byte, also once the caller is awaited: that state keeps detection
      // running, while kModemReplyAwaited stops it.
      ASSERT_TRUE(DetectsCalls(s));
      truncations += FeedCallByte(s, static_cast<uint8_t>(b)) ? 1 : 0;
    }
    EXPECT_EQ(s.waitingForReply, c.flag);
    EXPECT_EQ(s.callSeen, c.seen);
    EXPECT_EQ(std::string(s.callerNumber), c.caller);
    // Of the 70 digits 7 do not fit, yet they give one report between them.
    EXPECT_EQ(truncations, c.caller.size() == 63 ? 1 : 0) << "reported once per number";
  }
  ModemCallState busy;
  busy.waitingForReply = kModemReplyAwaited;
  EXPECT_FALSE(DetectsCalls(busy));
  ModemCallState sms;
  sms.smsInProgress = 1;
  EXPECT_FALSE(DetectsCalls(sms));
}

TEST_F(ModemPortTest, TheGsmPortHearsACallByteByByteAndInOneWrite) {
  sim::ScriptedModem gsm;
  Map("COM4", gsm.SlaveName());
  CSerialPort port(SerialVariant::GsmModem, &gsmEvent);
  ASSERT_EQ(port.Open("COM4,4800,n,8,1", 1024, 0, 0), 1);
  const std::string ring = "RING";
  for (size_t i = 0; i < ring.size(); ++i) {
    ASSERT_TRUE(gsm.Inject(ring.substr(i, 1)));
    // Waiting for each count before the next byte makes every letter arrive in a read of its own.
    // The flag stays idle at 1, 2 and 3 and changes at 4.
    ASSERT_TRUE(Eventually([&] {
      return Locked([&] { return port.call.ringMatch == static_cast<int16_t>(i + 1); });
    }));
    EXPECT_EQ(Locked([&] { return port.call.waitingForReply; }),
              i + 1 < ring.size() ? kModemIdle : kModemCallerAwaited);
  }
  EXPECT_TRUE(gsmEvent.IsSet());
  ASSERT_TRUE(gsm.Inject("\r\n+CLIP: \"0123\",129\r\n", sim::ScriptedModem::Pace::kBytewise));
  ASSERT_TRUE(Eventually([&] { return Locked([&] { return port.call.callSeen == 1; }); }));
  Locked([&] {
    EXPECT_EQ(std::string(port.call.callerNumber), "0123");
    EXPECT_EQ(port.call.waitingForReply, kModemIdle);
    // Cleared so that the wait for the second call cannot be met by the first one's mark.
    port.call.callSeen = 0;
    port.call.callerNumber[0] = '\0';
  });

  ASSERT_TRUE(gsm.Inject("\r\nRING\r\n\r\n+CLIP: \"+39333\",145\r\n"));
  ASSERT_TRUE(Eventually([&] { return Locked([&] { return port.call.callSeen == 1; }); }))
      << "RING and the +CLIP line in one read";
  EXPECT_EQ(Locked([&] { return std::string(port.call.callerNumber); }), "+39333");

  // An SMS dialogue or an awaited reply leaves the bytes to the dialogue.
  for (int16_t ModemCallState::*flag :
       {&ModemCallState::smsInProgress, &ModemCallState::waitingForReply}) {
    // Ring and state are renewed under one lock, so the bytes counted below belong to this round.
    Locked([&] {
      port.receiveRing.Clear();
      port.call = ModemCallState{};
      port.call.*flag = 1;
    });
    // Four letters and three characters of quoted number make the 7 bytes awaited. With detection
    // on they would form a complete call.
    ASSERT_TRUE(gsm.Inject("RING\"9\""));
    ASSERT_TRUE(Eventually([&] { return Locked([&] { return port.receiveRing.Size() == 7; }); }));
    // All seven bytes are in by now, so the zeros mean they were passed over and not that they are
    // still to come.
    Locked([&] {
      EXPECT_EQ(port.call.ringMatch, 0);
      EXPECT_EQ(port.call.callSeen, 0);
    });
  }
}

TEST_F(ModemPortTest, EachVariantWakesItsOwnConsumer) {
  PtyPair gsm;
  PtyPair second;
  Map("COM4", gsm);
  Map("COM5", second);
  std::shared_ptr<CSerialPort> gsmPort = NewModemPort(SerialVariant::GsmModem, &gsmEvent);
  std::shared_ptr<CSerialPort> x10Port = NewModemPort(SerialVariant::SecondModem, &x10Event);
  EXPECT_EQ(gsmPort->ChunkBytes(), 511u);
  EXPECT_EQ(x10Port->ChunkBytes(), 299u);
  EXPECT_EQ(CSerialPort().ChunkBytes(), 24u);
  ASSERT_EQ(gsmPort->Open("COM4,4800,n,8,1", 1024, 0, 0), 1);
  ASSERT_EQ(x10Port->Open("COM5,4800,n,8,1", 1024, 0, 0), 1);
  ASSERT_TRUE(second.Send("x"));
  EXPECT_TRUE(Eventually([&] { return x10Event.IsSet(); }));
  EXPECT_FALSE(gsmEvent.IsSet());
  // Reset so that the last check shows whether the GSM byte woke this consumer too.
  x10Event.Reset();
  ASSERT_TRUE(gsm.Send("x"));
  EXPECT_TRUE(Eventually([&] { return gsmEvent.IsSet(); }));
  EXPECT_FALSE(x10Event.IsSet());
}

}  // namespace
