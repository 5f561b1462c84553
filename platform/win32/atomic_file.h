#pragma once
// Whole-file reads that remember what they read, and locked, atomic whole-file updates.
//
// A reader takes a snapshot: the bytes and the identity of the inode they came from. A
// cached parse stays valid while the file on disk has the same identity; a snapshot
// taken so soon after the file was written that a second write could share its coarse
// timestamp is "racy" and is checked by content as well.
//
// A writer takes flock on the file itself, checks that the path still names the inode
// it locked (a writer before it may have renamed a new file into place), reads the file
// afresh under the lock, lets the caller edit the bytes, writes them to a temporary file
// beside it, fsyncs, renames it over the file and fsyncs the folder. Writers therefore
// never lose each other's updates, and a reader or a crash only ever sees the old file or
// the new one.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace win32 {

// What identifies one version of a file on disk.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;  // modification time, ns since the epoch
  bool operator==(const FileIdentity&) const = default;
};

struct FileSnapshot {
  bool exists = false;  // false: the file was absent (bytes empty)
  std::string bytes;
  FileIdentity identity;
  int64_t readAtNs = 0;  // wall-clock time of the read, ns since the epoch
};

// Settings and registry files are small; anything larger is refused as unreadable.
constexpr size_t kMaxStateFileBytes = 64u << 20;

// Reads the whole file. An absent file gives a snapshot with exists = false; a file that
// cannot be read (permissions, a folder, too large) gives nullopt.
std::optional<FileSnapshot> ReadSnapshot(const std::string& path,
                                         size_t maxBytes = kMaxStateFileBytes);

// True when the file on disk still holds what the snapshot read. A racy snapshot is
// re-read and compared byte for byte; when equal it is refreshed and no longer racy.
bool SnapshotStillCurrent(const std::string& path, FileSnapshot& snapshot);

// The edit of a locked update: given the current content, the new content, or nullopt
// when nothing has to change.
using FileEdit = std::function<std::optional<std::string>(const FileSnapshot& current)>;

enum class UpdateOutcome { Replaced, Unchanged, Failed };

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::Failed;
  std::string error;     // why it failed, for a log line
  FileSnapshot written;  // the new content and identity after Replaced
};

// Locks the file, reads it afresh, applies edit and replaces the file atomically. A
// missing file is created; a read-only file or a failed write changes nothing.
UpdateResult UpdateFileLocked(const std::string& path, const FileEdit& edit,
                              size_t maxBytes = kMaxStateFileBytes);

// The path writers lock and replace: symbolic links and the folder resolved, so that two
// spellings of one file share one lock and one temporary file.
std::string CanonicalFilePath(const std::string& path);

// A temporary file that a writer killed in the middle of its write left beside path, removed
// unless a writer holds the file's lock now. True when one was removed.
bool RemoveLeftTemporaryFile(const std::string& path);

// Test hook: called once per replace after half of the temporary file has been written.
// A test sets it in a forked child to kill the child in the middle of a write.
void SetAtomicWriteHookForTesting(void (*hook)());

}  // namespace win32
