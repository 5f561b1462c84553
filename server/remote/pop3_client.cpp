/*
 * Carries a POP3 session over a non-blocking IPv4 socket, with TLS on top when the settings ask
 * for it. CPop3Client sends a command, ReadReply gathers the answer up to its terminator under one
 * deadline, and a parser takes the numbers or the text out of it. Connect comes first; after it, a
 * call for one message fetches the count (STAT) and the sizes (LIST) by itself when they are not
 * known yet, and Disconnect forgets both. Fail records the reason for an error, and a reply kept
 * for the operator goes through KeptReplyText, which masks the password.
 */
#include "server/remote/pop3_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server/records/event_log.h"

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kKeptReply = 127;
// A status line at most (a server's is at most 512 bytes): a longer one is no reply.
constexpr size_t kMaxStatusLine = 64 * 1024;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// 1 when ready, 0 when the time is up, negative when poll fails. Hang-up and error count as ready,
// so the next recv or send reports them at once instead of the caller waiting out its deadline. A
// deadline already past gives a negative waitMs, raised to 0 because poll takes a negative time as
// "wait for ever".
int PollFor(int fd, short events, int waitMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, std::max(waitMs, 0));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
}

bool StartsOk(std::string_view reply) {
  return reply.size() >= 3 && ::strncasecmp(reply.data(), "+OK", 3) == 0;
}

// A decimal number at text (blanks before it skipped), within 0..kMailMaxBytes.
enum class Number { kMissing, kTooLarge, kFound };
// The limit is tested after each digit, so a run of any length cannot overflow v. The first other
// character ends the number: "320 octets" gives 320. *value is written only with kFound.
Number ParseNumber(std::string_view text, int* value) {
  size_t i = text.find_first_not_of(" \t");
  if (i == text.npos || text[i] < '0' || text[i] > '9') return Number::kMissing;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > kMailMaxBytes) return Number::kTooLarge;
  }
  *value = static_cast<int>(v);
  return Number::kFound;
}

}  // namespace

// For "250-STARTTLS" and skip 4 the comparison begins at "STARTTLS". The keyword must be followed
// by a blank or the line's end, so "STLSX" does not pass for "STLS". The last line may lack its CR
// LF.
bool ReplyListsKeyword(std::string_view reply, size_t skip, std::string_view keyword) {
  for (size_t start = 0; start < reply.size();) {
    size_t end = std::min(reply.find("\r\n", start), reply.size());
    std::string_view line = reply.substr(start, end - start);
    if (line.size() >= skip + keyword.size() &&
        ::strncasecmp(line.data() + skip, keyword.data(), keyword.size()) == 0 &&
        (line.size() == skip + keyword.size() || line[skip + keyword.size()] == ' '))
      return true;
    start = end + 2;
  }
  return false;
}

