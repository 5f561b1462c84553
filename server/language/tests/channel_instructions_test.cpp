// The TCP channel instructions on loopback: the test's own sockets and socat as the peer,
// the transmit list walked by the test (RunTransmitPass), the channel threads real.
#include "server/language/channel_instructions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win32/registry_store.h"
#include "platform/win32/serial_line.h"
#include "platform/win32/sockets.h"
#include "server/config/global_variables.h"
#include "server/executive/global_operations.h"
#include "server/executive/task_registry.h"
#include "server/executive/transmit_threads.h"
#include "server/language/tests/language_fixture.h"
#include "server/records/general_parameters.h"
#include "server/remote/remote_channels.h"
#include "server/remote/tcp_channel.h"
#include "server/testing/eventually.h"
#include "server/testing/fake_channels.h"
#include "server/testing/pty_pair.h"

// POSIX leaves this declaration to the program; Socat hands it to the child as its environment.
extern char** environ;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

// Host and port are both taken in host order. Port 0 lets the kernel choose one at bind.
sockaddr_in Address(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

// A port nothing listens on now.
uint16_t FreePort() {
  // Binding to port 0 makes the kernel pick an unused port and getsockname tells which; the socket
  // is closed again so that the caller can use the number.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address(kLoopback, 0);
  (void)bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  (void)getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  (void)close(s);
  return ntohs(a.sin_port);
}

// A client socket from `from` to 127.0.0.1:port, or -1.
int ConnectFrom(uint32_t from, uint16_t port) {
  // Binding the local end before the connect decides which address the server sees as its peer,
  // for example 127.0.0.2. The caller closes the returned socket.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = Address(from, 0);
  sockaddr_in remote = Address(kLoopback, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    (void)close(s);
    return -1;
  }
  return s;
}

// Bytes from fd until count arrived, the peer closed, or 10 s passed.
std::string ReadBytes(int fd, size_t count) {
  // count is a minimum: one read takes up to 256 bytes, so more may come back. The 10 s start anew
  // at each wait.
  std::string got;
  char buffer[256];
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer closed the connection (within 10 s).
bool PeerClosed(int fd) {
  // A read of 0 bytes is the orderly end of the connection; a byte still waiting or a reset gives
  // false.
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 10000) == 1 && read(fd, &byte, 1) == 0;
}

// socat between its stdin/stdout pipes and a TCP port; ended by its pid.
class Socat {
 public:
  explicit Socat(uint16_t port) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its stdin from the first pipe and writes its stdout to the second.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the test's ends: holding the write end of its own stdin, it would
    // never see end of file there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
    std::vector<char*> argv = {const_cast<char*>("socat"), const_cast<char*>("-"),
                               const_cast<char*>(target.c_str()), nullptr};
    // The pid is not defined after a failed spawn, so it is set back to -1, which Running and End
    // take as no child.
    if (posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    (void)close(in[0]);
    (void)close(out[1]);
    // The test keeps the write end of the child's stdin and the read end of its stdout. The
    // child's ends are closed on this side, so Read meets end of file once socat has gone.
    input_ = in[1];
    output_ = out[0];
  }
  ~Socat() {
    End();
    if (input_ >= 0) (void)close(input_);
    if (output_ >= 0) (void)close(output_);
  }
  // A copy would signal the same pid and close the same descriptors a second time.
  Socat(const Socat&) = delete;
  Socat& operator=(const Socat&) = delete;

  // Tells that socat was started and not yet ended by End, not that it has connected.
  bool Running() const { return pid_ > 0; }
  // The negation uses the result of write, which a plain cast to void does not do for a function
  // marked warn_unused_result.
  void Send(const std::string& bytes) { (void)!write(input_, bytes.data(), bytes.size()); }
  std::string Read(size_t count) { return ReadBytes(output_, count); }
  // waitpid reaps the child so that no zombie stays. Clearing the pid makes the destructor's call
  // do nothing after an explicit End.
  void End() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGTERM);
    (void)waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The shell's command -v exits with 0 only when it finds the program.
bool HaveSocat() { return system("command -v socat >/dev/null 2>&1") == 0; }

// Runs communication instructions on tasks and reads the channel slots under ExecutiveLock,
// because the channel threads change them while a test runs.
class TcpChannelInstructionsTest : public language_testing::TaskTest {
 protected:
  // With eight locals L1 to L8 are in range and L9 is the first that gives kLocalsExceeded.
  TcpChannelInstructionsTest() { Settings().NumeroLocali = 8; }
  ~TcpChannelInstructionsTest() override {
    win32::Guard guard(ExecutiveLock());
    DeleteAllChannels();
    // Positions count from 1. Each move takes the first command off the list, so the loop asks for
    // position 1 again until it is null.
    for (CommandRecord* task = CommandPool.ListGetAt(TransmitList, 1); task != nullptr;
         task = CommandPool.ListGetAt(TransmitList, 1)) {
      (void)CommandPool.MoveCommand(TransmitList, ProcessStepList, task);
    }
  }

  int16_t Run(CommandRecord* task) { return Exec(task, ExecCommunicationInstruction); }
  int16_t RunLine(const std::string& line, const char* program = "ONE.PP") {
    return Run(NewTask(line.c_str(), program));
  }
  static bool SlotTaken(int n) {
    win32::Guard guard(ExecutiveLock());
    return TcpChannel(n) != nullptr;
  }
  // -1 stands for an empty slot. The tests below see 1 while a server channel listens, 2 once its
  // peer is connected and 3 for a connected client channel.
  static int32_t State(int n) {
    win32::Guard guard(ExecutiveLock());
    const CTcpChannel* c = TcpChannel(n);
    return c != nullptr ? c->state : -1;
  }
  // An empty slot and an empty ring both give 0, so a wait on this value must be for a size above
  // 0.
  static size_t RingSize(int n) {
    win32::Guard guard(ExecutiveLock());
    const CTcpChannel* c = TcpChannel(n);
    return c != nullptr ? c->receiveRing.Size() : 0;
  }
  // Walks the transmit list until the task has left it.
  static bool TransmitCompletes(CommandRecord* task) {
    // Each try makes one pass and then takes the lock only to read the owner. Leaving the list
    // counts as complete whether the request succeeded or failed, so callers check the result
    // variable too.
    return Eventually([task] {
      RunTransmitPass();
      win32::Guard guard(ExecutiveLock());
      return task->owner != TransmitList;
    });
  }
  // The search moves on by one character after each hit, so overlapping occurrences count as well.
  static int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The value must be in place before the line that is to use it; the bind address is read again
  // at each open.
  void SetServerValue(const char* name, const char* value) {
    (void)win32::CurrentRegistry().SetText("HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvo\\VelomarchSRV", name,
                                           value);
  }
};

TEST_F(TcpChannelInstructionsTest, BadArgumentsOpenNothingAndLocalRangesAreChecked) {
  const uint16_t port = FreePort();
  struct Case {
    std::string line;
    const char* program;
    int16_t result;
  };
  // Channels 0 and 10 are refused, as are port 70000, which does not fit 16 bits, and a ring of
  // 2049 where 2048 is accepted further down. A variable range needs both ends, of the same letter
  // and in rising order. Locals of a task without a program give -8888, an unknown code -9999.
  const Case cases[] = {
      {"-LSO/10," + std::to_string(port) + ",G10", "ONE.PP", -105},
      {"-LSO/0," + std::to_string(port) + ",G10", "ONE.PP", -105},
      {"-LSO/1,70000,G10", "ONE.PP", -105},
      {"-LSO/1", "ONE.PP", -105},
      {"-LSO/1," + std::to_string(port) + ",G10,2049", "ONE.PP", -105},
      {"-LSO/1," + std::to_string(port) + ",5", "ONE.PP", -105},  // result not a variable
      {"-TSO/1,L5,G9", "ONE.PP", -105},
      {"-TSO/1,G9,G5", "ONE.PP", -105},
      {"-TSO/1,G5", "ONE.PP", -105},
      {"-TSO/1,L5,L9", "ONE.PP", kLocalsExceeded},
      {"-RSO/1,L9,L9,G11,1", "ONE.PP", kLocalsExceeded},
      {"-TSO/1,L1,L2", nullptr, -8888},
      {"-RSO/1,G1,G2,G3,X", "ONE.PP", -105},
      {"-DSO/1,2", "ONE.PP", -105},
      {"-FSO", "ONE.PP", -105},
      {"-QQQ/1", "ONE.PP", -9999},
  };
  // Checking slot 1 after each line shows that a refused LSO leaves no half-opened channel behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RunLine(c.line, c.program), c.result);
    EXPECT_FALSE(SlotTaken(1));
  }
  // Neither result can be -1, so the 1 and the 0 expected below must have been written by the
  // instruction.
  GlobalVariables[11] = -1;
  GlobalVariables[12] = -1;
  // A missing channel is no instruction error: the line returns 0 and the failure goes to the
  // result variable G11.
  EXPECT_EQ(RunLine("-TSO/1,G20,G23,G11,G12"), 0);
  EXPECT_EQ(GlobalVariables[11], 1.0) << "no channel";
  EXPECT_EQ(GlobalVariables[12], 0.0);
  EXPECT_EQ(TransmitList->list.count, 0) << "nothing queued";
  EXPECT_EQ(RunLine("-CSO/1,5"), 0) << "fewer than 3 arguments: nothing happens";
  EXPECT_FALSE(SlotTaken(1));
}

