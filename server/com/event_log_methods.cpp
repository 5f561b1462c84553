// GetEventsLogFile and DeleteEventsLOGFILE on the event log VosError.txt.
//
// The log is a run of messages, each "/*", text lines, "*/", lines ended by CR LF. Each
// read parses its own copy of the log into its own line table, so concurrent calls never
// share one. A deletion takes the same flock that every appender takes, reads the log,
// copies the kept messages byte for byte into a unique temporary file beside it, fsyncs it
// and renames it over the log; an appender waiting on the old file then finds the path
// names a new inode and appends there. A log that does not follow the format, or any file
// failure, leaves the log as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/atomic_file.h"
#include "server/com/configuration_methods.h"
#include "server/com/configuration_text.h"
#include "server/records/event_log.h"

namespace {

enum class GetLogError { None = 0, NotFound = 2 };
enum class DeleteLogError { None = 0, Failed = 1 };

enum class LogCommand { ByNumber = 0, First = 1, Last = 9 };

constexpr int kDeleteWholeLog = -1;
constexpr size_t kMessageLines = 16;  // lines kept of one message; later ones replace the 16th
constexpr int kMaxLockAttempts = 64;  // rotations by other writers between open and lock

// One message of the log: its bytes and its text lines.
struct LogMessage {
  size_t begin = 0;                // first byte of its "/*" line
  size_t end = 0;                  // first byte after its "*/" line
  std::vector<std::string> lines;  // at most kMessageLines
};

struct ParsedLog {
  bool badStart = false;      // a line where a message begins is not "/*"
  bool unterminated = false;  // the last message has no "*/"
  bool WellFormed() const { return !badStart && !unterminated; }
  std::vector<LogMessage> messages;  // those read before anything malformed
};

// One line of the log without its end, and where the next begins.
std::string_view NextLine(std::string_view bytes, size_t& pos) {
  const size_t start = pos;
  size_t eol = bytes.find('\n', pos);
  if (eol == std::string_view::npos) eol = bytes.size();
  pos = eol < bytes.size() ? eol + 1 : eol;
  std::string_view line = bytes.substr(start, eol - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsMark(std::string_view line, std::string_view mark) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line == mark;
}

// A text line as clients read it: tabs and end-of-file marks as blanks.
std::string ReadableLine(std::string_view line) {
  std::string text(line);
  for (char& c : text) {
    if (c == '\t' || c == '\x1a') c = ' ';
  }
  return text;
}

ParsedLog ParseLog(std::string_view bytes) {
  ParsedLog log;
  size_t pos = 0;
  while (pos < bytes.size()) {
    LogMessage message;
    message.begin = pos;
    if (!IsMark(NextLine(bytes, pos), "/*")) {
      log.badStart = true;
      return log;
    }
    bool closed = false;
    while (pos < bytes.size()) {
      const std::string_view line = NextLine(bytes, pos);
      if (IsMark(line, "*/")) {
        closed = true;
        break;
      }
      if (message.lines.size() == kMessageLines) message.lines.pop_back();
      message.lines.push_back(ReadableLine(line));
    }
    message.end = pos;
    log.messages.push_back(std::move(message));
    if (!closed) {
      log.unterminated = true;
      return log;
    }
  }
  return log;
}

com::HRESULT Refuse(int* piError, int code) {
  *piError = code;
  return com::S_FALSE;
}

// The log opened and flocked, still the file its path names; -1 when it cannot be.
int OpenLockedLog(const std::string& path) {
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    struct stat opened {
    }, named{};
    if (rc == 0 && fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
    close(fd);
    if (rc != 0) return -1;
  }
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Writes bytes to a fresh temporary file beside the log and renames it over the log.
bool ReplaceLog(const std::string& path, std::string_view bytes) {
  const std::string folder = path.substr(0, path.find_last_of('/'));
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  // The log keeps the permissions an appender would give it.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
  const bool written = WriteAll(fd, bytes) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  SyncFolder(folder);
  return true;
}

bool DeleteMessage(int number) {
  const std::string path = EventLogPath();
  if (path.empty()) return false;
  const int fd = OpenLockedLog(path);
  if (fd < 0) return false;
  bool ok = false;
  const std::optional<win32::FileSnapshot> snapshot = win32::ReadSnapshot(path);
  if (snapshot && snapshot->exists) {
    const ParsedLog log = ParseLog(snapshot->bytes);
    if (log.WellFormed()) {
      if (static_cast<size_t>(number) > log.messages.size()) {
        ok = true;  // nothing of that number: the log stays as it is
      } else {
        const LogMessage& gone = log.messages[static_cast<size_t>(number) - 1];
        std::string kept = snapshot->bytes.substr(0, gone.begin);
        kept.append(snapshot->bytes, gone.end, std::string::npos);
        ok = ReplaceLog(path, kept);
      }
    }
  }
  close(fd);  // releases the flock
  return ok;
}

bool DeleteWholeLog() {
  const std::string path = EventLogPath();
  if (path.empty()) return false;
  const int fd = OpenLockedLog(path);
  if (fd < 0) return errno == ENOENT;  // no log: nothing to delete
  const bool ok = unlink(path.c_str()) == 0;
  close(fd);
  return ok;
}

}  // namespace

com::HRESULT GetEventsLogFile(int iKindCommand, int iNumberMsg, int* piNumberMsgRetrieve,
                              com::VARIANT* pMsg, int* piNumberElementMsg, int* piError) {
  if (!piNumberMsgRetrieve || !pMsg || !piNumberElementMsg || !piError) return com::E_POINTER;
  *piError = 0;
  *piNumberMsgRetrieve = 0;
  *piNumberElementMsg = 0;
  const int notFound = static_cast<int>(GetLogError::NotFound);
  int wanted = 0;
  switch (static_cast<LogCommand>(iKindCommand)) {
    case LogCommand::ByNumber:
      wanted = iNumberMsg;
      break;
    case LogCommand::First:
      wanted = 1;
      break;
    case LogCommand::Last:
      wanted = 0;
      break;
    default:
      return Refuse(piError, notFound);
  }
  const std::string path = EventLogPath();
  const std::optional<win32::FileSnapshot> snapshot =
      path.empty() ? std::nullopt : win32::ReadSnapshot(path);
  if (!snapshot || !snapshot->exists) return Refuse(piError, notFound);
  const ParsedLog log = ParseLog(snapshot->bytes);
  // A malformed log reads as far as it follows the format; the whole of it for the last.
  const LogMessage* message = nullptr;
  int number = 0;
  if (wanted == 0) {
    if (iKindCommand == static_cast<int>(LogCommand::Last) && !log.badStart &&
        !log.messages.empty()) {
      message = &log.messages.back();
      number = static_cast<int>(log.messages.size());
    }
  } else if (wanted > 0 && static_cast<size_t>(wanted) <= log.messages.size()) {
    message = &log.messages[static_cast<size_t>(wanted) - 1];
    number = wanted;
  }
  if (!message || message->lines.empty()) return Refuse(piError, notFound);
  if (!StoreTextArray(message->lines, pMsg)) return Refuse(piError, notFound);
  *piNumberElementMsg = static_cast<int>(message->lines.size());
  *piNumberMsgRetrieve = number;
  return com::S_OK;
}

com::HRESULT DeleteEventsLOGFILE(int iNumberMsg, int* piError) {
  if (!piError) return com::E_POINTER;
  *piError = 0;
  const int failed = static_cast<int>(DeleteLogError::Failed);
  if (iNumberMsg == kDeleteWholeLog) {
    if (!DeleteWholeLog()) return Refuse(piError, failed);
    return com::S_OK;
  }
  if (iNumberMsg <= 0 || !DeleteMessage(iNumberMsg)) return Refuse(piError, failed);
  return com::S_OK;
}
