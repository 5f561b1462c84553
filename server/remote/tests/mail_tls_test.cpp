// Our SMTP and POP3 clients over TLS against real servers on 127.0.0.1: python3-aiosmtpd
// (smtp_tls_peer.py: STARTTLS required and AUTH only after it, or implicit TLS) and
// dovecot's POP3 server (dovecot_peer.py: STLS required before a login, or pop3s), with
// throwaway certificates (make_test_certs.sh). A server that offers no TLS, or whose
// certificate is not signed by the CA file or not made out to the host, gets nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/path_map.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/remote/mail_receive.h"
#include "server/remote/mime_message.h"
#include "server/remote/pop3_client.h"
#include "server/remote/smtp_client.h"
#include "server/remote/tests/scripted_peer.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace mail_tls_test {

using server_testing::ScriptedPeer;

// Given to both clients as their reply timeout, in milliseconds.
constexpr int kReplyMs = 10000;
// The tests search the event log for this text after both good and failed logins, so it must not
// be a word that could turn up there for another reason.
constexpr const char* kPassword = "pw-at-rest";

std::string TestsFolder() { return std::string(SERVER_TEST_DATA) + "/../../remote/tests"; }

// The certificates, made once for the program in a folder that lives as long.
const std::string& Certs() {
  // The folder is created with new and never deleted, so it stays valid for every test. If the
  // script fails, the running test is marked failed but the folder is still returned, and the
  // static keeps the script from running a second time.
  static win32::testing::TempFolder* folder = [] {
    auto* f = new win32::testing::TempFolder;
    std::string command = "bash " + TestsFolder() + "/make_test_certs.sh " + f->Path();
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    return f;
  }();
  return folder->Path();
}
std::string Cert(const std::string& name) { return Certs() + "/" + name; }

// Both probes go through the shell, where only status 0 means present. The fixture asks before it
// touches Certs(), so a machine without the tools skips the tests and does not fail them.
bool HaveSmtpPeer() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0 &&
         std::system("openssl version >/dev/null 2>&1") == 0;
}
bool HaveDovecot() {
  return std::system("test -x /usr/sbin/dovecot && openssl version >/dev/null 2>&1") == 0;
}

// The last member stays false, which forbids a login without TLS; the rows with MailTls::kNone
// show what that refuses.
MailSecurity Trusting(const std::string& ca, MailTls tls = MailTls::kStartTls) {
  return {tls, Cert(ca), false};
}

// Builds the peer's JSON by hand: the inner quotes of the raw strings are the JSON quotes. The
// certificate is given by its base name, so "server" becomes server.pem and server.key. The last
// argument is the recipient address the peer is to turn down.
std::string SmtpScenario(const std::string& mode, const std::string& cert,
                         const std::string& refuse = "") {
  return R"({"mode": ")" + mode + R"(", "cert": ")" + Cert(cert + ".pem") + R"(", "key": ")" +
         Cert(cert + ".key") + R"(", "refuse": ")" + refuse + R"("})";
}

std::string EventLog() {
  return server_testing::FileExists(EventLogPath()) ? server_testing::ReadWholeFile(EventLogPath())
                                                    : std::string();
}

// The [E-MAIL] section runs to the end of this text, and Write adds the server section behind it.
// Keys appended to a copy of the profile therefore still land in [E-MAIL].
constexpr const char* kProfile =
    "[E-MAIL]\r\n"
    "Oggetto_1=Ciclo finito\r\n"
    "Nome_Mittente_1=Cella 2\r\n"
    "Indirizzo_Mittente_1=cella2@example.com\r\n"
    "Nome_Destinatario_1_1=Turno\r\n"
    "Indirizzo_Destinatario_1_1=turno@example.com\r\n"
    "Numero_Destinatari_1=2\r\n"
    "Nome_Destinatario_1_2=Qualita\r\n"
    "Indirizzo_Destinatario_1_2=qualita@example.com\r\n"
    "Contenuto_1=pezzi 40\r\n";

class MailTlsTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running.
  void SetUp() override {
    if (!HaveSmtpPeer()) GTEST_SKIP() << "no python3-aiosmtpd or openssl";
    ASSERT_FALSE(Certs().empty());
  }
  // The keys passed in come straight after ServerPosta and so belong to [E-MAIL-Server]. The chmod
  // comes last because the login is used only from a file that others cannot read.
  void Write(const std::string& server, mode_t mode = 0600, const std::string& profile = kProfile) {
    std::string file = machine.SystemFile("comunication.txt");
    server_testing::WriteWholeFile(
        file, profile + "[E-MAIL-Server]\r\nServerPosta=127.0.0.1\r\n" + server);
    ::chmod(file.c_str(), mode);
  }
  // The added text makes the body "pezzi 40", a line with a lone dot, and "fine". Sent as it
  // stands, that dot would end the DATA phase and "fine" would be lost, so each successful send
  // also exercises the dot stuffing.
  int Send(const ScriptedPeer& peer, const MailSecurity& security) {
    return SendProfileMail(Paths().FileComunication, 1, "\n.\nfine", peer.Port(), security,
                           kReplyMs);
  }
  server_testing::ScopedMachineFolder machine;
};

// What Python's email package reads in a received message: subject, To and the text.
std::string PythonReads(const std::string& file) {
  // The file name reaches Python as argv[1], and get_payload(decode=True) undoes the transfer
  // encoding. If the command cannot run, the result is an empty or short string, which then fails
  // the comparison in the caller.
  std::string command =
      "/usr/bin/python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],"
      "'rb')); sys.stdout.write(m['Subject']+'|'+m['To']+'|'+m.get_payload(decode=True)"
      ".decode('latin-1'))\" " +
      file;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(MailTlsTest, ProfileGoesOutOverStartTlsWithTheLoginInside) {
  Write("User=cella2\r\nPassword=" + std::string(kPassword) + "\r\n");
  ScriptedPeer peer("smtp_tls_peer.py", SmtpScenario("starttls", "server"));
  ASSERT_EQ(Send(peer, Trusting("ca.pem")), 0);
  std::string events = peer.Commands();
  // One search for the whole run of lines checks their order as well: the login under TLS first,
  // then the sender, both recipients in key order, and the data.
  EXPECT_NE(events.find("AUTH cella2 pw-at-rest tls=1\nMAIL cella2@example.com\n"
                        "RCPT turno@example.com\nRCPT qualita@example.com\nDATA "),
            std::string::npos)
      << events;
  // The lone dot arrives exactly once, so the client's stuffing and the server's unstuffing cancel
  // out.
  EXPECT_EQ(PythonReads(machine.Folder().Write("got.eml", peer.Data())),
            "Ciclo finito|Turno <turno@example.com>, Qualita <qualita@example.com>|"
            "pezzi 40\n.\nfine\n");  // Python's email gives the text with bare line feeds
  EXPECT_EQ(EventLog().find(kPassword), std::string::npos);
}

// Every row: what the client gives and whether a login or a message reached the server.
TEST_F(MailTlsTest, ServersThatFailTheChecksGetNothing) {
  struct Case {
    const char* name;
    std::string mode;  // the peer's
    std::string cert;  // the peer's
    MailSecurity security;
    std::string server;  // [E-MAIL-Server] keys after ServerPosta
    mode_t fileMode;
    int expected;
    bool mailArrives;
    bool login;
    const char* logged;  // in the event log, or empty
  };
  const std::string login = "User=cella2\r\nPassword=" + std::string(kPassword) + "\r\n";
  // A login needs three things at once: a verified TLS connection, a User key, and a file closed
  // to others. When only the key or the file mode is wanting, the mail still goes out without
  // AUTH. When the TLS check fails nothing goes out, even in the row that has no login to protect.
  const std::vector<Case> cases = {
      {"implicit TLS", "implicit", "server", Trusting("ca.pem", MailTls::kImplicit), login, 0600, 0,
       true, true, ""},
      {"no User: no AUTH", "starttls", "server", Trusting("ca.pem"), "", 0600, 0, true, false, ""},
      {"file readable by others: no AUTH", "starttls", "server", Trusting("ca.pem"), login, 0644, 0,
       true, false, "comunication.txt"},
      {"no STARTTLS offered", "plain", "server", Trusting("ca.pem"), login, 0600, -1, false, false,
       "STARTTLS"},
      {"no STARTTLS, no login either", "plain", "server", Trusting("ca.pem"), "", 0600, -1, false,
       false, "STARTTLS"},
      {"signed by a stranger CA", "starttls", "stranger", Trusting("ca.pem"), login, 0600, -1,
       false, false, "certificate"},
      {"made out to another name", "starttls", "other", Trusting("ca.pem"), login, 0600, -1, false,
       false, "certificate"},
      {"implicit TLS, stranger CA", "implicit", "stranger", Trusting("ca.pem", MailTls::kImplicit),
       login, 0600, -1, false, false, "certificate"},
      {"the system store lacks the test CA",
       "starttls",
       "server",
       {MailTls::kStartTls, "", false},
       login,
       0600,
       -1,
       false,
       false,
       "certificate"},
      {"a CA file that does not exist",
       "starttls",
       "server",
       {MailTls::kStartTls, "/nonexistent/ca.pem", false},
       login,
       0600,
       -1,
       false,
       false,
       "TLS"},
      {"none without plain allowed",
       "plain",
       "server",
       {MailTls::kNone, "", false},
       login,
       0600,
       -1,
       false,
       false,
       "MailAllowPlainAuth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied for each row, or a reason logged by an earlier row could satisfy this
    // one.
    std::remove(EventLogPath().c_str());
    Write(c.server, c.fileMode);
    // Mode and certificate are fixed when the peer starts, so every row needs a peer of its own;
    // its command list then holds this row's commands only.
    ScriptedPeer peer("smtp_tls_peer.py", SmtpScenario(c.mode, c.cert));
    ASSERT_GT(peer.Port(), 0);
    EXPECT_EQ(Send(peer, c.security), c.expected);
    std::string events = peer.Commands();
    // MAIL is checked along with DATA, so a refused server must not even learn the sender's
    // address.
    EXPECT_EQ(events.find("DATA ") != std::string::npos, c.mailArrives) << events;
    EXPECT_EQ(events.find("MAIL ") != std::string::npos, c.mailArrives) << events;
    EXPECT_EQ(events.find("AUTH ") != std::string::npos, c.login) << events;
    if (c.login) EXPECT_NE(events.find("tls=1"), std::string::npos) << events;
    std::string log = EventLog();
    if (*c.logged != '\0') EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  }
}

// Profiles as aiosmtpd receives them over STARTTLS: a recipient list that ends early, an
// attachment list with a gap, and the profiles refused before any connection.
TEST_F(MailTlsTest, ProfileRowsAsTheServerSeesThem) {
  // The length is given because the text starts with a zero byte, where a plain literal would end.
  // The eight bytes are 00, 01, FF, a space and "tail".
  machine.WriteSystemFile("b.bin", std::string("\0\x01\xff tail", 8));
  // Replaces the first occurrence in a copy of kProfile. The text sought must be there: otherwise
  // find gives npos and replace throws.
  auto edited = [](const std::string& from, const std::string& to) {
    std::string p = kProfile;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  struct Case {
    const char* name;
    std::string profile;
    bool server;  // ServerPosta written
    int expected;
    size_t recipients;  // RCPT lines the server logged
    int leaves;         // of the message received; 0: none received
  };
  // The two lists treat a gap differently. With recipient 2 unnamed the list stops, leaving 1
  // recipient of the 3 counted. A missing Allegato_1_1 is passed over and Allegato_1_2 is still
  // sent, giving 2 leaves, the text and the file. The other three rows must end with their code
  // before the server sees a MAIL command.
  const std::vector<Case> cases = {
      {"3 recipients counted, the second missing",
       edited("Numero_Destinatari_1=2\r\nNome_Destinatario_1_2=Qualita\r\n",
              "Numero_Destinatari_1=3\r\n"),
       true, 0, 1, 1},
      {"2 attachments counted, only the second",
       std::string(kProfile) + "Numero_Allegati_1=2\r\nAllegato_1_2=C:\\SISTEMA\\b.bin\r\n", true,
       0, 2, 2},
      {"no subject", edited("Oggetto_1=Ciclo finito\r\n", ""), true, 101, 0, 0},
      {"no server", kProfile, false, 109, 0, 0},
      {"an attachment that cannot be read",
       std::string(kProfile) + "Numero_Allegati_1=1\r\nAllegato_1_1=C:\\SISTEMA\\none.bin\r\n",
       true, 112, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = machine.SystemFile("comunication.txt");
    if (c.server) {
      Write("", 0600, c.profile);
    } else {
      // Write always adds ServerPosta, so the row without a server writes the bare profile itself.
      server_testing::WriteWholeFile(file, c.profile);
    }
    ScriptedPeer peer("smtp_tls_peer.py", SmtpScenario("starttls", "server"));
    EXPECT_EQ(Send(peer, Trusting("ca.pem")), c.expected);
    std::string events = peer.Commands();
    size_t recipients = 0;
    // The step past each hit is needed, or find would return the same position for ever.
    for (size_t at = 0; (at = events.find("RCPT ", at)) != std::string::npos; ++at) ++recipients;
    EXPECT_EQ(recipients, c.recipients) << events;
    // Nothing was received in these rows, so there is no message to parse.
    if (c.leaves == 0) {
      EXPECT_EQ(events.find("MAIL "), std::string::npos) << events;
      continue;
    }
    std::string data = peer.Data();
    CMailMessage m;
    ASSERT_GT(m.Load(data.data(), static_cast<int>(data.size())), 0);
    std::vector<CMailPart*> leaves;
    EXPECT_EQ(m.CollectParts(&leaves), c.leaves);
    if (c.leaves == 2) EXPECT_EQ(leaves[1]->Content(), std::string("\0\x01\xff tail", 8));
  }
}

TEST_F(MailTlsTest, RefusedRecipientGivesItsCode) {
  Write("");
  ScriptedPeer peer("smtp_tls_peer.py", SmtpScenario("starttls", "server", "qualita@example.com"));
  // The server's own reply code comes back as the result. The first recipient was accepted, yet
  // one refusal stops the whole mail: no DATA follows, so nobody gets a message that others miss.
  EXPECT_EQ(Send(peer, Trusting("ca.pem")), 550);
  EXPECT_EQ(peer.Commands().find("DATA "), std::string::npos);
}

// Scripted peers (smtp_peer.py, pop3_peer.py) that offer no TLS, whose STARTTLS or STLS
// answer has more behind it (which would otherwise be read as if it had come encrypted), or
// that answer a handshake in the clear: no login, no message, the reason logged.
TEST_F(MailTlsTest, NoTlsOfferedOrBytesInjectedBeforeTheHandshake) {
  Write("User=cella2\r\nPassword=" + std::string(kPassword) + "\r\n");
  struct SmtpCase {
    const char* name;
    std::string replies;
    MailTls tls;
    const char* logged;
  };
  for (const SmtpCase& c : {
           // The replies are raw strings, so the backslash sequences reach the peer as JSON
           // escapes and turn into real line ends there. In this row "250 x" follows the 220 in
           // the same reply; the client must notice the leftover bytes before it starts the
           // handshake.
           SmtpCase{"injected after 220",
                    R"("EHLO": "250-peer\r\n250 STARTTLS\r\n", "STARTTLS": "220 go\r\n250 x\r\n")",
                    MailTls::kStartTls, "dati inattesi"},
           SmtpCase{"STARTTLS refused", R"("EHLO": "250-peer\r\n250 STARTTLS\r\n")",
                    MailTls::kStartTls, "rifiutato"},
           // Its plain greeting is no TLS record.
           SmtpCase{"implicit TLS to a plain server", "", MailTls::kImplicit, "TLS non riuscito"},
       }) {
    SCOPED_TRACE(c.name);
    std::remove(EventLogPath().c_str());
    // With no scripted replies the object is simply empty, which is still valid JSON.
    ScriptedPeer peer("smtp_peer.py", "{\"replies\": {" + c.replies + "}}");
    EXPECT_EQ(Send(peer, Trusting("ca.pem", c.tls)), -1);
    EXPECT_EQ(peer.Commands().find("AUTH"), std::string::npos) << peer.Commands();
    EXPECT_EQ(peer.Commands().find("MAIL"), std::string::npos) << peer.Commands();
    EXPECT_NE(EventLog().find(c.logged), std::string::npos) << EventLog();
  }
  struct Pop3Case {
    const char* capa;
    MailTls tls;
  };
  // The first row offers STLS, and its answer has a second line behind it. The second offers only
  // STLSX, which must not pass for STLS, so the capability has to match as a whole word. The third
  // begins a handshake at once and meets a greeting in the clear.
  for (const Pop3Case& c : {Pop3Case{R"("+OK\r\nSTLS\r\n.\r\n")", MailTls::kStartTls},
                            Pop3Case{R"("+OK\r\nUSER\r\nSTLSX\r\n.\r\n")", MailTls::kStartTls},
                            Pop3Case{R"("+OK\r\n.\r\n")", MailTls::kImplicit}}) {
    SCOPED_TRACE(c.capa);
    ScriptedPeer peer("pop3_peer.py",
                      std::string(R"({"greeting": "+OK\r\n", "replies": {"CAPA": )") + c.capa +
                          R"(, "STLS": "+OK begin\r\n+OK x\r\n"}})");
    CPop3Client client;
    client.SetSecurity(Trusting("ca.pem", c.tls));
    client.SetReplyTimeoutMs(kReplyMs);
    // Connect gives 0 for failure and 1 for success, unlike SendProfileMail, where 0 is success;
    // the cause has to be read from LastError.
    EXPECT_EQ(client.Connect("127.0.0.1", "operator", kPassword, peer.Port()), 0);
    EXPECT_EQ(client.LastError(), MailError::kTlsFailed);
    EXPECT_EQ(peer.Commands().find("USER"), std::string::npos) << peer.Commands();
  }
}

// dovecot's POP3 server for one test, its mail in <folder>/home/Maildir.
class Dovecot {
 public:
  // The peer is told the folder's path, so the folder must exist first. It is declared before the
  // peer and is therefore also destroyed after it.
  explicit Dovecot(const std::string& tls = "stls") {
    peer_ = std::make_unique<ScriptedPeer>(
        "dovecot_peer.py", R"({"folder": ")" + folder_.Path() + R"(", "cert": ")" +
                               Cert("server.pem") + R"(", "key": ")" + Cert("server.key") +
                               R"(", "user": "operator", "password": ")" + kPassword +
                               R"(", "tls": ")" + tls + R"("})");
  }
  int Port() const { return peer_->Port(); }
  // A message as a mail program delivers it (LF lines); dovecot serves it with CR LF.
  void Deliver(const std::string& name, const std::string& text) const {
    folder_.Write("home/Maildir/new/" + name, text);
  }

 private:
  win32::testing::TempFolder folder_;
  std::unique_ptr<ScriptedPeer> peer_;
};

// Turns "a\nb" into "a\r\nb". The input must have bare LFs, since a CR already there would be kept
// and doubled.
std::string CrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDovecot()) GTEST_SKIP() << "no dovecot-pop3d or openssl";
    ASSERT_FALSE(Certs().empty());
  }
  // Security and timeout are set before Connect, because Connect already does the TLS handshake
  // and the login.
  int Connect(CPop3Client& client, const Dovecot& server, const MailSecurity& security,
              const char* password = kPassword) {
    client.SetSecurity(security);
    client.SetReplyTimeoutMs(kReplyMs);
    return client.Connect("127.0.0.1", "operator", password, server.Port());
  }
};