TEST_F(TcpChannelInstructionsTest, AReceiveWithATimeOutEndsAtItsWindow) {
  server_testing::ScopedChannels channels;
  channels.Tcp(5);
  // Four arguments and no time-out: this read has to outlast the other one on the same list.
  CommandRecord* endless = NewTask("-RSO/5,G20,G23,G11");
  ASSERT_EQ(Run(endless), 0);
  EXPECT_EQ(endless->requestArgument, nullptr) << "no time-out: no window";
  GlobalVariables[11] = GlobalVariables[12] = -1;
  // The 2 is a time-out in seconds, which gives a window of 2000 ms from the issue; G12 receives
  // the byte count.
  CommandRecord* read = NewTask("-RSO/5,G20,G23,G11,2,G12");
  ASSERT_EQ(Run(read), 0);
  ASSERT_EQ(read->owner, TransmitList);
  const uint32_t start = env.clock.TickCount();
  // One millisecond before the window ends the read must still be queued; at exactly 2000 ms it
  // must go.
  env.Locked([start] { EndTransmitTimeOuts(start + 1999); });
  EXPECT_EQ(read->owner, TransmitList);
  env.Locked([start] { EndTransmitTimeOuts(start + 2000); });
  EXPECT_NE(read->owner, TransmitList);
  EXPECT_EQ(GlobalVariables[11], 2.0) << "timed out";
  EXPECT_EQ(GlobalVariables[12], 0.0);
  // Both calls passed over this read, since it has no window to compare with.
  EXPECT_EQ(endless->owner, TransmitList);
}

