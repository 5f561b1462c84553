// A file written beside its target and renamed over it only when complete, so that a failed
// write leaves the old file as it was.
#pragma once

#include <string>

namespace durvane {

class ReplacementFile {
 public:
  // Creates the temporary file beside target: with the target's permissions when it exists,
  // else with the ordinary ones the user's umask gives. path() is empty when that failed.
  explicit ReplacementFile(const char* target);
  ~ReplacementFile();  // removes the temporary file unless it was committed
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  const std::string& path() const { return temporary_; }
  // Renames the temporary file over the target; false (temporary removed) when that fails.
  bool Commit();

 private:
  std::string target_, temporary_;
};

}  // namespace durvane
