#pragma once
// The e-mail profiles of comunication.txt ([E-MAIL], [E-MAIL-Server], [E-MAIL-Ricezione]),
// read only, and the composition of profile n into the text an SMTP server is given.
// Passwords are taken only from a file its owner alone can read.
#include <string>
#include <string_view>
#include <vector>

#include "server/remote/pop3_client.h"

constexpr size_t kMailSettingChars = 256;

// Each reader: 0 with the text, or its code when the key is missing.
int ReadMailSetting(std::string_view path, std::string_view section, std::string_view key,
                    int missingCode, std::string* out);

// A password key (Password, Password_n): missing, with one log entry naming the file, unless
// the file is readable and writable by its owner only.
int ReadMailPassword(std::string_view path, std::string_view section, std::string_view key,
                     int missingCode, std::string* out);

struct SmtpServerSettings {
  std::string server;    // ServerPosta
  std::string user;      // empty: no login
  std::string password;  // cleared after use
};
// 0, or 109 without ServerPosta. A user without a usable password logs in with none: the
// user is dropped as well.
int ReadSmtpServerSettings(std::string_view path, SmtpServerSettings* out);

struct Pop3Settings {
  std::string server;  // POP
  std::string user;    // User_n
  std::string password;
};
// 0, or -201 (POP), -202 (User_n), -203 (Password_n, also when the file is not private).
int ReadPop3Settings(std::string_view path, int n, Pop3Settings* out);

struct ComposedMail {
  std::string sender;                   // the envelope's address
  std::vector<std::string> recipients;  // the envelope's addresses, the main one first
  std::string text;                     // the message, CR LF lines, not dot-stuffed
};

// Profile n with extra text appended to its body: 0, or the code of the first key that is
// missing (101-105) or unsafe: a CR, LF or NUL in a subject, name or address, or an address
// that is not a plain addr-spec (101-105, 110, 111 for recipients from the second on), and
// 112 for an attachment that cannot be read. Nothing is composed on a failure.
int ComposeProfileMail(std::string_view path, int n, std::string_view extra, ComposedMail* out);

// Registry values of the server key: MailTls ("starttls", "implicit", "none"; default
// "starttls"), MailCaFile (empty: the system store), MailAllowPlainAuth (0: credentials never
// travel in the clear), SmtpPort (the services table's "smtp", else 25; 465 with implicit
// TLS), Pop3Port (110; 995 with implicit TLS). A value out of range keeps its default and is
// logged.
// Pop3MinBytesPerSecond (1024-1000000000, default kPop3MinBytesPerSecond): the slowest rate a
// long POP3 reply is given time for beyond the reply time-out.
// MailSenders: the senders whose mail a program may process, addresses or "@domain" parts
// separated by ';' (empty: none).
struct MailTransportSettings {
  MailSecurity security;
  int smtpPort = 25;
  int pop3Port = 110;
  int pop3MinBytesPerSecond = kPop3MinBytesPerSecond;
  std::string senders;
};
MailTransportSettings ReadMailTransportSettings();
// Whether address is on the senders list: an entry equal to it, or an "@domain" entry equal
// to its part from the '@' on, in any case.
bool MailSenderAllowed(std::string_view address, std::string_view senders);