TEST_F(TcpChannelInstructionsTest, AServerChannelReceivesFromSocatAndSendsBack) {
  if (!HaveSocat()) GTEST_SKIP() << "socat is not installed (setup.sh installs it)";
  const uint16_t port = FreePort();
  // Run three times: on a free slot, on the taken slot, and again after the peer has left.
  const std::string listen = "-LSO/1," + std::to_string(port) + ",G10";
  GlobalVariables[10] = -1;
  ASSERT_EQ(RunLine(listen), 0);
  EXPECT_EQ(GlobalVariables[10], 0.0);
  EXPECT_EQ(State(1), 1);
  {
    // The inner block releases the lock before the test goes on; the channel's thread needs its
    // turn later.
    win32::Guard guard(ExecutiveLock());
    win32::Ipv4Endpoint bound;
    ASSERT_TRUE(win32::LocalEndpoint(TcpChannel(1)->listenSocket, &bound));
    EXPECT_EQ(bound.host, kLoopback) << "listens on loopback only";
    EXPECT_EQ(bound.port, port);
  }
  ASSERT_EQ(RunLine(listen), 0);
  EXPECT_EQ(GlobalVariables[10], 1.0) << "the slot is taken";

  // Issued before any peer exists, so the read has to wait on the transmit list. G20 to G23 are
  // four variables, and the four bytes ABCD complete it.
  CommandRecord* receive = NewTask("-RSO/1,G20,G23,G11,5,G12");
  GlobalVariables[11] = GlobalVariables[12] = -1;
  ASSERT_EQ(Run(receive), 0);
  EXPECT_EQ(receive->owner, TransmitList);
  Socat peer(port);
  ASSERT_TRUE(peer.Running());
  peer.Send("ABCD");
  ASSERT_TRUE(TransmitCompletes(receive));
  EXPECT_EQ(State(1), 2);
  // Each variable holds one byte as its character code: A is 65 in G20, D is 68 in G23.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(GlobalVariables[20 + i], 65.0 + i);
  EXPECT_EQ(GlobalVariables[11], 0.0);
  EXPECT_EQ(GlobalVariables[12], 4.0);

  // Sends the four received codes back as bytes, so the peer must read its own text again.
  CommandRecord* send = NewTask("-TSO/1,G20,G23");
  ASSERT_EQ(Run(send), 0);
  ASSERT_TRUE(TransmitCompletes(send));
  EXPECT_EQ(peer.Read(4), "ABCD");

  peer.End();
  // The slot is freed by the channel's own thread some time after the peer ends, hence the wait
  // before the next LSO.
  EXPECT_TRUE(Eventually([] { return !SlotTaken(1); })) << "the peer left: the slot frees";
  ASSERT_EQ(RunLine(listen), 0);
  EXPECT_EQ(GlobalVariables[10], 0.0) << "opens again";
  ASSERT_EQ(RunLine("-DSO/1"), 0);
  EXPECT_FALSE(SlotTaken(1));
  EXPECT_EQ(ConnectFrom(kLoopback, port), -1) << "DSO closed the listening socket";
  // Neither a taken slot nor a peer that leaves puts a message in the log; both show only in
  // variables and slots.
  EXPECT_EQ(env.Log(), "");
}