// The volatile pointer keeps the compiler from dropping writes to a buffer that is about to be
// discarded. Only the current size() bytes are overwritten, so call it before shortening the
// string.
void ClearSecret(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

// One pass per secret, on from each "***" written: a secret the mark itself holds ("*") ends,
// and a reply full of the secret costs its length, not its length squared.
std::string KeptReplyText(std::string_view reply, const std::vector<std::string_view>& secrets) {
  std::string kept(reply);
  for (std::string_view secret : secrets) {
    // An empty secret matches everywhere and would never move from forward, so the loop below
    // would not end.
    if (secret.empty()) continue;
    std::string masked;
    masked.reserve(kept.size());
    size_t from = 0;
    for (size_t at; (at = kept.find(secret, from)) != std::string::npos;
         from = at + secret.size()) {
      masked.append(kept, from, at - from);
      masked += "***";
    }
    masked.append(kept, from);
    ClearSecret(&kept);
    kept = std::move(masked);
  }
  // Cut only after masking: cutting first could split a secret at the limit, and its first part
  // would no longer be found and masked.
  if (kept.size() > kKeptReply) kept.resize(kKeptReply);
  return kept;
}

int CMailSocket::Create() {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 ? 1 : 0;
}

int CMailSocket::Connect(const char* host, int port, int timeoutMs) {
  if (fd_ < 0 || host == nullptr || port <= 0 || port > 65535) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
      // CPop3Client::Connect reads this errno to tell a host that does not resolve (kInvalid) from
      // a failed connection (kClosed); getaddrinfo itself reports through its return value.
      errno = EINVAL;
      return 0;
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  // Set before connect, which then returns at once with EINPROGRESS, so that the wait is poll's
  // and ends after timeoutMs.
  int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  bool ok = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!ok && errno == EINPROGRESS && PollFor(fd_, POLLOUT, timeoutMs) == 1) {
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    ok = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return ok ? 1 : 0;  // stays non-blocking: every read and write waits with poll
}

int CMailSocket::Send(const char* data, int length, int timeoutMs) {
  if (fd_ < 0 || length < 0) return 0;
  if (tls_.Active())
    return tls_.WriteAll(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length),
                         timeoutMs)
               ? 1
               : 0;
  int64_t deadline = NowMs() + timeoutMs;
  for (int sent = 0; sent < length;) {
    // MSG_NOSIGNAL makes a closed peer an ordinary EPIPE error; without it SIGPIPE would by
    // default end the whole process.
    ssize_t n = ::send(fd_, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (PollFor(fd_, POLLOUT, static_cast<int>(deadline - NowMs())) != 1) return 0;
    } else {
      return 0;
    }
  }
  return 1;
}

// With TLS, "nothing yet" is a read that fails with EAGAIN, as on the plain socket, and a
// broken session one that fails with anything else.
int CMailSocket::Receive(char* buffer, int size) {
  if (!tls_.Active()) {
    ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(std::max(size, 0)), 0);
    return static_cast<int>(n);
  }
  long n = tls_.ReadNow(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(std::max(size, 0)));
  if (n >= 0) return static_cast<int>(n);
  errno = n == win32::TlsClient::kTlsNothingYet ? EAGAIN : ECONNRESET;
  return -1;
}

int CMailSocket::IsReadable(bool* readable, int waitMs) {
  // Decrypted bytes can wait inside the TLS layer while the descriptor has nothing more to read;
  // poll alone would then wait for data that is already here.
  if (tls_.HasPending()) {
    *readable = true;
    return 1;
  }
  int r = PollFor(fd_, POLLIN, waitMs);
  if (r < 0) return 0;
  *readable = r == 1;
  return 1;
}

int CMailSocket::StartTls(const char* host, const std::string& caFile, std::string* error,
                          int timeoutMs) {
  if (fd_ < 0 || host == nullptr) return 0;
  if (tls_.Handshake(fd_, host, caFile, timeoutMs, error)) return 1;
  Close();
  return 0;
}

