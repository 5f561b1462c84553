/*
 * Runs a TLS client session through OpenSSL over a socket it borrows and does not close. Handshake
 * builds the context, the session and a BIO of its own kind, then drives SSL_connect; ReadNow and
 * WriteAll work on that session until Close frees it. The BIO callbacks do not block: they flag a
 * retry, OpenSSL turns this into a wanted direction, and WaitAfter polls for it up to a deadline.
 * OpenSSL's per-thread error queue is shared state, so failing paths empty it before they return.
 */
#include "platform/win32/tls_client.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace win32 {
namespace {

// Steady clock, so a change of the wall clock cannot stretch or cut a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a closed peer: this
// one sends with MSG_NOSIGNAL.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(SocketOf(bio), data, static_cast<size_t>(std::max(length, 0)),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  // The retry flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it a full send
  // buffer would count as a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::recv(SocketOf(bio), data, static_cast<size_t>(std::max(length, 0)), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  // A 0 from recv goes back with no retry flag, so OpenSSL takes it as the end of the stream and
  // not as a reason to wait.
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and needs a positive answer; nothing is buffered
// here, so there is nothing to do.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once, at first use, and kept for the whole process. No destroy callback is set, so
  // freeing a BIO leaves the socket open for its owner.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mail socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

std::string LastSslError(const char* step) {
  std::string text(step);
  // Takes the oldest queued error and drops the rest; with an empty queue the text is the step
  // alone.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

bool TlsClient::WaitAfter(int result, int64_t deadlineMs) {
  const int error = SSL_get_error(ssl_, result);
  short events = 0;
  if (error == SSL_ERROR_WANT_READ) events = POLLIN;
  if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  if (events == 0) return false;
  pollfd p{socket_, events, 0};
  for (;;) {
    // Recomputed on each turn, so a poll broken off by a signal goes on with the time left and not
    // with the full time-out.
    const int64_t remaining = deadlineMs - NowMs();
    if (remaining <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up on the socket also counts as ready: the caller repeats its OpenSSL call,
    // which then reports the failure.
    return n > 0;
  }
}

bool TlsClient::Handshake(int socket, const std::string& host, const std::string& caFile,
                          int timeoutMs, std::string* error) {
  Close();
  // SSL_get_error looks at this queue too, so a stale entry could make a plain "wants to read"
  // look like a fatal error.
  ERR_clear_error();
  const int64_t deadline = NowMs() + timeoutMs;
  std::string reason;
  context_ = SSL_CTX_new(TLS_client_method());
  bool ok = context_ != nullptr;
  if (ok) {
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(context_) == 1
                        : SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) == 1;
    if (!ok) reason = LastSslError(caFile.empty() ? "system CA store" : caFile.c_str());
  }
  if (ok) ssl_ = SSL_new(context_);
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
  ok = ok && bio != nullptr;
  if (ok) {
    socket_ = socket;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    // The session takes over the BIO, used for both directions, and SSL_free releases it.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    in_addr address{};
    // Only the form of host matters here; the parsed address is not used. An IP literal gets no
    // SNI, which carries DNS names only.
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      ok = SSL_set1_host(ssl_, host.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
    if (!ok) reason = "host name " + host;
  }
  while (ok) {
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    if (!WaitAfter(r, deadline)) {
      // Asked first because a refused certificate also ends SSL_connect with an error, and this
      // result names the cause.
      const long verify = SSL_get_verify_result(ssl_);
      reason = verify != X509_V_OK
                   ? std::string("certificate: ") + X509_verify_cert_error_string(verify)
               : NowMs() >= deadline ? std::string("handshake timed out")
                                     : LastSslError("handshake");
      ok = false;
    }
  }
  // The handshake fails on a bad chain or name already; this holds should that ever change.
  if (ok &&
      (SSL_get0_peer_certificate(ssl_) == nullptr || SSL_get_verify_result(ssl_) != X509_V_OK)) {
    // The verify result is X509_V_OK as well when the peer showed no certificate, hence the test
    // for both.
    reason = "certificate not verified";
    ok = false;
  }
  if (!ok) {
    // Still empty when the context, the session or the BIO could not be created.
    if (reason.empty()) reason = LastSslError("setup");
    if (error != nullptr) *error = reason;
    // No close_notify on a session that never began.
    if (ssl_ != nullptr) SSL_set_quiet_shutdown(ssl_, 1);
    Close();
  }
  return ok;
}

long TlsClient::ReadNow(uint8_t* buffer, size_t max) {
  if (ssl_ == nullptr) return -1;
  size_t read = 0;
  if (SSL_read_ex(ssl_, buffer, max, &read) == 1) return static_cast<long>(read);
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
    // A read may need to write first, since TLS can have protocol messages of its own to send.
    case SSL_ERROR_WANT_WRITE:
      return kTlsNothingYet;
    // Only a close_notify from the peer ends here; a connection cut without one falls to the
    // default and gives -1.
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      ERR_clear_error();
      return -1;
  }
}

bool TlsClient::HasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

bool TlsClient::WriteAll(const uint8_t* bytes, size_t count, int timeoutMs) {
  if (ssl_ == nullptr) return false;
  const int64_t deadline = NowMs() + timeoutMs;
  size_t sent = 0;
  while (sent < count) {
    size_t n = 0;
    // After a wait the call is repeated with the same pointer and length, as OpenSSL requires,
    // because sent moves only on success.
    const int r = SSL_write_ex(ssl_, bytes + sent, count - sent, &n);
    if (r == 1) {
      sent += n;
      continue;
    }
    if (!WaitAfter(r, deadline)) {
      ERR_clear_error();
      // Part of the data may have gone out already, and how much is not reported.
      return false;
    }
  }
  return true;
}

// Pointers are reset as they are freed, so a second Close, or the destructor after one, finds
// nothing to free.
void TlsClient::Close() {
  if (ssl_ != nullptr) {
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  ERR_clear_error();
  socket_ = -1;
}

}  // namespace win32