TEST_F(TcpChannelInstructionsTest, APeerOffTheAllowListIsRefusedAndTheChannelListensOn) {
  SetServerValue(kTcpPeersValue, "127.0.0.1");
  const uint16_t port = FreePort();
  ASSERT_EQ(RunLine("-LSO/2," + std::to_string(port) + ",G10"), 0);
  // The connect itself succeeds, because the kernel completes the handshake before the server
  // looks at the address. The refusal shows as the server closing the connection.
  const int refused = ConnectFrom(0x7F000002u, port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(PeerClosed(refused));
  (void)close(refused);
  EXPECT_TRUE(Eventually([this] { return env.Log().find("127.0.0.2") != std::string::npos; }));
  EXPECT_EQ(State(2), 1) << "still listening";
  // A peer on the list can still connect to the same channel, so the refusal did not use up its
  // listening socket.
  const int allowed = ConnectFrom(kLoopback, port);
  ASSERT_GE(allowed, 0);
  EXPECT_TRUE(Eventually([] { return State(2) == 2; }));
  (void)close(allowed);
}

TEST_F(TcpChannelInstructionsTest, TheBindAddressComesFromTheRegistry) {
  SetServerValue(kTcpBindValue, "127.0.0.2");
  const uint16_t port = FreePort();
  GlobalVariables[10] = -1;
  ASSERT_EQ(RunLine("-LSO/4," + std::to_string(port) + ",G10"), 0);
  ASSERT_EQ(GlobalVariables[10], 0.0);
  {
    win32::Guard guard(ExecutiveLock());
    win32::Ipv4Endpoint bound;
    ASSERT_TRUE(win32::LocalEndpoint(TcpChannel(4)->listenSocket, &bound));
    EXPECT_EQ(bound.host, 0x7F000002u);
  }
  // Frees slot 4; otherwise the next LSO would answer 1 for a taken slot and prove nothing about
  // the address.
  ASSERT_EQ(RunLine("-DSO/4"), 0);
  // A text that is no address does not fall back to loopback: the open fails with 1 and the log
  // names the registry value.
  SetServerValue(kTcpBindValue, "every interface");
  ASSERT_EQ(RunLine("-LSO/4," + std::to_string(port) + ",G10"), 0);
  EXPECT_EQ(GlobalVariables[10], 1.0) << "an address that does not parse opens nothing";
  EXPECT_FALSE(SlotTaken(4));
  EXPECT_NE(env.Log().find(kTcpBindValue), std::string::npos);
}

TEST_F(TcpChannelInstructionsTest, AFullRingLogsItsDropOnce) {
  const uint16_t port = FreePort();
  // The fourth argument is the ring size, here the largest accepted.
  ASSERT_EQ(RunLine("-LSO/3," + std::to_string(port) + ",G10,2048"), 0);
  const int client = ConnectFrom(kLoopback, port);
  ASSERT_GE(client, 0);
  // One byte more than the ring holds: 2048 stay and the last one is dropped, which is enough for
  // the report.
  const std::string bytes(2049, 'x');
  ASSERT_EQ(write(client, bytes.data(), bytes.size()), 2049);
  EXPECT_TRUE(Eventually([this] { return env.Log().find("persi") != std::string::npos; }));
  EXPECT_EQ(RingSize(3), 2048u);
  // Nothing has read from the ring, so this byte finds it full as well.
  ASSERT_EQ(write(client, "y", 1), 1);
  // The ring stays full: no second report until it has emptied.
  EXPECT_EQ(CountOf(env.Log(), "persi"), 1);
  (void)close(client);
}

TEST_F(TcpChannelInstructionsTest, AClientChannelConnectsOrEndsWithItsSlotEmpty) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address(kLoopback, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog lets the kernel finish the connection before the test calls accept, so the connect
  // completes without a second thread.
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));

  GlobalVariables[10] = -1;
  // The peer's address follows the result variable as four separate numbers, 127,0,0,1.
  CommandRecord* connect = NewTask(("-CSO/4," + port + ",G10,127,0,0,1").c_str());
  ASSERT_EQ(Run(connect), 0);
  EXPECT_EQ(connect->owner, TransmitList) << "waits for the connection";
  ASSERT_TRUE(TransmitCompletes(connect));
  EXPECT_EQ(GlobalVariables[10], 0.0);
  EXPECT_EQ(State(4), 3);
  // Takes the connection that has been waiting in the backlog; from here the test plays the
  // server.
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_EQ(write(server, "hi", 2), 2);
  // The channel's thread moves the bytes into the ring, so their arrival has to be awaited.
  EXPECT_TRUE(Eventually([] { return RingSize(4) == 2; }));
  // GSO copies the channel's state to the variable: 3 here, and 0 further down when the slot is
  // empty.
  ASSERT_EQ(RunLine("-GSO/4,G13"), 0);
  EXPECT_EQ(GlobalVariables[13], 3.0);
  (void)close(server);
  (void)close(listener);
  EXPECT_TRUE(Eventually([] { return !SlotTaken(4); }));

  // Nothing listens on this port, so the attempt is refused. The line still returns 0 and waits
  // like a good one; only G10 tells the difference.
  CommandRecord* refused =
      NewTask(("-CSO/4," + std::to_string(FreePort()) + ",G10,127,0,0,1").c_str());
  ASSERT_EQ(Run(refused), 0);
  ASSERT_TRUE(TransmitCompletes(refused));
  EXPECT_EQ(GlobalVariables[10], 1.0) << "the connection failed";
  EXPECT_FALSE(SlotTaken(4));
  ASSERT_EQ(RunLine("-GSO/4,G13"), 0);
  EXPECT_EQ(GlobalVariables[13], 0.0);
}