void CMailSocket::Close() {
  if (fd_ < 0) return;
  tls_.Close();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

void MailTextHolder::Set(std::string_view text) {
  text_ = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(text_.get(), text.data(), text.size());
  text_[text.size()] = '\0';
  length_ = static_cast<int>(text.size());
}

// Closes without QUIT, and POP3 removes messages marked by Delete only after a QUIT: a caller that
// wants them gone calls Disconnect first.
CPop3Client::~CPop3Client() {
  ClearSecret(&secret_);
  socket_.Close();
}

// Returns 0 so that a caller can record the reason and fail in one statement. Of the public calls
// only Connect resets error_, so after a later success it may still hold an older failure.
int CPop3Client::Fail(MailError error) {
  error_ = error;
  return 0;
}

// The kept text never holds the password, even when a server echoes it.
void CPop3Client::KeepReply(std::string_view text) {
  ClearSecret(&lastReply_);
  lastReply_ = KeptReplyText(text, {secret_});
}

// With the default settings a reply expected to have 1048576 bytes gets 2000 + 4000 = 6000 ms, a
// status reply (expected 1000) 2003 ms. expected is only an estimate: it sets the deadline and the
// first reservation, not the length accepted.
int CPop3Client::ReadReply(std::string* reply, size_t expected, std::string_view terminator) {
  reply->clear();
  reply->reserve(std::min<size_t>(expected, 1 << 20));
  bool multiLine = terminator.size() > 2;
  bool statusSeen = false;
  size_t searched = 0;  // where the search for the status line's end goes on
  // One deadline for the whole reply, from its request on: a peer that trickles bytes cannot
  // hold the caller (and the executive's lock) past it. The length the reply is expected to
  // have adds its time at the slowest rate still taken as a working link.
  const int64_t deadline = NowMs() + replyTimeoutMs_ +
                           static_cast<int64_t>(expected) * 1000 / std::max(minBytesPerSecond_, 1);
  char chunk[kChunk];
  for (;;) {
    if (reply->ends_with(terminator)) {
      reply->resize(reply->size() - terminator.size());
      break;
    }
    // A multi-line command answered with an error has only its status line.
    if (multiLine && !statusSeen) {
      size_t firstLine = reply->find("\r\n", searched);
      // Steps back one character, since a chunk may end between the CR and the LF.
      searched = reply->empty() ? 0 : reply->size() - 1;
      if (firstLine != std::string::npos) {
        statusSeen = true;
        if (!StartsOk(*reply)) {
          // The StartsOk test after the loop turns this line into the failure; waiting on for the
          // long terminator would only end in a time-out.
          reply->resize(firstLine);
          break;
        }
      }
    }
    // statusSeen is set only for multi-line commands, so a single-line reply stays under the 64
    // KiB limit to its end.
    if (reply->size() >= static_cast<size_t>(kMailMaxBytes) ||
        (!statusSeen && reply->size() > kMaxStatusLine)) {
      KeepReply(*reply);
      return Fail(MailError::kTooLarge);
    }
    int remaining = static_cast<int>(std::min<int64_t>(deadline - NowMs(), 1 << 30));
    bool readable = false;
    if (remaining <= 0 || !socket_.IsReadable(&readable, remaining)) {
      KeepReply(*reply);
      return Fail(remaining <= 0 ? MailError::kTimedOut : MailError::kClosed);
    }
    if (!readable) continue;
    size_t room = std::min(kChunk, static_cast<size_t>(kMailMaxBytes) - reply->size());
    int n = socket_.Receive(chunk, static_cast<int>(room));
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      KeepReply(*reply);
      return Fail(MailError::kClosed);
    }
    reply->append(chunk, static_cast<size_t>(n));
  }
  if (!StartsOk(*reply)) {
    KeepReply(*reply);
    return Fail(MailError::kProtocolNotSupported);
  }
  return 1;
}

// Only sends. The matching reply must be read before the next command, or that command would be
// given this one's answer.
int CPop3Client::Command(std::string_view command) {
  if (!connected_) return Fail(MailError::kClosed);
  return socket_.Send(command.data(), static_cast<int>(command.size())) == 1
             ? 1
             : Fail(MailError::kClosed);
}

int CPop3Client::ReadStatusReply() {
  std::string reply;
  return ReadReply(&reply, 1000, "\r\n");
}

int CPop3Client::Connect(const char* host, const char* user, const char* password, int port) {
  Disconnect();
  error_ = MailError::kNone;
  if (socket_.Create() != 1) return Fail(MailError::kClosed);
  if (socket_.Connect(host, port) != 1) {
    MailError error = errno == EINVAL ? MailError::kInvalid : MailError::kClosed;
    socket_.Close();
    return Fail(error);
  }
  // Set before the login is done, because Command refuses to send without it and StartTls needs
  // CAPA and STLS.
  connected_ = true;
  if (security_.tls == MailTls::kImplicit && StartTls(host) != 1) return 0;
  if (ReadStatusReply() != 1) {
    MailError error = error_;
    Disconnect();
    return Fail(error);
  }
  if (security_.tls == MailTls::kStartTls && StartTls(host) != 1) return 0;
  // Asks the socket, not the setting. Only MailTls::kNone gets here unencrypted: in the other
  // modes a failed StartTls has already returned.
  if (!socket_.Encrypted() && !security_.allowPlainAuth) {
    LogEvent(std::string("POP3 ") + host +
                 ": credenziali non inviate, la connessione non e' cifrata (MailAllowPlainAuth 0)",
             0);
    Disconnect();
    return Fail(MailError::kPlainAuthRefused);
  }
  // Set before USER goes out, so that a reply to either command is masked when it is kept.
  secret_ = password == nullptr ? "" : password;
  std::string command = std::string("USER ") + (user == nullptr ? "" : user) + "\r\n";
  int ok = Command(command) == 1 && ReadStatusReply() == 1;
  if (ok) {
    command = "PASS " + secret_ + "\r\n";
    ok = Command(command) == 1 && ReadStatusReply() == 1;
  }
  ClearSecret(&command);
  ClearSecret(&secret_);
  if (!ok) {
    MailError error = error_;
    Disconnect();
    return Fail(error);
  }
  return 1;
}

