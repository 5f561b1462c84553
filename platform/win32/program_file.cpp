/*
 * Serves reads at an offset from files known by handle, from two places: one block copied for the
 * calling thread, and a mutex-guarded table in which an open file keeps its latest block. A read
 * tries the thread's copy first and takes the lock only when that does not cover it; the locked
 * path loads blocks with pread and may renew the copy. The shared epoch joins the two: loading a
 * block, closing a file or setting the failure hook moves it, and copies stamped with an older
 * value no longer match.
 */
#include "platform/win32/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/win32/handle_tokens.h"
#include "platform/win32/path_map.h"

namespace win32 {

// The epoch moves on by 2, under the table's mutex.
std::atomic<uint64_t> program_file_detail::g_epoch{0};
constinit thread_local program_file_detail::ThreadBlock program_file_detail::t_block;

using program_file_detail::g_epoch;
using program_file_detail::t_block;
using program_file_detail::ThreadBlock;

namespace {

constexpr int64_t kBlockSize = kProgramFileBlockSize;
static_assert((kBlockSize & (kBlockSize - 1)) == 0, "blocks start at a mask");

struct OpenFile {
  int fd = -1;
  int64_t blockStart = -1;  // file offset of the cached block; -1 none
  int64_t blockLength = 0;  // bytes of the block that the file holds
  std::array<char, kBlockSize> block{};
};

struct Table {
  std::mutex mutex;

  std::unordered_map<int32_t, OpenFile> files;
  // The file of the latest read: a line reader reads one handle call after call. The map's
  // nodes stay put when it grows, so only a close drops it. 0 (never a handle) when none.
  int32_t lastHandle = 0;
  OpenFile* last = nullptr;
  ProgramFileStats stats;
  int32_t failCountdown = 0;
};

Table& Files() {
  static Table table;
  return table;
}

// Caller holds the table's mutex.
void MoveEpoch(Table& table) {
  // The sum steps to the next even number and the last bit marks an armed hook: from 4 it gives 6,
  // or 7 when armed, and from 7 it gives 8 once disarmed. Each step is larger than the one before,
  // so an old stamp does not match again.
  const uint64_t odd = table.failCountdown > 0 ? 1 : 0;
  g_epoch.store(((g_epoch.load(std::memory_order_relaxed) | 1) + 1) | odd,
                std::memory_order_release);
}

// Caller holds the table's mutex. false on a failed read.
bool LoadBlock(Table& table, OpenFile& file, int64_t blockStart) {
  ssize_t got;
  do {
    got = ::pread(file.fd, file.block.data(), kBlockSize, blockStart);
  } while (got < 0 && errno == EINTR);
  ++table.stats.systemReads;
  if (got < 0) {
    // -1 equals no block start, so the next read of this file loads again instead of using a
    // buffer in an unknown state.
    file.blockStart = -1;
    MoveEpoch(table);
    return false;
  }
  table.stats.bytesRead += got;
  file.blockStart = blockStart;
  // Short, or 0, at the end of the file; ReadLocked ends its loop by this length.
  file.blockLength = got;
  MoveEpoch(table);
  return true;
}

}  // namespace

int32_t OpenProgramFileHost(std::string_view hostPath) {
  // open needs a terminating NUL, which a string_view does not promise.
  const std::string path(hostPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNoProgramFile;
  struct stat info {};
  // A folder opens read-only without an error, so the file type has to be tested.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kNoProgramFile;
  }
  Table& table = Files();
  // Held from the choice of the token until it is stored, so that two opens cannot settle on the
  // same handle.
  std::lock_guard lock(table.mutex);
  // Positive handles only: the channels test "handle > 0" before they close.
  const uint32_t token = NewHandleToken([&table](uint32_t candidate) {
    return candidate > 0x7FFFFFFFu || table.files.count(static_cast<int32_t>(candidate)) != 0;
  });
  if (token == 0) {
    ::close(fd);
    return kNoProgramFile;
  }
  const auto handle = static_cast<int32_t>(token);
  table.files[handle].fd = fd;
  ++table.stats.opens;
  ++table.stats.openHandles;
  return handle;
}

int32_t OpenProgramFile(std::string_view windowsPath) {
  const MappedPath mapped = MapWindowsPath(windowsPath);
  if (!mapped.ok) return kNoProgramFile;
  return OpenProgramFileHost(mapped.hostPath);
}

namespace {

// ReadProgramFile through the table, under its mutex.
[[gnu::noinline]] int32_t ReadLocked(int32_t handle, int64_t offset, void* buffer, int32_t length) {
  Table& table = Files();
  ThreadBlock& copy = t_block;
  std::lock_guard lock(table.mutex);
  // 0 is tested apart because lastHandle is 0 while last is null: handle 0 would match and the
  // null pointer be used. The lookup finds no such handle and gives -1.
  if (handle != table.lastHandle || handle == 0) {
    const auto found = table.files.find(handle);
    if (found == table.files.end()) return -1;
    table.lastHandle = handle;
    table.last = &found->second;
  }
  OpenFile& file = *table.last;
  // With a countdown of 2 the next read lowers it to 1 and runs on, and the one after reaches 0
  // and fails. Reads of unknown handles have returned above and do not count.
  if (table.failCountdown > 0 && --table.failCountdown == 0) {
    MoveEpoch(table);  // disarmed: copies may be taken again
    return -1;
  }
  auto* out = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < length) {
    const int64_t at = offset + done;
    // For at = 5000 this gives 4096, so inBlock is 904. A read of 4000 bytes then takes 3192 from
    // this block and the other 808 from the one at 8192, if the file reaches that far.
    const int64_t blockStart = at & ~(kBlockSize - 1);  // at >= 0
    if (file.blockStart != blockStart && !LoadBlock(table, file, blockStart)) return -1;
    const int64_t inBlock = at - blockStart;
    if (inBlock >= file.blockLength) break;  // end of the file
    const int64_t take = std::min<int64_t>(file.blockLength - inBlock, length - done);
    std::memcpy(out + done, file.block.data() + inBlock, static_cast<size_t>(take));
    done += static_cast<int32_t>(take);
  }
  // A read of length 0 may leave no block loaded. While the hook is armed no copy is taken.
  if (file.blockStart >= 0 && table.failCountdown == 0) {
    if (handle == copy.lastHandle && file.blockStart == copy.lastBlockStart) {
      copy.handle = handle;
      copy.blockStart = file.blockStart;
      copy.blockLength = file.blockLength;
      // Relaxed is enough, as the epoch is stored only under the mutex held here.
      copy.epoch = g_epoch.load(std::memory_order_relaxed);
      std::memcpy(copy.block.data(), file.block.data(), static_cast<size_t>(file.blockLength));
    }
    copy.lastHandle = handle;
    copy.lastBlockStart = file.blockStart;
  }
  return done;
}

}  // namespace