// Three body lines start with a dot. POP3 puts one more in front of each, so "..due punti" travels
// as "...due punti", and the client must take off exactly one. The lone dot must not be mistaken
// for the end of the message.
const std::string kFirst = "From: a@example.com\nSubject: uno\n\nriga\n.\n..due punti\n.fine\n";
// The body is a single line of 3000 characters, which has to come through whole.
const std::string kSecond = "From: b@example.com\nSubject: due\n\n" + std::string(3000, 'x') + "\n";

TEST_F(DovecotTest, MailboxOverStls) {
  Dovecot server;
  ASSERT_GT(server.Port(), 0);
  server.Deliver("1700000001.M1P1.test", kFirst);
  server.Deliver("1700000002.M2P1.test", kSecond);
  CPop3Client client;
  ASSERT_EQ(Connect(client, server, Trusting("ca.pem")), 1) << client.LastReplyText();
  int count = 0;
  int size = 0;
  ASSERT_EQ(client.Stat(&count, &size), 1);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(client.List(), 1);
  ASSERT_EQ(client.Sizes().size(), 2u);
  // The total from STAT must equal the sum of the sizes that LIST gives.
  EXPECT_EQ(size, client.Sizes()[0] + client.Sizes()[1]);
  // The server decides which message is number 1, so the sizes are compared without regard to
  // order. They count the CR LF form, one byte more per line than the delivered text.
  std::multiset<int> sizes(client.Sizes().begin(), client.Sizes().end());
  EXPECT_EQ(sizes, (std::multiset<int>{static_cast<int>(CrLf(kFirst).size()),
                                       static_cast<int>(CrLf(kSecond).size())}));
  MailTextHolder text;
  ASSERT_EQ(client.Retrieve(1, &text), 1);
  // Message 1 is either; its text as delivered, in CR LF lines, the stuffed dots gone.
  std::string got(text.Text(), static_cast<size_t>(text.Length()));
  EXPECT_TRUE(got == CrLf(kFirst) || got == CrLf(kSecond)) << got.substr(0, 200);
  // In POP3 a deletion only marks the message; it takes effect when the session ends with QUIT.
  // That is why the client disconnects properly here and a second session does the counting.
  EXPECT_EQ(client.Delete(1), 1);
  EXPECT_EQ(client.Disconnect(), 1);

  CPop3Client next;
  ASSERT_EQ(Connect(next, server, Trusting("ca.pem")), 1);
  EXPECT_EQ(next.Stat(&count, &size), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(next.Disconnect(), 1);
}

TEST_F(DovecotTest, LoginsThatFail) {
  Dovecot server;
  ASSERT_GT(server.Port(), 0);
  {
    CPop3Client client;
    // The certificate is good, so the failure is the server's own -ERR to the login. The reply
    // text kept by the client must not hold the password that was tried.
    EXPECT_EQ(Connect(client, server, Trusting("ca.pem"), "wrong-pw"), 0);
    EXPECT_TRUE(client.LastReplyText().starts_with("-ERR")) << client.LastReplyText();
    EXPECT_EQ(client.LastReplyText().find("wrong-pw"), std::string::npos);
  }
  {
    // No STLS without plain authentication allowed: no USER goes out.
    CPop3Client client;
    // Here the client itself refuses before sending a name, and LastError tells this apart from a
    // failed handshake.
    EXPECT_EQ(Connect(client, server, {MailTls::kNone, "", false}), 0);
    EXPECT_EQ(client.LastError(), MailError::kPlainAuthRefused);
  }
  // Neither file vouches for the server's certificate: the first belongs to another CA, and the
  // second is a certificate that did not sign it.
  for (const char* ca : {"stranger-ca.pem", "other.pem"}) {
    SCOPED_TRACE(ca);
    CPop3Client client;
    EXPECT_EQ(Connect(client, server, Trusting(ca)), 0);
    EXPECT_EQ(client.LastError(), MailError::kTlsFailed);
  }
  EXPECT_EQ(EventLog().find(kPassword), std::string::npos);

  // The same mailbox login, but with TLS from the first byte, so the client must not wait for a
  // greeting in the clear.
  Dovecot pop3s("implicit");
  ASSERT_GT(pop3s.Port(), 0);
  CPop3Client client;
  EXPECT_EQ(Connect(client, pop3s, Trusting("ca.pem", MailTls::kImplicit)), 1)
      << client.LastReplyText();
  EXPECT_EQ(client.Disconnect(), 1);
}

// The mail path end to end: a profile sent to aiosmtpd, the message it received dropped into
// dovecot's maildir, fetched over STLS and parsed back to its subject, text and attachment.
TEST_F(MailTlsTest, SentMailFetchedBackFromDovecot) {
  // The fixture has only checked for the SMTP peer, so dovecot is asked for here.
  if (!HaveDovecot()) GTEST_SKIP() << "no dovecot-pop3d";
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 131) & 0xFF);
  machine.WriteSystemFile("misure.bin", bytes);
  Write("", 0600,
        std::string(kProfile) + "Numero_Allegati_1=1\r\nAllegato_1_1=C:\\SISTEMA\\misure.bin\r\n");
  ScriptedPeer smtp("smtp_tls_peer.py", SmtpScenario("starttls", "server"));
  ASSERT_EQ(Send(smtp, Trusting("ca.pem")), 0);
  Dovecot server;
  ASSERT_GT(server.Port(), 0);
  // The message goes into the maildir exactly as the SMTP server received it, so an error in
  // either direction shows up in the parsed result.
  server.Deliver("1700000003.M3P1.test", smtp.Data());

  CPop3Client client;
  client.SetSecurity(Trusting("ca.pem"));
  client.SetReplyTimeoutMs(kReplyMs);
  ASSERT_EQ(client.Connect("127.0.0.1", "operator", kPassword, server.Port()), 1);
  MailTextHolder text;
  ASSERT_EQ(client.Retrieve(1, &text), 1);
  CMailMessage m;
  ASSERT_GT(m.Load(text.Text(), text.Length()), 0);
  EXPECT_STREQ(m.GetFieldValue("Subject"), "Ciclo finito");
  std::vector<CMailPart*> leaves;
  ASSERT_EQ(m.CollectParts(&leaves), 2);
  // There is no line end after "fine": in a multipart message the CR LF before a boundary belongs
  // to the boundary. The mail without attachments above does end with one.
  EXPECT_EQ(leaves[0]->Content(), "pezzi 40\r\n.\r\nfine");
  EXPECT_EQ(leaves[1]->GetName(), "misure.bin");
  EXPECT_EQ(leaves[1]->Content(), bytes);
}