// kStartTls: CAPA must list STLS, and STLS's "+OK" must be all the server sent before the
// handshake (anything after it would be read as if it had come encrypted). kImplicit: the
// handshake right after connecting. A failure is logged with its reason, the socket closed.
int CPop3Client::StartTls(const char* host) {
  std::string why;
  if (security_.tls == MailTls::kStartTls) {
    std::string capabilities;
    bool offered = Command("CAPA\r\n") == 1 && ReadReply(&capabilities, 1000, "\r\n.\r\n") == 1;
    offered = offered && ReplyListsKeyword(capabilities, 0, "STLS");
    // Early bytes show up in two ways: "+OK\r\nX\r\n" read in one piece leaves "+OK\r\nX", with a
    // line feed inside, and bytes that come just after the reply make the socket readable.
    std::string reply;
    bool readable = false;
    if (!offered) {
      why = "il server non offre STLS";
    } else if (Command("STLS\r\n") != 1 || ReadReply(&reply, 100, "\r\n") != 1) {
      why = "STLS rifiutato";
    } else if (reply.find('\n') != std::string::npos || socket_.IsReadable(&readable, 0) != 1 ||
               readable) {
      why = "dati inattesi prima di TLS";
    }
  }
  if (why.empty() && socket_.StartTls(host, security_.caFile, &why) == 1) return 1;
  LogEvent(
      std::string("POP3 ") + host + ": TLS non riuscito (" + why + "), nessuna credenziale inviata",
      0);
  connected_ = false;
  socket_.Close();
  return Fail(MailError::kTlsFailed);
}

// 1 only when the server answers QUIT with "+OK". Without a connection it still resets the state
// and closes the socket, but returns 0.
int CPop3Client::Disconnect() {
  int result = 0;
  if (connected_) {
    std::string lastReply = lastReply_;
    MailError error = error_;
    result = Command("QUIT\r\n") == 1 && ReadStatusReply() == 1 ? 1 : 0;
    // A failed call keeps its own reason, not the QUIT's.
    if (error != MailError::kNone) {
      lastReply_ = lastReply;
      error_ = error;
    }
  }
  connected_ = false;
  sizesKnown_ = false;
  countKnown_ = false;
  socket_.Close();
  return result;
}

int CPop3Client::ReadStatReply(int* count, int* size) {
  std::string reply;
  if (ReadReply(&reply, 100, "\r\n") != 1) return 0;
  if (!reply.starts_with("+OK")) {
    KeepReply(reply);
    return Fail(MailError::kProtocolNotSupported);
  }
  std::string_view rest(reply);
  // In "+OK 2 320" the blanks are at 3 and 5, which gives count 2 and size 320. Nothing is stored
  // unless both numbers parse.
  size_t first = rest.find_first_of(" \t");
  size_t second = first == rest.npos ? rest.npos : rest.find_first_of(" \t", first + 1);
  int c = 0;
  int s = 0;
  Number nc = first == rest.npos ? Number::kMissing : ParseNumber(rest.substr(first + 1), &c);
  Number ns = second == rest.npos ? Number::kMissing : ParseNumber(rest.substr(second + 1), &s);
  if (nc != Number::kFound || ns != Number::kFound) {
    KeepReply(reply);
    return Fail(nc == Number::kTooLarge || ns == Number::kTooLarge
                    ? MailError::kTooLarge
                    : MailError::kProtocolNotSupported);
  }
  count_ = c;
  *count = c;
  *size = s;
  return 1;
}

