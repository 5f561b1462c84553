#pragma once
// Kernel file access: files named by their kernel path "\DosDevices\C:\FOLDER\NAME.EXT", opened
// to read, created new, or opened for appending (created when missing). The path goes
// through the process's drive mapping (platform/win32/path_map.h); a path without the
// "\DosDevices\" prefix and a drive letter, or with a "." or ".." component, is refused
// before anything is opened, so no request can reach a file above its drive's folder.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wdm/ntstatus.h"

namespace wdm {

enum class KernelFileMode {
  Read,       // must exist
  CreateNew,  // must not exist: STATUS_OBJECT_NAME_COLLISION
  Append,     // created when missing, written at its end
};

class KernelFile {
 public:
  KernelFile() = default;
  ~KernelFile() { Close(); }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  // STATUS_OBJECT_NAME_INVALID for a refused path, STATUS_OBJECT_NAME_NOT_FOUND for a
  // missing file or folder, STATUS_OBJECT_NAME_COLLISION for a new file that exists.
  NTSTATUS Open(std::string_view kernelPath, KernelFileMode mode);
  bool IsOpen() const { return fd_ >= 0; }
  // Up to length bytes; *read holds how many (0 at the end).
  NTSTATUS Read(void* buffer, uint32_t length, uint32_t* read);
  NTSTATUS Write(const void* buffer, uint32_t length);
  void Close();

 private:
  int fd_ = -1;
};

// The host path of a kernel path, or false (see above).
bool MapKernelPath(std::string_view kernelPath, std::string* hostPath);

}  // namespace wdm
