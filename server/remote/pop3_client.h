#pragma once
// Reading mail from a POP3 server (RFC 1939) for the "WEM " request: log in, the count and
// sizes, a message as text, delete, log out. Synchronous on the caller's thread; every wait
// has a time-out. Server values never size a buffer past kMailMaxBytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr int kMailMaxBytes = 64 * 1024 * 1024;  // a count, a size or a reply at most

// Why the last call failed, in the socket library's numbering where it has one.
enum class MailError : int {
  kNone = 0,
  kInvalid = 10022,               // a host that does not resolve, a number outside the mailbox
  kProtocolNotSupported = 10043,  // a reply that is not "+OK" or does not parse
  kTimedOut = 10060,              // silence past the reply time-out
  kClosed = 10054,                // the peer closed mid-reply, or a socket call failed
  kTooLarge = 10040,              // a count, size or reply over kMailMaxBytes
  kPlainAuthRefused = 10047,      // credentials would travel in the clear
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
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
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
  // Credentials go only where they cannot be read on the wire; without TLS that takes
  // allowPlainAuth (MailAllowPlainAuth), else Connect sends no USER and fails.
  void SetAllowPlainAuth(bool allow) { allowPlainAuth_ = allow; }
  void SetReplyTimeoutMs(int ms) { replyTimeoutMs_ = ms; }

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
  void KeepReply(std::string_view text);
  int Fail(MailError error);

  CMailSocket socket_;
  int count_ = 0;
  bool sizesKnown_ = false;
  bool countKnown_ = false;
  std::vector<int> sizes_;
  bool connected_ = false;
  bool allowPlainAuth_ = false;
  int replyTimeoutMs_ = 2000;
  std::string lastReply_;
  std::string secret_;  // the password while connecting, scrubbed from kept replies
  MailError error_ = MailError::kNone;
};

// Overwrites a buffer that held a secret so that no copy outlives its use.
void ClearSecret(std::string* secret);
// A server's reply as kept for the operator: every secret in it "***", at most 127 characters.
std::string KeptReplyText(std::string_view reply, const std::vector<std::string_view>& secrets);
