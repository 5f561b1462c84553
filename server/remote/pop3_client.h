#pragma once
// Reading mail from a POP3 server (RFC 1939) for the "WEM " request: log in, the count and
// sizes, a message as text, delete, log out. Synchronous on the caller's thread; every wait
// has a time-out, each reply one deadline as a whole. Server values never size a buffer past
// kMailMaxBytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/tls_client.h"

constexpr int kMailMaxBytes = 64 * 1024 * 1024;     // a count, a size or a reply at most
constexpr int kPop3MinBytesPerSecond = 256 * 1024;  // default of Pop3MinBytesPerSecond

// Why the last call failed, in the socket library's numbering where it has one.
enum class MailError : int {
  kNone = 0,
  kInvalid = 10022,               // a host that does not resolve, a number outside the mailbox
  kProtocolNotSupported = 10043,  // a reply that is not "+OK" or does not parse
  kTimedOut = 10060,              // a reply not ended within its time-out
  kClosed = 10054,                // the peer closed mid-reply, or a socket call failed
  kTooLarge = 10040,              // a count, size or reply over kMailMaxBytes, a status line
                                  // over 64 KiB
  kPlainAuthRefused = 10047,      // credentials would travel in the clear
  kTlsFailed = 10064,             // no TLS offered, a failed handshake or an unverified peer
};

// How a mail connection is protected (registry MailTls, MailCaFile, MailAllowPlainAuth).
enum class MailTls {
  kStartTls,  // plain connect, then STARTTLS (SMTP) or STLS (POP3); a server without it fails
  kImplicit,  // TLS from the first byte (ports 465, 995)
  kNone,      // no TLS: credentials only with allowPlainAuth
};
struct MailSecurity {
  MailTls tls = MailTls::kStartTls;
  std::string caFile;  // the CAs the server's chain must lead to; empty: the system store
  bool allowPlainAuth = false;
};

// One IPv4 stream socket; every wait bounded.
class CMailSocket {
 public:
  ~CMailSocket() { Close(); }
  int Create();
  // A dotted address first, then the name looked up; 1 when connected within timeoutMs.
  int Connect(const char* host, int port, int timeoutMs = 10000);
  int Send(const char* data, int length, int timeoutMs = 30000);
  int Receive(char* buffer, int size);  // bytes, 0 closed, negative an error
  // 1 with *readable set after waiting at most waitMs for data; 0 on a poll error.
  int IsReadable(bool* readable, int waitMs = 0);
  // The TLS handshake on the connected socket, host checked against the certificate; 1, or
  // 0 with the reason in *error and the socket closed.
  int StartTls(const char* host, const std::string& caFile, std::string* error,
               int timeoutMs = 30000);
  bool Encrypted() const { return tls_.Active(); }
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  win32::TlsClient tls_;
};

// One heap text, empty when null.
class MailTextHolder {
 public:
  const char* Text() const { return text_ ? text_.get() : nullptr; }
  int Length() const { return length_; }
  void Set(std::string_view text);
  void Free() {
    text_.reset();
    length_ = 0;
  }

 private:
  std::unique_ptr<char[]> text_;
  int length_ = 0;
};

class CPop3Client {
 public:
  virtual ~CPop3Client();
  // Credentials go only inside TLS (STLS after CAPA, or implicit); with MailTls::kNone only
  // with allowPlainAuth, else Connect sends no USER and fails.
  void SetSecurity(const MailSecurity& security) { security_ = security; }
  // Each reply must end within the time-out of its request, plus, for one expected long (a
  // listing, a message), its length at minBytesPerSecond.
  void SetReplyTimeoutMs(int ms) { replyTimeoutMs_ = ms; }
  void SetMinBytesPerSecond(int rate) { minBytesPerSecond_ = rate; }

  int Connect(const char* host, const char* user, const char* password, int port);
  int Disconnect();
  int Stat(int* count, int* size);
  int List();
  int GetMessageSize(int n, int* size);
  int Retrieve(int n, MailTextHolder* text);
  int Delete(int n);

  const std::string& LastReplyText() const { return lastReply_; }
  MailError LastError() const { return error_; }
  const std::vector<int>& Sizes() const { return sizes_; }

 protected:
  virtual int ReadStatReply(int* count, int* size);
  virtual int ReadStatusReply();
  virtual int ReadListReply(int count);
  virtual int ReadRetrieveReply(MailTextHolder* text, int size);
  // The reply up to terminator (cut off) into *reply; 1 when it begins with "+OK" in any case.
  virtual int ReadReply(std::string* reply, size_t expected, std::string_view terminator);

 private:
  int Command(std::string_view command);
  int StartTls(const char* host);
  void KeepReply(std::string_view text);
  int Fail(MailError error);

  CMailSocket socket_;
  int count_ = 0;
  bool sizesKnown_ = false;
  bool countKnown_ = false;
  std::vector<int> sizes_;
  bool connected_ = false;
  MailSecurity security_;
  int replyTimeoutMs_ = 2000;
  int minBytesPerSecond_ = kPop3MinBytesPerSecond;
  std::string lastReply_;
  std::string secret_;  // the password while connecting, scrubbed from kept replies
  MailError error_ = MailError::kNone;
};

// True when a line of a multi-line reply holds keyword (any case) after skip characters (the
// capabilities of CAPA, 0; of EHLO, 4), alone or before a blank.
bool ReplyListsKeyword(std::string_view reply, size_t skip, std::string_view keyword);
// Overwrites a buffer that held a secret so that no copy outlives its use.
void ClearSecret(std::string* secret);
// A server's reply as kept for the operator: every secret in it "***", at most 127 characters.
std::string KeptReplyText(std::string_view reply, const std::vector<std::string_view>& secrets);
