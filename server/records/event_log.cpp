// The event log. One record is built whole in memory, then appended with one write while
// the writer holds both the process's log lock (threads) and flock on the file (other
// processes):
//
//   lock  ->  open VosError.txt (append, create)  ->  flock  ->  same inode as the path?
//             no: a writer rotated it meanwhile, open the new one and lock again
//   LogEvent only: longer than 256000 bytes?  VosError.8.txt -> .9, ... , VosError.txt -> .1,
//             then a new VosError.txt
//   write the record (a failed write is cut back to the size before it)  ->  close
//
// Rotation keeps the old bytes beside the log instead of deleting them; the newest old log
// is VosError.1.txt and the oldest, VosError.9.txt, is dropped by the next rotation.
#include "server/records/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/notifier.h"
#include "platform/win32/text.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr size_t kMaxCaptionChars = 128;
constexpr int kMaxOpenAttempts = 64;  // rotations by other writers between open and lock

std::mutex g_folderMutex;
std::string g_systemFolder;

win32::CriticalSection& LogLock() {
  static win32::CriticalSection lock("EventLog", win32::LockRank::Leaf);
  return lock;
}

std::string RotatedLogPath(const std::string& folder, int generation) {
  return folder + "/VosError." + std::to_string(generation) + ".txt";
}

bool SameFile(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int LockExclusive(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The log opened for appending and locked, still the file the path names; -1 when it
// cannot be opened.
int OpenLockedLog(const std::string& path) {
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (LockExclusive(fd) != 0) {
      close(fd);
      return -1;
    }
    if (SameFile(fd, path)) return fd;
    close(fd);
  }
  return -1;
}

off_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Moves VosError.txt to VosError.1.txt, the older ones one generation up.
void RotateLogs(const std::string& folder, const std::string& path) {
  for (int generation = kEventLogGenerations - 1; generation >= 1; --generation) {
    std::rename(RotatedLogPath(folder, generation).c_str(),
                RotatedLogPath(folder, generation + 1).c_str());
  }
  std::rename(path.c_str(), RotatedLogPath(folder, 1).c_str());
}

// Appends the bytes with one write per chunk the kernel takes; a write that fails leaves
// the file as it was.
bool AppendRecord(int fd, const std::string& record) {
  const off_t before = FileSize(fd);
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ftruncate(fd, before) != 0) {
        // Nothing more can be done for this record; the next one starts on a new line.
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void WriteRecord(std::string_view text, bool rotateWhenLong) {
  const std::string folder = SystemFolder();
  if (folder.empty()) return;  // no system folder yet: the record is lost
  const std::string path = EventLogPath();
  const win32::LocalTime now = win32::ServerLocalTime().local;
  const std::string record =
      FormatEventLogRecord(text, now.month, now.day, now.year, now.hour, now.minute, now.second);

  win32::Guard guard(LogLock());
  int fd = OpenLockedLog(path);
  if (fd < 0) return;
  if (rotateWhenLong && static_cast<uint64_t>(FileSize(fd)) > kEventLogRotateBytes) {
    RotateLogs(folder, path);  // still holding the lock of the old file
    close(fd);
    fd = OpenLockedLog(path);
    if (fd < 0) return;
  }
  AppendRecord(fd, record);
  close(fd);  // releases the flock
}

// Within the error window after start (on the monotonic count, so it never comes back)?
bool InErrorWindow() {
  const int seconds = std::clamp(Settings().TimeBeforeSendErrorToGUI, 0, kMaxErrorWindowSeconds);
  const uint64_t now = win32::CurrentClock().MonotonicMs();
  const uint64_t start = StartMonotonicMs();
  if (now < start) return false;
  return now - start <= static_cast<uint64_t>(seconds) * 1000u;
}

void NotifyOperator(std::string_view text, int16_t severity, const std::string& caption) {
  if (!InErrorWindow()) {
    PostEvento(kEventoKindError, text, static_cast<double>(severity));
    return;
  }
  if (Settings().NoMessageBox != 0) return;
  win32::CurrentNotifier().MessageBox(caption, std::string(text));
}

std::string ProgramErrorCaption() {
  return MessageText(MessageId::ProgramErrorCaption, kMaxCaptionChars);
}

}  // namespace

void SetSystemFolder(const std::string& hostPath) {
  std::lock_guard<std::mutex> lk(g_folderMutex);
  g_systemFolder = hostPath;
  while (g_systemFolder.size() > 1 && g_systemFolder.back() == '/') g_systemFolder.pop_back();
}

std::string SystemFolder() {
  std::lock_guard<std::mutex> lk(g_folderMutex);
  return g_systemFolder;
}

std::string EventLogPath() {
  const std::string folder = SystemFolder();
  return folder.empty() ? std::string() : folder + "/" + kEventLogFileName;
}

namespace {

// The text as the log holds it: a control byte (a binary program's bytes, say) as \xNN; line
// ends, tabs and the code page's letters stay as they are.
std::string EscapedForTheLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    const bool control = (c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7F;
    if (control) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string FormatEventLogRecord(std::string_view text, int month, int day, int year, int hour,
                                 int minute, int second) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d", month % 100, day % 100,
                year % 100, hour % 100, minute % 100, second % 100);
  std::string record = "/*\r\n";
  record += stamp;
  record += "  ";
  record += EscapedForTheLog(text);
  record += "\r\n*/\r\n";
  return record;
}

void LogEvent(std::string_view text, int16_t severity) {
  WriteRecord(text, true);
  NotifyOperator(text, severity, ProgramErrorCaption());
}

void LogConfigurationEvent(std::string_view text) {
  WriteRecord(text, true);
  NotifyOperator(text, 0, kConfigurationCaption);
}

void AppendEventLog(std::string_view text) { WriteRecord(text, false); }

void LogStringResource(MessageId id) { LogEvent(MessageText(id, kMaxMessageChars), 0); }

bool AppendTaskLocation(std::string& text, const ExecutionContext* context) {
  if (context == nullptr || context->program == nullptr) return false;
  const CompiledProgram& program = *context->program;
  const GpLineRecord* line = GpLinePool.GetLineAt(program.lineIndex, context->programCounter);
  if (line == nullptr || line->instruction == nullptr) return false;

  text += '\r';
  text += MessageText(MessageId::PartProgramLabel);
  text += win32::FieldText(program.displayName, sizeof program.displayName);
  text += '\r';
  text += MessageText(MessageId::LineLabel);
  text += std::to_string(line->sourceLine);
  text += '\r';
  text += MessageText(MessageId::CodeLabel);
  text += win32::FieldText(line->instruction->sourceText, sizeof line->instruction->sourceText);
  return true;
}

bool AppendCommandLocation(std::string& text, const CommandRecord* command) {
  if (command == nullptr) return false;
  return AppendTaskLocation(text, command->programContext);
}
