// The POP3 client against a scripted peer (pop3_peer.py) on 127.0.0.1: replies of each
// shape, silence, a peer that closes or floods, values that would size large buffers, the
// message un-stuffed, and credentials that never leave in the clear nor stay in a reply.
#include "server/remote/pop3_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/remote/tests/scripted_peer.h"
#include "server/testing/bounded_run.h"

namespace {

using server_testing::ScriptedPeer;

constexpr const char* kLogin = R"("USER": "+OK\r\n", "PASS": "+OK\r\n", "QUIT": "+OK bye\r\n")";

std::string Scenario(const std::string& greeting, const std::string& replies) {
  return "{\"greeting\": \"" + greeting + "\", \"replies\": {" + kLogin +
         (replies.empty() ? "" : ", " + replies) + "}}";
}

// Generous time-outs where replies come; a short one only where silence is the case.
constexpr int kReplyMs = 10000;
constexpr int kSilenceMs = 300;

struct Session {
  CPop3Client client;
  int Connect(const ScriptedPeer& peer, int timeoutMs = kReplyMs) {
    client.SetSecurity({MailTls::kNone, "", true});
    client.SetReplyTimeoutMs(timeoutMs);
    return client.Connect("127.0.0.1", "operator", "s3cret-PW", peer.Port());
  }
};

TEST(Pop3ClientTest, RepliesOfEachShape) {
  if (std::system("/usr/bin/python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  struct Case {
    const char* name;
    std::string greeting;
    std::string replies;
    std::function<void(CPop3Client&, int connected)> check;
  } cases[] = {
      {"error greeting", "-ERR go away\\r\\n", "",
       [](CPop3Client& c, int connected) {
         EXPECT_EQ(connected, 0);
         EXPECT_EQ(c.LastReplyText(), "-ERR go away");
         EXPECT_EQ(c.LastError(), MailError::kProtocolNotSupported);
       }},
      {"silence", "SILENT", "",
       [](CPop3Client& c, int connected) {
         EXPECT_EQ(connected, 0);
         EXPECT_EQ(c.LastError(), MailError::kTimedOut);
       }},
      {"stat", "+OK ready\\r\\n", R"("STAT": "+OK 2 320\r\n")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         int count = 0, size = 0;
         EXPECT_EQ(c.Stat(&count, &size), 1);
         EXPECT_EQ(count, 2);
         EXPECT_EQ(size, 320);
       }},
      {"stat with one number", "+OK\\r\\n", R"("STAT": "+OK 2\r\n")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         int count = 0, size = 0;
         EXPECT_EQ(c.Stat(&count, &size), 0);
       }},
      {"lower-case ok", "+ok hi\\r\\n", R"("STAT": "+ok 2 320\r\n", "DELE": "+ok\r\n")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);  // status replies take it
         int count = 0, size = 0;
         EXPECT_EQ(c.Stat(&count, &size), 0);
         EXPECT_EQ(c.LastReplyText(), "+ok 2 320");
       }},
      {"list", "+OK\\r\\n",
       R"("STAT": "+OK 2 320\r\n", "LIST": "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n",
          "DELE": ["+OK\r\n"])",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         EXPECT_EQ(c.List(), 1);
         EXPECT_EQ(c.Sizes(), (std::vector<int>{120, 200}));
         int size = 0;
         EXPECT_EQ(c.GetMessageSize(2, &size), 1);
         EXPECT_EQ(size, 200);
         // Numbers outside 1..count fail without a command.
         MailTextHolder text;
         EXPECT_EQ(c.Retrieve(3, &text), 0);
         EXPECT_EQ(c.LastError(), MailError::kInvalid);
         EXPECT_EQ(c.Delete(0), 0);
         EXPECT_EQ(c.Delete(1), 1);
       }},
      {"size that would size a buffer", "+OK\\r\\n",
       R"("STAT": "+OK 1 10\r\n", "LIST": "+OK\r\n1 2147483647\r\n.\r\n")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         EXPECT_EQ(c.List(), 0);
         EXPECT_EQ(c.LastError(), MailError::kTooLarge);
         EXPECT_TRUE(c.Sizes().empty());
       }},
      {"count that would size a buffer", "+OK\\r\\n", R"("STAT": "+OK 1000000000 10\r\n")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         EXPECT_EQ(c.List(), 0);
         EXPECT_EQ(c.LastError(), MailError::kTooLarge);
       }},
      {"close mid-reply", "+OK\\r\\n",
       R"("STAT": "+OK 1 10\r\n", "LIST": "+OK\r\n1 10\r\n.\r\n", "RETR": "CLOSE")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         MailTextHolder text;
         EXPECT_EQ(c.Retrieve(1, &text), 0);
         EXPECT_EQ(c.LastError(), MailError::kClosed);
         EXPECT_EQ(text.Text(), nullptr);
       }},
      {"status line past its bound", "+OK " + std::string(100000, 'x') + "\\r\\n", "",
       [](CPop3Client& c, int connected) {
         EXPECT_EQ(connected, 0);
         EXPECT_EQ(c.LastError(), MailError::kTooLarge);
       }},
      {"endless reply", "+OK\\r\\n",
       R"("STAT": "+OK 1 10\r\n", "LIST": "+OK\r\n1 10\r\n.\r\n", "RETR": "FLOOD")",
       [](CPop3Client& c, int connected) {
         ASSERT_EQ(connected, 1);
         MailTextHolder text;
         EXPECT_EQ(c.Retrieve(1, &text), 0);
         EXPECT_EQ(c.LastError(), MailError::kTooLarge);
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer("pop3_peer.py", Scenario(c.greeting, c.replies));
    ASSERT_GT(peer.Port(), 0);
    Session s;
    c.check(s.client,
            s.Connect(peer, std::string_view(c.name) == "silence" ? kSilenceMs : kReplyMs));
  }
}