// A program's mail over STLS: a count-only read touches nothing; the first message's text,
// date and attachments are taken, the attachments only inside the profile's folder and never
// over a file, and only from a listed sender.
TEST_F(DovecotTest, AProgramsMailIsTakenInsideItsFolderAndOnlyFromAListedSender) {
  server_testing::ScopedMachineFolder machine;
  // Directory_1 names drive E:, so the registry maps E to a temporary folder and the attachments
  // can be looked for there.
  win32::testing::TempFolder drive;
  (void)win32::CurrentRegistry().CreateKey(win32::kDrivesKey);
  (void)win32::CurrentRegistry().SetText(win32::kDrivesKey, "E", drive.Path());
  std::filesystem::create_directories(drive.File("Mail"));
  // The file holds a password, so it is then set to 0600; an open mode would end the read with an
  // error before any mail is fetched.
  machine.WriteSystemFile("comunication.txt",
                          std::string("[E-MAIL-Ricezione]\r\nPOP=127.0.0.1\r\nUser_1=operator\r\n"
                                      "Password_1=") +
                              kPassword + "\r\nDirectory_1=E:\\Mail\\\r\n");
  ::chmod(machine.SystemFile("comunication.txt").c_str(), 0600);
  Dovecot server;
  ASSERT_GT(server.Port(), 0);
  const std::string pdf = "%PDF-1.4\n\x01\x02 binary\n";
  // Builds a message with a text and four attachments: r.pdf, which holds the bytes of pdf in
  // base64, a name that climbs out with "../../", a name with a backslash as separator, and a name
  // with a control character.
  const auto message = [](const std::string& from) {
    return "From: Linea 3 <" + from +
           ">\nDate: Mon, 14 Dec 2026 05:25:04 +0100\n"
           "Subject: misure\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n"
           "--B\nContent-Type: text/plain\n\nT=21.5 P=3\n"
           "--B\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Transfer-Encoding: "
           "base64\n\nJVBERi0xLjQKAQIgYmluYXJ5Cg==\n"
           "--B\nContent-Type: application/pdf; name=\"../../x.pdf\"\n\nx\n"
           "--B\nContent-Type: application/pdf; name=\"a\\\\b.pdf\"\n\nb\n"
           "--B\nContent-Type: application/pdf; name=\"bad\x07.pdf\"\n\nc\n"
           "--B--\n";
  };
  server.Deliver("1700000001.M1P1.test", message("qc@example.com"));
  MailTransportSettings transport;
  transport.security = Trusting("ca.pem");
  transport.pop3Port = server.Port();
  transport.senders = "cell@other.org; @EXAMPLE.com";
  const std::string path = Paths().FileComunication;

  ReceivedMail counted;
  // With 5 as the third argument the call only counts: it returns the 1 message waiting and leaves
  // processed false. The later calls with -1 take the message.
  EXPECT_EQ(ReceiveProgramMail(path, 1, 5, transport, &counted), 1);
  EXPECT_FALSE(counted.processed);

  ReceivedMail got;
  EXPECT_EQ(ReceiveProgramMail(path, 1, -1, transport, &got), 1);
  ASSERT_TRUE(got.processed);
  // Only the first ten characters are compared, so a line end after the text does not matter.
  EXPECT_EQ(got.text.substr(0, 10), "T=21.5 P=3");
  EXPECT_EQ(got.date, "Mon, 14 Dec 2026 05:25:04 +0100");
  EXPECT_EQ(got.attachments, 3)
      << "r.pdf, x.pdf and b.pdf; the name with a control character refused";
  EXPECT_EQ(server_testing::ReadWholeFile(drive.File("Mail/r.pdf")), pdf);
  // Only the last piece of a name is used, after a slash or a backslash: "../../x.pdf" is stored
  // as x.pdf and "a\b.pdf" as b.pdf, both inside Mail.
  EXPECT_TRUE(std::filesystem::exists(drive.File("Mail/x.pdf")));
  EXPECT_TRUE(std::filesystem::exists(drive.File("Mail/b.pdf")));
  EXPECT_FALSE(std::filesystem::exists(drive.File("x.pdf")));
  EXPECT_EQ(ReceiveProgramMail(path, 1, 5, transport, &counted), 0) << "message 1 deleted";

  server.Deliver("1700000002.M2P1.test", message("qc@example.com"));
  ReceivedMail again;
  EXPECT_EQ(ReceiveProgramMail(path, 1, -1, transport, &again), 1);
  // A name already taken gets a number before its extension, so the second r.pdf becomes "r
  // (1).pdf" and the first keeps its bytes.
  EXPECT_EQ(server_testing::ReadWholeFile(drive.File("Mail/r (1).pdf")), pdf)
      << "never over a file";
  EXPECT_EQ(server_testing::ReadWholeFile(drive.File("Mail/r.pdf")), pdf);

  server.Deliver("1700000003.M3P1.test", message("someone@elsewhere.net"));
  ReceivedMail stranger;
  // The result is still the number of waiting messages, so a caller must look at refusedSender and
  // processed to learn that nothing was taken.
  EXPECT_EQ(ReceiveProgramMail(path, 1, -1, transport, &stranger), 1);
  EXPECT_TRUE(stranger.refusedSender);
  EXPECT_FALSE(stranger.processed);
  EXPECT_EQ(ReceiveProgramMail(path, 1, 5, transport, &counted), 1) << "kept on the server";

  ReceivedMail none;
  EXPECT_EQ(ReceiveProgramMail(path, 2, -1, transport, &none), -202) << "no User_2";
  EXPECT_EQ(EventLog().find(kPassword), std::string::npos);
}

}  // namespace mail_tls_test
