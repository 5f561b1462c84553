#pragma once
// The client side of a TLS session (OpenSSL) over a connected socket that stays its owner's.
//
// The server must prove its name: its chain is checked against a CA file (or the system
// store) and its certificate against the host name or address the caller connected to; a
// peer that fails either is refused. TLS 1.2 at least. Every wait is bounded; the socket is
// used non-blocking and writes never raise SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace win32 {

class TlsClient {
 public:
  TlsClient() = default;
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() { Close(); }

  // The handshake on socket within timeoutMs. caFile empty: the system's trusted CAs. host: a
  // dotted address is checked against the certificate's IP addresses, a name against its DNS
  // names (and sent as SNI). false with the reason in *error; the session is closed then.
  bool Handshake(int socket, const std::string& host, const std::string& caFile, int timeoutMs,
                 std::string* error);
  // Up to max bytes without waiting: how many (> 0), 0 when the peer closed, -1 on an error,
  // kTlsNothingYet when no application data is there yet.
  static constexpr long kTlsNothingYet = -2;
  long ReadNow(uint8_t* buffer, size_t max);
  // Decrypted bytes already held, which a poll on the socket would not show.
  bool HasPending() const;
  // Every byte within timeoutMs; false otherwise.
  bool WriteAll(const uint8_t* bytes, size_t count, int timeoutMs);
  // Sends close_notify without waiting for the peer's and frees the session.
  void Close();
  bool Active() const { return ssl_ != nullptr; }

 private:
  // Waits for what OpenSSL asked for after a call that returned result; false on an error
  // or the deadline.
  bool WaitAfter(int result, int64_t deadlineMs);

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int socket_ = -1;
};

}  // namespace win32