// A reply trickled a byte at a time ends at its own deadline with the time-out's error, on the
// greeting as on a message; the same replies at full speed, a slow one within its time, and a
// long message at the floor rate still complete. The bound only guards against a hang.
TEST(Pop3ClientTest, TrickledRepliesEndAtTheirDeadline) {
  const auto trickle = [](int chunk, int ms, const std::string& text) {
    return "TRICKLE:" + std::to_string(chunk) + ":" + std::to_string(ms) + ":" + text;
  };
  const std::string longLine = "+OK " + std::string(300, 'x') + "\\r\\n";
  const std::string message = "+OK\\r\\n" + std::string(300, 'm') + "\\r\\n.\\r\\n";
  const std::string large = "+OK\\r\\n" + std::string(300000, 'm') + "\\r\\n.\\r\\n";
  struct Case {
    const char* name;
    std::string greeting;
    std::string retr;
    int listed;     // the size LIST gives message 1
    int connectMs;  // the time-out of the greeting, login and listing
    int retrMs;     // the time-out of RETR
    int rate;       // Pop3MinBytesPerSecond
    int connected;
    int retrieved;
    MailError error;
    size_t textLength;
  } cases[] = {
      {"trickled greeting", trickle(1, 40, longLine), "", 10, 500, 500, kPop3MinBytesPerSecond, 0,
       0, MailError::kTimedOut, 0},
      {"greeting at full speed", trickle(1000, 0, longLine), message, 10, kReplyMs, kReplyMs,
       kPop3MinBytesPerSecond, 1, 1, MailError::kNone, 302},
      {"trickled message", "+OK\\r\\n", trickle(1, 40, message), 10, kReplyMs, 500,
       kPop3MinBytesPerSecond, 1, 0, MailError::kTimedOut, 0},
      {"message at full speed", "+OK\\r\\n", trickle(100000, 0, message), 10, kReplyMs, kReplyMs,
       kPop3MinBytesPerSecond, 1, 1, MailError::kNone, 302},
      {"slow message within its time", "+OK\\r\\n", trickle(10, 10, message), 10, kReplyMs,
       kReplyMs, kPop3MinBytesPerSecond, 1, 1, MailError::kNone, 302},
      // Half a second to send, 200 ms of time-out, and 300000 bytes listed at 1 KiB/s.
      {"long message at the floor rate", "+OK\\r\\n", trickle(30000, 50, large), 300000, kReplyMs,
       200, 1024, 1, 1, MailError::kNone, 300002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<ScriptedPeer>(
        "pop3_peer.py", Scenario(c.greeting, R"("STAT": "+OK 1 10\r\n", "LIST": "+OK\r\n1 )" +
                                                 std::to_string(c.listed) +
                                                 R"(\r\n.\r\n", "RETR": ")" + c.retr + "\""));
    ASSERT_GT(peer->Port(), 0);
    struct Outcome {
      int connected = -1;
      int retrieved = -1;
      MailError error = MailError::kNone;
      size_t textLength = 0;
    };
    auto got = std::make_shared<Outcome>();
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(120), [peer, got, c] {
      Session s;
      got->connected = s.Connect(*peer, c.connectMs);
      if (got->connected == 1 && s.client.List() == 1) {
        s.client.SetReplyTimeoutMs(c.retrMs);
        s.client.SetMinBytesPerSecond(c.rate);
        MailTextHolder text;
        got->retrieved = s.client.Retrieve(1, &text);
        got->textLength = static_cast<size_t>(text.Length());
      }
      got->error = s.client.LastError();
    }));
    EXPECT_EQ(got->connected, c.connected);
    if (c.connected == 1) EXPECT_EQ(got->retrieved, c.retrieved);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->textLength, c.textLength);
  }
}