int CPop3Client::Stat(int* count, int* size) {
  int c = 0;
  int s = 0;
  if (Command("STAT\r\n") != 1 || ReadStatReply(&c, &s) != 1) return 0;
  countKnown_ = true;
  if (count != nullptr) *count = c;
  if (size != nullptr) *size = s;
  return 1;
}

int CPop3Client::ReadListReply(int count) {
  std::string reply;
  sizes_.clear();
  if (ReadReply(&reply, static_cast<size_t>(count) * 14 + 100, "\r\n.\r\n") != 1) return 0;
  size_t line = reply.find("\r\n");
  std::string_view rest =
      line == std::string::npos ? std::string_view() : std::string_view(reply).substr(line + 2);
  // The status line is left out because it may hold blanks and numbers of its own. Each number
  // after a blank is a size: "1 120\r\n2 200" gives {120, 200}, and GetMessageSize finds message n
  // at index n - 1.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != ' ' && rest[i] != '\t') continue;
    int size = 0;
    Number n = ParseNumber(rest.substr(i + 1), &size);
    if (n == Number::kTooLarge) {
      sizes_.clear();
      KeepReply(reply);
      return Fail(MailError::kTooLarge);
    }
    if (n == Number::kFound) sizes_.push_back(size);
  }
  return 1;
}

int CPop3Client::List() {
  if (!countKnown_ && Stat(nullptr, nullptr) != 1) return 0;
  sizesKnown_ = Command("LIST\r\n") == 1 && ReadListReply(count_) == 1;
  return sizesKnown_ ? 1 : 0;
}

int CPop3Client::GetMessageSize(int n, int* size) {
  if (!sizesKnown_ && List() != 1) return 0;
  // Both limits are needed: the server may list fewer or more lines than STAT counted.
  if (n < 1 || n > count_ || n > static_cast<int>(sizes_.size())) return Fail(MailError::kInvalid);
  *size = sizes_[static_cast<size_t>(n - 1)];
  return 1;
}

int CPop3Client::ReadRetrieveReply(MailTextHolder* text, int size) {
  std::string reply;
  if (ReadReply(&reply, static_cast<size_t>(size) + 100, "\r\n.\r\n") != 1) return 0;
  size_t line = reply.find("\r\n");
  std::string body;
  if (line != std::string::npos) {
    // Lines that begin with '.' lose the dot the server stuffed in; the message keeps the
    // CR LF of its last line, the terminating line's own.
    std::string_view rest = std::string_view(reply).substr(line + 2);
    body.reserve(rest.size() + 2);
    // The lines "A" and "..B" become "A\r\n.B\r\n". With <= a start equal to the size still adds
    // one empty line, so a message that ends in a blank line keeps it.
    for (size_t start = 0; start <= rest.size();) {
      size_t end = rest.find("\r\n", start);
      std::string_view l = rest.substr(start, end == rest.npos ? rest.npos : end - start);
      if (l.starts_with(".")) l.remove_prefix(1);
      body += l;
      body += "\r\n";
      if (end == rest.npos) break;
      start = end + 2;
    }
  }
  text->Set(body);
  return 1;
}

int CPop3Client::Retrieve(int n, MailTextHolder* text) {
  int size = 0;
  if (GetMessageSize(n, &size) != 1) return 0;
  return Command("RETR " + std::to_string(n) + "\r\n") == 1 ? ReadRetrieveReply(text, size) : 0;
}

int CPop3Client::Delete(int n) {
  // Asked for only to refuse a number outside the mailbox before DELE is sent. The cached sizes
  // stay in place, as POP3 does not renumber messages during a session.
  int size = 0;
  if (GetMessageSize(n, &size) != 1) return 0;
  return Command("DELE " + std::to_string(n) + "\r\n") == 1 ? ReadStatusReply() : 0;
}
