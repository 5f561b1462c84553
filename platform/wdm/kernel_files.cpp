/*
 * Turns a kernel path into a host path and runs plain descriptor I/O on it, reporting failures as
 * NTSTATUS values. Open maps the path before touching the file system and leaves its descriptor in
 * fd_, which Read, Write and Close share; a negative fd_ means closed.
 */
#include "platform/wdm/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/win32/path_map.h"

namespace wdm {

namespace {

constexpr std::string_view kPrefix = "\\DosDevices\\";

// "." and ".." refused, empty components (a doubled separator) too.
bool PlainComponents(std::string_view path) {
  size_t start = 0;
  // Runs at start == size too, so a trailing separator yields an empty last part: "A\" gives "A",
  // then "" at 2, and is refused.
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

NTSTATUS FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EISDIR:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

bool MapKernelPath(std::string_view kernelPath, std::string* hostPath) {
  // Case-sensitive; substr clamps, so a shorter path just compares unequal.
  if (kernelPath.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = kernelPath.substr(kPrefix.size());
  if (rest.size() < 4 || !std::isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' ||
      rest[2] != '\\') {
    return false;
  }
  // An embedded NUL would cut the name short at c_str() in Open, so a different file would be
  // opened than the one checked.
  if (rest.find('\0') != std::string_view::npos || !PlainComponents(rest.substr(3))) return false;
  const win32::MappedPath mapped = win32::MapWindowsPath(rest);
  if (!mapped.ok) return false;
  *hostPath = mapped.hostPath;
  return true;
}

NTSTATUS KernelFile::Open(std::string_view kernelPath, KernelFileMode mode) {
  // Any earlier file is closed even if the new path is then refused.
  Close();
  std::string host;
  if (!MapKernelPath(kernelPath, &host)) return STATUS_OBJECT_NAME_INVALID;
  int flags = O_CLOEXEC;
  switch (mode) {
    case KernelFileMode::Read:
      flags |= O_RDONLY;
      break;
    case KernelFileMode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case KernelFileMode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  fd_ = ::open(host.c_str(), flags, 0644);
  return fd_ >= 0 ? STATUS_SUCCESS : FromErrno(errno);
}

NTSTATUS KernelFile::Read(void* buffer, uint32_t length, uint32_t* read) {
  *read = 0;
  if (fd_ < 0) return STATUS_INVALID_HANDLE;
  ssize_t n;
  // A signal before any data arrives is retried, not reported.
  do {
    n = ::read(fd_, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(errno);
  *read = static_cast<uint32_t>(n);
  return STATUS_SUCCESS;
}

NTSTATUS KernelFile::Write(const void* buffer, uint32_t length) {
  if (fd_ < 0) return STATUS_INVALID_HANDLE;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // write may take only part of the buffer, so the rest is sent again; on failure, bytes already
  // written stay in the file.
  while (length > 0) {
    const ssize_t n = ::write(fd_, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FromErrno(errno);
    bytes += n;
    length -= static_cast<uint32_t>(n);
  }
  return STATUS_SUCCESS;
}

void KernelFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace wdm
