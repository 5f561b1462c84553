#include "platform/win32/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace win32 {

namespace {

// File times come from a coarse clock: two writes within this window may carry the same
// mtime, so a snapshot read that soon after its file's mtime is also checked by content.
constexpr int64_t kRacyWindowNs = 1'000'000'000;

// Bounds the lock-and-verify loop; each retry means another writer replaced the file.
constexpr int kMaxLockAttempts = 100000;

// Identity reads at most this often before giving up on a file that keeps changing.
constexpr int kMaxStableReadAttempts = 8;

std::atomic<void (*)()> g_writeHook{nullptr};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes a descriptor when it leaves scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads from the start of fd up to maxBytes + 1 bytes; false on a read error.
bool ReadAll(int fd, size_t maxBytes, std::string& out) {
  out.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[65536];
  while (out.size() <= maxBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;  // over the limit: the caller sees out.size() > maxBytes
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads an open regular file so that the bytes and the identity belong together.
std::optional<FileSnapshot> SnapshotOfFd(int fd, size_t maxBytes) {
  for (int attempt = 0; attempt < kMaxStableReadAttempts; ++attempt) {
    struct stat before {
    }, after{};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(before.st_size) > maxBytes) return std::nullopt;
    FileSnapshot snap;
    snap.exists = true;
    snap.readAtNs = NowNs();
    if (!ReadAll(fd, maxBytes, snap.bytes) || snap.bytes.size() > maxBytes) return std::nullopt;
    if (::fstat(fd, &after) != 0) return std::nullopt;
    snap.identity = IdentityOf(after);
    if (IdentityOf(before) == snap.identity &&
        static_cast<off_t>(snap.bytes.size()) == snap.identity.size) {
      return snap;
    }
    // Someone rewrote the file in place while it was read: read it again.
  }
  return std::nullopt;
}

bool IsRacy(const FileSnapshot& snap) {
  return snap.exists && snap.identity.mtimeNs + kRacyWindowNs > snap.readAtNs;
}

void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

void FsyncFolder(const std::string& dir) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.Get() >= 0) ::fsync(dfd.Get());
}

// Opens the file (creating it when absent) and holds flock on the inode the path names.
// created tells whether this call made the (empty) file.
int OpenLocked(const std::string& path, bool& created, std::string& error) {
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    created = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // a FIFO must not block
    if (fd.Get() < 0) {
      if (errno != ENOENT) {
        error = ErrnoText("open");
        return -1;
      }
      fd.Reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd.Get() < 0) {
        if (errno == EEXIST) continue;  // another writer created it first
        error = ErrnoText("create");
        return -1;
      }
      created = true;
    }
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = ErrnoText("flock");
        return -1;
      }
    }
    struct stat locked {
    }, named{};
    if (::fstat(fd.Get(), &locked) != 0) {
      error = ErrnoText("fstat");
      return -1;
    }
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == locked.st_dev &&
        named.st_ino == locked.st_ino) {
      return fd.Release();
    }
    // The file was replaced or removed while this writer waited: lock the new one.
  }
  error = "the file keeps being replaced";
  return -1;
}

bool IsReadOnly(const std::string& path, const struct stat& st) {
  return (st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0;
}

// The temporary file a writer of path fills before it renames it over path.
std::string TemporaryFileOf(const std::string& dir, const std::string& base) {
  return dir + "/." + base + ".tmp";
}

// Writes content to a temporary file beside path and renames it over path.
bool ReplaceFile(const std::string& path, const struct stat& original, const std::string& content,
                 FileSnapshot& written, std::string& error) {
  std::string dir, base;
  SplitPath(path, dir, base);
  const std::string temp = TemporaryFileOf(dir, base);
  const mode_t mode = original.st_mode & 07777;
  Fd tfd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (tfd.Get() < 0) {
    error = ErrnoText("create temporary file");
    return false;
  }
  bool ok = ::fchmod(tfd.Get(), mode) == 0;
  if (::fchown(tfd.Get(), original.st_uid, original.st_gid) != 0) {
    // Not the owner's process: the new file keeps this writer's ownership.
  }
  const size_t half = content.size() / 2;
  ok = ok && WriteAll(tfd.Get(), content.data(), half);
  if (ok) {
    if (void (*hook)() = g_writeHook.load()) hook();
  }
  ok = ok && WriteAll(tfd.Get(), content.data() + half, content.size() - half);
  ok = ok && ::fsync(tfd.Get()) == 0;
  struct stat st {};
  ok = ok && ::fstat(tfd.Get(), &st) == 0;
  if (ok) ok = ::close(tfd.Release()) == 0;
  if (!ok) {
    error = ErrnoText("write temporary file");
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = ErrnoText("rename");
    ::unlink(temp.c_str());
    return false;
  }
  FsyncFolder(dir);
  written.exists = true;
  written.bytes = content;
  written.identity = IdentityOf(st);
  written.readAtNs = NowNs();
  return true;
}

}  // namespace

