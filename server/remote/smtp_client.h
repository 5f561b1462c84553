#pragma once
// Our SMTP client (RFC 5321): greeting 220, EHLO (HELO when refused), AUTH LOGIN when a user
// is set, MAIL FROM, one RCPT per recipient, DATA dot-stuffed, QUIT. Every reply, all its
// lines, ends within the reply time-out of its request; a reply is at most 64 KiB.
#include <string>
#include <string_view>

#include "server/remote/mail_settings.h"
#include "server/remote/pop3_client.h"

class CSmtp {
 public:
  ~CSmtp();
  // kStartTls: STARTTLS after EHLO, required; kImplicit: TLS from the first byte; kNone: no
  // TLS, and then a login only with allowPlainAuth (else refused and nothing sent).
  void SetSecurity(const MailSecurity& security) { security_ = security; }
  void SetReplyTimeoutMs(int ms) { replyTimeoutMs_ = ms; }
  void SetLogin(std::string_view user, std::string_view password);

  int Connect(const char* server, int port);  // 1 or 0
  // 0 when accepted; -1 without a sender or a recipient, or when the connection failed;
  // otherwise the reply code of the refused step.
  int Send(const ComposedMail& mail);
  void Disconnect();

  const std::string& LastReplyText() const { return lastReply_; }

 private:
  int Command(std::string_view text, std::string* reply = nullptr);
  int ReadReply(std::string* whole = nullptr);
  int Hello(const std::string& name, std::string* reply);
  bool StartTls(const char* server, std::string* why);

  CMailSocket socket_;
  MailSecurity security_;
  int replyTimeoutMs_ = 30000;
  std::string user_;
  std::string password_;
  std::string encodedPassword_;  // as AUTH LOGIN sends it; kept out of reply texts too
  std::string lastReply_;
};

// Profile n of the file at path with extra text, through ServerPosta: 0, the composition's
// codes (101-105, 110-112), 109 without a server, -1 when the server cannot be reached, TLS
// fails or the login is refused, else the refused step's reply code.
int SendProfileMail(std::string_view path, int n, std::string_view extra, int port,
                    const MailSecurity& security, int replyTimeoutMs = 30000);
// The same with the port and security of the registry (ReadMailTransportSettings).
int SendProfileMail(std::string_view path, int n, std::string_view extra);
