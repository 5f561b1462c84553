// An automation program with a TCP server channel, started by a client over the bus on the
// server program (run_server_bus_tests.sh, part "channels": a machine copy of its own named
// in VELOMARCH_CHANNEL_MACHINE): socat connects, sends four bytes and reads them back, the
// count reaches the global variables, and the process ends with its completion event.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bus_client.h"
#include "platform/com/safearray.h"
#include "platform/com/tests/fakes/recording_sink.h"
#include "server/process/tests/bus/child_process.h"

extern char** environ;

namespace {

using bus_testing::kHangGuard;
using com::testing::RecordingSink;

// Used for both the start and the later registry read, so the two calls address the same
// subsystem.
constexpr int kGpSubSystem = 1;

// An unset variable and an empty one both come back as "", so the caller needs a single test for
// either.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The zeroed address carries port 0, for which bind lets the kernel pick an unused port;
// getsockname reads that number back. The socket is closed before returning so that the program
// can listen on the number itself.
uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  (void)getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  (void)close(s);
  return ntohs(a.sin_port);
}

TEST(ChannelsOnTheBus, AProgramEchoesSocatsBytesThroughItsServerChannel) {
  const std::string machine = Environment("VELOMARCH_CHANNEL_MACHINE");
  if (machine.empty()) GTEST_SKIP() << "run by run_server_bus_tests.sh, which names the copy";
  const uint16_t port = FreePort();
  {
    // Binary mode keeps the CR LF line ends exactly as written. The port in the first statement
    // must be the one socat is given below.
    std::ofstream program(machine + "/GP/CHAN.PP", std::ios::binary);
    program << "-LSO/1," << port << ",G10\r\n-RSO/1,G20,G23,G11,10,G12\r\n-TSO/1,G20,G23\r\n"
            << "-DSO/1\r\n-END\r\n";
  }
  std::shared_ptr<com::bus::BusVelomarchProxy> proxy;
  ASSERT_EQ(com::bus::BusVelomarchProxy::Create(&proxy), com::S_OK);
  auto sink = std::make_shared<RecordingSink>();
  uint32_t cookie = 0;
  // Subscribing before the start means that even an immediate completion reaches the sink. The
  // cookie goes into the start call and, at the end, into Unadvise.
  ASSERT_EQ(proxy->Advise(sink, &cookie), com::S_OK);
  com::VARIANT none;
  // Starts at -1 so that a call which leaves it untouched fails the check for 0.
  int error = -1;
  ASSERT_EQ(
      proxy->ExecSubSystemProcess(kGpSubSystem, com::BSTR("C:\\GP\\"), com::BSTR("CHAN.PP"),
                                  com::BSTR(""), 0, 0, &none, 3, &error, static_cast<int>(cookie)),
      com::S_OK);
  ASSERT_EQ(error, 0);

  // socat retries its connection until the program listens; its stdin and stdout are pipes.
  int in[2];
  int out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child drops its copies of the parent's ends; holding in[1] itself, it would not see end of
  // input when the parent closes that pipe.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // 200 retries at 0.05 s give the program about 10 s to start listening.
  const std::string target = "TCP:127.0.0.1:" + std::to_string(port) + ",retry=200,interval=0.05";
  std::vector<char*> argv = {const_cast<char*>("socat"), const_cast<char*>("-"),
                             const_cast<char*>(target.c_str()), nullptr};
  pid_t socat = -1;
  ASSERT_EQ(posix_spawnp(&socat, "socat", &actions, nullptr, argv.data(), environ), 0)
      << "socat missing (setup.sh installs it)";
  // With the parent's copy of out[1] closed as well, read returns 0 once socat is gone, which ends
  // the loop below.
  posix_spawn_file_actions_destroy(&actions);
  (void)close(in[0]);
  (void)close(out[1]);
  ASSERT_EQ(write(in[1], "ABCD", 4), 4);
  std::string echoed;
  char buffer[16];
  // The echo may arrive in pieces, such as "AB" and then "CD", so they are joined until four bytes
  // are there. A 30 s silence, an error or end of file leaves the string short, and the comparison
  // reports it.
  while (echoed.size() < 4) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    echoed.append(buffer, static_cast<size_t>(n));
  }
  // EXPECT rather than ASSERT, so that a wrong echo still lets socat be stopped and reaped.
  EXPECT_EQ(echoed, "ABCD");
  (void)kill(socat, SIGTERM);
  (void)waitpid(socat, nullptr, 0);
  (void)close(in[1]);
  (void)close(out[0]);

  ASSERT_TRUE(sink->WaitForCount(1, kHangGuard)) << "no completion";
  // rfind from position 0 tests for a prefix; the arguments after the first are not compared.
  EXPECT_EQ(sink->Events()[0].rfind("OnCompleteCommand(ExecSubSystemProcess,", 0), 0u)
      << sink->Events()[0];
  int count = 0;
  com::VARIANT values;
  error = -1;
  // First and last index are both 12, so one value is expected. It is read after the completion,
  // when the program has finished counting.
  ASSERT_EQ(proxy->GetSubSystemRegistry(kGpSubSystem, com::BSTR("GLOBAL"), 12, 12, &count, &values,
                                        &error),
            com::S_OK);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(values.IsArray() && values.ArrayValue() != nullptr);
  const std::vector<double>* read = values.ArrayValue()->Doubles();
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), 4.0) << "G12: the bytes received";
  EXPECT_EQ(proxy->Unadvise(cookie), com::S_OK);
  proxy->Release();
}

}  // namespace
