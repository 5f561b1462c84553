// Sending a profile's e-mail through our SMTP client to a scripted peer (smtp_peer.py) on
// 127.0.0.1: the envelope and the message as received, dot-stuffing, the login only where
// allowed, refusals with their codes, silence and an unreachable server.
#include "server/remote/smtp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/remote/mime_message.h"
#include "server/remote/tests/scripted_peer.h"
#include "server/testing/bounded_run.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace {

using server_testing::ScriptedPeer;

constexpr const char* kProfile =
    "[E-MAIL]\r\n"
    "Oggetto_1=Allarme\r\n"
    "Nome_Mittente_1=Linea 3\r\n"
    "Indirizzo_Mittente_1=linea3@example.com\r\n"
    "Nome_Destinatario_1_1=Manutenzione\r\n"
    "Indirizzo_Destinatario_1_1=manut@example.com\r\n"
    "Numero_Destinatari_1=2\r\n"
    "Nome_Destinatario_1_2=Capo\r\n"
    "Indirizzo_Destinatario_1_2=capo@example.com\r\n"
    "Contenuto_1=prima riga\r\n"
    "[E-MAIL-Server]\r\n"
    "ServerPosta=127.0.0.1\r\n";

class SmtpClientTest : public ::testing::Test {
 protected:
  void Write(const std::string& extra, mode_t mode = 0600) {
    std::string file = machine.SystemFile("comunication.txt");
    server_testing::WriteWholeFile(file, std::string(kProfile) + extra);
    ::chmod(file.c_str(), mode);
  }
  // Generous time-outs where replies come; a short one only where silence is the case.
  int Send(const ScriptedPeer& peer, bool allowPlain = true, int profile = 1,
           int timeoutMs = 10000) {
    return SendProfileMail(Paths().FileComunication, profile, "\n.\n.ultima", peer.Port(),
                           {MailTls::kNone, "", allowPlain}, timeoutMs);
  }
  server_testing::ScopedMachineFolder machine;
};

TEST_F(SmtpClientTest, ProfileGoesOutWithItsEnvelope) {
  Write("User=linea3\r\nPassword=pw-at-rest\r\n");
  ScriptedPeer peer("smtp_peer.py", R"({"replies": {}})");
  ASSERT_EQ(Send(peer), 0);
  std::string commands = peer.Commands();
  // AUTH LOGIN with the user and password in base64, then the envelope.
  EXPECT_NE(commands.find("EHLO "), std::string::npos);
  EXPECT_NE(commands.find("AUTH LOGIN\nbGluZWEz\ncHctYXQtcmVzdA==\n"), std::string::npos)
      << commands;
  EXPECT_NE(commands.find("MAIL FROM: <linea3@example.com>\nRCPT TO: <manut@example.com>\n"
                          "RCPT TO: <capo@example.com>\nDATA\n"),
            std::string::npos)
      << commands;
  EXPECT_TRUE(commands.ends_with("QUIT\n"));
  std::string data = peer.Data();
  // A lone "." is escaped by the body coding; other lines that begin with "." arrive stuffed.
  EXPECT_NE(data.find("\r\n=2E\r\n..ultima"), std::string::npos) << data;
  for (size_t at; (at = data.find("\r\n..")) != std::string::npos;) data.erase(at + 2, 1);
  CMailMessage m;
  ASSERT_GT(m.Load(data.data(), static_cast<int>(data.size())), 0);
  EXPECT_STREQ(m.GetFieldValue("To"), "Manutenzione <manut@example.com>, Capo <capo@example.com>");
  EXPECT_EQ(m.Content(), "prima riga\r\n.\r\n.ultima\r\n");
}

TEST_F(SmtpClientTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string settings;
    std::string scenario;
    bool allowPlain;
    int result;
    bool mailSent;  // whether MAIL reached the peer
    bool auth;
  } cases[] = {
      {"no user, no login", "", R"({"replies": {}})", false, 0, true, false},
      {"EHLO refused: HELO", "", R"({"replies": {"EHLO": "502 no\r\n"}})", false, 0, true, false},
      {"refused recipient", "", R"({"replies": {"RCPT": ["250 ok\r\n", "550 no such user\r\n"]}})",
       false, 550, true, false},
      {"refused message", "", R"({"replies": {"DATA_END": "554 spam\r\n"}})", false, 554, true,
       false},
      {"login without a cipher", "User=u\r\nPassword=p\r\n", R"({"replies": {}})", false, -1, false,
       false},
      {"refused login", "User=u\r\nPassword=p\r\n", R"({"replies": {"AUTH": "535 no\r\n"}})", true,
       -1, false, true},
      {"bad greeting", "", R"({"greeting": "554 go away\r\n"})", false, -1, false, false},
      {"silence", "", R"({"greeting": "SILENT"})", false, -1, false, false},
      {"silence after MAIL", "", R"({"replies": {"MAIL": "SILENT"}})", false, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.settings);
    ScriptedPeer peer("smtp_peer.py", c.scenario);
    EXPECT_EQ(
        Send(peer, c.allowPlain, 1, std::string_view(c.name).starts_with("silence") ? 300 : 10000),
        c.result);
    std::string commands = peer.Commands();
    EXPECT_EQ(commands.find("MAIL FROM") != std::string::npos, c.mailSent) << commands;
    EXPECT_EQ(commands.find("AUTH") != std::string::npos, c.auth) << commands;
  }
}

