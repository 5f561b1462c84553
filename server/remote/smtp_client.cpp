/*
 * Delivers one composed mail through an SMTP server, one command and one reply at a time.
 * SendProfileMail composes the mail and reads the server settings, then runs Connect, Send and
 * Disconnect on a CSmtp of its own. Connect has to return 1 before Send, since it brings up the
 * TLS that is set, the EHLO and the login. Commands go out through Command and their answers come
 * in through ReadReply, which also renews lastReply_, the text a caller can still read after
 * Disconnect.
 */
#include "server/remote/smtp_client.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "server/records/event_log.h"
#include "server/remote/mime_coders.h"

namespace {

constexpr size_t kMaxReply = 64 * 1024;

// Steady, so that a change of the system time neither stretches nor cuts a reply's deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Base64(std::string_view text) {
  Base64Coder coder(false);
  coder.SetInput(text.data(), static_cast<int>(text.size()));
  return coder.Encoded();
}

// Lines that begin with '.' get another; the text ends with its CR LF and the lone '.'.
std::string DotStuffed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 8);
  bool lineStart = true;
  for (char c : text) {
    // The text "a", LF, ".b" leaves as "a", LF, "..b", CR LF, ".", CR LF; the receiving server
    // strips the added dot.
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The closing dot counts only on a line of its own, so an unfinished last line is ended first.
  // An empty text becomes CR LF, ".", CR LF.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out + ".\r\n";
}

}  // namespace

CSmtp::~CSmtp() {
  ClearSecret(&password_);
  ClearSecret(&encodedPassword_);
  socket_.Close();
}

void CSmtp::SetLogin(std::string_view user, std::string_view password) {
  user_ = user;
  // The old secrets go first: an assignment that needs more room would free their buffer with the
  // text still in it.
  ClearSecret(&password_);
  ClearSecret(&encodedPassword_);
  password_ = password;
  encodedPassword_ = Base64(password_);
}

// The code of the reply's last line, or -1 (time-out, closed, no code, over 64 KiB).
int CSmtp::ReadReply(std::string* whole) {
  std::string reply;
  std::string line;
  // One deadline for the whole reply, its continuation lines with it: a peer that trickles
  // bytes or lines cannot hold the mail step past it.
  const int64_t deadline = NowMs() + replyTimeoutMs_;
  char c;
  for (;;) {
    int remaining = static_cast<int>(deadline - NowMs());
    bool readable = false;
    if (remaining <= 0 || !socket_.IsReadable(&readable, remaining)) break;
    if (!readable) continue;
    // One byte at a time, so nothing behind the reply's last newline is consumed; the check in
    // StartTls for early data relies on this.
    int n = socket_.Receive(&c, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 || reply.size() >= kMaxReply) break;
    reply += c;
    if (c != '\n') continue;
    // A line "ddd-" goes on, "ddd " (or "ddd" alone) ends the reply.
    size_t begin = reply.rfind('\n', reply.size() - 2);
    // The search from size - 2 skips the newline just read. With "250-a", CR LF, "250 b", CR LF it
    // finds the end of the first line, and last is "250 b" with its CR LF.
    std::string_view last =
        std::string_view(reply).substr(begin == std::string::npos ? 0 : begin + 1);
    // Three digits with CR LF make five characters, the least that passes; "250" with a bare LF
    // has four and ends the read with -1.
    bool coded = last.size() >= 5 && std::all_of(last.begin(), last.begin() + 3,
                                                 [](char d) { return d >= '0' && d <= '9'; });
    if (!coded) break;
    if (last[3] == '-') continue;
    lastReply_ = KeptReplyText(reply, {password_, encodedPassword_});
    if (whole != nullptr) *whole = std::move(reply);
    return (last[0] - '0') * 100 + (last[1] - '0') * 10 + (last[2] - '0');
  }
  lastReply_ = KeptReplyText(reply, {password_, encodedPassword_});
  return -1;
}

int CSmtp::Command(std::string_view text, std::string* reply) {
  if (socket_.Send(text.data(), static_cast<int>(text.size())) != 1) return -1;
  return ReadReply(reply);
}

int CSmtp::Hello(const std::string& name, std::string* reply) {
  if (Command("EHLO " + name + "\r\n", reply) == 250) return 250;
  // The text of a refused EHLO must not be searched for extensions, and HELO lists none.
  reply->clear();
  return Command("HELO " + name + "\r\n");
}

