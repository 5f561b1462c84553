#pragma once
// Part-program files: read-only opens of Windows paths (mapped by PathMap), reads at an
// offset through a per-handle block cache, so that a line reader taking one byte at a time
// makes one system call per block and not per byte.
//
// Handles are 32-bit values from the process's token counter, always positive: never 0 nor
// -1, which the channels keep for "handed over" and "no file". Safe from any thread.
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
ProgramFileBytes PeekProgramFile(int32_t handle, int64_t offset);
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

}  // namespace win32