int32_t ReadProgramFile(int32_t handle, int64_t offset, void* buffer, int32_t length) {
  if (offset < 0 || length < 0 || (buffer == nullptr && length > 0)) return -1;
  const ThreadBlock& copy = t_block;
  if (program_file_detail::CopyHolds(copy, handle, offset, length)) {
    // What the table would give: the block's bytes from offset, none past its end.
    const int64_t inBlock = offset - copy.blockStart;
    // A short last block may end before offset: with 100 bytes held and inBlock 120, the clamp
    // turns -20 into 0, the end of the file.
    const int64_t take = std::clamp<int64_t>(copy.blockLength - inBlock, 0, length);
    std::memcpy(buffer, copy.block.data() + inBlock, static_cast<size_t>(take));
    return static_cast<int32_t>(take);
  }
  return ReadLocked(handle, offset, buffer, length);
}

int32_t ReadProgramFileByte(int32_t handle, int64_t offset, char* byte) {
  return ReadProgramFile(handle, offset, byte, 1);
}

bool CloseProgramFile(int32_t handle) {
  Table& table = Files();
  std::lock_guard lock(table.mutex);
  const auto found = table.files.find(handle);
  if (found == table.files.end()) return false;
  ::close(found->second.fd);
  // Other threads may hold copies of this file's block. Once the epoch moves, their next read goes
  // to the table and gets -1.
  MoveEpoch(table);
  if (handle == table.lastHandle) {
    // last points into the map node that the erase below destroys.
    table.lastHandle = 0;
    table.last = nullptr;
  }
  table.files.erase(found);
  ++table.stats.closes;
  --table.stats.openHandles;
  return true;
}

bool IsProgramFileOpen(int32_t handle) {
  Table& table = Files();
  std::lock_guard lock(table.mutex);
  return table.files.count(handle) != 0;
}

ProgramFileStats GetProgramFileStats() {
  Table& table = Files();
  std::lock_guard lock(table.mutex);
  return table.stats;
}

void FailProgramFileReadAt(int32_t n) {
  Table& table = Files();
  std::lock_guard lock(table.mutex);
  // Set before MoveEpoch, which takes the odd bit from it.
  table.failCountdown = n > 0 ? n : 0;
  MoveEpoch(table);
}

}  // namespace win32