// STARTTLS when EHLO listed it, and its 220 the last the server sent before the handshake
// (anything after it would be read as if it had come encrypted).
bool CSmtp::StartTls(const char* server, std::string* why) {
  std::string hello;
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  if (Hello(host, &hello) != 250) {
    *why = "EHLO rifiutato";
    return false;
  }
  // A probe of 0 ms: what the server sent behind its 220 is still unread and shows up here.
  bool readable = false;
  if (!ReplyListsKeyword(hello, 4, "STARTTLS")) {
    *why = "il server non offre STARTTLS";
  } else if (Command("STARTTLS\r\n") != 220) {
    *why = "STARTTLS rifiutato";
  } else if (socket_.IsReadable(&readable, 0) != 1 || readable) {
    *why = "dati inattesi prima di TLS";
  } else {
    return socket_.StartTls(server, security_.caFile, why) == 1;
  }
  return false;
}

int CSmtp::Connect(const char* server, int port) {
  socket_.Close();
  std::string why;
  bool ok = socket_.Create() == 1 && socket_.Connect(server, port) == 1;
  // Implicit TLS comes before the greeting is read, because the greeting already arrives
  // encrypted.
  if (ok && security_.tls == MailTls::kImplicit &&
      !socket_.StartTls(server, security_.caFile, &why))
    ok = false;
  if (!ok || ReadReply() != 220) {
    if (!why.empty())
      LogEvent(std::string("SMTP ") + server + ": TLS non riuscito (" + why + "), nulla inviato",
               0);
    socket_.Close();
    return 0;
  }
  if (security_.tls == MailTls::kStartTls && !StartTls(server, &why)) {
    LogEvent(std::string("SMTP ") + server + ": TLS non riuscito (" + why + "), nulla inviato", 0);
    Disconnect();
    return 0;
  }
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  // After STARTTLS the server forgets the first EHLO.
  std::string hello;
  if (Hello(host, &hello) != 250) {
    Disconnect();
    return 0;
  }
  // Without a user the session is ready here, so a server that needs no login also works
  // unencrypted.
  if (user_.empty()) return 1;
  if (!socket_.Encrypted() && !security_.allowPlainAuth) {
    LogEvent(std::string("SMTP ") + server +
                 ": credenziali non inviate, la connessione non e' cifrata (MailAllowPlainAuth 0)",
             0);
    Disconnect();
    return 0;
  }
  std::string user = Base64(user_) + "\r\n";
  std::string password = encodedPassword_ + "\r\n";
  // The chain stops at the first unexpected reply: the password leaves only after the second 334.
  bool loggedIn =
      Command("AUTH LOGIN\r\n") == 334 && Command(user) == 334 && Command(password) == 235;
  // Cleared before either return, as this copy is outside the destructor's reach.
  ClearSecret(&password);
  if (!loggedIn) {
    Disconnect();
    return 0;
  }
  return 1;
}

int CSmtp::Send(const ComposedMail& mail) {
  if (mail.sender.empty() || mail.recipients.empty()) return -1;
  if (!socket_.IsOpen()) return -1;
  int code = Command("MAIL FROM: <" + mail.sender + ">\r\n");
  if (code != 250) return code;
  for (const std::string& r : mail.recipients) {
    code = Command("RCPT TO: <" + r + ">\r\n");
    // 251 also accepts the recipient (the server forwards). One refusal ends the mail for all: if
    // the second of three gets 550, Send returns 550 before DATA and no text is sent.
    if (code != 250 && code != 251) return code;
  }
  code = Command("DATA\r\n");
  if (code != 354) return code;
  code = Command(DotStuffed(mail.text));
  return code == 250 ? 0 : code;
}

// The kept text stays that of the last step, not the QUIT's.
void CSmtp::Disconnect() {
  std::string kept = lastReply_;
  // The answer to QUIT is not examined, but waiting for it can take up to the reply time-out.
  if (socket_.IsOpen()) Command("QUIT\r\n");
  lastReply_ = std::move(kept);
  socket_.Close();
}

int SendProfileMail(std::string_view path, int n, std::string_view extra) {
  MailTransportSettings transport = ReadMailTransportSettings();
  return SendProfileMail(path, n, extra, transport.smtpPort, transport.security);
}

int SendProfileMail(std::string_view path, int n, std::string_view extra, int port,
                    const MailSecurity& security, int replyTimeoutMs) {
  ComposedMail mail;
  // Composition and settings come before the network, so their error codes return without a
  // connection.
  if (int code = ComposeProfileMail(path, n, extra, &mail); code != 0) return code;
  SmtpServerSettings server;
  if (int code = ReadSmtpServerSettings(path, &server); code != 0) return code;
  CSmtp smtp;
  smtp.SetSecurity(security);
  smtp.SetReplyTimeoutMs(replyTimeoutMs);
  smtp.SetLogin(server.user, server.password);
  ClearSecret(&server.password);
  if (smtp.Connect(server.server.c_str(), port) != 1) return -1;
  int result = smtp.Send(mail);
  // Runs after a refused step too; result already holds that step's code.
  smtp.Disconnect();
  return result;
}