// A reply trickled a byte at a time, each of its lines well within the time-out, ends at the
// reply's deadline: the greeting and MAIL's reply give -1; at full speed the mail goes out.
// The bound only guards against a hang.
TEST_F(SmtpClientTest, TrickledRepliesEndAtTheirDeadline) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "220-line " + std::to_string(i) + "\\r\\n";
  const std::string greeting = lines + "220 ready\\r\\n";
  const std::string mailReply =
      "250-a\\r\\n250-b\\r\\n250-c\\r\\n250-d\\r\\n250-e\\r\\n250 ok\\r\\n";
  struct Case {
    const char* name;
    std::string scenario;
    int timeoutMs;
    int result;
  } cases[] = {
      {"trickled greeting", R"({"greeting": "TRICKLE:20:)" + greeting + "\"}", 500, -1},
      {"greeting at full speed", R"({"greeting": "TRICKLE:0:)" + greeting + "\"}", 10000, 0},
      {"trickled MAIL reply", R"({"replies": {"MAIL": "TRICKLE:30:)" + mailReply + "\"}}", 500, -1},
      {"MAIL reply at full speed", R"({"replies": {"MAIL": "TRICKLE:0:)" + mailReply + "\"}}",
       10000, 0},
  };
  Write("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = std::make_shared<ScriptedPeer>("smtp_peer.py", c.scenario);
    ASSERT_GT(peer->Port(), 0);
    auto result = std::make_shared<int>(1);
    const std::string path = Paths().FileComunication;
    const int timeoutMs = c.timeoutMs;
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(120), [peer, result, path, timeoutMs] {
      *result = SendProfileMail(path, 1, "", peer->Port(), {MailTls::kNone, "", false}, timeoutMs);
    }));
    EXPECT_EQ(*result, c.result);
  }
}

TEST_F(SmtpClientTest, NothingIsSentWithoutASubjectOrAServer) {
  Write("");
  ScriptedPeer peer("smtp_peer.py", R"({"replies": {}})");
  EXPECT_EQ(Send(peer, false, 3), 101);
  server_testing::WriteWholeFile(machine.SystemFile("comunication.txt"),
                                 "[E-MAIL]\r\nOggetto_1=a\r\nNome_Mittente_1=b\r\n"
                                 "Indirizzo_Mittente_1=c@d\r\nNome_Destinatario_1_1=e\r\n"
                                 "Indirizzo_Destinatario_1_1=f@g\r\n");
  EXPECT_EQ(Send(peer, false), 109);
  EXPECT_EQ(peer.Commands(), "");
  // Port 1 on loopback: nothing listens there.
  Write("");
  EXPECT_EQ(SendProfileMail(Paths().FileComunication, 1, "", 1, {MailTls::kNone, "", false}, 10000),
            -1);
}

}  // namespace

namespace {

// The port and MailAllowPlainAuth come from the server's registry key.
TEST(SmtpTransportSettingsTest, PortAndPlainAuthFromTheRegistry) {
  ScriptedPeer peer("smtp_peer.py", R"({"replies": {}})");
  server_testing::ScopedMachineFolder machine(
      server_testing::ServerRegistryLines() + "\"SmtpPort\"=\"" + std::to_string(peer.Port()) +
      "\"\r\n\"MailAllowPlainAuth\"=\"1\"\r\n\"Pop3Port\"=\"99999\"\r\n" +
      "\"Pop3MinBytesPerSecond\"=\"4096\"\r\n" + "\"MailTls\"=\"none\"\r\n" +
      server_testing::ServerPathLines());
  MailTransportSettings s = ReadMailTransportSettings();
  EXPECT_EQ(s.smtpPort, peer.Port());
  EXPECT_TRUE(s.security.allowPlainAuth);
  EXPECT_EQ(s.security.tls, MailTls::kNone);
  EXPECT_EQ(s.pop3Port, 110);  // out of range: the default
  EXPECT_EQ(s.pop3MinBytesPerSecond, 4096);
  std::string file = machine.SystemFile("comunication.txt");
  server_testing::WriteWholeFile(file, std::string(kProfile) + "User=u\r\nPassword=p\r\n");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(SendProfileMail(Paths().FileComunication, 1, ""), 0);
  EXPECT_NE(peer.Commands().find("AUTH LOGIN\n"), std::string::npos);
}

TEST(SmtpTransportSettingsTest, DefaultsRefusePlainCredentials) {
  server_testing::ScopedMachineFolder machine;
  MailTransportSettings s = ReadMailTransportSettings();
  EXPECT_FALSE(s.security.allowPlainAuth);
  EXPECT_EQ(s.security.tls, MailTls::kStartTls);
  EXPECT_EQ(s.security.caFile, "");
  EXPECT_EQ(s.pop3Port, 110);
  EXPECT_EQ(s.pop3MinBytesPerSecond, kPop3MinBytesPerSecond);
  EXPECT_GT(s.smtpPort, 0);
}

// Implicit TLS moves both default ports; the CA file is a path of this system's; a mode that
// is not one of the three keeps STARTTLS, which refuses an unprotected server.
TEST(SmtpTransportSettingsTest, TlsModeCaFileAndTheirPorts) {
  server_testing::ScopedMachineFolder machine(
      server_testing::ServerRegistryLines() +
      "\"MailTls\"=\"implicit\"\r\n\"MailCaFile\"=\"C:\\\\SISTEMA\\\\ca.pem\"\r\n" +
      server_testing::ServerPathLines());
  MailTransportSettings s = ReadMailTransportSettings();
  EXPECT_EQ(s.security.tls, MailTls::kImplicit);
  EXPECT_EQ(s.smtpPort, 465);
  EXPECT_EQ(s.pop3Port, 995);
  EXPECT_EQ(s.security.caFile, machine.SystemFile("ca.pem"));

  server_testing::ScopedMachineFolder other(server_testing::ServerRegistryLines() +
                                            "\"MailTls\"=\"tls\"\r\n" +
                                            server_testing::ServerPathLines());
  EXPECT_EQ(ReadMailTransportSettings().security.tls, MailTls::kStartTls);
  EXPECT_NE(server_testing::ReadWholeFile(EventLogPath()).find("MailTls"), std::string::npos);
}

}  // namespace

