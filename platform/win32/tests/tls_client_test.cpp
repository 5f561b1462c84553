// The TLS client against peers that are no TLS servers: one that stays silent ends at its
// time-out, one that answers in the clear or closes fails at once; a session that never began
// neither reads nor writes. (Real handshakes, chains and names: server/remote's mail tests.)
#include "platform/win32/tls_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/win32/sockets.h"

namespace win32 {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// A listening socket on a free loopback port and a client connected to it.
struct Pair {
  Pair() {
    listening = OpenStreamSocket();
    Ipv4Endpoint at{kLoopback, 0};
    if (listening < 0 || !BindAndListen(listening, at, 1) || !LocalEndpoint(listening, &at)) return;
    client = OpenStreamSocket();
    WakeSignal wake;
    if (!ConnectSocket(client, at, wake)) CloseSocket(&client);
    Ipv4Endpoint peer;
    server = AcceptClient(listening, wake, &peer);
  }
  ~Pair() {
    CloseSocket(&client);
    CloseSocket(&server);
    CloseSocket(&listening);
  }
  int listening = -1;
  int client = -1;
  int server = -1;
};

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

TEST(TlsClientTest, PeersThatAreNoTlsServers) {
  struct Case {
    const char* name;
    std::string answer;  // what the peer sends before anything else
    bool closes;
    int timeoutMs;
    const char* reason;  // in the error
  };
  for (const Case& c : {
           Case{"silent", "", false, 300, "timed out"},
           Case{"answers in the clear", "220 mail ready\r\n", false, 20000, "handshake"},
           Case{"closes", "", true, 20000, "handshake"},
       }) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_GE(pair.client, 0);
    ASSERT_GE(pair.server, 0);
    if (!c.answer.empty()) {
      ASSERT_EQ(::send(pair.server, c.answer.data(), c.answer.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.answer.size()));
    }
    if (c.closes) CloseSocket(&pair.server);
    TlsClient tls;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tls.Handshake(pair.client, "127.0.0.1", "", c.timeoutMs, &error));
    const int64_t elapsed = ElapsedMs(start);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(tls.Active());
    if (c.timeoutMs < 1000) {
      EXPECT_GE(elapsed, c.timeoutMs) << "not before its time-out";
      EXPECT_LT(elapsed, 10000);
    } else {
      EXPECT_LT(elapsed, c.timeoutMs) << "at once, not at the time-out";
    }
    uint8_t byte = 0;
    EXPECT_EQ(tls.ReadNow(&byte, 1), -1);
    EXPECT_FALSE(tls.WriteAll(&byte, 1, 100));
    EXPECT_FALSE(tls.HasPending());
  }
}

}  // namespace
}  // namespace win32