// A message far over its listed size read whole, its stuffed dots removed.
TEST(Pop3ClientTest, RetrieveReadsWholeAndUnstuffs) {
  std::string big(100000, 'a');
  std::string stored = "Subject: x\r\n\r\n" + big + "\r\n.\r\n.. two\r\nlast\r\n";
  std::string wire =
      "Subject: x\\r\\n\\r\\n" + big + "\\r\\n..\\r\\n... two\\r\\nlast\\r\\n.\\r\\n";
  ScriptedPeer peer("pop3_peer.py",
                    Scenario("+OK\\r\\n", R"("STAT": "+OK 1 10\r\n", "LIST": "+OK\r\n1 10\r\n.\r\n",
      "RETR": "+OK message\r\n)" + wire + "\""));
  Session s;
  ASSERT_EQ(s.Connect(peer), 1);
  MailTextHolder text;
  ASSERT_EQ(s.client.Retrieve(1, &text), 1);
  EXPECT_EQ(std::string(text.Text(), static_cast<size_t>(text.Length())), stored);
  EXPECT_EQ(s.client.Disconnect(), 1);
  EXPECT_NE(peer.Commands().find("RETR 1\n"), std::string::npos);
}

TEST(Pop3ClientTest, CredentialsNeverInTheClearNorKept) {
  {
    // Without a cipher and without MailAllowPlainAuth no credential is sent.
    ScriptedPeer peer("pop3_peer.py", Scenario("+OK\\r\\n", ""));
    CPop3Client client;
    client.SetSecurity({MailTls::kNone, "", false});
    EXPECT_EQ(client.Connect("127.0.0.1", "operator", "s3cret-PW", peer.Port()), 0);
    EXPECT_EQ(client.LastError(), MailError::kPlainAuthRefused);
    EXPECT_EQ(peer.Commands(), "QUIT\n");
  }
  {
    // A server that echoes the password: the kept text does not hold it.
    ScriptedPeer peer(
        "pop3_peer.py",
        "{\"greeting\": \"+OK\\r\\n\", \"replies\": {\"USER\": \"+OK\\r\\n\", \"PASS\": "
        "\"-ERR bad password s3cret-PW for operator\\r\\n\", \"QUIT\": \"+OK\\r\\n\"}}");
    Session s;
    EXPECT_EQ(s.Connect(peer), 0);
    EXPECT_TRUE(s.client.LastReplyText().starts_with("-ERR bad password"))
        << s.client.LastReplyText();
    EXPECT_EQ(s.client.LastReplyText().find("s3cret"), std::string::npos);
    EXPECT_NE(peer.Commands().find("PASS s3cret-PW\n"), std::string::npos);
  }
  {
    CPop3Client client;
    client.SetSecurity({MailTls::kNone, "", true});
    // Port 1 on loopback: nothing listens there.
    EXPECT_EQ(client.Connect("127.0.0.1", "u", "p", 1), 0);
    EXPECT_EQ(client.Disconnect(), 0);
  }
}

// The kept reply masks each secret once where it stands: a password the mask holds ("*") and a
// long reply full of the password end, and what is kept holds no part of a secret.
TEST(Pop3ClientTest, KeptRepliesMaskEverySecretOnce) {
  const std::string flood = "-ERR " + std::string(4u << 20, '*');
  struct Case {
    std::string reply;
    std::vector<std::string> secrets;
    std::string kept;
  } cases[] = {
      {"-ERR bad s3cret for s3cret", {"s3cret"}, "-ERR bad *** for ***"},
      {"-ERR * is wrong", {"*"}, "-ERR *** is wrong"},
      {"-ERR ** or ***", {"**"}, "-ERR *** or ****"},
      {"-ERR pw cHc= pw", {"pw", "cHc="}, "-ERR *** *** ***"},
      {"-ERR nothing", {"", "x"}, "-ERR nothing"},
      {flood, {"*"}, ("-ERR " + std::string(200, '*')).substr(0, 127)},
  };
  for (const Case& c : cases) {
    auto kept = std::make_shared<std::string>();
    const std::string reply = c.reply;
    const std::vector<std::string> secrets = c.secrets;
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(60), [reply, secrets, kept] {
      const std::vector<std::string_view> views(secrets.begin(), secrets.end());
      *kept = KeptReplyText(reply, views);
    })) << c.reply.substr(0, 40);
    EXPECT_EQ(*kept, c.kept) << c.reply.substr(0, 40);
  }
}

}  // namespace