namespace {

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The mail path end to end: a profile sent over SMTP, the message as the SMTP peer received
// it served by a POP3 peer, fetched and parsed back to its subject, text and attachment.
TEST_F(SmtpClientTest, SentMailFetchedBackOverPop3) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 37) & 0xFF);
  machine.WriteSystemFile("pezzo.bin", bytes);
  std::string profile = kProfile;
  profile.insert(profile.find("[E-MAIL-Server]"),
                 "Numero_Allegati_1=1\r\nAllegato_1_1=C:\\SISTEMA\\pezzo.bin\r\n");
  server_testing::WriteWholeFile(machine.SystemFile("comunication.txt"), profile);
  ScriptedPeer smtp("smtp_peer.py", R"({"replies": {}})");
  ASSERT_EQ(Send(smtp), 0);
  std::string received = smtp.Data();  // still dot-stuffed, as a POP3 server sends it too
  ASSERT_FALSE(received.empty());

  std::string retr = "+OK message follows\r\n" + received + ".\r\n";
  ScriptedPeer pop3("pop3_peer.py",
                    R"({"greeting": "+OK\r\n", "replies": {"USER": "+OK\r\n", "PASS": "+OK\r\n",
                      "QUIT": "+OK\r\n", "STAT": "+OK 1 )" +
                        std::to_string(received.size()) + R"(\r\n", "LIST": "+OK\r\n1 )" +
                        std::to_string(received.size()) + R"(\r\n.\r\n", "RETR": )" +
                        JsonString(retr) + "}}");
  CPop3Client client;
  client.SetSecurity({MailTls::kNone, "", true});
  ASSERT_EQ(client.Connect("127.0.0.1", "u", "p", pop3.Port()), 1);
  MailTextHolder text;
  ASSERT_EQ(client.Retrieve(1, &text), 1);
  CMailMessage m;
  ASSERT_GT(m.Load(text.Text(), text.Length()), 0);
  EXPECT_STREQ(m.GetFieldValue("Subject"), "Allarme");
  std::vector<CMailPart*> leaves;
  ASSERT_EQ(m.CollectParts(&leaves), 2);
  EXPECT_EQ(leaves[0]->Content(), "prima riga\r\n.\r\n.ultima");
  EXPECT_EQ(leaves[1]->GetName(), "pezzo.bin");
  EXPECT_EQ(leaves[1]->Content(), bytes);
}

}  // namespace

namespace {

// A server that echoes the password, plain or as AUTH LOGIN sent it: the kept text has neither.
TEST(SmtpReplyTextTest, EchoedPasswordIsNotKept) {
  ScriptedPeer peer(
      "smtp_peer.py",
      R"({"replies": {"AUTH": "535 denied: s3cret-PW cz0zY3JldC1QVw== czNjcmV0LVBX\r\n"}})");
  CSmtp smtp;
  smtp.SetSecurity({MailTls::kNone, "", true});
  smtp.SetReplyTimeoutMs(10000);
  smtp.SetLogin("u", "s3cret-PW");
  EXPECT_EQ(smtp.Connect("127.0.0.1", peer.Port()), 0);
  EXPECT_TRUE(smtp.LastReplyText().starts_with("535 denied: ***")) << smtp.LastReplyText();
  EXPECT_EQ(smtp.LastReplyText().find("s3cret"), std::string::npos);
  EXPECT_EQ(smtp.LastReplyText().find("czNjcmV0LVBX"), std::string::npos);
}

}  // namespace
