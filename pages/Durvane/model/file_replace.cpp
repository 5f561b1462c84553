/*
 * Reserves an empty, uniquely named file next to the target on construction, for the caller to
 * write through its path, and renames it over the target on Commit. A non-empty temporary_ marks a
 * file still to be committed or removed; the destructor and Commit both go by it.
 */
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace durvane {

ReplacementFile::ReplacementFile(const char* target) {
  if (!target || !target[0]) return;
  target_ = target;
  struct stat old {};
  const bool exists = ::stat(target, &old) == 0 && S_ISREG(old.st_mode);
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        target_ + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000000);
    // 0666 lets the umask decide, as for any new file; an existing file keeps its own mode.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // The random name is already taken, so another is drawn; any other error gives up with
      // path() empty.
      if (errno == EEXIST) continue;
      return;
    }
    const bool moded = !exists || ::fchmod(fd, old.st_mode & 07777) == 0;
    ::close(fd);
    if (!moded) {
      ::unlink(name.c_str());
      return;
    }
    temporary_ = name;
    return;
  }
}

ReplacementFile::~ReplacementFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

bool ReplacementFile::Commit() {
  if (temporary_.empty()) return false;
  const bool renamed = std::rename(temporary_.c_str(), target_.c_str()) == 0;
  if (renamed) temporary_.clear();
  return renamed;
}

}  // namespace durvane
