#pragma once
// Part-program files: read-only opens of Windows paths (mapped by PathMap), reads at an
// offset through a per-handle block cache, so that a line reader taking one byte at a time
// makes one system call per block and not per byte.
//
// Handles are 32-bit values from the process's token counter, always positive: never 0 nor
// -1, which the channels keep for "handed over" and "no file". Safe from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace win32 {

inline constexpr int32_t kNoProgramFile = -1;
// The cache's block: reads that stay inside one make at most one system call.
inline constexpr int64_t kProgramFileBlockSize = 4096;

// Opens the file at a Windows path for reading (no sharing restriction, no line-end
// translation). The handle, or kNoProgramFile when the path does not map or the file cannot
// be opened (a folder included).
int32_t OpenProgramFile(std::string_view windowsPath);
// Opens a host path as it stands (tests and callers that mapped the path themselves).
int32_t OpenProgramFileHost(std::string_view hostPath);

// Reads up to length bytes at offset. The bytes read (0 at the end of the file), or -1 for
// an unknown handle, a negative offset or a failed read.
int32_t ReadProgramFile(int32_t handle, int64_t offset, void* buffer, int32_t length);
// The bytes at offset up to the end of its block, as they lie in this thread's copy of the
// block: what ReadProgramFile would give from there, without a copy or a lock. Empty when it
// must be asked instead (no copy of that block, the file's end, the failure hook armed).
// Valid until this thread's next read.
struct ProgramFileBytes {
  const char* data = nullptr;
  int32_t length = 0;
};
inline ProgramFileBytes PeekProgramFile(int32_t handle, int64_t offset);
// One byte at offset: 1 with *byte, 0 at the end of the file, -1 on error.
int32_t ReadProgramFileByte(int32_t handle, int64_t offset, char* byte);

// True when the handle was open (and is now closed).
bool CloseProgramFile(int32_t handle);
bool IsProgramFileOpen(int32_t handle);

// What the layer has done since the process started (tests compare differences).
struct ProgramFileStats {
  int64_t opens = 0;
  int64_t closes = 0;
  int64_t systemReads = 0;  // pread calls
  int64_t bytesRead = 0;    // bytes the system calls returned
  int32_t openHandles = 0;
};
ProgramFileStats GetProgramFileStats();

// Test hook: the n-th ReadProgramFile call from now (1 = the next, on any handle) fails;
// 0 clears the hook.
void FailProgramFileReadAt(int32_t n);

namespace program_file_detail {

// A thread's copy of the block it reads line after line, so that its reads inside that block
// take no lock. Taken on the second read in turn of one block, so that reads alternating
// between files copy nothing.
struct ThreadBlock {
  int32_t handle = 0;  // 0: no copy
  int64_t blockStart = -1;
  int64_t blockLength = 0;
  uint64_t epoch = 0;
  int32_t lastHandle = 0;  // the latest locked read's block, a copy's candidate
  int64_t lastBlockStart = -1;
  std::array<char, kProgramFileBlockSize> block{};
};
extern constinit thread_local ThreadBlock t_block;

// Moves on with every block load, close and arming of the failure hook: a thread's copy of a
// block taken at one count is what the table holds while the count stands. Odd while the hook
// is armed, so that no copy matches then.
extern std::atomic<uint64_t> g_epoch;

// Whether this thread's copy holds what the table holds of handle's block from offset on to
// length bytes further.
inline bool CopyHolds(const ThreadBlock& copy, int32_t handle, int64_t offset, int32_t length) {
  return handle == copy.handle && handle != 0 && offset >= copy.blockStart &&
         offset - copy.blockStart <= kProgramFileBlockSize - length &&
         g_epoch.load(std::memory_order_acquire) == copy.epoch;
}

}  // namespace program_file_detail

// Inline: the line reader peeks once a line. CopyHolds of one byte inside the copy's length:
// a copy holds at most a block, so one unsigned test of the place in it is both of CopyHolds'
// bounds and the length's.
inline ProgramFileBytes PeekProgramFile(int32_t handle, int64_t offset) {
  const program_file_detail::ThreadBlock& copy = program_file_detail::t_block;
  static_assert(sizeof copy.block == kProgramFileBlockSize);
  const int64_t inBlock = offset - copy.blockStart;
  if (handle != copy.handle || handle == 0 ||
      static_cast<uint64_t>(inBlock) >= static_cast<uint64_t>(copy.blockLength) ||
      program_file_detail::g_epoch.load(std::memory_order_acquire) != copy.epoch) {
    return {};
  }
  return {copy.block.data() + inBlock, static_cast<int32_t>(copy.blockLength - inBlock)};
}

}  // namespace win32