TEST_F(TcpChannelInstructionsTest, AKilledReadClosesItsChannel) {
  const uint16_t port = FreePort();
  // The LSO has no result variable, and the read keeps the task on the transmit list, where the
  // kill must find it.
  Write("READ.PP", "-LSO/1," + std::to_string(port) + "\r\n-RSO/1,G20,G23,G11,0,G12\r\n-END\r\n");
  ASSERT_EQ(Start("READ.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TransmitList));
  // A connected client lets the test see from outside that the kill closes the connection.
  const int client = ConnectFrom(kLoopback, port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Eventually([] { return State(1) == 2; }));
  char path[] = "C:\\GP\\READ.PP";
  {
    // The lock is held across the kill and the checks, so no other thread can empty the slot in
    // between and hide what the kill did.
    win32::Guard guard(ExecutiveLock());
    ASSERT_EQ(KillTaskByProgram(path), 1);
    EXPECT_EQ(TransmitList->list.count, 0);
    EXPECT_EQ(TcpChannel(1), nullptr) << "closed, its thread joined";
  }
  EXPECT_TRUE(PeerClosed(client));
  (void)close(client);
}

TEST_F(TcpChannelInstructionsTest, TheStopOfAllTasksClosesEveryChannel) {
  const uint16_t port = FreePort();
  // Channel 2 gets a peer and a waiting read, channel 3 only listens; the stop has to close both
  // kinds.
  Write("WAIT.PP", "-LSO/2," + std::to_string(port) + "\r\n-LSO/3," + std::to_string(FreePort()) +
                       "\r\n-RSO/2,G20,G23,G11,0,G12\r\n-END\r\n");
  ASSERT_EQ(Start("WAIT.PP"), 0);
  ASSERT_TRUE(PassUntilWaiting(TransmitList));
  const int client = ConnectFrom(kLoopback, port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(Eventually([] { return State(2) == 2; }));
  ASSERT_TRUE(SlotTaken(3));
  StopAllTasks();
  EXPECT_FALSE(SlotTaken(2));
  EXPECT_FALSE(SlotTaken(3));
  EXPECT_TRUE(PeerClosed(client));
  (void)close(client);
  // The listening socket is gone too, not just the accepted connection.
  EXPECT_EQ(ConnectFrom(kLoopback, port), -1);
}

// ---- serial channels on a pty pair: the channel opens the slave, the test holds the master ----

using server_testing::PtyPair;

// Reuses the TCP fixture's helpers and cleanup, since serial reads and writes wait on the same
// transmit list.
class SerialChannelInstructionsTest : public TcpChannelInstructionsTest {
 protected:
  // Maps COM3 to the slave side of the pty, so opening channel 3 opens that device. The key has to
  // exist before its value is set.
  SerialChannelInstructionsTest() {
    (void)win32::CurrentRegistry().CreateKey(win32::kSerialPortsKey);
    (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, "COM3", pty.SlaveName());
  }
  // Counts bytes received but not yet read by an instruction; an empty slot gives 0 as well.
  static size_t Waiting(int n) {
    win32::Guard guard(ExecutiveLock());
    const CSerialPort* port = SerialChannel(n);
    return port != nullptr ? port->receiveRing.Size() : 0;
  }
  static bool SerialTaken(int n) {
    win32::Guard guard(ExecutiveLock());
    return SerialChannel(n) != nullptr;
  }

  PtyPair pty;
};

TEST_F(SerialChannelInstructionsTest, OslOpensTheMappedPortWithItsLineSettings) {
  ASSERT_FALSE(pty.SlaveName().empty());
  GlobalVariables[13] = -1;
  // After the result variable come speed 9600, parity 0, 8 data bits and 1 stop bit, which the
  // channel keeps as the text COM3,9600,n,8,1.
  ASSERT_EQ(RunLine("-OSL/3,0,G13,9600,0,8,1,1024,0"), 0);
  EXPECT_EQ(GlobalVariables[13], 0.0);
  {
    win32::Guard guard(ExecutiveLock());
    const CSerialPort* port = SerialChannel(3);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->settingsText, "COM3,9600,n,8,1");
    EXPECT_EQ(port->portNumber, 3);
  }
  termios t{};
  // Both sides of a pty share one set of line settings, so the master shows what the channel set
  // on the slave.
  ASSERT_EQ(tcgetattr(pty.Master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u) << "no parity, one stop bit";
  ASSERT_EQ(RunLine("-OSL/3,0,G13"), 0);
  EXPECT_EQ(GlobalVariables[13], 1.0) << "the slot is taken";

  struct Case {
    const char* line;
    double result;
  };
  // These lines pass the argument check but the port cannot be opened as asked: they return 0 and
  // put 2 in the variable. COM5 is mapped in the loop, so its refusals come from the settings and
  // not from a missing port.
  for (const Case& c : {Case{"-OSL/4,0,G13", 2.0},                 // COM4 is not mapped
                        Case{"-OSL/5,0,G13,9600,0,9,1", 2.0},      // 9 data bits
                        Case{"-OSL/5,0,G13,9600,0,8,3", 2.0},      // 3 stop bits
                        Case{"-OSL/5,0,G13,12345,0,8,1", 2.0}}) {  // no termios speed
    SCOPED_TRACE(c.line);
    (void)win32::CurrentRegistry().SetText(win32::kSerialPortsKey, "COM5", pty.SlaveName());
    GlobalVariables[13] = -1;
    ASSERT_EQ(RunLine(c.line), 0);
    EXPECT_EQ(GlobalVariables[13], c.result);
    EXPECT_FALSE(SerialTaken(4));
    EXPECT_FALSE(SerialTaken(5));
  }
  // Arguments out of range end the instruction with -105 instead. Channel 3 is still open here,
  // and the answer is not the 1 of a taken slot, so the arguments are checked first.
  for (const char* bad : {"-OSL/10,0,G13", "-OSL/3,4,G13", "-OSL/3,0", "-OSL/3,0,G13,0",
                          "-OSL/3,0,G13,9600,3", "-OSL/3,0,G13,9600,0,8,1,1024,2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunLine(bad), -105);
  }
}

TEST_F(SerialChannelInstructionsTest, BytesFlowBothWaysAndCslClosesThePort) {
  // Speed 19200, parity 2, 7 data bits and 2 stop bits: each setting differs from the previous
  // test.
  ASSERT_EQ(RunLine("-OSL/3,0,G13,19200,2,7,2"), 0);
  ASSERT_EQ(GlobalVariables[13], 0.0);
  termios t{};
  ASSERT_EQ(tcgetattr(pty.Master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  // A pty keeps 8 bits without parity whatever it is asked; the stop bits it keeps.
  EXPECT_NE(t.c_cflag & CSTOPB, 0u) << "two stop bits";

  // G20 to G22 take three bytes, so the read completes as soon as xyz has arrived, well within its
  // 5 s.
  CommandRecord* receive = NewTask("-RXL/3,G20,G22,G11,5,G12");
  GlobalVariables[11] = GlobalVariables[12] = -1;
  ASSERT_EQ(Run(receive), 0);
  ASSERT_EQ(receive->owner, TransmitList);
  ASSERT_EQ(write(pty.Master(), "xyz", 3), 3);
  ASSERT_TRUE(TransmitCompletes(receive));
  EXPECT_EQ(GlobalVariables[20], 'x');
  EXPECT_EQ(GlobalVariables[22], 'z');
  EXPECT_EQ(GlobalVariables[11], 0.0);
  EXPECT_EQ(GlobalVariables[12], 3.0);

  CommandRecord* send = NewTask("-TXL/3,G20,G22,G11");
  ASSERT_EQ(Run(send), 0);
  ASSERT_TRUE(TransmitCompletes(send));
  EXPECT_EQ(ReadBytes(pty.Master(), 3), "xyz");

  // No read is waiting now, so the two bytes stay in the receive ring.
  ASSERT_EQ(write(pty.Master(), "12", 2), 2);
  ASSERT_TRUE(Eventually([] { return Waiting(3) == 2; }));
  GlobalVariables[11] = -1;
  // A time-out of -1 turns the read into a query: the count goes to G12 at once, and no byte is
  // taken and no request queued.
  ASSERT_EQ(RunLine("-RXL/3,G20,G22,G11,-1,G12"), 0);
  EXPECT_EQ(GlobalVariables[12], 2.0) << "the bytes waiting";
  EXPECT_EQ(GlobalVariables[11], -1.0) << "result untouched";
  EXPECT_EQ(TransmitList->list.count, 0) << "nothing queued";
  // The query form checks its variables like a real read: L9 is beyond the eight locals.
  EXPECT_EQ(RunLine("-RXL/3,G20,G22,G11,-1,L9"), kLocalsExceeded);
  // Discards the two bytes the query left in the ring.
  ASSERT_EQ(RunLine("-FSL/3"), 0);
  EXPECT_EQ(Waiting(3), 0u);

  // The master reports a hang-up only when the last open slave descriptor is closed, so the pair's
  // own one has to go before CSL.
  pty.DropSlave();
  ASSERT_EQ(RunLine("-CSL/3"), 0);
  EXPECT_FALSE(SerialTaken(3));
  pollfd p{pty.Master(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // poll reports POLLHUP whether or not it was asked for, so waiting for POLLIN is enough.
  EXPECT_NE(p.revents & POLLHUP, 0) << "the channel's side of the pty is closed";
  ASSERT_EQ(RunLine("-TXL/3,G20,G22,G11"), 0);
  EXPECT_EQ(GlobalVariables[11], 1.0) << "no channel";
}

}  // namespace
