// The socket and serial-line layers: address parsing, the allow-list, the termios settings
// that can be taken, and a wake signal ending a blocked receive.
#include "platform/win32/sockets.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/win32/serial_line.h"

namespace win32 {
namespace {

TEST(SocketsTest, AddressesAndAllowListsParseStrictly) {
  uint32_t host = 0;
  ASSERT_TRUE(ParseIpv4("127.0.0.1", &host));
  // Addresses are plain numbers with the first octet in the top byte, whatever the machine's byte
  // order.
  EXPECT_EQ(host, 0x7F000001u);
  EXPECT_EQ(FormatIpv4(0xC0A80A05u), "192.168.10.5");
  // The C library's inet_aton takes short forms and reads a leading zero as octal; here both are
  // errors.
  for (const char* bad :
       {"", "127.0.0", "127.0.0.1.", "256.0.0.1", "1.2.3.4x", "1..2.3", "0127.0.0.1", "-1.0.0.1"}) {
    EXPECT_FALSE(ParseIpv4(bad, &host)) << bad;
  }
  PeerAllowList list;
  std::string bad;
  ASSERT_TRUE(list.Parse("127.0.0.0/8, 192.168.1.7;10.0.0.0/31"));
  EXPECT_TRUE(list.Allows(0x7F000002u));
  EXPECT_TRUE(list.Allows(0xC0A80107u));
  EXPECT_FALSE(list.Allows(0xC0A80108u));
  EXPECT_TRUE(list.Allows(0x0A000001u));
  EXPECT_FALSE(list.Allows(0x0A000002u));
  EXPECT_FALSE(list.Parse("127.0.0.1 10.0.0.0/33", &bad));
  EXPECT_EQ(bad, "10.0.0.0/33");
  EXPECT_TRUE(list.Allows(0x7F000001u)) << "the good entries still hold";
  // The earlier /31 covered this address, so the check also shows that a new Parse replaces the
  // old list.
  EXPECT_FALSE(list.Allows(0x0A000000u)) << "a bad entry allows nothing";
  EXPECT_TRUE(list.Parse(""));
  EXPECT_FALSE(list.Allows(0x7F000001u)) << "an empty list allows nobody";
}

TEST(SocketsTest, TheWakeSignalEndsABlockedReceiveAndAccept) {
  const int listening = OpenStreamSocket();
  ASSERT_GE(listening, 0);
  // Port 0 lets the system pick a free port, which LocalEndpoint then reads back for the client.
  ASSERT_TRUE(BindAndListen(listening, {0x7F000001u, 0}, 1));
  Ipv4Endpoint at;
  ASSERT_TRUE(LocalEndpoint(listening, &at));
  int client = OpenStreamSocket();
  WakeSignal never;
  // The connection completes in the listen backlog, so connecting and then accepting on one thread
  // does not deadlock.
  ASSERT_TRUE(ConnectSocket(client, at, never));
  Ipv4Endpoint peer;
  int accepted = AcceptClient(listening, never, &peer);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peer.host, 0x7F000001u);

  WakeSignal wake;
  // The client stays open and sends nothing, so neither data nor an end of stream can finish this
  // receive.
  auto receive = std::async(std::launch::async, [&] {
    uint8_t byte = 0;
    return ReceiveSome(accepted, wake, &byte, 1);
  });
  auto accept = std::async(std::launch::async, [&] {
    Ipv4Endpoint other;
    return AcceptClient(listening, wake, &other);
  });
  // One signal must end both calls, including one that starts waiting only after it was given.
  wake.Signal();
  EXPECT_EQ(receive.get(), -1);
  EXPECT_EQ(accept.get(), -1);
  int listen = listening;
  CloseSocket(&accepted);
  CloseSocket(&client);
  CloseSocket(&listen);
  EXPECT_EQ(listen, -1);
}

TEST(SerialLineTest, OnlySettingsThatTermiosTakesAreSupported) {
  struct Case {
    SerialLineSettings settings;
    bool supported;
  };
  // Each refused case changes one field of 9600 8n1, so a wrong answer points to the field at
  // fault.
  const Case cases[] = {
      {{9600, 8, 'n', 1}, true},   {{115200, 5, 'e', 2}, true}, {{1000000, 7, 'o', 1}, true},
      {{12345, 8, 'n', 1}, false}, {{9600, 9, 'n', 1}, false},  {{9600, 4, 'n', 1}, false},
      {{9600, 8, 'm', 1}, false},  {{9600, 8, 'n', 3}, false},  {{9600, 8, 'n', 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SerialSettingsSupported(c.settings), c.supported)
        << c.settings.baud << " " << c.settings.dataBits << c.settings.parity
        << c.settings.stopBits;
  }
  EXPECT_EQ(OpenSerialLine("", {}), -1);
  EXPECT_EQ(OpenSerialLine("/nonexistent/tty", {}), -1);
}

}  // namespace
}  // namespace win32