std::optional<FileSnapshot> ReadSnapshot(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // a FIFO must not block
  if (fd.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      FileSnapshot absent;
      absent.readAtNs = NowNs();
      return absent;
    }
    return std::nullopt;
  }
  return SnapshotOfFd(fd.Get(), maxBytes);
}

bool SnapshotStillCurrent(const std::string& path, FileSnapshot& snapshot) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return !snapshot.exists && (errno == ENOENT || errno == ENOTDIR);
  if (!snapshot.exists || IdentityOf(st) != snapshot.identity) return false;
  if (!IsRacy(snapshot)) return true;
  std::optional<FileSnapshot> again = ReadSnapshot(path);
  if (!again || !again->exists || again->identity != snapshot.identity ||
      again->bytes != snapshot.bytes) {
    return false;
  }
  snapshot.readAtNs = again->readAtNs;
  return true;
}

std::string CanonicalFilePath(const std::string& path) {
  if (char* full = ::realpath(path.c_str(), nullptr)) {
    std::string out(full);
    std::free(full);
    return out;
  }
  std::string dir, base;
  SplitPath(path, dir, base);
  if (char* full = ::realpath(dir.c_str(), nullptr)) {
    std::string out(full);
    std::free(full);
    if (out != "/") out += '/';
    return out + base;
  }
  return path;
}

bool RemoveLeftTemporaryFile(const std::string& path) {
  const std::string canonical = CanonicalFilePath(path);
  std::string dir, base;
  SplitPath(canonical, dir, base);
  // A writer creates and locks the file before it fills the temporary one.
  Fd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() >= 0 && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  return ::unlink(TemporaryFileOf(dir, base).c_str()) == 0;
}

UpdateResult UpdateFileLocked(const std::string& path, const FileEdit& edit, size_t maxBytes) {
  UpdateResult result;
  const std::string canonical = CanonicalFilePath(path);
  bool created = false;
  Fd fd(OpenLocked(canonical, created, result.error));
  if (fd.Get() < 0) return result;

  // A file this call created and did not fill is removed again (still under the lock).
  auto fail = [&](std::string why) {
    if (created) ::unlink(canonical.c_str());
    result.outcome = UpdateOutcome::Failed;
    result.error = std::move(why);
    return result;
  };

  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail(ErrnoText("fstat"));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (IsReadOnly(canonical, st)) return fail("the file is read-only");

  std::optional<FileSnapshot> current = SnapshotOfFd(fd.Get(), maxBytes);
  if (!current) return fail("the file cannot be read or is too large");
  current->exists = !created;

  std::optional<std::string> content = edit(*current);
  if (!content) {
    if (created) ::unlink(canonical.c_str());
    result.outcome = UpdateOutcome::Unchanged;
    result.written = std::move(*current);
    return result;
  }
  if (content->size() > maxBytes) return fail("the new content is too large");
  std::string error;
  if (!ReplaceFile(canonical, st, *content, result.written, error)) return fail(error);
  result.outcome = UpdateOutcome::Replaced;
  return result;
}

void SetAtomicWriteHookForTesting(void (*hook)()) { g_writeHook.store(hook); }

}  // namespace win32
